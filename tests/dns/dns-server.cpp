// The scripted DNS server: see dns-server.h.
#include "dns-server.h"

#ifdef _WIN32
// Windows: the system's Winsock, started and stopped by the server itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The platform differences, in one place.  Sockets are kept as int: a
// Winsock SOCKET fits on the 32-bit target.
#ifdef _WIN32
using ssize_t = int;
using socklen_t = int;

// Requests Winsock 2.2 and aborts if it cannot start, since no socket call could work after that.
void platform_start()
{
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    std::abort();
}
void platform_stop() { WSACleanup(); }
// The SOCKET handle is narrowed to int, as the comment above allows.
int open_socket(int family, int type) { return (int)::socket(family, type, 0); }
int close_socket(int fd) { return ::closesocket((SOCKET)fd); }
ssize_t recv_on(int fd, std::uint8_t *buf, std::size_t n)
{
  return ::recv((SOCKET)fd, reinterpret_cast<char *>(buf), (int)n, 0);
}
ssize_t send_on(int fd, const std::uint8_t *buf, std::size_t n)
{
  return ::send((SOCKET)fd, reinterpret_cast<const char *>(buf), (int)n, 0);
}
int set_option(int fd, int level, int name, const void *value, int len)
{
  return ::setsockopt((SOCKET)fd, level, name, static_cast<const char *>(value), len);
}
int accept_on(int fd) { return (int)::accept((SOCKET)fd, nullptr, nullptr); }
ssize_t recvfrom_on(int fd, std::uint8_t *buf, std::size_t n, sockaddr *from, socklen_t *len)
{
  return ::recvfrom((SOCKET)fd, reinterpret_cast<char *>(buf), (int)n, 0, from, len);
}
ssize_t sendto_on(int fd, const std::uint8_t *buf, std::size_t n, const sockaddr *to,
                  socklen_t len)
{
  return ::sendto((SOCKET)fd, reinterpret_cast<const char *>(buf), (int)n, 0, to, len);
}
void set_recv_timeout(int fd, unsigned seconds)
{
  // On Windows, SO_RCVTIMEO takes milliseconds as a DWORD. The POSIX branch below passes a
  // timeval.
  const DWORD ms = seconds * 1000;
  set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
}
#else
void platform_start() {}
void platform_stop() {}
// SOCK_CLOEXEC keeps the server's sockets out of child processes.
int open_socket(int family, int type) { return ::socket(family, type | SOCK_CLOEXEC, 0); }
int close_socket(int fd) { return ::close(fd); }
ssize_t recv_on(int fd, std::uint8_t *buf, std::size_t n) { return ::recv(fd, buf, n, 0); }
ssize_t send_on(int fd, const std::uint8_t *buf, std::size_t n)
{
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  return ::send(fd, buf, n, MSG_NOSIGNAL);
}
int set_option(int fd, int level, int name, const void *value, socklen_t len)
{
  return ::setsockopt(fd, level, name, value, len);
}
int accept_on(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
ssize_t recvfrom_on(int fd, std::uint8_t *buf, std::size_t n, sockaddr *from, socklen_t *len)
{
  return ::recvfrom(fd, buf, n, 0, from, len);
}
ssize_t sendto_on(int fd, const std::uint8_t *buf, std::size_t n, const sockaddr *to,
                  socklen_t len)
{
  return ::sendto(fd, buf, n, 0, to, len);
}
void set_recv_timeout(int fd, unsigned seconds)
{
  timeval tv{(time_t)seconds, 0};
  set_option(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif

// Waits until fds[i] is readable, for at most timeout_ms; sets ready[i].
// Returns false on error or timeout.
bool wait_readable(const int *fds, bool *ready, int count, int timeout_ms)
{
#ifdef _WIN32
  // The set is rebuilt on every call because select overwrites it, and Winsock ignores select's
  // first argument.
  fd_set set;
  FD_ZERO(&set);
  for (int i = 0; i < count; i++)
    FD_SET((SOCKET)fds[i], &set);
  // Milliseconds are split into seconds and microseconds, so 50 ms becomes 0 s and 50000 µs. A
  // negative timeout passes a null pointer and waits forever.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (::select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv) <= 0)
    return false;
  for (int i = 0; i < count; i++)
    ready[i] = FD_ISSET((SOCKET)fds[i], &set) != 0;
  return true;
#else
  // Room for three descriptors. run passes two.
  pollfd p[3];
  for (int i = 0; i < count; i++)
    p[i] = {fds[i], POLLIN, 0};
  if (::poll(p, (nfds_t)count, timeout_ms) <= 0)
    return false;
  for (int i = 0; i < count; i++)
    ready[i] = p[i].revents != 0;
  return true;
#endif
}

std::string lower(std::string s)
{
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char &c : s)
    c = (char)std::tolower((unsigned char)c);
  return s;
}

[[noreturn]] void die(const char *what)
{
  // Prints the label with the errno text, then aborts. It is used for unparsable addresses and
  // failed bind or listen.
  std::perror(what);
  std::abort();
}

// Reads the first question's name (uncompressed, as clients send it).
bool parse_question(const std::vector<std::uint8_t> &q, std::string *name, unsigned *qtype,
                    std::size_t *end)
{
  std::size_t pos = 12;
  std::string out;
  while (pos < q.size()) {
    const unsigned n = q[pos];
    if (n == 0) {
      pos++;
      // Four bytes must follow the zero byte: type and class. *end points just past the class.
      if (pos + 4 > q.size())
        return false;
      *qtype = (unsigned)((q[pos] << 8) | q[pos + 1]);
      *name = out.empty() ? "." : out;
      *end = pos + 4;
      return true;
    }
    if (n > 63 || pos + 1 + n > q.size())
      return false;
    if (!out.empty())
      out.push_back('.');
    out.append(reinterpret_cast<const char *>(&q[pos + 1]), n);
    pos += 1 + n;
  }
  return false;
}

bool read_full(int fd, std::uint8_t *buf, std::size_t len)
{
  // Loops over partial reads. It returns false on close, error or receive time-out.
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = recv_on(fd, buf + got, len - got);
    if (n <= 0)
      return false;
    got += (std::size_t)n;
  }
  return true;
}

} // namespace

