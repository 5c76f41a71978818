/* sockapi-dgram: the datagram entry points sendto and recvfrom, and the
 * datagram branches of send and recv. */
#include "stub/sockapi-dgram.h"

#include <cstring>

#include "common/control-message.h"
#include "common/log.h"
#include "stub/ccb.h"
#include "stub/stub-util.h"

namespace {

gboolean kt_dgram_bytes_zero(const guint8 *p, size_t n)
{
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0)
      return FALSE;
  return TRUE;
}

int kt_dgram_family_length(gint32 family)
{
  return family == AF_INET ? (int)sizeof(struct sockaddr_in) : (int)sizeof(struct sockaddr_in6);
}

/* A receive call's own buffer: room for the largest payload the caller can
 * take (no datagram is larger than KT_DGRAM_RECV_PAYLOAD_MAX) plus the
 * trailer.  Freed by the destructor. */
struct KtDgramRecvBuffer {
  explicit KtDgramRecvBuffer(int len)
      : room((len < KT_DGRAM_RECV_PAYLOAD_MAX ? len : KT_DGRAM_RECV_PAYLOAD_MAX) +
             KT_DGRAM_TRAILER_SIZE),
        data(static_cast<guint8 *>(g_malloc((gsize)room)))
  {
  }
  KtDgramRecvBuffer(const KtDgramRecvBuffer &) = delete;
  KtDgramRecvBuffer &operator=(const KtDgramRecvBuffer &) = delete;
  ~KtDgramRecvBuffer() { g_free(data); }

  int room;
  guint8 *data;
};

/* Fails an entry point: the code becomes the last error, SOCKET_ERROR. */
int kt_dgram_fail(int code)
{
  kt_set_sock_error(code);
  return SOCKET_ERROR;
}

/* The same for a function that reports the code. */
int kt_dgram_set_error(int code)
{
  kt_set_sock_error(code);
  return code;
}

} // namespace

/* ---- Framing ------------------------------------------------------------ */

KtDgramDest kt_dgram_classify_dest(const struct sockaddr *to, int tolen, KtInetaddr *dest)
{
  memset(dest, 0, sizeof *dest);
  if (to == nullptr || tolen < (int)sizeof(u_short))
    return KT_DGRAM_DEST_PASS;
  u_short family = 0;
  memcpy(&family, to, sizeof family);
  const guint8 *bytes = reinterpret_cast<const guint8 *>(to);
  if (family == AF_INET) {
    if (tolen < (int)sizeof(struct sockaddr_in))
      return KT_DGRAM_DEST_FAULT;
    if (kt_dgram_bytes_zero(bytes + offsetof(struct sockaddr_in, sin_addr), 4))
      return KT_DGRAM_DEST_PASS;
    memcpy(dest->bytes, to, sizeof(struct sockaddr_in));
    return KT_DGRAM_DEST_FRAMED;
  }
  if (family == AF_INET6) {
    /* The older sockaddr_in6 ends before the scope id. */
    const int old_size = (int)offsetof(struct sockaddr_in6, sin6_scope_id);
    if (tolen < old_size)
      return KT_DGRAM_DEST_FAULT;
    if (kt_dgram_bytes_zero(bytes + offsetof(struct sockaddr_in6, sin6_addr), 16))
      return KT_DGRAM_DEST_PASS;
    memcpy(dest->bytes, to,
           tolen < (int)sizeof(struct sockaddr_in6) ? (size_t)old_size : sizeof(struct sockaddr_in6));
    return KT_DGRAM_DEST_FRAMED;
  }
  return KT_DGRAM_DEST_PASS;
}

void kt_dgram_write_header(guint8 *hdr, const KtInetaddr *dest)
{
  const guint32 magic = GUINT32_TO_LE(KT_DGRAM_MAGIC);
  memset(hdr, 0, KT_DGRAM_HEADER_SIZE);
  memcpy(hdr, &magic, sizeof magic);
  memcpy(hdr + 8, dest->bytes, KT_INETADDR_SIZE);
}

