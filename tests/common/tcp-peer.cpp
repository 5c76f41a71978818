/*
 * Implements TcpPeer over raw sockets, using a small set of free functions that hide the Winsock
 * and POSIX differences: SOCKET casts, int lengths, select versus poll, and errno versus
 * WSAGetLastError. Listen binds and listens on the loopback address, and Accept waits for one
 * connection and keeps it in fd_. The receive, send and close calls then act on that single
 * connection, while listen_fd_ stays open until CloseListener or destruction. Every wait goes
 * through WaitReadable, so each read is bounded by the caller's timeout, and both descriptors hold
 * -1 whenever no socket is open.
 */
#include "tcp-peer.h"

#ifdef _WIN32
// Windows: the system's Winsock (the caller has started it).
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

#ifdef _WIN32
using ssize_t = int;
// Winsock has no MSG_NOSIGNAL, and Windows has no SIGPIPE, so a zero flag keeps the call in Send
// portable.
constexpr int MSG_NOSIGNAL = 0;

// Winsock ignores select's first argument. The timeout is split into seconds and microseconds, so
// 2500 ms gives {2, 500000}; a pending accept also counts as readable.
bool WaitReadable(int fd, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(fd), &set);
  timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}
int OpenSocket(int af, int type, int protocol) {
  return static_cast<int>(socket(af, type, protocol));
}
int AcceptOn(int fd, sockaddr *addr, int *len) {
  return static_cast<int>(accept(static_cast<SOCKET>(fd), addr, len));
}
ssize_t RecvOn(int fd, char *buf, size_t n, int flags) {
  return recv(static_cast<SOCKET>(fd), buf, static_cast<int>(n), flags);
}
ssize_t SendOn(int fd, const char *buf, size_t n, int flags) {
  return send(static_cast<SOCKET>(fd), buf, static_cast<int>(n), flags);
}
int SetOption(int fd, int level, int name, const void *value, int len) {
  return setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char *>(value), len);
}
int CloseSocket(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
bool WasReset() { return WSAGetLastError() == WSAECONNRESET; }
#else
// An interrupted poll is retried with the full timeout again, so the total wait can exceed
// timeout_ms.
bool WaitReadable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}
bool WasReset() { return errno == ECONNRESET; }
int OpenSocket(int af, int type, int protocol) { return socket(af, type, protocol); }
int AcceptOn(int fd, sockaddr *addr, socklen_t *len) { return accept(fd, addr, len); }
ssize_t RecvOn(int fd, char *buf, size_t n, int flags) { return recv(fd, buf, n, flags); }
ssize_t SendOn(int fd, const char *buf, size_t n, int flags) { return send(fd, buf, n, flags); }
int SetOption(int fd, int level, int name, const void *value, socklen_t len) {
  return setsockopt(fd, level, name, value, len);
}
int CloseSocket(int fd) { return close(fd); }
#endif

}  // namespace

TcpPeer::~TcpPeer() {
  CloseConnection();
  CloseListener();
}

// SO_REUSEADDR lets a port still held in TIME_WAIT from an earlier connection be bound again. The
// socket accepts only loopback connections, with a backlog of 8, and stays in listen_fd_ on any
// failure until it is closed.
bool TcpPeer::Listen(uint16_t port) {
  listen_fd_ = OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  SetOption(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) return false;
  return listen(listen_fd_, 8) == 0;
}

// accept runs only after the listener reports readiness, so it does not block past timeout_ms.
bool TcpPeer::Accept(int timeout_ms) {
  if (listen_fd_ < 0 || !WaitReadable(listen_fd_, timeout_ms)) return false;
  fd_ = AcceptOn(listen_fd_, nullptr, nullptr);
  return fd_ >= 0;
}

// One deadline covers all reads, and each read is capped at the bytes still missing, so no more
// than n are taken; with n=10 and 6 received, the next read asks for 4.
std::string TcpPeer::Recv(size_t n, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    char buf[4096];
    const size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t got = RecvOn(fd_, buf, want, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Ends only after a quiet_ms gap with no data, or on end of stream or an error, so a steady stream
// keeps it reading.
std::string TcpPeer::RecvAvailable(int quiet_ms) {
  std::string out;
  while (WaitReadable(fd_, quiet_ms)) {
    char buf[4096];
    const ssize_t got = RecvOn(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Loops over partial sends. On POSIX, MSG_NOSIGNAL turns a write to a closed peer into an error
// return instead of a SIGPIPE.
bool TcpPeer::Send(const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = SendOn(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Incoming data is read and discarded. End of stream, or a reset error, counts as closed; a
// timeout or any other error returns false.
bool TcpPeer::WaitClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) return false;
    char buf[4096];
    const ssize_t got = RecvOn(fd_, buf, sizeof buf, 0);
    if (got == 0) return true;
    if (got < 0) return WasReset();
  }
}

void TcpPeer::CloseConnection() {
  if (fd_ >= 0) CloseSocket(fd_);
  fd_ = -1;
}

void TcpPeer::ResetConnection() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes the close send a reset and discard unsent data.
  struct linger lg = {1, 0};
  SetOption(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  CloseConnection();
}

void TcpPeer::CloseListener() {
  if (listen_fd_ >= 0) CloseSocket(listen_fd_);
  listen_fd_ = -1;
}
