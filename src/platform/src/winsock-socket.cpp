// The synchronous Winsock socket surface: checks arguments as Windows does,
// translates Windows values into the neutral ones of sys-net.h, and puts the
// WinSock code of a failure into the thread's last error.
#include <mswsock.h>
#include <winsock2.h>
#include <ws2ipdef.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sys-net.h"
#include "winsock-async.h"
#include "winsock-startup.h"

namespace sys = kt::sys;

namespace {

// Layouts that cross the boundary to applications.
static_assert(sizeof(SOCKET) == 4);
// Sizes and offsets applications compile against; addresses and option values are copied in and
// out by byte count, so any drift in these layouts would corrupt caller memory rather than fail a
// call.
static_assert(sizeof(u_long) == 4);
static_assert(sizeof(sockaddr) == 16);
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(offsetof(sockaddr_in6, sin6_scope_id) == 24);
static_assert(sizeof(SOCKADDR_STORAGE) == 128);
static_assert(sizeof(LINGER) == 4);
static_assert(sizeof(WSAPROTOCOL_INFOA) == 372);
static_assert(offsetof(WSAPROTOCOL_INFOA, szProtocol) == 116);
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);
static_assert(offsetof(WSAPROTOCOL_INFOW, szProtocol) == 116);
// fd_set is a count followed by a flat SOCKET array; select and __WSAFDIsSet walk fd_array up to
// fd_count and rewrite it in place.
static_assert(sizeof(fd_set) == sizeof(u_int) + FD_SETSIZE * sizeof(SOCKET));
static_assert(sizeof(timeval) == 8);
static_assert(sizeof(WSAPOLLFD) == 8);

constexpr int kSizeIn4 = (int)sizeof(sockaddr_in);
constexpr int kSizeIn6 = (int)sizeof(sockaddr_in6);
// A 24-byte sockaddr_in6 is accepted by addr_in; the missing scope id then reads as 0 because the
// copy lands in a zero-filled struct.
constexpr int kSizeIn6Old = 24;  // without sin6_scope_id, still accepted as input
// Reported for datagram and raw sockets as SO_MAX_MSG_SIZE and as dwMessageSize in the protocol
// info; stream sockets report INT_MAX and 0 instead.
constexpr int kMaxUdpPayload = 65507;

