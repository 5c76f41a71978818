/* Applications written only against the library's exports, talking to each
 * other through the real agent: a client and a server in one process, each
 * socket call made through a kt_api_ entry point, the way an injector routes
 * an application's calls.  What each side sees is what the agent decides. */
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "didodozovi/didodozovi.h"
#include "injector.h"
#include "test-agent.h"

namespace {

// Lets one buffer be passed as a generic sockaddr and read back as the IPv4 or IPv6 form; its size
// is that of the largest member, so it can receive either family's address.
union Addr {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
};

// Builds the loopback address for af with the port in network order; any af other than AF_INET is
// treated as IPv6, where setting only the last byte of a zeroed address gives ::1.
Addr loopback(int af, unsigned short port)
{
  Addr a;
  std::memset(&a, 0, sizeof a);
  if (af == AF_INET) {
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
    a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_port = htons(port);
    a.in6.sin6_addr.s6_addr[15] = 1;
  }
  return a;
}

// Returns the size of the family's own struct, not of the union, so each call is given the exact
// length for that family.
int addr_len(int af)
{
  return af == AF_INET ? (int)sizeof(sockaddr_in) : (int)sizeof(sockaddr_in6);
}

// Reads the port from whichever member the family selects, treating anything but AF_INET as IPv6,
// and returns it in host order.
unsigned short port_of(const Addr &a)
{
  return ntohs(a.sa.sa_family == AF_INET ? a.in.sin_port : a.in6.sin6_port);
}

bool is_loopback(const Addr &a)
{
  if (a.sa.sa_family == AF_INET)
    return a.in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.sa.sa_family == AF_INET6 && std::memcmp(a.in6.sin6_addr.s6_addr, one, 16) == 0;
}

// Equal only when family, port and address bytes all match; other IPv6 fields such as scope and
// flow info are not compared.
bool same(const Addr &a, const Addr &b)
{
  return a.sa.sa_family == b.sa.sa_family && port_of(a) == port_of(b) &&
         (a.sa.sa_family == AF_INET
              ? a.in.sin_addr.s_addr == b.in.sin_addr.s_addr
              : std::memcmp(a.in6.sin6_addr.s6_addr, b.in6.sin6_addr.s6_addr, 16) == 0);
}

SOCKET app_socket(int af, int type)
{
  return kt_api_WSASocketW(af, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                           0);
}

// Loops because one send may take fewer bytes than asked; each call is capped at 1 MiB so the
// length fits the int argument. Returns false on the first error or zero-byte send.
bool send_all(SOCKET s, const char *p, size_t n)
{
  while (n > 0) {
    int sent = kt_api_send(s, p, (int)std::min<size_t>(n, 1 << 20), 0);
    if (sent <= 0)
      return false;
    p += sent;
    n -= (size_t)sent;
  }
  return true;
}

// Loops like send_all; a zero return, the peer having closed, before all n bytes arrive counts as
// failure.
bool recv_all(SOCKET s, char *p, size_t n)
{
  while (n > 0) {
    int got = kt_api_recv(s, p, (int)std::min<size_t>(n, 1 << 20), 0);
    if (got <= 0)
      return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

// The same (n, salt) always yields the same bytes, so an echo can be compared byte for byte; each
// byte is taken from bit 16 upward of a linear congruential state seeded from salt.
std::string pattern(size_t n, unsigned salt)
{
  std::string s(n, '\0');
  unsigned x = salt * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 16);
  }
  return s;
}

/* Echoes every connection the listening socket accepts until told to stop
 * (by one last connection after `stop`). */
class EchoServer {
public:
  EchoServer(SOCKET listener) : listener_(listener)
  {
    // The accept loop starts at construction, so the listener must already be listening.
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() { join(); }
  // The accept thread is joined before the connection threads because only it appends to conns_;
  // each connection thread ends only when its client closes, so every client must be closed first
  // or this blocks.
  void join()
  {
    if (thread_.joinable())
      thread_.join();
    for (std::thread &t : conns_)
      t.join();
    conns_.clear();
  }
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  // Written by the accept thread, for the first accepted connection only.
  Addr first_peer{};

private:
  void run()
  {
    for (;;) {
      Addr peer;
      int len = sizeof peer;
      // Blocks until a client connects; a failed accept ends the loop.
      SOCKET s = kt_api_WSAAccept(listener_, &peer.sa, &len, nullptr, 0);
      if (s == INVALID_SOCKET)
        return;
      if (accepted++ == 0)
        first_peer = peer;
      // Checked after the accept, so the extra connection made by stop_server is what wakes the
      // loop; that connection is closed and never echoed.
      if (stop) {
        kt_api_close_socket(s);
        return;
      }
      // One thread per connection echoes each chunk it receives until the client closes or a send
      // fails.
      conns_.emplace_back([s] {
        std::vector<char> buf(65536);
        int n;
        while ((n = kt_api_recv(s, buf.data(), (int)buf.size(), 0)) > 0)
          if (!send_all(s, buf.data(), (size_t)n))
            break;
        kt_api_close_socket(s);
      });
    }
  }
  SOCKET listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

class ThroughAgent : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override
  {
    std::string error;
    agent_ = KtTestAgent::start(&error);
    ASSERT_TRUE(agent_ != nullptr) << error;
    injector_ = KtInjector::linked();
    ASSERT_TRUE(injector_->fill_slots(&error)) << error;
    ASSERT_TRUE(injector_->start());
    // Set only after every step succeeded, so an assertion that returns early does not make
    // TearDown stop an injector that never started.
    started_ = true;
  }
  void TearDown() override
  {
    // The injector is stopped before the agent is released.
    if (started_)
      injector_->stop();
    agent_.reset();
  }

  /* A managed listening socket on loopback:port, as the application asks. */
  static SOCKET listen_on(int af, unsigned short port)
  {
    SOCKET s = app_socket(af, SOCK_STREAM);
    Addr a = loopback(af, port);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_EQ(kt_api_bind(s, &a.sa, addr_len(af)), 0) << WSAGetLastError();
    EXPECT_EQ(kt_api_listen(s, 64), 0) << WSAGetLastError();
    return s;
  }

  static void stop_server(int af, unsigned short port, SOCKET listener, EchoServer &server)
  {
    // Setting stop and then connecting once more unblocks the accept loop; join then waits for
    // every echo thread, so the test's clients must already be closed. The listener is closed
    // last.
    server.stop = true;
    SOCKET c = app_socket(af, SOCK_STREAM);
    Addr a = loopback(af, port);
    kt_api_connect(c, &a.sa, addr_len(af));
    server.join();
    kt_api_close_socket(c);
    kt_api_close_socket(listener);
  }

  std::unique_ptr<KtTestAgent> agent_;
  std::unique_ptr<KtInjector> injector_;
  bool started_ = false;
};

TEST_P(ThroughAgent, StreamEchoWithTheAgentsAddresses)
{
  const int af = GetParam();
  const unsigned short port = 47201;
  SOCKET listener = listen_on(af, port);
  EchoServer server(listener);

  SOCKET c = app_socket(af, SOCK_STREAM);
  ASSERT_NE(c, INVALID_SOCKET);
  Addr target = loopback(af, port);
  ASSERT_EQ(kt_api_connect(c, &target.sa, addr_len(af)), 0) << WSAGetLastError();

  std::string out = pattern(1 << 20, 7), in(out.size(), '\0');
  // Writing from a second thread while this one reads keeps both directions moving; sending the
  // whole 1 MiB before reading could stall once the echoed data fills the socket buffers.
  std::thread writer([&] { EXPECT_TRUE(send_all(c, out.data(), out.size())); });
  ASSERT_TRUE(recv_all(c, in.data(), in.size()));
  writer.join();
  EXPECT_TRUE(in == out) << "the echo differs";

  /* The client sees the server's address as its peer, and as its own the
   * agent's outbound address, which is what the server sees as its peer. */
  Addr peer, self;
  int len = sizeof peer;
  ASSERT_EQ(kt_api_getpeername(c, &peer.sa, &len), 0) << WSAGetLastError();
  EXPECT_EQ(len, addr_len(af));
  EXPECT_TRUE(same(peer, target));
  len = sizeof self;
  ASSERT_EQ(kt_api_getsockname(c, &self.sa, &len), 0) << WSAGetLastError();
  EXPECT_EQ(self.sa.sa_family, af);
  EXPECT_TRUE(is_loopback(self));
  EXPECT_NE(port_of(self), 0);
  EXPECT_TRUE(same(server.first_peer, self)) << "the server's peer is the agent's outbound socket";

  kt_api_close_socket(c);
  stop_server(af, port, listener, server);
}

TEST_P(ThroughAgent, ManyConnectionsFromManyThreadsStayByteExact)
{
  const int af = GetParam();
  const unsigned short port = 47202;
  SOCKET listener = listen_on(af, port);
  EchoServer server(listener);

  // 8 threads × 25 connections gives 200 echoes, and good must reach 200.
  constexpr int threads = 8, per_thread = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; t++)
    clients.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        SOCKET c = app_socket(af, SOCK_STREAM);
        Addr target = loopback(af, port);
        if (kt_api_connect(c, &target.sa, addr_len(af)) != 0) {
          ADD_FAILURE() << "connect " << WSAGetLastError();
          kt_api_close_socket(c);
          continue;
        }
        // Each connection gets its own length and salt: thread 2, connection 3 sends 16384 + 53 =
        // 16437 bytes with salt 2003.
        std::string out = pattern(16384 + (size_t)(t * per_thread + i), (unsigned)(t * 1000 + i));
        std::string in(out.size(), '\0');
        if (send_all(c, out.data(), out.size()) && recv_all(c, in.data(), in.size()) && in == out)
          good++;
        kt_api_close_socket(c);
      }
    });
  for (std::thread &t : clients)
    t.join();
  EXPECT_EQ(good.load(), threads * per_thread);
  stop_server(af, port, listener, server);
}

