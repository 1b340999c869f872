#include "pkg/socks5/auth_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace gw::socks5 {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using AttemptPtr = std::unique_ptr<AuthThrottle::Attempt>;

class AuthThrottleTest : public ::testing::Test {
 protected:
  explicit AuthThrottleTest(size_t cap = AuthThrottle::kDefaultCap)
      : throttle_(cap, [this] { return now_; }) {}

  // How long an attempt of `remote` begun now must wait, ended as a
  // failure (or as right with `ok`).
  milliseconds Try(const std::string& remote, bool ok = false) {
    AttemptPtr a = throttle_.Begin(remote);
    if (ok) a->Succeeded();
    return a->Delay();
  }

  AuthThrottle::Clock::time_point now_ = AuthThrottle::Clock::time_point{} + 1h;
  AuthThrottle throttle_;
};

// Right and wrong alike wait once the failures pass five; a right answer
// is no failure itself, and one client's success on the shared loopback
// key forgets nothing.
TEST_F(AuthThrottleTest, EveryAttemptWaitsOnceFailuresPassFive) {
  struct Step {
    bool ok;
    milliseconds wait;
  };
  const Step steps[] = {
      {false, 0ms},    {false, 0ms},    {true, 0ms},    {false, 0ms},    {false, 0ms},
      {false, 0ms},    {true, 250ms},   {false, 250ms}, {false, 500ms},  {true, 1000ms},
      {false, 1000ms}, {false, 2000ms}, {true, 2000ms}, {false, 2000ms},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(Try("127.0.0.1:4000", steps[i].ok), steps[i].wait) << "attempt " << i + 1;
    now_ += 1s;
  }
}

TEST_F(AuthThrottleTest, EveryLoopbackAddressSharesOneCount) {
  const char* locals[] = {"127.0.0.1:1", "127.9.8.7:2", "[::1]:3", "[::ffff:127.0.0.2]:4",
                          "127.255.255.254:5"};
  for (const char* l : locals) EXPECT_EQ(Try(l), 0ms) << l;
  EXPECT_EQ(Try("127.0.0.3:6"), 250ms);
  // Another address has a count of its own, and its success forgets it.
  for (int i = 0; i < 7; ++i) Try("198.51.100.7:1");
  EXPECT_EQ(Try("198.51.100.7:1", true), 1000ms);
  EXPECT_EQ(Try("198.51.100.7:1"), 0ms);
  EXPECT_EQ(Try("[::1]:7"), 500ms);
}

// Attempts in progress count as failures: a crowd at once is slowed from
// its sixth. Each delayed attempt is due in the last tick of its delay, and
// the key answers one per tick, the newest due first.
TEST_F(AuthThrottleTest, ACrowdGetsOneAnswerPerTickTheNewestFirst) {
  using Clock = AuthThrottle::Clock;
  std::vector<AttemptPtr> crowd;
  const milliseconds want[] = {0ms, 0ms, 0ms, 0ms, 0ms, 250ms, 500ms, 1000ms, 2000ms, 2000ms};
  Clock::time_point next;
  for (size_t i = 0; i < std::size(want); ++i) {
    crowd.push_back(throttle_.Begin("127.0.0.1:1"));
    EXPECT_EQ(crowd.back()->Delay(), want[i]) << "attempt " << i + 1;
    EXPECT_EQ(crowd.back()->Ready(&next), i < 5) << "attempt " << i + 1;
  }
  const auto start = now_;
  constexpr auto kTick = AuthThrottle::kTick;
  // 250 ms: the sixth is due after 100 ms; the others are not due yet.
  now_ = start + 100ms - 1ms;
  EXPECT_FALSE(crowd[5]->Ready(&next));
  EXPECT_EQ(next, start + 100ms);
  now_ = start + 100ms;
  EXPECT_TRUE(crowd[5]->Ready(&next));
  EXPECT_TRUE(crowd[5]->Ready(&next));  // answered stays answered
  // The seventh is due at 350 ms; a tick later than the sixth anyway.
  now_ = start + 350ms;
  EXPECT_TRUE(crowd[6]->Ready(&next));
  // Both 2 s attempts are due at 1850 ms, one tick apart, the newer first.
  now_ = start + 1850ms;
  AttemptPtr newest = throttle_.Begin("127.0.0.2:1");
  EXPECT_FALSE(newest->Ready(&next));  // due only 1850 ms from now
  crowd[7].reset();                    // its client left: never answered
  EXPECT_FALSE(crowd[8]->Ready(&next));
  EXPECT_TRUE(crowd[9]->Ready(&next));
  EXPECT_FALSE(crowd[8]->Ready(&next));
  EXPECT_EQ(next, now_ + kTick);
  now_ += kTick;
  EXPECT_TRUE(crowd[8]->Ready(&next));
  // The newcomer, answered as right, is due after its own delay.
  now_ = start + 1850ms + newest->Delay() - kTick;
  newest->Succeeded();
  EXPECT_TRUE(newest->Ready(&next));
}

