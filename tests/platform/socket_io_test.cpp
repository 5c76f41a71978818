// Winsock behaviour on loopback: connections over IPv4 and IPv6, data in
// both directions, datagrams, non-blocking mode, readiness, WSAAccept's
// condition function, and closing a socket under a call blocked on it.
#include "socket_test_util.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using kt::test::kSeed;
using kt::test::loopback;
using kt::test::sa;

namespace {

// Fixture run once per address family (see the instantiation below). make and own come from
// Winsock, which closes every socket in owned_ at teardown; forget removes a handle that a test
// closes itself, so teardown never closes a stale handle value that may by then name another
// socket.
class WinsockIo : public kt::test::Winsock, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter is AF_INET or AF_INET6. len() is sizeof(sockaddr_in) or sizeof(sockaddr_in6),
  // the namelen passed to bind and connect.
  int af() const { return GetParam(); }
  int len() const { return kt::test::addr_len(af()); }

  // A listening socket on a loopback port chosen by the kernel.
  SOCKET listener() {
    // Port 0 in loopback() lets the kernel choose the port, which callers read back with name_of.
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void.
    SOCKET l = make(af(), SOCK_STREAM);
    SOCKADDR_STORAGE addr = loopback(af());
    EXPECT_EQ(bind(l, sa(addr), len()), 0) << WSAGetLastError();
    EXPECT_EQ(listen(l, SOMAXCONN), 0) << WSAGetLastError();
    return l;
  }

  // client and server ends of one connection.
  void connected(SOCKET *client, SOCKET *server, SOCKET *listen_out = nullptr) {
    // The listener is owned through make, so it lives until teardown; listen_out hands it back for
    // tests that watch its readiness.
    SOCKET l = listener();
    SOCKADDR_STORAGE addr = kt::test::name_of(l);
    *client = make(af(), SOCK_STREAM);
    // A blocking connect completes once the kernel queues the connection in the backlog, so accept
    // below does not wait.
    ASSERT_EQ(connect(*client, sa(addr), len()), 0) << WSAGetLastError();
    *server = own(accept(l, nullptr, nullptr));
    ASSERT_NE(*server, INVALID_SOCKET) << WSAGetLastError();
    if (listen_out) *listen_out = l;
  }

  SOCKET bound_udp() {
    // Same port-0 scheme as listener(), for a datagram socket.
    SOCKET s = make(af(), SOCK_DGRAM);
    SOCKADDR_STORAGE addr = loopback(af());
    EXPECT_EQ(bind(s, sa(addr), len()), 0) << WSAGetLastError();
    return s;
  }
};

// Waits (up to a second) until the socket has something to read.
bool readable(SOCKET s, int ms = 1000) {
  // WSAPoll returns 1 only when the one entry has events. A timeout (0) or SOCKET_ERROR makes this
  // false, as does readiness that lacks POLLRDNORM.
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms) == 1 && (p.revents & POLLRDNORM);
}

// Guards n <= 0, so a SOCKET_ERROR (-1) result gives an empty string instead of a huge size_t
// length.
std::string text(const char *buf, int n) { return n > 0 ? std::string(buf, (size_t)n) : std::string(); }

}  // namespace

// The name generator gives suffixes such as Families/WinsockIo.Datagrams/v6.
INSTANTIATE_TEST_SUITE_P(Families, WinsockIo, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &p) { return p.param == AF_INET6 ? "v6" : "v4"; });

