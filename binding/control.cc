// Proxy and control methods of GatewayClient: startProxy, stopProxy,
// disconnectGateways, lockGateway, unlockGateway, setToken.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"
#include "binding/obj_parser.h"
#include "cmd/libgwclient/c_codes.h"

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

// A list of patterns of `options`: absent is empty. False, with a TypeError
// pending, for another type.
bool readPatterns(Napi::Env env, Napi::Value options, const char* name,
                  std::vector<std::string>* out) {
  out->clear();
  if (options.IsEmpty() || !options.IsObject()) return true;
  Napi::Value v = options.As<Napi::Object>().Get(name);
  if (v.IsUndefined()) return true;
  if (!v.IsArray()) {
    Napi::TypeError::New(env, std::string("value '") + name + "' expect to be array")
        .ThrowAsJavaScriptException();
    return false;
  }
  Napi::Array a = v.As<Napi::Array>();
  for (uint32_t i = 0; i < a.Length(); ++i) {
    Napi::Value item = a.Get(i);
    if (!item.IsString()) {
      Napi::TypeError::New(env, std::string("value '") + name + "' expect to be array of strings")
          .ThrowAsJavaScriptException();
      return false;
    }
    out->push_back(item.As<Napi::String>().Utf8Value());
  }
  return true;
}

// Owns the lists of a GWClient_ProxyRules_t.
struct RuleLists {
  std::vector<std::string> bypass, block;
  std::vector<const char*> bypassC, blockC;

  GWClient_ProxyRules_t C() {
    bypassC.clear();
    blockC.clear();
    for (const auto& p : bypass) bypassC.push_back(p.c_str());
    for (const auto& p : block) blockC.push_back(p.c_str());
    return GWClient_ProxyRules_t{bypassC.data(), static_cast<int>(bypassC.size()), blockC.data(),
                                 static_cast<int>(blockC.size())};
  }
};

// Reads `bypass` and `block` of `options` and checks their patterns. False,
// with a TypeError pending ("value 'bypass' has a bad pattern 'P'"), when
// they do not hold.
bool readRules(Napi::Env env, Napi::Value options, RuleLists* out) {
  if (!readPatterns(env, options, "bypass", &out->bypass) ||
      !readPatterns(env, options, "block", &out->block)) {
    return false;
  }
  GWClientErr_t* raw = nullptr;
  GWClient_CheckProxyRules(out->C(), &raw);
  ErrPtr err(raw);
  if (err) {
    Napi::TypeError::New(env, err->msg).ThrowAsJavaScriptException();
    return false;
  }
  return true;
}

// A setting applied in its turn, after the calls of its group before it.
class SettingCall : public QueuedCall {
 public:
  SettingCall(Napi::Env env, std::string what, std::function<ErrPtr()> apply)
      : env_(env), what_(std::move(what)), apply_(std::move(apply)) {}

  void Begin(std::unique_ptr<QueuedCall> self, UniqueFunction<void()> ended) override {
    ErrPtr err = apply_();
    if (err) {
      // Checked when the call was made against what the calls before it
      // leave behind, so this is not expected; it is still not dropped.
      try {
        Napi::HandleScope scope(env_);
        Napi::Object process = env_.Global().Get("process").As<Napi::Object>();
        process.Get("emitWarning")
            .As<Napi::Function>()
            .Call(process, {Napi::String::New(env_, what_ + " failed: " + err->msg)});
      } catch (...) {
      }
    }
    self.reset();
    ended();
  }
  void Abandon() override {}

 private:
  Napi::Env env_;
  std::string what_;
  std::function<ErrPtr()> apply_;
};

}  // namespace

