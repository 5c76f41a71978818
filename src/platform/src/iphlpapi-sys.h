/* Internal: IP Helper's kernel side.  It reads the network namespace's links,
 * IPv4 addresses and IPv4 routes over a route-netlink socket (made with raw
 * system calls, so that no hook of the C library's socket functions is ever
 * re-entered) and answers in neutral records and Windows error codes, so that
 * the Windows side (iphlpapi.cpp) never sees a POSIX header.
 *
 * Every function takes a fresh snapshot, keeps no state and may be called
 * from any thread. */
#ifndef KT_PLATFORM_IPHLPAPI_SYS_H
#define KT_PLATFORM_IPHLPAPI_SYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt::iphlpapi_sys {

/* A link's kind, as far as IP Helper cares. */
enum class LinkKind { kEthernet, kWireless, kPpp, kLoopback, kTunnel, kOther };

struct Link {
  uint32_t index = 0;  // the kernel's ifindex
  std::string name;
  LinkKind kind = LinkKind::kOther;
  bool up = false;  // administratively up
  uint8_t hw_addr[8] = {};
  size_t hw_len = 0;  // at most 8
};

/* One IPv4 address of a link; addresses of a link keep the kernel's order
 * (primary first). */
struct Address {
  uint32_t index = 0;
  uint32_t addr_be = 0;  // network order
  uint8_t prefix_len = 0;
};

/* One IPv4 unicast route (one row per next hop of a multipath route). */
struct Route {
  uint32_t dest_be = 0;  // network order, host bits cleared
  uint8_t prefix_len = 0;
  uint32_t gateway_be = 0;  // 0: directly attached
  uint32_t index = 0;       // outgoing ifindex
  uint32_t metric = 0;      // the kernel's priority
  bool local = false;       // from the local table (an address of this host)
};

/* Results: 0 or a Windows error code (the Windows side pins the values). */
constexpr uint32_t kOk = 0;
constexpr uint32_t kErrorNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kErrorGenFailure = 31;      // ERROR_GEN_FAILURE
constexpr uint32_t kErrorNotSupported = 50;    // ERROR_NOT_SUPPORTED: no route netlink here

/* Each returns one of the results above and leaves the output empty on
 * failure.  Throws std::bad_alloc. */
uint32_t read_links(std::vector<Link> *links);
uint32_t read_addresses(std::vector<Address> *addresses);
/* The main table's unicast routes; with_local adds the local table's host
 * routes (this host's own addresses, the loopback network). */
uint32_t read_routes(bool with_local, std::vector<Route> *routes);

}  // namespace kt::iphlpapi_sys

#endif  // KT_PLATFORM_IPHLPAPI_SYS_H
