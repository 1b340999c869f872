#include "internal/gwclient/gwselect/gateway-select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/gwclient/failure_kind.h"
#include "pkg/gwprotocol/error.h"
#include "test/cpp/capture_logger.h"

namespace gw::gwclient::gwselect {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A gateway whose ping time and state a test sets; it records what reaches it.
class FakeConn : public gwclientconn::GatewayConn {
 public:
  FakeConn(std::string name, nanoseconds ping, bool up = true)
      : name_(std::move(name)), ping_(ping), up_(up) {}
  void Set(nanoseconds ping, bool up) {
    std::lock_guard<std::mutex> lock(mu_);
    ping_ = ping;
    up_ = up;
  }
  // Records the address type too, so that a test can see what the selector passed on, then fails,
  // so no connection is needed.
  Err DialTCP(uint8_t addrType, const std::string& host, uint16_t port, net::ConnPtr*) override {
    std::lock_guard<std::mutex> lock(mu_);
    dials.push_back(std::to_string(addrType) + " " + host + ":" + std::to_string(port));
    return NewErr("fake dial");
  }
  std::string GetAddress() const override { return name_ + ".example:443"; }
  std::string GetName() const override { return name_; }
  Err LoginRadius(const std::string& login, const std::string&, RadiusLoginResult* r,
                  std::optional<RadiusLoginState>*, const base::CancelToken*) override {
    std::lock_guard<std::mutex> lock(mu_);
    logins.push_back(login);
    r->ResultType = RadiusResultType::Accept;
    // The token carries the gateway's name, which tells a test where the selector sent the login.
    r->Token = name_;
    return nullptr;
  }
  Err LoginRadiusChallenge(const std::string& answer, RadiusLoginState&, RadiusLoginResult*,
                           const base::CancelToken*) override {
    std::lock_guard<std::mutex> lock(mu_);
    logins.push_back("challenge " + answer);
    return nullptr;
  }
  void SetToken(const std::string& token) override {
    std::lock_guard<std::mutex> lock(mu_);
    tokens.push_back(token);
  }
  // The call is counted before the barrier runs, so a test that sees statusCalls rise knows the
  // ping is under way. The barrier runs without mu_, which keeps Set and the recorders usable
  // while a ping is held. On failure PingTime is left as it was.
  Err Status(nanoseconds timeout, GatewayStatus* r) override {
    ++statusCalls;
    lastTimeout = timeout.count();
    if (barrier) barrier();
    std::lock_guard<std::mutex> lock(mu_);
    if (!up_) return NewErr("i/o timeout");
    r->PingTime = ping_;
    return nullptr;
  }

  std::mutex mu_;
  std::vector<std::string> dials, logins, tokens;
  std::atomic<int> statusCalls{0};
  std::atomic<nanoseconds::rep> lastTimeout{0};
  // Read without a lock by the pinging threads, so set it while no pass is running.
  std::function<void()> barrier;

