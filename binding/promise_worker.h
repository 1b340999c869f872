// PromiseWorker<T>: runs one C interface call on the Node.js worker pool and
// settles a Promise with its result back on the JavaScript thread.
//
// The work function runs on a pool thread and holds only plain copies (no
// JavaScript value); it runs under the call's cancel token, so the engine
// cuts it short when the token fires. The converter runs on the JavaScript
// thread, receives the result by rvalue and owns its records from then on; T
// is built of owning pointers, so a result that is never converted (an
// aborted call, environment teardown) still releases them. Both callables are
// destroyed on the JavaScript thread when the worker deletes itself after
// completion, so a converter may hold JavaScript references.
//
// A call whose signal fired is rejected with the signal's reason when the
// engine reports it cut short (code 121); a call the engine had already
// finished when the abort reached it settles with its own result, so that
// nothing it did is left behind unreported.
//
// The environment may end while the job runs (a Worker's terminate(),
// process.exit). The completion then settles nothing: once the environment
// cannot run JavaScript, or when the job was taken back before it started,
// it is dropped silently, and no exception leaves it in any case. The first
// such completion ends the environment's other calls too (EndCalls).
#pragma once

#include <napi.h>

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "binding/c_records.h"
#include "binding/call_cancel.h"
#include "binding/call_queue.h"
#include "binding/callback_guard.h"
#include "binding/env_state.h"
#include "binding/gateway_client_error.h"
#include "binding/unique_function.h"

namespace gwbind {

// The error record inside a result.
inline const GWClientErr_t* ErrorOf(const ErrPtr& err) { return err.get(); }
template <typename... Ts>
const GWClientErr_t* ErrorOf(const std::tuple<Ts...>& result) {
  return std::get<ErrPtr>(result).get();
}

template <typename T>
class PromiseWorker : public Napi::AsyncWorker, public QueuedCall {
 public:
  using Work = UniqueFunction<T()>;
  using Converter = UniqueFunction<void(Napi::Env, Napi::Promise::Deferred, T&&)>;

  // A worker not yet queued: hand it to a CallQueue, or Begin it directly.
  // A non-empty `owner` (the object whose method started the job) is the
  // job's async resource. `cancel` may be null. JavaScript thread.
  static std::unique_ptr<PromiseWorker> Create(Napi::Env env, Work work, Converter converter,
                                               std::shared_ptr<CallCancel> cancel,
                                               Napi::Object owner = Napi::Object()) {
    auto worker = std::make_unique<PromiseWorker>(env, std::move(work), std::move(converter),
                                                  owner.IsEmpty() ? Napi::Object::New(env) : owner);
    worker->cancel = std::move(cancel);
    return worker;
  }

  PromiseWorker(Napi::Env env, Work work, Converter converter, Napi::Object resource)
      : Napi::AsyncWorker(env, "PromiseWorker", resource),
        deferred_(Napi::Promise::Deferred::New(env)),
        work_(std::move(work)),
        converter_(std::move(converter)) {}

  Napi::Promise Promise() const { return deferred_.Promise(); }

  // The call's signal; its listener is removed when the call settles.
  void WatchAbort(std::shared_ptr<AbortWatch> watch) { abort_ = std::move(watch); }

  void Begin(std::unique_ptr<QueuedCall> self, UniqueFunction<void()> ended) override {
    ended_ = std::move(ended);
    try {
      Queue();
    } catch (const Napi::Error& e) {
      // Not queued: settle here, and the queue goes on.
      std::unique_ptr<QueuedCall> owned = std::move(self);
      try {
        deferred_.Reject(e.Value());
      } catch (...) {
      }
      if (ended_) ended_();
      return;
    }
    (void)self.release();  // owned by the queued work from here on
    PoolCallStarted(Env());
  }

  // Runs when the call is taken out of its queue before it began (its
  // signal aborted): undoes what the method did before queueing it.
  void OnAbandon(UniqueFunction<void()> undo) { abandoned_ = std::move(undo); }

  void Abandon() override {
    try {
      if (abandoned_) abandoned_();
    } catch (...) {
    }
    try {
      if (abort_) abort_->Reject(deferred_);
      if (abort_) abort_->Detach();
    } catch (...) {
    }
  }

 protected:
  void Execute() override {
    try {
      CallCancel::Scope scope(cancel);
      result_ = work_();
    } catch (const std::exception& e) {
      failure_ = e.what();
      failed_ = true;
    } catch (...) {
      failure_ = "unknown native exception";
      failed_ = true;
    }
  }

  void Unqueue() override {
    // Fails harmlessly for work that has started or finished.
    (void)napi_cancel_async_work(Env(), static_cast<napi_async_work>(*this));
  }

  void OnWorkComplete(Napi::Env env, napi_status status) override {
    PoolCallEnded(env);
    EnvState* state = status == napi_cancelled ? nullptr : GetEnvState(env);
    // A terminated Worker still runs the completions of its pool work, and
    // waits for all of it, before its cleanup hook: the first to find that
    // JavaScript cannot run ends every call at once.
    if (state && !state->ending && !CanRunJs(env)) EndCalls(env);
    if (state && !state->ending) {
      settle(env);
      // The next call of the queue may begin; not at teardown, when the
      // queue is gone or dropped what waited.
      if (ended_) {
        try {
          ended_();
        } catch (...) {
        }
      }
    }
    // As the base class does: the worker owns itself until now.
    Destroy();
  }

 private:
  void settle(Napi::Env env) {
    try {
      Napi::HandleScope scope(env);
      const GWClientErr_t* err = failed_ ? nullptr : ErrorOf(result_);
      if (abort_ && err != nullptr && err->code == GWCLIENT_CALL_CANCELLED && abort_->Aborted()) {
        // Cut short by its signal. The converter still runs, on a Promise of
        // its own that nobody sees, so that what it undoes or releases (a
        // channel, records) goes exactly as on any other failure.
        auto shadow = Napi::Promise::Deferred::New(env);
        converter_(env, shadow, std::move(result_));
        markHandled(env, shadow.Promise());
        abort_->Reject(deferred_);
      } else if (failed_) {
        // A native exception escaped the work function (left alone, the
        // Promise would stay pending: this worker has no JavaScript callback).
        deferred_.Reject(GatewayClientError::FromCodeMessage(env, GWCLIENT_FAILED, failure_));
      } else {
        converter_(env, deferred_, std::move(result_));
      }
    } catch (const Napi::Error&) {
      // Settling failed: the environment is ending and cannot run JavaScript.
    } catch (...) {
    }
    try {
      if (abort_) abort_->Detach();
    } catch (...) {
    }
  }

  // A rejection of `promise` is not reported as unhandled.
  static void markHandled(Napi::Env env, Napi::Promise promise) {
    Napi::Function noop = NoopFunction(env);
    promise.Get("catch").As<Napi::Function>().Call(promise, {noop});
  }

  Napi::Promise::Deferred deferred_;
  T result_{};
  bool failed_ = false;
  std::string failure_;
  Work work_;
  Converter converter_;
  std::shared_ptr<AbortWatch> abort_;
  UniqueFunction<void()> ended_;
  UniqueFunction<void()> abandoned_;
};

}  // namespace gwbind