int kt_dgram_parse_trailer(const guint8 *dgram, size_t n, KtInetaddr *source)
{
  memset(source, 0, sizeof *source);
  if (n < KT_DGRAM_TRAILER_SIZE)
    return -1;
  const guint8 *trailer = dgram + (n - KT_DGRAM_TRAILER_SIZE);
  u_short family = 0;
  memcpy(&family, trailer, sizeof family);
  if (family == AF_INET)
    memcpy(source->bytes, trailer, sizeof(struct sockaddr_in));
  else if (family == AF_INET6)
    memcpy(source->bytes, trailer, sizeof(struct sockaddr_in6));
  else
    return -1;
  return (int)(n - KT_DGRAM_TRAILER_SIZE);
}

int kt_dgram_check_from(gint32 family, const struct sockaddr *from, const int *fromlen)
{
  if (from == nullptr)
    return 0;
  if (fromlen == nullptr || *fromlen < kt_dgram_family_length(family))
    return WSAEFAULT;
  return 0;
}

int kt_dgram_store_source(const KtInetaddr *source, struct sockaddr *from, int *fromlen)
{
  const int length = kt_inetaddr_get_length(source);
  if (from != nullptr) {
    if (fromlen == nullptr || *fromlen < length)
      return WSAEFAULT;
    memcpy(from, source->bytes, (size_t)length);
  }
  if (fromlen != nullptr)
    *fromlen = length;
  return 0;
}

/* ---- The first-send exchange ------------------------------------------------------ */

int kt_dgram_connect_agent(KtCcb *ccb) noexcept
{
  kt_ccb_lock(ccb);
  if (ccb->dgram_connected) {
    kt_ccb_unlock(ccb);
    return 0;
  }
  const SOCKET s = ccb->sockfd;
  int err = 0;

  /* Not bound yet: bind to the wildcard of the socket's family (the bind
   * takes this same, re-entrant, lock). */
  if (ccb->state <= KT_CCB_STATE_BIND_SENT) {
    KtInetaddr any;
    memset(&any, 0, sizeof any);
    any.sa.sa_family = (u_short)ccb->family;
    if (kt_do_bind(s, &any.sa, kt_dgram_family_length(ccb->family), FALSE) == SOCKET_ERROR) {
      err = kt_get_sock_error();
      kt_ccb_unlock(ccb);
      return kt_dgram_set_error(err);
    }
  }

  KtInetaddr local;
  memset(&local, 0, sizeof local);
  int local_len = (int)sizeof local;
  if (kt_rapi_getsockname(s, &local.sa, &local_len) == SOCKET_ERROR) {
    err = kt_get_sock_error();
    kt_ccb_unlock(ccb);
    return kt_dgram_set_error(err);
  }
  if (local.sa.sa_family != AF_INET && local.sa.sa_family != AF_INET6) {
    /* No port to announce and no loopback of that family to connect to. */
    kt_ccb_unlock(ccb);
    return kt_dgram_set_error(WSAEAFNOSUPPORT);
  }

  KtCtrlMsg *msg = kt_ctrl_msg_new(KT_CM_SENDTO);
  msg->sockid = ccb->sockid;
  msg->type = ccb->type;
  const u_short local_port = kt_inetaddr_get_port(&local); /* network order */
  memcpy(msg->data, &local_port, sizeof local_port);
  kt_ccb_unlock(ccb);

  if (!kt_stub_call(&msg, KT_CM_SENDTO)) {
    /* No agent connection: a reply-less message carrying the error. */
    err = msg->error != 0 ? msg->error : KT_CTRL_MSG_LOST_ERROR;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_sendto", (guint)s, err);
    kt_ctrl_msg_free(msg);
    return kt_dgram_set_error(err);
  }
  u_short agent_port = 0; /* network order */
  if (msg->error == 0 && msg->data != nullptr && msg->length >= sizeof agent_port)
    memcpy(&agent_port, msg->data, sizeof agent_port);
  if (msg->error != 0 || agent_port == 0) {
    /* A refusal, or an acknowledgement that names no port. */
    err = msg->error != 0 ? msg->error : WSAENETDOWN;
    KT_LOG_INFO("%s %x get error response: %d.", "kt_api_sendto", (guint)s, err);
    kt_ctrl_msg_free(msg);
    return kt_dgram_set_error(err);
  }
  KT_LOG_INFO("%s %x get ok response.", "kt_api_sendto", (guint)s);
  kt_ctrl_msg_free(msg);

  /* The agent's port on the loopback of the real socket's family; flow
   * information and scope id stay as the system reported them. */
  KtInetaddr agent = local;
  if (agent.sa.sa_family == AF_INET) {
    agent.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    memset(&agent.sin6.sin6_addr, 0, sizeof agent.sin6.sin6_addr);
    agent.bytes[offsetof(struct sockaddr_in6, sin6_addr) + 15] = 1;
  }
  kt_inetaddr_set_port(&agent, agent_port);

  kt_ccb_lock(ccb);
  if (ccb->dgram_connected) {
    /* Another thread connected the socket to the agent meanwhile (its own
     * first send, or connect): its connection stands. */
  } else if (kt_rapi_WSAConnect(s, &agent.sa, kt_inetaddr_get_length(&agent), nullptr, nullptr,
                                nullptr, nullptr) == SOCKET_ERROR) {
    /* Left unconnected, so that the next send asks again. */
    err = kt_get_sock_error();
  } else {
    ccb->dgram_connected = 1;
  }
  kt_ccb_unlock(ccb);
  return err != 0 ? kt_dgram_set_error(err) : 0;
}

