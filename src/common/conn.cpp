#include "common/conn.h"

#include <string.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <winsock2.h>

#include "common/platform-hooks.h"
#include "common/ref-count.h"
#include "didodozovi/didodozovi.h"

namespace {

enum class ConnState { kIdle, kConnecting, kConnected };

struct WriteItem {
  gchar *buffer;
  gint length;
  gint offset;
  GDestroyNotify destroy;
};

struct ReadItem {
  gchar *buffer;
  gint length;
  gint offset;
};

/* What one step of work produced, acted on once the state lock is released:
 * at most one event, then the written buffer's release, then the release of
 * any writes dropped by a disconnect. */
struct Outcome {
  bool has_event = false;
  KtConnEvent event{};
  GDestroyNotify written_destroy = NULL;
  std::vector<WriteItem> dropped;
};

}  // namespace

struct _KtConn {
  KtRefCount ref_count;   /* the callers' references */
  std::atomic<int> holds; /* memory: 1 for all callers + 1 per attached source */

  /* Fixed at creation. */
  gchar *host;
  gint port;
  KtConnFunc func;
  gpointer user_data;

  /* Held while an event is delivered, and by disconnect and the last unref so
   * that they return only once no delivery is under way. */
  std::recursive_mutex delivery_lock;

  std::mutex lock; /* guards every field below */
  ConnState state = ConnState::kIdle;
  SOCKET sock = INVALID_SOCKET;
  GIOChannel *channel = NULL;
  GSource *watch = NULL;       /* the socket watch, or NULL */
  GIOCondition watch_cond = (GIOCondition)0;
  GSource *error_idle = NULL;  /* reports an error found while starting to connect */
  gint pending_error = 0;
  std::deque<WriteItem> writes;
  std::deque<ReadItem> reads;
  bool watch_error = false;
  bool peer_data_waiting = false; /* error watching saw data nobody asked for yet */
};

