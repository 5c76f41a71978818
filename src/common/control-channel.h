/* control-channel: control messages over one KtConn.
 *
 * Outgoing messages are written straight from their records (32-byte header,
 * then `length` payload bytes), in queue order; incoming messages are read
 * straight into a message record (header) and its payload buffer.  A call is
 * filed under its message id once its request is written, and the incoming
 * message with that id completes it (matching by id only, never by order).
 * Every other incoming message goes to the unsolicited handler.
 *
 * Protocol violations stop the process with a fatal assertion before any
 * byte is read: a header whose `length` exceeds its command's registered
 * length, or a payload for a command registered without one.
 *
 * Release (last reference): the connection is dropped first, then calls
 * still queued complete with (request, -1, TRUE) and calls already written
 * with (reply-less message, -1, FALSE), so no caller waits for ever.
 *
 * Threads: the send idle and the connection events run on the thread that
 * owns the default main context; `mutex` serialises the send queue, the
 * header-written flag, the calls table and recv_msg.  Completion functions
 * run with no channel lock held.  The reference count is atomic; the last
 * unref may come from any thread. */
#ifndef KT_COMMON_CONTROL_CHANNEL_H
#define KT_COMMON_CONTROL_CHANNEL_H

#include <glib.h>

#include <mutex>

#include "common/conn.h"
#include "common/control-message.h"
#include "common/ref-count.h"

enum {
  KT_CTRL_MSG_HDL_SEND = 1,
  KT_CTRL_MSG_HDL_RECV = 2,
  KT_CTRL_MSG_HDL_CALL = 3,
};

/* One queued operation.  Filled by the queuing thread and published to the
 * dispatching thread through `published` (release/acquire). */
typedef struct _KtCtrlMsgHdl KtCtrlMsgHdl;
struct _KtCtrlMsgHdl {
  gint kind;
  KtCtrlMsgFunc func;
  gpointer data;
  GDestroyNotify destroy;
  KtCtrlMsg *msg;    /* send, call: the request */
  KtCtrlMsg **msgp;  /* call: where the reply is stored (optional) */
  gint32 id;         /* call: the id the reply carries */
  guint32 cmd;       /* call: the request's command, for a reply-less answer */
  guint64 sockid;    /* call: the request's sockid, likewise */
  gint published;    /* atomic: 1 once the fields above are final */
};

/* Zero-filled handle; fatal assertion "hdl" if it cannot be allocated. */
KtCtrlMsgHdl *kt_ctrl_msg_hdl_new(gint kind, KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                  GDestroyNotify destroy);
/* Publishes hdl (after its last field is set) for another thread. */
void kt_ctrl_msg_hdl_publish(KtCtrlMsgHdl *hdl);
/* destroy(data) if set, then frees the handle; never the message. */
void kt_ctrl_msg_hdl_free(KtCtrlMsgHdl *hdl);

struct _KtCtrlChannel {
  KtCmProcinfo procinfo;       /* the identity the agent connection announces */
  KtRefCount ref_count;        /* atomic, starts at 1 */
  KtConn *conn;                /* set once before the connection starts */
  std::mutex mutex;            /* guards the four fields below */
  GQueue send_queue;           /* handles whose write events are outstanding */
  gint header_written;         /* head message: header written, payload pending */
  GHashTable *calls;           /* id -> call handle whose request is written */
  KtCtrlMsg *recv_msg;         /* the message being received */
  KtCtrlMsgFunc unsolicited;   /* set before the connection starts */
  gpointer unsolicited_data;
};

/* A channel with one reference and nothing else; fatal assertion "channel"
 * if it cannot be allocated. */
KtCtrlChannel *kt_ctrl_channel_new(void);
KtCtrlChannel *kt_ctrl_channel_ref(KtCtrlChannel *channel);
/* Drops a reference; the last one releases the channel. */
void kt_ctrl_channel_unref(KtCtrlChannel *channel);
/* Releases the channel (see the top of this file).  Only for the holder of
 * the last reference. */
void kt_ctrl_channel_free(KtCtrlChannel *channel);

/* Idle callback of sends and calls (data: a KtCtrlMsgHdl); runs once. */
gboolean kt_ctrl_channel_send_idle(gpointer data);
/* Idle callback of receive registrations: not supported, stops the process. */
gboolean kt_ctrl_channel_add_recv(gpointer data);

/* Starts the 32-byte header read into recv_msg (on the connect event). */
void kt_ctrl_channel_start_read(KtCtrlChannel *channel);

/* The connection's write and read events. */
void kt_ctrl_channel_conn_write(KtConn *conn, KtConnEvent *event, KtCtrlChannel *channel);
void kt_ctrl_channel_conn_read(KtConn *conn, KtConnEvent *event, KtCtrlChannel *channel);

#endif /* KT_COMMON_CONTROL_CHANNEL_H */
