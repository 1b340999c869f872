#include "pkg/socks5/util.h"

#include <cstring>

#include "internal/net/conn.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"

namespace gw::socks5 {
namespace {

bool IsV4Mapped(const uint8_t* b) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kPrefix, sizeof kPrefix) == 0;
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

  // The address is a socket's own ("ip:port"): its port is decimal.
  uint16_t p = 0;
  if (!net::ParseDecimalPort(portText, &p)) return NewErr("address " + address + ": invalid port");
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
