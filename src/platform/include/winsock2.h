/* Winsock 2 for the Linux platform layer: Windows values, Windows layouts,
 * WinSock error codes in the thread's last error (shared with GetLastError).
 *
 * What this layer implements: the synchronous half of Winsock — start-up,
 * socket creation and close, bind/listen/connect/accept (WSAAccept with its
 * condition function), names, options, send/recv and their scatter/gather
 * WSA forms without an OVERLAPPED, ioctlsocket/WSAIoctl (FIONBIO, FIONREAD),
 * select and WSAPoll.  A call blocked in one thread returns SOCKET_ERROR with
 * WSAEINTR when another thread closes its socket.
 *
 * What it does not implement: the asynchronous half (overlapped operations,
 * completion routines, event objects, WSAEventSelect, WSAAsyncSelect,
 * AcceptEx/ConnectEx/GetAcceptExSockaddrs).  Those fail with WSAEOPNOTSUPP;
 * the Windows build runs on the real ones.
 *
 * A SOCKET is the kernel descriptor's value. */
#ifndef KT_PLATFORM_WINSOCK2_H
#define KT_PLATFORM_WINSOCK2_H

#include "windows.h"

/* --- The one place where this platform's C library shows through ----------
 * glibc's <stdlib.h>, <unistd.h> and friends (pulled in by GLib and libstdc++)
 * already own fd_set, struct timeval, u_long, select() and gethostname() with
 * POSIX layouts.  Those headers are included here first, so that they never
 * come later, and the Windows names below are then mapped onto our own
 * records and functions. */
#if defined(__linux__)
#include <sys/types.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
/* Each Windows name is mapped to a kt_ws_ spelling, so the glibc typedefs and functions declared
   above keep their POSIX meaning while this header's fd_set, timeval, u_long, select and
   gethostname become distinct names. FD_SETSIZE and the FD_ macros are dropped first because
   glibc's versions work on its bitmask fd_set. */
#define fd_set kt_ws_fd_set
#define timeval kt_ws_timeval
#define u_long kt_ws_u_long
#define select kt_ws_select
#define gethostname kt_ws_gethostname
#endif

/* Base types. */
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
/* On Linux this declares kt_ws_u_long, fixed at 32 bits, whereas glibc's u_long follows the width
   of long; ioctl codes built from sizeof(u_long) therefore carry 4, as on Windows. */
typedef uint32_t u_long; /* 32 bits, as on Windows */

/* SOCKET is unsigned, so SOCKET_ERROR (-1) and INVALID_SOCKET compare equal once -1 is converted:
   both are 0xFFFFFFFF. */
typedef u_int SOCKET; /* 32 bits: the kernel descriptor's value */
#define INVALID_SOCKET (SOCKET)(~0u)
#define SOCKET_ERROR (-1)

/* The event, overlapped and wait definitions let code written for the asynchronous half compile;
   the functions that take them fail on this layer. */
typedef u_int GROUP;
typedef HANDLE WSAEVENT, *LPWSAEVENT;
typedef OVERLAPPED WSAOVERLAPPED, *LPWSAOVERLAPPED;
#define WSA_INVALID_EVENT ((WSAEVENT)NULL)
#define WSA_MAXIMUM_WAIT_EVENTS 64
#define WSA_WAIT_FAILED 0xFFFFFFFFu
#define WSA_WAIT_EVENT_0 0u
#define WSA_WAIT_IO_COMPLETION 0xC0u
#define WSA_WAIT_TIMEOUT 258u
#define WSA_INFINITE INFINITE

/* Fields of 4, 2, 2 and 8 bytes sit at offsets 0, 4, 6 and 8 with no padding, so a GUID is 16
   bytes and the WSAID_ brace initializers fill it in declaration order. */
typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID, *LPGUID;

/* Families, types, protocols. */
#define AF_UNSPEC 0
/* Family values are the Windows ones: AF_INET6 is 23, where the Linux kernel uses 10. A sockaddr
   built with these constants is in Windows form and is not understood by a direct Linux system
   call. */
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 23
#define AF_MAX 32
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_INET6 AF_INET6

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define IPPROTO_ICMPV6 58
#define IPPROTO_RAW 255

