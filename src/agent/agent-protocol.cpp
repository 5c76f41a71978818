/*
 * Answers a session's requests from an in-memory map of sockets keyed by sockid, with no I/O.
 * answer() pads the request payload to the command's registered length and handles SOCKET and
 * CLOSE first, since they need no existing entry. For the other known commands it looks the socket
 * up, then answers GETSOCKNAME, GETPEERNAME, GETSOCKOPT and SETSOCKOPT from the stored entry. BIND
 * and LISTEN are only checked, and CONNECT, ACCEPT and SENDTO pass with no check here; when
 * answer() returns nothing, the caller hands the request to the relay, which later updates these
 * same entries through find() and adopt().
 */
#include "agent/agent-protocol.h"
#include "agent/agent-values.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/control-message.h"
/* WinSock error codes: the values that travel in `error`. */
#include <winerror.h>

namespace {


/* The largest datagram payload the library lets an application send: its
 * 65000-byte limit less the 36-byte send header. */
constexpr std::uint32_t DGRAM_MAX_PAYLOAD = 65000 - 36;

// Copies the address from the start of the payload; if the payload is shorter than the address,
// the bytes it lacks stay zero.
KtAgentInetaddr payload_addr(const KtAgentMsg &req)
{
  KtAgentInetaddr a{};
  std::memcpy(a.data(), req.payload.data(), std::min(a.size(), req.payload.size()));
  return a;
}

// Builds a success reply whose payload is just the address, with length set to its size, so the
// application reads exactly one address record.
KtAgentMsg reply_addr(const KtAgentMsg &req, const KtAgentInetaddr &a)
{
  KtAgentMsg reply = kt_agent_msg_reply(req, 0);
  kt_agent_msg_put_bytes(reply, 0, a.data(), a.size());
  reply.length = static_cast<std::uint32_t>(a.size());
  return reply;
}

// Unknown families are shown as their number, so a log line still says what was asked (for example
// "23" rather than nothing).
std::string family_text(std::int32_t af)
{
  return af == WIRE_AF_INET ? "inet" : af == WIRE_AF_INET6 ? "inet6" : std::to_string(af);
}

std::string type_text(std::int32_t type)
{
  return type == WIRE_SOCK_STREAM ? "stream" : type == WIRE_SOCK_DGRAM ? "dgram"
                                                                       : std::to_string(type);
}

} // namespace

// The "#" flag adds the 0x prefix to nonzero ids, so 0x1c00000457 prints as "0x1c00000457", while
// zero prints as plain "0".
std::string kt_agent_sockid_text(std::uint64_t sockid)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIx64, sockid);
  return buf;
}

const KtAgentSocket *KtAgentSessionState::find(std::uint64_t sockid) const
{
  auto it = sockets_.find(sockid);
  return it == sockets_.end() ? nullptr : &it->second;
}

KtAgentSocket *KtAgentSessionState::find(std::uint64_t sockid)
{
  auto it = sockets_.find(sockid);
  return it == sockets_.end() ? nullptr : &it->second;
}

KtAgentSocket &KtAgentSessionState::adopt(std::uint64_t sockid, KtAgentSocket s)
{
  // The erase comes first because emplace never overwrites an existing key; without it, a stale
  // entry would survive and the new socket would be lost.
  sockets_.erase(sockid);
  return sockets_.emplace(sockid, std::move(s)).first->second;
}