// ---- KtDnsPacketBuilder ----------------------------------------------------

KtDnsPacketBuilder &KtDnsPacketBuilder::u8(unsigned v)
{
  data_.push_back((std::uint8_t)v);
  return *this;
}

KtDnsPacketBuilder &KtDnsPacketBuilder::u16(unsigned v)
{
  // Big-endian, high byte first; u32 is built from two u16 calls the same way.
  return u8((v >> 8) & 0xff).u8(v & 0xff);
}

KtDnsPacketBuilder &KtDnsPacketBuilder::u32(std::uint32_t v)
{
  return u16(v >> 16).u16(v & 0xffff);
}

KtDnsPacketBuilder &KtDnsPacketBuilder::bytes(const std::vector<std::uint8_t> &b)
{
  data_.insert(data_.end(), b.begin(), b.end());
  return *this;
}

std::vector<std::uint8_t> KtDnsPacketBuilder::encode_name(const std::string &dotted)
{
  std::vector<std::uint8_t> out;
  std::size_t start = 0;
  // Splits at dots and skips empty labels, so leading, trailing or doubled dots add nothing. For
  // example, a.bc gives 1 a 2 b c 0, and an empty string gives a lone 0.
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos)
      dot = dotted.size();
    if (dot > start) {
      out.push_back((std::uint8_t)(dot - start));
      out.insert(out.end(), dotted.begin() + (long)start, dotted.begin() + (long)dot);
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

KtDnsPacketBuilder &KtDnsPacketBuilder::name(const std::string &dotted)
{
  return bytes(encode_name(dotted));
}

KtDnsPacketBuilder &KtDnsPacketBuilder::pointer(unsigned offset)
{
  // The top two bits mark a compression pointer, and the offset is masked to 14 bits, so offset 40
  // gives 0xc028.
  return u16(0xc000 | (offset & 0x3fff));
}

KtDnsPacketBuilder &KtDnsPacketBuilder::header(unsigned id, unsigned flags, unsigned qd,
                                               unsigned an, unsigned ns, unsigned ar)
{
  // Six 16-bit fields: id, flags, then the counts of questions, answers, authority and additional
  // records.
  return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
}

KtDnsPacketBuilder &KtDnsPacketBuilder::question(const std::string &qname, unsigned qtype,
                                                 unsigned qclass)
{
  return name(qname).u16(qtype).u16(qclass);
}

KtDnsPacketBuilder &KtDnsPacketBuilder::record(const std::string &owner, unsigned type,
                                               std::uint32_t ttl,
                                               const std::vector<std::uint8_t> &rdata)
{
  // Class is fixed at 1 (IN). The data length is taken from rdata's size, then the data follows.
  return name(owner).u16(type).u16(1).u32(ttl).u16((unsigned)rdata.size()).bytes(rdata);
}

std::vector<std::uint8_t> KtDnsPacketBuilder::ipv4(const char *text)
{
  std::vector<std::uint8_t> out(4);
  if (inet_pton(AF_INET, text, out.data()) != 1)
    die(text);
  return out;
}

std::vector<std::uint8_t> KtDnsPacketBuilder::ipv6(const char *text)
{
  std::vector<std::uint8_t> out(16);
  if (inet_pton(AF_INET6, text, out.data()) != 1)
    die(text);
  return out;
}

std::vector<std::uint8_t> KtDnsPacketBuilder::soa_data(const std::string &mname,
                                                       std::uint32_t minimum)
{
  KtDnsPacketBuilder b;
  // SOA data: the primary name, hostmaster.<mname>, serial 1, three fixed timers, and minimum
  // last.
  b.name(mname).name("hostmaster." + mname).u32(1).u32(3600).u32(600).u32(86400).u32(minimum);
  return b.data();
}

// ---- Records and rules -----------------------------------------------------

KtDnsTestRecord KtDnsTestRecord::a(const std::string &owner, const char *addr, std::uint32_t ttl)
{
  return {owner, 1, ttl, KtDnsPacketBuilder::ipv4(addr)};
}

KtDnsTestRecord KtDnsTestRecord::aaaa(const std::string &owner, const char *addr,
                                      std::uint32_t ttl)
{
  return {owner, 28, ttl, KtDnsPacketBuilder::ipv6(addr)};
}

KtDnsTestRecord KtDnsTestRecord::cname(const std::string &owner, const std::string &target,
                                       std::uint32_t ttl)
{
  return {owner, 5, ttl, KtDnsPacketBuilder::encode_name(target)};
}

KtDnsTestRecord KtDnsTestRecord::soa(const std::string &owner, std::uint32_t ttl)
{
  // The SOA's minimum field equals the record's own TTL, and its primary name is ns1.<owner>.
  return {owner, 6, ttl, KtDnsPacketBuilder::soa_data("ns1." + owner, ttl)};
}

KtDnsTestRecord KtDnsTestRecord::ns(const std::string &owner, const std::string &target,
                                    std::uint32_t ttl)
{
  return {owner, 2, ttl, KtDnsPacketBuilder::encode_name(target)};
}

KtDnsTestRule KtDnsTestRule::answer(std::vector<KtDnsTestRecord> answers,
                                    std::vector<KtDnsTestRecord> authority)
{
  KtDnsTestRule r;
  r.answers = std::move(answers);
  r.authority = std::move(authority);
  return r;
}

KtDnsTestRule KtDnsTestRule::error(unsigned rcode)
{
  KtDnsTestRule r;
  r.rcode = rcode;
  return r;
}

KtDnsTestRule KtDnsTestRule::silence()
{
  KtDnsTestRule r;
  // A silent rule makes respond return nothing, so no reply is ever sent.
  r.kind = kSilence;
  return r;
}

KtDnsTestRule KtDnsTestRule::raw_response(
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t> &)> build)
{
  KtDnsTestRule r;
  r.kind = kRaw;
  r.raw = std::move(build);
  return r;
}

