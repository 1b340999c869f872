// Messages a SOCKS5 server sends. Each WriteTo serialises its message and
// sends it with one Write, so a reply is never split by the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {

struct WriteResult {
  size_t n = 0;  // bytes written: the whole message, or 0 with err set
  Err err;
};

struct NegotiationReply {
  uint8_t Ver = kVer;
  uint8_t Method = 0;

  WriteResult WriteTo(net::Writer& w) const;
};

NegotiationReply NewNegotiationReply(uint8_t method);

struct UserPassNegotiationReply {
  uint8_t Ver = kUserPassVer;
  uint8_t Status = 0;

  WriteResult WriteTo(net::Writer& w) const;
};

UserPassNegotiationReply NewUserPassNegotiationReply(uint8_t status);

struct Reply {
  uint8_t Ver = kVer;
  uint8_t Rep = 0;
  uint8_t Rsv = 0;
  uint8_t Atyp = 0;
  // As sent: for ATYP 3 the length byte followed by the name.
  std::vector<uint8_t> BndAddr;
  PortBytes BndPort{};

  WriteResult WriteTo(net::Writer& w) const;
};

// For ATYP 3, `bndaddr` is the bare name (at most 255 bytes); its length byte
// is put in front here.
Reply NewReply(uint8_t rep, uint8_t atyp, std::vector<uint8_t> bndaddr, PortBytes bndport);

// A failure reply with an all-zero address and port: the IPv6 form (22
// bytes) for a request of ATYP 4, the IPv4 form (10 bytes) otherwise.
Reply NewFailReply(uint8_t rep, uint8_t requestAtyp);

}  // namespace gw::socks5
