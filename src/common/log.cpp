#include "common/log.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <process.h>
#include <winsock2.h> /* before windows.h, as Windows requires */
#include <windows.h>

#include "common/platform-hooks.h"

namespace {

/* The level-name table, in the order names are chosen for a line. */
const GDebugKey kLevelKeys[] = {
    {"error", G_LOG_LEVEL_ERROR},     {"critical", G_LOG_LEVEL_CRITICAL},
    {"warning", G_LOG_LEVEL_WARNING}, {"message", G_LOG_LEVEL_MESSAGE},
    {"info", G_LOG_LEVEL_INFO},       {"debug", G_LOG_LEVEL_DEBUG},
};

struct WsaText {
  gint code;
  const gchar *text;
};

const WsaText kWsaTexts[] = {
    {6, "Specified event object handle is invalid"},
    {8, "Insufficient memory available"},
    {87, "One or more parameters are invalid"},
    {995, "Overlapped operation aborted"},
    {996, "Overlapped I/O event object not in signaled state"},
    {10004, "Interrupted function call"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Resource temporarily unavailable"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on nonsocket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on transport endpoint"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network interface is not configured"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10064, "Host is down"},
    {10065, "Host is unreachable"},
    {10067, "Too many processes"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Winsock.dll version out of range"},
    {10093, "Successful WSAStartup not yet performed"},
    {10101, "Graceful shutdown in progress"},
    {10104, "Invalid procedure table from service provider"},
    {10105, "Invalid service provider version number"},
    {10106, "Unable to initialize a service provider"},
    {10107, "System call failure"},
    {10109, "Class type not found"},
    {11001, "Host not found"},
    {11002, "Nonauthoritative host not found"},
    {11003, "This is a nonrecoverable error"},
    {11004, "Valid name, no data record of requested type"},
};
static_assert(G_N_ELEMENTS(kWsaTexts) == 52, "the WinSock error text table has 52 rows");

/* The output before kt_log_init: standard error's descriptor.  Never freed. */
KtLogTarget g_initial_output = {kt_log_write_fd, 2, NULL, NULL};

/* The default output.  Records are immutable once published and are never
 * freed (a replaced one stays chained from its successor), so a handler
 * running on another thread can always finish with the record it loaded. */
std::atomic<KtLogTarget *> g_default_output{&g_initial_output};

/* The log file's descriptor, -1 when none is open. */
std::atomic<int> g_log_fd{-1};

/* Guards g_handlers: kt_log_set_handler and kt_log_remove_handler may be
 * called from any thread. */
std::mutex g_handlers_lock;
GHashTable *g_handlers; /* handler id -> KtLogTarget, owned */

void target_free(gpointer data) {
  KtLogTarget *target = static_cast<KtLogTarget *>(data);
  g_free(target->domain);
  g_free(target);
}

GHashTable *handlers_new() {
  return g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, target_free);
}

guint read_level_mask() {
  const gchar *value = g_getenv("KT_LOG_LEVEL");
  if (!value) return 0;
  return g_parse_debug_string(value, kLevelKeys, G_N_ELEMENTS(kLevelKeys));
}

/* The last path component after either separator, whatever the platform. */
gchar *source_base_name(const gchar *file) {
  if (!file || !*file) return g_strdup(".");
  gsize end = strlen(file);
  while (end > 1 && (file[end - 1] == '/' || file[end - 1] == '\\')) end--;
  gsize start = end;
  while (start > 0 && file[start - 1] != '/' && file[start - 1] != '\\') start--;
  if (start == end) return g_strndup(file, 1); /* only separators */
  return g_strndup(file + start, end - start);
}

void printerr_to_message_box(const gchar *text) {
  MessageBoxA(NULL, text, NULL, MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace

void kt_log_write_debugger(const gchar *line, gint handle) {
  (void)handle;
  if (line) OutputDebugStringA(line);
}

void kt_log_write_fd(const gchar *line, gint handle) {
  if (line) kt_platform_fd_write(handle, line, strlen(line));
}

void kt_log_set_default_output(KtLogWriteFunc write, gint handle) {
  KtLogTarget *target = g_new0(KtLogTarget, 1);
  target->write = write;
  target->handle = handle;
  KtLogTarget *old = g_default_output.load(std::memory_order_acquire);
  /* release: a handler that loads the new record sees its fields. */
  do {
    target->retired = old;
  } while (!g_default_output.compare_exchange_weak(old, target, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
}

int kt_log_init(void) {
  {
    std::lock_guard<std::mutex> guard(g_handlers_lock);
    if (!g_handlers) g_handlers = handlers_new();
  }
  kt_platform_ensure_prgname();
  g_log_set_default_handler(kt_log_handler, NULL);
  g_log_set_always_fatal((GLogLevelFlags)(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
  g_set_printerr_handler(printerr_to_message_box);
  kt_log_set_default_output(kt_log_write_debugger, 0);

  const gchar *file_name = g_getenv("KT_STUB_LOG_FILE");
  if (file_name) {
    int previous = g_log_fd.exchange(-1);
    kt_platform_fd_close(previous);
    int fd = kt_platform_log_file_open(file_name);
    g_log_fd.store(fd);
    if (fd != -1) kt_log_set_default_output(kt_log_write_fd, fd);
  }
  return 1;
}

void kt_log_fini(void) {
  GHashTable *handlers;
  {
    std::lock_guard<std::mutex> guard(g_handlers_lock);
    handlers = g_handlers;
    g_handlers = NULL;
  }
  if (handlers) {
    /* Handlers still installed would keep pointing at the records freed with
     * the table: remove them from GLib first. */
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, handlers);
    while (g_hash_table_iter_next(&iter, &key, &value))
      g_log_remove_handler(static_cast<KtLogTarget *>(value)->domain, GPOINTER_TO_UINT(key));
    g_hash_table_unref(handlers);
  }

  int fd = g_log_fd.exchange(-1);
  if (fd != -1) {
    /* The process-wide handler stays installed; it must not go on writing to
     * a closed descriptor whose number the process may reuse. */
    KtLogTarget *current = g_default_output.load(std::memory_order_acquire);
    if (current->write == kt_log_write_fd && current->handle == fd)
      kt_log_set_default_output(kt_log_write_debugger, 0);
    kt_platform_fd_close(fd);
  }
}

guint kt_log_level_enabled(GLogLevelFlags level) {
  /* Read once per process; concurrent first callers wait for the one read. */
  static const guint mask = read_level_mask();
  return mask & (guint)level & ~3u;
}

void kt_log(const gchar *domain, GLogLevelFlags level, gint with_errors, const gchar *file,
            gint line, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  kt_logv(domain, level, with_errors, file, line, format, args);
  va_end(args);
}

void kt_logv(const gchar *domain, GLogLevelFlags level, gint with_errors, const gchar *file,
             gint line, const gchar *format, va_list args) {
  if (!format) return;
  if (!kt_log_level_enabled(level)) return;

  /* Captured before anything else can change them; restored at the end so
   * that logging never disturbs the caller's error state. */
  const int saved_errno = errno;
  const int saved_wsa = WSAGetLastError();

  gchar *message = g_strdup_vprintf(format, args);
  gchar *base = source_base_name(file);
  if (with_errors) {
    gchar text_buf[KT_LOG_WSA_TEXT_SIZE];
    const gchar *errno_text = g_strerror(saved_errno);
    const gchar *wsa_text = kt_log_wsa_error_text(saved_wsa, text_buf, sizeof text_buf);
    g_log(domain, level, "[%-15s:%4d] %s [err %d: %s] [wsa_err %d: %s]", base, line, message,
          saved_errno, errno_text, saved_wsa, wsa_text);
  } else {
    g_log(domain, level, "[%-15s:%4d] %s", base, line, message);
  }
  g_free(base);
  g_free(message);

  WSASetLastError(saved_wsa);
  errno = saved_errno;
}

void kt_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message,
                    gpointer target) {
  const KtLogTarget *output = target ? static_cast<const KtLogTarget *>(target)
                                     : g_default_output.load(std::memory_order_acquire);

  gchar level_name[100] = "log";
  for (const GDebugKey &key : kLevelKeys) {
    if (flags & key.value) {
      g_strlcpy(level_name, key.key, sizeof level_name);
      break;
    }
  }
  if (flags & G_LOG_FLAG_RECURSION) g_strlcat(level_name, " (recursed)", sizeof level_name);

  GString *line = g_string_sized_new(256);
  g_string_append_c(line, '[');
  if (domain) {
    g_string_append(line, domain);
    g_string_append_c(line, '-');
  } else {
    g_string_append(line, "**-");
  }
  g_string_append(line, level_name);
  g_string_append_c(line, '-');
  const gchar *prgname = g_get_prgname();
  const unsigned long pid = (unsigned long)_getpid();
  const unsigned long tid = (unsigned long)GetCurrentThreadId();
  if (prgname)
    g_string_append_printf(line, "(%s:%lu,%lu)", prgname, pid, tid);
  else
    g_string_append_printf(line, "(process:%lu,%lu)", pid, tid);
  g_string_append(line, "] ");
  g_string_append(line, message ? message : "(NULL) message");
  g_string_append(line, (flags & G_LOG_FLAG_FATAL) ? "\naborting...\n" : "\n");

  if (output && output->write) output->write(line->str, output->handle);
  g_string_free(line, TRUE);
}

guint kt_log_set_handler(const gchar *domain, KtLogWriteFunc write, gint handle) {
  KtLogTarget *target = g_new0(KtLogTarget, 1);
  target->write = write;
  target->handle = handle;
  target->domain = g_strdup(domain);

  std::lock_guard<std::mutex> guard(g_handlers_lock);
  guint id = g_log_set_handler(
      domain, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      kt_log_handler, target);
  if (id == 0) {
    target_free(target);
    return 0;
  }
  if (!g_handlers) g_handlers = handlers_new();
  g_hash_table_insert(g_handlers, GUINT_TO_POINTER(id), target);
  return id;
}

void kt_log_remove_handler(const gchar *domain, guint id) {
  std::lock_guard<std::mutex> guard(g_handlers_lock);
  g_log_remove_handler(domain, id);
  if (g_handlers) g_hash_table_remove(g_handlers, GUINT_TO_POINTER(id));
}

const gchar *kt_log_wsa_error_text(gint code, gchar *buf, gsize size) {
  for (const WsaText &row : kWsaTexts)
    if (row.code == code) return row.text;
  if (!buf || size == 0) return "Unknown WinSock error";
  g_snprintf(buf, size, "Unknown WinSock error %d", code);
  return buf;
}

gchar *kt_hex_dump(gconstpointer data, gint length) {
  if (length <= 0 || !data) return g_strdup("");
  const guchar *bytes = static_cast<const guchar *>(data);
  GString *dump = g_string_sized_new((gsize)(length / 16 + 1) * 76);
  for (gint row = 0; row < length; row += 16) {
    const gint count = MIN(16, length - row);
    g_string_append_printf(dump, "%04d: ", row);
    for (gint i = 0; i < 16; i++) {
      if (i < count)
        g_string_append_printf(dump, " %02X", bytes[row + i]);
      else
        g_string_append(dump, "   ");
    }
    g_string_append(dump, "  ");
    for (gint i = 0; i < count; i++) {
      const guchar c = bytes[row + i] & 0x7F;
      g_string_append_c(dump, (c >= 32 && c <= 126) ? (gchar)c : '.');
    }
    g_string_append_c(dump, '\n');
  }
  return g_string_free(dump, FALSE);
}
