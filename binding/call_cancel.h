// CallCancel: the engine's cancel token of one call, and AbortWatch: the
// application's AbortSignal that fires it.
//
// A call cut short (by its signal, by a disconnect that overtakes it, or by
// the environment's teardown) has its engine work closed at once; the engine
// call then returns promptly and the call's completion settles it.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <optional>

#include "cmd/libgwclient/libgwclient.h"

namespace gwbind {

// Owns one GWClientCancel_t. Shared by the call's work (pool thread) and
// whatever may cancel it; the token is freed by the last owner, which is
// never before the work has returned, because the work holds one.
class CallCancel {
 public:
  CallCancel();
  ~CallCancel();
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;

  // Any thread, any number of times.
  void Cancel();
  bool Cancelled() const;

  // Makes this token the one of the engine calls the current thread makes
  // until the scope ends. Pool thread of the call.
  class Scope {
   public:
    explicit Scope(const std::shared_ptr<CallCancel>& cancel);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    GWClientCancel_t* previous_;
  };

 private:
  GWClientCancel_t* token_;
};

// The `signal` option of one call. JavaScript thread only; destroyed there
// (it holds JavaScript references).
class AbortWatch {
 public:
  // Reads `signal` from `options` (an object, or empty). Returns nullopt and
  // leaves a TypeError pending when it is present but not an AbortSignal;
  // an empty watch when it is absent.
  static std::optional<std::shared_ptr<AbortWatch>> Read(Napi::Env env, Napi::Value options);

  AbortWatch(Napi::Env env, Napi::Object signal);
  ~AbortWatch();
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;

  // Whether the signal has fired (or had fired before the call).
  bool Aborted() const;
  // A Promise already rejected with the signal's reason.
  Napi::Promise RejectedPromise(Napi::Env env) const;
  // Rejects `deferred` with the signal's reason.
  void Reject(Napi::Promise::Deferred& deferred) const;
  // Listens for the abort event; `onAbort` runs on the JavaScript thread,
  // once, unless Detach comes first.
  void Attach(std::function<void()> onAbort);
  // Stops listening (when the call settles). Idempotent.
  void Detach();

  // module.setAbortListener(fn): how every later watch of this environment
  // listens (see EnvState::abortListener). Throws a TypeError for a value
  // that is not a function.
  static Napi::Value SetListener(const Napi::CallbackInfo& info);

 private:
  Napi::Env env_;
  Napi::ObjectReference signal_;
  static void OnAbortEvent(const Napi::CallbackInfo& info);

  Napi::FunctionReference listener_;
  // What stops the listening, when the environment's abort listener made it.
  Napi::FunctionReference stop_;
  std::shared_ptr<std::function<void()>> onAbort_;
  // The listener's data: the callback, held weakly.
  std::unique_ptr<std::weak_ptr<std::function<void()>>> listenerData_;
};

}  // namespace gwbind
