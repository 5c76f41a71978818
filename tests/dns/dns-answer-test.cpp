// The answer walker on hand-built packets: sections, TTLs, zone names and
// every kind of malformed input it must refuse without reading past the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/win32/kt-dns-answer.h"
#include "dns-server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Header (1 question, an answers, ns authority) and the question for name/qtype.
KtDnsPacketBuilder Response(unsigned an, unsigned ns, const std::string &qname = "www.example.com",
                            unsigned qtype = 1)
{
  // The header carries ID 0x1234, flags 0x8180, one question, and no additional records. The
  // caller must then append exactly an answer and ns authority records, or the walker finds
  // records missing.
  KtDnsPacketBuilder b;
  b.header(0x1234, 0x8180, 1, an, ns, 0).question(qname, qtype);
  return b;
}

bool Walk(const Bytes &packet, int qtype, bool want_zone, KtDnsAnswer *out)
{
  // A copy of exactly the packet's size, so AddressSanitizer sees any
  // read past its end.
  std::vector<std::uint8_t> exact(packet);
  exact.shrink_to_fit();
  return kt_dns_answer_walk(exact.data(), exact.size(), qtype, want_zone, out);
}

// The TTL is the minimum over every record walked, not only the asked type: the CNAME's 50 and the
// AAAA record's 40 give 40.
TEST(DnsAnswerWalk, CollectsAskedTypeInOrderWithSmallestTtlOfAllRecords)
{
  auto b = Response(4, 0);
  b.record("www.example.com", 5, 50, KtDnsPacketBuilder::encode_name("edge.example.net"))
      .record("edge.example.net", 1, 300, KtDnsPacketBuilder::ipv4("192.0.2.1"))
      .record("edge.example.net", 28, 40, KtDnsPacketBuilder::ipv6("2001:db8::1"))
      .record("edge.example.net", 1, 200, KtDnsPacketBuilder::ipv4("192.0.2.2"));
  KtDnsAnswer a;
  // Each address entry has room for an IPv6 address, so IPv4 results are compared on their first
  // four bytes.
  ASSERT_TRUE(Walk(b.data(), 1, false, &a));
  ASSERT_EQ(a.addrs.size(), 2u);
  EXPECT_EQ(Bytes(a.addrs[0].begin(), a.addrs[0].begin() + 4), KtDnsPacketBuilder::ipv4("192.0.2.1"));
  EXPECT_EQ(Bytes(a.addrs[1].begin(), a.addrs[1].begin() + 4), KtDnsPacketBuilder::ipv4("192.0.2.2"));
  EXPECT_EQ(a.ttl, 40u); // the AAAA record is walked too
  EXPECT_TRUE(a.complete);

  KtDnsAnswer six;
  ASSERT_TRUE(Walk(b.data(), 28, false, &six));
  ASSERT_EQ(six.addrs.size(), 1u);
  EXPECT_EQ(Bytes(six.addrs[0].begin(), six.addrs[0].end()), KtDnsPacketBuilder::ipv6("2001:db8::1"));
}

TEST(DnsAnswerWalk, ZoneNameFromFirstSoaOrNsIncludingAuthority)
{
  // Authority records are walked only when a zone name is wanted.
  auto b = Response(1, 2);
  b.record("www.example.com", 1, 300, KtDnsPacketBuilder::ipv4("192.0.2.1"))
      .record("Example.COM", 2, 30, KtDnsPacketBuilder::encode_name("ns1.example.com"))
      .record("other.org", 6, 10, KtDnsPacketBuilder::soa_data("ns.other.org", 10));
  KtDnsAnswer zone;
  // The zone keeps the owner's case as written. The walk stops at the first NS or SOA record, so
  // the TTL is min(300, 30) = 30, while the walk without a zone sees only the answer's 300.
  ASSERT_TRUE(Walk(b.data(), 1, true, &zone));
  EXPECT_TRUE(zone.has_zone);
  EXPECT_EQ(zone.zone, "Example.COM");
  EXPECT_EQ(zone.ttl, 30u); // the walk stopped at the NS record
  KtDnsAnswer plain;
  ASSERT_TRUE(Walk(b.data(), 1, false, &plain));
  EXPECT_FALSE(plain.has_zone);
  EXPECT_EQ(plain.ttl, 300u);
}

TEST(DnsAnswerWalk, CompressedNamesAndEscapedText)
{
  KtDnsPacketBuilder b;
  b.header(1, 0x8180, 1, 2, 0, 0).question("example.com", 6); // name at offset 12
  // Owner "a.b" + pointer to the question's name; then a pointer-only owner.
  b.u8(3).u8('a').u8('.').u8('b').pointer(12).u16(6).u16(1).u32(60).u16(0);
  KtDnsAnswer a;
  // A dot inside a label is escaped with a backslash, which keeps "a\.b" apart from the two labels
  // "a" and "b".
  ASSERT_TRUE(Walk(b.data(), 6, true, &a));
  EXPECT_EQ(a.zone, "a\\.b.example.com");

  KtDnsPacketBuilder root;
  // The root name yields "." as the zone.
  root.header(1, 0x8180, 1, 1, 0, 0).question(".", 6).name(".").u16(6).u16(1).u32(5).u16(0);
  ASSERT_TRUE(Walk(root.data(), 6, true, &a));
  EXPECT_EQ(a.zone, ".");
}

TEST(DnsAnswerWalk, TtlWithHighBitCountsAsZero)
{
  auto b = Response(1, 0);
  // A TTL with its top bit set, 0x80000000, is read as 0 rather than as a large value.
  b.record("www.example.com", 1, 0x80000000u, KtDnsPacketBuilder::ipv4("192.0.2.1"));
  KtDnsAnswer a;
  ASSERT_TRUE(Walk(b.data(), 1, false, &a));
  EXPECT_EQ(a.ttl, 0u);
}

