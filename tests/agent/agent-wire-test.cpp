/* The agent's framing: a table of good and bad byte strings, the reply
 * encoding against hand-written offsets, and random input. */
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "agent-test-client.h"
#include "agent/agent-wire.h"

namespace {

class AgentWire : public ::testing::Test {
protected:
  void SetUp() override { kt_agent_wire_init(); }
  void TearDown() override { kt_agent_wire_fini(); }

  /* Parses from an exactly sized heap copy, so that AddressSanitizer sees
   * any read past the input. */
  static KtAgentParseResult parse(const std::vector<std::uint8_t> &bytes)
  {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty())
      std::memcpy(copy.get(), bytes.data(), bytes.size());
    return kt_agent_wire_parse(copy.get(), bytes.size());
  }
};

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> v, std::size_t size)
{
  v.resize(size);
  return v;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(AgentWire, ParseTable)
{
  using S = KtAgentParseStatus;
  const auto procinfo = kt_wire_bytes(1, 0, 2, 0, kt_procinfo_payload(77, "app.exe"));
  const auto close = kt_wire_bytes(8, 0x500000001, 9, 0, std::vector<std::uint8_t>(4, 0));
  const auto bare = kt_wire_bytes(8, 1, 3, 0, {});
  struct Case {
    const char *what;
    std::vector<std::uint8_t> bytes;
    S status;
    std::size_t consumed; /* complete */
    std::size_t needed;   /* incomplete */
  } cases[] = {
      {"nothing", {}, S::incomplete, 0, 32},
      {"31 header bytes", cut(bare, 31), S::incomplete, 0, 32},
      {"header without payload", bare, S::complete, 32, 32},
      {"PROCINFO complete", procinfo, S::complete, 44, 44},
      {"PROCINFO one byte short", cut(procinfo, 43), S::incomplete, 0, 44},
      {"PROCINFO header only", cut(procinfo, 32), S::incomplete, 0, 44},
      {"two messages: first only", concat(bare, close), S::complete, 32, 32},
      {"CLOSE at registered length", close, S::complete, 36, 36},
      {"SOCKET at 112", kt_wire_bytes(3, 1, 2, 1, std::vector<std::uint8_t>(112, 'a')),
       S::complete, 144, 144},
      {"SOCKET over 112", kt_wire_bytes(3, 1, 2, 1, std::vector<std::uint8_t>(113, 'a')),
       S::violation, 0, 0},
      {"SOCKET header claiming 4 GiB", kt_wire_bytes(3, 1, 2, 1, {}, 0xFFFFFFFF), S::violation,
       0, 0},
      {"STOP with a payload byte", kt_wire_bytes(2, 0, 2, 0, {1}), S::violation, 0, 0},
      {"STOP without payload", kt_wire_bytes(2, 0, 2, 0, {}), S::complete, 32, 32},
      {"unregistered without payload", kt_wire_bytes(99, 0, 2, 0, {}), S::complete, 32, 32},
      {"unregistered with payload", kt_wire_bytes(99, 0, 2, 0, {1, 2, 3, 4}), S::violation, 0,
       0},
      {"oversized length seen before its payload", kt_wire_bytes(4, 1, 2, 0, {}, 29),
       S::violation, 0, 0},
      {"reserved word set", kt_wire_bytes(8, 1, 2, 0, {0, 0, 0, 0}, -1, 1), S::violation, 0, 0},
      {"bit 30 is not part of the id", kt_wire_bytes(0x40000008, 1, 2, 0, {0, 0, 0, 0}),
       S::complete, 36, 36},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KtAgentParseResult r = parse(c.bytes);
    EXPECT_EQ(r.status, c.status) << r.reason;
    if (c.status == S::complete) {
      EXPECT_EQ(r.consumed, c.consumed);
    } else if (c.status == S::incomplete) {
      EXPECT_EQ(r.needed, c.needed);
    } else {
      EXPECT_FALSE(r.reason.empty());
    }
  }
}

TEST_F(AgentWire, ParsedMessageKeepsHeaderAndPadsPayloadToRegisteredLength)
{
  KtAgentParseResult r = parse(kt_wire_bytes(1, 0x1122334455667788, -7, 0,
                                             kt_procinfo_payload(0xA1B2C3D4, "x.exe")));
  ASSERT_EQ(r.status, KtAgentParseStatus::complete);
  EXPECT_EQ(r.msg.cmd, 1u);
  EXPECT_EQ(r.msg.sockid, 0x1122334455667788u);
  EXPECT_EQ(r.msg.id, -7);
  EXPECT_EQ(r.msg.length, 10u);
  ASSERT_EQ(r.msg.payload.size(), 104u);
  EXPECT_EQ(kt_agent_msg_get_u32(r.msg, 0), 0xA1B2C3D4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.msg.payload[4])), "x.exe");
  for (std::size_t i = 10; i < 104; i++)
    ASSERT_EQ(r.msg.payload[i], 0) << "byte " << i;
}

