#include "internal/net/resolve.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/net/socket_api.h"

namespace gw::net {
namespace {

// Takes the address as the resolvers fill it, so the family must be set; a zeroed one prints as
// "<address family 0>".
std::string Text(const sockaddr_in& sin) {
  return SockaddrToString(reinterpret_cast<const sockaddr*>(&sin));
}

// The IPv4 text is written without inet_ntop: every octet and port width,
// as inet_ntop and the port's decimal would give it.
TEST(ResolveTest, IPv4TextMatchesInetNtop) {
  const uint32_t addrs[] = {0x00000000, 0x7f000001, 0x0a090807, 0xc0a86401, 0xffffffff, 0x01640a00};
  const uint16_t ports[] = {0, 7, 80, 1080, 65535};
  for (uint32_t a : addrs) {
    for (uint16_t port : ports) {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(a);
      sin.sin_port = htons(port);
      char want[INET_ADDRSTRLEN] = {};
      ASSERT_NE(::inet_ntop(AF_INET, &sin.sin_addr, want, sizeof want), nullptr);
      EXPECT_EQ(Text(sin), std::string(want) + ":" + std::to_string(port));
    }
  }
}

TEST(ResolveTest, IPv4Resolvers) {
  struct Case {
    const char* in;
    const char* tcp;  // address text, or the error text
    const char* udp;
  };
  // The columns differ only where the service protocol matters. An empty port is 0, and 70000 has
  // five digits but is above 65535, so it fails as a number and not as an unknown service.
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
    // Cleared so that an address left by the TCP call can't pass for the UDP result.
    sin = {};
    e = ResolveUDP4Addr(c.in, &sin);
    EXPECT_EQ(e ? ErrText(e) : Text(sin), c.udp);
  }
  sockaddr_in sin{};
  Err e = ResolveTCP4Addr("nosuch.invalid:80", &sin);
  // Only the start of the text is compared, as the rest is the system resolver's own wording;
  // rfind with position 0 matches at the front or not at all. The .invalid domain is reserved, so
  // the name shouldn't exist.
  EXPECT_EQ(ErrText(e).rfind("lookup nosuch.invalid: ", 0), 0u) << ErrText(e);
}

// The storage may hold either family; SockaddrToString picks the form by ss_family.
std::string Text(const sockaddr_storage& ss) {
  return SockaddrToString(reinterpret_cast<const sockaddr*>(&ss));
}

// A zone named "lo" needs an interface of that name: Linux's loopback.
// Windows names its interfaces otherwise, so those cases are left out there.
bool NeedsLo(const char* in) {
  return std::string(in).find("%lo]") != std::string::npos && ::if_nametoindex("lo") == 0;
}

TEST(ResolveTest, EitherFamilyResolvers) {
  struct Case {
    const char* in;
    const char* tcp;  // address text, or the error text
    const char* udp;
  };
  const Case cases[] = {
      {"[::1]:1080", "[::1]:1080", "[::1]:1080"},
      {"[::]:0", "[::]:0", "[::]:0"},
      {"[::1%lo]:7", "[::1%lo]:7", "[::1%lo]:7"},
      // A socket on a mapped address would be an IPv4 one in disguise.
      {"[::ffff:127.0.0.1]:80", "127.0.0.1:80", "127.0.0.1:80"},
      // IPv4 and the empty host as the IPv4 resolvers give them.
      {"127.0.0.1:1080", "127.0.0.1:1080", "127.0.0.1:1080"},
      {":1080", "0.0.0.0:1080", "0.0.0.0:1080"},
      {"[::1]:http", "[::1]:80", "lookup udp/http: unknown port"},
      {"[::1]:70000", "address [::1]:70000: invalid port", "address [::1]:70000: invalid port"},
      {"[fe80::1%nosuchif0]:7", "address [fe80::1%nosuchif0]:7: unknown zone",
       "address [fe80::1%nosuchif0]:7: unknown zone"},
      {"::1:1080", "address ::1:1080: too many colons in address",
       "address ::1:1080: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (NeedsLo(c.in)) continue;
    sockaddr_storage ss{};
    Err e = ResolveTCPAddr(c.in, &ss);
    EXPECT_EQ(e ? ErrText(e) : Text(ss), c.tcp);
    ss = {};
    e = ResolveUDPAddr(c.in, &ss);
    EXPECT_EQ(e ? ErrText(e) : Text(ss), c.udp);
  }
  // A name gives its first address, of whichever family the hosts file
  // lists first.
  sockaddr_storage ss{};
  ASSERT_EQ(ErrText(ResolveTCPAddr("localhost:80", &ss)), "");
  EXPECT_TRUE(Text(ss) == "127.0.0.1:80" || Text(ss) == "[::1]:80") << Text(ss);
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
    if (NeedsLo(c.in)) continue;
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
