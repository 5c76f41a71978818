/* The datagram framing on its own: the send header, the source trailer and
 * the checks on the application's address buffers. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stub/sockapi-dgram.h"

namespace {

KtInetaddr v4(const char *text, guint16 port)
{
  KtInetaddr a;
  memset(&a, 0, sizeof a);
  EXPECT_TRUE(kt_inetaddr_from_string(text, port, &a)) << text;
  return a;
}

std::vector<guint8> frame(const KtInetaddr &dest, const std::vector<guint8> &payload)
{
  std::vector<guint8> out(KT_DGRAM_HEADER_SIZE);
  kt_dgram_write_header(out.data(), &dest);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(DgramFraming, TheSendHeaderOfThreeBytesToAnIpv4NameServer)
{
  KtInetaddr to = v4("192.0.2.1", 53);
  KtInetaddr dest;
  ASSERT_EQ(kt_dgram_classify_dest(&to.sa, 16, &dest), KT_DGRAM_DEST_FRAMED);
  const std::vector<guint8> expected = {
      0x6E, 0x37, 0xF2, 0x48, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x35, 0xC0,
      0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63};
  EXPECT_EQ(frame(dest, {0x61, 0x62, 0x63}), expected);
}

TEST(DgramFraming, AnIpv6DestinationFillsAll28Bytes)
{
  KtInetaddr to;
  memset(&to, 0, sizeof to);
  ASSERT_TRUE(kt_inetaddr_from_string("2001:db8::7%9", 4242, &to));
  to.sin6.sin6_flowinfo = 0x01020304;
  KtInetaddr dest;
  ASSERT_EQ(kt_dgram_classify_dest(&to.sa, 28, &dest), KT_DGRAM_DEST_FRAMED);
  std::vector<guint8> hdr = frame(dest, {});
  ASSERT_EQ(hdr.size(), 36u);
  EXPECT_EQ(0, memcmp(hdr.data() + 8, to.bytes, 28));
  EXPECT_EQ(hdr[8], 23);     /* family, little-endian */
  EXPECT_EQ(hdr[10], 0x10);  /* port 4242 = 0x1092, network order */
  EXPECT_EQ(hdr[11], 0x92);
  EXPECT_EQ(hdr[8 + 24], 9); /* scope id */
}

/* Which destinations sendto frames, passes on, or refuses. */
TEST(DgramFraming, DestinationsAreClassifiedByFamilyAddressAndLength)
{
  KtInetaddr in4 = v4("198.51.100.9", 7), any4 = v4("0.0.0.0", 7);
  KtInetaddr in6, any6;
  memset(&in6, 0, sizeof in6);
  memset(&any6, 0, sizeof any6);
  ASSERT_TRUE(kt_inetaddr_from_string("::1", 7, &in6));
  ASSERT_TRUE(kt_inetaddr_from_string("::", 7, &any6));
  KtInetaddr other;
  memset(&other, 0, sizeof other);
  other.sa.sa_family = 1;
  other.bytes[5] = 1;
  struct Row {
    const char *what;
    const sockaddr *to;
    int tolen;
    KtDgramDest expected;
  } rows[] = {
      {"null", nullptr, 16, KT_DGRAM_DEST_PASS},
      {"no room for a family", &in4.sa, 1, KT_DGRAM_DEST_PASS},
      {"IPv4", &in4.sa, 16, KT_DGRAM_DEST_FRAMED},
      {"IPv4, longer length", &in4.sa, 28, KT_DGRAM_DEST_FRAMED},
      {"IPv4 short", &in4.sa, 15, KT_DGRAM_DEST_FAULT},
      {"IPv4 unspecified", &any4.sa, 16, KT_DGRAM_DEST_PASS},
      {"IPv6", &in6.sa, 28, KT_DGRAM_DEST_FRAMED},
      {"IPv6 without scope id", &in6.sa, 24, KT_DGRAM_DEST_FRAMED},
      {"IPv6 short", &in6.sa, 23, KT_DGRAM_DEST_FAULT},
      {"IPv6 as long as IPv4", &in6.sa, 16, KT_DGRAM_DEST_FAULT},
      {"IPv6 unspecified", &any6.sa, 28, KT_DGRAM_DEST_PASS},
      {"another family", &other.sa, 28, KT_DGRAM_DEST_PASS},
  };
  for (const Row &row : rows) {
    KtInetaddr dest;
    memset(&dest, 0xAA, sizeof dest);
    EXPECT_EQ(kt_dgram_classify_dest(row.to, row.tolen, &dest), row.expected) << row.what;
  }
}

TEST(DgramFraming, AShortIpv6DestinationReadsNothingPastItsLength)
{
  /* 24 bytes of address and nothing readable behind them for the scope. */
  std::vector<guint8> bytes(24, 0);
  bytes[0] = 23;
  bytes[8 + 15] = 1;
  bytes.shrink_to_fit();
  KtInetaddr dest;
  ASSERT_EQ(kt_dgram_classify_dest(reinterpret_cast<const sockaddr *>(bytes.data()), 24, &dest),
            KT_DGRAM_DEST_FRAMED);
  EXPECT_EQ(dest.sin6.sin6_scope_id, 0u);
  EXPECT_EQ(dest.bytes[8 + 15], 1);
}

