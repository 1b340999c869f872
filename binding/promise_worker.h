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
#ifndef GW_BINDING_PROMISE_WORKER_H
#define GW_BINDING_PROMISE_WORKER_H

#include <napi.h>

#include <memory>
#include <utility>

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
  void Execute() override { result_ = work_(); }

  void OnOK() override { converter_(Env(), deferred_, std::move(result_)); }

  // A native exception escaped the work function (the default would leave the
  // Promise pending, as this worker has no JavaScript callback).
  void OnError(const Napi::Error& e) override {
    deferred_.Reject(GatewayClientError::FromCodeMessage(Env(), 99, e.Message()));
  }

 private:
  Napi::Promise::Deferred deferred_;
  T result_{};
  Work work_;
  Converter converter_;
};

}  // namespace gwbind

#endif  // GW_BINDING_PROMISE_WORKER_H