// ---- The server ------------------------------------------------------------

KtTestDnsServer::KtTestDnsServer(const char *address, unsigned port)
{
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  // Any colon marks an IPv6 address. Bad text aborts through die.
  if (std::strchr(address, ':') != nullptr) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons((std::uint16_t)port);
    if (inet_pton(AF_INET6, address, &sin6->sin6_addr) != 1)
      die(address);
    len = sizeof *sin6;
    family = AF_INET6;
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons((std::uint16_t)port);
    if (inet_pton(AF_INET, address, &sin->sin_addr) != 1)
      die(address);
    len = sizeof *sin;
    family = AF_INET;
  }
  // Winsock starts before the sockets are opened, and the destructor stops it only after closing
  // them.
  platform_start();
  udp_fd_ = open_socket(family, SOCK_DGRAM);
  tcp_fd_ = open_socket(family, SOCK_STREAM);
  const int on = 1;
  // SO_REUSEADDR lets a new server bind the same TCP port while an earlier connection lingers.
  set_option(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // UDP and TCP are bound to the same address and port, with a listen backlog of 16.
  if (udp_fd_ < 0 || tcp_fd_ < 0 || ::bind(udp_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      ::bind(tcp_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(tcp_fd_, 16) != 0)
    die("KtTestDnsServer bind");
  // The thread starts last, so run only sees bound sockets.
  thread_ = std::thread([this] { run(); });
}

KtTestDnsServer::~KtTestDnsServer()
{
  // run checks the flag between 50 ms waits. It is joined before the TCP threads because it is the
  // only code that adds to tcp_threads_. Each TCP thread ends on client close or a 2-second
  // silence.
  stop_ = true;
  thread_.join();
  for (std::thread &t : tcp_threads_)
    t.join();
  close_socket(udp_fd_);
  close_socket(tcp_fd_);
  platform_stop();
}

void KtTestDnsServer::set(const std::string &name, unsigned qtype, KtDnsTestRule rule)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Names are lowercased for the key, and a later rule for the same name and type replaces the
  // earlier one.
  rules_[{lower(name), qtype}] = std::move(rule);
}

int KtTestDnsServer::queries(const std::string &name, unsigned qtype) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts include queries that were silenced or had no rule.
  auto it = counts_.find({lower(name), qtype});
  return it == counts_.end() ? 0 : it->second;
}

