// Waiting for work that ends on another thread.
//
// Completion: one event that happens once (a thread's work returned, a loop
// ended, a service started), with the error it ended with. WaitGroup: a count
// of pieces of work still running, waited for as a whole.
//
// Thread rules: every member may be called from any thread at any time. A
// waiter is woken only by the event itself; what it waits for must be woken
// by its own means (closing the socket it blocks on) for the wait to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "internal/base/error.h"

namespace gw::base {

class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Records the event and wakes every waiter. Only the first call counts;
  // later ones (and their errors) are ignored.
  void Set(Err err = nullptr);
  bool IsSet() const;
  // Blocks until Set; returns the error Set was given.
  Err Wait() const;
  // As Wait, for at most `timeout`; false when the event has not happened.
  bool WaitFor(std::chrono::nanoseconds timeout, Err* err = nullptr) const;

 private:
  mutable std::mutex mu_;  // guards set_ and err_
  mutable std::condition_variable cv_;
  bool set_ = false;
  Err err_;
};

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Counts `n` more pieces of work; call before the work can end.
  void Add(size_t n = 1);
  // One piece has ended; must follow an Add.
  void Done();
  size_t Count() const;
  // Blocks until the count is zero (at once when it is).
  void Wait() const;
  // As Wait, for at most `timeout`; false when work is still running.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mu_;  // guards count_
  mutable std::condition_variable cv_;
  size_t count_ = 0;
};

}  // namespace gw::base
