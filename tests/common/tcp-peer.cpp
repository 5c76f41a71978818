#include "tcp-peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

bool WaitReadable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

TcpPeer::~TcpPeer() {
  CloseConnection();
  CloseListener();
}

bool TcpPeer::Listen(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) return false;
  return listen(listen_fd_, 8) == 0;
}

bool TcpPeer::Accept(int timeout_ms) {
  if (listen_fd_ < 0 || !WaitReadable(listen_fd_, timeout_ms)) return false;
  fd_ = accept(listen_fd_, nullptr, nullptr);
  return fd_ >= 0;
}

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
    const ssize_t got = recv(fd_, buf, want, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string TcpPeer::RecvAvailable(int quiet_ms) {
  std::string out;
  while (WaitReadable(fd_, quiet_ms)) {
    char buf[4096];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool TcpPeer::Send(const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool TcpPeer::WaitClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) return false;
    char buf[4096];
    const ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

void TcpPeer::CloseConnection() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TcpPeer::ResetConnection() {
  if (fd_ < 0) return;
  struct linger lg = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  CloseConnection();
}

void TcpPeer::CloseListener() {
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}
