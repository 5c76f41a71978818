// Starts Winsock 2.0, binds a loopback socket, runs a GLib main loop that a
// worker thread and a timeout both wake, checks the pass-through libintl,
// initialises c-ares and makes a resolver channel, loads a DLL built with
// GLib inside and calls its stdcall export, prints OK.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <ares.h>
#include <glib.h>
#include <libintl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char *what, long code) {
  std::printf("FAIL: %s (%ld)\n", what, code);
  return 1;
}

struct LoopState {
  GMainLoop *loop = nullptr;
  bool idle_seen = false;
  bool timeout_seen = false;
  bool timed_out = false;
};

gboolean on_idle(gpointer data) {
  auto *s = static_cast<LoopState *>(data);
  s->idle_seen = true;
  g_main_loop_quit(s->loop);
  return G_SOURCE_REMOVE;
}

gpointer worker(gpointer data) {
  // Wakes the main loop, already blocked in its poll, from another thread.
  g_usleep(100 * 1000);
  g_idle_add(on_idle, data);
  return nullptr;
}

gboolean on_timeout(gpointer data) {
  static_cast<LoopState *>(data)->timeout_seen = true;
  return G_SOURCE_REMOVE;
}

gboolean on_watchdog(gpointer data) {
  auto *s = static_cast<LoopState *>(data);
  s->timed_out = true;
  g_main_loop_quit(s->loop);
  return G_SOURCE_REMOVE;
}

// The pass-through catalogue GLib links: messages come back as given, and
// the setters keep their own copy of what they are handed.
const char *check_libintl() {
  if (std::strcmp(ngettext("one file", "%d files", 1), "one file") != 0) return "ngettext(1)";
  if (std::strcmp(dcngettext("d", "one", "many", 0, LC_MESSAGES), "many") != 0) return "dcngettext(0)";
  if (std::strcmp(dgettext("d", "hello"), "hello") != 0) return "dgettext";
  if (std::strcmp(textdomain(nullptr), "messages") != 0) return "textdomain default";
  std::string name = "smoke";
  char *current = textdomain(name.c_str());
  name = "other";
  if (current == nullptr || std::strcmp(textdomain(nullptr), "smoke") != 0) return "textdomain copy";
  if (textdomain(std::string(4096, 'x').c_str()) != nullptr) return "textdomain too long";
  if (std::strcmp(textdomain(nullptr), "smoke") != 0) return "textdomain kept";
  if (bindtextdomain("", "dir") != nullptr) return "bindtextdomain empty domain";
  return nullptr;
}

}  // namespace

int main() {
  WSADATA wsa;
  int rc = WSAStartup(MAKEWORD(2, 0), &wsa);
  if (rc != 0) return fail("WSAStartup", rc);
  if (wsa.wVersion != MAKEWORD(2, 0)) return fail("WSAStartup version", wsa.wVersion);

  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sin;
  if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
    return fail("bind", WSAGetLastError());
  if (getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len) != 0 || sin.sin_port == 0)
    return fail("getsockname", WSAGetLastError());
  closesocket(s);

  LoopState state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(20, on_timeout, &state);
  guint watchdog = g_timeout_add_seconds(10, on_watchdog, &state);
  GThread *thread = g_thread_new("smoke-worker", worker, &state);
  g_main_loop_run(state.loop);
  g_thread_join(thread);
  if (!state.timed_out) g_source_remove(watchdog);
  g_main_loop_unref(state.loop);
  if (state.timed_out || !state.idle_seen || !state.timeout_seen)
    return fail("GLib main loop", 0);

  if (const char *what = check_libintl()) return fail(what, 0);

  rc = ares_library_init(ARES_LIB_INIT_ALL);
  if (rc != ARES_SUCCESS) return fail("ares_library_init", rc);
  ares_channel channel;
  rc = ares_init(&channel);
  if (rc != ARES_SUCCESS) return fail("ares_init", rc);
  ares_destroy(channel);
  ares_library_cleanup();

  // The DLL's stdcall export carries its argument size in its name.
  HMODULE dll = LoadLibraryA("kt-win-smoke-dll.dll");
  if (dll == nullptr) return fail("LoadLibrary", static_cast<long>(GetLastError()));
  using Twice = int(__stdcall *)(int);
  auto twice = reinterpret_cast<Twice>(reinterpret_cast<void *>(GetProcAddress(dll, "kt_smoke_twice@4")));
  if (twice == nullptr) return fail("GetProcAddress kt_smoke_twice@4", static_cast<long>(GetLastError()));
  if (twice(21) != 42) return fail("kt_smoke_twice", twice(21));
  FreeLibrary(dll);

  WSACleanup();
  std::printf("OK\n");
  return 0;
}