/* Addresses. */
typedef struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    u_long S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
/* These are object-like macros, so after this header any identifier spelled s_addr, s_host, s_net,
   s_imp, s_impno or s_lh, in any struct, is rewritten to its S_un path. */
#define s_addr S_un.S_addr
#define s_host S_un.S_un_b.s_b2
#define s_net S_un.S_un_b.s_b1
#define s_imp S_un.S_un_w.s_w2
#define s_impno S_un.S_un_b.s_b4
#define s_lh S_un.S_un_b.s_b3

/* INADDR_LOOPBACK is in host order and needs htonl before it goes into sin_addr. INADDR_NONE has
   the same value as INADDR_BROADCAST, so 0xffffffff alone cannot tell the broadcast address from
   the no-address marker. */
#define INADDR_ANY (u_long)0x00000000
#define INADDR_LOOPBACK 0x7f000001
#define INADDR_BROADCAST (u_long)0xffffffff
#define INADDR_NONE 0xffffffff

typedef u_short ADDRESS_FAMILY;

/* A 2-byte family and 14 data bytes make 16 bytes, with no length byte in front of the family. */
typedef struct sockaddr {
  u_short sa_family;
  char sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

/* sin_port and sin_addr are in network byte order; for example, port 80 is stored as htons(80),
   the bytes 0x00 0x50. sin_zero pads the record to 16 bytes (2 + 2 + 4 + 8), the size of SOCKADDR. */
typedef struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;

/* With an 8-byte alignment unit, pad1 is 8 - 2 = 6 bytes, which puts __ss_align at offset 8. pad2
   is 128 - (2 + 6 + 8) = 112, so the record is 128 bytes, 8-aligned, and holds any sockaddr,
   including the 28-byte IPv6 one. */
#define _SS_MAXSIZE 128
#define _SS_ALIGNSIZE (sizeof(int64_t))
#define _SS_PAD1SIZE (_SS_ALIGNSIZE - sizeof(short))
#define _SS_PAD2SIZE (_SS_MAXSIZE - (sizeof(short) + _SS_PAD1SIZE + _SS_ALIGNSIZE))
typedef struct sockaddr_storage {
  ADDRESS_FAMILY ss_family;
  char __ss_pad1[_SS_PAD1SIZE];
  int64_t __ss_align;
  char __ss_pad2[_SS_PAD2SIZE];
} SOCKADDR_STORAGE, *PSOCKADDR_STORAGE, *LPSOCKADDR_STORAGE;

/* Socket options. */
#define SOL_SOCKET 0xffff
/* Option levels and names are Windows numbers: SOL_SOCKET is 0xffff where Linux uses 1, and
   SO_REUSEADDR is 0x0004 where Linux uses 2. TCP_NODELAY shares 0x0001 with SO_DEBUG, so only the
   level tells those two apart. */
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USELOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
/* These two are bitwise complements of a real option: ~0x0080 is -129 and ~0x0004 is -5 as int.
   Being negative, they can never equal SO_LINGER or SO_REUSEADDR. */
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_GROUP_ID 0x2001
#define SO_GROUP_PRIORITY 0x2002
#define SO_MAX_MSG_SIZE 0x2003
#define SO_PROTOCOL_INFOA 0x2004
#define SO_PROTOCOL_INFOW 0x2005
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010
#define TCP_NODELAY 0x0001

/* The Windows linger record uses two u_short fields, 4 bytes in all, so SO_LINGER buffers are
   sized with sizeof(LINGER), not the size of the POSIX record of two ints. */
typedef struct linger {
  u_short l_onoff;
  u_short l_linger;
} LINGER, *PLINGER, *LPLINGER;

/* SOMAXCONN is the largest int. SOMAXCONN_HINT turns a backlog into its negative, so
   SOMAXCONN_HINT(200) is -200, the Windows form of a backlog hint passed to listen. */
#define SOMAXCONN 0x7fffffff
#define SOMAXCONN_HINT(b) (-(b))

/* Send and receive flags; shutdown directions. */
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_WAITALL 0x8
#define MSG_PARTIAL 0x8000
#define MSG_MAXIOVLEN 16
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

/* ioctl codes: as Windows composes them, in a 32-bit long. */
#define IOCPARM_MASK 0x7f
#define IOC_VOID 0x20000000u
#define IOC_OUT 0x40000000u
#define IOC_IN 0x80000000u
#define IOC_INOUT (IOC_IN | IOC_OUT)
/* The macros build Windows codes from a direction bit, the parameter size masked to 7 bits at bit
   16, the group at bit 8 and the number in the low byte. For example, _IOW('f', 126, u_long) is
   0x80000000 | 4 << 16 | 0x66 << 8 | 0x7E = 0x8004667E, which is FIONBIO. The LONG cast makes any
   code with IOC_IN set negative. */
#define _IO(x, y) ((LONG)(IOC_VOID | ((x) << 8) | (y)))
#define _IOR(x, y, t) ((LONG)(IOC_OUT | (((LONG)sizeof(t) & IOCPARM_MASK) << 16) | ((x) << 8) | (y)))
#define _IOW(x, y, t) ((LONG)(IOC_IN | (((LONG)sizeof(t) & IOCPARM_MASK) << 16) | ((x) << 8) | (y)))
#define FIONREAD ((LONG)0x4004667Fu)  /* _IOR('f', 127, u_long) */
#define FIONBIO ((LONG)0x8004667Eu)   /* _IOW('f', 126, u_long) */
#define FIOASYNC ((LONG)0x8004667Du)  /* _IOW('f', 125, u_long) */
#define SIOCATMARK ((LONG)0x40047307u) /* _IOR('s', 7, u_long) */
#define IOC_WS2 0x08000000u
#define _WSAIOW(x, y) (IOC_IN | (x) | (y))
#define _WSAIORW(x, y) (IOC_INOUT | (x) | (y))
/* IOC_INOUT 0xC0000000 | IOC_WS2 0x08000000 | 6 gives 0xC8000006, a DWORD code for WSAIoctl rather
   than a LONG for ioctlsocket. */
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u /* _WSAIORW(IOC_WS2, 6) */

/* WSAStartup. */
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
/* wVersion and wHighVersion pack the major number in the low byte and the minor in the high byte,
   as MAKEWORD does: MAKEWORD(2, 2) is 0x0202 and version 2.0 is 0x0002. The two text fields hold
   up to 256 and 128 characters plus their terminator. */
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
} WSADATA, *LPWSADATA;

