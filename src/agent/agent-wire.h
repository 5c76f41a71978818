/* agent-wire: the agent's side of the control-message framing.
 *
 * Messages are framed and checked by the library's own record and command
 * table (common/control-message); this module turns bytes into a KtAgentMsg
 * and back, so the rest of the agent never touches the wire layout.
 *
 * kt_agent_wire_parse is a pure function of its input: it never reads beyond
 * the bytes it is given and never trusts a length before checking it against
 * the command table.  The command table must be up (kt_agent_wire_init) while
 * the other functions here run, except the two name lookups, which hold it
 * themselves; init/fini are counted and may be called from any thread. */
#ifndef KT_AGENT_WIRE_H
#define KT_AGENT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t KT_AGENT_HEADER_SIZE = 32;
inline constexpr std::uint32_t KT_AGENT_ACK_FLAG = 0x80000000u;

/* One control message as the agent handles it: the header fields, and the
 * payload in a buffer of the command's registered length (zero beyond the
 * `length` bytes that travelled). */
struct KtAgentMsg {
  std::uint32_t cmd = 0;
  std::uint64_t sockid = 0;
  std::int32_t id = 0;
  std::int32_t error = 0;
  std::int32_t type = 0;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> payload;

  std::uint32_t cmd_id() const { return cmd & 0x3FFFFFFFu; }
  bool is_ack() const { return (cmd & KT_AGENT_ACK_FLAG) != 0; }
};

enum class KtAgentParseStatus {
  incomplete, /* more bytes are needed; `needed` says how many in all */
  complete,   /* `msg` holds the first message; `consumed` bytes were used */
  violation,  /* the bytes can never form a sound message; `reason` says why */
};

struct KtAgentParseResult {
  KtAgentParseStatus status = KtAgentParseStatus::incomplete;
  std::size_t consumed = 0;
  std::size_t needed = KT_AGENT_HEADER_SIZE;
  KtAgentMsg msg;
  std::string reason;
};

/* Brings the library's command table up / down (counted). */
void kt_agent_wire_init();
void kt_agent_wire_fini();

/* Parses the first message of bytes[0..size).  Violations: a non-zero
 * reserved header word, a `length` above the registered length of its
 * command (any payload for a command registered without one, or not
 * registered at all). */
KtAgentParseResult kt_agent_wire_parse(const std::uint8_t *bytes, std::size_t size);

/* The wire bytes of msg: its 32-byte header with msg.length, then msg.length
 * payload bytes.  msg.length must not exceed the registered length of its
 * command (else the length is cut to it, which the caller's tests catch). */
std::vector<std::uint8_t> kt_agent_wire_encode(const KtAgentMsg &msg);

/* A request of cmd with a zero-filled payload of the registered length,
 * `length` set to that length. */
KtAgentMsg kt_agent_msg_new(std::uint32_t cmd);
/* The reply to req: acknowledgement flag, req's command id, id, sockid and
 * type, the given error, a zero-filled payload of the registered length and
 * `length` 0 (the caller sets it when the reply carries a payload). */
KtAgentMsg kt_agent_msg_reply(const KtAgentMsg &req, std::int32_t error);

std::uint32_t kt_agent_wire_registered_length(std::uint32_t cmd);
/* The command's registered name ("KT_CM_SOCKET"), or "Unknown". */
std::string kt_agent_wire_command_name(std::uint32_t cmd);
/* The id of a command named "KT_CM_SOCKET", "SOCKET" (any case) or by its
 * decimal id; 0 when there is none. */
std::uint32_t kt_agent_wire_command_by_name(const std::string &name);
/* The library's one-line rendering of a message. */
std::string kt_agent_wire_to_string(const KtAgentMsg &msg);

/* Little-endian payload access, bounds-checked against the payload buffer
 * (out-of-range reads give 0, out-of-range writes are dropped). */
std::uint32_t kt_agent_msg_get_u32(const KtAgentMsg &msg, std::size_t offset);
std::int32_t kt_agent_msg_get_i32(const KtAgentMsg &msg, std::size_t offset);
void kt_agent_msg_put_u32(KtAgentMsg &msg, std::size_t offset, std::uint32_t value);
void kt_agent_msg_put_bytes(KtAgentMsg &msg, std::size_t offset, const void *bytes,
                            std::size_t size);

#endif
