/* sockapi: the real-API table and the interposed entry points. */
#include "stub/sockapi.h"

#include "stub/network-view.h"
#include "stub/resolver-api.h"

#include <cstddef>
#include <cstring>

/* ---- The real-API table ------------------------------------------------- */

KtRapiWSASocketWFn kt_rapi_WSASocketW = WSASocketW;
KtRapiWSASocketAFn kt_rapi_WSASocketA = kt_sockapi_wsasocket_a_to_w;
KtRapiBindFn kt_rapi_bind = bind;
KtRapiConnectFn kt_rapi_connect = connect;
KtRapiListenFn kt_rapi_listen = listen;
KtRapiCloseSocketFn kt_rapi_close_socket = closesocket;
KtRapiGetSockNameFn kt_rapi_getsockname = getsockname;
KtRapiGetPeerNameFn kt_rapi_getpeername = getpeername;
KtRapiGetSockOptFn kt_rapi_getsockopt = getsockopt;
KtRapiSetSockOptFn kt_rapi_setsockopt = setsockopt;
KtRapiSendFn kt_rapi_send = send;
KtRapiRecvFn kt_rapi_recv = recv;
KtRapiSendToFn kt_rapi_sendto = sendto;
KtRapiRecvFromFn kt_rapi_recvfrom = recvfrom;
KtRapiWSAConnectFn kt_rapi_WSAConnect = WSAConnect;
KtRapiWSAAcceptFn kt_rapi_WSAAccept = WSAAccept;
KtRapiWSARecvFn kt_rapi_WSARecv = WSARecv;
KtRapiWSASendFn kt_rapi_WSASend = WSASend;
KtRapiWSARecvFromFn kt_rapi_WSARecvFrom = WSARecvFrom;
KtRapiWSASendToFn kt_rapi_WSASendTo = WSASendTo;
KtRapiWSAGetOverlappedResultFn kt_rapi_WSAGetOverlappedResult = WSAGetOverlappedResult;
KtRapiWSAIoctlFn kt_rapi_WSAIoctl = WSAIoctl;
KtRapiIoctlSocketFn kt_rapi_ioctlsocket = ioctlsocket;
KtRapiWSAAsyncSelectFn kt_rapi_WSAAsyncSelect = WSAAsyncSelect;
KtRapiWSAEventSelectFn kt_rapi_WSAEventSelect = WSAEventSelect;
KtRapiGetHostByNameFn kt_rapi_gethostbyname = gethostbyname;
LPFN_ACCEPTEX kt_rapi_AcceptEx = AcceptEx;
LPFN_GETACCEPTEXSOCKADDRS kt_rapi_GetAcceptExSockaddrs = GetAcceptExSockaddrs;
KtRapiCreateIoCompletionPortFn kt_rapi_CreateIoCompletionPort = CreateIoCompletionPort;
KtRapiGetQueuedCompletionStatusFn kt_rapi_GetQueuedCompletionStatus = GetQueuedCompletionStatus;
KtRapiGetAdaptersInfoFn kt_rapi_GetAdaptersInfo = GetAdaptersInfo;
KtRapiGetIpForwardTableFn kt_rapi_GetIpForwardTable = GetIpForwardTable;
KtRapiGetBestRouteFn kt_rapi_GetBestRoute = GetBestRoute;
/* The system hands these out only on request (ConnectEx through WSAIoctl):
 * the injector fills them. */
LPFN_CONNECTEX kt_rapi_ConnectEx = nullptr;
KtRapiGetAddrInfoAFn kt_rapi_GetAddrInfoA = nullptr;
KtRapiGetAddrInfoWFn kt_rapi_GetAddrInfoW = nullptr;
KtRapiFreeAddrInfoAFn kt_rapi_FreeAddrInfoA = nullptr;
KtRapiFreeAddrInfoWFn kt_rapi_FreeAddrInfoW = nullptr;

#ifdef _WIN32
/* A static initialiser gets the address of the DLL's import thunk (a jump
 * through its import table), not the import itself.  The slots must hold the
 * real functions as the import table has them at load, before an injector
 * can patch that table to point at the entry points; otherwise a slot would
 * lead straight back into its own entry.  This runs at process attach,
 * before DllMain and before anyone can write a slot. */
namespace {
/* mswsock.h and iphlpapi.h declare their functions without dllimport, so
 * even inside a function their names give the thunk: ask the module, which
 * gives what the loader wrote into the import table. */
template <typename Fn> Fn kt_module_function(const wchar_t *module, const char *name)
{
  HMODULE h = GetModuleHandleW(module);
  return h != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(h, name)))
                      : nullptr;
}

