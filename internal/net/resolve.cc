#include "internal/net/resolve.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/net/conn.h"

namespace gw::net {
namespace {

// False for the empty string, and for signs and spaces, which std::stoul would accept.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal port, or "" as port 0; *ok false for anything else.
bool ParseDecimalPort(const std::string& port, uint16_t* out) {
  if (port.empty()) {
    *out = 0;
    return true;
  }
  // The length limit keeps std::stoul far from overflow. "70000" passes it and fails the range
  // check below, "00080" gives 80, and "000080" is refused for its six characters.
  if (!AllDigits(port) || port.size() > 5) return false;
  unsigned long v = std::stoul(port);
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

Err LookupPort(const std::string& hostport, const std::string& port, const char* proto,
               uint16_t* out) {
  if (ParseDecimalPort(port, out)) return nullptr;
  if (AllDigits(port)) return NewErr("address " + hostport + ": invalid port");
  if (!os::ServicePort(port.c_str(), proto, out)) {
    return NewErr(std::string("lookup ") + proto + "/" + port + ": unknown port");
  }
  return nullptr;
}

std::string GaiText(int rc, int saved_errno) { return os::LookupErrorText(rc, saved_errno); }

// An IPv6 literal without brackets, with an optional zone ("fe80::1%eth0",
// by name or index); *isV6 false (and nothing else done) for any other host.
Err ParseV6Host(const std::string& host, const std::string& hostport, sockaddr_in6* out,
                bool* isV6) {
  *isV6 = false;
  size_t pct = host.find('%');
  // Without a '%', pct is npos and substr takes the whole host.
  std::string bare = host.substr(0, pct);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &a6) != 1) return nullptr;
  *isV6 = true;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = a6;
  if (pct != std::string::npos) {
    std::string zone = host.substr(pct + 1);
    // The name is tried before the number, so an interface whose name is all digits wins over the
    // index of that value.
    unsigned idx = ::if_nametoindex(zone.c_str());
    // At most nine digits, so the value is 999999999 or less and fits an unsigned int. Index 0
    // means no interface and is refused below.
    if (idx == 0 && AllDigits(zone) && zone.size() < 10)
      idx = static_cast<unsigned>(std::stoul(zone));
    if (idx == 0) return NewErr("address " + hostport + ": unknown zone");
    sin6.sin6_scope_id = idx;
  }
  *out = sin6;
  return nullptr;
}

// ::ffff:a.b.c.d as the IPv4 address it stands for: a socket bound to it
// would take IPv4 traffic only, and only with IPV6_V6ONLY off.
void UnmapV4(sockaddr_storage* ss) {
  if (ss->ss_family != AF_INET6) return;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(ss);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return;
  // Built in a separate variable because *ss, which s6 points into, is cleared before the copy.
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = s6->sin6_port;
  // A mapped address holds the IPv4 one in the last 4 of its 16 bytes, already in network order,
  // as is the port.
  std::memcpy(&s4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
  *ss = {};
  std::memcpy(ss, &s4, sizeof s4);
}

// `family` is AF_INET (IPv6 hosts refused) or AF_UNSPEC (either family).
Err Resolve(const std::string& hostport, int family, int socktype, const char* proto,
            sockaddr_storage* out) {
  std::string host, port;
  if (Err e = SplitHostPort(hostport, &host, &port)) return e;
  uint16_t p = 0;
  if (Err e = LookupPort(hostport, port, proto, &p)) return e;
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(p);
  if (host.empty()) {
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    *out = ss;
    return nullptr;
  }
  if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    *out = ss;
    return nullptr;
  }
  bool isV6 = false;
  sockaddr_in6 lit{};
  if (family == AF_INET) {
    in6_addr a6{};
    std::string bare = host.substr(0, host.find('%'));
    isV6 = ::inet_pton(AF_INET6, bare.c_str(), &a6) == 1;
  } else if (Err e = ParseV6Host(host, hostport, &lit, &isV6)) {
    return e;
  }
  if (isV6) {
    if (family == AF_INET) return NewErr("address " + host + ": no suitable address found");
    lit.sin6_port = htons(p);
    ss = {};
    *sin6 = lit;
    UnmapV4(&ss);
    *out = ss;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int saved = errno;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  if (os::LookupFoundNoAddress(rc)) {
    return NewErr("address " + host + ": no suitable address found");
  }
  if (rc != 0) return NewErr("lookup " + host + ": " + GaiText(rc, saved));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sin->sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      *out = ss;
      return nullptr;
    }
    if (family != AF_INET && ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      ss = {};
      *sin6 = *reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      sin6->sin6_port = htons(p);
      UnmapV4(&ss);
      *out = ss;
      return nullptr;
    }
  }
  return NewErr("address " + host + ": no suitable address found");
}