/* Buffers, quality of service, protocol information. */
typedef struct _WSABUF {
  ULONG len;
  CHAR *buf;
} WSABUF, *LPWSABUF;

typedef ULONG SERVICETYPE;
typedef struct _flowspec {
  ULONG TokenRate;
  ULONG TokenBucketSize;
  ULONG PeakBandwidth;
  ULONG Latency;
  ULONG DelayVariation;
  SERVICETYPE ServiceType;
  ULONG MaxSduSize;
  ULONG MinimumPolicedSize;
} FLOWSPEC, *PFLOWSPEC, *LPFLOWSPEC;

typedef struct _QualityOfService {
  FLOWSPEC SendingFlowspec;
  FLOWSPEC ReceivingFlowspec;
  WSABUF ProviderSpecific;
} QOS, *LPQOS;

#define MAX_PROTOCOL_CHAIN 7
#define BASE_PROTOCOL 1
#define LAYERED_PROTOCOL 0
typedef struct _WSAPROTOCOLCHAIN {
  int ChainLen;
  DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
} WSAPROTOCOLCHAIN, *LPWSAPROTOCOLCHAIN;

#define WSAPROTOCOL_LEN 255
/* The A and W records are the same up to szProtocol, which holds 256 chars here and 256 16-bit
   WCHAR units in the W form, so the W record is 256 bytes larger. */
typedef struct _WSAPROTOCOL_INFOA {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  GUID ProviderId;
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  CHAR szProtocol[WSAPROTOCOL_LEN + 1];
} WSAPROTOCOL_INFOA, *LPWSAPROTOCOL_INFOA;

typedef struct _WSAPROTOCOL_INFOW {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  GUID ProviderId;
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
} WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