namespace {

constexpr GIOCondition kErrorConditions = (GIOCondition)(G_IO_ERR | G_IO_HUP | G_IO_NVAL);

void conn_hold(KtConn *conn) { conn->holds.fetch_add(1, std::memory_order_relaxed); }

void conn_release(gpointer data) {
  KtConn *conn = static_cast<KtConn *>(data);
  /* acq_rel: the thread that frees sees every other thread's last use. */
  if (conn->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g_free(conn->host);
    delete conn;
  }
}

void destroy_source_nolock(GSource **source) {
  if (!*source) return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = NULL;
}

gboolean conn_watch_dispatch(GIOChannel *channel, GIOCondition cond, gpointer data);

/* Watches the socket for what the current state needs. */
void update_watch_nolock(KtConn *conn) {
  guint want = 0;
  if (conn->state == ConnState::kConnecting && conn->channel) {
    want = G_IO_OUT | kErrorConditions;
  } else if (conn->state == ConnState::kConnected) {
    if (!conn->reads.empty() || (conn->watch_error && !conn->peer_data_waiting)) want |= G_IO_IN;
    if (!conn->writes.empty()) want |= G_IO_OUT;
    /* Error conditions are always reported by poll: a watch must accept them
     * or it would wake the loop forever. */
    if (want || conn->watch_error) want |= kErrorConditions;
  }
  if (conn->watch && conn->watch_cond == (GIOCondition)want) return;
  destroy_source_nolock(&conn->watch);
  conn->watch_cond = (GIOCondition)want;
  if (!want) return;
  GSource *source = g_io_create_watch(conn->channel, (GIOCondition)want);
  conn_hold(conn);
  g_source_set_callback(source, (GSourceFunc)(void (*)(void))conn_watch_dispatch, conn,
                        conn_release);
  g_source_attach(source, NULL);
  conn->watch = source;
}

/* Closes the socket and empties the queues; the writes' buffers are handed to
 * the outcome to be released outside the lock. */
void disconnect_nolock(KtConn *conn, Outcome *out) {
  destroy_source_nolock(&conn->watch);
  conn->watch_cond = (GIOCondition)0;
  destroy_source_nolock(&conn->error_idle);
  conn->pending_error = 0;
  if (conn->channel) {
    g_io_channel_unref(conn->channel);
    conn->channel = NULL;
  }
  if (conn->sock != INVALID_SOCKET) {
    const int saved = WSAGetLastError();
    kt_rapi_close_socket(conn->sock);
    WSASetLastError(saved);
    conn->sock = INVALID_SOCKET;
  }
  for (WriteItem &item : conn->writes) out->dropped.push_back(item);
  conn->writes.clear();
  conn->reads.clear();
  conn->state = ConnState::kIdle;
  conn->peer_data_waiting = false;
}

void fail_nolock(KtConn *conn, gint error, Outcome *out) {
  disconnect_nolock(conn, out);
  out->has_event = true;
  out->event.type = KT_CONN_EVENT_ERROR;
  out->event.error = error;
}

void close_nolock(KtConn *conn, Outcome *out) {
  disconnect_nolock(conn, out);
  out->has_event = true;
  out->event.type = KT_CONN_EVENT_CLOSE;
}

gint socket_error_nolock(KtConn *conn) {
  int error = 0;
  int length = (int)sizeof error;
  if (kt_rapi_getsockopt(conn->sock, SOL_SOCKET, SO_ERROR, (char *)&error, &length) != 0)
    error = WSAGetLastError();
  return error;
}

bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

/* One unit of progress on the socket: returns true when it produced an
 * outcome to act on, false when nothing more can be done now. */
bool step_nolock(KtConn *conn, GIOCondition cond, Outcome *out) {
  if (conn->state == ConnState::kConnecting) {
    if (!(cond & (G_IO_OUT | kErrorConditions))) return false;
    gint error = socket_error_nolock(conn);
    if (error == 0 && (cond & kErrorConditions)) error = WSAECONNREFUSED;
    if (error != 0) {
      fail_nolock(conn, error, out);
      return true;
    }
    conn->state = ConnState::kConnected;
    update_watch_nolock(conn);
    out->has_event = true;
    out->event.type = KT_CONN_EVENT_CONNECT;
    return true;
  }
  if (conn->state != ConnState::kConnected) return false;

  if (!conn->reads.empty() && (cond & (G_IO_IN | kErrorConditions))) {
    for (;;) {
      ReadItem &item = conn->reads.front();
      const int got = kt_rapi_recv(conn->sock, item.buffer + item.offset,
                                   item.length - item.offset, 0);
      if (got == 0) {
        close_nolock(conn, out);
        return true;
      }
      if (got < 0) {
        const int error = WSAGetLastError();
        if (would_block(error)) break;
        fail_nolock(conn, error, out);
        return true;
      }
      item.offset += got;
      if (item.offset == item.length) {
        out->has_event = true;
        out->event.type = KT_CONN_EVENT_READ;
        out->event.buffer = item.buffer;
        out->event.length = item.length;
        conn->reads.pop_front();
        update_watch_nolock(conn);
        return true;
      }
    }
  }

  if (!conn->writes.empty() && (cond & G_IO_OUT)) {
    for (;;) {
      WriteItem &item = conn->writes.front();
      const int sent = kt_rapi_send(conn->sock, item.buffer + item.offset,
                                    item.length - item.offset, 0);
      if (sent < 0) {
        const int error = WSAGetLastError();
        if (would_block(error)) break;
        fail_nolock(conn, error, out);
        return true;
      }
      item.offset += sent;
      if (item.offset == item.length) {
        out->has_event = true;
        out->event.type = KT_CONN_EVENT_WRITE;
        out->event.buffer = item.buffer;
        out->event.length = item.length;
        out->written_destroy = item.destroy;
        conn->writes.pop_front();
        update_watch_nolock(conn);
        return true;
      }
    }
  }

  if (conn->reads.empty() && conn->watch_error && !conn->peer_data_waiting &&
      (cond & G_IO_IN)) {
    /* Readable with nobody reading: a close, a failure, or early data. */
    char byte;
    const int got = kt_rapi_recv(conn->sock, &byte, 1, MSG_PEEK);
    if (got == 0) {
      close_nolock(conn, out);
      return true;
    }
    if (got < 0) {
      const int error = WSAGetLastError();
      if (!would_block(error)) {
        fail_nolock(conn, error, out);
        return true;
      }
    } else {
      conn->peer_data_waiting = true;
      update_watch_nolock(conn);
    }
  }

  /* Hung up or failed, and nothing (more) to read: the end of the
   * connection.  Returning false here would leave a watch firing forever. */
  if (cond & kErrorConditions) {
    const gint error = socket_error_nolock(conn);
    if (error != 0)
      fail_nolock(conn, error, out);
    else
      close_nolock(conn, out);
    return true;
  }
  return false;
}

/* Acts on an outcome; no state lock is held. */
void deliver(KtConn *conn, Outcome *out) {
  if (out->has_event && conn->func) conn->func(conn, &out->event, conn->user_data);
  if (out->written_destroy) out->written_destroy(out->event.buffer);
  for (WriteItem &item : out->dropped)
    if (item.destroy) item.destroy(item.buffer);
}

gboolean conn_watch_dispatch(GIOChannel *channel, GIOCondition cond, gpointer data) {
  (void)channel;
  KtConn *conn = static_cast<KtConn *>(data);
  GSource *self = g_main_current_source();
  for (;;) {
    /* Taken per event, so that a disconnect waits for one event at most. */
    std::lock_guard<std::recursive_mutex> delivery(conn->delivery_lock);
    Outcome out;
    {
      std::lock_guard<std::mutex> guard(conn->lock);
      /* A replaced or removed watch has been destroyed already. */
      if (conn->watch != self) return G_SOURCE_REMOVE;
      if (!step_nolock(conn, cond, &out)) return G_SOURCE_CONTINUE;
    }
    deliver(conn, &out);
  }
}

gboolean conn_error_idle_dispatch(gpointer data) {
  KtConn *conn = static_cast<KtConn *>(data);
  GSource *self = g_main_current_source();
  std::lock_guard<std::recursive_mutex> delivery(conn->delivery_lock);
  Outcome out;
  {
    std::lock_guard<std::mutex> guard(conn->lock);
    if (conn->error_idle != self) return G_SOURCE_REMOVE;
    const gint error = conn->pending_error;
    fail_nolock(conn, error, &out);
  }
  deliver(conn, &out);
  return G_SOURCE_REMOVE;
}

/* Reports error from the dispatching thread, as every other event. */
void fail_async_nolock(KtConn *conn, gint error) {
  destroy_source_nolock(&conn->error_idle);
  conn->pending_error = error;
  GSource *source = g_idle_source_new();
  conn_hold(conn);
  g_source_set_callback(source, conn_error_idle_dispatch, conn, conn_release);
  g_source_attach(source, NULL);
  conn->error_idle = source;
}

void connect_nolock(KtConn *conn) {
  conn->state = ConnState::kConnecting;

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((u_short)conn->port);
  addr.sin_addr.s_addr = inet_addr(conn->host);
  if (addr.sin_addr.s_addr == INADDR_NONE && strcmp(conn->host, "255.255.255.255") != 0) {
    fail_async_nolock(conn, WSAHOST_NOT_FOUND);
    return;
  }

  const int saved = WSAGetLastError();
  conn->sock = kt_rapi_WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0);
  if (conn->sock == INVALID_SOCKET) {
    fail_async_nolock(conn, WSAGetLastError());
    WSASetLastError(saved);
    return;
  }
  u_long non_blocking = 1;
  if (kt_rapi_ioctlsocket(conn->sock, FIONBIO, &non_blocking) != 0) {
    fail_async_nolock(conn, WSAGetLastError());
    WSASetLastError(saved);
    return;
  }
  /* The channels on a connection are request and reply: a header and its
   * payload are two writes, and under Nagle's rule the second would wait
   * for the delayed acknowledgement of the first.  Best effort. */
  const BOOL no_delay = TRUE;
  kt_rapi_setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&no_delay,
                     (int)sizeof no_delay);
  if (kt_rapi_WSAConnect(conn->sock, (const struct sockaddr *)&addr, (int)sizeof addr, NULL,
                         NULL, NULL, NULL) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      fail_async_nolock(conn, error);
      WSASetLastError(saved);
      return;
    }
  }
  WSASetLastError(saved);
  conn->channel = kt_platform_socket_channel_new(conn->sock);
  update_watch_nolock(conn);
}

}  // namespace