// A crowd past kMaxWaiting closes its oldest, which then never answers.
TEST_F(AuthThrottleTest, TheOldestOfTooManyWaitingAreDropped) {
  std::vector<AttemptPtr> crowd;
  std::vector<int> closed;
  AuthThrottle::Clock::time_point next;
  // Five free, then four delayed without a way to be closed.
  for (int i = 0; i < 9; ++i) crowd.push_back(throttle_.Begin("127.0.0.1:1"));
  for (int i = 0; i < static_cast<int>(AuthThrottle::kMaxWaiting) + 2; ++i) {
    crowd.push_back(throttle_.Begin("127.0.0.1:1", [&closed, i] { closed.push_back(i); }));
  }
  // Six too many waiting: the six oldest go, two of them closed.
  EXPECT_EQ(closed, (std::vector<int>{0, 1}));
  for (size_t i = 0; i < crowd.size(); ++i) {
    EXPECT_EQ(crowd[i]->Dropped(), i >= 5 && i < 11) << "attempt " << i + 1;
  }
  now_ += AuthThrottle::kMaxDelay;
  EXPECT_FALSE(crowd[5]->Ready(&next));
  EXPECT_FALSE(crowd[11]->Ready(&next));
  EXPECT_TRUE(crowd.back()->Ready(&next));
}

// A client that ended its stream goes after the open ones, for the tick
// and for staying when too many wait.
TEST_F(AuthThrottleTest, ClientsThatEndedTheirStreamGoLast) {
  std::vector<AttemptPtr> crowd;
  AuthThrottle::Clock::time_point next;
  for (int i = 0; i < 9; ++i) crowd.push_back(throttle_.Begin("127.0.0.1:1"));
  crowd.clear();
  AttemptPtr open = throttle_.Begin("127.0.0.1:1");
  AttemptPtr ended = throttle_.Begin("127.0.0.1:1");
  ended->HalfClosed();
  now_ += AuthThrottle::kMaxDelay;
  EXPECT_FALSE(ended->Ready(&next));
  EXPECT_TRUE(open->Ready(&next));
  now_ += AuthThrottle::kTick;
  EXPECT_TRUE(ended->Ready(&next));  // answered all the same, in its turn

  std::vector<int> closed;
  AttemptPtr gone = throttle_.Begin("127.0.0.1:1", [&closed] { closed.push_back(-1); });
  for (int i = 0; i < static_cast<int>(AuthThrottle::kMaxWaiting) - 1; ++i) {
    crowd.push_back(throttle_.Begin("127.0.0.1:1", [&closed, i] { closed.push_back(i); }));
  }
  crowd[5]->HalfClosed();
  crowd.push_back(throttle_.Begin("127.0.0.1:1"));
  EXPECT_EQ(closed, (std::vector<int>{5}));
  crowd.push_back(throttle_.Begin("127.0.0.1:1"));
  EXPECT_EQ(closed, (std::vector<int>{5, -1}));
}

// Each failure counts for one minute after it happened, so a guesser that
// paces itself is held at the delay its last minute earns.
TEST_F(AuthThrottleTest, FailuresCountForOneMinute) {
  const auto start = now_;
  struct Step {
    std::chrono::milliseconds at;  // since the first failure
    milliseconds delay;
  };
  const Step steps[] = {
      {0s, 0ms},     {10s, 0ms},    {20s, 0ms},   {30s, 0ms},    {40s, 0ms},
      {50s, 250ms},  {60s, 250ms},  {61s, 500ms}, {62s, 1000ms}, {63s, 2000ms},
      {64s, 2000ms}, {110s, 250ms}, {200s, 0ms},
  };
  for (const auto& s : steps) {
    now_ = start + s.at;
    EXPECT_EQ(Try("198.51.100.7:9"), s.delay) << "at " << s.at.count() << "ms";
  }
}

class AuthThrottleCapTest : public AuthThrottleTest {
 protected:
  AuthThrottleCapTest() : AuthThrottleTest(8) {}
};

