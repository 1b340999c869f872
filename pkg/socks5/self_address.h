// The proxy's own listening address, to refuse CONNECTs that would loop back
// into the proxy: each nested level would cost two descriptors and a thread,
// and one small write can hold hundreds of levels.
#pragma once

#include <cstdint>
#include <string>

#include "internal/net/socket_api.h"

namespace gw::socks5 {

// Immutable once built; safe to use from any thread.
class SelfAddress {
 public:
  // `listenAddr` as TcpListener::Addr() gives it: "ip:port" or "[ip6]:port";
  // `dualStack` as TcpListener::DualStack() tells it: an IPv6 listener on
  // "::" that takes IPv4 connections too. An address that does not parse
  // matches nothing.
  explicit SelfAddress(const std::string& listenAddr, bool dualStack = false);

  // Whether connecting to `hostport` ("host:port" or "[host]:port", the host
  // an address in any form the dialer takes without a lookup: 127.0.0.1,
  // 127.1, 2130706433, 0x7f000001, ::ffff:127.0.0.1, read up to a NUL byte
  // as the dialer reads it; "*", which the resolver takes for no host, is
  // 127.0.0.1 and ::1) reaches this listener: the same port and the listening address, or, for
  // a listener on every address, any local address of its family
  // (127.0.0.0/8 or ::1, the unspecified address and every interface's
  // address), and of both families for a dual-stack one. An IPv4 listener
  // is not reached through an IPv6 address, nor an IPv6-only one through
  // an IPv4 address. IPv4-mapped IPv6 addresses count as their IPv4
  // address. Other names never match: they are not looked up here, so call
  // it with a resolved or connected address where there is one.
  bool Reaches(const std::string& hostport) const;

 private:
  // One address of the destination.
  bool reaches(sockaddr_storage dst) const;

  bool valid_ = false;
  sockaddr_storage listen_{};  // IPv4-mapped addresses already unmapped
  uint16_t port_ = 0;
  bool dualStack_ = false;  // only ever set for "::"
};

}  // namespace gw::socks5
