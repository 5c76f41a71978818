/* Rules: their text form and how they decide. */
#include <cstdio>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/agent-policy.h"
#include "agent/agent-wire.h"

namespace {

// Every test runs between kt_agent_wire_init and kt_agent_wire_fini, so each starts from the same
// wire setup and leaves none behind.
class AgentPolicy : public ::testing::Test {
protected:
  void SetUp() override { kt_agent_wire_init(); }
  void TearDown() override { kt_agent_wire_fini(); }
};

TEST_F(AgentPolicy, RuleLines)
{
  // Accepted lines must print back in one canonical form: a command given in any case, or by
  // number ("5" gives KT_CM_CONNECT), or "*" for all commands, with extra blanks and a trailing #
  // comment dropped; a rejected line must have an error text that names the faulty part, such as a
  // zero or non-numeric code, a delay just outside its range (-1, 3600001), or a count of zero,
  // missing, misspelt or followed by extra words.
  struct {
    const char *line;
    bool ok;
    const char *canonical; /* ok: the rule as printed back; else: part of the error */
  } cases[] = {
      {"SOCKET refuse 10055", true, "KT_CM_SOCKET refuse 10055"},
      {"  kt_cm_bind   hold  # comment", true, "KT_CM_BIND hold"},
      {"* delay 250 times 2", true, "* delay 250 times 2"},
      {"5 close", true, "KT_CM_CONNECT close"},
      {"listen allow times 1", true, "KT_CM_LISTEN allow times 1"},
      {"SOCKET", false, "expected"},
      {"SOCKET refuse", false, "error code"},
      {"SOCKET refuse 0", false, "error code"},
      {"SOCKET refuse 10055x", false, "error code"},
      {"SOCKET delay -1", false, "milliseconds"},
      {"SOCKET delay 3600001", false, "milliseconds"},
      {"SOCKET hold times 0", false, "times"},
      {"SOCKET hold times", false, "times"},
      {"SOCKET hold twice", false, "times"},
      {"SOCKET hold times 1 extra", false, "times"},
      {"FROB allow", false, "unknown command"},
      {"SOCKET permit", false, "unknown action"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string err;
    auto rule = kt_agent_rule_parse(c.line, &err);
    ASSERT_EQ(rule.has_value(), c.ok) << err;
    if (c.ok)
      EXPECT_EQ(kt_agent_rule_to_string(*rule), c.canonical);
    else
      EXPECT_NE(err.find(c.canonical), std::string::npos) << err;
  }
  // err starts non-empty so that the check proves a comment-only line gives no rule and also
  // clears the error.
  std::string err = "stale";
  EXPECT_FALSE(kt_agent_rule_parse("   # only a comment", &err));
  EXPECT_TRUE(err.empty()) << "a blank line is no error";
}

// Trace: 3 (SOCKET) uses the refuse rule (one use left), 4 falls to "* hold" and uses up its only
// time, 3 uses the refuse rule's last time, then every later 3 gets the unlimited delay rule, and
// 4, with "*" spent, matches nothing and is allowed; a delay carries error 0.
TEST_F(AgentPolicy, FirstLiveRuleDecidesAndUsesRunOut)
{
  KtAgentPolicy policy;
  ASSERT_TRUE(policy.load_text("SOCKET refuse 10055 times 2\n"
                               "\n"
                               "SOCKET delay 30\n"
                               "* hold times 1\n",
                               nullptr));
  struct {
    std::uint32_t cmd;
    KtAgentAction action;
    std::int32_t error;
  } expected[] = {
      {3, KtAgentAction::refuse, 10055}, {4, KtAgentAction::hold, 0},
      {3, KtAgentAction::refuse, 10055}, {3, KtAgentAction::delay, 0},
      {3, KtAgentAction::delay, 0},      {4, KtAgentAction::allow, 0},
  };
  int step = 0;
  for (const auto &e : expected) {
    SCOPED_TRACE(step++);
    KtAgentDecision d = policy.decide(e.cmd);
    EXPECT_EQ(d.action, e.action);
    EXPECT_EQ(d.error, e.error);
  }
  policy.clear();
  EXPECT_EQ(policy.decide(3).action, KtAgentAction::allow) << "no rules: allow everything";
}

TEST_F(AgentPolicy, BadTextAddsNothing)
{
  KtAgentPolicy policy;
  std::string err;
  EXPECT_FALSE(policy.load_text("SOCKET refuse 10055\nBIND frob\n", &err));
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_TRUE(policy.rules().empty());
}

// "DGRAM record" is a setting, not a rule: it does not add to rules(), a later text with "dgram
// send" turns it off again, and clear() resets it even after set_dgram_record(true).
TEST_F(AgentPolicy, DatagramRecordingFromRulesText)
{
  KtAgentPolicy policy;
  std::string err;
  EXPECT_FALSE(policy.dgram_record());
  EXPECT_FALSE(policy.load_text("DGRAM record\nBIND frob\n", &err));
  EXPECT_FALSE(policy.dgram_record()) << "a bad text changes nothing";
  ASSERT_TRUE(policy.load_text("# tests\nDGRAM record   # never send\nSOCKET allow\n", &err)) << err;
  EXPECT_TRUE(policy.dgram_record());
  EXPECT_EQ(policy.rules().size(), 1u);
  ASSERT_TRUE(policy.load_text("dgram send\n", &err)) << err;
  EXPECT_FALSE(policy.dgram_record());
  EXPECT_FALSE(policy.load_text("DGRAM record now\n", &err));
  policy.set_dgram_record(true);
  policy.clear();
  EXPECT_FALSE(policy.dgram_record());
}

// The file name carries the pid, so parallel test processes do not share it; decide(8) shows
// CLOSE's refusal, and once the file is gone the load fails with the path in the error.
TEST_F(AgentPolicy, LoadFile)
{
  std::string path =
      ::testing::TempDir() + "agent-policy-test-" + std::to_string(getpid()) + ".rules";
  {
    std::ofstream f(path);
    f << "# test rules\nCLOSE refuse 10038\n";
  }
  KtAgentPolicy policy;
  std::string err;
  ASSERT_TRUE(policy.load_file(path, &err)) << err;
  EXPECT_EQ(policy.decide(8).error, 10038);
  std::remove(path.c_str());
  EXPECT_FALSE(policy.load_file(path, &err));
  EXPECT_NE(err.find(path), std::string::npos);
}

} // namespace
