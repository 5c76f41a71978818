// Conformance of the resolver surface (address texts, host and service
// entries, address information in the Winsock layout) and of the IP Helper
// calls.  Each test runs in its own network namespace with only `lo` up and
// the machine's /etc/hosts and /etc/services.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each check seeds the Winsock last error with this value. Rows whose expected error is kSeed
// prove the call left the error alone.
constexpr int kSeed = static_cast<int>(0xdeadbeef);  // a last error the call must leave or replace

// The lookups need Winsock started, as on Windows.
class WinsockStarted : public testing::Environment {
 public:
  // Runs once before any test in the process. Every lookup below relies on this start.
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  }
  // Balances the single start. Lookups.NeedWinsockStarted depends on this count being one.
  void TearDown() override { WSACleanup(); }
};
// Registered during static initialisation. Google Test takes ownership of the object and calls
// SetUp and TearDown around the whole run.
[[maybe_unused]] testing::Environment *const g_winsock = testing::AddGlobalTestEnvironment(new WinsockStarted);

// Layouts that cross the boundary to applications and to the library.
static_assert(sizeof(ADDRINFOA) == (sizeof(void *) == 8 ? 48 : 32));
// The four int fields sit at 0, 4, 8 and 12, and ai_addrlen, a size_t, starts at 16.
static_assert(offsetof(ADDRINFOA, ai_flags) == 0 && offsetof(ADDRINFOA, ai_family) == 4 &&
              offsetof(ADDRINFOA, ai_socktype) == 8 && offsetof(ADDRINFOA, ai_protocol) == 12 &&
              offsetof(ADDRINFOA, ai_addrlen) == 16);
// On 64-bit builds the three pointers fall at 24, 32 and 40, giving the 48-byte total; on 32-bit
// builds they fall at 20, 24 and 28, giving 32.
static_assert(offsetof(ADDRINFOA, ai_canonname) == 16 + sizeof(size_t) &&
              offsetof(ADDRINFOA, ai_addr) == 16 + sizeof(size_t) + sizeof(void *) &&
              offsetof(ADDRINFOA, ai_next) == 16 + sizeof(size_t) + 2 * sizeof(void *));
static_assert(sizeof(ADDRINFOW) == sizeof(ADDRINFOA) &&
              offsetof(ADDRINFOW, ai_canonname) == offsetof(ADDRINFOA, ai_canonname));
static_assert(AI_PASSIVE == 1 && AI_CANONNAME == 2 && AI_NUMERICHOST == 4 && AI_NUMERICSERV == 8 &&
              AI_ALL == 0x100 && AI_ADDRCONFIG == 0x400 && AI_V4MAPPED == 0x800);
// getaddrinfo returns these as Winsock error numbers, which is why the tests compare the return
// value with both the EAI and the WSA names and with WSAGetLastError.
static_assert(EAI_NONAME == 11001 && EAI_AGAIN == 11002 && EAI_FAIL == 11003 && EAI_SERVICE == 10109 &&
              EAI_FAMILY == 10047 && EAI_SOCKTYPE == 10044 && EAI_BADFLAGS == 10022 && EAI_MEMORY == 8);
// Fourteen DWORDs: 14 * 4 = 56, so dwForwardMetric5, the last field, starts at 52.
static_assert(sizeof(MIB_IPFORWARDROW) == 56 && offsetof(MIB_IPFORWARDROW, dwForwardNextHop) == 12 &&
              offsetof(MIB_IPFORWARDROW, dwForwardIfIndex) == 16 && offsetof(MIB_IPFORWARDROW, dwForwardMetric5) == 52);
static_assert(offsetof(MIB_IPFORWARDTABLE, table) == 4);
static_assert(MIB_IF_TYPE_ETHERNET == 6 && MAX_ADAPTER_ADDRESS_LENGTH == 8);
static_assert(sizeof(IP_ADAPTER_INFO) == (sizeof(void *) == 8 ? 704 : 640));
// AdapterName is 260 bytes long and Description 132, which fixes where AddressLength starts.
static_assert(offsetof(IP_ADAPTER_INFO, Description) == offsetof(IP_ADAPTER_INFO, AdapterName) + 260 &&
              offsetof(IP_ADAPTER_INFO, AddressLength) == offsetof(IP_ADAPTER_INFO, Description) + 132);

