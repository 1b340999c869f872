// GatewayClient: the JavaScript class that owns one engine client, named by
// the handle GWClient_New returned.
//
// Constructor, destructor and every method entry run on the JavaScript thread.
// `handle` is written once in the constructor and only read afterwards, also
// by worker-pool jobs. The reselect channel is shared with worker jobs and the
// engine's event thread (see ReselectChannel).
#ifndef GW_BINDING_GATEWAY_CLIENT_H
#define GW_BINDING_GATEWAY_CLIENT_H

#include <napi.h>

#include <memory>

#include "cmd/libgwclient/libgwclient.h"

namespace gwbind {

class ReselectChannel;
class ProxyHold;

class GatewayClient : public Napi::ObjectWrap<GatewayClient> {
 public:
  // Defines the class and sets exports.GatewayClient; returns exports.
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit GatewayClient(const Napi::CallbackInfo& info);
  // When the object is collected, releases its engine client (whose handle is
  // never reused). At environment teardown it leaves the engine client alone.
  ~GatewayClient() override;

  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  // The engine's state-change callback; runs on the selector's thread. Owns
  // `event`; `userData` is this client's ReselectChannel.
  static void OnGWReselectEvent(int handle, GWEventGWSelectorStateChanged_t* event, void* userData);

 private:
  template <Napi::Value (GatewayClient::*Method)(const Napi::CallbackInfo&)>
  static napi_value Dispatch(napi_env env, napi_callback_info cbinfo);

  Napi::Value StartProxy(const Napi::CallbackInfo& info);
  Napi::Value StopProxy(const Napi::CallbackInfo& info);
  Napi::Value ConnectGateways(const Napi::CallbackInfo& info);
  Napi::Value DisconnectGateways(const Napi::CallbackInfo& info);
  Napi::Value LockGateway(const Napi::CallbackInfo& info);
  Napi::Value TestGateways(const Napi::CallbackInfo& info);
  Napi::Value SetToken(const Napi::CallbackInfo& info);
  Napi::Value GetStatus(const Napi::CallbackInfo& info);
  Napi::Value LoginRadius(const Napi::CallbackInfo& info);
  Napi::Value LoginRadiusChallenge(const Napi::CallbackInfo& info);

  // Called by the completion of a failed connect and of a disconnect: the
  // object no longer needs to outlive the application's references unless a
  // newer connect has opened the channel again.
  void releaseKeepAliveIfClosed();

  // Completions of startProxy and stopProxy: a running proxy holds the
  // process and this object (ProxyHold); a stopped one lets both go.
  void holdForProxy(Napi::Env env);
  void releaseProxyHold();

  napi_env env_;
  int handle = 0;
  // Holds reselectTsfn. Shared with queued connect/disconnect jobs, and with
  // the engine while it may call back (its userData points here).
  std::shared_ptr<ReselectChannel> channel_;
  // Strong reference to this object, held while the reselect channel is
  // open, so that the object outlives a connection the application dropped.
  Napi::ObjectReference keepAlive_;
  // Set while a proxy started through this object runs.
  std::unique_ptr<ProxyHold> proxyHold_;
};

}  // namespace gwbind

#endif  // GW_BINDING_GATEWAY_CLIENT_H
