#include "pkg/proxyutils/refconn.h"

#include <utility>

namespace gw::proxyutils {

RefConn::RefConn(net::ConnPtr conn) : conn_(std::move(conn)) {}

void RefConn::Ref() {
  std::lock_guard<std::mutex> lock(mt_);
  ++refCount_;
}

Err RefConn::Close() {
  std::lock_guard<std::mutex> lock(mt_);
  if (closed_) return nullptr;
  if (refCount_ > 0) {
    --refCount_;
    return nullptr;
  }
  // Closed under the lock so that a concurrent Close cannot return before
  // the connection really is closed.
  closed_ = true;
  return conn_->Close();
}

bool RefConn::Closed() const {
  std::lock_guard<std::mutex> lock(mt_);
  return closed_;
}

std::shared_ptr<RefConn> NewRefConn(net::ConnPtr conn) {
  return std::make_shared<RefConn>(std::move(conn));
}

}  // namespace gw::proxyutils
