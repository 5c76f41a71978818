/* The library's configuration file.
 *
 * One machine-wide GLib key file, "kest/kest.ini" under the first system
 * configuration directory, stored with every byte XORed with KT_CONF_MASK so
 * that it does not read as plain text.  It is read anew on every
 * kt_conf_load; nothing is cached but its path.  All functions may be called
 * from any thread. */
#ifndef KT_COMMON_CONF_H
#define KT_COMMON_CONF_H

#include <glib.h>

#define KT_CONF_MASK ((guchar)0xB6)

/* The file's path (owned by the library), or NULL when it cannot be built.
 * Built once per process; at most 255 bytes (a longer one is truncated). */
const gchar *kt_conf_path(void);

/* The parsed file, its list separator set to ','; NULL when the file is
 * missing, unreadable or not a key file once unscrambled.  Free with
 * g_key_file_free. */
GKeyFile *kt_conf_load(void);

/* Unscrambles (or scrambles: the operation is its own inverse) in place. */
void kt_conf_scramble(gchar *data, gsize length);

/* The value of group/key, or default_value when it is missing or malformed. */
gint kt_key_file_get_integer(GKeyFile *key_file, const gchar *group, const gchar *key,
                             gint default_value);
/* A newly allocated copy of group/key's value, or of default_value (NULL
 * stays NULL); free with g_free. */
gchar *kt_key_file_get_string(GKeyFile *key_file, const gchar *group, const gchar *key,
                              const gchar *default_value);

#endif /* KT_COMMON_CONF_H */
