/* agent-protocol: the answers of one session, without any I/O.
 *
 * KtAgentSessionState keeps the sockets an application process registered
 * (by sockid) and answers each request with the reply the library expects:
 * the acknowledgement flag, the request's command id, `id` and `sockid`, an
 * `error` (0 or a WinSock code) and the reply payload of the command.
 *   SOCKET       registers the socket under the proposed sockid (echoed)
 *   CLOSE        forgets it
 *   BIND         keeps the address the application asked for and returns it
 *   GETSOCKNAME  that address (WSAEINVAL when never bound)
 *   GETPEERNAME  the peer address (WSAENOTCONN until connected)
 *   SETSOCKOPT   keeps the value (at most 12 bytes) per socket and option
 *   GETSOCKOPT   the kept value, else the default of the few options the
 *                library routes to the agent, else WSAENOPROTOOPT
 *   LISTEN       notes the application's real loopback port and backlog
 *   CONNECT, ACCEPT, SENDTO and every other command: WSAEOPNOTSUPP
 * A request about an unknown sockid gets WSAENOTSOCK.  PROCINFO is not a
 * request and is not handled here.
 *
 * Not thread-safe: a session's state is used by its session only. */
#ifndef KT_AGENT_PROTOCOL_H
#define KT_AGENT_PROTOCOL_H

#include <cstdint>
#include <map>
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
  KtAgentInetaddr laddr{}; /* what the application asked for in bind */
  bool connected = false;
  KtAgentInetaddr raddr{};
  bool listening = false;
  std::uint16_t listen_port = 0; /* the application's real loopback port, host order */
  std::int32_t backlog = 0;
  std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::uint8_t>> options;
};

class KtAgentSessionState {
public:
  /* The reply to req.  *log receives the lines worth logging (a socket's
   * birth and end). */
  KtAgentMsg answer(const KtAgentMsg &req, std::vector<std::string> *log);

  const KtAgentSocket *find(std::uint64_t sockid) const;
  std::size_t socket_count() const { return sockets_.size(); }

private:
  KtAgentMsg do_socket(const KtAgentMsg &req, std::vector<std::string> *log);
  KtAgentMsg do_close(const KtAgentMsg &req, std::vector<std::string> *log);
  KtAgentMsg do_bind(const KtAgentMsg &req, KtAgentSocket &s);
  KtAgentMsg do_getname(const KtAgentMsg &req, const KtAgentSocket &s, bool peer);
  KtAgentMsg do_getsockopt(const KtAgentMsg &req, const KtAgentSocket &s);
  KtAgentMsg do_setsockopt(const KtAgentMsg &req, KtAgentSocket &s);
  KtAgentMsg do_listen(const KtAgentMsg &req, KtAgentSocket &s);

  std::map<std::uint64_t, KtAgentSocket> sockets_;
};

/* "0x1c00000457" style text of a sockid. */
std::string kt_agent_sockid_text(std::uint64_t sockid);

#endif
