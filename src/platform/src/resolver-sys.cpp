/* The resolver's POSIX side: the C library's resolver, reached through the C
 * library's own symbols, answering in neutral records and WinSock codes. */
#include "resolver-sys.h"

#include <winerror.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kt::resolver_sys {
namespace {

/* The C library's resolver functions.  Looked up in the C library itself:
 * a hook of the same name (an injector's, or a preloaded one) is never
 * reached from here, so routing the application's getaddrinfo to us can
 * never loop back. */
struct Libc {
  // These defaults are the symbols as linked; libc() overwrites each one it finds in the C
  // library.
  decltype(&::getaddrinfo) getaddrinfo_fn = &::getaddrinfo;
  decltype(&::freeaddrinfo) freeaddrinfo_fn = &::freeaddrinfo;
  decltype(&::getnameinfo) getnameinfo_fn = &::getnameinfo;
  decltype(&::gethostbyname2_r) gethostbyname2_r_fn = &::gethostbyname2_r;
  decltype(&::getservbyname_r) getservbyname_r_fn = &::getservbyname_r;
  decltype(&::gethostname) gethostname_fn = &::gethostname;
  decltype(&::inet_pton) inet_pton_fn = &::inet_pton;
  decltype(&::inet_ntop) inet_ntop_fn = &::inet_ntop;
};

// A name dlsym cannot find leaves the slot at its default.
template <typename Fn>
void take(void *handle, const char *name, Fn *slot) {
  if (void *sym = ::dlsym(handle, name)) *slot = reinterpret_cast<Fn>(sym);
}

const Libc &libc() {
  // Thread-safe one-time initialisation; the handle stays open for the
  // process's life (the C library is never unloaded anyway).
  static const Libc table = [] {
    Libc t;
    // RTLD_NOLOAD returns a handle only if the C library is already loaded and never loads it;
    // when it fails, the table keeps every default.
    if (void *handle = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD)) {
      take(handle, "getaddrinfo", &t.getaddrinfo_fn);
      take(handle, "freeaddrinfo", &t.freeaddrinfo_fn);
      take(handle, "getnameinfo", &t.getnameinfo_fn);
      take(handle, "gethostbyname2_r", &t.gethostbyname2_r_fn);
      take(handle, "getservbyname_r", &t.getservbyname_r_fn);
      take(handle, "gethostname", &t.gethostname_fn);
      take(handle, "inet_pton", &t.inet_pton_fn);
      take(handle, "inet_ntop", &t.inet_ntop_fn);
    }
    return t;
  }();
  return table;
}

// saved_errno matters only for EAI_SYSTEM, where ENOMEM means out of memory; any other errno and
// any unknown code become WSANO_RECOVERY.
int eai_to_winsock(int eai, int saved_errno) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:  // e.g. an IPv6 literal asked for as IPv4
      return WSAHOST_NOT_FOUND;
    case EAI_NODATA:
      return WSANO_DATA;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return saved_errno == ENOMEM ? WSA_NOT_ENOUGH_MEMORY : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

// NO_RECOVERY and any unlisted value both map to WSANO_RECOVERY.
int h_errno_to_winsock(int herr) {
  switch (herr) {
    case HOST_NOT_FOUND:
      return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return WSATRY_AGAIN;
    case NO_DATA:
      return WSANO_DATA;
    case NO_RECOVERY:
    default:
      return WSANO_RECOVERY;
  }
}

// kUnspec and any other value become AF_UNSPEC, which asks for every family.
int native_family(Family family) {
  switch (family) {
    case Family::kInet:
      return AF_INET;
    case Family::kInet6:
      return AF_INET6;
    case Family::kUnspec:
    default:
      return AF_UNSPEC;
  }
}

// kAny maps to 0, which leaves the socket type open.
int native_socktype(SockType type) {
  switch (type) {
    case SockType::kStream:
      return SOCK_STREAM;
    case SockType::kDgram:
      return SOCK_DGRAM;
    case SockType::kRaw:
      return SOCK_RAW;
    case SockType::kRdm:
      return SOCK_RDM;
    case SockType::kSeqPacket:
      return SOCK_SEQPACKET;
    case SockType::kAny:
    default:
      return 0;
  }
}

