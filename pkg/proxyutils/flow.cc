#include "pkg/proxyutils/flow.h"

#include <utility>

namespace gw::proxyutils {
namespace {

constexpr size_t kPlainBuffer = 64 * 1024;
constexpr size_t kTlsBuffer = 256 * 1024;
constexpr size_t kPipeCapacity = 1024 * 1024;
// Reads and writes of one Advance: bounded, so that a direction with a
// steady supply gives way to the other one now and then.
constexpr int kRounds = 16;

}  // namespace

void Flow::grow() {
  full_ = false;
  if (!heap_) {
    // Without memory for it the small buffer stays.
    heap_ = base::PageBuffer::Take(plain_ ? kPlainBuffer : kTlsBuffer);
    if (!heap_) return;
    size_ = heap_.size();
    buf_ = heap_.data();
    return;
  }
  if (!plain_ || net::SplicePipe::Open(kPipeCapacity, &pipe_)) return;
  heap_.Reset();
  buf_ = nullptr;
  size_ = 0;
}

Err Flow::fill(bool* got) {
  short wait = 0;
  *got = false;
  if (pipe_) {
    net::ReadResult r = from_.TrySpliceToPipe(pipe_->WriteFd(), pipe_->Capacity(), &wait);
    if (r.err) return std::move(r.err);
    if (r.n == 0) {
      waitOn(from_, wait);
      return nullptr;
    }
    inPipe_ = r.n;
    *got = true;
    return nullptr;
  }
  size_t n = 0;
  for (;;) {
    while (n < size_) {
      net::ReadResult r = from_.TryRead(buf_ + n, size_ - n, &wait);
      if (r.err) {
        if (n == 0) return std::move(r.err);
        after_ = std::move(r.err);
        break;
      }
      if (r.n == 0) break;
      n += r.n;
      // A plain read takes all that has arrived at once; a TLS read one
      // record, so the ones behind it are gathered too.
      if (!from_.Tls()) break;
    }
    if (!until_ || n == 0) break;
    size_t read = n;
    n = (*until_)(buf_, n);
    // Past the stream's end the bytes are read and dropped, so that the
    // peer is not reset for bytes left unread; the stream itself goes on
    // until the peer ends it.
    if (n > 0 || read < size_ || after_) break;
  }
  if (n == 0) {
    if (after_) return std::move(after_);
    waitOn(from_, wait);
    return nullptr;
  }
  start_ = 0;
  end_ = n;
  full_ = n == size_;
  *got = true;
  return nullptr;
}

Err Flow::Advance() {
  for (int round = 0; round < kRounds; ++round) {
    if (pending() > 0) {
      size_t moved = 0;
      short wait = 0;
      Err e = pipe_ ? to_.TrySpliceFromPipe(pipe_->ReadFd(), inPipe_, &moved, &wait)
                    : to_.TryWrite(buf_ + start_, end_ - start_, &moved, &wait);
      if (pipe_) {
        inPipe_ -= moved;
      } else {
        start_ += moved;
      }
      if (moved_ && moved > 0) moved_->fetch_add(moved, std::memory_order_relaxed);
      if (e) return e;
      if (pending() > 0) {
        waitOn(to_, wait);
        return nullptr;
      }
      continue;
    }
    if (after_) return std::move(after_);
    if (full_ && !pipe_) grow();
    bool got = false;
    if (Err e = fill(&got)) return e;
    if (!got) return nullptr;
  }
  waitFd_ = -1;
  waitEvents_ = 0;
  return nullptr;
}

}  // namespace gw::proxyutils