TEST_P(WinsockIo, ConnectAcceptNamesAndData) {
  SOCKET l = listener();
  SOCKADDR_STORAGE laddr = kt::test::name_of(l);
  EXPECT_NE(kt::test::port_of(laddr), 0);
  SOCKET c = make(af(), SOCK_STREAM);
  // The last error is seeded so that a successful connect is shown to leave it untouched.
  WSASetLastError(kSeed);
  ASSERT_EQ(connect(c, sa(laddr), len()), 0);
  EXPECT_EQ(WSAGetLastError(), kSeed);

  SOCKADDR_STORAGE peer{};
  int peer_len = (int)sizeof peer;
  SOCKET s = own(accept(l, (sockaddr *)&peer, &peer_len));
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  // accept writes back the family's address size in peer_len, e.g. 16 for IPv4 and 28 for IPv6.
  EXPECT_EQ(peer_len, len());
  EXPECT_EQ(peer.ss_family, af());
  // The accepted peer is the client's own name, and the other way round.
  SOCKADDR_STORAGE cname = kt::test::name_of(c);
  // Compares len() bytes, so family, port and address must all match the client's own name.
  EXPECT_EQ(std::memcmp(&peer, &cname, (size_t)len()), 0);
  SOCKADDR_STORAGE cpeer{};
  int cpeer_len = (int)sizeof cpeer;
  ASSERT_EQ(getpeername(c, (sockaddr *)&cpeer, &cpeer_len), 0);
  EXPECT_EQ(kt::test::port_of(cpeer), kt::test::port_of(laddr));
  // optlen 4 is sizeof(int), the size of the BOOL-like SO_ACCEPTCONN value.
  int acceptconn = 0, optlen = 4;
  ASSERT_EQ(getsockopt(l, SOL_SOCKET, SO_ACCEPTCONN, (char *)&acceptconn, &optlen), 0);
  EXPECT_EQ(acceptconn, TRUE);

  char buf[16];
  EXPECT_EQ(send(c, "hello", 5, 0), 5);
  ASSERT_TRUE(readable(s));
  // MSG_PEEK reports all 5 bytes without consuming them, so the next two reads still see "hel" and
  // then "lo".
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_PEEK), 5);
  EXPECT_EQ(recv(s, buf, 3, 0), 3);
  EXPECT_EQ(text(buf, 3), "hel");
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);
  EXPECT_EQ(text(buf, 2), "lo");

  WSASetLastError(kSeed);
  // A second connect on a connected stream fails rather than reconnecting.
  EXPECT_EQ(connect(c, sa(laddr), len()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);

  // A graceful close reads as 0 bytes.
  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  // The client's SD_SEND arrives as end of stream, so recv returns 0 instead of an error.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  WSASetLastError(kSeed);
  // After its own SD_SEND, the client can no longer send.
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  ASSERT_EQ(shutdown(s, SD_RECEIVE), 0);
  // After SD_RECEIVE, recv fails even though the stream has already ended.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
}

