/* The agent core in-process, driven by a raw loopback peer. */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent-test-client.h"
#include "agent/agent.h"

namespace {

using namespace std::chrono_literals;

// Replies carry the request's command with this bit ORed in. A message from the application that
// already has it set ends its session (see ProtocolViolationsEndOnlyTheirSession).
constexpr std::uint32_t ACK = 0x80000000u;
// The log expects SOCK_A printed in lowercase hex without leading zeros, as 0x1c000004d2.
constexpr std::uint64_t SOCK_A = 0x0000001C000004D2;
constexpr std::uint64_t SOCK_B = 0x00000024000004D2;

// Builds the 24-byte option record: level, optname and optlen as little-endian words at offsets 0,
// 4 and 8, then the value. For example, sockopt(0xFFFF, 4, 4, {1,0,0,0}) gives FF FF 00 00, 04 00
// 00 00, 04 00 00 00, 01 00 00 00 and eight zero bytes. Without a value the tail is all zeros,
// which is the request form sent for getsockopt.
std::vector<std::uint8_t> sockopt(std::int32_t level, std::int32_t optname, std::int32_t optlen,
                                  const std::vector<std::uint8_t> &value = {})
{
  std::vector<std::uint8_t> p;
  kt_put_le(p, static_cast<std::uint32_t>(level), 4);
  kt_put_le(p, static_cast<std::uint32_t>(optname), 4);
  kt_put_le(p, static_cast<std::uint32_t>(optlen), 4);
  p.insert(p.end(), value.begin(), value.end());
  // Pads short values with zeros and cuts any value longer than 12 bytes, so the record is always
  // 24 bytes.
  p.resize(24, 0);
  return p;
}

/* Reads one '\n'-terminated line (without it). */
std::string read_line(KtTestPeer &peer)
{
  std::string line;
  std::uint8_t c;
  // Stops at the newline or when recv_exact fails on timeout or close. In the failure case the
  // partial line is returned, so a dead admin connection yields an empty or cut string rather than
  // an error.
  while (peer.recv_exact(&c, 1) && c != '\n')
    line += static_cast<char>(c);
  return line;
}

// Sends one admin command line and returns the single reply line. No real reply can equal "<send
// failed>", so a failed send shows up as a mismatch in the caller's expectation.
std::string admin(KtTestPeer &peer, const std::string &line)
{
  std::string text = line + "\n";
  if (!peer.send_bytes(std::vector<std::uint8_t>(text.begin(), text.end())))
    return "<send failed>";
  return read_line(peer);
}

// Each test gets a fresh agent with the admin channel on, a log file named after this process, and
// one connected peer_.
class AgentServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    KtAgentOptions options;
    // Port 0 lets the system pick a free port; tests read the real one back through port() and
    // admin_port().
    options.port = 0;
    options.admin = true;
    agent_ = std::make_unique<KtAgent>(options);
    log_path_ = ::testing::TempDir() + "agent-server-test-" + std::to_string(getpid()) + ".log";
    // Drops a leftover file from an earlier run with the same pid, so log_text sees only this
    // agent's output.
    std::remove(log_path_.c_str());
    ASSERT_TRUE(agent_->log().open_file(log_path_));
    std::string err;
    ASSERT_TRUE(agent_->start(&err)) << err;
    // peer_ connects before any test body runs, so its session is the first one the recorder
    // lists.
    ASSERT_TRUE(peer_.connect(agent_->port()));
  }

  void TearDown() override
  {
    // StopClosesSessionsAndPendingReplies has already stopped the agent by the time this runs, so
    // stop is reached twice there.
    agent_->stop();
    std::remove(log_path_.c_str());
  }

  // PROCINFO goes out as command 1 with id 2 and sockid 0, and no reply is read. The next call
  // still receives the reply to its own request.
  void hello(KtTestPeer &peer, std::uint32_t pid = 1234, const std::string &name = "app.exe")
  {
    ASSERT_TRUE(peer.send_bytes(kt_wire_bytes(1, 0, 2, 0, kt_procinfo_payload(pid, name))));
  }

  // Reads the file as it stands at the moment of the call; lines written later are not seen.
  std::string log_text()
  {
    std::ifstream f(log_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::unique_ptr<KtAgent> agent_;
  KtTestPeer peer_;
  std::string log_path_;
};

// Each step depends on state left by the ones before it: bind comes before getsockname, listen
// before connect, and close before close again.
TEST_F(AgentServer, AnswersEachCommandOfASocketsLife)
{
  hello(peer_);
  auto bound = kt_inet4_record("127.0.0.1", 18080);
  // The port is big-endian like the address records (0x9C40 = 40000), while the backlog is
  // little-endian.
  std::vector<std::uint8_t> listen = {0x9C, 0x40, 0, 0, 16, 0, 0, 0}; /* port 40000, backlog 16 */
  struct {
    const char *what;
    std::uint32_t cmd;
    std::vector<std::uint8_t> payload;
    std::int32_t error;
    std::uint32_t length;               /* reply payload length */
    std::vector<std::uint8_t> expected; /* reply payload, when checked */
  } steps[] = {
      {"socket", 3, kt_socket_payload(2, 1, 6), 0, 0, {}},
      {"getsockname unbound", 9, std::vector<std::uint8_t>(28, 0), 10022, 0, {}},
      {"bind", 4, bound, 0, 28, bound},
      {"getsockname", 9, std::vector<std::uint8_t>(28, 0), 0, 28, bound},
      {"getpeername", 10, std::vector<std::uint8_t>(28, 0), 10057, 0, {}},
      {"setsockopt", 12, sockopt(0xFFFF, 4, 4, {1, 0, 0, 0}), 0, 0, {}},
      {"getsockopt", 11, sockopt(0xFFFF, 4, 4), 0, 24, sockopt(0xFFFF, 4, 4, {1, 0, 0, 0})},
      {"listen", 6, listen, 0, 0, {}},
      {"connect while listening", 5, std::vector<std::uint8_t>(44, 0), 10022, 0, {}},
      {"sendto on a stream socket", 15, {0x9C, 0x41}, 10045, 0, {}},
      {"close", 8, {0, 0, 0, 0}, 0, 0, {}},
      {"close again", 8, {0, 0, 0, 0}, 10038, 0, {}},
  };
  // Ids start at 3 because hello used 2, and each step takes the next one so its reply can be
  // matched to it.
  std::int32_t id = 3;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    // As in the other tests, only SOCKET (command 3) is sent with type 1.
    KtWireMsg reply = peer_.call(s.cmd, SOCK_A, id, s.payload, s.cmd == 3 ? 1 : 0);
    EXPECT_EQ(reply.hdr.cmd, s.cmd | ACK);
    EXPECT_EQ(reply.hdr.id, id);
    EXPECT_EQ(reply.hdr.sockid, SOCK_A);
    EXPECT_EQ(reply.hdr.reserved, 0u);
    EXPECT_EQ(reply.hdr.error, s.error);
    EXPECT_EQ(reply.hdr.length, s.length);
    // Steps with an empty expected payload skip the payload check. Bind gets the bound record
    // echoed back.
    if (!s.expected.empty()) {
      EXPECT_EQ(reply.payload, s.expected);
    }
    id++;
  }

  auto sessions = agent_->recorder().sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].procinfo);
  EXPECT_EQ(sessions[0].pid, 1234u);
  EXPECT_EQ(sessions[0].name, "app.exe");
  // Messages holds one entry per request received: the PROCINFO plus the twelve steps, so
  // thirteen.
  ASSERT_EQ(sessions[0].messages.size(), 1 + std::size(steps));
  // "app.exe" has 7 characters: PROCINFO is 4 + 7 + 1 = 12 and SOCKET is 12 + 7 + 1 = 20.
  EXPECT_EQ(sessions[0].messages[0].length, 12u) << "PROCINFO: 4 + name + NUL";
  EXPECT_EQ(sessions[0].messages[1].length, 20u) << "SOCKET: 12 + name + NUL";

  std::string log = log_text();
  EXPECT_NE(log.find("session 1 (pid 1234): process \"app.exe\""), std::string::npos) << log;
  EXPECT_NE(log.find("socket 0x1c000004d2 created: inet stream"), std::string::npos) << log;
  EXPECT_NE(log.find("socket 0x1c000004d2 closed"), std::string::npos) << log;
}

