// The network view the application sees: the system's adapters, routes and
// best route passed on, or the virtual network added.  Each case runs in its
// own network namespace with only `lo` up; cases that need a network build it
// with `ip` (a veth pair whose far end stays down, so no traffic leaves).
// Further cases put crafted answers into the kt_rapi_ slots to reach what a
// namespace cannot show (links placed anywhere in the list, foreign errors).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "stub/network-view.h"

namespace {

// Sizes of the records the two tables are built from; the expected buffer sizes in this file are
// sums of these.
constexpr size_t kAdapter = sizeof(IP_ADAPTER_INFO);
constexpr size_t kAddr = sizeof(IP_ADDR_STRING);
constexpr size_t kRow = sizeof(MIB_IPFORWARDROW);
// Bytes before the first row, so a table of n rows needs kHeader + n * kRow (one row: kHeader +
// kRow).
constexpr size_t kHeader = offsetof(MIB_IPFORWARDTABLE, table);

// Runs one shell command with its error output merged into standard output; a nonzero exit status
// fails the test and prints the command.
void sh(const std::string &command) {
  int rc = std::system((command + " 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

// inet_addr yields the address in network byte order, the same form the view stores in
// dwForwardDest and dwForwardNextHop.
DWORD ip(const char *text) { return inet_addr(text); }

// Reads at most the fixed array length, so a string without a terminator still converts without
// running past the field.
std::string text(const IP_ADDRESS_STRING &s) { return std::string(s.String, strnlen(s.String, sizeof s.String)); }

// An aligned byte buffer of `size` bytes filled with 0x5A.
struct Buffer {
  // Rounds n up to whole 8-byte words and adds one spare word, so the structures cast onto it are
  // aligned; n = 10 gives 3 words, 24 bytes, all set to 0x5A so untouched bytes can be recognised.
  explicit Buffer(size_t n) : words((n + 7) / 8 + 1), size(n) { std::memset(words.data(), 0x5A, bytes()); }
  unsigned char *data() { return reinterpret_cast<unsigned char *>(words.data()); }
  size_t bytes() const { return words.size() * 8; }
  PIP_ADAPTER_INFO adapters() { return reinterpret_cast<PIP_ADAPTER_INFO>(data()); }
  PMIB_IPFORWARDTABLE table() { return reinterpret_cast<PMIB_IPFORWARDTABLE>(data()); }
  // True only when [p, p + len) lies inside the first size bytes, the part handed to the call
  // under test, not the padding word.
  bool inside(const void *p, size_t len) const {
    auto *b = reinterpret_cast<const unsigned char *>(words.data());
    auto *q = static_cast<const unsigned char *>(p);
    return q >= b && q + len <= b + size;
  }
  std::vector<uint64_t> words;
  size_t size;
};

// Checks every field of the adapter the view appends: it ends the list, has no index, one address
// and one gateway each with no further link, and no DHCP or WINS data.
void expect_virtual_adapter(const IP_ADAPTER_INFO &a) {
  EXPECT_EQ(a.Next, nullptr);
  EXPECT_EQ(a.ComboIndex, 19u);
  EXPECT_STREQ(a.AdapterName, "Kest");
  EXPECT_STREQ(a.Description, "Kest Virtual");
  EXPECT_EQ(a.AddressLength, 6u);
  // Address is compared over 8 bytes although AddressLength is 6, so the two bytes after the
  // hardware address must be zero as well.
  const BYTE hw[8] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(a.Address, hw, sizeof hw), 0);
  EXPECT_EQ(a.Index, 0u);
  EXPECT_EQ(a.Type, (UINT)MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(a.DhcpEnabled, 0u);
  EXPECT_EQ(a.CurrentIpAddress, nullptr);
  EXPECT_EQ(text(a.IpAddressList.IpAddress), "10.1.1.2");
  EXPECT_EQ(text(a.IpAddressList.IpMask), "255.255.255.0");
  EXPECT_EQ(a.IpAddressList.Next, nullptr);
  EXPECT_EQ(text(a.GatewayList.IpAddress), "10.1.1.1");
  EXPECT_EQ(text(a.GatewayList.IpMask), "255.255.255.255");
  EXPECT_EQ(a.GatewayList.Next, nullptr);
  EXPECT_EQ(text(a.DhcpServer.IpAddress), "");
  EXPECT_EQ(a.HaveWins, 0);
  EXPECT_EQ(a.LeaseObtained, 0);
  EXPECT_EQ(a.LeaseExpires, 0);
}

void expect_route(const MIB_IPFORWARDROW &r, DWORD if_index, DWORD age, DWORD metric) {
  EXPECT_EQ(r.dwForwardDest, 0u);
  EXPECT_EQ(r.dwForwardMask, 0u);
  EXPECT_EQ(r.dwForwardPolicy, 0u);
  EXPECT_EQ(r.dwForwardNextHop, ip("10.1.1.1"));
  EXPECT_EQ(r.dwForwardIfIndex, if_index);
  EXPECT_EQ(r.dwForwardType, 4u);
  EXPECT_EQ(r.dwForwardProto, 3u);
  EXPECT_EQ(r.dwForwardAge, age);
  EXPECT_EQ(r.dwForwardNextHopAS, 0u);
  EXPECT_EQ(r.dwForwardMetric1, metric);
  EXPECT_EQ(r.dwForwardMetric2 | r.dwForwardMetric3 | r.dwForwardMetric4 | r.dwForwardMetric5, 0u);
}

// The platform's own answers, fetched the way an application does.
std::vector<unsigned char> system_adapters(Buffer **out) {
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  *out = new Buffer(size);
  EXPECT_EQ(GetAdaptersInfo((*out)->adapters(), &size), (DWORD)ERROR_SUCCESS);
  return std::vector<unsigned char>((*out)->data(), (*out)->data() + size);
}

// Same two-step fetch for the route table; the buffer is dropped since the returned bytes are
// compared as they are.
std::vector<unsigned char> system_table(BOOL order) {
  ULONG size = 0;
  EXPECT_EQ(GetIpForwardTable(nullptr, &size, order), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  Buffer b(size);
  EXPECT_EQ(GetIpForwardTable(b.table(), &size, order), (DWORD)ERROR_SUCCESS);
  return std::vector<unsigned char>(b.data(), b.data() + size);
}

void add_veth() {
  sh("ip link add veth0 type veth peer name veth1");
  sh("ip addr add 192.0.2.10/24 dev veth0");
  sh("ip link set veth0 up");
}

// ---- Namespaces -----------------------------------------------------------------

TEST(NetworkView, EmptyNamespaceShowsOnlyTheVirtualNetwork) {
  ULONG size = 0;
  // The size query with a null buffer reports exactly one adapter's size in an empty namespace.
  EXPECT_EQ(kt_network_view_get_adapters_info(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, kAdapter);
  Buffer adapters(kAdapter);
  // One byte short of the need: the call must report the full size again and leave the buffer
  // untouched, which the 0x5A fill makes visible.
  size = kAdapter - 1;
  EXPECT_EQ(kt_network_view_get_adapters_info(adapters.adapters(), &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, kAdapter);
  EXPECT_EQ(adapters.data()[0], 0x5A) << "a too-small buffer is not written";
  ASSERT_EQ(kt_network_view_get_adapters_info(adapters.adapters(), &size), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(size, kAdapter);
  expect_virtual_adapter(*adapters.adapters());

  size = 0;
  EXPECT_EQ(kt_network_view_get_ip_forward_table(nullptr, &size, TRUE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // Header plus one row, the virtual default route.
  EXPECT_EQ(size, kHeader + kRow);
  Buffer table(size);
  ASSERT_EQ(kt_network_view_get_ip_forward_table(table.table(), &size, TRUE), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(size, kHeader + kRow);
  ASSERT_EQ(table.table()->dwNumEntries, 1u);
  // With no system row to borrow from, the virtual route carries interface 1, age 1 and metric 20.
  expect_route(table.table()->table[0], 1, 1, 20);

  for (const char *dest : {"198.51.100.7", "8.8.8.8", "10.1.1.9"}) {
    SCOPED_TRACE(dest);
    MIB_IPFORWARDROW row;
    std::memset(&row, 0x5A, sizeof row);
    ASSERT_EQ(kt_network_view_get_best_route(ip(dest), 0, &row), (DWORD)ERROR_SUCCESS);
    expect_route(row, 1, 1, 20);
  }
}

TEST(NetworkView, AddressWithoutGatewayGetsTheVirtualAdapterAndRouteBehindAndInFront) {
  add_veth();
  sh("ip addr add 198.51.100.5/24 dev veth0");  // a linked second address to relocate
  Buffer *real_buf = nullptr;
  std::vector<unsigned char> real = system_adapters(&real_buf);
  // The system list is one adapter plus one extra address record for the second address.
  ASSERT_EQ(real.size(), kAdapter + kAddr);

  ULONG size = 0;
  ASSERT_EQ(kt_network_view_get_adapters_info(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  // The view needs exactly one adapter more than the system list.
  ASSERT_EQ(size, real.size() + kAdapter);
  Buffer out(size);
  ASSERT_EQ(kt_network_view_get_adapters_info(out.adapters(), &size), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(size, real.size() + kAdapter);

  const IP_ADAPTER_INFO *a = out.adapters();
  EXPECT_STREQ(a->AdapterName, "veth0");
  EXPECT_EQ(text(a->IpAddressList.IpAddress), "192.0.2.10");
  EXPECT_EQ(text(a->GatewayList.IpAddress), "0.0.0.0");
  // The second-address link must point into the caller's buffer at the same offset it had in the
  // system's buffer; the copy keeps the system layout and only moves the links.
  ASSERT_TRUE(out.inside(a->IpAddressList.Next, kAddr)) << "the link was relocated into the caller's buffer";
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(a->IpAddressList.Next) - out.data(),
            reinterpret_cast<const unsigned char *>(real_buf->adapters()->IpAddressList.Next) - real_buf->data());
  EXPECT_EQ(text(a->IpAddressList.Next->IpAddress), "198.51.100.5");
  // The appended adapter starts right after the copied system bytes, so its offset equals the
  // system list's size.
  ASSERT_EQ(reinterpret_cast<const unsigned char *>(a->Next), out.data() + real.size())
      << "the virtual adapter sits directly behind the system's list";
  expect_virtual_adapter(*a->Next);
  delete real_buf;

  // The table had no default route: the virtual one comes first, the system's rows follow unchanged.
  std::vector<unsigned char> real_table = system_table(FALSE);
  // Two connected routes and no default route, so the view adds one.
  ASSERT_EQ(real_table.size(), kHeader + 2 * kRow) << "the two connected networks";
  const auto *real_rows = reinterpret_cast<const MIB_IPFORWARDTABLE *>(real_table.data());
  size = 0;
  ASSERT_EQ(kt_network_view_get_ip_forward_table(nullptr, &size, FALSE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(size, real_table.size() + kRow);
  Buffer table(size);
  ASSERT_EQ(kt_network_view_get_ip_forward_table(table.table(), &size, FALSE), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(table.table()->dwNumEntries, 3u);
  // The virtual row takes interface index, age and metric from the system's first row.
  expect_route(table.table()->table[0], real_rows->table[0].dwForwardIfIndex, real_rows->table[0].dwForwardAge,
               real_rows->table[0].dwForwardMetric1);
  // The two system rows follow byte for byte, shifted down by one row.
  EXPECT_EQ(std::memcmp(&table.table()->table[1], &real_rows->table[0], 2 * kRow), 0);

  // A destination on the link has a real route; anything else gets the virtual one.
  MIB_IPFORWARDROW row;
  ASSERT_EQ(kt_network_view_get_best_route(ip("192.0.2.77"), 0, &row), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(row.dwForwardDest, ip("192.0.2.0"));
  EXPECT_EQ(row.dwForwardNextHop, 0u);
  ASSERT_EQ(kt_network_view_get_best_route(ip("203.0.113.1"), 0, &row), (DWORD)ERROR_SUCCESS);
  expect_route(row, 1, 1, 20);
}

// With a default route and a gateway in place, the view adds nothing and returns the system's
// answers unchanged.
TEST(NetworkView, ConfiguredNetworkIsPassedOnExactly) {
  add_veth();
  sh("ip addr add 198.51.100.5/24 dev veth0");
  sh("ip route add default via 192.0.2.1 metric 3");
  Buffer *real_buf = nullptr;
  std::vector<unsigned char> real = system_adapters(&real_buf);

  ULONG size = 0;
  ASSERT_EQ(kt_network_view_get_adapters_info(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  // No virtual adapter: the size equals the system's own.
  ASSERT_EQ(size, real.size());
  Buffer out(size);
  ASSERT_EQ(kt_network_view_get_adapters_info(out.adapters(), &size), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(size, real.size());
  // Same bytes once each copy's links are read as offsets into its own buffer.
  IP_ADAPTER_INFO mine = *out.adapters(), theirs = *real_buf->adapters();
  EXPECT_EQ(mine.Next, nullptr);
  ASSERT_TRUE(out.inside(mine.IpAddressList.Next, kAddr));
  EXPECT_EQ(reinterpret_cast<unsigned char *>(mine.IpAddressList.Next) - out.data(),
            reinterpret_cast<unsigned char *>(theirs.IpAddressList.Next) - real_buf->data());
  EXPECT_EQ(std::memcmp(mine.IpAddressList.Next, theirs.IpAddressList.Next, kAddr), 0);
  // With both links cleared and the linked records compared above, any remaining byte difference
  // is a real one.
  mine.IpAddressList.Next = theirs.IpAddressList.Next = nullptr;
  EXPECT_EQ(std::memcmp(&mine, &theirs, kAdapter), 0);
  EXPECT_EQ(text(mine.GatewayList.IpAddress), "192.0.2.1");
  delete real_buf;

  std::vector<unsigned char> real_table = system_table(TRUE);
  size = 0;
  ASSERT_EQ(kt_network_view_get_ip_forward_table(nullptr, &size, TRUE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(size, real_table.size());
  Buffer table(size);
  ASSERT_EQ(kt_network_view_get_ip_forward_table(table.table(), &size, TRUE), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(size, real_table.size());
  EXPECT_EQ(std::memcmp(table.data(), real_table.data(), real_table.size()), 0);

  MIB_IPFORWARDROW row, real_row;
  // The best route must match the system's byte for byte, including next hop and metric.
  ASSERT_EQ(GetBestRoute(ip("203.0.113.1"), 0, &real_row), (DWORD)ERROR_SUCCESS);
  ASSERT_EQ(kt_network_view_get_best_route(ip("203.0.113.1"), 0, &row), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(&row, &real_row, kRow), 0);
  EXPECT_EQ(row.dwForwardNextHop, ip("192.0.2.1"));
  EXPECT_EQ(row.dwForwardMetric1, 3u);
}

// The exported entry points answer with the view.
TEST(NetworkView, EntryPointsShowTheView) {
  ULONG size = 0;
  // The exported entry points reach the same view: in the empty namespace one adapter, one route
  // and the virtual best route.
  EXPECT_EQ(kt_api_GetAdaptersInfo(nullptr, &size), (ULONG)ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, kAdapter);
  size = 0;
  EXPECT_EQ(kt_api_GetIpForwardTable(nullptr, &size, FALSE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, kHeader + kRow);
  MIB_IPFORWARDROW row;
  ASSERT_EQ(kt_api_GetBestRoute(ip("203.0.113.1"), 0, &row), (DWORD)ERROR_SUCCESS);
  expect_route(row, 1, 1, 20);
}

// Null size pointers and null buffers with a large enough size get 87, on
// every path, instead of ending the process.
TEST(NetworkView, InvalidArgumentsGetInvalidParameter) {
  // Each invalid call must return the invalid-parameter code and leave a supplied size unchanged;
  // the check runs both while the virtual network is shown and once a real network is configured.
  auto check = [](const char *where) {
    SCOPED_TRACE(where);
    ULONG big = 1 << 16;
    EXPECT_EQ(kt_network_view_get_adapters_info(nullptr, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kt_network_view_get_adapters_info(nullptr, &big), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(big, 1u << 16);
    EXPECT_EQ(kt_network_view_get_ip_forward_table(nullptr, nullptr, FALSE), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kt_network_view_get_ip_forward_table(nullptr, &big, FALSE), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(big, 1u << 16);
    EXPECT_EQ(kt_network_view_get_best_route(ip("203.0.113.1"), 0, nullptr), (DWORD)ERROR_INVALID_PARAMETER);
  };
  check("virtual network");
  add_veth();
  sh("ip route add default via 192.0.2.1");
  check("configured network");
}

// Calls keep no shared state: threads calling all three at once each get a
// whole answer.
TEST(NetworkView, ConcurrentCallersEachGetAWholeAnswer) {
  add_veth();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 25; ++i) {
        Buffer adapters(4 * kAdapter), table(4096);
        ULONG size = (ULONG)(4 * kAdapter);
        if (kt_network_view_get_adapters_info(adapters.adapters(), &size) != ERROR_SUCCESS ||
            size != 2 * kAdapter || std::strcmp(adapters.adapters()->Next->AdapterName, "Kest") != 0)
          ++failures[t];
        size = 4096;
        if (kt_network_view_get_ip_forward_table(table.table(), &size, TRUE) != ERROR_SUCCESS ||
            table.table()->dwNumEntries != 2)
          ++failures[t];
        MIB_IPFORWARDROW row;
        if (kt_network_view_get_best_route(ip("203.0.113.1"), 0, &row) != ERROR_SUCCESS ||
            row.dwForwardNextHop != ip("10.1.1.1"))
          ++failures[t];
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// ---- Crafted system answers -----------------------------------------------------

// A system list of two adapters laid out as the system may: A at the start,
// two spare address records in the middle, B last.  Links point into the
// buffer the system was given; one link points elsewhere and must stay.
struct CraftedList {
  // Static so tests can change what the crafted system reports; these values stay changed for
  // later tests in the same process.
  static inline const char *gateway_a = "0.0.0.0";
  static inline const char *address_a = "192.0.2.10";
  static inline IP_ADDR_STRING external = {};
  static inline int calls = 0;
  // Three adapter-sized slots: A, one slot holding the two spare address records, and B.
  static constexpr size_t kSize = 3 * kAdapter;

  static void set(IP_ADDR_STRING *s, const char *addr, const char *mask) {
    g_strlcpy(s->IpAddress.String, addr, sizeof s->IpAddress.String);
    g_strlcpy(s->IpMask.String, mask, sizeof s->IpMask.String);
  }
  // Answers a short size with kSize and ERROR_BUFFER_OVERFLOW; otherwise zeroes the buffer and
  // lays out A at 0, the spares at kAdapter and B at 2 * kAdapter, linking them with absolute
  // pointers into that buffer.
  static DWORD WINAPI get(PIP_ADAPTER_INFO buffer, PULONG size) {
    ++calls;
    if (*size < kSize) {
      *size = kSize;
      return ERROR_BUFFER_OVERFLOW;
    }
    auto *base = reinterpret_cast<unsigned char *>(buffer);
    std::memset(base, 0, kSize);
    auto *a = buffer;
    auto *spare = reinterpret_cast<IP_ADDR_STRING *>(base + kAdapter);
    auto *b = reinterpret_cast<IP_ADAPTER_INFO *>(base + 2 * kAdapter);
    std::strcpy(a->AdapterName, "A");
    a->Next = b;
    // A link that points into A itself, not to another record; it must be moved along with the
    // copy too.
    a->CurrentIpAddress = &a->IpAddressList;
    set(&a->IpAddressList, address_a, "255.255.255.0");
    a->IpAddressList.Next = &spare[0];
    set(&spare[0], "192.0.2.11", "255.255.255.0");
    set(&a->GatewayList, gateway_a, "255.255.255.255");
    std::strcpy(b->AdapterName, "B");
    set(&b->IpAddressList, "0.0.0.0", "0.0.0.0");
    set(&b->GatewayList, "0.0.0.0", "0.0.0.0");
    b->GatewayList.Next = &spare[1];
    set(&spare[1], "0.0.0.0", "0.0.0.0");
    // A link to a static outside the list, which the view must leave unchanged.
    b->DhcpServer.Next = &external;
    return ERROR_SUCCESS;
  }
};

// Saves the three slots when the fixture is built and puts them back in TearDown, so a crafted
// answer does not reach another test.
class CraftedAnswers : public testing::Test {
 protected:
  void TearDown() override {
    kt_rapi_GetAdaptersInfo = saved_adapters_;
    kt_rapi_GetIpForwardTable = saved_table_;
    kt_rapi_GetBestRoute = saved_route_;
  }
  KtRapiGetAdaptersInfoFn saved_adapters_ = kt_rapi_GetAdaptersInfo;
  KtRapiGetIpForwardTableFn saved_table_ = kt_rapi_GetIpForwardTable;
  KtRapiGetBestRouteFn saved_route_ = kt_rapi_GetBestRoute;
};

TEST_F(CraftedAnswers, EveryLinkIntoTheSystemListIsRelocatedAndTheVirtualAdapterLinkedLast) {
  kt_rapi_GetAdaptersInfo = CraftedList::get;
  ULONG size = 0;
  ASSERT_EQ(kt_network_view_get_adapters_info(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
  // The crafted list plus one appended adapter.
  ASSERT_EQ(size, CraftedList::kSize + kAdapter);
  Buffer out(size);
  ASSERT_EQ(kt_network_view_get_adapters_info(out.adapters(), &size), (DWORD)ERROR_SUCCESS);
  unsigned char *base = out.data();
  auto *a = out.adapters();
  // The view copies the system bytes to the start of the caller's buffer, so the crafted offsets
  // apply there unchanged.
  auto *spare = reinterpret_cast<IP_ADDR_STRING *>(base + kAdapter);
  auto *b = reinterpret_cast<IP_ADAPTER_INFO *>(base + 2 * kAdapter);
  auto *virt = reinterpret_cast<IP_ADAPTER_INFO *>(base + 3 * kAdapter);
  EXPECT_EQ(a->Next, b);
  EXPECT_EQ(a->CurrentIpAddress, &a->IpAddressList);
  EXPECT_EQ(a->IpAddressList.Next, &spare[0]);
  EXPECT_EQ(text(a->IpAddressList.Next->IpAddress), "192.0.2.11");
  EXPECT_EQ(b->GatewayList.Next, &spare[1]);
  EXPECT_EQ(b->DhcpServer.Next, &CraftedList::external) << "a link outside the system's list is kept";
  EXPECT_EQ(b->Next, virt);
  expect_virtual_adapter(*virt);
}

TEST_F(CraftedAnswers, ConfiguredMeansFirstAddressAndFirstGatewaySet) {
  struct Case {
    const char *address;
    const char *gateway;
    bool virtual_added;
  } cases[] = {
      {"192.0.2.10", "192.0.2.1", false},
      {"192.0.2.10", "0.0.0.0", true},
      {"0.0.0.0", "192.0.2.1", true},
      {"192.0.2.10", "", true},  // an empty text names no gateway either
  };
  kt_rapi_GetAdaptersInfo = CraftedList::get;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.address) + " via '" + c.gateway + "'");
    CraftedList::address_a = c.address;
    CraftedList::gateway_a = c.gateway;
    ULONG size = 0;
    ASSERT_EQ(kt_network_view_get_adapters_info(nullptr, &size), (DWORD)ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, CraftedList::kSize + (c.virtual_added ? kAdapter : 0));
    Buffer out(size);
    ASSERT_EQ(kt_network_view_get_adapters_info(out.adapters(), &size), (DWORD)ERROR_SUCCESS);
    // B is the last system adapter, and its Next is where the virtual adapter would be linked.
    auto *b = reinterpret_cast<IP_ADAPTER_INFO *>(out.data() + 2 * kAdapter);
    if (c.virtual_added) {
      EXPECT_STREQ(b->Next->AdapterName, "Kest");
    } else {
      EXPECT_EQ(b->Next, nullptr);
    }
  }
}

// A table without a default route whose first row lends index, age and
// metric; the sort flag reaches both system calls.
struct CraftedTable {
  // Records the sort flag of every system call, so the test can check that the caller's flag
  // reaches each one.
  static inline std::vector<BOOL> orders;
  static DWORD WINAPI get(PMIB_IPFORWARDTABLE table, PULONG size, BOOL order) {
    orders.push_back(order);
    // Header plus two rows; a shorter size gets this need and ERROR_INSUFFICIENT_BUFFER.
    const ULONG needed = (ULONG)(kHeader + 2 * kRow);
    if (*size < needed) {
      *size = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(table, 0, needed);
    table->dwNumEntries = 2;
    table->table[0].dwForwardDest = inet_addr("192.0.2.0");
    table->table[0].dwForwardIfIndex = 7;
    table->table[0].dwForwardAge = 33;
    table->table[0].dwForwardMetric1 = 44;
    table->table[1].dwForwardDest = inet_addr("203.0.113.0");
    table->table[1].dwForwardIfIndex = 8;
    return ERROR_SUCCESS;
  }
};

TEST_F(CraftedAnswers, VirtualDefaultRouteBorrowsTheFirstRow) {
  kt_rapi_GetIpForwardTable = CraftedTable::get;
  for (BOOL order : {BOOL(TRUE), BOOL(FALSE)}) {
    SCOPED_TRACE(order);
    CraftedTable::orders.clear();
    ULONG size = 0;
    ASSERT_EQ(kt_network_view_get_ip_forward_table(nullptr, &size, order), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The two crafted rows plus the virtual default route.
    ASSERT_EQ(size, kHeader + 3 * kRow);
    Buffer out(size);
    ASSERT_EQ(kt_network_view_get_ip_forward_table(out.table(), &size, order), (DWORD)ERROR_SUCCESS);
    ASSERT_EQ(out.table()->dwNumEntries, 3u);
    // Index 7, age 33 and metric 44 come from the crafted first row.
    expect_route(out.table()->table[0], 7, 33, 44);
    EXPECT_EQ(out.table()->table[1].dwForwardDest, inet_addr("192.0.2.0"));
    EXPECT_EQ(out.table()->table[2].dwForwardIfIndex, 8u);
    // Four system calls across the two view calls, every one with the caller's flag.
    EXPECT_EQ(CraftedTable::orders, std::vector<BOOL>(4, order));
  }
}

// System answers that fail, to check how each view call passes a failure on.
DWORD WINAPI adapters_unsupported(PIP_ADAPTER_INFO, PULONG) { return ERROR_NOT_SUPPORTED; }
DWORD WINAPI table_unsupported(PMIB_IPFORWARDTABLE, PULONG, BOOL) { return ERROR_NOT_SUPPORTED; }
DWORD WINAPI route_fails(DWORD, DWORD, PMIB_IPFORWARDROW) { return ERROR_INVALID_PARAMETER; }

// The adapter and table failures reach the caller unchanged, with size and buffer untouched; a
// failing best-route query is instead answered with the virtual route.
TEST_F(CraftedAnswers, SystemErrorsPassUnchangedExceptForTheBestRoute) {
  kt_rapi_GetAdaptersInfo = adapters_unsupported;
  kt_rapi_GetIpForwardTable = table_unsupported;
  kt_rapi_GetBestRoute = route_fails;
  Buffer out(4096);
  ULONG size = 4096;
  EXPECT_EQ(kt_network_view_get_adapters_info(out.adapters(), &size), (DWORD)ERROR_NOT_SUPPORTED);
  EXPECT_EQ(kt_network_view_get_ip_forward_table(out.table(), &size, FALSE), (DWORD)ERROR_NOT_SUPPORTED);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(out.data()[0], 0x5A);

  MIB_IPFORWARDROW row;
  std::memset(&row, 0x5A, sizeof row);
  EXPECT_EQ(kt_network_view_get_best_route(ip("192.0.2.1"), ip("192.0.2.10"), &row), (DWORD)ERROR_SUCCESS);
  expect_route(row, 1, 1, 20);
}

// ---- Log lines ----------------------------------------------------------------------

std::vector<std::string> g_lines;
// Collects each formatted log line; the second argument is ignored.
void capture(const gchar *line, gint) { g_lines.emplace_back(line); }

// The message part of a captured line: what follows "[file:line] ".
std::string message(const std::string &line) {
  // Skips past the second "] ": for "[info] [view.c:40] text" the first search finds 5, the second
  // starts at 7 and finds 17, giving "text". Without a second separator the whole line is kept.
  size_t at = line.find("] ", line.find("] ") + 2);
  return at == std::string::npos ? line : line.substr(at + 2);
}

TEST(NetworkViewLog, EachCallLogsItsArgumentsFirst) {
  // The library reads its level from the environment at init, so the variable must be set before
  // kt_log_init.
  g_setenv("KT_LOG_LEVEL", "info", TRUE);
  ASSERT_EQ(kt_log_init(), 1);
  kt_log_set_default_output(capture, 0);
  Buffer out(4096);
  ULONG size = 0x123;
  char expected[128];

  g_lines.clear();
  kt_network_view_get_adapters_info(out.adapters(), &size);
  kt_network_view_get_adapters_info(nullptr, nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  // Pointers are logged with %x, so the expected text truncates them to 32 bits the same way; the
  // size is shown in hex, 0x123 as "(123)", and a null size pointer as "(0)".
  std::snprintf(expected, sizeof expected, "kt_api_GetAdaptersInfo (%x, %x(123)).\n",
                (unsigned)(uintptr_t)out.data(), (unsigned)(uintptr_t)&size);
  EXPECT_EQ(message(g_lines[0]), expected);
  EXPECT_EQ(message(g_lines[1]), "kt_api_GetAdaptersInfo (0, 0(0)).\n");

  g_lines.clear();
  size = 0;
  kt_network_view_get_ip_forward_table(nullptr, &size, TRUE);
  ASSERT_EQ(g_lines.size(), 1u);
  std::snprintf(expected, sizeof expected, "kt_api_GetIpForwardTable (0, %x, 1).\n", (unsigned)(uintptr_t)&size);
  EXPECT_EQ(message(g_lines[0]), expected);

  g_lines.clear();
  MIB_IPFORWARDROW row;
  kt_network_view_get_best_route(ip("203.0.113.9"), ip("192.0.2.10"), &row);
  ASSERT_EQ(g_lines.size(), 1u);
  std::snprintf(expected, sizeof expected, "kt_api_GetBestRoute (203.0.113.9, 192.0.2.10, %x).\n",
                (unsigned)(uintptr_t)&row);
  EXPECT_EQ(message(g_lines[0]), expected);
  // Ends logging so that later tests do not write to the capture function.
  kt_log_fini();
}

}  // namespace
