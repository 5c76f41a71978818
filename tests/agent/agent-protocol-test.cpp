/* The answers of one session (no I/O), and the address record conversion. */
#include <gtest/gtest.h>

#include "agent-test-client.h"
#include "agent/agent-inetaddr.h"
#include "agent/agent-protocol.h"

namespace {

// Replies set this top bit on the request's command with its top two bits cleared, so answer()
// expects 0x80000003 for a command 3 request.
constexpr std::uint32_t ACK = 0x80000000u;
constexpr std::uint64_t SOCK_A = 0x0000001C000004D2; /* handle 0x1c, pid 1234 */
// Differs from SOCK_A only in the upper half. No test in this file opens it, so it stands for a
// socket the session does not know.
constexpr std::uint64_t SOCK_B = 0x00000020000004D2;
constexpr std::int32_t RELAY = -1; /* sound, left to the relay */

class AgentProtocol : public ::testing::Test {
protected:
  // Each test gets a fresh wire setup, and a fresh state_ and log_ as fixture members, so no
  // socket or log line carries over between tests.
  void SetUp() override { kt_agent_wire_init(); }
  void TearDown() override { kt_agent_wire_fini(); }

  // Each call takes the next id, starting at 10, so every request in a test is distinct and
  // answer() can check that its id is echoed. The length comes from the payload size; payload
  // bytes past it stay as kt_agent_msg_new left them.
  KtAgentMsg request(std::uint32_t cmd, std::uint64_t sockid,
                     const std::vector<std::uint8_t> &payload = {}, std::int32_t type = 0)
  {
    KtAgentMsg m = kt_agent_msg_new(cmd);
    m.sockid = sockid;
    m.id = next_id_++;
    m.type = type;
    m.length = static_cast<std::uint32_t>(payload.size());
    std::copy(payload.begin(), payload.end(), m.payload.begin());
    return m;
  }

  /* Answers req and checks what every reply must carry; a request left to
   * the relay comes back as a reply with error RELAY. */
  KtAgentMsg answer(const KtAgentMsg &req)
  {
    // state_.answer gives no reply for a request it leaves to the relay. log_ gains one line per
    // socket created or closed, as the first test counts.
    std::optional<KtAgentMsg> answered = state_.answer(req, &log_);
    KtAgentMsg reply = answered ? *answered : kt_agent_msg_reply(req, RELAY);
    EXPECT_EQ(reply.cmd, (req.cmd & 0x3FFFFFFFu) | ACK);
    EXPECT_EQ(reply.id, req.id);
    EXPECT_EQ(reply.sockid, req.sockid);
    // A reply may never claim more payload than its fixed buffer holds.
    EXPECT_LE(reply.length, reply.payload.size());
    return reply;
  }

  std::int32_t error_of(std::uint32_t cmd, std::uint64_t sockid,
                        const std::vector<std::uint8_t> &payload = {})
  {
    return answer(request(cmd, sockid, payload)).error;
  }

  // Creates a socket through command 3 with protocol 0, putting the type both in the payload and
  // in the header.
  void open(std::uint64_t sockid, std::int32_t af, std::int32_t type)
  {
    ASSERT_EQ(answer(request(3, sockid, kt_socket_payload(af, type, 0), type)).error, 0);
  }

  // Layout: level, optname and optlen as 4-byte little-endian values, then the value, padded to 24
  // bytes. The resize also cuts anything past 12 value bytes, so a 12-byte value fills bytes
  // 12..23 exactly.
  static std::vector<std::uint8_t> sockopt(std::int32_t level, std::int32_t optname,
                                           std::int32_t optlen,
                                           const std::vector<std::uint8_t> &value = {})
  {
    std::vector<std::uint8_t> p;
    kt_put_le(p, static_cast<std::uint32_t>(level), 4);
    kt_put_le(p, static_cast<std::uint32_t>(optname), 4);
    kt_put_le(p, static_cast<std::uint32_t>(optlen), 4);
    p.insert(p.end(), value.begin(), value.end());
    p.resize(24, 0);
    return p;
  }

