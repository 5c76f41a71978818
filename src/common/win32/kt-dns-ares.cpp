/* kt-dns-ares: see kt-dns-ares.h.  This is the one translation unit that
 * includes c-ares, and with it the system's socket headers. */
#include "common/win32/kt-dns-ares.h"

#include <ares.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
/* c-ares only names struct iovec in its header on Windows; its own
 * definition there is this one. */
struct iovec {
  // Connects c-ares to socket operations supplied by the caller. The socket callbacks translate
  // the native address layout and family to the Winsock numbering of KtDnsAresSocketOps, and turn
  // the caller's WinSock error codes into what c-ares reads. The channel, the ops table and the
  // watch function are shared in globals. kt_dns_ares_open_nolock must run before queries.
  // Readiness reported through the watch function comes back through kt_dns_ares_process_nolock,
  // and answers reach each query's done callback through kt_ares_answer.
  void *iov_base;
  size_t iov_len;
};
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace {

/* Guarded by the caller's DNS mutex. */
ares_channel kt_g_dns_channel = nullptr;
const KtDnsAresSocketOps *kt_g_dns_ops = nullptr;
KtDnsAresWatchFunc kt_g_dns_watch = nullptr;

constexpr int kt_wsa_family_inet = 2;
constexpr int kt_wsa_family_inet6 = 23;
constexpr int kt_dns_port = 53;

/* The one platform difference of this module: c-ares reads a socket error
 * from errno here, from the WinSock last error on Windows. */
void kt_dns_ares_set_sock_error(int wsa_error)
{
#ifdef _WIN32
  // On Windows c-ares reads the WinSock last error, so the code passes through unchanged.
  WSASetLastError(wsa_error);
#else
  // Elsewhere c-ares reads errno; any code without a case here becomes EIO.
  switch (wsa_error) {
  case 10035: errno = EWOULDBLOCK; break; /* WSAEWOULDBLOCK */
  case 10036: errno = EINPROGRESS; break; /* WSAEINPROGRESS */
  case 10004: errno = EINTR; break;       /* WSAEINTR */
  case 10061: errno = ECONNREFUSED; break;
  case 10054: errno = ECONNRESET; break;
  case 10047: errno = EAFNOSUPPORT; break;
  default: errno = EIO; break;
  }
#endif
}

// AF_INET maps to 2 and AF_INET6 to 23. Any other family gives -1, which the callers report as
// WinSock error 10047.
int kt_wsa_family(int family)
{
  return family == AF_INET ? kt_wsa_family_inet : family == AF_INET6 ? kt_wsa_family_inet6 : -1;
}

/* Native socket address -> 28-byte layout (same bytes, Winsock family). */
bool kt_addr_to_wsa(const struct sockaddr *sa, ares_socklen_t len, unsigned char out[28],
                    int *outlen)
{
  // IPv4 copies 16 bytes and IPv6 copies 28. The first two bytes are then overwritten with the
  // Winsock family, low byte first: 23 gives the bytes 23, 0.
  const int family = kt_wsa_family(sa->sa_family);
  const size_t need = family == kt_wsa_family_inet ? 16 : 28;
  if (family < 0 || (size_t)len < need)
    return false;
  std::memset(out, 0, 28);
  std::memcpy(out, sa, need);
  out[0] = (unsigned char)(family & 0xff);
  out[1] = (unsigned char)(family >> 8);
  *outlen = (int)need;
  return true;
}

ares_socket_t kt_ares_socket(int family, int type, int, void *)
{
  int error = 0;
  const int wsa_family = kt_wsa_family(family);
  if (wsa_family < 0) {
    kt_dns_ares_set_sock_error(10047);
    return ARES_SOCKET_BAD;
  }
  // kt_g_dns_ops is set by kt_dns_ares_open_nolock before the channel exists, and callbacks only
  // run inside _nolock calls, so it is set here. type & 0xf keeps only the low four bits, so
  // higher flag bits never reach the caller.
  const int s = kt_g_dns_ops->open(wsa_family, type & 0xf, &error);
  if (s < 0) {
    kt_dns_ares_set_sock_error(error);
    return ARES_SOCKET_BAD;
  }
  return (ares_socket_t)s;
}

int kt_ares_close(ares_socket_t s, void *)
{
  int error = 0;
  const int r = kt_g_dns_ops->close((int)s, &error);
  if (r < 0)
    kt_dns_ares_set_sock_error(error);
  return r;
}

int kt_ares_connect(ares_socket_t s, const struct sockaddr *sa, ares_socklen_t len, void *)
{
  unsigned char addr[28];
  int addrlen = 0;
  if (!kt_addr_to_wsa(sa, len, addr, &addrlen)) {
    kt_dns_ares_set_sock_error(10047);
    return -1;
  }
  int error = 0;
  const int r = kt_g_dns_ops->connect((int)s, addr, addrlen, &error);
  if (r < 0)
    kt_dns_ares_set_sock_error(error);
  return r;
}

ares_ssize_t kt_ares_recvfrom(ares_socket_t s, void *buf, size_t len, int, struct sockaddr *from,
                              ares_socklen_t *fromlen, void *)
{
  unsigned char addr[28] = {};
  int addrlen = (int)sizeof addr;
  int error = 0;
  // The source address is requested only when c-ares asked for one.
  const long n = kt_g_dns_ops->recvfrom((int)s, buf, len, from != nullptr ? addr : nullptr,
                                        &addrlen, &error);
  if (n < 0) {
    kt_dns_ares_set_sock_error(error);
    return -1;
  }
  if (from != nullptr && fromlen != nullptr) {
    /* Back to the native layout: same bytes, native family. */
    const int family = addr[0] | (addr[1] << 8);
    const size_t size = family == kt_wsa_family_inet ? sizeof(struct sockaddr_in)
                                                     : sizeof(struct sockaddr_in6);
    struct sockaddr_storage native;
    std::memset(&native, 0, sizeof native);
    std::memcpy(&native, addr, size);
    native.ss_family = (decltype(native.ss_family))(family == kt_wsa_family_inet ? AF_INET : AF_INET6);
    // At most *fromlen bytes are copied, but the full address size is reported.
    std::memcpy(from, &native, (size_t)*fromlen < size ? (size_t)*fromlen : size);
    *fromlen = (ares_socklen_t)size;
  }
  return (ares_ssize_t)n;
}

// The caller's send takes a single buffer, so all vectors are first gathered into one contiguous
// copy.
ares_ssize_t kt_ares_sendv(ares_socket_t s, const struct iovec *vec, int count, void *)
{
  size_t total = 0;
  for (int i = 0; i < count; i++)
    total += vec[i].iov_len;
  std::vector<unsigned char> buf;
  buf.reserve(total);
  for (int i = 0; i < count; i++) {
    const auto *p = static_cast<const unsigned char *>(vec[i].iov_base);
    buf.insert(buf.end(), p, p + vec[i].iov_len);
  }
  int error = 0;
  const long n = kt_g_dns_ops->send((int)s, buf.data(), buf.size(), &error);
  if (n < 0) {
    kt_dns_ares_set_sock_error(error);
    return -1;
  }
  return (ares_ssize_t)n;
}

// The initializer is positional, so the order must match ares_socket_functions: socket, close,
// connect, recvfrom, sendv.
const struct ares_socket_functions kt_g_ares_socket_functions = {
    kt_ares_socket, kt_ares_close, kt_ares_connect, kt_ares_recvfrom, kt_ares_sendv};

// c-ares reports each change of a socket's read and write interest here. It is forwarded only when
// a watch function was given.
void kt_ares_sock_state(void *, ares_socket_t s, int readable, int writable)
{
  if (kt_g_dns_watch != nullptr)
    kt_g_dns_watch((int)s, readable, writable);
}

struct KtAresQuery {
  KtDnsAresAnswerFunc done;
  void *arg;
};

// Success with a buffer counts as answered. A bad name, out of memory or a bad query means the
// query never went out. Everything else is failed, including ARES_EDESTRUCTION from a destroyed
// channel. The KtAresQuery allocated by kt_dns_ares_query_nolock is deleted once done returns.
void kt_ares_answer(void *arg, int status, int, unsigned char *abuf, int alen)
{
  auto *q = static_cast<KtAresQuery *>(arg);
  int outcome = KT_DNS_ARES_FAILED;
  if (status == ARES_SUCCESS && abuf != nullptr)
    outcome = KT_DNS_ARES_ANSWERED;
  else if (status == ARES_EBADNAME || status == ARES_ENOMEM || status == ARES_EBADQUERY)
    outcome = KT_DNS_ARES_UNSENT;
  q->done(q->arg, outcome, outcome == KT_DNS_ARES_ANSWERED ? abuf : nullptr,
          outcome == KT_DNS_ARES_ANSWERED ? alen : 0);
  delete q;
}

void kt_ares_library_init()
{
  // ares_library_init runs once per process, even when several calls open channels.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

} // namespace

extern "C" int kt_dns_ares_is_numeric(const char *text)
{
  unsigned char buf[16];
  if (text == nullptr)
    return 0;
  // buf has 16 bytes so it can hold an IPv6 result; only the 0 or 1 result matters.
  return ares_inet_pton(AF_INET, text, buf) == 1 || ares_inet_pton(AF_INET6, text, buf) == 1;
}

extern "C" int kt_dns_ares_open_nolock(const KtDnsAresSocketOps *ops, KtDnsAresWatchFunc watch,
                                       int timeout_ms, int tries, const char *const *servers,
                                       int nservers)
{
  kt_ares_library_init();
  if (kt_g_dns_channel != nullptr) {
    ares_destroy(kt_g_dns_channel); /* pending queries end with ARES_EDESTRUCTION */
    kt_g_dns_channel = nullptr;
  }
  // These are stored before ares_init_options, because the socket and sock_state callbacks read
  // these globals.
  kt_g_dns_ops = ops;
  kt_g_dns_watch = watch;

  /* Every option the system's settings could supply is given here, so that
   * neither resolv.conf nor the environment changes anything. */
  struct ares_options options;
  std::memset(&options, 0, sizeof options);
  struct in_addr loopback;
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // The lookup order "b" means DNS only, never the hosts file.
  char lookups[] = "b";
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = timeout_ms;
  options.tries = tries;
  options.ndots = 1;
  options.udp_port = kt_dns_port;
  options.tcp_port = kt_dns_port;
  // Loopback is the default server. The list built below replaces it when at least one server
  // parses.
  options.servers = &loopback;
  options.nservers = 1;
  options.domains = nullptr;
  options.ndomains = 0;
  options.lookups = lookups;
  options.sock_state_cb = kt_ares_sock_state;
  options.sock_state_cb_data = nullptr;
  options.sortlist = nullptr;
  options.nsort = 0;
  const int optmask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                      ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT | ARES_OPT_SERVERS |
                      ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB |
                      ARES_OPT_SORTLIST | ARES_OPT_NOROTATE;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, optmask) != ARES_SUCCESS)
    return -1;
  ares_set_socket_functions(channel, &kt_g_ares_socket_functions, nullptr);

  // The vector has at least one node, so data() is valid when nservers is 0. Parsing stops at the
  // first non-numeric entry and keeps the nodes before it.
  std::vector<struct ares_addr_port_node> nodes((size_t)(nservers > 0 ? nservers : 1));
  int n = 0;
  for (int i = 0; i < nservers; i++) {
    struct ares_addr_port_node *node = &nodes[(size_t)n];
    std::memset(node, 0, sizeof *node);
    if (ares_inet_pton(AF_INET, servers[i], &node->addr.addr4) == 1)
      node->family = AF_INET;
    else if (ares_inet_pton(AF_INET6, servers[i], &node->addr.addr6) == 1)
      node->family = AF_INET6;
    else
      break;
    node->udp_port = kt_dns_port;
    node->tcp_port = kt_dns_port;
    // Links the previous node to this one; the last node's next stays null from the memset.
    if (n > 0)
      nodes[(size_t)n - 1].next = node;
    n++;
  }
  if (n > 0 && ares_set_servers_ports(channel, nodes.data()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return -1;
  }
  // The channel is published only after full setup, so a failed open leaves no channel, since the
  // old one was already destroyed.
  kt_g_dns_channel = channel;
  return 0;
}

