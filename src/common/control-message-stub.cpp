/* control-message-stub: the agent connection and the cms thread. */
#include "common/control-message-stub.h"

#include <process.h>
#include <string.h>
#include <windows.h>

#include <mutex>

#include "common/control-channel.h"
#include "common/log.h"
#include "common/platform-hooks.h"

GMainLoop *kt_g_cms_loop = nullptr;
GThread *kt_g_cms_thread = nullptr;

const KtCtrlMsgTransport kt_cms_transport = {kt_cms_init, kt_cms_fini, kt_cms_channel_get};

namespace {

/* The one program that survives the loss of the agent. */
const char kt_cms_survivor[] = "kest os.exe";

/* Guards kt_cms_agent_channel: taking a reference and clearing the pointer
 * must not interleave, or a reader could ref a channel being released. */
std::mutex kt_cms_channel_mutex;
KtCtrlChannel *kt_cms_agent_channel = nullptr; /* guarded by kt_cms_channel_mutex */

/* 0 until the cms thread starts, then 1 for good. */
gint kt_cms_running = 0;

void kt_cms_channel_set(KtCtrlChannel *channel)
{
  std::lock_guard<std::mutex> guard(kt_cms_channel_mutex);
  kt_cms_agent_channel = channel;
}

/* Takes the agent channel's reference out, if it is still `expected` (or any
 * channel when expected is NULL); the caller then drops it. */
KtCtrlChannel *kt_cms_channel_take(KtCtrlChannel *expected)
{
  std::lock_guard<std::mutex> guard(kt_cms_channel_mutex);
  KtCtrlChannel *channel = kt_cms_agent_channel;
  if (channel == nullptr || (expected != nullptr && channel != expected))
    return nullptr;
  kt_cms_agent_channel = nullptr;
  return channel;
}

gpointer kt_cms_thread_func(gpointer data)
{
  auto *loop = static_cast<GMainLoop *>(data);
  KT_LOG_INFO("stub main loop start.");
  g_atomic_int_set(&kt_cms_running, 1);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (KtCtrlChannel *channel = kt_cms_channel_take(nullptr))
    kt_ctrl_channel_unref(channel);
  KT_LOG_INFO("stub main loop finish.");
  return nullptr;
}

gboolean kt_cms_quit_cb(gpointer data)
{
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

void kt_cms_loop_unref(gpointer data)
{
  g_main_loop_unref(static_cast<GMainLoop *>(data));
}

/* The close sequence: release the channel, then end the process unless it
 * is the one program that goes on without an agent. */
void kt_cms_channel_close(KtConn *conn, KtCtrlChannel *channel)
{
  KT_LOG_INFO("Close connection %p.", (void *)conn);
  KT_LOG_DEBUG("channel references at close: %d", (int)kt_ref_count_get(&channel->ref_count));

  /* Only the agent's own reference is dropped here.  An application thread
   * may hold another one for a moment (kt_cms_make_sockid); the channel then
   * goes when that is dropped.  When the channel is no longer the agent
   * channel, kt_cms_fini has released it already and this is shutdown. */
  KtCtrlChannel *owned = kt_cms_channel_take(channel);
  if (owned == nullptr)
    return;
  kt_ctrl_channel_unref(owned);

  const gchar *name = g_get_prgname();
  if (name != nullptr && g_ascii_strcasecmp(name, kt_cms_survivor) == 0)
    return;
  KT_LOG_INFO("Terminate %s.", name != nullptr ? name : "");
  TerminateProcess(GetCurrentProcess(), 1);
}

} // namespace

gboolean kt_cms_init(KtCtrlMsgFunc unsolicited, gpointer data)
{
  KtCtrlChannel *channel = kt_ctrl_channel_new();
  if (channel == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, "kt_cms_channel_open", "channel");

  channel->conn = kt_conn_new(KT_CMS_AGENT_HOST, KT_CMS_AGENT_PORT, kt_cms_channel_conn, channel);
  g_assert(channel->conn);
  channel->recv_msg = kt_ctrl_msg_new(0);

  kt_platform_ensure_prgname();
  channel->procinfo.pid = (guint32)_getpid();
  const gchar *name = g_get_prgname();
  if (name != nullptr)
    g_strlcpy(channel->procinfo.name, name, sizeof channel->procinfo.name);

  channel->unsolicited = unsolicited;
  channel->unsolicited_data = data;
  kt_cms_channel_set(channel);

  /* PROCINFO is queued before any other message can be (no socket is
   * managed before the cms thread runs); the connection holds its bytes
   * until it is up. */
  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_PROCINFO);
  g_assert(msg && msg->data);
  memcpy(msg->data, &channel->procinfo, sizeof channel->procinfo);
  kt_ctrl_msg_send_async(msg, nullptr, nullptr, nullptr);

