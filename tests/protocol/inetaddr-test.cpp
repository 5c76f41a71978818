/* KtInetaddr and its helpers. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/inetaddr.h"
#include "didodozovi/didodozovi.h"

namespace {

// Each test starts Winsock 2.2 in SetUp and releases it in TearDown, so every start has its
// matching cleanup and the socket calls below run with the library loaded.
class InetaddrTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }
  void TearDown() override { WSACleanup(); }
};

KtInetaddr parse(const char *text, guint16 port = 0)
{
  KtInetaddr addr;
  // Zeroing first means any field the parser leaves alone reads as zero, and a failed parse still
  // hands back a fully defined value.
  memset(&addr, 0, sizeof addr);
  // The input text goes into the failure message, so a bad row in a table names itself.
  EXPECT_TRUE(kt_inetaddr_from_string(text, port, &addr)) << text;
  return addr;
}

TEST_F(InetaddrTest, FromStringParsesNumericAddressesOnly)
{
  KtInetaddr v4 = parse("192.0.2.7", 8080);
  EXPECT_EQ(v4.sa.sa_family, AF_INET);
  EXPECT_EQ(kt_inetaddr_get_port(&v4), htons(8080));
  // Standard sockaddr_in layout: a two-byte family in host order, then the port in network order
  // (8080 is 0x1F90, so 0x1F then 0x90), then the four address octets.
  const guint8 v4_bytes[] = {2, 0, 0x1F, 0x90, 192, 0, 2, 7};
  EXPECT_EQ(memcmp(v4.bytes, v4_bytes, sizeof v4_bytes), 0);
  EXPECT_EQ(kt_inetaddr_get_length(&v4), 16);

  KtInetaddr v6 = parse("2001:db8::1", 53);
  EXPECT_EQ(v6.sa.sa_family, AF_INET6);
  // In sockaddr_in6 the family fills bytes 0 and 1 low byte first, the port fills bytes 2 and 3 in
  // network order (so 53 lands in byte 3 with byte 2 zero), and the 16-byte address runs from
  // offset 8 to 23.
  EXPECT_EQ(v6.bytes[0], 23);
  EXPECT_EQ(v6.bytes[1], 0);
  EXPECT_EQ(v6.bytes[3], 53);
  EXPECT_EQ(v6.bytes[8], 0x20);
  EXPECT_EQ(v6.bytes[9], 0x01);
  EXPECT_EQ(v6.bytes[23], 1);
  EXPECT_EQ(kt_inetaddr_get_length(&v6), 28);

  // A scope suffix that is not a plain decimal in range still lets the address parse, but it
  // leaves the scope ID at 0. The rows cover letters, trailing junk, an empty suffix and a value
  // too large for ULONG.
  struct {
    const char *text;
    ULONG scope;
  } scopes[] = {{"fe80::1%4", 4}, {"fe80::1%x", 0}, {"fe80::1%4x", 0}, {"fe80::1%", 0},
                {"fe80::1%99999999999", 0}};
  for (const auto &row : scopes) {
    KtInetaddr a = parse(row.text);
    EXPECT_EQ(a.sin6.sin6_scope_id, row.scope) << row.text;
    // Only the low byte is checked, which is enough because every scope in the table fits in one
    // byte.
    EXPECT_EQ(a.bytes[24], (guint8)row.scope) << "scope id is little-endian at offset 24";
  }

  // Rejected inputs are an empty string, a host name (no resolution is done), five octets, two
  // double colons and a non-hex digit.
  for (const char *bad : {"", "localhost", "1.2.3.4.5", "fe80::1::2", "::g"}) {
    KtInetaddr a;
    // The 0x5A fill is a sentinel: on FALSE the output must be left unwritten.
    memset(&a, 0x5A, sizeof a);
    EXPECT_FALSE(kt_inetaddr_from_string(bad, 1, &a)) << bad;
    EXPECT_EQ(a.bytes[0], 0x5A) << "untouched on failure: " << bad;
  }
}

TEST_F(InetaddrTest, CopyingWritesOnlyTheFamilysBytes)
{
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(7);
  sin.sin_addr.s_addr = htonl(0x0A000001);
  KtInetaddr a;
  // The 0xEE fill shows that an AF_INET source copies exactly its 16 bytes and leaves bytes 16 to
  // 27 as they were.
  memset(&a, 0xEE, sizeof a);
  ASSERT_TRUE(kt_inetaddr_from_sockaddr(&a, (struct sockaddr *)&sin, (int)sizeof sin));
  EXPECT_EQ(memcmp(a.bytes, &sin, 16), 0);
  for (int i = 16; i < 28; i++)
    EXPECT_EQ(a.bytes[i], 0xEE) << "byte " << i;

  /* Too short for its family: refused, never read past the caller's bytes. */
  KtInetaddr b;
  memset(&b, 0, sizeof b);
  // A length of 8 is below the 16 bytes AF_INET needs, so the call fails and writes nothing into
  // the zeroed b.
  EXPECT_FALSE(kt_inetaddr_from_sockaddr(&b, (struct sockaddr *)&sin, 8));
  EXPECT_EQ(b.sa.sa_family, 0);

  /* Another family: only the family is written. */
  struct sockaddr other;
  memset(&other, 0x11, sizeof other);
  other.sa_family = AF_UNIX;
  // For an unrecognised family the call succeeds but copies only the family field. Byte 2 keeps
  // 0x22, the port reads 0 and the reported length is the full 28 bytes.
  memset(&b, 0x22, sizeof b);
  EXPECT_TRUE(kt_inetaddr_from_sockaddr(&b, &other, (int)sizeof other));
  EXPECT_EQ(b.sa.sa_family, AF_UNIX);
  EXPECT_EQ(b.bytes[2], 0x22);
  EXPECT_EQ(kt_inetaddr_get_port(&b), 0);
  EXPECT_EQ(kt_inetaddr_get_length(&b), 28);
}

