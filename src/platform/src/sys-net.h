// The kernel side of the socket layer, in neutral terms.
//
// The Winsock surface (winsock-*.cpp) sees only Windows headers and the system
// side (sys-net*.cpp) only POSIX ones; this header is the bridge between them
// and includes neither.  Families, types, options, flags and addresses cross it
// as the neutral values below; every function returns 0 or the WinSock error
// code (winerror.h numbers) that Windows gives for the same situation.
//
// Every socket the layer hands out is registered in a process-wide table
// (sys-net-table.cpp).  A call works on a socket through a reference taken from
// that table; closing a socket marks it closing, wakes every call blocked on
// it (they fail with WSAEINTR), waits until the last reference is gone, and
// only then closes the descriptor, so a number is never reused under a call
// still running on it.
#ifndef KT_PLATFORM_SYS_NET_H
#define KT_PLATFORM_SYS_NET_H

#include <cstddef>
#include <cstdint>

namespace kt::sys {

enum class Family : uint8_t { unspec, inet, inet6 };
enum class SockType : uint8_t { stream, dgram, raw };

// A socket address; port and address bytes in network order.
struct Addr {
  Family family = Family::unspec;
  uint16_t port = 0;
  uint32_t flowinfo = 0;
  uint8_t bytes[16] = {};  // 4 used for inet
  uint32_t scope_id = 0;
};

bool addr_is_any(const Addr &a) noexcept;

// Message flags.
inline constexpr unsigned kMsgOob = 1u << 0;
inline constexpr unsigned kMsgPeek = 1u << 1;
inline constexpr unsigned kMsgDontRoute = 1u << 2;
inline constexpr unsigned kMsgWaitAll = 1u << 3;

struct IoVec {
  void *base;
  size_t len;
};

// Options that map onto a kernel option with an int value.
enum class Opt : uint8_t {
  keepalive,
  dontroute,
  broadcast,
  oobinline,
  sndbuf,
  rcvbuf,
  reuseaddr,
  acceptconn,
  tcp_nodelay,
  ipv6_v6only,
  ip_ttl,
  ipv6_unicast_hops,
};

enum class Shut : uint8_t { receive, send, both };

// Readiness, as select and WSAPoll need it.
inline constexpr unsigned kReadyRead = 1u << 0;   // data, a connection, or end of stream
inline constexpr unsigned kReadyWrite = 1u << 1;  // room to send; a pending connect succeeded
inline constexpr unsigned kReadyPri = 1u << 2;    // urgent (out-of-band) data
inline constexpr unsigned kReadyErr = 1u << 3;    // an error is pending
inline constexpr unsigned kReadyHup = 1u << 4;    // the peer is gone
inline constexpr unsigned kReadyConnectFailed = 1u << 5;  // a pending connect failed
inline constexpr unsigned kReadyInvalid = 1u << 6;        // not a socket, or closed meanwhile

struct PollItem {
  int fd;
  unsigned want;  // kReadyRead | kReadyWrite | kReadyPri
  unsigned got;   // filled in
};

// Creation and close.
int sock_create(Family family, SockType type, int protocol, int *out_fd) noexcept;
int sock_close(int fd) noexcept;
// Closes an accepted connection with a reset (WSAAccept's rejection).
int sock_abort(int fd) noexcept;

// What the socket is.
int sock_kind(int fd, Family *family, SockType *type) noexcept;

int sock_bind(int fd, const Addr &addr) noexcept;
// addr null: dissolve a datagram socket's association.
int sock_connect(int fd, const Addr *addr) noexcept;
int sock_listen(int fd, int backlog) noexcept;
// peer may be null.  Accepted sockets inherit the listener's blocking mode.
int sock_accept(int fd, int *out_fd, Addr *peer) noexcept;
// Puts an accepted connection back at the head of the listener's queue
// (WSAAccept's CF_DEFER); the next accept on the listener returns it first.
int sock_defer(int listen_fd, int accepted_fd) noexcept;
int sock_name(int fd, Addr *out) noexcept;
int sock_peer(int fd, Addr *out) noexcept;
int sock_shutdown(int fd, Shut how) noexcept;

// Data.  to may be null; from may be null.  A datagram longer than the
// buffers fills them and fails with WSAEMSGSIZE (with *received set).
int sock_send(int fd, const IoVec *iov, size_t iovcnt, unsigned flags, const Addr *to,
              size_t *sent) noexcept;
int sock_recv(int fd, const IoVec *iov, size_t iovcnt, unsigned flags, Addr *from,
              size_t *received) noexcept;

// Options.
int sock_get_int(int fd, Opt opt, int *value) noexcept;
int sock_set_int(int fd, Opt opt, int value) noexcept;
int sock_get_linger(int fd, bool *on, int *seconds) noexcept;
int sock_set_linger(int fd, bool on, int seconds) noexcept;
// The pending error as a WinSock code (0 if none); reading it clears it.
int sock_get_error(int fd, int *wsa_error) noexcept;
// Values the layer keeps itself (Windows semantics the kernel lacks).
enum class LocalOpt : uint8_t { debug, exclusiveaddruse, rcvtimeo_ms, sndtimeo_ms, sndbuf, rcvbuf };
int sock_get_local(int fd, LocalOpt opt, uint32_t *value, bool *is_set) noexcept;
int sock_set_local(int fd, LocalOpt opt, uint32_t value) noexcept;

// Modes and counts.
int sock_set_nonblocking(int fd, bool on) noexcept;
int sock_bytes_readable(int fd, uint32_t *count) noexcept;

// Waits for readiness of several sockets; timeout_ms < 0 waits for ever.
// *ready counts items with a non-zero `got`.  Returns WSAEINTR when a socket
// was closed during the wait and the caller must report that as a failure
// (fail_on_close), else marks it kReadyInvalid.
int sock_poll(PollItem *items, size_t count, int timeout_ms, bool fail_on_close,
              size_t *ready) noexcept;

}  // namespace kt::sys

#endif  // KT_PLATFORM_SYS_NET_H
