// The two-way byte relay between a local client connection and the
// connection to its destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "pkg/proxyutils/endpoint.h"
#include "pkg/proxyutils/flow.h"
#include "pkg/proxyutils/refconn.h"

namespace gw::proxyutils {

// Runs one relay. Build it with the client's logger (used at debug level
// only; may be null), call Proxy once. Abort may be called from any thread.
class ProxyConn {
 public:
  explicit ProxyConn(std::shared_ptr<llog::Logger> log = nullptr) : Log(std::move(log)) {}
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;

  // Copies src -> dst and dst -> src, both directions on the calling
  // thread, which polls both sockets (an idle relay then costs one thread).
  // Both must be plain TCP or TLS connections; any other kind closes both at
  // once (logged). A direction that reaches end of stream half-closes the
  // connection it wrote to (the peer reads end of stream) and the other
  // direction goes on until it ends too; a read or write error closes both
  // connections, which ends both directions. Returns after both directions
  // have ended and both connections are closed. Errors other than end of
  // stream and closed-connection errors are logged.
  // `upUntil`, when set, ends the src -> dst stream by its own framing; it
  // must outlive the call.
  void Proxy(net::ConnPtr src, net::ConnPtr dst, const Flow::Until* upUntil = nullptr);

  // Closes both connections of a running relay, which ends it; a relay
  // started later closes its connections at once.
  void Abort();

  // Payload bytes relayed so far, src to dst (up) and back (down); any
  // thread, at any time.
  uint64_t Up() const { return up_.load(std::memory_order_relaxed); }
  uint64_t Down() const { return down_.load(std::memory_order_relaxed); }

  std::shared_ptr<llog::Logger> Log;

 private:
  // Both directions until both have ended; *upErr and *downErr get each
  // direction's end (null at end of stream).
  void relay(Endpoint& src, Endpoint& dst, const std::shared_ptr<RefConn>& s,
             const std::shared_ptr<RefConn>& d, const Flow::Until* upUntil, Err* upErr,
             Err* downErr);
  // Passes a direction's end of stream on to `to` without waiting: false
  // when it has to wait for *wait on to's socket first.
  bool passEndNow(Endpoint& to, const std::shared_ptr<RefConn>& fromRef,
                  const std::shared_ptr<RefConn>& toRef, short* wait);
  void closeConn(const std::shared_ptr<RefConn>& c);
  const char* nameOf(const std::shared_ptr<RefConn>& c);

  std::mutex mt_;  // guards src_, dst_ and aborted_
  std::shared_ptr<RefConn> src_;
  std::shared_ptr<RefConn> dst_;
  bool aborted_ = false;
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  // The flows' first buffers: here and not in the relay's frame, see Flow.
  char small_[2][Flow::kSmallBuffer];
};

}  // namespace gw::proxyutils
