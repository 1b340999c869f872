#include "binding/status.h"

#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"

namespace gwbind {
namespace {

// The JavaScript name of a GWFailureKind; null for none.
Napi::Value FailureKindToJS(Napi::Env env, int kind) {
  switch (kind) {
    case GWFAILURE_NONE:
      return env.Null();
    case GWFAILURE_REFUSED:
      return Napi::String::New(env, "refused");
    case GWFAILURE_UNREACHABLE:
      return Napi::String::New(env, "unreachable");
    case GWFAILURE_VERIFICATION:
      return Napi::String::New(env, "verification");
    case GWFAILURE_CANCELLED:
      return Napi::String::New(env, "cancelled");
    default:
      return Napi::String::New(env, "unclassified");
  }
}

}  // namespace

Napi::Array GatewayStatusesToJS(Napi::Env env, const GWStatus_t* statuses, int count) {
  Napi::Array array = Napi::Array::New(env, count > 0 ? static_cast<size_t>(count) : 0);
  for (int i = 0; i < count; ++i) {
    const GWStatus_t& s = statuses[i];
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", Napi::String::New(env, s.name));
    o.Set("address", Napi::String::New(env, s.address));
    o.Set("connectionStatus", Napi::String::New(env, s.pingMs < 0 ? "unavailable" : "ok"));
    o.Set("pingMs", Napi::Number::New(env, s.pingMs));
    array.Set(static_cast<uint32_t>(i), o);
    if (s.radiusInfo == nullptr) {
      o.Set("radiusInfo", env.Null());
    } else {
      Napi::Object r = Napi::Object::New(env);
      r.Set("labelUser", Napi::String::New(env, s.radiusInfo->labelUser));
      r.Set("labelPass", Napi::String::New(env, s.radiusInfo->labelPass));
      r.Set("realmPrefix", Napi::String::New(env, s.radiusInfo->realmPrefix));
      r.Set("realmSuffix", Napi::String::New(env, s.radiusInfo->realmSuffix));
      o.Set("radiusInfo", r);
    }
    // Added after the original fields, which keep their order.
    GWStatusExt_t ext = GWSTATUS_EXT_INIT;
    (void)GWStatus_GetExt(&s, &ext);  // a refusal leaves it as INIT: no reason, no kind
    o.Set("reason", ext.reason == nullptr ? env.Null() : Napi::String::New(env, ext.reason));
    o.Set("failureKind", FailureKindToJS(env, ext.failureKind));
  }
  return array;
}

Napi::Object ClientStatusToJS(Napi::Env env, const GWClientStatus_t& status) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("proxyRunning", Napi::Boolean::New(env, status.proxyRunning != 0));
  o.Set("directConn", Napi::Boolean::New(env, status.activeGateway == nullptr));
  if (status.activeGateway == nullptr) {
    o.Set("activeGatewayName", env.Null());
  } else {
    o.Set("activeGatewayName", Napi::String::New(env, status.activeGateway));
  }
  if (status.nGatewaysStatus < 0) {
    o.Set("gatewaysStatus", env.Null());
  } else {
    o.Set("gatewaysStatus",
          GatewayStatusesToJS(env, status.gatewaysStatus, status.nGatewaysStatus));
  }
  const char* proxyAddress = GWClientStatus_ProxyAddress(&status);
  o.Set("proxyAddress",
        proxyAddress == nullptr ? env.Null() : Napi::String::New(env, proxyAddress));
  return o;
}

Napi::Value GatewayClient::GetStatus(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GWClientErr_t* rawErr = nullptr;
  ClientStatusPtr status(GWClient_GetStatus(life_->handle(), &rawErr));
  ErrPtr err(rawErr);
  if (err) {
    status.reset();
    // release() passes the error record on, so `err` does not free it a second time.
    ThrowGWClientErrToJS(env, err.release(), true);
    return env.Undefined();
  }
  if (!status) {
    // The C interface gives a record or an error, never neither.
    Napi::Value e = GatewayClientError::FromCodeMessage(
        env, GWCLIENT_FAILED, "status expect to be non NULL (unreacheble)");
    // Throws the error value as it is. JavaScript sees the pending exception and ignores the
    // undefined returned below; the macro covers a failure of the throw itself.
    napi_status st = napi_throw(env, e);
    NAPI_THROW_IF_FAILED(env, st, env.Undefined());
    return env.Undefined();
  }
  return ClientStatusToJS(env, *status);
}

void SettleTestGateways(Napi::Env env, Napi::Promise::Deferred deferred,
                        TestGatewaysResult&& result) {
  auto& [testResult, err] = result;
  if (err) {
    testResult.reset();
    deferred.Reject(GWClientErrToJS(env, err.release(), true));
    return;
  }
  if (!testResult) {
    deferred.Reject(GatewayClientError::FromCodeMessage(
        env, GWCLIENT_FAILED, "test result expect to be non NULL (unreacheble)"));
    return;
  }
  deferred.Resolve(
      GatewayStatusesToJS(env, testResult->gatewaysStatus, testResult->nGatewaysStatus));
}

}  // namespace gwbind
