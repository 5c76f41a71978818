/* Conversion between the 28-byte socket-address record that travels in control
 * payloads and the host's own socket addresses.
 *
 * The record is a wire format (little-endian family 2 or 23 at 0, port in
 * network order at 2, IPv4 address at 4, IPv6 flow information at 4, IPv6
 * address at 8, scope id little-endian at 24).  This is the only place of the
 * agent that knows both layouts.  Pure functions, safe from any thread. */
#ifndef KT_AGENT_INETADDR_H
#define KT_AGENT_INETADDR_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/socket.h>

inline constexpr std::size_t KT_AGENT_INETADDR_SIZE = 28;
inline constexpr std::uint16_t KT_AGENT_WIRE_AF_INET = 2;
inline constexpr std::uint16_t KT_AGENT_WIRE_AF_INET6 = 23;

using KtAgentInetaddr = std::array<std::uint8_t, KT_AGENT_INETADDR_SIZE>;

/* The record's family field. */
std::uint16_t kt_agent_inetaddr_family(const KtAgentInetaddr &a);
/* The record's port in host order; 0 for a family other than 2 and 23. */
std::uint16_t kt_agent_inetaddr_port(const KtAgentInetaddr &a);

/* The host socket address for a record of family 2 or 23; nothing otherwise.
 * *len receives the host address length. */
std::optional<sockaddr_storage> kt_agent_inetaddr_to_sockaddr(const KtAgentInetaddr &a,
                                                              socklen_t *len);
/* The record for a host IPv4 or IPv6 socket address (zero-filled beyond the
 * used bytes); nothing for another family or a too short length. */
std::optional<KtAgentInetaddr> kt_agent_inetaddr_from_sockaddr(const sockaddr *sa,
                                                                socklen_t len);

/* "127.0.0.1:80", "[fe80::1%4]:80", or "family N" for anything else. */
std::string kt_agent_inetaddr_to_string(const KtAgentInetaddr &a);

#endif
