// The binding's one rule for exceptions: no C++ exception leaves a Node-API
// callback, and nothing throws while handling a throw that failed.
//
// node-addon-api runs with C++ exceptions and with
// NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS: a JavaScript exception that cannot
// be thrown because the environment is ending (a Worker's terminate(),
// process.exit) is dropped instead of raising a second Napi::Error inside the
// catch that handles the first. Its own wrappers (the constructor callback,
// ObjectWrap's methods) follow the same setting. Every entry point of ours
// (methods, getters, completions, thread-safe function callbacks, event
// listeners) runs its body through GuardedCall or catches everything itself;
// an environment that ends mid-call then simply gets no answer.
#pragma once

#include <napi.h>

#include <exception>

namespace gwbind {

// Runs `body` (returning a napi_value or a Napi::Value) and turns anything it
// throws into a pending JavaScript exception, or into nothing when the
// environment can no longer take one.
template <typename F>
napi_value GuardedCall(napi_env env, F&& body) noexcept {
  try {
    return body();
  } catch (const Napi::Error& e) {
    try {
      e.ThrowAsJavaScriptException();
    } catch (...) {
    }
  } catch (const std::exception& e) {
    (void)napi_throw_error(env, nullptr, e.what());
  } catch (...) {
    (void)napi_throw_error(env, nullptr, "unknown native exception");
  }
  return nullptr;
}

// A JavaScript function that does nothing. Made from a static callback: a
// function made from a C++ lambda carries data whose release Node-API 4
// attaches in a second step, and when that step fails in an ending
// environment node-addon-api frees the data while its finalizer still runs
// later, freeing it twice.
inline void DoNothing(const Napi::CallbackInfo&) {}
inline Napi::Function NoopFunction(Napi::Env env) { return Napi::Function::New<&DoNothing>(env); }

// Hands what a JavaScript callback threw to process.on('uncaughtException'),
// as Node does for its own callbacks; nothing when the environment is ending.
inline void ReportUncaught(napi_env env, const Napi::Error& e) noexcept {
  try {
    (void)napi_fatal_exception(env, e.Value());
  } catch (...) {
  }
}

}  // namespace gwbind