  // The port goes big-endian in bytes 0-1, then two zero bytes, then a little-endian backlog, 8
  // bytes in all: 40000 with backlog 5 gives 9C 40 00 00 05 00 00 00.
  static std::vector<std::uint8_t> listen_payload(std::uint16_t port, std::uint32_t backlog)
  {
    std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port), 0, 0};
    kt_put_le(p, backlog, 4);
    return p;
  }

  KtAgentSessionState state_;
  std::vector<std::string> log_;
  std::int32_t next_id_ = 10;
};

TEST_F(AgentProtocol, SocketEchoesTheProposedSockidAndCloseForgetsIt)
{
  // af 2, type 1, protocol 6. The session keeps the protocol, which the next checks read back.
  KtAgentMsg reply = answer(request(3, SOCK_A, kt_socket_payload(2, 1, 6), 1));
  EXPECT_EQ(reply.error, 0);
  ASSERT_NE(state_.find(SOCK_A), nullptr);
  EXPECT_EQ(state_.find(SOCK_A)->protocol, 6);
  ASSERT_EQ(log_.size(), 1u);
  // The log line names the socket by its sockid in lower-case hex.
  EXPECT_NE(log_[0].find("0x1c000004d2 created"), std::string::npos) << log_[0];

  EXPECT_EQ(error_of(8, SOCK_A, {0, 0, 0, 0}), 0);
  EXPECT_EQ(state_.find(SOCK_A), nullptr);
  EXPECT_EQ(error_of(8, SOCK_A, {0, 0, 0, 0}), 10038) << "closing twice: WSAENOTSOCK";
  // Only the create and the first close are logged; a failed close adds no line.
  EXPECT_EQ(log_.size(), 2u);
}

TEST_F(AgentProtocol, SocketRefusesWhatTheLibraryNeverManages)
{
  EXPECT_EQ(error_of(3, SOCK_A, kt_socket_payload(17, 1, 0)), 10047); /* WSAEAFNOSUPPORT */
  EXPECT_EQ(error_of(3, SOCK_A, kt_socket_payload(2, 3, 0)), 10044);  /* WSAESOCKTNOSUPPORT */
  EXPECT_EQ(state_.socket_count(), 0u);
}

TEST_F(AgentProtocol, RequestsAboutUnknownSocketsAreRefused)
{
  // Every per-socket command the session answers itself refuses a sockid it never created.
  for (std::uint32_t cmd : {4u, 6u, 9u, 10u, 11u, 12u})
    EXPECT_EQ(error_of(cmd, SOCK_B), 10038) << "command " << cmd;
}

TEST_F(AgentProtocol, CommandsNeverRequestedAreNotSupported)
{
  // A known socket is needed so that "not supported" is not masked by WSAENOTSOCK.
  open(SOCK_A, 2, 1);
  /* STOP, GETADDRINFO, GETHOSTBYNAME, RECVFROM and unregistered ids. */
  for (std::uint32_t cmd : {2u, 13u, 14u, 16u, 99u}) {
    KtAgentMsg reply = answer(request(cmd, SOCK_A));
    EXPECT_EQ(reply.error, 10045) << "command " << cmd;
    EXPECT_EQ(reply.length, 0u);
  }
  /* The network commands of a known socket are the relay's. */
  for (std::uint32_t cmd : {5u, 7u, 15u})
    EXPECT_EQ(error_of(cmd, SOCK_A), RELAY) << "command " << cmd;
  // The relay's commands still check the socket first: an unknown sockid is refused here rather
  // than passed on.
  for (std::uint32_t cmd : {5u, 7u, 15u})
    EXPECT_EQ(error_of(cmd, SOCK_B), 10038) << "unknown socket, command " << cmd;
}

