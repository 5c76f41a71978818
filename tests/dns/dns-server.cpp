// The scripted DNS server: see dns-server.h.
#include "dns-server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string lower(std::string s)
{
  for (char &c : s)
    c = (char)std::tolower((unsigned char)c);
  return s;
}

[[noreturn]] void die(const char *what)
{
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
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::recv(fd, buf + got, len - got, 0);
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
  return u16(0xc000 | (offset & 0x3fff));
}

KtDnsPacketBuilder &KtDnsPacketBuilder::header(unsigned id, unsigned flags, unsigned qd,
                                               unsigned an, unsigned ns, unsigned ar)
{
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
  udp_fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tcp_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (udp_fd_ < 0 || tcp_fd_ < 0 || ::bind(udp_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
      ::bind(tcp_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(tcp_fd_, 16) != 0)
    die("KtTestDnsServer bind");
  if (::pipe(wake_fd_) != 0)
    die("pipe");
  thread_ = std::thread([this] { run(); });
}

KtTestDnsServer::~KtTestDnsServer()
{
  const char stop = 1;
  (void)!::write(wake_fd_[1], &stop, 1);
  thread_.join();
  for (std::thread &t : tcp_threads_)
    t.join();
  ::close(udp_fd_);
  ::close(tcp_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void KtTestDnsServer::set(const std::string &name, unsigned qtype, KtDnsTestRule rule)
{
  std::lock_guard<std::mutex> lock(mutex_);
  rules_[{lower(name), qtype}] = std::move(rule);
}

int KtTestDnsServer::queries(const std::string &name, unsigned qtype) const
{
  std::lock_guard<std::mutex> lock(mutex_);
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
  return std::vector<std::uint8_t>(query.begin() + 12, query.begin() + (long)end);
}

std::vector<std::uint8_t> KtTestDnsServer::respond(const std::vector<std::uint8_t> &query, bool tcp)
{
  std::string name;
  unsigned qtype = 0;
  std::size_t end = 0;
  if (!parse_question(query, &name, &qtype, &end))
    return {};
  KtDnsTestRule rule = KtDnsTestRule::error(3);
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (out.size() >= 2) {
      out[0] = query[0];
      out[1] = query[1];
    }
    return out;
  }
  const bool truncated = rule.truncate_udp && !tcp;
  // QR, opcode 0, RD copied, RA, rcode.
  const unsigned flags = 0x8000 | (query[2] & 0x01) << 8 | 0x80 | (truncated ? 0x0200 : 0) |
                         (rule.rcode & 0xf);
  const std::size_t an = truncated ? 0 : rule.answers.size();
  const std::size_t ns = truncated ? 0 : rule.authority.size();
  KtDnsPacketBuilder b;
  b.header(id, flags, 1, (unsigned)an, (unsigned)ns, 0);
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
    pollfd fds[3] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0)
      continue;
    if (fds[2].revents != 0)
      return;
    if (fds[0].revents & POLLIN) {
      std::vector<std::uint8_t> buf(65536);
      sockaddr_storage from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromlen);
      if (n >= 12) {
        buf.resize((std::size_t)n);
        const std::vector<std::uint8_t> out = respond(buf, false);
        if (!out.empty())
          ::sendto(udp_fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from),
                   fromlen);
      }
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        tcp_threads_.emplace_back([this, fd] { serve_tcp(fd); });
    }
  }
}

void KtTestDnsServer::serve_tcp(int fd)
{
  // Ends when the client closes, or after two quiet seconds.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    std::uint8_t lenbuf[2];
    if (!read_full(fd, lenbuf, 2))
      break;
    std::vector<std::uint8_t> query((std::size_t)((lenbuf[0] << 8) | lenbuf[1]));
    if (query.size() < 12 || !read_full(fd, query.data(), query.size()))
      break;
    const std::vector<std::uint8_t> out = respond(query, true);
    if (out.empty())
      continue;
    std::vector<std::uint8_t> framed{(std::uint8_t)(out.size() >> 8),
                                     (std::uint8_t)(out.size() & 0xff)};
    framed.insert(framed.end(), out.begin(), out.end());
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != (ssize_t)framed.size())
      break;
  }
  ::close(fd);
}
