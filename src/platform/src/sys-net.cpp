// The kernel side of the socket layer (see sys-net.h): POSIX names and values
// only; the Winsock surface never sees them.
#include "sys-net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "sys-net-syscall.h"
#include "sys-net-table.h"
#include "winerror.h"

namespace kt::sys {
namespace {

// errno of a socket call → the WinSock code Windows gives for it.
int wsa_from_errno(int e) {
  // Each case gives the WinSock code for that errno. Any errno not listed becomes WSAEINVAL, and
  // EPIPE is reported as a reset connection.
  switch (e) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // Windows' non-blocking connect
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EPIPE: return WSAECONNRESET;
    default: return WSAEINVAL;
  }
}

// Family::unspec maps to AF_UNSPEC, and so does any value the switch does not return for.
int native_family(Family f) {
  switch (f) {
    case Family::inet: return AF_INET;
    case Family::inet6: return AF_INET6;
    case Family::unspec: break;
  }
  return AF_UNSPEC;
}

// -1 is returned for a value outside the three listed.
int native_type(SockType t) {
  switch (t) {
    case SockType::stream: return SOCK_STREAM;
    case SockType::dgram: return SOCK_DGRAM;
    case SockType::raw: return SOCK_RAW;
  }
  return -1;
}

// Any family other than inet is written as IPv6. The port is copied unchanged, so Addr::port holds
// the same network byte order as sin_port. The return value is the address length that bind,
// connect and sendmsg need for that family.
socklen_t to_native(const Addr &a, sockaddr_storage *ss) {
  std::memset(ss, 0, sizeof *ss);
  if (a.family == Family::inet) {
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = a.port;
    std::memcpy(&sin->sin_addr, a.bytes, 4);
    return sizeof *sin;
  }
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = a.port;
  sin6->sin6_flowinfo = a.flowinfo;
  std::memcpy(&sin6->sin6_addr, a.bytes, 16);
  sin6->sin6_scope_id = a.scope_id;
  return sizeof *sin6;
}

// Clears *a first, so on false (a family other than IPv4/IPv6) it holds a default Addr.
bool from_native(const sockaddr_storage &ss, Addr *a) {
  *a = Addr{};
  if (ss.ss_family == AF_INET) {
    auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    a->family = Family::inet;
    a->port = sin->sin_port;
    std::memcpy(a->bytes, &sin->sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    a->family = Family::inet6;
    a->port = sin6->sin6_port;
    a->flowinfo = sin6->sin6_flowinfo;
    std::memcpy(a->bytes, &sin6->sin6_addr, 16);
    a->scope_id = sin6->sin6_scope_id;
    return true;
  }
  return false;
}

// Uses the monotonic clock, so deadlines do not move when the wall clock is changed. For example,
// tv_sec 5 and tv_nsec 250000000 give 5250.
int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket shows `events`, the socket is closed by another
// thread (WSAEINTR) or timeout_ms passes (WSAETIMEDOUT; 0 waits for ever).
int wait_ready(SockRec *rec, short events, uint32_t timeout_ms) {
  // err is WSAEINTR when the socket is already closing, or WSAENOBUFS when no eventfd could be
  // made.
  int err = 0;
  int wake = sock_table_wake_fd(rec, &err);
  if (wake < 0) return err;
  // deadline 0 marks no timeout. Otherwise the deadline is absolute, so a retry after a signal
  // waits only for the time that is left.
  int64_t deadline = timeout_ms ? now_ms() + timeout_ms : 0;
  for (;;) {
    pollfd fds[2] = {{rec->fd, events, 0}, {wake, POLLIN, 0}};
    timespec ts{};
    timespec *tsp = nullptr;
    if (deadline) {
      // left is recomputed on each pass and clamped at 0. For example, 1500 ms left becomes tv_sec
      // 1 and tv_nsec 500000000.
      int64_t left = std::max<int64_t>(deadline - now_ms(), 0);
      ts.tv_sec = (time_t)(left / 1000);
      ts.tv_nsec = (long)(left % 1000) * 1000000;
      tsp = &ts;
    }
    int n = raw::ppoll(fds, 2, tsp);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal is no reason to fail the call
      return wsa_from_errno(errno);
    }
    // The wake descriptor is checked first, so a close wins even when the socket is ready too.
    if (fds[1].revents) return WSAEINTR;
    if (fds[0].revents) return 0;
    // Neither descriptor was ready. With a deadline that has passed this is a timeout; otherwise
    // the loop polls again.
    if (deadline && now_ms() >= deadline) return WSAETIMEDOUT;
  }
}

// A socket counts as bound when getsockname shows a non-zero port or a specific address. A failing
// call or a non-IP family counts as unbound.
bool is_bound(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (raw::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return false;
  Addr a;
  if (!from_native(ss, &a)) return false;
  return a.port != 0 || !addr_is_any(a);
}

// Only the four listed flags carry over; any other bit is dropped.
int native_msg_flags(unsigned flags) {
  int n = 0;
  if (flags & kMsgOob) n |= MSG_OOB;
  if (flags & kMsgPeek) n |= MSG_PEEK;
  if (flags & kMsgDontRoute) n |= MSG_DONTROUTE;
  if (flags & kMsgWaitAll) n |= MSG_WAITALL;
  return n;
}

// Returns false for an option with no entry here, which callers report as WSAENOPROTOOPT.
bool opt_native(Opt opt, int *level, int *name) {
  switch (opt) {
    case Opt::keepalive: *level = SOL_SOCKET; *name = SO_KEEPALIVE; return true;
    case Opt::dontroute: *level = SOL_SOCKET; *name = SO_DONTROUTE; return true;
    case Opt::broadcast: *level = SOL_SOCKET; *name = SO_BROADCAST; return true;
    case Opt::oobinline: *level = SOL_SOCKET; *name = SO_OOBINLINE; return true;
    case Opt::sndbuf: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    case Opt::rcvbuf: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case Opt::reuseaddr: *level = SOL_SOCKET; *name = SO_REUSEADDR; return true;
    case Opt::acceptconn: *level = SOL_SOCKET; *name = SO_ACCEPTCONN; return true;
    case Opt::tcp_nodelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case Opt::ipv6_v6only: *level = IPPROTO_IPV6; *name = IPV6_V6ONLY; return true;
    case Opt::ip_ttl: *level = IPPROTO_IP; *name = IP_TTL; return true;
    case Opt::ipv6_unicast_hops: *level = IPPROTO_IPV6; *name = IPV6_UNICAST_HOPS; return true;
  }
  return false;
}

// A message header over the caller's buffers.
struct Msg {
  // hdr.msg_iov points into iov's storage, so a copy of a Msg would still point at the source's
  // array. name is used only when a caller sets msg_name to it.
  std::vector<iovec> iov;
  msghdr hdr{};
  sockaddr_storage name{};

  // Copies only the descriptors of the caller's buffers; the data itself stays where it is.
  Msg(const IoVec *v, size_t n) : iov(n) {
    for (size_t i = 0; i < n; i++) iov[i] = {v[i].base, v[i].len};
    hdr.msg_iov = iov.data();
    hdr.msg_iovlen = n;
  }
  size_t total() const {
    size_t t = 0;
    for (const iovec &v : iov) t += v.iov_len;
    return t;
  }
  // Drops the first `done` bytes from the buffers (a partial transfer).
  void advance(size_t done) {
    // Resumes from the first buffer still in use. With buffers of 4 and 6 bytes and done 5, the
    // first buffer empties, the second moves on by 1 to 5 bytes, and the header then covers only
    // that buffer.
    size_t i = (size_t)(hdr.msg_iov - iov.data());
    while (done && i < iov.size()) {
      size_t step = std::min(done, iov[i].iov_len);
      iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + step;
      iov[i].iov_len -= step;
      done -= step;
      if (iov[i].iov_len == 0) i++;
    }
    hdr.msg_iov = iov.data() + i;
    hdr.msg_iovlen = iov.size() - i;
  }
};

}  // namespace

bool addr_is_any(const Addr &a) noexcept {
  // Any family other than inet checks all 16 bytes.
  size_t n = a.family == Family::inet ? 4 : 16;
  for (size_t i = 0; i < n; i++)
    if (a.bytes[i]) return false;
  return true;
}

int sock_create(Family family, SockType type, int protocol, int *out_fd) noexcept {
  // The kernel socket is always non-blocking, and blocking calls are built on wait_ready. The
  // record starts with nonblocking false because a new Windows socket blocks.
  int fd = raw::socket(native_family(family), native_type(type) | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       protocol);
  if (fd < 0) return wsa_from_errno(errno);
  if (family == Family::inet6) {
    // Windows' IPv6 sockets start IPv6-only.
    int on = 1;
    // The result is not checked; a failure leaves the kernel default in place.
    raw::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // The return value is not used; sock_table_register always returns 0.
  sock_table_register(fd, family, type, false);
  *out_fd = fd;
  return 0;
}

int sock_close(int fd) noexcept { return sock_table_close(fd, false); }

int sock_abort(int fd) noexcept { return sock_table_close(fd, true); }

int sock_kind(int fd, Family *family, SockType *type) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  *family = ref->family;
  *type = ref->type;
  return 0;
}

int sock_bind(int fd, const Addr &addr) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  sockaddr_storage ss;
  socklen_t len = to_native(addr, &ss);
  if (raw::bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) return wsa_from_errno(errno);
  return 0;
}

