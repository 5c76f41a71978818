// The asynchronous half of Winsock, which this layer does not have: every
// function fails with WSAEOPNOTSUPP and its documented failure value, and
// touches none of its outputs beyond what that failure requires.
#include "winsock-async.h"

#include <winsock2.h>

namespace kt::ws {

BOOL PASCAL connect_ex(SOCKET, const struct sockaddr *, int, PVOID, DWORD, LPDWORD,
                       LPOVERLAPPED) noexcept {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

}  // namespace kt::ws

extern "C" {

BOOL WSAAPI WSAGetOverlappedResult(SOCKET, LPWSAOVERLAPPED, LPDWORD, BOOL, LPDWORD) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

int WSAAPI WSAEventSelect(SOCKET, WSAEVENT, LONG) {
  WSASetLastError(WSAEOPNOTSUPP);
  return SOCKET_ERROR;
}

int WSAAPI WSAAsyncSelect(SOCKET, HWND, u_int, LONG) {
  WSASetLastError(WSAEOPNOTSUPP);
  return SOCKET_ERROR;
}

WSAEVENT WSAAPI WSACreateEvent(void) {
  WSASetLastError(WSAEOPNOTSUPP);
  return WSA_INVALID_EVENT;
}

BOOL WSAAPI WSACloseEvent(WSAEVENT) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

BOOL WSAAPI WSASetEvent(WSAEVENT) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

BOOL WSAAPI WSAResetEvent(WSAEVENT) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

DWORD WSAAPI WSAWaitForMultipleEvents(DWORD, const WSAEVENT *, BOOL, DWORD, BOOL) {
  WSASetLastError(WSAEOPNOTSUPP);
  return WSA_WAIT_FAILED;
}

int WSAAPI WSAEnumNetworkEvents(SOCKET, WSAEVENT, LPWSANETWORKEVENTS) {
  WSASetLastError(WSAEOPNOTSUPP);
  return SOCKET_ERROR;
}

BOOL PASCAL AcceptEx(SOCKET, SOCKET, PVOID, DWORD, DWORD, DWORD, LPDWORD, LPOVERLAPPED) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

// No AcceptEx ever filled a buffer here, so there are no addresses to hand
// back: the outputs are emptied rather than pointed into the caller's buffer.
VOID PASCAL GetAcceptExSockaddrs(PVOID, DWORD, DWORD, DWORD, struct sockaddr **LocalSockaddr,
                                 LPINT LocalSockaddrLength, struct sockaddr **RemoteSockaddr,
                                 LPINT RemoteSockaddrLength) {
  if (LocalSockaddr) *LocalSockaddr = nullptr;
  if (LocalSockaddrLength) *LocalSockaddrLength = 0;
  if (RemoteSockaddr) *RemoteSockaddr = nullptr;
  if (RemoteSockaddrLength) *RemoteSockaddrLength = 0;
  WSASetLastError(WSAEOPNOTSUPP);
}

}  // extern "C"