// Byte order by hand, so these tests depend on nothing but the resolver.
u_short net16(u_short v) { return static_cast<u_short>((v >> 8) | (v << 8)); }

std::string v4_text(const void *addr) {
  const auto *b = static_cast<const unsigned char *>(addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// One entry as a test reads it: "2 127.0.0.1 80" or "23 ::1 0".
template <typename Info>
std::string describe(const Info *ai) {
  // Starts as "?" so an entry with an unexpected family or address length reads as "? 0" and fails
  // the comparison.
  char text[INET6_ADDRSTRLEN] = "?";
  u_short port = 0;
  if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(SOCKADDR_IN)) {
    const auto *sin = reinterpret_cast<const SOCKADDR_IN *>(ai->ai_addr);
    EXPECT_EQ(sin->sin_family, AF_INET);
    std::strcpy(text, v4_text(&sin->sin_addr).c_str());
    // The byte swap assumes a little-endian host, as the inet_addr table below does.
    port = net16(sin->sin_port);
  } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof(SOCKADDR_IN6)) {
    const auto *sin6 = reinterpret_cast<const SOCKADDR_IN6 *>(ai->ai_addr);
    EXPECT_EQ(sin6->sin6_family, AF_INET6);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = net16(sin6->sin6_port);
  }
  // The family prints as its Winsock number: 2 for IPv4, 23 for IPv6.
  return std::to_string(ai->ai_family) + " " + text + " " + std::to_string(port);
}

// ---- inet_addr / inet_ntoa -------------------------------------------------

