#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/net/conn.h"

namespace gw::net {
namespace {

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
  servent se{};
  servent* res = nullptr;
  char buf[4096];
  if (::getservbyname_r(port.c_str(), proto, &se, buf, sizeof buf, &res) != 0 || !res) {
    return NewErr(std::string("lookup ") + proto + "/" + port + ": unknown port");
  }
  *out = ntohs(static_cast<uint16_t>(res->s_port));
  return nullptr;
}

std::string GaiText(int rc, int saved_errno) {
  if (rc == EAI_SYSTEM) return std::strerror(saved_errno);
  return ::gai_strerror(rc);
}

Err Resolve4(const std::string& hostport, int socktype, const char* proto, sockaddr_in* out) {
  std::string host, port;
  if (Err e = SplitHostPort(hostport, &host, &port)) return e;
  uint16_t p = 0;
  if (Err e = LookupPort(hostport, port, proto, &p)) return e;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(p);
  if (host.empty()) {
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    *out = sin;
    return nullptr;
  }
  if (::inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    *out = sin;
    return nullptr;
  }
  in6_addr a6{};
  std::string bare = host.substr(0, host.find('%'));
  if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    return NewErr("address " + host + ": no suitable address found");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  int saved = errno;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  if (rc == EAI_ADDRFAMILY || rc == EAI_NODATA) {
    return NewErr("address " + host + ": no suitable address found");
  }
  if (rc != 0) return NewErr("lookup " + host + ": " + GaiText(rc, saved));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sin.sin_addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      *out = sin;
      return nullptr;
    }
  }
  return NewErr("address " + host + ": no suitable address found");
}

}  // namespace

Err ResolveTCP4Addr(const std::string& hostport, sockaddr_in* out) {
  return Resolve4(hostport, SOCK_STREAM, "tcp", out);
}

Err ResolveUDP4Addr(const std::string& hostport, sockaddr_in* out) {
  return Resolve4(hostport, SOCK_DGRAM, "udp", out);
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
    size_t pct = host.find('%');
    std::string bare = host.substr(0, pct);
    if (::inet_pton(AF_INET6, bare.c_str(), &sin6->sin6_addr) != 1) {
      return NewErr("address " + hostport + ": invalid IP address");
    }
    if (pct != std::string::npos) {
      std::string zone = host.substr(pct + 1);
      unsigned idx = ::if_nametoindex(zone.c_str());
      if (idx == 0 && AllDigits(zone) && zone.size() < 10)
        idx = static_cast<unsigned>(std::stoul(zone));
      if (idx == 0) return NewErr("address " + hostport + ": unknown zone");
      sin6->sin6_scope_id = idx;
    }
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(p);
    *len = sizeof(sockaddr_in6);
  }
  *out = ss;
  return nullptr;
}

std::string SockaddrToString(const sockaddr* sa) {
  if (!sa) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(sin6->sin6_scope_id, name)) {
        host += std::string("%") + name;
      } else {
        host += "%" + std::to_string(sin6->sin6_scope_id);
      }
    }
    return "[" + host + "]:" + std::to_string(ntohs(sin6->sin6_port));
  }
  return "<address family " + std::to_string(sa->sa_family) + ">";
}

socklen_t SockaddrLen(const sockaddr* sa) {
  if (sa && sa->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (sa && sa->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sockaddr_storage);
}

}  // namespace gw::net
