/* control-message-stub: the agent connection, the library's control message
 * transport.
 *
 * kt_cms_init opens the one control channel to the agent (TCP 127.0.0.1:5555,
 * connecting asynchronously), queues KT_CM_PROCINFO as the first message,
 * and starts the cms thread, which runs a GLib main loop on the default main
 * context.  When the connection fails or closes, the channel is released
 * (pending exchanges complete with -1) and the process ends with exit code 1
 * ("Close connection %p.", "Terminate %s."), unless the program is named
 * "kest os.exe" in any letter case: that one goes on without an agent, its
 * later exchanges failing with -1.  There is no reconnection.
 *
 * Threads: kt_cms_init/kt_cms_fini on the thread that calls
 * kt_ctrl_msg_init/fini; connection events on the thread that owns the
 * default main context; kt_cms_channel_get, kt_cms_make_sockid and
 * kt_cms_wait_running on any thread.  The agent channel reference is
 * guarded by a lock of this module (taken with no other lock held), so a
 * reader never takes a reference on a released channel. */
#ifndef KT_COMMON_CONTROL_MESSAGE_STUB_H
#define KT_COMMON_CONTROL_MESSAGE_STUB_H

#include <glib.h>
#include <winsock2.h>

#include "common/conn.h"
#include "common/control-message.h"

#define KT_CMS_AGENT_HOST "127.0.0.1"
#define KT_CMS_AGENT_PORT 5555

extern GMainLoop *kt_g_cms_loop;
extern GThread *kt_g_cms_thread;

/* init, fini, get_channel of this module. */
extern const KtCtrlMsgTransport kt_cms_transport;

/* Returns TRUE; allocation and thread failures are fatal assertions. */
gboolean kt_cms_init(KtCtrlMsgFunc unsolicited, gpointer data);
/* Quits and joins the cms thread (which releases the agent channel). */
void kt_cms_fini(void);
/* The agent channel with a reference added (kt_ctrl_channel_unref), or NULL. */
KtCtrlChannel *kt_cms_channel_get(void);
/* socket << 32 | the announced process id (0 without an agent channel). */
guint64 kt_cms_make_sockid(SOCKET s);
/* TRUE at once when the cms thread runs; else sleeps 100 ms once and
 * reports the flag then.  The flag is never cleared. */
gboolean kt_cms_wait_running(void);
/* The connection's event callback (data: the channel). */
void kt_cms_channel_conn(KtConn *conn, KtConnEvent *event, gpointer data);

#endif /* KT_COMMON_CONTROL_MESSAGE_STUB_H */