/* ---- Entry points ---------------------------------------------------------------- */

int WSAAPI kt_api_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                         int tolen) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  KtInetaddr dest;
  const KtDgramDest kind = ccb && ccb->type == SOCK_DGRAM ? kt_dgram_classify_dest(to, tolen, &dest)
                                                          : KT_DGRAM_DEST_PASS;
  if (kind == KT_DGRAM_DEST_PASS) {
    ccb.reset();
    return kt_rapi_sendto(s, buf, len, flags, to, tolen);
  }
  if (kind == KT_DGRAM_DEST_FAULT || len < 0 || (len > 0 && buf == nullptr)) {
    ccb.reset();
    return kt_dgram_fail(WSAEFAULT);
  }

  if (kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
    gchar *text = kt_inetaddr_to_string(&dest);
    kt_log(nullptr, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__, "%s (%x, %x, %x, %x, %s, %d).",
           "kt_api_sendto", (guint)s, kt_log_ptr(buf), (guint)len, (guint)flags,
           text != nullptr ? text : "(null)", (int)g_ntohs(kt_inetaddr_get_port(&dest)));
    g_free(text);
  }

  /* Before the size check: an oversized first datagram still connects. */
  const int err = kt_dgram_connect_agent(ccb.get());
  ccb.reset();
  if (err != 0)
    return kt_dgram_fail(err);

  if (len > KT_DGRAM_PAYLOAD_MAX)
    return kt_dgram_fail(WSAEMSGSIZE);

  const int size = len + KT_DGRAM_HEADER_SIZE;
  guint8 *dgram = static_cast<guint8 *>(g_malloc((gsize)size));
  kt_dgram_write_header(dgram, &dest);
  if (len > 0)
    memcpy(dgram + KT_DGRAM_HEADER_SIZE, buf, (size_t)len);
  int result = kt_rapi_send(s, reinterpret_cast<const char *>(dgram), size, flags);
  const int send_err = result == SOCKET_ERROR ? kt_get_sock_error() : 0;
  g_free(dgram);
  if (result == SOCKET_ERROR)
    return kt_dgram_fail(send_err);
  /* A datagram goes whole or not at all; anything else sent no payload. */
  if (result < KT_DGRAM_HEADER_SIZE)
    return kt_dgram_fail(WSAENOBUFS);
  return result - KT_DGRAM_HEADER_SIZE;
}

