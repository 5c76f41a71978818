/* kt-dns-query: see kt-dns-query.h.
 *
 * The channel itself lives in kt-dns-ares (the one unit that sees c-ares);
 * this unit owns the DNS mutex, the channel's sockets (made through the
 * kt_rapi_ slots), their watches and the time-out on GLib's default main
 * context, and the blocking lookups. */
#include "common/win32/kt-dns-query.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <glib.h>
#ifndef G_OS_WIN32
#include <glib-unix.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/conf.h"
#include "common/inetaddr.h"
#include "common/log.h"
#include "common/win32/kt-dns-answer.h"
#include "common/win32/kt-dns-ares.h"

namespace {

constexpr int kt_dns_tries = 3;
constexpr int kt_dns_default_timeout_s = 2;  /* DNSQueryTimeout when missing */
constexpr int kt_dns_engine_timeout_s = 4;   /* when the configuration is not used */
constexpr int kt_dns_max_servers = 2;

/* The DNS mutex: guards the c-ares channel (every kt_dns_ares_ call), the
 * watch table and the timer below.  Lock order: DNS mutex, then a lookup's
 * wait mutex. */
std::mutex kt_g_dns_mutex;
std::map<int, GSource *> kt_g_dns_watches; /* socket -> its watch */
GSource *kt_g_dns_timer = nullptr;         /* the one pending time-out */

std::once_flag kt_g_dns_once;
std::atomic<int> kt_g_dns_initialised{0};
std::atomic<int> kt_g_dns_servers_configured{0};

/* ---- The channel's sockets, through the real-API table ------------------ */

int kt_dns_sock_open(int family, int type, int *error)
{
  const int protocol = type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  const SOCKET s = kt_rapi_WSASocketW(family, type, protocol, nullptr, 0, 0);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return -1;
  }
  u_long on = 1;
  if (kt_rapi_ioctlsocket(s, (long)FIONBIO, &on) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    kt_rapi_close_socket(s);
    return -1;
  }
  return (int)s;
}

