// The thread's last error.  WSAGetLastError/WSASetLastError and
// GetLastError/SetLastError read and write the same per-thread value, as they
// do on Windows, so a WinSock code set by any part of the layer is visible
// through either pair.
#include <windows.h>
#include <winsock2.h>

namespace {
thread_local DWORD t_last_error = 0;
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_last_error; }

void WINAPI SetLastError(DWORD code) { t_last_error = code; }

int WSAAPI WSAGetLastError(void) { return (int)t_last_error; }

void WSAAPI WSASetLastError(int iError) { t_last_error = (DWORD)iError; }

}  // extern "C"
