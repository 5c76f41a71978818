// Winsock conformance tables: start-up, socket creation, options, argument
// checks, handles that are not sockets, and the asynchronous half that this
// layer does not provide.  Expected values are Windows' documented ones.
#include "socket_test_util.h"

#include <cstddef>

using kt::test::check_rows;
using kt::test::kSeed;
using kt::test::Row;

// Layouts that cross the boundary to applications.
static_assert(sizeof(SOCKET) == 4);
// Both sides of every row below go through the same (long long) cast, so a failed socket or accept
// call is matched against INVALID_SOCKET exactly as the call returned it.
static_assert(INVALID_SOCKET == 0xFFFFFFFFu);
static_assert(sizeof(u_long) == 4 && sizeof(u_short) == 2);
static_assert(sizeof(in_addr) == 4);
// The address family takes the first two bytes and the whole name is 16 bytes, which is why the
// IPv4 binds and connects below pass 16 as the name length.
static_assert(sizeof(sockaddr) == 16 && offsetof(sockaddr, sa_data) == 2);
// The IPv4 name has the same 16-byte size as the generic one, so one length fits both casts made
// through kt::test::sa.
static_assert(sizeof(sockaddr_in) == 16 && offsetof(sockaddr_in, sin_port) == 2 &&
              offsetof(sockaddr_in, sin_addr) == 4);
static_assert(sizeof(in6_addr) == 16);
// At 28 bytes, an IPv6 name fits in no 16-byte length; the IPv6 bind rows pass 28 or
// addr_len(AF_INET6).
static_assert(sizeof(sockaddr_in6) == 28 && offsetof(sockaddr_in6, sin6_flowinfo) == 4 &&
              offsetof(sockaddr_in6, sin6_addr) == 8 && offsetof(sockaddr_in6, sin6_scope_id) == 24);
// The 128-byte storage holds either family, so the tests keep every address in a SOCKADDR_STORAGE
// and cast it.
static_assert(sizeof(SOCKADDR_STORAGE) == 128);
// LINGER is two 16-bit halves, so the SO_LINGER rows that pass an optlen of 2 are short by exactly
// one field.
static_assert(sizeof(LINGER) == 4 && offsetof(LINGER, l_linger) == 2);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(WSAPROTOCOLCHAIN) == 32);
// The two records match up to szProtocol at byte 116 and differ only after it: 372 - 116 = 256
// bytes against 628 - 116 = 512, i.e. 256 narrow or wide characters. The 371-byte read below is
// one byte short.
static_assert(sizeof(WSAPROTOCOL_INFOA) == 372 && offsetof(WSAPROTOCOL_INFOA, szProtocol) == 116);
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628 && offsetof(WSAPROTOCOL_INFOW, szProtocol) == 116);
static_assert(offsetof(WSAPROTOCOL_INFOA, iAddressFamily) == 76 &&
              offsetof(WSAPROTOCOL_INFOA, iSocketType) == 88 &&
              offsetof(WSAPROTOCOL_INFOA, iProtocol) == 92);
// The offsets fix the field sizes: szDescription runs 261 - 4 = 257 bytes and szSystemStatus runs
// 390 - 261 = 129 bytes. The strlen check in VersionNegotiation relies on the first of these.
static_assert(offsetof(WSADATA, szDescription) == 4 && offsetof(WSADATA, szSystemStatus) == 261 &&
              offsetof(WSADATA, iMaxSockets) == 390 && offsetof(WSADATA, iMaxUdpDg) == 392);
// fd_set is a count followed by an array with room for 64 handles, not a bitmap. WinsockFdSet at
// the end depends on this layout.
static_assert(sizeof(fd_set) == 4 + 64 * 4 && offsetof(fd_set, fd_array) == 4);
static_assert(sizeof(timeval) == 8);
// Socket, events and revents come to 4 + 2 + 2 bytes, which puts revents at offset 6.
static_assert(sizeof(WSAPOLLFD) == 8 && offsetof(WSAPOLLFD, revents) == 6);
static_assert(sizeof(WSANETWORKEVENTS) == 44);
static_assert(sizeof(FLOWSPEC) == 32);
// The length comes first and the pointer starts at pointer alignment, so on 64-bit there is
// padding between them. The brace initialisation of WSABUF below follows this order.
static_assert(offsetof(WSABUF, buf) == sizeof(void *));
// These constants are pinned as literal values, so any change to them in the headers fails the
// build instead of a test.
static_assert(FIONBIO == (LONG)0x8004667E && FIONREAD == (LONG)0x4004667F);
static_assert(SO_DONTLINGER == (int)0xFFFFFF7F && SO_EXCLUSIVEADDRUSE == (int)0xFFFFFFFB);
static_assert(POLLIN == 0x0300 && POLLOUT == 0x0010);

// --- Start-up --------------------------------------------------------------

