#include "internal/gwclient/proxy_rules.h"

#include <cstring>

#include "internal/net/numeric_host.h"
#include "internal/net/socket_api.h"
#include "pkg/socks5/util.h"

namespace gw::gwclient {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;
constexpr uint32_t kLoopback4 = 0x7f000001;  // 127.0.0.1, host order
constexpr std::array<uint8_t, 16> kUnspecified6{};
constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLabelByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Lower case, one trailing dot dropped: the form both sides are compared in.
std::string CanonicalName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// A pattern's name, its trailing dot already dropped.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  size_t labelStart = 0;
  bool allDigits = true;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '.') {
      // An empty label, as in "a..b" or after a leading dot, ends here with i equal to labelStart.
      if (i == labelStart || i - labelStart > kMaxLabel) return false;
      labelStart = i + 1;
      // Restarted at each dot, so that after the loop it describes the last label alone.
      allDigits = true;
    } else if (IsLabelByte(name[i])) {
      allDigits = allDigits && IsDigit(name[i]);
    } else {
      return false;
    }
  }
  const size_t last = name.size() - labelStart;
  return last > 0 && last <= kMaxLabel && !allDigits;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

uint32_t V4FromBytes(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives
// 0xffffff00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// Compares whole bytes first, then the leftover high bits: for prefix 10, one byte and then mask
// 0xc0. A prefix of 128 returns before the partial step, which would otherwise index past the
// array.
bool PrefixEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  if (prefix % 8 == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - prefix % 8));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

// Decimal without sign or leading zero, at most `max`; -1 otherwise.
int ParsePrefix(std::string_view s, int max) {
  // Three characters at most also keeps the sum below from overflowing. "0" passes, "08" and the
  // empty text after a bare slash do not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return -1;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

}  // namespace

bool ProxyRules::List::Empty() const {
  return exact.empty() && below.empty() && nets4.empty() && nets6.empty();
}

bool ProxyRules::List::Matches(const Destination& d) const {
  if (d.isName && !d.name.empty()) {
    if (exact.contains(d.name)) return true;
    if (!below.empty()) {
      const std::string_view name = d.name;
      for (size_t dot = name.find('.'); dot != std::string_view::npos;
           dot = name.find('.', dot + 1)) {
        if (below.find(name.substr(dot + 1)) != below.end()) return true;
      }
    }
  }
  if (d.is4) {
    // The kernel connects 0.0.0.0 to 127.0.0.1. The rest of 0.0.0.0/8 ("this
    // network") is read the same way: no destination out there holds one of
    // its addresses, and a stack that takes it for this host is then held.
    const bool local = (d.v4 >> 24) == 0;
    for (const auto& [base, mask] : nets4) {
      if ((d.v4 & mask) == base || (local && (kLoopback4 & mask) == base)) return true;
    }
  }
  if (d.is6) {
    // And :: to ::1.
    const bool local = d.v6 == kUnspecified6;
    for (const Net6& n : nets6) {
      if (PrefixEqual(d.v6, n.base, n.prefix) ||
          (local && PrefixEqual(kLoopback6, n.base, n.prefix)))
        return true;
    }
  }
  return false;
}

