/* control-message: the control message record, its wire header, the command
 * table, and the exchange operations (send and call) with the agent.
 *
 * Wire form: a 32-byte little-endian header (the first 32 bytes of KtCtrlMsg,
 * written and read as they lie in memory) followed by `length` payload bytes.
 * The payload buffer of a message always has its command's registered length;
 * `length` (what goes on the wire) is at most that.
 *
 * The command table is created by kt_ctrl_msg_table_init (kt_ctrl_msg_init
 * does it for the library; the agent calls it itself), filled once and read
 * afterwards from any thread without a lock.  Table init/fini calls are
 * counted, so a library and an agent in one process can share it; the table
 * is destroyed by the last fini.  Message ids come from one process-wide
 * atomic counter.
 *
 * Record and table functions (everything above "Exchange") need only GLib:
 * they are what the agent links.  The exchange operations and
 * kt_ctrl_msg_init/fini need the control channel and the agent connection.
 *
 * Ownership: a message handed to a send or call operation belongs to the
 * exchange from then on, whatever the result.  A blocking call always leaves
 * the caller a message it owns in *msgp (see kt_ctrl_msg_call). */
#ifndef KT_COMMON_CONTROL_MESSAGE_H
#define KT_COMMON_CONTROL_MESSAGE_H

#include <glib.h>

#include <stddef.h>

G_BEGIN_DECLS

/* ---- Command words ------------------------------------------------------- */

/* Bits 0-29: the command id; bit 31: acknowledgement (set by the agent in
 * every reply, never by the library); bit 30: reserved, ignored. */
#define KT_CM_ID(cmd) ((guint32)(cmd) & 0x3FFFFFFFu)
#define KT_CM_IS_ACK(cmd) ((gint32)(guint32)(cmd) < 0)
#define KT_CM_ACK_FLAG 0x80000000u

enum {
  KT_CM_PROCINFO = 1,
  KT_CM_STOP = 2,
  KT_CM_SOCKET = 3,
  KT_CM_BIND = 4,
  KT_CM_CONNECT = 5,
  KT_CM_LISTEN = 6,
  KT_CM_ACCEPT = 7,
  KT_CM_CLOSE = 8,
  KT_CM_GETSOCKNAME = 9,
  KT_CM_GETPEERNAME = 10,
  KT_CM_GETSOCKOPT = 11,
  KT_CM_SETSOCKOPT = 12,
  KT_CM_GETADDRINFO = 13,
  KT_CM_GETHOSTBYNAME = 14,
  KT_CM_SENDTO = 15,
  KT_CM_RECVFROM = 16,
};

/* ---- The message record ---------------------------------------------------- */

#define KT_CTRL_MSG_HEADER_SIZE 32

typedef struct _KtCtrlMsg KtCtrlMsg;
struct _KtCtrlMsg {
  guint32 cmd;      /* command word */
  guint32 reserved; /* zero; keeps sockid at offset 8 on every ABI */
  guint64 sockid;   /* socket handle << 32 | process id; 0 for none */
  gint32 id;        /* message number; a reply carries its request's */
  gint32 error;     /* 0, or in a reply a WinSock error code */
  gint32 type;      /* SOCKET: the socket's type */
  guint32 length;   /* payload bytes following the header on the wire */
  gpointer data;    /* payload buffer (registered length) or NULL; never sent */
};

#ifdef __cplusplus
static_assert(offsetof(KtCtrlMsg, cmd) == 0, "wire header: cmd");
static_assert(offsetof(KtCtrlMsg, reserved) == 4, "wire header: reserved");
static_assert(offsetof(KtCtrlMsg, sockid) == 8, "wire header: sockid");
static_assert(offsetof(KtCtrlMsg, id) == 16, "wire header: id");
static_assert(offsetof(KtCtrlMsg, error) == 20, "wire header: error");
static_assert(offsetof(KtCtrlMsg, type) == 24, "wire header: type");
static_assert(offsetof(KtCtrlMsg, length) == 28, "wire header: length");
static_assert(offsetof(KtCtrlMsg, data) == KT_CTRL_MSG_HEADER_SIZE, "wire header: size");
#endif
/* The header goes on the wire as it lies in memory. */
G_STATIC_ASSERT(G_BYTE_ORDER == G_LITTLE_ENDIAN);

/* KT_CM_PROCINFO payload: the process id, then the program name (at most 99
 * characters, NUL-terminated); only the bytes up to the NUL are sent. */
