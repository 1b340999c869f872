// A connection wrapper whose Close is reference-counted and idempotent, so
// two threads of a relay may both close a connection at any moment.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::proxyutils {

// Every operation but Close goes straight to the wrapped connection, with
// that connection's thread rules. Close, Ref and Closed may be called from
// any thread.
class RefConn final : public net::Conn {
 public:
  explicit RefConn(net::ConnPtr conn);
  RefConn(const RefConn&) = delete;
  RefConn& operator=(const RefConn&) = delete;

  net::ReadResult Read(void* buf, size_t len) override { return conn_->Read(buf, len); }
  Err Write(const void* buf, size_t len) override { return conn_->Write(buf, len); }
  Err CloseWrite() override { return conn_->CloseWrite(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  Err SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Err SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Err SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  int PlainFd() const override { return conn_->PlainFd(); }

  // Adds a holder: the next Close only drops that holder.
  void Ref();
  // Drops one holder; the call that drops the last one closes the wrapped
  // connection and returns that close's result. Once closed, every further
  // Close returns null and does nothing (unlike a plain Conn).
  Err Close() override;
  bool Closed() const;

  const net::ConnPtr& Wrapped() const { return conn_; }

 private:
  const net::ConnPtr conn_;
  mutable std::mutex mt_;  // guards closed_ and refCount_
  bool closed_ = false;
  int refCount_ = 0;  // additional holders
};

std::shared_ptr<RefConn> NewRefConn(net::ConnPtr conn);

}  // namespace gw::proxyutils
