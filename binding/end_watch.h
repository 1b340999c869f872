// EndWatch: notices, while calls run on the worker pool, that the
// environment has ended.
//
// When a Worker is terminated, Node stops its JavaScript and then waits for
// every piece of pool work before the environment's cleanup hooks run. Until
// then only a completion lets the binding see that the end has come
// (PromiseWorker::OnWorkComplete), and a call that blocks for long (a
// gateway test waiting for its ping time-out) would hold terminate() that
// long. While calls run, a waker thread therefore wakes the JavaScript
// thread every kPeriod through an unreferenced thread-safe function of its
// own, whose callback Node still runs during that wait: once JavaScript
// cannot run, it ends the environment's calls (EndCalls), which cuts the
// running ones short through their cancel tokens.
//
// JavaScript thread of the environment, except the waker thread itself.
#pragma once

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/thread.h"

namespace gwbind {

class EndWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};
  // How long the waker stays once no call runs, before its thread ends.
  static constexpr std::chrono::milliseconds kLinger{1000};

  // Throws Napi::Error when the thread-safe function cannot be made.
  explicit EndWatch(Napi::Env env);
  // Stop().
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // A call was handed to the pool / has completed (or was taken back).
  void CallStarted();
  void CallEnded();
  // Ends the waker (joined here) and lets go of the function. Idempotent.
  void Stop();

 private:
  struct Wake;
  static void OnWake(napi_env env, napi_value, void* context, void*);
  static void FinalizeWake(napi_env, void* data, void*);
  void wakerLoop();

  napi_env env_;
  int running_ = 0;       // calls in the pool; JavaScript thread only
  Wake* wake_ = nullptr;  // owned by tsfn_ (its finalizer frees it)

  // Guards what follows, and every call on tsfn_ from the waker, so that
  // Stop() never releases the function under a call.
  std::mutex mu_;
  std::condition_variable wakerCv_;
  napi_threadsafe_function tsfn_ = nullptr;  // null once stopped
  bool active_ = false;                      // calls run: the waker wakes
  bool wakerRunning_ = false;
  gw::base::Thread waker_;
};

}  // namespace gwbind
