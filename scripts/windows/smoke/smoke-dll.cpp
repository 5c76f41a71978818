// A DLL built like the product: GLib linked in statically, a stdcall export
// under its decorated @N name, a DllMain that starts Winsock on attach.
#include <winsock2.h>
#include <windows.h>

#include <glib.h>

namespace {
bool winsock_started = false;
}

extern "C" __declspec(dllexport) int __stdcall kt_smoke_twice(int value) {
  if (!winsock_started) return -1;
  gchar *text = g_strdup_printf("%d", value);
  int result = static_cast<int>(g_ascii_strtoll(text, nullptr, 10)) * 2;
  g_free(text);
  return result;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    WSADATA wsa;
    winsock_started = WSAStartup(MAKEWORD(2, 0), &wsa) == 0;
    return winsock_started ? TRUE : FALSE;
  }
  if (reason == DLL_PROCESS_DETACH && winsock_started) WSACleanup();
  return TRUE;
}
