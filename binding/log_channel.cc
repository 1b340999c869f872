#include "binding/log_channel.h"

#include "binding/callback_guard.h"
#include "binding/env_state.h"

namespace gwbind {

// Owned jointly by the engine's userData and the thread-safe function's
// finalizer; whichever lets go last frees it.
struct LogChannel::Shared {
  using Tsfn = Napi::TypedThreadSafeFunction<Shared, Line, &LogChannel::CallJs>;

  std::mutex mu;  // guards tsfn's use against its finalization
  Tsfn tsfn;
  bool finalized = false;  // guarded by mu
  std::atomic<uint64_t> dropped{0};
};

void* LogChannel::Open(Napi::Env env, Napi::Function onLog) {
  auto shared = std::make_shared<Shared>();
  auto forFinalizer = std::make_unique<std::shared_ptr<Shared>>(shared);
  shared->tsfn = Shared::Tsfn::New(
      env, onLog, "onLog", kQueueLimit, 1, shared.get(),
      [](Napi::Env, std::shared_ptr<Shared>* data, Shared*) {
        std::unique_ptr<std::shared_ptr<Shared>> owned(data);
        std::lock_guard<std::mutex> lock((*owned)->mu);
        (*owned)->finalized = true;
      },
      forFinalizer.get());
  forFinalizer.release();  // owned by the finalizer from here on
  // Logging alone never keeps the process alive.
  shared->tsfn.Unref(env);
  return std::make_unique<std::shared_ptr<Shared>>(std::move(shared)).release();
}

void LogChannel::OnLine(int level, const char* message, long long unixTimeMs, void* userData) {
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(userData);
  auto line = std::make_unique<Line>(Line{level, message ? message : "", unixTimeMs});
  std::lock_guard<std::mutex> lock(shared->mu);
  if (shared->finalized) return;
  if (shared->tsfn.NonBlockingCall(line.get()) == napi_ok) {
    line.release();  // owned by CallJs from here on
  } else {
    shared->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void LogChannel::OnRelease(void* userData) {
  std::unique_ptr<std::shared_ptr<Shared>> owned(static_cast<std::shared_ptr<Shared>*>(userData));
  std::lock_guard<std::mutex> lock((*owned)->mu);
  if (!(*owned)->finalized) (*owned)->tsfn.Release();
}

void LogChannel::CallJs(Napi::Env env, Napi::Function onLog, Shared* shared, Line* rawLine) {
  std::unique_ptr<Line> line(rawLine);
  // A null environment: the queue is being emptied at teardown.
  if (static_cast<napi_env>(env) == nullptr || !line || onLog.IsEmpty()) return;
  try {
    uint64_t dropped = shared->dropped.exchange(0, std::memory_order_relaxed);
    // Node-API 4 has no napi_create_date: the global Date makes it.
    Napi::Value time = env.Global().Get("Date").As<Napi::Function>().New(
        {Napi::Number::New(env, static_cast<double>(line->unixTimeMs))});
    onLog.Call(env.Undefined(),
               {Napi::Number::New(env, line->level), Napi::String::New(env, line->message), time,
                Napi::Number::New(env, static_cast<double>(dropped))});
  } catch (const Napi::Error& e) {
    // An exception of onLog is the application's: report it as uncaught,
    // unless the environment is already going away.
    if (GetEnvState(env) != nullptr) ReportUncaught(env, e);
  } catch (...) {
    // Never out of a Node-API callback; the line is lost.
  }
}

}  // namespace gwbind
