// The DNS engine against the scripted server on loopback, in the test's own
// network namespace: answers, failures, time-outs, truncation, malformed
// answers, zone names, servers from the configuration file, concurrency.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/conf.h"
#include "common/inetaddr.h"
#include "common/win32/kt-dns-query.h"
#include "didodozovi/didodozovi.h"
#include "dns-server.h"

namespace {

using Rec = KtDnsTestRecord;
using Rule = KtDnsTestRule;

// Text of every address in list order. Every address is expected to carry port 0.
std::vector<std::string> Texts(GList *list)
{
  std::vector<std::string> out;
  for (GList *l = list; l != nullptr; l = l->next) {
    auto *addr = static_cast<KtInetaddr *>(l->data);
    EXPECT_EQ(kt_inetaddr_get_port(addr), 0);
    gchar *text = kt_inetaddr_to_string(addr);
    out.push_back(text != nullptr ? text : "?");
    g_free(text);
  }
  return out;
}

// The outcome of one kt_dns_resolve_a46 call, with its lists turned into text. A result of -1
// means the call never set it.
struct Lookup {
  int result = -1;
  std::vector<std::string> v4, v6;
  guint32 ttl4 = 0, ttl6 = 0;
  std::string zone;
};

// The zone out-parameter is passed only when want_zone is set, and null otherwise. Both lists are
// freed element by element with g_free after conversion, and the zone string with g_free.
Lookup Resolve(const char *name, int family, bool want_zone = false)
{
  Lookup out;
  GList *l4 = nullptr, *l6 = nullptr;
  gchar *zone = nullptr;
  out.result = kt_dns_resolve_a46(name, family, want_zone ? &zone : nullptr, &l4, &out.ttl4, &l6,
                                  &out.ttl6);
  out.v4 = Texts(l4);
  out.v6 = Texts(l6);
  out.zone = zone != nullptr ? zone : "";
  kt_list_free(l4, g_free);
  kt_list_free(l6, g_free);
  g_free(zone);
  return out;
}

// The expected value for an empty address list.
const std::vector<std::string> kNone;

// Writes the scrambled configuration file into a fresh XDG_CONFIG_DIRS and
// runs the stub thread (the dispatcher of GLib's default main context).
class DnsQueryTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Each test gets a fresh temporary directory as XDG_CONFIG_DIRS, so only the file WriteConf
    // puts there can be found. kt_stub_init must return 1 before any lookup runs.
    dir_ = g_dir_make_tmp("kt-dns-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
    g_setenv("XDG_CONFIG_DIRS", dir_, TRUE);
    ASSERT_EQ(kt_stub_init(), 1);
  }
  void TearDown() override
  {
    // The stub is stopped first. The file, then the kest subdirectory, then the temporary
    // directory are removed in that order, because g_rmdir only removes empty directories.
    kt_stub_fini();
    if (!path_.empty())
      g_unlink(path_.c_str());
    gchar *sub = g_build_filename(dir_, "kest", nullptr);
    g_rmdir(sub);
    g_free(sub);
    g_rmdir(dir_);
    g_free(dir_);
  }
  void WriteConf(const std::string &text)
  {
    // The file goes to <dir>/kest/kest.ini. The text is scrambled in place with kt_conf_scramble
    // before writing, so the file holds only the scrambled form. path_ is kept for TearDown and
    // for the no-file configuration case.
    gchar *sub = g_build_filename(dir_, "kest", nullptr);
    ASSERT_EQ(g_mkdir_with_parents(sub, 0700), 0);
    gchar *path = g_build_filename(sub, "kest.ini", nullptr);
    path_ = path;
    std::string data = text;
    kt_conf_scramble(data.data(), data.size());
    ASSERT_TRUE(g_file_set_contents(path, data.data(), (gssize)data.size(), nullptr));
    g_free(path);
    g_free(sub);
  }
  // One server, 1-second tries.
  void WriteServers(const std::string &servers, int timeout = 1)
  {
    WriteConf("[DNS]\nDnsServers=" + servers + "\n[Timeout]\nDNSQueryTimeout=" +
              std::to_string(timeout) + "\n");
  }