TEST_F(AgentServer, MessagesSplitAcrossReadsAndBatchedInOneWrite)
{
  hello(peer_);
  /* One byte per write: the framing must wait for the rest. */
  for (std::uint8_t b : kt_wire_bytes(3, SOCK_A, 3, 1, kt_socket_payload(23, 2, 17))) {
    ASSERT_TRUE(peer_.send_bytes({b}));
    std::this_thread::sleep_for(1ms);
  }
  KtWireMsg reply;
  ASSERT_TRUE(peer_.recv_msg(&reply));
  EXPECT_EQ(reply.hdr.id, 3);
  EXPECT_EQ(reply.hdr.error, 0);
  /* Three requests in one write: three replies in order. */
  std::vector<std::uint8_t> batch;
  // Three getsockname requests on the socket just made. Only their ids are checked, to show the
  // replies keep request order.
  for (std::int32_t id : {4, 5, 6}) {
    auto m = kt_wire_bytes(9, SOCK_A, id, 0, std::vector<std::uint8_t>(28, 0));
    batch.insert(batch.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(peer_.send_bytes(batch));
  for (std::int32_t id : {4, 5, 6}) {
    ASSERT_TRUE(peer_.recv_msg(&reply));
    EXPECT_EQ(reply.hdr.id, id);
  }
}

TEST_F(AgentServer, ProcinfoNamesOfEveryLength)
{
  // Length is the recorded PROCINFO payload size, 4 + name + NUL. The empty name gives 5 and 99
  // characters give 104.
  struct {
    std::string name;
    std::uint32_t length;
    std::string recorded;
  } cases[] = {
      {"", 5, ""},
      {"a.exe", 10, "a.exe"},
      {std::string(99, 'n'), 104, std::string(99, 'n')},
  };
  for (const auto &c : cases) {
    KtTestPeer peer;
    ASSERT_TRUE(peer.connect(agent_->port()));
    hello(peer, 42, c.name);
    /* A reply proves the PROCINFO before it was taken in. */
    ASSERT_EQ(peer.call(9, SOCK_A, 3, std::vector<std::uint8_t>(28, 0)).hdr.error, 10038);
  }
  /* A name without its NUL, cut at the end of what travelled. */
  KtTestPeer peer;
  ASSERT_TRUE(peer.connect(agent_->port()));
  // The pid is 7, followed by 'a', 'b', 'c' with no NUL. The recorded name is cut where the
  // payload ends.
  std::vector<std::uint8_t> p = {7, 0, 0, 0, 'a', 'b', 'c'};
  ASSERT_TRUE(peer.send_bytes(kt_wire_bytes(1, 0, 2, 0, p)));
  ASSERT_EQ(peer.call(9, SOCK_A, 3, std::vector<std::uint8_t>(28, 0)).hdr.error, 10038);

  auto sessions = agent_->recorder().sessions();
  // One session for the fixture's peer_, three for the cases and one for the NUL-less name: five
  // in all.
  ASSERT_EQ(sessions.size(), 5u); /* the fixture's own peer is the first */
  for (std::size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(sessions[i + 1].name, cases[i].recorded);
    EXPECT_EQ(sessions[i + 1].messages.at(0).length, cases[i].length);
  }
  EXPECT_EQ(sessions[4].name, "abc");
  EXPECT_EQ(sessions[4].pid, 7u);
}

TEST_F(AgentServer, RefuseRule)
{
  // The rule refuses the first SOCKET with the given error and then, through "times 1", stops
  // applying.
  agent_->policy().add(*kt_agent_rule_parse("SOCKET refuse 10055 times 1", nullptr));
  hello(peer_);
  KtWireMsg reply = peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1);
  EXPECT_EQ(reply.hdr.cmd, 3 | ACK);
  EXPECT_EQ(reply.hdr.error, 10055);
  EXPECT_EQ(peer_.call(9, SOCK_A, 4, std::vector<std::uint8_t>(28, 0)).hdr.error, 10038)
      << "a refused socket is not registered";
  // The same id now succeeds, showing the rule is used up and the refused attempt left nothing
  // registered.
  EXPECT_EQ(peer_.call(3, SOCK_A, 5, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
}

TEST_F(AgentServer, DelayRuleLetsLaterRepliesOvertake)
{
  agent_->policy().add(*kt_agent_rule_parse("BIND delay 300", nullptr));
  hello(peer_);
  ASSERT_EQ(peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
  auto start = std::chrono::steady_clock::now();
  // Both requests go out before any reply is read. The BIND (id 10) is held 300 ms while the
  // getsockopt (id 11) is answered at once, so 11 arrives first.
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(4, SOCK_A, 10, 0, kt_inet4_record("0.0.0.0", 1))));
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(11, SOCK_A, 11, 0, sockopt(0xFFFF, 4, 4))));
  KtWireMsg first, second;
  ASSERT_TRUE(peer_.recv_msg(&first));
  ASSERT_TRUE(peer_.recv_msg(&second));
  EXPECT_EQ(first.hdr.id, 11);
  EXPECT_EQ(second.hdr.id, 10);
  EXPECT_EQ(second.hdr.cmd, 4 | ACK);
  EXPECT_EQ(second.hdr.error, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(AgentServer, HoldRuleAnswersOutOfOrder)
{
  agent_->policy().add(*kt_agent_rule_parse("SOCKET hold times 1", nullptr));
  hello(peer_);
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(3, SOCK_A, 3, 1, kt_socket_payload(2, 1, 0))));
  KtWireMsg msg;
  // A short 200 ms timeout proves the reply is held back without waiting the default 5000 ms.
  EXPECT_FALSE(peer_.recv_msg(&msg, 200)) << "held until a later reply";
  // A second SOCKET on another id releases the held reply. The later reply goes out first, then
  // the held one.
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(3, SOCK_B, 4, 1, kt_socket_payload(2, 1, 0))));
  ASSERT_TRUE(peer_.recv_msg(&msg));
  EXPECT_EQ(msg.hdr.id, 4);
  EXPECT_EQ(msg.hdr.sockid, SOCK_B);
  ASSERT_TRUE(peer_.recv_msg(&msg));
  EXPECT_EQ(msg.hdr.id, 3);
  EXPECT_EQ(msg.hdr.sockid, SOCK_A);
  EXPECT_EQ(msg.hdr.error, 0);
}