#define FROM_PROTOCOL_INFO (-1)

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_MULTIPOINT_C_ROOT 0x02
#define WSA_FLAG_MULTIPOINT_C_LEAF 0x04
#define WSA_FLAG_MULTIPOINT_D_ROOT 0x08
#define WSA_FLAG_MULTIPOINT_D_LEAF 0x10
#define WSA_FLAG_ACCESS_SYSTEM_SECURITY 0x40
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

/* WSAAccept's condition function. */
#define CF_ACCEPT 0x0000
#define CF_REJECT 0x0001
#define CF_DEFER 0x0002
/* The condition function returns CF_ACCEPT, CF_REJECT or CF_DEFER for the connection WSAAccept is
   deciding on. dwCallbackData is a pointer-sized value for the caller's own context. */
typedef int(CALLBACK *LPCONDITIONPROC)(LPWSABUF lpCallerId, LPWSABUF lpCallerData, LPQOS lpSQOS,
                                        LPQOS lpGQOS, LPWSABUF lpCalleeId, LPWSABUF lpCalleeData,
                                        GROUP *g, DWORD_PTR dwCallbackData);

typedef void(CALLBACK *LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                           LPWSAOVERLAPPED lpOverlapped,
                                                           DWORD dwFlags);

/* Network events (WSAEventSelect, WSAAsyncSelect). */
#define FD_READ_BIT 0
/* Each event is a bit at its _BIT position, so FD_CLOSE is 1 << 5 = 0x20 and FD_ALL_EVENTS is (1
   << 10) - 1 = 0x3FF. iErrorCode is indexed by the _BIT numbers, so its 10 slots match
   FD_MAX_EVENTS. */
#define FD_READ (1 << FD_READ_BIT)
#define FD_WRITE_BIT 1
#define FD_WRITE (1 << FD_WRITE_BIT)
#define FD_OOB_BIT 2
#define FD_OOB (1 << FD_OOB_BIT)
#define FD_ACCEPT_BIT 3
#define FD_ACCEPT (1 << FD_ACCEPT_BIT)
#define FD_CONNECT_BIT 4
#define FD_CONNECT (1 << FD_CONNECT_BIT)
#define FD_CLOSE_BIT 5
#define FD_CLOSE (1 << FD_CLOSE_BIT)
#define FD_QOS_BIT 6
#define FD_QOS (1 << FD_QOS_BIT)
#define FD_GROUP_QOS_BIT 7
#define FD_GROUP_QOS (1 << FD_GROUP_QOS_BIT)
#define FD_ROUTING_INTERFACE_CHANGE_BIT 8
#define FD_ROUTING_INTERFACE_CHANGE (1 << FD_ROUTING_INTERFACE_CHANGE_BIT)
#define FD_ADDRESS_LIST_CHANGE_BIT 9
#define FD_ADDRESS_LIST_CHANGE (1 << FD_ADDRESS_LIST_CHANGE_BIT)
#define FD_MAX_EVENTS 10
#define FD_ALL_EVENTS ((1 << FD_MAX_EVENTS) - 1)

typedef struct _WSANETWORKEVENTS {
  LONG lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
} WSANETWORKEVENTS, *LPWSANETWORKEVENTS;

/* select(): Windows' fd_set is a counted array of sockets.  FD_SETSIZE is 64
 * on this layer; select() reads fd_count and never looks past it. */
#define FD_SETSIZE 64
/* Unlike the POSIX bitmask, this is a count plus an array, and only the first fd_count entries
   mean anything. A set therefore holds at most 64 sockets, whatever their descriptor values, and a
   descriptor above 63 still fits. */
typedef struct fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} fd_set, *PFD_SET, *LPFD_SET;

/* Finds the first entry equal to fd, shifts every later entry down one to keep the order, and
   decrements the count; clearing 7 from {5, 7, 9} leaves {5, 9}. An absent socket leaves the set
   unchanged, and on an empty set the loop never runs, so fd_count - 1 is never evaluated. The
   arguments are evaluated more than once and must have no side effects. */