std::optional<KtAgentMsg> KtAgentSessionState::answer(const KtAgentMsg &request,
                                                      std::vector<std::string> *log)
{
  /* Every handler may read the whole registered payload. */
  KtAgentMsg req = request;
  // Padding lets every handler read fixed offsets (getsockopt's three ints at 0..11, setsockopt's
  // value from 12) without a bounds check when a request arrives short; a longer payload is kept
  // as it is.
  req.payload.resize(std::max<std::size_t>(req.payload.size(),
                                           kt_agent_wire_registered_length(req.cmd)));
  switch (req.cmd_id()) {
  case KT_CM_SOCKET:
    return do_socket(req, log);
  case KT_CM_CLOSE:
    return do_close(req, log);
  case KT_CM_BIND:
  case KT_CM_GETSOCKNAME:
  case KT_CM_GETPEERNAME:
  case KT_CM_GETSOCKOPT:
  case KT_CM_SETSOCKOPT:
  case KT_CM_LISTEN:
  case KT_CM_CONNECT:
  case KT_CM_ACCEPT:
  case KT_CM_SENDTO:
    break;
  default:
    /* never requests */
    return kt_agent_msg_reply(req, WSAEOPNOTSUPP);
  }
  // Only the commands that name an existing socket reach this lookup, so an unknown sockid gets
  // WSAENOTSOCK before any handler runs.
  auto it = sockets_.find(req.sockid);
  if (it == sockets_.end())
    return kt_agent_msg_reply(req, WSAENOTSOCK);
  KtAgentSocket &s = it->second;
  switch (req.cmd_id()) {
  case KT_CM_BIND:
    return check_bind(req, s);
  case KT_CM_GETSOCKNAME:
    return do_getname(req, s, false);
  case KT_CM_GETPEERNAME:
    return do_getname(req, s, true);
  case KT_CM_GETSOCKOPT:
    return do_getsockopt(req, s);
  case KT_CM_SETSOCKOPT:
    return do_setsockopt(req, s);
  case KT_CM_LISTEN:
    return check_listen(req, s);
  default:
    // Returning nothing means "sound, no reply from here"; the relay sends the reply later.
    return std::nullopt; /* CONNECT, ACCEPT, SENDTO: the relay checks the rest */
  }
}

// The request carries af at offset 0, type at 4 and protocol at 8; only af and type are checked,
// and any protocol value is stored and logged as given.
KtAgentMsg KtAgentSessionState::do_socket(const KtAgentMsg &req, std::vector<std::string> *log)
{
  KtAgentSocket s;
  s.af = kt_agent_msg_get_i32(req, 0);
  s.type = kt_agent_msg_get_i32(req, 4);
  s.protocol = kt_agent_msg_get_i32(req, 8);
  if (s.af != WIRE_AF_INET && s.af != WIRE_AF_INET6)
    return kt_agent_msg_reply(req, WSAEAFNOSUPPORT);
  if (s.type != WIRE_SOCK_STREAM && s.type != WIRE_SOCK_DGRAM)
    return kt_agent_msg_reply(req, WSAESOCKTNOSUPPORT);
  std::string line = "socket " + kt_agent_sockid_text(req.sockid) + " created: " +
                     family_text(s.af) + " " + type_text(s.type) + " protocol " +
                     std::to_string(s.protocol);
  /* A handle is reused only after its close; a leftover entry is stale. */
  if (sockets_.erase(req.sockid) != 0)
    line += " (replaces an unclosed socket)";
  sockets_.emplace(req.sockid, std::move(s));
  if (log != nullptr)
    log->push_back(line);
  return kt_agent_msg_reply(req, 0); /* sockid echoed: the library keys its registry by it */
}

KtAgentMsg KtAgentSessionState::do_close(const KtAgentMsg &req, std::vector<std::string> *log)
{
  if (sockets_.erase(req.sockid) == 0)
    return kt_agent_msg_reply(req, WSAENOTSOCK);
  if (log != nullptr)
    log->push_back("socket " + kt_agent_sockid_text(req.sockid) + " closed");
  return kt_agent_msg_reply(req, 0);
}

std::optional<KtAgentMsg> KtAgentSessionState::check_bind(const KtAgentMsg &req,
                                                          const KtAgentSocket &s)
{
  // The checks run in this order: a family that is neither inet nor inet6 gives WSAEAFNOSUPPORT,
  // an inet6 address on an inet socket gives WSAEFAULT, and a socket that is already bound or
  // connected gives WSAEINVAL.
  KtAgentInetaddr a = payload_addr(req);
  std::int32_t family = kt_agent_inetaddr_family(a);
  if (family != WIRE_AF_INET && family != WIRE_AF_INET6)
    return kt_agent_msg_reply(req, WSAEAFNOSUPPORT);
  if (family != s.af)
    return kt_agent_msg_reply(req, WSAEFAULT);
  if (s.bound || s.connected)
    return kt_agent_msg_reply(req, WSAEINVAL);
  return std::nullopt;
}

KtAgentMsg KtAgentSessionState::do_getname(const KtAgentMsg &req, const KtAgentSocket &s,
                                           bool peer)
{
  // A peer address exists only once connected; a local one only once bound (by BIND, by a connect,
  // or by an accept).
  if (peer)
    return s.connected ? reply_addr(req, s.raddr) : kt_agent_msg_reply(req, WSAENOTCONN);
  return s.bound ? reply_addr(req, s.laddr) : kt_agent_msg_reply(req, WSAEINVAL);
}

