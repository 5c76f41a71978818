/* load-hook: Winsock start on load, Winsock stop and exit handlers on unload. */
#include "stub/load-hook.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr WORD kt_winsock_version = 0x0002; /* 2.0: low byte 2, high byte 0 */

/* A fixed table, not a container: it must still be usable while the library
 * is being unloaded, after C++ static destructors may have run. */
constexpr int kt_exit_handlers_max = 8;
std::mutex kt_exit_lock;                                   /* guards the two below */
void (*kt_exit_handlers[kt_exit_handlers_max])(void) = {}; /* oldest first */
int kt_exit_handler_count = 0;

/* Process attach: true when the library may stay loaded; otherwise why not
 * is written to reason. */
bool kt_load_attach(char *reason, size_t reason_size)
{
  WSADATA data;
  int rc = WSAStartup(kt_winsock_version, &data);
  if (rc != 0) {
    std::snprintf(reason, reason_size, "WSAStartup(2.0) failed with error %d", rc);
    return false;
  }
  if (data.wVersion != kt_winsock_version) {
    WSACleanup();
    std::snprintf(reason, reason_size, "Winsock granted version %u.%u, not 2.0",
                  unsigned(LOBYTE(data.wVersion)), unsigned(HIBYTE(data.wVersion)));
    return false;
  }
  return true;
}

/* Process detach: the load's WSACleanup, then the exit handlers. */
void kt_load_detach()
{
  WSACleanup();
  for (;;) {
    void (*fn)(void) = nullptr;
    {
      std::lock_guard<std::mutex> guard(kt_exit_lock);
      if (kt_exit_handler_count == 0)
        break;
      fn = kt_exit_handlers[--kt_exit_handler_count];
    }
    fn();
  }
}

} // namespace

void kt_lib_atexit(void (*fn)(void))
{
  std::lock_guard<std::mutex> guard(kt_exit_lock);
  if (kt_exit_handler_count == kt_exit_handlers_max) {
    /* A programming error of the library itself: the table is sized for
     * its few modules. */
    std::fputs("didodozovi: too many exit handlers\n", stderr);
    std::abort();
  }
  kt_exit_handlers[kt_exit_handler_count++] = fn;
}

#if defined(_WIN32)

/* C linkage: the C runtime's DLL start-up calls DllMain by that name. */
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
  char why[128];
  switch (reason) {
  case DLL_PROCESS_ATTACH:
    if (!kt_load_attach(why, sizeof why)) {
      std::fprintf(stderr, "didodozovi: %s; the library cannot be loaded\n", why);
      return FALSE;
    }
    return TRUE;
  case DLL_PROCESS_DETACH:
    kt_load_detach();
    return TRUE;
  default:
    return TRUE; /* thread attach and detach */
  }
}

#else

/* An ELF constructor cannot refuse the load: a failed attach ends the
 * process (see load-hook.h). */
__attribute__((constructor)) static void kt_load_hook_attach()
{
  char why[128];
  if (!kt_load_attach(why, sizeof why)) {
    std::fprintf(stderr, "didodozovi: %s; the library cannot be loaded\n", why);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

__attribute__((destructor)) static void kt_load_hook_detach()
{
  kt_load_detach();
}

#endif
