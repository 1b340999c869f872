// The proxy's own listening address, to refuse CONNECTs that would loop back
// into the proxy: each nested level would cost two descriptors and a thread,
// and one small write can hold hundreds of levels.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace gw::socks5 {

// Immutable once built; safe to use from any thread.
class SelfAddress {
 public:
  // `listenAddr` as TcpListener::Addr() gives it: "ip:port" or "[ip6]:port".
  // An address that does not parse matches nothing.
  explicit SelfAddress(const std::string& listenAddr);

  // Whether connecting to `hostport` ("ip:port" or "[ip6]:port" literal)
  // reaches this listener: the same port and the listening address, or, for
  // a listener on every address, any local address of its family
  // (127.0.0.0/8 or ::1, the unspecified address and every interface's
  // address); an IPv4 listener is not reached through an IPv6 address. IPv4-mapped IPv6
  // addresses count as their IPv4 address. Names never match: call it with
  // a resolved or connected address.
  bool Reaches(const std::string& hostport) const;

 private:
  bool valid_ = false;
  sockaddr_storage listen_{};  // IPv4-mapped addresses already unmapped
  uint16_t port_ = 0;
};

}  // namespace gw::socks5
