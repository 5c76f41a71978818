/* The agent's real connections, listening sockets and datagram ports, driven
 * as the library drives them: control messages from a raw peer, the
 * application's side played by plain loopback sockets of the test. */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent-test-client.h"
#include "agent/agent.h"

namespace {

using namespace std::chrono_literals;

// Replies carry the request's command with this bit set; call() checks it.
constexpr std::uint32_t ACK = 0x80000000u;
// The upper halves differ and the lower half is 1234, the pid the fixture reports in its
// process-info message.
constexpr std::uint64_t SOCK_A = 0x0000001C000004D2;
constexpr std::uint64_t SOCK_B = 0x00000024000004D2;
constexpr std::uint64_t SOCK_C = 0x00000028000004D2;
// SetUp asserts that the agent listens for application streams on this port. Application sockets
// connect here so the agent can pair them with a CONNECT.
constexpr std::uint16_t STREAM_PORT = 5556;

struct Family {
  const char *name;
  int af;          /* host */
  // The family number in address records and socket requests, as opposed to af, which the host's
  // own calls use.
  std::int32_t wire; /* the application's */
  const char *loopback;
};
const Family V4{"v4", AF_INET, 2, "127.0.0.1"};
const Family V6{"v6", AF_INET6, 23, "::1"};

/* ---- plain sockets of the test */

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  // The moved-from Fd is left at -1, so only one owner ever closes the descriptor.
  Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd &operator=(Fd &&o) noexcept
  {
    // Closes any descriptor already held before taking the other one.
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset()
  {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

// Fills a zeroed sockaddr_storage and sets *len to the size of the family's struct, which bind and
// connect need.
sockaddr_storage make_addr(const Family &f, const char *ip, std::uint16_t port, socklen_t *len)
{
  sockaddr_storage ss{};
  if (f.af == AF_INET) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin->sin_addr);
    *len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sin6->sin6_addr);
    *len = sizeof *sin6;
  }
  return ss;
}

std::vector<std::uint8_t> record(const Family &f, const char *ip, std::uint16_t port)
{
  // Uses the record helpers' default scope, so these records compare equal to the agent's replies
  // for loopback addresses.
  return f.af == AF_INET ? kt_inet4_record(ip, port) : kt_inet6_record(ip, port);
}

std::uint16_t local_port(int fd)
{
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If getsockname fails, ss stays zeroed and the port reads as 0.
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port); /* same offset for IPv6 */
}

