/* The Microsoft Winsock extensions.  Their asynchronous functions exist only in
 * the Windows build: here AcceptEx and the ConnectEx found through
 * SIO_GET_EXTENSION_FUNCTION_POINTER fail with WSAEOPNOTSUPP, and
 * GetAcceptExSockaddrs hands back no addresses. */
#ifndef KT_PLATFORM_MSWSOCK_H
#define KT_PLATFORM_MSWSOCK_H

#include "winsock2.h"

/* A brace initializer in GUID field order (Data1, Data2, Data3, then the eight Data4 bytes). A
   caller copies a WSAID_ value into the input buffer of WSAIoctl with
   SIO_GET_EXTENSION_FUNCTION_POINTER to ask for one extension function. */
#define WSAID_ACCEPTEX \
  {0xb5367df1, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}}
#define WSAID_CONNECTEX \
  {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}}
#define WSAID_GETACCEPTEXSOCKADDRS \
  {0xb5367df2, 0xcbac, 0x11cf, {0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92}}

/* These pointer types match the extension functions' signatures and hold the pointer that WSAIoctl
   writes to lpvOutBuffer. PASCAL expands to nothing here, so the native calling convention
   applies, and a ConnectEx obtained this way fails with WSAEOPNOTSUPP. */
typedef BOOL(PASCAL *LPFN_ACCEPTEX)(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                                    DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                                    DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
                                    LPOVERLAPPED lpOverlapped);
typedef BOOL(PASCAL *LPFN_CONNECTEX)(SOCKET s, const struct sockaddr *name, int namelen,
                                     PVOID lpSendBuffer, DWORD dwSendDataLength,
                                     LPDWORD lpdwBytesSent, LPOVERLAPPED lpOverlapped);
typedef VOID(PASCAL *LPFN_GETACCEPTEXSOCKADDRS)(PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                                                DWORD dwLocalAddressLength,
                                                DWORD dwRemoteAddressLength,
                                                struct sockaddr **LocalSockaddr,
                                                LPINT LocalSockaddrLength,
                                                struct sockaddr **RemoteSockaddr,
                                                LPINT RemoteSockaddrLength);

/* AcceptEx and GetAcceptExSockaddrs are also exported by name, while ConnectEx can only be reached
   through the WSAIoctl lookup. AcceptEx fails with WSAEOPNOTSUPP, so nothing ever completes
   through its OVERLAPPED. */
KT_EXTERN_C_BEGIN
KT_PLATFORM_API BOOL PASCAL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, PVOID lpOutputBuffer,
                                     DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                                     DWORD dwRemoteAddressLength, LPDWORD lpdwBytesReceived,
                                     LPOVERLAPPED lpOverlapped);
KT_PLATFORM_API VOID PASCAL GetAcceptExSockaddrs(PVOID lpOutputBuffer, DWORD dwReceiveDataLength,
                                                 DWORD dwLocalAddressLength,
                                                 DWORD dwRemoteAddressLength,
                                                 struct sockaddr **LocalSockaddr,
                                                 LPINT LocalSockaddrLength,
                                                 struct sockaddr **RemoteSockaddr,
                                                 LPINT RemoteSockaddrLength);
KT_EXTERN_C_END

#endif /* KT_PLATFORM_MSWSOCK_H */
