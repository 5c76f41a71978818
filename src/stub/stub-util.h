/* stub-util: the engines shared by the entry points: socket registration,
 * connect and its completion, accept, and the option routing table.
 *
 * Every engine talks to the agent with kt_ctrl_msg_call (blocking) or
 * kt_ctrl_msg_call_async, never holding a ccb lock while it waits, except
 * the implicit bind inside kt_do_connect, which keeps the caller's
 * (re-entrant) lock.  An exchange that fails (no agent connection) is an
 * error for the application (KT_CTRL_MSG_LOST_ERROR, WSAENETDOWN), never a
 * stop of the process; a reply that does not acknowledge its request is a
 * protocol violation and stops it.
 *
 * Threads: all engines run on application threads, except
 * kt_connect_done_cb, which runs on the thread that dispatches the default
 * main context and takes its own reference and lock. */
#ifndef KT_STUB_STUB_UTIL_H
#define KT_STUB_STUB_UTIL_H

#include <glib.h>
#include <winsock2.h>

#include "common/control-message.h"
#include "common/inetaddr.h"
#include "stub/ccb.h"

/* The agent's stream port on 127.0.0.1 and ::1. */
#define KT_AGENT_STREAM_PORT 5556
/* A loopback port nobody serves: a refused connect connects there, so that
 * the real socket fails as the agent's connect did. */
#define KT_AGENT_REFUSED_PORT 1
/* The largest option value carried in KT_CM_GETSOCKOPT / KT_CM_SETSOCKOPT. */
#define KT_SOCKOPT_MAXLEN 12
/* The close marker sent on a connected datagram socket. */
#define KT_DGRAM_EOF_MARKER "KTEOF"
#define KT_DGRAM_EOF_MARKER_LEN 5

/* Option classes of kt_sockopt_route. */
enum {
  KT_SOCKOPT_LOCAL = 0,          /* succeed without touching anything */
  KT_SOCKOPT_REAL = 1,           /* the real function only */
  KT_SOCKOPT_AGENT = 2,          /* the agent only */
  KT_SOCKOPT_AGENT_AND_REAL = 3, /* the agent first, then the real function */
};

/* Which class (level, optname) falls into for a get (is_get) or a set. */
int kt_sockopt_route(SOCKET s, int level, int optname, const char *optval, int optlen,
                     gboolean is_get);

/* kt_api_bind, and the implicit bind of connect and the first send
 * (announce FALSE): an application's own bind of a datagram socket also
 * runs the first-send exchange, so that the agent can deliver to a socket
 * that receives before it ever sends. */
int kt_do_bind(SOCKET s, const struct sockaddr *name, int namelen, gboolean announce) noexcept;

/* Registers a fresh real socket with the agent (KT_CM_SOCKET) and files its
 * ccb; returns sockfd unchanged in every case.  Only AF_INET/AF_INET6
 * stream and datagram sockets are taken over.  A refusal leaves the socket
 * unmanaged with the agent's code as last error; a failed exchange leaves it
 * unmanaged and the last error untouched (the socket itself is fine). */
SOCKET kt_do_socket(int af, int type, int protocol, SOCKET sockfd);

/* ---- Connect ---------------------------------------------------------------- */

enum {
  KT_CONNECT_KIND_CONNECT = 1,
  KT_CONNECT_KIND_WSACONNECT = 2,
  KT_CONNECT_KIND_CONNECTEX = 3,
};

/* One connect request; g_malloc0'd by the entry point, owned by the engine
 * (and, for an asynchronous exchange, by the exchange: freed with g_free). */
struct KtConnectReq {
  int kind;              /* KT_CONNECT_KIND_* */
  SOCKET s;
  KtInetaddr target;     /* the application's target, copied */
  int namelen;           /* as the application passed it */
  gpointer args[4];      /* WSAConnect: caller data, callee data, SQOS, GQOS */
};

/* ccb arrives locked and referenced (kt_ccb_find_managed); unlocked and
 * released on return.  Returns the entry point's result and sets the last
 * error. */
int kt_do_connect(KtCcb *ccb, KtConnectReq *req);

/* Acts on the agent's KT_CM_CONNECT reply: records the agent's addresses and
 * connects the real socket to the agent's endpoint (or to the refused port).
 * ccb locked by the caller and not listening.  Returns the real connect's
 * result, or SOCKET_ERROR when none was made; when is_sync and err_out,
 * *err_out gets the agent's error (0 when ok). */
int kt_connect_done_dispatch(KtCtrlMsg *reply, KtCcb *ccb, gboolean is_sync, gint *err_out,
                             KtConnectReq *req);

/* KtCtrlMsgFunc of the asynchronous connect (data: the KtConnectReq).  A
 * failed exchange still ends the application's connect: the real socket is
 * connected to the refused port, which it observes as a failed connect. */
void kt_connect_done_cb(KtCtrlMsg *msg, gpointer data, gint error, gboolean is_send);

/* ---- Accept ---------------------------------------------------------------- */

/* Asks the agent (KT_CM_ACCEPT) for the identity of new_sock, just accepted
 * for real on the listening ccb (referenced by the caller, unlocked; the
 * reference is released here).  Files the new socket's ccb and returns it;
 * on a refusal or a failed exchange closes new_sock and returns
 * INVALID_SOCKET with the error as last error. */
SOCKET kt_do_accept(KtCcb *ccb, struct sockaddr *addr, int *addrlen, SOCKET new_sock);

/* ---- Helpers shared with the other entry-point modules ------------------------- */

/* Exchanges msg with the agent (the message belongs to the exchange) and
 * leaves the caller the answer in *msgp.  TRUE when a reply came; a reply
 * must acknowledge cmd (fatal otherwise).  FALSE leaves a reply-less message
 * whose error is KT_CTRL_MSG_LOST_ERROR. */
gboolean kt_stub_call(KtCtrlMsg **msgp, guint32 cmd);

/* The loopback address (127.0.0.1 or ::1) of family with port (network
 * order); other families give just the family. */
void kt_stub_loopback(KtInetaddr *addr, gint32 family, u_short port_net);

/* Pointer as it appears in log lines (the low 32 bits, the platform's width). */
static inline guint kt_log_ptr(const void *p)
{
  return (guint)(guintptr)p;
}

#endif /* KT_STUB_STUB_UTIL_H */
