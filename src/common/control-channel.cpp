/* control-channel: writes queued control messages, reads incoming ones and
 * matches replies to calls by id. */
#include "common/control-channel.h"

#include <new>

#include "common/log.h"

/* A broken invariant or a protocol violation: a fatal assertion naming the
 * expression, whatever the build's assertion settings. */
#define KT_CHANNEL_ASSERT(expr)                                                           \
  do {                                                                                    \
    if (G_UNLIKELY(!(expr)))                                                              \
      g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, #expr);       \
  } while (0)

namespace {

void kt_ctrl_channel_hdl_destroy(gpointer hdl)
{
  kt_ctrl_msg_hdl_free(static_cast<KtCtrlMsgHdl *>(hdl));
}

/* Lends recv_msg's header to the connection.  Expects channel->mutex held. */
void kt_ctrl_channel_read_header_nolock(KtCtrlChannel *channel)
{
  kt_conn_read(channel->conn, reinterpret_cast<gchar *>(channel->recv_msg),
               KT_CTRL_MSG_HEADER_SIZE);
}

} // namespace

KtCtrlMsgHdl *kt_ctrl_msg_hdl_new(gint kind, KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                  GDestroyNotify destroy)
{
  KtCtrlMsgHdl *hdl = g_new0(KtCtrlMsgHdl, 1);
  if (hdl == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "hdl");
  hdl->kind = kind;
  hdl->msg = msg;
  hdl->func = func;
  hdl->data = data;
  hdl->destroy = destroy;
  if (msg != nullptr) {
    hdl->id = msg->id;
    hdl->cmd = msg->cmd;
    hdl->sockid = msg->sockid;
  }
  return hdl;
}

void kt_ctrl_msg_hdl_publish(KtCtrlMsgHdl *hdl)
{
  /* Release: the handle and its message travel to the dispatching thread
   * through GLib's idle queue, whose futex lock the race detector cannot
   * see; this store and the load in the idle are the visible edge. */
  __atomic_store_n(&hdl->published, 1, __ATOMIC_RELEASE);
}

void kt_ctrl_msg_hdl_free(KtCtrlMsgHdl *hdl)
{
  if (hdl == nullptr)
    return;
  if (hdl->destroy != nullptr)
    hdl->destroy(hdl->data);
  g_free(hdl);
}

KtCtrlChannel *kt_ctrl_channel_new(void)
{
  KtCtrlChannel *channel = new (std::nothrow) KtCtrlChannel();
  if (channel == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "channel");
  kt_ref_count_init(&channel->ref_count);
  g_queue_init(&channel->send_queue);
  channel->calls = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                         kt_ctrl_channel_hdl_destroy);
  return channel;
}

KtCtrlChannel *kt_ctrl_channel_ref(KtCtrlChannel *channel)
{
  g_return_val_if_fail(channel, nullptr);
  kt_ref_count_ref(&channel->ref_count);
  return channel;
}

void kt_ctrl_channel_unref(KtCtrlChannel *channel)
{
  g_return_if_fail(channel);
  if (kt_ref_count_unref(&channel->ref_count))
    kt_ctrl_channel_free(channel);
}

