// Drives GLib's default main context from a test until a condition holds.
#pragma once

#include <glib.h>

#include <functional>

// Dispatches the default context until done() is true or timeout_ms passes;
// returns done().
inline bool IterateUntil(const std::function<bool()> &done, int timeout_ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
  // A ticking source so that a blocking iteration wakes up to check the time.
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Dispatches whatever becomes ready during ms milliseconds.
inline void IterateFor(int ms) {
  const gint64 deadline = g_get_monotonic_time() + (gint64)ms * 1000;
  IterateUntil([&] { return g_get_monotonic_time() >= deadline; }, ms + 1000);
}
