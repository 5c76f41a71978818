// Shared helpers of the Winsock conformance tests: a started fixture,
// loopback addresses, connected pairs, and the "preset, call, check" idiom
// (the last error is seeded with 0xdeadbeef so that a call that forgets to
// set it, or sets it on success, shows).
#ifndef KT_TESTS_PLATFORM_SOCKET_TEST_UTIL_H
#define KT_TESTS_PLATFORM_SOCKET_TEST_UTIL_H

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kt::test {

constexpr int kSeed = (int)0xdeadbeef;

// One row of a table: a call that returns an int-sized result, what it must
// return and the last error it must leave (kSeed: untouched).
struct Row {
  const char *name;
  std::function<long long()> call;
  long long result;
  int error;
};

inline void check_rows(const std::vector<Row> &rows) {
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    WSASetLastError(kSeed);
    long long got = row.call();
    EXPECT_EQ(got, row.result);
    EXPECT_EQ(WSAGetLastError(), row.error);
  }
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override {
    for (SOCKET s : owned_) closesocket(s);
    WSACleanup();
  }
  // A socket closed at the end of the test (unless the test closed it).
  SOCKET make(int af, int type, int protocol = 0) {
    SOCKET s = socket(af, type, protocol);
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    owned_.push_back(s);
    return s;
  }
  SOCKET own(SOCKET s) {
    owned_.push_back(s);
    return s;
  }
  void forget(SOCKET s) { owned_.erase(std::remove(owned_.begin(), owned_.end(), s), owned_.end()); }

  WSADATA data_{};
  std::vector<SOCKET> owned_;
};

inline int addr_len(int af) { return af == AF_INET6 ? (int)sizeof(sockaddr_in6) : (int)sizeof(sockaddr_in); }

// The loopback address of the family with the given port (host order).
inline SOCKADDR_STORAGE loopback(int af, u_short port = 0) {
  SOCKADDR_STORAGE ss;
  std::memset(&ss, 0, sizeof ss);
  if (af == AF_INET6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr.s6_addr[15] = 1;
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  return ss;
}

inline u_short port_of(const SOCKADDR_STORAGE &ss) {
  return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);  // same offset in v6
}

inline SOCKADDR_STORAGE name_of(SOCKET s) {
  SOCKADDR_STORAGE ss{};
  int len = (int)sizeof ss;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len), 0) << WSAGetLastError();
  return ss;
}

inline const sockaddr *sa(const SOCKADDR_STORAGE &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

}  // namespace kt::test

#endif  // KT_TESTS_PLATFORM_SOCKET_TEST_UTIL_H
