// ProxyHold: keeps the event loop open while a client's proxy runs, as a
// listening net.Server would. The engine's sockets are invisible to the
// event loop, and Node-API 4 offers no handle of its own for this, so a
// thread-safe function that is never called stands in for them.
//
// JavaScript thread of the environment only. At environment teardown Node
// finalizes the thread-safe function itself; a hold destroyed after that
// releases nothing.
#pragma once

#include <napi.h>

#include <memory>

namespace gwbind {

class ProxyHold {
 public:
  // Holds the event loop open until destroyed.
  explicit ProxyHold(Napi::Env env);
  ~ProxyHold();
  ProxyHold(const ProxyHold&) = delete;
  ProxyHold& operator=(const ProxyHold&) = delete;

 private:
  Napi::ThreadSafeFunction tsfn_;
  // Set by the thread-safe function's finalizer (teardown or release).
  std::shared_ptr<bool> finalized_;
};

}  // namespace gwbind