TEST(WinsockStartup, VersionNegotiation) {
  // requested goes to WSAStartup, result is the expected return, and version is what wVersion must
  // read on success.
  struct Case {
    const char *name;
    WORD requested;
    int result;
    WORD version;
  } cases[] = {
      {"2.0 is granted as asked", MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
      {"2.2", MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {"1.1", MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {"1.0", MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
      {"above 2.2 gets 2.2", MAKEWORD(3, 1), 0, MAKEWORD(2, 2)},
      {"2.5 gets 2.2", MAKEWORD(2, 5), 0, MAKEWORD(2, 2)},
      {"1.5 gets 1.1", MAKEWORD(1, 5), 0, MAKEWORD(1, 1)},
      {"0.0 is refused", MAKEWORD(0, 0), WSAVERNOTSUPPORTED, 0},
      {"0.9 is refused", MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
  };
  // A row starts, checks and cleans up only after a successful start, so the start count is back
  // at zero before the next row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WSADATA data;
    // The 0xcc fill makes any field the call leaves unwritten read as garbage; the strlen check
    // would then run past the field.
    std::memset(&data, 0xcc, sizeof data);
    // From the table, a request above 2.2 such as MAKEWORD(3, 1) gets 2.2, a minor above 1 on
    // major 1 such as 1.5 gets 1.1, and any request with major 0 is refused.
    EXPECT_EQ(WSAStartup(c.requested, &data), c.result);
    // Refused rows skip WSACleanup, because they never raised the start count.
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.version);
      // wHighVersion reads 2.2 whatever version was asked for, even when 1.0 is granted.
      EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
      // The description must end inside its 257-byte field.
      EXPECT_LT(std::strlen(data.szDescription), sizeof data.szDescription);
      EXPECT_EQ(WSACleanup(), 0);
    }
  }
  // The seed is set before the call, but only the return value is checked: a null WSADATA yields
  // WSAEFAULT as the return.
  WSASetLastError(kSeed);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), nullptr), WSAEFAULT);
}

// The rows depend on each other and on their order. Two starts need two cleanups, a third cleanup
// fails, and htons works with no start at all and leaves the last error at kSeed.
TEST(WinsockStartup, CallsNeedAStartAndStartsAreCounted) {
  WSADATA data;
  check_rows({
      {"socket before start", [] { return (long long)socket(AF_INET, SOCK_STREAM, 0); },
       (long long)INVALID_SOCKET, WSANOTINITIALISED},
      {"closesocket before start", [] { return (long long)closesocket(3); }, SOCKET_ERROR,
       WSANOTINITIALISED},
      {"cleanup without start", [] { return (long long)WSACleanup(); }, SOCKET_ERROR,
       WSANOTINITIALISED},
      {"htons needs no start", [] { return (long long)htons(0x1234); }, 0x3412, kSeed},
      {"first start", [&] { return (long long)WSAStartup(MAKEWORD(2, 0), &data); }, 0, kSeed},
      {"second start", [&] { return (long long)WSAStartup(MAKEWORD(2, 2), &data); }, 0, kSeed},
      {"first cleanup", [] { return (long long)WSACleanup(); }, 0, kSeed},
      {"still started", [] {
         // At this point one of the two starts has been cleaned up and the count is still 1, so
         // socket creation must work.
         SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
         // This yields 1 only if both the create and the close succeed.
         return (long long)(s != INVALID_SOCKET && closesocket(s) == 0);
       }, 1, kSeed},
      {"second cleanup", [] { return (long long)WSACleanup(); }, 0, kSeed},
      {"one cleanup too many", [] { return (long long)WSACleanup(); }, SOCKET_ERROR,
       WSANOTINITIALISED},
      {"socket after the last cleanup", [] { return (long long)socket(AF_INET, SOCK_STREAM, 0); },
       (long long)INVALID_SOCKET, WSANOTINITIALISED},
  });
}

// The Winsock last error and the thread's Win32 last error are one value. Each setter shows
// through the other getter.
TEST(WinsockStartup, LastErrorIsSharedWithGetLastError) {
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(GetLastError(), (DWORD)WSAECONNRESET);
  SetLastError(ERROR_NOT_SUPPORTED);
  EXPECT_EQ(WSAGetLastError(), ERROR_NOT_SUPPORTED);
  // Per thread.
  std::thread([] { EXPECT_EQ(WSAGetLastError(), 0); }).join();
  // The new thread read 0, and this thread still reads its own value, so the slot is per thread.
  EXPECT_EQ(WSAGetLastError(), ERROR_NOT_SUPPORTED);
}

// --- Socket creation -------------------------------------------------------

using WinsockCreate = kt::test::Winsock;