// Shared failure path for int-returning entry points: the WinSock code goes to the thread's last
// error and the caller gets SOCKET_ERROR.
int fail(int code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

SOCKET fail_socket(int code) {
  WSASetLastError(code);
  return INVALID_SOCKET;
}

// A handle too large for an int becomes -1, which never names a descriptor, instead of being
// truncated onto an unrelated socket number.
int as_fd(SOCKET s) { return s > (SOCKET)INT_MAX ? -1 : (int)s; }

// Any family other than inet6, unspec included, is treated as IPv4 here and in to_win_family and
// addr_fill.
int family_size(sys::Family f) { return f == sys::Family::inet6 ? kSizeIn6 : kSizeIn4; }

int to_win_family(sys::Family f) { return f == sys::Family::inet6 ? AF_INET6 : AF_INET; }

int to_win_type(sys::SockType t) {
  switch (t) {
    case sys::SockType::stream: return SOCK_STREAM;
    case sys::SockType::dgram: return SOCK_DGRAM;
    case sys::SockType::raw: return SOCK_RAW;
  }
  return 0;
}

// A Windows socket address in → the neutral one.
int addr_in(const sockaddr *name, int namelen, sys::Addr *out) {
  // The family field is read first, through memcpy because the caller's buffer may be unaligned;
  // fewer than two bytes cannot even hold it.
  if (!name || namelen < (int)sizeof(u_short)) return WSAEFAULT;
  u_short family = 0;
  std::memcpy(&family, name, sizeof family);
  *out = sys::Addr{};
  // Order of checks: too short for the family's structure gives WSAEFAULT, an unknown family gives
  // WSAEAFNOSUPPORT.
  if (family == AF_INET) {
    if (namelen < kSizeIn4) return WSAEFAULT;
    sockaddr_in sin;
    std::memcpy(&sin, name, sizeof sin);
    out->family = sys::Family::inet;
    out->port = sin.sin_port;
    std::memcpy(out->bytes, &sin.sin_addr, 4);
    return 0;
  }
  if (family == AF_INET6) {
    if (namelen < kSizeIn6Old) return WSAEFAULT;
    sockaddr_in6 sin6{};
    // Copies at most 28 bytes even when namelen is larger; with namelen 24 only 24 bytes are
    // copied and sin6_scope_id keeps its zero.
    std::memcpy(&sin6, name, (size_t)std::min(namelen, kSizeIn6));
    out->family = sys::Family::inet6;
    out->port = sin6.sin6_port;
    out->flowinfo = sin6.sin6_flowinfo;
    std::memcpy(out->bytes, &sin6.sin6_addr, 16);
    out->scope_id = sin6.sin6_scope_id;
    return 0;
  }
  return WSAEAFNOSUPPORT;
}

// The neutral address out → a Windows socket address of exactly its size.
void addr_fill(const sys::Addr &a, SOCKADDR_STORAGE *ss) {
  // Zeroing first leaves sin_zero and every unused byte of the storage at 0.
  std::memset(ss, 0, sizeof *ss);
  if (a.family == sys::Family::inet6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = a.port;
    sin6->sin6_flowinfo = a.flowinfo;
    std::memcpy(&sin6->sin6_addr, a.bytes, 16);
    sin6->sin6_scope_id = a.scope_id;
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = a.port;
    std::memcpy(&sin->sin_addr, a.bytes, 4);
  }
}

// Writes exactly 16 or 28 bytes and sets *namelen to that size; the caller must have checked the
// room with out_room first, as nothing is checked here.
void addr_out(const sys::Addr &a, sockaddr *name, int *namelen) {
  SOCKADDR_STORAGE ss;
  addr_fill(a, &ss);
  int size = family_size(a.family);
  std::memcpy(name, &ss, (size_t)size);
  *namelen = size;
}

// Windows checks an output address buffer before doing anything.
bool out_room(const sockaddr *name, const int *namelen, sys::Family family) {
  // Room is judged by the socket's family, not by the address later written, so an IPv6 socket
  // needs 28 bytes even before its address is known.
  return name && namelen && *namelen >= family_size(family);
}

// The socket's family and type, or the WinSock code.
int kind_of(SOCKET s, sys::Family *family, sys::SockType *type) {
  return sys::sock_kind(as_fd(s), family, type);
}

// socket()/WSASocket() arguments as Windows resolves them.
int resolve_socket_args(int af, int type, int protocol, sys::Family *family,
                        sys::SockType *stype) {
  // Check order matters for the error returned: AF_UNSPEC without a protocol fails first, then the
  // type, then the family. For example (AF_UNSPEC, 0, IPPROTO_UDP) resolves to an IPv4 datagram
  // socket.
  if (af == AF_UNSPEC && protocol == 0) return WSAEINVAL;
  if (type != 0 && type != SOCK_STREAM && type != SOCK_DGRAM && type != SOCK_RAW)
    return WSAESOCKTNOSUPPORT;
  if (af != AF_UNSPEC && af != AF_INET && af != AF_INET6) return WSAEAFNOSUPPORT;
  *family = af == AF_INET6 ? sys::Family::inet6 : sys::Family::inet;
  if (type == SOCK_RAW) {
    // Raw sockets take any protocol in 0..255 unchanged; only stream and datagram types are tied
    // to TCP and UDP.
    if (protocol < 0 || protocol > 255) return WSAEPROTONOSUPPORT;
    *stype = sys::SockType::raw;
    return 0;
  }
  // Type 0 lets the protocol choose: 0 or TCP gives a stream socket, UDP a datagram socket,
  // anything else WSAEPROTONOSUPPORT.
  if (type == 0) {
    if (protocol == 0 || protocol == IPPROTO_TCP) *stype = sys::SockType::stream;
    else if (protocol == IPPROTO_UDP) *stype = sys::SockType::dgram;
    else return WSAEPROTONOSUPPORT;
    return 0;
  }
  if (type == SOCK_STREAM) {
    if (protocol != 0 && protocol != IPPROTO_TCP) return WSAEPROTONOSUPPORT;
    *stype = sys::SockType::stream;
  } else {
    if (protocol != 0 && protocol != IPPROTO_UDP) return WSAEPROTONOSUPPORT;
    *stype = sys::SockType::dgram;
  }
  return 0;
}

SOCKET create_socket(int af, int type, int protocol, GROUP g, DWORD flags) {
  // check_started is expected to set the last error itself, since its failure returns
  // INVALID_SOCKET without calling fail_socket.
  if (!kt::ws::check_started()) return INVALID_SOCKET;
  sys::Family family = sys::Family::inet;
  sys::SockType stype = sys::SockType::stream;
  if (int err = resolve_socket_args(af, type, protocol, &family, &stype)) return fail_socket(err);
  // Socket groups and multipoint sockets are not provided by TCP/IP.
  if (g != 0) return fail_socket(WSAEINVAL);
  constexpr DWORD kMultipoint = WSA_FLAG_MULTIPOINT_C_ROOT | WSA_FLAG_MULTIPOINT_C_LEAF |
                                WSA_FLAG_MULTIPOINT_D_ROOT | WSA_FLAG_MULTIPOINT_D_LEAF;
  if (flags & kMultipoint) return fail_socket(WSAEINVAL);
  // WSA_FLAG_OVERLAPPED only allows overlapped calls, which fail here on their
  // own; synchronous calls work on such a socket as on Windows.
  int proto = protocol;
  // The kernel is always asked for the explicit protocol, so socket(AF_INET, SOCK_STREAM, 0)
  // creates it with IPPROTO_TCP; raw sockets pass the caller's number through.
  if (stype == sys::SockType::stream) proto = IPPROTO_TCP;
  else if (stype == sys::SockType::dgram) proto = IPPROTO_UDP;
  int fd = -1;
  if (int err = sys::sock_create(family, stype, proto, &fd)) return fail_socket(err);
  return (SOCKET)fd;
}

// Shared by WSASocketA and WSASocketW, whose protocol info structures differ only in string width;
// each argument equal to FROM_PROTOCOL_INFO is replaced separately from the info, and a null info
// leaves them as given.
template <typename Info>
SOCKET create_socket_with_info(int af, int type, int protocol, const Info *info, GROUP g,
                               DWORD flags) {
  if (info) {
    if (af == FROM_PROTOCOL_INFO) af = info->iAddressFamily;
    if (type == FROM_PROTOCOL_INFO) type = info->iSocketType;
    if (protocol == FROM_PROTOCOL_INFO) protocol = info->iProtocol;
  }
  return create_socket(af, type, protocol, g, flags);
}

// Send and receive flags, Windows → neutral; false for flags the call does
// not take.
bool send_flags(DWORD flags, unsigned *out) {
  // Any bit other than MSG_OOB and MSG_DONTROUTE rejects the whole call; do_send turns that into
  // WSAEOPNOTSUPP.
  if (flags & ~(DWORD)(MSG_OOB | MSG_DONTROUTE)) return false;
  *out = ((flags & MSG_OOB) ? sys::kMsgOob : 0) | ((flags & MSG_DONTROUTE) ? sys::kMsgDontRoute : 0);
  return true;
}

bool recv_flags(DWORD flags, unsigned *out) {
  // Receive accepts MSG_OOB, MSG_PEEK and MSG_WAITALL only; MSG_DONTROUTE is a send-only flag and
  // is refused here.
  if (flags & ~(DWORD)(MSG_OOB | MSG_PEEK | MSG_WAITALL)) return false;
  *out = ((flags & MSG_OOB) ? sys::kMsgOob : 0) | ((flags & MSG_PEEK) ? sys::kMsgPeek : 0) |
         ((flags & MSG_WAITALL) ? sys::kMsgWaitAll : 0);
  return true;
}

// Counts beyond INT_MAX are reported as INT_MAX, because send and recv return an int.
int clamp_count(size_t n) { return n > (size_t)INT_MAX ? INT_MAX : (int)n; }

// The shared body of send/sendto/WSASend/WSASendTo.
int do_send(SOCKET s, const sys::IoVec *iov, size_t iovcnt, DWORD flags, const sockaddr *to,
            int tolen, size_t *sent) {
  sys::Family family;
  sys::SockType type;
  // The socket is looked up first, so a bad handle fails with the socket error before bad flags or
  // a bad address are noticed.
  if (int err = kind_of(s, &family, &type)) return err;
  unsigned nflags = 0;
  if (!send_flags(flags, &nflags)) return WSAEOPNOTSUPP;
  // Urgent data exists only on stream sockets; MSG_OOB on a datagram or raw socket is refused
  // before anything is sent.
  if ((nflags & sys::kMsgOob) && type != sys::SockType::stream) return WSAEOPNOTSUPP;
  sys::Addr addr;
  const sys::Addr *dest = nullptr;
  // A stream socket ignores the destination, as on Windows.
  if (to && type != sys::SockType::stream) {
    if (int err = addr_in(to, tolen, &addr)) return err;
    if (addr.family != family) return WSAEAFNOSUPPORT;
    // A datagram sent to the zero address fails with WSAEADDRNOTAVAIL; a mismatched family fails
    // earlier with WSAEAFNOSUPPORT.
    if (sys::addr_is_any(addr)) return WSAEADDRNOTAVAIL;
    dest = &addr;
  }
  return sys::sock_send(as_fd(s), iov, iovcnt, nflags, dest, sent);
}

// The shared body of recv/recvfrom/WSARecv/WSARecvFrom.
int do_recv(SOCKET s, const sys::IoVec *iov, size_t iovcnt, DWORD flags, sockaddr *from,
            int *fromlen, size_t *received) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  unsigned nflags = 0;
  if (!recv_flags(flags, &nflags)) return WSAEOPNOTSUPP;
  // The address buffer is checked before receiving, so a too-small buffer fails without consuming
  // a datagram.
  if (from && !out_room(from, fromlen, family)) return WSAEFAULT;
  sys::Addr addr;
  int err = sys::sock_recv(as_fd(s), iov, iovcnt, nflags, from ? &addr : nullptr, received);
  // WSAEMSGSIZE still delivered a truncated datagram, so its source is reported just as on
  // success.
  if ((err == 0 || err == WSAEMSGSIZE) && from) {
    // For a stream socket the source comes from sock_peer; if that fails, a zeroed address of the
    // socket's own family is returned so from is still filled.
    if (type == sys::SockType::stream) {
      // A stream socket's source is its peer.
      if (sys::sock_peer(as_fd(s), &addr) != 0) addr = sys::Addr{family};
    }
    addr_out(addr, from, fromlen);
  }
  return err;
}

