// Byte streams and connections of the engine.
//
// Thread rules for every Conn: one thread may read while another writes, and
// Close() may be called from any thread at any time. Close() wakes every
// thread blocked in Read/Write on the connection; those calls then fail with
// ErrClosed(). The descriptor itself is released only when the last owner
// drops the object, so a woken thread never touches a reused descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace gw::net {

using Clock = std::chrono::steady_clock;
// A deadline for I/O; the default-constructed value means "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// End of stream: the peer ended its sending side.
const Err& ErrEOF();
// The stream ended inside a message that needed more bytes.
const Err& ErrUnexpectedEOF();
// The connection was closed on this side.
const Err& ErrClosed();
// A deadline passed.
const Err& ErrTimeout();

struct ReadResult {
  size_t n = 0;  // bytes read; > 0 exactly when err is null
  Err err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` (> 0) bytes. Blocks until at least one byte is there,
  // the stream ends (ErrEOF) or an error occurs.
  virtual ReadResult Read(void* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `len` bytes or fails; a failed write may have sent a prefix.
  virtual Err Write(const void* buf, size_t len) = 0;
};

class Conn : public Reader, public Writer {
 public:
  // Ends the sending side (the peer reads end of stream); reading goes on.
  virtual Err CloseWrite() = 0;
  // Closes both directions and wakes blocked threads. A second Close()
  // returns ErrClosed().
  virtual Err Close() = 0;
  // Close() that ends the stream with a reset where the transport has one,
  // so that the peer sees an error instead of an orderly end; otherwise the
  // same as Close().
  virtual Err Reset() { return Close(); }
  // "host:port" texts; an IPv6 host is put in brackets.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Deadlines apply to calls that start after they were set.
  virtual Err SetDeadline(Deadline d) = 0;
  virtual Err SetReadDeadline(Deadline d) = 0;
  virtual Err SetWriteDeadline(Deadline d) = 0;
  // The socket descriptor when this is a plain TCP connection whose bytes may
  // be moved by the kernel directly (splice); -1 otherwise.
  virtual int PlainFd() const { return -1; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly `len` bytes. A stream that ends before the first byte fails
// with ErrEOF(), one that ends later with ErrUnexpectedEOF().
Err ReadFull(Reader& r, void* buf, size_t len);

// Joins host and port as "host:port", bracketing a host that holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);
// Splits "host:port" or "[v6host]:port". Fails with a text naming the input.
Err SplitHostPort(const std::string& hostport, std::string* host, std::string* port);

}  // namespace gw::net

namespace gw::net {
// Opens a stream to (address type, host, port); used for tunnels through a
// gateway and for direct connections alike.
using DialFunc =
    std::function<Err(uint8_t atyp, const std::string& host, uint16_t port, ConnPtr* out)>;
}  // namespace gw::net
