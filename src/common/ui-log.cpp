#include "common/ui-log.h"

#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/conn.h"

namespace {

std::atomic<int> g_enabled{0};

/* Guards g_conn and g_messages.  Messages go from the logging thread to the
 * dispatching thread through g_messages, not through the idle's data, so the
 * hand-over is ordered by this lock. */
std::mutex g_lock;
KtConn *g_conn;
std::deque<gchar *> g_messages;

void ignore_event(KtConn *, KtConnEvent *, gpointer) {}

/* One idle per message; each sends the oldest waiting message. */
gboolean send_one(gpointer) {
  gchar *message = NULL;
  KtConn *conn = NULL;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_messages.empty()) return G_SOURCE_REMOVE;
    message = g_messages.front();
    g_messages.pop_front();
    if (g_conn) conn = kt_conn_ref(g_conn);
  }
  const gsize length = strlen(message);
  if (conn && length > 0 && length <= G_MAXINT && kt_conn_is_connected(conn))
    kt_conn_write_direct(conn, message, (gint)length, g_free);
  else
    g_free(message);
  if (conn) kt_conn_unref(conn);
  return G_SOURCE_REMOVE;
}

}  // namespace

int kt_ui_log_init(void) {
  KtConn *conn = kt_conn_new(KT_UI_LOG_HOST, KT_UI_LOG_PORT, ignore_event, NULL);
  KtConn *old;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    old = g_conn;
    g_conn = conn;
  }
  if (old) kt_conn_unref(old);
  if (conn) kt_conn_connect(conn);
  if (g_getenv("KT_UI_LOG")) g_enabled.store(1);
  return 1;
}

void kt_ui_log_fini(void) {
  KtConn *conn;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    conn = g_conn;
    g_conn = NULL;
  }
  if (conn) kt_conn_unref(conn);
}

int kt_ui_log_enabled(void) { return g_enabled.load(); }

void kt_ui_log(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  kt_ui_logv(format, args);
  va_end(args);
}

void kt_ui_logv(const gchar *format, va_list args) {
  if (!g_enabled.load() || !format) return;
  gchar *message = g_strdup_vprintf(format, args);
  if (!message) return;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages.push_back(message);
  }
  g_idle_add_full(G_PRIORITY_HIGH, send_one, NULL, NULL);
}
