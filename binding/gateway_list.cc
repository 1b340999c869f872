#include "binding/gateway_list.h"

#include <utility>

#include "binding/gateway_client.h"
#include "binding/obj_parser.h"
#include "binding/promise_worker.h"
#include "binding/status.h"

namespace gwbind {

// ---- reselect channel ---------------------------------------------------------

bool ReselectChannel::IsOpen() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  return reselectTsfn.has_value();
}

void ReselectChannel::Open(Napi::Env env, Napi::Function onReselect) {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  if (tornDown_) throw Napi::Error::New(env, "environment is shutting down");
  // Unbounded queue: the engine's thread never waits for JavaScript. Never
  // unreferenced: an open channel keeps the event loop alive.
  reselectTsfn = Tsfn::New(env, onReselect, "onEventCallback", 0, 1);
}

void ReselectChannel::Release() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  if (!reselectTsfn) return;
  reselectTsfn->Release();
  reselectTsfn.reset();
}

void ReselectChannel::HoldForEngine() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  engineHold_ = shared_from_this();
}

void ReselectChannel::DropEngineHold() {
  std::shared_ptr<ReselectChannel> hold;  // dropped outside the lock
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  hold = std::move(engineHold_);
}

void ReselectChannel::Deliver(EventPtr event) {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  if (!reselectTsfn) return;  // no channel: `event` releases the record
  napi_status status = reselectTsfn->NonBlockingCall(event.get());
  if (status == napi_ok) {
    event.release();  // owned by the queued call until CallOnReselect
    return;
  }
  // Refused. napi_closing is final: the environment is going away and the
  // function may be deleted at any moment, so it is never touched again.
  if (status == napi_closing) reselectTsfn.reset();
}

void ReselectChannel::CloseForTeardown() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  tornDown_ = true;
  if (!reselectTsfn) return;
  reselectTsfn->Release();
  reselectTsfn.reset();
}

bool ReselectChannel::TornDown() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  return tornDown_;
}

bool ReselectChannel::HoldForEngineUnlessTornDown() {
  std::lock_guard<std::mutex> lock(reselectTsfnLock);
  if (tornDown_) return false;
  engineHold_ = shared_from_this();
  return true;
}

void ReselectChannel::CallOnReselect(Napi::Env env, Napi::Function onReselect,
                                     std::nullptr_t* /*context*/,
                                     GWEventGWSelectorStateChanged_t* rawEvent) {
  EventPtr event(rawEvent);  // released also when onReselect throws
  // A null environment: the queue is being emptied at teardown.
  if (static_cast<napi_env>(env) == nullptr || !event) return;
  try {
    Napi::Object o = Napi::Object::New(env);
    o.Set("from", Napi::String::New(env, event->from));
    o.Set("to", Napi::String::New(env, event->to));
    o.Set("gatewaysStatus",
          GatewayStatusesToJS(env, event->gatewaysStatus, event->nGatewaysStatus, [&](int i) {
            return GWEventGWSelectorStateChanged_Reason(event.get(), i);
          }));
    onReselect.Call(env.Undefined(), {o});
  } catch (const Napi::Error& e) {
    // What the callback threw goes to the application as an uncaught
    // exception, as from any other callback; left pending it would only be
    // reported as a warning. A failure to raise it means the environment is
    // ending, and then nothing is left to tell.
    (void)napi_fatal_exception(env, e.Value());
  } catch (...) {
    // Never out of a Node-API callback.
  }
}

void GatewayClient::OnGWReselectEvent(int /*handle*/, GWEventGWSelectorStateChanged_t* event,
                                      void* userData) {
  EventPtr owned(event);
  if (userData == nullptr) return;
  static_cast<ReselectChannel*>(userData)->Deliver(std::move(owned));
}

// ---- gateway lists --------------------------------------------------------------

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

  auto work = [handle = handle, entries = std::move(entries), caCert = std::move(caCert),
               pingTimeoutMs]() mutable -> TestGatewaysResult {
    std::vector<GWClient_GWConnOpts_t> opts = GatewayConnOpts(entries);
    GWClient_TestOpts_t testOpts{caCert.data(), pingTimeoutMs, static_cast<int>(opts.size()),
                                 opts.empty() ? nullptr : opts.data()};
    GWClientErr_t* err = nullptr;
    TestResultPtr result(GWClient_TestGateways(handle, testOpts, &err));
    return TestGatewaysResult(std::move(result), ErrPtr(err));
  };
  return PromiseWorker<TestGatewaysResult>::Start(env, std::move(work), &PWTupTestGatewaysToJS,
                                                  info.This().As<Napi::Object>());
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
  std::vector<GatewayEntry> entries;
  if (!ReadGatewayList(gateways, entries)) return env.Undefined();

  // After all options, so that an option error wins over this one.
  if (channel_->IsOpen()) throw Napi::TypeError::New(env, "another connect in progress");

  channel_->Open(env, onReselect);
  if (keepAlive_.IsEmpty()) keepAlive_ = Napi::Persistent(info.This().As<Napi::Object>());

  auto work = [handle = handle, entries = std::move(entries), caCert = std::move(caCert),
               pingTimeoutMs, reselectIntervalMs, pingThresholdMs, failover,
               channel = channel_]() mutable -> ErrPtr {
    std::vector<GWClient_GWConnOpts_t> opts = GatewayConnOpts(entries);
    GWClient_ConnectOpts_t connectOpts{caCert.data(),
                                       static_cast<int>(opts.size()),
                                       opts.empty() ? nullptr : opts.data(),
                                       pingTimeoutMs,
                                       reselectIntervalMs,
                                       pingThresholdMs,
                                       channel.get(),
                                       &GatewayClient::OnGWReselectEvent};
    GWClientErr_t* rawErr = nullptr;
    GWClient_ConnectGatewaysOpts(handle, connectOpts, GWClient_ConnectMoreOpts_t{failover ? 1 : 0},
                                 &rawErr);
    ErrPtr err(rawErr);
    if (err) {
      // The engine will not call back for a failed connect.
      channel->Release();
    } else if (!channel->HoldForEngineUnlessTornDown()) {
      // The environment ended while connecting: nothing may run on for it.
      GWClientErr_t* ignored = nullptr;
      GWClient_DisconnectGateways(handle, &ignored);
      ErrPtr drop(ignored);
    }
    return err;
  };
  // The completion needs this object; `self` keeps it alive until then.
  auto done = [self = Napi::Persistent(info.This().As<Napi::Object>()), client = this](
                  Napi::Env e, Napi::Promise::Deferred deferred, ErrPtr&& err) {
    if (err) client->releaseKeepAliveIfClosed();
    DefaultPWGWClientErrToJS(e, deferred, std::move(err));
  };
  try {
    return PromiseWorker<ErrPtr>::Start(env, std::move(work), std::move(done),
                                        info.This().As<Napi::Object>());
  } catch (...) {
    channel_->Release();
    releaseKeepAliveIfClosed();
    throw;
  }
}

}  // namespace gwbind
