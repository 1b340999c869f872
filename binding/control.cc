// Proxy and control methods of GatewayClient: startProxy, stopProxy,
// disconnectGateways, lockGateway, setToken.
#include <algorithm>
#include <string>
#include <utility>

#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"
#include "binding/obj_parser.h"

namespace gwbind {
namespace {

// The single string argument of lockGateway and setToken: missing, null and
// undefined give the empty string. False for any other non-string type.
bool readOptionalString(const Napi::CallbackInfo& info, std::string& out) {
  out.clear();
  if (info.Length() < 1) return true;
  Napi::Value v = info[0];
  if (v.IsString()) {
    out = v.As<Napi::String>().Utf8Value();
    return true;
  }
  return v.IsNull() || v.IsUndefined();
}

}  // namespace

Napi::Value GatewayClient::StartProxy(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string localHost;
  std::string localPort;
  ObjParser parser(info, 0);
  parser.value("localHost", localHost).value("localPort", localPort);
  if (parser.failed()) return env.Undefined();
  std::string username;
  std::string password;
  bool http = false;
  bool allowDirect = true;
  bool hasUser = parser.getValue("username", username);
  bool hasPass = !parser.failed() && parser.getValue("password", password);
  int32_t spareTunnels = 0;
  parser.value("http", http, false)
      .value("allowDirect", allowDirect, true)
      .value("spareTunnels", spareTunnels, 0);
  if (parser.failed()) return env.Undefined();
  if (spareTunnels < 0 || spareTunnels > 8) {
    throw Napi::RangeError::New(env, "value 'spareTunnels' must be 0 to 8");
  }
  if (hasUser && username.empty()) throw Napi::TypeError::New(env, "value 'username' is empty");
  if (hasPass && password.empty()) throw Napi::TypeError::New(env, "value 'password' is empty");
  if (hasUser != hasPass) {
    throw Napi::TypeError::New(env, hasUser ? "value 'password' is required with 'username'"
                                            : "value 'username' is required with 'password'");
  }
  if (username.size() > 255 || password.size() > 255) {
    throw Napi::TypeError::New(env, std::string("value '") +
                                        (username.size() > 255 ? "username" : "password") +
                                        "' is longer than 255 bytes");
  }
  auto watch = AbortWatch::Read(env, info[0]);
  if (!watch) return env.Undefined();
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);

  // Without any new option the old entry point runs, exactly as before.
  bool plain = !hasUser && !http && allowDirect;
  auto work = [handle = life_->handle(), localHost = std::move(localHost),
               localPort = std::move(localPort), username = std::move(username),
               password = std::move(password), http, allowDirect, spareTunnels,
               plain]() mutable -> ErrPtr {
    GWClientErr_t* err = nullptr;
    // Each start says how many spares its tunnels keep; none unless asked.
    if (GWClient_SetSpareTunnels(handle, spareTunnels, &err) != 0) return ErrPtr(err);
    if (plain) {
      GWClient_StartProxy(handle, localHost.data(), localPort.data(), &err);
    } else {
      GWClient_ProxyOpts_t opts{localHost.data(), localPort.data(), username.data(),
                                password.data(),  http ? 1 : 0,     allowDirect ? 1 : 0};
      GWClient_StartProxyOpts(handle, opts, &err);
    }
    return ErrPtr(err);
  };
  std::weak_ptr<ClientLife> weak = life_;
  auto done = [weak](Napi::Env jsEnv, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    if (auto life = weak.lock(); life && !err) life->ProxyStarted();
    DefaultPWGWClientErrToJS(jsEnv, deferred, std::move(err));
  };
  return submit(
      ClientLife::Group::kProxy,
      PromiseWorker<ErrPtr>::Create(env, std::move(work), std::move(done),
                                    std::make_shared<CallCancel>(), info.This().As<Napi::Object>()),
      *watch);
}

Napi::Value GatewayClient::StopProxy(const Napi::CallbackInfo& info) {
  auto work = [handle = life_->handle()]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_StopProxy(handle, &err);
    return ErrPtr(err);
  };
  // Whatever the engine said, no proxy runs after a stop.
  std::weak_ptr<ClientLife> weak = life_;
  auto done = [weak](Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    if (auto life = weak.lock()) life->ProxyStopped();
    DefaultPWGWClientErrToJS(env, deferred, std::move(err));
  };
  return submit(ClientLife::Group::kProxy,
                PromiseWorker<ErrPtr>::Create(info.Env(), std::move(work), std::move(done), nullptr,
                                              info.This().As<Napi::Object>()),
                nullptr);
}

