/* kt-getaddrinfo: getaddrinfo, GetAddrInfoW and gethostbyname answered by the
 * library's own DNS engine (kt-dns-query) and cache (kt-dns-cache), in the
 * system's memory layout.  The exported operations (kt_getaddrinfo_ipv6,
 * kt_freeaddrinfo_ipv6, kt_GetAddrInfoW_ipv6, kt_FreeAddrInfoW_ipv6,
 * kt_gethostbyname_ipv6) are declared in didodozovi/didodozovi.h.
 *
 * Own lists: every entry is one process-heap allocation holding the socket
 * address area first and the address-information record behind it; the
 * record's ai_addr points at the allocation, so ai_addr + KT_AI_ADDR_AREA ==
 * the record marks an own entry.  The frees test the first entry only: a list
 * is wholly own or wholly the system's, and system lists go back to the real
 * free function.  Results list every IPv6 address before every IPv4 one, each
 * family in answer order, and with socket type 0 one stream entry followed by
 * one datagram entry per address.
 *
 * Local answers (no DNS query): a numeric IPv4 or IPv6 node, as the system
 * does; with AI_NUMERICHOST a non-numeric node fails with WSAHOST_NOT_FOUND.
 * A hints family other than AF_UNSPEC, AF_INET and AF_INET6 fails with
 * WSAEAFNOSUPPORT.  A null node, and a single-label name that the DNS does not
 * know, are asked of the system (kt_rapi_GetAddrInfoA) with this thread's
 * resolver guard set, and its answer is copied into the own layout.
 *
 * Threads: any thread may call; the only shared state is the cache and the
 * DNS engine, each behind its own lock.  The calling thread blocks while the
 * DNS engine waits for answers.  gethostbyname's record is per thread and
 * stays valid until the same thread's next call. */
#ifndef KT_COMMON_WIN32_KT_GETADDRINFO_H
#define KT_COMMON_WIN32_KT_GETADDRINFO_H

#include <glib.h>

#include "didodozovi/didodozovi.h"

/* Size of the socket-address area in front of an own entry's record: the
 * 28-byte socket address, rounded up so that the record behind it is aligned
 * (28 on the 32-bit target, 32 where pointers are 8 bytes). */
#define KT_AI_ADDR_AREA                                                                            \
  ((sizeof(SOCKADDR_IN6) + alignof(ADDRINFOA) - 1) / alignof(ADDRINFOA) * alignof(ADDRINFOA))

/* True when ai is the record of an own entry (null is not). */
gboolean kt_ai_is_own(const ADDRINFOA *ai);

/* ---- The per-thread resolver guard ----------------------------------------
 * While a thread's guard is set, the resolver entry points pass that thread's
 * calls to the system unchanged; the library sets it around its own calls into
 * the system resolver, so whatever the system resolver calls back on that
 * thread reaches the system.  A thread starts with it clear. */

/* True when the calling thread's guard is set. */
gboolean kt_resolver_guard_is_set(void);
/* Sets the wanted interposition state (TRUE: interposed, guard clear; FALSE:
 * guard set) and returns the previous interposition state, to restore with a
 * second call. */
gboolean kt_resolver_guard_set_interposed(gboolean interposed);

#endif /* KT_COMMON_WIN32_KT_GETADDRINFO_H */