// The rows pin both which error wins and how missing arguments are filled in. {0xdead, 0xdead,
// TCP} reports WSAESOCKTNOSUPPORT, not the family error, so the type is judged first. AF_UNSPEC
// fails with WSAEINVAL unless a protocol is given, and then it resolves to IPv4.
TEST_F(WinsockCreate, FamilyTypeProtocolTable) {
  struct Case {
    // These are the arguments passed to socket(). want_type and want_protocol are what the
    // SO_PROTOCOL_INFOA record must report after defaults are applied.
    int af, type, protocol;
    int error;  // 0: created
    int want_type, want_protocol;
  } cases[] = {
      {0xdead, SOCK_STREAM, IPPROTO_TCP, WSAEAFNOSUPPORT, 0, 0},
      {-1, SOCK_STREAM, IPPROTO_TCP, WSAEAFNOSUPPORT, 0, 0},
      {AF_INET, 0xdead, IPPROTO_TCP, WSAESOCKTNOSUPPORT, 0, 0},
      {AF_INET, SOCK_SEQPACKET, 0, WSAESOCKTNOSUPPORT, 0, 0},
      {AF_INET, SOCK_STREAM, 0xdead, WSAEPROTONOSUPPORT, 0, 0},
      {0xdead, 0xdead, IPPROTO_TCP, WSAESOCKTNOSUPPORT, 0, 0},
      {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT, 0, 0},
      {AF_INET, SOCK_DGRAM, IPPROTO_TCP, WSAEPROTONOSUPPORT, 0, 0},
      {AF_UNSPEC, SOCK_STREAM, 0, WSAEINVAL, 0, 0},
      {AF_UNSPEC, 0, 0, WSAEINVAL, 0, 0},
      {AF_INET, SOCK_STREAM, 0, 0, SOCK_STREAM, IPPROTO_TCP},
      {AF_INET, SOCK_DGRAM, 0, 0, SOCK_DGRAM, IPPROTO_UDP},
      {AF_INET, 0, IPPROTO_UDP, 0, SOCK_DGRAM, IPPROTO_UDP},
      {AF_INET, 0, 0, 0, SOCK_STREAM, IPPROTO_TCP},
      {AF_INET6, SOCK_STREAM, IPPROTO_TCP, 0, SOCK_STREAM, IPPROTO_TCP},
      {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, 0, SOCK_DGRAM, IPPROTO_UDP},
      {AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, 0, SOCK_STREAM, IPPROTO_TCP},
      {AF_UNSPEC, 0, IPPROTO_UDP, 0, SOCK_DGRAM, IPPROTO_UDP},
  };
  // Examples of defaults: type 0 with IPPROTO_UDP becomes SOCK_DGRAM, and type 0 with protocol 0
  // becomes SOCK_STREAM with IPPROTO_TCP.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "af " << c.af << " type " << c.type << " protocol "
                                    << c.protocol);
    WSASetLastError(kSeed);
    SOCKET s = socket(c.af, c.type, c.protocol);
    if (c.error) {
      EXPECT_EQ(s, INVALID_SOCKET);
      EXPECT_EQ(WSAGetLastError(), c.error);
      continue;
    }
    // ASSERT ends the test here, so getsockopt never runs on INVALID_SOCKET; the streamed error
    // code shows which error came back.
    ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    EXPECT_EQ(WSAGetLastError(), kSeed);
    WSAPROTOCOL_INFOA info;
    int len = (int)sizeof info;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOA, (char *)&info, &len), 0);
    EXPECT_EQ(info.iSocketType, c.want_type);
    EXPECT_EQ(info.iProtocol, c.want_protocol);
    // Every family other than AF_INET6 is expected to report AF_INET, which covers the AF_UNSPEC
    // rows.
    EXPECT_EQ(info.iAddressFamily, c.af == AF_INET6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(closesocket(s), 0);
  }
}

