/* control-message: record, command table, numbering, copy and printing.
 * Needs GLib only (the agent links this object on its own); the exchange
 * operations live in control-message-exchange.cpp. */
#include "common/control-message.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "common/log.h"

// Shared by all record functions; it returns to NULL after the last kt_ctrl_msg_table_fini, and
// every lookup below then treats each id as unregistered.
GHashTable *kt_g_ctrl_msg_iface_set = nullptr;

namespace {

/* Guards creation and destruction of kt_g_ctrl_msg_iface_set and the use
 * count; lookups read the table without it (it is only filled at init). */
std::mutex kt_ctrl_msg_table_mutex;
// Counts init calls not yet matched by a fini: the table is built on the 0 to 1 step and destroyed
// when the count returns to 0.
int kt_ctrl_msg_table_users = 0; /* guarded by kt_ctrl_msg_table_mutex */

/* Process-wide message numbers; the first message is 1.  Wraps (unsigned
 * arithmetic, then read back as signed). */
std::atomic<guint32> kt_ctrl_msg_counter{1};

const KtCtrlMsgIface *kt_ctrl_msg_iface_lookup(guint32 cmd)
{
  GHashTable *set = kt_g_ctrl_msg_iface_set;
  if (set == nullptr)
    return nullptr;
  // Lookups mask off the acknowledgement and reserved bits, so a reply word such as 0x80000004
  // finds the BIND record registered under 4.
  return static_cast<const KtCtrlMsgIface *>(
      g_hash_table_lookup(set, GUINT_TO_POINTER(KT_CM_ID(cmd))));
}

/* Length of a NUL-terminated name of at most KT_CTRL_MSG_NAME_MAX characters
 * at name, never reading past the field. */
guint32 kt_ctrl_msg_name_length(const gchar *name)
{
  // strnlen stops at 99, so a 100-byte name field with no NUL still yields 99 rather than reading
  // past the field.
  return static_cast<guint32>(strnlen(name, KT_CTRL_MSG_NAME_MAX));
}

} // namespace

gboolean kt_ctrl_msg_table_init(void)
{
  std::lock_guard<std::mutex> guard(kt_ctrl_msg_table_mutex);
  // Only the first user builds and fills the table: a library and an agent in one process give 0
  // to 1 (build), then 1 to 2 (return at once).
  if (kt_ctrl_msg_table_users++ > 0)
    return TRUE;
  if (kt_g_ctrl_msg_iface_set == nullptr) {
    kt_g_ctrl_msg_iface_set = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    if (kt_g_ctrl_msg_iface_set == nullptr)
      g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC,
                               "kt_g_ctrl_msg_iface_set");
  }
  /* The registration order is part of the protocol's history: STOP first. */
  kt_ctrl_msg_register_full(KT_CM_STOP, "KT_CM_STOP", 0, nullptr);
  // PROCINFO and SOCKET carry a name, so their registered length is the full buffer and their
  // length function trims what is sent to the name's NUL.
  kt_ctrl_msg_register_full(KT_CM_PROCINFO, "KT_CM_PROCINFO", 104, kt_ctrl_msg_length_default);
  kt_ctrl_msg_register_full(KT_CM_SOCKET, "KT_CM_SOCKET", 112, kt_ctrl_msg_length_default);
  kt_ctrl_msg_register_full(KT_CM_BIND, "KT_CM_BIND", 28, nullptr);
  kt_ctrl_msg_register_full(KT_CM_CONNECT, "KT_CM_CONNECT", 44, nullptr);
  kt_ctrl_msg_register_full(KT_CM_LISTEN, "KT_CM_LISTEN", 8, nullptr);
  kt_ctrl_msg_register_full(KT_CM_ACCEPT, "KT_CM_ACCEPT", 72, nullptr);
  kt_ctrl_msg_register_full(KT_CM_CLOSE, "KT_CM_CLOSE", 4, nullptr);
  kt_ctrl_msg_register_full(KT_CM_GETSOCKNAME, "KT_CM_GETSOCKNAME", 28, nullptr);
  kt_ctrl_msg_register_full(KT_CM_GETPEERNAME, "KT_CM_GETPEERNAME", 28, nullptr);
  kt_ctrl_msg_register_full(KT_CM_GETSOCKOPT, "KT_CM_GETSOCKOPT", 24, nullptr);
  kt_ctrl_msg_register_full(KT_CM_SETSOCKOPT, "KT_CM_SETSOCKOPT", 24, nullptr);
  kt_ctrl_msg_register_full(KT_CM_GETADDRINFO, "KT_CM_GETADDRINFO", 284, nullptr);
  kt_ctrl_msg_register_full(KT_CM_GETHOSTBYNAME, "KT_CM_GETHOSTBYNAME", 284, nullptr);
  kt_ctrl_msg_register_full(KT_CM_RECVFROM, "KT_CM_RECVFROM", 32, nullptr);
  kt_ctrl_msg_register_full(KT_CM_SENDTO, "KT_CM_SENDTO", 2, nullptr);
  return TRUE;
}