Napi::Value GatewayClient::SetProxyRules(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) throw Napi::TypeError::New(env, "expected object");
  auto lists = std::make_shared<RuleLists>();
  if (!readRules(env, info[0], lists.get())) return env.Undefined();
  auto apply = [handle = life_->handle(), lists]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_SetProxyRules(handle, lists->C(), &err);
    return ErrPtr(err);
  };
  CallQueue& proxyCalls = life_->Calls(ClientLife::Group::kProxy);
  // After a start or stop still under way, in its turn.
  if (!proxyCalls.Empty() && life_->handle() != 0) {
    proxyCalls.Push(std::make_unique<SettingCall>(env, "setProxyRules", std::move(apply)));
    return env.Undefined();
  }
  if (ErrPtr err = apply()) ThrowGWClientErrToJS(env, err.release(), true);
  return env.Undefined();
}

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
  bool ipv6 = false;
  bool earlyReply = false;
  bool hasUser = parser.getValue("username", username);
  bool hasPass = !parser.failed() && parser.getValue("password", password);
  int32_t spareTunnels = 0;
  parser.value("http", http, false)
      .value("allowDirect", allowDirect, true)
      .value("spareTunnels", spareTunnels, 0)
      .value("ipv6", ipv6, false)
      .value("earlyReply", earlyReply, false);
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
  RuleLists rules;
  if (!readRules(env, info[0], &rules)) return env.Undefined();
  auto watch = AbortWatch::Read(env, info[0]);
  if (!watch) return env.Undefined();
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);

  // Without any new option the old entry point runs, exactly as before.
  bool plain = !hasUser && !http && allowDirect;
  auto work = [handle = life_->handle(), localHost = std::move(localHost),
               localPort = std::move(localPort), username = std::move(username),
               password = std::move(password), http, allowDirect, spareTunnels, ipv6, earlyReply,
               plain, rules = std::move(rules)]() mutable -> ErrPtr {
    GWClientErr_t* err = nullptr;
    // Each start says how many spares its tunnels keep, which lists its
    // connections follow and whether it may listen on IPv6; none unless asked.
    if (GWClient_SetSpareTunnels(handle, spareTunnels, &err) != 0) return ErrPtr(err);
    if (GWClient_SetProxyIPv6(handle, ipv6 ? 1 : 0, &err) != 0) return ErrPtr(err);
    if (GWClient_SetProxyEarlyReply(handle, earlyReply ? 1 : 0, &err) != 0) return ErrPtr(err);
    if (GWClient_SetProxyRules(handle, rules.C(), &err) != 0) return ErrPtr(err);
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

bool GatewayClient::queueGatewaySetting(Napi::Env env, GatewaySetting what,
                                        const std::string& value) {
  // Nothing before it, or a gone client (the engine's own answer): at once.
  if (!life_->GatewayCallsWaiting() || life_->handle() == 0) return false;
  ConnectPlan plan = life_->Plan();
  // The same answers the engine gives once the calls before it have ended.
  if (!plan.connected) {
    throw Napi::Error(env, GatewayClientError::FromCodeMessage(
                               env, GWCLIENT_GATEWAY_NOT_CONNECTED,
                               gw::capi::CodeText(GWCLIENT_GATEWAY_NOT_CONNECTED)));
  }
  if (what == GatewaySetting::kLock &&
      std::find(plan.names.begin(), plan.names.end(), value) == plan.names.end()) {
    throw Napi::Error(env,
                      GatewayClientError::FromCodeMessage(
                          env, GWCLIENT_FAILED, "gateway-selector: invalid gateway name " + value));
  }
  auto apply = [handle = life_->handle(), what, value = std::string(value)]() mutable -> ErrPtr {
    GWClientErr_t* err = nullptr;
    switch (what) {
      case GatewaySetting::kLock:
        GWClient_LockGateway(handle, value.data(), &err);
        break;
      case GatewaySetting::kUnlock:
        GWClient_UnlockGateway(handle, &err);
        break;
      case GatewaySetting::kToken:
        GWClient_SetToken(handle, value.data(), &err);
        break;
    }
    return ErrPtr(err);
  };
  const char* name = what == GatewaySetting::kLock     ? "lockGateway"
                     : what == GatewaySetting::kUnlock ? "unlockGateway"
                                                       : "setToken";
  life_->Calls(ClientLife::Group::kGateways)
      .Push(std::make_unique<SettingCall>(env, name, std::move(apply)));
  return true;
}

Napi::Value GatewayClient::LockGateway(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!readOptionalString(info, name))
    throw Napi::TypeError::New(env, "locGateway string expected");
  if (queueGatewaySetting(env, GatewaySetting::kLock, name)) return env.Undefined();
  GWClientErr_t* err = nullptr;
  GWClient_LockGateway(life_->handle(), name.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

Napi::Value GatewayClient::UnlockGateway(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (queueGatewaySetting(env, GatewaySetting::kUnlock, std::string())) return env.Undefined();
  GWClientErr_t* err = nullptr;
  GWClient_UnlockGateway(life_->handle(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

Napi::Value GatewayClient::SetToken(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string token;
  if (!readOptionalString(info, token)) throw Napi::TypeError::New(env, "setToken string expected");
  if (queueGatewaySetting(env, GatewaySetting::kToken, token)) return env.Undefined();
  GWClientErr_t* err = nullptr;
  GWClient_SetToken(life_->handle(), token.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

}  // namespace gwbind
