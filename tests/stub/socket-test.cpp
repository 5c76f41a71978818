/* Managed sockets end to end: the library's entry points against the real
 * agent, with real peers on loopback. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control-message.h"
#include "common/inetaddr.h"
#include "common/log.h"
#include "didodozovi/didodozovi.h"
#include "stub/ccb.h"
#include "stub/stub-util.h"
#include "test-agent.h"

namespace {

using namespace std::chrono_literals;

// Builds a loopback address of family af; the port is given in host order and stored in network
// order, so loopback(AF_INET, 0) asks the system to pick a port at bind.
KtInetaddr loopback(int af, u_short port_host)
{
  KtInetaddr a;
  kt_stub_loopback(&a, af, g_htons(port_host));
  return a;
}

// The length to pass with a, as the library reports it for the address's family; the tests pass 16
// for IPv4 elsewhere.
int addr_len(const KtInetaddr &a)
{
  return kt_inetaddr_get_length(&a);
}

// Formats an address as text plus ":" and the port in host order for failure messages; a null
// string from the library prints as "?" and is still freed.
std::string text(const KtInetaddr &a)
{
  gchar *t = kt_inetaddr_to_string(&a);
  std::string s = t != nullptr ? t : "?";
  g_free(t);
  return s + ":" + std::to_string(g_ntohs(kt_inetaddr_get_port(&a)));
}

/* A peer on loopback that echoes every connection, built on the system's
 * sockets (never the library's). */
class EchoServer {
public:
  // Binds to loopback port 0 and reads the chosen address back into addr, so each server gets a
  // fresh port before the accept thread starts.
  explicit EchoServer(int af)
  {
    listener_ = socket(af, SOCK_STREAM, IPPROTO_TCP);
    KtInetaddr a = loopback(af, 0);
    EXPECT_EQ(bind(listener_, &a.sa, addr_len(a)), 0);
    EXPECT_EQ(listen(listener_, 64), 0);
    int len = sizeof addr;
    EXPECT_EQ(getsockname(listener_, &addr.sa, &len), 0);
    acceptor_ = std::thread([this] { run(); });
  }
  // Teardown order matters: closing the listener makes accept fail so run returns, and shutting
  // down each connection ends the workers' recv loops so their joins cannot hang; sockets are
  // closed only after every worker has stopped using them.
  ~EchoServer()
  {
    closesocket(listener_); /* wakes the blocked accept */
    acceptor_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (SOCKET c : conns_)
      shutdown(c, SD_BOTH);
    for (auto &t : workers_)
      t.join();
    for (SOCKET c : conns_)
      closesocket(c);
  }
  // Returns a copy of the client addresses seen so far, taken under the lock because the accept
  // thread appends to them.
  std::vector<KtInetaddr> peers()
  {
    std::lock_guard<std::mutex> g(lock_);
    return peers_;
  }

  // The server's bound loopback address, filled in by the constructor; tests connect to it.
  KtInetaddr addr{};

private:
  // Accepts until accept fails, which happens once the destructor closes the listener; each
  // connection's client address, socket and worker are recorded under the lock.
  void run()
  {
    for (;;) {
      KtInetaddr peer{};
      int len = sizeof peer;
      SOCKET c = accept(listener_, &peer.sa, &len);
      if (c == INVALID_SOCKET)
        return;
      std::lock_guard<std::mutex> g(lock_);
      peers_.push_back(peer);
      conns_.push_back(c);
      // Each worker echoes what it reads until the peer closes or an error occurs, stops if a send
      // is short, and then half-closes so the client sees end of stream.
      workers_.emplace_back([c] {
        char buf[16384];
        int n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0)
          if (send(c, buf, n, 0) != n)
            break;
        shutdown(c, SD_SEND);
      });
    }
  }

  // Listener socket, shared by the constructor, run and the destructor.
  SOCKET listener_;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<SOCKET> conns_;
  std::vector<std::thread> workers_;
  std::vector<KtInetaddr> peers_;
};

/* Sends all of data through the library and reads back as many bytes. */
bool round_trip(SOCKET s, const std::string &data)
{
  // Sends in chunks of at most 8192 bytes, e.g. 200000 bytes go out as 24 full chunks and one of
  // 3392; any send result of zero or less fails the trip.
  size_t off = 0;
  while (off < data.size()) {
    int n = kt_api_send(s, data.data() + off, (int)std::min<size_t>(data.size() - off, 8192), 0);
    if (n <= 0)
      return false;
    off += (size_t)n;
  }
  std::string back;
  char buf[8192];
  // Reads until as many bytes have come back as were sent; end of stream or an error before then
  // fails the trip, and the echoed bytes must match exactly.
  while (back.size() < data.size()) {
    int n = kt_api_recv(s, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    back.append(buf, (size_t)n);
  }
  return back == data;
}

// Deterministic test data: byte i is (i*131 + salt*7 + (i >> 8)) & 0xFF, so for salt 1, byte 0 is
// 7 and byte 1 is 138; the i >> 8 term makes each 256-byte block differ from the last, and the
// salt makes callers' data differ.
std::string pattern(size_t n, unsigned salt)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = (char)((i * 131 + salt * 7 + (i >> 8)) & 0xFF);
  return s;
}

// Creates a socket through the library's entry point, choosing TCP for stream sockets and UDP for
// any other type.
SOCKET app_socket(int af, int type = SOCK_STREAM)
{
  return kt_api_WSASocketW(af, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                           0);
}

// True when the library's registry has an entry for s; the lookup hands back a reference, which is
// dropped before returning.
bool managed(SOCKET s)
{
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb == nullptr)
    return false;
  kt_ref_count_unref(ccb);
  return true;
}

// Copies an address out of a recorded request's payload at the given byte offset; a payload too
// short for a whole address yields a zeroed one, so comparisons then fail instead of reading past
// the end.
KtInetaddr payload_addr(const KtTestRequest &r, size_t offset)
{
  KtInetaddr a{};
  if (r.payload.size() >= offset + sizeof a)
    std::memcpy(&a, r.payload.data() + offset, sizeof a);
  return a;
}

/* Waits until select reports the outcome of a non-blocking connect: true
 * when it connected, false when it failed (*error: its SO_ERROR). */
bool connect_outcome(SOCKET s, int *error)
{
  /* The real connect starts on the library's dispatching thread; until it
   * has, select has nothing to report, so ask again for a while. */
  fd_set wr, ex;
  // Polls with a 100 ms select and a 10 ms pause between empty rounds, for at most 5 seconds; one
  // socket is watched, so a reported outcome gives n == 1.
  int n = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (n == 0 && std::chrono::steady_clock::now() < deadline) {
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv{0, 100000};
    n = select(0, nullptr, &wr, &ex, &tv);
    if (n == 0)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(n, 1) << "the connect never completed";
  int err = 0;
  int len = sizeof err;
  // SO_ERROR is read from the real socket; the connect counts as made only if select marked the
  // socket writable and that error is 0.
  EXPECT_EQ(kt_rapi_getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&err, &len), 0);
  *error = err;
  return FD_ISSET(s, &wr) && err == 0;
}

