/* network-view: the adapters, forwarding table and best route that the
 * application sees, with the virtual network when the system has none. */
#include "stub/network-view.h"

#include <glib.h>
#include <stddef.h>
#include <string.h>

#include "common/log.h"

/* The virtual network. */
#define KT_NETWORK_VIEW_ADAPTER_NAME "Kest"
#define KT_NETWORK_VIEW_ADAPTER_DESCRIPTION "Kest Virtual"
#define KT_NETWORK_VIEW_ADAPTER_COMBO_INDEX 19
#define KT_NETWORK_VIEW_ADDRESS "10.1.1.2"
#define KT_NETWORK_VIEW_MASK "255.255.255.0"
#define KT_NETWORK_VIEW_GATEWAY "10.1.1.1"
#define KT_NETWORK_VIEW_GATEWAY_MASK "255.255.255.255"
/* Interface index, age and metric of the virtual routes when no system row
 * lends its own. */
#define KT_NETWORK_VIEW_ROUTE_IF_INDEX 1
#define KT_NETWORK_VIEW_ROUTE_AGE 1
#define KT_NETWORK_VIEW_ROUTE_METRIC 20

/* A list that changes between the size call and the fill call is fetched
 * again, a few times at most. */
#define KT_NETWORK_VIEW_FETCH_TRIES 4

#define KT_NETWORK_VIEW_TABLE_HEADER ((gsize)offsetof(MIB_IPFORWARDTABLE, table))

/* Pointers are logged as 32-bit values, as the target platform has them. */
static guint kt_network_view_ptr(gconstpointer p)
{
  return (guint)(guintptr)p;
}

/* ---- Fetching the system's answer ---------------------------------------- */

/* Calls fetch(buffer, size) with no buffer and size 0, then with a buffer of
 * the reported size while the answer is `too_small`.  On 0 the buffer (or
 * null) and its length are stored; the caller frees the buffer in every
 * case. */
template <typename Fetch>
static DWORD kt_network_view_fetch(DWORD too_small, Fetch fetch, guint8 **buffer, ULONG *length)
{
  guint8 *data = NULL;
  ULONG allocated = 0;
  ULONG size = 0;
  DWORD rc = fetch(NULL, &size);
  for (int tries = 0; rc == too_small && size > allocated && tries < KT_NETWORK_VIEW_FETCH_TRIES;
       tries++) {
    g_free(data);
    data = (guint8 *)g_malloc0(size);
    allocated = size;
    rc = fetch(data, &size);
  }
  *buffer = data;
  *length = rc == ERROR_SUCCESS ? MIN(size, allocated) : 0;
  return rc;
}

/* ---- Adapters ------------------------------------------------------------- */

static gboolean kt_network_view_inside(const guint8 *base, gsize length, gconstpointer p)
{
  return (guintptr)p >= (guintptr)base && (guintptr)p - (guintptr)base < length;
}

/* Offset in the fetched list of a record of `size` bytes that `p` points to,
 * or -1 when it does not lie whole and aligned inside it. */
static gssize kt_network_view_record_offset(const guint8 *base, gsize length, gconstpointer p,
                                            gsize size, gsize align)
{
  if (p == NULL || !kt_network_view_inside(base, length, p))
    return -1;
  gsize off = (guintptr)p - (guintptr)base;
  if (length - off < size || off % align != 0)
    return -1;
  return (gssize)off;
}

/* A link of the copy that pointed into the fetched list points to the same
 * place in the copy. */
template <typename T>
static void kt_network_view_relocate(T **link, const guint8 *from, gsize length, guint8 *to)
{
  if (*link != NULL && kt_network_view_inside(from, length, *link))
    *link = (T *)(to + ((guintptr)*link - (guintptr)from));
}

/* Offsets of the fetched adapters, in list order: the first is at the start,
 * each next one where its predecessor's link points.  A link leaving the list
 * or coming back to an adapter already seen ends the walk. */
static guint kt_network_view_adapter_offsets(const guint8 *list, gsize length, gsize *offsets,
                                             guint max)
{
  guint n = 0;
  gssize off = kt_network_view_record_offset(list, length, list, sizeof(IP_ADAPTER_INFO),
                                             alignof(IP_ADAPTER_INFO));
  while (off >= 0 && n < max) {
    for (guint i = 0; i < n; i++)
      if (offsets[i] == (gsize)off)
        return n;
    offsets[n++] = (gsize)off;
    const IP_ADAPTER_INFO *adapter = (const IP_ADAPTER_INFO *)(list + off);
    off = kt_network_view_record_offset(list, length, adapter->Next, sizeof(IP_ADAPTER_INFO),
                                        alignof(IP_ADAPTER_INFO));
  }
  return n;
}

