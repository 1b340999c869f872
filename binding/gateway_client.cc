#include "binding/gateway_client.h"

#include <algorithm>

#include "binding/env_state.h"
#include "binding/gateway_list.h"
#include "binding/log_channel.h"
#include "binding/obj_parser.h"
#include "binding/proxy_hold.h"

namespace gwbind {

template <Napi::Value (GatewayClient::*Method)(const Napi::CallbackInfo&)>
napi_value GatewayClient::Dispatch(napi_env env, napi_callback_info cbinfo) {
  try {
    Napi::CallbackInfo info(env, cbinfo);
    void* native = nullptr;
    EnvState* state = GetEnvState(env);
    Napi::Value self = info.This();
    if (state == nullptr || !self.IsObject() || napi_unwrap(env, self, &native) != napi_ok ||
        !state->liveClients.contains(native)) {
      throw Napi::TypeError::New(env, "Illegal invocation");
    }
    return (static_cast<GatewayClient*>(native)->*Method)(info);
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
    return nullptr;
  }
}

namespace {

template <napi_callback Cb>
napi_property_descriptor method(const char* name) {
  return napi_property_descriptor{name,    nullptr, Cb,           nullptr,
                                  nullptr, nullptr, napi_default, nullptr};
}

}  // namespace

Napi::Object GatewayClient::Init(Napi::Env env, Napi::Object exports) {
  // The methods check `this` themselves (Dispatch) instead of relying on the
  // wrapper's unchecked cast.
  Napi::Function ctor = DefineClass(
      env, "GatewayClient",
      {
          method<&Dispatch<&GatewayClient::StartProxy>>("startProxy"),
          method<&Dispatch<&GatewayClient::StopProxy>>("stopProxy"),
          method<&Dispatch<&GatewayClient::ConnectGateways>>("connectGateways"),
          method<&Dispatch<&GatewayClient::DisconnectGateways>>("disconnectGateways"),
          method<&Dispatch<&GatewayClient::LockGateway>>("lockGateway"),
          method<&Dispatch<&GatewayClient::TestGateways>>("testGateways"),
          method<&Dispatch<&GatewayClient::SetToken>>("setToken"),
          method<&Dispatch<&GatewayClient::GetStatus>>("getStatus"),
          method<&Dispatch<&GatewayClient::LoginRadius>>("loginRadius"),
          method<&Dispatch<&GatewayClient::LoginRadiusChallenge>>("loginRadiusChallenge"),
      });
  exports.Set("GatewayClient", ctor);
  return exports;
}

GatewayClient::GatewayClient(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<GatewayClient>(info),
      env_(info.Env()),
      channel_(std::make_shared<ReselectChannel>()) {
  EnvState& state = RequireEnvState(info.Env());
  std::erase_if(state.channels, [](const auto& weak) { return weak.expired(); });
  state.channels.push_back(channel_);

  int32_t logLevel = 1;
  int32_t tcpTimeoutSec = 10;
  int32_t udpTimeoutSec = 10;
  ObjParser parser(info, 0);
  parser.value("logLevel", logLevel, 1)
      .value("tcpTimeoutSec", tcpTimeoutSec, 10)
      .value("udpTimeoutSec", udpTimeoutSec, 10);
  if (parser.failed()) return;  // the pending TypeError is what `new` throws
  // Optional: where the lines go instead of standard error.
  Napi::Value onLog = info[0].As<Napi::Object>().Get("onLog");
  if (!onLog.IsUndefined() && !onLog.IsFunction()) {
    throw Napi::TypeError::New(info.Env(), "onLog expect to be function");
  }

  GWClient_NewOpts_t opts{tcpTimeoutSec, udpTimeoutSec};
  if (onLog.IsFunction()) {
    handle = GWClient_NewWithLog(opts, logLevel, &LogChannel::OnLine, &LogChannel::OnRelease,
                                 LogChannel::Open(info.Env(), onLog.As<Napi::Function>()));
  } else {
    handle = GWClient_New(opts, logLevel);
  }
  state.clientHandles.push_back(handle);
  // Last, so that a constructor that threw or failed leaves no entry behind.
  state.liveClients.insert(this);
}

GatewayClient::~GatewayClient() {
  EnvState* state = GetEnvState(env_);
  if (state == nullptr) return;  // environment teardown: the engine keeps its clients
  state->liveClients.erase(this);
  std::erase(state->clientHandles, handle);
  // Collected: nothing can call this client again. A connected client is held
  // by keepAlive_ and a pending call by its job, so none is in use here.
  if (handle != 0) GWClient_Release(handle);
}

void GatewayClient::holdForProxy(Napi::Env env) {
  if (!proxyHold_) proxyHold_ = std::make_unique<ProxyHold>(env, Value());
}

void GatewayClient::releaseProxyHold() { proxyHold_.reset(); }

void GatewayClient::releaseKeepAliveIfClosed() {
  if (!channel_->IsOpen()) keepAlive_.Reset();
}

}  // namespace gwbind
