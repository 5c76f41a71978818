// Conformance of the IP Helper calls: adapters, the IPv4 forwarding table and
// the best route, read from the test's own network namespace.  Each case runs
// in a fresh namespace with only `lo` up and builds its network with `ip`
// (a veth pair whose far end stays down); no traffic leaves loopback.
#include <winsock2.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The build fails if the headers give these error codes values other than the ones the cases below
// compare against.
static_assert(ERROR_BUFFER_OVERFLOW == 111 && ERROR_INSUFFICIENT_BUFFER == 122 && ERROR_NO_DATA == 232 &&
              ERROR_INVALID_PARAMETER == 87 && ERROR_NETWORK_UNREACHABLE == 1231);

// Merges stderr into stdout; a non-zero status fails the test, but being ASSERT inside a helper it
// only returns from sh, and the calling test keeps running.
void sh(const std::string &command) {
  int rc = std::system((command + " 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// The kernel's ifindex of a link, as `ip` reports it.
DWORD ifindex(const char *name) {
  // `ip -o` prints one line per link that begins with the ifindex and a colon, which fscanf reads;
  // 0 comes back when the command cannot start or the line does not parse.
  std::string cmd = std::string("ip -o link show ") + name;
  FILE *p = popen(cmd.c_str(), "r");
  unsigned index = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%u:", &index) != 1) index = 0;
    pclose(p);
  }
  return index;
}

DWORD ip(const char *text) { return inet_addr(text); }

// Bounded by the array size, so a field filled to the end without a terminator is read without
// going past it.
std::string text(const IP_ADDRESS_STRING &s) { return std::string(s.String, strnlen(s.String, sizeof s.String)); }

// veth0 (up, 02:00:00:00:00:10, 192.0.2.10/24) and veth1 (down).
void add_veth() {
  sh("ip link add veth0 type veth peer name veth1");
  sh("ip link set veth0 address 02:00:00:00:00:10");
  sh("ip addr add 192.0.2.10/24 dev veth0");
  sh("ip link set veth0 up");
}

// The two-call protocol as an application does it: size, then fill.
std::vector<unsigned char> adapters_bytes(DWORD *rc_out) {
  // When the first call returns anything but ERROR_BUFFER_OVERFLOW, for example ERROR_NO_DATA, the
  // buffer stays empty and that code is passed back.
  ULONG size = 0;
  DWORD rc = GetAdaptersInfo(nullptr, &size);
  std::vector<unsigned char> buf;
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    rc = GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size);
  }
  *rc_out = rc;
  return buf;
}

std::vector<MIB_IPFORWARDROW> forward_rows(BOOL order) {
  ULONG size = 0;
  EXPECT_EQ(GetIpForwardTable(nullptr, &size, order), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buf(size);
  auto *table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buf.data());
  EXPECT_EQ(GetIpForwardTable(table, &size, order), (DWORD)ERROR_SUCCESS);
  // The filled table must be exactly the header plus dwNumEntries rows, with nothing reported
  // beyond the last row.
  EXPECT_EQ(size, offsetof(MIB_IPFORWARDTABLE, table) + table->dwNumEntries * sizeof(MIB_IPFORWARDROW));
  return std::vector<MIB_IPFORWARDROW>(table->table, table->table + table->dwNumEntries);
}

const MIB_IPFORWARDROW *find_row(const std::vector<MIB_IPFORWARDROW> &rows, const char *dest, const char *mask,
                                 const char *next_hop) {
  // Returns the first row matching all three fields, or nullptr.
  for (const MIB_IPFORWARDROW &r : rows)
    if (r.dwForwardDest == ip(dest) && r.dwForwardMask == ip(mask) && r.dwForwardNextHop == ip(next_hop)) return &r;
  return nullptr;
}

// ---- Only loopback --------------------------------------------------------

