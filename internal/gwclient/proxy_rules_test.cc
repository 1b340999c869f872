#include "internal/gwclient/proxy_rules.h"

#include <gtest/gtest.h>

#include "internal/net/socket_api.h"
#include "pkg/socks5/util.h"

namespace gw::gwclient {
namespace {

using namespace std::string_literals;
using socks5::kATYPDomain;
using socks5::kATYPIPv4;
using socks5::kATYPIPv6;
using Verdict = ProxyRules::Verdict;

// Returns null when Parse fails: r starts null and a failed Parse leaves it so, while EXPECT_EQ
// records the failure without stopping the test. A caller that goes on to use the rules has to
// check the pointer first, as ExpectCases does.
std::shared_ptr<const ProxyRules> Rules(const std::vector<std::string>& bypass,
                                        const std::vector<std::string>& block) {
  std::shared_ptr<const ProxyRules> r;
  Err e = ProxyRules::Parse(bypass, block, &r);
  EXPECT_EQ(ErrText(e), "");
  return r;
}

// `matches` says whether the pattern covers the host, not which verdict comes out, so that one row
// serves both lists. `host` is a std::string rather than a C string because one row carries a NUL
// byte in its middle.
struct Case {
  std::string pattern;
  uint8_t atyp;
  std::string host;
  bool matches;
};

// Each pattern in either list, alone: a pattern means the same in both.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // std::to_string takes the uint8_t as an integer, so the trace shows the address type as a
    // number; streamed directly it would come out as a raw character.
    SCOPED_TRACE("pattern '" + c.pattern + "', atyp " + std::to_string(c.atyp) + ", host '" +
                 c.host + "'");
    auto bypass = Rules({c.pattern}, {});
    auto block = Rules({}, {c.pattern});
    // A failed ASSERT returns from ExpectCases alone: the remaining rows are skipped, but the
    // calling test goes on to its next statement.
    ASSERT_TRUE(bypass && block);
    EXPECT_EQ(bypass->Check(c.atyp, c.host), c.matches ? Verdict::kBypass : Verdict::kNone);
    EXPECT_EQ(block->Check(c.atyp, c.host), c.matches ? Verdict::kBlock : Verdict::kNone);
  }
}

// Has to stay above kName253, which is built from it: within one file, such objects are
// initialized in the order of their definitions.
const std::string kLabel63(63, 'a');
// 63 + 1 + 63 + 1 + 63 + 1 + 61: the longest name.
const std::string kName253 =
    kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'd');

// The near misses guard the label boundary: notexample.com ends in the text example.com, but not
// after a dot, so it must not match. Of the two dots in "example.com.." one is ignored, which
// leaves "example.com." and no match. The row with a NUL needs its s suffix, since a plain literal
// would be cut at the NUL before Check saw it.
TEST(ProxyRules, Names) {
  const uint8_t D = kATYPDomain;
  ExpectCases({
      {"example.com", D, "example.com", true},
      {"example.com", D, "EXAMPLE.Com", true},
      {"ExAmple.COM", D, "example.com", true},
      {"example.com.", D, "example.com", true},
      {"example.com", D, "example.com.", true},
      {"example.com.", D, "example.com.", true},
      {"example.com", D, "example.com..", false},
      {"example.com", D, "www.example.com", false},
      {"example.com", D, "notexample.com", false},
      {"example.com", D, "example.co", false},
      {"example.com", D, "", false},
      {"_sip._tcp.example.com", D, "_SIP._tcp.example.com", true},
      {kLabel63 + ".com", D, kLabel63 + ".com", true},
      {kName253, D, kName253 + ".", true},
      // Only ASCII letters fold; other bytes compare as they are.
      {"example.com", D, "ex\xc3\xa4mple.com", false},
      {"*.example.com", D, "\xff\x01 *.example.com", true},
      // The dialer reads the name as a C string.
      {"example.com", D, "example.com\0.other.org"s, true},

      {"*.example.com", D, "example.com", false},
      {"*.example.com", D, "example.com.", false},
      {"*.example.com", D, "www.example.com", true},
      {"*.example.com", D, "a.b.example.com", true},
      {"*.example.com", D, "WWW.Example.COM.", true},
      {"*.example.com.", D, "www.example.com", true},
      {"*.example.com", D, "wwwexample.com", false},
      {"*.example.com", D, "www.example.com.org", false},
      {"*.com", D, "example.com", true},

      {".example.com", D, "example.com", true},
      {".example.com", D, "Example.Com.", true},
      {".example.com", D, "x.y.example.com", true},
      {".example.com", D, "xexample.com", false},
      {".example.com", D, "example.org", false},
  });
}