struct KtImportDefaults {
  KtImportDefaults() noexcept
  {
    kt_rapi_WSASocketW = WSASocketW;
    kt_rapi_bind = bind;
    kt_rapi_connect = connect;
    kt_rapi_listen = listen;
    kt_rapi_close_socket = closesocket;
    kt_rapi_getsockname = getsockname;
    kt_rapi_getpeername = getpeername;
    kt_rapi_getsockopt = getsockopt;
    kt_rapi_setsockopt = setsockopt;
    kt_rapi_send = send;
    kt_rapi_recv = recv;
    kt_rapi_sendto = sendto;
    kt_rapi_recvfrom = recvfrom;
    kt_rapi_WSAConnect = WSAConnect;
    kt_rapi_WSAAccept = WSAAccept;
    kt_rapi_WSARecv = WSARecv;
    kt_rapi_WSASend = WSASend;
    kt_rapi_WSARecvFrom = WSARecvFrom;
    kt_rapi_WSASendTo = WSASendTo;
    kt_rapi_WSAGetOverlappedResult = WSAGetOverlappedResult;
    kt_rapi_WSAIoctl = WSAIoctl;
    kt_rapi_ioctlsocket = ioctlsocket;
    kt_rapi_WSAAsyncSelect = WSAAsyncSelect;
    kt_rapi_WSAEventSelect = WSAEventSelect;
    kt_rapi_gethostbyname = gethostbyname;
    if (auto fn = kt_module_function<LPFN_ACCEPTEX>(L"mswsock.dll", "AcceptEx"))
      kt_rapi_AcceptEx = fn;
    if (auto fn = kt_module_function<LPFN_GETACCEPTEXSOCKADDRS>(L"mswsock.dll", "GetAcceptExSockaddrs"))
      kt_rapi_GetAcceptExSockaddrs = fn;
    kt_rapi_CreateIoCompletionPort = CreateIoCompletionPort;
    kt_rapi_GetQueuedCompletionStatus = GetQueuedCompletionStatus;
    if (auto fn = kt_module_function<KtRapiGetAdaptersInfoFn>(L"iphlpapi.dll", "GetAdaptersInfo"))
      kt_rapi_GetAdaptersInfo = fn;
    if (auto fn = kt_module_function<KtRapiGetIpForwardTableFn>(L"iphlpapi.dll", "GetIpForwardTable"))
      kt_rapi_GetIpForwardTable = fn;
    if (auto fn = kt_module_function<KtRapiGetBestRouteFn>(L"iphlpapi.dll", "GetBestRoute"))
      kt_rapi_GetBestRoute = fn;
  }
} kt_import_defaults;
} // namespace
#endif

/* ---- The WSASocketA converter -------------------------------------------- */

static_assert(sizeof(WSAPROTOCOL_INFOA) == 372, "narrow protocol record");
static_assert(offsetof(WSAPROTOCOL_INFOA, szProtocol) == 116, "narrow protocol name");
static_assert(offsetof(WSAPROTOCOL_INFOW, szProtocol) == 116, "wide protocol name");
static_assert(sizeof(WSAPROTOCOL_INFOA::szProtocol) == 256, "narrow name field");
static_assert(sizeof(WSAPROTOCOL_INFOW::szProtocol) == 256 * sizeof(WCHAR), "wide name field");

SOCKET WSAAPI kt_sockapi_wsasocket_a_to_w(int af, int type, int protocol,
                                          LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g,
                                          DWORD dwFlags) noexcept
{
  if (lpProtocolInfo == nullptr)
    return kt_rapi_WSASocketW(af, type, protocol, nullptr, g, dwFlags);

  constexpr int name_room = WSAPROTOCOL_LEN + 1; /* 256, in either record */
  WSAPROTOCOL_INFOW wide;
  std::memset(&wide, 0, sizeof wide);
  std::memcpy(&wide, lpProtocolInfo, sizeof *lpProtocolInfo);

  /* Convert the name with its NUL, but never read past the narrow field: a
   * name that fills it keeps its first 255 bytes and is terminated here. */
  const char *name = lpProtocolInfo->szProtocol;
  const void *nul = std::memchr(name, '\0', name_room);
  int src_len = nul != nullptr ? int(static_cast<const char *>(nul) - name) + 1 : name_room - 1;
  int written = MultiByteToWideChar(CP_ACP, 0, name, src_len, wide.szProtocol, name_room);
  if (written <= 0)
    wide.szProtocol[0] = 0; /* unconvertible: an empty name, not stale bytes */
  else if (nul == nullptr)
    wide.szProtocol[written < name_room ? written : name_room - 1] = 0;

  return kt_rapi_WSASocketW(af, type, protocol, &wide, g, dwFlags);
}

