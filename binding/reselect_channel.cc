#include "binding/reselect_channel.h"

#include <utility>

#include "binding/callback_guard.h"
#include "binding/status.h"

namespace gwbind {

ReselectChannel::ReselectChannel(Napi::Env env, Napi::Function onReselect) {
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
          GatewayStatusesToJS(env, event->gatewaysStatus, event->nGatewaysStatus));
    onReselect.Call(env.Undefined(), {o});
  } catch (const Napi::Error& e) {
    // What the callback threw goes to the application as an uncaught
    // exception, as from any other callback; left pending it would only be
    // reported as a warning. A failure to raise it means the environment is
    // ending, and then nothing is left to tell.
    ReportUncaught(env, e);
  } catch (...) {
    // Never out of a Node-API callback.
  }
}

}  // namespace gwbind
