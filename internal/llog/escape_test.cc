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
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(EscapeForLog(c.in), c.out);
  }
}

}  // namespace
}  // namespace gw::llog
