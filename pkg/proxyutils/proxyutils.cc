#include "pkg/proxyutils/proxyutils.h"

#include <utility>

#include "internal/net/thread.h"
#include "pkg/proxyutils/copy.h"
#include "pkg/proxyutils/utils.h"

namespace gw::proxyutils {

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
  Err err = Copy(from, to);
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

  // Read only after Join(), which orders it after the thread's write.
  Err upErr;
  net::Thread up;
  if (Err e = net::Thread::Start([&] { upErr = pump(*s->Wrapped(), *d->Wrapped(), s, d); },
                                 net::kConnThreadStack, &up)) {
    if (Log) Log->Debug("proxyconn: Error copying form source to dest: %s", e);
    closeConn(s);
    closeConn(d);
    return;
  }
  Err downErr = pump(*d->Wrapped(), *s->Wrapped(), d, s);
  up.Join();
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