/* Relocates one address list of the copy, following the fetched list's
 * links as long as they stay inside it. */
static void kt_network_view_relocate_addr_list(IP_ADDR_STRING *copy, const IP_ADDR_STRING *orig,
                                               const guint8 *from, gsize length, guint8 *to)
{
  for (gsize steps = length / sizeof(IP_ADDR_STRING) + 1; steps > 0; steps--) {
    gssize next = kt_network_view_record_offset(from, length, orig->Next, sizeof(IP_ADDR_STRING),
                                                alignof(IP_ADDR_STRING));
    kt_network_view_relocate(&copy->Next, from, length, to);
    if (next < 0)
      return;
    orig = (const IP_ADDR_STRING *)(from + next);
    copy = (IP_ADDR_STRING *)(to + next);
  }
}

/* Copies the fetched list to `to` with every link relocated; returns the
 * last adapter of the copy, or null when the list holds none. */
static IP_ADAPTER_INFO *kt_network_view_copy_adapters(const guint8 *from, gsize length, guint8 *to)
{
  if (length == 0)
    return NULL;
  memcpy(to, from, length);
  guint max = (guint)(length / sizeof(IP_ADAPTER_INFO));
  if (max == 0)
    return NULL;
  gsize *offsets = g_new(gsize, max);
  guint n = kt_network_view_adapter_offsets(from, length, offsets, max);
  IP_ADAPTER_INFO *last = NULL;
  for (guint i = 0; i < n; i++) {
    const IP_ADAPTER_INFO *orig = (const IP_ADAPTER_INFO *)(from + offsets[i]);
    IP_ADAPTER_INFO *copy = (IP_ADAPTER_INFO *)(to + offsets[i]);
    kt_network_view_relocate(&copy->Next, from, length, to);
    kt_network_view_relocate(&copy->CurrentIpAddress, from, length, to);
    kt_network_view_relocate_addr_list(&copy->IpAddressList, &orig->IpAddressList, from, length, to);
    kt_network_view_relocate_addr_list(&copy->GatewayList, &orig->GatewayList, from, length, to);
    kt_network_view_relocate_addr_list(&copy->DhcpServer, &orig->DhcpServer, from, length, to);
    kt_network_view_relocate_addr_list(&copy->PrimaryWinsServer, &orig->PrimaryWinsServer, from,
                                       length, to);
    kt_network_view_relocate_addr_list(&copy->SecondaryWinsServer, &orig->SecondaryWinsServer, from,
                                       length, to);
    last = copy;
  }
  g_free(offsets);
  return last;
}

/* An address text that names an address: not "0.0.0.0" and not empty. */
static gboolean kt_network_view_text_is_set(const IP_ADDRESS_STRING *text)
{
  return text->String[0] != '\0' && strncmp(text->String, "0.0.0.0", sizeof text->String) != 0;
}

static gboolean kt_network_view_has_configured_adapter(const guint8 *list, gsize length)
{
  guint max = (guint)(length / sizeof(IP_ADAPTER_INFO));
  if (max == 0)
    return FALSE;
  gsize *offsets = g_new(gsize, max);
  guint n = kt_network_view_adapter_offsets(list, length, offsets, max);
  gboolean found = FALSE;
  for (guint i = 0; i < n && !found; i++) {
    const IP_ADAPTER_INFO *adapter = (const IP_ADAPTER_INFO *)(list + offsets[i]);
    found = kt_network_view_text_is_set(&adapter->IpAddressList.IpAddress) &&
            kt_network_view_text_is_set(&adapter->GatewayList.IpAddress);
  }
  g_free(offsets);
  return found;
}

static void kt_network_view_fill_virtual_adapter(IP_ADAPTER_INFO *adapter)
{
  static const BYTE hw_address[] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x00};
  memset(adapter, 0, sizeof *adapter);
  adapter->ComboIndex = KT_NETWORK_VIEW_ADAPTER_COMBO_INDEX;
  g_strlcpy(adapter->AdapterName, KT_NETWORK_VIEW_ADAPTER_NAME, sizeof adapter->AdapterName);
  g_strlcpy(adapter->Description, KT_NETWORK_VIEW_ADAPTER_DESCRIPTION, sizeof adapter->Description);
  adapter->AddressLength = sizeof hw_address;
  memcpy(adapter->Address, hw_address, sizeof hw_address);
  adapter->Index = 0;
  adapter->Type = MIB_IF_TYPE_ETHERNET;
  adapter->DhcpEnabled = 0;
  g_strlcpy(adapter->IpAddressList.IpAddress.String, KT_NETWORK_VIEW_ADDRESS,
            sizeof adapter->IpAddressList.IpAddress.String);
  g_strlcpy(adapter->IpAddressList.IpMask.String, KT_NETWORK_VIEW_MASK,
            sizeof adapter->IpAddressList.IpMask.String);
  g_strlcpy(adapter->GatewayList.IpAddress.String, KT_NETWORK_VIEW_GATEWAY,
            sizeof adapter->GatewayList.IpAddress.String);
  g_strlcpy(adapter->GatewayList.IpMask.String, KT_NETWORK_VIEW_GATEWAY_MASK,
            sizeof adapter->GatewayList.IpMask.String);
}

