/* agent-recorder: what arrived at the agent, per session, for tests and the
 * admin channel.
 *
 * A session is known by its ordinal (1, 2, ... in order of acceptance); it
 * carries the process id and name that its PROCINFO announced, every message
 * that arrived (header and the payload bytes that travelled), whether it is
 * still open and why it ended, and the datagrams recorded instead of sent
 * (agent-policy's datagram recording).  At most KT_AGENT_RECORD_MAX messages
 * and as many datagrams are kept in all; later ones are only counted.  Safe from any thread (one mutex). */
#ifndef KT_AGENT_RECORDER_H
#define KT_AGENT_RECORDER_H

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent-wire.h"

inline constexpr std::size_t KT_AGENT_RECORD_MAX = 100000;

struct KtAgentRecordedSession {
  std::uint64_t ordinal = 0;
  std::uint32_t pid = 0;
  std::string name;
  bool procinfo = false; /* a PROCINFO arrived */
  bool open = true;
  std::string end; /* why it ended: "closed by peer", a protocol violation, ... */
  std::vector<KtAgentMsg> messages; /* payload cut to `length` */
  /* Datagrams the application sent while datagram recording was on. */
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> datagrams; /* sockid, bytes */
};

class KtAgentRecorder {
public:
  void session_open(std::uint64_t ordinal);
  void session_procinfo(std::uint64_t ordinal, std::uint32_t pid, const std::string &name);
  void message(std::uint64_t ordinal, const KtAgentMsg &msg);
  void datagram(std::uint64_t ordinal, std::uint64_t sockid, const std::uint8_t *bytes,
                std::size_t size);
  void session_end(std::uint64_t ordinal, const std::string &reason);
  void reset();

  std::vector<KtAgentRecordedSession> sessions() const;
  std::size_t message_count() const;
  std::size_t dropped() const;
  std::size_t datagram_count() const;
  /* Waits until at least n datagrams were recorded since the last reset. */
  bool wait_datagrams(std::size_t n, std::chrono::milliseconds timeout) const;
  /* Waits until at least n messages were recorded since the last reset. */
  bool wait_messages(std::size_t n, std::chrono::milliseconds timeout) const;
  /* Waits until at least n sessions have ended since the last reset. */
  bool wait_sessions_ended(std::size_t n, std::chrono::milliseconds timeout) const;

  /* {"sessions":[{"session":1,"pid":..,"name":"..","open":..,"end":"..",
   *   "messages":[{"cmd":3,"name":"KT_CM_SOCKET","ack":false,
   *   "sockid":"0x..","id":..,"error":..,"type":..,"length":..,
   *   "payload":"<hex>"}],"datagrams":[{"sockid":"0x..","data":"<hex>"}]}],
   *   "dropped":0} on one line. */
  std::string to_json() const;

private:
  KtAgentRecordedSession &get_nolock(std::uint64_t ordinal);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;           /* signalled on every change */
  std::map<std::uint64_t, KtAgentRecordedSession> sessions_; /* guarded by mutex_ */
  std::size_t count_ = 0;                              /* guarded by mutex_ */
  std::size_t ended_ = 0;                              /* guarded by mutex_ */
  std::size_t dropped_ = 0;                            /* guarded by mutex_ */
  std::size_t datagrams_ = 0;                          /* guarded by mutex_ */
};

#endif
