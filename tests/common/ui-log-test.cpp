// The UI log channel against a real listener on 127.0.0.1:5553.
#include "common/ui-log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <winsock2.h>

#include "main-loop.h"
#include "tcp-peer.h"

namespace {

class UiLogTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  }
  void TearDown() override {
    kt_ui_log_fini();
    IterateFor(20);  // let waiting messages meet the released channel
    WSACleanup();
  }
  // Logs probes until the listener sees one: the channel is then connected.
  bool WaitConnected(TcpPeer &peer) {
    if (!peer.Accept(2000)) return false;
    std::string seen;
    const bool ok = IterateUntil([&] {
      kt_ui_log(".");
      g_main_context_iteration(nullptr, FALSE);
      seen += peer.RecvAvailable(1);
      return !seen.empty();
    });
    IterateFor(50);  // the probes still waiting are sent
    peer.RecvAvailable(50);  // and drained
    return ok;
  }
};

TEST_F(UiLogTest, EnabledChannelSendsMessagesAsTheyAreInOrder) {
  TcpPeer peer;
  ASSERT_TRUE(peer.Listen(KT_UI_LOG_PORT));
  g_setenv("KT_UI_LOG", "", TRUE);  // any value enables it
  ASSERT_EQ(kt_ui_log_init(), 1);
  EXPECT_EQ(kt_ui_log_enabled(), 1);
  ASSERT_TRUE(WaitConnected(peer));

  kt_ui_log("first %d", 1);
  std::thread other([] {
    for (int i = 0; i < 50; i++) kt_ui_log("[%d]", i);
  });
  other.join();
  kt_ui_log("%s", "last\n");
  std::string expected = "first 1";
  for (int i = 0; i < 50; i++) expected += "[" + std::to_string(i) + "]";
  expected += "last\n";
  std::string got;
  ASSERT_TRUE(IterateUntil([&] {
    got += peer.RecvAvailable(1);
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(got, expected);  // no NUL, no added line feed
}

TEST_F(UiLogTest, UnsetVariableSendsNothing) {
  TcpPeer peer;
  ASSERT_TRUE(peer.Listen(KT_UI_LOG_PORT));
  g_unsetenv("KT_UI_LOG");
  kt_ui_log_init();
  EXPECT_EQ(kt_ui_log_enabled(), 0);
  ASSERT_TRUE(peer.Accept(2000));  // the channel connects all the same
  IterateFor(50);
  kt_ui_log("not sent");
  IterateFor(50);
  EXPECT_EQ(peer.RecvAvailable(50), "");
}

TEST_F(UiLogTest, MessagesBeforeTheConnectionIsUpAreDroppedNotQueued) {
  TcpPeer peer;
  ASSERT_TRUE(peer.Listen(KT_UI_LOG_PORT));
  g_setenv("KT_UI_LOG", "1", TRUE);
  kt_ui_log_init();
  kt_ui_log("too early");  // its idle runs before the connect completes
  ASSERT_TRUE(WaitConnected(peer));
  kt_ui_log("in time");
  std::string got;
  IterateUntil([&] {
    got += peer.RecvAvailable(1);
    return got.size() >= 7;
  });
  EXPECT_EQ(got, "in time");
}

TEST_F(UiLogTest, NoListenerAndReleasedChannelDropMessages) {
  g_setenv("KT_UI_LOG", "1", TRUE);
  kt_ui_log_init();  // nothing listens: the connect fails
  IterateFor(50);
  kt_ui_log("lost");
  IterateFor(50);
  kt_ui_log("lost after fini");
  kt_ui_log_fini();
  IterateFor(20);  // the waiting message is freed, not sent on a released channel
  SUCCEED();
}

}  // namespace
