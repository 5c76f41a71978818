// Internal to the system side: the process-wide table of open sockets.
//
// A record lives from the socket's registration to its close.  Calls take a
// SockRef (an in-flight count on the record) for as long as they use the
// descriptor.  sock_table_close() marks the record closing, signals its wake
// descriptor so that every blocked call returns (WSAEINTR), waits until the
// last SockRef is gone and only then closes the descriptor.
//
// Locking: one table mutex guards the map and each record's `users`,
// `closing`, `wake_fd` and `deferred`; it is never held across a blocking
// call.  The per-socket mode fields are atomics, read and written
// independently (relaxed order: none of them publishes other data).
#ifndef KT_PLATFORM_SYS_NET_TABLE_H
#define KT_PLATFORM_SYS_NET_TABLE_H

#include <atomic>
#include <cstdint>
#include <deque>

#include "sys-net.h"

namespace kt::sys {

struct SockRec {
  int fd = -1;
  Family family = Family::inet;  // fixed at registration
  SockType type = SockType::stream;

  // Guarded by the table mutex.
  int users = 0;
  bool closing = false;
  int wake_fd = -1;         // eventfd, made on the first blocking wait
  std::deque<int> deferred;  // accepted connections put back by CF_DEFER
  bool detached = false;     // out of the map; the last SockRef frees it

  std::atomic<bool> nonblocking{false};  // the application's mode (FIONBIO)
  std::atomic<bool> connecting{false};   // a non-blocking connect is pending
  std::atomic<bool> connected_once{false};
  std::atomic<bool> shut_send{false};
  std::atomic<bool> shut_recv{false};
  std::atomic<uint32_t> rcvtimeo_ms{0};  // 0: wait for ever
  std::atomic<uint32_t> sndtimeo_ms{0};
  std::atomic<uint32_t> debug{0};
  std::atomic<uint32_t> exclusiveaddruse{0};
  std::atomic<int64_t> sndbuf{-1};  // the value last set, -1 if never
  std::atomic<int64_t> rcvbuf{-1};
};

// A counted use of a record; releasing the last use of a closing record lets
// its close go on.
class SockRef {
 public:
  SockRef() = default;
  explicit SockRef(SockRec *rec) : rec_(rec) {}
  SockRef(SockRef &&other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
  SockRef &operator=(SockRef &&other) noexcept;
  SockRef(const SockRef &) = delete;
  SockRef &operator=(const SockRef &) = delete;
  ~SockRef() { reset(); }

  void reset() noexcept;
  SockRec *operator->() const { return rec_; }
  SockRec *get() const { return rec_; }
  explicit operator bool() const { return rec_ != nullptr; }

 private:
  SockRec *rec_ = nullptr;
};

// 0 or WSAENOTSOCK.  A descriptor the layer did not create but which is an
// IPv4/IPv6 socket is adopted on first use.
int sock_table_acquire(int fd, SockRef *out) noexcept;
// Registers a new descriptor (already non-blocking in the kernel).
int sock_table_register(int fd, Family family, SockType type, bool nonblocking) noexcept;
// The close protocol above; 0 or WSAENOTSOCK.
int sock_table_close(int fd, bool abort) noexcept;
// The record's wake descriptor, made if needed; -1 when the record is closing
// (the caller fails with WSAEINTR) or none could be made (WSAENOBUFS).
int sock_table_wake_fd(SockRec *rec, int *wsa_error) noexcept;
bool sock_table_is_closing(SockRec *rec) noexcept;
// CF_DEFER's queue: the accepted descriptor leaves the table while it waits
// on its listener's record; pop returns -1 when the queue is empty.
int sock_table_defer(SockRec *listener, int accepted_fd) noexcept;
int sock_table_pop_deferred(SockRec *listener) noexcept;

}  // namespace kt::sys

#endif  // KT_PLATFORM_SYS_NET_TABLE_H
