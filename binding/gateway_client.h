// GatewayClient: the JavaScript class that owns one engine client.
//
// Constructor, destructor and every method entry run on the JavaScript
// thread. Everything the client's life depends on (the handle, the reselect
// channels, the holds, the call queues) is in its ClientLife; the methods
// call its transitions.
//
// Order of calls: the proxy's start and stop run one after another in the
// order made, and so do connect, disconnect, lock, token and the logins;
// gateway tests and getStatus do not wait for anything. A disconnect cuts
// short the gateway calls before it (they fail with code 121) and then runs.
#ifndef GW_BINDING_GATEWAY_CLIENT_H
#define GW_BINDING_GATEWAY_CLIENT_H

#include <napi.h>

#include <memory>
#include <optional>

#include "binding/call_cancel.h"
#include "binding/client_life.h"
#include "binding/promise_worker.h"
#include "cmd/libgwclient/libgwclient.h"

namespace gwbind {

class GatewayClient : public Napi::ObjectWrap<GatewayClient> {
 public:
  // Defines the class and sets exports.GatewayClient; returns exports.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit GatewayClient(const Napi::CallbackInfo& info);
  // When the object is collected, releases its engine client (whose handle is
  // never reused); nothing of it is under way then, or ClientLife would still
  // hold the object. At environment teardown it leaves the engine alone: the
  // environment's cleanup has stopped it.
  ~GatewayClient() override;

  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // The engine's state-change callback; runs on the selector's thread. Owns
  // `event`; `userData` is the connection's ReselectChannel.
  static void OnGWReselectEvent(int handle, GWEventGWSelectorStateChanged_t* event, void* userData);

 private:
  template <Napi::Value (GatewayClient::*Method)(const Napi::CallbackInfo&)>
  static napi_value Dispatch(napi_env env, napi_callback_info cbinfo);

  Napi::Value StartProxy(const Napi::CallbackInfo& info);
  Napi::Value StopProxy(const Napi::CallbackInfo& info);
  Napi::Value ConnectGateways(const Napi::CallbackInfo& info);
  Napi::Value DisconnectGateways(const Napi::CallbackInfo& info);
  Napi::Value LockGateway(const Napi::CallbackInfo& info);
  Napi::Value UnlockGateway(const Napi::CallbackInfo& info);
  Napi::Value TestGateways(const Napi::CallbackInfo& info);
  Napi::Value SetToken(const Napi::CallbackInfo& info);
  Napi::Value GetStatus(const Napi::CallbackInfo& info);
  Napi::Value LoginRadius(const Napi::CallbackInfo& info);
  Napi::Value LoginRadiusChallenge(const Napi::CallbackInfo& info);
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value SetProxyRules(const Napi::CallbackInfo& info);
  Napi::Value GetProxyStats(const Napi::CallbackInfo& info);
  Napi::Value GetConnections(const Napi::CallbackInfo& info);
  Napi::Value CloseConnection(const Napi::CallbackInfo& info);

  // Queues `worker` in `group`, with `watch` (may be null) able to cut it
  // short; returns its Promise.
  template <typename T>
  Napi::Promise submit(ClientLife::Group group, std::unique_ptr<PromiseWorker<T>> worker,
                       const std::shared_ptr<AbortWatch>& watch);
  enum class GatewaySetting { kLock, kUnlock, kToken };
  // lockGateway, unlockGateway and setToken while earlier gateway calls are
  // still under way: checked now against what those leave behind, applied in
  // turn. Returns false when it ran at once (the caller calls the engine
  // itself).
  bool queueGatewaySetting(Napi::Env env, GatewaySetting what, const std::string& value);

  napi_env env_;
  std::shared_ptr<ClientLife> life_;
  // The Promise of close(), once it was called: later calls get the same.
  Napi::Reference<Napi::Promise> closePromise_;
};

template <typename T>
Napi::Promise GatewayClient::submit(ClientLife::Group group,
                                    std::unique_ptr<PromiseWorker<T>> worker,
                                    const std::shared_ptr<AbortWatch>& watch) {
  Napi::Promise promise = worker->Promise();
  auto id = std::make_shared<uint64_t>(0);
  if (watch) {
    worker->WatchAbort(watch);
    std::weak_ptr<ClientLife> weak = life_;
    watch->Attach([weak, group, id, cancel = worker->cancel] {
      if (cancel) cancel->Cancel();
      if (auto life = weak.lock()) life->Calls(group).Abort(*id);
    });
  }
  *id = life_->Calls(group).Push(std::move(worker));
  return promise;
}

}  // namespace gwbind

#endif  // GW_BINDING_GATEWAY_CLIENT_H
