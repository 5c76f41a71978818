/*
 * Implements a loopback peer for the control protocol. kt_raw_encode and kt_raw_decode turn the
 * 32-byte header into little-endian words and back one field at a time, with the 64-bit sockid
 * split across offsets 8 and 12. KtRawPeer binds its listener in the constructor and accepts one
 * connection into conn_. It reads a message as the fixed header first, then exactly length payload
 * bytes. Every wait goes through select with a time-out, and reads and writes only succeed after
 * accept has stored a connection.
 */
#include "raw-peer.h"

#include <ws2tcpip.h>

#include <cstring>

uint32_t kt_raw_u32(const uint8_t *p)
{
  // Byte 0 is the lowest: bytes 01 02 03 04 give 0x04030201.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

namespace {

void put_u32(uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

} // namespace

std::vector<uint8_t> kt_raw_encode(const KtRawHeader &hdr)
{
  std::vector<uint8_t> out(32, 0);
  put_u32(&out[0], hdr.cmd);
  put_u32(&out[4], hdr.reserved);
  // The low word of sockid goes at offset 8 and the high word at 12, mirroring kt_raw_decode.
  put_u32(&out[8], (uint32_t)hdr.sockid);
  put_u32(&out[12], (uint32_t)(hdr.sockid >> 32));
  put_u32(&out[16], (uint32_t)hdr.id);
  put_u32(&out[20], (uint32_t)hdr.error);
  put_u32(&out[24], (uint32_t)hdr.type);
  put_u32(&out[28], hdr.length);
  return out;
}

KtRawHeader kt_raw_decode(const uint8_t *b)
{
  KtRawHeader hdr;
  hdr.cmd = kt_raw_u32(b);
  hdr.reserved = kt_raw_u32(b + 4);
  hdr.sockid = (uint64_t)kt_raw_u32(b + 8) | (uint64_t)kt_raw_u32(b + 12) << 32;
  hdr.id = (int32_t)kt_raw_u32(b + 16);
  hdr.error = (int32_t)kt_raw_u32(b + 20);
  hdr.type = (int32_t)kt_raw_u32(b + 24);
  hdr.length = kt_raw_u32(b + 28);
  return hdr;
}

KtRawPeer::KtRawPeer()
{
  WSADATA data;
  // Winsock must be started before any socket call; the destructor's WSACleanup balances this.
  WSAStartup(0x0202, &data);
  listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET)
    return;
  BOOL on = TRUE;
  // Lets a new peer bind 5555 again right after an earlier test closed its listener.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, (int)sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5555);
  addr.sin_addr.s_addr = htonl(0x7F000001);
  if (bind(listener_, (struct sockaddr *)&addr, (int)sizeof addr) != 0 ||
      listen(listener_, 4) != 0) {
    // A failed bind or listen leaves listener_ invalid, so listening() reports false and accept
    // returns false at once.
    closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
}

KtRawPeer::~KtRawPeer()
{
  close_connection();
  if (listener_ != INVALID_SOCKET)
    closesocket(listener_);
  WSACleanup();
}

bool KtRawPeer::wait_readable(SOCKET s, int timeout_ms)
{
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  struct timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores the first argument. The result is 1 only when this one socket is ready; a
  // time-out gives 0 and an error gives SOCKET_ERROR. Ready means a pending connection on a
  // listener, and data or a close on a connection.
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}

bool KtRawPeer::accept(int timeout_ms)
{
  if (listener_ == INVALID_SOCKET || !wait_readable(listener_, timeout_ms))
    return false;
  conn_ = ::accept(listener_, nullptr, nullptr);
  return conn_ != INVALID_SOCKET;
}

bool KtRawPeer::read_exact(void *buf, size_t n, int timeout_ms)
{
  auto *p = static_cast<char *>(buf);
  size_t got = 0;
  // The time-out applies to each wait, not to the whole read, so a slow trickle can take longer
  // than timeout_ms in total.
  while (got < n) {
    if (conn_ == INVALID_SOCKET || !wait_readable(conn_, timeout_ms))
      return false;
    int rc = recv(conn_, p + got, (int)(n - got), 0);
    // Zero means the other side closed; a negative value is an error.
    if (rc <= 0)
      return false;
    got += (size_t)rc;
  }
  return true;
}

bool KtRawPeer::read_message(KtRawMessage *msg, int timeout_ms)
{
  uint8_t hdr[32];
  if (!read_exact(hdr, sizeof hdr, timeout_ms))
    return false;
  msg->hdr = kt_raw_decode(hdr);
  // A zero length leaves an empty payload and succeeds without waiting again.
  msg->payload.assign(msg->hdr.length, 0);
  return msg->hdr.length == 0 || read_exact(msg->payload.data(), msg->hdr.length, timeout_ms);
}

bool KtRawPeer::quiet(int timeout_ms)
{
  // With no connection this is false. A close is readable too, so a closed connection also gives
  // false.
  return conn_ != INVALID_SOCKET && !wait_readable(conn_, timeout_ms);
}

bool KtRawPeer::write_all(const void *buf, size_t n)
{
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    int rc = send(conn_, p, (int)n, 0);
    if (rc <= 0)
      return false;
    p += rc;
    n -= (size_t)rc;
  }
  return true;
}

bool KtRawPeer::write_message(const KtRawHeader &hdr, const std::vector<uint8_t> &payload)
{
  std::vector<uint8_t> bytes = kt_raw_encode(hdr);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return write_all(bytes.data(), bytes.size());
}

bool KtRawPeer::reply(const KtRawHeader &req, int32_t error, const std::vector<uint8_t> &payload)
{
  KtRawHeader hdr;
  // Keeps the low 30 bits of the request's command and sets the top bit: 0x00000005 becomes
  // 0x80000005.
  hdr.cmd = (req.cmd & 0x3FFFFFFFu) | 0x80000000u;
  hdr.sockid = req.sockid;
  hdr.id = req.id;
  hdr.error = error;
  // reserved and type stay 0 from the defaults.
  hdr.length = (uint32_t)payload.size();
  return write_message(hdr, payload);
}

void KtRawPeer::close_connection()
{
  if (conn_ != INVALID_SOCKET)
    closesocket(conn_);
  // Reset so that a later call or the destructor does not close the same socket twice.
  conn_ = INVALID_SOCKET;
}
