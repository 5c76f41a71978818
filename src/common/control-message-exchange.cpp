/* control-message: the exchange operations (send, call) and the start and
 * stop of the control message system.  The record and table functions are
 * in control-message.cpp; this half needs the channel and the transport. */
#include "common/control-message.h"

#include <condition_variable>
#include <mutex>

#include "common/control-channel.h"
#include "common/control-message-stub.h"
#include "common/log.h"

const KtCtrlMsgTransport *kt_g_ctrl_msg_transport = nullptr;

/* A blocking operation's rendezvous with its completion. */
struct _KtCtrlMsgSync {
  std::mutex mutex;
  std::condition_variable cond;
  gint result = 0; /* guarded by mutex */
  bool done = false; /* guarded by mutex; guards against spurious wake-ups */
};

namespace {

/* A blocking operation on the dispatching thread would wait for an idle only
 * that thread can run. */
bool kt_ctrl_msg_on_dispatching_thread()
{
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

/* Queues hdl for the dispatching thread; FALSE when GLib refused it. */
bool kt_ctrl_msg_queue(KtCtrlMsgHdl *hdl)
{
  kt_ctrl_msg_hdl_publish(hdl);
  return g_idle_add_full(G_PRIORITY_HIGH, kt_ctrl_channel_send_idle, hdl, nullptr) != 0;
}

/* Steps 2 to 7 of the blocking forms.  Returns the completion's result, or
 * -1 when nothing could be queued (msg and handle released then). */
gint kt_ctrl_msg_exchange_sync(gint kind, KtCtrlMsg *msg, KtCtrlMsg **msgp)
{
  KtCtrlMsgSync *sync = kt_ctrl_msg_sync_new();
  KtCtrlMsgHdl *hdl = kt_ctrl_msg_hdl_new(kind, msg, kt_ctrl_msg_sync_done, sync, nullptr);
  hdl->msgp = msgp;
  if (kind == KT_CTRL_MSG_HDL_CALL)
    KT_LOG_INFO("QP: hdl->msg->type = %d.", (int)msg->type);

  gint result;
  {
    /* Held from before queuing until the wait releases it, so the completion
     * (which takes it) can never signal before we wait. */
    std::unique_lock<std::mutex> lock(sync->mutex);
    if (!kt_ctrl_msg_queue(hdl)) {
      kt_ctrl_msg_free(msg);
      kt_ctrl_msg_hdl_free(hdl);
      result = -1;
    } else {
      sync->cond.wait(lock, [sync] { return sync->done; });
      result = sync->result;
    }
  }
  kt_ctrl_msg_sync_free(sync);
  return result;
}

} // namespace

namespace {
/* Start and stop come from one thread; the flag makes a repeated start or
 * stop harmless instead of opening a second agent connection. */
std::mutex kt_ctrl_msg_start_mutex;
bool kt_ctrl_msg_started = false; /* guarded by kt_ctrl_msg_start_mutex */
} // namespace

gboolean kt_ctrl_msg_init(KtCtrlMsgFunc unsolicited, gpointer data)
{
  std::lock_guard<std::mutex> guard(kt_ctrl_msg_start_mutex);
  if (kt_ctrl_msg_started)
    return TRUE;
  kt_ctrl_msg_started = true;
  kt_ctrl_msg_table_init();
  g_atomic_pointer_set(&kt_g_ctrl_msg_transport, &kt_cms_transport);
  return kt_g_ctrl_msg_transport->init(unsolicited, data);
}

void kt_ctrl_msg_fini(void)
{
  std::lock_guard<std::mutex> guard(kt_ctrl_msg_start_mutex);
  if (!kt_ctrl_msg_started)
    return;
  kt_ctrl_msg_started = false;
  const KtCtrlMsgTransport *transport =
      static_cast<const KtCtrlMsgTransport *>(g_atomic_pointer_get(&kt_g_ctrl_msg_transport));
  if (transport != nullptr)
    transport->fini();
  kt_ctrl_msg_table_fini();
}

KtCtrlMsgSync *kt_ctrl_msg_sync_new(void)
{
  return new KtCtrlMsgSync();
}

void kt_ctrl_msg_sync_free(KtCtrlMsgSync *sync)
{
  delete sync;
}

void kt_ctrl_msg_sync_done(KtCtrlMsg *msg, gpointer data, gint error, gboolean is_send)
{
  (void)msg;
  (void)is_send;
  auto *sync = static_cast<KtCtrlMsgSync *>(data);
  std::lock_guard<std::mutex> guard(sync->mutex);
  sync->result = error;
  sync->done = true;
  sync->cond.notify_one();
}

gboolean kt_ctrl_msg_send(KtCtrlMsg *msg)
{
  g_return_val_if_fail(msg, FALSE);
  if (kt_ctrl_msg_on_dispatching_thread()) {
    g_critical("kt_ctrl_msg_send: called on the thread that dispatches the default main context");
    kt_ctrl_msg_free(msg);
    return FALSE;
  }
  kt_ctrl_msg_set_length(msg);
  return kt_ctrl_msg_exchange_sync(KT_CTRL_MSG_HDL_SEND, msg, nullptr) == 0;
}

gboolean kt_ctrl_msg_call(KtCtrlMsg **msgp)
{
  g_return_val_if_fail(msgp, FALSE);
  KtCtrlMsg *msg = *msgp;
  g_return_val_if_fail(msg, FALSE);

  /* Kept for a reply-less answer: the request is released by the channel. */
  const guint32 cmd = msg->cmd;
  const gint32 id = msg->id;
  const guint64 sockid = msg->sockid;

  gint result = -1;
  if (kt_ctrl_msg_on_dispatching_thread()) {
    g_critical("kt_ctrl_msg_call: called on the thread that dispatches the default main context");
    kt_ctrl_msg_free(msg);
  } else {
    kt_ctrl_msg_set_length(msg);
    result = kt_ctrl_msg_exchange_sync(KT_CTRL_MSG_HDL_CALL, msg, msgp);
  }
  if (result != 0) {
    /* *msgp may still name the released request: never leave it there. */
    *msgp = kt_ctrl_msg_new_lost(cmd, id, sockid);
    return FALSE;
  }
  return TRUE;
}

gboolean kt_ctrl_msg_send_async(KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy)
{
  g_return_val_if_fail(msg, FALSE);
  kt_ctrl_msg_set_length(msg);
  KtCtrlMsgHdl *hdl = kt_ctrl_msg_hdl_new(KT_CTRL_MSG_HDL_SEND, msg, func, data, destroy);
  if (!kt_ctrl_msg_queue(hdl)) {
    kt_ctrl_msg_free(msg);
    kt_ctrl_msg_hdl_free(hdl);
    return FALSE;
  }
  return TRUE;
}

gboolean kt_ctrl_msg_call_async(KtCtrlMsg *msg, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy)
{
  g_return_val_if_fail(msg, FALSE);
  kt_ctrl_msg_set_length(msg);
  KtCtrlMsgHdl *hdl = kt_ctrl_msg_hdl_new(KT_CTRL_MSG_HDL_CALL, msg, func, data, destroy);
  if (!kt_ctrl_msg_queue(hdl)) {
    kt_ctrl_msg_free(msg);
    kt_ctrl_msg_hdl_free(hdl);
    return FALSE;
  }
  return TRUE;
}

gboolean kt_ctrl_msg_recv(KtCtrlMsg **msgp, gint32 id)
{
  g_return_val_if_fail(msgp, FALSE);
  (void)id;
  g_critical("kt_ctrl_msg_recv: receive registrations are not supported by the control channel");
  return FALSE;
}

gboolean kt_ctrl_msg_recv_async(KtCtrlMsg **msgp, gint32 id, KtCtrlMsgFunc func, gpointer data,
                                GDestroyNotify destroy)
{
  g_return_val_if_fail(msgp, FALSE);
  (void)id;
  (void)func;
  g_critical(
      "kt_ctrl_msg_recv_async: receive registrations are not supported by the control channel");
  if (destroy != nullptr)
    destroy(data);
  return FALSE;
}
