// One direction of a relay with TLS on at least one side, driven without
// blocking, so that one thread can carry both directions.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"

namespace gw::proxyutils {

// One side of a relay, plain TCP or TLS, used through single attempts that
// never wait. Refers to the connection, which must outlive it.
class Endpoint {
 public:
  // Null when `c` is neither a TcpConn nor a TlsConn.
  static std::unique_ptr<Endpoint> Of(net::Conn& c);

  int Fd() const { return tls_ ? tls_->Fd() : tcp_->Fd(); }
  bool Tls() const { return tls_ != nullptr; }
  // Nothing can move now: a read of 0 bytes or *moved short of `len`, each
  // without an error; *wait then holds what to poll Fd() for.
  net::ReadResult TryRead(void* buf, size_t len, short* wait);
  Err TryWrite(const void* buf, size_t len, size_t* moved, short* wait);
  // Passes the end of stream on; *wait non-zero: call again once ready.
  Err TryCloseWrite(short* wait);

  Endpoint(net::TcpConn* tcp, net::TlsConn* tls) : tcp_(tcp), tls_(tls) {}  // use Of

 private:
  net::TcpConn* const tcp_;
  net::TlsConn* const tls_;
};

// Copies from one endpoint to the other: first through a 512-byte buffer in
// the object (an idle tunnel costs no buffer of its own), after a read that
// filled it through a 256 KiB heap buffer. TLS reads yield one record at a
// time, so the records that have already arrived are gathered into one
// write. At most one buffer of data is in flight.
class TlsFlow {
 public:
  TlsFlow(Endpoint& from, Endpoint& to) : from_(from), to_(to) {}
  TlsFlow(const TlsFlow&) = delete;
  TlsFlow& operator=(const TlsFlow&) = delete;

  // Moves what can move without waiting. Returns null when it has to wait
  // (see WaitFd/WaitEvents), ErrEOF() when `from` ended and all it gave
  // has been written, or the read or write error unchanged.
  Err Advance();
  // After Advance returned null: the descriptor and the events it waits
  // for. No events: it gave way to the other direction with more to move
  // at once, so it must be called again without waiting.
  int WaitFd() const { return waitFd_; }
  short WaitEvents() const { return waitEvents_; }

 private:
  Endpoint& from_;
  Endpoint& to_;
  char inline_[512];
  std::unique_ptr<char[]> heap_;
  char* buf_ = inline_;
  size_t size_ = sizeof inline_;
  size_t start_ = 0, end_ = 0;  // the bytes of buf_ not yet written
  bool full_ = false;           // the last read filled buf_
  Err after_;                   // an end met while gathering, reported once buf_ is written
  int waitFd_ = -1;
  short waitEvents_ = 0;
};

}  // namespace gw::proxyutils
