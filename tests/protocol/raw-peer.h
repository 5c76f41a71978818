/* A raw control peer on 127.0.0.1:5555: speaks control messages byte by byte,
 * decoded here from their documented offsets, independently of the library's
 * record and tables.  Every wait has a time-out so a broken library fails a
 * test instead of hanging it. */
#ifndef KT_TESTS_PROTOCOL_RAW_PEER_H
#define KT_TESTS_PROTOCOL_RAW_PEER_H

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <vector>

struct KtRawHeader {
  uint32_t cmd = 0;
  uint32_t reserved = 0;
  uint64_t sockid = 0;
  int32_t id = 0;
  int32_t error = 0;
  int32_t type = 0;
  uint32_t length = 0;
};

struct KtRawMessage {
  KtRawHeader hdr;
  std::vector<uint8_t> payload;
};

/* Little-endian encoding of the 32-byte header at the documented offsets. */
std::vector<uint8_t> kt_raw_encode(const KtRawHeader &hdr);
KtRawHeader kt_raw_decode(const uint8_t *bytes);
uint32_t kt_raw_u32(const uint8_t *p);

class KtRawPeer {
public:
  KtRawPeer();  /* listens on 127.0.0.1:5555 */
  ~KtRawPeer(); /* closes everything still open */
  bool listening() const { return listener_ != INVALID_SOCKET; }

  /* Accepts the library's connection; false after timeout_ms. */
  bool accept(int timeout_ms = 5000);
  /* Exactly n bytes; false on time-out, close or error. */
  bool read_exact(void *buf, size_t n, int timeout_ms = 5000);
  /* A header and its payload. */
  bool read_message(KtRawMessage *msg, int timeout_ms = 5000);
  /* True when nothing arrives within timeout_ms. */
  bool quiet(int timeout_ms);
  bool write_all(const void *buf, size_t n);
  bool write_message(const KtRawHeader &hdr, const std::vector<uint8_t> &payload = {});
  /* A reply to req: ack flag, req's command and id, error, payload (length
   * taken from the payload). */
  bool reply(const KtRawHeader &req, int32_t error, const std::vector<uint8_t> &payload = {});
  void close_connection();

private:
  bool wait_readable(SOCKET s, int timeout_ms);
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET conn_ = INVALID_SOCKET;
};

#endif
