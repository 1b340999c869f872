#include "internal/llog/escape.h"

#include <gtest/gtest.h>

#include <string_view>

namespace gw::llog {
namespace {

using namespace std::string_view_literals;

TEST(EscapeForLog, Bytes) {
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"CONNECT example.org:443", "CONNECT example.org:443"},
      {" ~", " ~"},  // the printable range's two ends
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"\0\t\x1f\x7f"sv, "\\x00\\x09\\x1f\\x7f"},
      // A backslash of the peer's own cannot pass for an escape.
      {"\\x1b", "\\x5cx1b"},
      // Well-formed UTF-8 of two, three and four bytes stays.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Stray continuation bytes, bytes never used, a cut-off sequence.
      {"\x80\xff\xfe", "\\x80\\xff\\xfe"},
      {"a\xe2\x82", "a\\xe2\\x82"},
      {"\xe2\x82z", "\\xe2\\x82z"},
      // Overlong forms (of "/" and of NUL), a surrogate, past U+10FFFF.
      {"\xc0\xaf\xc1\xbf\xe0\x80\xaf", "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80\xf5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
      // U+009B (a C1 CSI) as UTF-8 is a control too; U+00A0 is not.
      {"\xc2\x9b"
       "2J\xc2\xa0",
       "\\xc2\\x9b2J\xc2\xa0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(EscapeForLog(c.in), c.out);
  }
}

TEST(EscapeLine, KeepsOnlyTheLineEnd) {
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"\n", "\n"},
      {"a\n", "a\n"},
      {"a\r\n", "a\\x0d\n"},
      {"a\n\n", "a\\x0a\n"},
      {"a\nFAKE\x1b[0m", "a\\x0aFAKE\\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(EscapeLine(c.in), c.out);
  }
}

}  // namespace
}  // namespace gw::llog