 private:
  std::string name_;
  nanoseconds ping_;
  bool up_;
};

struct Fixture {
  std::shared_ptr<test::CaptureLogger> log = std::make_shared<test::CaptureLogger>();
  std::map<std::string, std::shared_ptr<FakeConn>> fakes;
  // Copies the pointers, not the fakes. A fake added after this call is unknown to the selector
  // built from the result.
  GatewayConns Conns() const {
    GatewayConns c;
    for (auto& [n, f] : fakes) c[n] = f;
    return c;
  }
  std::shared_ptr<FakeConn> Add(const std::string& name, nanoseconds ping, bool up = true) {
    return fakes[name] = std::make_shared<FakeConn>(name, ping, up);
  }
  // The interval matters only to tests that call Start. The fakes merely record the 500 ms ping
  // timeout, so it does not end a barrier that blocks.
  std::unique_ptr<GatewaySelector> Make(nanoseconds interval = milliseconds(50),
                                        nanoseconds threshold = milliseconds(10)) {
    return std::make_unique<GatewaySelector>(log, Conns(), interval, milliseconds(500), threshold);
  }
  // The stored choice of the last selection, which stays the same when another gateway is locked.
  // Empty before the first selection.
  std::string Active(GatewaySelector& s) {
    Statuses st;
    std::string a;
    s.GetCachedStatus(&st, &a);
    return a;
  }
};

TEST(PingGateways, EmptySetAndStatuses) {
  Fixture f;
  // An empty set still gives a status map, not null.
  EXPECT_TRUE(PingGateways({}, seconds(1))->empty());
  f.Add("a", milliseconds(7));
  f.Add("b", milliseconds(1), false);
  Statuses st = PingGateways(f.Conns(), nanoseconds::zero());
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ(st->at("a").PingTime, milliseconds(7));
  EXPECT_EQ(st->at("a").Address, "a.example:443");
  EXPECT_FALSE(st->at("a").PingErr);
  EXPECT_EQ(ErrText(st->at("b").PingErr), "i/o timeout");
  // The failing fake never wrote a ping time, so the slot keeps its initial zero. PingErr has to
  // be looked at first, or a gateway that is down would seem the fastest.
  EXPECT_EQ(st->at("b").PingTime, nanoseconds::zero());
  // A zero timeout becomes the 3 s default.
  EXPECT_EQ(nanoseconds(f.fakes["a"]->lastTimeout), seconds(3));
}

// Every gateway's ping must be in progress at the same time: each fake waits
// until all of them have entered Status.
TEST(PingGateways, PingsAllAtOnce) {
  Fixture f;
  // Well below kMaxPingThreads, so no ping has to wait for another one's thread.
  const int n = 8;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool allIn = false;
  for (int i = 0; i < n; ++i) {
    auto c = f.Add("g" + std::to_string(i), milliseconds(i + 1));
    c->barrier = [&] {
      std::unique_lock<std::mutex> lock(mu);
      if (++entered == n) allIn = true;
      cv.notify_all();
      // The limit keeps a ping from waiting forever for others that have not begun.
      cv.wait_for(lock, seconds(10), [&] { return allIn; });
    };
  }
  Statuses st = PingGateways(f.Conns(), seconds(1));
  EXPECT_TRUE(allIn);
  EXPECT_EQ(st->size(), static_cast<size_t>(n));
}

// The first pass has no active gateway and takes a at 1 ms over b at 100 ms. The second applies
// the threshold: 30 against 25 is a gap of 5 ms and a stays, 35 against 25 is 10 ms and b takes
// over. At 20 ms a is itself the best, so the gap is 0.
TEST(SelectActive, ChoiceAndThresholdRule) {
  struct Case {
    const char* what;
    int activeMs;  // ping of the gateway made active first; -1 = it goes down
    int otherMs;   // ping of the other gateway on the second pass
    const char* want;
  } cases[] = {
      {"5 ms faster stays under a 10 ms threshold", 30, 25, "a"},
      {"a difference equal to the threshold switches", 35, 25, "b"},
      {"the active going down switches", -1, 25, "b"},
      {"the active being fastest stays", 20, 25, "a"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto a = f.Add("a", milliseconds(1));
    auto b = f.Add("b", milliseconds(100));
    auto sel = f.Make();
    sel->SelectActive();
    ASSERT_EQ(f.Active(*sel), "a") << c.what;
    // A negative activeMs becomes a failing ping. The 0 passed with it is not used, because a
    // failed ping returns before the time is written.
    a->Set(milliseconds(c.activeMs < 0 ? 0 : c.activeMs), c.activeMs >= 0);
    b->Set(milliseconds(c.otherMs), true);
    sel->SelectActiveOpt(seconds(1), milliseconds(10));
    EXPECT_EQ(f.Active(*sel), c.want) << c.what;
  }
}

TEST(SelectActive, LogLinesAndAllDown) {
  Fixture f;
  f.Add("a", milliseconds(40));
  f.Add("b", milliseconds(25));
  f.Add("c", milliseconds(60));
  auto sel = f.Make();
  sel->SelectActive();
  EXPECT_EQ(f.Active(*sel), "b");
  EXPECT_TRUE(f.log->Has("gateway-select: found best gateway 'b'"));
  EXPECT_TRUE(f.log->Has("gateway-select: ping for gateway b: 25ms"));
  EXPECT_TRUE(f.log->Has("gateway-select: updating active gateway task"));
  f.log->Clear();
  // The best gateway is already the active one. The line about a better gateway is still logged,
  // since it comes before the ping times are compared, and the gap of 0 s then keeps b.
  sel->SelectActive();
  EXPECT_TRUE(f.log->Has("gateway-select: found better gateway 'b'->'b'"));
  EXPECT_TRUE(
      f.log->Has("gateway-select: active gateway 'b' is still up, ping diff with best: 0s"));
  EXPECT_TRUE(f.log->Has("gateway-select: ping diff too low, keeping gateway 'b'"));
  for (auto& [n, c] : f.fakes) c->Set(nanoseconds::zero(), false);
  f.log->Clear();
  sel->SelectActive();
  EXPECT_EQ(f.Active(*sel), "");
  EXPECT_TRUE(f.log->Has("gateway-select: non of gateways up"));
  EXPECT_TRUE(f.log->Has("gateway-select: ping for gateway a faield with error: i/o timeout"));
  // Nothing is logged about b having been active, because the choice ends as soon as no usable
  // ping is found.
  EXPECT_EQ(f.log->Lines().size(), 5u);  // three failures, the updating line, none up
}

// The search starts from maxUsablePing, 10 times 3 s, and takes only shorter pings. Exactly 30 s
// is therefore passed over, although the ping succeeded and its status carries no error.
TEST(SelectActive, PingOfThirtySecondsOrMoreNeverChosen) {
  Fixture f;
  f.Add("slow", seconds(30));
  auto sel = f.Make();
  sel->SelectActive();
  EXPECT_EQ(f.Active(*sel), "");
  Statuses st;
  std::string a;
  sel->GetCachedStatus(&st, &a);
  ASSERT_EQ(st->size(), 1u);
  EXPECT_FALSE(st->at("slow").PingErr);
}

TEST(GatewaySelector, LockForwardsWhileSelectionReportsItsOwnChoice) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  auto b = f.Add("b", milliseconds(50));
  auto sel = f.Make();
  sel->SelectActive();
  EXPECT_EQ(ErrText(sel->LockGateway("")), "gateway-selector: invalid gateway name ");
  EXPECT_EQ(ErrText(sel->LockGateway("zz")), "gateway-selector: invalid gateway name zz");
  ASSERT_FALSE(sel->LockGateway("b"));
  RadiusLoginResult r;
  std::optional<RadiusLoginState> st;
  ASSERT_FALSE(sel->LoginRadius("u", "p", &r, &st));
  EXPECT_EQ(r.Token, "b");
  auto dial = sel->GetConnectDialTCP("x:1");
  ASSERT_TRUE(dial);
  net::ConnPtr out;
  dial(3, "dest", 443, &out);
  EXPECT_EQ(b->dials, std::vector<std::string>{"0 dest:443"});
  f.log->Clear();
  sel->SelectActive();
  EXPECT_EQ(f.Active(*sel), "a");
  EXPECT_TRUE(f.log->Has("gateway-select: updating active gateway task skiped (locked on 'b')"));
  sel->SetToken("t1");
  EXPECT_EQ(a->tokens, std::vector<std::string>{"t1"});
  EXPECT_EQ(b->tokens, std::vector<std::string>{"t1"});
  // Unlocked, the next tunnel follows the last selection's choice at once.
  sel->UnlockGateway();
  auto after = sel->GetConnectDialTCP("x:1");
  ASSERT_TRUE(after);
  after(3, "dest", 444, &out);
  EXPECT_EQ(a->dials, std::vector<std::string>{"0 dest:444"});
  EXPECT_EQ(b->dials.size(), 1u);
  f.log->Clear();
  sel->SelectActive();
  EXPECT_FALSE(f.log->Has("gateway-select: updating active gateway task skiped (locked on 'b')"));
}

// With its one gateway down the selection stores an empty name, which matches no gateway. Dialing
// then gives an empty function and both logins fail before they reach the fake.
TEST(GatewaySelector, NothingInUse) {
  Fixture f;
  f.Add("a", milliseconds(1), false);
  auto sel = f.Make();
  sel->SelectActive();
  EXPECT_FALSE(sel->GetConnectDialTCP("x:1"));
  RadiusLoginResult r;
  std::optional<RadiusLoginState> st;
  EXPECT_EQ(ErrText(sel->LoginRadius("u", "p", &r, &st)),
            "gateway-selector: active gateway missing");
  RadiusLoginState s;
  EXPECT_EQ(ErrText(sel->LoginRadiusChallenge("x", s, &r)),
            "gateway-selector: active gateway missing");
}

// A dial function keeps the gateway it was bound to.
TEST(GatewaySelector, DialFunctionBoundWhenHandedOut) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  auto b = f.Add("b", milliseconds(50));
  auto sel = f.Make();
  sel->SelectActive();
  auto dial = sel->GetConnectDialTCP("d:1");
  a->Set(milliseconds(0), false);
  sel->SelectActive();
  ASSERT_EQ(f.Active(*sel), "b");
  net::ConnPtr out;
  // The function holds its own pointer to a, so it still dials there after b has become active.
  dial(1, "h", 1, &out);
  EXPECT_EQ(a->dials.size(), 1u);
  EXPECT_TRUE(b->dials.empty());
}

