/* The resolver's Winsock side: address texts, host and service entries and
 * address information in the Winsock layout, over the POSIX side in
 * resolver-sys.cpp.
 *
 * Per-thread results (inet_ntoa's text, gethostbyname's HOSTENT,
 * getservbyname's SERVENT) live in thread-local buffers that the thread's
 * next call of the same function overwrites; no lock is needed.  Lists from
 * getaddrinfo and GetAddrInfoW are one C-library allocation per entry (the
 * record, its socket address and its canonical name), released by the
 * matching free function.
 *
 * As on Windows, the lookups (not the text conversions) fail with
 * WSANOTINITIALISED until WSAStartup has run. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codepage.h"
#include "resolver-sys.h"
#include "winsock-startup.h"

namespace sys = kt::resolver_sys;

namespace {

/* ---- inet_addr ----------------------------------------------------------- */

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit's value, or -1 for anything that is not a hex digit; parse_part uses the -1
// both to decide whether a "0x" prefix is real and to end a hex part.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* One part of a dotted address: decimal, octal after a leading 0, hex after
 * 0x.  Values saturate just above 32 bits, which no form accepts. */
uint64_t parse_part(const char **cursor) {
  const char *s = *cursor;
  unsigned base = 10;
  // "0x" switches to hex only when a hex digit follows. A bare "0x" is read as octal 0 that stops
  // at the 'x', which inet_addr then rejects because 'x' is not a dot.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_value(s[2]) >= 0) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    // A leading 0 means octal, so "010" is 8. A lone "0" is simply octal zero.
    base = 8;
  }
  uint64_t value = 0;
  for (;; ++s) {
    const int digit = base == 16 ? hex_value(*s) : (is_digit(*s) ? *s - '0' : -1);
    // A digit outside the base ends the part. For example, "08" stops at '8', and inet_addr then
    // fails because '8' is not a dot or the end of the text.
    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
    value = value * base + static_cast<unsigned>(digit);
    // Clamping to 2^32 after every digit keeps further digits from overflowing 64 bits. Any
    // clamped value exceeds every limit inet_addr checks, so the address is rejected.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  *cursor = s;
  return value;
}

// Stores the most significant byte first in memory, so the result is in network order on any host.
// For example, 0x7F000001 becomes the bytes 7F 00 00 01.
ULONG pack_be(uint32_t host_order) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(host_order >> 24),
                                  static_cast<unsigned char>(host_order >> 16),
                                  static_cast<unsigned char>(host_order >> 8), static_cast<unsigned char>(host_order)};
  ULONG out;
  std::memcpy(&out, bytes, 4);
  return out;
}

/* ---- per-thread entries --------------------------------------------------- */

/* Keeps one thread's current HOSTENT or SERVENT and everything it points to
 * in a single block, laid out as Windows lays it out: the record, then its
 * pointer arrays, then the data. */
struct EntryBlock {
  // The vector is reused for every call on the thread. Its zero fill leaves the final pointer slot
  // of each array null, which serves as the list terminator.
  std::vector<unsigned char> bytes;  // operator new alignment suits every part

  // assign may reallocate and always overwrites the contents, so the entry this thread returned
  // last time becomes invalid here.
  unsigned char *reset(size_t size) {
    bytes.assign(size, 0);
    return bytes.data();
  }
};

thread_local EntryBlock t_host_block;
thread_local EntryBlock t_serv_block;
thread_local char t_ntoa_text[16];

// Each string is counted with its terminating NUL.
size_t strings_size(const std::vector<std::string> &strings) {
  size_t n = 0;
  for (const std::string &s : strings) n += s.size() + 1;
  return n;
}

// Copies the text with its NUL, moves the cursor past it and returns where it begins.
char *put_string(char **cursor, const std::string &s) {
  char *out = *cursor;
  std::memcpy(out, s.c_str(), s.size() + 1);
  *cursor += s.size() + 1;
  return out;
}