TEST_P(WinsockIo, RefusedConnect) {
  // A port nobody listens on: bind one, then close it.
  SOCKET probe = make(af(), SOCK_STREAM);
  SOCKADDR_STORAGE addr = loopback(af());
  // Binding to port 0 reserves a kernel-chosen port. Closing it right after leaves a port number
  // that no listener holds.
  ASSERT_EQ(bind(probe, sa(addr), len()), 0);
  addr = kt::test::name_of(probe);
  ASSERT_EQ(closesocket(probe), 0);
  // The handle is already closed, so it leaves owned_ and teardown does not close the value again.
  forget(probe);

  SOCKET c = make(af(), SOCK_STREAM);
  WSASetLastError(kSeed);
  EXPECT_EQ(connect(c, sa(addr), len()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

  // Non-blocking: would block first, then the failure shows in the except set
  // (not as writable) and in SO_ERROR.
  SOCKET n = make(af(), SOCK_STREAM);
  u_long on = 1;
  // A nonzero FIONBIO argument switches the socket to non-blocking mode.
  ASSERT_EQ(ioctlsocket(n, FIONBIO, &on), 0);
  int r = connect(n, sa(addr), len());
  // Read at once, before any other call can overwrite the thread's last error.
  int err = WSAGetLastError();
  if (r == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(n, &w);
    FD_SET(n, &e);
    timeval t{2, 0};
    // Winsock ignores select's first argument. Only e holds n afterwards, so the count is 1.
    EXPECT_EQ(select(0, nullptr, &w, &e, &t), 1);
    EXPECT_FALSE(FD_ISSET(n, &w));
    EXPECT_TRUE(FD_ISSET(n, &e));
    int so_error = 0, optlen = 4;
    ASSERT_EQ(getsockopt(n, SOL_SOCKET, SO_ERROR, (char *)&so_error, &optlen), 0);
    EXPECT_EQ(so_error, WSAECONNREFUSED);
  } else {
    // connect failed at once with the refusal, so there is no pending attempt to select on.
    EXPECT_EQ(err, WSAECONNREFUSED);  // the kernel may refuse at once on loopback
  }
}

TEST_P(WinsockIo, NonBlockingMode) {
  SOCKET l = listener();
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  WSASetLastError(kSeed);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  SOCKET c = make(af(), SOCK_STREAM);
  DWORD n = 0;
  // WSAIoctl with FIONBIO has the same effect as ioctlsocket. n receives the output byte count,
  // which is zero here because there is no output buffer.
  ASSERT_EQ(WSAIoctl(c, (DWORD)FIONBIO, &on, sizeof on, nullptr, 0, &n, nullptr, nullptr), 0);
  SOCKADDR_STORAGE addr = kt::test::name_of(l);
  WSASetLastError(kSeed);
  int r = connect(c, sa(addr), len());
  // On loopback, connect may complete before returning (r == 0). In that case the select step is
  // skipped.
  if (r == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);  // never WSAEINPROGRESS
    fd_set w;
    FD_ZERO(&w);
    FD_SET(c, &w);
    timeval t{2, 0};
    EXPECT_EQ(select(0, nullptr, &w, nullptr, &t), 1);
    EXPECT_TRUE(FD_ISSET(c, &w));
  }
  WSASetLastError(kSeed);
  // Either branch leaves c connected, so a second connect reports WSAEISCONN.
  EXPECT_EQ(connect(c, sa(addr), len()), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);

  // A readable listener means a connection waits in its backlog, so the non-blocking accept below
  // succeeds.
  ASSERT_TRUE(readable(l));
  SOCKET s = own(accept(l, nullptr, nullptr));
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  char buf[8];
  // The accepted socket inherits the listener's mode.
  WSASetLastError(kSeed);
  // The accepted socket is non-blocking, so a receive with nothing queued fails at once instead of
  // hanging the test.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  // Preset to 99 so that the 0 check proves ioctlsocket wrote the value.
  u_long avail = 99;
  EXPECT_EQ(ioctlsocket(s, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 0u);

  EXPECT_EQ(send(c, "12345", 5, 0), 5);
  ASSERT_TRUE(readable(s));
  EXPECT_EQ(ioctlsocket(s, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 5u);
  u_long out = 0;
  // With WSAIoctl, the FIONREAD count comes through the output buffer, and n reports how many
  // bytes were written there.
  ASSERT_EQ(WSAIoctl(s, (DWORD)FIONREAD, nullptr, 0, &out, sizeof out, &n, nullptr, nullptr), 0);
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(n, sizeof out);

  // Back to blocking: a receive timeout ends the wait.
  u_long off = 0;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
  // Back in blocking mode, the 5 queued bytes are returned without waiting.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 5);
  DWORD timeout_ms = 100;
  // SO_RCVTIMEO takes a DWORD of milliseconds. The next recv has nothing to read, so it fails with
  // WSAETIMEDOUT after about 100 ms.
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (char *)&timeout_ms, sizeof timeout_ms), 0);
  WSASetLastError(kSeed);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST_P(WinsockIo, ScatterGatherAndWaitAll) {
  SOCKET c, s;
  connected(&c, &s);
  char a[] = "ab", b[] = "cde", d[] = "f";
  // WSABUF is {len, buf}. The lengths leave out the string terminators, so 2 + 3 + 1 = 6 bytes go
  // out as one stream "abcdef".
  WSABUF out[3] = {{2, a}, {3, b}, {1, d}};
  DWORD sent = 0;
  ASSERT_EQ(WSASend(c, out, 3, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, 6u);

  char x[4] = {}, y[4] = {};
  WSABUF in[2] = {{4, x}, {4, y}};
  DWORD got = 0, flags = 0;
  // MSG_WAITALL: one call returns all six bytes even if they came in pieces.
  flags = MSG_WAITALL;
  // This cuts the total capacity to 4 + 2 = 6, the exact amount sent. MSG_WAITALL returns only
  // when every buffer is full, so a capacity of 8 would wait for 2 bytes that never come. x
  // receives "abcd" and y receives "ef".
  in[1].len = 2;
  ASSERT_EQ(WSARecv(s, in, 2, &got, &flags, nullptr, nullptr), 0);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(text(x, 4) + text(y, 2), "abcdef");

  DWORD n = 0;
  // check_rows seeds the last error before each call and compares both the result and the error.
  // The rows pass a null byte-count pointer, a null flags pointer, and a 4-byte buffer whose
  // pointer is null.
  kt::test::check_rows({
      {"WSASend without a count", [&] { return (long long)WSASend(c, out, 3, nullptr, 0, nullptr, nullptr); },
       SOCKET_ERROR, WSAEFAULT},
      {"WSARecv without flags", [&] { return (long long)WSARecv(s, in, 2, &n, nullptr, nullptr, nullptr); },
       SOCKET_ERROR, WSAEFAULT},
      {"WSASend with a null buffer", [&] {
         WSABUF bad{4, nullptr};
         return (long long)WSASend(c, &bad, 1, &n, 0, nullptr, nullptr);
       }, SOCKET_ERROR, WSAEFAULT},
  });
}

TEST_P(WinsockIo, LargeBlockingTransferArrivesWhole) {
  SOCKET c, s;
  connected(&c, &s);
  int small = 65536;
  // A 64 KiB send buffer forces the 8 MiB (8 << 20 = 8388608 bytes) transfer through many refills.
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_SNDBUF, (char *)&small, sizeof small), 0);
  std::vector<char> data(8 << 20);
  // Each byte is bits 24 to 31 of i times a large odd constant (i = 0 gives 0, i = 1 gives 158).
  // The pattern does not repeat at short strides, so a chunk delivered out of place fails the
  // final comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 24);
  int sent = 0;
  // A blocking send returns only once every byte is queued, however small
  // the buffers.
  std::thread sender([&] { sent = send(c, data.data(), (int)data.size(), 0); });
  std::vector<char> got(data.size());
  DWORD n = 0, flags = MSG_WAITALL;
  // Two 4 MiB halves. MSG_WAITALL keeps WSARecv waiting until both halves are full.
  WSABUF halves[2] = {{(ULONG)got.size() / 2, got.data()},
                      {(ULONG)got.size() / 2, got.data() + got.size() / 2}};
  EXPECT_EQ(WSARecv(s, halves, 2, &n, &flags, nullptr, nullptr), 0) << WSAGetLastError();
  // Joined before sent is read, so the thread's write is visible.
  sender.join();
  EXPECT_EQ(sent, (int)data.size());
  EXPECT_EQ(n, (DWORD)data.size());
  EXPECT_TRUE(got == data);
}

TEST_P(WinsockIo, WSAConnectCarriesNoData) {
  SOCKET l = listener();
  SOCKADDR_STORAGE laddr = kt::test::name_of(l);
  SOCKET c = make(af(), SOCK_STREAM);
  char data[4] = "abc";
  WSABUF caller{3, data}, callee{4, data};
  QOS qos{};
  // The first two rows must fail and leave c unconnected, so the third, plain row can connect.
  // That row must return 0 and leave the seeded error untouched.
  kt::test::check_rows({
      {"connect data", [&] { return (long long)WSAConnect(c, sa(laddr), len(), &caller, nullptr, nullptr, nullptr); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"quality of service", [&] { return (long long)WSAConnect(c, sa(laddr), len(), nullptr, nullptr, &qos, nullptr); },
       SOCKET_ERROR, WSAEOPNOTSUPP},
      {"plain", [&] { return (long long)WSAConnect(c, sa(laddr), len(), nullptr, &callee, nullptr, nullptr); },
       0, kSeed},
  });
  // With no connect data to return, WSAConnect sets the callee buffer's length to 0, down from 4.
  EXPECT_EQ(callee.len, 0u);
}

TEST_P(WinsockIo, OutOfBandData) {
  SOCKET c, s;
  connected(&c, &s);
  ASSERT_EQ(send(c, "ab", 2, 0), 2);
  // MSG_OOB marks the single byte "!" as urgent data, queued behind "ab".
  ASSERT_EQ(send(c, "!", 1, MSG_OOB), 1);
  WSAPOLLFD p{s, POLLRDBAND, 0};
  ASSERT_EQ(WSAPoll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLRDBAND);
  fd_set e;
  FD_ZERO(&e);
  FD_SET(s, &e);
  timeval t{0, 0};
  // A zero timeout makes select poll once. Pending urgent data shows in the except set.
  EXPECT_EQ(select(0, nullptr, nullptr, &e, &t), 1);
  u_long at_mark = 99;
  ASSERT_EQ(ioctlsocket(s, SIOCATMARK, &at_mark), 0);
  // SIOCATMARK reports TRUE only once no urgent data is left to read; after the MSG_OOB read below
  // it turns TRUE.
  EXPECT_EQ(at_mark, (u_long)FALSE);  // urgent data waits
  char buf[8];
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_OOB), 1);
  EXPECT_EQ(buf[0], '!');
  ASSERT_EQ(ioctlsocket(s, SIOCATMARK, &at_mark), 0);
  EXPECT_EQ(at_mark, (u_long)TRUE);
  // The urgent byte is not inline, so a normal receive returns just "ab".
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);
  EXPECT_EQ(text(buf, 2), "ab");
  // No urgent data left: a non-blocking MSG_OOB receive would block.
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  WSASetLastError(kSeed);
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_OOB), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_P(WinsockIo, Datagrams) {
  SOCKET a = bound_udp();
  SOCKET b = bound_udp();
  SOCKADDR_STORAGE bname = kt::test::name_of(b);
  SOCKADDR_STORAGE aname = kt::test::name_of(a);
  ASSERT_EQ(sendto(a, "datagram", 8, 0, sa(bname), len()), 8);
  ASSERT_TRUE(readable(b));

  // A short buffer gets the head of the datagram and WSAEMSGSIZE; the rest is gone.
  char buf[32] = {};
  SOCKADDR_STORAGE from{};
  int from_len = (int)sizeof from;
  WSASetLastError(kSeed);
  // The 8-byte datagram meets a 4-byte buffer. The call fails with WSAEMSGSIZE but still fills the
  // buffer with "data" and fills in the source address.
  EXPECT_EQ(recvfrom(b, buf, 4, 0, (sockaddr *)&from, &from_len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(text(buf, 4), "data");
  EXPECT_EQ(from_len, len());
  EXPECT_EQ(kt::test::port_of(from), kt::test::port_of(aname));
  WSAPOLLFD p{b, POLLRDNORM, 0};
  // A zero-timeout poll finds nothing: the truncated tail was discarded, not left queued.
  EXPECT_EQ(WSAPoll(&p, 1, 0), 0);

  // Gather on send, scatter on receive, one datagram each.
  char h[] = "head", t[] = "tail";
  WSABUF out[2] = {{4, h}, {4, t}};
  DWORD n = 0, flags = 0;
  // WSASendTo gathers the two 4-byte buffers into one 8-byte datagram.
  ASSERT_EQ(WSASendTo(a, out, 2, &n, 0, sa(bname), len(), nullptr, nullptr), 0);
  EXPECT_EQ(n, 8u);
  ASSERT_TRUE(readable(b));
  char x[3], y[10];
  // Capacity 3 + 10 = 13 is at least 8, so nothing is cut off. x receives "hea" and y receives
  // "dtail" (5 bytes).
  WSABUF in[2] = {{3, x}, {10, y}};
  from_len = (int)sizeof from;
  ASSERT_EQ(WSARecvFrom(b, in, 2, &n, &flags, (sockaddr *)&from, &from_len, nullptr, nullptr), 0);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(text(x, 3) + text(y, 5), "headtail");

  // A too-short source buffer is refused before anything is read.
  int short_len = 8;
  ASSERT_EQ(sendto(a, "x", 1, 0, sa(bname), len()), 1);
  ASSERT_TRUE(readable(b));
  WSASetLastError(kSeed);
  EXPECT_EQ(recvfrom(b, buf, sizeof buf, 0, (sockaddr *)&from, &short_len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(recv(b, buf, sizeof buf, 0), 1);

  // Connected datagram sockets use send/recv; the zero address dissolves it.
  ASSERT_EQ(connect(a, sa(bname), len()), 0);
  ASSERT_EQ(send(a, "c", 1, 0), 1);
  ASSERT_TRUE(readable(b));
  EXPECT_EQ(recv(b, buf, sizeof buf, 0), 1);
  // An all-zero address carrying only the family disconnects the socket, so getpeername then
  // reports WSAENOTCONN.
  SOCKADDR_STORAGE zero{};
  zero.ss_family = (ADDRESS_FAMILY)af();
  ASSERT_EQ(connect(a, sa(zero), len()), 0);
  int plen = (int)sizeof from;
  WSASetLastError(kSeed);
  EXPECT_EQ(getpeername(a, (sockaddr *)&from, &plen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
}

TEST_P(WinsockIo, ReadinessWithSelectAndPoll) {
  SOCKET c, s, l;
  connected(&c, &s, &l);
  SOCKET fresh = make(af(), SOCK_STREAM);
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(s, &r);
  FD_SET(l, &r);
  FD_SET(c, &w);
  FD_SET(fresh, &w);
  // A zero timeval makes select return at once.
  timeval zero{0, 0};
  // Nothing to read yet; the connected client can write, an unconnected
  // socket cannot.
  EXPECT_EQ(select(0, &r, &w, nullptr, &zero), 1);
  EXPECT_EQ(r.fd_count, 0u);
  EXPECT_TRUE(FD_ISSET(c, &w));
  EXPECT_FALSE(FD_ISSET(fresh, &w));

  ASSERT_EQ(send(c, "x", 1, 0), 1);
  // The sets are rebuilt because the previous select changed them.
  FD_ZERO(&r);
  FD_SET(s, &r);
  FD_SET(l, &r);
  timeval second{1, 0};
  EXPECT_EQ(select(0, &r, nullptr, nullptr, &second), 1);
  EXPECT_TRUE(FD_ISSET(s, &r));
  // The only connection was already accepted by connected(), so the listener has nothing pending.
  EXPECT_FALSE(FD_ISSET(l, &r));

  SOCKET closed = make(af(), SOCK_STREAM);
  ASSERT_EQ(closesocket(closed), 0);
  // The handle value is stale after closesocket. forget keeps teardown from closing it again.
  forget(closed);
  WSAPOLLFD p[3] = {{s, POLLRDNORM | POLLWRNORM, 0}, {l, POLLRDNORM, 0}, {closed, POLLRDNORM, 0}};
  // The count is the number of entries with nonzero revents: s (read and write) and the stale
  // handle (POLLNVAL). The listener has none.
  EXPECT_EQ(WSAPoll(p, 3, 0), 2);
  EXPECT_EQ(p[0].revents, POLLRDNORM | POLLWRNORM);
  EXPECT_EQ(p[1].revents, 0);
  EXPECT_EQ(p[2].revents, POLLNVAL);

  // An abortive close by the peer: readable, then WSAECONNRESET.
  char buf[4];
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 1);
  // LINGER {on, 0 seconds} makes closesocket abortive: the peer is reset instead of receiving end
  // of stream.
  LINGER abort{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, (char *)&abort, sizeof abort), 0);
  ASSERT_EQ(closesocket(s), 0);
  forget(s);
  ASSERT_TRUE(readable(c));
  WSASetLastError(kSeed);
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  WSASetLastError(kSeed);
  EXPECT_EQ(send(c, "y", 1, 0), SOCKET_ERROR);  // and no SIGPIPE
  // Either error is accepted for a send after the reset.
  EXPECT_TRUE(WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNABORTED)
      << WSAGetLastError();
}

// --- WSAAccept's condition function -------------------------------------------

namespace {

// Shared with the condition callback through WSAAccept's DWORD_PTR argument. verdict is what the
// callback returns. The other fields record its latest call.
struct ConditionLog {
  int verdict = CF_ACCEPT;
  int calls = 0;
  SOCKADDR_STORAGE caller{};
  ULONG caller_len = 0;
  ULONG callee_len = 0;
};

// caller_id points at the connecting peer's address and callee_id at the local one. data is the
// ConditionLog pointer passed to WSAAccept. The callback copies caller_id->len bytes of the
// caller's address.
int CALLBACK condition(LPWSABUF caller_id, LPWSABUF, LPQOS, LPQOS, LPWSABUF callee_id, LPWSABUF,
                       GROUP *, DWORD_PTR data) {
  auto *log = reinterpret_cast<ConditionLog *>(data);
  log->calls++;
  log->caller_len = caller_id->len;
  log->callee_len = callee_id->len;
  std::memcpy(&log->caller, caller_id->buf, caller_id->len);
  return log->verdict;
}

}  // namespace

TEST_P(WinsockIo, WSAAcceptCondition) {
  SOCKET l = listener();
  SOCKADDR_STORAGE laddr = kt::test::name_of(l);
  ConditionLog log;

  SOCKET c1 = make(af(), SOCK_STREAM);
  ASSERT_EQ(connect(c1, sa(laddr), len()), 0);
  // WSAAccept runs the condition once before creating the socket. The accepted socket is owned, so
  // teardown closes it.
  SOCKET s1 = own(WSAAccept(l, nullptr, nullptr, condition, (DWORD_PTR)&log));
  ASSERT_NE(s1, INVALID_SOCKET) << WSAGetLastError();
  EXPECT_EQ(log.calls, 1);
  // Both identity buffers carry one address of the family's size.
  EXPECT_EQ(log.caller_len, (ULONG)len());
  EXPECT_EQ(log.callee_len, (ULONG)len());
  SOCKADDR_STORAGE c1name = kt::test::name_of(c1);
  EXPECT_EQ(std::memcmp(&log.caller, &c1name, (size_t)len()), 0);

  // CF_REJECT: refused, and the client sees the connection dropped.
  log.verdict = CF_REJECT;
  SOCKET c2 = make(af(), SOCK_STREAM);
  ASSERT_EQ(connect(c2, sa(laddr), len()), 0);
  WSASetLastError(kSeed);
  // A rejected connection makes WSAAccept fail with WSAECONNREFUSED and resets that connection.
  // The client sees the reset as readable, followed by WSAECONNRESET.
  EXPECT_EQ(WSAAccept(l, nullptr, nullptr, condition, (DWORD_PTR)&log), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  ASSERT_TRUE(readable(c2));
  char buf[4];
  WSASetLastError(kSeed);
  EXPECT_EQ(recv(c2, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  // CF_DEFER: the same connection comes back on the next accept.
  log.verdict = CF_DEFER;
  SOCKET c3 = make(af(), SOCK_STREAM);
  ASSERT_EQ(connect(c3, sa(laddr), len()), 0);
  WSASetLastError(kSeed);
  // CF_DEFER fails with WSATRY_AGAIN but leaves the connection in the backlog.
  EXPECT_EQ(WSAAccept(l, nullptr, nullptr, condition, (DWORD_PTR)&log), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSATRY_AGAIN);
  log.verdict = CF_ACCEPT;
  SOCKADDR_STORAGE peer{};
  int peer_len = (int)sizeof peer;
  SOCKET s3 = own(WSAAccept(l, (sockaddr *)&peer, &peer_len, condition, (DWORD_PTR)&log));
  ASSERT_NE(s3, INVALID_SOCKET) << WSAGetLastError();
  SOCKADDR_STORAGE c3name = kt::test::name_of(c3);
  // Comparing against c3's own name shows that the deferred connection, not some other one, was
  // accepted. The one-byte exchange then proves the pair works.
  EXPECT_EQ(std::memcmp(&peer, &c3name, (size_t)len()), 0);
  ASSERT_EQ(send(c3, "z", 1, 0), 1);
  EXPECT_EQ(recv(s3, buf, sizeof buf, 0), 1);
}

// --- Closing under a blocked call ---------------------------------------------

namespace {

// Waits until the thread with this kernel id sleeps (blocked in a call), so
// that a close really lands under a waiting call even on a loaded machine.
void wait_blocked(DWORD tid) {
  // The loop makes at most 2000 tries, 1 ms apart. Each reads the thread's /proc stat line; the
  // state letter sits two characters after the last ')', since the command name in parentheses may
  // itself contain ')'. 'S' means sleeping. If the file cannot be read, the line is empty, no ')'
  // is found, and the loop runs on to its limit.
  for (int i = 0; i < 2000; i++) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // These 20 ms run even when the loop gave up, so the caller always goes on after roughly 2
  // seconds at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs `blocked` on a thread, closes `s` once it is waiting, and checks that
// the blocked call came back with SOCKET_ERROR/WSAEINTR.
void close_under(SOCKET s, std::function<long long()> blocked, long long failure) {
  // tid is published by the worker thread. The main thread spins until it is nonzero, so it knows
  // which thread to watch.
  std::atomic<DWORD> tid{0};
  std::atomic<bool> returned{false};
  // result and error are plain variables: written on the worker thread and read only after join,
  // which orders the accesses.
  long long result = 0;
  int error = 0;
  std::thread t([&] {
    // The last error is per thread, so it is seeded on the worker thread that makes the call.
    WSASetLastError(kSeed);
    tid = GetCurrentThreadId();
    result = blocked();
    error = WSAGetLastError();
    returned = true;
  });
  while (!tid.load()) std::this_thread::yield();
  wait_blocked(tid.load());
  // Had the call already returned, the close would not happen under a blocked call, and the
  // WSAEINTR check would mean nothing.
  EXPECT_FALSE(returned.load());
  WSASetLastError(kSeed);
  EXPECT_EQ(closesocket(s), 0);
  t.join();
  EXPECT_EQ(result, failure);
  EXPECT_EQ(error, WSAEINTR);
  // The handle is gone.
  char c;
  WSASetLastError(kSeed);
  // Once closed, the handle value no longer names a socket, so recv reports WSAENOTSOCK.
  EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace

TEST_P(WinsockIo, CloseWakesBlockedCalls) {
  {
    SCOPED_TRACE("recv");
    SOCKET c, s;
    connected(&c, &s);
    // close_under closes the socket itself, so forget keeps teardown from closing the handle
    // again. The lambdas take the handle by value.
    forget(s);
    close_under(s, [s] {
      char buf[8];
      return (long long)recv(s, buf, sizeof buf, 0);
    }, SOCKET_ERROR);
  }
  {
    SCOPED_TRACE("accept");
    SOCKET l = listener();
    forget(l);
    close_under(l, [l] { return (long long)accept(l, nullptr, nullptr); }, (long long)INVALID_SOCKET);
  }
  {
    SCOPED_TRACE("select");
    SOCKET l = listener();
    forget(l);
    close_under(l, [l] {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(l, &r);
      // A null timeout makes select wait with no limit, so only the close can end it.
      return (long long)select(0, &r, nullptr, nullptr, nullptr);
    }, SOCKET_ERROR);
  }
  {
    SCOPED_TRACE("recvfrom");
    SOCKET u = bound_udp();
    forget(u);
    close_under(u, [u] {
      char buf[8];
      return (long long)recvfrom(u, buf, sizeof buf, 0, nullptr, nullptr);
    }, SOCKET_ERROR);
  }
}

TEST_P(WinsockIo, ManyThreadsCloseAndReopen) {
  // Threads block in recv on sockets that the main thread closes while new
  // sockets are made: every blocked call must end with WSAEINTR, never with
  // data or an error from a socket that took over its number.
  for (int round = 0; round < 20; round++) {
    SOCKET c, s;
    connected(&c, &s);
    forget(s);
    std::atomic<int> interrupted{0};
    std::atomic<DWORD> tids[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&, s, i] {
        char buf[4];
        tids[i] = GetCurrentThreadId();
        if (recv(s, buf, sizeof buf, 0) == SOCKET_ERROR && WSAGetLastError() == WSAEINTR)
          interrupted++;
      });
    // Waits for each thread in turn to publish its id and go to sleep, so all four are blocked
    // before the close.
    for (auto &tid : tids) {
      while (!tid.load()) std::this_thread::yield();
      wait_blocked(tid.load());
    }
    ASSERT_EQ(closesocket(s), 0);
    // Made after the close but before the threads finish. A recv that carried on with the old
    // handle value would meet this new socket and return something other than WSAEINTR.
    SOCKET fresh = make(af(), SOCK_STREAM);  // likely reuses the number
    for (auto &t : threads) t.join();
    EXPECT_EQ(interrupted.load(), 4);
    // Each round's client and fresh socket are closed here and forgotten, so they do not pile up
    // until teardown.
    closesocket(fresh);
    forget(fresh);
    closesocket(c);
    forget(c);
  }
}
