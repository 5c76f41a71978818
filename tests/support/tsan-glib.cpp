/* ThreadSanitizer settings of every test program (kt_add_gtest links this
 * into each one in a thread build).
 *
 * GLib is not instrumented and hands its own
 * records (sources, poll arrays) between threads under futex-based locks the
 * race detector cannot see.  Its interceptor calls (malloc, free, poll, ...)
 * made directly from GLib are therefore ignored; every access our own
 * instrumented code makes is still checked. */
#if defined(KT_TSAN)
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
  return "called_from_lib:libglib-2.0.so.0\n";
}
#endif

#if defined(KT_TSAN)
/* No extra second at exit: the tests time how fast a process ends. */
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
  return "atexit_sleep_ms=0";
}
#endif
