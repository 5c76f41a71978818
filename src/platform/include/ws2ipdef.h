/* IPv6 addresses and the IP-level socket options, in the Windows layout.
 * ws2tcpip.h includes this header, as on Windows. */
#ifndef KT_PLATFORM_WS2IPDEF_H
#define KT_PLATFORM_WS2IPDEF_H

#include "winsock2.h"

/* The two arrays share the same 16 bytes, so Word[i] overlays Byte[2*i] and Byte[2*i+1] in memory
   order, whatever the host's byte order. */
typedef struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;
#define in_addr6 in6_addr
#define _S6_un u
#define _S6_u8 Byte
/* s6_addr expands to u.Byte, the same array as s6_bytes, so addr.s6_addr[15] and addr.s6_bytes[15]
   name one byte. */
#define s6_addr _S6_un._S6_u8
#define s6_bytes u.Byte
#define s6_words u.Word

/* The three brace levels open the struct, the union and its first member, Byte; the loopback form
   sets only the last byte to 1. */
#define IN6ADDR_ANY_INIT {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}
#define IN6ADDR_LOOPBACK_INIT {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}

typedef struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;

/* IPPROTO_IP level. */
#define IP_OPTIONS 1
#define IP_HDRINCL 2
#define IP_TOS 3
#define IP_TTL 4
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13
#define IP_DONTFRAGMENT 14

/* IPPROTO_IPV6 level. */
#define IPV6_HOPOPTS 1
#define IPV6_UNICAST_HOPS 4
#define IPV6_MULTICAST_IF 9
#define IPV6_MULTICAST_HOPS 10
#define IPV6_MULTICAST_LOOP 11
#define IPV6_ADD_MEMBERSHIP 12
#define IPV6_DROP_MEMBERSHIP 13
#define IPV6_V6ONLY 27

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

#endif /* KT_PLATFORM_WS2IPDEF_H */
