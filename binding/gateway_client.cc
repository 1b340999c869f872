#include "binding/gateway_client.h"

#include <algorithm>

#include "binding/callback_guard.h"
#include "binding/env_state.h"
#include "binding/log_channel.h"
#include "binding/obj_parser.h"

namespace gwbind {

template <Napi::Value (GatewayClient::*Method)(const Napi::CallbackInfo&)>
napi_value GatewayClient::Dispatch(napi_env env, napi_callback_info cbinfo) {
  return GuardedCall(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    void* native = nullptr;
    EnvState* state = GetEnvState(env);
    Napi::Value self = info.This();
    if (state == nullptr || !self.IsObject() || napi_unwrap(env, self, &native) != napi_ok ||
        !state->liveClients.contains(native)) {
      throw Napi::TypeError::New(env, "Illegal invocation");
    }
    return (static_cast<GatewayClient*>(native)->*Method)(info);
  });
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
          method<&Dispatch<&GatewayClient::UnlockGateway>>("unlockGateway"),
          method<&Dispatch<&GatewayClient::TestGateways>>("testGateways"),
          method<&Dispatch<&GatewayClient::SetToken>>("setToken"),
          method<&Dispatch<&GatewayClient::GetStatus>>("getStatus"),
          method<&Dispatch<&GatewayClient::LoginRadius>>("loginRadius"),
          method<&Dispatch<&GatewayClient::LoginRadiusChallenge>>("loginRadiusChallenge"),
          method<&Dispatch<&GatewayClient::Close>>("close"),
          method<&Dispatch<&GatewayClient::SetProxyRules>>("setProxyRules"),
          method<&Dispatch<&GatewayClient::GetProxyStats>>("getProxyStats"),
          method<&Dispatch<&GatewayClient::GetConnections>>("getConnections"),
          method<&Dispatch<&GatewayClient::CloseConnection>>("closeConnection"),
      });
  exports.Set("GatewayClient", ctor);
  return exports;
}

GatewayClient::GatewayClient(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<GatewayClient>(info), env_(info.Env()) {
  EnvState& state = RequireEnvState(info.Env());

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
  int handle = 0;
  if (onLog.IsFunction()) {
    handle = GWClient_NewWithLog(opts, logLevel, &LogChannel::OnLine, &LogChannel::OnRelease,
                                 LogChannel::Open(info.Env(), onLog.As<Napi::Function>()));
  } else {
    handle = GWClient_New(opts, logLevel);
  }
  life_ = ClientLife::Make(info.Env(), info.This().As<Napi::Object>(), handle);
  std::erase_if(state.clients, [](const auto& weak) { return weak.expired(); });
  state.clients.push_back(life_);
  // Last, so that a constructor that threw or failed leaves no entry behind.
  state.liveClients.insert(this);
}

GatewayClient::~GatewayClient() {
  EnvState* state = GetEnvState(env_);
  if (state == nullptr) return;  // environment teardown: its cleanup stopped the engine
  state->liveClients.erase(this);
  // Collected: nothing can call this client again, and nothing of it is
  // under way (ClientLife held the object until then).
  if (life_ && life_->engineHandle() != 0) GWClient_Release(life_->engineHandle());
}

Napi::Value GatewayClient::Close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!closePromise_.IsEmpty()) return closePromise_.Value();
  Napi::Object owner = info.This().As<Napi::Object>();

  // Settled once the proxy has stopped and the gateways are disconnected
  // (each in its turn behind the calls made before close()), and the engine
  // client is released. The first error of the two, if any, rejects it.
  struct CloseState {
    explicit CloseState(Napi::Env e) : deferred(Napi::Promise::Deferred::New(e)) {}
    Napi::Promise::Deferred deferred;
    int pending = 2;
    ErrPtr firstErr;
  };
  auto closing = std::make_shared<CloseState>(env);
  int handle = life_->engineHandle();
  std::weak_ptr<ClientLife> weakLife = life_;
  auto release = [closing, handle, weakLife, owner = Napi::Persistent(owner)](
                     Napi::Env e, ErrPtr&& err) mutable {
    if (err && !closing->firstErr) closing->firstErr = std::move(err);
    if (--closing->pending > 0) return;
    auto work = [handle]() -> ErrPtr {
      GWClient_Release(handle);
      return ErrPtr();
    };
    auto done = [closing, weakLife](Napi::Env e2, Napi::Promise::Deferred, ErrPtr&&) {
      if (auto life = weakLife.lock()) life->Closed();
      DefaultPWGWClientErrToJS(e2, closing->deferred, std::move(closing->firstErr));
    };
    if (auto life = weakLife.lock()) {
      life->Calls(ClientLife::Group::kFree)
          .Push(PromiseWorker<ErrPtr>::Create(e, std::move(work), std::move(done), nullptr,
                                              owner.Value()));
    }
  };
  auto shared = std::make_shared<decltype(release)>(std::move(release));

  auto stopWork = [handle]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_StopProxy(handle, &err);
    return ErrPtr(err);
  };
  auto stopDone = [shared, weakLife](Napi::Env e, Napi::Promise::Deferred, ErrPtr&& err) {
    if (auto life = weakLife.lock()) life->ProxyStopped();
    (*shared)(e, std::move(err));
  };
  submit(
      ClientLife::Group::kProxy,
      PromiseWorker<ErrPtr>::Create(env, std::move(stopWork), std::move(stopDone), nullptr, owner),
      nullptr);

  // Everything under way ends: connects, logins and gateway tests are cut
  // short (they reject with code 121).
  life_->Calls(ClientLife::Group::kGateways).CancelAll();
  life_->Calls(ClientLife::Group::kFree).CancelAll();
  auto discWork = [handle]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_DisconnectGateways(handle, &err);
    return ErrPtr(err);
  };
  auto discDone = [shared, weakLife](Napi::Env e, Napi::Promise::Deferred, ErrPtr&& err) {
    if (auto life = weakLife.lock()) life->Disconnected();
    (*shared)(e, std::move(err));
  };
  auto disc =
      PromiseWorker<ErrPtr>::Create(env, std::move(discWork), std::move(discDone), nullptr, owner);
  disc->plan = ConnectPlan{};
  submit(ClientLife::Group::kGateways, std::move(disc), nullptr);

  // From here on every call finds the client gone.
  life_->Closing();
  Napi::Promise promise = closing->deferred.Promise();
  closePromise_ = Napi::Persistent(promise);
  return promise;
}

}  // namespace gwbind
