/* IP Helper: this namespace's adapters, IPv4 forwarding table and best route
 * in the Windows records and with Windows' size and error rules.  The kernel
 * is read by iphlpapi-sys.cpp; this side only shapes the answers. */
#include <iphlpapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "iphlpapi-sys.h"

namespace sys = kt::iphlpapi_sys;

// The kernel side's results are returned unchanged as this file's DWORD results (see the read_*
// calls below), so each one must equal its Windows code.
static_assert(sys::kOk == ERROR_SUCCESS && sys::kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY &&
                  sys::kErrorGenFailure == ERROR_GEN_FAILURE && sys::kErrorNotSupported == ERROR_NOT_SUPPORTED,
              "kernel-side results are Windows codes");

namespace {

/* Unused metrics read -1, as Windows fills them. */
constexpr DWORD kMetricUnused = 0xFFFFFFFFu;

uint32_t host_of(uint32_t be) {
  uint8_t b[4];
  std::memcpy(b, &be, sizeof b);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Inverse of host_of: 0xC0A80102 is stored as bytes C0 A8 01 02.
uint32_t be_of(uint32_t host) {
  uint8_t b[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
  uint32_t be;
  std::memcpy(&be, b, sizeof be);
  return be;
}

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined; prefix 24 gives
// ~0u << 8 = 0xFFFFFF00, stored as FF FF FF 00.
uint32_t mask_be_of(uint8_t prefix_len) {
  return be_of(prefix_len == 0 ? 0u : prefix_len >= 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix_len));
}

void set_dotted(char (&text)[16], uint32_t be) {
  uint32_t h = host_of(be);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (unsigned)(h >> 24), (unsigned)(h >> 16 & 0xFF),
                (unsigned)(h >> 8 & 0xFF), (unsigned)(h & 0xFF));
}

void set_addr_string(IP_ADDR_STRING *s, uint32_t addr_be, uint32_t mask_be) {
  set_dotted(s->IpAddress.String, addr_be);
  set_dotted(s->IpMask.String, mask_be);
}

/* One adapter to report, with what goes into its two lists. */
struct AdapterPlan {
  // Points into get_adapters_info's links vector, so a plan is valid only inside that call.
  const sys::Link *link;
  std::vector<const sys::Address *> addresses;
  // The order comes from the stable sort of the routes by metric before the plans are built.
  std::vector<uint32_t> gateways_be;  // by ascending route metric
};

UINT adapter_type(sys::LinkKind kind) {
  switch (kind) {
    case sys::LinkKind::kEthernet: return MIB_IF_TYPE_ETHERNET;
    case sys::LinkKind::kWireless: return IF_TYPE_IEEE80211;
    case sys::LinkKind::kPpp: return MIB_IF_TYPE_PPP;
    default: return MIB_IF_TYPE_OTHER;
  }
}

/* Fills `count` list records: the first in place, the others from *spare on,
 * linked in order. */
template <typename Fill>
void fill_list(IP_ADDR_STRING *first, size_t count, IP_ADDR_STRING **spare, Fill &&fill) {
  // The first record is embedded in the adapter; each later one is taken from *spare, which is
  // advanced, so across all calls exactly the counted extra records are used.
  IP_ADDR_STRING *node = first;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      node->Next = *spare;
      node = (*spare)++;
    }
    fill(node, i);
  }
}