class SocketTest : public ::testing::Test {
protected:
  // Each test gets its own log file and, unless with_agent() says otherwise, its own agent; the
  // environment and the agent are set up before kt_log_init and kt_stub_init so the library starts
  // with them in place.
  void SetUp() override
  {
    // The program name is what the SOCKET request carries; subclasses override program_name() to
    // vary it.
    g_set_prgname(program_name());
    gchar *path = nullptr;
    gint fd = g_file_open_tmp("kt-socket-test-XXXXXX.log", &path, nullptr);
    ASSERT_GE(fd, 0);
    g_close(fd, nullptr);
    log_path_ = path;
    g_free(path);
    // The log goes to log_path_, which log_text() reads back.
    g_setenv("KT_LOG_LEVEL", "info", TRUE);
    g_setenv("KT_STUB_LOG_FILE", log_path_.c_str(), TRUE);
    if (with_agent()) {
      std::string error;
      agent_ = KtTestAgent::start(&error);
      ASSERT_TRUE(agent_ != nullptr) << error;
    }
    kt_log_init();
    kt_stub_init(); /* the registry and the agent connection */
  }
  // Every test must close each managed socket it made, or the ccb count check fails; the library
  // is shut down before logging and before the agent is stopped, and KT_TEST_KEEP_LOG keeps the
  // log file and prints its path.
  void TearDown() override
  {
    EXPECT_EQ(kt_ccb_count(), 0) << "ccbs leaked";
    kt_stub_fini();
    kt_log_fini();
    agent_.reset();
    if (g_getenv("KT_TEST_KEEP_LOG") == nullptr)
      std::remove(log_path_.c_str());
    else
      std::fprintf(stderr, "log: %s\n", log_path_.c_str());
  }
  virtual const char *program_name() { return "socket-test"; }
  virtual bool with_agent() { return true; }

