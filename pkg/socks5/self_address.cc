#include "pkg/socks5/self_address.h"

#include <cstring>
#include <memory>
#include <string>

#include "internal/net/conn.h"
#include "internal/net/interface_addrs.h"
#include "internal/net/numeric_host.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"

namespace gw::socks5 {
namespace {

// Turns ::ffff:a.b.c.d into a.b.c.d; returns the port.
uint16_t Normalize(sockaddr_storage* ss) {
  if (ss->ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(ss)->sin_port);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  uint16_t port = ntohs(s6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = s6->sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes. It is copied out before *ss is cleared,
    // since s6 points into *ss.
    std::memcpy(&s4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
    *ss = {};
    std::memcpy(ss, &s4, sizeof s4);
  }
  return port;
}

bool IsUnspecified(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
}

bool IsLoopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr) >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
}

bool SameAddress(const sockaddr_storage& a, const sockaddr* b) {
  // Interface lists also hold entries of other families, which must not be read as IP addresses.
  // Ports are not compared here.
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// `hostport` ("host:port", "[host]:port") with a host that is a number in any
// form the dialer reads as one (net::ParseNumericHost), read up to a NUL as
// the dialer reads it, into out[0]; a host the resolver takes for no host
// into out[0] and out[1], as the loopback addresses it gives. Returns how
// many: 0 for a name, a bad port or no port.
int ReadAddress(const std::string& hostport, sockaddr_storage out[2]) {
  std::string host, port;
  if (net::SplitHostPort(hostport, &host, &port) || port.empty()) return 0;
  socklen_t len = 0;
  if (net::IsNoHost(host.c_str())) {
    if (net::ParseIPPort(net::JoinHostPort("127.0.0.1", port), &out[0], &len)) return 0;
    return net::ParseIPPort(net::JoinHostPort("::1", port), &out[1], &len) ? 1 : 2;
  }
  net::NumericHost num;
  if (!net::ParseNumericHost(host.c_str(), &num)) return 0;
  // The address alone: a zone names no other host.
  num.zoned = false;
  return net::ParseIPPort(net::JoinHostPort(num.Text(), port), out, &len) ? 0 : 1;
}

bool IsInterfaceAddress(const sockaddr_storage& ss) {
  return net::AnyInterfaceAddress([&](const sockaddr* a) { return SameAddress(ss, a); });
}

}  // namespace

SelfAddress::SelfAddress(const std::string& listenAddr, bool dualStack) {
  socklen_t len = 0;
  if (net::ParseIPPort(listenAddr, &listen_, &len)) return;
  port_ = Normalize(&listen_);
  dualStack_ = dualStack && listen_.ss_family == AF_INET6 && IsUnspecified(listen_);
  valid_ = true;
}

bool SelfAddress::Reaches(const std::string& hostport) const {
  if (!valid_) return false;
  sockaddr_storage dst[2]{};
  const int n = ReadAddress(hostport, dst);
  for (int i = 0; i < n; i++) {
    if (reaches(dst[i])) return true;
  }
  return false;
}

bool SelfAddress::reaches(sockaddr_storage dst) const {
  if (Normalize(&dst) != port_) return false;
  // A dual-stack "::" takes the IPv4 side of every local address too.
  if (dst.ss_family != listen_.ss_family && !dualStack_) return false;
  // Connecting to the unspecified address reaches this host's loopback.
  bool dstLocal = IsUnspecified(dst) || IsLoopback(dst);
  if (IsUnspecified(listen_)) return dstLocal || IsInterfaceAddress(dst);
  if (SameAddress(listen_, reinterpret_cast<const sockaddr*>(&dst))) return true;
  if (!IsUnspecified(dst)) return false;
  if (listen_.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(listen_).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  return IsLoopback(listen_);
}

}  // namespace gw::socks5
