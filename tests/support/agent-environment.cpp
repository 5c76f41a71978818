/* Link into a test program whose cases start the library but are not about
 * the agent: every process then has a real agent on 127.0.0.1:5555 (natively
 * started here, under Wine the fixture's, reset), so kt_stub_init's agent
 * connection succeeds and the process is not ended. */
#include <gtest/gtest.h>

#include "test-agent.h"

namespace {

class KtAgentEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    std::string error;
    agent_ = KtTestAgent::start(&error);
    ASSERT_TRUE(agent_ != nullptr) << error;
  }
  void TearDown() override { agent_.reset(); }

private:
  std::unique_ptr<KtTestAgent> agent_;
};

[[maybe_unused]] ::testing::Environment *const kt_agent_environment =
    ::testing::AddGlobalTestEnvironment(new KtAgentEnvironment);

} // namespace
