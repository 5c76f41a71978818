/*
 * Carries out, with real host sockets and asio coroutines on one io_context, the socket operations
 * that the session state only checks. KtAgentRelayHub owns the loopback stream port: a stream
 * CONNECT is done for real, then expect() pairs the outbound socket with the application's
 * loopback connection from a given port (whichever side comes first waits up to pair_timeout), and
 * a KtAgentStreamRelay copies bytes both ways. KtAgentSessionRelay::Impl keeps a NetSock per
 * sockid holding whatever real object that socket's stage needs, while the session state's
 * KtAgentSocket records its addresses and flags. Listeners accept real connections, hand each to
 * the application's loopback port and match them with queued ACCEPTs; datagram sockets get a
 * KtAgentDgramRelay between a loopback UDP port and an outbound one.
 */
#include "agent/agent-relay.h"
#include "agent/agent-values.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "agent/agent-inetaddr.h"
#include "common/control-message.h"
/* WinSock error codes: the values that travel in `error`. */
#include <winerror.h>

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;

namespace {


// A datagram from the application starts with this value as a little-endian u32 when it carries a
// send header; the destination address sits at offset 8 and the payload follows the 36 header
// bytes.
constexpr std::uint32_t SEND_HEADER_MAGIC = 0x48F2376E;
constexpr std::size_t SEND_HEADER_SIZE = 36;
// Each datagram passed to the application is followed by a trailer holding its sender's address in
// this record form.
constexpr std::size_t TRAILER_SIZE = KT_AGENT_INETADDR_SIZE;
// The receive buffer size: any datagram up to 65536 bytes arrives whole.
constexpr std::size_t DGRAM_MAX = 65536;
constexpr std::size_t STREAM_BUFFER = 256 * 1024;
// Once this many accepted connections wait for hand-off, each new one is closed at once.
constexpr std::size_t INCOMING_MAX = 4096; /* inbound connections waiting for hand-off */
// Five bytes with no terminator; a datagram is the marker only when it is exactly these five
// bytes.
const char CLOSE_MARKER[5] = {'K', 'T', 'E', 'O', 'F'};

// Anything other than inet6 is treated as AF_INET.
int host_family(std::int32_t wire_af)
{
  return wire_af == WIRE_AF_INET6 ? AF_INET6 : AF_INET;
}

asio::ip::address loopback(int family)
{
  if (family == AF_INET6)
    return asio::ip::address_v6::loopback();
  return asio::ip::address_v4::loopback();
}

/* The WinSock code of a failed socket call. */
std::int32_t wsa_error(const asio::error_code &ec)
{
  if (ec == asio::error::operation_aborted)
    return WSAEINTR;
  if (ec.category() != asio::system_category())
    return WSAECONNABORTED;
  switch (ec.value()) {
  case ECONNREFUSED:
    return WSAECONNREFUSED;
  case ENETUNREACH:
    return WSAENETUNREACH;
  case EHOSTUNREACH:
    return WSAEHOSTUNREACH;
  case ETIMEDOUT:
    return WSAETIMEDOUT;
  case EADDRINUSE:
    return WSAEADDRINUSE;
  case EADDRNOTAVAIL:
    return WSAEADDRNOTAVAIL;
  case EACCES:
  case EPERM:
    return WSAEACCES;
  case ECONNRESET:
    return WSAECONNRESET;
  case ECONNABORTED:
    return WSAECONNABORTED;
  case EAFNOSUPPORT:
    return WSAEAFNOSUPPORT;
  case EINVAL:
    return WSAEINVAL;
  case EMFILE:
  case ENFILE:
    return WSAEMFILE;
  case ENOBUFS:
  case ENOMEM:
    return WSAENOBUFS;
  case EISCONN:
    return WSAEISCONN;
  case EMSGSIZE:
    return WSAEMSGSIZE;
  case ENETDOWN:
    return WSAENETDOWN;
  default:
    return WSAENETDOWN;
  }
}

// Goes through the record's sockaddr form, copies exactly len bytes into the endpoint and resizes
// it to match; nothing when the record does not convert.
template <class Endpoint>
std::optional<Endpoint> to_endpoint(const KtAgentInetaddr &a)
{
  socklen_t len = 0;
  auto ss = kt_agent_inetaddr_to_sockaddr(a, &len);
  if (!ss)
    return std::nullopt;
  Endpoint ep;
  std::memcpy(ep.data(), &*ss, len);
  ep.resize(len);
  return ep;
}

// A sockaddr that does not convert gives a zeroed record rather than an error, so callers always
// have something to log or store.
template <class Endpoint>
KtAgentInetaddr to_record(const Endpoint &ep)
{
  auto a = kt_agent_inetaddr_from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  return a ? *a : KtAgentInetaddr{};
}

std::string text(const KtAgentInetaddr &a)
{
  return kt_agent_inetaddr_to_string(a);
}

template <class Endpoint>
std::string text(const Endpoint &ep)
{
  return text(to_record(ep));
}

// The address sits at a command-specific offset (4 for CONNECT, after the 2-byte port and its
// padding); a payload too short for it leaves the record zero. For inet, bytes from 16 on are
// cleared, so whatever the application left there reaches neither the conversion nor the logs.
KtAgentInetaddr payload_addr(const KtAgentMsg &req, std::size_t offset)
{
  KtAgentInetaddr a{};
  if (req.payload.size() >= offset + a.size())
    std::memcpy(a.data(), req.payload.data() + offset, a.size());
  if (kt_agent_inetaddr_family(a) == KT_AGENT_WIRE_AF_INET)
    std::memset(a.data() + 16, 0, a.size() - 16); /* not part of an IPv4 address */
  return a;
}

// The port is big-endian: bytes 0x00 0x50 give 80. A payload too short gives 0, which every caller
// answers with WSAEINVAL.
std::uint16_t payload_port(const KtAgentMsg &req, std::size_t offset)
{
  if (req.payload.size() < offset + 2)
    return 0;
  return static_cast<std::uint16_t>((req.payload[offset] << 8) | req.payload[offset + 1]);
}

// Writes big-endian, the same order payload_port reads.
void put_port(KtAgentMsg &msg, std::size_t offset, std::uint16_t port)
{
  std::uint8_t be[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  kt_agent_msg_put_bytes(msg, offset, be, 2);
}

// For inet the address is bytes 4..7 of the record; any other family is read as inet6, bytes
// 8..23. All zero means the wildcard address.
bool unspecified(const KtAgentInetaddr &a)
{
  if (kt_agent_inetaddr_family(a) == KT_AGENT_WIRE_AF_INET)
    return std::all_of(a.begin() + 4, a.begin() + 8, [](std::uint8_t b) { return b == 0; });
  return std::all_of(a.begin() + 8, a.begin() + 24, [](std::uint8_t b) { return b == 0; });
}

/* Applies one kept option of the application to a real socket; options that
 * mean nothing here are left alone. */
void apply_option(int fd, bool stream, std::int32_t level, std::int32_t optname,
                  const std::vector<std::uint8_t> &value)
{
  if (fd < 0)
    return;
  // The value is read as up to four little-endian bytes, zero-padded when shorter: {1} gives 1,
  // and {0, 1} gives 256. Any nonzero value counts as on. The return values of the setsockopt
  // calls are ignored, so a refused option leaves the socket as it was.
  std::uint8_t b[4] = {0, 0, 0, 0};
  std::memcpy(b, value.data(), std::min<std::size_t>(4, value.size()));
  int ival = static_cast<int>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                              (static_cast<std::uint32_t>(b[2]) << 16) |
                              (static_cast<std::uint32_t>(b[3]) << 24));
  int on = ival != 0 ? 1 : 0;
  if (level == WIRE_IPPROTO_TCP && optname == WIRE_TCP_NODELAY) {
    if (stream)
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return;
  }
  if (level != WIRE_SOL_SOCKET)
    return;
  switch (optname) {
  case WIRE_SO_KEEPALIVE:
    if (stream)
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    break;
  case WIRE_SO_BROADCAST:
    if (!stream)
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    break;
  case WIRE_SO_SNDBUF:
  case WIRE_SO_RCVBUF:
    // A zero or negative size is skipped rather than passed on.
    if (ival > 0)
      ::setsockopt(fd, SOL_SOCKET, optname == WIRE_SO_SNDBUF ? SO_SNDBUF : SO_RCVBUF, &ival,
                   sizeof ival);
    break;
  case WIRE_SO_LINGER: {
    /* The application's linger: u16 l_onoff, u16 l_linger. */
    if (!stream || value.size() < 4)
      break;
    linger l{};
    // Two little-endian u16 values: 01 00 0a 00 means on, with 10 seconds.
    l.l_onoff = (b[0] | b[1]) != 0 ? 1 : 0;
    l.l_linger = b[2] | (b[3] << 8);
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    break;
  }
  case WIRE_SO_DONTLINGER:
    // Setting DONTLINGER writes a zeroed linger (off); clearing it writes nothing.
    if (stream && on) {
      linger l{};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    break;
  default:
    break;
  }
}

void apply_options(int fd, const KtAgentSocket &s)
{
  // The stream flag comes from the socket type, and the options are applied in map order of
  // (level, optname).
  for (const auto &[key, value] : s.options)
    apply_option(fd, s.type == WIRE_SOCK_STREAM, key.first, key.second, value);
}

bool reuse_wanted(const KtAgentSocket &s)
{
  auto it = s.options.find({WIRE_SOL_SOCKET, WIRE_SO_REUSEADDR});
  // Any nonzero byte turns reuse on, so a 4-byte 0 leaves it off.
  return it != s.options.end() &&
         std::any_of(it->second.begin(), it->second.end(), [](std::uint8_t b) { return b != 0; });
}

/* A real socket of the protocol, bound where the application asked, with
 * the options it set; null with ec on failure. */
template <class Protocol>
std::unique_ptr<typename Protocol::socket> bind_for_real(asio::io_context &io,
                                                         const KtAgentInetaddr &asked,
                                                         const KtAgentSocket &s,
                                                         KtAgentInetaddr *real,
                                                         asio::error_code &ec)
{
  // When the asked address does not convert, neither open nor bind runs, and the failure comes
  // from reading the local endpoint of the unopened socket.
  auto ep = to_endpoint<typename Protocol::endpoint>(asked);
  auto sock = std::make_unique<typename Protocol::socket>(io);
  if (ep)
    sock->open(ep->protocol(), ec);
  /* As on the application's own system: IPv6 sockets take IPv6 only. */
  if (!ec && ep && ep->protocol() == Protocol::v6())
    sock->set_option(asio::ip::v6_only(true), ec);
  // Reuse must be set before bind to have any effect on it.
  if (!ec && reuse_wanted(s))
    sock->set_option(typename Protocol::socket::reuse_address(true), ec);
  if (!ec && ep)
    sock->bind(*ep, ec);
  // Reads the address back, so a bind to port 0 reports the port the kernel chose.
  if (!ec)
    *real = to_record(sock->local_endpoint(ec));
  if (ec)
    return nullptr;
  // The remaining options go on only after the bind has succeeded.
  apply_options(sock->native_handle(), s);
  return sock;
}


} // namespace

/* ---------------------------------------------------------------- streams */

class KtAgentStreamRelay : public std::enable_shared_from_this<KtAgentStreamRelay> {
public:
  // what names the relay in its log lines; the drain timer shares the hub's io_context.
  KtAgentStreamRelay(KtAgentRelayHub &hub, tcp::socket app, tcp::socket net, std::string what)
      : hub_(hub), app_(std::move(app)), net_(std::move(net)), what_(std::move(what)),
        drain_timer_(hub.io())
  {
  }

