/* kt-dns-cache: see kt-dns-cache.h. */
#include "common/win32/kt-dns-cache.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace {

/* The list of records, earliest expiry first. */
struct KtDnsCache {
  std::mutex mutex; /* guards records */
  GList *records = nullptr;
};

KtDnsCache &kt_dns_cache_get()
{
  static KtDnsCache *cache = new KtDnsCache(); /* lives to the end of the process */
  return *cache;
}

guint32 kt_dns_cache_system_now() { return (guint32)std::time(nullptr); }

std::atomic<guint32 (*)(void)> kt_g_dns_cache_clock{kt_dns_cache_system_now};

/* Signed 32-bit difference, so a new record goes before the first one whose
 * expiry is not earlier than its own. */
gint kt_dns_rec_compare(gconstpointer a, gconstpointer b)
{
  const auto *ra = static_cast<const KtDnsRec *>(a);
  const auto *rb = static_cast<const KtDnsRec *>(b);
  return (gint)(gint32)(ra->expire - rb->expire);
}

} // namespace

guint32 kt_dns_cache_now(void)
{
  return kt_g_dns_cache_clock.load(std::memory_order_relaxed)();
}

void kt_dns_cache_set_clock(guint32 (*now)(void))
{
  kt_g_dns_cache_clock.store(now != nullptr ? now : kt_dns_cache_system_now,
                             std::memory_order_relaxed);
}

gint kt_dns_rec_new(gint qtype, const gchar *name, GList *addrs, guint32 expire)
{
  g_return_val_if_fail(name, 0);
  /* g_new0, not the slice allocator: its per-thread magazines hand blocks
   * between threads in a way ThreadSanitizer cannot follow. */
  auto *rec = g_new0(KtDnsRec, 1);
  g_assert(rec);
  kt_ref_count_init(&rec->ref_count);
  rec->qtype = qtype;
  rec->name = g_strdup(name);
  rec->addrs = addrs;
  rec->expire = expire;

  KtDnsCache &cache = kt_dns_cache_get();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.records = g_list_insert_sorted(cache.records, rec, kt_dns_rec_compare);
  return 1;
}

KtDnsRec *kt_dns_cache_lookup(gint qtype, const gchar *name, GList **addrsp)
{
  g_return_val_if_fail(name, nullptr);
  KtDnsCache &cache = kt_dns_cache_get();
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (GList *l = cache.records; l != nullptr; l = l->next) {
    auto *rec = static_cast<KtDnsRec *>(l->data);
    if (rec->qtype == qtype && g_ascii_strcasecmp(rec->name, name) == 0) {
      kt_ref_count_ref(&rec->ref_count);
      if (addrsp != nullptr)
        *addrsp = rec->addrs;
      return rec;
    }
  }
  return nullptr;
}

void kt_dns_rec_unref(KtDnsRec *rec)
{
  g_return_if_fail(rec);
  if (kt_ref_count_unref(&rec->ref_count))
    kt_dns_rec_free(rec);
}

gint kt_dns_cache_expire(void)
{
  const guint32 now = kt_dns_cache_now();
  GList *expired = nullptr;
  {
    KtDnsCache &cache = kt_dns_cache_get();
    std::lock_guard<std::mutex> lock(cache.mutex);
    GList *l = cache.records;
    while (l != nullptr) {
      GList *next = l->next;
      auto *rec = static_cast<KtDnsRec *>(l->data);
      if ((gint32)(rec->expire - now) < 0) {
        cache.records = g_list_remove_link(cache.records, l);
        expired = g_list_concat(l, expired);
      }
      l = next;
    }
  }
  /* Dropped outside the lock: freeing never needs it. */
  for (GList *l = expired; l != nullptr; l = l->next)
    kt_dns_rec_unref(static_cast<KtDnsRec *>(l->data));
  g_list_free(expired);
  return 1;
}

void kt_dns_cache_free(void)
{
  GList *records;
  {
    KtDnsCache &cache = kt_dns_cache_get();
    std::lock_guard<std::mutex> lock(cache.mutex);
    records = cache.records;
    cache.records = nullptr;
  }
  for (GList *l = records; l != nullptr; l = l->next)
    kt_dns_rec_unref(static_cast<KtDnsRec *>(l->data));
  g_list_free(records);
}

void kt_dns_rec_free(KtDnsRec *rec)
{
  g_return_if_fail(rec);
  g_free(rec->name);
  g_list_free_full(rec->addrs, g_free);
  g_free(rec);
}
