/* The library's export list, as X-macros: one X(name) per exported symbol.
 * Tests walk it to check the dynamic symbol table and to reach every slot and
 * entry point by name. */
#ifndef KT_TEST_SUPPORT_KT_EXPORTS_H
#define KT_TEST_SUPPORT_KT_EXPORTS_H

/* The real-API table: 38 slots (the last five have no default). */
#define KT_RAPI_SLOTS(X)                                                                       \
  X(kt_rapi_WSASocketW) X(kt_rapi_WSASocketA) X(kt_rapi_bind) X(kt_rapi_connect)               \
  X(kt_rapi_listen) X(kt_rapi_close_socket) X(kt_rapi_getsockname) X(kt_rapi_getpeername)      \
  X(kt_rapi_getsockopt) X(kt_rapi_setsockopt) X(kt_rapi_send) X(kt_rapi_recv)                  \
  X(kt_rapi_sendto) X(kt_rapi_recvfrom) X(kt_rapi_WSAConnect) X(kt_rapi_WSAAccept)             \
  X(kt_rapi_WSARecv) X(kt_rapi_WSASend) X(kt_rapi_WSARecvFrom) X(kt_rapi_WSASendTo)            \
  X(kt_rapi_WSAGetOverlappedResult) X(kt_rapi_WSAIoctl) X(kt_rapi_ioctlsocket)                 \
  X(kt_rapi_WSAAsyncSelect) X(kt_rapi_WSAEventSelect) X(kt_rapi_gethostbyname)                 \
  X(kt_rapi_AcceptEx) X(kt_rapi_GetAcceptExSockaddrs) X(kt_rapi_CreateIoCompletionPort)        \
  X(kt_rapi_GetQueuedCompletionStatus) X(kt_rapi_GetAdaptersInfo)                              \
  X(kt_rapi_GetIpForwardTable) X(kt_rapi_GetBestRoute) X(kt_rapi_ConnectEx)                    \
  X(kt_rapi_GetAddrInfoA) X(kt_rapi_GetAddrInfoW) X(kt_rapi_FreeAddrInfoA)                     \
  X(kt_rapi_FreeAddrInfoW)

/* The interposed entry points: 37. */
#define KT_API_ENTRIES(X)                                                                      \
  X(kt_api_WSASocketW) X(kt_api_close_socket) X(kt_api_bind) X(kt_api_listen)                  \
  X(kt_api_getsockname) X(kt_api_getpeername) X(kt_api_getsockopt) X(kt_api_setsockopt)        \
  X(kt_api_connect) X(kt_api_WSAConnect) X(kt_api_ConnectEx) X(kt_api_WSAAccept)               \
  X(kt_api_AcceptEx) X(kt_api_GetAcceptExSockaddrs) X(kt_api_send) X(kt_api_recv)              \
  X(kt_api_sendto) X(kt_api_recvfrom) X(kt_api_WSARecv) X(kt_api_WSASend)                      \
  X(kt_api_WSARecvFrom) X(kt_api_WSASendTo) X(kt_api_CreateIoCompletionPort)                   \
  X(kt_api_GetQueuedCompletionStatus) X(kt_api_WSAGetOverlappedResult) X(kt_api_WSAIoctl)      \
  X(kt_api_ioctlsocket) X(kt_api_WSAAsyncSelect) X(kt_api_WSAEventSelect)                      \
  X(kt_api_GetAddrInfoA) X(kt_api_GetAddrInfoW) X(kt_api_FreeAddrInfoA)                        \
  X(kt_api_FreeAddrInfoW) X(kt_api_gethostbyname) X(kt_api_GetAdaptersInfo)                    \
  X(kt_api_GetIpForwardTable) X(kt_api_GetBestRoute)

/* Start/stop and the resolver. */
#define KT_OTHER_EXPORTS(X)                                                                    \
  X(kt_stub_init) X(kt_stub_fini) X(kt_log_init) X(kt_log_fini) X(kt_dns_query_conf_load)     \
  X(kt_dns_query_has_server) X(kt_getaddrinfo_ipv6) X(kt_freeaddrinfo_ipv6)                    \
  X(kt_GetAddrInfoW_ipv6) X(kt_FreeAddrInfoW_ipv6) X(kt_gethostbyname_ipv6)

#endif /* KT_TEST_SUPPORT_KT_EXPORTS_H */