  void start()
  {
    // Both pumps hold this shared pointer, so the relay lives while either of them runs; an
    // exception escaping a pump is only logged.
    auto self = shared_from_this();
    KtAgentLog &log = hub_.log();
    auto done = [&log](std::exception_ptr e) {
      if (e)
        log.line("stream relay failed");
    };
    asio::co_spawn(hub_.io(), pump(self, true), done);
    asio::co_spawn(hub_.io(), pump(self, false), done);
  }

  /* Closes both ends at once. */
  void close(const std::string &why)
  {
    // Closing twice does nothing. Closing both sockets makes the pending read in each pump
    // complete, and the pumps then see closed_ and return. relay_ended drops the hub's reference.
    if (closed_)
      return;
    closed_ = true;
    asio::error_code ec;
    app_.close(ec);
    net_.close(ec);
    drain_timer_.cancel();
    hub_.log().line(what_ + ": relay ended (" + why + "), " + std::to_string(to_net_) +
                    " bytes out, " + std::to_string(to_app_) + " bytes in");
    hub_.relay_ended(shared_from_this());
  }

  /* The application closed its socket: pass on what it still sends, then
   * end within the drain time limit. */
  void drain()
  {
    // Only arms the time limit: both pumps keep carrying data, and the relay ends when both
    // directions reach EOF or when the timer fires. The timer holds a weak pointer so it does not
    // keep the relay alive, and the cancel in close() gives it an error, so it never closes twice.
    if (closed_ || draining_)
      return;
    draining_ = true;
    std::weak_ptr<KtAgentStreamRelay> weak = weak_from_this();
    drain_timer_.expires_after(hub_.options().drain_timeout);
    drain_timer_.async_wait([weak](const asio::error_code &ec) {
      if (auto self = weak.lock(); self && !ec)
        self->close("drain time limit");
    });
  }

  tcp::socket &net() { return net_; }
  bool closed() const { return closed_; }

private:
  static awaitable<void> pump(std::shared_ptr<KtAgentStreamRelay> self, bool to_net)
  {
    // The same coroutine serves both directions: to_net reads the application and writes the
    // network, and false does the reverse.
    tcp::socket &from = to_net ? self->app_ : self->net_;
    tcp::socket &to = to_net ? self->net_ : self->app_;
    std::uint64_t &count = to_net ? self->to_net_ : self->to_app_;
    std::vector<std::uint8_t> buf(STREAM_BUFFER);
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await from.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      // Rechecked after every wait, because close() may have run while this pump was suspended.
      if (self->closed_)
        co_return;
      if (ec == asio::error::eof) {
        /* Half-close: the other side learns that no more comes. */
        asio::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        // open_directions_ counts down from 2, so the relay closes only when both sides have sent
        // EOF. If the application finishes first, the network side gets a FIN and the relay stays
        // up to carry the reply until the network side finishes too.
        if (--self->open_directions_ == 0)
          self->close("both sides closed");
        co_return;
      }
      if (ec) {
        self->close((to_net ? "application side: " : "network side: ") + ec.message());
        co_return;
      }
      co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_)
        co_return;
      if (ec) {
        self->close((to_net ? "network side: " : "application side: ") + ec.message());
        co_return;
      }
      // Counted only after the full write has completed.
      count += n;
    }
  }

  KtAgentRelayHub &hub_;
  tcp::socket app_;
  tcp::socket net_;
  std::string what_;
  asio::steady_timer drain_timer_;
  int open_directions_ = 2;
  bool closed_ = false;
  bool draining_ = false;
  std::uint64_t to_net_ = 0;
  std::uint64_t to_app_ = 0;
};

// An outbound connection waiting for the application's loopback connection. ticket identifies it
// for cancel(), key is (family, application port), and paired receives the relay once it forms.
struct KtAgentRelayHub::Expecting {
  explicit Expecting(asio::io_context &io, tcp::socket s) : out(std::move(s)), timer(io) {}
  std::uint64_t ticket = 0;
  Key key;
  tcp::socket out;
  asio::steady_timer timer;
  std::string what;
  PairedFn paired;
};

// The reverse case: a loopback connection that arrived before its CONNECT produced an outbound
// socket.
struct KtAgentRelayHub::Unpaired {
  explicit Unpaired(asio::io_context &io, tcp::socket s) : app(std::move(s)), timer(io) {}
  tcp::socket app;
  asio::steady_timer timer;
};

