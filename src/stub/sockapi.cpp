/* sockapi: the real-API table and the interposed entry points. */
#include "stub/sockapi.h"

#include "common/control-message-stub.h"
#include "common/log.h"
#include "stub/ccb.h"
#include "stub/network-view.h"
#include "stub/resolver-api.h"
#include "stub/sockapi-dgram.h"
#include "stub/stub-util.h"

#include <cstddef>
#include <cstring>

/* ---- The real-API table ------------------------------------------------- */

KtRapiWSASocketWFn kt_rapi_WSASocketW = WSASocketW;
// The narrow slot starts at the converter below, not at the system's WSASocketA. The converter
// builds a wide protocol record and calls whatever kt_rapi_WSASocketW holds at that moment, so a
// narrow socket always ends in the wide slot.
KtRapiWSASocketAFn kt_rapi_WSASocketA = kt_sockapi_wsasocket_a_to_w;
// Each slot starts with the system function of the same name. On Windows the KtImportDefaults
// constructor below assigns them again at process attach. The entry points in this file reach the
// socket, completion-port and IP-helper functions through these slots.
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
// These four start with the names' static addresses. On Windows they are replaced only when the
// module lookup below finds the export.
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
// The resolver API hands its system-bound calls to these four slots (resolver-api.h).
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
  // GetModuleHandleW loads nothing. If mswsock.dll or iphlpapi.dll is not already in the process,
  // h is null and the caller keeps the slot's static value. A name the module does not export also
  // gives null from GetProcAddress.
  HMODULE h = GetModuleHandleW(module);
  return h != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(h, name)))
                      : nullptr;
}

