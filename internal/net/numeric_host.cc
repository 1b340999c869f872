#include "internal/net/numeric_host.h"

#include "internal/net/socket_api.h"

namespace gw::net {

std::string NumericHost::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  if (family != AF_INET6) return "";
  os::Ipv6Text(&v6, buf, sizeof buf);
  std::string out = buf;
  if (zoned) {
    out += '%';
    out += zone;
  }
  return out;
}

bool ParseNumericHost(std::string_view host, NumericHost* out) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  NumericHost h;
  // inet_aton takes an address followed by white space and anything; the
  // resolver takes the address alone. Every byte of an inet_aton form is one
  // of these, so with them only the two agree.
  if (host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string_view::npos &&
      os::ParseIPv4AnyForm(std::string(host).c_str(), &h.v4)) {
    h.family = AF_INET;
    *out = std::move(h);
    return true;
  }
  const size_t pct = host.find('%');
  const std::string bare(host.substr(0, pct));
  if (bare.find(':') == std::string::npos || ::inet_pton(AF_INET6, bare.c_str(), &h.v6) != 1) {
    return false;
  }
  h.family = AF_INET6;
  if (pct != std::string_view::npos) {
    h.zoned = true;
    h.zone = std::string(host.substr(pct + 1));
  }
  *out = std::move(h);
  return true;
}

bool IsNoHost(std::string_view host) { return host.empty() || host == "*"; }

}  // namespace gw::net
