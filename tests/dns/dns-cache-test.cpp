// The DNS cache: ordering by expiry, case-insensitive names, expiry passes
// driven by an injected clock, and references that outlive expiry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/inetaddr.h"
#include "common/win32/kt-dns-cache.h"
#include "common/win32/kt-dns-query.h"

namespace {

// Fake clock handed to the cache in SetUp. It is atomic because the concurrent test moves it from
// several threads at once, and SetUp resets it to 1000, so every expiry written below is read
// against 1000.
std::atomic<guint32> g_now{1000};
guint32 FakeNow() { return g_now.load(); }

// Builds a GList of g_malloc0'd KtInetaddr, parsed from text with port 0 and kept in argument
// order. Each list built here is handed straight to kt_dns_rec_new or to a lookup's out-parameter.
GList *Addrs(std::initializer_list<const char *> texts)
{
  GList *list = nullptr;
  for (const char *t : texts) {
    auto *addr = static_cast<KtInetaddr *>(g_malloc0(sizeof(KtInetaddr)));
    EXPECT_TRUE(kt_inetaddr_from_string(t, 0, addr));
    list = g_list_append(list, addr);
  }
  return list;
}

// Text of the first address only. A null list reads "(empty)", which is how a cached failure
// looks, and a failed conversion reads "?".
std::string First(GList *list)
{
  if (list == nullptr)
    return "(empty)";
  gchar *text = kt_inetaddr_to_string(static_cast<KtInetaddr *>(list->data));
  std::string out = text != nullptr ? text : "?";
  g_free(text);
  return out;
}

class DnsCacheTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    g_now = 1000;
    kt_dns_cache_set_clock(FakeNow);
  }
  void TearDown() override
  {
    // Freeing the whole cache here keeps records from one test out of the next, since the cache is
    // shared by every test in the process.
    kt_dns_cache_free();
    kt_dns_cache_set_clock(nullptr);
  }

  // The first address of the record found for (qtype, name), "(miss)" when none.
  static std::string Lookup(gint qtype, const char *name)
  {
    GList *addrs = nullptr;
    KtDnsRec *rec = kt_dns_cache_lookup(qtype, name, &addrs);
    if (rec == nullptr)
      return "(miss)";
    // The out-parameter must point at the record's own list, so it is read before the reference is
    // dropped below.
    EXPECT_EQ(addrs, rec->addrs);
    std::string out = First(addrs);
    kt_dns_rec_unref(rec);
    return out;
  }
};

TEST_F(DnsCacheTest, NamesMatchIgnoringCaseAndTypesAreSeparate)
{
  // Only the first insertion's return value is checked. The two names differ only in case, and the
  // A and AAAA entries are still kept apart.
  ASSERT_EQ(kt_dns_rec_new(KT_DNS_TYPE_A, "Host.Example", Addrs({"192.0.2.1"}), 2000), 1);
  kt_dns_rec_new(KT_DNS_TYPE_AAAA, "host.example", Addrs({"2001:db8::1"}), 2000);
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "HOST.EXAMPLE"), "192.0.2.1");
  EXPECT_EQ(Lookup(KT_DNS_TYPE_AAAA, "host.Example"), "2001:db8::1");
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "other.example"), "(miss)");
}

TEST_F(DnsCacheTest, FailureIsAnEmptyListFoundUntilItExpires)
{
  // A failure is a record with a null address list, expiring KT_DNS_FAILURE_TTL after the fake now
  // of 1000.
  kt_dns_rec_new(KT_DNS_TYPE_A, "missing.example", nullptr, kt_dns_cache_now() + KT_DNS_FAILURE_TTL);
  GList *addrs = Addrs({"192.0.2.7"});
  // addrs is preset to a non-null list, so the check that follows shows the lookup overwrites it
  // with the record's null list.
  KtDnsRec *rec = kt_dns_cache_lookup(KT_DNS_TYPE_A, "missing.example", &addrs);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(addrs, nullptr);
  kt_dns_rec_unref(rec);
  g_now = 1000 + KT_DNS_FAILURE_TTL; // expiry equal to now: kept
  kt_dns_cache_expire();
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "missing.example"), "(empty)");
  // One second past the expiry, the pass removes the record.
  g_now = 1000 + KT_DNS_FAILURE_TTL + 1;
  kt_dns_cache_expire();
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "missing.example"), "(miss)");
}

