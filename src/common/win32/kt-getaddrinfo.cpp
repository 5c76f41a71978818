/* kt-getaddrinfo: getaddrinfo, GetAddrInfoW and gethostbyname answered by the
 * library's own resolver, in the system's layout (see kt-getaddrinfo.h). */
#include "common/win32/kt-getaddrinfo.h"

#include <stdlib.h>
#include <string.h>

#include "common/inetaddr.h"
#include "common/win32/kt-dns-cache.h"
#include "common/win32/kt-dns-query.h"

/* DNS query types of the cache records. */
#define KT_GAI_QTYPE_A KT_DNS_TYPE_A
#define KT_GAI_QTYPE_AAAA KT_DNS_TYPE_AAAA

static_assert(KT_AI_ADDR_AREA >= sizeof(SOCKADDR_IN6), "address area holds an IPv6 address");
static_assert(KT_AI_ADDR_AREA % alignof(ADDRINFOA) == 0, "record behind the area is aligned");
#if defined(_WIN32) && !defined(_WIN64)
static_assert(KT_AI_ADDR_AREA == 28, "the 32-bit layout: address pointer + 28 == record");
#endif

/* ---- The per-thread resolver guard ---------------------------------------- */

/* Null while the thread's calls are interposed; a marker while the guard is
 * set. */
static GPrivate kt_resolver_guard = G_PRIVATE_INIT(NULL);

gboolean kt_resolver_guard_is_set(void)
{
  return g_private_get(&kt_resolver_guard) != NULL;
}

gboolean kt_resolver_guard_set_interposed(gboolean interposed)
{
  gboolean was_interposed = g_private_get(&kt_resolver_guard) == NULL;
  g_private_set(&kt_resolver_guard, interposed ? NULL : GINT_TO_POINTER(1));
  return was_interposed;
}

/* Sets the guard for the lifetime of the object, then restores it. */
namespace {
class KtResolverGuard {
public:
  KtResolverGuard() : was_interposed_(kt_resolver_guard_set_interposed(FALSE)) {}
  ~KtResolverGuard() { kt_resolver_guard_set_interposed(was_interposed_); }
  KtResolverGuard(const KtResolverGuard &) = delete;
  KtResolverGuard &operator=(const KtResolverGuard &) = delete;

private:
  gboolean was_interposed_;
};
} // namespace

/* ---- Own entries ----------------------------------------------------------- */

gboolean kt_ai_is_own(const ADDRINFOA *ai)
{
  /* Compared as integers: a system entry may carry a null address. */
  return ai != NULL && (guintptr)ai->ai_addr + KT_AI_ADDR_AREA == (guintptr)ai;
}

static ADDRINFOA *kt_ai_from_buf(guint8 *buf)
{
  return reinterpret_cast<ADDRINFOA *>(buf + KT_AI_ADDR_AREA);
}

/* A new own entry: flags 0, no canonical name, not linked.  The socket
 * address holds family, port (network order) and, for AF_INET and AF_INET6,
 * the address; scope_id is kept for IPv6 (0 from the DNS). */
static ADDRINFOA *kt_malloc_ai(int family, int socktype, int protocol, u_short port, size_t addrlen,
                               const void *addr, ULONG scope_id)
{
  gsize size = KT_AI_ADDR_AREA + sizeof(ADDRINFOA);
  guint8 *buf = (guint8 *)HeapAlloc(GetProcessHeap(), 0, size);
  g_assert(buf);
  memset(buf, 0, size);
  if (addrlen > sizeof(SOCKADDR_IN6))
    addrlen = sizeof(SOCKADDR_IN6);

  KtInetaddr *sa = reinterpret_cast<KtInetaddr *>(buf);
  sa->sa.sa_family = (u_short)family;
  if (family == AF_INET) {
    sa->sin.sin_port = port;
    memcpy(&sa->sin.sin_addr, addr, sizeof(IN_ADDR));
  } else if (family == AF_INET6) {
    sa->sin6.sin6_port = port;
    memcpy(&sa->sin6.sin6_addr, addr, sizeof(IN6_ADDR));
    sa->sin6.sin6_scope_id = scope_id;
  }

  ADDRINFOA *ai = kt_ai_from_buf(buf);
  ai->ai_family = family;
  ai->ai_socktype = socktype;
  ai->ai_protocol = protocol;
  ai->ai_addrlen = addrlen;
  ai->ai_addr = &sa->sa;
  return ai;
}

