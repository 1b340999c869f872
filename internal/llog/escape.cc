/*
 * Escapes control bytes and backslashes in one pass over the input.
 */
#include "internal/llog/escape.h"

namespace gw::llog {

std::string EscapeForLog(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // A signed char from 0x80 up would be negative and wrongly count as below 0x20.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f || b == '\\') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace gw::llog