// A zero count with a null array is allowed, and so is a null buffer whose length is 0; any other
// null fails the call with WSAEFAULT.
bool wsabufs_to_iov(const WSABUF *bufs, DWORD count, std::vector<sys::IoVec> *iov) {
  if (count && !bufs) return false;
  iov->resize(count);
  for (DWORD i = 0; i < count; i++) {
    if (bufs[i].len && !bufs[i].buf) return false;
    (*iov)[i] = {bufs[i].buf, bufs[i].len};
  }
  return true;
}

// Options read and written as a 4-byte integer (BOOL or int or DWORD).
int get_option(SOCKET s, int level, int optname, char *optval, int *optlen) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  if (!optval || !optlen) return WSAEFAULT;
  int fd = as_fd(s);
  int value = 0;
  int size = (int)sizeof(int);
  // Reads a kernel option; when is_bool is set, any non-zero kernel value is reported as TRUE (1)
  // so callers comparing with TRUE see a match.
  auto int_opt = [&](sys::Opt opt, bool is_bool) -> int {
    if (*optlen < (int)sizeof(int)) return WSAEFAULT;
    if (int err = sys::sock_get_int(fd, opt, &value)) return err;
    if (is_bool) value = value ? TRUE : FALSE;
    return 0;
  };
  // Values kept by the layer itself; is_set is not consulted, so an unset value reads as whatever
  // sock_get_local leaves in v, which starts at 0.
  auto local_opt = [&](sys::LocalOpt opt) -> int {
    if (*optlen < (int)sizeof(int)) return WSAEFAULT;
    uint32_t v = 0;
    bool is_set = false;
    if (int err = sys::sock_get_local(fd, opt, &v, &is_set)) return err;
    value = (int)v;
    return 0;
  };
  int err = 0;
  // Unknown options at a known level fail with WSAENOPROTOOPT; an unknown level fails with
  // WSAEINVAL.
  if (level == SOL_SOCKET) {
    switch (optname) {
      case SO_DEBUG: err = local_opt(sys::LocalOpt::debug); break;
      case SO_EXCLUSIVEADDRUSE: err = local_opt(sys::LocalOpt::exclusiveaddruse); break;
      case SO_RCVTIMEO: err = local_opt(sys::LocalOpt::rcvtimeo_ms); break;
      case SO_SNDTIMEO: err = local_opt(sys::LocalOpt::sndtimeo_ms); break;
      case SO_KEEPALIVE: err = int_opt(sys::Opt::keepalive, true); break;
      case SO_DONTROUTE: err = int_opt(sys::Opt::dontroute, true); break;
      case SO_BROADCAST: err = int_opt(sys::Opt::broadcast, true); break;
      case SO_OOBINLINE: err = int_opt(sys::Opt::oobinline, true); break;
      case SO_REUSEADDR: err = int_opt(sys::Opt::reuseaddr, true); break;
      case SO_ACCEPTCONN: err = int_opt(sys::Opt::acceptconn, true); break;
      case SO_SNDBUF: err = int_opt(sys::Opt::sndbuf, false); break;
      case SO_RCVBUF: err = int_opt(sys::Opt::rcvbuf, false); break;
      case SO_TYPE:
        if (*optlen < (int)sizeof(int)) return WSAEFAULT;
        value = to_win_type(type);
        break;
      case SO_ERROR:
        if (*optlen < (int)sizeof(int)) return WSAEFAULT;
        err = sys::sock_get_error(fd, &value);
        break;
      case SO_MAX_MSG_SIZE:
        if (*optlen < (int)sizeof(int)) return WSAEFAULT;
        // Stream sockets report INT_MAX, every other type kMaxUdpPayload.
        value = type == sys::SockType::stream ? INT_MAX : kMaxUdpPayload;
        break;
      case SO_LINGER:
      case SO_DONTLINGER: {
        if (type != sys::SockType::stream) return WSAENOPROTOOPT;
        bool on = false;
        int secs = 0;
        if (optname == SO_LINGER) {
          if (*optlen < (int)sizeof(LINGER)) return WSAEFAULT;
          if ((err = sys::sock_get_linger(fd, &on, &secs))) return err;
          // LINGER holds two u_shorts, so the kernel's seconds are clamped to 0..65535; 70000
          // seconds reads back as 65535.
          LINGER l{(u_short)(on ? 1 : 0), (u_short)std::clamp(secs, 0, 0xffff)};
          std::memcpy(optval, &l, sizeof l);
          *optlen = (int)sizeof l;
          return 0;
        }
        if (*optlen < (int)sizeof(int)) return WSAEFAULT;
        if ((err = sys::sock_get_linger(fd, &on, &secs))) return err;
        // SO_DONTLINGER is the inverse of l_onoff: TRUE when lingering is off.
        value = on ? FALSE : TRUE;
        break;
      }
      case SO_PROTOCOL_INFOA:
      case SO_PROTOCOL_INFOW: {
        bool wide = optname == SO_PROTOCOL_INFOW;
        // The caller's buffer must hold the whole structure of the requested width, 372 bytes for
        // ANSI and 628 for wide.
        int need = wide ? (int)sizeof(WSAPROTOCOL_INFOW) : (int)sizeof(WSAPROTOCOL_INFOA);
        if (*optlen < need) return WSAEFAULT;
        WSAPROTOCOL_INFOW info;
        std::memset(&info, 0, sizeof info);
        // The structure is built once in its wide form; the ANSI form copies everything before
        // szProtocol, which both layouts place at the same offset.
        info.iVersion = 2;
        info.iAddressFamily = to_win_family(family);
        info.iMaxSockAddr = family_size(family);
        info.iMinSockAddr = family_size(family);
        info.iSocketType = to_win_type(type);
        info.iProtocol = type == sys::SockType::stream ? IPPROTO_TCP
                         : type == sys::SockType::dgram ? IPPROTO_UDP : 0;
        info.dwMessageSize = type == sys::SockType::stream ? 0u : (DWORD)kMaxUdpPayload;
        info.ProtocolChain.ChainLen = BASE_PROTOCOL;
        const char *name = type == sys::SockType::stream ? "TCP" : type == sys::SockType::dgram ? "UDP" : "RAW";
        char text[32];
        // Text such as "TCP/IPv6" or "UDP/IP"; it is at most 8 characters, so the zeroed
        // szProtocol arrays keep a terminator after the copy.
        std::snprintf(text, sizeof text, "%s/%s", name, family == sys::Family::inet6 ? "IPv6" : "IP");
        if (wide) {
          for (size_t i = 0; text[i]; i++) info.szProtocol[i] = (WCHAR)text[i];
          std::memcpy(optval, &info, sizeof info);
          *optlen = (int)sizeof info;
        } else {
          WSAPROTOCOL_INFOA infoa;
          std::memcpy(&infoa, &info, offsetof(WSAPROTOCOL_INFOA, szProtocol));
          std::memset(infoa.szProtocol, 0, sizeof infoa.szProtocol);
          std::memcpy(infoa.szProtocol, text, std::strlen(text));
          std::memcpy(optval, &infoa, sizeof infoa);
          *optlen = (int)sizeof infoa;
        }
        return 0;
      }
      default: return WSAENOPROTOOPT;
    }
  } else if (level == IPPROTO_TCP) {
    // TCP_NODELAY is the only TCP-level option and is refused on datagram and raw sockets.
    if (optname != TCP_NODELAY || type != sys::SockType::stream) return WSAENOPROTOOPT;
    err = int_opt(sys::Opt::tcp_nodelay, true);
  } else if (level == IPPROTO_IPV6) {
    // IPv6-level options need an IPv6 socket and IPv4-level ones an IPv4 socket; the other family
    // gets WSAENOPROTOOPT.
    if (family != sys::Family::inet6) return WSAENOPROTOOPT;
    if (optname == IPV6_V6ONLY) err = int_opt(sys::Opt::ipv6_v6only, true);
    else if (optname == IPV6_UNICAST_HOPS) err = int_opt(sys::Opt::ipv6_unicast_hops, false);
    else return WSAENOPROTOOPT;
  } else if (level == IPPROTO_IP) {
    if (family != sys::Family::inet || optname != IP_TTL) return WSAENOPROTOOPT;
    err = int_opt(sys::Opt::ip_ttl, false);
  } else {
    return WSAEINVAL;
  }
  if (err) return err;
  // Every path that reaches here produced a 4-byte value, so *optlen becomes sizeof(int) whatever
  // larger size the caller passed.
  std::memcpy(optval, &value, sizeof value);
  *optlen = size;
  return 0;
}