static void kt_ai_append(ADDRINFOA **head, ADDRINFOA *ai)
{
  ADDRINFOA **tail = head;
  while (*tail != NULL)
    tail = &(*tail)->ai_next;
  *tail = ai;
}

/* One entry per address, or with socket type 0 a stream entry directly
 * followed by a datagram entry. */
static void kt_gai_add_address(ADDRINFOA **head, int family, const void *addr, ULONG scope_id,
                               u_short port, const ADDRINFOA *hints)
{
  size_t addrlen = family == AF_INET ? sizeof(SOCKADDR_IN) : sizeof(SOCKADDR_IN6);
  int socktype = hints->ai_socktype;
  ADDRINFOA *ai = kt_malloc_ai(family, socktype != 0 ? socktype : SOCK_STREAM, hints->ai_protocol,
                               port, addrlen, addr, scope_id);
  g_assert(ai);
  kt_ai_append(head, ai);
  if (socktype == 0) {
    ai = kt_malloc_ai(family, SOCK_DGRAM, hints->ai_protocol, port, addrlen, addr, scope_id);
    g_assert(ai);
    kt_ai_append(head, ai);
  }
}

/* Appends own entries for every address node of list (KtInetaddr, AF_INET
 * or AF_INET6) to the chain at head.  Returns 1. */
static int kt_addr_list_to_ai_list(GList *list, u_short port, const ADDRINFOA *hints,
                                   ADDRINFOA **head)
{
  for (GList *l = list; l != NULL; l = l->next) {
    const KtInetaddr *node = (const KtInetaddr *)l->data;
    if (node->sa.sa_family == AF_INET)
      kt_gai_add_address(head, AF_INET, &node->sin.sin_addr, 0, port, hints);
    else if (node->sa.sa_family == AF_INET6)
      kt_gai_add_address(head, AF_INET6, &node->sin6.sin6_addr, 0, port, hints);
  }
  return 1;
}

static void kt_ai_free_own(ADDRINFOA *ai)
{
  HANDLE heap = GetProcessHeap();
  while (ai != NULL) {
    ADDRINFOA *next = ai->ai_next;
    if (ai->ai_canonname != NULL)
      HeapFree(heap, 0, ai->ai_canonname);
    HeapFree(heap, 0, ai->ai_addr);
    ai = next;
  }
}

/* ---- The system's answer --------------------------------------------------- */

static void kt_gai_system_free(ADDRINFOA *list)
{
  KtResolverGuard guard;
  kt_rapi_FreeAddrInfoA(list);
}

/* Asks the system with the caller's arguments and this thread's guard set;
 * a non-empty answer is copied into own entries and the system's list freed. */