KtAgentRelayHub::KtAgentRelayHub(asio::io_context &io, KtAgentRelayOptions options,
                                 KtAgentLog &log, KtAgentRecorder &recorder,
                                 KtAgentPolicy &policy)
    : io_(io), options_(options), log_(log), recorder_(recorder), policy_(policy)
{
}

KtAgentRelayHub::~KtAgentRelayHub() = default;

// The IPv4 loopback listener is required. With a configured port of 0 the kernel picks one, and it
// is read back so that the IPv6 listener uses the same number; an IPv6 failure is only logged. ec
// is shared with the lambda, so the error message always comes from the step that failed.
bool KtAgentRelayHub::open(std::string *error)
{
  asio::error_code ec;
  auto open_one = [&](const asio::ip::address &addr, std::uint16_t port,
                      std::unique_ptr<tcp::acceptor> *out) {
    tcp::endpoint ep(addr, port);
    auto acc = std::make_unique<tcp::acceptor>(io_);
    acc->open(ep.protocol(), ec);
    if (!ec && addr.is_v6())
      acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec)
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acc->bind(ep, ec);
    if (!ec)
      acc->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
      *out = std::move(acc);
    return !ec;
  };
  if (!open_one(asio::ip::address_v4::loopback(), options_.stream_port, &acceptor4_)) {
    *error = "cannot listen on the stream port 127.0.0.1:" + std::to_string(options_.stream_port) +
             ": " + ec.message();
    return false;
  }
  stream_port_ = acceptor4_->local_endpoint().port();
  if (!open_one(asio::ip::address_v6::loopback(), stream_port_, &acceptor6_))
    log_.line("no stream port on [::1]:" + std::to_string(stream_port_) + ": " + ec.message());
  return true;
}

void KtAgentRelayHub::start()
{
  accept_next(acceptor4_.get());
  accept_next(acceptor6_.get());
}

// Re-arms after every connection. On an error it waits 50 ms on a timer, kept alive by its own
// capture, and then tries again.
void KtAgentRelayHub::accept_next(tcp::acceptor *acceptor)
{
  if (acceptor == nullptr || closed_)
    return;
  acceptor->async_accept([this, acceptor](const asio::error_code &ec, tcp::socket s) {
    if (closed_ || ec == asio::error::operation_aborted)
      return;
    if (ec) {
      /* Out of descriptors and the like: pause instead of spinning. */
      log_.line("stream port accept failed: " + ec.message());
      auto pause = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      pause->async_wait([this, acceptor, pause](const asio::error_code &) { accept_next(acceptor); });
      return;
    }
    on_loopback(std::move(s));
    accept_next(acceptor);
  });
}

// The application's loopback connection is identified by its own source port: (family, peer port)
// is the key its CONNECT passed to expect(). Setting no-delay may fail without effect.
void KtAgentRelayHub::on_loopback(tcp::socket app)
{
  asio::error_code ec;
  tcp::endpoint peer = app.remote_endpoint(ec);
  if (ec)
    return;
  app.set_option(tcp::no_delay(true), ec);
  Key key{peer.address().is_v6() ? AF_INET6 : AF_INET, peer.port()};
  auto it = expecting_.find(key);
  if (it != expecting_.end()) {
    std::shared_ptr<Expecting> e = it->second;
    expecting_.erase(it);
    e->timer.cancel();
    auto r = relay(std::move(app), std::move(e->out), e->what);
    e->paired(r);
    return;
  }
  /* Its CONNECT has not been answered (yet): wait for it a while. */
  auto u = std::make_shared<Unpaired>(io_, std::move(app));
  // A second loopback connection from the same port closes the first parked one and takes its
  // place.
  if (auto old = unpaired_.find(key); old != unpaired_.end())
    old->second->app.close(ec);
  unpaired_[key] = u;
  u->timer.expires_after(options_.pair_timeout);
  std::weak_ptr<Unpaired> weak = u;
  u->timer.async_wait([this, weak, key](const asio::error_code &tec) {
    auto self = weak.lock();
    if (tec || !self || closed_)
      return;
    auto found = unpaired_.find(key);
    // The identity check keeps an older entry's timer from removing a newer entry parked under the
    // same key.
    if (found == unpaired_.end() || found->second != self)
      return;
    log_.line("stream port: loopback connection from port " + std::to_string(key.second) +
              " matches no CONNECT; closed");
    asio::error_code ignored;
    self->app.close(ignored);
    unpaired_.erase(found);
  });
}

// Returns 0 when a parked loopback connection already matched and paired ran before returning;
// otherwise returns the ticket of the new waiting entry.
std::uint64_t KtAgentRelayHub::expect(int family, std::uint16_t port, tcp::socket out,
                                      const std::string &what, PairedFn paired)
{
  Key key{family, port};
  asio::error_code ec;
  if (auto u = unpaired_.find(key); u != unpaired_.end()) {
    std::shared_ptr<Unpaired> app = u->second;
    unpaired_.erase(u);
    app->timer.cancel();
    auto r = relay(std::move(app->app), std::move(out), what);
    paired(r);
    return 0;
  }
  // Cancelling the old timer makes its callback get an error and return without touching the new
  // entry.
  if (auto old = expecting_.find(key); old != expecting_.end()) {
    log_.line(old->second->what + ": replaced by a later CONNECT from the same port; closed");
    old->second->out.close(ec);
    old->second->timer.cancel();
    expecting_.erase(old);
  }
  auto e = std::make_shared<Expecting>(io_, std::move(out));
  e->ticket = next_ticket_++;
  e->key = key;
  e->what = what;
  e->paired = std::move(paired);
  expecting_[key] = e;
  e->timer.expires_after(options_.pair_timeout);
  std::weak_ptr<Expecting> weak = e;
  e->timer.async_wait([this, weak](const asio::error_code &tec) {
    auto self = weak.lock();
    if (tec || !self || closed_)
      return;
    log_.line(self->what + ": no loopback connection came; outbound connection closed");
    // Cancels by ticket rather than by key, so an entry that replaced this one under the same key
    // is left alone.
    cancel(self->ticket);
  });
  return e->ticket;
}

void KtAgentRelayHub::cancel(std::uint64_t ticket)
{
  // A linear search by ticket; an unknown ticket, such as one already paired or replaced, does
  // nothing.
  for (auto it = expecting_.begin(); it != expecting_.end(); ++it) {
    if (it->second->ticket != ticket)
      continue;
    asio::error_code ec;
    it->second->out.close(ec);
    it->second->timer.cancel();
    expecting_.erase(it);
    return;
  }
}

std::shared_ptr<KtAgentStreamRelay> KtAgentRelayHub::relay(tcp::socket app, tcp::socket net,
                                                           const std::string &what)
{
  auto r = std::make_shared<KtAgentStreamRelay>(*this, std::move(app), std::move(net), what);
  // After close_all the relay is closed at once but still returned, so the paired callback and
  // hand_off always get a relay object.
  if (closed_) {
    r->close("agent stopped");
    return r;
  }
  // relays_ holds the strong reference until close() calls relay_ended.
  relays_.insert(r);
  r->start();
  return r;
}

void KtAgentRelayHub::relay_ended(const std::shared_ptr<KtAgentStreamRelay> &relay)
{
  relays_.erase(relay);
}

/* -------------------------------------------------------------- datagrams */

class KtAgentDgramRelay : public std::enable_shared_from_this<KtAgentDgramRelay> {
public:
  // lo_ is the loopback socket facing the application, and out_ is the real socket facing the
  // network; ordinal and sockid label recorded datagrams.
  KtAgentDgramRelay(KtAgentRelayHub &hub, udp::socket lo, udp::socket out, std::uint64_t ordinal,
                    std::uint64_t sockid, std::string what)
      : hub_(hub), lo_(std::move(lo)), out_(std::move(out)), ordinal_(ordinal), sockid_(sockid),
        what_(std::move(what)), drain_timer_(hub.io())
  {
  }

