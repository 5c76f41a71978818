// The resolver entry points and the address-information emulation, against
// the scripted DNS server on 127.0.0.1:53 inside the test's own namespace.
// The configuration file names that server; XDG_CONFIG_DIRS is set before
// anything asks GLib for the system configuration directories (each case is
// its own process).  The system's resolver functions sit in the kt_rapi_
// slots behind recording wrappers, so a case sees what reached the system and
// with which resolver guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/conf.h"
#include "common/win32/kt-dns-cache.h"
#include "common/win32/kt-getaddrinfo.h"
#include "didodozovi/didodozovi.h"
#include "dns-server.h"

#if defined(KT_TSAN) && defined(__linux__)
#include <unistd.h>
#endif

// A wide literal: WCHAR is wchar_t on Windows, char16_t here.
#ifdef _WIN32
#define KT_W(s) L##s
#else
// On other platforms the wide API's WCHAR is char16_t, so literals need the u prefix.
#define KT_W(s) u##s
#endif

namespace {

#if defined(KT_TSAN) && defined(__linux__)
// GLib's slice allocator hands freed blocks (list nodes, cache records) from
// thread to thread under locks that ThreadSanitizer cannot see.  GLib reads
// G_SLICE once, as it is loaded, so the program starts over with it set.
[[maybe_unused]] const bool kSliceIsMalloc = [] {
  // Already set: either this is the restarted run or the caller set it, so no exec happens.
  const char *slice = getenv("G_SLICE");
  if (slice != nullptr && strcmp(slice, "always-malloc") == 0)
    return true;
  // cmdline holds the arguments, each one ended by a NUL byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<char *> argv;
  // Stepping by strlen+1 yields a pointer to each argument inside all, which stays alive until
  // execv.
  for (size_t at = 0; at < all.size(); at += strlen(&all[at]) + 1)
    argv.push_back(&all[at]);
  argv.push_back(nullptr);
  setenv("G_SLICE", "always-malloc", 1);
  // On success the image is replaced and nothing after this runs; it returns only on failure.
  execv("/proc/self/exe", argv.data());
  return false; // not restarted: run as we are
}();
#endif

// Stored as the last error before a call, so a later WSAGetLastError check shows whether the call
// overwrote it.
constexpr int kSeed = static_cast<int>(0xdeadbeef);
// DNS record type codes for A and AAAA queries, the keys of the scripted server's rules and query
// counters.
constexpr unsigned kA = 1;
constexpr unsigned kAAAA = 28;

// ---- The system behind the slots ------------------------------------------

struct SystemRecorder {
  // Guards every vector and the map, because the wrappers run on whichever thread the library
  // calls from, including the sixteen threads of the concurrency case.
  std::mutex mutex;
  std::vector<std::string> nodes;       // every GetAddrInfoA/W call's node
  // Runs parallel to nodes: entry i is the guard state during call i. free_guard_set does the same
  // for freed.
  std::vector<bool> guard_set;          // the guard during each call
  std::vector<const void *> handed_out; // lists the system returned
  std::vector<const void *> freed;      // lists given to the system's frees
  std::vector<bool> free_guard_set;
  // Lets a case send a name to a numeric address, so the real system resolver answers it without
  // any DNS.
  std::map<std::string, std::string> answers; // node -> numeric address to answer
};
// Never cleared; each case runs in its own process, so it starts empty.
SystemRecorder g_sys;

INT WSAAPI sys_getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA *hints, PADDRINFOA *res)
{
  // A null node is recorded as "<null>", which NoNameGoesToTheSystem compares against.
  std::string asked = node != nullptr ? node : "<null>";
  std::string use;
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    g_sys.nodes.push_back(asked);
    g_sys.guard_set.push_back(kt_resolver_guard_is_set());
    auto it = g_sys.answers.find(asked);
    if (it != g_sys.answers.end())
      use = it->second;
  }
  // The node is swapped only when answers holds it; otherwise the original node goes to the system
  // unchanged, including null.
  INT rc = getaddrinfo(use.empty() ? node : use.c_str(), service, hints, res);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    // Only the head of a successful list is recorded, so handed_out and freed can be compared by
    // pointer.
    g_sys.handed_out.push_back(*res);
  }
  return rc;
}

void WSAAPI sys_freeaddrinfo(PADDRINFOA list)
{
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    // The pointer is recorded before the free and afterwards only compared, never read through.
    g_sys.freed.push_back(list);
    g_sys.free_guard_set.push_back(kt_resolver_guard_is_set());
  }
  freeaddrinfo(list);
}