// The request holds level, optname and the application's buffer length. A stored value wins over
// the defaults, so an SO_REUSEADDR the application set is returned as set. SO_MAX_MSG_SIZE exists
// only for datagram sockets: 64964 goes out little-endian as c4 fd 00 00, and a stream socket
// asking for it gets WSAENOPROTOOPT.
KtAgentMsg KtAgentSessionState::do_getsockopt(const KtAgentMsg &req, const KtAgentSocket &s)
{
  std::int32_t level = kt_agent_msg_get_i32(req, 0);
  std::int32_t optname = kt_agent_msg_get_i32(req, 4);
  std::int32_t buflen = kt_agent_msg_get_i32(req, 8);
  std::vector<std::uint8_t> value;
  auto it = s.options.find({level, optname});
  if (it != s.options.end()) {
    value = it->second;
  } else if (level == WIRE_SOL_SOCKET &&
             (optname == WIRE_SO_REUSEADDR || optname == WIRE_SO_EXCLUSIVEADDRUSE ||
              optname == WIRE_SO_ERROR)) {
    value.assign(4, 0);
  } else if (level == WIRE_SOL_SOCKET && optname == WIRE_SO_MAX_MSG_SIZE &&
             s.type == WIRE_SOCK_DGRAM) {
    value = {static_cast<std::uint8_t>(DGRAM_MAX_PAYLOAD),
             static_cast<std::uint8_t>(DGRAM_MAX_PAYLOAD >> 8),
             static_cast<std::uint8_t>(DGRAM_MAX_PAYLOAD >> 16),
             static_cast<std::uint8_t>(DGRAM_MAX_PAYLOAD >> 24)};
  } else if (level == WIRE_SOL_SOCKET && optname == WIRE_PVD_CONFIG) {
    /* no provider configuration: an empty value */
  } else {
    return kt_agent_msg_reply(req, WSAENOPROTOOPT);
  }
  /* Never more than the application's buffer holds. */
  if (buflen < 0 || static_cast<std::size_t>(buflen) < value.size())
    return kt_agent_msg_reply(req, WSAEFAULT);
  KtAgentMsg reply = kt_agent_msg_reply(req, 0);
  // Reply layout: level and optname echoed at 0..7, the value's size at 8 and the value from 12;
  // the length is always the registered one, whatever the value's size.
  kt_agent_msg_put_bytes(reply, 0, req.payload.data(), 8);
  kt_agent_msg_put_u32(reply, 8, static_cast<std::uint32_t>(value.size()));
  kt_agent_msg_put_bytes(reply, 12, value.data(), value.size());
  reply.length = kt_agent_wire_registered_length(KT_CM_GETSOCKOPT);
  return reply;
}

KtAgentMsg KtAgentSessionState::do_setsockopt(const KtAgentMsg &req, KtAgentSocket &s)
{
  std::int32_t level = kt_agent_msg_get_i32(req, 0);
  std::int32_t optname = kt_agent_msg_get_i32(req, 4);
  std::int32_t optlen = kt_agent_msg_get_i32(req, 8);
  // A negative optlen gives WSAEFAULT and one above 12 gives WSAEINVAL. An optlen of 0 stores an
  // empty value, which replaces any earlier one and is returned as empty by GETSOCKOPT.
  if (optlen < 0)
    return kt_agent_msg_reply(req, WSAEFAULT);
  if (static_cast<std::size_t>(optlen) > KT_AGENT_SOCKOPT_MAXLEN)
    return kt_agent_msg_reply(req, WSAEINVAL);
  const std::uint8_t *value = req.payload.data() + 12;
  // operator[] creates the option on first set and overwrites it on later sets.
  s.options[{level, optname}].assign(value, value + optlen);
  return kt_agent_msg_reply(req, 0);
}

std::optional<KtAgentMsg> KtAgentSessionState::check_listen(const KtAgentMsg &req,
                                                            const KtAgentSocket &s)
{
  if (s.type != WIRE_SOCK_STREAM)
    return kt_agent_msg_reply(req, WSAEOPNOTSUPP);
  if (!s.bound)
    return kt_agent_msg_reply(req, WSAEINVAL);
  // The listen port travels big-endian in payload bytes 0 and 1: 0x1f 0x90 gives 8080.
  std::uint16_t port = static_cast<std::uint16_t>((req.payload[0] << 8) | req.payload[1]);
  if (port == 0 || s.connected)
    return kt_agent_msg_reply(req, WSAEINVAL);
  return std::nullopt;
}
