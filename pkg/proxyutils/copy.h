// One direction of a relay: copies from one connection to the other.
#pragma once

#include "internal/base/error.h"
#include "internal/net/conn.h"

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

}  // namespace gw::proxyutils
