/*
 * Finds the end of a request body with a state machine that lives across calls, so a size line or
 * CRLF may be split between reads at any point. Length and Chunked choose the starting state; Take
 * then advances through the bytes and returns how many it used. A chunked body cycles through
 * size, data and line end until a zero size leads to the trailers and their blank line.
 */
#include "pkg/socks5/http_body.h"

#include <algorithm>

namespace gw::socks5 {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sizes beyond this are malformed: 15 hex digits are 2^60 bytes.
constexpr int kMaxSizeDigits = 15;

}  // namespace

HttpBodyEnd HttpBodyEnd::Length(uint64_t n) {
  HttpBodyEnd b;
  // A zero length has to start out ended, so that Ended() is true before Take has seen a byte.
  b.state_ = n == 0 ? State::kEnded : State::kLength;
  b.left_ = n;
  return b;
}

HttpBodyEnd HttpBodyEnd::Chunked() {
  HttpBodyEnd b;
  b.state_ = State::kSize;
  return b;
}

// For 3 CRLF abc CRLF 0 CRLF CRLF it returns 3 + 3 + 2 + 3 + 2 = 13, whatever follows. On
// malformed input the offending byte is included in the count.
size_t HttpBodyEnd::Take(const char* p, size_t n) {
  size_t i = 0;
  // A malformed chunked body ends where it goes wrong: what follows cannot
  // be told apart from another request.
  auto malformed = [&] { state_ = State::kEnded; };
  while (i < n && state_ != State::kEnded) {
    switch (state_) {
      case State::kLength:
      case State::kData: {
        // The minimum is taken in 64 bits; it never exceeds n - i, so the cast back to size_t
        // loses nothing.
        size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n - i));
        i += k;
        left_ -= k;
        if (left_ == 0) state_ = state_ == State::kLength ? State::kEnded : State::kDataEnd;
        sawCR_ = false;
        break;
      }
      case State::kSize: {
        char c = p[i++];
        int v = HexValue(c);
        if (v >= 0) {
          // Leading zeros count as digits too. The cap keeps the multiplication below from
          // overflowing.
          if (++digits_ > kMaxSizeDigits) {
            malformed();
            return i;
          }
          // left_ is 0 when a size begins, because the previous chunk was counted down to 0. For
          // 1A it becomes 1, then 1 * 16 + 10 = 26.
          left_ = left_ * 16 + static_cast<uint64_t>(v);
        } else if (digits_ == 0) {
          {
            malformed();
            return i;
          }
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kSizeRest;
        } else if (c == '\r' && !sawCR_) {
          sawCR_ = true;
          state_ = State::kSizeRest;
        } else if (c == '\n') {
          digits_ = 0;
          sawCR_ = false;
          state_ = left_ == 0 ? State::kTrailer : State::kData;
        } else {
          {
            malformed();
            return i;
          }
        }
        break;
      }
      case State::kSizeRest: {
        char c = p[i++];
        if (c == '\n') {
          digits_ = 0;
          sawCR_ = false;
          state_ = left_ == 0 ? State::kTrailer : State::kData;
        } else if (sawCR_) {
          {  // a CR not followed by LF
            malformed();
            return i;
          }
        } else if (c == '\r') {
          sawCR_ = true;
        }
        break;
      }
      case State::kDataEnd: {
        char c = p[i++];
        if (c == '\r' && !sawCR_) {
          sawCR_ = true;
        } else if (c == '\n') {
          sawCR_ = false;
          state_ = State::kSize;
        } else {
          {
            malformed();
            return i;
          }
        }
        break;
      }
      case State::kTrailer: {
        char c = p[i++];
        if (c == '\r' && !sawCR_) {
          sawCR_ = true;
        } else if (c == '\n') {
          // Any other trailer line moves to kTrailerRest at its first byte, so an LF seen here can
          // only end an empty line.
          state_ = State::kEnded;  // the blank line
        } else if (sawCR_) {
          {
            malformed();
            return i;
          }
        } else {
          state_ = State::kTrailerRest;
        }
        break;
      }
      case State::kTrailerRest: {
        char c = p[i++];
        if (c == '\n') {
          sawCR_ = false;
          state_ = State::kTrailer;
        }
        break;
      }
      case State::kEnded:
        break;
    }
  }
  return i;
}

}  // namespace gw::socks5