int kt_dns_sock_close(int s, int *error)
{
  if (kt_rapi_close_socket((SOCKET)s) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return 0;
}

int kt_dns_sock_connect(int s, const unsigned char *addr, int addrlen, int *error)
{
  KtInetaddr target;
  std::memcpy(&target, addr, (size_t)addrlen);
  if (kt_rapi_connect((SOCKET)s, &target.sa, addrlen) == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return 0;
}

long kt_dns_sock_recvfrom(int s, void *buf, size_t len, unsigned char *from, int *fromlen,
                          int *error)
{
  KtInetaddr source;
  std::memset(&source, 0, sizeof source);
  int sourcelen = (int)sizeof source;
  const int n = kt_rapi_recvfrom((SOCKET)s, static_cast<char *>(buf), (int)len, 0,
                                 from != nullptr ? &source.sa : nullptr,
                                 from != nullptr ? &sourcelen : nullptr);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  if (from != nullptr) {
    std::memcpy(from, &source, sizeof source);
    *fromlen = sourcelen;
  }
  return n;
}

long kt_dns_sock_send(int s, const void *buf, size_t len, int *error)
{
  const int n =
      kt_rapi_sendto((SOCKET)s, static_cast<const char *>(buf), (int)len, 0, nullptr, 0);
  if (n == SOCKET_ERROR) {
    *error = WSAGetLastError();
    return -1;
  }
  return n;
}

const KtDnsAresSocketOps kt_g_dns_socket_ops = {kt_dns_sock_open, kt_dns_sock_close,
                                                kt_dns_sock_connect, kt_dns_sock_recvfrom,
                                                kt_dns_sock_send};

/* ---- Watches and the time-out on the default main context --------------- */

void kt_dns_query_rearm_nolock();

gboolean kt_dns_query_io(int s, GIOCondition condition)
{
  std::lock_guard<std::mutex> lock(kt_g_dns_mutex);
  const bool readable = (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0;
  const bool writable = (condition & G_IO_OUT) != 0;
  kt_dns_ares_process_nolock(readable ? s : -1, writable ? s : -1);
  kt_dns_query_rearm_nolock();
  return G_SOURCE_CONTINUE;
}

/* The platform spot: how a socket becomes a watch on this system. */
#ifdef G_OS_WIN32
gboolean kt_dns_query_io_cb(GIOChannel *, GIOCondition condition, gpointer data)
{
  return kt_dns_query_io(GPOINTER_TO_INT(data), condition);
}

GSource *kt_dns_watch_new(int s, GIOCondition condition)
{
  GIOChannel *channel = g_io_channel_win32_new_socket(s);
  GSource *source = g_io_create_watch(channel, condition);
  g_io_channel_unref(channel);
  g_source_set_callback(source, G_SOURCE_FUNC(kt_dns_query_io_cb), GINT_TO_POINTER(s), nullptr);
  return source;
}
#else
gboolean kt_dns_query_io_cb(gint fd, GIOCondition condition, gpointer)
{
  return kt_dns_query_io(fd, condition);
}

GSource *kt_dns_watch_new(int s, GIOCondition condition)
{
  GSource *source = g_unix_fd_source_new(s, condition);
  g_source_set_callback(source, G_SOURCE_FUNC(kt_dns_query_io_cb), nullptr, nullptr);
  return source;
}
#endif

void kt_dns_watch_remove_nolock(int s)
{
  auto it = kt_g_dns_watches.find(s);
  if (it == kt_g_dns_watches.end())
    return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  kt_g_dns_watches.erase(it);
}

/* c-ares starts, changes or stops needing events on s. */
void kt_dns_query_watch(int s, int readable, int writable)
{
  kt_dns_watch_remove_nolock(s);
  if (!readable && !writable)
    return;
  const GIOCondition condition =
      (GIOCondition)((readable ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) | (writable ? G_IO_OUT : 0));
  GSource *source = kt_dns_watch_new(s, condition);
  g_source_attach(source, nullptr);
  kt_g_dns_watches.emplace(s, source);
}

gboolean kt_dns_query_timer_cb(gpointer)
{
  std::lock_guard<std::mutex> lock(kt_g_dns_mutex);
  if (kt_g_dns_timer == g_main_current_source()) {
    g_source_unref(kt_g_dns_timer);
    kt_g_dns_timer = nullptr;
  }
  kt_dns_ares_process_nolock(-1, -1);
  kt_dns_query_rearm_nolock();
  return G_SOURCE_REMOVE;
}

/* One time-out, always at the channel's next deadline. */
void kt_dns_query_rearm_nolock()
{
  if (kt_g_dns_timer != nullptr) {
    g_source_destroy(kt_g_dns_timer);
    g_source_unref(kt_g_dns_timer);
    kt_g_dns_timer = nullptr;
  }
  const int ms = kt_dns_ares_timeout_ms_nolock();
  if (ms < 0)
    return;
  kt_g_dns_timer = g_timeout_source_new((guint)ms);
  g_source_set_callback(kt_g_dns_timer, kt_dns_query_timer_cb, nullptr, nullptr);
  g_source_attach(kt_g_dns_timer, nullptr);
}

/* ---- Configuration ------------------------------------------------------- */

/* Reads the configuration and (re)opens the channel.  1 when at least one
 * server was named and every used entry was a numeric address. */
int kt_dns_query_configure()
{
  int result = 0;
  int timeout_s = kt_dns_engine_timeout_s;
  std::vector<std::string> servers;

  GKeyFile *key_file = kt_conf_load();
  if (key_file != nullptr) {
    const int configured_timeout =
        kt_key_file_get_integer(key_file, "Timeout", "DNSQueryTimeout", kt_dns_default_timeout_s);
    kt_g_dns_servers_configured.store(0);
    gsize count = 0;
    gchar **list = g_key_file_get_string_list(key_file, "DNS", "DnsServers", &count, nullptr);
    if (list != nullptr && count > 0) {
      bool accepted = true;
      for (gsize i = 0; i < count && i < (gsize)kt_dns_max_servers; i++) {
        gchar *entry = g_strstrip(list[i]);
        if (!kt_dns_ares_is_numeric(entry)) {
          KT_LOG_INFO("kt_dns_query_conf_load: DNS server \"%s\" is not a numeric address", entry);
          accepted = false;
          break;
        }
        servers.emplace_back(entry);
      }
      kt_g_dns_servers_configured.store(1);
      /* A timeout outside 1..300 s keeps the engine's own. */
      if (accepted) {
        if (configured_timeout >= 1 && configured_timeout <= 300)
          timeout_s = configured_timeout;
        result = 1;
      }
    }
    g_strfreev(list);
    g_key_file_free(key_file);
  }

  std::vector<const char *> names;
  for (const std::string &server : servers)
    names.push_back(server.c_str());
  std::lock_guard<std::mutex> lock(kt_g_dns_mutex);
  if (kt_dns_ares_open_nolock(&kt_g_dns_socket_ops, kt_dns_query_watch, timeout_s * 1000,
                              kt_dns_tries, names.data(), (int)names.size()) != 0)
    g_error("kt_dns_query: the DNS channel cannot be opened");
  kt_dns_query_rearm_nolock();
  kt_g_dns_initialised.store(1);
  KT_LOG_INFO("kt_dns_query: %d server(s), timeout %d s, %d tries", (int)names.size(), timeout_s,
              kt_dns_tries);
  return result;
}

void kt_dns_query_init()
{
  std::call_once(kt_g_dns_once, [] { (void)kt_dns_query_configure(); });
}

/* ---- Lookups -------------------------------------------------------------- */

/* What a blocked caller waits on: the number of queries still unanswered. */
struct KtDnsWait {
  std::mutex mutex; /* guards pending */
  std::condition_variable cond;
  int pending = 0;
};

/* One query of a lookup.  Written by its answer callback (on the dispatching
 * thread) before it counts down pending; read by the waiter afterwards. */
struct KtDnsSlot {
  KtDnsWait *wait = nullptr;
  const char *name = nullptr;
  int qtype = 0;
  gchar **zone_namep = nullptr; /* shared by the slots of one lookup */
  GList *addrs = nullptr;
  guint32 ttl = KT_DNS_FAILURE_TTL;
  bool sent = false;
};

GList *kt_dns_addrs_from_answer(const KtDnsAnswer &answer, int qtype)
{
  GList *list = nullptr;
  for (const auto &data : answer.addrs) {
    auto *addr = static_cast<KtInetaddr *>(g_malloc0(sizeof(KtInetaddr)));
    if (qtype == KT_DNS_TYPE_A) {
      addr->sin.sin_family = AF_INET;
      std::memcpy(&addr->sin.sin_addr, data.data(), 4);
    } else {
      addr->sin6.sin6_family = AF_INET6;
      std::memcpy(&addr->sin6.sin6_addr, data.data(), 16);
    }
    list = g_list_prepend(list, addr);
  }
  return g_list_reverse(list);
}

/* Runs with the DNS mutex held, on the dispatching thread (or inside the
 * submission for a query that could not be sent). */
void kt_dns_query_cb(void *arg, int outcome, const unsigned char *packet, int length)
{
  auto *slot = static_cast<KtDnsSlot *>(arg);
  if (outcome == KT_DNS_ARES_UNSENT) {
    slot->sent = false;
  } else if (outcome == KT_DNS_ARES_ANSWERED) {
    const bool want_zone = slot->zone_namep != nullptr && *slot->zone_namep == nullptr;
    KtDnsAnswer answer;
    if (kt_dns_answer_walk(packet, (size_t)length, slot->qtype, want_zone, &answer)) {
      slot->addrs = kt_dns_addrs_from_answer(answer, slot->qtype);
      slot->ttl = answer.ttl == UINT32_MAX ? KT_DNS_FAILURE_TTL : answer.ttl;
      if (want_zone && answer.has_zone)
        *slot->zone_namep = g_strdup(answer.zone.c_str());
    }
  }
  KtDnsWait *wait = slot->wait;
  std::lock_guard<std::mutex> lock(wait->mutex);
  if (--wait->pending == 0)
    wait->cond.notify_all();
}

/* Submits every slot (their wait's pending count already covers them) and
 * waits for all answers.  False when called on the dispatching thread. */
bool kt_dns_query_run(KtDnsWait *wait, std::vector<KtDnsSlot> &slots, const char *caller)
{
  if (g_main_context_is_owner(g_main_context_default())) {
    g_critical("%s: a lookup on the thread that dispatches the DNS engine would never end",
               caller);
    return false;
  }
  kt_dns_query_init();
  wait->pending = (int)slots.size();
  {
    std::lock_guard<std::mutex> lock(kt_g_dns_mutex);
    for (KtDnsSlot &slot : slots) {
      slot.sent = true;
      kt_dns_ares_query_nolock(slot.name, slot.qtype, kt_dns_query_cb, &slot);
    }
    kt_dns_query_rearm_nolock();
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  wait->cond.wait(lock, [wait] { return wait->pending == 0; });
  return true;
}

/* The query types of a family: AAAA then A for 0. */
std::vector<int> kt_dns_family_qtypes(gint family)
{
  if (family == AF_INET)
    return {KT_DNS_TYPE_A};
  if (family == AF_INET6)
    return {KT_DNS_TYPE_AAAA};
  return {KT_DNS_TYPE_AAAA, KT_DNS_TYPE_A};
}

} // namespace

int kt_dns_query_conf_load(void) noexcept
{
  KT_LOG_INFO("kt_dns_query_conf_load");
  const int result = kt_dns_query_configure();
  /* The first lookup must not open the channel again. */
  std::call_once(kt_g_dns_once, [] {});
  return result;
}

int kt_dns_query_has_server(void) noexcept
{
  if (!kt_g_dns_initialised.load())
    return 1;
  if (!kt_g_dns_servers_configured.load())
    return 0;
  std::lock_guard<std::mutex> lock(kt_g_dns_mutex);
  return kt_dns_ares_is_open_nolock();
}

gint kt_dns_resolve_a46(const gchar *name, gint family, gchar **zone_namep, GList **addrs4,
                        guint32 *ttl4, GList **addrs6, guint32 *ttl6)
{
  g_return_val_if_fail(name, 0);
  g_return_val_if_fail(family == 0 || family == AF_INET || family == AF_INET6, 0);
  g_return_val_if_fail(family == AF_INET6 || addrs4, 0);
  g_return_val_if_fail(family == AF_INET || addrs6, 0);
  KT_LOG_INFO("kt_dns_resolve_a46 %s %d", name, family);
  if (zone_namep != nullptr)
    *zone_namep = nullptr;

  KtDnsWait wait;
  std::vector<KtDnsSlot> slots;
  for (int qtype : kt_dns_family_qtypes(family)) {
    KtDnsSlot slot;
    slot.wait = &wait;
    slot.name = name;
    slot.qtype = qtype;
    slot.zone_namep = zone_namep;
    slots.push_back(slot);
  }
  if (!kt_dns_query_run(&wait, slots, "kt_dns_resolve_a46"))
    return 0;

  bool any_sent = false;
  for (KtDnsSlot &slot : slots) {
    any_sent = any_sent || slot.sent;
    if (slot.qtype == KT_DNS_TYPE_A) {
      *addrs4 = slot.addrs;
      if (ttl4 != nullptr)
        *ttl4 = slot.ttl;
    } else {
      *addrs6 = slot.addrs;
      if (ttl6 != nullptr)
        *ttl6 = slot.ttl;
    }
  }
  if (!any_sent) {
    /* Nothing was asked: the outs are not written. */
    if (family != AF_INET6)
      *addrs4 = nullptr;
    if (family != AF_INET)
      *addrs6 = nullptr;
    return 0;
  }
  return 1;
}

gint kt_dns_resolve_soa(const gchar *name, gchar **soa_namep, guint32 *ttlp)
{
  g_return_val_if_fail(name && soa_namep, 0);
  KT_LOG_INFO("kt_dns_resolve_soa %s", name);
  *soa_namep = nullptr;
  KtDnsWait wait;
  std::vector<KtDnsSlot> slots(1);
  slots[0].wait = &wait;
  slots[0].name = name;
  slots[0].qtype = KT_DNS_TYPE_SOA;
  slots[0].zone_namep = soa_namep;
  if (!kt_dns_query_run(&wait, slots, "kt_dns_resolve_soa") || !slots[0].sent)
    return 0;
  if (ttlp != nullptr)
    *ttlp = slots[0].ttl;
  return 1;
}

gint kt_dns_resolve_names(GList *names)
{
  g_return_val_if_fail(names, 0);
  KT_LOG_INFO("kt_dns_resolve_names %u", g_list_length(names));
  KtDnsWait wait;
  std::vector<KtDnsSlot> slots;
  std::vector<size_t> first_slot; /* per item: index of its first slot */
  for (GList *l = names; l != nullptr; l = l->next) {
    auto *item = static_cast<KtDnsQueryItem *>(l->data);
    g_assert(item);
    g_assert(item->name);
    g_assert(item->family == 0 || item->family == AF_INET || item->family == AF_INET6);
    first_slot.push_back(slots.size());
    for (int qtype : kt_dns_family_qtypes(item->family)) {
      KtDnsSlot slot;
      slot.wait = &wait;
      slot.name = item->name;
      slot.qtype = qtype;
      slots.push_back(slot);
    }
  }
  first_slot.push_back(slots.size());
  if (!kt_dns_query_run(&wait, slots, "kt_dns_resolve_names"))
    return 0;

  bool any_sent = false;
  size_t index = 0;
  for (GList *l = names; l != nullptr; l = l->next, index++) {
    auto *item = static_cast<KtDnsQueryItem *>(l->data);
    bool item_sent = false;
    for (size_t k = first_slot[index]; k < first_slot[index + 1]; k++)
      item_sent = item_sent || slots[k].sent;
    for (size_t k = first_slot[index]; k < first_slot[index + 1]; k++) {
      KtDnsSlot &slot = slots[k];
      if (!item_sent) {
        g_list_free_full(slot.addrs, g_free);
      } else if (slot.qtype == KT_DNS_TYPE_A) {
        item->addrs4 = slot.addrs;
        item->ttl4 = slot.ttl;
      } else {
        item->addrs6 = slot.addrs;
        item->ttl6 = slot.ttl;
      }
    }
    any_sent = any_sent || item_sent;
  }
  return any_sent ? 1 : 0;
}
