// One side of a relay, plain TCP or TLS, used through single attempts that
// never wait, so that one thread can carry both directions of a relay.
#pragma once

#include <cstddef>
#include <optional>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"

namespace gw::proxyutils {

// Refers to the connection, which must outlive it. Each attempt that cannot
// move anything now reports so without an error (a read of 0 bytes, *moved
// short of `len`, or TryCloseWrite's *wait set) and sets *wait to what to
// poll Fd() for. Thread rules are the wrapped connection's.
class Endpoint {
 public:
  // Empty when `c` is neither a TcpConn nor a TlsConn.
  static std::optional<Endpoint> Of(net::Conn& c);

  int Fd() const { return tls_ ? tls_->Fd() : tcp_->Fd(); }
  // The descriptor the kernel may move bytes through directly, or -1 (TLS).
  int PlainFd() const { return tls_ ? -1 : tcp_->PlainFd(); }
  bool Tls() const { return tls_ != nullptr; }

  net::ReadResult TryRead(void* buf, size_t len, short* wait);
  // TLS: a write that has to wait must be repeated with the same bytes.
  Err TryWrite(const void* buf, size_t len, size_t* moved, short* wait);
  // Passes the end of stream on; *wait non-zero: call again once ready.
  Err TryCloseWrite(short* wait);
  // splice(2) through a pipe; only when PlainFd() >= 0. The pipe must be
  // empty for TrySpliceToPipe and hold `len` bytes for TrySpliceFromPipe.
  net::ReadResult TrySpliceToPipe(int pipeWr, size_t len, short* wait);
  Err TrySpliceFromPipe(int pipeRd, size_t len, size_t* moved, short* wait);

 private:
  Endpoint(net::TcpConn* tcp, net::TlsConn* tls) : tcp_(tcp), tls_(tls) {}

  net::TcpConn* tcp_;  // exactly one of the two is set
  net::TlsConn* tls_;
};

}  // namespace gw::proxyutils
