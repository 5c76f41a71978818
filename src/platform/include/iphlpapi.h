/* The IP Helper surface of the platform layer: adapters, the IPv4
 * forwarding table and the best route, in the Windows field order.
 *
 * Records use this platform's natural layout (pointers and time_t at their
 * native size): IP_ADAPTER_INFO is 640 bytes with 32-bit pointers and 704
 * with 64-bit ones; MIB_IPFORWARDROW is 56 bytes everywhere.  Code sizes
 * buffers with sizeof, never with a literal.
 *
 * On Linux the answers describe the calling thread's network namespace:
 * - GetAdaptersInfo lists every administratively up link except loopback and
 *   IP-in-IP style tunnels, by ifindex: name (also the description),
 *   hardware address, type (6 Ethernet, 71 wireless, 23 PPP, 1 other), its
 *   IPv4 addresses as dotted text ("0.0.0.0" when it has none) and the
 *   gateways of its default routes (mask "255.255.255.255"; "0.0.0.0" when
 *   none).  Extra addresses and gateways are IP_ADDR_STRING records in the
 *   same buffer, behind the adapter array.
 * - GetIpForwardTable lists the main routing table's IPv4 unicast routes:
 *   type 3 (direct, next hop 0) or 4 (indirect), protocol 3, age 0, metric 1
 *   the kernel's route priority, metrics 2 to 5 unused (-1).
 * - GetBestRoute picks, among the main table's routes and this host's own
 *   addresses, the longest prefix, then the lowest metric, then the source
 *   address's interface; ERROR_NETWORK_UNREACHABLE when nothing matches.
 * Sizes follow the two-call protocol: a size smaller than needed gets the
 * exact size and ERROR_BUFFER_OVERFLOW / ERROR_INSUFFICIENT_BUFFER; the size
 * is left alone on success.  A null size (or route) pointer, or a null
 * buffer with a large enough size, is ERROR_INVALID_PARAMETER; no adapter or
 * no route is ERROR_NO_DATA.  Every call takes a fresh snapshot and keeps no
 * state; any thread may call. */
#ifndef KT_PLATFORM_IPHLPAPI_H
#define KT_PLATFORM_IPHLPAPI_H

#include <time.h>

#include "windef.h"
#include "winerror.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MAX_HOSTNAME_LEN 128
#define MAX_DOMAIN_NAME_LEN 128
#define MAX_SCOPE_ID_LEN 256
#define DEFAULT_MINIMUM_ENTITIES 32

#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_TOKENRING 9
#define MIB_IF_TYPE_FDDI 15
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24
#define MIB_IF_TYPE_SLIP 28
#define IF_TYPE_IEEE80211 71

#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31
#endif
#ifndef ERROR_NETWORK_UNREACHABLE
#define ERROR_NETWORK_UNREACHABLE 1231
#endif

/* dwForwardType and dwForwardProto values. */
#define MIB_IPROUTE_TYPE_OTHER 1
#define MIB_IPROUTE_TYPE_INVALID 2
#define MIB_IPROUTE_TYPE_DIRECT 3
#define MIB_IPROUTE_TYPE_INDIRECT 4
#define MIB_IPPROTO_OTHER 1
#define MIB_IPPROTO_LOCAL 2
#define MIB_IPPROTO_NETMGMT 3

#ifndef ANY_SIZE
#define ANY_SIZE 1
#endif

typedef struct {
  char String[4 * 4];
} IP_ADDRESS_STRING, *PIP_ADDRESS_STRING, IP_MASK_STRING, *PIP_MASK_STRING;

typedef struct _IP_ADDR_STRING {
  struct _IP_ADDR_STRING *Next;
  IP_ADDRESS_STRING IpAddress;
  IP_MASK_STRING IpMask;
  DWORD Context;
} IP_ADDR_STRING, *PIP_ADDR_STRING;

typedef struct _IP_ADAPTER_INFO {
  struct _IP_ADAPTER_INFO *Next;
  DWORD ComboIndex;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  PIP_ADDR_STRING CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  time_t LeaseObtained;
  time_t LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;

typedef struct _MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
} MIB_IPFORWARDROW, *PMIB_IPFORWARDROW;

typedef struct _MIB_IPFORWARDTABLE {
  DWORD dwNumEntries;
  MIB_IPFORWARDROW table[ANY_SIZE];
} MIB_IPFORWARDTABLE, *PMIB_IPFORWARDTABLE;

#ifdef __cplusplus
static_assert(sizeof(IP_ADDR_STRING) == (sizeof(void *) == 4 ? 40 : 48), "IP_ADDR_STRING layout");
static_assert(offsetof(IP_ADAPTER_INFO, AdapterName) == sizeof(void *) + 4, "IP_ADAPTER_INFO layout");
static_assert(sizeof(void *) != 8 || sizeof(IP_ADAPTER_INFO) == 704, "IP_ADAPTER_INFO layout (64-bit)");
static_assert(sizeof(void *) != 4 || sizeof(time_t) != 4 || sizeof(IP_ADAPTER_INFO) == 640,
              "IP_ADAPTER_INFO layout (32-bit)");
static_assert(sizeof(MIB_IPFORWARDROW) == 56, "MIB_IPFORWARDROW layout");
static_assert(offsetof(MIB_IPFORWARDROW, dwForwardMetric1) == 36, "MIB_IPFORWARDROW layout");
static_assert(offsetof(MIB_IPFORWARDTABLE, table) == 4, "MIB_IPFORWARDTABLE layout");
#endif

KT_EXTERN_C_BEGIN

KT_PLATFORM_API DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer);
KT_PLATFORM_API DWORD WINAPI GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder);
KT_PLATFORM_API DWORD WINAPI GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute);

KT_EXTERN_C_END

#endif /* KT_PLATFORM_IPHLPAPI_H */