INT WSAAPI sys_GetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW *hints, PADDRINFOW *res)
{
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    // Wide nodes are recorded as "<wide>" without conversion, and the answers map is not consulted
    // for them.
    g_sys.nodes.push_back("<wide>");
    g_sys.guard_set.push_back(kt_resolver_guard_is_set());
  }
  INT rc = GetAddrInfoW(node, service, hints, res);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    g_sys.handed_out.push_back(*res);
  }
  return rc;
}

void WSAAPI sys_FreeAddrInfoW(PADDRINFOW list)
{
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    g_sys.freed.push_back(list);
    g_sys.free_guard_set.push_back(kt_resolver_guard_is_set());
  }
  FreeAddrInfoW(list);
}

// ---- Reading a result list ---------------------------------------------------

struct Entry {
  // One result entry reduced to comparable values: addr is the inet_ntop text and port is in host
  // order.
  int family;
  int socktype;
  int protocol;
  size_t addrlen;
  std::string addr;
  unsigned port;
  bool operator==(const Entry &o) const
  {
    return family == o.family && socktype == o.socktype && protocol == o.protocol &&
           addrlen == o.addrlen && addr == o.addr && port == o.port;
  }
};

std::ostream &operator<<(std::ostream &os, const Entry &e)
{
  return os << "{" << e.family << " " << e.socktype << " " << e.protocol << " " << e.addrlen << " "
            << e.addr << " " << e.port << "}";
}

// Reads only fields that ADDRINFOA and ADDRINFOW share, so it serves both; a null list gives an
// empty vector.
template <typename Ai> std::vector<Entry> entries(const Ai *list)
{
  std::vector<Entry> out;
  for (const Ai *ai = list; ai != nullptr; ai = ai->ai_next) {
    // Families other than AF_INET and AF_INET6 keep "?" and port 0.
    char text[64] = "?";
    unsigned port = 0;
    if (ai->ai_family == AF_INET) {
      auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      port = ntohs(sin->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      port = ntohs(sin6->sin6_port);
    }
    // addrlen comes from ai_addrlen, so expectations of 16 and 28 check for sockaddr_in and
    // sockaddr_in6 lengths.
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addrlen, text, port});
  }
  return out;
}

ADDRINFOA hints_of(int family, int socktype = 0, int protocol = 0, int flags = 0)
{
  ADDRINFOA h;
  // Zeroing leaves canonname, addr and next null, and flags, family, socktype and protocol are
  // then set from the arguments.
  std::memset(&h, 0, sizeof h);
  h.ai_flags = flags;
  h.ai_family = family;
  h.ai_socktype = socktype;
  h.ai_protocol = protocol;
  return h;
}

// ---- The fixture ----------------------------------------------------------------

class Resolver : public testing::Test {
protected:
  void SetUp() override
  {
    // Each case gets a fresh directory holding kest/kest.ini, which the library finds through
    // XDG_CONFIG_DIRS.
    gchar *dir = g_dir_make_tmp("kt-resolver-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
    g_setenv("XDG_CONFIG_DIRS", root_.c_str(), TRUE);
    g_mkdir_with_parents((root_ + "/kest").c_str(), 0700);
    std::string conf = "[DNS]\nDnsServers=127.0.0.1\n[Timeout]\nDNSQueryTimeout=1\n";
    // kt_conf_scramble rewrites the text in place, and the file receives that rewritten form, not
    // the plain text.
    kt_conf_scramble(conf.data(), conf.size());
    ASSERT_TRUE(g_file_set_contents((root_ + "/kest/kest.ini").c_str(), conf.data(),
                                    (gssize)conf.size(), nullptr));

    // The slots are filled before kt_stub_init, so each call the library makes to the system
    // resolver after start-up passes through the recorders.
    kt_rapi_GetAddrInfoA = sys_getaddrinfo;
    kt_rapi_FreeAddrInfoA = sys_freeaddrinfo;
    kt_rapi_GetAddrInfoW = sys_GetAddrInfoW;
    kt_rapi_FreeAddrInfoW = sys_FreeAddrInfoW;
    kt_log_init();
    kt_stub_init();
  }

  void TearDown() override
  {
    // Stops the library in the reverse order of SetUp.
    kt_stub_fini();
    kt_log_fini();
    gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"),
                     const_cast<gchar *>(root_.c_str()), nullptr};
    // Removes the whole temporary tree with rm -rf; the result is not checked.
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  }

  // name has an A record for each of v4 and an AAAA record for each of v6.
  void Serve(const std::string &name, std::vector<const char *> v4, std::vector<const char *> v6)
  {
    // An empty v4 or v6 still installs an answer rule, just one with no records of that type.
    std::vector<KtDnsTestRecord> a, aaaa;
    for (const char *addr : v4)
      a.push_back(KtDnsTestRecord::a(name, addr));
    for (const char *addr : v6)
      aaaa.push_back(KtDnsTestRecord::aaaa(name, addr));
    dns_.set(name, kA, KtDnsTestRule::answer(a));
    dns_.set(name, kAAAA, KtDnsTestRule::answer(aaaa));
  }