TEST_F(DnsCacheTest, StaleRecordIsFoundUntilTheExpiryPass)
{
  // With expiry 1010 and now 1011, the lookup still finds the record. Only kt_dns_cache_expire
  // removes it.
  kt_dns_rec_new(KT_DNS_TYPE_A, "stale.example", Addrs({"192.0.2.1"}), 1010);
  g_now = 1011;
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "stale.example"), "192.0.2.1");
  kt_dns_cache_expire();
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "stale.example"), "(miss)");
}

TEST_F(DnsCacheTest, SecondInsertionKeepsBothAndEarliestExpiryWins)
{
  // The records are inserted out of expiry order: 1200, 1100, 1300. The lookup returns the
  // earliest-expiring one, and each pass, at 1150 and then 1250, removes only the records already
  // past expiry, exposing the next.
  kt_dns_rec_new(KT_DNS_TYPE_A, "twice.example", Addrs({"192.0.2.2"}), 1200);
  kt_dns_rec_new(KT_DNS_TYPE_A, "twice.example", Addrs({"192.0.2.1"}), 1100);
  kt_dns_rec_new(KT_DNS_TYPE_A, "twice.example", Addrs({"192.0.2.3"}), 1300);
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "twice.example"), "192.0.2.1");
  g_now = 1150;
  kt_dns_cache_expire();
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "twice.example"), "192.0.2.2");
  g_now = 1250;
  kt_dns_cache_expire();
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "twice.example"), "192.0.2.3");
}

TEST_F(DnsCacheTest, EqualExpiryNewestFirst)
{
  // With equal expiry 1100, the record inserted last is found first.
  kt_dns_rec_new(KT_DNS_TYPE_A, "same.example", Addrs({"192.0.2.1"}), 1100);
  kt_dns_rec_new(KT_DNS_TYPE_A, "same.example", Addrs({"192.0.2.2"}), 1100);
  EXPECT_EQ(Lookup(KT_DNS_TYPE_A, "same.example"), "192.0.2.2");
}

TEST_F(DnsCacheTest, HeldRecordOutlivesExpiry)
{
  kt_dns_rec_new(KT_DNS_TYPE_AAAA, "held.example", Addrs({"2001:db8::5"}), 1001);
  GList *addrs = nullptr;
  KtDnsRec *rec = kt_dns_cache_lookup(KT_DNS_TYPE_AAAA, "held.example", &addrs);
  ASSERT_NE(rec, nullptr);
  // Two references: the cache's and the one the lookup returned. After the pass at 2000 only the
  // lookup's remains, and the address list must stay readable until it is dropped.
  EXPECT_EQ(kt_ref_count_get(&rec->ref_count), 2);
  g_now = 2000;
  kt_dns_cache_expire();
  EXPECT_EQ(kt_ref_count_get(&rec->ref_count), 1);
  EXPECT_EQ(First(addrs), "2001:db8::5"); // still readable: AddressSanitizer checks
  kt_dns_rec_unref(rec);
  // Once the last reference is gone, the name is a miss.
  EXPECT_EQ(Lookup(KT_DNS_TYPE_AAAA, "held.example"), "(miss)");
}

TEST_F(DnsCacheTest, ConcurrentInsertLookupExpire)
{
  std::vector<std::thread> threads;
  // Eight threads share three names, n0 to n2, for 300 rounds each. Expiries of 1000 to 1006 and a
  // clock moved to 1000 to 1008 every tenth round make inserts, lookups and expiry passes overlap.
  // Any record found must still hold its address.
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      const std::string name = "n" + std::to_string(t % 3) + ".example";
      for (int i = 0; i < 300; i++) {
        kt_dns_rec_new(KT_DNS_TYPE_A, name.c_str(), Addrs({"192.0.2.1"}), 1000u + (guint32)(i % 7));
        GList *addrs = nullptr;
        if (KtDnsRec *rec = kt_dns_cache_lookup(KT_DNS_TYPE_A, name.c_str(), &addrs)) {
          EXPECT_EQ(First(addrs), "192.0.2.1");
          kt_dns_rec_unref(rec);
        }
        if (i % 10 == 0) {
          g_now = 1000u + (guint32)(i % 9);
          kt_dns_cache_expire();
        }
      }
    });
  }
  for (auto &th : threads)
    th.join();
}

} // namespace
