// The reselect channel, and the gateway list methods testGateways and
// connectGateways (defined in gateway_list.cc).
#ifndef GW_BINDING_GATEWAY_LIST_H
#define GW_BINDING_GATEWAY_LIST_H

#include <napi.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/c_records.h"

namespace gwbind {

// The thread-safe function that carries selector events of one GatewayClient
// to its onReselect callback, and everything that decides whether it may be
// used.
//
// Three threads use it: the JavaScript thread (IsOpen, Open), worker-pool
// threads (Release after a failed connect or a disconnect, HoldForEngine,
// DropEngineHold) and the engine's selector thread (Deliver). Every access to
// reselectTsfn happens under reselectTsfnLock, so a Deliver never interleaves
// with a Release, and a closed function is never called again.
//
// Lifetime: shared by the GatewayClient and its queued jobs; after a
// successful connect the object also holds itself (engineHold_) until a
// disconnect has returned, because the engine keeps a raw pointer to it as
// its callback userData and may call back even after the GatewayClient or its
// whole environment is gone.
class ReselectChannel : public std::enable_shared_from_this<ReselectChannel> {
 private:
  static void CallOnReselect(Napi::Env env, Napi::Function onReselect, std::nullptr_t* context,
                             GWEventGWSelectorStateChanged_t* event);

 public:
  using Tsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, GWEventGWSelectorStateChanged_t,
                                             &ReselectChannel::CallOnReselect>;

  ReselectChannel() = default;
  ReselectChannel(const ReselectChannel&) = delete;
  ReselectChannel& operator=(const ReselectChannel&) = delete;

  // Whether a channel is open. Any thread.
  bool IsOpen();
  // Opens a channel over onReselect. JavaScript thread; the caller has checked
  // IsOpen. Throws Napi::Error when Node-API fails or the environment is
  // being torn down.
  void Open(Napi::Env env, Napi::Function onReselect);
  // Releases the channel if open (events already queued are still delivered)
  // and empties it. Any thread.
  void Release();
  // The engine may now call back with this object as userData.
  void HoldForEngine();
  // The engine has returned from a disconnect and will not call back again.
  void DropEngineHold();
  // Queues the event without blocking, or releases it when the channel is
  // closed or refuses it. Engine thread.
  void Deliver(EventPtr event);
  // Environment cleanup: releases the channel and refuses any later one.
  void CloseForTeardown();

  // Worker jobs, after a connect or a proxy start succeeded: false when the
  // environment has been torn down meanwhile, in which case the job undoes
  // its own start (the cleanup may have run before it). For a connect, the
  // engine hold is taken when true.
  bool HoldForEngineUnlessTornDown();
  bool TornDown();

 private:
  std::mutex reselectTsfnLock;  // guards reselectTsfn, tornDown_, engineHold_
  std::optional<Tsfn> reselectTsfn;
  bool tornDown_ = false;
  std::shared_ptr<ReselectChannel> engineHold_;
};

// One gateway of a list, as read from JavaScript.
struct GatewayEntry {
  std::string name;
  std::string address;
};

// Reads every element of `gateways` (name defaulting to "gateway://" +
// address). False when an element was bad; its TypeError is pending.
bool ReadGatewayList(Napi::Array gateways, std::vector<GatewayEntry>& entries);

// The C view of `entries`; the strings stay owned by `entries`.
std::vector<GWClient_GWConnOpts_t> GatewayConnOpts(std::vector<GatewayEntry>& entries);

}  // namespace gwbind

#endif  // GW_BINDING_GATEWAY_LIST_H
