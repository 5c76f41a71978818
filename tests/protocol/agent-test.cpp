/* The library's exchange against the real agent program. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/control-message-stub.h"
#include "common/control-message.h"
#include "common/inetaddr.h"
#include "didodozovi/didodozovi.h"
#include "test-agent.h"

namespace {

class AgentExchangeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string error;
    agent_ = KtTestAgent::start(&error);
    ASSERT_TRUE(agent_ != nullptr) << error;
    kt_log_init();
    kt_stub_init(); /* connects to the agent */
    started_ = true;
  }

  void TearDown() override
  {
    if (started_) {
      kt_stub_fini();
      kt_log_fini();
    }
    agent_.reset();
  }

  /* A blocking call; the reply (or reply-less result) is the caller's. */
  static KtCtrlMsg *call(KtCtrlMsg *msg, gboolean *ok)
  {
    *ok = kt_ctrl_msg_call(&msg);
    return msg;
  }

  /* Registers a stream socket with the agent; its sockid, or 0. */
  static guint64 open_socket(SOCKET handle)
  {
    KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SOCKET);
    msg->sockid = kt_cms_make_sockid(handle);
    msg->type = SOCK_STREAM;
    const gint32 fields[3] = {AF_INET, SOCK_STREAM, IPPROTO_TCP};
    memcpy(msg->data, fields, sizeof fields);
    g_strlcpy(static_cast<gchar *>(msg->data) + 12, "agent-test", 100);
    gboolean ok = FALSE;
    KtCtrlMsg *reply = call(msg, &ok);
    guint64 sockid = ok && KT_CM_IS_ACK(reply->cmd) && reply->error == 0 ? reply->sockid : 0;
    kt_ctrl_msg_free(reply);
    return sockid;
  }

  std::unique_ptr<KtTestAgent> agent_;
  bool started_ = false;
};

TEST_F(AgentExchangeTest, SocketReplyKeepsTheProposedHandle)
{
  guint64 sockid = open_socket(0x77);
  EXPECT_EQ(sockid >> 32, 0x77u);
}

TEST_F(AgentExchangeTest, ARefusalIsAReplyWithItsError)
{
  ASSERT_TRUE(agent_->rule("CLOSE refuse 10038 times 1"));
  gboolean ok = FALSE;
  KtCtrlMsg *reply = call(kt_ctrl_msg_new(KT_CM_CLOSE), &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(KT_CM_IS_ACK(reply->cmd));
  EXPECT_EQ(reply->error, 10038);
  kt_ctrl_msg_free(reply);
}

TEST_F(AgentExchangeTest, TwoThreadsGetTheirOwnRepliesInReverseOrder)
{
  ASSERT_TRUE(agent_->rule("BIND hold times 1"));

  struct Binder {
    const char *address;
    guint16 port;
    gboolean ok = FALSE;
    KtCtrlMsg *reply = nullptr;
    guint64 sockid = 0;
  } binders[2] = {{"127.0.0.1", 47001}, {"127.0.0.1", 47002}}; /* the agent binds them */
  /* Both sockets first, so that the two BINDs are the only replies that
   * the held one can be overtaken by. */
  for (int i = 0; i < 2; i++) {
    binders[i].sockid = open_socket((SOCKET)(0x100 + i));
    ASSERT_NE(binders[i].sockid, 0u);
  }
  std::thread threads[2];
  for (int i = 0; i < 2; i++) {
    threads[i] = std::thread([&binders, i] {
      KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_BIND);
      msg->sockid = binders[i].sockid;
      ASSERT_TRUE(kt_inetaddr_from_string(binders[i].address, binders[i].port,
                                          static_cast<KtInetaddr *>(msg->data)));
      binders[i].reply = call(msg, &binders[i].ok);
    });
    if (i == 0)
      g_usleep(100000); /* the first request is the one held back */
  }
  for (std::thread &t : threads)
    t.join();

  for (const Binder &b : binders) {
    ASSERT_TRUE(b.ok) << b.address;
    ASSERT_TRUE(KT_CM_IS_ACK(b.reply->cmd));
    ASSERT_EQ(b.reply->length, 28u);
    KtInetaddr expected;
    memset(&expected, 0, sizeof expected);
    ASSERT_TRUE(kt_inetaddr_from_string(b.address, b.port, &expected));
    EXPECT_TRUE(kt_inetaddr_equal(static_cast<KtInetaddr *>(b.reply->data), &expected))
        << b.address;
    kt_ctrl_msg_free(b.reply);
  }
}

} // namespace