#define FD_CLR(fd, set)                                                              \
  do {                                                                               \
    u_int kt_fd_i_;                                                                  \
    for (kt_fd_i_ = 0; kt_fd_i_ < ((fd_set *)(set))->fd_count; kt_fd_i_++) {         \
      if (((fd_set *)(set))->fd_array[kt_fd_i_] == (SOCKET)(fd)) {                   \
        while (kt_fd_i_ < ((fd_set *)(set))->fd_count - 1) {                         \
          ((fd_set *)(set))->fd_array[kt_fd_i_] = ((fd_set *)(set))->fd_array[kt_fd_i_ + 1]; \
          kt_fd_i_++;                                                                \
        }                                                                            \
        ((fd_set *)(set))->fd_count--;                                               \
        break;                                                                       \
      }                                                                              \
    }                                                                                \
  } while (0)

/* Appends fd only after scanning for it, so a duplicate is never stored twice. When the set
   already holds FD_SETSIZE (64) sockets, a new one is dropped without any error and fd_count stays
   at 64. */
#define FD_SET(fd, set)                                                              \
  do {                                                                               \
    u_int kt_fd_i_;                                                                  \
    for (kt_fd_i_ = 0; kt_fd_i_ < ((fd_set *)(set))->fd_count; kt_fd_i_++) {         \
      if (((fd_set *)(set))->fd_array[kt_fd_i_] == (SOCKET)(fd)) break;              \
    }                                                                                \
    if (kt_fd_i_ == ((fd_set *)(set))->fd_count && ((fd_set *)(set))->fd_count < FD_SETSIZE) { \
      ((fd_set *)(set))->fd_array[kt_fd_i_] = (SOCKET)(fd);                          \
      ((fd_set *)(set))->fd_count++;                                                 \
    }                                                                                \
  } while (0)

/* FD_ZERO only resets the count and leaves the old array contents, which the macros and select
   never read past fd_count. FD_ISSET calls __WSAFDIsSet instead of scanning inline. */
#define FD_ZERO(set) (((fd_set *)(set))->fd_count = 0)
#define FD_ISSET(fd, set) __WSAFDIsSet((SOCKET)(fd), (fd_set *)(set))

/* Windows' long is 32 bits. */
struct timeval {
  /* Both fields are 32-bit LONG, as on Windows, whereas glibc's timeval uses 64-bit fields on
     64-bit Linux. The tag is renamed to kt_ws_timeval, so the two records stay distinct types. */
  LONG tv_sec;
  LONG tv_usec;
};
typedef struct timeval TIMEVAL, *PTIMEVAL, *LPTIMEVAL;

/* WSAPoll. */
#define POLLRDNORM 0x0100
/* Poll bits are Windows values: POLLIN is 0x0100 | 0x0200 = 0x0300 and POLLOUT is 0x0010, so they
   cannot be mixed with the bits of the Linux poll header, even though this record has the same 4 +
   2 + 2 byte shape as a Linux pollfd. */
#define POLLRDBAND 0x0200
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLPRI 0x0400
#define POLLWRNORM 0x0010
#define POLLOUT (POLLWRNORM)
#define POLLWRBAND 0x0020
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004
typedef struct pollfd {
  SOCKET fd;
  SHORT events;
  SHORT revents;
} WSAPOLLFD, *PWSAPOLLFD, *LPWSAPOLLFD;

/* Host and service entries (32-bit field order). */
typedef struct hostent {
  /* Field order and the short widths follow the 32-bit Windows record. h_length is the byte count
     of each h_addr_list entry (4 for IPv4), and h_addr below is a macro for the first entry,
     applied wherever that name appears. */
  char *h_name;
  char **h_aliases;
  short h_addrtype;
  short h_length;
  char **h_addr_list;
} HOSTENT, *PHOSTENT, *LPHOSTENT;
#define h_addr h_addr_list[0]

typedef struct servent {
  char *s_name;
  char **s_aliases;
  short s_port;
  char *s_proto;
} SERVENT, *PSERVENT, *LPSERVENT;

#define MAXGETHOSTSTRUCT 1024

KT_EXTERN_C_BEGIN

/* Start-up and the last error. */
KT_PLATFORM_API int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
/* These use the thread's last error, the same one GetLastError reads, so any other failing call
   between the socket call and the read replaces the WinSock code. */
KT_PLATFORM_API int WSAAPI WSACleanup(void);
KT_PLATFORM_API int WSAAPI WSAGetLastError(void);
KT_PLATFORM_API void WSAAPI WSASetLastError(int iError);