  /* Last: everything above is visible to the dispatching thread from the
   * connection's events on (the connection's lock orders them). */
  kt_conn_connect(channel->conn);

  kt_g_cms_loop = g_main_loop_new(nullptr, FALSE);
  if (kt_g_cms_loop == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "kt_g_cms_loop");
  kt_g_cms_thread = g_thread_try_new("kt-cms", kt_cms_thread_func, kt_g_cms_loop, nullptr);
  if (kt_g_cms_thread == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "kt_g_cms_thread");
  return TRUE;
}

void kt_cms_fini(void)
{
  if (kt_g_cms_loop != nullptr) {
    /* Quit from inside the loop: a quit before the cms thread entered
     * g_main_loop_run would be lost and the join would never return. */
    g_idle_add_full(G_PRIORITY_HIGH, kt_cms_quit_cb, g_main_loop_ref(kt_g_cms_loop),
                    kt_cms_loop_unref);
  }
  if (kt_g_cms_thread != nullptr)
    g_thread_join(kt_g_cms_thread);
  kt_g_cms_loop = nullptr;
  kt_g_cms_thread = nullptr;
  KT_LOG_INFO("control message stub finish.");
}

KtCtrlChannel *kt_cms_channel_get(void)
{
  std::lock_guard<std::mutex> guard(kt_cms_channel_mutex);
  if (kt_cms_agent_channel == nullptr)
    return nullptr;
  return kt_ctrl_channel_ref(kt_cms_agent_channel);
}

guint64 kt_cms_make_sockid(SOCKET s)
{
  guint32 pid = 0;
  if (KtCtrlChannel *channel = kt_cms_channel_get()) {
    pid = channel->procinfo.pid;
    kt_ctrl_channel_unref(channel);
  }
  return ((guint64)s << 32) | pid;
}

gboolean kt_cms_wait_running(void)
{
  if (g_atomic_int_get(&kt_cms_running))
    return TRUE;
  g_usleep(100000);
  return g_atomic_int_get(&kt_cms_running) ? TRUE : FALSE;
}

void kt_cms_channel_conn(KtConn *conn, KtConnEvent *event, gpointer data)
{
  auto *channel = static_cast<KtCtrlChannel *>(data);
  switch (event->type) {
  case KT_CONN_EVENT_CONNECT:
    KT_LOG_INFO("Connect %p established with agent.", (void *)conn);
    if (conn != channel->conn)
      g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                               "conn == channel->conn");
    kt_conn_set_watch_error(conn, TRUE);
    kt_ctrl_channel_start_read(channel);
    break;
  case KT_CONN_EVENT_READ:
    kt_ctrl_channel_conn_read(conn, event, channel);
    break;
  case KT_CONN_EVENT_WRITE:
    kt_ctrl_channel_conn_write(conn, event, channel);
    break;
  case KT_CONN_EVENT_ERROR:
  case KT_CONN_EVENT_CLOSE:
    kt_cms_channel_close(conn, channel);
    break;
  default:
    g_assert_not_reached();
  }
}