// Follows the Windows size protocol: when *size is too small, the needed size is stored and
// ERROR_BUFFER_OVERFLOW returned.
DWORD get_adapters_info(PIP_ADAPTER_INFO out, PULONG size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;

  std::vector<sys::Link> links;
  std::vector<sys::Address> addresses;
  std::vector<sys::Route> routes;
  // The first failing read ends the call with that read's code, before *size is touched.
  if (DWORD rc = sys::read_links(&links)) return rc;
  if (DWORD rc = sys::read_addresses(&addresses)) return rc;
  if (DWORD rc = sys::read_routes(false, &routes)) return rc;
  // Stable, so routes with equal metrics keep the kernel's order.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const sys::Route &a, const sys::Route &b) { return a.metric < b.metric; });

  std::vector<AdapterPlan> plans;
  for (const sys::Link &link : links) {
    // Down links, loopback and tunnels are not reported as adapters.
    if (!link.up || link.kind == sys::LinkKind::kLoopback || link.kind == sys::LinkKind::kTunnel) continue;
    AdapterPlan plan{&link, {}, {}};
    for (const sys::Address &a : addresses)
      if (a.index == link.index) plan.addresses.push_back(&a);
    for (const sys::Route &r : routes)
      if (r.index == link.index && r.prefix_len == 0 && r.gateway_be != 0) plan.gateways_be.push_back(r.gateway_be);
    plans.push_back(std::move(plan));
  }
  // Returned before the size check, so *size is left as it was.
  if (plans.empty()) return ERROR_NO_DATA;
  std::stable_sort(plans.begin(), plans.end(),
                   [](const AdapterPlan &a, const AdapterPlan &b) { return a.link->index < b.link->index; });

  // Each list's first record lives inside IP_ADAPTER_INFO; only the rest need room. An adapter
  // with 3 addresses and 2 gateways adds 2 + 1 = 3.
  size_t extras = 0;
  for (const AdapterPlan &p : plans) {
    if (p.addresses.size() > 1) extras += p.addresses.size() - 1;
    if (p.gateways_be.size() > 1) extras += p.gateways_be.size() - 1;
  }
  // Layout is all adapters, then the spare records: 2 adapters and 3 extras need 2 *
  // sizeof(IP_ADAPTER_INFO) + 3 * sizeof(IP_ADDR_STRING).
  size_t needed = plans.size() * sizeof(IP_ADAPTER_INFO) + extras * sizeof(IP_ADDR_STRING);
  // A size above 32 bits could not be reported through the ULONG.
  if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  if (*size < needed) {
    *size = (ULONG)needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  // Checked after the size test, so a null buffer with *size 0 still learns the needed size.
  if (out == nullptr) return ERROR_INVALID_PARAMETER;

  // Zeroing leaves each list's last Next null and every unset field zero.
  std::memset(out, 0, needed);
  // The spare records start just past the last adapter.
  IP_ADDR_STRING *spare = reinterpret_cast<IP_ADDR_STRING *>(out + plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    const AdapterPlan &p = plans[i];
    IP_ADAPTER_INFO *a = &out[i];
    a->Next = i + 1 < plans.size() ? &out[i + 1] : nullptr;
    a->ComboIndex = p.link->index;
    // snprintf truncates a name longer than the field; the description repeats the name.
    std::snprintf(a->AdapterName, sizeof a->AdapterName, "%s", p.link->name.c_str());
    std::snprintf(a->Description, sizeof a->Description, "%s", p.link->name.c_str());
    a->AddressLength = (UINT)p.link->hw_len;
    std::memcpy(a->Address, p.link->hw_addr, p.link->hw_len);
    a->Index = p.link->index;
    a->Type = adapter_type(p.link->kind);
    a->DhcpEnabled = 0;
    if (p.addresses.empty())
      set_addr_string(&a->IpAddressList, 0, 0);
    else
      fill_list(&a->IpAddressList, p.addresses.size(), &spare, [&](IP_ADDR_STRING *s, size_t k) {
        set_addr_string(s, p.addresses[k]->addr_be, mask_be_of(p.addresses[k]->prefix_len));
      });
    if (p.gateways_be.empty())
      set_addr_string(&a->GatewayList, 0, 0);
    else
      fill_list(&a->GatewayList, p.gateways_be.size(), &spare, [&](IP_ADDR_STRING *s, size_t k) {
        // Gateways are reported with an all-ones mask.
        set_addr_string(s, p.gateways_be[k], 0xFFFFFFFFu);
      });
  }
  return ERROR_SUCCESS;
}

// The row is zeroed first, so policy, age and the other unset fields read 0.
MIB_IPFORWARDROW row_of(const sys::Route &r) {
  MIB_IPFORWARDROW row;
  std::memset(&row, 0, sizeof row);
  row.dwForwardDest = r.dest_be;
  row.dwForwardMask = mask_be_of(r.prefix_len);
  row.dwForwardNextHop = r.gateway_be;
  row.dwForwardIfIndex = r.index;
  row.dwForwardType = r.gateway_be != 0 ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = r.metric;
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = kMetricUnused;
  return row;
}

DWORD get_ip_forward_table(PMIB_IPFORWARDTABLE out, PULONG size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<sys::Route> routes;
  if (DWORD rc = sys::read_routes(false, &routes)) return rc;
  // An empty table ends the call before the size check.
  if (routes.empty()) return ERROR_NO_DATA;

  std::vector<MIB_IPFORWARDROW> rows;
  rows.reserve(routes.size());
  for (const sys::Route &r : routes) rows.push_back(row_of(r));
  if (order) {
    // Destination, protocol, policy, next hop, as Windows sorts.
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPFORWARDROW &a, const MIB_IPFORWARDROW &b) {
      if (a.dwForwardDest != b.dwForwardDest) return host_of(a.dwForwardDest) < host_of(b.dwForwardDest);
      if (a.dwForwardProto != b.dwForwardProto) return a.dwForwardProto < b.dwForwardProto;
      if (a.dwForwardPolicy != b.dwForwardPolicy) return a.dwForwardPolicy < b.dwForwardPolicy;
      return host_of(a.dwForwardNextHop) < host_of(b.dwForwardNextHop);
    });
  }

  // The header up to the table array, then one row per route.
  size_t needed = offsetof(MIB_IPFORWARDTABLE, table) + rows.size() * sizeof(MIB_IPFORWARDROW);
  if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  if (*size < needed) {
    *size = (ULONG)needed;
    // This call answers ERROR_INSUFFICIENT_BUFFER where get_adapters_info answers
    // ERROR_BUFFER_OVERFLOW.
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  out->dwNumEntries = (DWORD)rows.size();
  std::memcpy(out->table, rows.data(), rows.size() * sizeof(MIB_IPFORWARDROW));
  return ERROR_SUCCESS;
}