  void start()
  {
    KtAgentLog &log = hub_.log();
    auto done = [&log](std::exception_ptr e) {
      if (e)
        log.line("datagram relay failed");
    };
    asio::co_spawn(hub_.io(), from_app(shared_from_this()), done);
    asio::co_spawn(hub_.io(), from_net(shared_from_this()), done);
  }

  void close(const std::string &why)
  {
    // Only a draining relay is in the hub's draining_ set, so only then is it removed from there;
    // otherwise its NetSock owns it.
    if (closed_)
      return;
    closed_ = true;
    asio::error_code ec;
    lo_.close(ec);
    out_.close(ec);
    drain_timer_.cancel();
    hub_.log().line(what_ + ": datagram relay ended (" + why + ")");
    if (draining_)
      hub_.dgram_ended(shared_from_this());
  }

  /* The socket was closed: what the application sent before its "KTEOF"
   * still goes out, within the drain time limit. */
  void drain()
  {
    // Once its socket is closed, the NetSock that held this relay is reset, so the hub keeps it
    // alive until it ends; if the hub has already stopped, keep_draining closes it at once.
    if (closed_ || draining_)
      return;
    draining_ = true;
    hub_.keep_draining(shared_from_this());
    std::weak_ptr<KtAgentDgramRelay> weak = weak_from_this();
    drain_timer_.expires_after(hub_.options().drain_timeout);
    drain_timer_.async_wait([weak](const asio::error_code &ec) {
      if (auto self = weak.lock(); self && !ec)
        self->close("drain time limit");
    });
  }

  /* Takes datagrams only from the application's real port. */
  bool attach(std::uint16_t app_port, asio::error_code &ec)
  {
    if (app_port == app_port_)
      return true;
    udp::endpoint app(lo_.local_endpoint(ec).address(), app_port);
    if (!ec)
      lo_.connect(app, ec);
    if (ec)
      return false;
    app_port_ = app_port;
    return true;
  }

  void set_peer(std::optional<udp::endpoint> peer) { peer_ = std::move(peer); }
  // Gives 0 when the local endpoint cannot be read.
  std::uint16_t port() const
  {
    asio::error_code ec;
    return lo_.local_endpoint(ec).port();
  }
  udp::socket &out() { return out_; }
  bool closed() const { return closed_; }

private:
  static awaitable<void> from_app(std::shared_ptr<KtAgentDgramRelay> self)
  {
    std::vector<std::uint8_t> buf(DGRAM_MAX);
    for (;;) {
      asio::error_code ec;
      std::size_t n = co_await self->lo_.async_receive(asio::buffer(buf),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_)
        co_return;
      // Sending to a closed application port reports the refusal on the next receive of this
      // connected socket; it is skipped so the loop goes on.
      if (ec == asio::error::connection_refused)
        continue; /* an earlier datagram found the application's port closed */
      if (ec) {
        self->close("loopback port: " + ec.message());
        co_return;
      }
      // The recorder sees the datagram before the marker test, so it also records the KTEOF.
      if (self->hub_.policy().dgram_record())
        self->hub_.recorder().datagram(self->ordinal_, self->sockid_, buf.data(), n);
      if (n == sizeof CLOSE_MARKER && std::memcmp(buf.data(), CLOSE_MARKER, n) == 0) {
        self->close("the application closed its socket");
        co_return;
      }
      // While recording is on, nothing goes out to the network.
      if (self->hub_.policy().dgram_record())
        continue;
      // forward is awaited, so the application's datagrams go out one at a time in arrival order.
      co_await self->forward(buf.data(), n);
      if (self->closed_)
        co_return;
    }
  }

  awaitable<void> forward(const std::uint8_t *data, std::size_t n)
  {
    std::uint32_t magic = 0;
    if (n >= 4)
      magic = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
              (static_cast<std::uint32_t>(data[2]) << 16) |
              (static_cast<std::uint32_t>(data[3]) << 24);
    udp::endpoint to;
    const std::uint8_t *payload = data;
    std::size_t size = n;
    // A send header needs at least 36 bytes, the magic and a destination of the out socket's
    // family with a nonzero port. For a 100-byte datagram with a header, the 64 bytes after the
    // header go to that destination; without a header, the whole datagram goes to the connected
    // peer.
    if (n >= SEND_HEADER_SIZE && magic == SEND_HEADER_MAGIC) {
      KtAgentInetaddr dest{};
      std::memcpy(dest.data(), data + 8, dest.size());
      auto ep = to_endpoint<udp::endpoint>(dest);
      asio::error_code ec;
      udp::endpoint local = out_.local_endpoint(ec);
      if (!ep || ep->port() == 0 || ec || ep->protocol() != local.protocol()) {
        hub_.log().line(what_ + ": datagram to " + text(dest) + " dropped: not a destination " +
                        "of this socket");
        co_return;
      }
      to = *ep;
      payload = data + SEND_HEADER_SIZE;
      size = n - SEND_HEADER_SIZE;
    } else if (peer_) {
      to = *peer_;
    } else {
      hub_.log().line(what_ + ": datagram of " + std::to_string(n) +
                      " bytes without a send header on an unconnected socket dropped");
      co_return;
    }
    asio::error_code ec;
    co_await out_.async_send_to(asio::buffer(payload, size), to,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !closed_)
      hub_.log().line(what_ + ": datagram to " + text(to) + " not sent: " + ec.message());
  }

  static awaitable<void> from_net(std::shared_ptr<KtAgentDgramRelay> self)
  {
    // The extra TRAILER_SIZE bytes leave room to append the sender's address after the at most
    // DGRAM_MAX bytes received.
    std::vector<std::uint8_t> buf(DGRAM_MAX + TRAILER_SIZE);
    for (;;) {
      asio::error_code ec;
      udp::endpoint sender;
      std::size_t n = co_await self->out_.async_receive_from(
          asio::buffer(buf.data(), DGRAM_MAX), sender, asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_)
        co_return;
      if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
          ec == asio::error::network_unreachable)
        continue; /* an earlier datagram of ours came back as an error */
      if (ec) {
        self->close("network side: " + ec.message());
        co_return;
      }
      // Datagrams from anyone but the peer are dropped silently.
      if (self->peer_ && sender != *self->peer_)
        continue; /* a connected socket hears its peer only */
      KtAgentInetaddr source = to_record(sender);
      std::memcpy(buf.data() + n, source.data(), TRAILER_SIZE);
      co_await self->lo_.async_send(asio::buffer(buf.data(), n + TRAILER_SIZE),
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed_)
        co_return;
      if (ec)
        self->hub_.log().line(self->what_ + ": datagram from " + text(sender) +
                              " not passed on: " + ec.message());
    }
  }

  KtAgentRelayHub &hub_;
  udp::socket lo_;
  udp::socket out_;
  std::uint64_t ordinal_;
  std::uint64_t sockid_;
  std::string what_;
  std::uint16_t app_port_ = 0;
  std::optional<udp::endpoint> peer_;
  asio::steady_timer drain_timer_;
  bool closed_ = false;
  bool draining_ = false;
};

void KtAgentRelayHub::keep_draining(const std::shared_ptr<KtAgentDgramRelay> &relay)
{
  // After close_all a relay that starts draining is closed instead of kept.
  if (closed_)
    relay->close("agent stopped");
  else
    draining_.insert(relay);
}

void KtAgentRelayHub::dgram_ended(const std::shared_ptr<KtAgentDgramRelay> &relay)
{
  draining_.erase(relay);
}

void KtAgentRelayHub::close_all()
{
  // Set first, so the callbacks that the closes and cancels below set off return early.
  closed_ = true;
  asio::error_code ec;
  if (acceptor4_)
    acceptor4_->close(ec);
  if (acceptor6_)
    acceptor6_->close(ec);
  for (auto &[key, e] : expecting_) {
    e->out.close(ec);
    e->timer.cancel();
  }
  expecting_.clear();
  for (auto &[key, u] : unpaired_) {
    u->app.close(ec);
    u->timer.cancel();
  }
  unpaired_.clear();
  // Moved out first, because each close() calls relay_ended, which erases from relays_; iterating
  // the moved copy keeps the set under iteration unchanged.
  auto live = std::move(relays_);
  relays_.clear();
  for (const auto &r : live)
    r->close("agent stopped");
  auto dgrams = std::move(draining_);
  draining_.clear();
  for (const auto &r : dgrams)
    r->close("agent stopped");
  acceptor4_.reset();
  acceptor6_.reset();
}

