/* network-view: the adapters, forwarding table and best route that the
 * application sees.  The entry points kt_api_GetAdaptersInfo,
 * kt_api_GetIpForwardTable and kt_api_GetBestRoute call these.
 *
 * The system's answer (through the kt_rapi_ slots) is passed on when it
 * already holds a configured adapter (first address and first gateway both
 * set), a default route, or a best route.  Otherwise one virtual network is
 * shown: the adapter "Kest" (10.1.1.2/24, gateway 10.1.1.1) behind the
 * system's adapters, a default route through 10.1.1.1 as the first row, and
 * a best route through 10.1.1.1.  Records are returned in the caller's
 * buffer with the system's layout; the links inside a copied adapter list
 * are relocated into the caller's buffer.  Sizes follow the system's
 * two-call protocol (111 for adapters, 122 for the table, with the exact
 * size stored); a null size pointer, or a null buffer with a large enough
 * size, gets ERROR_INVALID_PARAMETER.  The system's "no data" answer counts
 * as an empty list or table.
 *
 * No state is kept between calls: each call fetches the system's answer
 * into its own buffer and frees it before returning.  Any thread may call.
 * None of them talks to the agent. */
#ifndef KT_STUB_NETWORK_VIEW_H
#define KT_STUB_NETWORK_VIEW_H

#include "stub/sockapi.h"

DWORD kt_network_view_get_adapters_info(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) noexcept;
DWORD kt_network_view_get_ip_forward_table(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize,
                                           BOOL bOrder) noexcept;
/* Never fails towards the caller unless pBestRoute is null (the system's
 * error is returned then). */
DWORD kt_network_view_get_best_route(DWORD dwDestAddr, DWORD dwSourceAddr,
                                     PMIB_IPFORWARDROW pBestRoute) noexcept;

#endif /* KT_STUB_NETWORK_VIEW_H */
