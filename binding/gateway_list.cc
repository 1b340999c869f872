#include "binding/gateway_list.h"

#include <utility>

#include "binding/gateway_client.h"
#include "binding/obj_parser.h"
#include "binding/reselect_channel.h"
#include "binding/status.h"

namespace gwbind {

bool ReadGatewayList(Napi::Array gateways, std::vector<GatewayEntry>& entries) {
  uint32_t n = gateways.Length();
  entries.clear();
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    GatewayEntry entry;
    ObjParser parser(gateways, i);
    parser.value("name", entry.name, "").value("address", entry.address);
    if (parser.failed()) return false;
    if (entry.name.empty()) entry.name = "gateway://" + entry.address;
    entries.push_back(std::move(entry));
  }
  return true;
}

std::vector<GWClient_GWConnOpts_t> GatewayConnOpts(std::vector<GatewayEntry>& entries) {
  std::vector<GWClient_GWConnOpts_t> opts;
  opts.reserve(entries.size());
  // The structs point into the strings of entries, so entries must be neither moved nor changed
  // while opts is in use: a short string may keep its characters inside the object, and moving it
  // would leave the pointer dangling.
  for (auto& e : entries) opts.push_back(GWClient_GWConnOpts_t{e.name.data(), e.address.data()});
  return opts;
}

Napi::Value GatewayClient::TestGateways(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array gateways;
  std::string caCert;
  int32_t pingTimeoutMs = 4000;
  ObjParser parser(info, 0);
  parser.value("gateways", gateways)
      .value("caCert", caCert, "")
      .value("pingTimeoutMs", pingTimeoutMs, 4000);
  if (parser.failed()) return env.Undefined();
  std::vector<GatewayEntry> entries;
  if (!ReadGatewayList(gateways, entries)) return env.Undefined();
  auto watch = AbortWatch::Read(env, info[0]);
  if (!watch) return env.Undefined();
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);

  auto work = [handle = life_->handle(), entries = std::move(entries), caCert = std::move(caCert),
               pingTimeoutMs]() mutable -> TestGatewaysResult {
    std::vector<GWClient_GWConnOpts_t> opts = GatewayConnOpts(entries);
    GWClient_TestOpts_t testOpts{caCert.data(), pingTimeoutMs, static_cast<int>(opts.size()),
                                 opts.empty() ? nullptr : opts.data()};
    GWClientErr_t* err = nullptr;
    TestResultPtr result(GWClient_TestGateways(handle, testOpts, &err));
    return TestGatewaysResult(std::move(result), ErrPtr(err));
  };
  return submit(ClientLife::Group::kFree,
                PromiseWorker<TestGatewaysResult>::Create(env, std::move(work), &SettleTestGateways,
                                                          std::make_shared<CallCancel>(),
                                                          info.This().As<Napi::Object>()),
                *watch);
}

Napi::Value GatewayClient::ConnectGateways(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array gateways;
  std::string caCert;
  int32_t pingTimeoutMs = 4000;
  int32_t reselectIntervalMs = 5000;
  int32_t pingThresholdMs = 20;
  Napi::Function onReselect;
  bool failover = false;
  ObjParser parser(info, 0);
  parser.value("gateways", gateways)
      .value("caCert", caCert, "")
      .value("pingTimeoutMs", pingTimeoutMs, 4000)
      .value("reselectIntervalMs", reselectIntervalMs, 5000)
      .value("pingThreasholdMs", pingThresholdMs, 20)
      .value("onReselect", onReselect)
      .value("failover", failover, false);
  if (parser.failed()) return env.Undefined();
  // The key keeps its historical spelling; the correct one is taken too, so
  // that it is not silently ignored, and both at once must agree.
  int32_t spelledRight = pingThresholdMs;
  bool hasMisspelled = !info[0].As<Napi::Object>().Get("pingThreasholdMs").IsUndefined();
  parser.value("pingThresholdMs", spelledRight, pingThresholdMs);
  if (parser.failed()) return env.Undefined();
  if (hasMisspelled && spelledRight != pingThresholdMs) {
    throw Napi::TypeError::New(env, "values 'pingThreasholdMs' and 'pingThresholdMs' differ");
  }
  pingThresholdMs = spelledRight;
  std::vector<GatewayEntry> entries;
  if (!ReadGatewayList(gateways, entries)) return env.Undefined();
  auto watch = AbortWatch::Read(env, info[0]);
  if (!watch) return env.Undefined();

  // After all options, so that an option error wins over this one. A
  // connection stays "in progress" until a disconnect called after it.
  if (life_->Plan().connected) throw Napi::TypeError::New(env, "another connect in progress");
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);

  auto channel = std::make_shared<ReselectChannel>(env, onReselect);
  life_->Connecting(channel);
  ConnectPlan plan{true, {}};
  for (const auto& e : entries) plan.names.push_back(e.name);
  std::vector<std::string> names = plan.names;

  // The work holds the channel: the engine's callback userData stays valid
  // through the call, and ClientLife holds it from then on.
  auto work = [handle = life_->handle(), entries = std::move(entries), caCert = std::move(caCert),
               pingTimeoutMs, reselectIntervalMs, pingThresholdMs, failover,
               channel]() mutable -> ErrPtr {
    std::vector<GWClient_GWConnOpts_t> opts = GatewayConnOpts(entries);
    GWConnectOptions_t connectOpts = GWCONNECT_OPTIONS_INIT;
    connectOpts.caCert = caCert.data();
    connectOpts.nGateways = static_cast<int>(opts.size());
    connectOpts.gateways = opts.empty() ? nullptr : opts.data();
    connectOpts.pingTimeoutMs = pingTimeoutMs;
    connectOpts.reselectIntervalMs = reselectIntervalMs;
    connectOpts.pingThresholdMs = pingThresholdMs;
    connectOpts.onStateChanged = &GatewayClient::OnGWReselectEvent;
    connectOpts.userData = channel.get();
    connectOpts.failover = failover ? 1 : 0;
    GWClientErr_t* err = nullptr;
    GWClient_Connect(handle, &connectOpts, &err);
    return ErrPtr(err);
  };
  std::weak_ptr<ClientLife> weak = life_;
  auto done = [weak, channel, names = std::move(names)](
                  Napi::Env e, Napi::Promise::Deferred deferred, ErrPtr&& err) mutable {
    if (auto life = weak.lock()) {
      // The engine does not call back for a failed connect.
      if (err) {
        life->Disconnected(channel);
      } else {
        life->Connected(channel, std::move(names));
      }
    }
    DefaultPWGWClientErrToJS(e, deferred, std::move(err));
  };
  std::unique_ptr<PromiseWorker<ErrPtr>> worker;
  try {
    worker = PromiseWorker<ErrPtr>::Create(env, std::move(work), std::move(done),
                                           std::make_shared<CallCancel>(),
                                           info.This().As<Napi::Object>());
  } catch (...) {
    life_->Disconnected(channel);
    throw;
  }
  worker->plan = std::move(plan);
  worker->OnAbandon([weak, channel] {
    if (auto life = weak.lock()) life->Disconnected(channel);
  });
  return submit(ClientLife::Group::kGateways, std::move(worker), *watch);
}

}  // namespace gwbind
