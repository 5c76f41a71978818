// Internal: whether WSAStartup has run (and not been undone by WSACleanup).
// Winsock functions other than start-up, the last error and byte order fail
// with WSANOTINITIALISED before it.
#ifndef KT_PLATFORM_WINSOCK_STARTUP_H
#define KT_PLATFORM_WINSOCK_STARTUP_H

namespace kt::ws {

// True when started; otherwise sets WSANOTINITIALISED as the last error.
bool check_started() noexcept;

}  // namespace kt::ws

#endif  // KT_PLATFORM_WINSOCK_STARTUP_H
