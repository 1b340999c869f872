#include "pkg/proxyutils/copy.h"

#include <memory>
#include <utility>

#include "internal/net/tcp.h"

namespace gw::proxyutils {
namespace {

// Small enough to share the stack pages that the calls below it touch anyway.
constexpr size_t kFirstBuffer = 1024;
constexpr size_t kPlainBuffer = 64 * 1024;
constexpr size_t kTlsBuffer = 256 * 1024;
// The largest TLS record's plaintext: a read that returns this much was
// likely followed by more records.
constexpr size_t kTlsRecord = 16 * 1024;
constexpr size_t kPipeCapacity = 1024 * 1024;

// A read deadline already past: Read returns what has arrived, or ErrTimeout
// at once instead of waiting.
const net::Deadline kPast = net::Deadline(net::Clock::duration(1));

// The TCP connection under `c` when the kernel may move its bytes directly.
net::TcpConn* SpliceableTcp(net::Conn& c) {
  if (c.PlainFd() < 0) return nullptr;
  return dynamic_cast<net::TcpConn*>(&c);
}

// Copies through `buf`; returns null (not an error) after a read that filled
// it, so the caller may move on to a larger way of copying. With `gather`,
// a read that brought a whole TLS record is topped up with the records that
// have already arrived, without waiting for more. Nothing but the relay reads
// `from`, and it sets no deadline on it, so the probe's deadline is undone to
// "none".
Err CopyThrough(net::Conn& from, net::Conn& to, char* buf, size_t size, bool untilFull,
                bool gather) {
  for (;;) {
    net::ReadResult r = from.Read(buf, size);
    if (r.err) return std::move(r.err);
    size_t n = r.n;
    Err after;  // an end met while gathering, reported once `buf` is written
    if (gather && n >= kTlsRecord && n < size) {
      (void)from.SetReadDeadline(kPast);
      while (n < size) {
        net::ReadResult more = from.Read(buf + n, size - n);
        if (more.err) {
          if (!ErrIs(more.err, net::ErrTimeout())) after = std::move(more.err);
          break;
        }
        n += more.n;
      }
      (void)from.SetReadDeadline(net::kNoDeadline);
    }
    if (Err e = to.Write(buf, n)) return e;
    if (after) return after;
    if (untilFull && n == size) return nullptr;
  }
}

Err Splice(net::TcpConn& from, net::TcpConn& to, const net::SplicePipe& pipe) {
  for (;;) {
    // The pipe is empty here: each round moves out all it moved in.
    net::ReadResult r = from.SpliceToPipe(pipe.WriteFd(), pipe.Capacity());
    if (r.err) return std::move(r.err);
    if (Err e = to.SpliceFromPipe(pipe.ReadFd(), r.n)) return e;
  }
}

}  // namespace

Err Copy(net::Conn& from, net::Conn& to) {
  net::TcpConn* plainFrom = SpliceableTcp(from);
  net::TcpConn* plainTo = SpliceableTcp(to);
  const bool plain = plainFrom && plainTo;

  char first[kFirstBuffer];
  if (Err e = CopyThrough(from, to, first, sizeof first, true, false)) return e;

  const size_t size = plain ? kPlainBuffer : kTlsBuffer;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  if (Err e = CopyThrough(from, to, buf.get(), size, plain, !plainFrom)) return e;

  // Only plain legs get here, after a read that filled the buffer. Without
  // a pipe (descriptors or pipe memory used up) copying simply goes on.
  std::unique_ptr<net::SplicePipe> pipe;
  if (net::SplicePipe::Open(kPipeCapacity, &pipe)) {
    return CopyThrough(from, to, buf.get(), size, false, false);
  }
  buf.reset();
  return Splice(*plainFrom, *plainTo, *pipe);
}

// Reads and writes of one Advance: bounded, so that a direction with a
// steady supply gives way to the other one now and then.
constexpr int kRounds = 16;

void Flow::grow() {
  full_ = false;
  if (!heap_) {
    heap_ = std::make_unique_for_overwrite<char[]>(kPlainBuffer);
    buf_ = heap_.get();
    size_ = kPlainBuffer;
    return;
  }
  // Without a pipe (descriptors or pipe memory used up) the heap buffer
  // simply stays.
  if (net::SplicePipe::Open(kPipeCapacity, &pipe_)) return;
  heap_.reset();
  buf_ = nullptr;
  size_ = 0;
}

Err Flow::Advance() {
  for (int round = 0; round < kRounds; ++round) {
    if (pending() > 0) {
      size_t moved = 0;
      Err e = pipe_ ? to_.TrySpliceFromPipe(pipe_->ReadFd(), inPipe_, &moved)
                    : to_.TryWrite(buf_ + start_, end_ - start_, &moved);
      if (pipe_) {
        inPipe_ -= moved;
      } else {
        start_ += moved;
      }
      if (e) return e;
      if (pending() > 0) return nullptr;
      continue;
    }
    if (full_ && !pipe_) grow();
    if (pipe_) {
      // The pipe is empty here, as SpliceToPipe requires.
      net::ReadResult r = from_.TrySpliceToPipe(pipe_->WriteFd(), pipe_->Capacity());
      if (r.err) return std::move(r.err);
      if (r.n == 0) return nullptr;
      inPipe_ = r.n;
      continue;
    }
    net::ReadResult r = from_.TryRead(buf_, size_);
    if (r.err) return std::move(r.err);
    if (r.n == 0) return nullptr;
    start_ = 0;
    end_ = r.n;
    full_ = r.n == size_;
  }
  return nullptr;
}

}  // namespace gw::proxyutils