KtConn *kt_conn_new(const gchar *host, gint port, KtConnFunc func, gpointer user_data) {
  g_return_val_if_fail(host, NULL);
  g_return_val_if_fail(port > 0 && port <= 65535, NULL);
  KtConn *conn = new KtConn();
  kt_ref_count_init(&conn->ref_count);
  conn->holds.store(1, std::memory_order_relaxed);
  conn->host = g_strdup(host);
  conn->port = port;
  conn->func = func;
  conn->user_data = user_data;
  return conn;
}

KtConn *kt_conn_ref(KtConn *conn) {
  g_return_val_if_fail(conn, NULL);
  kt_ref_count_ref(&conn->ref_count);
  return conn;
}

void kt_conn_unref(KtConn *conn) {
  g_return_if_fail(conn);
  if (!kt_ref_count_unref(&conn->ref_count)) return;
  kt_conn_disconnect(conn);
  conn_release(conn);
}

void kt_conn_connect(KtConn *conn) {
  g_return_if_fail(conn);
  std::lock_guard<std::mutex> guard(conn->lock);
  if (conn->state != ConnState::kIdle) return;
  connect_nolock(conn);
}

void kt_conn_disconnect(KtConn *conn) {
  g_return_if_fail(conn);
  std::lock_guard<std::recursive_mutex> delivery(conn->delivery_lock);
  Outcome out;
  {
    std::lock_guard<std::mutex> guard(conn->lock);
    disconnect_nolock(conn, &out);
  }
  deliver(conn, &out);
}

gboolean kt_conn_is_connected(KtConn *conn) {
  g_return_val_if_fail(conn, FALSE);
  std::lock_guard<std::mutex> guard(conn->lock);
  return conn->state == ConnState::kConnected;
}

void kt_conn_write_direct(KtConn *conn, gchar *buffer, gint length,
                          GDestroyNotify buffer_destroy) {
  g_return_if_fail(conn);
  g_return_if_fail(buffer);
  g_return_if_fail(length > 0);
  std::lock_guard<std::mutex> guard(conn->lock);
  conn->writes.push_back(WriteItem{buffer, length, 0, buffer_destroy});
  update_watch_nolock(conn);
}

void kt_conn_read(KtConn *conn, gchar *buffer, gint length) {
  g_return_if_fail(conn);
  g_return_if_fail(buffer);
  g_return_if_fail(length > 0);
  std::lock_guard<std::mutex> guard(conn->lock);
  conn->reads.push_back(ReadItem{buffer, length, 0});
  conn->peer_data_waiting = false;
  update_watch_nolock(conn);
}

void kt_conn_set_watch_error(KtConn *conn, gboolean enabled) {
  g_return_if_fail(conn);
  std::lock_guard<std::mutex> guard(conn->lock);
  conn->watch_error = enabled != FALSE;
  update_watch_nolock(conn);
}
