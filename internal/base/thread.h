// The one way the engine runs work on a thread of its own.
//
// Every engine thread starts here: per-connection and relay threads, the
// accept turns, the serving loops, the selector loop, ping passes and name
// lookups. A start never throws: it returns an error value, and the work is
// then not run, so the caller can undo what it prepared.
//
// Stacks are small and explicit. The proxy runs two threads per relayed
// connection and holds thousands of connections; the default stack (8 MiB)
// costs address space, and stacks that large overflow glibc's small cache of
// freed stacks. Creating a thread is also the largest single cost of a short
// connection (clone, a new task to schedule, its exit), so a thread that has
// finished its work stays parked for a moment and takes the next piece of
// work instead: a busy proxy reuses its threads, an idle one lets them go
// within a second. Every piece of work still runs on a thread of its own
// while it runs.
//
// Who starts, who joins, who wakes:
// - Thread::Start: the caller owns the Thread and joins it (Join, or the
//   destructor). Work that blocks must be woken by its owner before the join,
//   by closing what it waits on (a socket's Close/Shutdown, a Completion).
// - Thread::StartDetached: nobody joins; the work owns what it touches
//   (shared_ptr captures) and ends when what it waits on is closed.
// - ForEach: the caller waits for every item and works on items itself.
// - LiveThreads/WaitForLiveThreads count every thread started here, running
//   or parked, so that a teardown can wait until none is left.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/base/completion.h"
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

  // Waits at most `timeout` for `fn` to return; false while it still runs.
  bool JoinFor(std::chrono::nanoseconds timeout);

 private:
  std::shared_ptr<Completion> done_;  // set once `fn` has returned
};

// Runs fn(0) .. fn(count - 1), each once, on at most `maxThreads` threads, the
// calling thread being one of them, and returns when every call has returned.
// Threads that cannot be started leave their share to the others (at worst
// the caller runs every item), so every item runs whatever the system allows;
// the first start failure is returned, for the caller to log.
Err ForEach(size_t count, size_t maxThreads, const std::function<void(size_t)>& fn);

// Threads started here that are alive now (running work or parked).
size_t LiveThreads();

// Ends every parked thread now instead of after its park time, then waits
// at most `timeout` until at most `atMost` threads started here are alive.
// True when that was reached.
bool WaitForLiveThreads(size_t atMost, std::chrono::nanoseconds timeout);

// Test hook: after `after` more starts have succeeded, the next `n` fail as
// when the system has no thread to give ("Resource temporarily
// unavailable"). FailThreadStartsForTest(0) ends the failures early.
void FailThreadStartsForTest(int n, int after = 0);

// Gives the pages of the calling thread's stack below the caller's frame back
// to the system. A connection thread that goes on to wait for a long time
// after a deep call path (name lookups, dialing, TLS handshakes) then keeps
// only the pages that its wait touches, which is most of what an idle relay
// costs. Does nothing on threads that Thread did not start (their stack is
// not known) and in sanitizer builds (their stacks are theirs to manage).
void ReleaseStackBelow();

}  // namespace gw::base
