// One direction of a relay: copies from one connection to the other.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/tcp.h"

namespace gw::proxyutils {

// Copies everything `from` yields to `to` until `from` ends, which returns
// ErrEOF(), or a read or write fails, which returns that error unchanged.
// Reads `from` on the calling thread and writes `to`; another thread may use
// the opposite direction of both connections at the same time.
//
// How it copies adapts to the traffic, so that the many connections that
// only exchange small messages stay cheap and bulk transfers go fast:
//  - first through a 1 KiB buffer on the calling thread's stack, which costs
//    an idle connection no memory of its own;
//  - after a read that filled it, through a buffer on the heap: 256 KiB when
//    either side is TLS (TLS reads yield one record, at most 16 KiB, at a
//    time, so the records that have already arrived are gathered into one
//    write), 64 KiB between plain TCP connections;
//  - between plain TCP connections (PlainFd() >= 0 on both), after a read
//    that filled that buffer, through a pipe with splice(2), which keeps the
//    bytes in the kernel.
// At most one buffer (or pipe) of data is in flight; nothing queues beyond it.
Err Copy(net::Conn& from, net::Conn& to);

// One direction between two plain TCP connections, for a relay that carries
// both directions on one thread: it polls the descriptors and calls Advance
// when the one this direction waits for is ready. Copies the way Copy does
// (a small inline buffer, then a heap buffer, then a pipe with splice(2)),
// with at most one buffer of data in flight.
class Flow {
 public:
  Flow(net::TcpConn& from, net::TcpConn& to) : from_(from), to_(to) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Moves what can move without waiting. Returns null when it has to wait
  // (for `from` to become readable, or `to` writable when WaitsToWrite()),
  // ErrEOF() when `from` ended and all it gave has been written, or the
  // read or write error unchanged.
  Err Advance();
  bool WaitsToWrite() const { return pending() > 0; }

 private:
  size_t pending() const { return pipe_ ? inPipe_ : end_ - start_; }
  // Takes the next larger way of copying once the current one ran full.
  void grow();

  net::TcpConn& from_;
  net::TcpConn& to_;
  // Small: both directions' buffers sit in the relay's frame, and an idle
  // relay's thread should need no stack page beyond the two that the
  // thread's own records (its TLS block) and the calls above the relay
  // already take.
  char inline_[512];
  std::unique_ptr<char[]> heap_;
  char* buf_ = inline_;
  size_t size_ = sizeof inline_;
  size_t start_ = 0, end_ = 0;  // the bytes of buf_ not yet written
  bool full_ = false;           // the last read filled buf_
  std::unique_ptr<net::SplicePipe> pipe_;
  size_t inPipe_ = 0;
};

}  // namespace gw::proxyutils