int set_option(SOCKET s, int level, int optname, const char *optval, int optlen) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  int fd = as_fd(s);
  // Accepted and ignored, as Windows does: they only matter to AcceptEx and
  // ConnectEx sockets, and CONNECT_CONTEXT is commonly passed with no value.
  if (level == SOL_SOCKET &&
      (optname == SO_UPDATE_ACCEPT_CONTEXT || optname == SO_UPDATE_CONNECT_CONTEXT))
    return 0;
  // These two options return before this check, which is why they succeed with a null optval.
  if (!optval) return WSAEFAULT;
  int value = 0;
  auto read_int = [&]() -> int {
    if (optlen < (int)sizeof(int)) return WSAEFAULT;
    std::memcpy(&value, optval, sizeof value);
    return 0;
  };
  // Boolean options send 0 or 1 to the kernel, so a caller value such as 2 turns the option on as
  // 1.
  auto set_int = [&](sys::Opt opt, bool is_bool) -> int {
    if (int err = read_int()) return err;
    return sys::sock_set_int(fd, opt, is_bool ? (value != 0) : value);
  };
  // Timeouts are stored as the caller's int reinterpreted as uint32_t, so a negative timeout
  // becomes a large unsigned value.
  auto set_local = [&](sys::LocalOpt opt, bool is_bool) -> int {
    if (int err = read_int()) return err;
    return sys::sock_set_local(fd, opt, is_bool ? (value != 0) : (uint32_t)value);
  };
  if (level == SOL_SOCKET) {
    switch (optname) {
      case SO_DEBUG: return set_local(sys::LocalOpt::debug, true);
      case SO_RCVTIMEO: return set_local(sys::LocalOpt::rcvtimeo_ms, false);
      case SO_SNDTIMEO: return set_local(sys::LocalOpt::sndtimeo_ms, false);
      case SO_KEEPALIVE: return set_int(sys::Opt::keepalive, true);
      case SO_DONTROUTE: return set_int(sys::Opt::dontroute, true);
      case SO_BROADCAST: return set_int(sys::Opt::broadcast, true);
      case SO_OOBINLINE: return set_int(sys::Opt::oobinline, true);
      case SO_SNDBUF: return set_int(sys::Opt::sndbuf, false);
      case SO_RCVBUF: return set_int(sys::Opt::rcvbuf, false);
      case SO_REUSEADDR:
      case SO_EXCLUSIVEADDRUSE: {
        // Both current values are read before either is changed; turning either option off always
        // succeeds, turning it on fails with WSAEINVAL while the other is on.
        if (int err = read_int()) return err;
        // The two exclude each other: turning one on while the other is on fails.
        int reuse = 0;
        uint32_t exclusive = 0;
        bool is_set = false;
        if (int err = sys::sock_get_int(fd, sys::Opt::reuseaddr, &reuse)) return err;
        if (int err = sys::sock_get_local(fd, sys::LocalOpt::exclusiveaddruse, &exclusive, &is_set))
          return err;
        if (optname == SO_REUSEADDR) {
          if (value && exclusive) return WSAEINVAL;
          return sys::sock_set_int(fd, sys::Opt::reuseaddr, value != 0);
        }
        if (value && reuse) return WSAEINVAL;
        return sys::sock_set_local(fd, sys::LocalOpt::exclusiveaddruse, value != 0);
      }
      case SO_LINGER: {
        if (type != sys::SockType::stream) return WSAENOPROTOOPT;
        if (optlen < (int)sizeof(LINGER)) return WSAEFAULT;
        LINGER l;
        std::memcpy(&l, optval, sizeof l);
        // The u_short l_linger is widened to int, so seconds reach sock_set_linger within
        // 0..65535.
        return sys::sock_set_linger(fd, l.l_onoff != 0, l.l_linger);
      }
      case SO_DONTLINGER: {
        if (type != sys::SockType::stream) return WSAENOPROTOOPT;
        if (int err = read_int()) return err;
        bool on = false;
        int secs = 0;
        if (int err = sys::sock_get_linger(fd, &on, &secs)) return err;
        // Only the on/off state changes; the stored seconds are read back and written again
        // unchanged, so a later SO_LINGER read still shows them.
        return sys::sock_set_linger(fd, value == 0, secs);
      }
      default: return WSAENOPROTOOPT;  // unknown, or read-only
    }
  }
  if (level == IPPROTO_TCP) {
    if (optname != TCP_NODELAY || type != sys::SockType::stream) return WSAENOPROTOOPT;
    return set_int(sys::Opt::tcp_nodelay, true);
  }
  if (level == IPPROTO_IPV6) {
    if (family != sys::Family::inet6) return WSAENOPROTOOPT;
    if (optname == IPV6_V6ONLY) return set_int(sys::Opt::ipv6_v6only, true);
    if (optname == IPV6_UNICAST_HOPS) return set_int(sys::Opt::ipv6_unicast_hops, false);
    return WSAENOPROTOOPT;
  }
  if (level == IPPROTO_IP) {
    if (family != sys::Family::inet || optname != IP_TTL) return WSAENOPROTOOPT;
    return set_int(sys::Opt::ip_ttl, false);
  }
  return WSAEINVAL;
}

