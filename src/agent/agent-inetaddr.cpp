/*
 * Translates between the 28-byte wire record and host sockaddr_in or sockaddr_in6 structures, and
 * formats records as text. The family and scope id go through explicit little-endian helpers,
 * while port, address and flow information are copied byte for byte, since they already have the
 * same order on the wire and in the host structure. kt_agent_inetaddr_to_string goes through
 * kt_agent_inetaddr_to_sockaddr, so both accept only families 2 and 23.
 */
#include "agent/agent-inetaddr.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

std::uint16_t get_le16(const std::uint8_t *p)
{
  // Byte 0 is the low byte: bytes 0x17 0x00 give 23.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_le32(const std::uint8_t *p)
{
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_le16(std::uint8_t *p, std::uint16_t v)
{
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t *p, std::uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::uint16_t kt_agent_inetaddr_family(const KtAgentInetaddr &a)
{
  return get_le16(a.data());
}

std::uint16_t kt_agent_inetaddr_port(const KtAgentInetaddr &a)
{
  std::uint16_t family = kt_agent_inetaddr_family(a);
  if (family != KT_AGENT_WIRE_AF_INET && family != KT_AGENT_WIRE_AF_INET6)
    return 0;
  // The port bytes are in network order, so bytes 0x00 0x50 give 80.
  return static_cast<std::uint16_t>((a[2] << 8) | a[3]);
}

std::optional<sockaddr_storage> kt_agent_inetaddr_to_sockaddr(const KtAgentInetaddr &a,
                                                              socklen_t *len)
{
  sockaddr_storage ss{};
  switch (kt_agent_inetaddr_family(a)) {
  case KT_AGENT_WIRE_AF_INET: {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    // A raw copy is enough: both sides keep the port in network order.
    std::memcpy(&sin->sin_port, &a[2], 2);
    std::memcpy(&sin->sin_addr, &a[4], 4);
    *len = sizeof *sin;
    return ss;
  }
  case KT_AGENT_WIRE_AF_INET6: {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_port, &a[2], 2);
    std::memcpy(&sin6->sin6_flowinfo, &a[4], 4); /* kept as the peer holds it */
    std::memcpy(&sin6->sin6_addr, &a[8], 16);
    // The scope id is little-endian on the wire but in host order in sin6_scope_id, so it is
    // decoded rather than copied.
    sin6->sin6_scope_id = get_le32(&a[24]);
    *len = sizeof *sin6;
    return ss;
  }
  default:
    // *len is left as it was for an unknown family.
    return std::nullopt;
  }
}

std::optional<KtAgentInetaddr> kt_agent_inetaddr_from_sockaddr(const sockaddr *sa, socklen_t len)
{
  // Zero-filled first, so the unused tail of an IPv4 record (bytes 8 to 27) reads as zero.
  KtAgentInetaddr a{};
  if (sa == nullptr)
    return std::nullopt;
  // len must cover the whole structure; a shorter len is refused even when the family matches.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    put_le16(&a[0], KT_AGENT_WIRE_AF_INET);
    std::memcpy(&a[2], &sin.sin_port, 2);
    std::memcpy(&a[4], &sin.sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    put_le16(&a[0], KT_AGENT_WIRE_AF_INET6);
    std::memcpy(&a[2], &sin6.sin6_port, 2);
    std::memcpy(&a[4], &sin6.sin6_flowinfo, 4);
    std::memcpy(&a[8], &sin6.sin6_addr, 16);
    put_le32(&a[24], sin6.sin6_scope_id);
    return a;
  }
  return std::nullopt;
}

std::string kt_agent_inetaddr_to_string(const KtAgentInetaddr &a)
{
  socklen_t len = 0;
  auto ss = kt_agent_inetaddr_to_sockaddr(a, &len);
  if (!ss)
    return "family " + std::to_string(kt_agent_inetaddr_family(a));
  // INET6_ADDRSTRLEN is also large enough for any dotted IPv4 text.
  char text[INET6_ADDRSTRLEN] = "";
  std::string port = std::to_string(kt_agent_inetaddr_port(a));
  if (ss->ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&*ss)->sin_addr, text, sizeof text);
    return std::string(text) + ":" + port;
  }
  const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&*ss);
  inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
  std::string host(text);
  // A zero scope id is left out, so "::1" prints as "[::1]:80" while scope 4 prints as
  // "[fe80::1%4]:80".
  if (sin6->sin6_scope_id != 0)
    host += "%" + std::to_string(sin6->sin6_scope_id);
  return "[" + host + "]:" + port;
}