  std::string log_text()
  {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Null when with_agent() returns false or after a test resets it to take the agent away.
  std::unique_ptr<KtTestAgent> agent_;
  std::string log_path_;
};

/* ---- Connect ------------------------------------------------------------- */

class StreamConnect : public SocketTest, public ::testing::WithParamInterface<int> {};

// Runs once per family (see the instantiation below).
TEST_P(StreamConnect, BlockingConnectThroughTheAgentCarriesDataExactly)
{
  const int af = GetParam();
  EchoServer echo(af);
  SOCKET s = app_socket(af);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_TRUE(managed(s));

  ASSERT_EQ(kt_api_connect(s, &echo.addr.sa, addr_len(echo.addr)), 0) << WSAGetLastError();
  // 200000 bytes go through the connection and come back unchanged.
  EXPECT_TRUE(round_trip(s, pattern(200000, 1)));

  /* One implicit wildcard BIND, then one CONNECT from the real port. */
  auto binds = agent_->requests(KT_CM_BIND);
  // The socket was never bound, so connect made the library bind it first: exactly one BIND, whose
  // address is the family's wildcard.
  ASSERT_EQ(binds.size(), 1u);
  KtInetaddr wildcard{};
  wildcard.sa.sa_family = (u_short)af;
  const KtInetaddr bound = payload_addr(binds[0], 0);
  EXPECT_TRUE(kt_inetaddr_equal(&wildcard, &bound)) << text(bound);
  auto connects = agent_->requests(KT_CM_CONNECT);
  ASSERT_EQ(connects.size(), 1u);
  KtInetaddr real{};
  int len = sizeof real;
  ASSERT_EQ(kt_rapi_getsockname(s, &real.sa, &len), 0);
  EXPECT_TRUE(kt_inetaddr_is_loopback(&real)) << text(real);
  u_short port_sent;
  // The CONNECT payload starts with the real socket's port, in the same byte order as the stored
  // address, and holds the target address from byte 4.
  std::memcpy(&port_sent, connects[0].payload.data(), sizeof port_sent);
  EXPECT_EQ(port_sent, kt_inetaddr_get_port(&real));
  const KtInetaddr target = payload_addr(connects[0], 4);
  EXPECT_TRUE(kt_inetaddr_equal(&target, &echo.addr)) << text(target);
  /* The real socket went to the agent's stream port. */
  KtInetaddr real_peer{};
  len = sizeof real_peer;
  ASSERT_EQ(kt_rapi_getpeername(s, &real_peer.sa, &len), 0);
  // The real socket is connected to the agent's stream port, not to the echo server.
  const KtInetaddr stream_port = loopback(af, KT_AGENT_STREAM_PORT);
  EXPECT_TRUE(kt_inetaddr_equal(&real_peer, &stream_port)) << text(real_peer);

  /* The application sees the echo server as its peer and the agent's
   * outbound address as its own. */
  KtInetaddr peer{}, self{};
  len = sizeof peer;
  ASSERT_EQ(kt_api_getpeername(s, &peer.sa, &len), 0);
  EXPECT_EQ(len, addr_len(echo.addr));
  EXPECT_TRUE(kt_inetaddr_equal(&peer, &echo.addr)) << text(peer);
  len = sizeof self;
  ASSERT_EQ(kt_api_getsockname(s, &self.sa, &len), 0);
  // The echo server saw exactly one client, and that client's address is what getsockname reports
  // to the application.
  const auto seen = echo.peers();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(kt_inetaddr_equal(&self, &seen[0])) << text(self) << " vs " << text(seen[0]);

  /* A second connect reaches the connected real socket itself. */
  WSASetLastError(0);
  // The repeated connect fails with WSAEISCONN and sends no second CONNECT request.
  EXPECT_EQ(kt_api_connect(s, &echo.addr.sa, addr_len(echo.addr)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
  EXPECT_EQ(agent_->requests(KT_CM_CONNECT).size(), 1u);

  // Closing removes the socket from the registry and sends one CLOSE.
  EXPECT_EQ(kt_api_close_socket(s), 0);
  EXPECT_FALSE(managed(s));
  EXPECT_EQ(agent_->requests(KT_CM_CLOSE).size(), 1u);
}

TEST_P(StreamConnect, NonBlockingConnectCompletesOnTheRealSocket)
{
  const int af = GetParam();
  EchoServer echo(af);
  SOCKET s = app_socket(af);
  u_long on = 1;
  ASSERT_EQ(kt_api_ioctlsocket(s, FIONBIO, &on), 0);
  WSASetLastError(0);
  // A non-blocking connect reports WSAEWOULDBLOCK at once; connect_outcome then waits for select
  // to show it finished.
  ASSERT_EQ(kt_api_connect(s, &echo.addr.sa, addr_len(echo.addr)), SOCKET_ERROR);
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  int error = -1;
  ASSERT_TRUE(connect_outcome(s, &error)) << error;

  u_long off = 0;
  // Back to blocking mode, because round_trip treats any result of zero or less, including a
  // would-block error, as failure.
  ASSERT_EQ(kt_api_ioctlsocket(s, FIONBIO, &off), 0);
  EXPECT_TRUE(round_trip(s, pattern(5000, 2)));
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, StreamConnect, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &p) { return p.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_F(SocketTest, RefusedConnectFailsBlockingAndNonBlocking)
{
  // The rule makes the agent refuse the next two CONNECT requests; the application sees
  // WSAECONNREFUSED.
  KtInetaddr target = loopback(AF_INET, 9); /* the agent refuses by rule */
  ASSERT_TRUE(agent_->rule("CONNECT refuse 10061 times 2"));

  SOCKET s = app_socket(AF_INET);
  WSASetLastError(0);
  EXPECT_EQ(kt_api_connect(s, &target.sa, addr_len(target)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  /* Nothing was connected for real; the connect stays in progress. */
  KtInetaddr peer{};
  int len = sizeof peer;
  EXPECT_EQ(kt_rapi_getpeername(s, &peer.sa, &len), SOCKET_ERROR);
  // The second connect on the same socket gets WSAEALREADY and does not reach the agent, so the
  // two refusals are spent on this socket's first connect and the non-blocking socket's connect,
  // which is why two CONNECTs are counted at the end.
  EXPECT_EQ(kt_api_connect(s, &target.sa, addr_len(target)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
  EXPECT_EQ(kt_api_close_socket(s), 0);

  SOCKET n = app_socket(AF_INET);
  u_long on = 1;
  ASSERT_EQ(kt_api_ioctlsocket(n, FIONBIO, &on), 0);
  WSASetLastError(0);
  EXPECT_EQ(kt_api_connect(n, &target.sa, addr_len(target)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  int error = 0;
  // The refusal shows up as a failed non-blocking connect whose SO_ERROR is WSAECONNREFUSED.
  EXPECT_FALSE(connect_outcome(n, &error));
  EXPECT_EQ(error, WSAECONNREFUSED);
  EXPECT_EQ(kt_api_close_socket(n), 0);
  EXPECT_EQ(agent_->requests(KT_CM_CONNECT).size(), 2u);
}

TEST_F(SocketTest, ConnectArgumentsAndStatesAreCheckedBeforeTheAgentIsAsked)
{
  SOCKET s = app_socket(AF_INET6);
  KtInetaddr v6 = loopback(AF_INET6, 80);
  WSASetLastError(0);
  // 16 bytes are too few for an IPv6 address (28 with the scope), so this fails with WSAEFAULT, as
  // does a null address.
  EXPECT_EQ(kt_api_connect(s, &v6.sa, 16), SOCKET_ERROR) << "a truncated address";
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(kt_api_connect(s, nullptr, 28), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  /* A listening stream socket: already "connected" for connect's purpose. */
  KtInetaddr any = loopback(AF_INET6, 0);
  ASSERT_EQ(kt_api_bind(s, &any.sa, addr_len(any)), 0);
  ASSERT_EQ(kt_api_listen(s, 5), 0);
  EXPECT_EQ(kt_api_connect(s, &v6.sa, 28), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
  /* A listening datagram socket is refused the same way, never crashing. */
  SOCKET d = app_socket(AF_INET, SOCK_DGRAM);
  {
    // The registry entry is edited directly, under its lock, to make the datagram socket look
    // bound and listening; the lookup's reference is dropped before the lock goes out of scope.
    KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, d);
    ASSERT_NE(ccb, nullptr);
    KtCcbLock lock(ccb);
    ccb->is_listen = 1;
    ccb->state = KT_CCB_STATE_BOUND;
    kt_ref_count_unref(ccb);
  }
  KtInetaddr v4 = loopback(AF_INET, 53);
  EXPECT_EQ(kt_api_connect(d, &v4.sa, 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // None of the four refused connects reached the agent.
  EXPECT_TRUE(agent_->requests(KT_CM_CONNECT).empty());
  EXPECT_EQ(kt_api_close_socket(s), 0);
  EXPECT_EQ(kt_api_close_socket(d), 0);
}

/* ---- Listen and accept ------------------------------------------------------ */

TEST_F(SocketTest, ListeningSocketAcceptsThroughTheAgent)
{
  SOCKET l = app_socket(AF_INET);
  // A fixed port, so the application-visible name can be compared with what was bound.
  KtInetaddr public_addr = loopback(AF_INET, 47011);
  ASSERT_EQ(kt_api_bind(l, &public_addr.sa, 16), 0) << WSAGetLastError();
  ASSERT_EQ(kt_api_listen(l, 5), 0) << WSAGetLastError();
  KtInetaddr name{};
  int len = sizeof name;
  ASSERT_EQ(kt_api_getsockname(l, &name.sa, &len), 0);
  EXPECT_TRUE(kt_inetaddr_equal(&name, &public_addr)) << text(name);
  /* A buffer too short for the address is left alone, and that is no error. */
  KtInetaddr untouched;
  std::memset(&untouched, 0xEE, sizeof untouched);
  len = 8;
  EXPECT_EQ(kt_api_getsockname(l, &untouched.sa, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(untouched.bytes[0], 0xEE);
  /* LISTEN told the agent the real loopback port. */
  KtInetaddr real{};
  len = sizeof real;
  // The real socket's own port is what the LISTEN payload's first two bytes carry.
  ASSERT_EQ(kt_rapi_getsockname(l, &real.sa, &len), 0);
  auto listens = agent_->requests(KT_CM_LISTEN);
  ASSERT_EQ(listens.size(), 1u);
  u_short port_sent;
  std::memcpy(&port_sent, listens[0].payload.data(), 2);
  EXPECT_EQ(port_sent, kt_inetaddr_get_port(&real));

  /* Address buffer rules: room enough, none at all, too short. */
  struct Row {
    bool with_addr;
    int addrlen;
    bool written;
  } rows[] = {{true, 16, true}, {false, 0, false}, {true, 8, false}};
  int i = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    // Clients use the system's sockets, so only the accepting side goes through the library.
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, &public_addr.sa, 16), 0);
    KtInetaddr client_addr{};
    len = sizeof client_addr;
    ASSERT_EQ(getsockname(client, &client_addr.sa, &len), 0);

    KtInetaddr from;
    std::memset(&from, 0xEE, sizeof from);
    int from_len = row.addrlen;
    SOCKET a = kt_api_WSAAccept(l, row.with_addr ? &from.sa : nullptr,
                                row.with_addr ? &from_len : nullptr, nullptr, 0);
    ASSERT_NE(a, INVALID_SOCKET) << WSAGetLastError();
    ASSERT_TRUE(managed(a));
    if (row.written) {
      EXPECT_EQ(from_len, 16);
      EXPECT_TRUE(kt_inetaddr_equal(&from, &client_addr)) << text(from);
    } else if (row.with_addr) {
      EXPECT_EQ(from_len, row.addrlen);
      EXPECT_EQ(from.bytes[0], 0xEE);
    }
    /* The agent's addresses are the ccb's, whatever was written. */
    KtInetaddr peer{};
    len = sizeof peer;
    ASSERT_EQ(kt_api_getpeername(a, &peer.sa, &len), 0);
    EXPECT_TRUE(kt_inetaddr_equal(&peer, &client_addr)) << text(peer);

    // Each row sends 3000 bytes with its own salt and reads them back through the library's recv.
    std::string data = pattern(3000, (unsigned)i);
    ASSERT_EQ(send(client, data.data(), (int)data.size(), 0), (int)data.size());
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
      int n = kt_api_recv(a, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(kt_api_close_socket(a), 0);
    closesocket(client);
    ++i;
  }
  // One ACCEPT request for each of the three rows.
  EXPECT_EQ(agent_->requests(KT_CM_ACCEPT).size(), 3u);
  EXPECT_EQ(kt_api_close_socket(l), 0);
}

TEST_F(SocketTest, ListenWithoutALocalAddressFailsAndTellsTheAgentNothing)
{
  SOCKET s = app_socket(AF_INET);
  WSASetLastError(0);
  // Listening on a socket that was never bound fails with WSAEINVAL before any LISTEN request.
  EXPECT_EQ(kt_api_listen(s, 5), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_TRUE(agent_->requests(KT_CM_LISTEN).empty());
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

TEST_F(SocketTest, RefusedAcceptClosesTheConnectionAndFails)
{
  SOCKET l = app_socket(AF_INET);
  KtInetaddr public_addr = loopback(AF_INET, 47012);
  ASSERT_EQ(kt_api_bind(l, &public_addr.sa, 16), 0);
  ASSERT_EQ(kt_api_listen(l, 5), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, &public_addr.sa, 16), 0);
  // The rule refuses only the next ACCEPT; the application sees WSAECONNABORTED.
  ASSERT_TRUE(agent_->rule("ACCEPT refuse 10053 times 1"));
  KtInetaddr from{};
  int from_len = sizeof from;
  WSASetLastError(0);
  EXPECT_EQ(kt_api_WSAAccept(l, &from.sa, &from_len, nullptr, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAECONNABORTED);
  // On failure the address length passed in is left unchanged.
  EXPECT_EQ(from_len, (int)sizeof from);
  // The refused connection leaves no registry entry behind; only the listener has one.
  EXPECT_EQ(kt_ccb_count(), 1) << "only the listener is managed";
  closesocket(client);
  EXPECT_EQ(kt_api_close_socket(l), 0);
}

/* ---- Modes and the data path ------------------------------------------------------- */

guint32 nonblock_of(SOCKET s)
{
  // Returns the nonblock value the registry records for s, or 0xFFFFFFFF when s has no entry.
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb == nullptr)
    return 0xFFFFFFFFu;
  guint32 v = ccb->nonblock.load();
  kt_ref_count_unref(ccb);
  return v;
}

TEST_F(SocketTest, FionbioIsRecordedOnlyWhenTheSystemTookIt)
{
  SOCKET s = app_socket(AF_INET);
  u_long on = 1, off = 0;
  ASSERT_EQ(kt_api_ioctlsocket(s, FIONBIO, &on), 0);
  EXPECT_EQ(nonblock_of(s), 1u);
  // Both ioctlsocket and WSAIoctl with FIONBIO update the recorded mode, in either direction.
  ASSERT_EQ(kt_api_ioctlsocket(s, FIONBIO, &off), 0);
  EXPECT_EQ(nonblock_of(s), 0u);
  DWORD returned = 0;
  ASSERT_EQ(kt_api_WSAIoctl(s, (DWORD)FIONBIO, &on, sizeof on, nullptr, 0, &returned, nullptr,
                            nullptr),
            0);
  EXPECT_EQ(nonblock_of(s), 1u);
  /* Another control code changes nothing. */
  u_long pending = 0;
  ASSERT_EQ(kt_api_ioctlsocket(s, FIONREAD, &pending), 0);
  EXPECT_EQ(nonblock_of(s), 1u);
  ASSERT_EQ(kt_api_WSAIoctl(s, (DWORD)FIONBIO, &off, sizeof off, nullptr, 0, &returned, nullptr,
                            nullptr),
            0);
  EXPECT_EQ(nonblock_of(s), 0u);
  EXPECT_EQ(kt_api_close_socket(s), 0);
  /* On a handle that is not a socket: the system's error, nothing recorded. */
  WSASetLastError(0);
  // After the close the handle is no longer a socket: the system's WSAENOTSOCK comes back
  // unchanged.
  EXPECT_EQ(kt_api_ioctlsocket(s, FIONBIO, &on), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(SocketTest, StreamSendAndRecvKeepTheSystemsResultsAndErrors)
{
  SOCKET s = app_socket(AF_INET);
  ASSERT_TRUE(managed(s));
  char buf[4] = {};
  WSASetLastError(0);
  // Before any connect, send and recv keep the system's WSAENOTCONN as the last error.
  EXPECT_EQ(kt_api_send(s, buf, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN) << "after the library's own logging";
  WSASetLastError(0);
  EXPECT_EQ(kt_api_recv(s, buf, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);

  EchoServer echo(AF_INET);
  ASSERT_EQ(kt_api_connect(s, &echo.addr.sa, 16), 0);
  // A zero-length send returns 0.
  EXPECT_EQ(kt_api_send(s, buf, 0, 0), 0) << "zero bytes pass untouched";
  ASSERT_EQ(kt_api_send(s, "peek", 4, 0), 4);
  char got[8] = {};
  // MSG_PEEK may return fewer than four bytes, so only the first n are compared.
  int n = kt_api_recv(s, got, 4, MSG_PEEK);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(got, (size_t)n), std::string("peek", (size_t)n));
  /* The peeked bytes are still there. */
  std::string rest;
  // The peeked bytes are read again without the flag, possibly in several pieces, until all four
  // are in.
  while (rest.size() < 4 && (n = kt_api_recv(s, got, (int)(4 - rest.size()), 0)) > 0)
    rest.append(got, (size_t)n);
  EXPECT_EQ(rest, "peek");
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

/* ---- Options ---------------------------------------------------------------- */

std::atomic<int> g_real_get{0}, g_real_set{0};
// The real getsockopt and setsockopt pointers, saved so the counting wrappers can forward to them
// and the test can put them back.
KtRapiGetSockOptFn g_saved_get;
KtRapiSetSockOptFn g_saved_set;

// Counts each real getsockopt call and passes it on unchanged.
int WSAAPI counting_get(SOCKET s, int level, int optname, char *optval, int *optlen)
{
  ++g_real_get;
  return g_saved_get(s, level, optname, optval, optlen);
}

// Counts each real setsockopt call and passes it on unchanged.
int WSAAPI counting_set(SOCKET s, int level, int optname, const char *optval, int optlen)
{
  ++g_real_set;
  return g_saved_set(s, level, optname, optval, optlen);
}

TEST_F(SocketTest, EachOptionReachesTheAgentTheSystemBothOrNeither)
{
  // Each row is one get or set, with whether it should produce an agent request (agent) and
  // whether it should reach the system's call (real).
  struct Row {
    int level, optname;
    bool get;
    bool agent, real;
  } rows[] = {
      {SOL_SOCKET, SO_KEEPALIVE, false, true, true},
      {SOL_SOCKET, SO_KEEPALIVE, true, false, true},
      {SOL_SOCKET, SO_RCVBUF, false, true, true},
      {SOL_SOCKET, SO_LINGER, false, true, true},
      {IPPROTO_TCP, TCP_NODELAY, false, true, true},
      {IPPROTO_TCP, TCP_NODELAY, true, false, true},
      {SOL_SOCKET, SO_REUSEADDR, false, true, false},
      {SOL_SOCKET, SO_REUSEADDR, true, true, false},
      {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, false, true, false},
      {SOL_SOCKET, SO_MAX_MSG_SIZE, false, false, true},
      {SOL_SOCKET, SO_MAX_MSG_SIZE, true, true, false},
      {SOL_SOCKET, SO_ERROR, true, true, true}, /* the agent says 0 */
      {SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, false, false, false},
      {SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, true, false, false},
      {IPPROTO_IP, IP_TTL, false, false, true},
      {0x1234, 1, true, false, true},
  };
  SOCKET s = app_socket(AF_INET);
  g_saved_get = kt_rapi_getsockopt;
  g_saved_set = kt_rapi_setsockopt;
  // The library's real-call pointers are replaced by the counting wrappers; only EXPECT checks run
  // until they are restored after the loop, so they are always put back before the later ASSERT.
  kt_rapi_getsockopt = counting_get;
  kt_rapi_setsockopt = counting_set;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "level " << row.level << " option " << row.optname
                                    << (row.get ? " get" : " set"));
    // The agent's request count is read before and after each call, so each row's difference is 0
    // or 1.
    const size_t agent_before =
        agent_->requests(row.get ? KT_CM_GETSOCKOPT : KT_CM_SETSOCKOPT).size();
    g_real_get = g_real_set = 0;
    int result;
    if (row.get) {
      char value[12] = {};
      int len = 4;
      result = kt_api_getsockopt(s, row.level, row.optname, value, &len);
      EXPECT_EQ(g_real_get.load(), row.real ? 1 : 0);
    } else {
      int value[2] = {1, 0}; /* SO_LINGER takes both */
      int len = row.optname == SO_LINGER ? 4 : 4;
      result = kt_api_setsockopt(s, row.level, row.optname, (const char *)value, len);
      EXPECT_EQ(g_real_set.load(), row.real ? 1 : 0);
    }
    const size_t agent_after =
        agent_->requests(row.get ? KT_CM_GETSOCKOPT : KT_CM_SETSOCKOPT).size();
    EXPECT_EQ(agent_after - agent_before, row.agent ? 1u : 0u);
    /* Local answers succeed at once; the agent keeps SO_REUSEADDR. */
    if (!row.real && (!row.agent || row.optname == SO_REUSEADDR)) {
      EXPECT_EQ(result, 0) << WSAGetLastError();
    }
  }
  kt_rapi_getsockopt = g_saved_get;
  kt_rapi_setsockopt = g_saved_set;

  /* What travelled: level, option, length and value. */
  auto sets = agent_->requests(KT_CM_SETSOCKOPT);
  ASSERT_FALSE(sets.empty());
  gint32 head[4];
  std::memcpy(head, sets[0].payload.data(), sizeof head);
  EXPECT_EQ(head[0], SOL_SOCKET);
  EXPECT_EQ(head[1], SO_KEEPALIVE);
  EXPECT_EQ(head[2], 4);
  EXPECT_EQ(head[3], 1);
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

TEST_F(SocketTest, OptionValuesTheMessageCannotCarryAreRefused)
{
  SOCKET s = app_socket(AF_INET);
  char big[16] = {1};
  WSASetLastError(0);
  // Lengths of 13 and -1 and a null value are all refused with WSAEFAULT before any SETSOCKOPT is
  // sent.
  EXPECT_EQ(kt_api_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, big, 13), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(kt_api_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, big, -1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(kt_api_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, nullptr, 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_TRUE(agent_->requests(KT_CM_SETSOCKOPT).empty());

  char value[4];
  // A null length pointer is refused the same way for getsockopt.
  EXPECT_EQ(kt_api_getsockopt(s, SOL_SOCKET, SO_REUSEADDR, value, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_TRUE(agent_->requests(KT_CM_GETSOCKOPT).empty());

  /* The agent keeps an 8-byte value; a 4-byte buffer cannot take it. */
  char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The agent stores the 8-byte SO_REUSEADDR value as given.
  ASSERT_EQ(kt_api_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, eight, 8), 0);
  char guard[8];
  // The guard bytes show that a refused get writes nothing into the buffer and leaves len at 4.
  std::memset(guard, 0x5A, sizeof guard);
  int len = 4;
  EXPECT_EQ(kt_api_getsockopt(s, SOL_SOCKET, SO_REUSEADDR, guard, &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(len, 4);
  for (char c : guard)
    EXPECT_EQ(c, 0x5A);
  /* With room it arrives whole. */
  len = 8;
  EXPECT_EQ(kt_api_getsockopt(s, SOL_SOCKET, SO_REUSEADDR, guard, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(std::memcmp(guard, eight, 8), 0);
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

/* ---- Refusals and failures ------------------------------------------------------ */

TEST_F(SocketTest, AgentRefusalsReachTheApplication)
{
  // Each row pairs a one-shot agent rule with the error the application should see and an
  // operation that triggers that request.
  struct Row {
    const char *rule;
    int code;
    int (*op)(SOCKET);
  } rows[] = {
      {"BIND refuse 10048 times 1", WSAEADDRINUSE,
       [](SOCKET s) {
         KtInetaddr a = loopback(AF_INET, 7100);
         return kt_api_bind(s, &a.sa, 16);
       }},
      {"LISTEN refuse 10022 times 1", WSAEINVAL,
       [](SOCKET s) {
         KtInetaddr a = loopback(AF_INET, 0);
         // If the preparatory bind fails, 0 is returned so the row's SOCKET_ERROR check fails
         // visibly.
         if (kt_api_bind(s, &a.sa, 16) != 0)
           return 0;
         return kt_api_listen(s, 1);
       }},
      {"GETSOCKNAME refuse 10014 times 1", WSAEFAULT,
       [](SOCKET s) {
         KtInetaddr a{};
         int len = sizeof a;
         return kt_api_getsockname(s, &a.sa, &len);
       }},
      {"GETPEERNAME refuse 10057 times 1", WSAENOTCONN,
       [](SOCKET s) {
         KtInetaddr a{};
         int len = sizeof a;
         return kt_api_getpeername(s, &a.sa, &len);
       }},
      {"SETSOCKOPT refuse 10042 times 1", WSAENOPROTOOPT,
       [](SOCKET s) {
         int one = 1;
         return kt_api_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char *)&one, 4);
       }},
      {"GETSOCKOPT refuse 10042 times 1", WSAENOPROTOOPT,
       [](SOCKET s) {
         int v = 0, len = 4;
         return kt_api_getsockopt(s, SOL_SOCKET, SO_REUSEADDR, (char *)&v, &len);
       }},
      {"CONNECT refuse 10065 times 1", WSAEHOSTUNREACH,
       [](SOCKET s) {
         KtInetaddr a = loopback(AF_INET, 80);
         return kt_api_connect(s, &a.sa, 16);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.rule);
    // A fresh managed socket for each row, so each rule is spent on its own socket.
    SOCKET s = app_socket(AF_INET);
    ASSERT_TRUE(managed(s));
    ASSERT_TRUE(agent_->rule(row.rule));
    WSASetLastError(0);
    EXPECT_EQ(row.op(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), row.code);
    EXPECT_EQ(kt_api_close_socket(s), 0);
  }

  /* A refused close still closes: the handle is gone, and so is the ccb. */
  SOCKET s = app_socket(AF_INET);
  ASSERT_TRUE(agent_->rule("CLOSE refuse 10038 times 1"));
  WSASetLastError(0);
  // The refused close still reports WSAENOTSOCK to the caller, but the registry entry is gone and
  // the system's closesocket on the handle fails.
  EXPECT_EQ(kt_api_close_socket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_FALSE(managed(s));
  EXPECT_EQ(closesocket(s), SOCKET_ERROR) << "the real socket was closed";

  /* A refused socket is the application's, unmanaged, with the code. */
  ASSERT_TRUE(agent_->rule("SOCKET refuse 10055 times 1"));
  WSASetLastError(0);
  SOCKET u = app_socket(AF_INET);
  ASSERT_NE(u, INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
  EXPECT_FALSE(managed(u));
  // Closing an unmanaged socket adds no request of any type.
  const size_t before = agent_->requests().size();
  EXPECT_EQ(kt_api_close_socket(u), 0);
  EXPECT_EQ(agent_->requests().size(), before) << "an unmanaged close tells the agent nothing";
}

TEST_F(SocketTest, OnlyInternetStreamAndDatagramSocketsAreManaged)
{
  // Internet stream and datagram sockets are managed; raw, an unknown type and AF_UNIX are not.
  struct Row {
    int af, type;
    bool managed;
  } rows[] = {{AF_INET, SOCK_STREAM, true},  {AF_INET6, SOCK_DGRAM, true},
              {AF_INET, SOCK_RAW, false},    {AF_INET, 5, false},
              {AF_UNIX, SOCK_STREAM, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.af << "/" << row.type);
    const size_t before = agent_->requests(KT_CM_SOCKET).size();
    SOCKET s = kt_api_WSASocketW(row.af, row.type, 0, nullptr, 0, 0);
    // A socket the system cannot create counts as unmanaged.
    if (s == INVALID_SOCKET) {
      EXPECT_FALSE(row.managed);
      continue;
    }
    EXPECT_EQ(managed(s), row.managed);
    EXPECT_EQ(agent_->requests(KT_CM_SOCKET).size() - before, row.managed ? 1u : 0u);
    EXPECT_EQ(kt_api_close_socket(s), 0);
  }
  /* What SOCKET carries: family, type, protocol and the program's name. */
  auto sockets = agent_->requests(KT_CM_SOCKET);
  ASSERT_FALSE(sockets.empty());
  const KtTestRequest &r = sockets[0];
  gint32 head[3];
  std::memcpy(head, r.payload.data(), sizeof head);
  EXPECT_EQ(head[0], AF_INET);
  EXPECT_EQ(head[1], SOCK_STREAM);
  EXPECT_EQ(r.length, 12u + std::strlen("socket-test") + 1);
  EXPECT_STREQ((const char *)r.payload.data() + 12, "socket-test");
}

TEST_F(SocketTest, DatagramConnectThroughTheAgent)
{
  /* A datagram peer that echoes. */
  SOCKET peer = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  KtInetaddr peer_addr = loopback(AF_INET, 0);
  ASSERT_EQ(bind(peer, &peer_addr.sa, 16), 0);
  int len = sizeof peer_addr;
  ASSERT_EQ(getsockname(peer, &peer_addr.sa, &len), 0);
  // Echoes exactly one datagram back to its sender, then ends.
  std::thread echo([peer] {
    char buf[2048];
    KtInetaddr from{};
    int from_len = sizeof from;
    int n = recvfrom(peer, buf, sizeof buf, 0, &from.sa, &from_len);
    if (n > 0)
      sendto(peer, buf, n, 0, &from.sa, from_len);
  });

  SOCKET d = app_socket(AF_INET, SOCK_DGRAM);
  ASSERT_EQ(kt_api_connect(d, &peer_addr.sa, 16), 0) << WSAGetLastError();
  {
    KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, d);
    ASSERT_NE(ccb, nullptr);
    KtCcbLock lock(ccb);
    // After connect, the registry records the datagram socket as established and connected.
    EXPECT_EQ(ccb->state, (guint32)KT_CCB_STATE_ESTABLISHED);
    EXPECT_EQ(ccb->dgram_connected, 1u);
    kt_ref_count_unref(ccb);
  }
  ASSERT_EQ(kt_api_send(d, "hello", 5, 0), 5);
  char buf[64] = {};
  DWORD timeout = 3000;
  // The receive timeout is set on the real socket so a lost reply fails the test after 3 seconds
  // instead of hanging.
  kt_rapi_setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
  EXPECT_EQ(kt_api_recv(d, buf, sizeof buf, 0), 5) << WSAGetLastError();
  EXPECT_EQ(std::string(buf, 5), "hello");
  echo.join();

  /* A connected datagram socket may connect again: a new CONNECT. */
  ASSERT_EQ(kt_api_connect(d, &peer_addr.sa, 16), 0) << WSAGetLastError();
  auto connects = agent_->requests(KT_CM_CONNECT);
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1].type, SOCK_DGRAM);
  gint32 count;
  // The 32-bit count at byte 36 of that payload is 1: the single "hello" sent before the second
  // connect.
  std::memcpy(&count, connects[1].payload.data() + 36, sizeof count);
  EXPECT_EQ(count, 1) << "the datagrams sent so far travel with the connect";
  EXPECT_EQ(kt_api_close_socket(d), 0);
  closesocket(peer);
}

TEST_F(SocketTest, ClosingAConnectedDatagramSocketSendsTheMarkerOnce)
{
  /* A receiver stands where the agent's datagram port would be. */
  SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  KtInetaddr rx_addr = loopback(AF_INET, 0);
  ASSERT_EQ(bind(rx, &rx_addr.sa, 16), 0);
  int len = sizeof rx_addr;
  ASSERT_EQ(getsockname(rx, &rx_addr.sa, &len), 0);

  SOCKET d = app_socket(AF_INET, SOCK_DGRAM);
  // The real socket is connected straight to rx and the registry entry is then forced to connected
  // and established, so no CONNECT request is sent and the close has a real destination.
  ASSERT_EQ(kt_rapi_connect(d, &rx_addr.sa, 16), 0);
  {
    KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, d);
    ASSERT_NE(ccb, nullptr);
    KtCcbLock lock(ccb);
    ccb->dgram_connected = 1;
    ccb->state = KT_CCB_STATE_ESTABLISHED;
    kt_ref_count_unref(ccb);
  }
  /* A stream socket and an unconnected datagram socket send nothing. */
  SOCKET quiet = app_socket(AF_INET, SOCK_DGRAM);
  EXPECT_EQ(kt_api_close_socket(quiet), 0);

  EXPECT_EQ(kt_api_close_socket(d), 0);
  char buf[64];
  DWORD timeout = 2000;
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
  // The close of d must deliver the 5-byte "KTEOF" datagram to rx within 2 seconds.
  int n = recv(rx, buf, sizeof buf, 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "KTEOF");
  timeout = 200;
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
  // A second receive with a 200 ms timeout must time out: the marker was sent only once.
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), SOCKET_ERROR) << "exactly one marker";
  closesocket(rx);
}

TEST_F(SocketTest, LogLinesNameEachStep)
{
  SOCKET s = app_socket(AF_INET);
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  ASSERT_NE(ccb, nullptr);
  // The socket's sockid is read from the registry so the expected log lines can include it.
  const guint64 sockid = ccb->sockid;
  kt_ref_count_unref(ccb);
  KtInetaddr a = loopback(AF_INET, 7200);
  ASSERT_EQ(kt_api_bind(s, &a.sa, 16), 0);
  ASSERT_EQ(kt_api_close_socket(s), 0);

  const std::string log = log_text();
  gchar *created = g_strdup_printf(
      "kt_do_socket get ok response, new ccb: sockfd %x, sockid %#" G_GINT64_MODIFIER "x.",
      (guint)s, sockid);
  // The expected lines show the socket call's arguments (2, 1, 6 are AF_INET, SOCK_STREAM and
  // IPPROTO_TCP) and handles in hexadecimal.
  gchar *socket_line = g_strdup_printf("kt_api_WSASocketW (2, 1, 6, 0, 0, 0) -> %x.", (guint)s);
  gchar *bind_line = g_strdup_printf("kt_api_bind (%x, 127.0.0.1, 7200).", (guint)s);
  gchar *bind_ok = g_strdup_printf("kt_api_bind %x get ok response.", (guint)s);
  gchar *close_line = g_strdup_printf("kt_api_close_socket (%x).", (guint)s);
  gchar *close_ok = g_strdup_printf("kt_api_close_socket %x get ok response.", (guint)s);
  // The free line prints the handle in decimal and only the low 32 bits of the sockid in
  // hexadecimal.
  gchar *freed = g_strdup_printf("Free ccb: sockfd %d, sockid %x.", (int)s,
                                 (guint)(sockid & 0xFFFFFFFFu));
  // Each expected line must appear somewhere in the log, in any order; a miss prints the whole
  // log.
  for (const gchar *line : {socket_line, created, bind_line, bind_ok, close_line, close_ok, freed})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
  for (gchar *p : {created, socket_line, bind_line, bind_ok, close_line, close_ok, freed})
    g_free(p);
}

/* ---- Concurrency ---------------------------------------------------------------- */

TEST_F(SocketTest, ManyThreadsCreateConnectSendAndClose)
{
  EchoServer echo(AF_INET);
  // 8 threads of 12 rounds: all 96 connect-and-echo rounds must succeed.
  constexpr int kThreads = 8, kRounds = 12;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        SOCKET s = app_socket(t % 2 ? AF_INET : AF_INET);
        if (s == INVALID_SOCKET)
          continue;
        // Each round sends between 2000 and 2011 bytes, salted by the thread number so threads'
        // data differ.
        if (kt_api_connect(s, &echo.addr.sa, 16) == 0 &&
            round_trip(s, pattern(2000 + (size_t)r, (unsigned)t)))
          ++ok;
        // Closed whether or not the round succeeded, so no registry entry outlives the test.
        kt_api_close_socket(s);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(ok.load(), kThreads * kRounds);
}

TEST_F(SocketTest, CloseWhileAnotherThreadIsBlockedInRecv)
{
  EchoServer echo(AF_INET);
  SOCKET s = app_socket(AF_INET);
  ASSERT_EQ(kt_api_connect(s, &echo.addr.sa, 16), 0);
  std::atomic<int> result{1};
  // The echo server has nothing to send, so this recv blocks until the close ends it.
  std::thread reader([&] {
    char buf[16];
    result = kt_api_recv(s, buf, sizeof buf, 0);
  });
  // Gives the reader time to enter recv before the close.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kt_api_close_socket(s), 0);
  // The count is checked before the reader returns, so the blocked recv must not be holding an
  // entry alive.
  EXPECT_EQ(kt_ccb_count(), 0) << "the blocked receive holds no reference";
  reader.join();
  // The interrupted recv returns end of stream or an error, never data.
  EXPECT_LE(result.load(), 0);
}

/* A program name longer than the message holds travels cut to 99 bytes. */
class LongNameTest : public SocketTest {
protected:
  const char *program_name() override
  {
    // Static, so the returned pointer stays valid after the call; 120 bytes is longer than the
    // message can carry.
    static const std::string name(120, 'n');
    return name.c_str();
  }
};

TEST_F(LongNameTest, SocketCarriesTheNameCutTo99Bytes)
{
  SOCKET s = app_socket(AF_INET6, SOCK_DGRAM);
  ASSERT_TRUE(managed(s));
  auto sockets = agent_->requests(KT_CM_SOCKET);
  ASSERT_EQ(sockets.size(), 1u);
  // 12 bytes of family, type and protocol, then 99 bytes of name and a NUL: 12 + 99 + 1 = 112.
  EXPECT_EQ(sockets[0].length, 112u);
  EXPECT_EQ(sockets[0].type, SOCK_DGRAM);
  ASSERT_EQ(sockets[0].payload.size(), 112u);
  EXPECT_EQ(std::string((const char *)sockets[0].payload.data() + 12), std::string(99, 'n'));
  // The upper 32 bits of the sockid hold the socket handle.
  EXPECT_EQ(sockets[0].sockid >> 32, (guint64)s);
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

/* ---- Without an agent ------------------------------------------------------------ */

/* The one program that goes on when the agent is gone. */
class LostAgentTest : public SocketTest {
protected:
  // The program name for which the library keeps working after the agent is gone.
  const char *program_name() override { return "kest os.exe"; }
};

TEST_F(LostAgentTest, EveryEntryPointFailsWithAnErrorNeverACrash)
{
  EchoServer echo(AF_INET);
  // All five sockets are made while the agent is still running, so all of them are managed.
  SOCKET s = app_socket(AF_INET); /* bound: connects without a bind */
  SOCKET n = app_socket(AF_INET); /* bound, non-blocking */
  SOCKET l = app_socket(AF_INET); /* bound, to listen */
  SOCKET b = app_socket(AF_INET); /* unbound */
  SOCKET d = app_socket(AF_INET, SOCK_DGRAM);
  for (SOCKET x : {s, n, l, b, d})
    ASSERT_TRUE(managed(x));
  KtInetaddr any = loopback(AF_INET, 0);
  for (SOCKET x : {s, n, l})
    ASSERT_EQ(kt_api_bind(x, &any.sa, 16), 0);
  u_long on = 1;
  ASSERT_EQ(kt_api_ioctlsocket(n, FIONBIO, &on), 0);

  // Stopping the agent ends its connection; the library notices it only some time later.
  agent_.reset(); /* the agent goes away */
  /* Once the library has noticed, every exchange fails. */
  KtInetaddr name{};
  int len = sizeof name;
  // Polls getsockname every 20 ms, for at most 250 tries (5 seconds), until it fails with
  // KT_CTRL_MSG_LOST_ERROR.
  for (int i = 0; i < 250; ++i) {
    WSASetLastError(0);
    if (kt_api_getsockname(s, &name.sa, &len) == SOCKET_ERROR &&
        WSAGetLastError() == KT_CTRL_MSG_LOST_ERROR)
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(WSAGetLastError(), KT_CTRL_MSG_LOST_ERROR);

  // Each row runs one entry point on a socket in a suitable state; each must fail with
  // KT_CTRL_MSG_LOST_ERROR.
  struct Row {
    const char *what;
    int (*op)(SOCKET);
    SOCKET sock;
  } rows[] = {
      {"bind",
       [](SOCKET x) {
         KtInetaddr a = loopback(AF_INET, 0);
         return kt_api_bind(x, &a.sa, 16);
       },
       b},
      {"listen", [](SOCKET x) { return kt_api_listen(x, 1); }, l},
      {"getpeername",
       [](SOCKET x) {
         KtInetaddr a{};
         int n2 = sizeof a;
         return kt_api_getpeername(x, &a.sa, &n2);
       },
       s},
      {"setsockopt",
       [](SOCKET x) {
         int one = 1;
         return kt_api_setsockopt(x, SOL_SOCKET, SO_REUSEADDR, (const char *)&one, 4);
       },
       s},
      {"getsockopt",
       [](SOCKET x) {
         int v = 0, n2 = 4;
         return kt_api_getsockopt(x, SOL_SOCKET, SO_ERROR, (char *)&v, &n2);
       },
       s},
      {"connect",
       [](SOCKET x) {
         KtInetaddr a = loopback(AF_INET, 9);
         return kt_api_connect(x, &a.sa, 16);
       },
       s},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    WSASetLastError(0);
    EXPECT_EQ(row.op(row.sock), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), KT_CTRL_MSG_LOST_ERROR);
  }

  /* A non-blocking connect still ends, as a failed connect. */
  WSASetLastError(0);
  // The non-blocking connect is still accepted with WSAEWOULDBLOCK, then finishes as a failed
  // connect with a nonzero SO_ERROR.
  EXPECT_EQ(kt_api_connect(n, &echo.addr.sa, 16), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  int error = 0;
  EXPECT_FALSE(connect_outcome(n, &error));
  EXPECT_NE(error, 0);

  /* New sockets stay unmanaged; closes still close. */
  SOCKET u = app_socket(AF_INET);
  ASSERT_NE(u, INVALID_SOCKET);
  EXPECT_FALSE(managed(u));
  // Closes succeed and remove the entries, and the system's closesocket then fails, showing each
  // real socket is gone.
  for (SOCKET x : {s, n, l, b, d, u}) {
    EXPECT_EQ(kt_api_close_socket(x), 0);
    EXPECT_FALSE(managed(x));
    EXPECT_EQ(closesocket(x), SOCKET_ERROR) << "really closed";
  }
}

class NoAgentTest : public LostAgentTest {
protected:
  // No agent is started at all, so agent_ stays null and every socket is left to the system.
  bool with_agent() override { return false; }
};

TEST_F(NoAgentTest, SocketsStayUnmanagedAndWork)
{
  EchoServer echo(AF_INET);
  SOCKET s = app_socket(AF_INET);
  ASSERT_NE(s, INVALID_SOCKET);
  // The socket is unmanaged but still connects and echoes through the library's entry points.
  EXPECT_FALSE(managed(s));
  ASSERT_EQ(kt_api_connect(s, &echo.addr.sa, 16), 0);
  EXPECT_TRUE(round_trip(s, pattern(1000, 3)));
  EXPECT_EQ(kt_api_close_socket(s), 0);
}

} // namespace
