/* IP Helper's kernel side: links, IPv4 addresses and IPv4 routes of this
 * network namespace, read as route-netlink dumps. */
#include "iphlpapi-sys.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys-net-syscall.h"

namespace kt::iphlpapi_sys {
namespace {

namespace raw = kt::sys::raw;

/* A dump that the kernel reports as interrupted by a change is taken again;
 * a table that keeps changing this often gets the last answer's error. */
constexpr int kDumpTries = 5;
// A datagram longer than this is cut short by the kernel, and dump_once then fails with
// not-enough-memory instead of reading on.
constexpr size_t kRecvBufferSize = 64 * 1024;

// Allocation failures map to not-enough-memory, a missing family or protocol and denied permission
// to not-supported, and every other errno to general failure.
uint32_t error_from_errno(int err) {
  switch (err) {
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EPERM:
    case EACCES:
      return kErrorNotSupported;
    default:
      return kErrorGenFailure;
  }
}

// Owns one route-netlink socket for a single dump. fd_ stays negative when socket() fails, so
// callers test get() first; copying is deleted so the descriptor is closed exactly once.
class NetlinkFd {
 public:
  NetlinkFd() : fd_(raw::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkFd() {
    if (fd_ >= 0) {
      int saved = errno;  // the caller may still be reading errno
      raw::close(fd_);
      errno = saved;
    }
  }
  NetlinkFd(const NetlinkFd &) = delete;
  NetlinkFd &operator=(const NetlinkFd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/* One dump request; appends every answer message (header included, each at
 * a netlink-aligned offset) to `out`.  Sets *interrupted when the kernel
 * flags the dump as inconsistent. */
uint32_t dump_once(uint16_t type, uint8_t family, std::vector<char> *out, bool *interrupted) {
  // Each attempt opens a fresh socket, so replies left over from an earlier, interrupted attempt
  // cannot mix into this one.
  NetlinkFd fd;
  if (fd.get() < 0) return error_from_errno(errno);

  // The request is the netlink header followed by whichever body the type needs. Zeroing it leaves
  // the unused body fields and padding at 0.
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
      rtmsg route;
    } body;
  } request;
  std::memset(&request, 0, sizeof request);
  // Any type other than link or address is sent with a route body.
  size_t body_len = type == RTM_GETLINK  ? sizeof(ifinfomsg)
                    : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                          : sizeof(rtmsg);
  constexpr uint32_t kSeq = 1;
  // NLMSG_LENGTH adds the aligned header to the body, and only that many bytes are sent, not the
  // whole union.
  request.header.nlmsg_len = (uint32_t)NLMSG_LENGTH(body_len);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSeq;
  // The family is the first byte of each of the three bodies.
  if (type == RTM_GETLINK)
    request.body.link.ifi_family = family;
  else if (type == RTM_GETADDR)
    request.body.addr.ifa_family = family;
  else
    request.body.route.rtm_family = family;

  // A zeroed address has nl_pid 0, which directs the request to the kernel.
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  iovec iov = {&request, request.header.nlmsg_len};
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t sent;
  do {
    sent = raw::sendmsg(fd.get(), &msg, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return error_from_errno(errno);

  std::vector<char> buffer(kRecvBufferSize);
  for (;;) {
    sockaddr_nl from;
    std::memset(&from, 0, sizeof from);
    iovec riov = {buffer.data(), buffer.size()};
    msghdr rmsg;
    std::memset(&rmsg, 0, sizeof rmsg);
    rmsg.msg_name = &from;
    rmsg.msg_namelen = sizeof from;
    rmsg.msg_iov = &riov;
    rmsg.msg_iovlen = 1;
    ssize_t got;
    do {
      got = raw::recvmsg(fd.get(), &rmsg, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return error_from_errno(errno);
    // A truncated datagram has lost messages, so the dump can no longer be completed.
    if (rmsg.msg_flags & MSG_TRUNC) return kErrorNotEnoughMemory;
    if (from.nl_pid != 0) continue;  // only the kernel answers dumps

    size_t left = (size_t)got;
    const char *p = buffer.data();
    while (left >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, p, sizeof h);
      // A length that is too short or runs past the datagram ends the walk of this datagram; the
      // next recvmsg is still read.
      if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
      // Messages with another sequence number are not acted on, but they are still stepped over.
      if (h.nlmsg_seq == kSeq) {
        // The interruption flag can sit on any message. The read still runs on to NLMSG_DONE, and
        // dump() then decides whether to retry.
        if (h.nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
        if (h.nlmsg_type == NLMSG_DONE) return kOk;
        // An error message with error 0 is an acknowledgement and is passed over; a nonzero error
        // holds a negated errno.
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e;
          if (h.nlmsg_len < NLMSG_LENGTH(sizeof e)) return kErrorGenFailure;
          std::memcpy(&e, p + NLMSG_HDRLEN, sizeof e);
          if (e.error != 0) return error_from_errno(-e.error);
        } else if (h.nlmsg_type >= NLMSG_MIN_TYPE) {
          size_t start = out->size();
          // resize zero-fills up to the aligned length, so every stored message begins at a
          // netlink-aligned offset, as for_each_message expects.
          out->resize(start + NLMSG_ALIGN(h.nlmsg_len));
          std::memcpy(out->data() + start, p, h.nlmsg_len);
        }
      }
      size_t step = NLMSG_ALIGN(h.nlmsg_len);
      // The last message may lack its trailing padding, so its aligned step can exceed what is
      // left; stopping here keeps left from wrapping.
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
}

// Any failure is retried, whether an error or an interrupted dump, up to kDumpTries (5) attempts.
// The status of the last attempt is returned, and out is emptied so a caller never sees a partial
// table.
uint32_t dump(uint16_t type, uint8_t family, std::vector<char> *out) {
  uint32_t status = kErrorGenFailure;
  for (int attempt = 0; attempt < kDumpTries; ++attempt) {
    out->clear();
    bool interrupted = false;
    status = dump_once(type, family, out, &interrupted);
    if (status == kOk && !interrupted) return kOk;
    if (status == kOk) status = kErrorGenFailure;  // kept changing
  }
  out->clear();
  return status;
}

/* Calls each(header, body, body_len) for every message of a dump. */
template <typename Fn>
void for_each_message(const std::vector<char> &messages, Fn &&each) {
  // off moves in aligned steps over a buffer that dump_once padded to alignment, so off never
  // passes messages.size() and the subtraction cannot wrap.
  size_t off = 0;
  while (messages.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, messages.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > messages.size() - off) break;
    each(h, messages.data() + off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
}

/* Calls each(type, payload, payload_len) for every attribute in [p, p+len). */
template <typename Fn>
void for_each_attr(const char *p, size_t len, Fn &&each) {
  // The payload length excludes the 4-byte rtattr header. For example, rta_len 8 gives a 4-byte
  // payload and a step of 8, and rta_len 5 gives 1 byte and a step of RTA_ALIGN(5) = 8.
  while (len >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > len) break;
    each(a.rta_type, p + RTA_LENGTH(0), (size_t)a.rta_len - RTA_LENGTH(0));
    size_t step = RTA_ALIGN(a.rta_len);
    if (step >= len) break;
    p += step;
    len -= step;
  }
}

// Returns 0 when the payload is shorter than 4 bytes. The bytes are copied as they lie, so
// addresses stay in network order and kernel integers such as table, ifindex and priority stay in
// host order.
uint32_t read_u32(const char *p, size_t len) {
  uint32_t v = 0;
  if (len >= sizeof v) std::memcpy(&v, p, sizeof v);
  return v;
}

/* sysfs shows the links of the namespace that mounted it; the ifindex check
 * keeps another namespace's link of the same name from answering. */
bool is_wireless(const std::string &name, uint32_t index) {
  // Refuses names that could leave /sys/class/net or that name the directory itself or its parent.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  std::string dir = "/sys/class/net/" + name;
  // Either a phy80211 link or a wireless directory marks the device as wireless.
  if (::access((dir + "/phy80211").c_str(), F_OK) != 0 && ::access((dir + "/wireless").c_str(), F_OK) != 0)
    return false;
  // The "e" mode opens the file close-on-exec, as glibc defines it.
  std::FILE *f = std::fopen((dir + "/ifindex").c_str(), "re");
  if (!f) return false;
  unsigned long sys_index = 0;
  bool same = std::fscanf(f, "%lu", &sys_index) == 1 && sys_index == index;
  std::fclose(f);
  return same;
}

// The loopback flag takes precedence over the hardware type. Wi-Fi devices that report the
// Ethernet type are reclassified later by read_links through sysfs.
LinkKind kind_of(unsigned short arp_type, unsigned flags) {
  if ((flags & IFF_LOOPBACK) || arp_type == ARPHRD_LOOPBACK) return LinkKind::kLoopback;
  switch (arp_type) {
    case ARPHRD_ETHER:
      return LinkKind::kEthernet;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return LinkKind::kWireless;
    case ARPHRD_PPP:
      return LinkKind::kPpp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
#ifdef ARPHRD_IP6GRE
    // Listed only where the system header defines this type.
    case ARPHRD_IP6GRE:
#endif
      return LinkKind::kTunnel;
    default:
      return LinkKind::kOther;
  }
}

// Builds the mask in host order and then stores its bytes most significant first, so the result is
// in network order on any host. A prefix of 24 gives 0xFFFFFF00, stored as FF FF FF 00. A prefix
// of 0 is handled apart because a 32-bit shift by 32 is undefined.
uint32_t mask_be_of(uint8_t prefix_len) {
  uint32_t host = prefix_len == 0 ? 0u : prefix_len >= 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix_len);
  uint8_t bytes[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
  uint32_t be;
  std::memcpy(&be, bytes, sizeof be);
  return be;
}

}  // namespace

// Dumps links of every family and emits one Link per RTM_NEWLINK message. The name stops at the
// first NUL inside its attribute, and the hardware address is cut to the size of hw_addr.
uint32_t read_links(std::vector<Link> *links) {
  links->clear();
  std::vector<char> messages;
  if (uint32_t status = dump(RTM_GETLINK, AF_UNSPEC, &messages); status != kOk) return status;
  for_each_message(messages, [&](const nlmsghdr &h, const char *body, size_t len) {
    if (h.nlmsg_type != RTM_NEWLINK || len < sizeof(ifinfomsg)) return;
    ifinfomsg info;
    std::memcpy(&info, body, sizeof info);
    Link link;
    link.index = (uint32_t)info.ifi_index;
    link.up = (info.ifi_flags & IFF_UP) != 0;
    link.kind = kind_of(info.ifi_type, info.ifi_flags);
    // Attributes begin after the aligned fixed body; a message too short to reach them is skipped.
    size_t attrs = NLMSG_ALIGN(sizeof info);
    if (attrs > len) return;
    for_each_attr(body + attrs, len - attrs, [&](unsigned short type, const char *p, size_t n) {
      if (type == IFLA_IFNAME) {
        link.name.assign(p, strnlen(p, n));
      } else if (type == IFLA_ADDRESS) {
        link.hw_len = n < sizeof link.hw_addr ? n : sizeof link.hw_addr;
        std::memcpy(link.hw_addr, p, link.hw_len);
      }
    });
    // Only links already typed as Ethernet are checked through sysfs.
    if (link.kind == LinkKind::kEthernet && is_wireless(link.name, link.index))
      link.kind = LinkKind::kWireless;
    links->push_back(std::move(link));
  });
  return kOk;
}

// Emits one IPv4 Address per RTM_NEWADDR message that carries at least one usable address
// attribute. Attributes shorter than 4 bytes are ignored.
uint32_t read_addresses(std::vector<Address> *addresses) {
  addresses->clear();
  std::vector<char> messages;
  if (uint32_t status = dump(RTM_GETADDR, AF_INET, &messages); status != kOk) return status;
  for_each_message(messages, [&](const nlmsghdr &h, const char *body, size_t len) {
    if (h.nlmsg_type != RTM_NEWADDR || len < sizeof(ifaddrmsg)) return;
    ifaddrmsg info;
    std::memcpy(&info, body, sizeof info);
    if (info.ifa_family != AF_INET) return;
    bool have_local = false, have_address = false;
    uint32_t local = 0, address = 0;
    size_t attrs = NLMSG_ALIGN(sizeof info);
    if (attrs > len) return;
    for_each_attr(body + attrs, len - attrs, [&](unsigned short type, const char *p, size_t n) {
      if (n < 4) return;
      // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
      if (type == IFA_LOCAL) {
        have_local = true;
        local = read_u32(p, n);
      } else if (type == IFA_ADDRESS) {
        have_address = true;
        address = read_u32(p, n);
      }
    });
    if (!have_local && !have_address) return;
    Address a;
    a.index = info.ifa_index;
    // IFA_LOCAL is preferred because it holds this host's own address on point-to-point links.
    a.addr_be = have_local ? local : address;
    a.prefix_len = info.ifa_prefixlen > 32 ? 32 : info.ifa_prefixlen;
    addresses->push_back(a);
  });
  return kOk;
}

// Unicast routes of the main table are always kept; local routes of the local table are kept only
// when with_local is set. Kernel-cloned cache entries and routes with an IPv6 next hop are
// dropped.
uint32_t read_routes(bool with_local, std::vector<Route> *routes) {
  routes->clear();
  std::vector<char> messages;
  if (uint32_t status = dump(RTM_GETROUTE, AF_INET, &messages); status != kOk) return status;
  for_each_message(messages, [&](const nlmsghdr &h, const char *body, size_t len) {
    if (h.nlmsg_type != RTM_NEWROUTE || len < sizeof(rtmsg)) return;
    rtmsg info;
    std::memcpy(&info, body, sizeof info);
    if (info.rtm_family != AF_INET || (info.rtm_flags & RTM_F_CLONED)) return;
    // rtm_table is one byte, so a larger table number appears only in RTA_TABLE, which overrides
    // it.
    uint32_t table = info.rtm_table;
    Route base;
    base.prefix_len = info.rtm_dst_len > 32 ? 32 : info.rtm_dst_len;
    const char *multipath = nullptr;
    size_t multipath_len = 0;
    bool foreign_gateway = false;
    size_t attrs = NLMSG_ALIGN(sizeof info);
    if (attrs > len) return;
    for_each_attr(body + attrs, len - attrs, [&](unsigned short type, const char *p, size_t n) {
      switch (type) {
        case RTA_TABLE: table = read_u32(p, n); break;
        case RTA_DST: base.dest_be = read_u32(p, n); break;
        case RTA_GATEWAY: base.gateway_be = read_u32(p, n); break;
        case RTA_OIF: base.index = read_u32(p, n); break;
        case RTA_PRIORITY: base.metric = read_u32(p, n); break;
        case RTA_VIA: foreign_gateway = true; break;  // an IPv6 next hop: no IPv4 row can say it
        case RTA_MULTIPATH:
          multipath = p;
          multipath_len = n;
          break;
        default: break;
      }
    });
    if (table == RT_TABLE_MAIN && info.rtm_type == RTN_UNICAST) {
      base.local = false;
    } else if (with_local && table == RT_TABLE_LOCAL && info.rtm_type == RTN_LOCAL) {
      base.local = true;
    } else {
      return;
    }
    if (foreign_gateway) return;
    base.dest_be &= mask_be_of(base.prefix_len);

    if (multipath == nullptr) {
      routes->push_back(base);
      return;
    }
    // One row per next hop, as the route table shows them.
    while (multipath_len >= sizeof(rtnexthop)) {
      rtnexthop nh;
      std::memcpy(&nh, multipath, sizeof nh);
      if (nh.rtnh_len < sizeof nh || nh.rtnh_len > multipath_len) break;
      // Each hop starts from the shared destination, prefix and metric. Its gateway is reset so
      // that a hop without RTA_GATEWAY reads as directly connected instead of taking the route's
      // gateway.
      Route hop = base;
      hop.index = (uint32_t)nh.rtnh_ifindex;
      hop.gateway_be = 0;
      bool hop_foreign = false;
      size_t nh_attrs = RTNH_ALIGN(sizeof nh);
      // Hop attributes follow the aligned 8-byte rtnexthop header and exist only when rtnh_len is
      // longer than that header.
      if (nh.rtnh_len > nh_attrs)
        for_each_attr(multipath + nh_attrs, nh.rtnh_len - nh_attrs,
                      [&](unsigned short type, const char *p, size_t n) {
                        if (type == RTA_GATEWAY) hop.gateway_be = read_u32(p, n);
                        if (type == RTA_VIA) hop_foreign = true;
                      });
      // Only a hop with an IPv6 next hop is dropped; the other hops of the same route are kept.
      if (!hop_foreign) routes->push_back(hop);
      // Same guard as in the other walks: a final hop without padding ends the loop instead of
      // underflowing multipath_len.
      size_t step = RTNH_ALIGN(nh.rtnh_len);
      if (step >= multipath_len) break;
      multipath += step;
      multipath_len -= step;
    }
  });
  return kOk;
}

}  // namespace kt::iphlpapi_sys