/* A socket bound to the family's loopback address, any port. */
Fd bound_socket(const Family &f, int type, std::uint16_t port = 0)
{
  // Binds to the family's loopback address. When socket or bind fails, the Fd comes back at -1 so
  // callers can check fd >= 0.
  Fd s(::socket(f.af, type, 0));
  socklen_t len = 0;
  sockaddr_storage ss = make_addr(f, f.loopback, port, &len);
  if (::bind(s.fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
    s.reset();
  return s;
}

bool connect_to(int fd, const Family &f, std::uint16_t port)
{
  socklen_t len = 0;
  sockaddr_storage ss = make_addr(f, f.loopback, port, &len);
  return ::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
}

bool readable(int fd, int timeout_ms)
{
  pollfd p{fd, POLLIN, 0};
  // True when data is waiting or the peer has closed; false after timeout_ms with nothing to read.
  return ::poll(&p, 1, timeout_ms) > 0;
}

bool send_all(int fd, const std::uint8_t *data, std::size_t size)
{
  while (size > 0) {
    // MSG_NOSIGNAL makes writing to a closed connection return an error instead of raising
    // SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

/* Reads until EOF (or 5 s of silence). */
std::vector<std::uint8_t> read_to_eof(int fd, bool *eof)
{
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  *eof = false;
  while (readable(fd, 5000)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *eof = n == 0;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

/* The sockets this process holds (the sanitizers open files of their own). */
std::size_t open_fds()
{
  std::size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      // Zeroed, and readlink gets one byte less than the buffer, so the target is always
      // terminated.
      char target[64] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0)
        n++;
    }
    closedir(d);
  }
  return n;
}

/* A TCP echo server on loopback: echoes until EOF, then half-closes. */
class EchoServer {
public:
  // Binds to port 0, then reads back the port the kernel chose, before the accept thread starts.
  explicit EchoServer(const Family &f) : listener_(bound_socket(f, SOCK_STREAM))
  {
    ::listen(listener_.fd, 16);
    port_ = local_port(listener_.fd);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer()
  {
    // The accept loop and the connection loops poll every 50 ms, so they see stop_ promptly.
    // run()'s thread is joined before conns_, because only it appends to conns_.
    stop_ = true;
    thread_.join();
    for (auto &t : conns_)
      t.join();
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }
  std::uint16_t last_peer_port() const { return last_peer_port_; }

private:
  void run()
  {
    while (!stop_) {
      if (!readable(listener_.fd, 50))
        continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept(listener_.fd, reinterpret_cast<sockaddr *>(&ss), &len);
      if (c < 0)
        continue;
      // Read through sockaddr_in for both families; the port sits at the same offset in
      // sockaddr_in6.
      last_peer_port_ = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
      accepted_++;
      // One thread per connection. It echoes until the peer closes, a send fails or stop_ is set,
      // then half-closes and closes. Tests wait on ended() to see the agent close its outbound
      // connection.
      conns_.emplace_back([this, c] {
        std::uint8_t buf[65536];
        while (!stop_) {
          if (!readable(c, 50))
            continue;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0)
            break;
          if (!send_all(c, buf, static_cast<std::size_t>(n)))
            break;
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
        ended_++;
      });
    }
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  // Atomic because the accept thread writes these while the test thread reads them.
  std::atomic<std::uint16_t> last_peer_port_{0};
  std::thread thread_;
  std::vector<std::thread> conns_; /* run()'s thread only, joined after it */
};

/* A UDP echo server on loopback: sends every datagram back to its sender. */
class UdpEcho {
public:
  explicit UdpEcho(const Family &f) : sock_(bound_socket(f, SOCK_DGRAM))
  {
    port_ = local_port(sock_.fd);
    thread_ = std::thread([this] {
      // Larger than any UDP datagram, so none is cut short.
      std::uint8_t buf[70000];
      while (!stop_) {
        if (!readable(sock_.fd, 50))
          continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&ss), &len);
        if (n < 0)
          continue;
        // Counts every datagram that reaches it; tests use this to prove that malformed or
        // recorded datagrams never went out.
        received_++;
        ::sendto(sock_.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&ss),
                 len);
      }
    });
  }
  ~UdpEcho()
  {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int received() const { return received_; }

private:
  Fd sock_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

std::vector<std::uint8_t> port_be(std::uint16_t port)
{
  // Big-endian: 5556 becomes 0x15, 0xB4.
  return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

std::uint16_t get_be16(const std::vector<std::uint8_t> &p, std::size_t off)
{
  // at() throws on a short payload instead of reading past it.
  return static_cast<std::uint16_t>((p.at(off) << 8) | p.at(off + 1));
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t> &p, std::size_t off, std::size_t n)
{
  // A short payload gives an empty slice, so comparisons fail instead of reading out of range.
  if (p.size() < off + n)
    return {};
  return std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(off),
                                   p.begin() + static_cast<std::ptrdiff_t>(off + n));
}

/* CONNECT payload: real local port, target, send count. */
std::vector<std::uint8_t> connect_payload(std::uint16_t app_port,
                                          const std::vector<std::uint8_t> &target)
{
  // Bytes 0-1 hold the application's port big-endian and bytes 2-3 are zero. The 28-byte target
  // record follows at 4, and padding brings it to 44 bytes.
  std::vector<std::uint8_t> p = port_be(app_port);
  p.resize(4, 0);
  p.insert(p.end(), target.begin(), target.end());
  p.resize(44, 0);
  return p;
}

std::vector<std::uint8_t> accept_payload(std::uint64_t sockid, std::uint32_t existing)
{
  std::vector<std::uint8_t> p;
  // Little-endian sockid in bytes 0-7, the existing-socket flag in 8-11, zero-padded to 72. The
  // reply has the same size: local record at 16, peer record at 44.
  kt_put_le(p, sockid, 8);
  kt_put_le(p, existing, 4);
  p.resize(72, 0);
  return p;
}

std::vector<std::uint8_t> send_header(const std::vector<std::uint8_t> &dest,
                                      const std::string &payload)
{
  // Eight fixed bytes, then the 28-byte destination record, then the data, so the header is 36
  // bytes long.
  std::vector<std::uint8_t> d = {0x6E, 0x37, 0xF2, 0x48, 0, 0, 0, 0};
  d.insert(d.end(), dest.begin(), dest.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

class AgentRelay : public ::testing::Test {
protected:
  void SetUp() override
  {
    KtAgentOptions options;
    // Port 0 lets the agent pick its control port. The pairing and drain limits are short so the
    // timeout tests finish quickly.
    options.port = 0;
    options.connect_timeout_ms = connect_timeout_ms_;
    options.pair_timeout_ms = 300;
    options.drain_timeout_ms = 500;
    agent_ = std::make_unique<KtAgent>(options);
    // The log file name is unique per process and removed first, so log_text() reads only this
    // run.
    log_path_ = ::testing::TempDir() + "agent-relay-test-" + std::to_string(getpid()) + ".log";
    std::remove(log_path_.c_str());
    ASSERT_TRUE(agent_->log().open_file(log_path_));
    std::string err;
    ASSERT_TRUE(agent_->start(&err)) << err;
    ASSERT_EQ(agent_->stream_port(), STREAM_PORT);
    ASSERT_TRUE(peer_.connect(agent_->port()));
    // Command 1 announces the process (pid 1234) with id 1; every later call starts at id 2.
    ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(1, 0, 1, 0, kt_procinfo_payload(1234, "app.exe"))));
  }

  void TearDown() override
  {
    agent_->stop();
    std::remove(log_path_.c_str());
  }

  KtWireMsg call(std::uint32_t cmd, std::uint64_t sockid, const std::vector<std::uint8_t> &payload,
                 std::int32_t type = 0)
  {
    // Sends and waits for the reply, which must echo the command with ACK and the same id. The id
    // moves on after the checks.
    KtWireMsg reply = peer_.call(cmd, sockid, next_id_, payload, type);
    EXPECT_EQ(reply.hdr.cmd, cmd | ACK);
    EXPECT_EQ(reply.hdr.id, next_id_);
    next_id_++;
    return reply;
  }

  void open(std::uint64_t sockid, const Family &f, std::int32_t type)
  {
    ASSERT_EQ(call(3, sockid, kt_socket_payload(f.wire, type, 0), type).hdr.error, 0);
  }

  /* The library's implicit bind: the wildcard of the family. */
  KtWireMsg bind_any(std::uint64_t sockid, const Family &f)
  {
    // Binds to port 0 of the wildcard address; the reply's record carries the real port the agent
    // got.
    return call(4, sockid, record(f, f.af == AF_INET ? "0.0.0.0" : "::", 0));
  }

  bool relay_empty(std::chrono::milliseconds within = 3s)
  {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      // Polls the agent's relay counters every 20 ms until all are zero or the limit passes.
      if (agent_->relay_stats().total() == 0)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  /* CONNECT of a stream socket to the echo server, then the application's
   * loopback connection; returns it. */
  Fd connect_stream(std::uint64_t sockid, const Family &f, const EchoServer &echo,
                    KtWireMsg *reply)
  {
    // The application socket is bound first, because CONNECT must carry its port for the agent to
    // pair the loopback connection arriving at STREAM_PORT.
    Fd app = bound_socket(f, SOCK_STREAM);
    *reply = call(5, sockid, connect_payload(local_port(app.fd), record(f, f.loopback, echo.port())),
                  1);
    // On a failed CONNECT the socket is returned bound but unconnected; if the loopback connect
    // fails it comes back at -1.
    if (reply->hdr.error == 0 && !connect_to(app.fd, f, STREAM_PORT))
      app.reset();
    return app;
  }

  std::string log_text()
  {
    std::ifstream file(log_path_);
    std::stringstream s;
    s << file.rdbuf();
    return s.str();
  }

  // Read by SetUp. AgentRelayShortConnect's constructor runs before SetUp, so its 300 ms takes
  // effect.
  std::uint32_t connect_timeout_ms_ = 3000;
  std::unique_ptr<KtAgent> agent_;
  KtTestPeer peer_;
  std::string log_path_;
  std::int32_t next_id_ = 2;
};

class AgentRelayShortConnect : public AgentRelay {
protected:
  AgentRelayShortConnect() { connect_timeout_ms_ = 300; }
};

std::vector<std::uint8_t> sockopt(std::int32_t level, std::int32_t optname,
                                  const std::vector<std::uint8_t> &value)
{
  std::vector<std::uint8_t> p;
  kt_put_le(p, static_cast<std::uint32_t>(level), 4);
  kt_put_le(p, static_cast<std::uint32_t>(optname), 4);
  // optlen always equals the value size; a value over 12 bytes would be cut by the resize.
  kt_put_le(p, value.size(), 4);
  p.insert(p.end(), value.begin(), value.end());
  p.resize(24, 0);
  return p;
}

/* The agent runs in this process: its socket whose local port is `port`
 * and whose peer port is `peer`. */
int agent_fd(std::uint16_t port, std::uint16_t peer)
{
  // Scans this process's descriptors, since the agent runs in it. An fd matches when its peer port
  // is `peer` and its local port is `port`. The echo server's accepted socket has these ports
  // swapped, so it never matches.
  int found = -1;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0 ||
          ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port) != peer)
        continue;
      if (local_port(fd) == port)
        found = fd;
    }
    closedir(d);
  }
  return found;
}

int int_option(int fd, int level, int name)
{
  // Stays -1 if getsockopt fails, which fails the callers' checks.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

/* ------------------------------------------------------------- streams */

TEST_F(AgentRelay, ConnectRelaysByteExactBothWaysWithHalfClose)
{
  for (const Family &f : {V4, V6}) {
    SCOPED_TRACE(f.name);
    EchoServer echo(f);
    open(SOCK_A, f, 1);
    // SOCK_A is reused for both families; the CLOSE at the end of each pass lets it be opened
    // again.
    KtWireMsg bound = bind_any(SOCK_A, f);
    ASSERT_EQ(bound.hdr.error, 0);
    ASSERT_EQ(bound.hdr.length, 28u);
    // The port is at bytes 2-3 of the 28-byte record, big-endian.
    std::uint16_t bound_port = get_be16(bound.payload, 2);
    EXPECT_NE(bound_port, 0) << "the real bound port";

    KtWireMsg reply;
    Fd app = connect_stream(SOCK_A, f, echo, &reply);
    ASSERT_EQ(reply.hdr.error, 0);
    // 32 = 4 + 28: bytes 4..31 hold the real local address record.
    ASSERT_EQ(reply.hdr.length, 32u);
    /* The real local address, from the socket the bind made. */
    EXPECT_EQ(slice(reply.payload, 4, 28), record(f, f.loopback, bound_port));
    ASSERT_GE(app.fd, 0);
    auto end = std::chrono::steady_clock::now() + 3s;
    while (echo.accepted() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    // The echo server sees the port the bind reported, so the outbound connection came from the
    // socket the bind created.
    EXPECT_EQ(echo.last_peer_port(), bound_port);

    KtWireMsg name = call(9, SOCK_A, std::vector<std::uint8_t>(28, 0));
    EXPECT_EQ(slice(name.payload, 0, 28), record(f, f.loopback, bound_port));
    KtWireMsg peername = call(10, SOCK_A, std::vector<std::uint8_t>(28, 0));
    ASSERT_EQ(peername.hdr.error, 0);
    EXPECT_EQ(slice(peername.payload, 0, 28), record(f, f.loopback, echo.port()));

    /* 1 MiB out while the echo comes back, then half-close: what is left
     * still arrives, then the echo server's own close. */
    std::vector<std::uint8_t> data(1 << 20);
    // A fixed seed makes the data the same on every run.
    std::mt19937 rng(7);
    for (auto &b : data)
      b = static_cast<std::uint8_t>(rng());
    // Writing runs on its own thread, since both directions would fill and stall if one thread
    // wrote all 1 MiB before reading the echo.
    std::thread writer([&] {
      EXPECT_TRUE(send_all(app.fd, data.data(), data.size()));
      ::shutdown(app.fd, SHUT_WR);
    });
    bool eof = false;
    // EOF comes only after the half-close has gone through the agent, the echo server has sent
    // everything back, and it has closed its end.
    std::vector<std::uint8_t> back = read_to_eof(app.fd, &eof);
    writer.join();
    EXPECT_TRUE(eof);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "relayed bytes differ";

    // CLOSE comes before the application socket goes away, in the order the library uses.
    EXPECT_EQ(call(8, SOCK_A, {0, 0, 0, 0}).hdr.error, 0);
    app.reset();
    EXPECT_TRUE(relay_empty());
  }
}

TEST_F(AgentRelay, ConnectErrorsAndRefusals)
{
  /* Nobody listens on a port that was just freed. */
  std::uint16_t closed_port;
  {
    Fd s = bound_socket(V4, SOCK_STREAM);
    // The socket is closed when the block ends, so nothing listens on that port afterwards.
    closed_port = local_port(s.fd);
  }
  open(SOCK_A, V4, 1);
  Fd app = bound_socket(V4, SOCK_STREAM);
  KtWireMsg reply =
      call(5, SOCK_A, connect_payload(local_port(app.fd), kt_inet4_record("127.0.0.1", closed_port)), 1);
  // A refused connection answers 10061 with no address payload.
  EXPECT_EQ(reply.hdr.error, 10061);
  EXPECT_EQ(reply.hdr.length, 0u);

  /* A refused CONNECT opens nothing for real. */
  EchoServer echo(V4);
  // "times 1" limits the rule to one CONNECT, so it refuses SOCK_B's only.
  agent_->policy().add(*kt_agent_rule_parse("CONNECT refuse 10013 times 1", nullptr));
  open(SOCK_B, V4, 1);
  KtWireMsg refused;
  Fd none = connect_stream(SOCK_B, V4, echo, &refused);
  EXPECT_EQ(refused.hdr.error, 10013);
  std::this_thread::sleep_for(100ms);
  // After 100 ms the echo server still has no connection: the refusal comes before any real
  // connect.
  EXPECT_EQ(echo.accepted(), 0);

  /* Bad requests: no application port, no target, a target of the other family. */
  struct {
    // Each case names a request fault and the error it must give before anything is connected.
    const char *what;
    std::vector<std::uint8_t> payload;
    std::int32_t error;
  } cases[] = {
      {"no application port", connect_payload(0, kt_inet4_record("127.0.0.1", echo.port())), 10022},
      {"port 0", connect_payload(4000, kt_inet4_record("127.0.0.1", 0)), 10049},
      {"other family", connect_payload(4000, kt_inet6_record("::1", echo.port())), 10047},
  };
  // All cases use one socket, so a refused CONNECT must leave it usable for the next.
  open(SOCK_C, V4, 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(5, SOCK_C, c.payload, 1).hdr.error, c.error);
  }
  EXPECT_EQ(echo.accepted(), 0);
  EXPECT_TRUE(relay_empty());
}

TEST_F(AgentRelay, DelayedConnectStillPairs)
{
  /* The connection is made at once; only the answer waits. */
  agent_->policy().add(*kt_agent_rule_parse("CONNECT delay 200", nullptr));
  EchoServer echo(V6);
  open(SOCK_A, V6, 1);
  auto start = std::chrono::steady_clock::now();
  KtWireMsg reply;
  Fd app = connect_stream(SOCK_A, V6, echo, &reply);
  // The answer is held back at least the rule's 200 ms, but the loopback pairing still works after
  // it arrives.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_EQ(reply.hdr.error, 0);
  ASSERT_GE(app.fd, 0);
  ASSERT_TRUE(send_all(app.fd, reinterpret_cast<const std::uint8_t *>("ping"), 4));
  ASSERT_TRUE(readable(app.fd, 3000));
  char buf[8];
  EXPECT_EQ(::recv(app.fd, buf, sizeof buf, 0), 4);
}

TEST_F(AgentRelayShortConnect, ConnectTimeLimit)
{
  /* A listener whose queue is full lets SYNs go unanswered. */
  Fd full = bound_socket(V4, SOCK_STREAM);
  // A backlog of 0 plus four pending non-blocking connects fill the accept queue, so further SYNs
  // go unanswered.
  ASSERT_EQ(::listen(full.fd, 0), 0);
  std::vector<Fd> fillers;
  for (int i = 0; i < 4; i++) {
    Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect_to(c.fd, V4, local_port(full.fd));
    fillers.push_back(std::move(c));
  }
  // Gives the filler handshakes time to settle before the timed CONNECT.
  std::this_thread::sleep_for(50ms);
  open(SOCK_A, V4, 1);
  Fd app = bound_socket(V4, SOCK_STREAM);
  auto start = std::chrono::steady_clock::now();
  KtWireMsg reply = call(
      5, SOCK_A, connect_payload(local_port(app.fd), kt_inet4_record("127.0.0.1", local_port(full.fd))),
      1);
  // 10060 after the 300 ms connect limit; the lower bound of 250 ms allows for timer slack.
  EXPECT_EQ(reply.hdr.error, 10060);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(relay_empty());
}

TEST_F(AgentRelay, OptionsReachTheRealSockets)
{
  EchoServer echo(V4);
  open(SOCK_A, V4, 1);
  KtWireMsg bound = bind_any(SOCK_A, V4);
  ASSERT_EQ(bound.hdr.error, 0);
  std::uint16_t port = get_be16(bound.payload, 2);
  /* Before the connection: kept, and applied to the bound socket. */
  ASSERT_EQ(call(12, SOCK_A, sockopt(0xFFFF, 8, {1, 0, 0, 0})).hdr.error, 0);     /* SO_KEEPALIVE */
  ASSERT_EQ(call(12, SOCK_A, sockopt(6, 1, {1, 0, 0, 0})).hdr.error, 0);          /* TCP_NODELAY */
  // The value bytes are little-endian 0x8000 = 32768; the check below uses GE because the kernel
  // may report a larger buffer.
  ASSERT_EQ(call(12, SOCK_A, sockopt(0xFFFF, 0x1002, {0, 0x80, 0, 0})).hdr.error, 0); /* SO_RCVBUF */
  KtWireMsg reply;
  Fd app = connect_stream(SOCK_A, V4, echo, &reply);
  ASSERT_EQ(reply.hdr.error, 0);
  // The outbound connection has the bound port as its local port and the echo server as its peer.
  int fd = agent_fd(port, echo.port());
  ASSERT_GE(fd, 0) << "the agent's outbound connection";
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_GE(int_option(fd, SOL_SOCKET, SO_RCVBUF), 32768);
  /* While relayed: applied to the outbound connection; linger as the
   * application gives it (u16 on, u16 seconds). */
  ASSERT_EQ(call(12, SOCK_A, sockopt(6, 1, {0, 0, 0, 0})).hdr.error, 0);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  // Level 0xFFFF name 0x80 with on = 1 and 7 seconds must come out as SO_LINGER with those values.
  ASSERT_EQ(call(12, SOCK_A, sockopt(0xFFFF, 0x80, {1, 0, 7, 0})).hdr.error, 0);
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  /* and still kept for the application */
  KtWireMsg got = call(11, SOCK_A, sockopt(6, 1, {0, 0, 0, 0}));
  ASSERT_EQ(got.hdr.error, 0);
  // Bytes 8..11 of the reply are optlen 4 and 12..15 the value 0, the last TCP_NODELAY setting.
  EXPECT_EQ(slice(got.payload, 8, 8), std::vector<std::uint8_t>({4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(AgentRelay, BindReportsATakenAddress)
{
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    Fd taken = bound_socket(V4, type);
    if (type == SOCK_STREAM)
      ::listen(taken.fd, 1);
    std::uint64_t sockid = type == SOCK_STREAM ? SOCK_A : SOCK_B;
    open(sockid, V4, type == SOCK_STREAM ? 1 : 2);
    // A port held by a socket of the same type gives 10048.
    EXPECT_EQ(call(4, sockid, kt_inet4_record("127.0.0.1", local_port(taken.fd))).hdr.error, 10048);
    EXPECT_EQ(call(4, sockid, kt_inet4_record("192.0.2.1", 0)).hdr.error, 10049)
        << "an address this host does not have";
    // The failed binds leave the socket unbound, so a later bind still succeeds with a real port.
    KtWireMsg ok = call(4, sockid, kt_inet4_record("127.0.0.1", 0));
    ASSERT_EQ(ok.hdr.error, 0);
    EXPECT_NE(get_be16(ok.payload, 2), 0);
  }
}

TEST_F(AgentRelay, UnpairedLoopbackConnectionIsClosedAfterTheTimeLimit)
{
  for (const Family &f : {V4, V6}) {
    SCOPED_TRACE(f.name);
    Fd app(::socket(f.af, SOCK_STREAM, 0));
    // A loopback connection to STREAM_PORT that no CONNECT announced.
    ASSERT_TRUE(connect_to(app.fd, f, STREAM_PORT));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(readable(app.fd, 3000));
    std::uint8_t b;
    // Either EOF or a reset: the agent closes the connection after the pairing limit, which SetUp
    // sets to 300 ms.
    EXPECT_LE(::recv(app.fd, &b, 1, 0), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  }
  EXPECT_NE(log_text().find("matches no CONNECT"), std::string::npos);
  EXPECT_TRUE(relay_empty());
}

TEST_F(AgentRelay, OutboundConnectionWithoutItsLoopbackPartnerIsClosed)
{
  EchoServer echo(V4);
  open(SOCK_A, V4, 1);
  Fd app = bound_socket(V4, SOCK_STREAM);
  ASSERT_EQ(call(5, SOCK_A,
                 connect_payload(local_port(app.fd), kt_inet4_record("127.0.0.1", echo.port())), 1)
                .hdr.error,
            0);
  // The outbound connection exists and is waiting for its loopback partner.
  EXPECT_EQ(agent_->relay_stats().pairing, 1u);
  EXPECT_TRUE(relay_empty()) << "closed after the pairing time limit";
  auto end = std::chrono::steady_clock::now() + 3s;
  while (echo.ended() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  // When no partner arrives, the agent closes the outbound connection, which ends the echo
  // server's connection thread.
  EXPECT_EQ(echo.ended(), 1);
}

TEST_F(AgentRelay, ListenHandsInboundConnectionsOverInOrder)
{
  for (const Family &f : {V4, V6}) {
    SCOPED_TRACE(f.name);
    open(SOCK_A, f, 1);
    // Binds to a real loopback port that the test's own clients connect to.
    KtWireMsg bound = call(4, SOCK_A, record(f, f.loopback, 0));
    ASSERT_EQ(bound.hdr.error, 0);
    std::uint16_t port = get_be16(bound.payload, 2);
    /* The application's own listening socket on loopback. */
    Fd app_listener = bound_socket(f, SOCK_STREAM);
    ASSERT_EQ(::listen(app_listener.fd, 8), 0);
    // Same layout as listen_payload in the protocol test: the app listener's port big-endian, two
    // zero bytes, backlog 5 little-endian.
    std::vector<std::uint8_t> listen = port_be(local_port(app_listener.fd));
    kt_put_le(listen, 0, 2);
    kt_put_le(listen, 5, 4);
    ASSERT_EQ(call(6, SOCK_A, listen).hdr.error, 0);

    /* An ACCEPT before any connection waits for one. */
    ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(7, SOCK_A, 100, 0, accept_payload(SOCK_B, 0))));
    // No reply within 200 ms: the ACCEPT sent with id 100 stays pending until a connection
    // arrives.
    EXPECT_FALSE(readable(peer_.fd(), 200));

    Fd c1(::socket(f.af, SOCK_STREAM, 0));
    ASSERT_TRUE(connect_to(c1.fd, f, port));
    Fd c2(::socket(f.af, SOCK_STREAM, 0));
    ASSERT_TRUE(connect_to(c2.fd, f, port));

    KtWireMsg first;
    ASSERT_TRUE(peer_.recv_msg(&first));
    EXPECT_EQ(first.hdr.cmd, 7u | ACK);
    EXPECT_EQ(first.hdr.id, 100);
    ASSERT_EQ(first.hdr.error, 0);
    ASSERT_EQ(first.hdr.length, 72u);
    // The pending ACCEPT is answered with the new socket's sockid, then the listening address at
    // 16 and the client's at 44.
    EXPECT_EQ(kt_get_le(first.payload.data(), 8), SOCK_B);
    EXPECT_EQ(slice(first.payload, 16, 28), record(f, f.loopback, port));
    EXPECT_EQ(slice(first.payload, 44, 28), record(f, f.loopback, local_port(c1.fd)));

    /* The second one for an accept socket the agent already knows. */
    open(SOCK_C, f, 1);
    // The existing flag 1 hands c2 to SOCK_C, which was opened beforehand.
    KtWireMsg second = call(7, SOCK_A, accept_payload(SOCK_C, 1));
    ASSERT_EQ(second.hdr.error, 0);
    EXPECT_EQ(kt_get_le(second.payload.data(), 8), SOCK_C);
    EXPECT_EQ(slice(second.payload, 44, 28), record(f, f.loopback, local_port(c2.fd)));

    KtWireMsg peername = call(10, SOCK_B, std::vector<std::uint8_t>(28, 0));
    ASSERT_EQ(peername.hdr.error, 0);
    // The accepted socket's peer name is the first client, as the agent recorded it.
    EXPECT_EQ(slice(peername.payload, 0, 28), record(f, f.loopback, local_port(c1.fd)));

    /* The application's accepts come in the same order, relayed. */
    Fd a1(::accept(app_listener.fd, nullptr, nullptr));
    // The application's listener gets the relayed connections in the order the ACCEPTs were
    // answered, so a1 carries c1's bytes and a2 carries c2's.
    Fd a2(::accept(app_listener.fd, nullptr, nullptr));
    ASSERT_TRUE(send_all(c1.fd, reinterpret_cast<const std::uint8_t *>("one"), 3));
    ASSERT_TRUE(send_all(c2.fd, reinterpret_cast<const std::uint8_t *>("two"), 3));
    char buf[8] = {};
    ASSERT_TRUE(readable(a1.fd, 3000));
    ASSERT_EQ(::recv(a1.fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "one");
    ASSERT_TRUE(readable(a2.fd, 3000));
    ASSERT_EQ(::recv(a2.fd, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "two");
    ASSERT_TRUE(send_all(a2.fd, reinterpret_cast<const std::uint8_t *>("back"), 4));
    ASSERT_TRUE(readable(c2.fd, 3000));
    ASSERT_EQ(::recv(c2.fd, buf, sizeof buf, 0), 4);

    /* Closing the listening socket answers a waiting ACCEPT. */
    ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(7, SOCK_A, 101, 0, accept_payload(SOCK_C + 1, 0))));
    // The second ACCEPT, id 101, waits because no third connection comes.
    EXPECT_FALSE(readable(peer_.fd(), 100));
    ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(8, SOCK_A, 102, 0, {0, 0, 0, 0})));
    KtWireMsg m;
    ASSERT_TRUE(peer_.recv_msg(&m));
    // The pending ACCEPT is answered with 10004 before the CLOSE reply, id 102.
    EXPECT_EQ(m.hdr.id, 101);
    EXPECT_EQ(m.hdr.error, 10004);
    ASSERT_TRUE(peer_.recv_msg(&m));
    EXPECT_EQ(m.hdr.id, 102);
    EXPECT_EQ(m.hdr.error, 0);

    for (std::uint64_t s : {SOCK_B, SOCK_C})
      EXPECT_EQ(call(8, s, {0, 0, 0, 0}).hdr.error, 0);
    a1.reset();
    a2.reset();
    EXPECT_TRUE(relay_empty());
  }
}

TEST_F(AgentRelay, SessionEndTearsEverythingDown)
{
  EchoServer echo(V4);
  // fds_before is taken after this, so it already counts everything the session holds without a
  // relay.
  open(SOCK_A, V4, 1); /* the session is up, nothing real yet */
  /* Less the control connection, both of whose ends live in this process. */
  std::size_t fds_before = open_fds() - 2;

  KtWireMsg reply;
  Fd app = connect_stream(SOCK_A, V4, echo, &reply);
  ASSERT_EQ(reply.hdr.error, 0);
  ASSERT_TRUE(send_all(app.fd, reinterpret_cast<const std::uint8_t *>("x"), 1));
  ASSERT_TRUE(readable(app.fd, 3000));

  open(SOCK_B, V4, 1);
  ASSERT_EQ(call(4, SOCK_B, kt_inet4_record("127.0.0.1", 0)).hdr.error, 0);
  // Listen on port 40000 (0x9C40) with backlog 5.
  ASSERT_EQ(call(6, SOCK_B, {0x9C, 0x40, 0, 0, 5, 0, 0, 0}).hdr.error, 0);

  open(SOCK_C, V4, 2);
  Fd dgram = bound_socket(V4, SOCK_DGRAM);
  // Command 15 opens a datagram relay for the application's UDP port.
  ASSERT_EQ(call(15, SOCK_C, port_be(local_port(dgram.fd)), 2).hdr.error, 0);

  KtAgentRelayStats stats = agent_->relay_stats();
  EXPECT_EQ(stats.stream_relays, 1u);
  EXPECT_EQ(stats.dgram_relays, 1u);
  // At least the outbound connection, the listener and the datagram port are open for real.
  EXPECT_GE(stats.sockets, 3u);

  /* The process goes away without closing anything. */
  peer_.close();
  // Closing the control connection without any CLOSE must end the session on the agent's side.
  ASSERT_TRUE(agent_->recorder().wait_sessions_ended(1, 3s));
  auto end = std::chrono::steady_clock::now() + 3s;
  while (echo.ended() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo.ended(), 1) << "the outbound connection is closed";
  EXPECT_TRUE(relay_empty());
  app.reset();
  dgram.reset();
  /* Every descriptor the agent took for the session is back. */
  end = std::chrono::steady_clock::now() + 3s;
  while (open_fds() > fds_before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  // Every socket the agent opened for the session is closed: the count falls back to the baseline
  // taken before any relay.
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(AgentRelay, CloseLetsTheLastBytesThrough)
{
  EchoServer echo(V4);
  open(SOCK_A, V4, 1);
  KtWireMsg reply;
  Fd app = connect_stream(SOCK_A, V4, echo, &reply);
  ASSERT_EQ(reply.hdr.error, 0);
  /* The library answers closesocket with CLOSE first, then closes its real
   * socket: what it sent just before must still reach the peer. */
  std::vector<std::uint8_t> data(256 * 1024, 0x5A);
  ASSERT_TRUE(send_all(app.fd, data.data(), data.size()));
  // CLOSE arrives while the 256 KiB may still be in the agent's buffers; the drain limit, 500 ms
  // in SetUp, lets them through.
  EXPECT_EQ(call(8, SOCK_A, {0, 0, 0, 0}).hdr.error, 0);
  ::shutdown(app.fd, SHUT_WR);
  bool eof = false;
  std::vector<std::uint8_t> back = read_to_eof(app.fd, &eof);
  // All the data comes back, so nothing was dropped when the socket closed.
  EXPECT_EQ(back.size(), data.size());
  app.reset();
  EXPECT_TRUE(relay_empty());
}

/* ----------------------------------------------------------- datagrams */

TEST_F(AgentRelay, DatagramsGoOutStrippedAndComeBackWithTheirSource)
{
  for (const Family &f : {V4, V6}) {
    SCOPED_TRACE(f.name);
    UdpEcho echo(f);
    open(SOCK_A, f, 2);
    Fd app = bound_socket(f, SOCK_DGRAM);
    // The payload is the application's UDP port big-endian; the reply's two bytes are the agent's
    // port for it.
    KtWireMsg reply = call(15, SOCK_A, port_be(local_port(app.fd)), 2);
    ASSERT_EQ(reply.hdr.error, 0);
    ASSERT_EQ(reply.hdr.length, 2u);
    std::uint16_t agent_port = get_be16(reply.payload, 0);
    ASSERT_TRUE(connect_to(app.fd, f, agent_port));

    auto echo_addr = record(f, f.loopback, echo.port());
    auto d = send_header(echo_addr, "hello");
    ASSERT_EQ(::send(app.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    ASSERT_TRUE(readable(app.fd, 3000));
    std::uint8_t buf[70000];
    ssize_t n = ::recv(app.fd, buf, sizeof buf, 0);
    // The echo comes back as the bare data followed by a 28-byte record of its source: 5 + 28
    // bytes.
    ASSERT_EQ(n, 5 + 28);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
    EXPECT_EQ(std::vector<std::uint8_t>(buf + 5, buf + 33), echo_addr) << "trailer: the source";

    /* Malformed: without a header on an unconnected socket, a header naming
     * the other family, a header cut short. */
    std::vector<std::vector<std::uint8_t>> bad = {
        {'r', 'a', 'w'},
        send_header(f.af == AF_INET ? kt_inet6_record("::1", echo.port())
                                    : kt_inet4_record("127.0.0.1", echo.port()),
                    "x"),
        slice(d, 0, 20),
    };
    for (const auto &b : bad)
      ASSERT_EQ(::send(app.fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    EXPECT_FALSE(readable(app.fd, 200));
    EXPECT_EQ(echo.received(), 1);

    /* Only the application's own port is heard. */
    Fd stranger = bound_socket(f, SOCK_DGRAM);
    ASSERT_TRUE(connect_to(stranger.fd, f, agent_port));
    ::send(stranger.fd, d.data(), d.size(), 0);
    // A datagram from any port other than the one registered with command 15 is ignored.
    EXPECT_FALSE(readable(app.fd, 200));
    EXPECT_EQ(echo.received(), 1);

    /* CONNECT: same port, the peer takes datagrams without a header. */
    KtWireMsg conn = call(5, SOCK_A, connect_payload(local_port(app.fd), echo_addr), 2);
    ASSERT_EQ(conn.hdr.error, 0);
    ASSERT_EQ(conn.hdr.length, 32u);
    // After CONNECT the agent keeps the same port; bytes 4..31 are its real local address, the one
    // getsockname reports.
    EXPECT_EQ(get_be16(conn.payload, 0), agent_port);
    KtWireMsg name = call(9, SOCK_A, std::vector<std::uint8_t>(28, 0));
    ASSERT_EQ(name.hdr.error, 0);
    EXPECT_EQ(slice(conn.payload, 4, 28), slice(name.payload, 0, 28)) << "the real local address";
    EXPECT_NE(get_be16(name.payload, 2), 0);
    ASSERT_EQ(::send(app.fd, "raw", 3, 0), 3);
    ASSERT_TRUE(readable(app.fd, 3000));
    n = ::recv(app.fd, buf, sizeof buf, 0);
    // Once connected, data goes out without a header, and the reply still carries the 28-byte
    // source trailer.
    ASSERT_EQ(n, 3 + 28);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "raw");
    EXPECT_EQ(agent_->relay_stats().dgram_relays, 1u);

    /* "KTEOF" ends the relay. */
    ASSERT_EQ(::send(app.fd, "KTEOF", 5, 0), 5);
    auto end = std::chrono::steady_clock::now() + 3s;
    // "KTEOF" from the application ends the datagram relay; the counter falls to 0 soon after.
    while (agent_->relay_stats().dgram_relays != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(agent_->relay_stats().dgram_relays, 0u);
    EXPECT_EQ(call(8, SOCK_A, {0, 0, 0, 0}).hdr.error, 0);
    EXPECT_TRUE(relay_empty());
  }
  std::string log = log_text();
  EXPECT_NE(log.find("without a send header on an unconnected socket dropped"), std::string::npos)
      << log;
}

TEST_F(AgentRelay, DatagramRecordingKeepsWhatArrivedAndSendsNothing)
{
  UdpEcho echo(V4);
  // In recording mode the agent stores datagrams per session and sends none.
  ASSERT_EQ(agent_->admin_execute("dgram record"), "ok");
  open(SOCK_A, V4, 2);
  Fd app = bound_socket(V4, SOCK_DGRAM);
  KtWireMsg reply = call(15, SOCK_A, port_be(local_port(app.fd)), 2);
  ASSERT_EQ(reply.hdr.error, 0);
  ASSERT_TRUE(connect_to(app.fd, V4, get_be16(reply.payload, 0)));
  auto d = send_header(kt_inet4_record("192.0.2.1", 53), "abc");
  ASSERT_EQ(::send(app.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  ASSERT_EQ(::send(app.fd, "no header", 9, 0), 9);
  ASSERT_TRUE(agent_->recorder().wait_datagrams(2, 3s));
  auto sessions = agent_->recorder().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].datagrams.size(), 2u);
  EXPECT_EQ(sessions[0].datagrams[0].first, SOCK_A);
  // A datagram is recorded as the application sent it, header included, keyed by its sockid.
  EXPECT_EQ(sessions[0].datagrams[0].second, d);
  EXPECT_EQ(sessions[0].datagrams[1].second, std::vector<std::uint8_t>({'n', 'o', ' ', 'h', 'e', 'a', 'd', 'e', 'r'}));
  std::string json = agent_->recorder().to_json();
  EXPECT_NE(json.find("\"datagrams\":[{\"sockid\":\"0x1c000004d2\",\"data\":\"6e37f248"),
            std::string::npos)
      << json;
  // The echo server got nothing because recording mode sends no datagram.
  EXPECT_EQ(echo.received(), 0);
}

TEST_F(AgentRelay, DatagramsSentBeforeCloseStillGoOut)
{
  open(SOCK_A, V4, 2);
  Fd app = bound_socket(V4, SOCK_DGRAM);
  KtWireMsg reply = call(15, SOCK_A, port_be(local_port(app.fd)), 2);
  ASSERT_EQ(reply.hdr.error, 0);
  ASSERT_TRUE(connect_to(app.fd, V4, get_be16(reply.payload, 0)));
  Fd watcher = bound_socket(V4, SOCK_DGRAM);
  auto d = send_header(kt_inet4_record("127.0.0.1", local_port(watcher.fd)), "last words");
  /* As the library closes: CLOSE, then "KTEOF" behind the datagrams. */
  constexpr int COUNT = 100;
  for (int i = 0; i < COUNT; i++)
    ASSERT_EQ(::send(app.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  EXPECT_EQ(call(8, SOCK_A, {0, 0, 0, 0}).hdr.error, 0);
  // "KTEOF" comes after CLOSE and after the 100 datagrams, so the agent must forward all of them
  // before ending the relay.
  ASSERT_EQ(::send(app.fd, "KTEOF", 5, 0), 5);
  int got = 0;
  char buf[64];
  // Counts the 10-byte "last words" datagrams until 1 s of silence.
  while (readable(watcher.fd, 1000) && ::recv(watcher.fd, buf, sizeof buf, 0) == 10)
    got++;
  EXPECT_EQ(got, COUNT);
  EXPECT_TRUE(relay_empty());
}

TEST_F(AgentRelay, DatagramToABoundAddressGoesOutFromIt)
{
  open(SOCK_A, V4, 2);
  // The bind creates the real datagram socket at once and reports its port.
  KtWireMsg bound = call(4, SOCK_A, kt_inet4_record("127.0.0.1", 0));
  ASSERT_EQ(bound.hdr.error, 0);
  /* A datagram that arrives before the agent knows the application's port
   * waits for it. */
  Fd watcher = bound_socket(V4, SOCK_DGRAM);
  ASSERT_TRUE(connect_to(watcher.fd, V4, get_be16(bound.payload, 2)));
  // This datagram arrives before command 15 gives the application's port. The agent holds it and
  // delivers it afterwards with the watcher's address as trailer.
  ASSERT_EQ(::send(watcher.fd, "early", 5, 0), 5);
  Fd app = bound_socket(V4, SOCK_DGRAM);
  KtWireMsg reply = call(15, SOCK_A, port_be(local_port(app.fd)), 2);
  ASSERT_EQ(reply.hdr.error, 0);
  ASSERT_TRUE(connect_to(app.fd, V4, get_be16(reply.payload, 0)));
  ASSERT_TRUE(readable(app.fd, 3000));
  std::uint8_t early[64];
  ASSERT_EQ(::recv(app.fd, early, sizeof early, 0), 5 + 28);
  EXPECT_EQ(std::vector<std::uint8_t>(early + 5, early + 33),
            kt_inet4_record("127.0.0.1", local_port(watcher.fd)));
  /* The receiver sees the port the bind reported. */
  auto d = send_header(kt_inet4_record("127.0.0.1", local_port(watcher.fd)), "hi");
  ASSERT_EQ(::send(app.fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  ASSERT_TRUE(readable(watcher.fd, 3000));
  sockaddr_in from{};
  socklen_t len = sizeof from;
  char buf[16];
  ASSERT_EQ(::recvfrom(watcher.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 2);
  // Outgoing datagrams leave from the bound socket, so the receiver sees the port the bind
  // reported.
  EXPECT_EQ(ntohs(from.sin_port), get_be16(bound.payload, 2));
}

} // namespace
