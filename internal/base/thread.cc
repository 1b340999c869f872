#include "internal/base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/heap_release.h"
#include "internal/base/no_destroy.h"
#include "internal/base/os_memory.h"
#include "internal/base/os_wait_word.h"

namespace gw::base {

namespace {

// How long a thread without work waits for more before it ends, and how many
// may wait at once.
constexpr std::chrono::milliseconds kParkTime{1000};
constexpr size_t kMaxParked = 256;
constexpr std::chrono::milliseconds kTrimUnderLoad{10000};

// Worded as std::thread's failure is, so log lines stay what they were.
Err ThreadErr(int rc) { return NewErr(std::generic_category().message(rc)); }

// Threads started here and not yet ended, parked ones included.
class LiveCount {
 public:
  static LiveCount& Get() {
    // Threads still ending at process exit touch it.
    static NoDestroy<LiveCount> c;
    return *c;
  }
  void Up() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
  }
  void Down() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --n_;
    }
    cv_.notify_all();
  }
  size_t Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }
  bool WaitAtMost(size_t atMost, std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ <= atMost; });
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  size_t n_ = 0;
};

// Starts to fail on purpose (FailThreadStartsForTest), and how many to let
// pass before them.
std::mutex gFailMu;
int gFailStarts = 0;  // guarded by gFailMu
int gFailAfter = 0;   // guarded by gFailMu
std::atomic<bool> gFailArmed{false};

bool TakeInjectedFailure() {
  if (!gFailArmed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(gFailMu);
  if (gFailStarts == 0) return false;
  if (gFailAfter > 0) {
    --gFailAfter;
    return false;
  }
  if (--gFailStarts == 0) gFailArmed = false;
  return true;
}

// A one-shot wake-up on a word (a futex on Linux). Not std::binary_semaphore: its waits spin
// and yield the processor a dozen times before they sleep, so every thread
// that parked after a connection paid a dozen system calls for nothing.
// Post may run its wake-up after the waiter has seen the post and gone on:
// a wake-up for an address nobody waits on does nothing, and a later waiter
// at the same address re-checks the word.
class Wake {
 public:
  void Post() {
    word_.store(1, std::memory_order_release);
    os::WakeOneOnWord(&word_);
  }

  // True once posted; false when `d` ran out first.
  bool WaitFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (word_.load(std::memory_order_acquire) == 0) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      os::WaitOnWord(&word_, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    word_.store(0, std::memory_order_relaxed);
    return true;
  }

  void Wait() {
    while (word_.load(std::memory_order_acquire) == 0) {
      os::WaitOnWord(&word_, 0, std::chrono::nanoseconds(-1));
    }
    word_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> word_{0};
};

// A parked thread. It sleeps on its own wake-up, not on a condition
// variable: the hand-over then wakes it exactly once, and it does not wake
// only to block again on a lock the handing thread still holds.
struct Parked {
  Wake handed;
  std::function<void()> job;  // guarded by Parking::mu_
};

// The threads that wait for work. Shared by every thread it has parked, so
// it outlives the process's static objects while those threads still wait.
class Parking {
 public:
  static const std::shared_ptr<Parking>& Get() {
    static const NoDestroy<std::shared_ptr<Parking>> p(std::make_shared<Parking>());
    return *p;
  }

  // Gives `job` to the most recently parked thread (its stack is the
  // warmest); false, with `job` untouched, when none waits.
  bool Hand(std::function<void()>& job) {
    Parked* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (parked_.empty()) return false;
      p = parked_.back();
      parked_.pop_back();
      p->job = std::move(job);
    }
    // The parked thread cannot go before taking this, so `p` is still there.
    p->handed.Post();
    return true;
  }

  // Wakes every parked thread with no work, so that each ends now.
  void EndAll() {
    std::vector<Parked*> woken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken.swap(parked_);
      for (Parked* p : woken) p->job = nullptr;
    }
    // As in Hand: a parked thread cannot go before taking its release.
    for (Parked* p : woken) p->handed.Post();
  }

  // Parks the calling thread; returns its next work, or nothing when it
  // should end (no work came in time, or enough threads wait already).
  std::function<void()> Wait(Parked& me) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (parked_.size() >= kMaxParked) return nullptr;
      parked_.push_back(&me);
    }
    const auto parkedAt = std::chrono::steady_clock::now();
    bool handed = me.handed.WaitFor(kParkTime);
    // No work came for a while: the load has dropped, and the heap holds
    // pages freed by work that will not come back soon. Before ending, the
    // thread sees them given back by a trim that started after it parked
    // (one a second for the whole process, so most threads find one done);
    // it stays parked meanwhile, able to take work.
    for (int ms = 0; !handed && (ms = TrimHeapSince(parkedAt)) >= 0;) {
      handed = me.handed.WaitFor(std::chrono::milliseconds(ms));
    }
    if (!handed) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find(parked_.begin(), parked_.end(), &me);
        if (it != parked_.end()) {
          parked_.erase(it);
          return nullptr;
        }
      }
      // Work was handed over just as the wait ran out; its release follows.
      me.handed.Wait();
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::function<void()> job = std::move(me.job);
    me.job = nullptr;
    return job;
  }

 private:
  std::mutex mu_;
  std::vector<Parked*> parked_;  // guarded by mu_; each entry lives on its thread's stack
};

struct Launch {
  std::shared_ptr<Parking> parking;  // null: end after the first job
  std::function<void()> job;
};

