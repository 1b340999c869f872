#include <ifaddrs.h>

#include <memory>

#include "internal/net/interface_addrs.h"

namespace gw::net {
namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

bool AnyInterfaceAddress(const std::function<bool(const sockaddr*)>& fn) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
  for (ifaddrs* i = raw; i; i = i->ifa_next) {
    if (i->ifa_addr && fn(i->ifa_addr)) return true;
  }
  return false;
}

}  // namespace gw::net
