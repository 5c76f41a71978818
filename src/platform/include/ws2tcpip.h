/* The TCP/IP resolver surface of the platform layer, in the Winsock layout.
 *
 * getaddrinfo, GetAddrInfoW and getnameinfo are answered by the C library's
 * resolver and returned in our own allocations with Windows families (2, 23)
 * and Windows socket addresses (16 and 28 bytes).  A list from getaddrinfo is
 * released only by freeaddrinfo, one from GetAddrInfoW only by FreeAddrInfoW.
 * Errors are WinSock codes: the return value, also stored as the thread's
 * last error (0 after a success); WSANOTINITIALISED before WSAStartup.
 * As Winsock answers: each address is listed once, with the socket type and
 * protocol of the hints (0 when there are none); result flags are 0; only the
 * first entry carries the canonical name; an empty node is this machine and
 * an empty service is port 0; hints with an address length, name, address
 * or next pointer set fail with WSANO_RECOVERY.
 *
 * Whatever the C library also names (getaddrinfo, inet_pton, ...) has a link
 * name of its own, so it never replaces the C library's function. */
#ifndef KT_PLATFORM_WS2TCPIP_H
#define KT_PLATFORM_WS2TCPIP_H

#include <winsock2.h>
#include <ws2ipdef.h>

/* Address-information flags, Windows values. */
#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define AI_NUMERICSERV 0x00000008
#define AI_ALL 0x00000100
#define AI_ADDRCONFIG 0x00000400
#define AI_V4MAPPED 0x00000800

/* getaddrinfo's errors are WinSock codes on Windows. */
#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY WSA_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_NODATA WSANO_DATA
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

/* getnameinfo flags and buffer sizes, Windows values. */
#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10
#define NI_MAXHOST 1025
#define NI_MAXSERV 32

/* glibc's <unistd.h>, which winsock2.h lets in first, owns an unsigned
 * socklen_t; Windows' is an int. */
#if defined(__linux__)
#define socklen_t kt_ws_socklen_t
#endif
typedef int socklen_t;

/* Winsock field order: the address length is a size_t and comes before the
 * canonical name. */
typedef struct addrinfo {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char *ai_canonname;
  struct sockaddr *ai_addr;
  struct addrinfo *ai_next;
} ADDRINFOA, *PADDRINFOA, *LPADDRINFO;

typedef struct addrinfoW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  PWSTR ai_canonname;
  struct sockaddr *ai_addr;
  struct addrinfoW *ai_next;
} ADDRINFOW, *PADDRINFOW;

#ifdef __cplusplus
static_assert(offsetof(ADDRINFOA, ai_addrlen) == 16, "ADDRINFOA layout");
static_assert(offsetof(ADDRINFOA, ai_canonname) == 16 + sizeof(size_t), "ADDRINFOA layout");
static_assert(sizeof(ADDRINFOA) == 16 + 4 * sizeof(void *), "ADDRINFOA layout");
static_assert(sizeof(ADDRINFOW) == sizeof(ADDRINFOA), "ADDRINFOW layout");
#endif

KT_EXTERN_C_BEGIN

KT_PLATFORM_API INT WSAAPI getaddrinfo(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                                       PADDRINFOA *ppResult) KT_WS_LINK_NAME(getaddrinfo);
KT_PLATFORM_API VOID WSAAPI freeaddrinfo(PADDRINFOA pAddrInfo) KT_WS_LINK_NAME(freeaddrinfo);
KT_PLATFORM_API INT WSAAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                        PADDRINFOW *ppResult);
KT_PLATFORM_API VOID WSAAPI FreeAddrInfoW(PADDRINFOW pAddrInfo);
KT_PLATFORM_API INT WSAAPI getnameinfo(const struct sockaddr *pSockaddr, socklen_t SockaddrLength,
                                       PCHAR pNodeBuffer, DWORD NodeBufferSize, PCHAR pServiceBuffer,
                                       DWORD ServiceBufferSize, INT Flags) KT_WS_LINK_NAME(getnameinfo);

/* InetPtonA / InetNtopA semantics: 1, 0 for a malformed text, -1 with the
 * last error set (WSAEAFNOSUPPORT, WSAEFAULT); inet_ntop returns null with
 * WSAEAFNOSUPPORT or ERROR_INVALID_PARAMETER (buffer too small). */
KT_PLATFORM_API INT WSAAPI inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf) KT_WS_LINK_NAME(inet_pton);
KT_PLATFORM_API PCSTR WSAAPI inet_ntop(INT Family, const VOID *pAddr, LPSTR pStringBuf, size_t StringBufSize)
    KT_WS_LINK_NAME(inet_ntop);

KT_EXTERN_C_END

#define GetAddrInfoA getaddrinfo
#define FreeAddrInfoA freeaddrinfo
#define InetPtonA inet_pton
#define InetNtopA inet_ntop

typedef INT(WSAAPI *LPFN_GETADDRINFO)(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                                      PADDRINFOA *ppResult);
typedef LPFN_GETADDRINFO LPFN_GETADDRINFOA;
typedef INT(WSAAPI *LPFN_GETADDRINFOW)(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                       PADDRINFOW *ppResult);
typedef VOID(WSAAPI *LPFN_FREEADDRINFO)(PADDRINFOA pAddrInfo);
typedef LPFN_FREEADDRINFO LPFN_FREEADDRINFOA;
typedef VOID(WSAAPI *LPFN_FREEADDRINFOW)(PADDRINFOW pAddrInfo);

#endif /* KT_PLATFORM_WS2TCPIP_H */
