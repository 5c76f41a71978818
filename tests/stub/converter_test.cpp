/* The library's WSASocketA: the narrow protocol record becomes a wide one. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "stub/sockapi.h"

namespace {

/* What reached the WSASocketW slot. */
struct Seen {
  int calls = 0;
  int af = 0, type = 0, protocol = 0;
  bool had_record = false;
  WSAPROTOCOL_INFOW record;
  GROUP g = 0;
  DWORD flags = 0;
};
Seen seen;

constexpr SOCKET kResult = 4711;

SOCKET WSAAPI recording_wsasocketw(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                                   GROUP g, DWORD flags)
{
  ++seen.calls;
  seen.af = af;
  seen.type = type;
  seen.protocol = protocol;
  seen.had_record = info != nullptr;
  if (info != nullptr)
    std::memcpy(&seen.record, info, sizeof seen.record);
  seen.g = g;
  seen.flags = flags;
  WSASetLastError(4242);
  return kResult;
}

class StubConverter : public ::testing::Test {
protected:
  void SetUp() override
  {
    saved_ = kt_rapi_WSASocketW;
    kt_rapi_WSASocketW = recording_wsasocketw;
    seen = Seen{};
  }
  void TearDown() override { kt_rapi_WSASocketW = saved_; }

  /* Exactly one record on the heap, so reading past it is caught by ASan. */
  static std::unique_ptr<WSAPROTOCOL_INFOA> record_with_name(const void *name, size_t len)
  {
    auto rec = std::make_unique<WSAPROTOCOL_INFOA>();
    std::memset(rec.get(), 0x5A, sizeof *rec);
    rec->iAddressFamily = AF_INET;
    rec->iSocketType = SOCK_STREAM;
    rec->iProtocol = IPPROTO_TCP;
    rec->dwServiceFlags1 = 0x20066;
    std::memcpy(rec->szProtocol, name, len);
    return rec;
  }

  KtRapiWSASocketWFn saved_ = nullptr;
};

TEST_F(StubConverter, IsTheDefaultOfTheNarrowSlot)
{
  EXPECT_EQ(kt_rapi_WSASocketA, &kt_sockapi_wsasocket_a_to_w);
}

TEST_F(StubConverter, WithoutRecordPassesTheArgumentsOn)
{
  WSASetLastError(static_cast<int>(0xdeadbeef));
  SOCKET s = kt_rapi_WSASocketA(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 3,
                                WSA_FLAG_OVERLAPPED);
  EXPECT_EQ(s, kResult);
  EXPECT_EQ(WSAGetLastError(), 4242);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.af, AF_INET6);
  EXPECT_EQ(seen.type, SOCK_DGRAM);
  EXPECT_EQ(seen.protocol, IPPROTO_UDP);
  EXPECT_FALSE(seen.had_record);
  EXPECT_EQ(seen.g, 3u);
  EXPECT_EQ(seen.flags, DWORD(WSA_FLAG_OVERLAPPED));
}

/* A wide literal of the platform's WCHAR (16-bit wchar_t on Windows), and
 * "Proto \u00FC\u20AC" in the ANSI code page: UTF-8 here, 1252 on Windows. */
#ifdef _WIN32
#define KT_W(s) L##s
constexpr const char *kt_ansi_sample = "Proto \xFC\x80";
#else
#define KT_W(s) u##s
constexpr const char *kt_ansi_sample = "Proto \xC3\xBC\xE2\x82\xAC";
#endif

struct NameCase {
  const char *label;
  std::string narrow; /* the bytes placed in the narrow name field */
  std::basic_string<WCHAR> wide; /* the name expected in the wide record */
};

void PrintTo(const NameCase &c, std::ostream *os)
{
  *os << c.label;
}

class StubConverterNames : public StubConverter, public ::testing::WithParamInterface<NameCase> {};

TEST_P(StubConverterNames, RecordIsCopiedAndNameConverted)
{
  const NameCase &c = GetParam();
#ifdef _WIN32
  /* The non-ASCII case is written for the Western code page. */
  if (c.label == std::string("AnsiCodePage") && GetACP() != 1252)
    GTEST_SKIP() << "ANSI code page " << GetACP();
#endif
  ASSERT_LE(c.narrow.size(), 256u);
  auto rec = record_with_name(c.narrow.data(), c.narrow.size());

  SOCKET s = kt_rapi_WSASocketA(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                rec.get(), 0, WSA_FLAG_OVERLAPPED);
  EXPECT_EQ(s, kResult);
  ASSERT_EQ(seen.calls, 1);
  ASSERT_TRUE(seen.had_record);
  EXPECT_EQ(seen.af, FROM_PROTOCOL_INFO);
  EXPECT_EQ(seen.flags, DWORD(WSA_FLAG_OVERLAPPED));
  /* Everything before the name is the narrow record's. */
  EXPECT_EQ(std::memcmp(&seen.record, rec.get(), offsetof(WSAPROTOCOL_INFOA, szProtocol)), 0);
  EXPECT_EQ(seen.record.iAddressFamily, AF_INET);
  EXPECT_EQ(seen.record.dwServiceFlags1, 0x20066u);
  /* The name is terminated inside the 256-character field. */
  const WCHAR *name = seen.record.szProtocol;
  size_t len = 0;
  while (len < 256 && name[len] != 0)
    ++len;
  ASSERT_LT(len, 256u) << "wide name not terminated";
  EXPECT_EQ(std::basic_string<WCHAR>(name, len), c.wide);
}

INSTANTIATE_TEST_SUITE_P(
    StubNames, StubConverterNames,
    ::testing::Values(
        NameCase{"Empty", std::string(1, '\0'), KT_W("")},
        NameCase{"Ascii", std::string("MSAFD Tcpip [TCP/IP]") + '\0', KT_W("MSAFD Tcpip [TCP/IP]")},
        NameCase{"AnsiCodePage", std::string(kt_ansi_sample) + '\0', KT_W("Proto \u00FC\u20AC")},
        NameCase{"LongestTerminated", std::string(255, 'n') + '\0',
                 std::basic_string<WCHAR>(255, WCHAR('n'))},
        /* A name filling the field has no NUL inside the record: at most 256
         * wide characters come out, and nothing past the record is read. */
        NameCase{"FillsTheField", std::string(256, 'f'), std::basic_string<WCHAR>(255, WCHAR('f'))}),
    [](const ::testing::TestParamInfo<NameCase> &p) { return p.param.label; });

/* With the platform's WSASocketW behind it, the converter makes real sockets. */
TEST(StubConverterDefaults, MakesARealSocket)
{
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  SOCKET s = kt_rapi_WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  int type = 0;
  int len = sizeof type;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  closesocket(s);
  WSACleanup();
}

} // namespace
