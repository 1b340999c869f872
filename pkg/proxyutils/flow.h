// One direction of a relay between two endpoints, driven without blocking,
// so that one thread can carry both directions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/page_buffer.h"
#include "internal/net/tcp.h"
#include "pkg/proxyutils/endpoint.h"

namespace gw::proxyutils {

// Copies from one endpoint to the other. How it copies adapts to the
// traffic, so that the many connections that only exchange small messages
// stay cheap and bulk transfers go fast:
//  - first through a small buffer its owner gives it (kSmallBuffer bytes,
//    in the relay's own record, not on the relay thread's stack, whose
//    pages an idle relay keeps: the calls above the relay already take
//    nearly two);
//  - after a read that filled it, through a mapped buffer (not the heap,
//    whose per-thread arenas would keep it once freed): 256 KiB when
//    either side is TLS, 64 KiB between plain TCP connections. TLS reads
//    yield one record (at most 16 KiB) at a time, so the records that have
//    already arrived are gathered into one write;
//  - between plain TCP connections (PlainFd() >= 0 on both), after a read
//    that filled that buffer, through a pipe with splice(2), which keeps the
//    bytes in the kernel. Without a pipe (descriptors or pipe memory used
//    up) the heap buffer stays.
// At most one buffer (or pipe) of data is in flight; nothing queues beyond it.
// Used by one thread; the endpoints must outlive it. `moved` (may be null)
// gets every byte written to `to` added, as it is written, so that another
// thread can read a running count.
class Flow {
 public:
  // Of `n` bytes just read from `from`, how many are to be written; once it
  // returns fewer, the rest (and everything read later) is dropped. For a
  // stream that ends by its own framing before `from` ends it.
  using Until = std::function<size_t(const char* data, size_t n)>;

  static constexpr size_t kSmallBuffer = 512;

  // `small` (kSmallBuffer bytes, outliving the flow) is the first buffer.
  // With `until` set (it must outlive the flow) the bytes always pass
  // through a buffer (no splice).
  Flow(Endpoint& from, Endpoint& to, char* small, std::atomic<uint64_t>* moved = nullptr,
       const Until* until = nullptr)
      : from_(from),
        to_(to),
        plain_(!until && from.PlainFd() >= 0 && to.PlainFd() >= 0),
        moved_(moved),
        until_(until),
        buf_(small) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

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
  size_t pending() const { return pipe_ ? inPipe_ : end_ - start_; }
  // Takes the next larger way of copying once the current one ran full.
  void grow();
  // One read into the empty buffer (or pipe); false when nothing came.
  Err fill(bool* got);
  void waitOn(const Endpoint& e, short events) {
    waitFd_ = e.Fd();
    waitEvents_ = events;
  }

  Endpoint& from_;
  Endpoint& to_;
  const bool plain_;
  std::atomic<uint64_t>* const moved_;
  const Until* const until_;
  base::PageBuffer heap_;
  char* buf_;
  size_t size_ = kSmallBuffer;
  size_t start_ = 0, end_ = 0;  // the bytes of buf_ not yet written
  bool full_ = false;           // the last read filled buf_ (or the pipe)
  std::unique_ptr<net::SplicePipe> pipe_;
  size_t inPipe_ = 0;
  Err after_;  // an end met while gathering, reported once buf_ is written
  int waitFd_ = -1;
  short waitEvents_ = 0;
};

}  // namespace gw::proxyutils
