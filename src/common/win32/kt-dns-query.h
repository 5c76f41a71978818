/* kt-dns-query: the library's DNS engine.
 *
 * One c-ares channel per process, created on first use (or by
 * kt_dns_query_conf_load), talks to at most two servers from the
 * configuration file (127.0.0.1 when none): UDP, 512-byte answers, the
 * configured timeout (DNSQueryTimeout, default 2 s), 3 tries, TCP when an
 * answer is truncated.  Its sockets go through the kt_rapi_ slots and are
 * watched on GLib's default main context; answers are processed on the
 * thread that dispatches that context while the asking thread waits.
 *
 * Lookups block the calling thread until every query has an answer or has
 * failed; they must never be called on the dispatching thread (they fail
 * there with a critical instead of deadlocking).  A failed query (no such
 * name, no data, server failure, time-out) gives an empty list with TTL 600.
 *
 * Address lists are GLists of KtInetaddr (28 bytes, g_malloc'ed, port 0,
 * family 2 or 23), in answer order; the caller owns the lists it receives
 * and frees them with kt_list_free(list, g_free).
 *
 * Locks: the DNS mutex guards the channel and is held around every call
 * into c-ares (answer callbacks run with it held); each lookup has its own
 * mutex and condition.  Order: DNS mutex, then a lookup's mutex. */
#ifndef KT_COMMON_WIN32_KT_DNS_QUERY_H
#define KT_COMMON_WIN32_KT_DNS_QUERY_H

#include <glib.h>

#include "didodozovi/didodozovi.h" /* kt_dns_query_conf_load, kt_dns_query_has_server */

G_BEGIN_DECLS

/* The TTL given to a failed query. */
#define KT_DNS_FAILURE_TTL 600u

/* DNS query types and class. */
#define KT_DNS_TYPE_A 1
#define KT_DNS_TYPE_NS 2
#define KT_DNS_TYPE_CNAME 5
#define KT_DNS_TYPE_SOA 6
#define KT_DNS_TYPE_AAAA 28

/* Resolves name: family 0 asks AAAA and A (and waits for both), 2 A only,
 * 23 AAAA only; any other family is a programming error.  With family 0 or
 * 2, *addrs4 (and *ttl4 when not null) are written; with 0 or 23, *addrs6
 * (and *ttl6).  TTLs are the smallest TTL of the records walked, 600 for a
 * failed query.  When zone_namep is not null it is set to null first and
 * then receives the owner name of the first SOA or NS record met (answer or
 * authority section), newly allocated (g_free).  Returns 1 when at least one
 * query was submitted and answered, 0 when none could be submitted (the outs
 * are then not written; *zone_namep stays null). */
gint kt_dns_resolve_a46(const gchar *name, gint family, gchar **zone_namep, GList **addrs4,
                        guint32 *ttl4, GList **addrs6, guint32 *ttl6);

/* One SOA query for name: *soa_namep receives the zone name (g_free) or
 * stays null, *ttlp (when not null) the smallest TTL walked or 600 on
 * failure.  1 when the query was submitted and answered. */
gint kt_dns_resolve_soa(const gchar *name, gchar **soa_namep, guint32 *ttlp);

/* One request of a batch lookup: name and family (0, 2, 23) in, the lists
 * and TTLs out (written as by kt_dns_resolve_a46 for the family). */
typedef struct _KtDnsQueryItem KtDnsQueryItem;
struct _KtDnsQueryItem {
  const gchar *name;
  gint family;
  GList *addrs4;
  guint32 ttl4;
  GList *addrs6;
  guint32 ttl6;
};

/* Resolves every KtDnsQueryItem of names in parallel and waits once.
 * Returns 1 when at least one name was submitted (every submitted item's
 * outputs are then written), 0 when nothing could be submitted. */
gint kt_dns_resolve_names(GList *names);

G_END_DECLS

#endif /* KT_COMMON_WIN32_KT_DNS_QUERY_H */