DWORD get_best_route(DWORD dest_be, DWORD source_be, PMIB_IPFORWARDROW out) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  std::vector<sys::Route> routes;
  // The local table is included so that a destination that is one of this host's addresses matches
  // its host route.
  if (DWORD rc = sys::read_routes(true, &routes)) return rc;

  // The source address only breaks ties: it names the interface to prefer.
  bool have_source_if = false;
  uint32_t source_if = 0;
  // A source of 0, or one that matches none of the host's addresses, sets no preferred interface.
  if (source_be != 0) {
    std::vector<sys::Address> addresses;
    if (DWORD rc = sys::read_addresses(&addresses)) return rc;
    for (const sys::Address &a : addresses)
      if (a.addr_be == source_be) {
        have_source_if = true;
        source_if = a.index;
        break;
      }
  }

  const sys::Route *best = nullptr;
  for (const sys::Route &r : routes) {
    if ((dest_be & mask_be_of(r.prefix_len)) != r.dest_be) continue;
    // The longest prefix wins; the metric is compared only between equal prefixes.
    if (best == nullptr || r.prefix_len > best->prefix_len) {
      best = &r;
    } else if (r.prefix_len == best->prefix_len) {
      // With equal metrics, a route on the source's interface replaces the best only if the best
      // is not already on it, so the first such route is kept.
      if (r.metric < best->metric)
        best = &r;
      else if (r.metric == best->metric && have_source_if && best->index != source_if && r.index == source_if)
        best = &r;
    }
  }
  // Reached when no route matches, not even a default route.
  if (best == nullptr) return ERROR_NETWORK_UNREACHABLE;
  *out = row_of(*best);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

// Each export turns std::bad_alloc into ERROR_NOT_ENOUGH_MEMORY, so no exception leaves the C
// entry points.
KT_PLATFORM_API DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer) {
  try {
    return get_adapters_info(AdapterInfo, SizePointer);
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

KT_PLATFORM_API DWORD WINAPI GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) {
  try {
    return get_ip_forward_table(pIpForwardTable, pdwSize, bOrder);
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

KT_PLATFORM_API DWORD WINAPI GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute) {
  try {
    return get_best_route(dwDestAddr, dwSourceAddr, pBestRoute);
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

}  // extern "C"