TEST_F(AgentWire, ReplyBytesFollowTheWireOffsets)
{
  KtAgentMsg req;
  req.cmd = 0x40000000u | 9; /* reserved bit: dropped from the reply */
  req.sockid = 0x0000002A000004D2;
  req.id = 123456;
  req.type = 0;
  KtAgentMsg reply = kt_agent_msg_reply(req, 10022);
  EXPECT_EQ(reply.payload.size(), 28u);
  std::vector<std::uint8_t> bytes = kt_agent_wire_encode(reply);
  ASSERT_EQ(bytes.size(), 32u) << "a payload-less message is exactly its header";
  KtWireHeader h = kt_wire_header(bytes.data());
  EXPECT_EQ(h.cmd, 0x80000009u);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.sockid, 0x0000002A000004D2u);
  EXPECT_EQ(h.id, 123456);
  EXPECT_EQ(h.error, 10022);
  EXPECT_EQ(h.length, 0u);

  reply = kt_agent_msg_reply(req, 0);
  auto addr = kt_inet6_record("fe80::1", 8080, 4);
  kt_agent_msg_put_bytes(reply, 0, addr.data(), addr.size());
  reply.length = 28;
  bytes = kt_agent_wire_encode(reply);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(kt_wire_header(bytes.data()).length, 28u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()), addr);
}

TEST_F(AgentWire, EncodeThenParseGivesTheSameMessage)
{
  KtAgentMsg m = kt_agent_msg_new(11);
  m.sockid = 5;
  m.id = 42;
  m.error = 3;
  m.type = 2;
  for (std::size_t i = 0; i < m.payload.size(); i++)
    m.payload[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(m.length, 24u);
  KtAgentParseResult r = parse(kt_agent_wire_encode(m));
  ASSERT_EQ(r.status, KtAgentParseStatus::complete);
  EXPECT_EQ(r.msg.cmd, m.cmd);
  EXPECT_EQ(r.msg.sockid, m.sockid);
  EXPECT_EQ(r.msg.id, m.id);
  EXPECT_EQ(r.msg.error, m.error);
  EXPECT_EQ(r.msg.type, m.type);
  EXPECT_EQ(r.msg.payload, m.payload);
}

TEST_F(AgentWire, PayloadAccessStaysInsideTheBuffer)
{
  KtAgentMsg m = kt_agent_msg_new(6); /* 8 bytes */
  kt_agent_msg_put_u32(m, 4, 0x01020304);
  EXPECT_EQ(kt_agent_msg_get_u32(m, 4), 0x01020304u);
  kt_agent_msg_put_u32(m, 5, 0xFFFFFFFF); /* would end at 9: dropped */
  kt_agent_msg_put_u32(m, SIZE_MAX - 1, 1);
  EXPECT_EQ(kt_agent_msg_get_u32(m, 5), 0u);
  EXPECT_EQ(kt_agent_msg_get_u32(m, SIZE_MAX - 2), 0u);
  EXPECT_EQ(kt_agent_msg_get_u32(m, 4), 0x01020304u);
}

TEST_F(AgentWire, CommandNames)
{
  struct {
    const char *name;
    std::uint32_t id;
  } cases[] = {{"KT_CM_SOCKET", 3}, {"socket", 3}, {"Kt_Cm_Bind", 4}, {"SENDTO", 15},
               {"16", 16},          {"0", 0},      {"", 0},           {"NOPE", 0},
               {"99999999999", 0},  {"-3", 0}};
  for (const auto &c : cases)
    EXPECT_EQ(kt_agent_wire_command_by_name(c.name), c.id) << c.name;
  EXPECT_EQ(kt_agent_wire_command_name(0x80000003u), "KT_CM_SOCKET");
  EXPECT_EQ(kt_agent_wire_command_name(77), "Unknown");
}

/* Random and mutated input: the parser either waits, accepts a message that
 * lies within the input, or refuses; it never reads past the input. */
TEST_F(AgentWire, RandomInputIsNeverReadOutOfBounds)
{
  std::mt19937 rng(20261212);
  std::vector<std::uint8_t> original = kt_wire_bytes(3, 1, 2, 1, kt_socket_payload(2, 1, 6));
  for (int i = 0; i < 20000; i++) {
    std::vector<std::uint8_t> bytes;
    if (i % 2 == 0) {
      bytes.resize(rng() % 200);
      for (auto &b : bytes)
        b = static_cast<std::uint8_t>(rng());
      if (bytes.size() >= 8)
        std::memset(&bytes[4], 0, 4); /* get past the reserved word now and then */
    } else {
      bytes = original;
      bytes.resize(rng() % (original.size() + 8), 0);
      for (int k = 0; k < 3 && !bytes.empty(); k++)
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    }
    KtAgentParseResult r = parse(bytes);
    if (r.status == KtAgentParseStatus::complete) {
      ASSERT_LE(r.consumed, bytes.size());
      ASSERT_EQ(r.consumed, 32u + r.msg.length);
      ASSERT_LE(r.msg.length, r.msg.payload.size());
    } else if (r.status == KtAgentParseStatus::incomplete) {
      ASSERT_GT(r.needed, bytes.size());
    }
  }
}

} // namespace
