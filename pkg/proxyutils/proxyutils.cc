#include "pkg/proxyutils/proxyutils.h"

#include <system_error>
#include <thread>
#include <utility>

#include "pkg/proxyutils/utils.h"

namespace gw::proxyutils {
namespace {

// Per direction; large enough for loopback speed, small enough to hold one
// per relay for many relays.
constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

const char* ProxyConn::nameOf(const std::shared_ptr<RefConn>& c) {
  std::lock_guard<std::mutex> lock(mt_);
  if (c == src_) return "source";
  if (c == dst_) return "remote";
  return "bad usage";
}

void ProxyConn::closeConn(const std::shared_ptr<RefConn>& c) {
  Err e = c->Close();
  if (e && Log) Log->Debug("proxyconn: Error closing %s connection: %s", nameOf(c), e);
}

Err ProxyConn::pump(net::Conn& from, net::Conn& to, const std::shared_ptr<RefConn>& fromRef,
                    const std::shared_ptr<RefConn>& toRef) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  Err err;
  for (;;) {
    net::ReadResult r = from.Read(buf.get(), kCopyBuffer);
    if (r.err) {
      err = std::move(r.err);
      break;
    }
    if (Err e = to.Write(buf.get(), r.n)) {
      err = std::move(e);
      break;
    }
  }
  if (ErrIs(err, net::ErrEOF())) {
    // Pass the end on but keep the other direction open: the peer may still
    // be answering what it just received.
    Err e = toRef->CloseWrite();
    if (!e) return nullptr;
    if (!ErrorOneOf(e, {net::ErrClosed()})) {
      if (Log) Log->Debug("proxyconn: Error closing %s connection: %s", nameOf(toRef), e);
      // The end cannot be passed on, so the other direction might never end.
      closeConn(toRef);
      closeConn(fromRef);
    }
    return nullptr;
  }
  // Nothing more can be delivered in either direction.
  closeConn(toRef);
  closeConn(fromRef);
  return err;
}

void ProxyConn::Proxy(net::ConnPtr src, net::ConnPtr dst) {
  if (!src || !dst) {
    if (src) (void)src->Close();
    if (dst) (void)dst->Close();
    return;
  }
  std::shared_ptr<RefConn> s = NewRefConn(std::move(src));
  std::shared_ptr<RefConn> d = NewRefConn(std::move(dst));
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(mt_);
    src_ = s;
    dst_ = d;
    aborted = aborted_;
  }
  if (aborted) {
    closeConn(s);
    closeConn(d);
    return;
  }

  // Read only after join(), which orders it after the thread's write.
  Err upErr;
  std::thread up;
  try {
    up = std::thread([&] { upErr = pump(*s->Wrapped(), *d->Wrapped(), s, d); });
  } catch (const std::system_error& ex) {
    if (Log) Log->Debug("proxyconn: Error copying form source to dest: %s", ex.what());
    closeConn(s);
    closeConn(d);
    return;
  }
  Err downErr = pump(*d->Wrapped(), *s->Wrapped(), d, s);
  up.join();
  closeConn(s);
  closeConn(d);

  if (downErr && !ErrorOneOf(downErr, {net::ErrEOF(), net::ErrClosed()}) && Log) {
    Log->Debug("proxyconn: Error copying form dest to source: %s", downErr);
  }
  if (upErr && !ErrorOneOf(upErr, {net::ErrEOF(), net::ErrClosed()}) && Log) {
    Log->Debug("proxyconn: Error copying form source to dest: %s", upErr);
  }
}

void ProxyConn::Abort() {
  std::shared_ptr<RefConn> s, d;
  {
    std::lock_guard<std::mutex> lock(mt_);
    aborted_ = true;
    s = src_;
    d = dst_;
  }
  if (s) closeConn(s);
  if (d) closeConn(d);
}

}  // namespace gw::proxyutils
