#include "internal/base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/completion.h"

namespace gw::base {
namespace {

using std::chrono::milliseconds;

// Each hook runs once on the first Cancel, unregistered ones never, and a
// hook registered afterwards runs at once; a hook may register and
// unregister others while Cancel runs it.
TEST(CancelToken, HooksRunOnceAndLateOnesAtOnce) {
  CancelToken token;
  int a = 0, b = 0, gone = 0, late = 0, nested = 0;
  auto ra = token.Register([&] { ++a; });
  CancelToken::Registration rb;
  auto rGone = token.Register([&] { ++gone; });
  rGone.Reset();
  // Moved registrations keep their hook; a moved-from one unregisters nothing.
  CancelToken::Registration moved = token.Register([&] {
    ++b;
    // Not yet run: this hook unregisters it before Cancel gets to it.
    rb.Reset();
    auto inner = token.Register([&] { ++nested; });
  });
  rb = token.Register([&] { ++gone; });
  CancelToken::Registration empty;
  empty = std::move(moved);
  EXPECT_FALSE(token.Cancelled());
  token.Cancel();
  EXPECT_TRUE(token.Cancelled());
  token.Cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(nested, 1);
  auto rLate = token.Register([&] { ++late; });
  EXPECT_EQ(late, 1);
  token.Cancel();
  EXPECT_EQ(a + b + late + nested, 4);
}

// A registration destroyed while its hook runs on the cancelling thread
// returns only after the hook has; one whose hook already ran, at once.
TEST(CancelToken, DestroyingARegistrationWaitsForItsRunningHook) {
  CancelToken token;
  Completion entered, release;
  std::atomic<bool> hookDone{false};
  auto reg = std::make_unique<CancelToken::Registration>(token.Register([&] {
    entered.Set();
    release.Wait();
    hookDone = true;
  }));
  std::thread canceller([&] { token.Cancel(); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(10)));
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    reg.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(destroyed);
  release.Set();
  owner.join();
  EXPECT_TRUE(hookDone);
  canceller.join();
}

// Registrations made and dropped on many threads while another cancels:
// every hook runs at most once and never after its registration is gone,
// and one kept registered runs.
TEST(CancelToken, ConcurrentRegistrationsAndCancel) {
  for (int round = 0; round < 20; ++round) {
    CancelToken token;
    constexpr int kThreads = 4, kPerThread = 200;
    std::vector<std::thread> threads;
    std::atomic<int> missed{0}, twice{0}, afterGone{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          auto runs = std::make_shared<std::atomic<int>>(0);
          auto gone = std::make_shared<std::atomic<bool>>(false);
          {
            auto reg = token.Register([runs, gone, &twice, &afterGone] {
              if (gone->load()) ++afterGone;
              if (runs->fetch_add(1) != 0) ++twice;
            });
            if (i % 2 == 0) std::this_thread::yield();
          }
          gone->store(true);
        }
        // Kept until after the cancel: must run exactly once.
        auto runs = std::make_shared<std::atomic<int>>(0);
        auto reg = token.Register([runs] { runs->fetch_add(1); });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runs->load() == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        reg.Reset();
        if (runs->load() != 1) ++missed;
      });
    }
    std::this_thread::sleep_for(milliseconds(round % 3));
    token.Cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(afterGone.load(), 0);
  }
}

}  // namespace
}  // namespace gw::base