HOSTENT *build_hostent(const sys::HostAnswer &answer) {
  // The alias and address arrays each get one extra slot, left null by reset, to end the list.
  const size_t aliases = answer.aliases.size() + 1;
  const size_t addrs = answer.addresses_be.size() + 1;
  // For example, a name "h" with one alias "a" and two addresses needs sizeof(HOSTENT) + 5
  // pointers + 8 address bytes + 2 + 2 bytes.
  const size_t size = sizeof(HOSTENT) + (aliases + addrs) * sizeof(char *) + 4 * answer.addresses_be.size() +
                      answer.name.size() + 1 + strings_size(answer.aliases);
  unsigned char *block = t_host_block.reset(size);
  auto *host = reinterpret_cast<HOSTENT *>(block);
  host->h_aliases = reinterpret_cast<char **>(block + sizeof(HOSTENT));
  host->h_addr_list = host->h_aliases + aliases;
  // The 4-byte addresses come right after the pointer arrays and before the strings, whose lengths
  // are arbitrary.
  char *data = reinterpret_cast<char *>(host->h_addr_list + addrs);
  for (size_t i = 0; i < answer.addresses_be.size(); ++i, data += 4) {
    // The address is already in network order, so it is copied without any byte swap.
    std::memcpy(data, &answer.addresses_be[i], 4);
    host->h_addr_list[i] = data;
  }
  host->h_name = put_string(&data, answer.name);
  for (size_t i = 0; i < answer.aliases.size(); ++i) host->h_aliases[i] = put_string(&data, answer.aliases[i]);
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  return host;
}

SERVENT *build_servent(const sys::ServiceAnswer &answer) {
  const size_t aliases = answer.aliases.size() + 1;
  const size_t size = sizeof(SERVENT) + aliases * sizeof(char *) + answer.name.size() + 1 + answer.proto.size() + 1 +
                      strings_size(answer.aliases);
  unsigned char *block = t_serv_block.reset(size);
  auto *serv = reinterpret_cast<SERVENT *>(block);
  serv->s_aliases = reinterpret_cast<char **>(block + sizeof(SERVENT));
  char *data = reinterpret_cast<char *>(serv->s_aliases + aliases);
  serv->s_name = put_string(&data, answer.name);
  serv->s_proto = put_string(&data, answer.proto);
  for (size_t i = 0; i < answer.aliases.size(); ++i) serv->s_aliases[i] = put_string(&data, answer.aliases[i]);
  // The port is stored as it arrives, in network order, as s_port expects.
  serv->s_port = static_cast<short>(answer.port_be);
  return serv;
}

/* ---- address information ------------------------------------------------- */

/* The fields of a hints record that do not depend on its character type. */
struct Hints {
  int flags = 0;
  int family = AF_UNSPEC;
  int socktype = 0;
  int protocol = 0;
  bool stray_fields = false;  // address length, name, address or next set
};

// One template serves ADDRINFOA and ADDRINFOW because their field names match. Null hints yield
// AF_UNSPEC, socktype 0, protocol 0 and no flags.
template <typename Info>
Hints read_hints(const Info *hints) {
  Hints out;
  if (!hints) return out;
  out.flags = hints->ai_flags;
  out.family = hints->ai_family;
  out.socktype = hints->ai_socktype;
  out.protocol = hints->ai_protocol;
  // Any nonzero value in these output-only fields makes lookup refuse the request.
  out.stray_fields = hints->ai_addrlen || hints->ai_canonname || hints->ai_addr || hints->ai_next;
  return out;
}

// On false, *out is left unchanged and the caller reports the family as unsupported.
bool to_sys_family(int family, sys::Family *out) {
  switch (family) {
    case AF_UNSPEC:
      *out = sys::Family::kUnspec;
      return true;
    case AF_INET:
      *out = sys::Family::kInet;
      return true;
    case AF_INET6:
      *out = sys::Family::kInet6;
      return true;
    default:
      return false;
  }
}

// Accepts only 0 and the five named socket types; any other number makes lookup fail with
// WSAESOCKTNOSUPPORT.
bool to_sys_socktype(int socktype, sys::SockType *out) {
  switch (socktype) {
    case 0:
      *out = sys::SockType::kAny;
      return true;
    case SOCK_STREAM:
      *out = sys::SockType::kStream;
      return true;
    case SOCK_DGRAM:
      *out = sys::SockType::kDgram;
      return true;
    case SOCK_RAW:
      *out = sys::SockType::kRaw;
      return true;
    case SOCK_RDM:
      *out = sys::SockType::kRdm;
      return true;
    case SOCK_SEQPACKET:
      *out = sys::SockType::kSeqPacket;
      return true;
    default:
      return false;
  }
}

