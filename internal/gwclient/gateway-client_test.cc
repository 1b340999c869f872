// The client core against emulated gateways over real TLS on loopback.
#include "internal/gwclient/gateway-client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/cancel.h"
#include "internal/base/thread.h"
#include "internal/net/listener.h"
#include "internal/net/tcp.h"
#include "test/cpp/capture_logger.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

namespace gw::gwclient {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = test::EmulatorProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  static std::string Unique(const std::string& base) {
    static int n = 0;
    return base + "-" + std::to_string(n++);
  }
  GatewayOptions Gw(const std::string& name, const json& script = json::object()) {
    return {name, emu_->StartGateway(name, script)};
  }
  std::shared_ptr<GatewayClient> NewClient() {
    return std::make_shared<GatewayClient>(log_, Options{10, 10, ""});
  }
  static void NoCb(const std::string&, const std::string&, const Statuses&) {}

  static test::EmulatorProcess* emu_;
  std::shared_ptr<test::CaptureLogger> log_ = std::make_shared<test::CaptureLogger>();
};
test::EmulatorProcess* ClientTest::emu_ = nullptr;

TEST_F(ClientTest, ConnectChoosesFastestAndReportsStatus) {
  auto fast = Gw(Unique("fast"));
  auto slow = Gw(Unique("slow"), {{"status", {{"delayMs", 150}}}});
  auto dead = Gw(Unique("dead"), {{"status", {{"mode", "silent"}}}});
  auto c = NewClient();
  // A ping timeout this short would fail the slow one, but the first
  // selection always allows 3 s.
  ASSERT_FALSE(c->ConnectGateways({slow, fast, dead}, emu_->CaPem(), 50, 60000, 0, NoCb));
  ClientStatus st = c->GetStatus();
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.activeGateway, fast.Name);
  ASSERT_TRUE(st.statuses);
  ASSERT_EQ(st.statuses->size(), 3u);
  EXPECT_FALSE(st.statuses->at(slow.Name).PingErr);
  EXPECT_GE(st.statuses->at(slow.Name).PingTime, milliseconds(140));
  EXPECT_TRUE(st.statuses->at(dead.Name).PingErr);
  EXPECT_EQ(st.statuses->at(fast.Name).Address, fast.Address);
  EXPECT_EQ(ErrText(c->ConnectGateways({}, "", 0, 0, 0, NoCb)), "gateway already connected");
  // Testing while connected leaves the selection alone.
  Statuses tested;
  ASSERT_FALSE(c->TestGateways(emu_->CaPem(), {slow}, 1000, &tested));
  EXPECT_EQ(tested->size(), 1u);
  EXPECT_EQ(c->GetStatus().activeGateway, fast.Name);
  EXPECT_FALSE(c->DisconnectGateways());
  EXPECT_FALSE(c->GetStatus().connected);
}

// Twelve names for one emulated gateway: its count of status requests under
// way at once shows that a pass pings every gateway at the same time.
TEST_F(ClientTest, PassPingsManyGatewaysAtOnce) {
  auto one = Gw(Unique("many"), {{"status", {{"delayMs", 300}}}});
  std::vector<GatewayOptions> gws;
  for (int i = 0; i < 12; ++i) gws.push_back({one.Name + "-" + std::to_string(i), one.Address});
  auto c = NewClient();
  Statuses st;
  ASSERT_FALSE(c->TestGateways(emu_->CaPem(), gws, 3000, &st));
  ASSERT_EQ(st->size(), 12u);
  for (auto& g : gws) EXPECT_FALSE(st->at(g.Name).PingErr) << ErrText(st->at(g.Name).PingErr);
  EXPECT_EQ(emu_->MaxConcurrentStatus(one.Name), 12);
}

