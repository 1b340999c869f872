// The local proxy's bypass and block lists: which destinations go straight
// out whatever the gateway, and which are refused. Checked on every proxied
// connection before anything is dialed, so a check costs a few hash lookups
// and a short scan of the address blocks, whatever the size of the lists.
//
// A pattern is one of:
//   example.com      that name only;
//   *.example.com    any name below example.com, not example.com itself;
//   .example.com     example.com and any name below it;
//   10.1.2.3, fd00::1, [fd00::1]
//                    that address;
//   10.0.0.0/8, fd00::/8
//                    that block, the prefix in decimal (0-32 or 0-128, no
//                    sign, no leading zero). The base must have no bits set
//                    past the prefix: 10.1.0.0/8 is refused rather than read
//                    as 10.0.0.0/8, since it is more likely a mistyped /16.
// Names are ASCII, compared without case, one trailing dot ignored on the
// pattern and on the destination. Labels hold letters, digits, '-' and '_',
// 1-63 bytes each, 253 at most in all; the last label may not be all digits,
// so that a mistyped address (300.1.2.3) is refused instead of becoming a
// name that never matches. IPv4-mapped IPv6 patterns (::ffff:10.0.0.0/104)
// are the IPv4 patterns they map.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace gw::gwclient {

// Immutable once built; Check may run on any number of threads at once.
class ProxyRules {
 public:
  enum class Verdict { kNone, kBypass, kBlock };

  // Lists with no patterns: Check always gives kNone.
  ProxyRules() = default;

  // Parses both lists. On success *out holds the new rules; on the first bad
  // pattern returns "value 'bypass' has a bad pattern 'P'" (or 'block') and
  // leaves *out untouched.
  static Err Parse(const std::vector<std::string>& bypass, const std::vector<std::string>& block,
                   std::shared_ptr<const ProxyRules>* out);

  // The verdict for a destination as the request gives it: `atyp` a SOCKS
  // address type (socks5::kATYPIPv4 or kATYPIPv6: `host` is the address
  // text, brackets optional; anything else: `host` is a name). Block wins
  // over bypass.
  //
  // Address patterns match addresses, name patterns names; a name is never
  // looked up. An IPv4-mapped IPv6 destination is its IPv4 address. A name
  // that the dialer would take for an address without any lookup (10.1.2.3,
  // 0xa000001 or 167772161 sent as a name, fe80::1%1: net::ParseNumericHost)
  // is also checked as that address, so that spelling an address as a name
  // does not slip past the block list; a name the resolver takes for no host
  // ("*", net::IsNoHost) is 127.0.0.1 and ::1. The unspecified address is the local
  // host to the kernel: a destination in 0.0.0.0/8 also matches the patterns
  // that hold 127.0.0.1, and :: those that hold ::1 (each still matches its
  // own patterns too). The host is read up to its first NUL byte, as the
  // dialer reads it. Address text that does not parse matches nothing; a
  // name with bytes that no pattern holds simply matches nothing.
  Verdict Check(uint8_t atyp, const std::string& host) const;

  // Whether both lists are empty.
  bool Empty() const;

 private:
  // Hashes and compares std::string and std::string_view alike, so that the
  // suffixes of a destination are looked up without copying them.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  struct Net6 {
    std::array<uint8_t, 16> base;  // bits past `prefix` are zero
    int prefix;
  };

  // A destination as the lists see it: its name, its address, or both for a
  // name that is an address.
  struct Destination {
    bool isName = false;
    std::string name;  // lower case, no trailing dot
    bool is4 = false;
    uint32_t v4 = 0;  // host order
    bool is6 = false;
    std::array<uint8_t, 16> v6{};
  };

  struct List {
    NameSet exact;  // lower case, no trailing dot
    NameSet below;  // a name matches when one of its proper suffixes is here
    std::vector<std::pair<uint32_t, uint32_t>> nets4;  // (base, mask), host order
    std::vector<Net6> nets6;

    bool Empty() const;
    bool Matches(const Destination& d) const;
  };

  // Adds one pattern to `list`; false when it is not one.
  static bool AddPattern(const std::string& pattern, List* list);

  List bypass_;
  List block_;
};

}  // namespace gw::gwclient