/* Sockets. */
KT_PLATFORM_API SOCKET WSAAPI socket(int af, int type, int protocol) KT_WS_LINK_NAME(socket);
KT_PLATFORM_API SOCKET WSAAPI WSASocketA(int af, int type, int protocol,
                                         LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g, DWORD dwFlags);
KT_PLATFORM_API SOCKET WSAAPI WSASocketW(int af, int type, int protocol,
                                         LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags);
KT_PLATFORM_API int WSAAPI closesocket(SOCKET s);
KT_PLATFORM_API int WSAAPI shutdown(SOCKET s, int how) KT_WS_LINK_NAME(shutdown);
KT_PLATFORM_API int WSAAPI bind(SOCKET s, const struct sockaddr *name, int namelen) KT_WS_LINK_NAME(bind);
KT_PLATFORM_API int WSAAPI connect(SOCKET s, const struct sockaddr *name, int namelen)
    KT_WS_LINK_NAME(connect);
KT_PLATFORM_API int WSAAPI WSAConnect(SOCKET s, const struct sockaddr *name, int namelen,
                                      LPWSABUF lpCallerData, LPWSABUF lpCalleeData, LPQOS lpSQOS,
                                      LPQOS lpGQOS);
KT_PLATFORM_API int WSAAPI listen(SOCKET s, int backlog) KT_WS_LINK_NAME(listen);
KT_PLATFORM_API SOCKET WSAAPI accept(SOCKET s, struct sockaddr *addr, int *addrlen)
    KT_WS_LINK_NAME(accept);
KT_PLATFORM_API SOCKET WSAAPI WSAAccept(SOCKET s, struct sockaddr *addr, LPINT addrlen,
                                        LPCONDITIONPROC lpfnCondition, DWORD_PTR dwCallbackData);
KT_PLATFORM_API int WSAAPI getsockname(SOCKET s, struct sockaddr *name, int *namelen)
    KT_WS_LINK_NAME(getsockname);
KT_PLATFORM_API int WSAAPI getpeername(SOCKET s, struct sockaddr *name, int *namelen)
    KT_WS_LINK_NAME(getpeername);
KT_PLATFORM_API int WSAAPI getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
    KT_WS_LINK_NAME(getsockopt);
KT_PLATFORM_API int WSAAPI setsockopt(SOCKET s, int level, int optname, const char *optval,
                                      int optlen) KT_WS_LINK_NAME(setsockopt);

/* Data. */
KT_PLATFORM_API int WSAAPI send(SOCKET s, const char *buf, int len, int flags) KT_WS_LINK_NAME(send);
KT_PLATFORM_API int WSAAPI recv(SOCKET s, char *buf, int len, int flags) KT_WS_LINK_NAME(recv);
KT_PLATFORM_API int WSAAPI sendto(SOCKET s, const char *buf, int len, int flags,
                                  const struct sockaddr *to, int tolen) KT_WS_LINK_NAME(sendto);
KT_PLATFORM_API int WSAAPI recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                                    int *fromlen) KT_WS_LINK_NAME(recvfrom);
/* The WSA forms scatter and gather; with lpOverlapped or lpCompletionRoutine
 * they fail with WSAEOPNOTSUPP on this layer. */
KT_PLATFORM_API int WSAAPI WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                                   LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                                   LPWSAOVERLAPPED lpOverlapped,
                                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
KT_PLATFORM_API int WSAAPI WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                                   LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                                   LPWSAOVERLAPPED lpOverlapped,
                                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