/* Checks the request as Winsock does and asks the C library.  Returns 0 or a
 * WinSock code.  Throws std::bad_alloc. */
int lookup(const char *node, const char *service, const Hints &hints, sys::AddrAnswer *answer) {
  // This is checked before the hints, so null node and null service give WSAHOST_NOT_FOUND even
  // when the hints are also bad.
  if (!node && !service) return WSAHOST_NOT_FOUND;
  // Stray fields are checked before the family and socket type, so a record with both faults
  // reports WSANO_RECOVERY.
  if (hints.stray_fields) return WSANO_RECOVERY;
  sys::AddrQuery query;
  if (!to_sys_family(hints.family, &query.family)) return WSAEAFNOSUPPORT;
  if (!to_sys_socktype(hints.socktype, &query.socktype)) return WSAESOCKTNOSUPPORT;
  // Only these seven flag bits are passed on; any other bits in the flags are ignored.
  query.passive = hints.flags & AI_PASSIVE;
  query.canonname = hints.flags & AI_CANONNAME;
  query.numeric_host = hints.flags & AI_NUMERICHOST;
  query.numeric_serv = hints.flags & AI_NUMERICSERV;
  query.v4mapped = hints.flags & AI_V4MAPPED;
  query.all = hints.flags & AI_ALL;
  query.addrconfig = hints.flags & AI_ADDRCONFIG;

  // An empty node names this machine; an empty service is port 0.
  std::string local_name;
  // query.node points into local_name afterwards, so local_name must stay alive until
  // sys::getaddrinfo returns.
  if (node && !*node) {
    const int rc = sys::local_host_name(&local_name);
    if (rc != 0) return rc;
    node = local_name.c_str();
  }
  query.node = node;
  // Three cases: "" becomes "0", null stays null, and any other text is passed as it is.
  query.service = service && *service ? service : (service ? "0" : nullptr);
  return sys::getaddrinfo(query, answer);
}

// Each entry is a single calloc block, so freeing the record also frees its address and name. A
// null list does nothing.
template <typename Info>
void free_list(Info *list) {
  while (list) {
    Info *next = list->ai_next;
    std::free(list);
    list = next;
  }
}

/* One entry is one block: the record, room for the largest socket address,
 * then the canonical name (first entry only). */
template <typename Info, typename Char>
Info *new_entry(const sys::Address &address, const Hints &hints, const std::basic_string<Char> *canon) {
  // The size includes the terminator and is scaled by the character width; for example, "a.b" as
  // char16_t takes 8 bytes.
  const size_t canon_bytes = canon ? (canon->size() + 1) * sizeof(Char) : 0;
  // The space for an IPv6 address is reserved even for IPv4, and calloc's zeroing leaves ai_next
  // and ai_canonname null until they are set.
  auto *block = static_cast<unsigned char *>(std::calloc(1, sizeof(Info) + sizeof(SOCKADDR_IN6) + canon_bytes));
  if (!block) return nullptr;
  auto *ai = reinterpret_cast<Info *>(block);
  unsigned char *addr = block + sizeof(Info);
  ai->ai_flags = 0;
  // Socket type and protocol are echoed from the hints, so hints with socktype 0 give entries with
  // socktype 0.
  ai->ai_socktype = hints.socktype;
  ai->ai_protocol = hints.protocol;
  if (address.family == sys::Family::kInet6) {
    SOCKADDR_IN6 sin6;
    std::memset(&sin6, 0, sizeof sin6);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = address.port_be;
    sin6.sin6_flowinfo = address.flowinfo_be;
    std::memcpy(&sin6.sin6_addr, address.addr, 16);
    sin6.sin6_scope_id = address.scope_id;
    std::memcpy(addr, &sin6, sizeof sin6);
    ai->ai_family = AF_INET6;
    ai->ai_addrlen = sizeof(SOCKADDR_IN6);
  } else {
    SOCKADDR_IN sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = address.port_be;
    std::memcpy(&sin.sin_addr, address.addr, 4);
    std::memcpy(addr, &sin, sizeof sin);
    ai->ai_family = AF_INET;
    ai->ai_addrlen = sizeof(SOCKADDR_IN);
  }
  ai->ai_addr = reinterpret_cast<struct sockaddr *>(addr);
  if (canon) {
    // The name starts after the full IPv6-sized area, so its offset is the same for both families.
    Char *name = reinterpret_cast<Char *>(addr + sizeof(SOCKADDR_IN6));
    std::memcpy(name, canon->c_str(), canon_bytes);
    ai->ai_canonname = name;
  }
  return ai;
}