TEST(DnsAnswerWalk, MalformedHeaderOrQuestionIsRefused)
{
  // The cases are: an empty packet; 11 bytes, one short of the 12-byte header; a question
  // announced but absent; a question without its class; and a question name that is a pointer to
  // its own offset 12.
  const std::vector<Bytes> cases = {
      {},
      Bytes(11, 0),
      KtDnsPacketBuilder().header(1, 0x8180, 1, 0, 0, 0).data(),              // no question
      KtDnsPacketBuilder().header(1, 0x8180, 1, 0, 0, 0).name("a.b").u16(1).data(), // short
      KtDnsPacketBuilder().header(1, 0x8180, 1, 0, 0, 0).pointer(12).u16(1).u16(1).data(),
  };
  for (size_t i = 0; i < cases.size(); i++) {
    KtDnsAnswer a;
    EXPECT_FALSE(Walk(cases[i], 1, true, &a)) << "case " << i;
  }
}

// Each case follows one good A record under an announced count of 3. The walk still succeeds,
// keeps that address and its TTL of 100, and marks the answer incomplete.
TEST(DnsAnswerWalk, MalformedRecordsStopTheWalkKeepingWhatCameBefore)
{
  struct Case {
    const char *what;
    std::function<void(KtDnsPacketBuilder &)> bad;
  };
  const std::vector<Case> cases = {
      {"data length past the end",
       [](KtDnsPacketBuilder &b) { b.name("x").u16(1).u16(1).u32(1).u16(200).u32(0); }},
      {"record header cut short", [](KtDnsPacketBuilder &b) { b.name("x").u16(1).u16(1); }},
      {"owner cut short", [](KtDnsPacketBuilder &b) { b.u8(10).u8('a'); }},
      {"pointer to itself",
       [](KtDnsPacketBuilder &b) { b.pointer((unsigned)b.size()).u16(1).u16(1).u32(1).u16(0); }},
      {"forward pointer",
       [](KtDnsPacketBuilder &b) { b.pointer((unsigned)b.size() + 2).u16(1).u16(1).u32(1).u16(0); }},
      {"pointer past the end", [](KtDnsPacketBuilder &b) { b.pointer(0x3fff).u16(1); }},
      {"half a pointer", [](KtDnsPacketBuilder &b) { b.u8(0xc0); }},
      {"extended label type", [](KtDnsPacketBuilder &b) { b.u8(0x41).u8(0).u16(1); }},
      {"name longer than 255 bytes",
       [](KtDnsPacketBuilder &b) {
         // Five 63-byte labels take 5 * 64 + 1 = 321 bytes, past the 255-byte limit.
         for (int i = 0; i < 5; i++)
           b.u8(63).bytes(std::vector<std::uint8_t>(63, 'a'));
         b.u8(0).u16(1).u16(1).u32(1).u16(0);
       }},
      {"more records announced than present", [](KtDnsPacketBuilder &) {}},
  };
  for (const Case &c : cases) {
    auto b = Response(3, 0);
    b.record("www.example.com", 1, 100, KtDnsPacketBuilder::ipv4("192.0.2.1"));
    c.bad(b);
    KtDnsAnswer a;
    ASSERT_TRUE(Walk(b.data(), 1, true, &a)) << c.what;
    EXPECT_FALSE(a.complete) << c.what;
    ASSERT_EQ(a.addrs.size(), 1u) << c.what;
    EXPECT_EQ(a.ttl, 100u) << c.what;
  }
}

TEST(DnsAnswerWalk, AddressRecordWithWrongLengthIsSkipped)
{
  // A records whose data is 3 or 5 bytes long are skipped without ending the walk, so the answer
  // stays complete.
  auto b = Response(3, 0);
  b.record("www.example.com", 1, 100, Bytes{1, 2, 3})
      .record("www.example.com", 1, 100, Bytes{1, 2, 3, 4, 5})
      .record("www.example.com", 1, 100, KtDnsPacketBuilder::ipv4("192.0.2.9"));
  KtDnsAnswer a;
  ASSERT_TRUE(Walk(b.data(), 1, false, &a));
  ASSERT_EQ(a.addrs.size(), 1u);
  EXPECT_EQ(a.addrs[0][0], 192);
  EXPECT_TRUE(a.complete);
}

TEST(DnsAnswerWalk, LongPointerChainsEnd)
{
  // Each name points to the one before: a legal but long backward chain,
  // then one more than the jump limit allows.
  KtDnsPacketBuilder b;
  b.header(1, 0x8180, 1, 1, 0, 0).question("x", 1);
  unsigned prev = 12;
  // KT_DNS_MAX_JUMPS + 1 names, each a label "a" and a pointer to the one before. The owner then
  // points at the last of them, so resolving it needs more jumps than the limit: the record is
  // dropped and the answer is incomplete.
  for (int i = 0; i < KT_DNS_MAX_JUMPS + 1; i++) {
    const unsigned here = (unsigned)b.size();
    b.u8(1).u8('a').pointer(prev);
    prev = here;
  }
  const unsigned owner = (unsigned)b.size();
  b.pointer(prev).u16(1).u16(1).u32(1).u16(4).u32(0x01020304);
  (void)owner;
  KtDnsAnswer a;
  ASSERT_TRUE(Walk(b.data(), 1, true, &a));
  EXPECT_FALSE(a.complete);
  EXPECT_TRUE(a.addrs.empty());
}

} // namespace