TEST_F(ClientTest, PeriodicSelectionSwitchesWhenActiveStops) {
  auto a = Gw(Unique("a"));
  auto b = Gw(Unique("b"), {{"status", {{"delayMs", 60}}}});
  auto c = NewClient();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  ASSERT_FALSE(
      c->ConnectGateways({a, b}, emu_->CaPem(), 1000, 100, 10,
                         [&](const std::string& from, const std::string& to, const Statuses& st) {
                           std::lock_guard<std::mutex> lock(mu);
                           events.emplace_back(from, to);
                           EXPECT_EQ(st->size(), 2u);
                         }));
  EXPECT_EQ(c->GetStatus().activeGateway, a.Name);
  emu_->StopGateway(a.Name);
  bool switched = false;
  for (int i = 0; i < 100 && !switched; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> lock(mu);
    for (auto& e : events) switched |= e.first == a.Name && e.second == b.Name;
  }
  EXPECT_TRUE(switched);
  EXPECT_FALSE(c->DisconnectGateways());
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = events.size();
  }
  std::this_thread::sleep_for(milliseconds(300));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(events.size(), n) << "a callback ran after the disconnect returned";
}

TEST_F(ClientTest, LockTokenAndLoginFollowTheGatewayInUse) {
  test::EchoServer echo;
  auto a = Gw(Unique("la"),
              {{"radius", {{"login", json::array({{{"body", {{"type", 1}, {"token", "A"}}}}})}}}});
  auto b = Gw(Unique("lb"),
              {{"status", {{"delayMs", 80}}},
               {"radius", {{"login", json::array({{{"body", {{"type", 1}, {"token", "B"}}}}})}}}});
  auto c = NewClient();
  EXPECT_EQ(ErrText(c->LockGateway(b.Name)), "gateway not connected");
  EXPECT_EQ(ErrText(c->SetGatewayToken("x")), "gateway not connected");
  ASSERT_FALSE(c->ConnectGateways({a, b}, emu_->CaPem(), 1000, 60000, 10, NoCb));
  RadiusLoginResult r;
  std::optional<RadiusLoginState> st;
  ASSERT_FALSE(c->LoginRadius("u", "p", &r, &st));
  EXPECT_EQ(r.Token, "A");
  ASSERT_FALSE(c->LockGateway(b.Name));
  ASSERT_FALSE(c->LoginRadius("u", "p", &r, &st));
  EXPECT_EQ(r.Token, "B");
  EXPECT_EQ(c->GetStatus().activeGateway, a.Name);  // the selection's own choice
  ASSERT_FALSE(c->SetGatewayToken("tok-9"));
  auto sel = c->selectorForTest();
  net::DialFunc dial = sel->GetConnectDialTCP();
  net::ConnPtr t;
  ASSERT_FALSE(dial(1, "127.0.0.1", static_cast<uint16_t>(echo.Port()), &t));
  t->Close();
  json reqs = emu_->Requests(b.Name);
  EXPECT_EQ(reqs.back()["body"]["token"], "tok-9");
  EXPECT_FALSE(c->DisconnectGateways());
}

// Pings, logins and tunnel set-ups in flight end when the gateways are
// disconnected: against a gateway that answers TLS but never a request, and
// one that accepts TCP and never sends a TLS byte.
TEST_F(ClientTest, DisconnectCutsShortWhatIsInFlight) {
  auto ok = Gw(Unique("cut-ok"));
  auto mute =
      Gw(Unique("cut-mute"), {{"status", {{"mode", "silent"}}},
                              {"connect", {{"mode", "silent"}}},
                              {"radius", {{"login", json::array({{{"mode", "silent"}}})}}}});
  std::unique_ptr<net::TcpListener> noTls;  // never accepts: the kernel completes TCP only
  ASSERT_FALSE(net::TcpListener::Listen("127.0.0.1:0", &noTls));
  GatewayOptions hs{Unique("cut-hs"), "127.0.0.1:" + std::to_string(noTls->Port())};
  for (const GatewayOptions& stuck : {mute, hs}) {
    SCOPED_TRACE(stuck.Name);
    auto c = NewClient();
    // Passes every 50 ms, each waiting up to 20 s for the stuck gateway.
    ASSERT_FALSE(c->ConnectGateways({ok, stuck}, emu_->CaPem(), 20000, 50, 0, NoCb));
    ASSERT_FALSE(c->LockGateway(stuck.Name));
    auto sel = c->selectorForTest();
    net::DialFunc dial = sel->GetConnectDialTCP();
    Err loginErr, dialErr;
    std::thread login([&] {
      RadiusLoginResult r;
      std::optional<RadiusLoginState> st;
      loginErr = c->LoginRadius("u", "p", &r, &st);
    });
    std::thread tunnel([&] {
      net::ConnPtr t;
      dialErr = dial(1, "127.0.0.1", 9, &t);
    });
    // A pass, the login and the tunnel set-up are all waiting by now.
    std::this_thread::sleep_for(milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->DisconnectGateways());
    login.join();
    tunnel.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(loginErr);
    EXPECT_TRUE(dialErr);
    EXPECT_FALSE(c->GetStatus().connected);
  }
  // Nothing of it runs on: every engine thread ends.
  EXPECT_TRUE(base::WaitForLiveThreads(0, std::chrono::seconds(20))) << base::LiveThreads();
}