TEST_F(AgentProtocol, NamesAreWhatTheRelayRecorded)
{
  open(SOCK_A, 23, 1);
  EXPECT_EQ(error_of(9, SOCK_A), 10022) << "getsockname before bind: WSAEINVAL";
  EXPECT_EQ(error_of(10, SOCK_A), 10057) << "getpeername unconnected: WSAENOTCONN";

  auto addr = kt_inet6_record("2001:db8::7", 4433, 9);
  // The bind goes to the relay, so the session's socket stays unbound and getsockname still fails.
  EXPECT_EQ(error_of(4, SOCK_A, addr), RELAY);
  EXPECT_EQ(error_of(9, SOCK_A), 10022) << "the relay has not bound it yet";

  /* What the relay does once the real socket is bound and connected. */
  KtAgentSocket *s = state_.find(SOCK_A);
  ASSERT_NE(s, nullptr);
  // getsockname and getpeername answer from these fields: bound with laddr, connected with raddr.
  s->bound = true;
  std::copy(addr.begin(), addr.end(), s->laddr.begin());
  auto peer = kt_inet6_record("2001:db8::8", 80);
  s->connected = true;
  std::copy(peer.begin(), peer.end(), s->raddr.begin());

  KtAgentMsg reply = answer(request(9, SOCK_A));
  ASSERT_EQ(reply.error, 0);
  // One address record is 28 bytes.
  ASSERT_EQ(reply.length, 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.payload.begin(), reply.payload.begin() + 28), addr);
  reply = answer(request(10, SOCK_A));
  ASSERT_EQ(reply.error, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.payload.begin(), reply.payload.begin() + 28), peer);

  // Once bound is set, a bind is refused in the session and not passed to the relay.
  EXPECT_EQ(error_of(4, SOCK_A, addr), 10022) << "second bind: WSAEINVAL";
}

TEST_F(AgentProtocol, BindRejectsForeignFamilies)
{
  open(SOCK_A, 2, 2);
  EXPECT_EQ(error_of(4, SOCK_A, std::vector<std::uint8_t>(28, 0)), 10047);
  // The inet6 record has a known family that is not the socket's, which gives 10014 rather than
  // the 10047 of an unknown family.
  EXPECT_EQ(error_of(4, SOCK_A, kt_inet6_record("::1", 1)), 10014) << "inet6 on inet socket";
  EXPECT_EQ(error_of(4, SOCK_A, kt_inet4_record("192.0.2.1", 53)), RELAY);
}

TEST_F(AgentProtocol, AdoptReplacesAStaleEntry)
{
  open(SOCK_A, 2, 1);
  state_.find(SOCK_A)->bound = true;
  KtAgentSocket fresh;
  fresh.af = 23;
  fresh.type = 1;
  // adopt overwrites the existing entry rather than adding a second one, and drops the old bound
  // flag.
  state_.adopt(SOCK_A, fresh);
  ASSERT_NE(state_.find(SOCK_A), nullptr);
  EXPECT_EQ(state_.find(SOCK_A)->af, 23);
  EXPECT_FALSE(state_.find(SOCK_A)->bound);
  EXPECT_EQ(state_.socket_count(), 1u);
}