TEST(GatewaySelector, LoopCallsBackOncePerPeriodAndStopWaits) {
  Fixture f;
  f.Add("a", milliseconds(1));
  auto sel = f.Make(milliseconds(40));
  // Makes a active before the loop starts. Without this the first callback would report an empty
  // name as the gateway before it.
  sel->SelectActive();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::atomic<bool> inCallback{false};
  // Taken before Start, so the measured delay cannot come out shorter than the period the loop
  // waits.
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<nanoseconds::rep> firstAt{0};
  ASSERT_EQ(sel->Start([&](const std::string& from, const std::string& to, const Statuses& st) {
    inCallback = true;
    if (firstAt == 0) firstAt = (std::chrono::steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(from, to);
    EXPECT_EQ(st->size(), 1u);
    // Keeps the callback busy for a while, so that a Stop that failed to wait for it would be
    // likely to find inCallback still set.
    std::this_thread::sleep_for(milliseconds(5));
    inCallback = false;
  }),
            nullptr);
  // The second Start is refused before it touches the thread, so the first loop carries on with
  // its own callback.
  EXPECT_NE(sel->Start([](auto&, auto&, auto&) {}), nullptr);
  EXPECT_TRUE(f.log->Has("gwselect: gateway selector already started !!!BUG IN CODE!!!"));
  // Waits up to 2 s for three callbacks, 200 rounds of 10 ms.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (calls.size() >= 3) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Called without holding mu: the callback takes mu and Stop waits for the callback, so holding
  // it here could deadlock.
  sel->Stop();
  EXPECT_FALSE(inCallback);
  EXPECT_GE(nanoseconds(firstAt), milliseconds(40));  // first call one period after Start
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = calls.size();
    ASSERT_GE(n, 3u);
    for (auto& c : calls) {
      EXPECT_EQ(c.first, "a");
      EXPECT_EQ(c.second, "a");
    }
  }
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(calls.size(), n);  // no callback after Stop returned
  EXPECT_TRUE(f.log->Has("gwselect: stop called"));
}

