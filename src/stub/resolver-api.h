/* resolver-api: what the resolver entry points do (kt_api_GetAddrInfoA/W,
 * kt_api_FreeAddrInfoA/W, kt_api_gethostbyname call these).
 *
 * GetAddrInfoA goes to the system (kt_rapi_GetAddrInfoA, arguments unchanged)
 * for the machine's own host name (ASCII case ignored), for a null or empty
 * node, and whenever the calling thread's resolver guard is set; otherwise to
 * the library's resolver (kt-getaddrinfo), which is always asked for both
 * families.  With a hints family other than 0 the list is then filtered to
 * that family; a list the filter empties gives WSANO_DATA.  A hints family
 * other than AF_UNSPEC, AF_INET and AF_INET6 gives WSAEAFNOSUPPORT.
 * GetAddrInfoW is the same without the host-name rule.  The frees pass a list
 * to the system while the guard is set, and otherwise to the library, which
 * tells its own lists from the system's.  gethostbyname is always the
 * library's.  Every failing code is also the thread's WinSock last error.
 *
 * No state of their own; any thread may call. */
#ifndef KT_STUB_RESOLVER_API_H
#define KT_STUB_RESOLVER_API_H

#include "didodozovi/didodozovi.h"

INT kt_resolver_api_getaddrinfo_a(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                                  PADDRINFOA *ppResult) noexcept;
INT kt_resolver_api_getaddrinfo_w(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                  PADDRINFOW *ppResult) noexcept;
void kt_resolver_api_freeaddrinfo_a(PADDRINFOA pAddrInfo) noexcept;
void kt_resolver_api_freeaddrinfo_w(PADDRINFOW pAddrInfo) noexcept;
struct hostent *kt_resolver_api_gethostbyname(const char *name) noexcept;

#endif /* KT_STUB_RESOLVER_API_H */