void kt_ctrl_channel_free(KtCtrlChannel *channel)
{
  g_return_if_fail(channel);

  /* The connection goes first: once disconnect returns it delivers no event
   * and has forgotten every buffer lent to it, so the records below can be
   * released safely. */
  if (channel->conn != nullptr) {
    KtConn *conn = channel->conn;
    kt_conn_disconnect(conn); /* waits for an event being delivered elsewhere */
    channel->conn = nullptr;
    kt_conn_unref(conn);
  }

  /* Calls whose requests were written will never see their reply: complete
   * them with -1 rather than leave their callers waiting. */
  GList *written = nullptr;
  {
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, channel->calls);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
      written = g_list_prepend(written, value);
      g_hash_table_iter_steal(&iter);
    }
    g_hash_table_destroy(channel->calls);
    channel->calls = nullptr;
  }
  for (GList *l = written; l != nullptr; l = l->next) {
    auto *hdl = static_cast<KtCtrlMsgHdl *>(l->data);
    KtCtrlMsg *lost = kt_ctrl_msg_new_lost(hdl->cmd, hdl->id, hdl->sockid);
    if (hdl->func != nullptr)
      hdl->func(lost, hdl->data, -1, FALSE);
    kt_ctrl_msg_free(lost);
    kt_ctrl_msg_hdl_free(hdl);
  }
  g_list_free(written);

  kt_ctrl_msg_free(channel->recv_msg);
  channel->recv_msg = nullptr;

  /* Requests never (fully) written: their messages are still ours. */
  while (KtCtrlMsgHdl *hdl = static_cast<KtCtrlMsgHdl *>(g_queue_pop_head(&channel->send_queue))) {
    if (hdl->func != nullptr)
      hdl->func(hdl->msg, hdl->data, -1, TRUE);
    kt_ctrl_msg_free(hdl->msg);
    kt_ctrl_msg_hdl_free(hdl);
  }
  delete channel;
}

gboolean kt_ctrl_channel_send_idle(gpointer data)
{
  auto *hdl = static_cast<KtCtrlMsgHdl *>(data);
  KT_CHANNEL_ASSERT(__atomic_load_n(&hdl->published, __ATOMIC_ACQUIRE) == 1);
  KT_CHANNEL_ASSERT(hdl->kind == KT_CTRL_MSG_HDL_SEND || hdl->kind == KT_CTRL_MSG_HDL_CALL);
  KtCtrlMsg *msg = hdl->msg;

  const KtCtrlMsgTransport *transport =
      static_cast<const KtCtrlMsgTransport *>(g_atomic_pointer_get(&kt_g_ctrl_msg_transport));
  KtCtrlChannel *channel = transport != nullptr ? transport->get_channel() : nullptr;
  if (channel == nullptr) {
    if (hdl->func != nullptr)
      hdl->func(msg, hdl->data, -1, TRUE);
    kt_ctrl_msg_free(msg);
    kt_ctrl_msg_hdl_free(hdl);
    return G_SOURCE_REMOVE;
  }

  kt_ctrl_msg_dump(msg);
  {
    std::lock_guard<std::mutex> guard(channel->mutex);
    KT_CHANNEL_ASSERT(channel->conn != nullptr);
    /* Queue order is write order, and the connection reports writes in that
     * order: the head of the queue always owns the next write event. */
    g_queue_push_tail(&channel->send_queue, hdl);
    kt_conn_write_direct(channel->conn, reinterpret_cast<gchar *>(msg), KT_CTRL_MSG_HEADER_SIZE,
                         nullptr);
    if (msg->length != 0)
      kt_conn_write_direct(channel->conn, static_cast<gchar *>(msg->data), (gint)msg->length,
                           nullptr);
  }
  kt_ctrl_channel_unref(channel);
  return G_SOURCE_REMOVE;
}

gboolean kt_ctrl_channel_add_recv(gpointer data)
{
  (void)data;
  g_assert_not_reached(); /* the channel takes no receive registrations */
  return G_SOURCE_REMOVE;
}

void kt_ctrl_channel_start_read(KtCtrlChannel *channel)
{
  g_return_if_fail(channel);
  std::lock_guard<std::mutex> guard(channel->mutex);
  KT_CHANNEL_ASSERT(channel->conn != nullptr && channel->recv_msg != nullptr);
  kt_ctrl_channel_read_header_nolock(channel);
}

