// ReselectChannel: the thread-safe function that carries the selector events
// of one connection to its onReselect callback.
//
// Each connectGateways opens its own channel; the engine holds its address as
// the callback's userData from the connect until the matching disconnect (or
// a failed connect) has returned, and the client's ClientLife keeps it alive
// that long.
//
// Three threads use it: the JavaScript thread (Open, Release), the engine's
// selector thread (Deliver) and the environment's teardown (CloseForTeardown).
// Every access to the function happens under reselectTsfnLock, so a Deliver
// never interleaves with a Release, and a closed function is never called
// again.
#pragma once

#include <napi.h>

#include <cstddef>
#include <mutex>
#include <optional>

#include "binding/c_records.h"

namespace gwbind {

class ReselectChannel {
 private:
  static void CallOnReselect(Napi::Env env, Napi::Function onReselect, std::nullptr_t* context,
                             GWEventGWSelectorStateChanged_t* event);

 public:
  using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, GWEventGWSelectorStateChanged_t,
                                             &ReselectChannel::CallOnReselect>;

  // Opens the channel over onReselect. JavaScript thread; throws Napi::Error
  // when Node-API fails.
  ReselectChannel(Napi::Env env, Napi::Function onReselect);
  ReselectChannel(const ReselectChannel&) = delete;
  ReselectChannel& operator=(const ReselectChannel&) = delete;

  // Releases the channel if open (events already queued are still
  // delivered). Any thread; idempotent.
  void Release();
  // Queues the event without blocking, or releases it when the channel is
  // closed or refuses it. Engine thread.
  void Deliver(EventPtr event);

 private:
  std::mutex reselectTsfnLock;  // guards reselectTsfn
  std::optional<Tsfn> reselectTsfn;
};

}  // namespace gwbind