  gchar *dir_ = nullptr;
  std::string path_;
};

// ---- Answers over IPv4/IPv6 servers, UDP and TCP -----------------------------

struct Transport {
  const char *server;
  // tcp selects truncated UDP answers for both record types.
  bool tcp; // the UDP answer is truncated, so the full one comes over TCP
};

// GoogleTest calls PrintTo to show the parameter in failure messages.
void PrintTo(const Transport &t, std::ostream *os) { *os << t.server << (t.tcp ? " tcp" : " udp"); }

class DnsAnswerTest : public DnsQueryTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(DnsAnswerTest, BothFamiliesInAnswerOrderWithTtls)
{
  const Transport t = GetParam();
  KtTestDnsServer server(t.server);
  Rule a = Rule::answer({Rec::a("host.test", "192.0.2.1", 300), Rec::a("host.test", "192.0.2.2", 120)});
  Rule aaaa = Rule::answer({Rec::aaaa("host.test", "2001:db8::1", 90)});
  // When tcp is set, both rules truncate over UDP, so every question gets a truncated UDP reply
  // followed by a TCP query.
  a.truncate_udp = aaaa.truncate_udp = t.tcp;
  server.set("host.test", 1, a);
  server.set("host.test", 28, aaaa);
  WriteServers(t.server);