// It is defined after every slot in this translation unit, so its constructor runs after their
// initialisers and its values are the ones that remain. It assigns the same names from inside a
// function body, where the import-table rule in the comment above applies.
struct KtImportDefaults {
  KtImportDefaults() noexcept
  {
    // kt_rapi_WSASocketA is not assigned here. It keeps the converter, which reads
    // kt_rapi_WSASocketW on each call and so follows this assignment. kt_rapi_ConnectEx and the
    // resolver slots are not touched either.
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
    // Only a non-null lookup result replaces the slot. When the module is not loaded or lacks the
    // export, the static value from the table stays.
    if (auto fn = kt_module_function<LPFN_ACCEPTEX>(L"mswsock.dll", "AcceptEx"))
      kt_rapi_AcceptEx = fn;
    if (auto fn = kt_module_function<LPFN_GETACCEPTEXSOCKADDRS>(L"mswsock.dll", "GetAcceptExSockaddrs"))
      kt_rapi_GetAcceptExSockaddrs = fn;
    // The completion-port functions are assigned by name, as the WinSock ones above are.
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
// These checks guard the converter's byte copy. Both records put szProtocol at byte 116, and the
// narrow record is 116 shared bytes plus its 256-byte name. Copying the whole narrow record
// therefore fills every shared field of the wide record at the same offset.
static_assert(offsetof(WSAPROTOCOL_INFOA, szProtocol) == 116, "narrow protocol name");
static_assert(offsetof(WSAPROTOCOL_INFOW, szProtocol) == 116, "wide protocol name");
static_assert(sizeof(WSAPROTOCOL_INFOA::szProtocol) == 256, "narrow name field");
static_assert(sizeof(WSAPROTOCOL_INFOW::szProtocol) == 256 * sizeof(WCHAR), "wide name field");

// Builds a wide protocol record from the narrow one and opens the socket through the wide slot.
// af, type, protocol, g and dwFlags pass unchanged.
SOCKET WSAAPI kt_sockapi_wsasocket_a_to_w(int af, int type, int protocol,
                                          LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g,
                                          DWORD dwFlags) noexcept
{
  // With no record there is nothing to convert, and the wide slot gets a null record too.
  if (lpProtocolInfo == nullptr)
    return kt_rapi_WSASocketW(af, type, protocol, nullptr, g, dwFlags);

  constexpr int name_room = WSAPROTOCOL_LEN + 1; /* 256, in either record */
  // The whole wide record is zeroed first. Its name field is 512 bytes and the narrow copy covers
  // only the first 256 of them, so the rest must start as zero.
  WSAPROTOCOL_INFOW wide;
  std::memset(&wide, 0, sizeof wide);
  // The narrow record's 372 bytes go over the start of the wide record. The shared fields land
  // where they belong, and its name bytes fall inside wide.szProtocol, where the conversion below
  // overwrites them.
  std::memcpy(&wide, lpProtocolInfo, sizeof *lpProtocolInfo);

  /* Convert the name with its NUL, but never read past the narrow field: a
   * name that fills it keeps its first 255 bytes and is terminated here. */
  const char *name = lpProtocolInfo->szProtocol;
  // The search for the terminator stays inside the 256-byte narrow field.
  const void *nul = std::memchr(name, '\0', name_room);
  // Example: the name "Tcp" has its NUL at index 3, so src_len is 4 and the conversion writes the
  // wide NUL itself. With no NUL among the 256 bytes, src_len is 255.
  int src_len = nul != nullptr ? int(static_cast<const char *>(nul) - name) + 1 : name_room - 1;
  // The output is limited to 256 wide characters. written counts the characters stored, including
  // the NUL when src_len covers it, and is 0 when the conversion fails.
  int written = MultiByteToWideChar(CP_ACP, 0, name, src_len, wide.szProtocol, name_room);
  if (written <= 0)
    wide.szProtocol[0] = 0; /* unconvertible: an empty name, not stale bytes */
  else if (nul == nullptr)
    wide.szProtocol[written < name_room ? written : name_room - 1] = 0;

  // wide lives on this stack frame and is valid only for the duration of this call.
  return kt_rapi_WSASocketW(af, type, protocol, &wide, g, dwFlags);
}

/* ---- The interposed entry points ------------------------------------------
 * Each one first looks its socket up in the socket registry; a socket that is
 * not managed there goes to the pass-through slot with its arguments
 * unchanged.  A ccb found by a lookup carries a reference that is released
 * on every path (KtCcbRef); the ccb lock is held only around its fields. */

namespace {

/* Length of a reply's address as the application gets it. */
int kt_reply_addr(KtInetaddr *dst, const KtCtrlMsg *msg)
{
  // The reply's address sits at the start of msg->data. It is copied into a local KtInetaddr, then
  // normalised into dst with the full KT_INETADDR_SIZE as its length.
  KtInetaddr src;
  std::memcpy(&src, msg->data, sizeof src);
  kt_inetaddr_from_sockaddr(dst, &src.sa, KT_INETADDR_SIZE);
  // The length follows dst's family, for example 16 for AF_INET and 28 for AF_INET6, and is the
  // length the application receives.
  return kt_inetaddr_get_length(dst);
}

/* Fails an entry point with a WinSock error. */
int kt_fail(int error)
{
  // The code becomes the thread's WinSock last error, and SOCKET_ERROR is returned.
  kt_set_sock_error(error);
  return SOCKET_ERROR;
}

/* getsockname and getpeername: the agent's view of the socket. */
int kt_get_name(const char *fn, guint32 cmd, SOCKET s, struct sockaddr *name, int *namelen,
                KtRapiGetSockNameFn real)
{
  // KtCcbRef holds the lookup's reference and releases it when the function returns, on every
  // path.
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb)
    return real(s, name, namelen);
  KT_LOG_INFO("%s (%x, %x, %x).", fn, (guint)s, kt_log_ptr(name), kt_log_ptr(namelen));

  KtCtrlMsg *msg = kt_ctrl_msg_new(cmd);
  {
    KtCcbLock lock(ccb.get());
    // Only sockid is read from the ccb, under its lock. The lock is not held while the agent is
    // asked.
    msg->sockid = ccb->sockid;
  }
  // kt_stub_call takes msg by address. Afterwards msg is the message to read and free: the reply,
  // or a message carrying the error.
  if (!kt_stub_call(&msg, cmd) || msg->error != 0) {
    const gint error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", fn, (guint)ccb->sockfd, (int)error);
    kt_ctrl_msg_free(msg);
    return kt_fail(error);
  }
  {
    KtCcbLock lock(ccb.get());
    // The agent's answer is stored in the ccb, in laddr for getsockname and raddr for getpeername.
    // The caller's copy is then taken from that field, so the ccb keeps the agent's last view.
    KtInetaddr *field = cmd == KT_CM_GETSOCKNAME ? &ccb->laddr : &ccb->raddr;
    const int len = kt_reply_addr(field, msg);
    if (cmd == KT_CM_GETSOCKNAME) {
      gchar *text = kt_inetaddr_to_string(field);
      KT_LOG_INFO("%s %x get ok response: %s %d.", fn, (guint)ccb->sockfd,
                  text != nullptr ? text : "(null)", (int)g_ntohs(kt_inetaddr_get_port(field)));
      g_free(text);
    } else {
      KT_LOG_INFO("%s %x get ok response.", fn, (guint)ccb->sockfd);
    }
    /* A buffer too short for the address is left alone. */
    if (name != nullptr && namelen != nullptr && *namelen >= len) {
      // *namelen changes only when the address is copied. With a short buffer the call still
      // returns 0 and leaves *namelen as it was.
      std::memcpy(name, field, (size_t)len);
      *namelen = len;
    }
  }
  kt_ctrl_msg_free(msg);
  return 0;
}

} // namespace

SOCKET WSAAPI kt_api_WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo,
                                GROUP g, DWORD dwFlags) noexcept
{
  // The real socket is created first, whether or not the library manages it.
  SOCKET s = kt_rapi_WSASocketW(af, type, protocol, lpProtocolInfo, g, dwFlags);
  /* The system's last error stands, whatever our own work does to it,
   * unless the agent refuses the socket (kt_do_socket then sets its code). */
  const int error = kt_get_sock_error();
  KT_LOG_INFO("%s (%x, %x, %x, %x, %x, %x) -> %x.", "kt_api_WSASocketW", (guint)af, (guint)type,
              (guint)protocol, kt_log_ptr(lpProtocolInfo), (guint)g, (guint)dwFlags, (guint)s);
  // If the system gave no socket, or kt_cms_wait_running returns false, the call returns unchanged
  // and nothing is registered.
  if (s == INVALID_SOCKET || !kt_cms_wait_running()) {
    kt_set_sock_error(error);
    return s;
  }
  kt_set_sock_error(error);
  // Registration and the agent's part are left to kt_do_socket, and its result is the call's
  // result.
  return kt_do_socket(af, type, protocol, s);
}