  int SystemCalls()
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    // Counts both narrow and wide system calls, since both wrappers push to nodes.
    return (int)g_sys.nodes.size();
  }

  std::string root_;
  KtTestDnsServer dns_;
};

// ---- Families ---------------------------------------------------------------------

TEST_F(Resolver, FamilyInetAsksBothTypesCachesBothAndListsOnlyIPv4)
{
  // Asked only for AF_INET, the lookup still sends one A and one AAAA query, and the result lists
  // the IPv4 address alone.
  Serve("dual.example", {"192.0.2.1"}, {"2001:db8::1"});
  ADDRINFOA hints = hints_of(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  PADDRINFOA res = nullptr;
  WSASetLastError(kSeed);
  ASSERT_EQ(kt_api_GetAddrInfoA("dual.example", "80", &hints, &res), 0);
  EXPECT_EQ(entries(res),
            (std::vector<Entry>{{AF_INET, SOCK_STREAM, IPPROTO_TCP, 16, "192.0.2.1", 80}}));
  kt_api_FreeAddrInfoA(res);
  EXPECT_EQ(dns_.queries("dual.example", kA), 1);
  EXPECT_EQ(dns_.queries("dual.example", kAAAA), 1);

  // Both answers were kept: the IPv6 lookup costs no query.
  hints = hints_of(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  res = nullptr;
  // The uppercase spelling finds the cached record, so the query counts stay at 1.
  ASSERT_EQ(kt_api_GetAddrInfoA("DUAL.example", "80", &hints, &res), 0);
  EXPECT_EQ(entries(res),
            (std::vector<Entry>{{AF_INET6, SOCK_STREAM, IPPROTO_TCP, 28, "2001:db8::1", 80}}));
  kt_api_FreeAddrInfoA(res);
  EXPECT_EQ(dns_.queries("dual.example", kA), 1);
  EXPECT_EQ(dns_.queries("dual.example", kAAAA), 1);
  // A name the DNS answers never reaches the system resolver.
  EXPECT_EQ(SystemCalls(), 0);
}

TEST_F(Resolver, FamilyInet6ForAnIPv4OnlyNameIsNoData)
{
  Serve("v4only.example", {"192.0.2.7"}, {});
  ADDRINFOA hints = hints_of(AF_INET6);
  // res starts as a non-null value so the check shows that the call sets it to null on failure.
  PADDRINFOA res = reinterpret_cast<PADDRINFOA>(1);
  WSASetLastError(kSeed);
  EXPECT_EQ(kt_api_GetAddrInfoA("v4only.example", nullptr, &hints, &res), WSANO_DATA);
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
  EXPECT_EQ(res, nullptr);
}

TEST_F(Resolver, UnknownFamilyIsRefusedWithoutAQuery)
{
  Serve("dual.example", {"192.0.2.1"}, {"2001:db8::1"});
  // Each value is neither AF_UNSPEC, AF_INET nor AF_INET6, and both the API and the export refuse
  // it before any query.
  for (int family : {1, 3, 17, 24, -1}) {
    ADDRINFOA hints = hints_of(family);
    PADDRINFOA res = reinterpret_cast<PADDRINFOA>(1);
    WSASetLastError(kSeed);
    EXPECT_EQ(kt_api_GetAddrInfoA("dual.example", nullptr, &hints, &res), WSAEAFNOSUPPORT)
        << family;
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT) << family;
    EXPECT_EQ(res, nullptr) << family;
    res = reinterpret_cast<PADDRINFOA>(1);
    EXPECT_EQ(kt_getaddrinfo_ipv6("dual.example", nullptr, &hints, &res), WSAEAFNOSUPPORT);
    EXPECT_EQ(res, nullptr);
  }
  // The count covers both transports, so no query was sent at all.
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
}

// ---- The cache as the emulation uses it ----------------------------------------

// The export looks up only the family it is asked for, and a family-0 lookup
// asks only for the type the cache lacks.
TEST_F(Resolver, ExportAsksOnlyForWhatTheCacheLacks)
{
  // The export with AF_INET6 sends only the AAAA query, leaving the A count at 0.
  Serve("half.example", {"192.0.2.4"}, {"2001:db8::4"});
  ADDRINFOA hints = hints_of(AF_INET6, SOCK_STREAM);
  PADDRINFOA res = nullptr;
  ASSERT_EQ(kt_getaddrinfo_ipv6("half.example", nullptr, &hints, &res), 0);
  EXPECT_EQ(entries(res), (std::vector<Entry>{{AF_INET6, SOCK_STREAM, 0, 28, "2001:db8::4", 0}}));
  kt_freeaddrinfo_ipv6(res);
  EXPECT_EQ(dns_.queries("half.example", kA), 0);
  EXPECT_EQ(dns_.queries("half.example", kAAAA), 1);

  hints = hints_of(AF_UNSPEC, SOCK_STREAM);
  res = nullptr;
  // With AF_UNSPEC only the missing A type is queried, and the list puts the cached IPv6 entry
  // first.
  ASSERT_EQ(kt_getaddrinfo_ipv6("half.example", nullptr, &hints, &res), 0);
  EXPECT_EQ(entries(res), (std::vector<Entry>{{AF_INET6, SOCK_STREAM, 0, 28, "2001:db8::4", 0},
                                              {AF_INET, SOCK_STREAM, 0, 16, "192.0.2.4", 0}}));
  kt_freeaddrinfo_ipv6(res);
  EXPECT_EQ(dns_.queries("half.example", kA), 1);
  EXPECT_EQ(dns_.queries("half.example", kAAAA), 1);
}

// Fake clock in seconds, starting at 1000000 and moved forward by hand so TTLs expire on demand.
guint32 g_now = 1000000;
guint32 test_clock()
{
  return g_now;
}

// A record past its expiry serves the next lookup once and is then dropped;
// an answer with TTL 0 is never kept.
TEST_F(Resolver, StaleRecordServesOnceAndTtlZeroIsNotKept)
{
  // Installed before any lookup and removed with nullptr at the end, so later cache use goes back
  // to the real clock.
  kt_dns_cache_set_clock(test_clock);
  dns_.set("short.example", kA,
           KtDnsTestRule::answer({KtDnsTestRecord::a("short.example", "192.0.2.5", 5)}));
  dns_.set("short.example", kAAAA,
           KtDnsTestRule::answer({KtDnsTestRecord::aaaa("short.example", "2001:db8::5", 5)}));
  dns_.set("zero.example", kA,
           KtDnsTestRule::answer({KtDnsTestRecord::a("zero.example", "192.0.2.6", 0)}));
  dns_.set("zero.example", kAAAA,
           KtDnsTestRule::answer({KtDnsTestRecord::aaaa("zero.example", "2001:db8::6", 0)}));

  // Null hints mean any family and any socket type; the lambda returns the entry count, or 0 on
  // failure.
  auto lookup = [](const char *name) {
    PADDRINFOA res = nullptr;
    INT rc = kt_api_GetAddrInfoA(name, nullptr, nullptr, &res);
    size_t n = entries(res).size();
    kt_api_FreeAddrInfoA(res);
    return rc == 0 ? n : 0;
  };
  // 4 entries: one IPv6 and one IPv4 address, each listed as stream and datagram.
  EXPECT_EQ(lookup("short.example"), 4u);
  g_now += 6; // past the 5-second TTL
  // At g_now 1000006 the 5-second record is stale, yet it answers without a new query.
  EXPECT_EQ(lookup("short.example"), 4u);
  EXPECT_EQ(dns_.queries("short.example", kA), 1) << "the stale record is used once";
  // The next lookup finds nothing cached and queries again, so the A count reaches 2.
  EXPECT_EQ(lookup("short.example"), 4u);
  EXPECT_EQ(dns_.queries("short.example", kA), 2) << "then it is gone";

  // With TTL 0 each lookup queries both types, so after two lookups each count is 2.
  EXPECT_EQ(lookup("zero.example"), 4u);
  EXPECT_EQ(lookup("zero.example"), 4u);
  EXPECT_EQ(dns_.queries("zero.example", kA), 2);
  EXPECT_EQ(dns_.queries("zero.example", kAAAA), 2);
  kt_dns_cache_set_clock(nullptr);
}

// ---- Order, socket types, services ----------------------------------------------

TEST_F(Resolver, IPv6FirstThenIPv4InAnswerOrderStreamThenDatagram)
{
  // Expected: each IPv6 address as stream then datagram, then the same for each IPv4 address, 8
  // entries in all.
  Serve("many.example", {"192.0.2.1", "192.0.2.2"}, {"2001:db8::1", "2001:db8::2"});
  PADDRINFOA res = nullptr;
  ASSERT_EQ(kt_api_GetAddrInfoA("many.example", "8080", nullptr, &res), 0);
  std::vector<Entry> want;
  for (const char *a : {"2001:db8::1", "2001:db8::2"})
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
      want.push_back({AF_INET6, type, 0, 28, a, 8080});
  for (const char *a : {"192.0.2.1", "192.0.2.2"})
    for (int type : {SOCK_STREAM, SOCK_DGRAM})
      want.push_back({AF_INET, type, 0, 16, a, 8080});
  EXPECT_EQ(entries(res), want);
  // Every entry carries the mark of the library's own lists.
  for (PADDRINFOA ai = res; ai != nullptr; ai = ai->ai_next) {
    // kt_ai_is_own tells the library's own lists from lists the system allocated.
    EXPECT_TRUE(kt_ai_is_own(ai));
    EXPECT_EQ(ai->ai_flags, 0);
    EXPECT_EQ(ai->ai_canonname, nullptr);
  }
  kt_api_FreeAddrInfoA(res);
  std::lock_guard<std::mutex> lock(g_sys.mutex);
  // Freeing an own list must not reach sys_freeaddrinfo.
  EXPECT_TRUE(g_sys.freed.empty()) << "an own list reached the system's free";
}

TEST_F(Resolver, ServicePorts)
{
  Serve("svc.example", {"192.0.2.9"}, {});
  // 70000 is not refused; its port wraps to 70000 - 65536 = 4464.
  struct Row {
    const char *service;
    int socktype;
    int rc;
    unsigned port;
  } rows[] = {
      {nullptr, SOCK_STREAM, 0, 0},
      {"443", SOCK_STREAM, 0, 443},
      {"65535", SOCK_DGRAM, 0, 65535},
      {"70000", SOCK_STREAM, 0, 70000 & 0xFFFF}, // the low 16 bits
      {"domain", SOCK_DGRAM, 0, 53},             // looked up as "udp"
      {"http", SOCK_STREAM, 0, 80},              // looked up as "tcp"
      {"no-such-service", SOCK_STREAM, WSATYPE_NOT_FOUND, 0},
  };
  for (const Row &row : rows) {
    ADDRINFOA hints = hints_of(AF_INET, row.socktype);
    PADDRINFOA res = nullptr;
    WSASetLastError(kSeed);
    ASSERT_EQ(kt_api_GetAddrInfoA("svc.example", row.service, &hints, &res), row.rc)
        << (row.service ? row.service : "(null)");
    // On failure the return code is also the last error, and res is null.
    if (row.rc != 0) {
      EXPECT_EQ(WSAGetLastError(), row.rc);
      EXPECT_EQ(res, nullptr);
      continue;
    }
    ASSERT_NE(res, nullptr);
    // Only the first entry's port is checked, since every entry of one lookup carries the same
    // service.
    EXPECT_EQ(entries(res)[0].port, row.port) << (row.service ? row.service : "(null)");
    EXPECT_EQ(res->ai_socktype, row.socktype);
    kt_api_FreeAddrInfoA(res);
  }
}

// ---- Literal addresses, flags, no name ------------------------------------------

TEST_F(Resolver, LiteralAddressesAreAnsweredWithoutAQuery)
{
  struct Row {
    const char *node;
    int family;
    std::string addr;
    ULONG scope;
  } rows[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", 0},
      {"192.0.2.200", AF_INET, "192.0.2.200", 0},
      {"::1", AF_INET6, "::1", 0},
      {"2001:db8::5", AF_INET6, "2001:db8::5", 0},
      {"fe80::1%3", AF_INET6, "fe80::1", 3},
  };
  for (const Row &row : rows) {
    // The literal gives the same single entry with or without AI_NUMERICHOST.
    for (int flags : {0, AI_NUMERICHOST}) {
      ADDRINFOA hints = hints_of(row.family, SOCK_STREAM, IPPROTO_TCP, flags);
      PADDRINFOA res = nullptr;
      ASSERT_EQ(kt_api_GetAddrInfoA(row.node, "5000", &hints, &res), 0) << row.node;
      EXPECT_EQ(entries(res),
                (std::vector<Entry>{{row.family, SOCK_STREAM, IPPROTO_TCP,
                                     row.family == AF_INET ? 16u : 28u, row.addr, 5000}}))
          << row.node;
      if (row.family == AF_INET6) {
        // The "%3" suffix becomes scope id 3 and is dropped from the address text.
        EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_scope_id, row.scope);
      }
      EXPECT_TRUE(kt_ai_is_own(res));
      kt_api_FreeAddrInfoA(res);
    }
  }
  // The other family's hints leave nothing.
  ADDRINFOA hints = hints_of(AF_INET6);
  PADDRINFOA res = nullptr;
  // An IPv4 literal under AF_INET6 hints is WSANO_DATA rather than a query.
  EXPECT_EQ(kt_api_GetAddrInfoA("127.0.0.1", nullptr, &hints, &res), WSANO_DATA);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
  EXPECT_EQ(SystemCalls(), 0);
}