void kt_ctrl_channel_conn_write(KtConn *conn, KtConnEvent *event, KtCtrlChannel *channel)
{
  KT_CHANNEL_ASSERT(event->type == KT_CONN_EVENT_WRITE);

  KtCtrlMsgHdl *hdl;
  KtCtrlMsg *msg;
  {
    std::lock_guard<std::mutex> guard(channel->mutex);
    KT_CHANNEL_ASSERT(conn == channel->conn);
    hdl = static_cast<KtCtrlMsgHdl *>(g_queue_peek_head(&channel->send_queue));
    KT_CHANNEL_ASSERT(hdl);
    msg = hdl->msg;
    KT_CHANNEL_ASSERT(msg);
    KT_CHANNEL_ASSERT(event->buffer == (gchar *)msg || event->buffer == (gchar *)msg->data);
    if (!channel->header_written && msg->length != 0) {
      channel->header_written = 1; /* the payload's event follows */
      return;
    }
    g_queue_pop_head(&channel->send_queue);
    channel->header_written = 0;
    hdl->msg = nullptr;
    if (hdl->kind == KT_CTRL_MSG_HDL_CALL)
      g_hash_table_insert(channel->calls, GINT_TO_POINTER(hdl->id), hdl);
  }

  if (hdl->kind == KT_CTRL_MSG_HDL_SEND && hdl->func != nullptr)
    hdl->func(msg, hdl->data, 0, TRUE);
  /* The request has done its work once written; a reply is a new message. */
  kt_ctrl_msg_free(msg);
  if (hdl->kind == KT_CTRL_MSG_HDL_SEND)
    kt_ctrl_msg_hdl_free(hdl);
}

void kt_ctrl_channel_conn_read(KtConn *conn, KtConnEvent *event, KtCtrlChannel *channel)
{
  KT_CHANNEL_ASSERT(event->type == KT_CONN_EVENT_READ);

  KtCtrlMsg *msg;
  KtCtrlMsgHdl *hdl;
  KtCtrlMsgFunc unsolicited;
  gpointer unsolicited_data;
  {
    std::lock_guard<std::mutex> guard(channel->mutex);
    KT_CHANNEL_ASSERT(conn == channel->conn);
    msg = channel->recv_msg;
    if (event->buffer == (gchar *)msg && msg->length != 0) {
      /* The payload buffer has the registered length: a peer that announces
       * more, or a payload for a command without one, cannot be read soundly. */
      guint32 size = kt_ctrl_msg_length_registered(msg->cmd);
      if (size == 0 || msg->length > size)
        g_warning("control channel: protocol violation: %s (command %u) announces %u payload "
                  "bytes, at most %u allowed",
                  kt_ctrl_msg_name(msg->cmd), (unsigned)KT_CM_ID(msg->cmd), (unsigned)msg->length,
                  (unsigned)size);
      KT_CHANNEL_ASSERT(size > 0);
      KT_CHANNEL_ASSERT(msg->length <= size);
      msg->data = g_malloc(size);
      kt_conn_read(conn, static_cast<gchar *>(msg->data), (gint)msg->length);
      return;
    }
    KT_CHANNEL_ASSERT(event->buffer == (gchar *)msg || event->buffer == (gchar *)msg->data);

    unsolicited = channel->unsolicited;
    unsolicited_data = channel->unsolicited_data;
    hdl = static_cast<KtCtrlMsgHdl *>(g_hash_table_lookup(channel->calls, GINT_TO_POINTER(msg->id)));
    if (hdl != nullptr) {
      if (hdl->msgp != nullptr)
        *hdl->msgp = msg;
      g_hash_table_steal(channel->calls, GINT_TO_POINTER(msg->id));
    }

    channel->recv_msg = kt_ctrl_msg_new(0);
    KT_CHANNEL_ASSERT(channel->recv_msg);
    kt_ctrl_channel_read_header_nolock(channel);
  }

  /* Hand-over below: msg belongs to its receiver from here on. */
  kt_ctrl_msg_dump(msg);
  if (hdl != nullptr) {
    if (hdl->func != nullptr)
      hdl->func(msg, hdl->data, 0, FALSE);
    else if (hdl->msgp == nullptr)
      kt_ctrl_msg_free(msg); /* nobody asked for the reply */
    kt_ctrl_msg_hdl_free(hdl);
  } else if (unsolicited != nullptr) {
    unsolicited(msg, unsolicited_data, 0, FALSE);
  } else {
    kt_ctrl_msg_free(msg);
  }
}
