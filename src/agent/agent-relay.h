/* agent-relay: the agent's real network work for the application's sockets.
 *
 * KtAgentRelayHub (one per agent) owns the stream port (127.0.0.1 and ::1,
 * 5556 unless told otherwise).  A loopback connection an application makes
 * there is paired, by its source port, with the outbound connection that its
 * socket's CONNECT opened; the two are relayed (large buffers, half-close
 * passed on) until both directions have ended.  A loopback connection that
 * nobody claims, and an outbound connection whose loopback partner never
 * comes, are closed after the pairing time limit.
 *
 * KtAgentSessionRelay (one per session) does the real work behind the BIND,
 * LISTEN, CONNECT, ACCEPT and SENDTO requests that agent-protocol found sound,
 * keeps agent-protocol's addresses and flags of the socket up to date (so
 * GETSOCKNAME and GETPEERNAME report the real sockets), applies socket
 * options to the real sockets and tears a socket down on CLOSE (a relay
 * first passes on what the application still sends: a stream relay until the
 * application's side closes, a datagram relay until its "KTEOF", both within
 * the drain time limit), or every socket at once when the session ends.
 *   BIND     binds a real socket where the application asked (WSAEADDRINUSE
 *            when taken) and answers with its real address
 *   LISTEN   listens on it; every inbound connection is handed to the
 *            application by connecting to its announced loopback port, one
 *            at a time; ACCEPTs take them in that order (an early ACCEPT
 *            waits) and answer with the connection's real addresses
 *   CONNECT  stream: connects out for real (from the bound socket if there
 *            is one) within the connect time limit and waits for the
 *            application's loopback connection; datagram: sets the peer
 *   SENDTO   datagram: the socket's loopback datagram port
 * Datagrams: each datagram socket has a loopback datagram port (127.0.0.1 or
 * ::1 by family) that takes datagrams only from the application's real port.
 * A datagram with a send header goes out, header stripped, to the address it
 * names from the socket's real datagram socket; one without a header goes to
 * the peer of a connected socket; anything else is dropped and logged.
 * Datagrams from the network go back with the 28-byte source trailer (a
 * connected socket takes only its peer's).  Exactly "KTEOF" ends the relay.
 * While agent-policy's datagram recording is on, datagrams from the
 * application go to the recorder as they arrived instead of anywhere else.
 *
 * Loop thread only: everything here runs on the agent's event loop, except
 * construction and open(), which run before the loop does. */
#ifndef KT_AGENT_RELAY_H
#define KT_AGENT_RELAY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <asio.hpp>

#include "agent/agent-log.h"
#include "agent/agent-policy.h"
#include "agent/agent-protocol.h"
#include "agent/agent-recorder.h"
#include "agent/agent-wire.h"

inline constexpr std::uint16_t KT_AGENT_STREAM_PORT = 5556;

struct KtAgentRelayOptions {
  std::uint16_t stream_port = KT_AGENT_STREAM_PORT; /* 0: any free port */
  std::chrono::milliseconds connect_timeout{21000}; /* outbound and hand-off connects */
  std::chrono::milliseconds pair_timeout{10000};    /* loopback connection vs. its CONNECT */
  std::chrono::milliseconds drain_timeout{10000};   /* a closed socket's relay */
};

/* What the relay holds right now, for tests and leak checks. */
struct KtAgentRelayStats {
  std::size_t sockets = 0;       /* sockets with real network resources */
  std::size_t stream_relays = 0; /* relayed stream connections */
  std::size_t dgram_relays = 0;  /* datagram relays */
  std::size_t pairing = 0;       /* connections waiting for their partner */
  std::size_t total() const { return sockets + stream_relays + dgram_relays + pairing; }
};

class KtAgentStreamRelay;
class KtAgentDgramRelay;

class KtAgentRelayHub {
public:
  KtAgentRelayHub(asio::io_context &io, KtAgentRelayOptions options, KtAgentLog &log,
                  KtAgentRecorder &recorder, KtAgentPolicy &policy);
  KtAgentRelayHub(const KtAgentRelayHub &) = delete;
  KtAgentRelayHub &operator=(const KtAgentRelayHub &) = delete;
  ~KtAgentRelayHub();

