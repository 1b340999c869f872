#include "pkg/proxyutils/tls_flow.h"

#include <poll.h>

#include <utility>

namespace gw::proxyutils {
namespace {

constexpr size_t kHeapBuffer = 256 * 1024;
// Reads and writes of one Advance: bounded, so that a direction with a
// steady supply gives way to the other one now and then.
constexpr int kRounds = 16;

}  // namespace

std::unique_ptr<Endpoint> Endpoint::Of(net::Conn& c) {
  if (auto* tls = dynamic_cast<net::TlsConn*>(&c)) return std::make_unique<Endpoint>(nullptr, tls);
  if (auto* tcp = dynamic_cast<net::TcpConn*>(&c)) return std::make_unique<Endpoint>(tcp, nullptr);
  return nullptr;
}

net::ReadResult Endpoint::TryRead(void* buf, size_t len, short* wait) {
  if (tls_) return tls_->TryRead(buf, len, wait);
  *wait = POLLIN;
  return tcp_->TryRead(buf, len);
}

Err Endpoint::TryWrite(const void* buf, size_t len, size_t* moved, short* wait) {
  if (tls_) return tls_->TryWrite(buf, len, moved, wait);
  *wait = POLLOUT;
  return tcp_->TryWrite(buf, len, moved);
}

Err Endpoint::TryCloseWrite(short* wait) {
  if (tls_) return tls_->TryCloseWrite(wait);
  *wait = 0;
  return tcp_->CloseWrite();
}

Err TlsFlow::Advance() {
  for (int round = 0; round < kRounds; ++round) {
    if (end_ > start_) {
      size_t moved = 0;
      short wait = 0;
      Err e = to_.TryWrite(buf_ + start_, end_ - start_, &moved, &wait);
      start_ += moved;
      if (e) return e;
      if (start_ < end_) {
        waitFd_ = to_.Fd();
        waitEvents_ = wait;
        return nullptr;
      }
      continue;
    }
    if (after_) return std::move(after_);
    if (full_ && !heap_) {
      heap_ = std::make_unique_for_overwrite<char[]>(kHeapBuffer);
      buf_ = heap_.get();
      size_ = kHeapBuffer;
    }
    full_ = false;
    size_t n = 0;
    short wait = 0;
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
    if (n == 0) {
      waitFd_ = from_.Fd();
      waitEvents_ = wait;
      return nullptr;
    }
    start_ = 0;
    end_ = n;
    full_ = n == size_;
  }
  waitFd_ = -1;
  waitEvents_ = 0;
  return nullptr;
}

}  // namespace gw::proxyutils
