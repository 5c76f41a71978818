/*
 * Writes timestamped lines to a stream under one mutex. set_stream closes the old stream only when
 * open_file opened it, and the destructor calls set_stream(nullptr) so an owned file gets closed.
 */
#include "agent/agent-log.h"

#include <chrono>
#include <ctime>

KtAgentLog::~KtAgentLog()
{
  set_stream(nullptr);
}

void KtAgentLog::set_stream(std::FILE *stream)
{
  std::lock_guard<std::mutex> guard(mutex_);
  if (owned_ && stream_ != nullptr)
    std::fclose(stream_);
  stream_ = stream;
  // A stream handed in from outside is never owned; open_file marks ownership afterwards.
  owned_ = false;
}

bool KtAgentLog::open_file(const std::string &path)
{
  std::FILE *f = std::fopen(path.c_str(), "a");
  if (f == nullptr)
    return false;
  set_stream(f);
  std::lock_guard<std::mutex> guard(mutex_);
  owned_ = true;
  return true;
}

void KtAgentLog::line(const std::string &text)
{
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  // Only the sub-second part is kept: 01.123 s gives 123, printed with %03d.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard<std::mutex> guard(mutex_);
  if (stream_ == nullptr)
    return;
  std::fprintf(stream_, "%s.%03d didodozovi-agent: %s\n", stamp, static_cast<int>(ms),
               text.c_str());
  std::fflush(stream_);
}
