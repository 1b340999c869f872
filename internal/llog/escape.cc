#include "internal/llog/escape.h"

#include <cstddef>

namespace gw::llog {
namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes at the
// front of `s` that encodes no C1 control, or 0 when there is none there:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t WellFormedSequence(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = at(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    if (b0 == 0xc2) lo = 0xa0;  // U+0080..U+009F are the C1 controls
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string EscapeForLog(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += bytes[i++];
      continue;
    }
    if (b >= 0x80) {
      if (size_t n = WellFormedSequence(bytes.substr(i))) {
        out.append(bytes.substr(i, n));
        i += n;
        continue;
      }
    }
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
    ++i;
  }
  return out;
}

std::string EscapeLine(std::string_view line) {
  bool ended = !line.empty() && line.back() == '\n';
  if (ended) line.remove_suffix(1);
  std::string out = EscapeForLog(line);
  if (ended) out += '\n';
  return out;
}

}  // namespace gw::llog
