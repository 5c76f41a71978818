/*
 * Finds, reads and unscrambles the machine-wide key file, and wraps GLib key-file lookups so that
 * callers get defaults instead of errors. kt_conf_path builds the path once per process;
 * kt_conf_load reads the whole file on every call, XORs it back in place with kt_conf_scramble and
 * then parses it.
 */
#include "common/conf.h"

namespace {

/* The path is formatted into a buffer of this size, as the system's own
 * fixed-size path buffers are. */
constexpr gsize kConfPathSize = 256;

// Returns NULL when there is no first system configuration directory or it is empty; g_snprintf
// truncates a longer path to fit the buffer.
gpointer build_path(gpointer) {
  const gchar *const *dirs = g_get_system_config_dirs();
  if (!dirs || !dirs[0] || !*dirs[0]) return NULL;
  gchar buf[kConfPathSize];
  g_snprintf(buf, sizeof buf, "%s" G_DIR_SEPARATOR_S "kest" G_DIR_SEPARATOR_S "kest.ini",
             dirs[0]);
  return g_strdup(buf);
}

}  // namespace

const gchar *kt_conf_path(void) {
  // g_once runs build_path only once, even with concurrent callers, and keeps its result, a NULL
  // one included, for the process's lifetime.
  static GOnce once = G_ONCE_INIT;
  return static_cast<const gchar *>(g_once(&once, build_path, NULL));
}

void kt_conf_scramble(gchar *data, gsize length) {
  for (gsize i = 0; i < length; i++) data[i] = (gchar)((guchar)data[i] ^ KT_CONF_MASK);
}

GKeyFile *kt_conf_load(void) {
  const gchar *path = kt_conf_path();
  if (!path) return NULL;

  gchar *text = NULL;
  gsize length = 0;
  if (!g_file_get_contents(path, &text, &length, NULL)) return NULL;
  kt_conf_scramble(text, length);

  GKeyFile *key_file = g_key_file_new();
  if (!g_key_file_load_from_data(key_file, text, length, G_KEY_FILE_NONE, NULL)) {
    g_key_file_free(key_file);
    g_free(text);
    return NULL;
  }
  g_key_file_set_list_separator(key_file, ',');
  g_free(text);
  return key_file;
}

gint kt_key_file_get_integer(GKeyFile *key_file, const gchar *group, const gchar *key,
                             gint default_value) {
  g_return_val_if_fail(key_file, default_value);
  GError *error = NULL;
  // g_key_file_get_integer returns 0 on failure, so only the error tells a stored 0 from a missing
  // or malformed key.
  gint value = g_key_file_get_integer(key_file, group, key, &error);
  if (error) {
    g_error_free(error);
    return default_value;
  }
  return value;
}

gchar *kt_key_file_get_string(GKeyFile *key_file, const gchar *group, const gchar *key,
                              const gchar *default_value) {
  g_return_val_if_fail(key_file, g_strdup(default_value));
  GError *error = NULL;
  gchar *value = g_key_file_get_string(key_file, group, key, &error);
  if (error) {
    g_error_free(error);
    return g_strdup(default_value);
  }
  return value;
}
