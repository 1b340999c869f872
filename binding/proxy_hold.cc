/*
 * Holds a thread-safe function with a no-op callback for as long as the object lives. The shared
 * flag outlives whichever of the object and the finalizer goes first.
 */
#include "binding/proxy_hold.h"

#include "binding/callback_guard.h"

namespace gwbind {

ProxyHold::ProxyHold(Napi::Env env) : finalized_(std::make_shared<bool>(false)) {
  Napi::Function noop = NoopFunction(env);
  auto flag = std::make_unique<std::shared_ptr<bool>>(finalized_);
  tsfn_ = Napi::ThreadSafeFunction::New(env, noop, "GatewayClientProxy", 0, 1, flag.get(),
                                        [](Napi::Env, std::shared_ptr<bool>* data) {
                                          std::unique_ptr<std::shared_ptr<bool>> owned(data);
                                          **owned = true;
                                        });
  flag.release();  // owned by the finalizer from here on
}

ProxyHold::~ProxyHold() {
  // Once finalized, the function's handle is no longer valid to release.
  if (!*finalized_) tsfn_.Release();
}

}  // namespace gwbind