#define KT_CTRL_MSG_NAME_MAX 99
typedef struct _KtCmProcinfo KtCmProcinfo;
struct _KtCmProcinfo {
  guint32 pid;
  gchar name[KT_CTRL_MSG_NAME_MAX + 1];
};
#ifdef __cplusplus
static_assert(sizeof(KtCmProcinfo) == 104, "PROCINFO payload size");
static_assert(offsetof(KtCmProcinfo, name) == 4, "PROCINFO name offset");
#endif

/* ---- The command table ------------------------------------------------------ */

/* Computes the payload length to send from a message. */
typedef guint32 (*KtCtrlMsgLengthFunc)(const KtCtrlMsg *msg);

typedef struct _KtCtrlMsgIface KtCtrlMsgIface;
struct _KtCtrlMsgIface {
  guint32 cmd;                        /* the command word as registered */
  gchar name[KT_CTRL_MSG_NAME_MAX + 1];
  guint32 length;                     /* registered payload length */
  KtCtrlMsgLengthFunc length_func;    /* or NULL: send the registered length */
};

/* Keyed by command id; owns its records.  NULL before kt_ctrl_msg_table_init. */
extern GHashTable *kt_g_ctrl_msg_iface_set;

/* Creates the table (first call) and registers the 16 commands in the order
 * 2, 1, 3..14, 16, 15, each only if its id is not yet present.  Counted:
 * each call needs one kt_ctrl_msg_table_fini.  Returns TRUE. */
gboolean kt_ctrl_msg_table_init(void);
void kt_ctrl_msg_table_fini(void);

/* FALSE (doing nothing) when the id is already present.  The name is
 * truncated to 99 characters. */
gboolean kt_ctrl_msg_register_full(guint32 cmd, const gchar *name, guint32 length,
                                   KtCtrlMsgLengthFunc length_func);
void kt_ctrl_msg_unregister(guint32 cmd);
/* Registered length of cmd's id; 0 for an unregistered id. */
guint32 kt_ctrl_msg_length_registered(guint32 cmd);
/* Registered name of cmd's id, or "Unknown". */
const gchar *kt_ctrl_msg_name(guint32 cmd);
/* Length function of PROCINFO and SOCKET: the fixed part + name (at most
 * 99 characters) + NUL. */
guint32 kt_ctrl_msg_length_default(const KtCtrlMsg *msg);

/* The length to put on the wire when sending msg: the length function's
 * result, else the registered length, when msg has a payload and a
 * registered non-zero command; 0 otherwise.  kt_ctrl_msg_set_length stores
 * it in msg->length (every send and call does this before queuing) and, for
 * PROCINFO and SOCKET, makes the last byte sent the name's NUL (a longer name
 * is truncated to 99 characters). */
guint32 kt_ctrl_msg_length_to_send(const KtCtrlMsg *msg);
void kt_ctrl_msg_set_length(KtCtrlMsg *msg);

/* Receiving side: TRUE when a received header may be followed by its
 * payload soundly, i.e. length is 0, or the id is registered with a non-zero
 * length of at least `length`.  A peer that breaks this is in violation. */
gboolean kt_ctrl_msg_header_valid(const KtCtrlMsg *hdr);
/* Receiving side: gives msg (whose header has arrived) a payload buffer of
 * its command's registered length, not zero-filled, and returns it; NULL
 * (nothing allocated) when the id has no registered payload. */
gpointer kt_ctrl_msg_alloc_payload(KtCtrlMsg *msg);

/* ---- Messages ------------------------------------------------------------------ */

/* A zero-filled message with cmd set and the next id; a registered id with
 * a payload gets length = registered length and a zero-filled buffer.
 * Command word 0 gives an empty message (the receive buffer). */
KtCtrlMsg *kt_ctrl_msg_new(guint32 cmd);
/* Releases payload and record; NULL is ignored. */
void kt_ctrl_msg_free(KtCtrlMsg *msg);
/* Same header, own copy of the payload (a buffer of the registered length,
 * so that kt_ctrl_msg_free stays sound). */
KtCtrlMsg *kt_ctrl_msg_copy(const KtCtrlMsg *msg);
/* Copies sockid, id and error. */
gboolean kt_ctrl_msg_copy_hdr(KtCtrlMsg *nmsg, const KtCtrlMsg *msg);
/* "cmd %s, is_ack %s, sockid %#<64-bit>x, id %d, error %d, length %d, data %p."
 * newly allocated (g_free); NULL for NULL. */
gchar *kt_ctrl_msg_to_string(const KtCtrlMsg *msg);
/* Logs kt_ctrl_msg_to_string at debug level. */
void kt_ctrl_msg_dump(const KtCtrlMsg *msg);