void kt_ctrl_msg_table_fini(void)
{
  std::lock_guard<std::mutex> guard(kt_ctrl_msg_table_mutex);
  // A fini without a matching init leaves the count at 0 instead of going negative; destroying the
  // table frees every record through its g_free value destructor.
  if (kt_ctrl_msg_table_users == 0 || --kt_ctrl_msg_table_users > 0)
    return;
  if (kt_g_ctrl_msg_iface_set != nullptr) {
    g_hash_table_destroy(kt_g_ctrl_msg_iface_set);
    kt_g_ctrl_msg_iface_set = nullptr;
  }
}

gboolean kt_ctrl_msg_register_full(guint32 cmd, const gchar *name, guint32 length,
                                   KtCtrlMsgLengthFunc length_func)
{
  g_return_val_if_fail(kt_g_ctrl_msg_iface_set, FALSE);
  // The key is the command id only, so words differing just in the ack or reserved bits share one
  // slot and the first registration wins.
  gpointer key = GUINT_TO_POINTER(KT_CM_ID(cmd));
  if (g_hash_table_contains(kt_g_ctrl_msg_iface_set, key))
    return FALSE;
  KtCtrlMsgIface *iface = g_new0(KtCtrlMsgIface, 1);
  if (iface == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "iface");
  iface->cmd = cmd;
  if (name != nullptr)
    g_strlcpy(iface->name, name, sizeof iface->name);
  iface->length = length;
  iface->length_func = length_func;
  g_hash_table_insert(kt_g_ctrl_msg_iface_set, key, iface);
  return TRUE;
}

void kt_ctrl_msg_unregister(guint32 cmd)
{
  g_return_if_fail(kt_g_ctrl_msg_iface_set);
  g_hash_table_remove(kt_g_ctrl_msg_iface_set, GUINT_TO_POINTER(KT_CM_ID(cmd)));
}

guint32 kt_ctrl_msg_length_registered(guint32 cmd)
{
  const KtCtrlMsgIface *iface = kt_ctrl_msg_iface_lookup(cmd);
  return iface != nullptr ? iface->length : 0;
}

const gchar *kt_ctrl_msg_name(guint32 cmd)
{
  const KtCtrlMsgIface *iface = kt_ctrl_msg_iface_lookup(cmd);
  return iface != nullptr ? iface->name : "Unknown";
}

guint32 kt_ctrl_msg_length_default(const KtCtrlMsg *msg)
{
  g_assert(msg != nullptr);
  switch (KT_CM_ID(msg->cmd)) {
  case KT_CM_PROCINFO: {
    const auto *info = static_cast<const KtCmProcinfo *>(msg->data);
    g_assert(info);
    // pid (4 bytes) + name characters + NUL: for "app.exe" that is 4 + 7 + 1 = 12 bytes on the
    // wire out of the 104-byte buffer.
    return 4 + kt_ctrl_msg_name_length(info->name) + 1;
  }
  case KT_CM_SOCKET: {
    const auto *cm_socket = static_cast<const gchar *>(msg->data);
    g_assert(cm_socket);
    // The SOCKET name starts after 12 fixed bytes; a name of 99 or more characters gives 12 + 99 +
    // 1 = 112, exactly the registered size.
    return 12 + kt_ctrl_msg_name_length(cm_socket + 12) + 1;
  }
  default:
    g_assert_not_reached();
  }
  return 0;
}

guint32 kt_ctrl_msg_length_to_send(const KtCtrlMsg *msg)
{
  g_return_val_if_fail(msg, 0);
  // A message without a buffer, or with command word 0 like the receive buffer, sends its header
  // only.
  if (msg->data == nullptr || KT_CM_ID(msg->cmd) == 0)
    return 0;
  const KtCtrlMsgIface *iface = kt_ctrl_msg_iface_lookup(msg->cmd);
  // An unregistered id sends no payload even when data is set.
  if (iface == nullptr)
    return 0;
  guint32 length = iface->length_func != nullptr ? iface->length_func(msg) : iface->length;
  /* A length function can never make us send past the buffer. */
  return MIN(length, iface->length);
}

void kt_ctrl_msg_set_length(KtCtrlMsg *msg)
{
  g_return_if_fail(msg);
  msg->length = kt_ctrl_msg_length_to_send(msg);
  /* A name longer than its field goes out truncated to 99 characters and
   * always NUL-terminated, so the peer never reads past it. */
  const KtCtrlMsgIface *iface = kt_ctrl_msg_iface_lookup(msg->cmd);
  // Only records using kt_ctrl_msg_length_default get the NUL, at index length - 1: a
  // 150-character PROCINFO name gives length 104 and data[103] = '\0'; the length check keeps that
  // index from wrapping below zero.
  if (msg->length != 0 && iface != nullptr && iface->length_func == kt_ctrl_msg_length_default)
    static_cast<gchar *>(msg->data)[msg->length - 1] = '\0';
}

gboolean kt_ctrl_msg_header_valid(const KtCtrlMsg *hdr)
{
  g_return_val_if_fail(hdr, FALSE);
  if (hdr->length == 0)
    return TRUE;
  // A received length of 30 for BIND (registered 28) is refused, as is any non-zero length for an
  // unknown id or one registered with 0, such as STOP.
  guint32 size = kt_ctrl_msg_length_registered(hdr->cmd);
  return size > 0 && hdr->length <= size;
}

