// Threads with an explicit, small stack for per-connection work.
//
// The proxy runs two threads per relayed connection and holds thousands of
// connections. The default stack (8 MiB) costs address space, and stacks that
// large overflow glibc's small cache of freed stacks. Creating a thread is
// also the largest single cost of a short connection (clone, a new task to
// schedule, its exit), so a thread that has finished its work stays parked
// for a moment and takes the next piece of per-connection work instead: a
// busy proxy reuses its threads, an idle one lets them go within a second.
// Every piece of work still runs on a thread of its own while it runs.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace gw::base {

// The stack for per-connection threads. Sanitizers grow frames a lot, so
// instrumented builds get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnThreadStack = 4 * 1024 * 1024;
#else
inline constexpr size_t kConnThreadStack = 256 * 1024;
#endif

// A joinable thread with a chosen stack size. Not copyable; the owner joins
// it (the destructor joins a thread that is still running, so work is never
// left running unowned).
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `fn` on a thread of its own with a stack of at least `stackSize`
  // bytes: a parked one when there is one, else a new one. On failure (no
  // resources for a thread) `fn` is not run and *out is unchanged; the
  // error's text is the system's, e.g. "Resource temporarily unavailable",
  // as std::thread words it. Work must not depend on thread-local state
  // left by earlier work on the same thread.
  static Err Start(std::function<void()> fn, size_t stackSize, Thread* out);
  // Same for work nobody joins.
  static Err StartDetached(std::function<void()> fn, size_t stackSize);

  bool Joinable() const { return done_ != nullptr; }
  // Waits until `fn` has returned; everything it wrote is visible afterwards.
  // Must not be called from the thread itself.
  void Join();

  struct Done;  // the completion the thread signals

 private:
  std::shared_ptr<Done> done_;
};

// Gives the pages of the calling thread's stack below the caller's frame back
// to the system. A connection thread that goes on to wait for a long time
// after a deep call path (name lookups, dialing, TLS handshakes) then keeps
// only the pages that its wait touches, which is most of what an idle relay
// costs. Does nothing on threads that Thread did not start (their stack is
// not known) and in sanitizer builds (their stacks are theirs to manage).
void ReleaseStackBelow();

}  // namespace gw::base