  /* Binds the stream port on 127.0.0.1 (required) and ::1 (when the host
   * has it); false with *error otherwise.  Before the loop runs. */
  bool open(std::string *error);
  void start();     /* starts accepting on the stream port */
  void close_all(); /* closes the stream port, every relay and pairing */
  std::uint16_t stream_port() const { return stream_port_; }

  using PairedFn = std::function<void(const std::shared_ptr<KtAgentStreamRelay> &)>;
  /* out waits for the loopback connection from source port `port` of
   * family (AF_INET or AF_INET6); paired() runs once they are relayed.
   * Returns a ticket for cancel(), or 0 when the pairing happened at once. */
  std::uint64_t expect(int family, std::uint16_t port, asio::ip::tcp::socket out,
                       const std::string &what, PairedFn paired);
  void cancel(std::uint64_t ticket);
  /* Relays app (the application's side) and net until both ends closed. */
  std::shared_ptr<KtAgentStreamRelay> relay(asio::ip::tcp::socket app,
                                            asio::ip::tcp::socket net, const std::string &what);
  void relay_ended(const std::shared_ptr<KtAgentStreamRelay> &relay);
  /* A closed socket's datagram relay, kept until its "KTEOF" or the drain
   * time limit. */
  void keep_draining(const std::shared_ptr<KtAgentDgramRelay> &relay);
  void dgram_ended(const std::shared_ptr<KtAgentDgramRelay> &relay);
  void stats(KtAgentRelayStats *out) const;

  asio::io_context &io() { return io_; }
  const KtAgentRelayOptions &options() const { return options_; }
  KtAgentLog &log() { return log_; }
  KtAgentRecorder &recorder() { return recorder_; }
  KtAgentPolicy &policy() { return policy_; }

private:
  struct Expecting;
  struct Unpaired;
  using Key = std::pair<int, std::uint16_t>;
  void on_loopback(asio::ip::tcp::socket app);
  void accept_next(asio::ip::tcp::acceptor *acceptor);

  asio::io_context &io_;
  KtAgentRelayOptions options_;
  KtAgentLog &log_;
  KtAgentRecorder &recorder_;
  KtAgentPolicy &policy_;
  std::uint16_t stream_port_ = 0;
  bool closed_ = false;
  std::uint64_t next_ticket_ = 1;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor4_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor6_;
  std::map<Key, std::shared_ptr<Expecting>> expecting_;
  std::map<Key, std::shared_ptr<Unpaired>> unpaired_;
  std::set<std::shared_ptr<KtAgentStreamRelay>> relays_;
  std::set<std::shared_ptr<KtAgentDgramRelay>> draining_;
};

/* The reply to a request the relay answers; may run before handle() returns. */
using KtAgentReplyFn = std::function<void(const KtAgentMsg &)>;

class KtAgentSessionRelay {
public:
  KtAgentSessionRelay(KtAgentRelayHub &hub, KtAgentSessionState &state, std::uint64_t ordinal,
                      std::string who);
  KtAgentSessionRelay(const KtAgentSessionRelay &) = delete;
  KtAgentSessionRelay &operator=(const KtAgentSessionRelay &) = delete;
  ~KtAgentSessionRelay(); /* close_all() */

  /* BIND, LISTEN, CONNECT, ACCEPT or SENDTO that agent-protocol left to the
   * relay; reply() runs exactly once unless the session ends first. */
  void handle(const KtAgentMsg &req, KtAgentReplyFn reply);
  /* After CLOSE of sockid was answered. */
  void socket_closed(std::uint64_t sockid);
  /* After SETSOCKOPT of sockid was kept: applies it to the real sockets. */
  void option_set(std::uint64_t sockid, std::int32_t level, std::int32_t optname);
  /* The session ends: every real socket and relay closed at once. */
  void close_all();
  void stats(KtAgentRelayStats *out) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

#endif