/* Reads a native socket address; false for families we do not carry. */
bool from_native(const struct sockaddr *sa, socklen_t len, Address *out) {
  // The length is checked before copying; copying into a local avoids reading a misaligned
  // sockaddr_in in place.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    out->family = Family::kInet;
    out->port_be = sin.sin_port;
    std::memcpy(out->addr, &sin.sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    out->family = Family::kInet6;
    out->port_be = sin6.sin6_port;
    out->flowinfo_be = sin6.sin6_flowinfo;
    std::memcpy(out->addr, &sin6.sin6_addr, 16);
    out->scope_id = sin6.sin6_scope_id;
    return true;
  }
  return false;
}

// The flow label is not compared, so addresses that differ only in it count as the same.
bool same_address(const Address &a, const Address &b) {
  return a.family == b.family && a.port_be == b.port_be && a.scope_id == b.scope_id &&
         std::memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

/* The reentrant lookups answer ERANGE while the scratch buffer is too small. */
constexpr size_t kFirstScratch = 1024;
// Starting at 1024 and doubling, the buffer reaches 1 MiB after ten doublings; an ERANGE at that
// size is no longer retried and is treated as a failure.
constexpr size_t kMaxScratch = 1 << 20;

}  // namespace

// Both outputs are cleared first, so a failure leaves them empty.
int getaddrinfo(const AddrQuery &query, AddrAnswer *answer) {
  answer->addresses.clear();
  answer->canonname.clear();

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = native_family(query.family);
  hints.ai_socktype = native_socktype(query.socktype);
  hints.ai_flags = (query.passive ? AI_PASSIVE : 0) | (query.canonname ? AI_CANONNAME : 0) |
                   (query.numeric_host ? AI_NUMERICHOST : 0) | (query.numeric_serv ? AI_NUMERICSERV : 0) |
                   (query.v4mapped ? AI_V4MAPPED : 0) | (query.all ? AI_ALL : 0) |
                   (query.addrconfig ? AI_ADDRCONFIG : 0);

  struct addrinfo *list = nullptr;
  // errno is cleared before the call and saved right after it, so an EAI_SYSTEM answer is mapped
  // with this call's errno.
  errno = 0;
  const int rc = libc().getaddrinfo_fn(query.node, query.service, &hints, &list);
  const int saved_errno = errno;
  if (rc != 0) return eai_to_winsock(rc, saved_errno);

  int result = 0;
  try {
    for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
      // Only the first canonical name in the list is kept.
      if (query.canonname && answer->canonname.empty() && ai->ai_canonname) answer->canonname = ai->ai_canonname;
      Address address;
      if (!ai->ai_addr || !from_native(ai->ai_addr, ai->ai_addrlen, &address)) continue;
      // The C library lists an address once per socket type; Winsock once.
      bool seen = false;
      for (const Address &known : answer->addresses) seen = seen || same_address(known, address);
      if (!seen) answer->addresses.push_back(address);
    }
  } catch (const std::bad_alloc &) {
    result = WSA_NOT_ENOUGH_MEMORY;
  }
  libc().freeaddrinfo_fn(list);
  // A list with only unsupported families, dropped by from_native, ends up empty and reports
  // WSAHOST_NOT_FOUND.
  if (result == 0 && answer->addresses.empty()) result = WSAHOST_NOT_FOUND;
  return result;
}

// Asks only for IPv4 (AF_INET), growing the scratch buffer while the C library answers ERANGE.
int gethostbyname(const char *name, HostAnswer *answer) {
  std::vector<char> scratch(kFirstScratch);
  struct hostent entry;
  struct hostent *found = nullptr;
  int herr = 0;
  for (;;) {
    const int rc =
        libc().gethostbyname2_r_fn(name, AF_INET, &entry, scratch.data(), scratch.size(), &found, &herr);
    if (rc == ERANGE && scratch.size() < kMaxScratch) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    // A zero rc with a null result means the name was not found; herr then says why.
    if (rc != 0 || !found) return rc == ENOMEM ? WSA_NOT_ENOUGH_MEMORY : h_errno_to_winsock(herr);
    break;
  }
  // Only 4-byte IPv4 addresses are carried.
  if (found->h_addrtype != AF_INET || found->h_length != 4) return WSANO_DATA;
  // When the entry has no name, the name that was asked for is used.
  answer->name = found->h_name ? found->h_name : name;
  answer->aliases.clear();
  for (char **alias = found->h_aliases; alias && *alias; ++alias) answer->aliases.emplace_back(*alias);
  answer->addresses_be.clear();
  for (char **addr = found->h_addr_list; addr && *addr; ++addr) {
    uint32_t value;
    // Each address is copied as its four bytes, so it stays in network order.
    std::memcpy(&value, *addr, 4);
    answer->addresses_be.push_back(value);
  }
  return answer->addresses_be.empty() ? WSANO_DATA : 0;
}