TEST_F(InetaddrTest, ToStringGivesTheNumericAddress)
{
  KtInetaddr v4 = parse("10.1.2.3", 99);
  KtInetaddr v6 = parse("fe80::1%4", 99);
  // The strings are newly allocated and freed with g_free. Neither the port nor the "%4" scope
  // appears in them.
  gchar *s4 = kt_inetaddr_to_string(&v4);
  gchar *s6 = kt_inetaddr_to_string(&v6);
  EXPECT_STREQ(s4, "10.1.2.3");
  EXPECT_STREQ(s6, "fe80::1");
  g_free(s4);
  g_free(s6);
  KtInetaddr none;
  memset(&none, 0, sizeof none);
  // Family 0 yields NULL instead of a string.
  EXPECT_EQ(kt_inetaddr_to_string(&none), nullptr);
}

TEST_F(InetaddrTest, Classification)
{
  // Each row sits just inside or just outside a range edge: 172.15 and 172.32 around 172.16 to
  // 172.31, 192.169 after 192.168, fe7f before fe80, ::2 after ::1. No loopback row is also
  // internal.
  struct {
    const char *text;
    bool loopback;
    bool internal;
  } rows[] = {
      {"127.0.0.1", true, false},       {"127.255.0.9", true, false},
      {"10.0.0.1", false, true},        {"172.15.255.255", false, false},
      {"172.16.0.0", false, true},      {"172.31.255.255", false, true},
      {"172.32.0.1", false, false},     {"192.168.1.1", false, true},
      {"192.169.0.1", false, false},    {"8.8.8.8", false, false},
      {"::1", true, false},             {"::2", false, false},
      {"fe80::1", false, true},         {"febf::1", false, true},
      {"fec0::1", false, true},         {"fe7f::1", false, false},
      {"2001:db8::1", false, false},
  };
  for (const auto &row : rows) {
    KtInetaddr a = parse(row.text);
    EXPECT_EQ(kt_inetaddr_is_loopback(&a) != FALSE, row.loopback) << row.text;
    EXPECT_EQ(kt_inetaddr_is_internal(&a) != FALSE, row.internal) << row.text;
  }
}

TEST_F(InetaddrTest, Equality)
{
  KtInetaddr a = parse("10.0.0.1", 1);
  KtInetaddr b = parse("10.0.0.1", 2);
  KtInetaddr c = parse("10.0.0.2", 1);
  // This is the IPv4-mapped IPv6 form of a's address, used to show that comparison never crosses
  // families.
  KtInetaddr d = parse("::ffff:10.0.0.1", 1);
  EXPECT_TRUE(kt_inetaddr_equal(&a, &a));
  EXPECT_FALSE(kt_inetaddr_equal(&a, &b));
  EXPECT_TRUE(kt_inetaddr_noport_equal(&a, &b));
  EXPECT_FALSE(kt_inetaddr_noport_equal(&a, &c));
  EXPECT_FALSE(kt_inetaddr_noport_equal(&a, &d)); /* families differ */
  KtInetaddr e = parse("fe80::1%1", 5);
  KtInetaddr f = parse("fe80::1%2", 5);
  // e and f differ only in scope ID, so kt_inetaddr_equal ignores the scope.
  EXPECT_TRUE(kt_inetaddr_equal(&e, &f));
}