/* ---- The interposed entry points ------------------------------------------
 * Each one first looks its socket up in the socket registry; a socket that is
 * not managed there goes to the pass-through slot.  The registry arrives
 * with the managed paths; until then every call is a pass-through. */

SOCKET WSAAPI kt_api_WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                GROUP g, DWORD dwFlags) noexcept
{
  return kt_rapi_WSASocketW(af, type, protocol, lpProtocolInfo, g, dwFlags);
}

int WSAAPI kt_api_close_socket(SOCKET s) noexcept
{
  return kt_rapi_close_socket(s);
}

int WSAAPI kt_api_bind(SOCKET s, const struct sockaddr *name, int namelen) noexcept
{
  return kt_rapi_bind(s, name, namelen);
}

int WSAAPI kt_api_listen(SOCKET s, int backlog) noexcept
{
  return kt_rapi_listen(s, backlog);
}

int WSAAPI kt_api_getsockname(SOCKET s, struct sockaddr *name, int *namelen) noexcept
{
  return kt_rapi_getsockname(s, name, namelen);
}

int WSAAPI kt_api_getpeername(SOCKET s, struct sockaddr *name, int *namelen) noexcept
{
  return kt_rapi_getpeername(s, name, namelen);
}

int WSAAPI kt_api_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) noexcept
{
  return kt_rapi_getsockopt(s, level, optname, optval, optlen);
}

int WSAAPI kt_api_setsockopt(SOCKET s, int level, int optname, const char *optval,
                             int optlen) noexcept
{
  return kt_rapi_setsockopt(s, level, optname, optval, optlen);
}

/* connect shares WSAConnect's path, so an unmanaged connect arrives at the
 * WSAConnect slot with no caller or callee data and no quality of service. */
int WSAAPI kt_api_connect(SOCKET s, const struct sockaddr *name, int namelen) noexcept
{
  return kt_rapi_WSAConnect(s, name, namelen, nullptr, nullptr, nullptr, nullptr);
}

int WSAAPI kt_api_WSAConnect(SOCKET s, const struct sockaddr *name, int namelen,
                             LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS,
                             LPQOS lpGQOS) noexcept
{
  return kt_rapi_WSAConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS);
}

BOOL WSAAPI kt_api_ConnectEx(SOCKET s, const struct sockaddr *name, int namelen,
                             PVOID lpSendBuffer, DWORD dwSendDataLength, LPDWORD lpdwBytesSent,
                             LPOVERLAPPED lpOverlapped) noexcept
{
  return kt_rapi_ConnectEx(s, name, namelen, lpSendBuffer, dwSendDataLength, lpdwBytesSent,
                           lpOverlapped);
}

SOCKET WSAAPI kt_api_WSAAccept(SOCKET s, struct sockaddr *addr, LPINT addrlen,
                               LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData) noexcept
{
  return kt_rapi_WSAAccept(s, addr, addrlen, lpfnCondition, dwCallbackData);
}

BOOL WSAAPI kt_api_AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                            DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                            DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
                            LPOVERLAPPED lpOverlapped) noexcept
{
  return kt_rapi_AcceptEx(sListenSocket, sAcceptSocket, lpOutputBuffer, dwReceiveDataLength,
                          dwLocalAddressLength, dwRemoteAddressLength, lpdwBytesReceived,
                          lpOverlapped);
}

void WSAAPI kt_api_GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                                        DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength,
                                        struct sockaddr **LocalSockaddr, LPINT LocalSockaddrLength,
                                        struct sockaddr **RemoteSockaddr,
                                        LPINT RemoteSockaddrLength) noexcept
{
  kt_rapi_GetAcceptExSockaddrs(lpOutputBuffer, dwReceiveDataLength, dwLocalAddressLength,
                               dwRemoteAddressLength, LocalSockaddr, LocalSockaddrLength,
                               RemoteSockaddr, RemoteSockaddrLength);
}

int WSAAPI kt_api_send(SOCKET s, const char *buf, int len, int flags) noexcept
{
  return kt_rapi_send(s, buf, len, flags);
}

int WSAAPI kt_api_recv(SOCKET s, char *buf, int len, int flags) noexcept
{
  return kt_rapi_recv(s, buf, len, flags);
}

int WSAAPI kt_api_WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                          LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                          LPWSAOVERLAPPED lpOverlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  return kt_rapi_WSARecv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped,
                         lpCompletionRoutine);
}

int WSAAPI kt_api_WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                          LPDWORD lpNumberOfBytesSent, DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  return kt_rapi_WSASend(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpOverlapped,
                         lpCompletionRoutine);
}