static INT kt_gai_from_system(PCSTR node, PCSTR service, const ADDRINFOA *hints, PADDRINFOA *res)
{
  ADDRINFOA *sys = NULL;
  INT rc;
  {
    KtResolverGuard guard;
    rc = kt_rapi_GetAddrInfoA(node, service, hints, &sys);
  }
  if (rc != 0 || sys == NULL) {
    if (sys != NULL)
      kt_gai_system_free(sys);
    return rc;
  }

  static const guint8 kt_zero_addr[sizeof(IN6_ADDR)] = {0};
  ADDRINFOA *copy = NULL;
  ADDRINFOA **tail = &copy;
  for (const ADDRINFOA *s = sys; s != NULL; s = s->ai_next) {
    const KtInetaddr *sa = (const KtInetaddr *)s->ai_addr;
    const void *addr = kt_zero_addr;
    u_short port = 0;
    ULONG scope_id = 0;
    if (sa != NULL && s->ai_family == AF_INET && s->ai_addrlen >= sizeof(SOCKADDR_IN)) {
      port = sa->sin.sin_port;
      addr = &sa->sin.sin_addr;
    } else if (sa != NULL && s->ai_family == AF_INET6 && s->ai_addrlen >= sizeof(SOCKADDR_IN6)) {
      port = sa->sin6.sin6_port;
      addr = &sa->sin6.sin6_addr;
      /* A link-local answer is useless without its interface. */
      scope_id = sa->sin6.sin6_scope_id;
    }
    *tail = kt_malloc_ai(s->ai_family, s->ai_socktype, s->ai_protocol, port, s->ai_addrlen, addr,
                         scope_id);
    tail = &(*tail)->ai_next;
  }
  g_assert(copy);
  *res = copy;
  kt_gai_system_free(sys);
  return rc;
}

/* ---- Service and numeric node --------------------------------------------- */

/* The port (network order) for service, or WSATYPE_NOT_FOUND. */
static INT kt_gai_service_port(PCSTR service, int socktype, u_short *port)
{
  *port = 0;
  if (service == NULL)
    return 0;
  if (g_ascii_isdigit(service[0])) {
    /* A number above 65535 keeps its low 16 bits. */
    *port = htons((u_short)(atoi(service) & 0xFFFF));
    return 0;
  }
  const char *proto = socktype == SOCK_STREAM ? "tcp" : socktype == SOCK_DGRAM ? "udp" : NULL;
  const struct servent *se = getservbyname(service, proto);
  if (se == NULL || se->s_port == -1)
    return WSATYPE_NOT_FOUND;
  *port = (u_short)se->s_port;
  return 0;
}

/* Parses a numeric IPv4 or IPv6 node (an IPv6 one may carry a numeric
 * "%scope").  Returns the family, or 0 when node is not numeric. */
static int kt_gai_parse_numeric(PCSTR node, guint8 addr[16], ULONG *scope_id)
{
  *scope_id = 0;
  int saved = WSAGetLastError();
  int family = 0;
  if (inet_pton(AF_INET, node, addr) == 1) {
    family = AF_INET;
  } else {
    const char *percent = strchr(node, '%');
    gchar *text = percent != NULL ? g_strndup(node, (gsize)(percent - node)) : g_strdup(node);
    guint64 scope = 0;
    if (inet_pton(AF_INET6, text, addr) == 1 &&
        (percent == NULL ||
         g_ascii_string_to_unsigned(percent + 1, 10, 0, G_MAXUINT32, &scope, NULL))) {
      family = AF_INET6;
      *scope_id = (ULONG)scope;
    }
    g_free(text);
  }
  WSASetLastError(saved);
  return family;
}

/* ---- getaddrinfo ----------------------------------------------------------- */

static void kt_gai_rec_release(KtDnsRec *rec)
{
  if (rec != NULL)
    kt_dns_rec_unref(rec);
}

static GList *kt_gai_list_copy(GList *list)
{
  GList *copy = NULL;
  for (GList *l = list; l != NULL; l = l->next)
    copy = g_list_prepend(copy, g_memdup2(l->data, sizeof(KtInetaddr)));
  return g_list_reverse(copy);
}

static void kt_gai_list_free(GList *list)
{
  g_list_free_full(list, g_free);
}

/* Stores a list the DNS engine just gave in the cache (unless its TTL is 0)
 * and returns a private copy to build from: once stored, another thread's
 * expiry pass may free the cache's list at any time. */