Napi::Value GatewayClient::DisconnectGateways(const Napi::CallbackInfo& info) {
  // What is under way before it (a connect's pings, logins) is cut short,
  // as the engine's own disconnect would; then it runs in its turn.
  life_->Calls(ClientLife::Group::kGateways).CancelAll();
  auto work = [handle = life_->handle()]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_DisconnectGateways(handle, &err);
    return ErrPtr(err);
  };
  // Whatever the engine said: no callback starts after the call returned,
  // so the channel can go. This happens before the Promise settles, so
  // connectGateways is accepted again from then on.
  std::weak_ptr<ClientLife> weak = life_;
  auto done = [weak](Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    if (auto life = weak.lock()) life->Disconnected();
    DefaultPWGWClientErrToJS(env, deferred, std::move(err));
  };
  auto worker = PromiseWorker<ErrPtr>::Create(info.Env(), std::move(work), std::move(done), nullptr,
                                              info.This().As<Napi::Object>());
  worker->plan = ConnectPlan{};
  return submit(ClientLife::Group::kGateways, std::move(worker), nullptr);
}

namespace {

// A lock or token applied in its turn, after the gateway calls before it.
class SettingCall : public QueuedCall {
 public:
  SettingCall(Napi::Env env, int handle, bool lock, std::string value)
      : env_(env), handle_(handle), lock_(lock), value_(std::move(value)) {}

  void Begin(std::unique_ptr<QueuedCall> self, UniqueFunction<void()> ended) override {
    GWClientErr_t* raw = nullptr;
    if (lock_) {
      GWClient_LockGateway(handle_, value_.data(), &raw);
    } else {
      GWClient_SetToken(handle_, value_.data(), &raw);
    }
    ErrPtr err(raw);
    if (err) {
      // Checked when the call was made against what the calls before it
      // leave behind, so this is not expected; it is still not dropped.
      try {
        Napi::HandleScope scope(env_);
        Napi::Object process = env_.Global().Get("process").As<Napi::Object>();
        process.Get("emitWarning")
            .As<Napi::Function>()
            .Call(process,
                  {Napi::String::New(env_, std::string(lock_ ? "lockGateway" : "setToken") +
                                               " failed: " + err->msg)});
      } catch (...) {
      }
    }
    self.reset();
    ended();
  }
  void Abandon() override {}

 private:
  Napi::Env env_;
  int handle_;
  bool lock_;
  std::string value_;
};

}  // namespace

bool GatewayClient::queueGatewaySetting(Napi::Env env, bool lock, const std::string& value) {
  // Nothing before it, or a gone client (the engine's own answer): at once.
  if (!life_->GatewayCallsWaiting() || life_->handle() == 0) return false;
  ConnectPlan plan = life_->Plan();
  // The same answers the engine gives once the calls before it have ended.
  if (!plan.connected) {
    throw Napi::Error(env, GatewayClientError::FromCodeMessage(env, 109, "gateway not connected"));
  }
  if (lock && std::find(plan.names.begin(), plan.names.end(), value) == plan.names.end()) {
    throw Napi::Error(env, GatewayClientError::FromCodeMessage(
                               env, 99, "gateway-selector: invalid gateway name " + value));
  }
  life_->Calls(ClientLife::Group::kGateways)
      .Push(std::make_unique<SettingCall>(env, life_->handle(), lock, value));
  return true;
}

Napi::Value GatewayClient::LockGateway(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!readOptionalString(info, name))
    throw Napi::TypeError::New(env, "locGateway string expected");
  if (queueGatewaySetting(env, true, name)) return env.Undefined();
  GWClientErr_t* err = nullptr;
  GWClient_LockGateway(life_->handle(), name.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

Napi::Value GatewayClient::SetToken(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string token;
  if (!readOptionalString(info, token)) throw Napi::TypeError::New(env, "setToken string expected");
  if (queueGatewaySetting(env, false, token)) return env.Undefined();
  GWClientErr_t* err = nullptr;
  GWClient_SetToken(life_->handle(), token.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

}  // namespace gwbind