DWORD kt_network_view_get_adapters_info(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) noexcept
{
  KT_LOG_INFO("%s (%x, %x(%x)).", "kt_api_GetAdaptersInfo", kt_network_view_ptr(pAdapterInfo),
              kt_network_view_ptr(pOutBufLen), pOutBufLen != NULL ? (guint)*pOutBufLen : 0u);
  if (pOutBufLen == NULL)
    return ERROR_INVALID_PARAMETER; /* what the system answers */

  guint8 *fetched = NULL;
  ULONG fetched_len = 0;
  DWORD rc = kt_network_view_fetch(
      ERROR_BUFFER_OVERFLOW,
      [](guint8 *buffer, ULONG *size) { return (DWORD)kt_rapi_GetAdaptersInfo((PIP_ADAPTER_INFO)buffer, size); },
      &fetched, &fetched_len);
  if (rc == ERROR_NO_DATA) {
    rc = ERROR_SUCCESS; /* no adapter at all: an empty list */
    fetched_len = 0;
  }
  if (rc == ERROR_SUCCESS) {
    guint8 *out = (guint8 *)pAdapterInfo;
    if (kt_network_view_has_configured_adapter(fetched, fetched_len)) {
      if (*pOutBufLen < fetched_len) {
        rc = ERROR_BUFFER_OVERFLOW;
      } else if (out == NULL) {
        rc = ERROR_INVALID_PARAMETER;
      } else {
        kt_network_view_copy_adapters(fetched, fetched_len, out);
      }
      if (rc != ERROR_INVALID_PARAMETER)
        *pOutBufLen = fetched_len;
    } else {
      /* The virtual adapter sits directly behind the system's list (at the
       * next offset it may start at, which is the list's end in practice). */
      gsize at = (fetched_len + alignof(IP_ADAPTER_INFO) - 1) / alignof(IP_ADAPTER_INFO) *
                 alignof(IP_ADAPTER_INFO);
      gsize needed = at + sizeof(IP_ADAPTER_INFO);
      if (needed > G_MAXUINT32) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
      } else if (*pOutBufLen < needed) {
        *pOutBufLen = (ULONG)needed;
        rc = ERROR_BUFFER_OVERFLOW;
      } else if (out == NULL) {
        rc = ERROR_INVALID_PARAMETER;
      } else {
        IP_ADAPTER_INFO *last = kt_network_view_copy_adapters(fetched, fetched_len, out);
        IP_ADAPTER_INFO *virt = (IP_ADAPTER_INFO *)(out + at);
        kt_network_view_fill_virtual_adapter(virt);
        if (last != NULL)
          last->Next = virt;
        *pOutBufLen = (ULONG)needed;
      }
    }
  }
  g_free(fetched);
  return rc;
}

/* ---- Forwarding table ------------------------------------------------------ */

