/* Internal: the resolver's POSIX side.  It asks the C library's resolver and
 * answers in neutral records and WinSock error codes, so that the Winsock
 * side (resolver.cpp) never sees a POSIX header and this side never sees a
 * Windows one.
 *
 * The C library's functions are taken from the C library itself, never by
 * their global names, so that an injector's hooks of getaddrinfo and friends
 * in this process can never be re-entered from here.  Every function is safe
 * to call from any thread; none keeps state of its own. */
#ifndef KT_PLATFORM_RESOLVER_SYS_H
#define KT_PLATFORM_RESOLVER_SYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kt::resolver_sys {

enum class Family { kUnspec, kInet, kInet6 };

/* A socket type by its meaning (the Winsock side validates the numbers). */
enum class SockType { kAny, kStream, kDgram, kRaw, kRdm, kSeqPacket };

struct AddrQuery {
  const char *node = nullptr;     // null: no node (wildcard or loopback)
  const char *service = nullptr;  // null: no service (port 0)
  Family family = Family::kUnspec;
  SockType socktype = SockType::kAny;
  bool passive = false;
  bool canonname = false;
  bool numeric_host = false;
  bool numeric_serv = false;
  bool v4mapped = false;
  bool all = false;
  bool addrconfig = false;
};

/* One address; byte fields are in network order as on the wire. */
struct Address {
  Family family = Family::kInet;
  uint16_t port_be = 0;
  uint32_t flowinfo_be = 0;
  uint8_t addr[16] = {};  // IPv4 uses the first 4 bytes
  uint32_t scope_id = 0;
};

struct AddrAnswer {
  std::vector<Address> addresses;  // in the resolver's order, each address once
  std::string canonname;           // empty unless asked for and known
};

/* 0 or a WinSock code (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY,
 * WSANO_DATA, WSATYPE_NOT_FOUND, WSAEINVAL, ...).  Throws std::bad_alloc. */
int getaddrinfo(const AddrQuery &query, AddrAnswer *answer);

struct HostAnswer {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<uint32_t> addresses_be;  // IPv4, network order
};

/* IPv4 host entry for `name`: 0 or WSAHOST_NOT_FOUND, WSATRY_AGAIN,
 * WSANO_RECOVERY, WSANO_DATA.  Throws std::bad_alloc. */
int gethostbyname(const char *name, HostAnswer *answer);

struct ServiceAnswer {
  std::string name;
  std::vector<std::string> aliases;
  uint16_t port_be = 0;
  std::string proto;
};

/* 0 or WSANO_DATA (unknown service).  `proto` may be null.  Throws
 * std::bad_alloc. */
int getservbyname(const char *name, const char *proto, ServiceAnswer *answer);

/* The kernel's host name: 0 or WSANO_RECOVERY. */
int local_host_name(std::string *name);

/* Text forms: pton returns 1, or 0 for a malformed text; ntop returns false
 * when the buffer is too small. */
int inet_pton(Family family, const char *text, void *addr);
bool inet_ntop(Family family, const void *addr, char *buf, size_t size);

/* Reverse lookup: node and service texts for an address.  0 or a WinSock
 * code.  Empty flags ask for names. */
struct NameQuery {
  Address address;
  bool want_node = false;
  bool want_service = false;
  bool no_fqdn = false;
  bool numeric_host = false;
  bool name_required = false;
  bool numeric_serv = false;
  bool dgram = false;
};
int getnameinfo(const NameQuery &query, std::string *node, std::string *service);

}  // namespace kt::resolver_sys

#endif /* KT_PLATFORM_RESOLVER_SYS_H */
