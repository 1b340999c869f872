#include "pkg/socks5/self_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/net/interface_addrs.h"
#include "internal/net/resolve.h"

namespace gw::socks5 {
namespace {

TEST(SelfAddress, WhatReachesTheListener) {
  struct Case {
    const char* listen;
    const char* dst;
    bool reaches;
    // Rows with three values leave this false, so "[::]:1080" stands for an IPv6-only listener
    // unless a fourth value says true.
    bool dualStack = false;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080", true},
      {"127.0.0.1:1080", "127.0.0.1:1081", false},
      {"127.0.0.1:1080", "0.0.0.0:1080", true},  // the unspecified address is loopback
      {"127.0.0.1:1080", "127.0.0.2:1080", false},
      {"127.0.0.1:1080", "[::ffff:127.0.0.1]:1080", true},
      {"127.0.0.1:1080", "[::1]:1080", false},      // another family, another socket
      {"127.0.0.1:1080", "localhost:1080", false},  // names are resolved first
      {"127.0.0.2:1080", "0.0.0.0:1080", false},
      {"10.9.8.7:1080", "10.9.8.7:1080", true},
      {"0.0.0.0:1080", "127.0.0.1:1080", true},
      {"0.0.0.0:1080", "127.45.6.7:1080", true},
      {"0.0.0.0:1080", "0.0.0.0:1080", true},
      {"0.0.0.0:1080", "0.0.0.0:1081", false},
      {"0.0.0.0:1080", "192.0.2.1:1080", false},  // documentation range, on no interface
      {"[::1]:1080", "[::1]:1080", true},
      {"[::1]:1080", "[::]:1080", true},
      {"[::1]:1080", "[::1]:1081", false},
      {"[::1]:1080", "127.0.0.1:1080", false},
      {"[::1]:1080", "[::ffff:127.0.0.1]:1080", false},
      {"[::1]:1080", "[2001:db8::1]:1080", false},
      {"[::]:1080", "[::1]:1080", true},
      {"[::]:1080", "[::]:1080", true},
      {"[::]:1080", "[2001:db8::1]:1080", false},
      {"[::]:1080", "127.0.0.1:1080", false},  // IPv6 only
      // Dual-stack "::": every local address of both families.
      {"[::]:1080", "[::1]:1080", true, true},
      {"[::]:1080", "127.0.0.1:1080", true, true},
      {"[::]:1080", "127.9.9.9:1080", true, true},
      {"[::]:1080", "0.0.0.0:1080", true, true},
      {"[::]:1080", "[::ffff:127.0.0.1]:1080", true, true},
      {"[::]:1080", "127.0.0.1:1081", false, true},
      {"[::]:1080", "192.0.2.1:1080", false, true},
      // Only "::" can take IPv4 on an IPv6 socket: the flag means nothing elsewhere.
      {"[::1]:1080", "127.0.0.1:1080", false, true},
      {"0.0.0.0:1080", "[::1]:1080", false, true},
      {"not an address", "127.0.0.1:1080", false},
  };
  for (const auto& c : cases) {
    // All rows share this check, so the streamed text tells which one failed; EXPECT lets the rows
    // after it still run.
    EXPECT_EQ(SelfAddress(c.listen, c.dualStack).Reaches(c.dst), c.reaches)
        << c.listen << (c.dualStack ? " dual-stack" : "") << " <- " << c.dst;
  }
}

// A name that is a number reaches the address it stands for: the dialer here
// and a gateway resolving it on this host both take it without a lookup.
TEST(SelfAddress, ANameThatIsANumberIsThatAddress) {
  using namespace std::string_literals;
  const SelfAddress v4("127.0.0.1:1080"), dual("[::]:1080", true);
  const struct {
    std::string dst;
    bool reaches;
  } cases[] = {
      {"127.1:1080", true},
      {"127.0.1:1080", true},
      {"2130706433:1080", true},
      {"0x7f000001:1080", true},
      {"0X7F.1:1080", true},
      {"0177.0.0.1:1080", true},
      {"0:1080", true},  // 0.0.0.0
      {"0x0:1080", true},
      {"[::ffff:127.0.0.1]:1080", true},
      {"[::ffff:7f00:1]:1080", true},
      {"127.1\0.example.com:1080"s, true},  // read up to the NUL, as the dialer reads it
      {"127.1:1081", false},
      {"3221225985:1080", false},  // 192.0.2.1, on no interface
      {"0xc0.2.1:1080", false},
      {"127.0.0.1.:1080", false},  // a name: left to the resolver
      {"localhost:1080", false},
      {"127.1:", false},
      {"127.1:65536", false},
      {"127.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v4.Reaches(c.dst), c.reaches) << c.dst;
    EXPECT_EQ(dual.Reaches(c.dst), c.reaches) << "dual-stack <- " << c.dst;
  }
  // 127.0.0.2: not the listening address, but a local one.
  EXPECT_FALSE(v4.Reaches("127.2:1080"));
  EXPECT_TRUE(dual.Reaches("127.2:1080"));
  EXPECT_TRUE(dual.Reaches("[0:0::0]:1080"));
  // "*" is no host to the resolver, which gives both loopback addresses.
  for (const char* listen : {"127.0.0.1:1080", "[::1]:1080", "0.0.0.0:1080", "[::]:1080"}) {
    EXPECT_TRUE(SelfAddress(listen).Reaches("*:1080")) << listen;
    EXPECT_FALSE(SelfAddress(listen).Reaches("*:1081")) << listen;
  }
  EXPECT_FALSE(SelfAddress("127.0.0.2:1080").Reaches("*:1080"));
  EXPECT_FALSE(v4.Reaches("**:1080"));
  EXPECT_TRUE(dual.Reaches("[::1%1]:1080"));
}

// Every address of this host's interfaces at `port`, as "ip:port" texts.
std::vector<std::string> InterfaceAddresses(int port) {
  std::vector<std::string> out;
  net::AnyInterfaceAddress([&](const sockaddr* a) {
    sockaddr_storage ss{};
    if (a->sa_family == AF_INET) {
      std::memcpy(&ss, a, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
    } else if (a->sa_family == AF_INET6) {
      std::memcpy(&ss, a, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      return false;
    }
    out.push_back(net::SockaddrToString(reinterpret_cast<const sockaddr*>(&ss)));
    return false;
  });
  return out;
}

TEST(SelfAddress, EveryInterfaceAddressOfTheListenersFamilies) {
  const SelfAddress v4("0.0.0.0:1080"), v6only("[::]:1080"), dual("[::]:1080", true);
  std::vector<std::string> all = InterfaceAddresses(1080);
  // An empty list, as after a failed getifaddrs, would let the loops below pass without checking
  // anything.
  ASSERT_FALSE(all.empty());
  for (const std::string& a : all) {
    bool isV6 = a[0] == '[';
    EXPECT_EQ(v4.Reaches(a), !isV6) << a;
    EXPECT_EQ(v6only.Reaches(a), isV6) << a;
    EXPECT_TRUE(dual.Reaches(a)) << a;
  }
  // The same addresses one port up: listening on every address must not make the port irrelevant.
  for (const std::string& a : InterfaceAddresses(1081)) EXPECT_FALSE(dual.Reaches(a)) << a;
}

}  // namespace
}  // namespace gw::socks5