int WSAAPI kt_api_close_socket(SOCKET s) noexcept
{
  // This lookup's reference is not wrapped in KtCcbRef. It is released by hand with kt_ccb_release
  // at the end, after the lock block.
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb == nullptr)
    return kt_rapi_close_socket(s);
  KT_LOG_INFO("%s (%x).", "kt_api_close_socket", (guint)s);

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_CLOSE);
  bool marker;
  kt_ccb_lock(ccb);
  msg->sockid = ccb->sockid;
  // Only a datagram socket already connected to the agent gets the end-of-data marker. The choice
  // is read under the lock before anything changes.
  marker = ccb->type == SOCK_DGRAM && ccb->dgram_connected;
  // CLOSE_SENT is set before the agent is asked, so other threads see the socket closing while the
  // request is in flight.
  ccb->state = KT_CCB_STATE_CLOSE_SENT;
  kt_ccb_unlock(ccb);

  gint error = 0;
  // When the call to the agent itself fails, error stays 0, and the result and last error come
  // from the real close alone.
  if (!kt_stub_call(&msg, KT_CM_CLOSE)) {
    /* No agent: the socket goes all the same; the real close decides. */
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_close_socket", (guint)ccb->sockfd,
                (int)msg->error);
  } else if (msg->error != 0) {
    // The agent refused. The real socket is still closed below, but the call fails with the
    // agent's code.
    error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_close_socket", (guint)ccb->sockfd,
                (int)error);
  } else {
    kt_ccb_lock(ccb);
    KT_LOG_INFO("%s %x get ok response.", "kt_api_close_socket", (guint)ccb->sockfd);
    // CLOSED is set only after the agent's acknowledgement.
    ccb->state = KT_CCB_STATE_CLOSED;
    kt_ccb_unlock(ccb);
  }
  kt_ctrl_msg_free(msg);

  int result;
  int real_error = 0;
  {
    /* Under the lock, so that a connect completing on the dispatching thread
     * never acts on this handle once it is closed (and perhaps reused). */
    KtCcbLock lock(ccb);
    if (marker)
      kt_rapi_send(s, KT_DGRAM_EOF_MARKER, KT_DGRAM_EOF_MARKER_LEN, 0);
    if (error != 0) {
      // The real close's result is dropped here, because the agent's refusal decides the outcome.
      kt_rapi_close_socket(s);
      result = SOCKET_ERROR;
    } else {
      result = kt_rapi_close_socket(s);
      if (result == SOCKET_ERROR)
        real_error = kt_get_sock_error();
    }
    // If the state was lowered below CLOSE_SENT since the first lock, it is raised back. CLOSED
    // and higher states are left alone.
    if (ccb->state < KT_CCB_STATE_CLOSE_SENT)
      ccb->state = KT_CCB_STATE_CLOSE_SENT;
  }
  // The reference is released only after the lock block has ended. No ccb field is read after this
  // line.
  kt_ccb_release(ccb);
  // The last error is set at the very end, so the code the caller sees is the agent's refusal
  // first, then the real close's failure.
  if (error != 0)
    kt_set_sock_error(error);
  else if (real_error != 0)
    kt_set_sock_error(real_error);
  return result;
}