  Lookup both = Resolve("host.test", 0);
  EXPECT_EQ(both.result, 1);
  EXPECT_EQ(both.v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // The A TTL is the smaller of the two records' TTLs: 120, not 300.
  EXPECT_EQ(both.ttl4, 120u);
  EXPECT_EQ(both.v6, (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_EQ(both.ttl6, 90u);
  // With truncation, the A question and the AAAA question each go over TCP once.
  EXPECT_EQ(server.tcp_queries(), t.tcp ? 2 : 0);

  // Family 2 asks A only, 23 AAAA only.
  Lookup four = Resolve("host.test", 2);
  EXPECT_EQ(four.v4.size(), 2u);
  Lookup six = Resolve("host.test", 23);
  EXPECT_EQ(six.v6.size(), 1u);
  // Two A questions (families 0 and 2) are each one UDP query, plus one TCP query each when
  // truncated: 2 or 4 in total. AAAA counts the same way for families 0 and 23.
  EXPECT_EQ(server.queries("host.test", 1), 2 * (t.tcp ? 2 : 1));
  EXPECT_EQ(server.queries("host.test", 28), 2 * (t.tcp ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(Transports, DnsAnswerTest,
                         ::testing::Values(Transport{"127.0.0.1", false},
                                           Transport{"127.0.0.1", true},
                                           Transport{"::1", false}, Transport{"::1", true}),
                         [](const auto &param_info) {
                           // Servers starting with ':' are named IPv6. The four cases become
                           // IPv4Udp, IPv4Tcp, IPv6Udp and IPv6Tcp.
                           return std::string(param_info.param.server[0] == ':' ? "IPv6" : "IPv4") +
                                  (param_info.param.tcp ? "Tcp" : "Udp");
                         });

TEST_F(DnsQueryTest, CnameChainGivesSmallestTtlOfAllRecords)
{
  KtTestDnsServer server;
  server.set("www.test", 1,
             Rule::answer({Rec::cname("www.test", "cdn.test", 30), Rec::cname("cdn.test", "edge.test", 600),
                           Rec::a("edge.test", "192.0.2.10", 300), Rec::a("edge.test", "192.0.2.11", 300)}));
  WriteServers("127.0.0.1");
  // The question is in mixed case, and the server lowercases names to find rules. The expected TTL
  // of 30 comes from the first CNAME, below the 600 and 300 of the other records.
  Lookup l = Resolve("WWW.test", 2);
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(l.ttl4, 30u);
}

TEST_F(DnsQueryTest, FailuresGiveEmptyListsWithTtl600)
{
  KtTestDnsServer server;
  // The three names get rcode 3 (name error), rcode 2 (server failure) and an answer with no
  // records. Each must still return 1, with an empty list and KT_DNS_FAILURE_TTL.
  server.set("nx.test", 1, Rule::error(3));
  server.set("fail.test", 1, Rule::error(2));
  server.set("nodata.test", 1, Rule::answer({}));
  WriteServers("127.0.0.1");
  for (const char *name : {"nx.test", "fail.test", "nodata.test"}) {
    Lookup l = Resolve(name, 2);
    EXPECT_EQ(l.result, 1) << name;
    EXPECT_EQ(l.v4, kNone) << name;
    EXPECT_EQ(l.ttl4, KT_DNS_FAILURE_TTL) << name;
  }
  // A server failure is tried again, up to the 3 tries.
  EXPECT_EQ(server.queries("fail.test", 1), 3);
  // A name error is final after a single query.
  EXPECT_EQ(server.queries("nx.test", 1), 1);
}

TEST_F(DnsQueryTest, FamilyZeroWaitsForBothEvenWhenOneTimesOut)
{
  KtTestDnsServer server;
  // AAAA questions for this name are never answered, while A questions are.
  server.set("half.test", 28, Rule::silence());
  server.set("half.test", 1, Rule::answer({Rec::a("half.test", "192.0.2.3", 77)}));
  WriteServers("127.0.0.1", 1);
  // The time is measured around the family-0 lookup to show it waited out the AAAA tries.
  const auto start = std::chrono::steady_clock::now();
  Lookup l = Resolve("half.test", 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.3"}));
  EXPECT_EQ(l.ttl4, 77u);
  EXPECT_EQ(l.v6, kNone);
  EXPECT_EQ(l.ttl6, KT_DNS_FAILURE_TTL);
  EXPECT_EQ(server.queries("half.test", 28), 3); // every try, then the time-out
  // 1 s per try, doubled per round: well under the 4 s default's total.
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(12));
}

TEST_F(DnsQueryTest, MalformedAnswersNeverCrashAndKeepValidRecords)
{
  KtTestDnsServer server;
  // A valid question, then one good record and a broken one.
  auto build = [](std::function<void(KtDnsPacketBuilder &)> bad) {
    // The reply header declares one question and two answers. It echoes the query's own question,
    // then carries one good A record with TTL 50, then whatever the case appends as the second
    // answer.
    return Rule::raw_response([bad](const std::vector<std::uint8_t> &q) {
      KtDnsPacketBuilder b;
      b.header(0, 0x8180, 1, 2, 0, 0).bytes(KtTestDnsServer::question_of(q));
      b.record("bad.test", 1, 50, KtDnsPacketBuilder::ipv4("192.0.2.1"));
      bad(b);
      return b.data();
    });
  };
  // len.test claims 999 data bytes past the end. loop.test uses a compression pointer to its own
  // offset. cut.test ends on a lone pointer byte. short.test is a complete A record with 3 data
  // bytes and TTL 1.
  const std::vector<std::pair<const char *, std::function<void(KtDnsPacketBuilder &)>>> cases = {
      {"len.test", [](KtDnsPacketBuilder &b) { b.name("x").u16(1).u16(1).u32(1).u16(999).u16(0); }},
      {"loop.test", [](KtDnsPacketBuilder &b) { b.pointer((unsigned)b.size()).u16(1).u16(1).u32(1).u16(4); }},
      {"cut.test", [](KtDnsPacketBuilder &b) { b.u8(0xc0); }},
      {"short.test", [](KtDnsPacketBuilder &b) { b.name("x").u16(1).u16(1).u32(1).u16(3).u8(1).u8(2).u8(3); }},
  };
  for (const auto &c : cases)
    server.set(c.first, 1, build(c.second));
  WriteServers("127.0.0.1");
  for (const auto &c : cases) {
    Lookup l = Resolve(c.first, 2);
    EXPECT_EQ(l.result, 1) << c.first;
    EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.1"})) << c.first;
    // A complete record of the wrong length is skipped but its TTL counts.
    EXPECT_EQ(l.ttl4, std::string(c.first) == "short.test" ? 1u : 50u) << c.first;
  }
  // A response too short to carry its question is not an answer at all.
  server.set("tiny.test", 1, Rule::raw_response([](const std::vector<std::uint8_t> &) {
                // Eight bytes, shorter than the 12-byte DNS header.
                return std::vector<std::uint8_t>{0, 0, 0x81, 0x80, 0, 1, 0, 1};
              }));
  Lookup tiny = Resolve("tiny.test", 2);
  EXPECT_EQ(tiny.result, 1);
  EXPECT_EQ(tiny.v4, kNone);
  EXPECT_EQ(tiny.ttl4, KT_DNS_FAILURE_TTL);
}

TEST_F(DnsQueryTest, ZoneNameFromSoaOrNs)
{
  KtTestDnsServer server;
  // The SOA answer is for the zone name itself. The A answer for www carries an NS record with TTL
  // 200 in its authority section.
  server.set("example.test", 6, Rule::answer({Rec::soa("example.test", 900)}));
  server.set("www.example.test", 1,
             Rule::answer({Rec::a("www.example.test", "192.0.2.5", 300)},
                          {Rec::ns("example.test", "ns1.example.test", 200)}));
  WriteServers("127.0.0.1");

  gchar *zone = nullptr;
  guint32 ttl = 0;
  ASSERT_EQ(kt_dns_resolve_soa("example.test", &zone, &ttl), 1);
  ASSERT_NE(zone, nullptr);
  EXPECT_STREQ(zone, "example.test");
  EXPECT_EQ(ttl, 900u);
  g_free(zone);

  Lookup l = Resolve("www.example.test", 2, true);
  EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.5"}));
  EXPECT_EQ(l.zone, "example.test");
  // The expected ttl4 of 200 is the authority NS record's TTL, below the A record's 300.
  EXPECT_EQ(l.ttl4, 200u);

  // zone is preset to a non-null junk value, so the test shows the call sets it to null when the
  // name has no rule (the server's rcode 3 default).
  zone = reinterpret_cast<gchar *>(1);
  ASSERT_EQ(kt_dns_resolve_soa("none.test", &zone, &ttl), 1);
  EXPECT_EQ(zone, nullptr);
  EXPECT_EQ(ttl, KT_DNS_FAILURE_TTL);
}

TEST_F(DnsQueryTest, BatchResolvesEveryNameByFamily)
{
  KtTestDnsServer server;
  server.set("one.test", 1, Rule::answer({Rec::a("one.test", "192.0.2.1")}));
  server.set("one.test", 28, Rule::answer({Rec::aaaa("one.test", "2001:db8::1")}));
  server.set("two.test", 1, Rule::answer({Rec::a("two.test", "192.0.2.2", 45)}));
  server.set("six.test", 28, Rule::answer({Rec::aaaa("six.test", "2001:db8::6", 46)}));
  WriteServers("127.0.0.1");
  // Each item names a family: 0 for both, 2 for A only, 23 for AAAA only. kt_dns_resolve_names
  // writes the results into the items themselves.
  KtDnsQueryItem items[3] = {{"one.test", 0, nullptr, 0, nullptr, 0},
                             {"two.test", 2, nullptr, 0, nullptr, 0},
                             {"six.test", 23, nullptr, 0, nullptr, 0}};
  GList *names = nullptr;
  for (auto &item : items)
    names = g_list_append(names, &item);
  ASSERT_EQ(kt_dns_resolve_names(names), 1);
  // The items live on the stack, so only the list nodes are freed here. Each item's address lists
  // are freed at the end.
  g_list_free(names);
  EXPECT_EQ(Texts(items[0].addrs4), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(Texts(items[0].addrs6), (std::vector<std::string>{"2001:db8::1"}));
  EXPECT_EQ(Texts(items[1].addrs4), (std::vector<std::string>{"192.0.2.2"}));
  EXPECT_EQ(items[1].ttl4, 45u);
  EXPECT_EQ(items[1].addrs6, nullptr);
  EXPECT_EQ(Texts(items[2].addrs6), (std::vector<std::string>{"2001:db8::6"}));
  EXPECT_EQ(items[2].ttl6, 46u);
  // Family 2 never asks for AAAA.
  EXPECT_EQ(server.queries("two.test", 28), 0);
  for (auto &item : items) {
    kt_list_free(item.addrs4, g_free);
    kt_list_free(item.addrs6, g_free);
  }
}

TEST_F(DnsQueryTest, NameThatCannotBeQueriedReturnsZero)
{
  KtTestDnsServer server;
  WriteServers("127.0.0.1");
  // 300 characters is past the 255-byte limit of a DNS name. l4 is preset to junk, and the test
  // expects a result of 0 with no query reaching the server.
  const std::string too_long(300, 'a');
  GList *l4 = reinterpret_cast<GList *>(1);
  EXPECT_EQ(kt_dns_resolve_a46(too_long.c_str(), 2, nullptr, &l4, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(server.udp_queries(), 0);
}

// ---- Configuration ------------------------------------------------------------

TEST_F(DnsQueryTest, ConfLoadAndHasServer)
{
  // loaded is the expected return of kt_dns_query_conf_load, and has_server the expected return of
  // kt_dns_query_has_server.
  struct Case {
    const char *what;
    const char *conf; // null: no file
    int loaded;
    int has_server;
  };
  const Case cases[] = {
      {"no file", nullptr, 0, 0},
      {"no DnsServers key", "[Timeout]\nDNSQueryTimeout=1\n", 0, 0},
      {"empty list", "[DNS]\nDnsServers=\n", 0, 0},
      {"one server", "[DNS]\nDnsServers=127.0.0.1\n", 1, 1},
      {"IPv6 and IPv4", "[DNS]\nDnsServers=::1, 127.0.0.1\n", 1, 1},
      {"three servers", "[DNS]\nDnsServers=127.0.0.1,127.0.0.2,127.0.0.3\n", 1, 1},
      {"name after address", "[DNS]\nDnsServers=127.0.0.1,dns.example\n", 0, 1},
      {"name first", "[DNS]\nDnsServers=dns.example\n", 0, 1},
  };
  // Before any configuration is loaded, has_server reports 1.
  EXPECT_EQ(kt_dns_query_has_server(), 1) << "before any load";
  for (const Case &c : cases) {
    // The cases run in order against one file path. A null conf deletes the file a previous case
    // wrote.
    if (c.conf != nullptr)
      WriteConf(c.conf);
    else if (!path_.empty())
      g_unlink(path_.c_str());
    EXPECT_EQ(kt_dns_query_conf_load(), c.loaded) << c.what;
    EXPECT_EQ(kt_dns_query_has_server(), c.has_server) << c.what;
  }
}

TEST_F(DnsQueryTest, OnlyTheFirstTwoServersAreAsked)
{
  // All three servers are given the same name: the first two answer with server failure, and only
  // the third would give an address.
  KtTestDnsServer first("127.0.0.1"), second("127.0.0.2"), third("127.0.0.3");
  first.set("s.test", 1, Rule::error(2));
  second.set("s.test", 1, Rule::error(2));
  third.set("s.test", 1, Rule::answer({Rec::a("s.test", "192.0.2.3")}));
  WriteServers("127.0.0.1,127.0.0.2,127.0.0.3");
  // Three addresses load with result 1. The expected empty answer shows that the third server's
  // address is never seen.
  ASSERT_EQ(kt_dns_query_conf_load(), 1);
  Lookup l = Resolve("s.test", 2);
  EXPECT_EQ(l.v4, kNone);
  EXPECT_GE(first.queries("s.test", 1), 1);
  EXPECT_GE(second.queries("s.test", 1), 1);
  EXPECT_EQ(third.queries("s.test", 1), 0);
}

TEST_F(DnsQueryTest, SecondServerAnswersWhenFirstIsSilent)
{
  KtTestDnsServer first("127.0.0.1"), second("127.0.0.2");
  first.set("t.test", 1, Rule::silence());
  second.set("t.test", 1, Rule::answer({Rec::a("t.test", "192.0.2.4")}));
  WriteServers("127.0.0.1,127.0.0.2");
  Lookup l = Resolve("t.test", 2);
  EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.4"}));
  // The silent first server is asked once, and the answer comes from the second.
  EXPECT_EQ(first.queries("t.test", 1), 1);
}

TEST_F(DnsQueryTest, NoConfigurationAsks127001)
{
  KtTestDnsServer server;
  server.set("local.test", 1, Rule::answer({Rec::a("local.test", "192.0.2.8")}));
  Lookup l = Resolve("local.test", 2); // first use opens the engine
  EXPECT_EQ(l.v4, (std::vector<std::string>{"192.0.2.8"}));
  // With no configuration file, has_server reports 0 while the lookup still gets its answer from
  // the server.
  EXPECT_EQ(kt_dns_query_has_server(), 0);
}

// ---- Sockets, threads --------------------------------------------------------

std::atomic<int> g_sockets_made{0};
// The table's previous entry, kept so CountingSocket can forward to it and the test can restore
// it.
KtRapiWSASocketWFn g_real_socket = nullptr;

// Same signature as WSASocketW. It counts each call and forwards it unchanged.
SOCKET WSAAPI CountingSocket(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP g,
                             DWORD flags)
{
  g_sockets_made++;
  return g_real_socket(af, type, protocol, info, g, flags);
}

TEST_F(DnsQueryTest, SocketsAreMadeThroughTheRealApiTable)
{
  KtTestDnsServer server;
  server.set("slot.test", 1, Rule::answer({Rec::a("slot.test", "192.0.2.9")}));
  WriteServers("127.0.0.1");
  // The table entry is swapped only around the lookup, and restored before the checks so later
  // tests use the real function.
  g_real_socket = kt_rapi_WSASocketW;
  kt_rapi_WSASocketW = CountingSocket;
  Lookup l = Resolve("slot.test", 2);
  kt_rapi_WSASocketW = g_real_socket;
  EXPECT_EQ(l.v4.size(), 1u);
  EXPECT_GE(g_sockets_made.load(), 1);
}

TEST_F(DnsQueryTest, ConcurrentLookupsEachGetTheirOwnAnswers)
{
  KtTestDnsServer server;
  constexpr int kThreads = 16;
  // Each of the 16 names gets its own A address with TTL 100 plus i and its own AAAA address. An
  // answer delivered to the wrong thread would fail the match and keep good below 48.
  for (int i = 0; i < kThreads; i++) {
    const std::string name = "h" + std::to_string(i) + ".test";
    const std::string v4 = "10.0." + std::to_string(i) + ".1";
    const std::string v6 = "2001:db8::" + std::to_string(i + 1);
    server.set(name, 1, Rule::answer({Rec::a(name, v4.c_str(), 100u + (unsigned)i)}));
    server.set(name, 28, Rule::answer({Rec::aaaa(name, v6.c_str())}));
  }
  WriteServers("127.0.0.1");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([i, &good] {
      const std::string name = "h" + std::to_string(i) + ".test";
      for (int round = 0; round < 3; round++) {
        Lookup l = Resolve(name.c_str(), 0);
        if (l.result == 1 && l.v4 == std::vector<std::string>{"10.0." + std::to_string(i) + ".1"} &&
            l.v6 == std::vector<std::string>{"2001:db8::" + std::to_string(i + 1)} &&
            l.ttl4 == 100u + (unsigned)i)
          good++;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(good.load(), kThreads * 3);
}

// Written on the stub thread, read by the test: constant-initialised, so the
// hand-over through GLib's idle queue involves no plain write.
std::atomic<int> g_dispatch_result{-1};

TEST_F(DnsQueryTest, LookupOnTheDispatchingThreadFailsInsteadOfHanging)
{
  KtTestDnsServer server;
  WriteServers("127.0.0.1");
  // The idle callback runs on the stub thread that dispatches GLib's default main context. A
  // lookup there is expected to return 0 at once rather than wait for a reply.
  g_idle_add(
      [](gpointer) -> gboolean {
        GList *l4 = nullptr;
        g_dispatch_result.store(
            kt_dns_resolve_a46("x.test", 2, nullptr, &l4, nullptr, nullptr, nullptr));
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // Polls for at most 500 times 10 ms, about five seconds, for the callback to store its result.
  for (int i = 0; i < 500 && g_dispatch_result.load() == -1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_dispatch_result.load(), 0);
  // No query may have been sent.
  EXPECT_EQ(server.udp_queries(), 0);
}

} // namespace
