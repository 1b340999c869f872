#include "binding/end_watch.h"

#include <atomic>
#include <memory>

#include "binding/env_state.h"

namespace gwbind {

// What a queued wake-up refers to; lives as long as the function.
struct EndWatch::Wake {
  // One wake-up queued at a time, however long the JavaScript thread is
  // busy.
  std::atomic<bool> pending{false};
};

EndWatch::EndWatch(Napi::Env env) : env_(env) {
  auto wake = std::make_unique<Wake>();
  napi_value name = Napi::String::New(env, "gatewayClientEndWatch");
  napi_status status = napi_create_threadsafe_function(
      env, nullptr, nullptr, name, 0, 1, wake.get(), FinalizeWake, wake.get(), OnWake, &tsfn_);
  NAPI_THROW_IF_FAILED_VOID(env, status);
  wake_ = wake.release();  // the function's finalizer frees it from here on
  // Never keeps the event loop alive.
  (void)napi_unref_threadsafe_function(env, tsfn_);
}

EndWatch::~EndWatch() { Stop(); }

void EndWatch::FinalizeWake(napi_env, void* data, void*) {
  std::unique_ptr<Wake> owned(static_cast<Wake*>(data));  // freed on the way out
}

void EndWatch::OnWake(napi_env env, napi_value, void* context, void*) {
  // A null environment: the queue is being emptied after the finalizer,
  // which has freed `context` already.
  if (env == nullptr) return;
  static_cast<Wake*>(context)->pending.store(false);
  if (GetEnvState(env) != nullptr && !CanRunJs(env)) EndCalls(env);
}

void EndWatch::CallStarted() {
  if (running_++ > 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (!tsfn_) return;
  active_ = true;
  if (wakerRunning_) {
    wakerCv_.notify_all();
    return;
  }
  // The last waker has ended (or is on its way out): join it first.
  lock.unlock();
  if (waker_.Joinable()) waker_.Join();
  lock.lock();
  wakerRunning_ = true;
  // Without a thread the watch only misses long calls; completions still
  // end the calls.
  if (gw::base::Thread::Start([this] { wakerLoop(); }, gw::base::kConnThreadStack, &waker_)) {
    wakerRunning_ = false;
  }
}

void EndWatch::CallEnded() {
  if (running_ == 0 || --running_ > 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  active_ = false;
  wakerCv_.notify_all();
}

void EndWatch::wakerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (tsfn_) {
    if (!active_) {
      if (!wakerCv_.wait_for(lock, kLinger, [this] { return !tsfn_ || active_; })) break;
      continue;
    }
    if (wakerCv_.wait_for(lock, kPeriod, [this] { return !tsfn_ || !active_; })) continue;
    if (!wake_->pending.exchange(true) &&
        napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
      wake_->pending.store(false);
    }
  }
  wakerRunning_ = false;
}

void EndWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!tsfn_) return;
    // From here on the waker makes no call on the function.
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
    tsfn_ = nullptr;
    wakerCv_.notify_all();
  }
  if (waker_.Joinable()) waker_.Join();
}

}  // namespace gwbind