int WSAAPI kt_api_bind(SOCKET s, const struct sockaddr *name, int namelen) noexcept
{
  // announce TRUE marks an application bind. kt_dgram_connect_agent binds with FALSE, so its
  // implicit bind does not start the exchange again.
  return kt_do_bind(s, name, namelen, TRUE);
}

int kt_do_bind(SOCKET s, const struct sockaddr *name, int namelen, gboolean announce) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb)
    return kt_rapi_bind(s, name, namelen);

  KtInetaddr asked;
  std::memset(&asked, 0, sizeof asked);
  /* An address the caller's buffer does not hold is refused before the
   * agent hears of it. */
  if (name == nullptr || !kt_inetaddr_from_sockaddr(&asked, name, namelen)) {
    // A rejected address is logged as "(null)" with port 0, whatever the caller passed.
    KT_LOG_INFO("%s (%x, %s, %d).", "kt_api_bind", (guint)s, "(null)", 0);
    return kt_fail(WSAEFAULT);
  }
  {
    gchar *text = kt_inetaddr_to_string(&asked);
    KT_LOG_INFO("%s (%x, %s, %d).", "kt_api_bind", (guint)s, text != nullptr ? text : "(null)",
                (int)g_ntohs(kt_inetaddr_get_port(&asked)));
    g_free(text);
  }

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_BIND);
  {
    KtCcbLock lock(ccb.get());
    msg->sockid = ccb->sockid;
    std::memcpy(msg->data, &asked, sizeof asked);
    // BIND_SENT is set before the agent replies. kt_dgram_connect_agent treats any state up to
    // BIND_SENT as not yet bound.
    ccb->state = KT_CCB_STATE_BIND_SENT;
  }
  // On failure the state stays BIND_SENT, and laddr is not changed.
  if (!kt_stub_call(&msg, KT_CM_BIND) || msg->error != 0) {
    const gint error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_bind", (guint)ccb->sockfd, (int)error);
    kt_ctrl_msg_free(msg);
    return kt_fail(error);
  }
  {
    KtCcbLock lock(ccb.get());
    KT_LOG_INFO("%s %x get ok response.", "kt_api_bind", (guint)ccb->sockfd);
    // laddr takes the address from the agent's reply, not the one the caller asked for.
    kt_reply_addr(&ccb->laddr, msg);
    ccb->state = KT_CCB_STATE_BOUND;
  }
  kt_ctrl_msg_free(msg);

  KtInetaddr loopback;
  // The address the caller asked for goes only to the agent. The real socket gets the loopback of
  // the same family, built with 0 as its last argument, through kt_bind_all_ephemeral_port, and
  // that call's result is returned.
  kt_stub_loopback(&loopback, asked.sa.sa_family, 0);
  const int result = kt_bind_all_ephemeral_port(s, &loopback);
  /* A datagram socket the application binds itself may only ever receive
   * (a server waiting for its first datagram): the agent learns at once
   * where to deliver, instead of at the first send.  A failure here leaves
   * the bind done; the first send asks again. */
  if (result == 0 && announce && ccb->type == SOCK_DGRAM) {
    // The last error is saved before the announcement and restored after it, so a failed exchange
    // does not change what the caller sees after a successful bind.
    const int saved = WSAGetLastError();
    if (kt_dgram_connect_agent(ccb.get()) != 0)
      KT_LOG_INFO("%s %x: the agent does not deliver yet: %d.", "kt_api_bind", (guint)s,
                  WSAGetLastError());
    WSASetLastError(saved);
  }
  return result;
}

