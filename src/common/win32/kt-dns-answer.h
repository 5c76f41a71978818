/* kt-dns-answer: the walker of raw DNS answers.
 *
 * Answers come from the network and are untrusted: every count, length and
 * compression pointer is checked against the packet, a pointer must point
 * strictly before the name that uses it and a name follows at most
 * KT_DNS_MAX_JUMPS pointers, so every walk ends.  Pure functions on byte
 * buffers (no sockets, no GLib), safe on any thread. */
#ifndef KT_COMMON_WIN32_KT_DNS_ANSWER_H
#define KT_COMMON_WIN32_KT_DNS_ANSWER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define KT_DNS_MAX_JUMPS 64

struct KtDnsAnswer {
  /* Data of the records of the asked type (A: 4 bytes, AAAA: 16), in answer
   * order; records of that type with another data length are skipped. */
  std::vector<std::array<std::uint8_t, 16>> addrs;
  /* The smallest TTL of every record walked (CNAMEs, and the SOA or NS that
   * named the zone, included); TTLs above 2^31-1 count as 0.  UINT32_MAX
   * when no record was walked. */
  std::uint32_t ttl = UINT32_MAX;
  /* want_zone: the owner name of the first SOA or NS record, as text
   * without the final dot ("." for the root). */
  bool has_zone = false;
  std::string zone;
  /* False when the walk stopped at a malformed record (what came before it
   * is kept). */
  bool complete = true;
};

/* Skips the questions, then walks the answer records, and the authority
 * records too when want_zone, collecting the data of records whose type is
 * qtype (1 or 28; other types collect nothing); with want_zone the walk ends
 * at the first SOA or NS record.  Returns false, *out untouched, when the
 * header or the questions are malformed. */
bool kt_dns_answer_walk(const std::uint8_t *packet, std::size_t length, int qtype, bool want_zone,
                        KtDnsAnswer *out);

/* Reads the (possibly compressed) name at *offset into text (may be null) and
 * moves *offset past it.  False when the name is malformed. */
bool kt_dns_name_read(const std::uint8_t *packet, std::size_t length, std::size_t *offset,
                      std::string *text);

#endif /* KT_COMMON_WIN32_KT_DNS_ANSWER_H */