// The lowest address of this thread's stack, when Thread started the thread.
thread_local uintptr_t tStackLow = 0;

void NoteStack() { tStackLow = os::ThisThreadStackLow(); }

void* ThreadMain(void* arg) {
  NoteStack();
  std::shared_ptr<Parking> parking;
  std::function<void()> job;
  {
    std::unique_ptr<Launch> l(static_cast<Launch*>(arg));
    parking = std::move(l->parking);
    job = std::move(l->job);
  }
  Parked me;
  while (job) {
    job();
    // What the work captured goes before the thread waits for more.
    job = nullptr;
    // A connection's work is done: now and then the heap gives back what
    // such work leaves free, whether or not the load ever pauses.
    if (parking) TrimHeapNowAndThen(kTrimUnderLoad);
    if (parking) job = parking->Wait(me);
  }

  // Last: nothing of this thread touches shared state after the count.
  LiveCount::Get().Down();
  return nullptr;
}

// Runs `job` on a parked thread or on a new detached one; `job` is left
// untouched on failure.
Err Run(std::function<void()>& job, size_t stackSize) {
  if (TakeInjectedFailure()) return ThreadErr(EAGAIN);
  const bool poolable = stackSize <= kConnThreadStack;
  if (poolable && Parking::Get()->Hand(job)) return nullptr;

  const size_t minStack = os::MinThreadStack();
  size_t stack = std::max(poolable ? kConnThreadStack : stackSize, minStack);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return ThreadErr(rc);
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto launch = std::make_unique<Launch>();
  if (poolable) launch->parking = Parking::Get();
  launch->job = std::move(job);
  pthread_t tid{};
  LiveCount::Get().Up();
  if (rc == 0) rc = pthread_create(&tid, &attr, &ThreadMain, launch.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    LiveCount::Get().Down();
    job = std::move(launch->job);
    return ThreadErr(rc);
  }
  // The new thread owns the launch record now and frees it.
  (void)launch.release();
  return nullptr;
}

}  // namespace

// Not inlined, so that its frame lies below the caller's and the address
// taken here is below everything the caller still uses.
__attribute__((noinline)) void ReleaseStackBelow() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (tStackLow == 0) return;
  static const auto page = static_cast<uintptr_t>(os::PageSize());
  // What stays: everything from a little below this frame up. The margin
  // covers this function's own few locals and the release call (a small
  // wrapper around a bare system call in the C library); nothing below it is
  // live meanwhile.
  constexpr uintptr_t kMargin = 512;
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t low = (tStackLow + page - 1) & ~(page - 1);
  if (here < low + kMargin) return;
  uintptr_t high = (here - kMargin) & ~(page - 1);
  // Below the stack pointer nothing is live, so the pages simply come back
  // zero-filled when touched again.
  if (high > low) os::DiscardStackPages(low, high);
#endif
}

Err Thread::Start(std::function<void()> fn, size_t stackSize, Thread* out) {
  auto done = std::make_shared<Completion>();
  std::function<void()> job = [fn = std::move(fn), done]() mutable {
    fn();
    // Like std::thread: what `fn` holds is released before Join returns.
    fn = nullptr;
    done->Set();
  };
  if (Err e = Run(job, stackSize)) return e;
  out->Join();
  out->done_ = std::move(done);
  return nullptr;
}

Err Thread::StartDetached(std::function<void()> fn, size_t stackSize) { return Run(fn, stackSize); }

Thread::~Thread() { Join(); }

Thread::Thread(Thread&& o) noexcept : done_(std::move(o.done_)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    done_ = std::move(o.done_);
  }
  return *this;
}

void Thread::Join() {
  if (!done_) return;
  done_->Wait();
  done_.reset();
}

bool Thread::JoinFor(std::chrono::nanoseconds timeout) {
  if (!done_) return true;
  if (!done_->WaitFor(timeout)) return false;
  done_.reset();
  return true;
}

Err ForEach(size_t count, size_t maxThreads, const std::function<void(size_t)>& fn) {
  if (count == 0) return nullptr;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i);
  };
  size_t helpers = std::min(count, std::max<size_t>(maxThreads, 1)) - 1;
  std::vector<Thread> threads(helpers);
  Err first;
  for (auto& t : threads) {
    if (Err e = Thread::Start(work, kConnThreadStack, &t)) {
      first = std::move(e);
      break;
    }
  }
  work();
  // The helpers share `next` and `fn` with this frame: join before leaving.
  for (auto& t : threads) t.Join();
  return first;
}

size_t LiveThreads() { return LiveCount::Get().Now(); }

bool WaitForLiveThreads(size_t atMost, std::chrono::nanoseconds timeout) {
  // Threads whose work is just ending park a moment later: end those too,
  // as they come, until the count is reached or the time is up.
  constexpr std::chrono::milliseconds kRecheck{5};
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Parking::Get()->EndAll();
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return LiveCount::Get().Now() <= atMost;
    if (LiveCount::Get().WaitAtMost(atMost, std::min<std::chrono::nanoseconds>(left, kRecheck)))
      return true;
  }
}

void FailThreadStartsForTest(int n, int after) {
  std::lock_guard<std::mutex> lock(gFailMu);
  gFailStarts = n > 0 ? n : 0;
  gFailAfter = after > 0 ? after : 0;
  gFailArmed = gFailStarts > 0;
}

}  // namespace gw::base