int WSAAPI kt_api_listen(SOCKET s, int backlog) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb)
    return kt_rapi_listen(s, backlog);
  KT_LOG_INFO("%s (%x, %x).", "kt_api_listen", (guint)s, (guint)backlog);

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_LISTEN);
  {
    KtCcbLock lock(ccb.get());
    KtInetaddr real;
    std::memset(&real, 0, sizeof real);
    // len starts as the room in real, so getsockname of either family fits.
    int len = KT_INETADDR_SIZE;
    /* Without a readable local address the agent cannot be told where to
     * come: fail as the system does, and tell the agent nothing. */
    if (kt_rapi_getsockname(s, &real.sa, &len) == SOCKET_ERROR) {
      const int error = kt_get_sock_error();
      kt_ctrl_msg_free(msg);
      return kt_fail(error);
    }
    msg->sockid = ccb->sockid;
    // The real socket's port, in network order, goes in data bytes 0 and 1. The backlog goes as a
    // gint32 at byte 4.
    u_short port = kt_inetaddr_get_port(&real);
    std::memcpy(msg->data, &port, sizeof port);
    gint32 bl = backlog;
    std::memcpy(static_cast<guint8 *>(msg->data) + 4, &bl, sizeof bl);
    // is_listen and LISTEN_SENT are set before the agent replies. A refusal leaves them set.
    ccb->is_listen = 1;
    ccb->state = KT_CCB_STATE_LISTEN_SENT;
  }
  if (!kt_stub_call(&msg, KT_CM_LISTEN) || msg->error != 0) {
    const gint error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_listen", (guint)ccb->sockfd, (int)error);
    kt_ctrl_msg_free(msg);
    return kt_fail(error);
  }
  {
    KtCcbLock lock(ccb.get());
    KT_LOG_INFO("%s %x get ok response.", "kt_api_listen", (guint)ccb->sockfd);
    ccb->state = KT_CCB_STATE_LISTENING;
  }
  kt_ctrl_msg_free(msg);
  // The reference is released before the real listen, which runs only after the agent has agreed.
  ccb.reset();
  return kt_rapi_listen(s, backlog);
}

int WSAAPI kt_api_getsockname(SOCKET s, struct sockaddr *name, int *namelen) noexcept
{
  return kt_get_name("kt_api_getsockname", KT_CM_GETSOCKNAME, s, name, namelen,
                     kt_rapi_getsockname);
}

int WSAAPI kt_api_getpeername(SOCKET s, struct sockaddr *name, int *namelen) noexcept
{
  return kt_get_name("kt_api_getpeername", KT_CM_GETPEERNAME, s, name, namelen,
                     kt_rapi_getpeername);
}

int WSAAPI kt_api_getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb)
    return kt_rapi_getsockopt(s, level, optname, optval, optlen);
  KT_LOG_INFO("%s (%x, %x, %x, %x, %x).", "kt_api_getsockopt", (guint)s, (guint)level,
              (guint)optname, kt_log_ptr(optval), kt_log_ptr(optlen));

  // The route is chosen from the option and the caller's room: *optlen, or 0 when optlen is null.
  // TRUE marks a get.
  const int route =
      kt_sockopt_route(s, level, optname, optval, optlen != nullptr ? *optlen : 0, TRUE);
  // A LOCAL route has already been dealt with by kt_sockopt_route. Nothing else is done here, and
  // 0 is returned.
  if (route == KT_SOCKOPT_LOCAL)
    return 0;
  if (route == KT_SOCKOPT_REAL) {
    ccb.reset();
    return kt_rapi_getsockopt(s, level, optname, optval, optlen);
  }
  /* The caller's buffer must be there before the agent is asked. */
  if (optlen == nullptr || optval == nullptr || *optlen < 0)
    return kt_fail(WSAEFAULT);

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_GETSOCKOPT);
  {
    KtCcbLock lock(ccb.get());
    msg->sockid = ccb->sockid;
  }
  // Request layout: level, optname and the caller's room as three gint32 values at bytes 0, 4 and
  // 8. The reply carries the value's length at byte 8 and the value from byte 12.
  const gint32 request[3] = {level, optname, *optlen};
  std::memcpy(msg->data, request, sizeof request);
  if (!kt_stub_call(&msg, KT_CM_GETSOCKOPT) || msg->error != 0) {
    const gint error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_getsockopt", (guint)ccb->sockfd,
                (int)error);
    kt_ctrl_msg_free(msg);
    return kt_fail(error);
  }
  KT_LOG_INFO("%s %x get ok response.", "kt_api_getsockopt", (guint)ccb->sockfd);
  gint32 value_len;
  std::memcpy(&value_len, static_cast<const guint8 *>(msg->data) + 8, sizeof value_len);
  // A reply length outside 0 to KT_SOCKOPT_MAXLEN goes to GLib's assertion report instead of being
  // used.
  if (!(value_len >= 0 && value_len <= KT_SOCKOPT_MAXLEN))
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                             "*opt_len <= KT_SOCKOPT_MAXLEN");
  if (value_len > *optlen) {
    /* More than the caller has room for: nothing is copied. */
    kt_ctrl_msg_free(msg);
    return kt_fail(WSAEFAULT);
  }
  std::memcpy(optval, static_cast<const guint8 *>(msg->data) + 12, (size_t)value_len);
  *optlen = value_len;
  // Up to four value bytes are read into a zeroed word. For example, value_len 0, or a single zero
  // byte, both give 0.
  guint32 first_word = 0;
  std::memcpy(&first_word, static_cast<const guint8 *>(msg->data) + 12,
              (size_t)MIN(value_len, (gint32)sizeof first_word));
  kt_ctrl_msg_free(msg);

  // An AGENT route always keeps the agent's value. Any other route keeps it only when its first
  // word is non-zero, and otherwise asks the system, which overwrites optval and *optlen.
  if (route == KT_SOCKOPT_AGENT || first_word != 0)
    return 0;
  /* The agent has nothing to say (zero): the system's value stands. */
  ccb.reset();
  return kt_rapi_getsockopt(s, level, optname, optval, optlen);
}