gpointer kt_ctrl_msg_alloc_payload(KtCtrlMsg *msg)
{
  g_return_val_if_fail(msg, nullptr);
  guint32 size = kt_ctrl_msg_length_registered(msg->cmd);
  if (size == 0)
    return nullptr;
  // An earlier buffer is released first, so a second call replaces it rather than leaking; the new
  // bytes are uninitialised until the payload is read in.
  g_free(msg->data);
  msg->data = g_malloc(size);
  return msg->data;
}

KtCtrlMsg *kt_ctrl_msg_new(guint32 cmd)
{
  /* Plain malloc rather than slices: the sanitizers then see every record. */
  KtCtrlMsg *msg = g_new0(KtCtrlMsg, 1);
  if (msg == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "msg");
  msg->cmd = cmd;
  // fetch_add returns the value before the increment, so the first message gets 1; past 2^31 the
  // cast makes ids negative. Relaxed order suffices because only the returned value is used.
  msg->id = static_cast<gint32>(kt_ctrl_msg_counter.fetch_add(1, std::memory_order_relaxed));
  // Command word 0, or an id registered with no payload such as STOP, leaves length 0 and data
  // NULL.
  if (KT_CM_ID(cmd) != 0) {
    guint32 size = kt_ctrl_msg_length_registered(cmd);
    msg->length = size;
    if (size != 0)
      msg->data = g_malloc0(size);
  }
  return msg;
}

void kt_ctrl_msg_free(KtCtrlMsg *msg)
{
  if (msg == nullptr)
    return;
  g_free(msg->data);
  g_free(msg);
}

KtCtrlMsg *kt_ctrl_msg_copy(const KtCtrlMsg *msg)
{
  g_return_val_if_fail(msg, nullptr);
  KtCtrlMsg *nmsg = g_new0(KtCtrlMsg, 1);
  if (nmsg == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "nmsg");
  *nmsg = *msg;
  // Cleared after the struct copy so the two records never share a buffer, which would otherwise
  // be freed twice.
  nmsg->data = nullptr;
  if (msg->data != nullptr) {
    /* The copy's buffer has the registered length like every payload; only
     * the bytes the source really holds are copied. */
    guint32 size = kt_ctrl_msg_length_registered(msg->cmd);
    // Copying the smaller of the two sizes keeps memcpy inside both buffers: a PROCINFO of length
    // 12 copies 12 bytes and leaves the other 92 zero.
    guint32 copied = MIN(size, msg->length);
    if (size > 0) {
      nmsg->data = g_malloc0(size);
      memcpy(nmsg->data, msg->data, copied);
    } else {
      // The source's buffer is not copied here, so length is cleared to match the NULL data.
      nmsg->length = 0;
    }
  }
  return nmsg;
}

gboolean kt_ctrl_msg_copy_hdr(KtCtrlMsg *nmsg, const KtCtrlMsg *msg)
{
  g_return_val_if_fail(nmsg && msg, FALSE);
  // cmd, type, length and data of nmsg stay untouched; only the identifying fields are taken over.
  nmsg->sockid = msg->sockid;
  nmsg->id = msg->id;
  nmsg->error = msg->error;
  return TRUE;
}

gchar *kt_ctrl_msg_to_string(const KtCtrlMsg *msg)
{
  if (msg == nullptr)
    return nullptr;
  return g_strdup_printf("cmd %s, is_ack %s, sockid %#" G_GINT64_MODIFIER
                         "x, id %d, error %d, length %d, data %p.",
                         kt_ctrl_msg_name(msg->cmd), KT_CM_IS_ACK(msg->cmd) ? "Yes" : "No",
                         msg->sockid, static_cast<int>(msg->id), static_cast<int>(msg->error),
                         static_cast<int>(msg->length), msg->data);
}

void kt_ctrl_msg_dump(const KtCtrlMsg *msg)
{
  // Checked first so no string is formatted while debug output is off.
  if (!kt_log_level_enabled(G_LOG_LEVEL_DEBUG))
    return;
  gchar *line = kt_ctrl_msg_to_string(msg);
  kt_log(nullptr, G_LOG_LEVEL_DEBUG, 0, __FILE__, __LINE__, "%s", line != nullptr ? line : "(null)");
  g_free(line);
}

KtCtrlMsg *kt_ctrl_msg_new_lost(guint32 cmd, gint32 id, guint64 sockid)
{
  KtCtrlMsg *msg = g_new0(KtCtrlMsg, 1);
  if (msg == nullptr)
    g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, "msg");
  // Keeping only the id clears the acknowledgement bit, so the result always fails KT_CM_IS_ACK;
  // g_new0 leaves data NULL and length 0.
  msg->cmd = KT_CM_ID(cmd);
  msg->id = id;
  msg->sockid = sockid;
  msg->error = KT_CTRL_MSG_LOST_ERROR;
  return msg;
}