TEST_F(AgentServer, CloseRuleDropsTheSession)
{
  agent_->policy().add(*kt_agent_rule_parse("CLOSE close", nullptr));
  hello(peer_);
  ASSERT_EQ(peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
  // No reply is read for this CLOSE; the rule drops the connection instead of answering.
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(8, SOCK_A, 4, 0, {0, 0, 0, 0})));
  EXPECT_TRUE(peer_.closed_by_peer());
  // The recorded end of the session may lag the socket close, so the test waits for it.
  ASSERT_TRUE(agent_->recorder().wait_sessions_ended(1, 5s));
  EXPECT_NE(agent_->recorder().sessions()[0].end.find("closed by rule"), std::string::npos);
}

TEST_F(AgentServer, ProtocolViolationsEndOnlyTheirSession)
{
  // The optional length and reserved arguments of kt_wire_bytes write header fields that disagree
  // with what follows. One case is a BIND header claiming 29 bytes; another is length 0xFFFFFFFF
  // with no payload at all.
  struct {
    const char *what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"length above the registered one", kt_wire_bytes(4, SOCK_A, 3, 0, {}, 29)},
      {"length of 4 GiB", kt_wire_bytes(3, SOCK_A, 3, 0, {}, 0xFFFFFFFF)},
      {"payload for STOP", kt_wire_bytes(2, 0, 3, 0, {1})},
      {"payload for an unregistered command", kt_wire_bytes(1000, 0, 3, 0, {1, 2})},
      {"reserved word set", kt_wire_bytes(8, SOCK_A, 3, 0, {0, 0, 0, 0}, -1, 0xDEAD)},
      {"acknowledgement from the application", kt_wire_bytes(3 | ACK, SOCK_A, 3, 0, {})},
  };
  // Counts the sessions ended so far. Each case adds one, while the fixture's peer_ stays open
  // throughout.
  std::size_t ended = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KtTestPeer bad;
    ASSERT_TRUE(bad.connect(agent_->port()));
    // A valid PROCINFO goes first, so the bad bytes are the session's second message.
    hello(bad);
    ASSERT_TRUE(bad.send_bytes(c.bytes));
    EXPECT_TRUE(bad.closed_by_peer());
    ASSERT_TRUE(agent_->recorder().wait_sessions_ended(++ended, 5s));
  }
  // Only ended sessions are checked; peer_'s session is still open.
  for (const auto &s : agent_->recorder().sessions())
    if (!s.open) {
      EXPECT_NE(s.end.find("protocol violation"), std::string::npos) << s.end;
    }
  /* The agent itself goes on. */
  hello(peer_);
  EXPECT_EQ(peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
}