int KtTestDnsServer::udp_queries() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return udp_;
}

int KtTestDnsServer::tcp_queries() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return tcp_;
}

std::vector<std::uint8_t> KtTestDnsServer::question_of(const std::vector<std::uint8_t> &query)
{
  std::string name;
  unsigned qtype = 0;
  std::size_t end = 0;
  if (!parse_question(query, &name, &qtype, &end))
    return {};
  // The question bytes run from the end of the header through the class, so raw builders can echo
  // them. An unparsable query yields an empty vector.
  return std::vector<std::uint8_t>(query.begin() + 12, query.begin() + (long)end);
}

std::vector<std::uint8_t> KtTestDnsServer::respond(const std::vector<std::uint8_t> &query, bool tcp)
{
  std::string name;
  unsigned qtype = 0;
  std::size_t end = 0;
  // An unparsable query gets no reply and is not counted.
  if (!parse_question(query, &name, &qtype, &end))
    return {};
  // Names without a rule get a name error, rcode 3.
  KtDnsTestRule rule = KtDnsTestRule::error(3);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The query is counted under the lock before any reply decision, so silent and raw rules are
    // counted too.
    counts_[{lower(name), qtype}]++;
    (tcp ? tcp_ : udp_)++;
    auto it = rules_.find({lower(name), qtype});
    if (it != rules_.end())
      rule = it->second;
  }
  const unsigned id = (unsigned)((query[0] << 8) | query[1]);
  if (rule.kind == KtDnsTestRule::kSilence)
    return {};
  if (rule.kind == KtDnsTestRule::kRaw) {
    std::vector<std::uint8_t> out = rule.raw(query);
    // Raw builders write their own id, which is replaced with the query's so the client matches
    // the reply.
    if (out.size() >= 2) {
      out[0] = query[0];
      out[1] = query[1];
    }
    return out;
  }
  // Truncation applies only over UDP, so the TCP retry gets the full answer.
  const bool truncated = rule.truncate_udp && !tcp;
  // QR, opcode 0, RD copied, RA, rcode.
  const unsigned flags = 0x8000 | (query[2] & 0x01) << 8 | 0x80 | (truncated ? 0x0200 : 0) |
                         (rule.rcode & 0xf);
  // A truncated reply declares zero answer and authority records and carries none.
  const std::size_t an = truncated ? 0 : rule.answers.size();
  const std::size_t ns = truncated ? 0 : rule.authority.size();
  KtDnsPacketBuilder b;
  b.header(id, flags, 1, (unsigned)an, (unsigned)ns, 0);
  // The question is echoed byte for byte, keeping the letter case the client sent.
  b.bytes(std::vector<std::uint8_t>(query.begin() + 12, query.begin() + (long)end));
  if (!truncated) {
    for (const auto &r : rule.answers)
      b.record(r.owner, r.type, r.ttl, r.rdata);
    for (const auto &r : rule.authority)
      b.record(r.owner, r.type, r.ttl, r.rdata);
  }
  return b.data();
}