TEST(InetAddr, WindowsParsingRules) {
  struct Row {
    const char *text;
    ULONG expect;  // as stored in memory (network order bytes on this little-endian host)
  };
  // Short forms fill the remaining bytes from the last part. "1.2.3" stores bytes 01 02 00 03,
  // read as 0x03000201. "1.258" puts 258 (0x000102) in 24 bits, giving 0x02010001. "0777" is octal
  // 511, giving 0xff010000.
  const Row rows[] = {
      {"1.2.3.4", 0x04030201},
      {"127.127.127.255", 0xff7f7f7f},
      {"0.0.0.0", 0x00000000},
      {"1.2.3", 0x03000201},  // a.b.c: c fills 16 bits
      {"1.2", 0x02000001},    // a.b: b fills 24 bits
      {"1", 0x01000000},      // a: 32 bits
      {"1.258", 0x02010001},
      {"203569230", 0x4e38220c},
      {"0x00010203", 0x03020100},
      {"0x2134", 0x34210000},
      {"1.2.3.0xaA", 0xaa030201},
      {"017700000001", 0x0100007f},
      {"0777", 0xff010000},
      {"1.2.3.010", 0x08030201},
      {"1.2.3.00", 0x00030201},
      {"0xa1a2b3b4 ", 0xb4b3a2a1},
      {"3.4.5.6 ", 0x06050403},  // whitespace ends the address
      {"3.4.5.6  7", 0x06050403},
      {"1 2 3 4", 0x01000000},
      {"3 .4.5.6", 0x03000000},
      {"1.2.3\t", 0x03000201},
      {"1.2.3 \xfe\xff", 0x03000201},
      {" ", 0x00000000},  // Windows' odd one out
      {"", INADDR_NONE},
      {"  ", INADDR_NONE},
      {"\t", INADDR_NONE},
      {" 3.4.5.6", INADDR_NONE},
      {".", INADDR_NONE},
      {".1.2.3", INADDR_NONE},
      {"1.2.3. 4", INADDR_NONE},
      {"3.4.5.6.7", INADDR_NONE},
      {"3.4.5.6. 7", INADDR_NONE},
      {"127.127.127.256", INADDR_NONE},
      {"127.127.127.255:123", INADDR_NONE},
      {"1.256.3", INADDR_NONE},
      {"1.16777216", INADDR_NONE},
      {"4294967296", INADDR_NONE},
      {"a", INADDR_NONE},
      {"1.1.1.0x", INADDR_NONE},
      {"1.2.3.0a", INADDR_NONE},
      {"1.2.3.08", INADDR_NONE},
      {"1.1.1.-2", INADDR_NONE},
      {"1.1.1.+2", INADDR_NONE},
      {"1234BEEF", INADDR_NONE},
      {"[0.1.2.3]", INADDR_NONE},
      {"::1", INADDR_NONE},
      {"1.2.3x", INADDR_NONE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "\"" << row.text << "\"");
    WSASetLastError(kSeed);
    EXPECT_EQ(inet_addr(row.text), row.expect);
    // This holds for every row, including those answered with INADDR_NONE.
    EXPECT_EQ(WSAGetLastError(), kSeed) << "inet_addr sets no error for a string";
  }
  WSASetLastError(kSeed);
  // Only a null pointer sets an error, WSAEFAULT.
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(InetNtoa, FormatsIntoAPerThreadBuffer) {
  IN_ADDR a;
  a.s_addr = inet_addr("1.2.3.4");
  // `mine` points into this thread's buffer and is read again after the other thread has used its
  // own.
  const char *mine = inet_ntoa(a);
  EXPECT_STREQ(mine, "1.2.3.4");
  std::string theirs;
  std::thread([&] {
    IN_ADDR b;
    b.s_addr = inet_addr("255.254.253.252");
    // Copied into a std::string before the thread exits.
    theirs = inet_ntoa(b);
  }).join();
  EXPECT_EQ(theirs, "255.254.253.252");
  EXPECT_STREQ(mine, "1.2.3.4") << "another thread's call must not overwrite this thread's text";
}

// ---- inet_pton / inet_ntop -------------------------------------------------

TEST(InetPton, StrictTextForms) {
  struct Row {
    int family;
    const char *text;
    int expect;
    int expect_error;  // kSeed: untouched
  };
  // Only the full dotted-quad and standard IPv6 forms count. Short, octal and hex forms return 0
  // and leave the error alone. The IPv6 row with eight groups and "::" is also 0. An unknown
  // family returns -1 with WSAEAFNOSUPPORT.
  const Row rows[] = {
      {AF_INET, "1.1.1.1", 1, kSeed},
      {AF_INET, "127.127.127.255", 1, kSeed},
      {AF_INET, "1.2.3", 0, kSeed},
      {AF_INET, "1.1.1.010", 0, kSeed},
      {AF_INET, "0x01.1.1.1", 0, kSeed},
      {AF_INET, "127.127.127.256", 0, kSeed},
      {AF_INET, "", 0, kSeed},
      {AF_INET6, "::1", 1, kSeed},
      {AF_INET6, "2001:db8:85a3::8a2e:370:7334", 1, kSeed},
      {AF_INET6, "::ffff:1.2.3.4", 1, kSeed},
      {AF_INET6, "1:2:3:4:5:6:7::8", 0, kSeed},
      {AF_INET6, "1.2.3.4", 0, kSeed},
      {AF_UNSPEC, "1.2.3.4", -1, WSAEAFNOSUPPORT},
      {99, "1.2.3.4", -1, WSAEAFNOSUPPORT},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.family << " \"" << row.text << "\"");
    unsigned char buf[16] = {};
    WSASetLastError(kSeed);
    EXPECT_EQ(inet_pton(row.family, row.text, buf), row.expect);
    EXPECT_EQ(WSAGetLastError(), row.expect_error);
  }
  unsigned char buf[16];
  WSASetLastError(kSeed);
  // A null text is -1 with WSAEFAULT, unlike a bad text, which is 0 with no error.
  EXPECT_EQ(inet_pton(AF_INET, nullptr, buf), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(InetNtop, RoundTripAndBufferRules) {
  unsigned char v6[16];
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", v6), 1);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, v6, text, sizeof text), "2001:db8::1");
  ULONG v4 = inet_addr("10.1.1.2");
  EXPECT_STREQ(inet_ntop(AF_INET, &v4, text, sizeof text), "10.1.1.2");

  char small[8];
  WSASetLastError(kSeed);
  EXPECT_EQ(inet_ntop(AF_INET, &v4, small, sizeof small), nullptr);
  EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER);
  WSASetLastError(kSeed);
  // 7 is not a supported family.
  EXPECT_EQ(inet_ntop(7, &v4, text, sizeof text), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

// ---- getaddrinfo / GetAddrInfoW --------------------------------------------

struct AiRow {
  const char *name;
  const char *node;
  const char *service;
  // When false, the call gets no hints at all, and the flags, family, socktype and protocol fields
  // go unused.
  bool use_hints;
  int flags, family, socktype, protocol;
  // The same value is expected from WSAGetLastError, which includes 0 after success.
  int expect;                         // return value, also the last error
  std::vector<std::string> entries;   // describe() of every entry, in order (success rows)
};

TEST(GetAddrInfo, AnswersInTheWinsockLayout) {
  // A service turns into the port, read back through net16: "http" gives 80 and an empty service
  // gives 0. With no node, AI_PASSIVE yields the wildcard address and its absence yields loopback.
  // A literal of the wrong family fails with WSAHOST_NOT_FOUND.
  const AiRow rows[] = {
      {"IPv4 literal, no hints", "127.0.0.1", nullptr, false, 0, 0, 0, 0, 0, {"2 127.0.0.1 0"}},
      {"IPv6 literal, no hints", "::1", nullptr, false, 0, 0, 0, 0, 0, {"23 ::1 0"}},
      {"numeric service in network order", "127.0.0.1", "8080", true, 0, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0,
       {"2 127.0.0.1 8080"}},
      {"service name", "127.0.0.1", "http", true, 0, AF_INET, SOCK_STREAM, 0, 0, {"2 127.0.0.1 80"}},
      {"empty service is port 0", "::1", "", true, 0, AF_INET6, 0, 0, 0, {"23 ::1 0"}},
      {"literal of the other family", "::1", nullptr, true, AI_NUMERICHOST, AF_INET, 0, 0, WSAHOST_NOT_FOUND, {}},
      {"passive wildcard", nullptr, "5000", true, AI_PASSIVE, AF_INET, SOCK_STREAM, 0, 0, {"2 0.0.0.0 5000"}},
      {"active loopback", nullptr, "5000", true, 0, AF_INET6, SOCK_DGRAM, 0, 0, {"23 ::1 5000"}},
      {"numeric host refuses names", "localhost", "80", true, AI_NUMERICHOST, 0, 0, 0, WSAHOST_NOT_FOUND, {}},
      {"no node and no service", nullptr, nullptr, false, 0, 0, 0, 0, WSAHOST_NOT_FOUND, {}},
      {"unknown service", nullptr, "nonexistentservice", true, 0, 0, 0, 0, WSATYPE_NOT_FOUND, {}},
      {"unsupported family", "127.0.0.1", nullptr, true, 0, 99, 0, 0, WSAEAFNOSUPPORT, {}},
      {"unsupported socket type", "127.0.0.1", nullptr, true, 0, 0, 999, IPPROTO_TCP, WSAESOCKTNOSUPPORT, {}},
  };
  for (const AiRow &row : rows) {
    SCOPED_TRACE(row.name);
    ADDRINFOA hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = row.flags;
    hints.ai_family = row.family;
    hints.ai_socktype = row.socktype;
    hints.ai_protocol = row.protocol;
    // Seeded with a non-null value so a failing call must visibly set it to nullptr.
    ADDRINFOA *result = reinterpret_cast<ADDRINFOA *>(0x1);
    WSASetLastError(kSeed);
    const int rc = getaddrinfo(row.node, row.service, row.use_hints ? &hints : nullptr, &result);
    EXPECT_EQ(rc, row.expect);
    EXPECT_EQ(WSAGetLastError(), row.expect) << "the code is also the last error (0 after success)";
    // A failed call has no list, so nothing is freed.
    if (rc != 0) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    std::vector<std::string> seen;
    for (const ADDRINFOA *ai = result; ai; ai = ai->ai_next) {
      seen.push_back(describe(ai));
      // Winsock echoes the requested socket type and protocol, and lists each
      // address once even when any socket type will do.
      EXPECT_EQ(ai->ai_socktype, row.socktype);
      EXPECT_EQ(ai->ai_protocol, row.protocol);
      // None of these rows asks for AI_CANONNAME.
      EXPECT_EQ(ai->ai_canonname, nullptr);
    }
    // The order of the entries matters as well as their content.
    EXPECT_EQ(seen, row.entries);
    freeaddrinfo(result);
  }
}

TEST(GetAddrInfo, LocalhostComesFromTheHostsFile) {
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  // With AI_CANONNAME the first entry carries the name.
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_INET;
  ADDRINFOA *result = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", "80", &hints, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result->ai_canonname, "localhost");
  std::vector<std::string> seen;
  for (const ADDRINFOA *ai = result; ai; ai = ai->ai_next) {
    seen.push_back(describe(ai));
    if (ai != result) {
      EXPECT_EQ(ai->ai_canonname, nullptr) << "only the first entry carries the name";
    }
  }
  // Contains rather than equality, since the machine's hosts file may list more addresses.
  EXPECT_THAT(seen, testing::Contains("2 127.0.0.1 80"));
  freeaddrinfo(result);
}

TEST(GetAddrInfo, StrayHintFieldsAreRefused) {
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  // Any non-zero field other than flags, family, socktype and protocol makes the hints invalid,
  // and the call returns WSANO_RECOVERY.
  hints.ai_addrlen = 16;
  ADDRINFOA *result = nullptr;
  WSASetLastError(kSeed);
  EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &result), WSANO_RECOVERY);
  EXPECT_EQ(result, nullptr);
  // This call returns nothing, so the only check is that it completes.
  freeaddrinfo(nullptr);  // a null list is ignored
}

TEST(GetAddrInfoW, WideRoundTrip) {
  ADDRINFOW hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW *result = nullptr;
  WSASetLastError(kSeed);
  // The wide call takes char16_t strings and resolves "http" to port 80, the same as the narrow
  // call.
  ASSERT_EQ(GetAddrInfoW(u"localhost", u"http", &hints, &result), 0);
  EXPECT_EQ(WSAGetLastError(), 0);
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->ai_canonname, nullptr);
  EXPECT_EQ(std::u16string(result->ai_canonname), u"localhost");
  EXPECT_EQ(describe(result), "2 127.0.0.1 80");
  FreeAddrInfoW(result);

  result = nullptr;
  // With no hints, a literal gives exactly one entry and no canonical name.
  ASSERT_EQ(GetAddrInfoW(u"::1", nullptr, nullptr, &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(describe(result), "23 ::1 0");
  EXPECT_EQ(result->ai_next, nullptr);
  EXPECT_EQ(result->ai_canonname, nullptr);
  FreeAddrInfoW(result);

  WSASetLastError(kSeed);
  // Seeded with a non-null value, as in the narrow table, so the failure must reset it.
  result = reinterpret_cast<ADDRINFOW *>(0x1);
  hints.ai_flags = AI_NUMERICHOST;
  EXPECT_EQ(GetAddrInfoW(u"localhost", nullptr, &hints, &result), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(result, nullptr);
}

// ---- getnameinfo -----------------------------------------------------------

TEST(GetNameInfo, NumericAnswersAndBufferRules) {
  SOCKADDR_IN sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = net16(8080);
  sin.sin_addr.s_addr = inet_addr("127.0.0.1");
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&sin);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  WSASetLastError(kSeed);
  // The numeric flags make the call format the address and port without any lookup.
  ASSERT_EQ(getnameinfo(sa, sizeof sin, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_STREQ(serv, "8080");

  char tiny[4];
  EXPECT_EQ(getnameinfo(sa, sizeof sin, tiny, sizeof tiny, nullptr, 0, NI_NUMERICHOST), WSAEFAULT);
  // An address length one byte short of a SOCKADDR_IN is also WSAEFAULT.
  EXPECT_EQ(getnameinfo(sa, sizeof sin - 1, host, sizeof host, nullptr, 0, NI_NUMERICHOST), WSAEFAULT);
  // Asking for neither a host nor a service is WSAHOST_NOT_FOUND.
  EXPECT_EQ(getnameinfo(sa, sizeof sin, nullptr, 0, nullptr, 0, 0), WSAHOST_NOT_FOUND);
}

// ---- gethostbyname / getservbyname / gethostname ---------------------------

// Windows lays the entry out in one block: the record, the alias list, the
// address list, then the addresses.
void expect_windows_hostent_layout(const HOSTENT *h) {
  // Starts just past the record itself. Each list ends in a null pointer, so it takes count + 1
  // pointers.
  const char *p = reinterpret_cast<const char *>(h + 1);
  EXPECT_EQ(reinterpret_cast<const char *>(h->h_aliases), p);
  size_t aliases = 0;
  while (h->h_aliases[aliases]) ++aliases;
  p += (aliases + 1) * sizeof(char *);
  EXPECT_EQ(reinterpret_cast<const char *>(h->h_addr_list), p);
  size_t addrs = 0;
  while (h->h_addr_list[addrs]) ++addrs;
  p += (addrs + 1) * sizeof(char *);
  // The first address's bytes follow the address list directly.
  EXPECT_EQ(h->h_addr_list[0], p);
}

TEST(GetHostByName, LocalhostAndLiteralsInTheWindowsLayout) {
  struct Row {
    const char *name;
    const char *expect_name;
  };
  // A literal comes back as its own name.
  const Row rows[] = {{"localhost", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"10.1.1.2", "10.1.1.2"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const HOSTENT *h = gethostbyname(row.name);
    ASSERT_NE(h, nullptr) << WSAGetLastError();
    EXPECT_STREQ(h->h_name, row.expect_name);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    if (std::strcmp(row.name, "localhost") == 0)
      EXPECT_EQ(v4_text(h->h_addr_list[0]), "127.0.0.1");
    else
      EXPECT_EQ(v4_text(h->h_addr_list[0]), row.name);
    expect_windows_hostent_layout(h);
  }
}

TEST(GetHostByName, OneRecordPerThreadOverwrittenByTheNextCall) {
  const HOSTENT *first = gethostbyname("127.0.0.1");
  ASSERT_NE(first, nullptr);
  const HOSTENT *other_thread = nullptr;
  std::string other_name;
  std::thread([&] {
    other_thread = gethostbyname("10.0.0.7");
    if (other_thread) other_name = other_thread->h_name;
  }).join();
  // The other thread gets a record of its own, not this thread's.
  EXPECT_NE(other_thread, first);
  EXPECT_EQ(other_name, "10.0.0.7");
  // `first` is read before this thread's next call, which reuses the record.
  EXPECT_STREQ(first->h_name, "127.0.0.1") << "another thread's call must not touch this thread's record";
  const HOSTENT *second = gethostbyname("localhost");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->h_name, "localhost");
}

TEST(GetHostByName, FailuresAreWinsockCodes) {
  WSASetLastError(kSeed);
  // gethostbyname gives only IPv4 entries, so an IPv6 literal fails with either code.
  EXPECT_EQ(gethostbyname("::1"), nullptr) << "an IPv6 literal has no IPv4 entry";
  EXPECT_THAT(WSAGetLastError(), testing::AnyOf(WSAHOST_NOT_FOUND, WSANO_DATA));
  // Only `lo` is up, so the name server is unreachable: the lookup fails with
  // one of the resolver's codes, never with a C-library value.
  WSASetLastError(kSeed);
  EXPECT_EQ(gethostbyname("nonexistent.invalid"), nullptr);
  EXPECT_THAT(WSAGetLastError(), testing::AnyOf(WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA));
}

TEST(GetServByName, HttpInTheWindowsLayout) {
  const SERVENT *s = getservbyname("http", "tcp");
  ASSERT_NE(s, nullptr) << WSAGetLastError();
  EXPECT_STREQ(s->s_name, "http");
  EXPECT_STREQ(s->s_proto, "tcp");
  // s_port is a short, cast to u_short before it is compared with the swapped 80.
  EXPECT_EQ(static_cast<u_short>(s->s_port), net16(80)) << "network order";
  // The alias list starts right after the record, the same single-block layout as the host entry.
  EXPECT_EQ(reinterpret_cast<const char *>(s->s_aliases), reinterpret_cast<const char *>(s + 1));

  // A null protocol matches any protocol for the service.
  const SERVENT *any = getservbyname("http", nullptr);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(static_cast<u_short>(any->s_port), net16(80));

  WSASetLastError(kSeed);
  EXPECT_EQ(getservbyname("nonexistentservice", "tcp"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
}

TEST(GetHostName, BufferRules) {
  char name[256];
  WSASetLastError(kSeed);
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  // Success leaves the last error untouched.
  EXPECT_EQ(WSAGetLastError(), kSeed);
  const int len = static_cast<int>(std::strlen(name));
  ASSERT_GT(len, 0);

  char exact[256];
  // Exactly len + 1 bytes is enough, name plus NUL.
  EXPECT_EQ(gethostname(exact, len + 1), 0);
  EXPECT_STREQ(exact, name);

  WSASetLastError(kSeed);
  EXPECT_EQ(gethostname(exact, len), SOCKET_ERROR) << "no room for the NUL";
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  WSASetLastError(kSeed);
  EXPECT_EQ(gethostname(nullptr, 256), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  // The machine's own name resolves like any other name.
  const HOSTENT *self = gethostbyname(nullptr);
  // A null result is allowed, because the machine's name may not resolve with only lo up. The
  // family is checked only when an entry comes back.
  if (self) {
    EXPECT_EQ(self->h_addrtype, AF_INET);
  }
}

TEST(Lookups, NeedWinsockStarted) {
  // The environment started Winsock once, so one cleanup leaves it stopped for the rest of this
  // test.
  ASSERT_EQ(WSACleanup(), 0);  // undo the environment's start for this process
  ADDRINFOA *result = reinterpret_cast<ADDRINFOA *>(0x1);
  WSASetLastError(kSeed);
  // The call both returns WSANOTINITIALISED and stores it as the last error, and it clears the
  // seeded result pointer.
  EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, nullptr, &result), WSANOTINITIALISED);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(result, nullptr);
  ADDRINFOW *wresult = nullptr;
  // The wide call is checked only by its return value.
  EXPECT_EQ(GetAddrInfoW(u"127.0.0.1", nullptr, nullptr, &wresult), WSANOTINITIALISED);
  WSASetLastError(kSeed);
  EXPECT_EQ(gethostbyname("127.0.0.1"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSASetLastError(kSeed);
  EXPECT_EQ(getservbyname("http", "tcp"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  char name[256];
  WSASetLastError(kSeed);
  EXPECT_EQ(gethostname(name, sizeof name), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // The text conversions need no start.
  EXPECT_EQ(inet_addr("1.2.3.4"), 0x04030201u);
  WSADATA data;
  // Starting again restores the count to one, so the environment's TearDown cleanup still
  // balances.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);  // for the environment's tear-down
}

}  // namespace