/* 10,000 datagrams of mixed sizes, each echoed before the next goes out: none
 * lost, corrupted or reordered, and each answer names the server. */
TEST_P(ThroughAgent, DatagramEchoOfTenThousandMixedSizes)
{
  const int af = GetParam();
  const unsigned short port = 47203;
  SOCKET server = app_socket(af, SOCK_DGRAM);
  Addr where = loopback(af, port);
  ASSERT_EQ(kt_api_bind(server, &where.sa, addr_len(af)), 0) << WSAGetLastError();
  std::thread echo([server] {
    std::vector<char> buf(65536);
    for (;;) {
      Addr from;
      int len = sizeof from;
      // A negative result or the 4-byte "stop" ends the thread; zero-length datagrams are echoed
      // like any other.
      int n = kt_api_recvfrom(server, buf.data(), (int)buf.size(), 0, &from.sa, &len);
      if (n < 0 || (n == 4 && std::memcmp(buf.data(), "stop", 4) == 0))
        return;
      if (kt_api_sendto(server, buf.data(), n, 0, &from.sa, len) != n)
        return;
    }
  });

  SOCKET c = app_socket(af, SOCK_DGRAM);
  std::vector<char> in(65536);
  int good = 0;
  for (int i = 0; i < 10000; i++) {
    // Sizes run over 0..1472, e.g. i = 1 gives 7919 mod 1473 = 554; every 97th datagram is instead
    // 8192 plus i mod 5000 bytes, so i = 0 sends 8192 and i = 97 sends 8289. Multiples of 1473,
    // such as i = 1473, send an empty datagram.
    size_t size = (size_t)((i * 7919) % 1473);
    if (i % 97 == 0)
      size = 8192 + (size_t)(i % 5000);
    std::string out = pattern(size, (unsigned)i);
    // A generated 4-byte payload reading "stop" would end the echo thread early, so its first byte
    // is changed.
    if (size == 4 && out == "stop")
      out[0] = 'S';
    ASSERT_EQ(kt_api_sendto(c, out.data(), (int)out.size(), 0, &where.sa, addr_len(af)),
              (int)out.size())
        << "datagram " << i << ": " << WSAGetLastError();
    Addr from;
    int len = sizeof from;
    // Each reply is read before the next send, so a reply paired with the wrong datagram shows up
    // as a length or content mismatch.
    int n = kt_api_recvfrom(c, in.data(), (int)in.size(), 0, &from.sa, &len);
    ASSERT_EQ(n, (int)out.size()) << "datagram " << i << ": " << WSAGetLastError();
    ASSERT_TRUE(same(from, where)) << "datagram " << i;
    good += std::memcmp(in.data(), out.data(), out.size()) == 0;
  }
  EXPECT_EQ(good, 10000);
  // The "stop" datagram ends the echo thread, so the join can return.
  kt_api_sendto(c, "stop", 4, 0, &where.sa, addr_len(af));
  echo.join();
  kt_api_close_socket(c);
  kt_api_close_socket(server);
}

// The name generator labels each instantiation IPv4 or IPv6 in the test names instead of an index.
INSTANTIATE_TEST_SUITE_P(Families, ThroughAgent, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int> &family) {
                           return family.param == AF_INET ? "IPv4" : "IPv6";
                         });

} // namespace