extern "C" int kt_dns_ares_is_open_nolock(void) { return kt_g_dns_channel != nullptr; }

extern "C" void kt_dns_ares_query_nolock(const char *name, int qtype, KtDnsAresAnswerFunc done,
                                         void *arg)
{
  // With no channel, done runs at once with UNSENT before this returns.
  if (kt_g_dns_channel == nullptr) {
    done(arg, KT_DNS_ARES_UNSENT, nullptr, 0);
    return;
  }
  // Class 1 is IN. The KtAresQuery is freed in kt_ares_answer.
  ares_query(kt_g_dns_channel, name, 1 /* IN */, qtype, kt_ares_answer, new KtAresQuery{done, arg});
}

extern "C" void kt_dns_ares_process_nolock(int read_s, int write_s)
{
  if (kt_g_dns_channel == nullptr)
    return;
  // A negative descriptor becomes ARES_SOCKET_BAD, so that side processes nothing; expired
  // time-outs are still handled.
  ares_process_fd(kt_g_dns_channel, read_s < 0 ? ARES_SOCKET_BAD : (ares_socket_t)read_s,
                  write_s < 0 ? ARES_SOCKET_BAD : (ares_socket_t)write_s);
}

extern "C" int kt_dns_ares_timeout_ms_nolock(void)
{
  if (kt_g_dns_channel == nullptr)
    return -1;
  struct timeval tv;
  // A null max asks for the next deadline alone; a null result means no query is waiting.
  const struct timeval *next = ares_timeout(kt_g_dns_channel, nullptr, &tv);
  if (next == nullptr)
    return -1;
  /* Rounded up, so the timer never fires just before the deadline. */
  const long long ms = (long long)next->tv_sec * 1000 + (next->tv_usec + 999) / 1000;
  // Clamped so a very distant deadline still fits in an int.
  return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}