void KtAgentRelayHub::stats(KtAgentRelayStats *out) const
{
  // Adds to the caller's counts rather than setting them, so the hub's and each session's stats
  // can be summed into one struct.
  out->stream_relays += relays_.size();
  out->dgram_relays += draining_.size();
  out->pairing += expecting_.size() + unpaired_.size();
}

namespace {

// One listening application socket. Accepted connections queue in incoming, are handed to the
// application's loopback port one at a time, then wait in ready, with their addresses, until an
// ACCEPT from accepts takes them.
struct Listener {
  explicit Listener(asio::io_context &io) : acc(io) {}
  struct Ready {
    std::weak_ptr<KtAgentStreamRelay> relay;
    KtAgentInetaddr laddr{};
    KtAgentInetaddr raddr{};
  };
  tcp::acceptor acc;
  int family = AF_INET;
  std::uint16_t app_port = 0;
  std::deque<tcp::socket> incoming;             /* waiting for their hand-off */
  bool handing = false;                         /* a hand-off connect is under way */
  std::unique_ptr<tcp::socket> handoff;         /* its connection to the application */
  std::unique_ptr<asio::steady_timer> handoff_timer;
  std::deque<Ready> ready;                      /* handed off, waiting for their ACCEPT */
  std::deque<std::pair<KtAgentMsg, KtAgentReplyFn>> accepts; /* ACCEPTs waiting */
  bool closed = false;
};

// done stops a late timer from cancelling the socket, timed_out tells a timer cancel apart from
// other errors, and cancelled marks a connect whose socket was closed meanwhile.
struct ConnectOp {
  explicit ConnectOp(asio::io_context &io) : sock(io), timer(io) {}
  tcp::socket sock;
  asio::steady_timer timer;
  bool done = false;
  bool timed_out = false;
  bool cancelled = false;
};

/* The real side of one application socket. */
struct NetSock {
  std::unique_ptr<tcp::socket> bound;     /* stream: bound, neither listening nor connected */
  std::unique_ptr<udp::socket> bound_udp; /* datagram: bound, no relay yet */
  std::shared_ptr<ConnectOp> connecting;  /* stream: CONNECT under way */
  std::uint64_t ticket = 0;               /* stream: waiting for its loopback connection */
  std::weak_ptr<KtAgentStreamRelay> relay;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<KtAgentDgramRelay> dgram;

  // True while any real object is live; a relay or datagram relay that has already closed does not
  // count.
  bool holds_anything() const
  {
    auto r = relay.lock();
    return bound || bound_udp || connecting || (r && !r->closed()) || listener ||
           (dgram && !dgram->closed());
  }
};

} // namespace

// Held by shared pointer, so asynchronous callbacks keep only weak pointers and stop once the
// session relay is gone.
struct KtAgentSessionRelay::Impl : std::enable_shared_from_this<KtAgentSessionRelay::Impl> {
  Impl(KtAgentRelayHub &h, KtAgentSessionState &st, std::uint64_t o, std::string w)
      : hub(h), state(st), ordinal(o), who(std::move(w))
  {
  }

  KtAgentRelayHub &hub;
  KtAgentSessionState &state;
  std::uint64_t ordinal;
  std::string who;
  bool closed = false;
  std::map<std::uint64_t, NetSock> socks;

  std::string what(std::uint64_t sockid) const
  {
    return who + " socket " + kt_agent_sockid_text(sockid);
  }
  void log(const std::string &line) { hub.log().line(line); }

  void do_bind(const KtAgentMsg &req, KtAgentSocket &s, const KtAgentReplyFn &reply);
  void do_listen(const KtAgentMsg &req, KtAgentSocket &s, const KtAgentReplyFn &reply);
  void do_connect_stream(const KtAgentMsg &req, KtAgentSocket &s, const KtAgentReplyFn &reply);
  void connect_done(std::uint64_t sockid, std::uint16_t app_port,
                    const std::shared_ptr<ConnectOp> &op, const asio::error_code &ec,
                    const KtAgentMsg &req, const KtAgentReplyFn &reply);
  void do_accept(const KtAgentMsg &req, KtAgentSocket &s, const KtAgentReplyFn &reply);
  void do_dgram(const KtAgentMsg &req, KtAgentSocket &s, const KtAgentReplyFn &reply);
  std::shared_ptr<KtAgentDgramRelay> dgram_relay(std::uint64_t sockid, KtAgentSocket &s,
                                          std::uint16_t app_port, std::int32_t *error);

  static awaitable<void> accept_loop(std::weak_ptr<Impl> weak, std::shared_ptr<Listener> l,
                                     std::uint64_t sockid);
  void hand_off(std::uint64_t sockid, const std::shared_ptr<Listener> &l);
  void serve_accepts(std::uint64_t sockid, const std::shared_ptr<Listener> &l);
  void close_listener(Listener &l);
  void close_sock(NetSock &n, bool drain);
};

void KtAgentSessionRelay::Impl::do_bind(const KtAgentMsg &req, KtAgentSocket &s,
                                        const KtAgentReplyFn &reply)
{
  KtAgentInetaddr asked = payload_addr(req, 0);
  // operator[] creates the NetSock on the first real operation for this sockid.
  NetSock &n = socks[req.sockid];
  asio::error_code ec;
  KtAgentInetaddr real{};
  if (s.type == WIRE_SOCK_STREAM) {
    if (auto sock = bind_for_real<tcp>(hub.io(), asked, s, &real, ec))
      n.bound = std::move(sock);
  } else {
    if (auto sock = bind_for_real<udp>(hub.io(), asked, s, &real, ec))
      n.bound_udp = std::move(sock);
  }
  if (ec) {
    log(what(req.sockid) + ": bind to " + text(asked) + " failed: " + ec.message());
    reply(kt_agent_msg_reply(req, wsa_error(ec)));
    return;
  }
  // The state changes only on success; the reply carries the real address, so a bind to port 0
  // tells the application the chosen port.
  s.bound = true;
  s.laddr = real;
  KtAgentMsg r = kt_agent_msg_reply(req, 0);
  kt_agent_msg_put_bytes(r, 0, real.data(), real.size());
  r.length = static_cast<std::uint32_t>(real.size());
  reply(r);
}

void KtAgentSessionRelay::Impl::do_listen(const KtAgentMsg &req, KtAgentSocket &s,
                                          const KtAgentReplyFn &reply)
{
  NetSock &n = socks[req.sockid];
  std::uint16_t app_port = payload_port(req, 0);
  std::int32_t backlog = kt_agent_msg_get_i32(req, 4);
  // A repeated listen changes only the application port that later hand-offs connect to.
  if (n.listener) {
    /* listen again: the application may have a new port */
    n.listener->app_port = app_port;
  } else {
    // A listener needs the real bound socket, which a connect may already have consumed even
    // though the state says bound.
    if (!n.bound) {
      reply(kt_agent_msg_reply(req, WSAEINVAL));
      return;
    }
    auto l = std::make_shared<Listener>(hub.io());
    l->family = host_family(s.af);
    l->app_port = app_port;
    asio::error_code ec;
    tcp::endpoint local = n.bound->local_endpoint(ec);
    if (!ec) {
      // The bound socket's descriptor moves into the acceptor, which keeps its address and
      // options.
      int fd = n.bound->release(ec);
      if (!ec)
        l->acc.assign(local.protocol(), fd, ec);
    }
    n.bound.reset();
    // A backlog of 0 or less becomes 1, and any other value is capped at the system maximum: 0
    // gives 1, 5 gives 5.
    int real_backlog = backlog <= 0 ? 1 : std::min(backlog, int(asio::socket_base::max_listen_connections));
    if (!ec)
      l->acc.listen(real_backlog, ec);
    if (ec) {
      log(what(req.sockid) + ": listen failed: " + ec.message());
      asio::error_code ignored;
      l->acc.close(ignored);
      reply(kt_agent_msg_reply(req, wsa_error(ec)));
      return;
    }
    n.listener = l;
    std::weak_ptr<Impl> weak = weak_from_this();
    KtAgentLog &agent_log = hub.log();
    // The coroutine holds the listener strongly and the session only weakly.
    asio::co_spawn(hub.io(), accept_loop(weak, l, req.sockid), [&agent_log](std::exception_ptr e) {
      if (e)
        agent_log.line("listener failed");
    });
    log(what(req.sockid) + ": listening on " + text(s.laddr));
  }
  s.listening = true;
  s.listen_port = app_port;
  s.backlog = backlog;
  reply(kt_agent_msg_reply(req, 0));
}