int WSAAPI kt_api_setsockopt(SOCKET s, int level, int optname, const char *optval,
                             int optlen) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb)
    return kt_rapi_setsockopt(s, level, optname, optval, optlen);
  KT_LOG_INFO("%s (%x, %x, %x, %x, %x).", "kt_api_setsockopt", (guint)s, (guint)level,
              (guint)optname, kt_log_ptr(optval), (guint)optlen);

  // FALSE marks a set. The value and its length go to kt_sockopt_route as given.
  const int route = kt_sockopt_route(s, level, optname, optval, optlen, FALSE);
  if (route == KT_SOCKOPT_LOCAL)
    return 0;
  if (route == KT_SOCKOPT_REAL) {
    ccb.reset();
    return kt_rapi_setsockopt(s, level, optname, optval, optlen);
  }
  /* A value the message cannot carry, or that is not there, is refused
   * before anything is sent. */
  if (optlen < 0 || optlen > KT_SOCKOPT_MAXLEN || (optlen > 0 && optval == nullptr))
    return kt_fail(WSAEFAULT);

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SETSOCKOPT);
  {
    KtCcbLock lock(ccb.get());
    msg->sockid = ccb->sockid;
  }
  // Same layout as the get: level, optname and length at bytes 0, 4 and 8, and the value from byte
  // 12.
  const gint32 request[3] = {level, optname, optlen};
  std::memcpy(msg->data, request, sizeof request);
  if (optlen > 0)
    std::memcpy(static_cast<guint8 *>(msg->data) + 12, optval, (size_t)optlen);
  if (!kt_stub_call(&msg, KT_CM_SETSOCKOPT) || msg->error != 0) {
    const gint error = msg->error;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_setsockopt", (guint)ccb->sockfd,
                (int)error);
    kt_ctrl_msg_free(msg);
    return kt_fail(error);
  }
  KT_LOG_INFO("%s %x get ok response.", "kt_api_setsockopt", (guint)ccb->sockfd);
  kt_ctrl_msg_free(msg);
  // Under an AGENT route the option stays with the agent. Under any other agent-bound route it is
  // applied to the real socket as well, but only after the agent has accepted it.
  if (route == KT_SOCKOPT_AGENT)
    return 0;
  ccb.reset();
  return kt_rapi_setsockopt(s, level, optname, optval, optlen);
}

