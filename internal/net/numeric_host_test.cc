#include "internal/net/numeric_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "internal/net/socket_api.h"

namespace gw::net {
namespace {

using namespace std::string_literals;

// "" when not numeric, else the address as Text() gives it.
std::string Read(std::string_view host) {
  NumericHost h;
  if (!ParseNumericHost(host, &h)) return "";
  return h.Text();
}

TEST(NumericHost, FormsAndTheAddressesTheyStandFor) {
  const struct {
    std::string host;
    std::string address;  // "" for a host that is not a number
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},  // the last part fills the bytes left
      {"127.0.1", "127.0.0.1"},
      {"10.1.65535", "10.1.255.255"},
      {"10.16777215", "10.255.255.255"},
      {"2130706433", "127.0.0.1"},  // one number, all four bytes
      {"4294967295", "255.255.255.255"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},  // a leading 0 is octal
      {"0", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"0x0", "0.0.0.0"},
      {"0x", ""},  // hex needs a digit
      {"::", "::"},
      {"::1", "::1"},
      {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},  // kept mapped: callers unmap
      {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%1", "fe80::1%1"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"fe80::1%", "fe80::1%"},  // an empty zone stays, for the resolver to refuse
      // Not numbers.
      {"", ""},
      {"08", ""},  // 8 is no octal digit
      {"4294967296", ""},
      {"256.1.1.1", ""},
      {"1.256.1.1", ""},
      {"1.2.3.4.5", ""},
      {"127.0.0.1.", ""},
      {".127.0.0.1", ""},
      {"127..1", ""},
      {"127.0.0.1 x", ""},  // inet_aton alone would take this
      {" 127.0.0.1", ""},
      {"127.0.0.1\t", ""},
      {"127.0.0.1\0.evil"s, ""},  // NUL: the caller cuts, not the parser
      {"::1\0x"s, ""},
      {"cafe", ""},
      {"dead.beef", ""},
      {"localhost", ""},
      {"[::1]", ""},                   // brackets belong to host:port texts
      {"fe80::1%1%2", "fe80::1%1%2"},  // the zone is the resolver's to check
      {"1:2", ""},
      {"%1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("host '" + c.host + "'");
    EXPECT_EQ(Read(c.host), c.address);
    EXPECT_FALSE(IsNoHost(c.host) && !c.host.empty());
  }
  EXPECT_TRUE(IsNoHost("*"));
  EXPECT_TRUE(IsNoHost(""));
  EXPECT_EQ(Read("*"), "");
}

// The address of a resolver's answer as text.
std::string Address(const addrinfo* ai) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* a =
      ai->ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
  inet_ntop(ai->ai_family, a, buf, sizeof buf);
  return buf;
}

// The point of the parser: the resolver reads a number as the same address,
// and nothing else as a number. Every host here is asked of getaddrinfo with
// AI_NUMERICHOST, which sends no query.
TEST(NumericHost, AgreesWithTheResolver) {
  for (const char* host : {"10.1.2.3",
                           "167772161",
                           "0xa000001",
                           "012.0.0.1",
                           "10.1",
                           "0x",
                           "0",
                           "00",
                           "0x0",
                           "08",
                           "0x100000000",
                           "037777777777",
                           "040000000000",
                           "0xff.0xffffff",
                           "0xff.0x1000000",
                           "1.2.0x10000",
                           "1.2.3.0400",
                           "1.2.3.0377",
                           "fe80::1%1",
                           "fe80::1%lo",
                           "::1",
                           "::",
                           "::ffff:127.0.0.1",
                           "::ffff:0x7f.1",
                           "1::2::3",
                           "10.1.2.3.",
                           "10.1.2.3 x",
                           " 10.1.2.3",
                           "1.2.3.4x",
                           "10.1.2.3:80",
                           "cafe",
                           "0xcafe",
                           "0xcafez",
                           "dead.beef",
                           "4294967296",
                           "256.1.1.1",
                           "example.com",
                           "1e3",
                           "+1",
                           "-1",
                           "0x-1",
                           "0.0.0.0"}) {
    SCOPED_TRACE(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const bool numeric = getaddrinfo(host, "80", &hints, &res) == 0;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    if (IsNoHost(host)) {
      // No number, but no lookup either: the loopback addresses.
      ASSERT_TRUE(numeric);
      for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        NumericHost h;
        ASSERT_TRUE(ParseNumericHost(Address(ai), &h));
        EXPECT_TRUE(h.Text() == "127.0.0.1" || h.Text() == "::1") << h.Text();
      }
      continue;
    }
    NumericHost h;
    ASSERT_EQ(ParseNumericHost(host, &h), numeric);
    if (!numeric) continue;
    ASSERT_EQ(res->ai_family, h.family);
    if (h.family == AF_INET) {
      EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, h.v4.s_addr);
    } else {
      EXPECT_EQ(memcmp(&reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr, &h.v6,
                       sizeof h.v6),
                0);
    }
    // Its text is read back as the same address, which is how the dialer
    // hands a number to the resolver.
    EXPECT_EQ(Read(h.Text()), h.Text());
  }
}

}  // namespace
}  // namespace gw::net