static GList *kt_gai_cache_store(int qtype, PCSTR node, GList *list, guint32 ttl)
{
  if (ttl == 0)
    return list;
  GList *copy = kt_gai_list_copy(list);
  kt_dns_rec_new(qtype, node, list, kt_dns_cache_now() + ttl);
  return copy;
}

static INT kt_gai_resolve(PCSTR node, u_short port, const ADDRINFOA *hints, PADDRINFOA *res)
{
  /* Lists from cache records belong to the cache (held by a reference);
   * own4/own6 are this call's. */
  KtDnsRec *rec4 = NULL, *rec6 = NULL;
  GList *cached4 = NULL, *cached6 = NULL;
  GList *own4 = NULL, *own6 = NULL;
  int ask = -1;

  switch (hints->ai_family) {
  case AF_INET6:
    rec6 = kt_dns_cache_lookup(KT_GAI_QTYPE_AAAA, node, &cached6);
    ask = rec6 != NULL ? -1 : AF_INET6;
    break;
  case AF_INET:
    rec4 = kt_dns_cache_lookup(KT_GAI_QTYPE_A, node, &cached4);
    ask = rec4 != NULL ? -1 : AF_INET;
    break;
  default:
    rec6 = kt_dns_cache_lookup(KT_GAI_QTYPE_AAAA, node, &cached6);
    rec4 = kt_dns_cache_lookup(KT_GAI_QTYPE_A, node, &cached4);
    ask = rec6 != NULL && rec4 != NULL ? -1 : rec6 != NULL ? AF_INET : rec4 != NULL ? AF_INET6 : 0;
    break;
  }

  if (ask >= 0) {
    GList *dns4 = NULL, *dns6 = NULL;
    guint32 ttl4 = 0, ttl6 = 0;
    if (kt_dns_resolve_a46(node, ask, NULL, &dns4, &ttl4, &dns6, &ttl6)) {
      if (ask != AF_INET)
        own6 = kt_gai_cache_store(KT_GAI_QTYPE_AAAA, node, dns6, ttl6);
      if (ask != AF_INET6)
        own4 = kt_gai_cache_store(KT_GAI_QTYPE_A, node, dns4, ttl4);
    } else {
      kt_gai_list_free(dns4);
      kt_gai_list_free(dns6);
    }
  }

  ADDRINFOA *chain6 = NULL, *chain4 = NULL;
  kt_addr_list_to_ai_list(rec6 != NULL ? cached6 : own6, port, hints, &chain6);
  kt_addr_list_to_ai_list(rec4 != NULL ? cached4 : own4, port, hints, &chain4);
  if (chain6 != NULL)
    kt_ai_append(&chain6, chain4);
  else
    chain6 = chain4;
  *res = chain6;

  kt_gai_rec_release(rec6);
  kt_gai_rec_release(rec4);
  kt_dns_cache_expire();
  kt_gai_list_free(own6);
  kt_gai_list_free(own4);
  return chain6 != NULL ? 0 : WSAHOST_NOT_FOUND;
}

static INT kt_gai_fail(INT rc)
{
  if (rc != 0)
    WSASetLastError(rc);
  return rc;
}