TEST_F(WinsockCreate, WSASocketTakesProtocolInformationAndOverlappedFlag) {
  // The record read from this IPv6 datagram socket is the template for the WSASocketW calls below.
  SOCKET udp = make(AF_INET6, SOCK_DGRAM);
  WSAPROTOCOL_INFOW info;
  int len = (int)sizeof info;
  ASSERT_EQ(getsockopt(udp, SOL_SOCKET, SO_PROTOCOL_INFOW, (char *)&info, &len), 0);
  // A full-size read writes the whole 628-byte record and reports that size back in len.
  EXPECT_EQ(len, (int)sizeof info);
  // The wide record's protocol name starts with a wide 'U' for this datagram socket.
  EXPECT_EQ(info.szProtocol[0], u'U');

  // With all three arguments taken from the record, the new socket is an IPv6 datagram socket with
  // the overlapped flag set.
  SOCKET s = own(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED));
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  int type = 0;
  len = (int)sizeof type;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  // Explicit arguments win over the record's.
  SOCKET t = own(WSASocketW(AF_INET, SOCK_STREAM, FROM_PROTOCOL_INFO, nullptr, 0, 0));
  // With no record to draw the protocol from, the call fails with WSAEPROTONOSUPPORT rather than
  // picking a default.
  EXPECT_EQ(t, INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
  // The record still says UDP, and SOCK_STREAM with IPPROTO_UDP is a pair the creation table
  // refuses. Zeroing the protocol lets the stream type choose its own.
  info.iProtocol = 0;
  SOCKET u = own(WSASocketW(AF_INET, SOCK_STREAM, FROM_PROTOCOL_INFO, &info, 0, 0));
  ASSERT_NE(u, INVALID_SOCKET) << WSAGetLastError();
  ASSERT_EQ(getsockopt(u, SOL_SOCKET, SO_TYPE, (char *)&type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  // An overlapped socket still serves synchronous calls.
  SOCKADDR_STORAGE any = kt::test::loopback(AF_INET6);
  // s took the IPv6 family from the record, so it binds an IPv6 loopback name with the IPv6
  // length.
  EXPECT_EQ(bind(s, kt::test::sa(any), kt::test::addr_len(AF_INET6)), 0);
}

// --- Handles that are not sockets -------------------------------------------

TEST_F(WinsockCreate, NotASocket) {
  // The three handles tested are a socket closed here, an arbitrary value and INVALID_SOCKET.
  // Every call on each must report WSAENOTSOCK.
  SOCKET closed = make(AF_INET, SOCK_STREAM);
  ASSERT_EQ(closesocket(closed), 0);
  forget(closed);
  for (SOCKET s : {closed, (SOCKET)0xFFFFFF00u, INVALID_SOCKET}) {
    SCOPED_TRACE(testing::Message() << "handle " << s);
    // The name is well formed, so bind and connect can fail only because of the handle.
    SOCKADDR_STORAGE addr = kt::test::loopback(AF_INET, 1);
    int len = (int)sizeof addr;
    char buf[4] = {};
    int opt = 0, optlen = (int)sizeof opt;
    u_long arg = 1;
    fd_set set;
    FD_ZERO(&set);
    // The set holds the bad handle, so select must reject it even with a zero timeout rather than
    // just time out.
    FD_SET(s, &set);
    timeval zero{0, 0};
    check_rows({
        {"closesocket", [&] { return (long long)closesocket(s); }, SOCKET_ERROR, WSAENOTSOCK},
        {"bind", [&] { return (long long)bind(s, kt::test::sa(addr), 16); }, SOCKET_ERROR, WSAENOTSOCK},
        {"connect", [&] { return (long long)connect(s, kt::test::sa(addr), 16); }, SOCKET_ERROR, WSAENOTSOCK},
        {"listen", [&] { return (long long)listen(s, 1); }, SOCKET_ERROR, WSAENOTSOCK},
        {"accept", [&] { return (long long)accept(s, nullptr, nullptr); }, (long long)INVALID_SOCKET, WSAENOTSOCK},
        {"send", [&] { return (long long)send(s, buf, 4, 0); }, SOCKET_ERROR, WSAENOTSOCK},
        {"recv", [&] { return (long long)recv(s, buf, 4, 0); }, SOCKET_ERROR, WSAENOTSOCK},
        {"getsockname", [&] { return (long long)getsockname(s, (sockaddr *)&addr, &len); }, SOCKET_ERROR, WSAENOTSOCK},
        {"getsockopt", [&] { return (long long)getsockopt(s, SOL_SOCKET, SO_TYPE, (char *)&opt, &optlen); }, SOCKET_ERROR, WSAENOTSOCK},
        {"setsockopt", [&] { return (long long)setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, (char *)&opt, 4); }, SOCKET_ERROR, WSAENOTSOCK},
        {"ioctlsocket", [&] { return (long long)ioctlsocket(s, FIONBIO, &arg); }, SOCKET_ERROR, WSAENOTSOCK},
        {"shutdown", [&] { return (long long)shutdown(s, SD_BOTH); }, SOCKET_ERROR, WSAENOTSOCK},
        {"select", [&] { return (long long)select(0, &set, nullptr, nullptr, &zero); }, SOCKET_ERROR, WSAENOTSOCK},
    });
  }
}

// --- Options ---------------------------------------------------------------

using WinsockOptions = kt::test::Winsock;

TEST_F(WinsockOptions, DefaultsAndReadChecks) {
  SOCKET tcp = make(AF_INET, SOCK_STREAM);
  SOCKET udp = make(AF_INET, SOCK_DGRAM);
  SOCKET tcp6 = make(AF_INET6, SOCK_STREAM);
  struct Case {
    const char *name;
    SOCKET s;
    // optlen is the buffer size offered to getsockopt, and level and optname pick the option.
    int level, optname, optlen;
    int error;  // 0: succeeds with `value`
    int value;
  } cases[] = {
      {"SO_TYPE stream", tcp, SOL_SOCKET, SO_TYPE, 4, 0, SOCK_STREAM},
      {"SO_TYPE datagram", udp, SOL_SOCKET, SO_TYPE, 4, 0, SOCK_DGRAM},
      {"SO_ACCEPTCONN", tcp, SOL_SOCKET, SO_ACCEPTCONN, 4, 0, FALSE},
      {"SO_ERROR", tcp, SOL_SOCKET, SO_ERROR, 4, 0, 0},
      {"SO_DEBUG", tcp, SOL_SOCKET, SO_DEBUG, 4, 0, FALSE},
      {"SO_KEEPALIVE", tcp, SOL_SOCKET, SO_KEEPALIVE, 4, 0, FALSE},
      {"SO_OOBINLINE", tcp, SOL_SOCKET, SO_OOBINLINE, 4, 0, FALSE},
      {"SO_DONTLINGER", tcp, SOL_SOCKET, SO_DONTLINGER, 4, 0, TRUE},
      {"SO_EXCLUSIVEADDRUSE", tcp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 4, 0, FALSE},
      {"SO_MAX_MSG_SIZE datagram", udp, SOL_SOCKET, SO_MAX_MSG_SIZE, 4, 0, 65507},
      {"SO_RCVTIMEO", tcp, SOL_SOCKET, SO_RCVTIMEO, 4, 0, 0},
      {"TCP_NODELAY", tcp, IPPROTO_TCP, TCP_NODELAY, 4, 0, FALSE},
      {"IPV6_V6ONLY is on by default", tcp6, IPPROTO_IPV6, IPV6_V6ONLY, 4, 0, TRUE},
      {"short optlen", tcp, SOL_SOCKET, SO_TYPE, 2, WSAEFAULT, 0},
      {"short optlen for a BOOL", tcp, SOL_SOCKET, SO_KEEPALIVE, 1, WSAEFAULT, 0},
      {"SO_LINGER short", tcp, SOL_SOCKET, SO_LINGER, 2, WSAEFAULT, 0},
      {"SO_LINGER on datagram", udp, SOL_SOCKET, SO_LINGER, 4, WSAENOPROTOOPT, 0},
      {"TCP_NODELAY on datagram", udp, IPPROTO_TCP, TCP_NODELAY, 4, WSAENOPROTOOPT, 0},
      {"unknown option", tcp, SOL_SOCKET, 0x1234, 4, WSAENOPROTOOPT, 0},
      {"unknown level", tcp, 0x4321, SO_TYPE, 4, WSAEINVAL, 0},
      {"protocol info too short", tcp, SOL_SOCKET, SO_PROTOCOL_INFOA, 371, WSAEFAULT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This sentinel shows whether a successful read really wrote the value.
    int value = 0x5a5a5a5a;
    // getsockopt writes the length back, so each row gets a fresh copy of it.
    int optlen = c.optlen;
    WSASetLastError(kSeed);
    // Notable rows: SO_DONTLINGER defaults to TRUE, SO_MAX_MSG_SIZE on UDP is 65507, and
    // IPV6_V6ONLY starts on. An unknown level gives WSAEINVAL while an unknown option gives
    // WSAENOPROTOOPT. An optlen of 371 is one byte short of the 372-byte record.
    int r = getsockopt(c.s, c.level, c.optname, (char *)&value, &optlen);
    if (c.error) {
      EXPECT_EQ(r, SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), c.error);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(WSAGetLastError(), kSeed);
      EXPECT_EQ(value, c.value);
      // Every successful read, BOOL options included, reports exactly 4 bytes.
      EXPECT_EQ(optlen, 4);
    }
  }
  // Only the null optval row uses this length. The null optlen row passes nullptr in its place.
  int optlen = 4;
  check_rows({
      {"null optval", [&] { return (long long)getsockopt(tcp, SOL_SOCKET, SO_TYPE, nullptr, &optlen); },
       SOCKET_ERROR, WSAEFAULT},
      {"null optlen", [&] {
         int v;
         return (long long)getsockopt(tcp, SOL_SOCKET, SO_TYPE, (char *)&v, nullptr);
       }, SOCKET_ERROR, WSAEFAULT},
  });
}

TEST_F(WinsockOptions, SetThenGet) {
  SOCKET tcp = make(AF_INET, SOCK_STREAM);
  SOCKET udp = make(AF_INET, SOCK_DGRAM);
  SOCKET tcp6 = make(AF_INET6, SOCK_STREAM);
  struct Case {
    const char *name;
    SOCKET s;
    // set is the int written with length 4, and get is what a read must then return.
    int level, optname, set, get;
  } cases[] = {
      {"SO_KEEPALIVE", tcp, SOL_SOCKET, SO_KEEPALIVE, TRUE, TRUE},
      {"a BOOL reads any non-zero int as TRUE", tcp, SOL_SOCKET, SO_OOBINLINE, 7, TRUE},
      {"SO_DONTROUTE", tcp, SOL_SOCKET, SO_DONTROUTE, TRUE, TRUE},
      {"SO_BROADCAST", udp, SOL_SOCKET, SO_BROADCAST, TRUE, TRUE},
      {"SO_DEBUG", tcp, SOL_SOCKET, SO_DEBUG, TRUE, TRUE},
      {"SO_REUSEADDR", udp, SOL_SOCKET, SO_REUSEADDR, TRUE, TRUE},
      {"SO_EXCLUSIVEADDRUSE", tcp6, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE, TRUE},
      {"SO_SNDBUF is reported as set", tcp, SOL_SOCKET, SO_SNDBUF, 32768, 32768},
      {"SO_RCVBUF is reported as set", tcp, SOL_SOCKET, SO_RCVBUF, 16384, 16384},
      {"SO_RCVTIMEO", tcp, SOL_SOCKET, SO_RCVTIMEO, 1500, 1500},
      {"SO_SNDTIMEO", tcp, SOL_SOCKET, SO_SNDTIMEO, 250, 250},
      {"TCP_NODELAY", tcp, IPPROTO_TCP, TCP_NODELAY, TRUE, TRUE},
      {"IPV6_V6ONLY off", tcp6, IPPROTO_IPV6, IPV6_V6ONLY, FALSE, FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WSASetLastError(kSeed);
    EXPECT_EQ(setsockopt(c.s, c.level, c.optname, (const char *)&c.set, 4), 0);
    EXPECT_EQ(WSAGetLastError(), kSeed);
    int value = 0, optlen = 4;
    EXPECT_EQ(getsockopt(c.s, c.level, c.optname, (char *)&value, &optlen), 0);
    // In the table, SO_OOBINLINE set to 7 reads back as TRUE, and SO_SNDBUF and SO_RCVBUF read
    // back unchanged.
    EXPECT_EQ(value, c.get);
  }
}

TEST_F(WinsockOptions, SetChecksAndLinger) {
  SOCKET tcp = make(AF_INET, SOCK_STREAM);
  SOCKET other = make(AF_INET, SOCK_STREAM);
  SOCKET udp = make(AF_INET, SOCK_DGRAM);
  int on = TRUE;
  // l_onoff is 1 and l_linger is 5 seconds; sizeof l is the full 4 bytes.
  LINGER l{1, 5};
  // The order of these rows matters. SO_EXCLUSIVEADDRUSE must be on before SO_REUSEADDR can
  // conflict with it, and the last row leaves lingering on with 5 s for the reads that follow.
  check_rows({
      {"short optlen", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, (char *)&on, 2); },
       SOCKET_ERROR, WSAEFAULT},
      {"null optval", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, nullptr, 4); },
       SOCKET_ERROR, WSAEFAULT},
      {"read-only SO_TYPE", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_TYPE, (char *)&on, 4); },
       SOCKET_ERROR, WSAENOPROTOOPT},
      {"unknown level", [&] { return (long long)setsockopt(tcp, 0x4321, SO_KEEPALIVE, (char *)&on, 4); },
       SOCKET_ERROR, WSAEINVAL},
      {"SO_UPDATE_CONNECT_CONTEXT without a value",
       [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0); }, 0, kSeed},
      {"SO_UPDATE_ACCEPT_CONTEXT", [&] {
         // The option's value is another socket handle, passed with its own size.
         return (long long)setsockopt(tcp, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (char *)&other, sizeof other);
       }, 0, kSeed},
      {"SO_EXCLUSIVEADDRUSE", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (char *)&on, 4); },
       0, kSeed},
      {"then SO_REUSEADDR conflicts", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, (char *)&on, 4); },
       SOCKET_ERROR, WSAEINVAL},
      {"SO_LINGER on datagram", [&] { return (long long)setsockopt(udp, SOL_SOCKET, SO_LINGER, (char *)&l, sizeof l); },
       SOCKET_ERROR, WSAENOPROTOOPT},
      {"SO_LINGER short", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *)&l, 2); },
       SOCKET_ERROR, WSAEFAULT},
      {"SO_LINGER on, 5 s", [&] { return (long long)setsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *)&l, sizeof l); },
       0, kSeed},
  });
  LINGER got{};
  int len = (int)sizeof got;
  ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *)&got, &len), 0);
  EXPECT_EQ(len, (int)sizeof got);
  EXPECT_EQ(got.l_onoff, 1);
  EXPECT_EQ(got.l_linger, 5);
  int dont = -1;
  len = 4;
  ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_DONTLINGER, (char *)&dont, &len), 0);
  // SO_DONTLINGER reads as the inverse of l_onoff, so with lingering on it is FALSE.
  EXPECT_EQ(dont, FALSE);
  // SO_DONTLINGER turns lingering off and keeps the time.
  ASSERT_EQ(setsockopt(tcp, SOL_SOCKET, SO_DONTLINGER, (char *)&on, 4), 0);
  // The read at 367 wrote len back, so it is reset to the record size before SO_LINGER is read
  // again.
  len = (int)sizeof got;
  ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_LINGER, (char *)&got, &len), 0);
  EXPECT_EQ(got.l_onoff, 0);
  EXPECT_EQ(got.l_linger, 5);
}

