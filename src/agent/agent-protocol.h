/* agent-protocol: the answers of one session, without any I/O.
 *
 * KtAgentSessionState keeps the sockets an application process registered
 * (by sockid) and answers each request with the reply the library expects:
 * the acknowledgement flag, the request's command id, `id` and `sockid`, an
 * `error` (0 or a WinSock code) and the reply payload of the command.
 *   SOCKET       registers the socket under the proposed sockid (echoed)
 *   CLOSE        forgets it
 *   GETSOCKNAME  the socket's local address (WSAEINVAL when never bound)
 *   GETPEERNAME  the peer address (WSAENOTCONN until connected)
 *   SETSOCKOPT   keeps the value (at most 12 bytes) per socket and option
 *   GETSOCKOPT   the kept value, else the default of the few options the
 *                library routes to the agent, else WSAENOPROTOOPT
 *   BIND, LISTEN, CONNECT, ACCEPT, SENDTO
 *                checked here (unknown socket, wrong family, bound twice,
 *                listen on a datagram or unbound socket or without a port);
 *                a sound request gets no reply here: the relay (agent-relay)
 *                does the real work, answers, and keeps the socket's
 *                addresses and flags here up to date
 *   every other command: WSAEOPNOTSUPP
 * A request about an unknown sockid gets WSAENOTSOCK.  PROCINFO is not a
 * request and is not handled here.
 *
 * Not thread-safe: a session's state is used by its session only. */
#ifndef KT_AGENT_PROTOCOL_H
#define KT_AGENT_PROTOCOL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent-inetaddr.h"
#include "agent/agent-wire.h"

inline constexpr std::size_t KT_AGENT_SOCKOPT_MAXLEN = 12;

struct KtAgentSocket {
  std::int32_t af = 0;
  std::int32_t type = 0;
  std::int32_t protocol = 0;
  bool bound = false;
  KtAgentInetaddr laddr{}; /* the real local address (bound, connected or accepted) */
  bool connected = false;
  KtAgentInetaddr raddr{};
  bool listening = false;
  std::uint16_t listen_port = 0; /* the application's real loopback port, host order */
  std::int32_t backlog = 0;
  std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::uint8_t>> options;
};

class KtAgentSessionState {
public:
  /* The reply to req, or nothing when req is sound but needs the relay.
   * *log receives the lines worth logging (a socket's birth and end). */
  std::optional<KtAgentMsg> answer(const KtAgentMsg &req, std::vector<std::string> *log);

  const KtAgentSocket *find(std::uint64_t sockid) const;
  KtAgentSocket *find(std::uint64_t sockid);
  /* Registers a socket the relay created (an accepted connection); a stale
   * entry under the same sockid is replaced. */
  KtAgentSocket &adopt(std::uint64_t sockid, KtAgentSocket s);
  std::size_t socket_count() const { return sockets_.size(); }

private:
  KtAgentMsg do_socket(const KtAgentMsg &req, std::vector<std::string> *log);
  KtAgentMsg do_close(const KtAgentMsg &req, std::vector<std::string> *log);
  std::optional<KtAgentMsg> check_bind(const KtAgentMsg &req, const KtAgentSocket &s);
  KtAgentMsg do_getname(const KtAgentMsg &req, const KtAgentSocket &s, bool peer);
  KtAgentMsg do_getsockopt(const KtAgentMsg &req, const KtAgentSocket &s);
  KtAgentMsg do_setsockopt(const KtAgentMsg &req, KtAgentSocket &s);
  std::optional<KtAgentMsg> check_listen(const KtAgentMsg &req, const KtAgentSocket &s);

  std::map<std::uint64_t, KtAgentSocket> sockets_;
};

/* "0x1c00000457" style text of a sockid. */
std::string kt_agent_sockid_text(std::uint64_t sockid);

#endif
