/* kt-dns-answer: see kt-dns-answer.h. */
#include "common/win32/kt-dns-answer.h"

#include <cstdio>

namespace {

// Parses a raw DNS message without relying on its counts. kt_dns_name_read decodes one name and
// follows compression pointers only backwards; kt_dns_answer_walk uses it to skip the questions
// and then step through the resource records, collecting address data, the smallest TTL and
// optionally the zone owner. Every offset is compared with length before the bytes behind it are
// read. The 12-byte header holds the question, answer and authority counts at offsets 4, 6 and 8.
constexpr std::size_t kt_dns_header_size = 12;
constexpr std::size_t kt_dns_max_name = 255; /* wire bytes of a name */

// Big-endian read: the bytes 0x01 0xbb give 443.
std::uint16_t kt_dns_get16(const std::uint8_t *p) { return (std::uint16_t)((p[0] << 8) | p[1]); }

std::uint32_t kt_dns_get32(const std::uint8_t *p)
{
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) |
         (std::uint32_t)p[3];
}

// Labels are joined with dots. A dot or backslash inside a label gets a backslash, and a byte at
// or below space or at 0x7f and above becomes a three-digit decimal escape (0x20 is written as
// \032), so the text stays unambiguous.
void kt_dns_label_append(std::string *text, const std::uint8_t *label, std::size_t n)
{
  if (!text->empty())
    text->push_back('.');
  for (std::size_t i = 0; i < n; i++) {
    const std::uint8_t c = label[i];
    if (c == '.' || c == '\\') {
      text->push_back('\\');
      text->push_back((char)c);
    } else if (c <= 0x20 || c >= 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03u", (unsigned)c);
      text->append(esc);
    } else {
      text->push_back((char)c);
    }
  }
}

} // namespace

bool kt_dns_name_read(const std::uint8_t *packet, std::size_t length, std::size_t *offset,
                      std::string *text)
{
  std::size_t pos = *offset;
  std::size_t end = 0;      /* where the name ends in place, once known */
  std::size_t wire = 0;     /* wire bytes of the name so far */
  // floor starts at the name's own offset and drops to each pointer's target, so every jump goes
  // strictly backwards; KT_DNS_MAX_JUMPS is a second bound on the walk.
  std::size_t floor = pos;  /* a pointer must point before this */
  int jumps = 0;
  std::string out;
  for (;;) {
    if (pos >= length)
      return false;
    const std::uint8_t n = packet[pos];
    // When the top two bits are set, the byte starts a 14-bit pointer: 0xc0 0x0c jumps to offset
    // 12. The end of the name in place is fixed at the first pointer (pos + 2), because the labels
    // that follow lie elsewhere in the packet.
    if ((n & 0xc0) == 0xc0) {
      if (pos + 2 > length || ++jumps > KT_DNS_MAX_JUMPS)
        return false;
      const std::size_t target = (std::size_t)(kt_dns_get16(packet + pos) & 0x3fff);
      if (target >= floor)
        return false; /* forward or self pointers could loop */
      if (end == 0)
        end = pos + 2;
      pos = floor = target;
      continue;
    }
    if ((n & 0xc0) != 0)
      return false; /* extended label types are not used in answers */
    // Each label adds its length byte plus its bytes, and the final zero adds 1. The sum crosses
    // jumps and is checked against the 255-byte limit.
    wire += (std::size_t)n + 1;
    if (wire > kt_dns_max_name)
      return false;
    if (n == 0) {
      if (end == 0)
        end = pos + 1;
      break;
    }
    if (pos + 1 + n > length)
      return false;
    if (text != nullptr)
      kt_dns_label_append(&out, packet + pos + 1, n);
    pos += 1 + (std::size_t)n;
  }
  if (text != nullptr)
    *text = out.empty() ? std::string(".") : out;
  *offset = end;
  return true;
}

bool kt_dns_answer_walk(const std::uint8_t *packet, std::size_t length, int qtype, bool want_zone,
                        KtDnsAnswer *out)
{
  if (packet == nullptr || length < kt_dns_header_size)
    return false;
  // With want_zone the authority count is added, so the loop continues past the answers into the
  // authority section.
  const unsigned questions = kt_dns_get16(packet + 4);
  unsigned records = kt_dns_get16(packet + 6);
  if (want_zone)
    records += kt_dns_get16(packet + 8);

  std::size_t pos = kt_dns_header_size;
  for (unsigned i = 0; i < questions; i++) {
    // Each question is a name followed by 4 bytes of type and class.
    if (!kt_dns_name_read(packet, length, &pos, nullptr) || pos + 4 > length)
      return false;
    pos += 4;
  }

  KtDnsAnswer answer;
  // Only A (1, 4 bytes) and AAAA (28, 16 bytes) have an address size. Any other qtype leaves 0 and
  // collects nothing.
  const std::size_t addr_size = qtype == 1 ? 4 : qtype == 28 ? 16 : 0;
  for (unsigned i = 0; i < records; i++) {
    std::string owner;
    if (!kt_dns_name_read(packet, length, &pos, want_zone ? &owner : nullptr) ||
        pos + 10 > length) {
      answer.complete = false;
      break;
    }
    // The fixed part after the owner holds the type at 0, the class at 2, the TTL at 4 and the
    // data length at 8, 10 bytes in all.
    const int type = kt_dns_get16(packet + pos);
    std::uint32_t ttl = kt_dns_get32(packet + pos + 4);
    const std::size_t rdlength = kt_dns_get16(packet + pos + 8);
    pos += 10;
    // Written as rdlength > length - pos so it cannot overflow; pos <= length holds here.
    if (rdlength > length - pos) {
      answer.complete = false;
      break;
    }
    if (ttl > 0x7fffffffu)
      ttl = 0;
    if (ttl < answer.ttl)
      answer.ttl = ttl;
    if (addr_size != 0 && type == qtype) {
      if (rdlength == addr_size) {
        // An A record fills only the first 4 bytes; the rest stay zero.
        std::array<std::uint8_t, 16> data{};
        for (std::size_t k = 0; k < addr_size; k++)
          data[k] = packet[pos + k];
        answer.addrs.push_back(data);
      }
    } else if (want_zone && (type == 6 || type == 2)) {
      // Type 6 is SOA and 2 is NS; the first one ends the walk, so its data is not skipped.
      answer.has_zone = true;
      answer.zone = owner;
      break;
    }
    pos += rdlength;
  }
  *out = std::move(answer);
  return true;
}
