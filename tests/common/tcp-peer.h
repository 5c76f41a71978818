// A plain POSIX TCP peer on 127.0.0.1 for tests: the far end of a KtConn.
// Kept in its own translation unit so that it never meets the Windows-named
// headers.  Every blocking call takes a timeout in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TcpPeer {
 public:
  TcpPeer() = default;
  ~TcpPeer();
  TcpPeer(const TcpPeer &) = delete;
  TcpPeer &operator=(const TcpPeer &) = delete;

  bool Listen(uint16_t port);
  bool Accept(int timeout_ms);
  // Exactly n bytes, or fewer when the connection ends or time runs out.
  std::string Recv(size_t n, int timeout_ms);
  // Whatever arrives until nothing more comes for quiet_ms.
  std::string RecvAvailable(int quiet_ms);
  bool Send(const std::string &data);
  // True once the other side has closed (end of stream seen).
  bool WaitClosed(int timeout_ms);
  void CloseConnection();
  // Closes with a reset instead of an orderly shutdown.
  void ResetConnection();
  void CloseListener();

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
};
