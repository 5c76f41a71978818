/* sockapi-dgram: the datagram entry points sendto and recvfrom, and the
 * datagram branches of send and recv. */
#include "stub/sockapi-dgram.h"

int WSAAPI kt_api_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                         int tolen) noexcept
{
  return kt_rapi_sendto(s, buf, len, flags, to, tolen);
}

int WSAAPI kt_api_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                           int *fromlen) noexcept
{
  return kt_rapi_recvfrom(s, buf, len, flags, from, fromlen);
}