void KtTestDnsServer::run()
{
  for (;;) {
    // A short wait so that the destructor's stop flag is seen promptly
    // (Winsock's select has no pipe to wake it with).
    if (stop_)
      return;
    const int fds[2] = {udp_fd_, tcp_fd_};
    bool ready[2] = {false, false};
    if (!wait_readable(fds, ready, 2, 50))
      continue;
    if (ready[0]) {
      // 65536 bytes hold any UDP datagram. The buffer is resized to the length received before
      // parsing.
      std::vector<std::uint8_t> buf(65536);
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = recvfrom_on(udp_fd_, buf.data(), buf.size(),
                                    reinterpret_cast<sockaddr *>(&from), &fromlen);
      // Datagrams shorter than the 12-byte header are dropped unanswered.
      if (n >= 12) {
        buf.resize((std::size_t)n);
        const std::vector<std::uint8_t> out = respond(buf, false);
        if (!out.empty())
          sendto_on(udp_fd_, out.data(), out.size(), reinterpret_cast<sockaddr *>(&from),
                    fromlen);
      }
    }
    if (ready[1]) {
      // Each connection is served on its own thread, so one slow TCP client does not hold up UDP.
      const int fd = accept_on(tcp_fd_);
      if (fd >= 0)
        tcp_threads_.emplace_back([this, fd] { serve_tcp(fd); });
    }
  }
}

void KtTestDnsServer::serve_tcp(int fd)
{
  // Ends when the client closes, or after two quiet seconds.
  set_recv_timeout(fd, 2);
  for (;;) {
    std::uint8_t lenbuf[2];
    if (!read_full(fd, lenbuf, 2))
      break;
    // Each query is preceded by a 2-byte big-endian length. A length below 12 ends the connection.
    std::vector<std::uint8_t> query((std::size_t)((lenbuf[0] << 8) | lenbuf[1]));
    if (query.size() < 12 || !read_full(fd, query.data(), query.size()))
      break;
    const std::vector<std::uint8_t> out = respond(query, true);
    // A silent rule sends nothing over TCP either, but the connection stays open for the next
    // query.
    if (out.empty())
      continue;
    // The reply is framed with the same 2-byte length prefix.
    std::vector<std::uint8_t> framed{(std::uint8_t)(out.size() >> 8),
                                     (std::uint8_t)(out.size() & 0xff)};
    framed.insert(framed.end(), out.begin(), out.end());
    // A short send ends the connection.
    if (send_on(fd, framed.data(), framed.size()) != (ssize_t)framed.size())
      break;
  }
  close_socket(fd);
}