TEST(ProxyRules, AddressesAndBlocks) {
  const uint8_t V4 = kATYPIPv4, V6 = kATYPIPv6;
  ExpectCases({
      {"10.1.2.3", V4, "10.1.2.3", true},
      {"10.1.2.3", V4, "10.1.2.4", false},
      {"fd00::1", V6, "fd00::1", true},
      {"fd00::1", V6, "fd00:0:0::0:1", true},  // the address, not its text
      {"FD00::1", V6, "fd00::1", true},
      {"[fd00::1]", V6, "fd00::1", true},
      {"fd00::1", V6, "[fd00::1]", true},
      {"fd00::1", V6, "fd00::2", false},
      {"fd00::1/128", V6, "fd00::1", true},

      {"10.0.0.0/8", V4, "10.0.0.0", true},
      {"10.0.0.0/8", V4, "10.255.255.255", true},
      {"10.0.0.0/8", V4, "9.255.255.255", false},
      {"10.0.0.0/8", V4, "11.0.0.0", false},
      {"192.0.2.0/31", V4, "192.0.2.0", true},
      {"192.0.2.0/31", V4, "192.0.2.1", true},
      {"192.0.2.0/31", V4, "192.0.2.2", false},
      {"192.0.2.0/31", V4, "192.0.1.255", false},
      {"192.0.2.7/32", V4, "192.0.2.7", true},
      {"192.0.2.7/32", V4, "192.0.2.6", false},
      {"192.0.2.7/32", V4, "192.0.2.8", false},
      {"0.0.0.0/0", V4, "0.0.0.0", true},
      {"0.0.0.0/0", V4, "255.255.255.255", true},
      {"0.0.0.0/0", V6, "::1", false},

      {"::/0", V6, "::", true},
      {"::/0", V6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"::/0", V4, "1.2.3.4", false},
      {"fd00::/8", V6, "fd00::", true},
      {"fd00::/8", V6, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fd00::/8", V6, "fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fd00::/8", V6, "fe00::", false},
      // A prefix that ends inside a byte.
      {"2001:db8::/33", V6, "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8::/33", V6, "2001:db8:8000::", false},

      // An IPv4-mapped destination is its IPv4 address, whichever way it is
      // written, and a mapped pattern is the IPv4 pattern it maps.
      {"10.0.0.0/8", V6, "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", V6, "::ffff:a01:203", true},
      {"10.0.0.0/8", V6, "10.1.2.3", true},
      {"10.0.0.0/8", V6, "::ffff:11.1.2.3", false},
      {"0.0.0.0/0", V6, "::ffff:0.0.0.0", true},
      {"::ffff:10.0.0.0/104", V4, "10.255.0.1", true},
      {"::ffff:10.0.0.0/104", V4, "11.0.0.0", false},
      {"::ffff:10.1.2.3", V4, "10.1.2.3", true},
      {"::ffff:0:0/96", V4, "192.0.2.1", true},
      {"::/0", V6, "::ffff:10.1.2.3", false},
      {"fd00::/8", V6, "::ffff:253.0.0.1", false},  // fd.0.0.1 as an IPv4 address
  });
}

TEST(ProxyRules, NamesAndAddressesNeverCross) {
  ExpectCases({
      {"localhost", kATYPIPv4, "127.0.0.1", false},
      {"127.0.0.1", kATYPDomain, "localhost", false},
      {"::1", kATYPDomain, "localhost", false},
      {"10.0.0.0/8", kATYPDomain, "10.example.com", false},
      {"0.0.0.0/0", kATYPDomain, "example.com", false},
      {"::/0", kATYPDomain, "example.com", false},
      // An address type whose text is not an address matches nothing.
      {"example.com", kATYPIPv4, "example.com", false},
      {"0.0.0.0/0", kATYPIPv4, "example.com", false},
  });
}

// What the dialer reads as an address without a lookup, sent as a name, is
// held to the address patterns: otherwise it would slip past a block.
TEST(ProxyRules, AnAddressSentAsANameIsCheckedAsTheAddress) {
  const uint8_t D = kATYPDomain;
  ExpectCases({
      {"10.0.0.0/8", D, "10.1.2.3", true},
      {"10.0.0.1", D, "167772161", true},
      {"10.0.0.1", D, "0xa000001", true},
      {"10.0.0.1", D, "0XA.0.0.1", true},
      {"10.0.0.1", D, "012.0.0.1", true},
      {"10.0.0.1", D, "10.1", true},
      {"10.0.0.1", D, "10.1.2.3", false},
      {"fd00::/8", D, "fd00::1", true},
      {"fe80::/10", D, "fe80::1%1", true},
      {"10.0.0.0/8", D, "::ffff:10.1.2.3", true},
  });

  // The same split as getaddrinfo with AI_NUMERICHOST, which the dialer
  // tries before any lookup.
  auto rules = Rules({}, {"0.0.0.0/0", "::/0"});
  ASSERT_TRUE(rules);
  for (const char* host :
       {"10.1.2.3",    "167772161", "0xa000001", "012.0.0.1",  "10.1",       "0x",
        "fe80::1%1",   "::1",       "10.1.2.3.", "10.1.2.3 x", " 10.1.2.3",  "1.2.3.4x",
        "10.1.2.3:80", "cafe",      "0xcafe",    "dead.beef",  "4294967296", "256.1.1.1",
        "example.com", "",          "*",         "**"}) {
    SCOPED_TRACE(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    // The dialer asks for an empty host as for none: the loopback addresses.
    const bool numeric = getaddrinfo(*host ? host : nullptr, "80", &hints, &res) == 0;
    if (res) freeaddrinfo(res);
    EXPECT_EQ(rules->Check(D, host) == Verdict::kBlock, numeric);
  }
}

// The kernel connects the unspecified address to the local host: a list
// that holds loopback holds it too, however it is spelled.
TEST(ProxyRules, TheUnspecifiedAddressIsTheLocalHost) {
  const uint8_t V4 = kATYPIPv4, V6 = kATYPIPv6, D = kATYPDomain;
  auto rules = Rules({}, {"127.0.0.0/8", "::1", "localhost"});
  ASSERT_TRUE(rules);
  const struct {
    uint8_t atyp;
    std::string host;
  } spellings[] = {
      {V4, "0.0.0.0"},
      {V6, "::"},
      {V6, "::ffff:0.0.0.0"},
      {V6, "[::]"},
      {D, "0"},
      {D, "00"},
      {D, "0x0"},
      {D, "0.0.0.0"},
      {D, "0.0"},
      {D, "::"},
      {D, "::ffff:0.0.0.0"},
      {D, "0:0::0"},
      {D, "*"},  // no host to the resolver: the loopback addresses
      {D, "0\0.evil"s},
      {V4, "0.1.2.3"},
      {D, "0x00000000"},
      {V6, "0:0:0:0:0:0:0:0"},
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE("atyp " + std::to_string(s.atyp) + ", host '" + s.host + "'");
    EXPECT_EQ(rules->Check(s.atyp, s.host), Verdict::kBlock);
  }

  // Each read as the address the kernel connects it to, no further: the
  // families stay apart, and a pattern without 127.0.0.1 or ::1 in it is
  // not touched.
  ExpectCases({
      {"127.0.0.1", V4, "0.0.0.0", true},
      {"127.0.0.1/32", D, "0", true},
      {"::ffff:127.0.0.1", V4, "0.0.0.0", true},
      {"127.0.0.1", V6, "::ffff:0.0.0.0", true},
      {"::1", D, "::", true},
      {"::/127", V6, "::", true},
      {"127.0.0.2", V4, "0.0.0.0", false},
      {"10.0.0.0/8", V4, "0.0.0.0", false},
      {"127.0.0.0/8", V6, "::", false},
      {"::1", V4, "0.0.0.0", false},
      {"fd00::/8", V6, "::", false},
      {"localhost", D, "0", false},      // names still match names only
      {"0.0.0.0", V4, "0.0.0.0", true},  // and each its own patterns
      {"0.0.0.0/8", D, "0.1", true},
      {"::", V6, "::", true},
      {"127.0.0.1", D, "*", true},
      {"::1", D, "*", true},
      {"127.0.0.2", D, "*", false},
      {"0.0.0.0", D, "*", false},
      {"*.example.com", D, "*", false},
      {"0.0.0.0/0", V4, "*", false},  // an address type whose text is no address
  });
}

TEST(ProxyRules, BlockWinsOverBypass) {
  auto rules = Rules({".example.com", "10.0.0.0/8", "fd00::/8", "both.org"},
                     {"ads.example.com", "10.9.0.0/16", "fd00::bad", "both.org"});
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Empty());
  const struct {
    uint8_t atyp;
    const char* host;
    Verdict want;
  } cases[] = {
      {kATYPDomain, "www.example.com", Verdict::kBypass},
      {kATYPDomain, "ads.example.com", Verdict::kBlock},
      {kATYPDomain, "x.ads.example.com", Verdict::kBypass},  // the block is that name only
      {kATYPDomain, "both.org", Verdict::kBlock},
      {kATYPDomain, "other.org", Verdict::kNone},
      {kATYPIPv4, "10.1.1.1", Verdict::kBypass},
      {kATYPIPv4, "10.9.1.1", Verdict::kBlock},
      {kATYPIPv6, "::ffff:10.9.1.1", Verdict::kBlock},
      {kATYPIPv6, "fd00::1", Verdict::kBypass},
      {kATYPIPv6, "fd00::bad", Verdict::kBlock},
      {kATYPIPv4, "192.0.2.1", Verdict::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(rules->Check(c.atyp, c.host), c.want);
  }
}

// Default-constructed rules and rules parsed from two empty lists must behave alike, so a caller
// need not tell them apart.
TEST(ProxyRules, EmptyListsMatchNothing) {
  EXPECT_TRUE(ProxyRules().Empty());
  auto none = Rules({}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(none->Check(kATYPDomain, "example.com"), Verdict::kNone);
  EXPECT_EQ(none->Check(kATYPIPv4, "10.1.2.3"), Verdict::kNone);
  // One pattern in either list is enough to make the rules non-empty. The two lines use a name and
  // an address block, which are kept in different containers.
  EXPECT_FALSE(Rules({"example.com"}, {})->Empty());
  EXPECT_FALSE(Rules({}, {"fd00::/8"})->Empty());
}

TEST(ProxyRules, BadPatternsAreRefusedAndChangeNothing) {
  const char* const bad[] = {
      "",
      " ",
      "example .com",
      " example.com",
      "example.com\t",
      "*",
      "*.",
      "*foo.com",
      "a.*.com",
      "*.*.com",
      "**.com",
      ".",
      "..",
      "a..b",
      "..example.com",
      "example.com..",
      "http://example.com",
      "exa$mple.com",
      "caf\xc3\xa9.com",
      "example.com/8",
      "/8",
      "10.0.0.0/33",
      "::/129",
      "10.0.0.0/",
      "10.0.0.0/x",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/08",
      "10.0.0.0/8/8",
      "10.0.0.0 /8",
      "10.1.0.0/8",  // host bits set: refused, not masked
      "fd00::1/8",
      "::ffff:10.1.0.0/104",
      "1.2.3.4:80",
      "[::1]:80",
      "[1.2.3.4]",
      "[fd00::]/8",
      "[fd00::1",
      "fe80::1%eth0",
      "300.1.2.3",
      "1.2.3",
      "010.1.2.3",
  };
  std::vector<std::string> patterns(std::begin(bad), std::end(bad));
  patterns.push_back(std::string(64, 'a') + ".com");
  // Now 254 bytes, while the last label grows from 61 to 62 and stays within 63, so the total
  // length alone is at fault.
  patterns.push_back(kName253 + "d");
  // Added as a std::string because the array above holds C strings, which would end at the NUL and
  // turn this into the valid pattern 1.2.3.4.
  patterns.push_back("1.2.3.4\0"s);

  // A non-null starting value lets the pointer comparisons below catch an output that was cleared
  // as well as one that was replaced.
  const auto before = std::make_shared<const ProxyRules>();
  for (const std::string& p : patterns) {
    SCOPED_TRACE("'" + p + "'");
    std::shared_ptr<const ProxyRules> out = before;
    // A good pattern comes first, so the failure happens when part of the list has already been
    // read, and still nothing of it may reach out.
    EXPECT_EQ(ErrText(ProxyRules::Parse({"example.com", p}, {}, &out)),
              "value 'bypass' has a bad pattern '" + p + "'");
    EXPECT_EQ(out, before);
    EXPECT_EQ(ErrText(ProxyRules::Parse({"example.com"}, {"10.0.0.0/8", p}, &out)),
              "value 'block' has a bad pattern '" + p + "'");
    EXPECT_EQ(out, before);
  }

  // The first bad pattern is named, the bypass list's before the block list's.
  std::shared_ptr<const ProxyRules> out;
  // Three of the patterns are bad, and '*' is the first in reading order; the one in the block
  // list must not be reported ahead of it.
  EXPECT_EQ(ErrText(ProxyRules::Parse({"ok.com", "*", "1.2.3.4:80"}, {"/8"}, &out)),
            "value 'bypass' has a bad pattern '*'");
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace gw::gwclient