int sock_connect(int fd, const Addr *addr) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  // With no address, connecting to AF_UNSPEC dissolves the socket's association.
  if (!addr) {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    if (raw::connect(fd, &unspec, sizeof unspec) != 0) return wsa_from_errno(errno);
    return 0;
  }
  int listening = 0;
  socklen_t ilen = sizeof listening;
  // A listening stream socket cannot connect, so the call gives WSAEINVAL.
  if (ref->type == SockType::stream &&
      raw::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ilen) == 0 && listening)
    return WSAEINVAL;
  sockaddr_storage ss;
  socklen_t len = to_native(*addr, &ss);
  // Read before the call, so that a success which only completes an earlier EINPROGRESS attempt
  // can be told apart from a first success.
  bool attempted = ref->connected_once.load(std::memory_order_relaxed);
  if (raw::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) {
    ref->connecting.store(false, std::memory_order_relaxed);
    ref->connected_once.store(true, std::memory_order_relaxed);
    // Linux completes a connect that went through EINPROGRESS on the next
    // connect call; Windows says the socket is connected already.
    if (attempted && ref->type == SockType::stream) return WSAEISCONN;
    return 0;
  }
  int e = errno;
  if (e != EINPROGRESS) {
    // EISCONN means an earlier pending connect has finished, so sock_poll stops treating it as
    // pending.
    if (e == EISCONN) ref->connecting.store(false, std::memory_order_relaxed);
    return wsa_from_errno(e);
  }
  // Marks an attempt, for the check above and so that a later EPIPE on send reads as a reset
  // rather than WSAENOTCONN.
  ref->connected_once.store(true, std::memory_order_relaxed);
  // A non-blocking caller gets WSAEWOULDBLOCK and learns the outcome through sock_poll, which
  // reads the connecting flag.
  if (ref->nonblocking.load(std::memory_order_relaxed)) {
    ref->connecting.store(true, std::memory_order_relaxed);
    return WSAEWOULDBLOCK;
  }
  // A blocking caller waits without a timeout for writability, then takes the outcome from
  // SO_ERROR; a value of 0 maps to success.
  if (int err = wait_ready(ref.get(), POLLOUT, 0)) return err;
  int soerr = 0;
  ilen = sizeof soerr;
  if (raw::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &ilen) != 0) return wsa_from_errno(errno);
  return wsa_from_errno(soerr);
}

