// A second, deliberately plain reading of the SOCKS5 client messages (RFC
// 1928, RFC 1929), the reference the parsers are compared with. It works on
// the whole input at once and predicts, per message, the outcome (the very
// error value the parser must return), how many bytes the parser consumes
// and how far it asks to read: a parser reads exactly its message, in reads
// of exactly what is still missing, and stops at the first failure.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_io.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "pkg/socks5/util.h"

namespace gw::fuzz {

struct ModelStream {
  std::span<const uint8_t> d;
  size_t pos = 0;    // bytes consumed
  size_t asked = 0;  // furthest offset asked for

  // Exactly k bytes, the way net::ReadFull fails: end of stream before the
  // first byte, unexpected end after some (which are consumed all the same).
  Err Take(size_t k, std::span<const uint8_t>* out) {
    asked = pos + k;
    const size_t left = d.size() - pos;
    if (left == 0) return net::ErrEOF();
    if (left < k) {
      pos = d.size();
      return net::ErrUnexpectedEOF();
    }
    *out = d.subspan(pos, k);
    pos += k;
    return nullptr;
  }
};

inline Err ModelNegotiation(ModelStream& m, std::vector<uint8_t>* methods) {
  std::span<const uint8_t> b;
  if (Err e = m.Take(2, &b)) return e;
  if (b[0] != 5) return socks5::ErrVersion();
  if (b[1] == 0) return socks5::ErrBadRequest();
  if (Err e = m.Take(b[1], &b)) return e;
  methods->assign(b.begin(), b.end());
  return nullptr;
}

inline Err ModelUserPass(ModelStream& m, std::string* user, std::string* pass) {
  std::span<const uint8_t> b;
  if (Err e = m.Take(2, &b)) return e;
  if (b[0] != 1) return socks5::ErrUserPassVersion();
  if (b[1] == 0) return socks5::ErrBadRequest();
  if (Err e = m.Take(static_cast<size_t>(b[1]) + 1, &b)) return e;
  const uint8_t plen = b.back();
  if (plen == 0) return socks5::ErrBadRequest();
  user->assign(b.begin(), b.end() - 1);
  if (Err e = m.Take(plen, &b)) return e;
  pass->assign(b.begin(), b.end());
  return nullptr;
}

struct ModelRequestMsg {
  uint8_t cmd = 0;
  uint8_t rsv = 0;
  uint8_t atyp = 0;
  std::vector<uint8_t> addr;  // for ATYP 3 the length byte first
  uint16_t port = 0;
};

inline Err ModelRequest(ModelStream& m, ModelRequestMsg* out) {
  std::span<const uint8_t> b;
  if (Err e = m.Take(4, &b)) return e;
  if (b[0] != 5) return socks5::ErrVersion();
  out->cmd = b[1];
  out->rsv = b[2];
  out->atyp = b[3];
  switch (out->atyp) {
    case 1:
    case 4:
      if (Err e = m.Take(out->atyp == 1 ? 4 : 16, &b)) return e;
      out->addr.assign(b.begin(), b.end());
      break;
    case 3: {
      if (Err e = m.Take(1, &b)) return e;
      const uint8_t len = b[0];
      if (len == 0) return socks5::ErrBadRequest();
      if (Err e = m.Take(len, &b)) return e;
      out->addr.assign(1, len);
      out->addr.insert(out->addr.end(), b.begin(), b.end());
      break;
    }
    default:
      return socks5::ErrBadRequest();
  }
  if (Err e = m.Take(2, &b)) return e;
  out->port = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return nullptr;
}

// Checks the texts a parsed destination gives (`host` from HostText or
// HostPort, `address` from Address) against its wire form: the name itself
// for ATYP 3, an IP text that reads back to the same bytes otherwise, the
// "host:port" / "[host]:port" shape, and that an IP destination's address
// text goes back through ParseAddress to the same wire form.
inline void CheckDestinationText(uint8_t atyp, const std::vector<uint8_t>& addr, uint16_t port,
                                 const std::string& host, const std::string& address) {
  const bool colon = host.find(':') != std::string::npos;
  const std::string portText = std::to_string(port);
  FUZZ_CHECK(address == (colon ? "[" + host + "]:" + portText : host + ":" + portText));

  uint8_t wantAtyp = atyp;
  std::vector<uint8_t> wantAddr = addr;
  if (atyp == socks5::kATYPDomain) {
    FUZZ_CHECK(!addr.empty() && addr[0] == addr.size() - 1);
    FUZZ_CHECK(host == std::string(addr.begin() + 1, addr.end()));
    // A name without brackets always splits back into itself.
    if (host.find_first_of("[]") == std::string::npos) {
      std::string h, p;
      FUZZ_CHECK(net::SplitHostPort(address, &h, &p) == nullptr);
      FUZZ_CHECK(h == host && p == portText);
    }
    return;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  uint8_t buf[16];
  if (atyp == socks5::kATYPIPv4 ||
      (addr.size() == 16 && std::equal(kMapped, kMapped + 12, addr.begin()))) {
    FUZZ_CHECK(inet_pton(AF_INET, host.c_str(), buf) == 1);
    FUZZ_CHECK(std::equal(buf, buf + 4, addr.end() - 4));
    wantAtyp = socks5::kATYPIPv4;
    wantAddr.assign(addr.end() - 4, addr.end());
  } else {
    FUZZ_CHECK(atyp == socks5::kATYPIPv6 && colon);
    FUZZ_CHECK(inet_pton(AF_INET6, host.c_str(), buf) == 1);
    FUZZ_CHECK(std::equal(buf, buf + 16, addr.begin()));
  }
  uint8_t gotAtyp = 0;
  std::vector<uint8_t> gotAddr;
  socks5::PortBytes gotPort{};
  FUZZ_CHECK(socks5::ParseAddress(address, &gotAtyp, &gotAddr, &gotPort) == nullptr);
  FUZZ_CHECK(gotAtyp == wantAtyp && gotAddr == wantAddr);
  FUZZ_CHECK(socks5::PortValue(gotPort) == port);
}

}  // namespace gw::fuzz
