// A few threads of their own for short blocking work that leaves much freed
// memory behind on the thread that does it, such as a TLS handshake.
//
// glibc keeps small freed blocks in a cache of the freeing thread, for that
// thread only, until it ends; nothing can empty it sooner. Work done on a
// long-lived connection thread therefore leaves its garbage with that
// connection for good. Done here instead, the garbage is shared by all the
// work these threads do, and goes when they end. These threads are never
// parked for reuse as connection threads (see Thread): they end after an idle
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace gw::base {

// Thread rules: RunAndWait may be called from any thread at any time,
// including while the object is being destroyed elsewhere; work already
// handed over finishes, and the destructor returns only once every thread
// has ended (so it must not run on one of them).
class SideThreads {
 public:
  // `whenIdle`, when set, runs on a thread that has done work and is about
  // to wait for more: for per-thread state the work left that should not
  // stay with a waiting thread.
  SideThreads(size_t maxThreads, std::chrono::milliseconds idle,
              std::function<void()> whenIdle = nullptr);
  ~SideThreads();
  SideThreads(const SideThreads&) = delete;
  SideThreads& operator=(const SideThreads&) = delete;

  // Runs `fn` on one of the threads and returns once it has returned, true.
  // When every thread is busy and no more may be started (or none can be),
  // returns false at once without running `fn`: the caller does the work
  // itself, so slow work never queues behind slow work.
  bool RunAndWait(const std::function<void()>& fn);

  // Hands `fn` to one of the threads and returns at once, true; false (and
  // `fn` left as it was) under the same conditions as RunAndWait.
  bool Post(std::function<void()>& fn);

  // Threads alive now; for tests.
  size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace gw::base