std::vector<guint8> with_trailer(const std::vector<guint8> &payload, const KtInetaddr &source)
{
  std::vector<guint8> out = payload;
  out.insert(out.end(), source.bytes, source.bytes + 28);
  return out;
}

TEST(DgramFraming, TheTrailerNamesTheSourceBehindThePayload)
{
  KtInetaddr src4 = v4("203.0.113.5", 5353);
  KtInetaddr src6;
  memset(&src6, 0, sizeof src6);
  ASSERT_TRUE(kt_inetaddr_from_string("2001:db8::1%3", 443, &src6));
  for (const KtInetaddr &src : {src4, src6}) {
    for (size_t n : {0u, 1u, 1472u}) {
      std::vector<guint8> payload(n, 0x5A);
      std::vector<guint8> dgram = with_trailer(payload, src);
      KtInetaddr source;
      ASSERT_EQ(kt_dgram_parse_trailer(dgram.data(), dgram.size(), &source), (int)n);
      EXPECT_TRUE(kt_inetaddr_equal(&source, &src)) << n;
      EXPECT_EQ(source.sin6.sin6_scope_id, src.sin6.sin6_scope_id);
    }
  }
}

TEST(DgramFraming, DatagramsThatCannotComeFromTheAgentAreRefused)
{
  const std::vector<guint8> bytes(28, 0x02);
  KtInetaddr source;
  for (size_t n = 0; n < 28; n++) {
    /* Exactly n readable bytes. */
    std::vector<guint8> dgram(bytes.begin(), bytes.begin() + (long)n);
    EXPECT_EQ(kt_dgram_parse_trailer(dgram.data(), n, &source), -1) << n;
  }
  KtInetaddr odd;
  memset(&odd, 0, sizeof odd);
  odd.sa.sa_family = 1;
  std::vector<guint8> dgram = with_trailer({1, 2, 3}, odd);
  EXPECT_EQ(kt_dgram_parse_trailer(dgram.data(), dgram.size(), &source), -1);
  EXPECT_EQ(source.sa.sa_family, 0);
}

TEST(DgramFraming, FromIsCheckedAgainstTheSocketsFamilyBeforeReceiving)
{
  sockaddr_in6 room;
  struct Row {
    gint32 family;
    bool from;
    bool has_len;
    int len;
    int expected;
  } rows[] = {
      {AF_INET, false, false, 0, 0},    {AF_INET, false, true, 0, 0},
      {AF_INET, true, false, 0, WSAEFAULT}, {AF_INET, true, true, 15, WSAEFAULT},
      {AF_INET, true, true, 16, 0},     {AF_INET6, true, true, 16, WSAEFAULT},
      {AF_INET6, true, true, 27, WSAEFAULT}, {AF_INET6, true, true, 28, 0},
      {AF_INET, true, true, -1, WSAEFAULT},
  };
  for (const Row &row : rows) {
    int len = row.len;
    EXPECT_EQ(kt_dgram_check_from(row.family, row.from ? reinterpret_cast<sockaddr *>(&room) : nullptr,
                                  row.has_len ? &len : nullptr),
              row.expected)
        << row.family << " " << row.from << " " << row.has_len << " " << row.len;
  }
}

TEST(DgramFraming, TheSourceIsStoredWithinTheApplicationsRoomOnly)
{
  KtInetaddr src4 = v4("203.0.113.5", 5353);
  KtInetaddr src6;
  memset(&src6, 0, sizeof src6);
  ASSERT_TRUE(kt_inetaddr_from_string("2001:db8::1", 443, &src6));

  struct Row {
    const KtInetaddr *src;
    int room;
    int expected;
    int written; /* bytes of from written, and *fromlen afterwards */
  } rows[] = {
      {&src4, 16, 0, 16}, {&src4, 40, 0, 16}, {&src4, 15, WSAEFAULT, 0},
      {&src6, 28, 0, 28}, {&src6, 27, WSAEFAULT, 0}, {&src6, 16, WSAEFAULT, 0},
  };
  for (const Row &row : rows) {
    std::vector<guint8> from(48, 0xEE);
    int fromlen = row.room;
    EXPECT_EQ(kt_dgram_store_source(row.src, reinterpret_cast<sockaddr *>(from.data()), &fromlen),
              row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(fromlen, row.written);
      EXPECT_EQ(0, memcmp(from.data(), row.src->bytes, (size_t)row.written));
    } else {
      EXPECT_EQ(fromlen, row.room) << "fromlen is left as it was";
    }
    for (size_t i = (size_t)row.written; i < from.size(); i++)
      ASSERT_EQ(from[i], 0xEE) << "byte " << i << " written, room " << row.room;
  }

  /* Without from the length is still reported; without fromlen a from
   * cannot be written safely. */
  int fromlen = 3;
  EXPECT_EQ(kt_dgram_store_source(&src6, nullptr, &fromlen), 0);
  EXPECT_EQ(fromlen, 28);
  sockaddr_in6 from;
  EXPECT_EQ(kt_dgram_store_source(&src4, reinterpret_cast<sockaddr *>(&from), nullptr), WSAEFAULT);
  EXPECT_EQ(kt_dgram_store_source(&src4, nullptr, nullptr), 0);
}

} // namespace