Err Resolve4(const std::string& hostport, int socktype, const char* proto, sockaddr_in* out) {
  sockaddr_storage ss{};
  if (Err e = Resolve(hostport, AF_INET, socktype, proto, &ss)) return e;
  // Resolve yields nothing but IPv4 addresses for AF_INET, so the first sizeof(sockaddr_in) bytes
  // are the whole address.
  std::memcpy(out, &ss, sizeof *out);
  return nullptr;
}

}  // namespace

Err ResolveTCP4Addr(const std::string& hostport, sockaddr_in* out) {
  return Resolve4(hostport, SOCK_STREAM, "tcp", out);
}

Err ResolveUDP4Addr(const std::string& hostport, sockaddr_in* out) {
  return Resolve4(hostport, SOCK_DGRAM, "udp", out);
}

Err ResolveTCPAddr(const std::string& hostport, sockaddr_storage* out) {
  return Resolve(hostport, AF_UNSPEC, SOCK_STREAM, "tcp", out);
}

Err ResolveUDPAddr(const std::string& hostport, sockaddr_storage* out) {
  return Resolve(hostport, AF_UNSPEC, SOCK_DGRAM, "udp", out);
}

Err ParseIPPort(const std::string& hostport, sockaddr_storage* out, socklen_t* len) {
  std::string host, port;
  if (Err e = SplitHostPort(hostport, &host, &port)) return e;
  uint16_t p = 0;
  if (!ParseDecimalPort(port, &p)) return NewErr("address " + hostport + ": invalid port");
  sockaddr_storage ss{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
    sin->sin_family = AF_INET;
    sin->sin_port = htons(p);
    *len = sizeof(sockaddr_in);
  } else {
    bool isV6 = false;
    if (Err e = ParseV6Host(host, hostport, sin6, &isV6)) return e;
    if (!isV6) return NewErr("address " + hostport + ": invalid IP address");
    // Must follow ParseV6Host, which overwrites the whole structure and leaves the port 0.
    sin6->sin6_port = htons(p);
    *len = sizeof(sockaddr_in6);
  }
  *out = ss;
  return nullptr;
}

std::string SockaddrToString(const sockaddr* sa) {
  if (!sa) return "";
  if (sa->sa_family == AF_INET) {
    // Formatted here rather than by inet_ntop, whose printf is most of what
    // a proxied connection costs in user space: every socket's addresses
    // are written out.
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    std::string out;
    out.reserve(sizeof "255.255.255.255:65535" - 1);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(unsigned{b[i]});
    }
    out += ':';
    out += std::to_string(unsigned{ntohs(sin->sin_port)});
    return out;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    os::Ipv6Text(&sin6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (sin6->sin6_scope_id != 0) {
      // At least IF_NAMESIZE, which differs by system.
      char name[256] = {};
      if (::if_indextoname(sin6->sin6_scope_id, name)) {
        host += std::string("%") + name;
      } else {
        // Appended in two steps: "%" + std::string inserts at the front, which
        // GCC 12 at -O3 flags as an overlapping copy (-Wrestrict) on arm64.
        host += '%';
        host += std::to_string(sin6->sin6_scope_id);
      }
    }
    return "[" + host + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return "<address family " + std::to_string(sa->sa_family) + ">";
}

// A null pointer or another family gives the size of sockaddr_storage, the largest there is.
socklen_t SockaddrLen(const sockaddr* sa) {
  if (sa && sa->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (sa && sa->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sockaddr_storage);
}

}  // namespace gw::net