KT_PLATFORM_API int WSAAPI WSASendTo(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                                     LPDWORD lpNumberOfBytesSent, DWORD dwFlags,
                                     const struct sockaddr *lpTo, int iTolen,
                                     LPWSAOVERLAPPED lpOverlapped,
                                     LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
KT_PLATFORM_API int WSAAPI WSARecvFrom(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                                       LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
                                       struct sockaddr *lpFrom, LPINT lpFromlen,
                                       LPWSAOVERLAPPED lpOverlapped,
                                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

/* Control and readiness. */
KT_PLATFORM_API int WSAAPI ioctlsocket(SOCKET s, LONG cmd, u_long *argp);
/* FIONBIO, FIONREAD and SIO_GET_EXTENSION_FUNCTION_POINTER (the extension
 * functions found that way fail with WSAEOPNOTSUPP on this layer). */
KT_PLATFORM_API int WSAAPI WSAIoctl(SOCKET s, DWORD dwIoControlCode, LPVOID lpvInBuffer,
                                    DWORD cbInBuffer, LPVOID lpvOutBuffer, DWORD cbOutBuffer,
                                    LPDWORD lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
                                    LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
/* Because of the macro above, this declares kt_ws_select. KT_WS_LINK_NAME stringizes its argument
   unexpanded, so the symbol is ktws_select and glibc's select keeps its own name; the sets carry
   their own counts beside nfds. */
KT_PLATFORM_API int WSAAPI select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                  const struct timeval *timeout) KT_WS_LINK_NAME(select);
KT_PLATFORM_API int WSAAPI __WSAFDIsSet(SOCKET fd, fd_set *set);
KT_PLATFORM_API int WSAAPI WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);

/* The asynchronous half: WSAEOPNOTSUPP (or its failure value) on this layer. */
KT_PLATFORM_API BOOL WSAAPI WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED lpOverlapped,
                                                   LPDWORD lpcbTransfer, BOOL fWait,
                                                   LPDWORD lpdwFlags);
KT_PLATFORM_API int WSAAPI WSAEventSelect(SOCKET s, WSAEVENT hEventObject, LONG lNetworkEvents);
KT_PLATFORM_API int WSAAPI WSAAsyncSelect(SOCKET s, HWND hWnd, u_int wMsg, LONG lEvent);
KT_PLATFORM_API WSAEVENT WSAAPI WSACreateEvent(void);
KT_PLATFORM_API BOOL WSAAPI WSACloseEvent(WSAEVENT hEvent);
KT_PLATFORM_API BOOL WSAAPI WSASetEvent(WSAEVENT hEvent);
KT_PLATFORM_API BOOL WSAAPI WSAResetEvent(WSAEVENT hEvent);
KT_PLATFORM_API DWORD WSAAPI WSAWaitForMultipleEvents(DWORD cEvents, const WSAEVENT *lphEvents,
                                                      BOOL fWaitAll, DWORD dwTimeout,
                                                      BOOL fAlertable);
KT_PLATFORM_API int WSAAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT hEventObject,
                                                LPWSANETWORKEVENTS lpNetworkEvents);

/* Byte order. */
KT_PLATFORM_API u_short WSAAPI htons(u_short hostshort) KT_WS_LINK_NAME(htons);
/* The byte-order functions also get ktws_ link names because glibc exports the same names. u_long
   is 32 bits here, so htonl and ntohl work on exactly 4 bytes. */
KT_PLATFORM_API u_long WSAAPI htonl(u_long hostlong) KT_WS_LINK_NAME(htonl);
KT_PLATFORM_API u_short WSAAPI ntohs(u_short netshort) KT_WS_LINK_NAME(ntohs);
KT_PLATFORM_API u_long WSAAPI ntohl(u_long netlong) KT_WS_LINK_NAME(ntohl);

/* Names and addresses (the resolver module). */
KT_PLATFORM_API ULONG WSAAPI inet_addr(const char *cp) KT_WS_LINK_NAME(inet_addr);
KT_PLATFORM_API char *WSAAPI inet_ntoa(struct in_addr in) KT_WS_LINK_NAME(inet_ntoa);
/* Renamed twice, like select: kt_ws_gethostname in C source and ktws_gethostname at link time. */
KT_PLATFORM_API int WSAAPI gethostname(char *name, int namelen) KT_WS_LINK_NAME(gethostname);
KT_PLATFORM_API struct hostent *WSAAPI gethostbyname(const char *name) KT_WS_LINK_NAME(gethostbyname);
KT_PLATFORM_API struct servent *WSAAPI getservbyname(const char *name, const char *proto)
    KT_WS_LINK_NAME(getservbyname);

KT_EXTERN_C_END

#endif /* KT_PLATFORM_WINSOCK2_H */