TEST_F(Resolver, NumericHostFlagRefusesNamesWithoutAQuery)
{
  Serve("dual.example", {"192.0.2.1"}, {"2001:db8::1"});
  // Under AI_NUMERICHOST none of these is accepted as a literal, and each is refused before DNS or
  // the system is used.
  for (const char *node : {"dual.example", "label", "1.2.3", "::1::2"}) {
    ADDRINFOA hints = hints_of(AF_UNSPEC, 0, 0, AI_NUMERICHOST);
    PADDRINFOA res = reinterpret_cast<PADDRINFOA>(1);
    WSASetLastError(kSeed);
    EXPECT_EQ(kt_api_GetAddrInfoA(node, nullptr, &hints, &res), WSAHOST_NOT_FOUND) << node;
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << node;
    EXPECT_EQ(res, nullptr) << node;
  }
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
  EXPECT_EQ(SystemCalls(), 0);
}

TEST_F(Resolver, NoNameGoesToTheSystem)
{
  ADDRINFOA hints = hints_of(AF_INET, SOCK_STREAM, 0, AI_PASSIVE);
  PADDRINFOA res = nullptr;
  ASSERT_EQ(kt_api_GetAddrInfoA(nullptr, "7000", &hints, &res), 0);
  EXPECT_EQ(entries(res)[0].addr, "0.0.0.0");
  EXPECT_EQ(entries(res)[0].port, 7000u);
  kt_api_FreeAddrInfoA(res);
  // The export answers in its own layout.
  res = nullptr;
  // The export also asks the system, but it copies the answer into its own list before returning.
  ASSERT_EQ(kt_getaddrinfo_ipv6(nullptr, "7000", &hints, &res), 0);
  EXPECT_TRUE(kt_ai_is_own(res));
  EXPECT_EQ(entries(res)[0].addr, "0.0.0.0");
  kt_freeaddrinfo_ipv6(res);

  std::lock_guard<std::mutex> lock(g_sys.mutex);
  // Both calls reached the system with a null node.
  EXPECT_EQ(g_sys.nodes, (std::vector<std::string>{"<null>", "<null>"}));
  EXPECT_EQ(g_sys.handed_out.size(), 2u);
  EXPECT_EQ(g_sys.freed.size(), 2u) << "each system list is freed by the system, once";
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
}