int sock_listen(int fd, int backlog) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  if (ref->type != SockType::stream) return WSAEOPNOTSUPP;
  if (!is_bound(fd)) return WSAEINVAL;  // Windows does not bind implicitly here
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // getpeername succeeds only on a connected socket.
  if (raw::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) return WSAEISCONN;
  // The backlog is clamped to 0..4096, so -5 becomes 0 and 10000 becomes 4096.
  if (raw::listen(fd, std::clamp(backlog, 0, 4096)) != 0) return wsa_from_errno(errno);
  return 0;
}

int sock_accept(int fd, int *out_fd, Addr *peer) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  if (ref->type != SockType::stream) return WSAEOPNOTSUPP;
  // Read once, so the new socket inherits the listener's mode as it was when this call started.
  bool nonblocking = ref->nonblocking.load(std::memory_order_relaxed);
  // A connection put back by sock_defer is handed out before any new one.
  int nfd = sock_table_pop_deferred(ref.get());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (nfd >= 0) {
    // If the peer cannot be read, ss_family 0 makes from_native fail, and the peer below becomes a
    // default Addr of the listener's family.
    if (raw::getpeername(nfd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) ss.ss_family = 0;
  } else {
    for (;;) {
      len = sizeof ss;
      nfd = raw::accept4(fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (nfd >= 0) break;
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;  // Windows never shows these
      if (e != EAGAIN) return wsa_from_errno(e);
      if (nonblocking) return WSAEWOULDBLOCK;
      // A blocking accept waits without a timeout for a connection, then the loop tries accept4
      // again.
      if (int err = wait_ready(ref.get(), POLLIN, 0)) return err;
    }
  }
  // accept4's flag already made the descriptor non-blocking in the kernel. Its record takes the
  // listener's family, type and mode.
  sock_table_register(nfd, ref->family, ref->type, nonblocking);
  {
    // The block releases this use before returning. connected_once makes a later EPIPE on send
    // read as a reset connection.
    SockRef accepted;
    if (sock_table_acquire(nfd, &accepted) == 0)
      accepted->connected_once.store(true, std::memory_order_relaxed);
  }
  if (peer && !from_native(ss, peer)) *peer = Addr{ref->family};
  *out_fd = nfd;
  return 0;
}

int sock_defer(int listen_fd, int accepted_fd) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(listen_fd, &ref)) return err;
  return sock_table_defer(ref.get(), accepted_fd);
}

