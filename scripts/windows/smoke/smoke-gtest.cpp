// GoogleTest and GoogleMock as the Windows test programs use them: discovered
// and run one case at a time through Wine.
#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

TEST(SmokeGtest, WinsockStartsAtTwoZero) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &wsa), 0);
  EXPECT_EQ(wsa.wVersion, MAKEWORD(2, 0));
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(SmokeGtest, MatchersWork) {
  EXPECT_THAT(std::string("didodozovi.dll"), testing::EndsWith(".dll"));
}