int do_accept(SOCKET s, sockaddr *addr, int *addrlen, SOCKET *out, sys::Addr *peer) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  // The address buffer is checked before accepting, so a too-small buffer fails without taking a
  // connection off the queue.
  if (addr && !out_room(addr, addrlen, family)) return WSAEFAULT;
  int nfd = -1;
  if (int err = sys::sock_accept(as_fd(s), &nfd, peer)) return err;
  *out = (SOCKET)nfd;
  return 0;
}

int do_connect(SOCKET s, const sockaddr *name, int namelen) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  sys::Addr addr;
  if (int err = addr_in(name, namelen, &addr)) return err;
  if (addr.family != family) return WSAEAFNOSUPPORT;
  // For a datagram socket the zero address dissolves the association through a null address; a
  // stream socket fails with WSAEADDRNOTAVAIL instead.
  if (sys::addr_is_any(addr)) {
    // A datagram socket connected to the zero address loses its association;
    // a stream socket cannot connect there.
    if (type == sys::SockType::stream) return WSAEADDRNOTAVAIL;
    return sys::sock_connect(as_fd(s), nullptr);
  }
  return sys::sock_connect(as_fd(s), &addr);
}

int ioctl_common(SOCKET s, DWORD code, u_long *value) {
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return err;
  if (!value) return WSAEFAULT;
  switch (code) {
    // Any non-zero value turns non-blocking mode on, zero turns it off.
    case (DWORD)FIONBIO: return sys::sock_set_nonblocking(as_fd(s), *value != 0);
    case (DWORD)FIONREAD: {
      uint32_t n = 0;
      if (int err = sys::sock_bytes_readable(as_fd(s), &n)) return err;
      *value = n;
      return 0;
    }
    // Answered by a zero-timeout poll for urgent data, so the call never blocks; closing the
    // socket during that poll yields WSAEINTR.
    case (DWORD)SIOCATMARK: {
      // TRUE when no urgent data waits to be read with MSG_OOB.
      sys::PollItem item{as_fd(s), sys::kReadyPri, 0};
      size_t ready = 0;
      if (int err = sys::sock_poll(&item, 1, 0, true, &ready)) return err;
      *value = (item.got & sys::kReadyPri) ? FALSE : TRUE;
      return 0;
    }
    default: return WSAEINVAL;
  }
}

// Bytewise comparison of the 16-byte GUIDs, enough for the three identifiers compared in WSAIoctl.
bool guid_equal(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" {

SOCKET WSAAPI socket(int af, int type, int protocol) {
  return create_socket(af, type, protocol, 0, 0);
}

SOCKET WSAAPI WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo,
                         GROUP g, DWORD dwFlags) {
  return create_socket_with_info(af, type, protocol, lpProtocolInfo, g, dwFlags);
}

