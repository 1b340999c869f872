/*
 * Converts engine error records into JavaScript values. The throwing and rejecting helpers both go
 * through GWClientErrToJS, which builds the instance with the constructor that Initialize stored
 * for the environment, so Initialize has to run before the first conversion.
 */
#include "binding/gateway_client_error.h"

#include "binding/env_state.h"

namespace gwbind {

void GatewayClientError::Initialize(Napi::Env env, Napi::Object exports) {
  Napi::Function ctor = DefineClass(env, "GatewayClientError", {});
  EnvState& state = RequireEnvState(env);
  state.gatewayClientErrorCtor = Napi::Persistent(ctor);
  exports.Set("GatewayClientError", ctor);
}

GatewayClientError::GatewayClientError(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<GatewayClientError>(info) {
  Napi::Object self = info.This().As<Napi::Object>();
  self.Set("code", info[0]);
  self.Set("message", info[1]);
}

Napi::Value GatewayClientError::FromCodeMessage(Napi::Env env, int code,
                                                const std::string& message) {
  EnvState& state = RequireEnvState(env);
  return state.gatewayClientErrorCtor.New(
      {Napi::Number::New(env, code), Napi::String::New(env, message)});
}

Napi::Value GWClientErrToJS(Napi::Env env, GWClientErr_t* err, bool release) {
  // Takes the record before anything below can throw, so a requested release happens on every
  // path, and only after msg and code are copied. With release false it holds null and the record
  // stays with the caller.
  ErrPtr owned(release ? err : nullptr);
  if (!err) return env.Undefined();
  std::string message(err->msg);
  int code = err->code;
  return GatewayClientError::FromCodeMessage(env, code, message);
}

void ThrowGWClientErrToJS(Napi::Env env, GWClientErr_t* err, bool release) {
  Napi::Value value = GWClientErrToJS(env, err, release);
  napi_status status = napi_throw(env, value);
  NAPI_THROW_IF_FAILED_VOID(env, status);
}

void DefaultPWGWClientErrToJS(Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr err) {
  if (!err) {
    deferred.Resolve(env.Undefined());
    return;
  }
  deferred.Reject(GWClientErrToJS(env, err.release(), true));
}

}  // namespace gwbind
