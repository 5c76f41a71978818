/*
 * Collects per-session records under one mutex. Each mutator creates the session entry on first
 * mention through get_nolock, updates it and signals the condition variable, so the wait_* methods
 * wake and recheck their counter predicate. Messages and datagrams are capped separately at
 * KT_AGENT_RECORD_MAX each, and an overflow of either raises the one dropped_ counter. reset()
 * clears the sessions and every counter, so waits count from it; sessions() copies the entries out
 * and to_json() renders them, both under the lock.
 */
#include "agent/agent-recorder.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string json_escape(const std::string &s)
{
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and an empty vector
// gives "".
std::string hex(const std::vector<std::uint8_t> &bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sockid_text(std::uint64_t sockid)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, sockid);
  return buf;
}

} // namespace

// try_emplace builds an entry only once, and the ordinal is written only on insert; a new entry
// starts open, with no PROCINFO.
KtAgentRecordedSession &KtAgentRecorder::get_nolock(std::uint64_t ordinal)
{
  auto [it, inserted] = sessions_.try_emplace(ordinal);
  if (inserted)
    it->second.ordinal = ordinal;
  return it->second;
}

void KtAgentRecorder::session_open(std::uint64_t ordinal)
{
  std::lock_guard<std::mutex> guard(mutex_);
  // Only makes the entry exist (and wakes waiters); calling it again for the same ordinal changes
  // nothing.
  get_nolock(ordinal);
  changed_.notify_all();
}

void KtAgentRecorder::session_procinfo(std::uint64_t ordinal, std::uint32_t pid,
                                       const std::string &name)
{
  std::lock_guard<std::mutex> guard(mutex_);
  KtAgentRecordedSession &s = get_nolock(ordinal);
  s.procinfo = true;
  s.pid = pid;
  s.name = name;
  changed_.notify_all();
}

void KtAgentRecorder::message(std::uint64_t ordinal, const KtAgentMsg &msg)
{
  std::lock_guard<std::mutex> guard(mutex_);
  KtAgentRecordedSession &s = get_nolock(ordinal);
  // The session entry is created before the cap check, so a session appears in the output even
  // when all its messages were dropped.
  if (count_ >= KT_AGENT_RECORD_MAX) {
    dropped_++;
    return;
  }
  KtAgentMsg copy = msg;
  // Keeps min(length, payload size) bytes: a length of 12 with a 40-byte buffer keeps 12 bytes,
  // and a length larger than the buffer keeps all of it.
  copy.payload.resize(std::min<std::size_t>(msg.length, msg.payload.size()));
  s.messages.push_back(std::move(copy));
  count_++;
  changed_.notify_all();
}

void KtAgentRecorder::datagram(std::uint64_t ordinal, std::uint64_t sockid,
                               const std::uint8_t *bytes, std::size_t size)
{
  std::lock_guard<std::mutex> guard(mutex_);
  KtAgentRecordedSession &s = get_nolock(ordinal);
  if (datagrams_ >= KT_AGENT_RECORD_MAX) {
    dropped_++;
    return;
  }
  s.datagrams.emplace_back(sockid, std::vector<std::uint8_t>(bytes, bytes + size));
  datagrams_++;
  changed_.notify_all();
}

void KtAgentRecorder::session_end(std::uint64_t ordinal, const std::string &reason)
{
  std::lock_guard<std::mutex> guard(mutex_);
  KtAgentRecordedSession &s = get_nolock(ordinal);
  // Only the first end counts: a later session_end keeps the first reason and does not raise
  // ended_ again, so wait_sessions_ended counts each session once.
  if (s.open) {
    s.open = false;
    s.end = reason;
    ended_++;
  }
  changed_.notify_all();
}

void KtAgentRecorder::reset()
{
  std::lock_guard<std::mutex> guard(mutex_);
  // Ordinals that arrive after a reset start new entries.
  sessions_.clear();
  count_ = 0;
  ended_ = 0;
  dropped_ = 0;
  datagrams_ = 0;
  changed_.notify_all();
}

std::vector<KtAgentRecordedSession> KtAgentRecorder::sessions() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<KtAgentRecordedSession> out;
  // std::map iterates in ordinal order, so sessions come out as 1, 2, ...; each copy includes all
  // its messages and datagrams.
  for (const auto &[ordinal, s] : sessions_)
    out.push_back(s);
  return out;
}

std::size_t KtAgentRecorder::message_count() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

std::size_t KtAgentRecorder::dropped() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return dropped_;
}

std::size_t KtAgentRecorder::datagram_count() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return datagrams_;
}

bool KtAgentRecorder::wait_datagrams(std::size_t n, std::chrono::milliseconds timeout) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for with a predicate returns the predicate's final value: true once the count is reached,
  // false on timeout; with n of 0 it returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return datagrams_ >= n; });
}

bool KtAgentRecorder::wait_messages(std::size_t n, std::chrono::milliseconds timeout) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

bool KtAgentRecorder::wait_sessions_ended(std::size_t n, std::chrono::milliseconds timeout) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

std::string KtAgentRecorder::to_json() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  std::string out = "{\"sessions\":[";
  bool first_session = true;
  for (const auto &[ordinal, s] : sessions_) {
    if (!first_session)
      out += ",";
    first_session = false;
    // Beyond the fields of the header's sketch, each session also carries "procinfo".
    out += "{\"session\":" + std::to_string(ordinal) + ",\"pid\":" + std::to_string(s.pid) +
           ",\"name\":\"" + json_escape(s.name) + "\",\"procinfo\":" +
           (s.procinfo ? "true" : "false") + ",\"open\":" + (s.open ? "true" : "false") +
           ",\"end\":\"" + json_escape(s.end) + "\",\"messages\":[";
    bool first_msg = true;
    for (const KtAgentMsg &m : s.messages) {
      if (!first_msg)
        out += ",";
      first_msg = false;
      out += "{\"cmd\":" + std::to_string(m.cmd_id()) + ",\"name\":\"" +
             json_escape(kt_agent_wire_command_name(m.cmd)) + "\",\"ack\":" +
             (m.is_ack() ? "true" : "false") + ",\"sockid\":\"" + sockid_text(m.sockid) +
             "\",\"id\":" + std::to_string(m.id) + ",\"error\":" + std::to_string(m.error) +
             ",\"type\":" + std::to_string(m.type) + ",\"length\":" + std::to_string(m.length) +
             ",\"payload\":\"" + hex(m.payload) + "\"}";
    }
    out += "],\"datagrams\":[";
    bool first_dgram = true;
    for (const auto &[sockid, bytes] : s.datagrams) {
      if (!first_dgram)
        out += ",";
      first_dgram = false;
      out += "{\"sockid\":\"" + sockid_text(sockid) + "\",\"data\":\"" + hex(bytes) + "\"}";
    }
    out += "]}";
  }
  // dropped counts both capped messages and capped datagrams.
  out += "],\"dropped\":" + std::to_string(dropped_) + "}";
  return out;
}