awaitable<void> KtAgentSessionRelay::Impl::accept_loop(std::weak_ptr<Impl> weak,
                                                       std::shared_ptr<Listener> l,
                                                       std::uint64_t sockid)
{
  for (;;) {
    asio::error_code ec;
    tcp::socket inbound = co_await l->acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (l->closed || !self || self->closed)
      co_return;
    if (ec) {
      self->log(self->what(sockid) + ": accept failed: " + ec.message());
      // The session is released before the 50 ms pause, so it can end during the pause.
      self.reset();
      asio::steady_timer pause(l->acc.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (l->incoming.size() >= INCOMING_MAX) {
      inbound.close(ec); /* the application does not keep up: refuse */
      continue;
    }
    // The listening socket's options go onto each accepted connection.
    if (const KtAgentSocket *s = self->state.find(sockid))
      apply_options(inbound.native_handle(), *s);
    l->incoming.push_back(std::move(inbound));
    self->hand_off(sockid, l);
  }
}

void KtAgentSessionRelay::Impl::hand_off(std::uint64_t sockid, const std::shared_ptr<Listener> &l)
{
  // One hand-off at a time per listener; each completion starts the next.
  if (l->closed || l->handing || l->incoming.empty())
    return;
  l->handing = true;
  auto inbound = std::make_shared<tcp::socket>(std::move(l->incoming.front()));
  l->incoming.pop_front();
  l->handoff = std::make_unique<tcp::socket>(hub.io());
  l->handoff_timer = std::make_unique<asio::steady_timer>(hub.io(), hub.options().connect_timeout);
  tcp::socket *conn = l->handoff.get();
  // When the connect to the application outlasts connect_timeout, the timer closes the pending
  // socket, but only if it is still this hand-off's socket.
  l->handoff_timer->async_wait([conn, l](const asio::error_code &ec) {
    if (!ec && !l->closed && l->handoff.get() == conn) {
      asio::error_code ignored;
      conn->close(ignored);
    }
  });
  std::weak_ptr<Impl> weak = weak_from_this();
  tcp::endpoint app(loopback(l->family), l->app_port);
  conn->async_connect(app, [weak, l, inbound, sockid](const asio::error_code &ec) {
    auto self = weak.lock();
    if (l->closed || !self || self->closed) {
      asio::error_code ignored;
      inbound->close(ignored);
      return;
    }
    l->handing = false;
    l->handoff_timer->cancel();
    tcp::socket conn_sock = std::move(*l->handoff);
    l->handoff.reset();
    asio::error_code aec;
    tcp::endpoint local = inbound->local_endpoint(aec);
    tcp::endpoint remote;
    if (!aec)
      remote = inbound->remote_endpoint(aec);
    if (ec || aec) {
      self->log(self->what(sockid) + ": inbound connection not handed to the application: " +
                (ec ? ec.message() : aec.message()));
      inbound->close(aec);
    } else {
      conn_sock.set_option(tcp::no_delay(true), aec);
      Listener::Ready r;
      r.laddr = to_record(local);
      r.raddr = to_record(remote);
      // The application's loopback connection becomes the app side of the relay and the accepted
      // connection the network side; the ready entry keeps the accepted connection's addresses for
      // the ACCEPT reply.
      r.relay = self->hub.relay(std::move(conn_sock), std::move(*inbound),
                                self->what(sockid) + " inbound from " + text(r.raddr));
      l->ready.push_back(std::move(r));
      self->serve_accepts(sockid, l);
    }
    // A failed hand-off closes only that connection; the queue keeps moving.
    self->hand_off(sockid, l);
  });
}

void KtAgentSessionRelay::Impl::do_accept(const KtAgentMsg &req, KtAgentSocket &s,
                                          const KtAgentReplyFn &reply)
{
  auto it = socks.find(req.sockid);
  // The state flag and the real listener must both exist.
  if (!s.listening || it == socks.end() || !it->second.listener) {
    reply(kt_agent_msg_reply(req, WSAEINVAL));
    return;
  }
  std::shared_ptr<Listener> l = it->second.listener;
  l->accepts.emplace_back(req, reply);
  serve_accepts(req.sockid, l);
}

void KtAgentSessionRelay::Impl::serve_accepts(std::uint64_t sockid,
                                              const std::shared_ptr<Listener> &l)
{
  // Pairs the oldest ACCEPT with the oldest ready connection until either queue is empty.
  while (!l->accepts.empty() && !l->ready.empty()) {
    auto [req, reply] = std::move(l->accepts.front());
    l->accepts.pop_front();
    Listener::Ready ready = std::move(l->ready.front());
    l->ready.pop_front();
    const KtAgentSocket *listening = state.find(sockid);
    // The ACCEPT carries the new sockid as two u32 halves at 0 and 4 (0x1c00000457 travels as
    // 0x00000457 and 0x1c) and at 8 a flag: 1 when the application registered that socket already.
    std::uint64_t accepted = static_cast<std::uint64_t>(kt_agent_msg_get_u32(req, 0)) |
                             (static_cast<std::uint64_t>(kt_agent_msg_get_u32(req, 4)) << 32);
    bool exists = kt_agent_msg_get_u32(req, 8) == 1;
    KtAgentSocket *s = state.find(accepted);
    // A rejected ACCEPT still uses up its ready connection, whose relay is closed; the loop then
    // moves on to the next pair.
    if (listening == nullptr || (exists && s == nullptr) || accepted == sockid) {
      if (auto r = ready.relay.lock())
        r->close("its ACCEPT names no socket");
      reply(kt_agent_msg_reply(req, WSAENOTSOCK));
      continue;
    }
    // A socket the agent creates inherits family, type, protocol and options from the listening
    // socket, and any stale entry under that sockid is closed and replaced.
    if (!exists) {
      KtAgentSocket fresh;
      fresh.af = listening->af;
      fresh.type = listening->type;
      fresh.protocol = listening->protocol;
      fresh.options = listening->options;
      if (s != nullptr)
        close_sock(socks[accepted], false);
      s = &state.adopt(accepted, std::move(fresh));
    }
    s->bound = true;
    s->laddr = ready.laddr;
    s->connected = true;
    s->raddr = ready.raddr;
    NetSock &n = socks[accepted];
    n.relay = ready.relay;
    log(what(sockid) + ": accepted " + kt_agent_sockid_text(accepted) + ", " + text(ready.laddr) +
        " from " + text(ready.raddr));
    // Reply layout: the sockid halves at 0 and 4, the local address at 16 and the remote address
    // at 44, 72 bytes in all.
    KtAgentMsg r = kt_agent_msg_reply(req, 0);
    kt_agent_msg_put_u32(r, 0, static_cast<std::uint32_t>(accepted));
    kt_agent_msg_put_u32(r, 4, static_cast<std::uint32_t>(accepted >> 32));
    kt_agent_msg_put_bytes(r, 16, ready.laddr.data(), ready.laddr.size());
    kt_agent_msg_put_bytes(r, 44, ready.raddr.data(), ready.raddr.size());
    r.length = 72;
    reply(r);
  }
}

void KtAgentSessionRelay::Impl::do_connect_stream(const KtAgentMsg &req, KtAgentSocket &s,
                                                  const KtAgentReplyFn &reply)
{
  NetSock &n = socks[req.sockid];
  // The checks run in this order: listening gives WSAEINVAL, a connect already under way gives
  // WSAEALREADY, and connected, waiting for pairing or relaying gives WSAEISCONN.
  if (s.listening) {
    reply(kt_agent_msg_reply(req, WSAEINVAL));
    return;
  }
  if (n.connecting) {
    reply(kt_agent_msg_reply(req, WSAEALREADY));
    return;
  }
  if (s.connected || n.ticket != 0 || !n.relay.expired()) {
    reply(kt_agent_msg_reply(req, WSAEISCONN));
    return;
  }
  // The payload holds the application's loopback source port at 0 (the key of the later pairing)
  // and the target address at 4.
  std::uint16_t app_port = payload_port(req, 0);
  KtAgentInetaddr target = payload_addr(req, 4);
  if (app_port == 0) {
    reply(kt_agent_msg_reply(req, WSAEINVAL));
    return;
  }
  auto ep = to_endpoint<tcp::endpoint>(target);
  if (!ep || kt_agent_inetaddr_family(target) != s.af) {
    reply(kt_agent_msg_reply(req, WSAEAFNOSUPPORT));
    return;
  }
  if (ep->port() == 0 || unspecified(target)) {
    reply(kt_agent_msg_reply(req, WSAEADDRNOTAVAIL));
    return;
  }
  auto op = std::make_shared<ConnectOp>(hub.io());
  asio::error_code ec;
  if (n.bound) {
    /* A bound socket connects from where it was bound. */
    op->sock = std::move(*n.bound);
    n.bound.reset();
  } else {
    op->sock.open(ep->protocol(), ec);
    if (!ec && ep->protocol() == tcp::v6())
      op->sock.set_option(asio::ip::v6_only(true), ec);
    if (ec) {
      reply(kt_agent_msg_reply(req, wsa_error(ec)));
      return;
    }
    apply_options(op->sock.native_handle(), s);
  }
  n.connecting = op;
  op->timer.expires_after(hub.options().connect_timeout);
  // On expiry the timer cancels the socket, so the connect completes with an aborted error, which
  // connect_done reports as WSAETIMEDOUT because timed_out is set.
  op->timer.async_wait([op](const asio::error_code &tec) {
    if (tec || op->done)
      return;
    op->timed_out = true;
    asio::error_code ignored;
    op->sock.cancel(ignored);
  });
  std::weak_ptr<Impl> weak = weak_from_this();
  std::uint64_t sockid = req.sockid;
  op->sock.async_connect(*ep, [weak, op, sockid, app_port, req, reply](const asio::error_code &cec) {
    op->done = true;
    op->timer.cancel();
    auto self = weak.lock();
    if (!self || self->closed) {
      asio::error_code ignored;
      op->sock.close(ignored);
      return;
    }
    self->connect_done(sockid, app_port, op, cec, req, reply);
  });
}

void KtAgentSessionRelay::Impl::connect_done(std::uint64_t sockid, std::uint16_t app_port,
                                             const std::shared_ptr<ConnectOp> &op,
                                             const asio::error_code &cec, const KtAgentMsg &req,
                                             const KtAgentReplyFn &reply)
{
  KtAgentInetaddr target = payload_addr(req, 4);
  KtAgentSocket *s = state.find(sockid);
  auto it = socks.find(sockid);
  // A connect whose socket was closed or replaced meanwhile gets WSAEINTR and its socket is
  // closed.
  if (op->cancelled || s == nullptr || it == socks.end() || it->second.connecting != op) {
    asio::error_code ignored;
    op->sock.close(ignored);
    reply(kt_agent_msg_reply(req, WSAEINTR)); /* closed meanwhile */
    return;
  }
  NetSock &n = it->second;
  n.connecting.reset();
  asio::error_code ec = cec;
  std::int32_t error = op->timed_out ? WSAETIMEDOUT : ec ? wsa_error(ec) : 0;
  tcp::endpoint local, remote;
  if (!error) {
    local = op->sock.local_endpoint(ec);
    if (!ec)
      remote = op->sock.remote_endpoint(ec);
    if (ec)
      error = wsa_error(ec);
  }
  if (error) {
    log(what(sockid) + ": connect to " + text(target) + " failed: " +
        (op->timed_out ? std::string("time limit") : cec ? cec.message() : ec.message()) +
        " (" + std::to_string(error) + ")");
    asio::error_code ignored;
    op->sock.close(ignored);
    reply(kt_agent_msg_reply(req, error));
    return;
  }
  KtAgentInetaddr laddr = to_record(local);
  s->bound = true;
  s->laddr = laddr;
  s->connected = true;
  s->raddr = to_record(remote);
  std::string label = what(sockid) + " to " + text(s->raddr);
  log(label + ": connected from " + text(laddr) + ", waiting for loopback port " +
      std::to_string(app_port));
  std::weak_ptr<Impl> weak = weak_from_this();
  // The success reply goes out at once, before the loopback pairing. When expect() pairs at once,
  // the callback has already run and cleared the ticket, so only a nonzero ticket is stored.
  std::uint64_t ticket = hub.expect(host_family(s->af), app_port, std::move(op->sock), label,
                                    [weak, sockid](const std::shared_ptr<KtAgentStreamRelay> &r) {
                                      auto self = weak.lock();
                                      if (!self || self->closed || !self->socks.contains(sockid)) {
                                        r->close("its socket is gone");
                                        return;
                                      }
                                      NetSock &found = self->socks[sockid];
                                      found.ticket = 0;
                                      found.relay = r;
                                    });
  if (ticket != 0)
    n.ticket = ticket;
  KtAgentMsg r = kt_agent_msg_reply(req, 0);
  // The reply carries the local address from offset 4, ending at 32.
  kt_agent_msg_put_bytes(r, 4, laddr.data(), laddr.size());
  r.length = 32;
  reply(r);
}

std::shared_ptr<KtAgentDgramRelay> KtAgentSessionRelay::Impl::dgram_relay(std::uint64_t sockid,
                                                                    KtAgentSocket &s,
                                                                    std::uint16_t app_port,
                                                                    std::int32_t *error)
{
  NetSock &n = socks[sockid];
  asio::error_code ec;
  // The first use builds the relay, reusing the bound socket or else binding the family's wildcard
  // to any port; later uses only attach to the application port, which may have changed.
  if (!n.dgram || n.dgram->closed()) {
    n.dgram.reset();
    bool v6 = host_family(s.af) == AF_INET6;
    udp::socket out(hub.io());
    if (n.bound_udp) {
      out = std::move(*n.bound_udp);
      n.bound_udp.reset();
    } else {
      /* Never bound: the wildcard of its family, any port. */
      out.open(v6 ? udp::v6() : udp::v4(), ec);
      if (!ec && v6)
        out.set_option(asio::ip::v6_only(true), ec);
      if (!ec)
        out.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
      if (!ec) {
        apply_options(out.native_handle(), s);
        s.bound = true;
        s.laddr = to_record(out.local_endpoint(ec));
      }
    }
    udp::socket lo(hub.io());
    if (!ec)
      lo.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec)
      lo.bind(udp::endpoint(loopback(v6 ? AF_INET6 : AF_INET), 0), ec);
    if (ec) {
      *error = wsa_error(ec);
      log(what(sockid) + ": no datagram relay: " + ec.message());
      return nullptr;
    }
    n.dgram = std::make_shared<KtAgentDgramRelay>(hub, std::move(lo), std::move(out), ordinal, sockid,
                                           what(sockid));
    if (!n.dgram->attach(app_port, ec)) {
      *error = wsa_error(ec);
      n.dgram->close("loopback port: " + ec.message());
      n.dgram.reset();
      return nullptr;
    }
    n.dgram->start();
    log(what(sockid) + ": datagram relay on loopback port " + std::to_string(n.dgram->port()) +
        " for application port " + std::to_string(app_port) + ", out from " + text(s.laddr));
    return n.dgram;
  }
  if (!n.dgram->attach(app_port, ec)) {
    *error = wsa_error(ec);
    return nullptr;
  }
  return n.dgram;
}

void KtAgentSessionRelay::Impl::do_dgram(const KtAgentMsg &req, KtAgentSocket &s,
                                         const KtAgentReplyFn &reply)
{
  bool connect = req.cmd_id() == KT_CM_CONNECT;
  // For SENDTO and datagram CONNECT alike, the payload starts with the application's loopback
  // port.
  std::uint16_t app_port = payload_port(req, 0);
  if (app_port == 0) {
    reply(kt_agent_msg_reply(req, WSAEINVAL));
    return;
  }
  std::optional<udp::endpoint> peer;
  KtAgentInetaddr target{};
  if (connect) {
    target = payload_addr(req, 4);
    std::uint16_t family = kt_agent_inetaddr_family(target);
    /* An unspecified address (or no family) dissolves the association. */
    if (family != 0 && !unspecified(target)) {
      if (family != s.af) {
        reply(kt_agent_msg_reply(req, WSAEAFNOSUPPORT));
        return;
      }
      peer = to_endpoint<udp::endpoint>(target);
      if (!peer || peer->port() == 0) {
        reply(kt_agent_msg_reply(req, WSAEADDRNOTAVAIL));
        return;
      }
    }
  }
  std::int32_t error = 0;
  std::shared_ptr<KtAgentDgramRelay> relay = dgram_relay(req.sockid, s, app_port, &error);
  if (!relay) {
    reply(kt_agent_msg_reply(req, error));
    return;
  }
  KtAgentMsg r = kt_agent_msg_reply(req, 0);
  // The relay's loopback port goes back big-endian at 0, so the application knows where to send;
  // SENDTO's reply stops there at 2 bytes.
  put_port(r, 0, relay->port());
  if (!connect) {
    r.length = 2;
    reply(r);
    return;
  }
  // CONNECT also sets or clears the peer and returns the local address from 4, ending at 32.
  relay->set_peer(peer);
  s.connected = peer.has_value();
  s.raddr = peer ? to_record(*peer) : KtAgentInetaddr{};
  kt_agent_msg_put_bytes(r, 4, s.laddr.data(), s.laddr.size());
  r.length = 32;
  reply(r);
}

void KtAgentSessionRelay::Impl::close_listener(Listener &l)
{
  // Pending ACCEPTs get WSAEINTR only while the session is open; during session shutdown they get
  // no reply.
  if (l.closed)
    return;
  l.closed = true;
  asio::error_code ec;
  l.acc.close(ec);
  if (l.handoff)
    l.handoff->close(ec);
  if (l.handoff_timer)
    l.handoff_timer->cancel();
  for (auto &s : l.incoming)
    s.close(ec);
  l.incoming.clear();
  /* Handed off but never accepted: gone with the listening socket. */
  for (auto &r : l.ready)
    if (auto relay = r.relay.lock())
      relay->close("listening socket closed before its accept");
  l.ready.clear();
  auto accepts = std::move(l.accepts);
  l.accepts.clear();
  if (!closed)
    for (auto &[req, reply] : accepts)
      reply(kt_agent_msg_reply(req, WSAEINTR));
}

void KtAgentSessionRelay::Impl::close_sock(NetSock &n, bool drain)
{
  asio::error_code ec;
  // drain is true when the application closes one socket, so data in flight is still delivered,
  // and false when the whole session ends. The NetSock is emptied afterwards.
  if (n.bound)
    n.bound->close(ec);
  if (n.bound_udp)
    n.bound_udp->close(ec);
  if (n.connecting) {
    n.connecting->cancelled = true;
    n.connecting->sock.close(ec);
    n.connecting->timer.cancel();
  }
  if (n.ticket != 0)
    hub.cancel(n.ticket);
  if (auto r = n.relay.lock()) {
    if (drain)
      r->drain();
    else
      r->close("socket closed");
  }
  if (n.listener)
    close_listener(*n.listener);
  if (n.dgram) {
    if (drain)
      n.dgram->drain();
    else
      n.dgram->close("session ended");
  }
  n = NetSock{};
}

KtAgentSessionRelay::KtAgentSessionRelay(KtAgentRelayHub &hub, KtAgentSessionState &state,
                                         std::uint64_t ordinal, std::string who)
    : impl_(std::make_shared<Impl>(hub, state, ordinal, std::move(who)))
{
}

KtAgentSessionRelay::~KtAgentSessionRelay()
{
  close_all();
}

void KtAgentSessionRelay::handle(const KtAgentMsg &req, KtAgentReplyFn reply)
{
  Impl &impl = *impl_;
  KtAgentSocket *s = impl.state.find(req.sockid);
  // After close_all, requests are dropped without a reply.
  if (impl.closed)
    return;
  if (s == nullptr) {
    reply(kt_agent_msg_reply(req, WSAENOTSOCK));
    return;
  }
  switch (req.cmd_id()) {
  case KT_CM_BIND:
    impl.do_bind(req, *s, reply);
    return;
  case KT_CM_LISTEN:
    impl.do_listen(req, *s, reply);
    return;
  case KT_CM_ACCEPT:
    impl.do_accept(req, *s, reply);
    return;
  case KT_CM_CONNECT:
    if (s->type == WIRE_SOCK_STREAM)
      impl.do_connect_stream(req, *s, reply);
    else
      impl.do_dgram(req, *s, reply);
    return;
  case KT_CM_SENDTO:
    if (s->type != WIRE_SOCK_DGRAM)
      reply(kt_agent_msg_reply(req, WSAEOPNOTSUPP));
    else
      impl.do_dgram(req, *s, reply);
    return;
  default:
    reply(kt_agent_msg_reply(req, WSAEOPNOTSUPP));
    return;
  }
}

void KtAgentSessionRelay::socket_closed(std::uint64_t sockid)
{
  auto it = impl_->socks.find(sockid);
  if (it == impl_->socks.end())
    return;
  // The relay's data drains within the time limit, while the entry goes at once, so a reused
  // sockid starts fresh.
  impl_->close_sock(it->second, true);
  impl_->socks.erase(sockid);
}

// Called after the state has stored an option: applies it to whichever real sockets exist now;
// sockets created later get it through apply_options.
void KtAgentSessionRelay::option_set(std::uint64_t sockid, std::int32_t level,
                                     std::int32_t optname)
{
  const KtAgentSocket *s = impl_->state.find(sockid);
  auto it = impl_->socks.find(sockid);
  if (s == nullptr || it == impl_->socks.end())
    return;
  auto opt = s->options.find({level, optname});
  if (opt == s->options.end())
    return;
  NetSock &n = it->second;
  bool stream = s->type == WIRE_SOCK_STREAM;
  auto apply = [&](int fd) { apply_option(fd, stream, level, optname, opt->second); };
  if (n.bound)
    apply(n.bound->native_handle());
  if (n.bound_udp)
    apply(n.bound_udp->native_handle());
  if (n.connecting)
    apply(n.connecting->sock.native_handle());
  if (auto r = n.relay.lock(); r && !r->closed())
    apply(r->net().native_handle());
  if (n.listener && !n.listener->closed)
    apply(n.listener->acc.native_handle());
  if (n.dgram && !n.dgram->closed())
    apply(n.dgram->out().native_handle());
}

void KtAgentSessionRelay::close_all()
{
  // Runs once; the destructor calls it again with no effect.
  if (impl_->closed)
    return;
  impl_->closed = true;
  for (auto &[sockid, n] : impl_->socks)
    impl_->close_sock(n, false);
  impl_->socks.clear();
}

void KtAgentSessionRelay::stats(KtAgentRelayStats *out) const
{
  for (const auto &[sockid, n] : impl_->socks) {
    // Counts a socket only while it holds a live real object.
    if (n.holds_anything())
      out->sockets++;
    if (n.dgram && !n.dgram->closed())
      out->dgram_relays++;
  }
}