namespace {

/* connect and WSAConnect: the managed path through the connect engine. */
int kt_connect_common(int kind, SOCKET s, const struct sockaddr *name, int namelen,
                      LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS, LPQOS lpGQOS)
{
  // kt_ccb_find_managed returns the ccb locked and with a reference, as the fault path below shows
  // by undoing both. An unmanaged socket goes to the WSAConnect slot for both kinds, with null
  // extras for plain connect.
  KtCcb *ccb = kt_ccb_find_managed(s);
  if (ccb == nullptr)
    return kt_rapi_WSAConnect(s, name, namelen, lpCallerData, lpCalleeData, lpSQOS, lpGQOS);
  if (kind == KT_CONNECT_KIND_CONNECT)
    KT_LOG_INFO("%s (%x, %x, %x)", "kt_api_connect", (guint)s, kt_log_ptr(name), (guint)namelen);
  else
    KT_LOG_INFO("%s (%x, %x, %x, %x, %x, %x, %x)", "kt_api_WSAConnect", (guint)s,
                kt_log_ptr(name), (guint)namelen, kt_log_ptr(lpCallerData),
                kt_log_ptr(lpCalleeData), kt_log_ptr(lpSQOS), kt_log_ptr(lpGQOS));

  // The request is zero-filled. It keeps the WSAConnect extras so that kt_do_connect can pass them
  // on.
  auto *req = static_cast<KtConnectReq *>(g_malloc0(sizeof(KtConnectReq)));
  req->kind = kind;
  req->s = s;
  req->namelen = namelen;
  req->args[0] = lpCallerData;
  req->args[1] = lpCalleeData;
  req->args[2] = lpSQOS;
  req->args[3] = lpGQOS;
  /* A target the caller's buffer does not hold is refused before the agent
   * hears of it. */
  if (name == nullptr || !kt_inetaddr_from_sockaddr(&req->target, name, namelen)) {
    g_free(req);
    kt_ccb_unlock(ccb);
    kt_ref_count_unref(ccb);
    return kt_fail(WSAEFAULT);
  }
  // The locked ccb, its reference and req all go to kt_do_connect, whose result is returned.
  return kt_do_connect(ccb, req);
}

} // namespace

int WSAAPI kt_api_connect(SOCKET s, const struct sockaddr *name, int namelen) noexcept
{
  return kt_connect_common(KT_CONNECT_KIND_CONNECT, s, name, namelen, nullptr, nullptr, nullptr,
                           nullptr);
}

int WSAAPI kt_api_WSAConnect(SOCKET s, const struct sockaddr *name, int namelen,
                             LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS,
                             LPQOS lpGQOS) noexcept
{
  return kt_connect_common(KT_CONNECT_KIND_WSACONNECT, s, name, namelen, lpCallerData,
                           lpCalleeData, lpSQOS, lpGQOS);
}

/* ConnectEx, AcceptEx and GetAcceptExSockaddrs rest on the system's
 * asynchronous half; the library passes them through unchanged. */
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
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb == nullptr)
    return kt_rapi_WSAAccept(s, addr, addrlen, lpfnCondition, dwCallbackData);
  // The real accept is given no address buffers. The caller's addr and addrlen go to kt_do_accept
  // with the new socket, together with the listening socket's reference.
  SOCKET ns = kt_rapi_WSAAccept(s, nullptr, nullptr, lpfnCondition, dwCallbackData);
  if (ns == INVALID_SOCKET) {
    // The accept's error is saved before the reference is dropped and restored afterwards, so the
    // caller sees the accept's code.
    const int error = kt_get_sock_error();
    kt_ref_count_unref(ccb);
    kt_set_sock_error(error);
    return INVALID_SOCKET;
  }
  KT_LOG_INFO("%s (%x, %x, %x, %x, %x) -> %x.", "kt_api_WSAAccept", (guint)s, kt_log_ptr(addr),
              kt_log_ptr(addrlen), kt_log_ptr(reinterpret_cast<const void *>(lpfnCondition)),
              (guint)dwCallbackData, (guint)ns);
  return kt_do_accept(ccb, addr, addrlen, ns);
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
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb == nullptr)
    return kt_rapi_send(s, buf, len, flags);
  // The bytes go unchanged for every managed socket type. A datagram socket here is one already
  // connected to the agent, and only a successful datagram send is counted.
  const int result = kt_rapi_send(s, buf, len, flags);
  // The send's error is captured before logging and counting, and restored at the end.
  const int error = result == SOCKET_ERROR ? kt_get_sock_error() : 0;
  KT_LOG_INFO("%s (%x, %x, %x, %x) -> %x", "kt_api_send", (guint)s, kt_log_ptr(buf), (guint)len,
              (guint)flags, (guint)result);
  if (ccb->type == SOCK_DGRAM && result != SOCKET_ERROR)
    kt_dgram_count_send(ccb);
  kt_ref_count_unref(ccb);
  if (result == SOCKET_ERROR)
    kt_set_sock_error(error);
  return result;
}

