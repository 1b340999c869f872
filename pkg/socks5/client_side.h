// Messages a SOCKS5 client sends, and their parsers.
//
// Every parser reads exactly the bytes of its message and nothing more: a
// stream that ends first fails the parse with the stream's end-of-stream
// error (ErrEOF or ErrUnexpectedEOF), and no byte after a failure point is
// read. Parsers keep no state and are reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {

struct NegotiationRequest {
  uint8_t Ver = 0;
  uint8_t NMethods = 0;
  std::vector<uint8_t> Methods;
};

struct UserPassNegotiationRequest {
  uint8_t Ver = 0;
  uint8_t Ulen = 0;
  std::string Uname;  // bytes, not necessarily UTF-8
  uint8_t Plen = 0;
  std::string Passwd;
};

struct Request {
  uint8_t Ver = 0;
  RequestCmd Cmd = 0;
  uint8_t Rsv = 0;
  uint8_t Atyp = 0;
  // 4 or 16 address bytes; for ATYP 3 the length byte followed by the name.
  std::vector<uint8_t> DstAddr;
  PortBytes DstPort{};

  // The destination host as text and the port.
  std::pair<std::string, uint16_t> HostPort() const;
  // "host:port", or "[host]:port" for a host holding a colon.
  std::string Address() const;
};

struct Datagram {
  std::array<uint8_t, 2> Rsv{};
  uint8_t Frag = 0;  // 0: a whole datagram
  uint8_t Atyp = 0;
  std::vector<uint8_t> DstAddr;  // same convention as Request::DstAddr
  PortBytes DstPort{};
  std::vector<uint8_t> Data;  // at least one byte

  std::string Address() const;
};

// Parsers. On success fill *out and return null; on failure *out is left in
// an unspecified state.
Err NewNegotiationRequestFrom(net::Reader& r, NegotiationRequest* out);
Err NewUserPassNegotiationRequestFrom(net::Reader& r, UserPassNegotiationRequest* out);
Err NewRequestFrom(net::Reader& r, Request* out);
// Parses one received datagram (header and payload).
Err NewDatagramFromBytes(std::span<const uint8_t> b, Datagram* out);

}  // namespace gw::socks5
