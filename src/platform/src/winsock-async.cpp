// The asynchronous half of Winsock, which this layer does not have: every
// function fails with WSAEOPNOTSUPP and its documented failure value, and
// touches none of its outputs beyond what that failure requires.
#include "winsock-async.h"

#include <winsock2.h>

namespace {

// The one way every function here fails: its failure value, WSAEOPNOTSUPP.
template <typename T> T not_supported(T failure) {
  WSASetLastError(WSAEOPNOTSUPP);
  return failure;
}

}  // namespace

namespace kt::ws {

BOOL PASCAL connect_ex(SOCKET, const struct sockaddr *, int, PVOID, DWORD, LPDWORD,
                       LPOVERLAPPED) noexcept {
  return not_supported<BOOL>(FALSE);
}

}  // namespace kt::ws

extern "C" {

BOOL WSAAPI WSAGetOverlappedResult(SOCKET, LPWSAOVERLAPPED, LPDWORD, BOOL, LPDWORD) {
  return not_supported<BOOL>(FALSE);
}

int WSAAPI WSAEventSelect(SOCKET, WSAEVENT, LONG) {
  return not_supported<int>(SOCKET_ERROR);
}

int WSAAPI WSAAsyncSelect(SOCKET, HWND, u_int, LONG) {
  return not_supported<int>(SOCKET_ERROR);
}

WSAEVENT WSAAPI WSACreateEvent(void) {
  return not_supported<WSAEVENT>(WSA_INVALID_EVENT);
}

BOOL WSAAPI WSACloseEvent(WSAEVENT) {
  return not_supported<BOOL>(FALSE);
}

BOOL WSAAPI WSASetEvent(WSAEVENT) {
  return not_supported<BOOL>(FALSE);
}

BOOL WSAAPI WSAResetEvent(WSAEVENT) {
  return not_supported<BOOL>(FALSE);
}

DWORD WSAAPI WSAWaitForMultipleEvents(DWORD, const WSAEVENT *, BOOL, DWORD, BOOL) {
  return not_supported<DWORD>(WSA_WAIT_FAILED);
}

int WSAAPI WSAEnumNetworkEvents(SOCKET, WSAEVENT, LPWSANETWORKEVENTS) {
  return not_supported<int>(SOCKET_ERROR);
}

BOOL PASCAL AcceptEx(SOCKET, SOCKET, PVOID, DWORD, DWORD, DWORD, LPDWORD, LPOVERLAPPED) {
  return not_supported<BOOL>(FALSE);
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
