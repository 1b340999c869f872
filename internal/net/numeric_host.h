// Which host texts are addresses rather than names, and which addresses.
//
// The dialer takes a host that is a number without asking the resolver, and
// the bypass and block lists and the self-check must read that host as the
// same address, or a destination spelled as a number (127.1, 2130706433,
// 0x7f000001, 0177.0.0.1, 0, ::ffff:127.0.0.1) would pass them as a name and
// still be connected to the address it stands for. So all three read it
// here, with one rule: the forms getaddrinfo takes with AI_NUMERICHOST.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/net/socket_api.h"

namespace gw::net {

struct NumericHost {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6 once parsed
  in_addr v4{};            // AF_INET, network order
  in6_addr v6{};           // AF_INET6, IPv4-mapped addresses kept as they are
  bool zoned = false;      // AF_INET6 written with a '%'
  std::string zone;        // what follows the '%', unchecked, maybe empty

  // The address in the form inet_ntop writes ("127.0.0.1", "::ffff:127.0.0.1"),
  // then '%' and the zone when it was written with one.
  std::string Text() const;
};

// Reads `host` as getaddrinfo with AI_NUMERICHOST does: IPv4 in any form of
// inet_aton (one to four parts, each decimal, octal with a leading 0 or hex
// with 0x, the last filling the bytes left: "10.1", "012.0.0.1", "0xa000001",
// "167772161", "0"), nothing before or after it; or an IPv6 literal without
// brackets, optionally with a zone after '%' ("fe80::1%eth0"), which is not
// looked up here. On success fills *out and returns true; false for any other
// text, a name included, and for text holding a NUL byte (a C string reader
// would stop there: callers that pass a host on as a C string cut it at its
// first NUL before asking). Thread-safe, no I/O.
bool ParseNumericHost(std::string_view host, NumericHost* out);

// Whether the resolver takes `host` for no host at all, which it answers
// with this host's loopback addresses (::1 and 127.0.0.1) without a lookup:
// the empty host, and "*", which glibc's getaddrinfo reads as the empty
// host. Read as a C string, like ParseNumericHost's callers do.
bool IsNoHost(std::string_view host);

}  // namespace gw::net