static int name_of(int fd, bool peer, Addr *out) {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? raw::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
               : raw::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (r != 0) return wsa_from_errno(errno);
  // An address that is neither IPv4 nor IPv6 gives WSAEINVAL.
  if (!from_native(ss, out)) return WSAEINVAL;
  // An unbound socket has no name on Windows.
  if (!peer && out->port == 0 && addr_is_any(*out)) return WSAEINVAL;
  return 0;
}

int sock_name(int fd, Addr *out) noexcept { return name_of(fd, false, out); }

int sock_peer(int fd, Addr *out) noexcept { return name_of(fd, true, out); }

int sock_shutdown(int fd, Shut how) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  // receive maps to SHUT_RD, send to SHUT_WR, and anything else to SHUT_RDWR.
  int nhow = how == Shut::receive ? SHUT_RD : how == Shut::send ? SHUT_WR : SHUT_RDWR;
  if (raw::shutdown(fd, nhow) != 0) return wsa_from_errno(errno);
  // The flags change only after the kernel accepted the shutdown; a shutdown of both ways sets
  // both.
  if (how != Shut::send) ref->shut_recv.store(true, std::memory_order_relaxed);
  if (how != Shut::receive) ref->shut_send.store(true, std::memory_order_relaxed);
  return 0;
}