int getservbyname(const char *name, const char *proto, ServiceAnswer *answer) {
  std::vector<char> scratch(kFirstScratch);
  struct servent entry;
  struct servent *found = nullptr;
  for (;;) {
    const int rc = libc().getservbyname_r_fn(name, proto, &entry, scratch.data(), scratch.size(), &found);
    if (rc == ERANGE && scratch.size() < kMaxScratch) {
      scratch.resize(scratch.size() * 2);
      continue;
    }
    // Every failure other than a retried ERANGE, including "not found", is reported as WSANO_DATA.
    if (rc != 0 || !found) return WSANO_DATA;
    break;
  }
  answer->name = found->s_name;
  answer->aliases.clear();
  for (char **alias = found->s_aliases; alias && *alias; ++alias) answer->aliases.emplace_back(*alias);
  // s_port is an int holding the 16-bit port already in network order; the cast keeps those 16
  // bits.
  answer->port_be = static_cast<uint16_t>(found->s_port);  // already in network order
  answer->proto = found->s_proto ? found->s_proto : "";
  return 0;
}

int local_host_name(std::string *name) {
  char buf[256];  // Linux host names are at most 64 bytes
  if (libc().gethostname_fn(buf, sizeof buf) != 0) return WSANO_RECOVERY;
  // POSIX leaves unspecified whether a truncated name is terminated, so the last byte is always
  // set to the terminator.
  buf[sizeof buf - 1] = '\0';
  name->assign(buf);
  return 0;
}

int inet_pton(Family family, const char *text, void *addr) {
  // The C function returns 1 on success, 0 for bad text and -1 for a bad family; both failures
  // become 0.
  return libc().inet_pton_fn(native_family(family), text, addr) == 1 ? 1 : 0;
}

bool inet_ntop(Family family, const void *addr, char *buf, size_t size) {
  // Clamped so that the conversion to the 32-bit socklen_t cannot wrap a large size to a small
  // one.
  if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
  return libc().inet_ntop_fn(native_family(family), addr, buf, static_cast<socklen_t>(size)) != nullptr;
}

int getnameinfo(const NameQuery &query, std::string *node, std::string *service) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  socklen_t len;
  // Any family other than kInet6 is built as IPv4 from the first four bytes of addr.
  if (query.address.family == Family::kInet6) {
    sockaddr_in6 sin6;
    std::memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = query.address.port_be;
    sin6.sin6_flowinfo = query.address.flowinfo_be;
    std::memcpy(&sin6.sin6_addr, query.address.addr, 16);
    sin6.sin6_scope_id = query.address.scope_id;
    std::memcpy(&storage, &sin6, sizeof sin6);
    len = sizeof sin6;
  } else {
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = query.address.port_be;
    std::memcpy(&sin.sin_addr, query.address.addr, 4);
    std::memcpy(&storage, &sin, sizeof sin);
    len = sizeof sin;
  }
  const int flags = (query.no_fqdn ? NI_NOFQDN : 0) | (query.numeric_host ? NI_NUMERICHOST : 0) |
                    (query.name_required ? NI_NAMEREQD : 0) | (query.numeric_serv ? NI_NUMERICSERV : 0) |
                    (query.dgram ? NI_DGRAM : 0);
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  errno = 0;
  // A part that is not wanted is passed as a null buffer of length 0, so the C library does not
  // look it up.
  const int rc = libc().getnameinfo_fn(reinterpret_cast<const sockaddr *>(&storage), len,
                                       query.want_node ? host : nullptr, query.want_node ? sizeof host : 0,
                                       query.want_service ? serv : nullptr, query.want_service ? sizeof serv : 0,
                                       flags);
  // errno is read here, right after the call, for the EAI_SYSTEM mapping.
  if (rc != 0) return eai_to_winsock(rc, errno);
  if (query.want_node) node->assign(host);
  if (query.want_service) service->assign(serv);
  return 0;
}

}  // namespace kt::resolver_sys
