/*
 * Exercises thread starts, joins, parking, start failures and ForEach, then the Completion and
 * WaitGroup primitives that threads wait on. Work reports through atomics or captured references,
 * and the tests join or poll before those locals leave scope. The live-thread count and the
 * injected start failures are shared by the whole process, so tests that depend on them first
 * drain leftover threads or clear the failures afterwards.
 */
#include "internal/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gw::base {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most 20 s; true when it held.
template <typename F>
bool WaitUntil(F done) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadTest, JoinSeesTheWorkAndWhatItHeldIsReleased) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  int seen = 0;
  Thread t;
  // Moving `held` into the capture leaves the work as the only owner, so `watch` can expire only
  // when the work itself is destroyed.
  ASSERT_EQ(Thread::Start([&seen, h = std::move(held)] { seen = *h; }, kConnThreadStack, &t),
            nullptr);
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_FALSE(t.Joinable());
  EXPECT_EQ(seen, 7);
  // As with std::thread, the work's captures are gone once Join returns.
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadTest, EveryPieceOfWorkRunsAtOnceOnAThreadOfItsOwn) {
  // All of them block until all have started: this only ends if each one
  // got a thread of its own, parked or new.
  constexpr int kWorkers = 300;
  std::atomic<int> started{0};
  std::vector<Thread> threads(kWorkers);
  for (auto& t : threads) {
    ASSERT_EQ(Thread::Start(
                  [&] {
                    started.fetch_add(1);
                    WaitUntil([&] { return started.load() == kWorkers; });
                  },
                  kConnThreadStack, &t),
              nullptr);
  }
  for (auto& t : threads) t.Join();
  EXPECT_EQ(started.load(), kWorkers);

  // A second round reuses threads that have parked, detached ones included.
  std::atomic<int> done{0};
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_EQ(Thread::StartDetached([&] { done.fetch_add(1); }, kConnThreadStack), nullptr);
  }
  // Nobody joins these threads, so this wait is what keeps `done` in scope until the last
  // increment.
  EXPECT_TRUE(WaitUntil([&] { return done.load() == kWorkers; })) << done.load();
}

TEST(ThreadTest, LiveCountFollowsEveryThreadAndTheWaitEndsParkedOnes) {
  // Threads parked by earlier tests count too; they must be gone before the exact count below can
  // hold.
  ASSERT_TRUE(WaitForLiveThreads(0, 10s)) << LiveThreads();
  Completion release;
  std::vector<Thread> threads(5);
  for (auto& t : threads)
    ASSERT_EQ(Thread::Start([&] { release.Wait(); }, kConnThreadStack, &t), nullptr);
  ASSERT_EQ(Thread::StartDetached([&] { release.Wait(); }, kConnThreadStack), nullptr);
  EXPECT_EQ(LiveThreads(), 6u);
  // All six threads are blocked in their work, and only parked ones can be ended, so the wait must
  // time out.
  EXPECT_FALSE(WaitForLiveThreads(0, 50ms));
  release.Set();
  for (auto& t : threads) t.Join();
  // Parked, they would linger for a second; the wait ends them, also those
  // that park only after it began.
  EXPECT_TRUE(WaitForLiveThreads(0, 10s)) << LiveThreads();
  EXPECT_EQ(LiveThreads(), 0u);
}

TEST(ThreadTest, InjectedStartFailuresReturnAnErrorAndRunNothing) {
  std::atomic<int> ran{0};
  // One start passes, then two fail: `first` runs, `second` and the detached start do not, and
  // `third` runs again, which makes `ran` 2.
  FailThreadStartsForTest(2, 1);
  Thread first, second, third;
  EXPECT_EQ(Thread::Start([&] { ++ran; }, kConnThreadStack, &first), nullptr);
  Err e = Thread::Start([&] { ++ran; }, kConnThreadStack, &second);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ErrText(e), "Resource temporarily unavailable");
  EXPECT_FALSE(second.Joinable());
  EXPECT_NE(Thread::StartDetached([&] { ++ran; }, kConnThreadStack), nullptr);
  // The failures are used up: starts work again.
  EXPECT_EQ(Thread::Start([&] { ++ran; }, kConnThreadStack, &third), nullptr);
  first.Join();
  third.Join();
  EXPECT_EQ(ran.load(), 2);
  FailThreadStartsForTest(0);
}

TEST(ThreadTest, ForEachRunsEveryItemOnBoundedThreadsWhateverStartsFail) {
  struct Case {
    size_t count, maxThreads;
    int failures;
  };
  // The cases cover plain sharing, more threads than items, some helpers missing, and no helper at
  // all. In the last, at most seven starts are tried besides the caller, all fail, and the caller
  // runs all 20 items.
  for (const Case& c : {Case{100, 8, 0}, Case{3, 64, 0}, Case{50, 8, 3}, Case{20, 8, 100}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items, " << c.maxThreads << " threads, "
                                    << c.failures << " failures");
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<size_t> running{0}, peak{0};
    FailThreadStartsForTest(c.failures);
    Err e = ForEach(c.count, c.maxThreads, [&](size_t i) {
      size_t now = ++running;
      // A failed exchange reloads `p`: with `now` 5 and `p` 3, if another thread stores 6 first,
      // `p` becomes 6 and the loop ends without lowering the peak.
      for (size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      // Holding each item briefly makes items overlap, so that `peak` reflects real concurrency.
      std::this_thread::sleep_for(1ms);
      ++seen[i];
      --running;
    });
    // Unused failures, such as most of the 100, would otherwise hit later starts.
    FailThreadStartsForTest(0);
    EXPECT_EQ(e != nullptr, c.failures > 0);
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_LE(peak.load(), c.maxThreads);
  }
}

TEST(CompletionTest, FirstSetWinsAndWakesEveryWaiter) {
  Completion done;
  EXPECT_FALSE(done.WaitFor(10ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (ErrText(done.Wait()) == "first") ++woke;
    });
  }
  // Waiters may arrive before or after either Set; each must still read "first".
  done.Set(NewErr("first"));
  done.Set(NewErr("second"));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke.load(), 4);
  Err got;
  EXPECT_TRUE(done.WaitFor(0ms, &got));
  EXPECT_EQ(ErrText(got), "first");
}

TEST(CompletionTest, WaitGroupWaitsForTheLastPiece) {
  WaitGroup wg;
  wg.Wait();  // nothing counted: returns at once
  // Counted before any worker starts, so no Done can come ahead of its Add.
  wg.Add(3);
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(wg.Count(), 0u);
  for (auto& w : workers) w.join();
  // A group that has reached zero can be counted up and waited on again.
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  wg.Wait();
}

}  // namespace
}  // namespace gw::base