SOCKET WSAAPI WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                         GROUP g, DWORD dwFlags) {
  return create_socket_with_info(af, type, protocol, lpProtocolInfo, g, dwFlags);
}

int WSAAPI closesocket(SOCKET s) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  // sock_close marks the socket closing, wakes blocked calls and waits for them before returning,
  // so this call can block until other threads leave the socket.
  if (int err = sys::sock_close(as_fd(s))) return fail(err);
  return 0;
}

int WSAAPI shutdown(SOCKET s, int how) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  sys::Shut shut;
  if (how == SD_RECEIVE) shut = sys::Shut::receive;
  else if (how == SD_SEND) shut = sys::Shut::send;
  else if (how == SD_BOTH) shut = sys::Shut::both;
  else {
    // The handle is checked before the bad how is reported, so an invalid socket reports its own
    // error rather than WSAEINVAL.
    sys::Family family;
    sys::SockType type;
    if (int err = kind_of(s, &family, &type)) return fail(err);
    return fail(WSAEINVAL);
  }
  if (int err = sys::sock_shutdown(as_fd(s), shut)) return fail(err);
  return 0;
}

int WSAAPI bind(SOCKET s, const struct sockaddr *name, int namelen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return fail(err);
  sys::Addr addr;
  if (int err = addr_in(name, namelen, &addr)) return fail(err);
  // The address family must match the socket's; an IPv4 address on an IPv6 socket fails with
  // WSAEAFNOSUPPORT.
  if (addr.family != family) return fail(WSAEAFNOSUPPORT);
  if (int err = sys::sock_bind(as_fd(s), addr)) return fail(err);
  return 0;
}

int WSAAPI connect(SOCKET s, const struct sockaddr *name, int namelen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (int err = do_connect(s, name, namelen)) return fail(err);
  return 0;
}

int WSAAPI WSAConnect(SOCKET s, const struct sockaddr *name, int namelen, LPWSABUF lpCallerData,
                      LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  // TCP/IP carries neither connect data nor quality-of-service requests.
  if ((lpCallerData && lpCallerData->len) || lpSQOS || lpGQOS) {
    sys::Family family;
    sys::SockType type;
    if (int err = kind_of(s, &family, &type)) return fail(err);
    return fail(WSAEOPNOTSUPP);
  }
  if (int err = do_connect(s, name, namelen)) return fail(err);
  // Callee data is always reported empty after a successful connect.
  if (lpCalleeData) lpCalleeData->len = 0;
  return 0;
}

int WSAAPI listen(SOCKET s, int backlog) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  // Negative backlogs are taken as SOMAXCONN_HINT values and negated, so -200 becomes 200; INT_MIN
  // is passed through because negating it would overflow.
  if (backlog < 0 && backlog != INT_MIN) backlog = -backlog;  // SOMAXCONN_HINT
  if (int err = sys::sock_listen(as_fd(s), backlog)) return fail(err);
  return 0;
}

SOCKET WSAAPI accept(SOCKET s, struct sockaddr *addr, int *addrlen) {
  if (!kt::ws::check_started()) return INVALID_SOCKET;
  SOCKET out = INVALID_SOCKET;
  sys::Addr peer;
  if (int err = do_accept(s, addr, addrlen, &out, &peer)) return fail_socket(err);
  // The peer is written only after the accept succeeded; room was checked in do_accept, so
  // addr_out cannot overrun.
  if (addr) addr_out(peer, addr, addrlen);
  return out;
}

SOCKET WSAAPI WSAAccept(SOCKET s, struct sockaddr *addr, LPINT addrlen,
                        LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData) {
  if (!kt::ws::check_started()) return INVALID_SOCKET;
  SOCKET out = INVALID_SOCKET;
  sys::Addr peer;
  if (int err = do_accept(s, addr, addrlen, &out, &peer)) return fail_socket(err);
  // The condition function sees the peer as caller address and the new socket's local name as
  // callee address; if the name cannot be read, a zeroed address of the peer's family stands in.
  if (lpfnCondition) {
    // No table reference is held here: the condition function may call any
    // Winsock function, closesocket on the listener included.
    SOCKADDR_STORAGE caller_addr, callee_addr;
    addr_fill(peer, &caller_addr);
    sys::Addr local;
    if (sys::sock_name(as_fd(out), &local) != 0) local = sys::Addr{peer.family};
    addr_fill(local, &callee_addr);
    WSABUF caller{(ULONG)family_size(peer.family), reinterpret_cast<CHAR *>(&caller_addr)};
    WSABUF callee{(ULONG)family_size(local.family), reinterpret_cast<CHAR *>(&callee_addr)};
    GROUP g = 0;
    int verdict = lpfnCondition(&caller, nullptr, nullptr, nullptr, &callee, nullptr, &g,
                                dwCallbackData);
    // A rejected or unrecognised verdict resets the already-accepted connection; only CF_ACCEPT
    // returns the socket.
    if (verdict == CF_REJECT) {
      sys::sock_abort(as_fd(out));
      return fail_socket(WSAECONNREFUSED);
    }
    if (verdict == CF_DEFER) {
      // A deferred connection goes back to the head of the listener's queue; if that fails it is
      // reset instead, and the caller gets WSATRY_AGAIN either way.
      if (sys::sock_defer(as_fd(s), as_fd(out)) != 0) sys::sock_abort(as_fd(out));
      return fail_socket(WSATRY_AGAIN);
    }
    if (verdict != CF_ACCEPT) {
      sys::sock_abort(as_fd(out));
      return fail_socket(WSAEINVAL);
    }
  }
  if (addr) addr_out(peer, addr, addrlen);
  return out;
}

namespace {

// getsockname and getpeername: the same checks, then one of the two names.
int name_out(SOCKET s, struct sockaddr *name, int *namelen, int (*read)(int, sys::Addr *)) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return fail(err);
  if (!out_room(name, namelen, family)) return fail(WSAEFAULT);
  sys::Addr addr;
  if (int err = read(as_fd(s), &addr)) return fail(err);
  addr_out(addr, name, namelen);
  return 0;
}

}  // namespace

int WSAAPI getsockname(SOCKET s, struct sockaddr *name, int *namelen) {
  return name_out(s, name, namelen, sys::sock_name);
}

int WSAAPI getpeername(SOCKET s, struct sockaddr *name, int *namelen) {
  return name_out(s, name, namelen, sys::sock_peer);
}

