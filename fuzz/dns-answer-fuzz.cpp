// Fuzzes the DNS answer walker: the first byte picks the asked type and
// whether a zone name is wanted, the rest is the answer as a server sent it.
// Checks that what comes back is consistent with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/win32/kt-dns-answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  static const int qtypes[] = {1, 28, 6, 5};
  const int qtype = qtypes[data[0] & 3];
  const bool want_zone = (data[0] & 4) != 0;
  // An exact-size copy, so any read past the end is caught.
  std::vector<std::uint8_t> packet(data + 1, data + size);
  packet.shrink_to_fit();

  KtDnsAnswer answer;
  if (kt_dns_answer_walk(packet.data(), packet.size(), qtype, want_zone, &answer)) {
    if (qtype != 1 && qtype != 28 && !answer.addrs.empty())
      std::abort();
    if (answer.addrs.size() > packet.size() / 10)
      std::abort(); // every collected address needs a record of its own
    if (answer.has_zone && (!want_zone || answer.zone.empty()))
      std::abort();
  }
  // Names anywhere in the packet.
  for (std::size_t offset = 0; offset < packet.size() && offset < 64; offset++) {
    std::size_t pos = offset;
    std::string text;
    if (kt_dns_name_read(packet.data(), packet.size(), &pos, &text) &&
        (pos <= offset || pos > packet.size()))
      std::abort();
  }
  return 0;
}