int WSAAPI kt_api_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                           int *fromlen) noexcept
{
  KtCcbRef ccb(kt_ccb_set_lookup(kt_g_ccb_set, s));
  if (!ccb || ccb->type != SOCK_DGRAM) {
    const bool managed = (bool)ccb;
    ccb.reset();
    const int result = kt_rapi_recvfrom(s, buf, len, flags, from, fromlen);
    if (managed && kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
      const int code = kt_get_sock_error();
      kt_log(nullptr, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__, "%s (%x, %x, %d, %x, %x, %x) -> %d.",
             "kt_api_recvfrom", (guint)s, kt_log_ptr(buf), len, (guint)flags,
             kt_log_ptr(from), kt_log_ptr(fromlen), result);
      kt_set_sock_error(code);
    }
    return result;
  }

  /* The checks the real call would make, before a datagram is consumed. */
  if (len < 0 || (len > 0 && buf == nullptr))
    return kt_dgram_fail(WSAEFAULT);
  if (int err = kt_dgram_check_from(ccb->family, from, fromlen))
    return kt_dgram_fail(err);

  KtDgramRecvBuffer dgram(len);
  const int raw = kt_rapi_recv(s, reinterpret_cast<char *>(dgram.data), dgram.room, flags);
  if (raw == 0 || raw == SOCKET_ERROR) {
    const int code = kt_get_sock_error();
    KT_LOG_INFO("%s (%x, %x (%x), %d (%d), %x, %x, %x) -> %d.", "kt_api_recvfrom", (guint)s,
                kt_log_ptr(buf), kt_log_ptr(dgram.data), len, dgram.room, (guint)flags,
                kt_log_ptr(from), kt_log_ptr(fromlen), raw);
    kt_set_sock_error(code);
    return raw;
  }

  KtInetaddr source;
  const int payload = kt_dgram_parse_trailer(dgram.data, (size_t)raw, &source);
  int err = payload < 0 ? KT_DGRAM_MALFORMED_ERROR : 0;
  /* The source first: when it does not fit, nothing is written at all. */
  if (err == 0)
    err = kt_dgram_store_source(&source, from, fromlen);
  if (err != 0) {
    KT_LOG_INFO("%s (%x, %x (%x), %d (%d), %x, %x, %x) -> %d, dropped: %d.", "kt_api_recvfrom",
                (guint)s, kt_log_ptr(buf), kt_log_ptr(dgram.data), len, dgram.room,
                (guint)flags, kt_log_ptr(from), kt_log_ptr(fromlen), raw, err);
    return kt_dgram_fail(err);
  }
  if (payload > 0)
    memcpy(buf, dgram.data, (size_t)payload);

  if (kt_log_level_enabled(G_LOG_LEVEL_INFO)) {
    gchar *text = kt_inetaddr_to_string(&source);
    kt_log(nullptr, G_LOG_LEVEL_INFO, 0, __FILE__, __LINE__,
           "%s (%x, %x (%x), %d (%d), %x, %s %d, %d) -> %d.", "kt_api_recvfrom", (guint)s,
           kt_log_ptr(buf), kt_log_ptr(dgram.data), len, dgram.room, (guint)flags,
           text != nullptr ? text : "(null)", (int)g_ntohs(kt_inetaddr_get_port(&source)),
           fromlen != nullptr ? *fromlen : 0, payload);
    g_free(text);
  }
  return payload;
}

int kt_dgram_recv(KtCcb *ccb, SOCKET s, char *buf, int len, int flags) noexcept
{
  (void)ccb; /* the caller's reference keeps the socket managed; no field is read */
  if (len < 0 || (len > 0 && buf == nullptr))
    return kt_dgram_fail(WSAEFAULT);

  KtDgramRecvBuffer dgram(len);
  const int raw = kt_rapi_recv(s, reinterpret_cast<char *>(dgram.data), dgram.room, flags);
  const int code = raw == SOCKET_ERROR ? kt_get_sock_error() : 0;
  KT_LOG_INFO("%s (%x, %x (%x), %d (%d), %x) -> %d", "kt_api_recv", (guint)s, kt_log_ptr(buf),
              kt_log_ptr(dgram.data), len, dgram.room, (guint)flags, raw);
  if (raw == SOCKET_ERROR)
    return kt_dgram_fail(code);
  if (raw == 0)
    return 0;

  KtInetaddr source;
  const int payload = kt_dgram_parse_trailer(dgram.data, (size_t)raw, &source);
  if (payload < 0)
    return kt_dgram_fail(KT_DGRAM_MALFORMED_ERROR);
  if (payload > 0)
    memcpy(buf, dgram.data, (size_t)payload);
  return payload;
}

void kt_dgram_count_send(KtCcb *ccb) noexcept
{
  KtCcbLock lock(ccb);
  ccb->send_count++;
}
