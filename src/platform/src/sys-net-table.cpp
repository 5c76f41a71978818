// The process-wide table of open sockets (see sys-net-table.h).
#include "sys-net-table.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "sys-net-syscall.h"
#include "winerror.h"

namespace kt::sys {
namespace {

// One instance for the process, reached only through table(). mu also guards each record's users,
// closing, wake_fd, deferred and detached fields, and released is what sock_table_close waits on.
struct Table {
  std::mutex mu;
  std::condition_variable released;  // a closing record lost a user
  std::unordered_map<int, SockRec *> map;  // guarded by mu
};

Table &table() {
  static Table *t = new Table;  // never destroyed: calls may run during exit
  return *t;
}

// Restores errno after the close, so a caller that reads errno after its own failing call sees
// that call's value and not one left by this close.
void close_quietly(int fd) {
  int saved = errno;
  raw::close(fd);
  errno = saved;
}

// Takes a descriptor the layer did not create into the table, if it is an
// IPv4/IPv6 socket.  Expects the table mutex held.
SockRec *adopt_nolock(Table &t, int fd) {
  // Both options must be readable and the family and type known, or nothing is added and the
  // caller reports WSAENOTSOCK. rec is a unique_ptr, so each early return frees it.
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (raw::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return nullptr;
  len = sizeof type;
  if (raw::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return nullptr;
  auto rec = std::make_unique<SockRec>();
  if (domain == AF_INET) rec->family = Family::inet;
  else if (domain == AF_INET6) rec->family = Family::inet6;
  else return nullptr;
  if (type == SOCK_STREAM) rec->type = SockType::stream;
  else if (type == SOCK_DGRAM) rec->type = SockType::dgram;
  else if (type == SOCK_RAW) rec->type = SockType::raw;
  else return nullptr;
  // The kernel descriptor is switched to non-blocking whatever its mode. The record keeps the mode
  // the descriptor had before: a descriptor that was blocking gets nonblocking false, and its
  // calls then block by waiting in user space.
  int flags = raw::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return nullptr;
  if (!(flags & O_NONBLOCK) && raw::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
  rec->fd = fd;
  rec->nonblocking.store((flags & O_NONBLOCK) != 0, std::memory_order_relaxed);
  // Ownership moves to the map. sock_table_close, sock_table_defer or the detach path frees the
  // record later.
  SockRec *raw_rec = rec.release();
  t.map[fd] = raw_rec;
  return raw_rec;
}

// Removes a stale record (its descriptor was closed behind the layer's back
// and the number came back).  Expects the table mutex held.
void detach_nolock(Table &t, SockRec *rec) {
  // Erasing first lets the new registration take the number. Marking closing makes later acquires
  // on this record fail, and the wake write makes any call blocked in wait_ready return WSAEINTR.
  t.map.erase(rec->fd);
  rec->closing = true;
  rec->detached = true;
  if (rec->wake_fd >= 0) {
    uint64_t one = 1;
    raw::write(rec->wake_fd, &one, sizeof one);
  }
  // While users remain, the record stays alive, and the last SockRef::reset frees it because
  // detached is set.
  if (rec->users == 0) {
    if (rec->wake_fd >= 0) close_quietly(rec->wake_fd);
    delete rec;
  }
}

}  // namespace

SockRef &SockRef::operator=(SockRef &&other) noexcept {
  if (this != &other) {
    // Releases the use this ref held before taking over other's. The self check keeps a self-move
    // from dropping its own use.
    reset();
    rec_ = other.rec_;
    other.rec_ = nullptr;
  }
  return *this;
}

void SockRef::reset() noexcept {
  if (!rec_) return;
  Table &t = table();
  SockRec *to_free = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    // The count drops under the same mutex that sock_table_close reads it under.
    rec_->users--;
    // A detached record has no closer waiting, so its last user frees it. Otherwise the closer is
    // woken to recheck users on every release, not only the last.
    if (rec_->closing) {
      if (rec_->detached && rec_->users == 0) to_free = rec_;
      else t.released.notify_all();
    }
  }
  // The eventfd close and the free happen after the lock is dropped.
  if (to_free) {
    if (to_free->wake_fd >= 0) close_quietly(to_free->wake_fd);
    delete to_free;
  }
  rec_ = nullptr;
}

int sock_table_acquire(int fd, SockRef *out) noexcept {
  if (fd < 0) return WSAENOTSOCK;
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  SockRec *rec = nullptr;
  auto it = t.map.find(fd);
  if (it != t.map.end()) rec = it->second;
  else rec = adopt_nolock(t, fd);
  // A closing record refuses new users, so once a close has started its users count can only fall.
  if (!rec || rec->closing) return WSAENOTSOCK;
  rec->users++;
  *out = SockRef(rec);
  return 0;
}

int sock_table_register(int fd, Family family, SockType type, bool nonblocking) noexcept {
  auto rec = std::make_unique<SockRec>();
  rec->fd = fd;
  rec->family = family;
  rec->type = type;
  rec->nonblocking.store(nonblocking, std::memory_order_relaxed);
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(fd);
  // A record still under this number belongs to a descriptor closed outside the table. It is
  // detached so that in-flight users keep a valid record while the new one takes the slot. The
  // function always returns 0.
  if (it != t.map.end()) detach_nolock(t, it->second);
  t.map[fd] = rec.release();
  return 0;
}

int sock_table_close(int fd, bool abort) noexcept {
  Table &t = table();
  SockRec *rec = nullptr;
  {
    std::unique_lock<std::mutex> lock(t.mu);
    auto it = t.map.find(fd);
    if (it != t.map.end()) rec = it->second;
    else rec = adopt_nolock(t, fd);
    // A record that is already closing gives WSAENOTSOCK, so a second concurrent close of the same
    // number fails instead of waiting.
    if (!rec || rec->closing) return WSAENOTSOCK;
    // Setting closing and writing the wake descriptor both happen under the mutex, which pairs
    // with sock_table_wake_fd. A waiter either got its eventfd earlier and sees this write, or it
    // sees closing and never blocks.
    rec->closing = true;
    if (rec->wake_fd >= 0) {
      uint64_t one = 1;
      raw::write(rec->wake_fd, &one, sizeof one);
    }
    // wait releases the mutex while it sleeps. The record stays in the map meanwhile, so an
    // acquire of this number finds it closing and fails instead of adopting the descriptor.
    t.released.wait(lock, [rec] { return rec->users == 0; });
    t.map.erase(fd);
  }
  // No call uses the descriptor any more and the number is out of the table:
  // it may be closed (and reused by the kernel) now.
  for (int deferred : rec->deferred) close_quietly(deferred);
  if (rec->wake_fd >= 0) close_quietly(rec->wake_fd);
  // Linger on with a zero time makes the close below reset a TCP connection instead of shutting it
  // down gracefully.
  if (abort) {
    linger l{1, 0};
    raw::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close_quietly(fd);
  delete rec;
  return 0;
}

int sock_table_wake_fd(SockRec *rec, int *wsa_error) noexcept {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (rec->closing) {
    *wsa_error = WSAEINTR;
    return -1;
  }
  // The eventfd is made on the first wait and is non-blocking. This code only writes to it, so
  // once close writes, it stays readable for every later poll.
  if (rec->wake_fd < 0) {
    rec->wake_fd = raw::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rec->wake_fd < 0) {
      *wsa_error = WSAENOBUFS;
      return -1;
    }
  }
  return rec->wake_fd;
}

bool sock_table_is_closing(SockRec *rec) noexcept {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return rec->closing;
}

int sock_table_defer(SockRec *listener, int accepted_fd) noexcept {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.map.find(accepted_fd);
  // The accepted descriptor's record must exist and have no users, and the listener must not be
  // closing. Otherwise the result is WSAEINVAL and nothing changes.
  if (it == t.map.end() || it->second->users != 0 || listener->closing) return WSAEINVAL;
  // Only the record is destroyed. The descriptor stays open in the listener's queue until
  // pop_deferred hands it to accept or sock_table_close closes it.
  if (it->second->wake_fd >= 0) close_quietly(it->second->wake_fd);
  delete it->second;
  t.map.erase(it);
  // Pushing and popping at the front gives last-in first-out: defer 7 then 9, and accept gets 9
  // first.
  listener->deferred.push_front(accepted_fd);
  return 0;
}

int sock_table_pop_deferred(SockRec *listener) noexcept {
  Table &t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // -1 on an empty queue tells sock_accept to call accept4.
  if (listener->deferred.empty()) return -1;
  int fd = listener->deferred.front();
  listener->deferred.pop_front();
  return fd;
}

}  // namespace kt::sys
