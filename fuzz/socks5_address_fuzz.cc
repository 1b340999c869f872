// ParseAddress on the input as address text.
//
// The host kind is checked with the platform's own address parser (a host
// is an IP address only when the whole text is one), the port against the
// engine's one decimal port reader, and every result must go back through
// HostText, AddressText and ParseAddress unchanged.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "internal/net/conn.h"
#include "internal/net/resolve.h"
#include "pkg/socks5/util.h"

using namespace gw;

namespace {

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint8_t atyp = 0;
  std::vector<uint8_t> addr;
  socks5::PortBytes port{};
  const Err e = socks5::ParseAddress(text, &atyp, &addr, &port);

  std::string host, portText;
  const Err splitErr = net::SplitHostPort(text, &host, &portText);
  if (splitErr) {
    FUZZ_CHECK(fuzz::SameErr(e, splitErr));
    return 0;
  }

  uint8_t v4[4], v6[16];
  const bool isV4 = !HasNul(host) && inet_pton(AF_INET, host.c_str(), v4) == 1;
  const bool isV6 = !isV4 && !HasNul(host) && inet_pton(AF_INET6, host.c_str(), v6) == 1;
  if (!isV4 && !isV6 && host.size() > 255) {
    FUZZ_CHECK(e == socks5::ErrBadRequest());
    return 0;
  }
  uint16_t wantPort = 0;
  if (!net::ParseDecimalPort(portText, &wantPort)) {
    FUZZ_CHECK(e != nullptr && e->Text() == "address " + text + ": invalid port");
    return 0;
  }
  FUZZ_CHECK(e == nullptr);

  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (isV4) {
    FUZZ_CHECK(atyp == socks5::kATYPIPv4 && addr == std::vector<uint8_t>(v4, v4 + 4));
  } else if (isV6 && std::equal(kMapped, kMapped + 12, v6)) {
    FUZZ_CHECK(atyp == socks5::kATYPIPv4 && addr == std::vector<uint8_t>(v6 + 12, v6 + 16));
  } else if (isV6) {
    FUZZ_CHECK(atyp == socks5::kATYPIPv6 && addr == std::vector<uint8_t>(v6, v6 + 16));
  } else {
    FUZZ_CHECK(atyp == socks5::kATYPDomain);
    FUZZ_CHECK(addr.size() == host.size() + 1 && addr[0] == host.size());
    FUZZ_CHECK(std::string(addr.begin() + 1, addr.end()) == host);
  }

  FUZZ_CHECK(socks5::PortValue(port) == wantPort);

  // Back through the text form. A name holding brackets has no text form
  // that splits back, so it is left out.
  const std::string back = socks5::HostText(atyp, addr);
  if (atyp == socks5::kATYPDomain && back.find_first_of("[]") != std::string::npos) return 0;
  uint8_t atyp2 = 0;
  std::vector<uint8_t> addr2;
  socks5::PortBytes port2{};
  FUZZ_CHECK(socks5::ParseAddress(socks5::AddressText(back, wantPort), &atyp2, &addr2, &port2) ==
             nullptr);
  FUZZ_CHECK(atyp2 == atyp && addr2 == addr && port2 == port);
  return 0;
}
