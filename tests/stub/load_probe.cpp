/* A process that loads the library as an injector does, with the platform's
 * WSAStartup and WSACleanup interposed: every call is reported on standard
 * error as "probe: WSAStartup ..." / "probe: WSACleanup ...".
 *
 *   kt_load_probe load   load and unload
 *   kt_load_probe full   load, fill slots, start, stop, unload
 * Environment: KT_PROBE_GRANT=<version> reports that version as granted;
 * KT_PROBE_FAIL=<code> makes WSAStartup fail with that code. */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <winsock2.h>

#include "injector.h"

namespace {

template <typename Fn> Fn platform(const char *name)
{
  static void *handle = dlopen(KT_PLATFORM_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    handle = dlopen(KT_PLATFORM_PATH, RTLD_NOW);
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

} // namespace

extern "C" __attribute__((visibility("default"))) int WSAAPI WSAStartup(WORD requested,
                                                                         LPWSADATA data)
{
  if (const char *fail = std::getenv("KT_PROBE_FAIL")) {
    int code = std::atoi(fail);
    std::fprintf(stderr, "probe: WSAStartup 0x%04x -> %d\n", requested, code);
    return code;
  }
  int rc = platform<int(WSAAPI *)(WORD, LPWSADATA)>("WSAStartup")(requested, data);
  if (const char *grant = std::getenv("KT_PROBE_GRANT"); grant != nullptr && rc == 0)
    data->wVersion = static_cast<WORD>(std::strtoul(grant, nullptr, 0));
  std::fprintf(stderr, "probe: WSAStartup 0x%04x -> %d granted 0x%04x\n", requested, rc,
               rc == 0 ? data->wVersion : 0);
  return rc;
}

extern "C" __attribute__((visibility("default"))) int WSAAPI WSACleanup(void)
{
  int rc = platform<int(WSAAPI *)(void)>("WSACleanup")();
  std::fprintf(stderr, "probe: WSACleanup -> %d\n", rc);
  return rc;
}

int main(int argc, char **argv)
{
  std::string mode = argc > 1 ? argv[1] : "load";
  std::string error;
  auto injector = KtInjector::load(&error);
  if (!injector) {
    std::fprintf(stderr, "probe: load failed: %s\n", error.c_str());
    return 2;
  }
  std::fprintf(stderr, "probe: loaded\n");
  if (mode == "full") {
    if (!injector->fill_slots(&error)) {
      std::fprintf(stderr, "probe: %s\n", error.c_str());
      return 2;
    }
    if (!injector->start()) {
      std::fprintf(stderr, "probe: start failed\n");
      return 2;
    }
    injector->stop();
    std::fprintf(stderr, "probe: stopped\n");
  }
  injector->unload();
  std::fprintf(stderr, "probe: unloaded\n");
  return 0;
}