int sock_send(int fd, const IoVec *iov, size_t iovcnt, unsigned flags, const Addr *to,
              size_t *sent) noexcept {
  *sent = 0;
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  // A send after shutdown(send) fails here without calling the kernel.
  if (ref->shut_send.load(std::memory_order_relaxed)) return WSAESHUTDOWN;
  Msg msg(iov, iovcnt);
  if (to) {
    msg.hdr.msg_name = &msg.name;
    // The destination stays in the header for every retry of the loop.
    msg.hdr.msg_namelen = to_native(*to, &msg.name);
  }
  size_t total = msg.total();
  bool stream = ref->type == SockType::stream;
  int nflags = native_msg_flags(flags) | MSG_NOSIGNAL;  // no SIGPIPE on Windows
  size_t done = 0;
  for (;;) {
    ssize_t n = raw::sendmsg(fd, &msg.hdr, nflags);
    if (n >= 0) {
      done += (size_t)n;
      // A blocking stream send returns once every byte is queued.
      if (!stream || done >= total || ref->nonblocking.load(std::memory_order_relaxed)) break;
      // With 10 bytes to send and a first sendmsg of 4, advance(4) drops those bytes and the next
      // pass sends the remaining 6. A datagram or non-blocking send stops after one transfer.
      msg.advance((size_t)n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      if (ref->nonblocking.load(std::memory_order_relaxed)) {
        // Bytes already queued make this a partial success instead of WSAEWOULDBLOCK.
        if (done) break;
        return WSAEWOULDBLOCK;
      }
      if (int err = wait_ready(ref.get(), POLLOUT, ref->sndtimeo_ms.load(std::memory_order_relaxed))) {
        // A timeout after some bytes still reports those bytes, but a close (WSAEINTR) fails the
        // call even then.
        if (done && err != WSAEINTR) break;
        return err;
      }
      continue;
    }
    // Any other error after a partial transfer reports the bytes sent so far.
    if (done) break;
    // EPIPE becomes WSAESHUTDOWN after this socket's own shutdown, WSAENOTCONN on a socket that
    // never connected, and a reset otherwise.
    if (e == EPIPE) {
      if (ref->shut_send.load(std::memory_order_relaxed)) return WSAESHUTDOWN;
      if (!ref->connected_once.load(std::memory_order_relaxed)) return WSAENOTCONN;
      return WSAECONNRESET;
    }
    // This is a datagram send with no destination on an unconnected socket.
    if (e == EDESTADDRREQ && !stream) return WSAENOTCONN;
    return wsa_from_errno(e);
  }
  *sent = done;
  return 0;
}

int sock_recv(int fd, const IoVec *iov, size_t iovcnt, unsigned flags, Addr *from,
              size_t *received) noexcept {
  *received = 0;
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  if (ref->shut_recv.load(std::memory_order_relaxed)) return WSAESHUTDOWN;
  Msg msg(iov, iovcnt);
  size_t total = msg.total();
  bool stream = ref->type == SockType::stream;
  bool oob = (flags & kMsgOob) != 0;
  // Urgent data exists only on stream sockets.
  if (oob && !stream) return WSAEOPNOTSUPP;
  // Wait-all is done by the loop below and is never passed to the kernel. It is ignored with peek
  // and on datagrams.
  bool waitall = (flags & kMsgWaitAll) != 0 && stream && !(flags & kMsgPeek);
  int nflags = native_msg_flags(flags & ~kMsgWaitAll);
  if (!stream) nflags |= MSG_TRUNC;  // learn a datagram's real length
  size_t done = 0;
  for (;;) {
    // recvmsg overwrites msg_namelen, so the name buffer and its length are set again before each
    // call.
    if (from) {
      msg.hdr.msg_name = &msg.name;
      msg.hdr.msg_namelen = sizeof msg.name;
    }
    msg.hdr.msg_flags = 0;
    ssize_t n = raw::recvmsg(fd, &msg.hdr, nflags);
    if (n >= 0) {
      if (from && !from_native(msg.name, from)) *from = Addr{ref->family};
      if (!stream) {
        // Windows fills the buffer with the head of a long datagram and
        // fails with WSAEMSGSIZE.
        if ((size_t)n > total) {
          *received = total;
          // With MSG_TRUNC, n is the datagram's full length: a 100-byte datagram read into 64
          // bytes of buffers reports 64 received and WSAEMSGSIZE.
          return WSAEMSGSIZE;
        }
        *received = (size_t)n;
        return 0;
      }
      done += (size_t)n;
      // n of 0 means the peer closed, which ends a wait-all receive with whatever arrived.
      if (waitall && n > 0 && done < total && !ref->nonblocking.load(std::memory_order_relaxed)) {
        msg.advance((size_t)n);
        continue;
      }
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    // Linux reports "no urgent data" as EINVAL; Windows waits for it.
    if (oob && e == EINVAL) {
      int inl = 0;
      socklen_t len = sizeof inl;
      raw::getsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &inl, &len);
      // With urgent data inline there is no separate urgent byte to wait for, so the result is
      // WSAEINVAL. Otherwise the error is treated as would-block and the call waits on POLLPRI.
      if (inl) return WSAEINVAL;
      e = EAGAIN;
    }
    if (e != EAGAIN) {
      // After some bytes, an error ends the call with those bytes.
      if (done) break;
      return wsa_from_errno(e);
    }
    if (ref->nonblocking.load(std::memory_order_relaxed)) {
      if (done) break;
      return WSAEWOULDBLOCK;
    }
    if (!stream && !is_bound(fd)) return WSAEINVAL;  // nothing could ever arrive
    if (int err = wait_ready(ref.get(), oob ? POLLPRI : POLLIN,
                             ref->rcvtimeo_ms.load(std::memory_order_relaxed))) {
      // As in sock_send, a timeout keeps the bytes already received, but a close fails the call.
      if (done && err != WSAEINTR) break;
      return err;
    }
  }
  *received = done;
  return 0;
}

int sock_get_int(int fd, Opt opt, int *value) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  int level = 0, name = 0;
  if (!opt_native(opt, &level, &name)) return WSAENOPROTOOPT;
  if (opt == Opt::sndbuf || opt == Opt::rcvbuf) {
    // Windows reports the size that was set; Linux reports its doubled value.
    int64_t set = (opt == Opt::sndbuf ? ref->sndbuf : ref->rcvbuf).load(std::memory_order_relaxed);
    // -1 means no value was ever stored, by sock_set_int or sock_set_local; the kernel's own value
    // is read then.
    if (set >= 0) {
      *value = (int)set;
      return 0;
    }
  }
  int v = 0;
  socklen_t len = sizeof v;
  if (raw::getsockopt(fd, level, name, &v, &len) != 0) return wsa_from_errno(errno);
  *value = v;
  return 0;
}

