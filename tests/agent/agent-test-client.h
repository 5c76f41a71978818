/* A raw control-message peer for the agent's tests: speaks the wire format
 * from its own byte offsets (not the library's tables), so that a layout
 * mistake on either side shows up. */
#ifndef KT_TESTS_AGENT_TEST_CLIENT_H
#define KT_TESTS_AGENT_TEST_CLIENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct KtWireHeader {
  std::uint32_t cmd = 0;
  std::uint32_t reserved = 0;
  std::uint64_t sockid = 0;
  std::int32_t id = 0;
  std::int32_t error = 0;
  std::int32_t type = 0;
  std::uint32_t length = 0;
};

struct KtWireMsg {
  KtWireHeader hdr;
  std::vector<std::uint8_t> payload;
};

inline void kt_put_le(std::vector<std::uint8_t> &out, std::uint64_t v, int width)
{
  for (int i = 0; i < width; i++)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t kt_get_le(const std::uint8_t *p, int width)
{
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

/* Header at offsets 0 cmd, 4 reserved, 8 sockid, 16 id, 20 error, 24 type,
 * 28 length; then the payload.  length defaults to the payload's size. */
inline std::vector<std::uint8_t> kt_wire_bytes(std::uint32_t cmd, std::uint64_t sockid,
                                               std::int32_t id, std::int32_t type,
                                               const std::vector<std::uint8_t> &payload,
                                               std::int64_t length = -1,
                                               std::uint32_t reserved = 0)
{
  std::vector<std::uint8_t> out;
  kt_put_le(out, cmd, 4);
  kt_put_le(out, reserved, 4);
  kt_put_le(out, sockid, 8);
  kt_put_le(out, static_cast<std::uint32_t>(id), 4);
  kt_put_le(out, 0, 4);
  kt_put_le(out, static_cast<std::uint32_t>(type), 4);
  kt_put_le(out, length < 0 ? payload.size() : static_cast<std::uint64_t>(length), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline KtWireHeader kt_wire_header(const std::uint8_t *p)
{
  KtWireHeader h;
  h.cmd = static_cast<std::uint32_t>(kt_get_le(p, 4));
  h.reserved = static_cast<std::uint32_t>(kt_get_le(p + 4, 4));
  h.sockid = kt_get_le(p + 8, 8);
  h.id = static_cast<std::int32_t>(kt_get_le(p + 16, 4));
  h.error = static_cast<std::int32_t>(kt_get_le(p + 20, 4));
  h.type = static_cast<std::int32_t>(kt_get_le(p + 24, 4));
  h.length = static_cast<std::uint32_t>(kt_get_le(p + 28, 4));
  return h;
}

/* PROCINFO payload: pid, then the name and its NUL. */
inline std::vector<std::uint8_t> kt_procinfo_payload(std::uint32_t pid, const std::string &name)
{
  std::vector<std::uint8_t> p;
  kt_put_le(p, pid, 4);
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  return p;
}

/* SOCKET payload: af, type, protocol, then the name and its NUL. */
inline std::vector<std::uint8_t> kt_socket_payload(std::int32_t af, std::int32_t type,
                                                   std::int32_t protocol,
                                                   const std::string &name = "app.exe")
{
  std::vector<std::uint8_t> p;
  kt_put_le(p, static_cast<std::uint32_t>(af), 4);
  kt_put_le(p, static_cast<std::uint32_t>(type), 4);
  kt_put_le(p, static_cast<std::uint32_t>(protocol), 4);
  p.insert(p.end(), name.begin(), name.end());
  p.push_back(0);
  return p;
}

/* A 28-byte address record: family LE at 0, port BE at 2, IPv4 at 4. */
inline std::vector<std::uint8_t> kt_inet4_record(const char *ip, std::uint16_t port)
{
  std::vector<std::uint8_t> a(28, 0);
  a[0] = 2;
  a[2] = static_cast<std::uint8_t>(port >> 8);
  a[3] = static_cast<std::uint8_t>(port);
  in_addr in{};
  inet_pton(AF_INET, ip, &in);
  std::memcpy(&a[4], &in, 4);
  return a;
}

/* IPv6: family 23, port BE at 2, flow at 4, address at 8, scope LE at 24. */
inline std::vector<std::uint8_t> kt_inet6_record(const char *ip, std::uint16_t port,
                                                 std::uint32_t scope = 0)
{
  std::vector<std::uint8_t> a(28, 0);
  a[0] = 23;
  a[2] = static_cast<std::uint8_t>(port >> 8);
  a[3] = static_cast<std::uint8_t>(port);
  in6_addr in6{};
  inet_pton(AF_INET6, ip, &in6);
  std::memcpy(&a[8], &in6, 16);
  for (int i = 0; i < 4; i++)
    a[24 + i] = static_cast<std::uint8_t>(scope >> (8 * i));
  return a;
}

class KtTestPeer {
public:
  KtTestPeer() = default;
  KtTestPeer(const KtTestPeer &) = delete;
  KtTestPeer &operator=(const KtTestPeer &) = delete;
  ~KtTestPeer() { close(); }

  bool connect(std::uint16_t port)
  {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
      close();
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  void close()
  {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  bool send_bytes(const std::vector<std::uint8_t> &bytes)
  {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  /* Exactly size bytes within timeout_ms; false on timeout, close or error. */
  bool recv_exact(std::uint8_t *out, std::size_t size, int timeout_ms = 5000)
  {
    std::size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
      ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n <= 0)
        return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  /* The next message, or false. */
  bool recv_msg(KtWireMsg *msg, int timeout_ms = 5000)
  {
    std::uint8_t hdr[32];
    if (!recv_exact(hdr, sizeof hdr, timeout_ms))
      return false;
    msg->hdr = kt_wire_header(hdr);
    msg->payload.assign(msg->hdr.length, 0);
    return msg->hdr.length == 0 || recv_exact(msg->payload.data(), msg->hdr.length, timeout_ms);
  }

  /* Sends a request and reads one message back. */
  KtWireMsg call(std::uint32_t cmd, std::uint64_t sockid, std::int32_t id,
                 const std::vector<std::uint8_t> &payload, std::int32_t type = 0)
  {
    KtWireMsg reply;
    reply.hdr.id = -1;
    if (send_bytes(kt_wire_bytes(cmd, sockid, id, type, payload)))
      recv_msg(&reply);
    return reply;
  }

  /* True when the agent closed the connection within timeout_ms. */
  bool closed_by_peer(int timeout_ms = 5000)
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
      return false;
    std::uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

  int fd() const { return fd_; }

private:
  int fd_ = -1;
};

#endif
