#include "common/platform-hooks.h"

#include <glib/gstdio.h>

/* fcntl.h is the C runtime's header on both platforms (msvcrt has it too); it
 * supplies the open flags whose values differ between them. */
#include <fcntl.h>
#ifdef G_OS_WIN32
#include <io.h>
#include <windows.h>
#endif

int kt_platform_log_file_open(const char *utf8_name) {
  g_return_val_if_fail(utf8_name, -1);
  return g_open(utf8_name, O_WRONLY | O_CREAT | O_TRUNC, 0700);
}

void kt_platform_fd_write(int fd, const char *data, gsize length) {
  if (fd < 0 || !data || length == 0) return;
#ifdef G_OS_WIN32
  (void)_write(fd, data, (unsigned int)length);
#else
  /* An unbuffered raw channel hands the bytes to the kernel in one write. */
  GIOChannel *channel = g_io_channel_unix_new(fd);
  g_io_channel_set_close_on_unref(channel, FALSE);
  if (g_io_channel_set_encoding(channel, NULL, NULL) == G_IO_STATUS_NORMAL) {
    g_io_channel_set_buffered(channel, FALSE);
    gsize written = 0;
    (void)g_io_channel_write_chars(channel, data, (gssize)length, &written, NULL);
  }
  g_io_channel_unref(channel);
#endif
}

void kt_platform_fd_close(int fd) {
  if (fd >= 0) (void)g_close(fd, NULL);
}

GIOChannel *kt_platform_socket_channel_new(SOCKET sock) {
#ifdef G_OS_WIN32
  return g_io_channel_win32_new_socket((gint)sock);
#else
  return g_io_channel_unix_new((int)sock);
#endif
}

void kt_platform_ensure_prgname(void) {
  if (g_get_prgname()) return;
#ifdef G_OS_WIN32
  /* GLib leaves it unset here too: the module file name of the executable. */
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  gchar *exe = (n > 0 && n < MAX_PATH)
                   ? g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(path), (glong)n, NULL,
                                     NULL, NULL)
                   : NULL;
#else
  gchar *exe = g_file_read_link("/proc/self/exe", NULL);
#endif
  if (exe) {
    gchar *base = g_path_get_basename(exe);
    g_set_prgname(base);
    g_free(base);
    g_free(exe);
  }
}