/* Fake bind slot: fails with WSAEADDRINUSE, remembering what it saw. */
int g_bind_calls;
// At most eight calls are recorded, but the counter keeps counting past that, so totals stay
// checkable without overrunning the arrays.
int g_bind_lengths[8];
u_short g_bind_ports[8];
int g_bind_error = WSAEADDRINUSE;

int WSAAPI fake_bind(SOCKET, const struct sockaddr *name, int namelen)
{
  if (g_bind_calls < 8) {
    g_bind_lengths[g_bind_calls] = namelen;
    // The port is read through a sockaddr_in cast. It sits at the same offset in sockaddr_in6, so
    // the reading is right for both families.
    g_bind_ports[g_bind_calls] = ntohs(((const struct sockaddr_in *)name)->sin_port);
  }
  g_bind_calls++;
  // Every call fails with the error the test picks, so only the retry policy is exercised.
  WSASetLastError(g_bind_error);
  return SOCKET_ERROR;
}

TEST_F(InetaddrTest, EphemeralBindRetriesOnlyAfterAddressInUse)
{
  // kt_rapi_bind is the hook kt_bind_all_ephemeral_port calls. It is swapped for the fake here and
  // restored at the end, so later tests bind for real.
  KtRapiBindFn saved = kt_rapi_bind;
  kt_rapi_bind = fake_bind;

  KtInetaddr a = parse("127.0.0.1");
  g_bind_calls = 0;
  g_bind_error = WSAEADDRINUSE;
  // Handle 5 only ever reaches the fake. Address-in-use is retried up to three attempts in all,
  // then SOCKET_ERROR is returned with WSAEADDRINUSE still the last error.
  EXPECT_EQ(kt_bind_all_ephemeral_port(5, &a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(g_bind_calls, 3);
  // Candidate ports go only into the bind call; the caller's address keeps port 0.
  EXPECT_EQ(kt_inetaddr_get_port(&a), 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_GE(g_bind_ports[i], 5000);
    EXPECT_LE(g_bind_ports[i], 65534);
    EXPECT_EQ(g_bind_lengths[i], 16);
  }

  g_bind_calls = 0;
  // Any other error ends the attempt at the first call.
  g_bind_error = WSAEACCES;
  EXPECT_EQ(kt_bind_all_ephemeral_port(5, &a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  EXPECT_EQ(g_bind_calls, 1);

  /* Family 0: port 0 by definition, bound with length 28, port never written. */
  KtInetaddr z;
  memset(&z, 0, sizeof z);
  g_bind_calls = 0;
  EXPECT_EQ(kt_bind_all_ephemeral_port(5, &z), SOCKET_ERROR);
  // With family 0 the full 28-byte length is passed, and the port the fake reads is 0.
  EXPECT_EQ(g_bind_lengths[0], 28);
  EXPECT_EQ(g_bind_ports[0], 0);

  kt_rapi_bind = saved;
}

TEST_F(InetaddrTest, EphemeralBindReallyBinds)
{
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  KtInetaddr a = parse("127.0.0.1");
  // This is a real socket bound through the real hook. getsockname confirms the chosen port falls
  // in the same 5000 to 65534 range, while a still reads port 0.
  ASSERT_EQ(kt_bind_all_ephemeral_port(s, &a), 0);
  EXPECT_EQ(kt_inetaddr_get_port(&a), 0);
  struct sockaddr_in bound;
  int len = (int)sizeof bound;
  ASSERT_EQ(getsockname(s, (struct sockaddr *)&bound, &len), 0);
  EXPECT_GE(ntohs(bound.sin_port), 5000);
  EXPECT_LE(ntohs(bound.sin_port), 65534);
  closesocket(s);
}

TEST_F(InetaddrTest, InterfaceToReachesLoopback)
{
  KtInetaddr remote = parse("127.0.0.1", 9);
  KtInetaddr local;
  memset(&local, 0, sizeof local);
  // The sentinel 1234 checks that a successful probe leaves the caller's WSAGetLastError
  // unchanged.
  WSASetLastError(1234);
  ASSERT_TRUE(kt_inetaddr_get_interface_to(&local, &remote));
  EXPECT_EQ(WSAGetLastError(), 1234) << "the probe leaves the caller's last error alone";
  gchar *text = kt_inetaddr_to_string(&local);
  EXPECT_STREQ(text, "127.0.0.1");
  g_free(text);

  KtInetaddr remote6 = parse("::1", 9);
  memset(&local, 0, sizeof local);
  ASSERT_TRUE(kt_inetaddr_get_interface_to(&local, &remote6));
  text = kt_inetaddr_to_string(&local);
  EXPECT_STREQ(text, "::1");
  g_free(text);

#ifndef _WIN32
  /* No route in a namespace with only lo up.  (Under Wine the test runs in
   * the host's network, which may route anywhere.) */
  KtInetaddr unroutable = parse("192.0.2.1", 9);
  // The 0x33 sentinel shows that local stays unwritten when no route exists.
  memset(&local, 0x33, sizeof local);
  EXPECT_FALSE(kt_inetaddr_get_interface_to(&local, &unroutable));
  EXPECT_EQ(local.bytes[0], 0x33);
#endif
}

int WSAAPI fake_getsockopt_zero(SOCKET, int, int, char *optval, int *optlen)
{
  // A zero-filled option reported as success makes kt_max_msg_size fall back to 65000.
  memset(optval, 0, (size_t)*optlen);
  return 0;
}

TEST_F(InetaddrTest, MaxMessageSize)
{
  guint32 real = kt_max_msg_size();
  EXPECT_GE(real, 1000u);

  KtRapiGetSockOptFn saved = kt_rapi_getsockopt;
  kt_rapi_getsockopt = fake_getsockopt_zero;
  EXPECT_EQ(kt_max_msg_size(), 65000u);
  kt_rapi_getsockopt = saved;
}

/* Fake IP Helper: two adapters, one with two addresses, one unconfigured. */
ULONG WINAPI fake_adapters(PIP_ADAPTER_INFO info, PULONG size)
{
  // The fake follows the two-call sizing pattern. A NULL or short buffer gets the required size
  // and ERROR_BUFFER_OVERFLOW, and the caller retries with that size.
  const ULONG needed = 2 * sizeof(IP_ADAPTER_INFO) + sizeof(IP_ADDR_STRING);
  if (info == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  memset(info, 0, needed);
  // One buffer holds both adapters followed by the extra address record. The memset leaves every
  // unset Next zero, which ends both chains.
  IP_ADAPTER_INFO *second = info + 1;
  auto *extra = reinterpret_cast<IP_ADDR_STRING *>(info + 2);
  info->Next = second;
  strcpy(info->IpAddressList.IpAddress.String, "192.168.5.2");
  info->IpAddressList.Next = extra;
  strcpy(extra->IpAddress.String, "10.9.8.7");
  strcpy(second->IpAddressList.IpAddress.String, "0.0.0.0");
  return ERROR_SUCCESS;
}

ULONG WINAPI unsupported_adapters(PIP_ADAPTER_INFO, PULONG)
{
  return ERROR_NOT_SUPPORTED;
}

TEST_F(InetaddrTest, ListInterfaces)
{
  KtRapiGetAdaptersInfoFn saved = kt_rapi_GetAdaptersInfo;
  kt_rapi_GetAdaptersInfo = fake_adapters;
  GList *list = kt_inetaddr_list_interfaces();
  ASSERT_EQ(g_list_length(list), 2u);
  gchar *first = kt_inetaddr_to_string(static_cast<KtInetaddr *>(list->data));
  gchar *second = kt_inetaddr_to_string(static_cast<KtInetaddr *>(list->next->data));
  EXPECT_STREQ(first, "192.168.5.2");
  EXPECT_STREQ(second, "10.9.8.7");
  // Byte 27 is the last of the 28-byte buffer, so a zero there shows entries are zero-filled past
  // the sockaddr_in part.
  EXPECT_EQ(static_cast<KtInetaddr *>(list->data)->bytes[27], 0) << "zero-filled";
  g_free(first);
  g_free(second);
  // Each entry is freed with g_free, then the list itself is freed.
  kt_list_free(list, g_free);

  kt_rapi_GetAdaptersInfo = unsupported_adapters;
  // A failed adapter query gives a NULL, that is empty, GList.
  EXPECT_EQ(kt_inetaddr_list_interfaces(), nullptr);
  kt_rapi_GetAdaptersInfo = saved;
}

} // namespace