// ---- The system's part ---------------------------------------------------------------

TEST_F(Resolver, OwnHostNameGoesToTheSystemAndBackToItsFree)
{
  std::string host = g_get_host_name();
  gchar *upper = g_ascii_strup(host.c_str(), -1);
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    g_sys.answers[upper] = "127.0.0.1";
  }
  PADDRINFOA res = nullptr;
  ASSERT_EQ(kt_api_GetAddrInfoA(upper, "80", nullptr, &res), 0);
  ASSERT_NE(res, nullptr);
  // This list is the system's own, so FreeAddrInfoA must give it back to the system, as the freed
  // check below expects.
  EXPECT_FALSE(kt_ai_is_own(res));
  kt_api_FreeAddrInfoA(res);
  g_free(upper);

  std::lock_guard<std::mutex> lock(g_sys.mutex);
  ASSERT_EQ(g_sys.nodes.size(), 1u);
  // res is compared only as a pointer value after the free.
  EXPECT_EQ(g_sys.freed, (std::vector<const void *>{res}));
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
}

TEST_F(Resolver, GuardedThreadTalksToTheSystemOnly)
{
  Serve("dual.example", {"192.0.2.1"}, {"2001:db8::1"});
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    g_sys.answers["dual.example"] = "127.0.0.9";
  }
  EXPECT_TRUE(kt_resolver_guard_set_interposed(FALSE));
  PADDRINFOA res = nullptr;
  ASSERT_EQ(kt_api_GetAddrInfoA("dual.example", nullptr, nullptr, &res), 0);
  EXPECT_EQ(entries(res)[0].addr, "127.0.0.9");
  kt_api_FreeAddrInfoA(res);
  // The second call is expected to return FALSE and leave the guard clear on this thread.
  EXPECT_FALSE(kt_resolver_guard_set_interposed(TRUE));
  EXPECT_FALSE(kt_resolver_guard_is_set());

  // Another thread is not guarded.
  std::thread([&] { EXPECT_FALSE(kt_resolver_guard_is_set()); }).join();

  std::lock_guard<std::mutex> lock(g_sys.mutex);
  EXPECT_EQ(g_sys.freed, (std::vector<const void *>{res}));
  EXPECT_EQ(dns_.udp_queries() + dns_.tcp_queries(), 0);
}