int WSAAPI getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (int err = get_option(s, level, optname, optval, optlen)) return fail(err);
  return 0;
}

int WSAAPI setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (int err = set_option(s, level, optname, optval, optlen)) return fail(err);
  return 0;
}

int WSAAPI send(SOCKET s, const char *buf, int len, int flags) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  // A negative length, or a non-zero length with a null buffer, fails with WSAEFAULT before the
  // socket is looked up.
  if (len < 0 || (len && !buf)) return fail(WSAEFAULT);
  sys::IoVec iov{const_cast<char *>(buf), (size_t)len};
  size_t sent = 0;
  if (int err = do_send(s, &iov, 1, (DWORD)flags, nullptr, 0, &sent)) return fail(err);
  return clamp_count(sent);
}

int WSAAPI sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                  int tolen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (len < 0 || (len && !buf)) return fail(WSAEFAULT);
  sys::IoVec iov{const_cast<char *>(buf), (size_t)len};
  size_t sent = 0;
  if (int err = do_send(s, &iov, 1, (DWORD)flags, to, tolen, &sent)) return fail(err);
  return clamp_count(sent);
}

int WSAAPI recv(SOCKET s, char *buf, int len, int flags) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (len < 0 || (len && !buf)) return fail(WSAEFAULT);
  sys::IoVec iov{buf, (size_t)len};
  size_t got = 0;
  if (int err = do_recv(s, &iov, 1, (DWORD)flags, nullptr, nullptr, &got)) return fail(err);
  return clamp_count(got);
}

int WSAAPI recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from, int *fromlen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (len < 0 || (len && !buf)) return fail(WSAEFAULT);
  sys::IoVec iov{buf, (size_t)len};
  size_t got = 0;
  if (int err = do_recv(s, &iov, 1, (DWORD)flags, from, fromlen, &got)) return fail(err);
  return clamp_count(got);
}

int WSAAPI WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                   DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  // WSASend is WSASendTo without a destination, sharing its checks and overlapped refusal.
  return WSASendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, nullptr, 0,
                   lpOverlapped, lpCompletionRoutine);
}

int WSAAPI WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
                     DWORD dwFlags, const struct sockaddr *lpTo, int iTolen,
                     LPWSAOVERLAPPED lpOverlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  // Overlapped and completion-routine calls are refused before any buffer or socket is checked.
  if (lpOverlapped || lpCompletionRoutine) return fail(WSAEOPNOTSUPP);
  std::vector<sys::IoVec> iov;
  if (!lpNumberOfBytesSent || !wsabufs_to_iov(lpBuffers, dwBufferCount, &iov))
    return fail(WSAEFAULT);
  size_t sent = 0;
  if (int err = do_send(s, iov.data(), iov.size(), dwFlags, lpTo, iTolen, &sent)) return fail(err);
  *lpNumberOfBytesSent = (DWORD)std::min<size_t>(sent, UINT32_MAX);
  return 0;
}

int WSAAPI WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
                   LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return WSARecvFrom(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr, nullptr,
                     lpOverlapped, lpCompletionRoutine);
}

int WSAAPI WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                       LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags, struct sockaddr *lpFrom,
                       LPINT lpFromlen, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (lpOverlapped || lpCompletionRoutine) return fail(WSAEOPNOTSUPP);
  std::vector<sys::IoVec> iov;
  // Both the count and the flags pointers are required; *lpFlags supplies the input flags and is
  // overwritten with 0 on success or truncation.
  if (!lpNumberOfBytesRecvd || !lpFlags || !wsabufs_to_iov(lpBuffers, dwBufferCount, &iov))
    return fail(WSAEFAULT);
  size_t got = 0;
  int err = do_recv(s, iov.data(), iov.size(), *lpFlags, lpFrom, lpFromlen, &got);
  // On WSAEMSGSIZE the truncated byte count is still written, then the call fails so the caller
  // sees both.
  if (err == 0 || err == WSAEMSGSIZE) {
    *lpNumberOfBytesRecvd = (DWORD)std::min<size_t>(got, UINT32_MAX);
    *lpFlags = 0;
  }
  if (err) return fail(err);
  return 0;
}

int WSAAPI ioctlsocket(SOCKET s, LONG cmd, u_long *argp) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (int err = ioctl_common(s, (DWORD)cmd, argp)) return fail(err);
  return 0;
}

int WSAAPI WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
                    LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
                    LPWSAOVERLAPPED lpOverlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  sys::Family family;
  sys::SockType type;
  if (int err = kind_of(s, &family, &type)) return fail(err);
  // Unlike the data calls, the socket is checked before overlapped use is refused, so a bad handle
  // reports its own error first.
  if (lpOverlapped || lpCompletionRoutine) return fail(WSAEOPNOTSUPP);
  if (!lpcbBytesReturned) return fail(WSAEFAULT);
  switch (dwIoControlCode) {
    case (DWORD)FIONBIO: {
      if (!lpvInBuffer || cbInBuffer < sizeof(u_long)) return fail(WSAEFAULT);
      u_long v;
      std::memcpy(&v, lpvInBuffer, sizeof v);
      // The input value is copied out first because the caller's buffer may be unaligned; FIONBIO
      // returns no bytes.
      if (int err = ioctl_common(s, dwIoControlCode, &v)) return fail(err);
      *lpcbBytesReturned = 0;
      return 0;
    }
    case (DWORD)FIONREAD: {
      if (!lpvOutBuffer || cbOutBuffer < sizeof(u_long)) return fail(WSAEFAULT);
      u_long v = 0;
      if (int err = ioctl_common(s, dwIoControlCode, &v)) return fail(err);
      std::memcpy(lpvOutBuffer, &v, sizeof v);
      *lpcbBytesReturned = sizeof v;
      return 0;
    }
    // Each known GUID yields a pointer to a function that fails with WSAEOPNOTSUPP; an unknown
    // GUID fails the ioctl with WSAEINVAL.
    case SIO_GET_EXTENSION_FUNCTION_POINTER: {
      if (!lpvInBuffer || cbInBuffer < sizeof(GUID) || !lpvOutBuffer ||
          cbOutBuffer < sizeof(void *))
        return fail(WSAEFAULT);
      GUID id;
      std::memcpy(&id, lpvInBuffer, sizeof id);
      static const GUID kAcceptEx = WSAID_ACCEPTEX;
      static const GUID kConnectEx = WSAID_CONNECTEX;
      static const GUID kGetAcceptExSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
      void *fn = nullptr;
      if (guid_equal(id, kAcceptEx)) fn = reinterpret_cast<void *>(&AcceptEx);
      else if (guid_equal(id, kConnectEx)) fn = reinterpret_cast<void *>(&kt::ws::connect_ex);
      else if (guid_equal(id, kGetAcceptExSockaddrs))
        fn = reinterpret_cast<void *>(&GetAcceptExSockaddrs);
      else return fail(WSAEINVAL);
      std::memcpy(lpvOutBuffer, &fn, sizeof fn);
      *lpcbBytesReturned = sizeof fn;
      return 0;
    }
    default: return fail(WSAEINVAL);
  }
}

