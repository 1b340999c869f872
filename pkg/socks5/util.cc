#include "pkg/socks5/util.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "internal/net/conn.h"
#include "internal/net/socket_api.h"

namespace gw::socks5 {
namespace {

bool IsV4Mapped(const uint8_t* b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
}

// The decimal value of `s` in the manner of a lenient atoi: an optional sign
// and digits; out-of-range values saturate; anything else is 0.
int64_t PortNumber(const std::string& s) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool neg = false;
  if (first != last && (*first == '+' || *first == '-')) {
    neg = *first == '-';
    ++first;
  }
  if (first == last) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  if (end != last) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || v > kMax) {
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// The fixed errors are leaked on purpose: they are compared by identity from
// any thread, also while the process exits.
const Err& ErrVersion() {
  static const Err* e = new Err(NewErr("Invalid Version"));
  return *e;
}
const Err& ErrBadRequest() {
  static const Err* e = new Err(NewErr("Bad Request"));
  return *e;
}
const Err& ErrUserPassVersion() {
  static const Err* e = new Err(NewErr("Invalid Version of Username Password Auth"));
  return *e;
}
const Err& ErrUserPassAuth() {
  static const Err* e = new Err(NewErr("Invalid Username or Password for Auth"));
  return *e;
}
const Err& ErrUnsupportCmd() {
  static const Err* e = new Err(NewErr("Unsupport Command"));
  return *e;
}
const Err& ErrSelfConnect() {
  static const Err* e = new Err(NewErr("socks5: connection to the proxy itself not allowed"));
  return *e;
}
const Err& ErrNoAcceptableMethod() {
  static const Err* e = new Err(NewErr("No Acceptable Methods"));
  return *e;
}

Err ParseAddress(const std::string& address, uint8_t* atyp, std::vector<uint8_t>* addr,
                 PortBytes* port) {
  std::string host, portText;
  if (Err e = net::SplitHostPort(address, &host, &portText)) return e;

  uint8_t v4[4];
  uint8_t v6[16];
  // inet_pton stops at the first NUL, so a host holding one would pass for
  // the literal in front of it; such a host is a name.
  const bool mayBeIP = host.find('\0') == std::string::npos;
  if (mayBeIP && inet_pton(AF_INET, host.c_str(), v4) == 1) {
    *atyp = kATYPIPv4;
    addr->assign(v4, v4 + 4);
  } else if (mayBeIP && inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (IsV4Mapped(v6)) {
      *atyp = kATYPIPv4;
      addr->assign(v6 + 12, v6 + 16);
    } else {
      *atyp = kATYPIPv6;
      addr->assign(v6, v6 + 16);
    }
  } else {
    if (host.size() > 255) return ErrBadRequest();
    *atyp = kATYPDomain;
    addr->clear();
    addr->reserve(host.size() + 1);
    addr->push_back(static_cast<uint8_t>(host.size()));
    addr->insert(addr->end(), host.begin(), host.end());
  }

  // Only the low 16 bits count, as with any integer stored in the two bytes.
  auto p = static_cast<uint16_t>(static_cast<uint64_t>(PortNumber(portText)) & 0xFFFFu);
  *port = {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p & 0xFF)};
  return nullptr;
}

std::string HostText(uint8_t atyp, const std::vector<uint8_t>& addr) {
  char buf[INET6_ADDRSTRLEN];
  switch (atyp) {
    case kATYPDomain:
      if (addr.empty()) return "";
      return std::string(addr.begin() + 1, addr.end());
    case kATYPIPv4:
      if (addr.size() != 4 || !inet_ntop(AF_INET, addr.data(), buf, sizeof buf)) return "";
      return buf;
    case kATYPIPv6:
      if (addr.size() != 16) return "";
      if (IsV4Mapped(addr.data())) {
        if (!inet_ntop(AF_INET, addr.data() + 12, buf, sizeof buf)) return "";
        return buf;
      }
      if (!net::os::Ipv6Text(addr.data(), buf, sizeof buf)) return "";
      return buf;
    default:
      return "";
  }
}

std::string AddressText(const std::string& host, uint16_t port) {
  return net::JoinHostPort(host, std::to_string(port));
}

}  // namespace gw::socks5
