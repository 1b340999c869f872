// PromiseWorker<T>: runs one C interface call on the Node.js worker pool and
// settles a Promise with its result back on the JavaScript thread.
//
// The work function runs on a pool thread and holds only plain copies (no
// JavaScript value). The converter runs on the JavaScript thread, receives the
// result by rvalue and owns its records from then on; T is built of owning
// pointers, so a job that never completes (environment teardown) still
// releases them. Both callables are destroyed on the JavaScript thread when
// the worker deletes itself after completion, so a converter may hold
// JavaScript references.
//
// The environment may end while the job runs (a Worker's terminate(),
// process.exit). The completion then settles nothing: once the environment's
// cleanup has begun, or when Node cancels the job, it is dropped silently,
// and no exception leaves it in any case.
#ifndef GW_BINDING_PROMISE_WORKER_H
#define GW_BINDING_PROMISE_WORKER_H

#include <napi.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "binding/env_state.h"
#include "binding/gateway_client_error.h"

namespace gwbind {

// A move-only callable holder (std::function needs copyable targets; ours own
// unique_ptrs and JavaScript references).
template <typename Sig>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  template <typename F>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT

  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

template <typename T>
class PromiseWorker : public Napi::AsyncWorker {
 public:
  using Work = UniqueFunction<T()>;
  using Converter = UniqueFunction<void(Napi::Env, Napi::Promise::Deferred, T&&)>;

  // Creates the worker and queues it; returns its Promise. The worker deletes
  // itself after settling. A non-empty `owner` (the object whose method
  // started the job) is the job's async resource, which keeps it from being
  // collected, and its engine client from being released, until then.
  // JavaScript thread.
  static Napi::Promise Start(Napi::Env env, Work work, Converter converter,
                             Napi::Object owner = Napi::Object()) {
    auto worker = std::make_unique<PromiseWorker>(env, std::move(work), std::move(converter),
                                                  owner.IsEmpty() ? Napi::Object::New(env) : owner);
    Napi::Promise promise = worker->deferred_.Promise();
    worker->Queue();
    worker.release();  // owned by the queued work from here on
    return promise;
  }

  PromiseWorker(Napi::Env env, Work work, Converter converter, Napi::Object resource)
      : Napi::AsyncWorker(env, "PromiseWorker", resource),
        deferred_(Napi::Promise::Deferred::New(env)),
        work_(std::move(work)),
        converter_(std::move(converter)) {}

 protected:
  void Execute() override {
    try {
      result_ = work_();
    } catch (const std::exception& e) {
      failure_ = e.what();
      failed_ = true;
    } catch (...) {
      failure_ = "unknown native exception";
      failed_ = true;
    }
  }

  void OnWorkComplete(Napi::Env env, napi_status status) override {
    if (status != napi_cancelled && GetEnvState(env) != nullptr) settle(env);
    // As the base class does: the worker owns itself until now.
    Destroy();
  }

 private:
  void settle(Napi::Env env) {
    try {
      Napi::HandleScope scope(env);
      if (failed_) {
        // A native exception escaped the work function (left alone, the
        // Promise would stay pending: this worker has no JavaScript callback).
        deferred_.Reject(GatewayClientError::FromCodeMessage(env, 99, failure_));
      } else {
        converter_(env, deferred_, std::move(result_));
      }
    } catch (const Napi::Error&) {
      // Settling failed: the environment is ending and cannot run JavaScript.
    } catch (...) {
    }
  }

  Napi::Promise::Deferred deferred_;
  T result_{};
  bool failed_ = false;
  std::string failure_;
  Work work_;
  Converter converter_;
};

}  // namespace gwbind

#endif  // GW_BINDING_PROMISE_WORKER_H
