#include "binding/call_cancel.h"

#include <new>
#include <utility>

#include "binding/env_state.h"

namespace gwbind {

CallCancel::CallCancel() : token_(GWClientCancel_New()) {}

CallCancel::~CallCancel() { GWClientCancel_Free(token_); }

void CallCancel::Cancel() { GWClientCancel_Cancel(token_); }

bool CallCancel::Cancelled() const { return GWClientCancel_IsCancelled(token_) != 0; }

CallCancel::Scope::Scope(const std::shared_ptr<CallCancel>& cancel)
    : previous_(GWClient_SetThreadCancel(cancel ? cancel->token_ : nullptr)) {}

CallCancel::Scope::~Scope() { GWClient_SetThreadCancel(previous_); }

std::optional<std::shared_ptr<AbortWatch>> AbortWatch::Read(Napi::Env env, Napi::Value options) {
  if (options.IsEmpty() || !options.IsObject()) return std::shared_ptr<AbortWatch>();
  Napi::Value signal = options.As<Napi::Object>().Get("signal");
  if (signal.IsUndefined()) return std::shared_ptr<AbortWatch>();
  Napi::Value ctor = env.Global().Get("AbortSignal");
  if (!signal.IsObject() || !ctor.IsFunction() ||
      !signal.As<Napi::Object>().InstanceOf(ctor.As<Napi::Function>())) {
    Napi::TypeError::New(env, "value 'signal' expect to be AbortSignal")
        .ThrowAsJavaScriptException();
    return std::nullopt;
  }
  return std::make_shared<AbortWatch>(env, signal.As<Napi::Object>());
}

AbortWatch::AbortWatch(Napi::Env env, Napi::Object signal)
    : env_(env), signal_(Napi::Persistent(signal)) {}

AbortWatch::~AbortWatch() {
  // Destroyed on the JavaScript thread; at teardown the signal may be gone
  // already, and then there is nothing left to detach from.
  try {
    Detach();
  } catch (...) {
  }
}

bool AbortWatch::Aborted() const { return signal_.Value().Get("aborted").ToBoolean().Value(); }

Napi::Promise AbortWatch::RejectedPromise(Napi::Env env) const {
  auto deferred = Napi::Promise::Deferred::New(env);
  Reject(deferred);
  return deferred.Promise();
}

void AbortWatch::Reject(Napi::Promise::Deferred& deferred) const {
  deferred.Reject(signal_.Value().Get("reason"));
}

void AbortWatch::Attach(std::function<void()> onAbort) {
  onAbort_ = std::make_shared<std::function<void()>>(std::move(onAbort));
  // The listener holds the callback weakly, so an event after Detach does
  // nothing. Its data is ours, not node-addon-api's (see NoopFunction).
  listenerData_ = std::make_unique<std::weak_ptr<std::function<void()>>>(onAbort_);
  Napi::Function listener =
      Napi::Function::New<&AbortWatch::OnAbortEvent>(env_, "onAbort", listenerData_.get());
  listener_ = Napi::Persistent(listener);
  Napi::Object signal = signal_.Value();
  if (EnvState* st = GetEnvState(env_); st && !st->abortListener.IsEmpty()) {
    Napi::Value stop = st->abortListener.Value().Call({signal, listener});
    if (stop.IsFunction()) {
      stop_ = Napi::Persistent(stop.As<Napi::Function>());
      return;
    }
  }
  Napi::Object opts = Napi::Object::New(env_);
  opts.Set("once", true);
  signal.Get("addEventListener")
      .As<Napi::Function>()
      .Call(signal, {Napi::String::New(env_, "abort"), listener, opts});
}

void AbortWatch::OnAbortEvent(const Napi::CallbackInfo& info) {
  auto* weak = static_cast<std::weak_ptr<std::function<void()>>*>(info.Data());
  if (weak == nullptr) return;
  if (auto fn = weak->lock()) {
    try {
      (*fn)();
    } catch (...) {
      // Cutting a call short must never throw into the signal's caller.
    }
  }
}

void AbortWatch::Detach() {
  onAbort_.reset();
  if (listener_.IsEmpty()) return;
  Napi::Object signal = signal_.Value();
  try {
    if (!stop_.IsEmpty()) {
      stop_.Value().Call({});
      stop_.Reset();
    } else {
      signal.Get("removeEventListener")
          .As<Napi::Function>()
          .Call(signal, {Napi::String::New(env_, "abort"), listener_.Value()});
    }
  } catch (...) {
    // Still listening: its data must outlive this watch. A few bytes, and
    // only when the environment is ending.
    (void)listenerData_.release();
    throw;
  }
  listener_.Reset();
  listenerData_.reset();
}

Napi::Value AbortWatch::SetListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    Napi::TypeError::New(env, "expected function").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  RequireEnvState(env).abortListener = Napi::Persistent(info[0].As<Napi::Function>());
  return env.Undefined();
}

}  // namespace gwbind
