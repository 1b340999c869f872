#include "internal/net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace gw::net {
namespace {

std::string Text(const sockaddr_in& sin) {
  return SockaddrToString(reinterpret_cast<const sockaddr*>(&sin));
}

TEST(ResolveTest, IPv4Resolvers) {
  struct Case {
    const char* in;
    const char* tcp;  // address text, or the error text
    const char* udp;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1:1080"},
      {":1080", "0.0.0.0:1080", "0.0.0.0:1080"},
      {"127.0.0.1:", "127.0.0.1:0", "127.0.0.1:0"},
      {"localhost:80", "127.0.0.1:80", "127.0.0.1:80"},
      {"127.0.0.1:domain", "127.0.0.1:53", "127.0.0.1:53"},
      // Services the table knows for one protocol only.
      {"127.0.0.1:http", "127.0.0.1:80", "lookup udp/http: unknown port"},
      {"127.0.0.1:ntp", "lookup tcp/ntp: unknown port", "127.0.0.1:123"},
      {"127.0.0.1:nosuchservice", "lookup tcp/nosuchservice: unknown port",
       "lookup udp/nosuchservice: unknown port"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port",
       "address 127.0.0.1:70000: invalid port"},
      {"[::1]:1080", "address ::1: no suitable address found",
       "address ::1: no suitable address found"},
      {"[::]:1080", "address ::: no suitable address found",
       "address ::: no suitable address found"},
      {"::1:1080", "address ::1:1080: too many colons in address",
       "address ::1:1080: too many colons in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address",
       "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    sockaddr_in sin{};
    Err e = ResolveTCP4Addr(c.in, &sin);
    EXPECT_EQ(e ? ErrText(e) : Text(sin), c.tcp);
    sin = {};
    e = ResolveUDP4Addr(c.in, &sin);
    EXPECT_EQ(e ? ErrText(e) : Text(sin), c.udp);
  }
  sockaddr_in sin{};
  Err e = ResolveTCP4Addr("nosuch.invalid:80", &sin);
  EXPECT_EQ(ErrText(e).rfind("lookup nosuch.invalid: ", 0), 0u) << ErrText(e);
}

TEST(ResolveTest, ParseAndPrintLiterals) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[::1%lo]:7", "[::1%lo]:7"},
      {"localhost:80", "address localhost:80: invalid IP address"},
      {"1.2.3.4:http", "address 1.2.3.4:http: invalid port"},
      {"[::1]:99999", "address [::1]:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    sockaddr_storage ss{};
    socklen_t len = 0;
    Err e = ParseIPPort(c.in, &ss, &len);
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    EXPECT_EQ(e ? ErrText(e) : SockaddrToString(sa), c.out);
    if (!e) {
      EXPECT_EQ(len, SockaddrLen(sa));
    }
  }
  EXPECT_EQ(SockaddrToString(nullptr), "");
}

}  // namespace
}  // namespace gw::net