int sock_set_int(int fd, Opt opt, int value) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  int level = 0, name = 0;
  // SO_ACCEPTCONN can be read but not set.
  if (!opt_native(opt, &level, &name) || opt == Opt::acceptconn) return WSAENOPROTOOPT;
  if (raw::setsockopt(fd, level, name, &value, sizeof value) != 0) return wsa_from_errno(errno);
  // The value is cached only after the kernel accepted it, for sock_get_int to report.
  if (opt == Opt::sndbuf) ref->sndbuf.store(value, std::memory_order_relaxed);
  if (opt == Opt::rcvbuf) ref->rcvbuf.store(value, std::memory_order_relaxed);
  return 0;
}

int sock_get_linger(int fd, bool *on, int *seconds) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  linger l{};
  socklen_t len = sizeof l;
  if (raw::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return wsa_from_errno(errno);
  *on = l.l_onoff != 0;
  *seconds = l.l_linger;
  return 0;
}

int sock_set_linger(int fd, bool on, int seconds) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  linger l{on ? 1 : 0, seconds};
  if (raw::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return wsa_from_errno(errno);
  return 0;
}

int sock_get_error(int fd, int *wsa_error) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  int v = 0;
  socklen_t len = sizeof v;
  if (raw::getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &len) != 0) return wsa_from_errno(errno);
  *wsa_error = wsa_from_errno(v);
  return 0;
}

int sock_get_local(int fd, LocalOpt opt, uint32_t *value, bool *is_set) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  *is_set = true;
  switch (opt) {
    case LocalOpt::debug: *value = ref->debug.load(std::memory_order_relaxed); break;
    case LocalOpt::exclusiveaddruse: *value = ref->exclusiveaddruse.load(std::memory_order_relaxed); break;
    case LocalOpt::rcvtimeo_ms: *value = ref->rcvtimeo_ms.load(std::memory_order_relaxed); break;
    case LocalOpt::sndtimeo_ms: *value = ref->sndtimeo_ms.load(std::memory_order_relaxed); break;
    case LocalOpt::sndbuf:
    case LocalOpt::rcvbuf: {
      int64_t v = (opt == LocalOpt::sndbuf ? ref->sndbuf : ref->rcvbuf).load(std::memory_order_relaxed);
      *is_set = v >= 0;
      *value = v >= 0 ? (uint32_t)v : 0;
      break;
    }
  }
  return 0;
}

int sock_set_local(int fd, LocalOpt opt, uint32_t value) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  // Only the record changes and no kernel call is made. So sndbuf and rcvbuf here change what
  // sock_get_int reports without resizing any buffer.
  switch (opt) {
    case LocalOpt::debug: ref->debug.store(value, std::memory_order_relaxed); break;
    case LocalOpt::exclusiveaddruse: ref->exclusiveaddruse.store(value, std::memory_order_relaxed); break;
    case LocalOpt::rcvtimeo_ms: ref->rcvtimeo_ms.store(value, std::memory_order_relaxed); break;
    case LocalOpt::sndtimeo_ms: ref->sndtimeo_ms.store(value, std::memory_order_relaxed); break;
    case LocalOpt::sndbuf: ref->sndbuf.store(value, std::memory_order_relaxed); break;
    case LocalOpt::rcvbuf: ref->rcvbuf.store(value, std::memory_order_relaxed); break;
  }
  return 0;
}

int sock_set_nonblocking(int fd, bool on) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  // Only the emulated mode changes; the kernel descriptor stays non-blocking.
  ref->nonblocking.store(on, std::memory_order_relaxed);
  return 0;
}

int sock_bytes_readable(int fd, uint32_t *count) noexcept {
  SockRef ref;
  if (int err = sock_table_acquire(fd, &ref)) return err;
  int v = 0;
  if (raw::ioctl_int(fd, FIONREAD, &v) != 0) {
    // A listening or unconnected socket has nothing to read.
    if (errno == EINVAL) v = 0;
    else return wsa_from_errno(errno);
  }
  *count = (uint32_t)std::max(v, 0);
  return 0;
}

