#include "pkg/socks5/auth_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace gw::socks5 {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

class AuthThrottleTest : public ::testing::Test {
 protected:
  explicit AuthThrottleTest(size_t cap = AuthThrottle::kDefaultCap)
      : throttle_(cap, [this] { return now_; }) {}

  AuthThrottle::Clock::time_point now_ = AuthThrottle::Clock::time_point{} + 1h;
  AuthThrottle throttle_;
};

TEST_F(AuthThrottleTest, DelaysDoubleAfterFiveFailuresUpToTwoSeconds) {
  const milliseconds want[] = {0ms,   0ms,    0ms,    0ms,    0ms,   250ms,
                               500ms, 1000ms, 2000ms, 2000ms, 2000ms};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(throttle_.Failed("198.51.100.7"), want[i]) << "failure " << i + 1;
    now_ += 1s;
  }
}

TEST_F(AuthThrottleTest, OtherAddressesAreNotSlowed) {
  for (int i = 0; i < 20; ++i) throttle_.Failed("198.51.100.7");
  // Each failure of the slowed address in between must not count for the others.
  for (const char* other : {"198.51.100.8", "2001:db8::7", "::1"}) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(throttle_.Failed(other), 0ms) << other;
      EXPECT_EQ(throttle_.Failed("198.51.100.7"), 2000ms);
    }
    EXPECT_EQ(throttle_.Failed(other), 250ms) << other;
  }
}

TEST_F(AuthThrottleTest, SuccessForgetsTheAddress) {
  for (int i = 0; i < 10; ++i) throttle_.Failed("198.51.100.7");
  throttle_.Failed("198.51.100.8");
  throttle_.Succeeded("198.51.100.7");
  throttle_.Succeeded("203.0.113.1");  // never seen: nothing to forget
  EXPECT_EQ(throttle_.Size(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle_.Failed("198.51.100.7"), 0ms);
  EXPECT_EQ(throttle_.Failed("198.51.100.7"), 250ms);
}

// Each failure counts for one minute after it happened, so a guesser that
// paces itself is held at the delay its last minute earns, with no reset at
// a window boundary to burst into.
TEST_F(AuthThrottleTest, FailuresCountForOneMinute) {
  const auto start = now_;
  struct Step {
    std::chrono::milliseconds at;  // since the first failure
    milliseconds delay;
  };
  // Six in the minute at 50s; at 60s the one at 0s no longer counts; at
  // 110s only 60s to 64s and itself do; at 200s none.
  const Step steps[] = {
      {0s, 0ms},     {10s, 0ms},    {20s, 0ms},   {30s, 0ms},    {40s, 0ms},
      {50s, 250ms},  {60s, 250ms},  {61s, 500ms}, {62s, 1000ms}, {63s, 2000ms},
      {64s, 2000ms}, {110s, 250ms}, {200s, 0ms},
  };
  for (const auto& s : steps) {
    now_ = start + s.at;
    EXPECT_EQ(throttle_.Failed("198.51.100.7"), s.delay) << "at " << s.at.count() << "ms";
  }
}

TEST_F(AuthThrottleTest, AddressesWithoutRecentFailuresAreDropped) {
  for (int i = 0; i < 10; ++i) throttle_.Failed("198.51.100." + std::to_string(i));
  now_ += 59s;
  throttle_.Failed("198.51.100.0");
  now_ += 1s;
  throttle_.Failed("203.0.113.1");
  EXPECT_EQ(throttle_.Size(), 2u);
}

class AuthThrottleCapTest : public AuthThrottleTest {
 protected:
  AuthThrottleCapTest() : AuthThrottleTest(8) {}
};

// A flood of new addresses must neither grow the table nor wash out the
// address that is guessing among them: the one that failed longest ago goes.
TEST_F(AuthThrottleCapTest, FloodKeepsTheTableAtItsCapAndTheRecentOffender) {
  milliseconds last{};
  for (int i = 0; i < 1000; ++i) {
    throttle_.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    if (i % 4 == 0) last = throttle_.Failed("198.51.100.7");
    ASSERT_LE(throttle_.Size(), 8u);
    now_ += 10ms;
  }
  EXPECT_EQ(throttle_.Size(), 8u);
  EXPECT_EQ(last, 2000ms);
  // The oldest of the flood was dropped; the newest is still counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle_.Failed("10.0.0.0"), 0ms);
  for (int i = 0; i < 4; ++i) throttle_.Failed("10.0.3.231");
  EXPECT_EQ(throttle_.Failed("10.0.3.231"), 250ms);
}

// Many connection threads at once; meaningful under GW_SANITIZE=thread.
TEST(AuthThrottle, ConcurrentCallers) {
  AuthThrottle throttle(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&throttle, t] {
      for (int i = 0; i < 500; ++i) {
        throttle.Failed("192.0.2." + std::to_string((t * 500 + i) % 40));
        throttle.Failed("198.51.100.7");
        if (i % 50 == 0) throttle.Succeeded("192.0.2." + std::to_string(i % 40));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(throttle.Size(), 16u);
  EXPECT_EQ(throttle.Failed("198.51.100.7"), AuthThrottle::kMaxDelay);
}

TEST(AuthThrottle, KeyOfDropsThePort) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {"[::1]:5678", "::1"},
      {"[2001:db8::7]:1", "2001:db8::7"},
      {"[::ffff:1.2.3.4]:5678", "1.2.3.4"},  // the IPv4 client of a dual-stack listener
      {"[::ffff:0:1]:5678", "::ffff:0:1"},
      {"[fe80::1%eth0]:5678", "fe80::1%eth0"},
      {"no port", "no port"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthThrottle::KeyOf(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace gw::socks5