TEST_F(AgentServer, UnknownCommandWithoutPayloadGetsAnErrorReply)
{
  hello(peer_);
  // Command 1000 without a payload gets an error reply and the session goes on, unlike command
  // 1000 with a payload above.
  KtWireMsg reply = peer_.call(1000, 0, 3, {});
  EXPECT_EQ(reply.hdr.cmd, 1000 | ACK);
  EXPECT_EQ(reply.hdr.error, 10045);
  EXPECT_EQ(peer_.call(3, SOCK_A, 4, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
}

TEST_F(AgentServer, PeerLostInsideAMessage)
{
  hello(peer_);
  auto bytes = kt_wire_bytes(4, SOCK_A, 3, 0, kt_inet4_record("1.2.3.4", 5));
  // 40 bytes are the 32-byte header plus 8 of the 28-byte address record. Half-closing the write
  // side makes the agent hit end of stream mid-message.
  bytes.resize(40);
  ASSERT_TRUE(peer_.send_bytes(bytes));
  ::shutdown(peer_.fd(), SHUT_WR);
  ASSERT_TRUE(agent_->recorder().wait_sessions_ended(1, 5s));
  auto sessions = agent_->recorder().sessions();
  EXPECT_NE(sessions[0].end.find("inside a message"), std::string::npos) << sessions[0].end;
  // The cut BIND is not recorded.
  EXPECT_EQ(sessions[0].messages.size(), 1u) << "only the PROCINFO was whole";
}

TEST_F(AgentServer, SessionsKeepTheirOwnSockets)
{
  hello(peer_, 100, "one.exe");
  ASSERT_EQ(peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
  KtTestPeer other;
  ASSERT_TRUE(other.connect(agent_->port()));
  hello(other, 200, "two.exe");
  // The same sockid means different sockets in each session: close fails in the second session but
  // succeeds in the first.
  EXPECT_EQ(other.call(8, SOCK_A, 3, {0, 0, 0, 0}).hdr.error, 10038);
  EXPECT_EQ(peer_.call(8, SOCK_A, 4, {0, 0, 0, 0}).hdr.error, 0);
}

TEST_F(AgentServer, AdminChannel)
{
  KtTestPeer adm;
  ASSERT_TRUE(adm.connect(agent_->admin_port()));
  EXPECT_EQ(admin(adm, "ping"), "ok");
  // Admin rules use the same text as kt_agent_rule_parse. "rules" lists them with the command
  // shown as KT_CM_SOCKET.
  EXPECT_EQ(admin(adm, "rule SOCKET refuse 10013 times 1"), "ok");
  EXPECT_EQ(admin(adm, "rule BIND frob").rfind("error unknown action", 0), 0u);
  EXPECT_EQ(admin(adm, "rules"), "ok KT_CM_SOCKET refuse 10013 times 1");

  hello(peer_, 555, "rec.exe");
  EXPECT_EQ(peer_.call(3, SOCK_A, 3, kt_socket_payload(2, 1, 0), 1).hdr.error, 10013);
  // The two counted messages are this session's PROCINFO and SOCKET; admin traffic is not counted.
  EXPECT_EQ(admin(adm, "count"), "ok 2");
  // The reply is "ok " followed by the whole recording as JSON on one line.
  std::string record = admin(adm, "record");
  EXPECT_EQ(record.rfind("ok {\"sessions\":[{\"session\":1,\"pid\":555,\"name\":\"rec.exe\"", 0),
            0u)
      << record;
  EXPECT_NE(record.find("\"name\":\"KT_CM_SOCKET\",\"ack\":false,\"sockid\":\"0x1c000004d2\",\"id\":3"),
            std::string::npos)
      << record;

  // After reset, both the rules and the count are empty. Clear, below, empties the rules.
  EXPECT_EQ(admin(adm, "reset"), "ok");
  EXPECT_EQ(admin(adm, "rules"), "ok");
  EXPECT_EQ(admin(adm, "count"), "ok 0");
  EXPECT_EQ(admin(adm, "rule * delay 0"), "ok");
  EXPECT_EQ(admin(adm, "clear"), "ok");
  EXPECT_EQ(admin(adm, "rules"), "ok");
  EXPECT_EQ(admin(adm, "frobnicate").rfind("error", 0), 0u);
  // "dgram record" and "dgram send" switch the policy's dgram_record flag on and off.
  EXPECT_EQ(admin(adm, "dgram record"), "ok");
  EXPECT_TRUE(agent_->policy().dgram_record());
  EXPECT_EQ(admin(adm, "dgram send"), "ok");
  EXPECT_FALSE(agent_->policy().dgram_record());
  EXPECT_EQ(admin(adm, "dgram frob").rfind("error", 0), 0u);
  EXPECT_EQ(admin(adm, "stats"), "ok sockets 0 relays 0 dgram 0 pairing 0");
  // The agent answers quit and then closes the admin connection.
  EXPECT_EQ(admin(adm, "quit"), "ok");
  EXPECT_TRUE(adm.closed_by_peer());

  /* An endless line ends the admin connection, nothing else. */
  KtTestPeer flood;
  ASSERT_TRUE(flood.connect(agent_->admin_port()));
  // 8192 bytes without a newline. The agent closes this admin connection, while peer_ still gets
  // answers afterwards.
  ASSERT_TRUE(flood.send_bytes(std::vector<std::uint8_t>(8192, 'x')));
  EXPECT_TRUE(flood.closed_by_peer());
  EXPECT_EQ(peer_.call(3, SOCK_B, 4, kt_socket_payload(2, 1, 0), 1).hdr.error, 0);
}

TEST_F(AgentServer, StopClosesSessionsAndPendingReplies)
{
  // A 60-second delay keeps the SOCKET reply pending while stop runs. The 2-second bound below
  // shows stop does not wait for it.
  agent_->policy().add(*kt_agent_rule_parse("SOCKET delay 60000", nullptr));
  hello(peer_);
  ASSERT_TRUE(peer_.send_bytes(kt_wire_bytes(3, SOCK_A, 3, 1, kt_socket_payload(2, 1, 0))));
  // Waiting until PROCINFO and SOCKET are both recorded ensures the request reached the agent
  // before stop.
  ASSERT_TRUE(agent_->recorder().wait_messages(2, 5s));
  auto start = std::chrono::steady_clock::now();
  agent_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(peer_.closed_by_peer());
  // The reconnect attempt fails because the listening socket is gone.
  EXPECT_FALSE(peer_.connect(agent_->port())) << "no longer listening";
  EXPECT_EQ(agent_->recorder().sessions()[0].end, "agent stopped");
}

TEST_F(AgentServer, PortInUseIsReported)
{
  KtAgentOptions options;
  // Reuses the running agent's port, so start must fail and explain why in err.
  options.port = agent_->port();
  KtAgent second(options);
  std::string err;
  EXPECT_FALSE(second.start(&err));
  EXPECT_NE(err.find("cannot listen"), std::string::npos) << err;
}

} // namespace
