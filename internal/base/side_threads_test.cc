#include "internal/base/side_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/completion.h"
#include "internal/base/thread.h"

namespace gw::base {
namespace {

using std::chrono::milliseconds;

// Work runs on a thread of the pool, never on more threads than allowed: the
// callers beyond that do it themselves, at once. Idle threads end, and a
// failed start leaves the work to the caller.
TEST(SideThreads, RunsApartBoundedAndEnds) {
  std::atomic<int> idled{0};
  SideThreads pool(2, milliseconds(100), [&] { ++idled; });
  std::thread::id ran;
  ASSERT_TRUE(pool.RunAndWait([&] { ran = std::this_thread::get_id(); }));
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 500 && idled == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(idled.load(), 1);  // after its work, before it waits

  auto release = std::make_shared<Completion>();
  std::atomic<int> running{0};
  std::vector<Thread> callers(2);
  for (auto& c : callers) {
    ASSERT_FALSE(Thread::Start(
        [&] {
          EXPECT_TRUE(pool.RunAndWait([&] {
            ++running;
            release->Wait();
          }));
        },
        kConnThreadStack, &c));
  }
  for (int i = 0; i < 500 && running < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(running.load(), 2);
  bool ran3 = false;
  EXPECT_FALSE(pool.RunAndWait([&] { ran3 = true; }));
  EXPECT_FALSE(ran3);
  std::function<void()> posted = [] {};
  EXPECT_FALSE(pool.Post(posted));
  EXPECT_TRUE(posted);  // left to the caller
  release->Set();
  for (auto& c : callers) c.Join();

  for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(pool.Threads(), 0u);
  FailThreadStartsForTest(1);
  EXPECT_FALSE(pool.RunAndWait([] {}));
  FailThreadStartsForTest(0);
  // Shared: Set may still be waking waiters when WaitFor returns.
  auto done = std::make_shared<Completion>();
  std::function<void()> job = [done] { done->Set(); };
  ASSERT_TRUE(pool.Post(job));
  EXPECT_TRUE(done->WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace gw::base