TEST_F(Resolver, SingleLabelNameUnknownToTheDnsIsCopiedFromTheSystem)
{
  {
    std::lock_guard<std::mutex> lock(g_sys.mutex);
    // "printer" has no DNS rule here; the test expects a DNS attempt and then the system's answer
    // for the single-label name.
    g_sys.answers["printer"] = "10.9.8.7";
  }
  PADDRINFOA res = nullptr;
  ADDRINFOA hints = hints_of(AF_UNSPEC, SOCK_DGRAM);
  ASSERT_EQ(kt_api_GetAddrInfoA("printer", "631", &hints, &res), 0);
  EXPECT_EQ(entries(res), (std::vector<Entry>{{AF_INET, SOCK_DGRAM, 0, 16, "10.9.8.7", 631}}));
  EXPECT_TRUE(kt_ai_is_own(res)) << "the system's answer is copied into the own layout";
  const void *own = res;
  kt_api_FreeAddrInfoA(res);

  std::lock_guard<std::mutex> lock(g_sys.mutex);
  EXPECT_EQ(g_sys.nodes, (std::vector<std::string>{"printer"}));
  // The system call ran with the resolver guard set on the calling thread.
  EXPECT_EQ(g_sys.guard_set, (std::vector<bool>{true}));
  ASSERT_EQ(g_sys.handed_out.size(), 1u);
  // The system's own list went back to it at once, under the guard; the copy
  // never reached the system's free.
  EXPECT_EQ(g_sys.freed, g_sys.handed_out);
  EXPECT_EQ(g_sys.free_guard_set, (std::vector<bool>{true}));
  EXPECT_NE(g_sys.freed[0], own);
  // At least one A query shows the DNS was tried before the system.
  EXPECT_GE(dns_.queries("printer", kA), 1);
}

