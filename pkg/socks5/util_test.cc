#include "pkg/socks5/util.h"

#include <gtest/gtest.h>

#include "pkg/socks5/fake_conn_test.h"

namespace gw::socks5 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Cat;

TEST(ParseAddress, Forms) {
  struct Case {
    std::string in;
    uint8_t atyp;
    Bytes addr;
    PortBytes port;
  };
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string longest(255, 'n');
  const Case cases[] = {
      {"127.0.0.1:8080", kATYPIPv4, B({127, 0, 0, 1}), {0x1F, 0x90}},
      {"[2001:db8::1]:443", kATYPIPv6, v6, {0x01, 0xBB}},
      {"[::ffff:10.1.2.3]:1", kATYPIPv4, B({10, 1, 2, 3}), {0, 1}},
      {"1.2.3.4:0", kATYPIPv4, B({1, 2, 3, 4}), {0, 0}},
      {"1.2.3.4:65535", kATYPIPv4, B({1, 2, 3, 4}), {0xFF, 0xFF}},
      {"example.com:443", kATYPDomain, B({11}, "example.com"), {0x01, 0xBB}},
      {":80", kATYPDomain, B({0}), {0, 80}},
      {longest + ":1", kATYPDomain, Cat(B({255}), Bytes(longest.begin(), longest.end())), {0, 1}},
      // A NUL byte ends the text an IP parser sees: such a host is a name.
      {std::string("1.2.3.4\0x:1", 11),
       kATYPDomain,
       Cat(B({9}), Bytes{'1', '.', '2', '.', '3', '.', '4', 0, 'x'}),
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    uint8_t atyp = 0;
    Bytes addr;
    PortBytes port{9, 9};
    ASSERT_EQ(ParseAddress(c.in, &atyp, &addr, &port), nullptr);
    EXPECT_EQ(atyp, c.atyp);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ParseAddress, Refusals) {
  uint8_t atyp = 0;
  Bytes addr;
  PortBytes port{};
  Err e = ParseAddress("1.2.3.4", &atyp, &addr, &port);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrText(e), "address 1.2.3.4: missing port in address");
  EXPECT_NE(ParseAddress("::1:80", &atyp, &addr, &port), nullptr);
  // The port is read as the one decimal reader reads it.
  for (const char* in : {"example.com:https", "1.2.3.4:", "1.2.3.4:70000", "1.2.3.4:-1",
                         "1.2.3.4:+80", "1.2.3.4:123456"}) {
    EXPECT_EQ(ErrText(ParseAddress(in, &atyp, &addr, &port)),
              std::string("address ") + in + ": invalid port");
  }
  // The one-byte length of a name holds at most 255.
  EXPECT_TRUE(
      ErrIs(ParseAddress(std::string(256, 'n') + ":1", &atyp, &addr, &port), ErrBadRequest()));
}

TEST(HostText, OddBytesGiveNothing) {
  EXPECT_EQ(HostText(kATYPIPv4, B({1, 2, 3})), "");
  EXPECT_EQ(HostText(kATYPIPv6, B({1, 2, 3, 4})), "");
  EXPECT_EQ(HostText(kATYPDomain, B({})), "");
  // 2 is none of the three address types, so even four well-formed bytes give no text.
  EXPECT_EQ(HostText(2, B({1, 2, 3, 4})), "");
}

TEST(Errors, FixedTexts) {
  EXPECT_EQ(ErrText(ErrVersion()), "Invalid Version");
  EXPECT_EQ(ErrText(ErrBadRequest()), "Bad Request");
  EXPECT_EQ(ErrText(ErrUserPassVersion()), "Invalid Version of Username Password Auth");
  EXPECT_EQ(ErrText(ErrUserPassAuth()), "Invalid Username or Password for Auth");
  EXPECT_EQ(ErrText(ErrUnsupportCmd()), "Unsupport Command");
}

}  // namespace
}  // namespace gw::socks5
