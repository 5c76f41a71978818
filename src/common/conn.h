/* KtConn: the library's own TCP connection to a local peer (the agent's
 * control port, the UI log listener).
 *
 * - kt_conn_connect starts an asynchronous connect to a numeric IPv4 host and
 *   port; KT_CONN_EVENT_CONNECT or KT_CONN_EVENT_ERROR reports the outcome.
 * - kt_conn_write_direct queues a caller-owned buffer, whose ownership passes
 *   to the connection.  Buffers are written in order, each fully, and each
 *   completed buffer gives one KT_CONN_EVENT_WRITE; the buffer is then
 *   released with its destroy function.  Writes queued before the connection
 *   is up are held until it is.  Buffers never written (disconnect, error) are
 *   released without an event.
 * - kt_conn_read lends a buffer to be filled with exactly length bytes; reads
 *   complete in order, each with one KT_CONN_EVENT_READ naming the buffer.
 * - The peer's close gives KT_CONN_EVENT_CLOSE, any failure
 *   KT_CONN_EVENT_ERROR (with the WinSock code); the connection is then
 *   disconnected: queued writes are released, lent buffers are forgotten.
 * - With kt_conn_set_watch_error, a close or failure is noticed even while no
 *   read or write is pending.
 *
 * The socket is made and used only through the kt_rapi_ slots, so the
 * library's own connection never passes through an interposed entry point.
 *
 * Threading: every function may be called from any thread, by a caller that
 * holds a reference for the duration of the call.  Events are delivered on the
 * thread that dispatches GLib's default main context, one at a time, with no
 * KtConn lock held: a callback may call any KtConn function, including the
 * last kt_conn_unref.  When kt_conn_disconnect or the last kt_conn_unref
 * returns, no event of that connection is being delivered on another thread
 * and none will be until the next kt_conn_connect.
 *
 * Locks (order): the delivery lock, then the state lock, then GLib's context
 * lock.  Neither of ours is held while a destroy function or callback of the
 * caller runs, except the (re-entrant) delivery lock around a callback. */
#ifndef KT_COMMON_CONN_H
#define KT_COMMON_CONN_H

#include <glib.h>

typedef struct _KtConn KtConn;

typedef enum {
  KT_CONN_EVENT_ERROR,
  KT_CONN_EVENT_CONNECT,
  KT_CONN_EVENT_CLOSE,
  KT_CONN_EVENT_READ,
  KT_CONN_EVENT_WRITE,
} KtConnEventType;

typedef struct {
  KtConnEventType type;
  gchar *buffer; /* READ: the lent buffer, filled; WRITE: the buffer written */
  gint length;   /* READ, WRITE: the buffer's length */
  gint error;    /* ERROR: the WinSock error code */
} KtConnEvent;

typedef void (*KtConnFunc)(KtConn *conn, KtConnEvent *event, gpointer user_data);

/* A new, unconnected connection with one reference; host is a numeric IPv4
 * address.  func may be NULL (events are dropped). */
KtConn *kt_conn_new(const gchar *host, gint port, KtConnFunc func, gpointer user_data);
KtConn *kt_conn_ref(KtConn *conn);
/* Dropping the last reference disconnects and frees the connection. */
void kt_conn_unref(KtConn *conn);

/* Starts connecting; does nothing while connecting or connected. */
void kt_conn_connect(KtConn *conn);
/* Closes the socket, releases queued writes, forgets lent read buffers. */
void kt_conn_disconnect(KtConn *conn);
gboolean kt_conn_is_connected(KtConn *conn);

/* Queues length (> 0) bytes of buffer; buffer belongs to the connection from
 * now on and is released with buffer_destroy (which may be NULL). */
void kt_conn_write_direct(KtConn *conn, gchar *buffer, gint length,
                          GDestroyNotify buffer_destroy);
/* Lends buffer to receive exactly length (> 0) bytes. */
void kt_conn_read(KtConn *conn, gchar *buffer, gint length);

void kt_conn_set_watch_error(KtConn *conn, gboolean enabled);

#endif /* KT_COMMON_CONN_H */