// A flood of new addresses neither grows the table nor washes out the
// address guessing among them: once the table is full, newcomers share the
// overflow key, and keys leave only when their minute is over.
TEST_F(AuthThrottleCapTest, NewAddressesCannotEvictAGuesser) {
  milliseconds last{};
  for (int i = 0; i < 1000; ++i) {
    Try("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1");
    if (i % 4 == 0) last = Try("198.51.100.7:1");
    ASSERT_LE(throttle_.Size(), 8u);
    now_ += 10ms;
  }
  EXPECT_EQ(last, 2000ms);
  EXPECT_EQ(throttle_.Begin("203.0.113.1:1")->Key(), AuthThrottle::kOverflowKey);
  EXPECT_EQ(Try("203.0.113.2:1"), 2000ms);  // the flood's count
  EXPECT_EQ(Try("10.0.0.1:1"), 0ms);        // has a key of its own, with one failure
  now_ += AuthThrottle::kWindow;
  EXPECT_EQ(Try("203.0.113.3:1"), 0ms);
  EXPECT_EQ(throttle_.Begin("203.0.113.3:1")->Key(), "203.0.113.3");
  EXPECT_EQ(throttle_.Size(), 1u);
}

// The waits on the real clock: a client that leaves ends the wait with its
// error, and the handshake's deadline bounds it.
TEST(AuthThrottleWait, EndedByTheClientOrTheDeadline) {
  using Clock = AuthThrottle::Clock;
  AuthThrottle throttle;
  std::vector<AttemptPtr> failed;
  for (int i = 0; i < 8; ++i) failed.push_back(throttle.Begin("127.0.0.1:1"));
  failed.clear();
  // Until `t` has passed: mingw's sleep_until may wake a fraction of a
  // millisecond early.
  const auto sleepUntil = [](Clock::time_point t) -> Err {
    while (Clock::now() < t) std::this_thread::sleep_until(t);
    return nullptr;
  };

  AttemptPtr bounded = throttle.Begin("127.0.0.1:2");
  ASSERT_EQ(bounded->Delay(), AuthThrottle::kMaxDelay);
  auto start = Clock::now();
  Err e = bounded->Wait(sleepUntil, start + 300ms);
  EXPECT_TRUE(ErrIs(e, net::ErrTimeout())) << ErrText(e);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 1000ms);

  AttemptPtr gone = throttle.Begin("127.0.0.1:3");
  bool asked = false;
  start = Clock::now();
  e = gone->Wait(
      [&](Clock::time_point t) -> Err {
        if (!asked) {
          asked = true;
          return sleepUntil(std::min(t, Clock::now() + 100ms));
        }
        return net::ErrEOF();
      },
      net::kNoDeadline);
  EXPECT_TRUE(ErrIs(e, net::ErrEOF())) << ErrText(e);
  EXPECT_LT(Clock::now() - start, 500ms);

  AttemptPtr waited = throttle.Begin("127.0.0.1:4");
  start = Clock::now();
  EXPECT_EQ(waited->Wait(sleepUntil, net::kNoDeadline), nullptr);
  EXPECT_GE(Clock::now() - start, AuthThrottle::kMaxDelay - AuthThrottle::kTick);
}

// Many connection threads at once; meaningful under GW_SANITIZE=thread.
TEST(AuthThrottle, ConcurrentCallers) {
  AuthThrottle throttle(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&throttle, t] {
      std::vector<AttemptPtr> open;
      AuthThrottle::Clock::time_point next;
      for (int i = 0; i < 300; ++i) {
        open.push_back(throttle.Begin("192.0.2." + std::to_string((t * 300 + i) % 40) + ":1"));
        open.push_back(throttle.Begin("127.0.0.1:1"));
        (void)open[open.size() / 2]->Ready(&next);
        if (i % 7 == 0) open.front()->Succeeded();
        if (open.size() > 6) open.erase(open.begin(), open.begin() + 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(throttle.Size(), 16u);
  EXPECT_EQ(throttle.Begin("127.0.0.1:1")->Delay(), AuthThrottle::kMaxDelay);
}

TEST(AuthThrottle, KeyOfDropsThePortAndSharesLoopback) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"1.2.3.4:5678", "1.2.3.4"},
      {"[2001:db8::7]:1", "2001:db8::7"},
      {"[::ffff:1.2.3.4]:5678", "1.2.3.4"},  // the IPv4 client of a dual-stack listener
      {"[::ffff:0:1]:5678", "::ffff:0:1"},
      {"[fe80::1%eth0]:5678", "fe80::1%eth0"},
      {"127.0.0.1:5678", "loopback"},
      {"127.200.1.9:1", "loopback"},
      {"[::1]:5678", "loopback"},
      {"[0:0:0:0:0:0:0:1]:5678", "loopback"},
      {"[::ffff:127.3.2.1]:5678", "loopback"},
      {"128.0.0.1:1", "128.0.0.1"},
      {"no port", "no port"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthThrottle::KeyOf(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace gw::socks5
