// Internal to the system side: the kernel's socket calls, made as raw system
// calls so that an injector's hooks of socket/connect/... in the C library can
// never re-enter the layer.  Each returns the kernel's result; on failure -1
// with errno set, as the C library's wrappers do.
#ifndef KT_PLATFORM_SYS_NET_SYSCALL_H
#define KT_PLATFORM_SYS_NET_SYSCALL_H

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kt::sys::raw {

inline int socket(int domain, int type, int protocol) {
  return (int)::syscall(SYS_socket, domain, type, protocol);
}
inline int close(int fd) { return (int)::syscall(SYS_close, fd); }
inline int bind(int fd, const sockaddr *addr, socklen_t len) {
  return (int)::syscall(SYS_bind, fd, addr, len);
}
inline int connect(int fd, const sockaddr *addr, socklen_t len) {
  return (int)::syscall(SYS_connect, fd, addr, len);
}
inline int listen(int fd, int backlog) { return (int)::syscall(SYS_listen, fd, backlog); }
inline int accept4(int fd, sockaddr *addr, socklen_t *len, int flags) {
  return (int)::syscall(SYS_accept4, fd, addr, len, flags);
}
inline int getsockname(int fd, sockaddr *addr, socklen_t *len) {
  return (int)::syscall(SYS_getsockname, fd, addr, len);
}
inline int getpeername(int fd, sockaddr *addr, socklen_t *len) {
  return (int)::syscall(SYS_getpeername, fd, addr, len);
}
inline int getsockopt(int fd, int level, int name, void *val, socklen_t *len) {
  return (int)::syscall(SYS_getsockopt, fd, level, name, val, len);
}
inline int setsockopt(int fd, int level, int name, const void *val, socklen_t len) {
  return (int)::syscall(SYS_setsockopt, fd, level, name, val, len);
}
inline ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
  return (ssize_t)::syscall(SYS_sendmsg, fd, msg, flags);
}
inline ssize_t recvmsg(int fd, msghdr *msg, int flags) {
  return (ssize_t)::syscall(SYS_recvmsg, fd, msg, flags);
}
inline int shutdown(int fd, int how) { return (int)::syscall(SYS_shutdown, fd, how); }
inline int ioctl_int(int fd, unsigned long request, int *value) {
  return (int)::syscall(SYS_ioctl, fd, request, value);
}
inline int fcntl(int fd, int cmd, long arg) { return (int)::syscall(SYS_fcntl, fd, cmd, arg); }
inline int ppoll(pollfd *fds, nfds_t n, const timespec *timeout) {
  return (int)::syscall(SYS_ppoll, fds, n, timeout, nullptr, (size_t)(_NSIG / 8));
}
inline int eventfd(unsigned initval, int flags) {
  return (int)::syscall(SYS_eventfd2, initval, flags);
}
inline ssize_t write(int fd, const void *buf, size_t len) {
  return (ssize_t)::syscall(SYS_write, fd, buf, len);
}

}  // namespace kt::sys::raw

#endif  // KT_PLATFORM_SYS_NET_SYSCALL_H