DWORD kt_network_view_get_ip_forward_table(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize,
                                           BOOL bOrder) noexcept
{
  KT_LOG_INFO("%s (%x, %x, %x).", "kt_api_GetIpForwardTable", kt_network_view_ptr(pIpForwardTable),
              kt_network_view_ptr(pdwSize), (guint)bOrder);
  if (pdwSize == NULL)
    return ERROR_INVALID_PARAMETER; /* what the system answers */

  guint8 *fetched = NULL;
  ULONG fetched_len = 0;
  DWORD rc = kt_network_view_fetch(
      ERROR_INSUFFICIENT_BUFFER,
      [bOrder](guint8 *buffer, ULONG *size) {
        return (DWORD)kt_rapi_GetIpForwardTable((PMIB_IPFORWARDTABLE)buffer, size, bOrder);
      },
      &fetched, &fetched_len);
  if (rc == ERROR_NO_DATA) {
    rc = ERROR_SUCCESS; /* no route at all: an empty table */
    fetched_len = 0;
  }
  if (rc != ERROR_SUCCESS) {
    g_free(fetched);
    return rc;
  }

  /* Rows the fetched bytes really hold. */
  gsize rows = 0;
  if (fetched_len >= KT_NETWORK_VIEW_TABLE_HEADER) {
    const MIB_IPFORWARDTABLE *real = (const MIB_IPFORWARDTABLE *)fetched;
    rows = MIN((gsize)real->dwNumEntries,
               (fetched_len - KT_NETWORK_VIEW_TABLE_HEADER) / sizeof(MIB_IPFORWARDROW));
  }
  const MIB_IPFORWARDROW *real_rows =
      rows > 0 ? ((const MIB_IPFORWARDTABLE *)fetched)->table : NULL;
  gboolean has_default = FALSE;
  for (gsize i = 0; i < rows && !has_default; i++)
    has_default = real_rows[i].dwForwardDest == 0;

  if (has_default) {
    const guint8 *real_info = fetched;
    ULONG real_info_len = fetched_len;
    g_assert(real_info && real_info_len);
    if (*pdwSize < fetched_len) {
      *pdwSize = fetched_len;
      rc = ERROR_INSUFFICIENT_BUFFER;
    } else if (pIpForwardTable == NULL) {
      rc = ERROR_INVALID_PARAMETER;
    } else {
      memcpy(pIpForwardTable, fetched, fetched_len);
      *pdwSize = fetched_len;
    }
  } else {
    gsize real_len = MAX((gsize)fetched_len, KT_NETWORK_VIEW_TABLE_HEADER);
    gsize needed = real_len + sizeof(MIB_IPFORWARDROW);
    if (needed > G_MAXUINT32) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
    } else if (*pdwSize < needed) {
      *pdwSize = (ULONG)needed;
      rc = ERROR_INSUFFICIENT_BUFFER;
    } else if (pIpForwardTable == NULL) {
      rc = ERROR_INVALID_PARAMETER;
    } else {
      MIB_IPFORWARDROW route;
      memset(&route, 0, sizeof route);
      route.dwForwardDest = 0;
      route.dwForwardMask = 0;
      route.dwForwardNextHop = inet_addr(KT_NETWORK_VIEW_GATEWAY);
      route.dwForwardIfIndex = rows > 0 ? real_rows[0].dwForwardIfIndex : KT_NETWORK_VIEW_ROUTE_IF_INDEX;
      route.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
      route.dwForwardProto = MIB_IPPROTO_NETMGMT;
      route.dwForwardAge = rows > 0 ? real_rows[0].dwForwardAge : KT_NETWORK_VIEW_ROUTE_AGE;
      route.dwForwardMetric1 = rows > 0 ? real_rows[0].dwForwardMetric1 : KT_NETWORK_VIEW_ROUTE_METRIC;

      pIpForwardTable->dwNumEntries = (DWORD)(rows + 1);
      pIpForwardTable->table[0] = route;
      if (fetched_len > KT_NETWORK_VIEW_TABLE_HEADER)
        memcpy(&pIpForwardTable->table[1], fetched + KT_NETWORK_VIEW_TABLE_HEADER,
               fetched_len - KT_NETWORK_VIEW_TABLE_HEADER);
      *pdwSize = (ULONG)needed;
    }
  }
  g_free(fetched);
  return rc;
}

/* ---- Best route -------------------------------------------------------------- */

DWORD kt_network_view_get_best_route(DWORD dwDestAddr, DWORD dwSourceAddr,
                                     PMIB_IPFORWARDROW pBestRoute) noexcept
{
  if (kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
    /* inet_ntoa's text is reused by its next call: keep each one. */
    struct in_addr addr;
    gchar dest[16], source[16];
    addr.s_addr = dwDestAddr;
    g_strlcpy(dest, inet_ntoa(addr), sizeof dest);
    addr.s_addr = dwSourceAddr;
    g_strlcpy(source, inet_ntoa(addr), sizeof source);
    kt_log(NULL, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__, "%s (%s, %s, %x).", "kt_api_GetBestRoute",
           dest, source, kt_network_view_ptr(pBestRoute));
  }

  DWORD rc = kt_rapi_GetBestRoute(dwDestAddr, dwSourceAddr, pBestRoute);
  if (rc == ERROR_SUCCESS)
    return ERROR_SUCCESS;
  if (pBestRoute == NULL)
    return rc; /* nowhere to put the virtual route */

  memset(pBestRoute, 0, sizeof *pBestRoute);
  pBestRoute->dwForwardNextHop = inet_addr(KT_NETWORK_VIEW_GATEWAY);
  pBestRoute->dwForwardIfIndex = KT_NETWORK_VIEW_ROUTE_IF_INDEX;
  pBestRoute->dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  pBestRoute->dwForwardProto = MIB_IPPROTO_NETMGMT;
  pBestRoute->dwForwardAge = KT_NETWORK_VIEW_ROUTE_AGE;
  pBestRoute->dwForwardMetric1 = KT_NETWORK_VIEW_ROUTE_METRIC;
  return ERROR_SUCCESS;
}
