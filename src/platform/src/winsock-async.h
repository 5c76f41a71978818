// Internal: the extension functions that SIO_GET_EXTENSION_FUNCTION_POINTER
// hands out.  On this layer they fail with WSAEOPNOTSUPP (see mswsock.h).
#ifndef KT_PLATFORM_WINSOCK_ASYNC_H
#define KT_PLATFORM_WINSOCK_ASYNC_H

#include <mswsock.h>

namespace kt::ws {

BOOL PASCAL connect_ex(SOCKET s, const struct sockaddr *name, int namelen, PVOID lpSendBuffer,
                       DWORD dwSendDataLength, LPDWORD lpdwBytesSent,
                       LPOVERLAPPED lpOverlapped) noexcept;

}  // namespace kt::ws

#endif  // KT_PLATFORM_WINSOCK_ASYNC_H