// Stop before Start returns (after the selection in progress) and the later
// Start of the overlapping connect starts no loop.
TEST(GatewaySelector, StopBeforeStartRefusesLaterStart) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  std::atomic<bool> release{false};
  // Holds the ping until release is set, or for about 1 s at most.
  a->barrier = [&] {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(milliseconds(2));
  };
  auto sel = f.Make(milliseconds(10));
  std::thread connect([&] { sel->SelectActive(); });
  while (a->statusCalls == 0) std::this_thread::sleep_for(milliseconds(1));
  // Runs on its own thread because Stop blocks until the selection in progress has ended, which
  // needs release. The short sleep after it gives Stop time to mark the selector as stopped.
  std::thread stopper([&] { sel->Stop(); });
  std::this_thread::sleep_for(milliseconds(20));
  release = true;
  connect.join();
  stopper.join();
  std::atomic<int> called{0};
  EXPECT_NE(sel->Start([&](auto&, auto&, auto&) { ++called; }), nullptr);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(called, 0);
}

}  // namespace
}  // namespace gw::gwclient::gwselect

namespace gw::gwclient::gwselect {
namespace {

// A zero interval means the 5 s default, not a loop that spins.
TEST(GatewaySelector, ZeroIntervalIsTheDefault) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  auto sel = f.Make(nanoseconds::zero());
  std::atomic<int> calls{0};
  ASSERT_EQ(sel->Start([&](auto&, auto&, auto&) { ++calls; }), nullptr);
  // Far shorter than the 5 s default. As the first selection comes one period after Start, not
  // even one ping may have been made by now.
  std::this_thread::sleep_for(milliseconds(300));
  sel->Stop();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(a->statusCalls, 0);
}

}  // namespace
}  // namespace gw::gwclient::gwselect