int WSAAPI kt_api_recv(SOCKET s, char *buf, int len, int flags) noexcept
{
  KtCcb *ccb = kt_ccb_set_lookup(kt_g_ccb_set, s);
  if (ccb != nullptr && ccb->type == SOCK_DGRAM) {
    // The datagram branch strips the agent's source trailer. The error is captured before the
    // reference is dropped, so the unref cannot change what the caller sees.
    const int result = kt_dgram_recv(ccb, s, buf, len, flags);
    const int error = result == SOCKET_ERROR ? kt_get_sock_error() : 0;
    kt_ref_count_unref(ccb);
    if (result == SOCKET_ERROR)
      kt_set_sock_error(error);
    return result;
  }
  /* No reference is held while a stream receive blocks: a close on another
   * thread can release the ccb at once. */
  const bool managed = ccb != nullptr;
  if (managed)
    kt_ref_count_unref(ccb);
  const int result = kt_rapi_recv(s, buf, len, flags);
  // The stream result is logged only for a managed socket. The last error is re-set afterwards in
  // case logging changed it.
  if (managed && kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
    const int error = result == SOCKET_ERROR ? kt_get_sock_error() : 0;
    kt_log(nullptr, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__, "%s (%x, %x, %d, %x) -> %d",
           "kt_api_recv", (guint)s, kt_log_ptr(buf), len, (guint)flags, result);
    if (result == SOCKET_ERROR)
      kt_set_sock_error(error);
  }
  return result;
}

int WSAAPI kt_api_WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                          LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                          LPWSAOVERLAPPED lpOverlapped,
                          LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) noexcept
{
  // Passed unchanged to the slot, whether the socket is managed or not.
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
  // The system is asked first. Only a successful FIONBIO with an input buffer is mirrored into the
  // ccb.
  const int result = kt_rapi_WSAIoctl(s, dwIoControlCode, lpvInBuffer, cbInBuffer, lpvOutBuffer,
                                      cbOutBuffer, lpcbBytesReturned, lpOverlapped,
                                      lpCompletionRoutine);
  if (result != 0 || dwIoControlCode != (DWORD)FIONBIO || lpvInBuffer == nullptr)
    return result; /* the system's error is untouched */
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (ccb) {
    u_long value;
    // The input is read as one u_long and normalised to 0 or 1. For example, 5 becomes 1.
    std::memcpy(&value, lpvInBuffer, sizeof value);
    const guint32 nonblock = value != 0 ? 1 : 0;
    // nonblock is an atomic that is written without the ccb lock.
    ccb->nonblock.store(nonblock, std::memory_order_relaxed);
    KT_LOG_INFO("%s (%x, %x, %x, %x, %x, %x, %x, %x, %x) set nonblock %x", "kt_api_WSAIoctl",
                (guint)s, (guint)dwIoControlCode, kt_log_ptr(lpvInBuffer), (guint)cbInBuffer,
                kt_log_ptr(lpvOutBuffer), (guint)cbOutBuffer, kt_log_ptr(lpcbBytesReturned),
                kt_log_ptr(lpOverlapped),
                kt_log_ptr(reinterpret_cast<const void *>(lpCompletionRoutine)), nonblock);
  }
  return result;
}

int WSAAPI kt_api_ioctlsocket(SOCKET s, LONG cmd, u_long *argp) noexcept
{
  const int result = kt_rapi_ioctlsocket(s, cmd, argp);
  // Both sides are compared as DWORD, so a code with the top bit set, as FIONBIO's is, compares by
  // bits and not by sign.
  if (result != 0 || (DWORD)cmd != (DWORD)FIONBIO || argp == nullptr)
    return result; /* the system's error is untouched */
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (ccb) {
    const guint32 nonblock = *argp != 0 ? 1 : 0;
    ccb->nonblock.store(nonblock, std::memory_order_relaxed);
    KT_LOG_INFO("%s (%x, %x, %x) set nonblock %x", "kt_api_ioctlsocket", (guint)s, (guint)cmd,
                kt_log_ptr(argp), nonblock);
  }
  return result;
}

int WSAAPI kt_api_WSAAsyncSelect(SOCKET s, HWND hWnd, u_int wMsg, LONG lEvent) noexcept
{
  // Event selection is left entirely to the system.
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
  // The routing between the library's resolver and the system's is described in resolver-api.h.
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
  // The adapter list comes from the network view, which includes the virtual network.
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