// Adds one pattern to the list, or returns false and leaves the list unchanged. Address syntax is
// tried first, and what is neither an address, a block nor bracketed is read as a name.
bool ProxyRules::AddPattern(const std::string& pattern, List* list) {
  // inet_pton below would stop at a NUL and accept what comes before it.
  if (pattern.find('\0') != std::string::npos) return false;
  std::string_view p = pattern;
  const size_t slash = p.find('/');
  std::string_view base = p.substr(0, slash);
  const bool bracketed = base.starts_with('[');
  if (bracketed) {
    // Brackets only around a whole IPv6 address, not around a block's base.
    if (slash != std::string_view::npos || !base.ends_with(']')) return false;
    base = base.substr(1, base.size() - 2);
  }

  // inet_pton, not inet_aton: a pattern is written in one form only.
  const std::string baseText(base);
  std::array<uint8_t, 16> addr6{};
  uint8_t addr4[4];
  int maxPrefix = 0;
  if (!bracketed && inet_pton(AF_INET, baseText.c_str(), addr4) == 1) {
    maxPrefix = 32;
  } else if (inet_pton(AF_INET6, baseText.c_str(), addr6.data()) == 1) {
    maxPrefix = 128;
  } else if (slash != std::string_view::npos || bracketed) {
    return false;
  }

  if (maxPrefix != 0) {
    int prefix = maxPrefix;
    if (slash != std::string_view::npos) {
      prefix = ParsePrefix(p.substr(slash + 1), maxPrefix);
      if (prefix < 0) return false;
    }
    if (maxPrefix == 128) {
      std::array<uint8_t, 16> masked{};
      std::memcpy(masked.data(), addr6.data(), static_cast<size_t>(prefix / 8));
      if (prefix % 8) {
        masked[prefix / 8] = static_cast<uint8_t>(addr6[prefix / 8] & (0xff << (8 - prefix % 8)));
      }
      // A base with host bits set is refused, not rounded down: "2001:db8::1/32" fails,
      // "2001:db8::/32" passes.
      if (masked != addr6) return false;
      // Host bits are clear, so a mapped base has a prefix of 96 or more.
      if (!IsV4Mapped(addr6)) {
        list->nets6.push_back(Net6{addr6, prefix});
        return true;
      }
      std::memcpy(addr4, addr6.data() + 12, 4);
      prefix -= 96;
    }
    const uint32_t v4 = V4FromBytes(addr4);
    const uint32_t mask = MaskOf(prefix);
    if ((v4 & mask) != v4) return false;
    list->nets4.emplace_back(v4, mask);
    return true;
  }

  // "example.com" matches itself only, "*.example.com" only names below it, and ".example.com"
  // both.
  bool itself = true;
  bool below = false;
  if (p.starts_with("*.")) {
    p.remove_prefix(2);
    itself = false;
    below = true;
  } else if (p.starts_with('.')) {
    p.remove_prefix(1);
    below = true;
  }
  if (p.ends_with('.')) p.remove_suffix(1);
  if (!IsValidName(p)) return false;
  std::string name = CanonicalName(p);
  if (itself) list->exact.insert(name);
  if (below) list->below.insert(std::move(name));
  return true;
}

// Stops at the first bad pattern with an error naming it; *out is assigned only once both lists
// have parsed.
Err ProxyRules::Parse(const std::vector<std::string>& bypass, const std::vector<std::string>& block,
                      std::shared_ptr<const ProxyRules>* out) {
  auto rules = std::make_shared<ProxyRules>();
  for (const std::string& p : bypass) {
    if (!AddPattern(p, &rules->bypass_))
      return NewErr("value 'bypass' has a bad pattern '" + p + "'");
  }
  for (const std::string& p : block) {
    if (!AddPattern(p, &rules->block_))
      return NewErr("value 'block' has a bad pattern '" + p + "'");
  }
  *out = std::move(rules);
  return nullptr;
}

ProxyRules::Verdict ProxyRules::Check(uint8_t atyp, const std::string& host) const {
  if (Empty()) return Verdict::kNone;
  // The dialer and the resolver read the host as a C string.
  std::string_view text(host.c_str());
  Destination d;
  if (atyp == socks5::kATYPIPv4 || atyp == socks5::kATYPIPv6) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      text = text.substr(1, text.size() - 2);
    }
  } else {
    d.isName = true;
    d.name = CanonicalName(text);
  }
  // A name that is a number is dialed as that address without a lookup, and
  // no host at all as the loopback addresses of both families.
  net::NumericHost num;
  if (d.isName && net::IsNoHost(text)) {
    d.is4 = true;
    d.v4 = kLoopback4;
    d.is6 = true;
    d.v6 = kLoopback6;
  } else if (net::ParseNumericHost(text, &num)) {
    if (num.family == AF_INET) {
      d.is4 = true;
      d.v4 = ntohl(num.v4.s_addr);
    } else {
      std::memcpy(d.v6.data(), num.v6.s6_addr, d.v6.size());
      if (IsV4Mapped(d.v6)) {
        d.is4 = true;
        d.v4 = V4FromBytes(d.v6.data() + 12);
      } else {
        d.is6 = true;
      }
    }
  }

  if (block_.Matches(d)) return Verdict::kBlock;
  if (bypass_.Matches(d)) return Verdict::kBypass;
  return Verdict::kNone;
}

bool ProxyRules::Empty() const { return bypass_.Empty() && block_.Empty(); }

}  // namespace gw::gwclient