TEST_F(AgentProtocol, SocketOptions)
{
  open(SOCK_A, 2, 2);
  const std::int32_t SOL = 0xFFFF;
  // One step per option request: cmd 11 reads and 12 writes. For successful reads, value is the
  // expected option bytes.
  struct {
    const char *what;
    std::uint32_t cmd;
    std::vector<std::uint8_t> payload;
    std::int32_t error;
    std::vector<std::uint8_t> value; /* getsockopt: expected value */
  } steps[] = {
      {"default SO_REUSEADDR", 11, sockopt(SOL, 4, 4), 0, {0, 0, 0, 0}},
      {"set SO_REUSEADDR", 12, sockopt(SOL, 4, 4, {1, 0, 0, 0}), 0, {}},
      {"get it back", 11, sockopt(SOL, 4, 4), 0, {1, 0, 0, 0}},
      {"buffer too small", 11, sockopt(SOL, 4, 2), 10014, {}},
      {"negative buffer", 11, sockopt(SOL, 4, -1), 10014, {}},
      {"datagram SO_MAX_MSG_SIZE", 11, sockopt(SOL, 0x2003, 4), 0, {0xC4, 0xFD, 0, 0}},
      {"default SO_ERROR", 11, sockopt(SOL, 0x1007, 4), 0, {0, 0, 0, 0}},
      {"never set, not routed here", 11, sockopt(6, 1, 4), 10042, {}},
      {"12-byte value", 12, sockopt(0x1234, 5, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 0,
       {}},
      {"read at full size", 11, sockopt(0x1234, 5, 12), 0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"13 bytes cannot travel", 12, sockopt(SOL, 4, 13), 10022, {}},
      {"negative length", 12, sockopt(SOL, 4, -4), 10014, {}},
      {"empty PVD_CONFIG", 11, sockopt(SOL, 0x3001, 0), 0, {}},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    KtAgentMsg reply = answer(request(s.cmd, SOCK_A, s.payload));
    ASSERT_EQ(reply.error, s.error);
    // Only successful reads have a value to compare.
    if (s.cmd != 11 || s.error != 0)
      continue;
    ASSERT_EQ(reply.length, 24u);
    // In a read reply, optlen sits at offset 8 and the value starts at offset 12, with the same
    // layout as the request.
    std::int32_t optlen = kt_agent_msg_get_i32(reply, 8);
    ASSERT_EQ(static_cast<std::size_t>(optlen), s.value.size());
    EXPECT_EQ(std::vector<std::uint8_t>(reply.payload.begin() + 12,
                                        reply.payload.begin() + 12 + optlen),
              s.value);
  }
}

TEST_F(AgentProtocol, Listen)
{
  open(SOCK_A, 2, 1);
  open(SOCK_B, 2, 2);
  EXPECT_EQ(error_of(6, SOCK_A, listen_payload(40000, 5)), 10022) << "unbound: WSAEINVAL";
  // Sets bound directly, so the next checks get past the unbound refusal.
  state_.find(SOCK_A)->bound = true; /* as the relay's bind leaves it */
  state_.find(SOCK_B)->bound = true;
  EXPECT_EQ(error_of(6, SOCK_B, listen_payload(40001, 5)), 10045) << "datagram: WSAEOPNOTSUPP";
  // Port 0 is refused even on a bound stream socket.
  EXPECT_EQ(error_of(6, SOCK_A, listen_payload(0, 5)), 10022) << "no real port";
  // A backlog of 200 is not refused here; the request goes to the relay.
  EXPECT_EQ(error_of(6, SOCK_A, listen_payload(40000, 200)), RELAY);
  state_.find(SOCK_A)->connected = true;
  EXPECT_EQ(error_of(6, SOCK_A, listen_payload(40000, 200)), 10022) << "connected";
}

TEST_F(AgentProtocol, ShortPayloadsReadAsZeroes)
{
  /* A request may carry fewer bytes than its command registers; the rest
   * reads as zero, never as whatever lies beyond. */
  KtAgentMsg req = request(3, SOCK_A);
  // With no payload at all, af reads as 0 and the socket request fails as an unsupported family.
  req.payload.clear();
  req.length = 0;
  EXPECT_EQ(answer(req).error, 10047);
}

TEST(AgentInetaddr, RoundTripThroughHostAddresses)
{
  struct {
    std::vector<std::uint8_t> record;
    std::string text;
  } cases[] = {
      {kt_inet4_record("127.0.0.1", 5555), "127.0.0.1:5555"},
      {kt_inet4_record("10.1.2.3", 0), "10.1.2.3:0"},
      {kt_inet6_record("::1", 5556), "[::1]:5556"},
      {kt_inet6_record("fe80::1", 443, 4), "[fe80::1%4]:443"},
  };
  for (const auto &c : cases) {
    // Zero-filled first, so bytes the record does not cover compare equal after the round trip.
    KtAgentInetaddr a{};
    std::copy(c.record.begin(), c.record.end(), a.begin());
    EXPECT_EQ(kt_agent_inetaddr_to_string(a), c.text);
    socklen_t len = 0;
    auto ss = kt_agent_inetaddr_to_sockaddr(a, &len);
    ASSERT_TRUE(ss) << c.text;
    // Converting back must give the very same record, including the scope id 4 of fe80::1.
    auto back = kt_agent_inetaddr_from_sockaddr(reinterpret_cast<const sockaddr *>(&*ss), len);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, a) << c.text;
  }
  KtAgentInetaddr unknown{};
  // Family 1 is not one the conversion knows. Byte 2 is set so that a port of 0 comes from the
  // unknown family, not from zero bytes.
  unknown[0] = 1;
  unknown[2] = 0x12;
  socklen_t len = 0;
  EXPECT_FALSE(kt_agent_inetaddr_to_sockaddr(unknown, &len));
  EXPECT_EQ(kt_agent_inetaddr_port(unknown), 0);
  EXPECT_EQ(kt_agent_inetaddr_to_string(unknown), "family 1");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // A length of 8 is shorter than a sockaddr_in, so the conversion refuses it.
  EXPECT_FALSE(kt_agent_inetaddr_from_sockaddr(reinterpret_cast<sockaddr *>(&sin), 8));
}

} // namespace