TEST(IpHelper, LoopbackOnlyNamespaceHasNoAdapterNoRouteAndOnlyLocalBestRoutes) {
  ULONG size = 0;
  // With no adapter the size query reports ERROR_NO_DATA and size 0 instead of asking for a
  // buffer, and a buffer big enough for one adapter gets the same answer.
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), (DWORD)ERROR_NO_DATA);
  EXPECT_EQ(size, 0u);
  IP_ADAPTER_INFO one;
  size = sizeof one;
  EXPECT_EQ(GetAdaptersInfo(&one, &size), (DWORD)ERROR_NO_DATA);

  size = 0;
  EXPECT_EQ(GetIpForwardTable(nullptr, &size, TRUE), (DWORD)ERROR_NO_DATA);
  EXPECT_EQ(size, 0u);

  MIB_IPFORWARDROW row;
  // The 0x5A fill marks every field, so any write by the failing call would show.
  std::memset(&row, 0x5A, sizeof row);
  EXPECT_EQ(GetBestRoute(ip("198.51.100.7"), 0, &row), (DWORD)ERROR_NETWORK_UNREACHABLE);
  EXPECT_EQ(row.dwForwardNextHop, 0x5A5A5A5Au) << "a failed call leaves the row alone";

  // The host's own loopback network is still reachable.
  ASSERT_EQ(GetBestRoute(ip("127.1.2.3"), 0, &row), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(row.dwForwardDest, ip("127.0.0.0"));
  EXPECT_EQ(row.dwForwardMask, ip("255.0.0.0"));
  EXPECT_EQ(row.dwForwardNextHop, 0u);
  EXPECT_EQ(row.dwForwardIfIndex, ifindex("lo"));
  EXPECT_EQ(row.dwForwardType, (DWORD)MIB_IPROUTE_TYPE_DIRECT);
  ASSERT_EQ(GetBestRoute(ip("127.0.0.1"), 0, &row), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(row.dwForwardMask, ip("255.255.255.255")) << "the host route is the longer prefix";
}

// ---- Argument and size rules ------------------------------------------------

TEST(IpHelper, SizeProtocolAndInvalidArguments) {
  add_veth();
  sh("ip route add default via 192.0.2.1");

  ULONG adapters_size = 0;
  ASSERT_EQ(GetAdaptersInfo(nullptr, &adapters_size), (DWORD)ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(adapters_size, sizeof(IP_ADAPTER_INFO)) << "one adapter, one address, one gateway";
  ULONG table_size = 0;
  ASSERT_EQ(GetIpForwardTable(nullptr, &table_size, FALSE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(table_size, offsetof(MIB_IPFORWARDTABLE, table) + 2 * sizeof(MIB_IPFORWARDROW));

  std::vector<unsigned char> buf(4096, 0x5A);
  // size_in is what *size holds before the call, null_size and null_buf pass nullptr instead of
  // the size or the buffer, and expect is the return code.
  struct Case {
    const char *name;
    DWORD (*call)(void *buf, ULONG *size);
    ULONG size_in;
    bool null_size;
    bool null_buf;
    DWORD expect;
    ULONG size_out;  // expected size afterwards
  };
  auto adapters_call = [](void *b, ULONG *s) { return GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(b), s); };
  auto table_call = [](void *b, ULONG *s) { return GetIpForwardTable(static_cast<PMIB_IPFORWARDTABLE>(b), s, TRUE); };
  // A null buffer with a non-zero size is rejected, while size 0 is taken as a size query; a short
  // buffer reports the needed size, and a larger one leaves the caller's size as given rather than
  // shrinking it.
  const Case cases[] = {
      {"adapters null size", adapters_call, 0, true, false, ERROR_INVALID_PARAMETER, 0},
      {"adapters null buffer, size large enough", adapters_call, 4096, false, true, ERROR_INVALID_PARAMETER, 4096},
      {"adapters null buffer, size 0", adapters_call, 0, false, true, ERROR_BUFFER_OVERFLOW, adapters_size},
      {"adapters one byte short", adapters_call, adapters_size - 1, false, false, ERROR_BUFFER_OVERFLOW, adapters_size},
      {"adapters exact size", adapters_call, adapters_size, false, false, ERROR_SUCCESS, adapters_size},
      {"adapters larger size kept", adapters_call, 4096, false, false, ERROR_SUCCESS, 4096},
      {"table null size", table_call, 0, true, false, ERROR_INVALID_PARAMETER, 0},
      {"table null buffer, size large enough", table_call, 4096, false, true, ERROR_INVALID_PARAMETER, 4096},
      {"table null buffer, size 0", table_call, 0, false, true, ERROR_INSUFFICIENT_BUFFER, table_size},
      {"table one byte short", table_call, table_size - 1, false, false, ERROR_INSUFFICIENT_BUFFER, table_size},
      {"table exact size", table_call, table_size, false, false, ERROR_SUCCESS, table_size},
      {"table larger size kept", table_call, 4096, false, false, ERROR_SUCCESS, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case so that one case's writes cannot hide another's.
    std::fill(buf.begin(), buf.end(), 0x5A);
    ULONG size = c.size_in;
    DWORD rc = c.call(c.null_buf ? nullptr : buf.data(), c.null_size ? nullptr : &size);
    EXPECT_EQ(rc, c.expect);
    if (!c.null_size) {
      EXPECT_EQ(size, c.size_out);
    }
    if (rc != ERROR_SUCCESS) {
      // Only the first byte is checked, which is where a record or table header would begin.
      EXPECT_EQ(buf[0], 0x5A) << "a failed call writes nothing";
    }
  }

  // A null row pointer is rejected rather than written through.
  EXPECT_EQ(GetBestRoute(ip("198.51.100.7"), 0, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
}

// ---- Adapters ---------------------------------------------------------------

TEST(IpHelper, AdapterRecordWithAddressesAndGateway) {
  add_veth();
  sh("ip addr add 198.51.100.5/25 dev veth0");  // a second address: a linked record
  sh("ip route add default via 192.0.2.1");

  DWORD rc;
  std::vector<unsigned char> buf = adapters_bytes(&rc);
  ASSERT_EQ(rc, (DWORD)ERROR_SUCCESS);
  // The second address needs one extra IP_ADDR_STRING after the adapter record; the first address
  // sits inline in the record.
  ASSERT_EQ(buf.size(), sizeof(IP_ADAPTER_INFO) + sizeof(IP_ADDR_STRING));
  const auto *a = reinterpret_cast<const IP_ADAPTER_INFO *>(buf.data());
  const unsigned char *lo = buf.data(), *hi = buf.data() + buf.size();

  EXPECT_EQ(a->Next, nullptr) << "veth1 is down: not listed; lo never is";
  EXPECT_STREQ(a->AdapterName, "veth0");
  EXPECT_STREQ(a->Description, "veth0");
  EXPECT_EQ(a->Index, ifindex("veth0"));
  EXPECT_EQ(a->ComboIndex, a->Index);
  EXPECT_EQ(a->Type, (UINT)MIB_IF_TYPE_ETHERNET);
  ASSERT_EQ(a->AddressLength, 6u);
  const BYTE mac[6] = {0x02, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(std::memcmp(a->Address, mac, 6), 0);
  EXPECT_EQ(a->DhcpEnabled, 0u);

  EXPECT_EQ(text(a->IpAddressList.IpAddress), "192.0.2.10");
  EXPECT_EQ(text(a->IpAddressList.IpMask), "255.255.255.0");
  const IP_ADDR_STRING *second = a->IpAddressList.Next;
  ASSERT_NE(second, nullptr);
  const auto *sp = reinterpret_cast<const unsigned char *>(second);
  // The linked record must lie inside buf, so the chain stays usable only as long as the caller
  // keeps that buffer.
  EXPECT_TRUE(sp >= lo && sp + sizeof *second <= hi) << "the extra address lives in the caller's buffer";
  EXPECT_EQ(text(second->IpAddress), "198.51.100.5");
  EXPECT_EQ(text(second->IpMask), "255.255.255.128");
  EXPECT_EQ(second->Next, nullptr);

  EXPECT_EQ(text(a->GatewayList.IpAddress), "192.0.2.1");
  // The gateway's mask field reads as all ones, and the unset DHCP server string is empty.
  EXPECT_EQ(text(a->GatewayList.IpMask), "255.255.255.255");
  EXPECT_EQ(a->GatewayList.Next, nullptr);
  EXPECT_EQ(text(a->DhcpServer.IpAddress), "");
  EXPECT_EQ(a->HaveWins, 0);
}

TEST(IpHelper, AdaptersWithoutGatewayOrAddressShowZeroes) {
  add_veth();
  sh("ip link set veth1 address 02:00:00:00:00:11");
  sh("ip link set veth1 up");  // up, no address
  sh("ip route add 203.0.113.0/24 via 192.0.2.1");  // a gateway, but not a default one

  DWORD rc;
  std::vector<unsigned char> buf = adapters_bytes(&rc);
  ASSERT_EQ(rc, (DWORD)ERROR_SUCCESS);
  // Both adapters are listed because veth1 is up even without an address; neither needs an extra
  // address record, so the buffer is exactly two adapter records.
  ASSERT_EQ(buf.size(), 2 * sizeof(IP_ADAPTER_INFO));
  const auto *first = reinterpret_cast<const IP_ADAPTER_INFO *>(buf.data());
  ASSERT_EQ(first->Next, first + 1) << "adapters are linked in order within the buffer";
  const IP_ADAPTER_INFO *second = first->Next;
  EXPECT_EQ(second->Next, nullptr);
  EXPECT_LT(first->Index, second->Index);

  // Chosen by name so that the field checks below do not depend on which adapter comes first.
  const IP_ADAPTER_INFO *v0 = std::strcmp(first->AdapterName, "veth0") == 0 ? first : second;
  const IP_ADAPTER_INFO *v1 = v0 == first ? second : first;
  EXPECT_STREQ(v1->AdapterName, "veth1");
  EXPECT_EQ(text(v0->IpAddressList.IpAddress), "192.0.2.10");
  // The only gateway is on a non-default route, so veth0's gateway list shows 0.0.0.0.
  EXPECT_EQ(text(v0->GatewayList.IpAddress), "0.0.0.0");
  EXPECT_EQ(text(v1->IpAddressList.IpAddress), "0.0.0.0");
  EXPECT_EQ(text(v1->IpAddressList.IpMask), "0.0.0.0");
  EXPECT_EQ(text(v1->GatewayList.IpAddress), "0.0.0.0");
  EXPECT_EQ(v1->Address[5], 0x11);
}

// ---- Forwarding table ------------------------------------------------------

TEST(IpHelper, ForwardTableRowsFromTheMainTable) {
  add_veth();
  sh("ip route add default via 192.0.2.1 metric 10");
  sh("ip route add 203.0.113.0/24 via 192.0.2.254 metric 5");
  // A multipath route with two next hops yields one row per hop.
  sh("ip route add 198.18.0.0/15 nexthop via 192.0.2.2 nexthop via 192.0.2.3");

  std::vector<MIB_IPFORWARDROW> rows = forward_rows(TRUE);
  ASSERT_EQ(rows.size(), 5u) << "default, connected, one static, two multipath hops; no local-table rows";
  DWORD veth0 = ifindex("veth0");

  const MIB_IPFORWARDROW *def = find_row(rows, "0.0.0.0", "0.0.0.0", "192.0.2.1");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->dwForwardType, (DWORD)MIB_IPROUTE_TYPE_INDIRECT);
  EXPECT_EQ(def->dwForwardMetric1, 10u);
  const MIB_IPFORWARDROW *net = find_row(rows, "192.0.2.0", "255.255.255.0", "0.0.0.0");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->dwForwardType, (DWORD)MIB_IPROUTE_TYPE_DIRECT);
  const MIB_IPFORWARDROW *stat = find_row(rows, "203.0.113.0", "255.255.255.0", "192.0.2.254");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->dwForwardMetric1, 5u);
  EXPECT_NE(find_row(rows, "198.18.0.0", "255.254.0.0", "192.0.2.2"), nullptr);
  EXPECT_NE(find_row(rows, "198.18.0.0", "255.254.0.0", "192.0.2.3"), nullptr);

  // Every row leaves through veth0 with protocol NETMGMT, no policy or AS, and all ones in metrics
  // 2 and 5.
  for (const MIB_IPFORWARDROW &r : rows) {
    EXPECT_EQ(r.dwForwardIfIndex, veth0);
    EXPECT_EQ(r.dwForwardProto, (DWORD)MIB_IPPROTO_NETMGMT);
    EXPECT_EQ(r.dwForwardPolicy, 0u);
    EXPECT_EQ(r.dwForwardNextHopAS, 0u);
    EXPECT_EQ(r.dwForwardMetric2, 0xFFFFFFFFu);
    EXPECT_EQ(r.dwForwardMetric5, 0xFFFFFFFFu);
  }
  // Sorted by destination (numerically), then next hop.
  const char *order[][2] = {{"0.0.0.0", "192.0.2.1"},
                            {"192.0.2.0", "0.0.0.0"},
                            {"198.18.0.0", "192.0.2.2"},
                            {"198.18.0.0", "192.0.2.3"},
                            {"203.0.113.0", "192.0.2.254"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].dwForwardDest, ip(order[i][0]));
    EXPECT_EQ(rows[i].dwForwardNextHop, ip(order[i][1]));
  }
  // Asking for the unsorted table gives the same number of rows.
  EXPECT_EQ(forward_rows(FALSE).size(), rows.size());
}

// ---- Best route --------------------------------------------------------------

TEST(IpHelper, BestRouteByPrefixThenMetricThenSourceInterface) {
  add_veth();
  sh("ip addr add 10.9.0.1/24 dev veth1");
  sh("ip link set veth1 up");
  sh("ip route add default via 192.0.2.1 metric 20");
  sh("ip route add default via 192.0.2.2 metric 10");
  sh("ip route add 203.0.113.0/24 via 192.0.2.254 metric 30");
  sh("ip route add 203.0.113.128/25 via 192.0.2.253 metric 40");
  sh("ip route append 198.51.100.0/24 dev veth0 metric 7");
  sh("ip route append 198.51.100.0/24 dev veth1 metric 7");
  DWORD veth0 = ifindex("veth0"), veth1 = ifindex("veth1");

  // next_hop, if_index and type are the expected row fields, and route_dest with route_mask name
  // the route the row must come from.
  struct Case {
    const char *dest;
    const char *source;
    const char *next_hop;
    DWORD if_index;
    DWORD type;
    const char *route_dest;
    const char *route_mask;
  };
  const Case cases[] = {
      {"8.8.8.8", "0.0.0.0", "192.0.2.2", veth0, MIB_IPROUTE_TYPE_INDIRECT, "0.0.0.0", "0.0.0.0"},
      {"203.0.113.9", "0.0.0.0", "192.0.2.254", veth0, MIB_IPROUTE_TYPE_INDIRECT, "203.0.113.0", "255.255.255.0"},
      {"203.0.113.200", "0.0.0.0", "192.0.2.253", veth0, MIB_IPROUTE_TYPE_INDIRECT, "203.0.113.128",
       "255.255.255.128"},
      {"192.0.2.77", "0.0.0.0", "0.0.0.0", veth0, MIB_IPROUTE_TYPE_DIRECT, "192.0.2.0", "255.255.255.0"},
      {"10.9.0.5", "0.0.0.0", "0.0.0.0", veth1, MIB_IPROUTE_TYPE_DIRECT, "10.9.0.0", "255.255.255.0"},
      {"192.0.2.10", "0.0.0.0", "0.0.0.0", veth0, MIB_IPROUTE_TYPE_DIRECT, "192.0.2.10", "255.255.255.255"},
      {"198.51.100.1", "0.0.0.0", "0.0.0.0", veth0, MIB_IPROUTE_TYPE_DIRECT, "198.51.100.0", "255.255.255.0"},
      {"198.51.100.1", "10.9.0.1", "0.0.0.0", veth1, MIB_IPROUTE_TYPE_DIRECT, "198.51.100.0", "255.255.255.0"},
      {"198.51.100.1", "192.0.2.10", "0.0.0.0", veth0, MIB_IPROUTE_TYPE_DIRECT, "198.51.100.0", "255.255.255.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.dest) + " from " + c.source);
    MIB_IPFORWARDROW row;
    // Filled before each call so that a field the call leaves unwritten fails its comparison.
    std::memset(&row, 0x5A, sizeof row);
    ASSERT_EQ(GetBestRoute(ip(c.dest), ip(c.source), &row), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(row.dwForwardNextHop, ip(c.next_hop));
    EXPECT_EQ(row.dwForwardIfIndex, c.if_index);
    EXPECT_EQ(row.dwForwardType, c.type);
    EXPECT_EQ(row.dwForwardDest, ip(c.route_dest));
    EXPECT_EQ(row.dwForwardMask, ip(c.route_mask));
    EXPECT_EQ(row.dwForwardProto, (DWORD)MIB_IPPROTO_NETMGMT);
  }
}

}  // namespace