// --- Argument checks on names and states -----------------------------------

TEST_F(WinsockCreate, AddressArgumentChecks) {
  SOCKET tcp = make(AF_INET, SOCK_STREAM);
  SOCKET tcp6 = make(AF_INET6, SOCK_STREAM);
  SOCKET udp = make(AF_INET, SOCK_DGRAM);
  SOCKADDR_STORAGE v4 = kt::test::loopback(AF_INET);
  SOCKADDR_STORAGE v6 = kt::test::loopback(AF_INET6);
  // This is an IPv4 name with port 9 and an all-zero address. connect and sendto must refuse it
  // with WSAEADDRNOTAVAIL.
  SOCKADDR_STORAGE any{};
  reinterpret_cast<sockaddr_in *>(&any)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in *>(&any)->sin_port = htons(9);
  SOCKADDR_STORAGE odd{};
  odd.ss_family = 0x1234;
  SOCKADDR_STORAGE out{};
  // An 8-byte length is smaller than the 16-byte IPv4 name, so getsockname must fail with
  // WSAEFAULT instead of truncating.
  int outlen = 8;
  char buf[8] = {};
  // The rows run against one TCP socket in order. The first ones need it unbound, then a bind
  // succeeds, a second bind fails, and the socket is put into listening for the accept, shutdown
  // and ioctl rows.
  check_rows({
      {"bind with a null name", [&] { return (long long)bind(tcp, nullptr, 16); }, SOCKET_ERROR, WSAEFAULT},
      {"bind with a short name", [&] { return (long long)bind(tcp, kt::test::sa(v4), 15); }, SOCKET_ERROR, WSAEFAULT},
      {"bind an IPv6 name to an IPv4 socket", [&] { return (long long)bind(tcp, kt::test::sa(v6), 28); },
       SOCKET_ERROR, WSAEAFNOSUPPORT},
      {"bind an IPv4 name to an IPv6 socket", [&] { return (long long)bind(tcp6, kt::test::sa(v4), 16); },
       SOCKET_ERROR, WSAEAFNOSUPPORT},
      {"bind an unknown family", [&] { return (long long)bind(tcp, kt::test::sa(odd), 16); },
       SOCKET_ERROR, WSAEAFNOSUPPORT},
      {"getsockname before bind", [&] {
         // The length offers the full storage, so this failure comes from the unbound state and
         // not from the size.
         int len = (int)sizeof out;
         return (long long)getsockname(tcp, (sockaddr *)&out, &len);
       }, SOCKET_ERROR, WSAEINVAL},
      {"listen before bind", [&] { return (long long)listen(tcp, 5); }, SOCKET_ERROR, WSAEINVAL},
      {"connect to the any address", [&] { return (long long)connect(tcp, kt::test::sa(any), 16); },
       SOCKET_ERROR, WSAEADDRNOTAVAIL},
      {"getpeername unconnected", [&] {
         int len = (int)sizeof out;
         return (long long)getpeername(tcp, (sockaddr *)&out, &len);
       }, SOCKET_ERROR, WSAENOTCONN},
      {"recv unconnected", [&] { return (long long)recv(tcp, buf, 8, 0); }, SOCKET_ERROR, WSAENOTCONN},
      {"send unconnected", [&] { return (long long)send(tcp, buf, 8, 0); }, SOCKET_ERROR, WSAENOTCONN},
      {"listen on datagram", [&] { return (long long)listen(udp, 5); }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"accept on datagram", [&] { return (long long)accept(udp, nullptr, nullptr); },
       (long long)INVALID_SOCKET, WSAEOPNOTSUPP},
      {"recv on an unbound datagram socket", [&] { return (long long)recv(udp, buf, 8, 0); },
       SOCKET_ERROR, WSAEINVAL},
      {"sendto the any address", [&] { return (long long)sendto(udp, buf, 8, 0, kt::test::sa(any), 16); },
       SOCKET_ERROR, WSAEADDRNOTAVAIL},
      {"send with MSG_PARTIAL", [&] { return (long long)send(udp, buf, 8, MSG_PARTIAL); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"bind", [&] { return (long long)bind(tcp, kt::test::sa(v4), 16); }, 0, kSeed},
      {"bind twice", [&] { return (long long)bind(tcp, kt::test::sa(v4), 16); }, SOCKET_ERROR, WSAEINVAL},
      {"getsockname into 8 bytes", [&] { return (long long)getsockname(tcp, (sockaddr *)&out, &outlen); },
       SOCKET_ERROR, WSAEFAULT},
      {"listen", [&] { return (long long)listen(tcp, SOMAXCONN); }, 0, kSeed},
      {"accept into a short address", [&] {
         // A length of 15 is one byte short of the 16-byte IPv4 name.
         int len = 15;
         return (long long)accept(tcp, (sockaddr *)&out, &len);
       }, (long long)INVALID_SOCKET, WSAEFAULT},
      {"shutdown with a bad direction", [&] { return (long long)shutdown(tcp, 7); }, SOCKET_ERROR, WSAEINVAL},
      {"ioctlsocket unknown command", [&] {
         u_long v = 0;
         // The command value is arbitrary and unknown, which gives WSAEINVAL; the null argument in
         // the next row gives WSAEFAULT instead.
         return (long long)ioctlsocket(tcp, 0x12345, &v);
       }, SOCKET_ERROR, WSAEINVAL},
      {"ioctlsocket null argument", [&] { return (long long)ioctlsocket(tcp, FIONBIO, nullptr); },
       SOCKET_ERROR, WSAEFAULT},
      {"select with no sockets", [&] {
         fd_set empty;
         FD_ZERO(&empty);
         timeval t{0, 0};
         // An empty set with a zero timeout is refused outright rather than returning 0.
         return (long long)select(0, &empty, nullptr, nullptr, &t);
       }, SOCKET_ERROR, WSAEINVAL},
      {"WSAPoll with no entries", [&] {
         WSAPOLLFD p{};
         // A count of 0 is refused even though the array pointer is valid.
         return (long long)WSAPoll(&p, 0, 0);
       }, SOCKET_ERROR, WSAEINVAL},
  });
}

TEST_F(WinsockCreate, AddressInUse) {
  // Neither socket sets SO_REUSEADDR, so binding b to the name a holds must fail with
  // WSAEADDRINUSE.
  SOCKET a = make(AF_INET, SOCK_STREAM);
  SOCKET b = make(AF_INET, SOCK_STREAM);
  SOCKADDR_STORAGE addr = kt::test::loopback(AF_INET, 40123);
  ASSERT_EQ(bind(a, kt::test::sa(addr), 16), 0);
  ASSERT_EQ(listen(a, 1), 0);
  WSASetLastError(kSeed);
  EXPECT_EQ(bind(b, kt::test::sa(addr), 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

// --- The asynchronous half -------------------------------------------------

TEST_F(WinsockCreate, AsynchronousHalfIsNotSupported) {
  SOCKET s = make(AF_INET, SOCK_STREAM);
  WSAOVERLAPPED ov{};
  char data[4] = {};
  // The buffer length comes first, as the layout check on WSABUF requires.
  WSABUF buf{sizeof data, data};
  DWORD n = 0, flags = 0;
  // A routine that does nothing is still a completion routine, and supplying one makes WSARecv
  // unsupported even with no overlapped structure.
  auto routine = [](DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {};
  // The event is only the overlapped structure's address cast to an event. The rows expect refusal
  // whatever value is passed.
  WSAEVENT ev = (WSAEVENT)&ov;
  WSANETWORKEVENTS events;
  // The outputs start non-null and at 5, so the GetAcceptExSockaddrs row can see whether they were
  // cleared.
  struct sockaddr *local = (sockaddr *)&ov, *remote = (sockaddr *)&ov;
  int local_len = 5, remote_len = 5;
  // Each of these entry points must fail with WSAEOPNOTSUPP. WSACreateEvent is checked through a
  // comparison that yields 1 when it returns WSA_INVALID_EVENT.
  check_rows({
      {"WSASend overlapped", [&] { return (long long)WSASend(s, &buf, 1, &n, 0, &ov, nullptr); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSARecv overlapped", [&] { return (long long)WSARecv(s, &buf, 1, &n, &flags, &ov, nullptr); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSARecv with a completion routine", [&] {
         return (long long)WSARecv(s, &buf, 1, &n, &flags, nullptr, routine);
       }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSARecvFrom overlapped", [&] {
         return (long long)WSARecvFrom(s, &buf, 1, &n, &flags, nullptr, nullptr, &ov, nullptr);
       }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSASendTo overlapped", [&] {
         return (long long)WSASendTo(s, &buf, 1, &n, 0, nullptr, 0, &ov, nullptr);
       }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSAIoctl overlapped", [&] {
         u_long v = 1;
         return (long long)WSAIoctl(s, (DWORD)FIONBIO, &v, sizeof v, nullptr, 0, &n, &ov, nullptr);
       }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSAGetOverlappedResult", [&] { return (long long)WSAGetOverlappedResult(s, &ov, &n, FALSE, &flags); },
       FALSE, WSAEOPNOTSUPP},
      {"WSAEventSelect", [&] { return (long long)WSAEventSelect(s, ev, FD_READ); }, SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSAAsyncSelect", [&] { return (long long)WSAAsyncSelect(s, nullptr, 0x400, FD_READ); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"WSACreateEvent", [&] { return (long long)(WSACreateEvent() == WSA_INVALID_EVENT); }, 1, WSAEOPNOTSUPP},
      {"WSACloseEvent", [&] { return (long long)WSACloseEvent(ev); }, FALSE, WSAEOPNOTSUPP},
      {"WSAWaitForMultipleEvents", [&] { return (long long)WSAWaitForMultipleEvents(1, &ev, FALSE, 0, FALSE); },
       (long long)WSA_WAIT_FAILED, WSAEOPNOTSUPP},
      {"WSAEnumNetworkEvents", [&] { return (long long)WSAEnumNetworkEvents(s, ev, &events); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"AcceptEx", [&] { return (long long)AcceptEx(s, s, data, 0, 0, 0, &n, &ov); }, FALSE, WSAEOPNOTSUPP},
      {"GetAcceptExSockaddrs hands back nothing", [&] {
         GetAcceptExSockaddrs(data, 0, 0, 0, &local, &local_len, &remote, &remote_len);
         // This yields 1 only when all four outputs have been cleared to null and zero.
         return (long long)(local == nullptr && remote == nullptr && local_len == 0 && remote_len == 0);
       }, 1, WSAEOPNOTSUPP},
  });
}

TEST_F(WinsockCreate, ExtensionFunctionsAreFoundAndFail) {
  SOCKET s = make(AF_INET, SOCK_STREAM);
  // The unknown GUID is built from made-up field values that match no extension.
  GUID connectex_id = WSAID_CONNECTEX, acceptex_id = WSAID_ACCEPTEX, unknown{1, 2, 3, {4}};
  LPFN_CONNECTEX connect_ex = nullptr;
  LPFN_ACCEPTEX accept_ex = nullptr;
  DWORD n = 0;
  // The lookup succeeds even though the function it hands back fails when called.
  ASSERT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &connectex_id, sizeof connectex_id,
                     &connect_ex, sizeof connect_ex, &n, nullptr, nullptr), 0);
  // n reports the number of bytes written, which is one function pointer.
  EXPECT_EQ(n, sizeof connect_ex);
  ASSERT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptex_id, sizeof acceptex_id,
                     &accept_ex, sizeof accept_ex, &n, nullptr, nullptr), 0);
  // The AcceptEx lookup returns the address of the exported AcceptEx itself.
  EXPECT_EQ(accept_ex, &AcceptEx);
  SOCKADDR_STORAGE addr = kt::test::loopback(AF_INET, 9);
  WSAOVERLAPPED ov{};
  check_rows({
      {"ConnectEx", [&] { return (long long)connect_ex(s, kt::test::sa(addr), 16, nullptr, 0, &n, &ov); },
       FALSE, WSAEOPNOTSUPP},
      {"unknown extension", [&] {
         void *fn = nullptr;
         return (long long)WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &unknown, sizeof unknown, &fn,
                                    sizeof fn, &n, nullptr, nullptr);
       }, SOCKET_ERROR, WSAEINVAL},
      {"output too small", [&] {
         // A 2-byte output buffer cannot hold a pointer, so a known GUID still fails with
         // WSAEFAULT.
         char small[2];
         return (long long)WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &connectex_id, sizeof connectex_id,
                                    small, sizeof small, &n, nullptr, nullptr);
       }, SOCKET_ERROR, WSAEFAULT},
  });
}

TEST(WinsockFdSet, MacrosKeepTheWindowsLayout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(5, &set);
  FD_SET(7, &set);
  FD_SET(5, &set);  // no duplicates
  // Adding 5 twice leaves two entries, 5 and 7.
  EXPECT_EQ(set.fd_count, 2u);
  EXPECT_TRUE(FD_ISSET(7, &set));
  // Removing 5 shifts 7 down into slot 0, so the array stays packed from the front.
  FD_CLR(5, &set);
  EXPECT_EQ(set.fd_count, 1u);
  EXPECT_EQ(set.fd_array[0], 7u);
  EXPECT_FALSE(FD_ISSET(5, &set));
  // The set already holds 7, so only FD_SETSIZE - 1 of these new handles fit. The remaining eleven
  // are dropped.
  for (SOCKET s = 100; s < 100 + FD_SETSIZE + 10; s++) FD_SET(s, &set);
  EXPECT_EQ(set.fd_count, (u_int)FD_SETSIZE);  // full sets drop further sockets
}
