// Module entry: registers the three classes on the exports object, and the
// hook through which index.js says how calls listen on an AbortSignal.
#include <napi.h>

#include "binding/call_cancel.h"
#include "binding/env_state.h"
#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"
#include "binding/module_pin.h"
#include "binding/radius_login_state.h"

namespace {

Napi::Object InitAll(Napi::Env env, Napi::Object exports) {
  gwbind::PinModule();
  gwbind::InitEnvState(env);
  gwbind::GatewayClient::Init(env, exports);
  gwbind::GatewayClientError::Initialize(env, exports);
  gwbind::RadiusLoginState::Initialize(env, exports);
  exports.Set("setAbortListener",
              Napi::Function::New<&gwbind::AbortWatch::SetListener>(env, "setAbortListener"));
  return exports;
}

}  // namespace

NODE_API_MODULE(jsbind, InitAll)
