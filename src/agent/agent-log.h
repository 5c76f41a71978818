/* agent-log: the agent's line log ("2026-12-12 14:30:01.123 didodozovi-agent:
 * <line>").  Writes whole lines under one mutex, from any thread; a log
 * without a stream drops everything. */
#ifndef KT_AGENT_LOG_H
#define KT_AGENT_LOG_H

#include <cstdio>
#include <mutex>
#include <string>

class KtAgentLog {
public:
  KtAgentLog() = default;
  KtAgentLog(const KtAgentLog &) = delete;
  KtAgentLog &operator=(const KtAgentLog &) = delete;
  ~KtAgentLog();

  /* Logs to stream (not closed here); null disables the log. */
  void set_stream(std::FILE *stream);
  /* Logs to a file opened for appending; false when it cannot be opened. */
  bool open_file(const std::string &path);
  void line(const std::string &text);

private:
  std::mutex mutex_;
  std::FILE *stream_ = nullptr; /* guarded by mutex_ */
  bool owned_ = false;          /* guarded by mutex_: stream_ was opened here */
};

#endif