INT WSAAPI kt_getaddrinfo_ipv6(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                               PADDRINFOA *ppResult) noexcept
{
  if (ppResult == NULL)
    return kt_gai_fail(WSAEINVAL);
  *ppResult = NULL;

  ADDRINFOA hints;
  if (pHints != NULL)
    hints = *pHints;
  else
    memset(&hints, 0, sizeof(hints));
  /* The DNS engine knows only these families; the system answers the rest
   * this way too. */
  if (hints.ai_family != AF_UNSPEC && hints.ai_family != AF_INET && hints.ai_family != AF_INET6)
    return kt_gai_fail(WSAEAFNOSUPPORT);

  u_short port = 0;
  INT rc = kt_gai_service_port(pServiceName, hints.ai_socktype, &port);
  if (rc != 0)
    return kt_gai_fail(rc);

  /* No name (the wildcard or loopback address) is the system's answer. */
  if (pNodeName == NULL || pNodeName[0] == '\0')
    return kt_gai_fail(kt_gai_from_system(pNodeName, pServiceName, pHints, ppResult));

  /* A literal address is answered here, never sent to the DNS as a name. */
  guint8 addr[16];
  ULONG scope_id = 0;
  int numeric = kt_gai_parse_numeric(pNodeName, addr, &scope_id);
  if (numeric != 0) {
    if (hints.ai_family != AF_UNSPEC && hints.ai_family != numeric)
      return kt_gai_fail(WSAHOST_NOT_FOUND);
    kt_gai_add_address(ppResult, numeric, addr, scope_id, port, &hints);
    return 0;
  }
  if ((hints.ai_flags & AI_NUMERICHOST) != 0)
    return kt_gai_fail(WSAHOST_NOT_FOUND);

  rc = kt_gai_resolve(pNodeName, port, &hints, ppResult);
  /* A single-label name the DNS does not know may be a local one. */
  if (*ppResult == NULL && strchr(pNodeName, '.') == NULL)
    rc = kt_gai_from_system(pNodeName, pServiceName, pHints, ppResult);
  return kt_gai_fail(rc);
}

void WSAAPI kt_freeaddrinfo_ipv6(PADDRINFOA pAddrInfo) noexcept
{
  if (pAddrInfo == NULL)
    return;
  if (kt_ai_is_own(pAddrInfo))
    kt_ai_free_own(pAddrInfo);
  else
    kt_gai_system_free(pAddrInfo);
}

/* ---- GetAddrInfoW ---------------------------------------------------------- */

/* An ANSI copy of text on the process heap (null for null); false when the
 * text does not convert. */
static gboolean kt_gai_to_ansi(PCWSTR text, char **out)
{
  *out = NULL;
  if (text == NULL)
    return TRUE;
  int len = WideCharToMultiByte(CP_ACP, 0, text, -1, NULL, 0, NULL, NULL);
  if (len <= 0)
    return FALSE;
  char *buf = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)len);
  g_assert(buf);
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, buf, len, NULL, NULL) != len) {
    HeapFree(GetProcessHeap(), 0, buf);
    return FALSE;
  }
  *out = buf;
  return TRUE;
}

static void kt_gai_heap_free(void *p)
{
  if (p != NULL)
    HeapFree(GetProcessHeap(), 0, p);
}

/* Replaces an entry's ANSI canonical name by a wide one, both on the process
 * heap. */
static void kt_gai_canonname_to_wide(ADDRINFOA *ai)
{
  if (ai->ai_canonname == NULL)
    return;
  int len = MultiByteToWideChar(CP_ACP, 0, ai->ai_canonname, -1, NULL, 0);
  WCHAR *wide = NULL;
  if (len > 0) {
    wide = (WCHAR *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)len * sizeof(WCHAR));
    g_assert(wide);
    if (MultiByteToWideChar(CP_ACP, 0, ai->ai_canonname, -1, wide, len) != len) {
      HeapFree(GetProcessHeap(), 0, wide);
      wide = NULL;
    }
  }
  HeapFree(GetProcessHeap(), 0, ai->ai_canonname);
  /* The wide record has the same layout; the field holds the wide name. */
  ai->ai_canonname = reinterpret_cast<char *>(wide);
}

