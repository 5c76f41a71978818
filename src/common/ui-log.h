/* The UI log channel: free-form messages sent over TCP to a viewer listening
 * on 127.0.0.1 port 5553.
 *
 * kt_ui_log_init starts connecting and enables the channel when KT_UI_LOG is
 * set (to anything).  kt_ui_log formats on the calling thread (any thread);
 * the message is written, without NUL or added line feed, by the thread that
 * dispatches GLib's default main context, in the order of the calls.  A
 * message that finds the channel not (yet) connected is dropped, never
 * queued.  kt_ui_log_fini releases the connection; messages still waiting
 * for the main context are then dropped. */
#ifndef KT_COMMON_UI_LOG_H
#define KT_COMMON_UI_LOG_H

#include <glib.h>
#include <stdarg.h>

#define KT_UI_LOG_HOST "127.0.0.1"
#define KT_UI_LOG_PORT 5553

/* Returns 1. */
int kt_ui_log_init(void);
void kt_ui_log_fini(void);
/* Non-zero when KT_UI_LOG was set at kt_ui_log_init. */
int kt_ui_log_enabled(void);
void kt_ui_log(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
void kt_ui_logv(const gchar *format, va_list args) G_GNUC_PRINTF(1, 0);

#endif /* KT_COMMON_UI_LOG_H */
