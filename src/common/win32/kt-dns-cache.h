/* kt-dns-cache: the address lists of answered (and failed) A and AAAA
 * lookups, kept until their expiry time.
 *
 * One process-wide list of reference-counted records ordered by expiry,
 * earliest first, created on first use, without a size limit.  Names match
 * ignoring ASCII case.  Lookups do not look at the expiry: a record past it
 * is still found until kt_dns_cache_expire has removed it, so the caller
 * that looks up, resolves what was missing, inserts and then expires uses a
 * just-stale record once.  Callers do not insert TTL 0 answers.
 *
 * Locks: the cache mutex guards the list (insert, lookup, expiry); reference
 * counts are atomic, and a record's fields never change after insertion, so
 * a holder reads its list without a lock and may release it on any thread. */
#ifndef KT_COMMON_WIN32_KT_DNS_CACHE_H
#define KT_COMMON_WIN32_KT_DNS_CACHE_H

#include <glib.h>

#include "common/ref-count.h"

G_BEGIN_DECLS

typedef struct _KtDnsRec KtDnsRec;
struct _KtDnsRec {
  KtRefCount ref_count; /* 1 at creation, owned by the cache */
  gint qtype;           /* KT_DNS_TYPE_A (1) or KT_DNS_TYPE_AAAA (28) */
  gchar *name;          /* the host name as given */
  GList *addrs;         /* KtInetaddr nodes, owned; empty for a failure */
  guint32 expire;       /* seconds since 1970 */
};

/* Current time in seconds since 1970 as the cache sees it: expiry times are
 * computed with it (kt_dns_cache_now() + ttl). */
guint32 kt_dns_cache_now(void);
/* Tests: replaces the clock (null restores the system's). */
void kt_dns_cache_set_clock(guint32 (*now)(void));

/* Inserts a record (count 1, owned by the cache) that takes ownership of
 * addrs; a second insertion of a name adds a second record.  Returns 1. */
gint kt_dns_rec_new(gint qtype, const gchar *name, GList *addrs, guint32 expire);

/* The first record (earliest expiry) of qtype whose name equals name
 * ignoring ASCII case, with one more reference, or null.  On a hit *addrsp
 * (when not null) receives the record's own list, valid while the
 * reference is held.  Release with kt_dns_rec_unref. */
KtDnsRec *kt_dns_cache_lookup(gint qtype, const gchar *name, GList **addrsp);

/* Drops one reference; frees the record when it was the last. */
void kt_dns_rec_unref(KtDnsRec *rec);

/* Removes every record whose expiry is strictly earlier than now.
 * Returns 1. */
gint kt_dns_cache_expire(void);

/* Drops the cache's reference of every record and empties the cache. */
void kt_dns_cache_free(void);

/* Frees the name, each address node, the list and the record. */
void kt_dns_rec_free(KtDnsRec *rec);

G_END_DECLS

#endif /* KT_COMMON_WIN32_KT_DNS_CACHE_H */