int WSAAPI kt_api_WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                              LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                              struct sockaddr *lpFrom, LPINT lpFromlen,
                              LPWSAOVERLAPPED lpOverlapped,
                              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  return kt_rapi_WSARecvFrom(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpFrom,
                             lpFromlen, lpOverlapped, lpCompletionRoutine);
}

int WSAAPI kt_api_WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                            LPDWORD lpNumberOfBytesSent, DWORD dwFlags, const struct sockaddr *lpTo,
                            int iTolen, LPWSAOVERLAPPED lpOverlapped,
                            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  return kt_rapi_WSASendTo(s, lpBuffers, dwBufferCount, lpNumberOfBytesSent, dwFlags, lpTo, iTolen,
                           lpOverlapped, lpCompletionRoutine);
}

/* Always a pure pass-through: the library adds nothing to completion ports. */
HANDLE WINAPI kt_api_CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                                            ULONG_PTR CompletionKey,
                                            DWORD NumberOfConcurrentThreads) noexcept
{
  return kt_rapi_CreateIoCompletionPort(FileHandle, ExistingCompletionPort, CompletionKey,
                                        NumberOfConcurrentThreads);
}

BOOL WINAPI kt_api_GetQueuedCompletionStatus(HANDLE CompletionPort,
                                             LPDWORD lpNumberOfBytesTransferred,
                                             PULONG_PTR lpCompletionKey,
                                             LPOVERLAPPED *lpOverlapped,
                                             DWORD dwMilliseconds) noexcept
{
  return kt_rapi_GetQueuedCompletionStatus(CompletionPort, lpNumberOfBytesTransferred,
                                           lpCompletionKey, lpOverlapped, dwMilliseconds);
}

BOOL WSAAPI kt_api_WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped,
                                          LPDWORD lpcbTransfer, BOOL fWait,
                                          LPDWORD lpdwFlags) noexcept
{
  return kt_rapi_WSAGetOverlappedResult(s, lpOverlapped, lpcbTransfer, fWait, lpdwFlags);
}

int WSAAPI kt_api_WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer, DWORD cbInBuffer,
                           LPVOID lpvOutBuffer, DWORD cbOutBuffer, LPDWORD lpcbBytesReturned,
                           LPWSAOVERLAPPED lpOverlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  return kt_rapi_WSAIoctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer,
                          lpcbBytesReturned, lpOverlapped, lpCompletionRoutine);
}

int WSAAPI kt_api_ioctlsocket(SOCKET s, LONG cmd, u_long *argp) noexcept
{
  return kt_rapi_ioctlsocket(s, cmd, argp);
}

int WSAAPI kt_api_WSAAsyncSelect(SOCKET s, HWND hWnd, u_int wMsg, LONG lEvent) noexcept
{
  return kt_rapi_WSAAsyncSelect(s, hWnd, wMsg, lEvent);
}

int WSAAPI kt_api_WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents) noexcept
{
  return kt_rapi_WSAEventSelect(s, hEventObject, lNetworkEvents);
}

/* The resolver entries: the library's resolver or the system's
 * (resolver-api.h). */

INT WSAAPI kt_api_GetAddrInfoA(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                               PADDRINFOA *ppResult) noexcept
{
  return kt_resolver_api_getaddrinfo_a(pNodeName, pServiceName, pHints, ppResult);
}

INT WSAAPI kt_api_GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                               PADDRINFOW *ppResult) noexcept
{
  return kt_resolver_api_getaddrinfo_w(pNodeName, pServiceName, pHints, ppResult);
}

void WSAAPI kt_api_FreeAddrInfoA(PADDRINFOA pAddrInfo) noexcept
{
  kt_resolver_api_freeaddrinfo_a(pAddrInfo);
}

void WSAAPI kt_api_FreeAddrInfoW(PADDRINFOW pAddrInfo) noexcept
{
  kt_resolver_api_freeaddrinfo_w(pAddrInfo);
}

struct hostent *WSAAPI kt_api_gethostbyname(const char *name) noexcept
{
  return kt_resolver_api_gethostbyname(name);
}

/* The network-view entries: the view with the virtual network (network-view.h). */

ULONG WINAPI kt_api_GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer) noexcept
{
  return kt_network_view_get_adapters_info(AdapterInfo, SizePointer);
}

DWORD WINAPI kt_api_GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize,
                                      BOOL bOrder) noexcept
{
  return kt_network_view_get_ip_forward_table(pIpForwardTable, pdwSize, bOrder);
}

DWORD WINAPI kt_api_GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr,
                                 PMIB_IPFORWARDROW pBestRoute) noexcept
{
  return kt_network_view_get_best_route(dwDestAddr, dwSourceAddr, pBestRoute);
}