TEST_F(Resolver, DottedNameUnknownToTheDnsIsNotFound)
{
  // Rcode 3 is the DNS name error for both types.
  dns_.set("gone.example", kA, KtDnsTestRule::error(3));
  dns_.set("gone.example", kAAAA, KtDnsTestRule::error(3));
  PADDRINFOA res = reinterpret_cast<PADDRINFOA>(1);
  WSASetLastError(kSeed);
  EXPECT_EQ(kt_api_GetAddrInfoA("gone.example", nullptr, nullptr, &res), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(res, nullptr);
  // A dotted name that the DNS denies is not passed on to the system.
  EXPECT_EQ(SystemCalls(), 0);
  // The failure is remembered.
  EXPECT_EQ(kt_api_GetAddrInfoA("gone.example", nullptr, nullptr, &res), WSAHOST_NOT_FOUND);
  // Both counts stay at 1 after the repeat lookup, so the second failure came from the cache.
  EXPECT_EQ(dns_.queries("gone.example", kA), 1);
  EXPECT_EQ(dns_.queries("gone.example", kAAAA), 1);
}

// ---- GetAddrInfoW ------------------------------------------------------------------------

TEST_F(Resolver, WideRoundTrip)
{
  Serve("wide.example", {"192.0.2.3"}, {"2001:db8::3"});
  ADDRINFOW hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  PADDRINFOW res = nullptr;
  WSASetLastError(kSeed);
  // With family 0 and a stream type, the wide call lists IPv6 before IPv4, as the narrow one does.
  ASSERT_EQ(kt_api_GetAddrInfoW(KT_W("wide.example"), KT_W("21"), &hints, &res), 0);
  EXPECT_EQ(entries(res), (std::vector<Entry>{{AF_INET6, SOCK_STREAM, 0, 28, "2001:db8::3", 21},
                                              {AF_INET, SOCK_STREAM, 0, 16, "192.0.2.3", 21}}));
  kt_api_FreeAddrInfoW(res);

  hints.ai_family = AF_INET;
  res = nullptr;
  // The uppercase name is answered from the cache filled by the first call.
  ASSERT_EQ(kt_api_GetAddrInfoW(KT_W("WIDE.example"), nullptr, &hints, &res), 0);
  EXPECT_EQ(entries(res), (std::vector<Entry>{{AF_INET, SOCK_STREAM, 0, 16, "192.0.2.3", 0}}));
  kt_api_FreeAddrInfoW(res);

  hints.ai_family = AF_INET;
  res = reinterpret_cast<PADDRINFOW>(1);
  // An IPv6 literal under AF_INET hints is WSANO_DATA.
  EXPECT_EQ(kt_api_GetAddrInfoW(KT_W("::1"), nullptr, &hints, &res), WSANO_DATA);
  EXPECT_EQ(res, nullptr);

  // One A query across all three calls, and the wide path never reached the system.
  EXPECT_EQ(dns_.queries("wide.example", kA), 1);
  std::lock_guard<std::mutex> lock(g_sys.mutex);
  EXPECT_TRUE(g_sys.nodes.empty());
  EXPECT_TRUE(g_sys.freed.empty());
}

// ---- gethostbyname ------------------------------------------------------------------------

TEST_F(Resolver, GetHostByNameUsesOneRecordPerThread)
{
  Serve("one.example", {"192.0.2.1", "192.0.2.2"}, {"2001:db8::1"});
  Serve("two.example", {"198.51.100.4"}, {});
  Serve("six.example", {}, {"2001:db8::6"});

  hostent *h = kt_api_gethostbyname("one.example");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "one.example");
  ASSERT_NE(h->h_aliases, nullptr);
  // h_aliases is an empty list ended by null, not a null pointer.
  EXPECT_EQ(h->h_aliases[0], nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  // Only IPv4 addresses are listed, 4 bytes each; the AAAA record of one.example is not.
  EXPECT_EQ(h->h_length, 4);
  std::vector<std::string> addrs;
  for (char **p = h->h_addr_list; *p != nullptr; p++) {
    char text[16];
    inet_ntop(AF_INET, *p, text, sizeof text);
    addrs.push_back(text);
  }
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

  // The second call overwrites the same record.
  hostent *again = kt_api_gethostbyname("two.example");
  // The same record is returned and refilled: two.example has one address, so slot 1 ends the
  // list.
  EXPECT_EQ(again, h);
  EXPECT_STREQ(h->h_name, "two.example");
  ASSERT_NE(h->h_addr_list[0], nullptr);
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  // Another thread has its own.
  hostent *other = nullptr;
  std::string other_name;
  std::thread([&] {
    other = kt_api_gethostbyname("one.example");
    if (other != nullptr)
      other_name = other->h_name;
  }).join();
  // The other thread's record is a different one, and filling it leaves this thread's record
  // unchanged.
  EXPECT_NE(other, h);
  EXPECT_EQ(other_name, "one.example");
  EXPECT_STREQ(h->h_name, "two.example");

  // An IPv6-only name, a name with no rule in this case's server, and a null name all give null
  // with WSANO_DATA.
  for (const char *name : {"six.example", "gone.example", static_cast<const char *>(nullptr)}) {
    WSASetLastError(kSeed);
    EXPECT_EQ(kt_api_gethostbyname(name), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(WSAGetLastError(), WSANO_DATA) << (name ? name : "(null)");
  }
  std::lock_guard<std::mutex> lock(g_sys.mutex);
  // No system list was freed by any call in this case.
  EXPECT_TRUE(g_sys.freed.empty());
}

// ---- Many threads -------------------------------------------------------------------------

TEST_F(Resolver, ConcurrentLookupsEachGetTheirOwnAnswers)
{
  // 16 threads with 20 rounds each give 320 address lookups and 320 host lookups.
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::vector<std::string> names, v4, v6;
  for (int i = 0; i < kThreads; i++) {
    names.push_back("t" + std::to_string(i) + ".example");
    v4.push_back("10.0.0." + std::to_string(i + 1));
    v6.push_back("2001:db8::" + std::to_string(i + 1));
    Serve(names[i], {v4[i].c_str()}, {v6[i].c_str()});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; round++) {
        // The family rotates through AF_UNSPEC, AF_INET and AF_INET6 by round, so round 0 asks for
        // both types.
        ADDRINFOA hints = hints_of(round % 3 == 0   ? AF_UNSPEC
                                   : round % 3 == 1 ? AF_INET
                                                    : AF_INET6,
                                   SOCK_STREAM);
        PADDRINFOA res = nullptr;
        // Failures go into an atomic and are checked once after every thread has joined.
        if (kt_api_GetAddrInfoA(names[i].c_str(), "80", &hints, &res) != 0) {
          failures++;
          continue;
        }
        std::vector<Entry> want;
        if (hints.ai_family != AF_INET)
          want.push_back({AF_INET6, SOCK_STREAM, 0, 28, v6[i], 80});
        if (hints.ai_family != AF_INET6)
          want.push_back({AF_INET, SOCK_STREAM, 0, 16, v4[i], 80});
        if (entries(res) != want)
          failures++;
        kt_api_FreeAddrInfoA(res);
        // Each thread uses its own hostent, so its first IPv4 address must match its own name's
        // address.
        hostent *h = kt_api_gethostbyname(names[i].c_str());
        char text[16] = "";
        if (h == nullptr || h->h_addr_list[0] == nullptr ||
            inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text) == nullptr || v4[i] != text)
          failures++;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kThreads; i++) {
    // Each thread's first lookup filled the cache for the rest.
    EXPECT_EQ(dns_.queries(names[i], kA), 1) << names[i];
    EXPECT_EQ(dns_.queries(names[i], kAAAA), 1) << names[i];
  }
}

} // namespace
