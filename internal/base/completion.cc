/*
 * Implements a one-time event and a counter of running work, each a mutex-guarded state with a
 * condition variable. Waiters test the state under the mutex, so a Set or a last Done that came
 * earlier ends the wait at once, and spurious wakeups are absorbed.
 */
#include "internal/base/completion.h"

#include <utility>

namespace gw::base {

void Completion::Set(Err err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (set_) return;
    set_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

bool Completion::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

Err Completion::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_; });
  return err_;
}

bool Completion::WaitFor(std::chrono::nanoseconds timeout, Err* err) const {
  std::unique_lock<std::mutex> lock(mu_);
  // On a timeout *err is left untouched.
  if (!cv_.wait_for(lock, timeout, [&] { return set_; })) return false;
  if (err) *err = err_;
  return true;
}

void WaitGroup::Add(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // At zero the count stays put, because decrementing a size_t would wrap it and block waiters.
    if (count_ > 0) --count_;
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

size_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace gw::base