// A linear scan of the first fd_count entries; a null set reports 0.
int WSAAPI __WSAFDIsSet(SOCKET fd, fd_set *set) {
  if (!set) return 0;
  for (u_int i = 0; i < set->fd_count; i++)
    if (set->fd_array[i] == fd) return 1;
  return 0;
}

int WSAAPI select(int, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  const struct timeval *timeout) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  fd_set *sets[3] = {readfds, writefds, exceptfds};
  const unsigned wants[3] = {sys::kReadyRead, sys::kReadyWrite, sys::kReadyPri};
  std::vector<sys::PollItem> items;
  // A socket listed in several sets becomes one poll item whose wanted readiness is the union, so
  // it is polled only once.
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      int fd = as_fd(sets[k]->fd_array[i]);
      auto it = std::find_if(items.begin(), items.end(),
                             [fd](const sys::PollItem &p) { return p.fd == fd; });
      if (it == items.end()) items.push_back({fd, wants[k], 0});
      else it->want |= wants[k];
    }
  }
  // Windows has no "just sleep" form of select.
  if (items.empty()) return fail(WSAEINVAL);
  int timeout_ms = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(WSAEINVAL);
    // Microseconds round up to whole milliseconds: {1 s, 1500 us} gives 1000 + 2 = 1002 ms; totals
    // above INT_MAX are capped, and a null timeout waits for ever.
    int64_t ms = (int64_t)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    timeout_ms = (int)std::min<int64_t>(ms, INT_MAX);
  }
  size_t ready = 0;
  // fail_on_close is true, so a socket closed during the wait fails the whole select with
  // WSAEINTR.
  if (int err = sys::sock_poll(items.data(), items.size(), timeout_ms, true, &ready))
    return fail(err);
  int count = 0;
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    u_int kept = 0;
    for (u_int i = 0; i < sets[k]->fd_count; i++) {
      SOCKET s = sets[k]->fd_array[i];
      int fd = as_fd(s);
      auto it = std::find_if(items.begin(), items.end(),
                             [fd](const sys::PollItem &p) { return p.fd == fd; });
      // The find always succeeds, because every entry of every set was added to items above.
      unsigned got = it->got;
      bool hit = false;
      // A failed connect is reported only through exceptfds; readable also covers hang-up and
      // pending error, so a following recv returns the condition.
      if (k == 0) hit = !(got & sys::kReadyConnectFailed) &&
                        (got & (sys::kReadyRead | sys::kReadyHup | sys::kReadyErr));
      else if (k == 1) hit = (got & sys::kReadyWrite) != 0;
      else hit = (got & (sys::kReadyPri | sys::kReadyConnectFailed)) != 0;
      // Each set is compacted in place, keeping the order of the ready sockets; the total counts a
      // socket once per set it is ready in.
      if (hit) sets[k]->fd_array[kept++] = s;
    }
    sets[k]->fd_count = kept;
    count += (int)kept;
  }
  return count;
}

int WSAAPI WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  if (!fdArray) return fail(WSAEFAULT);
  // An empty array is WSAEINVAL, while a null array with any count is WSAEFAULT, checked first.
  if (fds == 0) return fail(WSAEINVAL);
  std::vector<sys::PollItem> items(fds);
  for (ULONG i = 0; i < fds; i++) {
    SHORT ev = fdArray[i].events;
    unsigned want = 0;
    if (ev & POLLRDNORM) want |= sys::kReadyRead;
    if (ev & (POLLRDBAND | POLLPRI)) want |= sys::kReadyPri;
    if (ev & (POLLWRNORM | POLLWRBAND)) want |= sys::kReadyWrite;
    items[i] = {as_fd(fdArray[i].fd), want, 0};
  }
  size_t ready = 0;
  // Any negative timeout waits for ever; fail_on_close is false, so a socket closed during the
  // wait is marked kReadyInvalid and reported as POLLNVAL instead of failing the call.
  if (int err = sys::sock_poll(items.data(), items.size(), timeout < 0 ? -1 : timeout, false,
                               &ready))
    return fail(err);
  for (ULONG i = 0; i < fds; i++) {
    SHORT ev = fdArray[i].events;
    unsigned got = items[i].got;
    int re = 0;
    if (got & sys::kReadyInvalid) re |= POLLNVAL;
    // Readiness is reported only for the events asked for, except POLLNVAL, POLLERR and POLLHUP,
    // which are reported regardless; a failed connect sets both POLLERR and POLLHUP.
    if ((got & sys::kReadyRead) && (ev & POLLRDNORM)) re |= POLLRDNORM;
    if ((got & sys::kReadyPri) && (ev & POLLRDBAND)) re |= POLLRDBAND;
    if ((got & sys::kReadyPri) && (ev & POLLPRI)) re |= POLLPRI;
    if ((got & sys::kReadyWrite) && (ev & POLLWRNORM)) re |= POLLWRNORM;
    if ((got & sys::kReadyWrite) && (ev & POLLWRBAND)) re |= POLLWRBAND;
    if (got & (sys::kReadyErr | sys::kReadyConnectFailed)) re |= POLLERR;
    if (got & (sys::kReadyHup | sys::kReadyConnectFailed)) re |= POLLHUP;
    fdArray[i].revents = (SHORT)re;
  }
  int count = 0;
  // The result counts entries with any revents bit, so an entry holding only POLLNVAL is counted
  // too.
  for (ULONG i = 0; i < fds; i++)
    if (fdArray[i].revents) count++;
  return count;
}

}  // extern "C"