/* ---- Exchange with the agent ---------------------------------------------------- */

typedef struct _KtCtrlChannel KtCtrlChannel;

/* Completion of an asynchronous exchange, run on the thread that owns the
 * default main context.  error: 0, or -1 when the channel was gone.
 * is_send: TRUE when reporting on the sending side.
 *   send:  f(msg, data, 0, TRUE) after the write; f(msg, data, -1, TRUE)
 *          when there was no channel.  The channel releases msg afterwards.
 *   call:  f(reply, data, 0, FALSE): f owns the reply.
 *          f(request, data, -1, TRUE): no channel at sending.
 *          f(lost, data, -1, FALSE): the channel went away after the request
 *          was written; `lost` is a reply-less message (see below).
 *   With a non-zero error f must not release the message: the channel does. */
typedef void (*KtCtrlMsgFunc)(KtCtrlMsg *msg, gpointer data, gint error, gboolean is_send);

/* The message transport (the agent connection, control-message-stub). */
typedef struct _KtCtrlMsgTransport KtCtrlMsgTransport;
struct _KtCtrlMsgTransport {
  gboolean (*init)(KtCtrlMsgFunc unsolicited, gpointer data);
  void (*fini)(void);
  /* The current channel with one reference added, or NULL. */
  KtCtrlChannel *(*get_channel)(void);
};
extern const KtCtrlMsgTransport *kt_g_ctrl_msg_transport;

/* Command table, then the transport's start (agent connection, PROCINFO,
 * cms thread).  The unsolicited handler receives (and owns) every incoming
 * message that no call waits for.  Returns the transport's result; a call
 * while started changes nothing and returns TRUE. */
gboolean kt_ctrl_msg_init(KtCtrlMsgFunc unsolicited, gpointer data);
/* Transport stop (quits and joins the cms thread), then the table.  Run it
 * after kt_stub_fini, from the thread that ran kt_ctrl_msg_init. */
void kt_ctrl_msg_fini(void);

/* A failed call never leaves released memory behind: *msgp then designates
 * a reply-less message owned by the caller (release it with
 * kt_ctrl_msg_free): the acknowledgement flag clear, the request's command
 * id, id and sockid, error KT_CTRL_MSG_LOST_ERROR (WSAENETDOWN), no payload.
 * It fails the acknowledgement test, so callers report
 *     if (!kt_ctrl_msg_call(&msg) || !KT_CM_IS_ACK(msg->cmd)) -> msg->error
 * and never touch the request again. */
#define KT_CTRL_MSG_LOST_ERROR 10050 /* WSAENETDOWN */
KtCtrlMsg *kt_ctrl_msg_new_lost(guint32 cmd, gint32 id, guint64 sockid);

/* Blocking forms.  Never call them on the thread that owns the default
 * main context (it would wait for itself): that is a GLib critical and a
 * failure.  Any number of threads may call at once. */
/* TRUE when msg was written; FALSE when there was no channel. */
gboolean kt_ctrl_msg_send(KtCtrlMsg *msg);
/* *msgp: the request on entry; the reply (TRUE) or a reply-less message
 * (FALSE) on return, owned by the caller either way.  No time-out: a reply
 * that never comes is only ended by the loss of the channel. */
gboolean kt_ctrl_msg_call(KtCtrlMsg **msgp);
/* Receive registrations are not supported by the channel: these are GLib
 * criticals and return FALSE. */
gboolean kt_ctrl_msg_recv(KtCtrlMsg **msgp, gint32 id);
gboolean kt_ctrl_msg_recv_async(KtCtrlMsg **msgp, gint32 id, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy);

/* Asynchronous forms: TRUE when queued.  func (may be NULL) runs as stated at
 * KtCtrlMsgFunc, then destroy(data) if destroy is set; also when queuing
 * fails (then msg is released and FALSE returned). */
gboolean kt_ctrl_msg_send_async(KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy);
gboolean kt_ctrl_msg_call_async(KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy);

/* The sync object of a blocking operation (std::mutex and condition inside). */
typedef struct _KtCtrlMsgSync KtCtrlMsgSync;
KtCtrlMsgSync *kt_ctrl_msg_sync_new(void);
void kt_ctrl_msg_sync_free(KtCtrlMsgSync *sync);
/* KtCtrlMsgFunc of the blocking forms: stores error, wakes the waiter. */
void kt_ctrl_msg_sync_done(KtCtrlMsg *msg, gpointer sync, gint error, gboolean is_send);

G_END_DECLS

#endif /* KT_COMMON_CONTROL_MESSAGE_H */
