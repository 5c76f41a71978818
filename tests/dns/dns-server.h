// A scripted DNS server for tests, on a loopback address, UDP and TCP.
//
// Each (name, type) has a rule saying how to answer: records (answer and
// authority sections), an error code, silence, a truncated UDP answer
// (the full one then comes over TCP), or raw bytes built by the test.  The
// response copies the query's id and question, so the client accepts it.
// Queries are counted per (name, type) and per transport.  Names match
// ignoring ASCII case; a name without a rule gets NXDOMAIN.  The server runs
// its own thread from construction to destruction; every method is
// thread-safe.  Test code: the system's sockets (POSIX or Winsock), no
// library headers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Builds DNS messages byte by byte (network order).
class KtDnsPacketBuilder {
public:
  KtDnsPacketBuilder &u8(unsigned v);
  KtDnsPacketBuilder &u16(unsigned v);
  KtDnsPacketBuilder &u32(std::uint32_t v);
  KtDnsPacketBuilder &bytes(const std::vector<std::uint8_t> &b);
  // Uncompressed name: labels then the root ("" or "." is the root alone).
  KtDnsPacketBuilder &name(const std::string &dotted);
  // A compression pointer to offset.
  KtDnsPacketBuilder &pointer(unsigned offset);
  // Header: id, flags, then the four counts.
  KtDnsPacketBuilder &header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns,
                             unsigned ar);
  KtDnsPacketBuilder &question(const std::string &qname, unsigned qtype, unsigned qclass = 1);
  // A record with owner name, type, class IN, ttl and data.
  KtDnsPacketBuilder &record(const std::string &owner, unsigned type, std::uint32_t ttl,
                             const std::vector<std::uint8_t> &rdata);
  std::size_t size() const { return data_.size(); }
  const std::vector<std::uint8_t> &data() const { return data_; }

  static std::vector<std::uint8_t> encode_name(const std::string &dotted);
  static std::vector<std::uint8_t> ipv4(const char *text);
  static std::vector<std::uint8_t> ipv6(const char *text);
  // SOA data: mname, rname, serial, refresh, retry, expire, minimum.
  static std::vector<std::uint8_t> soa_data(const std::string &mname, std::uint32_t minimum);

private:
  std::vector<std::uint8_t> data_;
};

struct KtDnsTestRecord {
  std::string owner;
  unsigned type = 1;
  std::uint32_t ttl = 300;
  std::vector<std::uint8_t> rdata;

  static KtDnsTestRecord a(const std::string &owner, const char *addr, std::uint32_t ttl = 300);
  static KtDnsTestRecord aaaa(const std::string &owner, const char *addr, std::uint32_t ttl = 300);
  static KtDnsTestRecord cname(const std::string &owner, const std::string &target,
                               std::uint32_t ttl = 300);
  static KtDnsTestRecord soa(const std::string &owner, std::uint32_t ttl = 300);
  static KtDnsTestRecord ns(const std::string &owner, const std::string &target,
                            std::uint32_t ttl = 300);
};

struct KtDnsTestRule {
  enum Kind { kAnswer, kSilence, kRaw };
  Kind kind = kAnswer;
  unsigned rcode = 0; // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN
  std::vector<KtDnsTestRecord> answers;
  std::vector<KtDnsTestRecord> authority;
  bool truncate_udp = false; // UDP gets TC and no records; TCP the full answer
  // kRaw: the whole response, given the query (its id is patched in).
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t> &query)> raw;

  static KtDnsTestRule answer(std::vector<KtDnsTestRecord> answers,
                              std::vector<KtDnsTestRecord> authority = {});
  static KtDnsTestRule error(unsigned rcode);
  static KtDnsTestRule silence();
  static KtDnsTestRule raw_response(
      std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t> &)> build);
};

class KtTestDnsServer {
public:
  // Binds UDP and TCP on address:port (numeric IPv4 or IPv6); aborts the
  // test program when it cannot.
  explicit KtTestDnsServer(const char *address = "127.0.0.1", unsigned port = 53);
  ~KtTestDnsServer();
  KtTestDnsServer(const KtTestDnsServer &) = delete;
  KtTestDnsServer &operator=(const KtTestDnsServer &) = delete;

  void set(const std::string &name, unsigned qtype, KtDnsTestRule rule);
  // Queries seen for (name, type), over UDP and TCP together.
  int queries(const std::string &name, unsigned qtype) const;
  int udp_queries() const;
  int tcp_queries() const;

  // The question section of a query (after the header), for raw builders.
  static std::vector<std::uint8_t> question_of(const std::vector<std::uint8_t> &query);

private:
  void run();
  void serve_tcp(int fd);
  // Empty when the server stays silent.
  std::vector<std::uint8_t> respond(const std::vector<std::uint8_t> &query, bool tcp);

  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> tcp_threads_;
  mutable std::mutex mutex_; // guards rules_, counts_, udp_, tcp_
  std::map<std::pair<std::string, unsigned>, KtDnsTestRule> rules_;
  std::map<std::pair<std::string, unsigned>, int> counts_;
  int udp_ = 0;
  int tcp_ = 0;
};