int sock_poll(PollItem *items, size_t count, int timeout_ms, bool fail_on_close,
              size_t *ready) noexcept {
  *ready = 0;
  // refs keeps one use of each socket until return, so a concurrent close waits for the poll to
  // end instead of closing a descriptor that ppoll is watching.
  std::vector<SockRef> refs(count);
  std::vector<pollfd> fds;
  // Each usable socket adds a pair to fds: its own descriptor at an even index and its wake
  // descriptor just after it.
  std::vector<size_t> item_of;  // fds index → items index, or SIZE_MAX for a wake fd
  fds.reserve(count * 2);
  size_t invalid = 0;
  for (size_t i = 0; i < count; i++) {
    items[i].got = 0;
    if (sock_table_acquire(items[i].fd, &refs[i]) != 0) {
      // With fail_on_close, any unusable socket fails the whole call. Otherwise the entry is
      // marked invalid and left out of the poll.
      if (fail_on_close) return WSAENOTSOCK;
      items[i].got = kReadyInvalid;
      invalid++;
      continue;
    }
    int err = 0;
    int wake = sock_table_wake_fd(refs[i].get(), &err);
    if (wake < 0) {
      // Only a socket that is being closed is tolerated; failing to make an eventfd fails the
      // call.
      if (fail_on_close || err != WSAEINTR) return err;
      items[i].got = kReadyInvalid;  // being closed right now
      invalid++;
      continue;
    }
    short ev = 0;
    // POLLRDHUP lets a peer's half-close show as both readable and hang-up.
    if (items[i].want & kReadyRead) ev |= POLLIN | POLLRDHUP;
    if (items[i].want & kReadyWrite) ev |= POLLOUT;
    if (items[i].want & kReadyPri) ev |= POLLPRI;
    fds.push_back({items[i].fd, ev, 0});
    item_of.push_back(i);
    fds.push_back({wake, POLLIN, 0});
    item_of.push_back(SIZE_MAX);
  }
  if (invalid) timeout_ms = 0;  // report the invalid entries at once
  // A negative timeout waits for ever (null timespec), and 0 polls once. A positive timeout
  // becomes a deadline, and left is recomputed after each signal.
  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
  for (;;) {
    timespec ts{};
    timespec *tsp = nullptr;
    if (timeout_ms >= 0) {
      int64_t left = deadline ? std::max<int64_t>(deadline - now_ms(), 0) : 0;
      ts.tv_sec = (time_t)(left / 1000);
      ts.tv_nsec = (long)(left % 1000) * 1000000;
      tsp = &ts;
    }
    int n = raw::ppoll(fds.data(), fds.size(), tsp);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wsa_from_errno(errno);
    }
    break;
  }
  // k steps over the pairs: fds[k] is the socket and fds[k + 1] its wake descriptor.
  for (size_t k = 0; k < fds.size(); k += 2) {
    size_t i = item_of[k];
    SockRec *rec = refs[i].get();
    if (fds[k + 1].revents) {  // closed by another thread meanwhile
      if (fail_on_close) return WSAEINTR;
      items[i].got = kReadyInvalid;
      continue;
    }
    short re = fds[k].revents;
    unsigned got = 0;
    if (re & (POLLIN | POLLRDHUP)) got |= kReadyRead;
    if (re & POLLPRI) got |= kReadyPri;
    if (re & POLLERR) got |= kReadyErr;
    if (re & (POLLHUP | POLLRDHUP)) got |= kReadyHup;
    if (rec->connecting.load(std::memory_order_relaxed)) {
      // A pending connect: failure is not "writable" on Windows.
      if (re & (POLLERR | POLLHUP)) got |= kReadyConnectFailed;
      else if (re & POLLOUT) {
        got |= kReadyWrite;
        // The first writable report ends the pending-connect state.
        rec->connecting.store(false, std::memory_order_relaxed);
      }
    } else if ((re & POLLOUT) && !(rec->type == SockType::stream && (re & POLLHUP))) {
      // Linux calls a stream socket that never connected (or is closed both
      // ways) writable; Windows does not.
      got |= kReadyWrite;
    }
    items[i].got = got;
  }
  // ready counts entries marked invalid as well as those with events.
  for (size_t i = 0; i < count; i++)
    if (items[i].got) (*ready)++;
  return 0;
}

}  // namespace kt::sys