// A large set, half of it never finishing the handshake: the disconnect
// does not wait for the pass's 20 s ping timeout.
TEST_F(ClientTest, DisconnectEndsALargePassAtOnce) {
  auto ok = Gw(Unique("many-ok"));
  std::unique_ptr<net::TcpListener> noTls;
  ASSERT_FALSE(net::TcpListener::Listen("127.0.0.1:0", &noTls));
  std::vector<GatewayOptions> gws;
  for (int i = 0; i < 100; ++i) {
    gws.push_back({ok.Name + "-" + std::to_string(i), ok.Address});
    gws.push_back({"hs-" + std::to_string(i), "127.0.0.1:" + std::to_string(noTls->Port())});
  }
  auto c = NewClient();
  ASSERT_FALSE(c->ConnectGateways(gws, emu_->CaPem(), 20000, 50, 0, NoCb));
  std::this_thread::sleep_for(milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->DisconnectGateways());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Cancels `token` from a thread of its own after `after`; joined when it goes.
class CancelLater {
 public:
  CancelLater(base::CancelToken& token, milliseconds after)
      : thread_([&token, after] {
          std::this_thread::sleep_for(after);
          token.Cancel();
        }) {}
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

bool IsCancelled(const Err& e) {
  const auto* coded = ErrAs<Error>(e);
  return coded && coded->Code == ErrCancelled && ErrText(e) == "call cancelled";
}

// A test pass and a connect, each waiting on a gateway that accepts TCP and
// never answers the handshake, end soon after their token is cancelled and
// leave nothing behind: no statuses, no selector, and the next connect works.
TEST_F(ClientTest, CancelCutsShortATestPassAndAConnect) {
  auto ok = Gw(Unique("cancel-ok"));
  std::unique_ptr<net::TcpListener> noTls;  // never accepts: the kernel completes TCP only
  ASSERT_FALSE(net::TcpListener::Listen("127.0.0.1:0", &noTls));
  GatewayOptions hs{Unique("cancel-hs"), "127.0.0.1:" + std::to_string(noTls->Port())};
  auto c = NewClient();
  {
    base::CancelToken token;
    Statuses st;
    auto t0 = std::chrono::steady_clock::now();
    Err err;
    {
      CancelLater later(token, milliseconds(200));
      // Without the cancel this waits out the 20 s ping timeout.
      err = c->TestGateways(emu_->CaPem(), {ok, hs}, 20000, &st, &token);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(IsCancelled(err)) << ErrText(err);
    EXPECT_FALSE(st);
  }
  {
    base::CancelToken token;
    std::atomic<int> events{0};
    auto t0 = std::chrono::steady_clock::now();
    Err err;
    {
      CancelLater later(token, milliseconds(200));
      // The first selection allows 3 s whatever the timeout says.
      err = c->ConnectGateways(
          {ok, hs}, emu_->CaPem(), 20000, 50, 0,
          [&](const std::string&, const std::string&, const Statuses&) { ++events; }, false,
          &token);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(IsCancelled(err)) << ErrText(err);
    EXPECT_FALSE(c->GetStatus().connected);
    EXPECT_FALSE(c->selectorForTest());
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(events.load(), 0);
  }
  ASSERT_FALSE(c->ConnectGateways({ok}, emu_->CaPem(), 1000, 60000, 0, NoCb));
  EXPECT_EQ(c->GetStatus().activeGateway, ok.Name);
  EXPECT_FALSE(c->DisconnectGateways());
}

// Two logins wait on a gateway that never answers them while a tunnel
// through it carries data: cancelling one login's token ends that login
// alone; the other waits on until its own token is cancelled, and the
// tunnel carries on. A challenge answer cut short leaves its state as it was.
TEST_F(ClientTest, CancelCutsOnlyItsOwnLogin) {
  test::EchoServer echo;
  auto gw = Gw(Unique("cancel-login"), {{"radius",
                                         {{"login", json::array({{{"mode", "silent"}}})},
                                          {"challenge", json::array({{{"mode", "silent"}}})}}}});
  auto c = NewClient();
  ASSERT_FALSE(c->ConnectGateways({gw}, emu_->CaPem(), 1000, 60000, 0, NoCb));
  net::ConnPtr tunnel;
  ASSERT_FALSE(c->selectorForTest()->GetConnectDialTCP()(
      1, "127.0.0.1", static_cast<uint16_t>(echo.Port()), &tunnel));

  base::CancelToken first, second;
  struct Login {
    Err err;
    RadiusLoginResult result;
    std::optional<RadiusLoginState> state;
    base::Completion done;
  } a, b;
  auto run = [&](Login& l, base::CancelToken& token) {
    return std::thread([&] {
      l.err = c->LoginRadius("u", "p", &l.result, &l.state, &token);
      l.done.Set();
    });
  };
  const size_t before = emu_->Requests(gw.Name).size();
  std::thread ta = run(a, first), tb = run(b, second);
  // Both logins' requests are at the gateway: each waits for its answer.
  for (int i = 0; i < 500 && emu_->Requests(gw.Name).size() < before + 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto t0 = std::chrono::steady_clock::now();
  first.Cancel();
  EXPECT_TRUE(a.done.WaitFor(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(b.done.WaitFor(milliseconds(300)));
  second.Cancel();
  ta.join();
  tb.join();
  for (Login* l : {&a, &b}) {
    EXPECT_TRUE(IsCancelled(l->err)) << ErrText(l->err);
    EXPECT_FALSE(l->state);
  }

  RadiusLoginState state{"srv-1", std::vector<uint8_t>{1, 2}, gw.Name, "u"};
  RadiusLoginResult r;
  base::CancelToken third;
  Err err;
  {
    CancelLater later(third, milliseconds(200));
    err = c->LoginRadiusChallenge(state, "123", &r, &third);
  }
  EXPECT_TRUE(IsCancelled(err)) << ErrText(err);
  EXPECT_EQ(state.RadiusServerId, "srv-1");
  EXPECT_EQ(state.State, (std::vector<uint8_t>{1, 2}));

  const std::string data = "still through";
  ASSERT_FALSE(tunnel->Write(data.data(), data.size()));
  std::string back(data.size(), '\0');
  ASSERT_FALSE(net::ReadFull(*tunnel, back.data(), back.size()));
  EXPECT_EQ(back, data);
  tunnel->Close();
  EXPECT_FALSE(c->DisconnectGateways());
}

// A cancel that comes once the proxy listens, while its start is still
// under way: the start completes, is undone, and fails as cancelled; its
// port is free again when the call returns. A cancel that comes too late
// leaves a proxy that runs.
TEST_F(ClientTest, CancelDuringAProxyStartStopsItAgain) {
  auto c = NewClient();
  std::unique_ptr<net::TcpListener> probe;
  ASSERT_FALSE(net::TcpListener::Listen("127.0.0.1:0", &probe));
  const std::string addr = "127.0.0.1:" + std::to_string(probe->Port());
  probe.reset();
  int undone = 0;
  for (int i = 0; i < 20; ++i) {
    base::CancelToken token;
    std::atomic<bool> returned{false};
    // A connect succeeds from the moment the listener listens, before the
    // start has begun to serve.
    std::thread canceller([&] {
      while (!returned) {
        std::shared_ptr<net::TcpConn> conn;
        if (!net::DialTCP(addr, &conn)) break;
      }
      token.Cancel();
    });
    Err err = c->StartProxy("127.0.0.1", addr.substr(addr.rfind(':') + 1), {}, &token);
    returned = true;
    canceller.join();
    if (err) {
      ASSERT_TRUE(IsCancelled(err)) << ErrText(err);
      ++undone;
      EXPECT_FALSE(c->GetStatus().proxyRunning);
      std::unique_ptr<net::TcpListener> again;
      EXPECT_FALSE(net::TcpListener::Listen(addr, &again)) << "the undone proxy's port is taken";
    } else {
      EXPECT_TRUE(c->GetStatus().proxyRunning);
      ASSERT_FALSE(c->StopProxy());
    }
  }
  RecordProperty("undone", undone);
}

// A thread that cannot be started fails the call that needed it with the
// system's error, leaves nothing half-made, and the next call works.
TEST_F(ClientTest, ThreadStartFailuresFailCleanly) {
  auto gw = Gw(Unique("nothread"));
  auto c = NewClient();
  std::unique_ptr<net::TcpListener> probe;
  ASSERT_FALSE(net::TcpListener::Listen("127.0.0.1:0", &probe));
  const std::string port = std::to_string(probe->Port());
  probe.reset();
  // The serving task's own thread, then one of the serving loops'.
  for (int after : {0, 1}) {
    SCOPED_TRACE(after);
    base::FailThreadStartsForTest(1, after);
    Err err = c->StartProxy("127.0.0.1", port);
    base::FailThreadStartsForTest(0);
    ASSERT_TRUE(err);
    EXPECT_EQ(ErrText(err), "Resource temporarily unavailable");
    EXPECT_FALSE(c->GetStatus().proxyRunning);
    // Both sockets were closed: the same port starts at once.
    ASSERT_FALSE(c->StartProxy("127.0.0.1", port));
    EXPECT_TRUE(c->GetStatus().proxyRunning);
    ASSERT_FALSE(c->StopProxy());
  }
  // A ping pass without any thread to spare still pings every gateway.
  std::vector<GatewayOptions> gws;
  for (int i = 0; i < 6; ++i) gws.push_back({gw.Name + "-" + std::to_string(i), gw.Address});
  Statuses st;
  base::FailThreadStartsForTest(1000);
  Err testErr = c->TestGateways(emu_->CaPem(), gws, 3000, &st);
  base::FailThreadStartsForTest(0);
  ASSERT_FALSE(testErr);
  ASSERT_EQ(st->size(), 6u);
  for (auto& g : gws) EXPECT_FALSE(st->at(g.Name).PingErr) << ErrText(st->at(g.Name).PingErr);
  // One gateway: the first pass needs no thread, the selector's loop does.
  base::FailThreadStartsForTest(1);
  Err connectErr = c->ConnectGateways({gw}, emu_->CaPem(), 1000, 60000, 0, NoCb);
  base::FailThreadStartsForTest(0);
  ASSERT_TRUE(connectErr);
  EXPECT_EQ(ErrText(connectErr), "Resource temporarily unavailable");
  EXPECT_FALSE(c->GetStatus().connected);
  ASSERT_FALSE(c->ConnectGateways({gw}, emu_->CaPem(), 1000, 60000, 0, NoCb));
  EXPECT_TRUE(c->GetStatus().connected);
  EXPECT_FALSE(c->DisconnectGateways());
  EXPECT_TRUE(base::WaitForLiveThreads(0, std::chrono::seconds(20))) << base::LiveThreads();
}

}  // namespace
}  // namespace gw::gwclient
