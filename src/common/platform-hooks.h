/* The few places where the library's own code differs between Windows and
 * this platform.  Everything else in src/common and src/stub is written once
 * against the Windows-named headers and GLib.
 *
 * All functions are thread-safe and keep no state of their own. */
#ifndef KT_COMMON_PLATFORM_HOOKS_H
#define KT_COMMON_PLATFORM_HOOKS_H

#include <glib.h>
#include <winsock2.h>

/* Opens (creating or truncating) the log file named in UTF-8 for writing, as
 * msvcrt's open with 0x301 (write-only, create, truncate) and mode 0700 does.
 * Returns the C runtime descriptor or -1. */
int kt_platform_log_file_open(const char *utf8_name);

/* Writes the bytes to a C runtime descriptor in one write call; failures are
 * ignored (a log line that cannot be written is lost). */
void kt_platform_fd_write(int fd, const char *data, gsize length);

/* Closes a C runtime descriptor. */
void kt_platform_fd_close(int fd);

/* A GIOChannel over a socket for main-context watches.  The channel never
 * closes the socket; the caller does, through its real-API slot. */
GIOChannel *kt_platform_socket_channel_new(SOCKET sock);

/* Sets GLib's program name to the executable's base name ("app.exe" on
 * Windows) when nobody has set a name yet. */
void kt_platform_ensure_prgname(void);

#endif /* KT_COMMON_PLATFORM_HOOKS_H */
