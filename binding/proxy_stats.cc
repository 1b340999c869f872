// The proxy's counts and live connections, read from the engine at once on
// the JS thread, as getStatus is: they are small and take no network wait.
#include <cmath>
#include <memory>

#include "binding/c_records.h"
#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"

namespace gwbind {
namespace {

using ProxyStatsPtr = std::unique_ptr<GWProxyStats_t, CRecordRelease<&GWProxyStats_Free>>;
using ProxyConnListPtr = std::unique_ptr<GWProxyConnList_t, CRecordRelease<&GWProxyConnList_Free>>;

// Counts stay exact in a JS number up to 2^53 bytes (8 PiB).
Napi::Number Count(Napi::Env env, unsigned long long n) {
  // Past that limit the cast rounds instead of failing: 2^53 + 1 arrives in JavaScript as 2^53.
  return Napi::Number::New(env, static_cast<double>(n));
}

// Copies every value out of the record, so the caller may free `s` as soon as this returns.
Napi::Object StatsToJS(Napi::Env env, const GWProxyStats_t& s) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("active", Count(env, s.active));
  o.Set("total", Count(env, s.total));
  o.Set("refused", Count(env, s.refused));
  o.Set("bytesUp", Count(env, s.bytesUp));
  o.Set("bytesDown", Count(env, s.bytesDown));
  Napi::Object direct = Napi::Object::New(env);
  direct.Set("connections", Count(env, s.directConnections));
  direct.Set("bytesUp", Count(env, s.directBytesUp));
  direct.Set("bytesDown", Count(env, s.directBytesDown));
  o.Set("direct", direct);
  Napi::Object gateways = Napi::Object::New(env);
  // With nGateways at 0 the loop does not run and `gateways` is an empty object, never null.
  for (int i = 0; i < s.nGateways; ++i) {
    const GWProxyGatewayStats_t& g = s.gateways[i];
    Napi::Object one = Napi::Object::New(env);
    one.Set("tunnels", Count(env, g.tunnels));
    one.Set("failed", Count(env, g.failed));
    one.Set("bytesUp", Count(env, g.bytesUp));
    one.Set("bytesDown", Count(env, g.bytesDown));
    // The name is the property key, so names have to be unique within a record: a repeated one
    // would replace the earlier entry.
    gateways.Set(g.name, one);
  }
  o.Set("gateways", gateways);
  return o;
}

// `date` is the global Date constructor: napi_create_date needs a later
// Node-API version than the one this addon is built for.
Napi::Object ConnToJS(Napi::Env env, const GWProxyConn_t& c, const Napi::Function& date) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("id", Count(env, c.id));
  o.Set("client", Napi::String::New(env, c.client));
  o.Set("frontEnd", Napi::String::New(env, c.frontEnd));
  o.Set("destination", Napi::String::New(env, c.destination));
  o.Set("route", Napi::String::New(env, c.route));
  // `gateway` is the one string tested for null; the others are passed on as they are. The
  // Napi::Value cast gives both branches one type.
  o.Set("gateway", c.gateway ? Napi::Value(Napi::String::New(env, c.gateway)) : env.Null());
  // Date takes milliseconds since the Unix epoch, so the value needs no scaling.
  o.Set("startedAt", date.New({Napi::Number::New(env, static_cast<double>(c.startedAtMs))}));
  o.Set("bytesUp", Count(env, c.bytesUp));
  o.Set("bytesDown", Count(env, c.bytesDown));
  return o;
}

}  // namespace

Napi::Value GatewayClient::GetProxyStats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GWClientErr_t* rawErr = nullptr;
  ProxyStatsPtr stats(GWClient_GetProxyStats(life_->handle(), &rawErr));
  if (rawErr) {
    stats.reset();
    ThrowGWClientErrToJS(env, rawErr, true);
    return env.Undefined();
  }
  // Neither error nor record gives null, which a caller can tell from a proxy whose counts are all
  // zero.
  if (!stats) return env.Null();
  return StatsToJS(env, *stats);
}

Napi::Value GatewayClient::GetConnections(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GWClientErr_t* rawErr = nullptr;
  ProxyConnListPtr list(GWClient_GetProxyConnections(life_->handle(), &rawErr));
  if (rawErr) {
    list.reset();
    ThrowGWClientErrToJS(env, rawErr, true);
    return env.Undefined();
  }
  // A missing list and an empty one look the same to JavaScript: both give an empty array, unlike
  // the null of GetProxyStats.
  int n = list ? list->nConns : 0;
  Napi::Array out = Napi::Array::New(env, static_cast<size_t>(n));
  if (n == 0) return out;
  // Looked up once for the whole list, and not at all when there is nothing to convert.
  Napi::Function date = env.Global().Get("Date").As<Napi::Function>();
  for (int i = 0; i < n; ++i) {
    out.Set(static_cast<uint32_t>(i), ConnToJS(env, list->conns[i], date));
  }
  return out;
}

Napi::Value GatewayClient::CloseConnection(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Value arg = info[0];
  // -1 stands for any argument that is not a number, so that it fails the check below with the
  // same TypeError.
  double id = arg.IsNumber() ? arg.As<Napi::Number>().DoubleValue() : -1;
  // `!(id >= 0)` also catches NaN, for which every ordered comparison is false. The floor test
  // refuses 1.5, and the upper bound, 2^53 - 1, refuses Infinity and values where neighbouring ids
  // share one double. What passes, 0 included, converts exactly to unsigned long long.
  if (!(id >= 0) || id != std::floor(id) || id > 9007199254740991.0) {
    throw Napi::TypeError::New(env, "value 'id' expect to be a connection id");
  }
  GWClientErr_t* rawErr = nullptr;
  int existed =
      GWClient_CloseProxyConnection(life_->handle(), static_cast<unsigned long long>(id), &rawErr);
  if (rawErr) {
    ThrowGWClientErrToJS(env, rawErr, true);
    return env.Undefined();
  }
  // An id that matches no connection is not an error: any result but 1 gives false.
  return Napi::Boolean::New(env, existed == 1);
}

}  // namespace gwbind