/* Builds the Winsock list; null with *code set when memory ran out. */
template <typename Info, typename Char>
Info *build_list(const sys::AddrAnswer &answer, const Hints &hints, const std::basic_string<Char> &canon,
                 int *code) {
  Info *head = nullptr;
  Info **tail = &head;
  for (size_t i = 0; i < answer.addresses.size(); ++i) {
    // Only the first entry carries the canonical name, and only when it was requested and the
    // resolver returned one.
    const bool named = i == 0 && (hints.flags & AI_CANONNAME) && !canon.empty();
    Info *entry = new_entry<Info, Char>(answer.addresses[i], hints, named ? &canon : nullptr);
    // On running out of memory, the entries built so far are freed, so the caller receives null
    // rather than a partial list.
    if (!entry) {
      free_list(head);
      *code = WSA_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    *tail = entry;
    // tail always points at the last ai_next, so entries are appended in resolver order without
    // walking the list. An empty answer returns null with *code set to 0.
    tail = &entry->ai_next;
  }
  *code = 0;
  return head;
}

// Counts the char16_t units before the terminating zero.
size_t wide_length(const char16_t *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/* getaddrinfo and getnameinfo report their code both ways. */
int finish(int code) {
  WSASetLastError(code);
  return code;
}

void copy_bytes(void *dst, const void *src, size_t n) { std::memcpy(dst, src, n); }

}  // namespace

extern "C" {

KT_PLATFORM_API ULONG WSAAPI inet_addr(const char *cp) {
  if (!cp) {
    WSASetLastError(WSAEFAULT);
    return INADDR_NONE;
  }
  if (cp[0] == ' ' && cp[1] == '\0') return 0;  // Windows answers 0 for a lone space
  uint64_t parts[4];
  int count = 0;
  const char *s = cp;
  for (;;) {
    // Each part must begin with a digit, and a fifth part is refused. So "", " 1", "1..2" and
    // "1.2.3.4.5" all return INADDR_NONE.
    if (count == 4 || !is_digit(*s)) return INADDR_NONE;
    parts[count++] = parse_part(&s);
    // Whitespace ends the address; whatever follows it is ignored.
    if (*s == '\0' || is_space(*s)) break;
    // A trailing dot such as "1.2.3.4." reaches the loop's count check and fails there.
    if (*s != '.') return INADDR_NONE;
    ++s;
  }
  // The last part fills all the bytes that the earlier parts leave.
  const uint64_t last_max = 0xFFFFFFFFull >> (8 * (count - 1));
  // last_max is 0xFFFFFFFF, 0xFFFFFF, 0xFFFF or 0xFF for one to four parts. For example, "127.1"
  // packs 127 into the top byte and 1 into the low three bytes, giving 127.0.0.1.
  uint32_t value = 0;
  for (int i = 0; i < count - 1; ++i) {
    // Every part except the last must fit in one byte.
    if (parts[i] > 0xFF) return INADDR_NONE;
    value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  if (parts[count - 1] > last_max) return INADDR_NONE;
  value |= static_cast<uint32_t>(parts[count - 1]);
  return pack_be(value);
}

KT_PLATFORM_API char *WSAAPI inet_ntoa(struct in_addr in) {
  // The address bytes are in network order in memory, so b[0] is the first octet.
  unsigned char b[4];
  std::memcpy(b, &in.s_addr, 4);
  std::snprintf(t_ntoa_text, sizeof t_ntoa_text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  // The text lives in the thread's buffer, and the thread's next call to inet_ntoa overwrites it.
  return t_ntoa_text;
}

KT_PLATFORM_API int WSAAPI gethostname(char *name, int namelen) {
  if (!kt::ws::check_started()) return SOCKET_ERROR;
  std::string host;
  try {
    const int rc = kt::resolver_sys::local_host_name(&host);
    if (rc != 0) {
      WSASetLastError(rc);
      return SOCKET_ERROR;
    }
  } catch (const std::bad_alloc &) {
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
  }
  // The name is fetched before the buffer is checked. The buffer must hold the name plus its NUL,
  // and a negative length fails.
  if (!name || namelen < 0 || host.size() + 1 > static_cast<size_t>(namelen)) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

KT_PLATFORM_API struct hostent *WSAAPI gethostbyname(const char *name) {
  if (!kt::ws::check_started()) return nullptr;
  try {
    // A null or empty name is this machine.
    std::string local_name;
    if (!name || !*name) {
      const int rc = sys::local_host_name(&local_name);
      if (rc != 0) {
        WSASetLastError(rc);
        return nullptr;
      }
      // local_name stays in scope until build_hostent returns, so the pointer remains valid for
      // the lookup.
      name = local_name.c_str();
    }
    sys::HostAnswer answer;
    const int rc = sys::gethostbyname(name, &answer);
    if (rc != 0) {
      WSASetLastError(rc);
      return nullptr;
    }
    // The result points into this thread's block and stays valid until the thread's next
    // gethostbyname call.
    return build_hostent(answer);
  } catch (const std::bad_alloc &) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
}

KT_PLATFORM_API struct servent *WSAAPI getservbyname(const char *name, const char *proto) {
  if (!kt::ws::check_started()) return nullptr;
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  try {
    sys::ServiceAnswer answer;
    // A null proto is passed on to the POSIX side unchanged.
    const int rc = sys::getservbyname(name, proto, &answer);
    if (rc != 0) {
      WSASetLastError(rc);
      return nullptr;
    }
    return build_servent(answer);
  } catch (const std::bad_alloc &) {
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
}

KT_PLATFORM_API INT WSAAPI getaddrinfo(PCSTR pNodeName, PCSTR pServiceName, const ADDRINFOA *pHints,
                                       PADDRINFOA *ppResult) {
  // The result is cleared first, so every failure after this point leaves it null.
  if (ppResult) *ppResult = nullptr;
  // This code is returned directly rather than through finish.
  if (!kt::ws::check_started()) return WSANOTINITIALISED;
  if (!ppResult) return finish(WSAEINVAL);
  const Hints hints = read_hints(pHints);
  try {
    sys::AddrAnswer answer;
    int code = lookup(pNodeName, pServiceName, hints, &answer);
    // build_list may replace the 0 in code with WSA_NOT_ENOUGH_MEMORY.
    if (code == 0) *ppResult = build_list<ADDRINFOA, char>(answer, hints, answer.canonname, &code);
    return finish(code);
  } catch (const std::bad_alloc &) {
    return finish(WSA_NOT_ENOUGH_MEMORY);
  }
}

// Takes a list from getaddrinfo; a null list does nothing.
KT_PLATFORM_API VOID WSAAPI freeaddrinfo(PADDRINFOA pAddrInfo) { free_list(pAddrInfo); }

KT_PLATFORM_API INT WSAAPI GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW *pHints,
                                        PADDRINFOW *ppResult) {
  if (ppResult) *ppResult = nullptr;
  if (!kt::ws::check_started()) return WSANOTINITIALISED;
  if (!ppResult) return finish(WSAEINVAL);
  const Hints hints = read_hints(pHints);
  try {
    std::string node, service;
    // The lengths come from wide_length, so the texts must be zero-terminated.
    if (pNodeName) kt::codepage::utf16_to_utf8(pNodeName, wide_length(pNodeName), false, &node);
    if (pServiceName) kt::codepage::utf16_to_utf8(pServiceName, wide_length(pServiceName), false, &service);
    sys::AddrAnswer answer;
    // Null and empty stay distinct here, because lookup treats an empty node as the local host.
    int code = lookup(pNodeName ? node.c_str() : nullptr, pServiceName ? service.c_str() : nullptr, hints, &answer);
    if (code == 0) {
      // An empty canonical name stays empty after conversion, and build_list then attaches no
      // name.
      std::u16string canon;
      kt::codepage::utf8_to_utf16(answer.canonname.data(), answer.canonname.size(), false, &canon);
      *ppResult = build_list<ADDRINFOW, char16_t>(answer, hints, canon, &code);
    }
    return finish(code);
  } catch (const std::bad_alloc &) {
    return finish(WSA_NOT_ENOUGH_MEMORY);
  }
}

KT_PLATFORM_API VOID WSAAPI FreeAddrInfoW(PADDRINFOW pAddrInfo) { free_list(pAddrInfo); }

KT_PLATFORM_API INT WSAAPI getnameinfo(const struct sockaddr *pSockaddr, socklen_t SockaddrLength, PCHAR pNodeBuffer,
                                       DWORD NodeBufferSize, PCHAR pServiceBuffer, DWORD ServiceBufferSize,
                                       INT Flags) {
  if (!kt::ws::check_started()) return WSANOTINITIALISED;
  // At least the family field must be present before sa_family is read.
  if (!pSockaddr || SockaddrLength < static_cast<socklen_t>(sizeof(u_short))) return finish(WSAEFAULT);
  sys::NameQuery query;
  if (pSockaddr->sa_family == AF_INET) {
    if (SockaddrLength < static_cast<socklen_t>(sizeof(SOCKADDR_IN))) return finish(WSAEFAULT);
    SOCKADDR_IN sin;
    // The fields are read from a local copy whose length was checked against the full structure
    // above.
    copy_bytes(&sin, pSockaddr, sizeof sin);
    query.address.family = sys::Family::kInet;
    query.address.port_be = sin.sin_port;
    copy_bytes(query.address.addr, &sin.sin_addr, 4);
  } else if (pSockaddr->sa_family == AF_INET6) {
    if (SockaddrLength < static_cast<socklen_t>(sizeof(SOCKADDR_IN6))) return finish(WSAEFAULT);
    SOCKADDR_IN6 sin6;
    copy_bytes(&sin6, pSockaddr, sizeof sin6);
    query.address.family = sys::Family::kInet6;
    query.address.port_be = sin6.sin6_port;
    query.address.flowinfo_be = sin6.sin6_flowinfo;
    copy_bytes(query.address.addr, &sin6.sin6_addr, 16);
    query.address.scope_id = sin6.sin6_scope_id;
  } else {
    return finish(WSAEAFNOSUPPORT);
  }
  // A buffer with size 0 is treated the same as an absent buffer.
  query.want_node = pNodeBuffer && NodeBufferSize > 0;
  query.want_service = pServiceBuffer && ServiceBufferSize > 0;
  if (!query.want_node && !query.want_service) return finish(WSAHOST_NOT_FOUND);
  query.no_fqdn = Flags & NI_NOFQDN;
  query.numeric_host = Flags & NI_NUMERICHOST;
  query.name_required = Flags & NI_NAMEREQD;
  query.numeric_serv = Flags & NI_NUMERICSERV;
  query.dgram = Flags & NI_DGRAM;
  try {
    std::string node, service;
    const int code = sys::getnameinfo(query, &node, &service);
    if (code != 0) return finish(code);
    // Both lengths are checked before either buffer is written, so on WSAEFAULT neither buffer is
    // touched. For example, "host" needs at least 5 bytes.
    if ((query.want_node && node.size() + 1 > NodeBufferSize) ||
        (query.want_service && service.size() + 1 > ServiceBufferSize))
      return finish(WSAEFAULT);
    if (query.want_node) copy_bytes(pNodeBuffer, node.c_str(), node.size() + 1);
    if (query.want_service) copy_bytes(pServiceBuffer, service.c_str(), service.size() + 1);
    return finish(0);
  } catch (const std::bad_alloc &) {
    return finish(WSA_NOT_ENOUGH_MEMORY);
  }
}

KT_PLATFORM_API INT WSAAPI inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf) {
  sys::Family family;
  // The family is checked before the pointers. Argument errors return -1, and otherwise the result
  // is the POSIX side's 1 or 0.
  if (Family != AF_INET && Family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  if (!pszAddrString || !pAddrBuf) {
    WSASetLastError(WSAEFAULT);
    return -1;
  }
  family = Family == AF_INET ? sys::Family::kInet : sys::Family::kInet6;
  return sys::inet_pton(family, pszAddrString, pAddrBuf);
}

KT_PLATFORM_API PCSTR WSAAPI inet_ntop(INT Family, const VOID *pAddr, LPSTR pStringBuf, size_t StringBufSize) {
  if (Family != AF_INET && Family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  // A buffer that is too small fails with the same ERROR_INVALID_PARAMETER as a null argument. On
  // success the caller's own buffer is returned.
  if (!pAddr || !pStringBuf || StringBufSize == 0 ||
      !sys::inet_ntop(Family == AF_INET ? sys::Family::kInet : sys::Family::kInet6, pAddr, pStringBuf,
                      StringBufSize)) {
    WSASetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return pStringBuf;
}

}  // extern "C"
