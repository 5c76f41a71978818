// WSAStartup/WSACleanup: version negotiation as Windows does it and a
// process-wide count of starts; and the byte-order helpers.
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "winsock-startup.h"

namespace {

// Successful WSAStartup calls not yet matched by WSACleanup.  The count is the
// only shared state; sequentially consistent order keeps it simple.
std::atomic<int> g_starts{0};

// The byte-order helpers below swap: Windows' targets are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

constexpr WORD kHighVersion = MAKEWORD(2, 2);

void copy_text(char *dst, size_t size, const char *text) {
  std::memset(dst, 0, size);
  std::memcpy(dst, text, std::min(size - 1, std::strlen(text)));
}

}  // namespace

namespace kt::ws {

bool check_started() noexcept {
  if (g_starts.load() > 0) return true;
  WSASetLastError(WSANOTINITIALISED);
  return false;
}

}  // namespace kt::ws

extern "C" {

int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  BYTE major = LOBYTE(wVersionRequested), minor = HIBYTE(wVersionRequested);
  // Anything below 1.0 is refused; 1.x above 1.1 is granted as 1.1, and
  // anything above 2.2 as 2.2.
  if (major < 1) return WSAVERNOTSUPPORTED;
  if (!lpWSAData) return WSAEFAULT;
  WORD granted = wVersionRequested;
  if (major > 2 || (major == 2 && minor > 2)) granted = kHighVersion;
  else if (major == 1 && minor > 1) granted = MAKEWORD(1, 1);
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wVersion = granted;
  lpWSAData->wHighVersion = kHighVersion;
  copy_text(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "WinSock 2.0");
  copy_text(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  if (major < 2) {
    // Only 1.x callers read these; Windows fills them for them.
    lpWSAData->iMaxSockets = 32767;
    lpWSAData->iMaxUdpDg = 65467;
  }
  g_starts.fetch_add(1);
  return 0;
}

int WSAAPI WSACleanup(void) {
  int n = g_starts.load();
  while (n > 0 && !g_starts.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

u_short WSAAPI htons(u_short hostshort) { return __builtin_bswap16(hostshort); }
u_long WSAAPI htonl(u_long hostlong) { return __builtin_bswap32(hostlong); }
u_short WSAAPI ntohs(u_short netshort) { return __builtin_bswap16(netshort); }
u_long WSAAPI ntohl(u_long netlong) { return __builtin_bswap32(netlong); }

}  // extern "C"