namespace gw::gwclient::gwselect {
namespace {

TEST(GatewaySelector, FailOverRunsOnePassOnTheLoopForConcurrentFailures) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  f.Add("b", milliseconds(40));
  // So long that no periodic pass falls within the test, and a pass that does run must come from
  // FailOver.
  auto sel = f.Make(std::chrono::minutes(10));
  sel->EnableFailover();
  sel->SelectActive();
  ASSERT_EQ(f.Active(*sel), "a");
  std::mutex mu;
  std::vector<std::string> passes;
  std::thread::id loopId;
  ASSERT_EQ(sel->Start([&](const std::string& from, const std::string& to, const Statuses&) {
    std::lock_guard<std::mutex> lock(mu);
    passes.push_back(from + ">" + to);
    loopId = std::this_thread::get_id();
  }),
            nullptr);
  a->Set(milliseconds(0), false);
  // An error without a kind counts as the gateway's own failure, so it asks for a new selection.
  Err down = NewErr("dial tcp a.example:443: connect: connection refused");
  std::vector<std::thread> callers;
  std::atomic<int> retries{0};
  for (int i = 0; i < 4; ++i) {
    // The first caller asks for the pass. The others either wait for that same pass or, if they
    // come after it but within a second of the request, return true at once. All four are thus
    // told to retry.
    callers.emplace_back([&] {
      if (sel->FailOver(down)) ++retries;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(retries, 4);
  EXPECT_EQ(f.Active(*sel), "b");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Already filled in when the callers return, since the loop marks the pass as finished only
    // after its callback.
    EXPECT_EQ(passes, std::vector<std::string>{"a>b"});
    EXPECT_NE(loopId, std::this_thread::get_id());
  }
  EXPECT_TRUE(
      f.log->Has("gateway-select: tunnel through 'a' failed (dial tcp a.example:443: "
                 "connect: connection refused), selecting again"));
  // Within a second of that pass: retry on its choice, no new pass.
  EXPECT_TRUE(sel->FailOver(down));
  // Time for an unwanted second pass to show up.
  std::this_thread::sleep_for(milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(passes.size(), 1u);
  }
  sel->Stop();
  // After Stop there is no loop to run a pass.
  EXPECT_FALSE(sel->FailOver(down));
}

TEST(GatewaySelector, FailOverDoesNothingWhenOffRefusedOrLocked) {
  // Each case has a single reason for FailOver to decline. The plain timeouts would start a pass
  // if fail-over were on and no gateway locked, and in the other cases only the kind of the error
  // stands in the way.
  struct Case {
    const char* name;
    bool enable;
    bool lock;
    Err why;
  } cases[] = {
      {"off", false, false, NewErr("i/o timeout")},
      {"refused destination", true, false,
       WithKind(FailureKind::GatewayRefused, NewErr("gw-conn-failed: ConnectError: no route"))},
      {"error response", true, false,
       WithKind(FailureKind::GatewayRefused, std::make_shared<gwprotocol::ErrorResp>())},
      {"locked", true, true, NewErr("i/o timeout")},
      {"cancelled", true, false,
       WithKind(FailureKind::Cancelled, NewErr("gateway-client-conn: cancelled"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Add("a", milliseconds(1));
    f.Add("b", milliseconds(40));
    auto sel = f.Make(std::chrono::minutes(10));
    if (c.enable) sel->EnableFailover();
    sel->SelectActive();
    if (c.lock) {
      ASSERT_EQ(sel->LockGateway("a"), nullptr);
    }
    std::atomic<int> passes{0};
    // The loop has to be running, or FailOver would return false for that reason alone.
    ASSERT_EQ(sel->Start([&](auto&, auto&, auto&) { ++passes; }), nullptr);
    EXPECT_FALSE(sel->FailOver(c.why));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(passes, 0);
    sel->Stop();
  }
}

TEST(GatewaySelector, StopWakesAFailOverWaitingForItsPass) {
  Fixture f;
  auto a = f.Add("a", milliseconds(1));
  auto sel = f.Make(std::chrono::minutes(10));
  sel->EnableFailover();
  sel->SelectActive();
  std::mutex mu;
  std::condition_variable cv;
  bool inPass = false, release = false;
  // Set after the first selection, which would otherwise block here with nobody to release it.
  a->barrier = [&] {
    std::unique_lock<std::mutex> lock(mu);
    inPass = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_EQ(sel->Start([](auto&, auto&, auto&) {}), nullptr);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // False although a pass was asked for: once the selector is stopped, a retry is pointless.
    EXPECT_FALSE(sel->FailOver(NewErr("i/o timeout")));
    returned = true;
  });
  {
    // Stop must come while the pass is running, so wait until the loop's ping has begun.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return inPass; });
  }
  // On its own thread, since Stop cannot return while the ping is held.
  std::thread stopper([&] { sel->Stop(); });
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(returned);  // woken by Stop while the pass still runs
  {
    std::lock_guard<std::mutex> lock(mu);
    // Must come before the stopper is joined: Stop waits for the loop, the loop waits for this
    // ping, and the ping waits without a time limit.
    release = true;
  }
  cv.notify_all();
  waiter.join();
  stopper.join();
}

}  // namespace
}  // namespace gw::gwclient::gwselect
