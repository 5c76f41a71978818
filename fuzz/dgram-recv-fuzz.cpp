// Fuzzes the receive path of managed datagram sockets with whatever arrives
// on the agent's datagram port, and the send header with whatever address an
// application passes.  Input: byte 0 picks the socket's family and the call,
// bytes 1-2 the application's buffer length, byte 3 its from room, the rest
// is the datagram.  The receive slot is replaced by one that hands out the
// datagram as the system would; every application buffer is an exact-size
// heap block, so any write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/inetaddr.h"
#include "stub/ccb.h"
#include "stub/sockapi-dgram.h"

namespace {

constexpr SOCKET kSocket = 0x1234;

const std::uint8_t *g_dgram;
std::size_t g_dgram_size;

int WSAAPI fuzz_recv(SOCKET, char *buf, int len, int) noexcept
{
  if (g_dgram_size > (std::size_t)len) {
    WSASetLastError(WSAEMSGSIZE);
    return SOCKET_ERROR;
  }
  if (g_dgram_size > 0)
    std::memcpy(buf, g_dgram, g_dgram_size);
  return (int)g_dgram_size;
}

void register_socket(gint32 family)
{
  static bool ready = false;
  if (!ready) {
    kt_ccb_init();
    kt_rapi_recv = fuzz_recv;
    ready = true;
  }
  KtCcb *ccb = kt_ccb_new();
  ccb->sockfd = kSocket;
  ccb->sockid = (guint64)kSocket << 32;
  ccb->family = family;
  ccb->type = SOCK_DGRAM;
  ccb->state = KT_CCB_STATE_ESTABLISHED;
  ccb->dgram_connected = 1;
  kt_ccb_set_insert(kt_g_ccb_set, ccb); /* replaces the previous one */
  kt_ref_count_unref(ccb);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 4)
    return 0;
  const gint32 family = (data[0] & 1) ? AF_INET6 : AF_INET;
  const bool use_recv = (data[0] & 2) != 0;
  const int len = (int)(((unsigned)data[1] << 8 | data[2]) % 1600);
  const int room = data[3] % 40;
  std::vector<std::uint8_t> dgram(data + 4, data + size);
  dgram.shrink_to_fit();
  g_dgram = dgram.data();
  g_dgram_size = dgram.size();
  register_socket(family);

  std::vector<char> app_buf((std::size_t)len), app_from((std::size_t)room);
  app_buf.shrink_to_fit();
  app_from.shrink_to_fit();
  char *buf = app_buf.data();
  char *from = (data[0] & 4) != 0 ? nullptr : app_from.data(); /* null too when room is 0 */
  const bool null_from = from == nullptr;
  int fromlen = room;
  const int result = use_recv ? kt_api_recv(kSocket, buf, len, 0)
                              : kt_api_recvfrom(kSocket, buf, len, 0,
                                                null_from ? nullptr : (sockaddr *)from, &fromlen);
  if (result != SOCKET_ERROR) {
    if (result < 0 || result > len)
      std::abort();
    if (dgram.size() != 0 && (std::size_t)result != dgram.size() - KT_DGRAM_TRAILER_SIZE)
      std::abort();
    if (!use_recv && dgram.size() != 0 && fromlen != 16 && fromlen != 28)
      std::abort();
    if (!use_recv && !null_from && fromlen > room)
      std::abort();
  }

  // The same bytes as an application's destination address.
  KtInetaddr dest;
  std::vector<std::uint8_t> to(data + 4, data + size);
  to.shrink_to_fit();
  if (kt_dgram_classify_dest(reinterpret_cast<const sockaddr *>(to.data()), (int)to.size(),
                             &dest) == KT_DGRAM_DEST_FRAMED) {
    std::uint8_t hdr[KT_DGRAM_HEADER_SIZE];
    kt_dgram_write_header(hdr, &dest);
    if (kt_inetaddr_get_length(&dest) > (int)to.size() && dest.sa.sa_family == AF_INET)
      std::abort();
  }
  return 0;
}
