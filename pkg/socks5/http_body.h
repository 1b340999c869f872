// Where a forwarded HTTP request's body ends in the bytes the client sends.
//
// The proxy forwards one request per connection ("Connection: close"), so
// what a client sends after the end of that request's body (a pipelined
// second request, with the proxy's own credentials in it, or bytes beyond
// the Content-Length) must not reach the origin unread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw::socks5 {

// Consumes the client's bytes in order and tells how many of them belong to
// the body. Used by one thread at a time.
class HttpBodyEnd {
 public:
  // No body (neither Content-Length nor Transfer-Encoding).
  HttpBodyEnd() = default;
  static HttpBodyEnd Length(uint64_t n);
  static HttpBodyEnd Chunked();

  // Of the `n` bytes at `p`, which follow those given before, how many are
  // the body's; fewer than `n` only once the body has ended.
  size_t Take(const char* p, size_t n);
  // The body has ended: nothing more belongs to it.
  bool Ended() const { return state_ == State::kEnded; }

 private:
  enum class State {
    kLength,       // left_ bytes of a fixed-length body
    kSize,         // a chunk's size, in hex
    kSizeRest,     // a chunk extension, up to the line's end
    kData,         // left_ bytes of chunk data
    kDataEnd,      // the CRLF after the data
    kTrailer,      // a trailer line, or the blank line that ends the body
    kTrailerRest,  // the rest of a trailer line
    kEnded,
  };

  State state_ = State::kEnded;
  uint64_t left_ = 0;
  int digits_ = 0;      // hex digits of the size so far
  bool sawCR_ = false;  // a CR just before, in the line being read
};

}  // namespace gw::socks5
