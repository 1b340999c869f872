// Proxy and control methods of GatewayClient: startProxy, stopProxy,
// disconnectGateways, lockGateway, setToken.
#include <string>
#include <utility>

#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"
#include "binding/gateway_list.h"
#include "binding/obj_parser.h"
#include "binding/promise_worker.h"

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

  // Without any new option the old entry point runs, exactly as before.
  bool plain = !hasUser && !http && allowDirect;
  auto work = [handle = handle, localHost = std::move(localHost), localPort = std::move(localPort),
               username = std::move(username), password = std::move(password), http, allowDirect,
               spareTunnels, plain, channel = channel_]() mutable -> ErrPtr {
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
    if (!err && channel->TornDown()) {
      // The environment ended while starting: its cleanup may have run
      // before this start, so the start is undone here.
      GWClient_StopProxy(handle, &err);
    }
    return ErrPtr(err);
  };
  // `this` outlives the job: the job's async resource is this object.
  auto done = [client = this](Napi::Env jsEnv, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    if (!err) client->holdForProxy(jsEnv);
    DefaultPWGWClientErrToJS(jsEnv, deferred, std::move(err));
  };
  return PromiseWorker<ErrPtr>::Start(env, std::move(work), std::move(done),
                                      info.This().As<Napi::Object>());
}

Napi::Value GatewayClient::StopProxy(const Napi::CallbackInfo& info) {
  auto work = [handle = handle]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_StopProxy(handle, &err);
    return ErrPtr(err);
  };
  // Whatever the engine said, no proxy runs after a stop.
  auto done = [client = this](Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    client->releaseProxyHold();
    DefaultPWGWClientErrToJS(env, deferred, std::move(err));
  };
  return PromiseWorker<ErrPtr>::Start(info.Env(), std::move(work), std::move(done),
                                      info.This().As<Napi::Object>());
}

Napi::Value GatewayClient::DisconnectGateways(const Napi::CallbackInfo& info) {
  auto work = [handle = handle, channel = channel_]() -> ErrPtr {
    GWClientErr_t* err = nullptr;
    GWClient_DisconnectGateways(handle, &err);
    // Whatever the engine said: no callback starts after the call returned,
    // so the channel and the engine's hold on it can go. This happens before
    // the Promise settles, so connectGateways is accepted again from then on.
    channel->Release();
    channel->DropEngineHold();
    return ErrPtr(err);
  };
  auto done = [self = Napi::Persistent(info.This().As<Napi::Object>()), client = this](
                  Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    client->releaseKeepAliveIfClosed();
    DefaultPWGWClientErrToJS(env, deferred, std::move(err));
  };
  return PromiseWorker<ErrPtr>::Start(info.Env(), std::move(work), std::move(done),
                                      info.This().As<Napi::Object>());
}

Napi::Value GatewayClient::LockGateway(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string name;
  if (!readOptionalString(info, name))
    throw Napi::TypeError::New(env, "locGateway string expected");
  GWClientErr_t* err = nullptr;
  GWClient_LockGateway(handle, name.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

Napi::Value GatewayClient::SetToken(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string token;
  if (!readOptionalString(info, token)) throw Napi::TypeError::New(env, "setToken string expected");
  GWClientErr_t* err = nullptr;
  GWClient_SetToken(handle, token.data(), &err);
  if (err) ThrowGWClientErrToJS(env, err, true);
  return env.Undefined();
}

}  // namespace gwbind
