/* agent-values: socket values as the application (a Windows program) gives
 * them in control messages, in one place for the agent's modules. */
#ifndef KT_AGENT_VALUES_H
#define KT_AGENT_VALUES_H

#include <cstdint>

/* Socket constants with the numeric values that the application's control messages carry,
   collected for the agent's modules to compare against. The two values written with ~ are the
   bitwise complements of WIRE_SO_REUSEADDR and WIRE_SO_LINGER, so each pair stays tied to one base
   number. */
inline constexpr std::int32_t WIRE_AF_INET = 2;
inline constexpr std::int32_t WIRE_AF_INET6 = 23;
inline constexpr std::int32_t WIRE_SOCK_STREAM = 1;
inline constexpr std::int32_t WIRE_SOCK_DGRAM = 2;
inline constexpr std::int32_t WIRE_SOL_SOCKET = 0xFFFF;
inline constexpr std::int32_t WIRE_SO_REUSEADDR = 4;
/* The complement of WIRE_SO_REUSEADDR's value (~4), not an independent number. */
inline constexpr std::int32_t WIRE_SO_EXCLUSIVEADDRUSE = ~4;
inline constexpr std::int32_t WIRE_SO_KEEPALIVE = 8;
inline constexpr std::int32_t WIRE_SO_BROADCAST = 0x20;
inline constexpr std::int32_t WIRE_SO_LINGER = 0x80;
inline constexpr std::int32_t WIRE_SO_DONTLINGER = ~0x80;
inline constexpr std::int32_t WIRE_SO_SNDBUF = 0x1001;
inline constexpr std::int32_t WIRE_SO_RCVBUF = 0x1002;
inline constexpr std::int32_t WIRE_SO_ERROR = 0x1007;
inline constexpr std::int32_t WIRE_SO_MAX_MSG_SIZE = 0x2003;
inline constexpr std::int32_t WIRE_PVD_CONFIG = 0x3001;
inline constexpr std::int32_t WIRE_IPPROTO_TCP = 6;
inline constexpr std::int32_t WIRE_TCP_NODELAY = 1;

#endif