INT WSAAPI kt_GetAddrInfoW_ipv6(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                PADDRINFOW *ppResult) noexcept
{
  if (ppResult == NULL)
    return kt_gai_fail(WSAEINVAL);
  *ppResult = NULL;

  char *node = NULL, *service = NULL, *canonname = NULL;
  INT rc = WSAEINVAL;
  if (kt_gai_to_ansi(pNodeName, &node) && kt_gai_to_ansi(pServiceName, &service) &&
      (pHints == NULL || kt_gai_to_ansi(pHints->ai_canonname, &canonname))) {
    /* The ANSI hints are a copy: the caller's record stays untouched. */
    ADDRINFOA hints;
    if (pHints != NULL) {
      static_assert(sizeof(ADDRINFOA) == sizeof(ADDRINFOW), "same layout");
      memcpy(&hints, pHints, sizeof(hints));
      hints.ai_canonname = canonname;
    }
    PADDRINFOA list = NULL;
    rc = kt_getaddrinfo_ipv6(node, service, pHints != NULL ? &hints : NULL, &list);
    if (rc == 0 && list != NULL) {
      for (ADDRINFOA *ai = list; ai != NULL; ai = ai->ai_next)
        kt_gai_canonname_to_wide(ai);
      *ppResult = reinterpret_cast<PADDRINFOW>(list);
    }
  }
  kt_gai_heap_free(node);
  kt_gai_heap_free(service);
  kt_gai_heap_free(canonname);
  return kt_gai_fail(rc);
}

void WSAAPI kt_FreeAddrInfoW_ipv6(PADDRINFOW pAddrInfo) noexcept
{
  if (pAddrInfo == NULL)
    return;
  ADDRINFOA *ai = reinterpret_cast<ADDRINFOA *>(pAddrInfo);
  if (kt_ai_is_own(ai)) {
    kt_ai_free_own(ai);
  } else {
    KtResolverGuard guard;
    kt_rapi_FreeAddrInfoW(pAddrInfo);
  }
}

/* ---- gethostbyname --------------------------------------------------------- */

static void kt_hostent_clear(struct hostent *he)
{
  g_free(he->h_name);
  g_strfreev(he->h_aliases);
  g_strfreev(he->h_addr_list);
  memset(he, 0, sizeof(*he));
}

static void kt_hostent_destroy(gpointer data)
{
  struct hostent *he = (struct hostent *)data;
  kt_hostent_clear(he);
  g_free(he);
}

static GPrivate kt_hostent_private = G_PRIVATE_INIT(kt_hostent_destroy);

static struct hostent *kt_gethostbyname_fail(PADDRINFOA list)
{
  if (list != NULL)
    kt_api_FreeAddrInfoA(list);
  WSASetLastError(WSANO_DATA);
  return NULL;
}

struct hostent *WSAAPI kt_gethostbyname_ipv6(const char *name) noexcept
{
  if (name == NULL)
    return kt_gethostbyname_fail(NULL);

  ADDRINFOA hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOA list = NULL;
  if (kt_api_GetAddrInfoA(name, NULL, &hints, &list) != 0 || list == NULL)
    return kt_gethostbyname_fail(list);

  struct hostent *he = (struct hostent *)g_private_get(&kt_hostent_private);
  if (he == NULL) {
    he = g_new0(struct hostent, 1);
    g_private_set(&kt_hostent_private, he);
  }
  kt_hostent_clear(he);
  he->h_name = g_strdup(name);
  he->h_aliases = g_new0(char *, 1);
  he->h_addrtype = AF_INET;
  he->h_length = (short)sizeof(IN_ADDR);

  if (list->ai_family != AF_INET)
    return kt_gethostbyname_fail(list);
  gsize count = 0;
  for (const ADDRINFOA *ai = list; ai != NULL && ai->ai_family == AF_INET; ai = ai->ai_next)
    count++;
  he->h_addr_list = g_new0(char *, count + 1);
  gsize i = 0;
  for (const ADDRINFOA *ai = list; i < count; ai = ai->ai_next, i++) {
    const SOCKADDR_IN *sin = (const SOCKADDR_IN *)ai->ai_addr;
    he->h_addr_list[i] = (char *)g_memdup2(&sin->sin_addr, sizeof(IN_ADDR));
  }
  kt_api_FreeAddrInfoA(list);
  return he;
}
