/* resolver-api: the resolver entry points' choice between the system and the
 * library's resolver, and the family filter (see resolver-api.h). */
#include "stub/resolver-api.h"

#include <glib.h>
#include <string.h>

#include "common/log.h"
#include "common/win32/kt-getaddrinfo.h"

/* Host names are compared over at most this many characters. */
#define KT_RESOLVER_API_HOST_NAME_MAX 256

/* Pointers are logged as 32-bit values, as the target platform has them. */
static guint kt_resolver_api_ptr(gconstpointer p)
{
  return (guint)(guintptr)p;
}

static gboolean kt_resolver_api_family_known(int family)
{
  return family == AF_UNSPEC || family == AF_INET || family == AF_INET6;
}

static gboolean kt_resolver_api_is_local_host(PCSTR node)
{
  const gchar *host = g_get_host_name();
  return host != NULL && g_ascii_strncasecmp(node, host, KT_RESOLVER_API_HOST_NAME_MAX) == 0;
}

/* Unlinks and frees (one by one, with free_one) every entry whose family is
 * not family.  Returns the first entry left, or null. */
template <typename Ai, typename FreeFn>
static Ai *kt_resolver_api_filter(Ai *list, int family, FreeFn free_one)
{
  Ai **link = &list;
  while (*link != NULL) {
    Ai *ai = *link;
    if (ai->ai_family == family) {
      link = &ai->ai_next;
      continue;
    }
    *link = ai->ai_next;
    ai->ai_next = NULL;
    free_one(ai);
  }
  return list;
}

/* Steps shared by both forms once the library's resolver is chosen: both
 * families are looked up, then the list is cut down to the asked one. */
template <typename Ai, typename Str, typename ResolveFn, typename FreeFn>
static INT kt_resolver_api_emulate(Str node, Str service, const Ai *hints, Ai **result,
                                   ResolveFn resolve, FreeFn free_one)
{
  if (hints != NULL && !kt_resolver_api_family_known(hints->ai_family)) {
    if (result != NULL)
      *result = NULL;
    WSASetLastError(WSAEAFNOSUPPORT);
    return WSAEAFNOSUPPORT;
  }

  INT rc;
  if (hints != NULL && hints->ai_family != AF_UNSPEC) {
    Ai both = *hints;
    both.ai_family = AF_UNSPEC;
    rc = resolve(node, service, &both, result);
  } else {
    rc = resolve(node, service, hints, result);
  }

  if (result != NULL && *result != NULL && hints != NULL && hints->ai_family != AF_UNSPEC) {
    *result = kt_resolver_api_filter(*result, hints->ai_family, free_one);
    if (*result == NULL) {
      WSASetLastError(WSANO_DATA);
      return WSANO_DATA;
    }
  }
  if (rc != 0)
    WSASetLastError(rc);
  return rc;
}

INT kt_resolver_api_getaddrinfo_a(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                                  PADDRINFOA *ppResult) noexcept
{
  KT_LOG_INFO("%s (%s, %x, %x, %x)", "kt_api_GetAddrInfoA",
              pNodeName != NULL ? pNodeName : "(null)", kt_resolver_api_ptr(pServiceName),
              kt_resolver_api_ptr(pHints), kt_resolver_api_ptr(ppResult));

  /* The machine's own name and the wildcard or loopback address (no name)
   * are the system's to answer. */
  if (kt_resolver_guard_is_set() || pNodeName == NULL || pNodeName[0] == '\0' ||
      kt_resolver_api_is_local_host(pNodeName))
    return kt_rapi_GetAddrInfoA(pNodeName, pServiceName, pHints, ppResult);

  return kt_resolver_api_emulate(pNodeName, pServiceName, pHints, ppResult, kt_getaddrinfo_ipv6,
                                 kt_freeaddrinfo_ipv6);
}

INT kt_resolver_api_getaddrinfo_w(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                  PADDRINFOW *ppResult) noexcept
{
  if (kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
    /* WCHAR is UTF-16 on every platform, wchar_t is not: log it as UTF-8. */
    gchar *node = pNodeName != NULL
                      ? g_utf16_to_utf8((const gunichar2 *)pNodeName, -1, NULL, NULL, NULL)
                      : NULL;
    kt_log(NULL, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__, "%s (%s, %x, %x, %x)",
           "kt_api_GetAddrInfoW", node != NULL ? node : "(null)", kt_resolver_api_ptr(pServiceName),
           kt_resolver_api_ptr(pHints), kt_resolver_api_ptr(ppResult));
    g_free(node);
  }

  if (kt_resolver_guard_is_set() || pNodeName == NULL || pNodeName[0] == 0)
    return kt_rapi_GetAddrInfoW(pNodeName, pServiceName, pHints, ppResult);

  return kt_resolver_api_emulate(pNodeName, pServiceName, pHints, ppResult, kt_GetAddrInfoW_ipv6,
                                 kt_FreeAddrInfoW_ipv6);
}

void kt_resolver_api_freeaddrinfo_a(PADDRINFOA pAddrInfo) noexcept
{
  KT_LOG_INFO("%s (%x)", "kt_api_FreeAddrInfoA", kt_resolver_api_ptr(pAddrInfo));
  if (kt_resolver_guard_is_set())
    kt_rapi_FreeAddrInfoA(pAddrInfo);
  else
    kt_freeaddrinfo_ipv6(pAddrInfo);
}

void kt_resolver_api_freeaddrinfo_w(PADDRINFOW pAddrInfo) noexcept
{
  KT_LOG_INFO("%s (%x)", "kt_api_FreeAddrInfoW", kt_resolver_api_ptr(pAddrInfo));
  if (kt_resolver_guard_is_set())
    kt_rapi_FreeAddrInfoW(pAddrInfo);
  else
    kt_FreeAddrInfoW_ipv6(pAddrInfo);
}

struct hostent *kt_resolver_api_gethostbyname(const char *name) noexcept
{
  KT_LOG_INFO("%s (%s)", "kt_api_gethostbyname", name != NULL ? name : "(null)");
  return kt_gethostbyname_ipv6(name);
}
