// One gateway over real TLS on loopback, against the project's emulator.
#include "internal/gwclient/gwclientconn/gateway_client_conn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "internal/base/thread.h"
#include "internal/gwclient/failure_kind.h"
#include "internal/net/handshake_threads.h"
#include "test/cpp/capture_logger.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

namespace gw::gwclient::gwclientconn {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

class GatewayConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = test::EmulatorProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  std::shared_ptr<GatewayClientConn> Conn(const std::string& name, const json& script,
                                          const std::string& cert = "default",
                                          const std::string& ca = "") {
    std::string addr = emu_->StartGateway(name, script, cert);
    std::shared_ptr<const net::TlsClientConfig> tls;
    EXPECT_FALSE(net::TlsClientConfig::FromPem(ca.empty() ? emu_->CaPem() : ca, &tls));
    return std::make_shared<GatewayClientConn>(log_, name, addr, tls);
  }
  std::string Unique(const std::string& base) { return base + "-" + std::to_string(counter_++); }

  static test::EmulatorProcess* emu_;
  static int counter_;
  std::shared_ptr<test::CaptureLogger> log_ = std::make_shared<test::CaptureLogger>();
};
test::EmulatorProcess* GatewayConnTest::emu_ = nullptr;
int GatewayConnTest::counter_ = 0;

TEST_F(GatewayConnTest, StatusRadiusSettings) {
  struct Case {
    const char* script;
    bool radius;
    std::string user;
  } cases[] = {
      {"{}", false, ""},
      {R"({"status": {"radiusSettings": null}})", false, ""},
      {R"({"status": {"radiusSettings": {}}})", true, ""},
      {R"({"status": {"responseType": 2,
                      "radiusSettings": {"label_user": "User", "label_password": "Pin"}}})",
       true, "User"},
  };
  for (const auto& c : cases) {
    auto gw = Conn(Unique("st"), json::parse(c.script));
    GatewayStatus r;
    ASSERT_FALSE(gw->Status(seconds(3), &r)) << c.script;
    EXPECT_EQ(r.Radius.has_value(), c.radius) << c.script;
    EXPECT_EQ(r.Radius.value_or(RadiusSettings{}).LabelUser, c.user);
    EXPECT_GT(r.PingTime.count(), 0);
  }
}

TEST_F(GatewayConnTest, StatusFailures) {
  GatewayStatus r;
  // Chained to another CA, and a certificate that does not name the host.
  auto other = Conn(Unique("other-ca"), json::object(), "other-ca");
  Err err = other->Status(seconds(3), &r);
  ASSERT_TRUE(err);
  EXPECT_NE(ErrText(err).find("certificate verify failed"), std::string::npos) << ErrText(err);
  EXPECT_EQ(KindOf(err), FailureKind::VerificationFailed);
  auto wrong = Conn(Unique("wrong-host"), json::object(), "wrong-host");
  err = wrong->Status(seconds(3), &r);
  ASSERT_TRUE(err);
  EXPECT_NE(ErrText(err).find("certificate verify failed"), std::string::npos) << ErrText(err);
  EXPECT_EQ(KindOf(err), FailureKind::VerificationFailed);
  // An error answer gives its message and is the gateway's refusal; a type
  // from 4 up is a bad response, which is no usable answer.
  auto errGw = Conn(Unique("err"), {{"status", {{"mode", "error"}, {"errorMessage", "busy"}}}});
  err = errGw->Status(seconds(3), &r);
  EXPECT_EQ(ErrText(err), "busy");
  EXPECT_EQ(KindOf(err), FailureKind::GatewayRefused);
  auto bad = Conn(Unique("bad"), {{"status", {{"rawType", 65535}}}});
  err = bad->Status(seconds(3), &r);
  EXPECT_EQ(ErrText(err), "bad response");
  EXPECT_EQ(KindOf(err), FailureKind::GatewayUnreachable);
  // Nothing listens: unreachable, with the dialler's own text.
  std::shared_ptr<const net::TlsClientConfig> tls;
  ASSERT_FALSE(net::TlsClientConfig::FromPem(emu_->CaPem(), &tls));
  GatewayClientConn closed(log_, "closed", "127.0.0.1:1", tls);
  err = closed.Status(seconds(3), &r);
  EXPECT_EQ(ErrText(err), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(KindOf(err), FailureKind::GatewayUnreachable);
  EXPECT_EQ(r.PingTime.count(), 0);
  EXPECT_FALSE(r.Radius);
}

TEST_F(GatewayConnTest, SilentGatewayTimesOutAboutOnTime) {
  auto gw = Conn(Unique("silent"), {{"status", {{"mode", "silent"}}}});
  GatewayStatus r;
  auto t0 = std::chrono::steady_clock::now();
  Err err = gw->Status(milliseconds(400), &r);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_TRUE(ErrIs(err, net::ErrTimeout())) << ErrText(err);
  EXPECT_EQ(KindOf(err), FailureKind::GatewayUnreachable);
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, seconds(3));
  // A negative timeout fails the connect at once.
  EXPECT_TRUE(gw->Status(-milliseconds(1), &r));
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Sends `data` through the tunnel to the echo server and reads it all back.
void RoundTrip(net::Conn& tunnel, const std::vector<uint8_t>& data) {
  std::thread writer([&] {
    EXPECT_FALSE(tunnel.Write(data.data(), data.size()));
    EXPECT_FALSE(tunnel.CloseWrite());
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    net::ReadResult r = tunnel.Read(buf.data(), buf.size());
    if (r.err) {
      EXPECT_TRUE(ErrIs(r.err, net::ErrEOF())) << ErrText(r.err);
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(GatewayConnTest, TunnelsCarryDataBothWays) {
  test::EchoServer echo;
  for (bool stopTls : {false, true}) {
    // Bytes the gateway sends in the same write as its answer come first.
    std::string greeting = "hello from the gateway";
    auto gw =
        Conn(Unique("tun"),
             {{"connect",
               {{"stopTls", stopTls}, {"dataAfterAnswer", "aGVsbG8gZnJvbSB0aGUgZ2F0ZXdheQ=="}}}});
    net::ConnPtr tunnel;
    ASSERT_FALSE(gw->Dial({"127.0.0.1", static_cast<uint16_t>(echo.Port())}, &tunnel));
    EXPECT_EQ(tunnel->PlainFd() >= 0, stopTls);
    std::vector<uint8_t> first(greeting.size());
    ASSERT_FALSE(net::ReadFull(*tunnel, first.data(), first.size()));
    EXPECT_EQ(std::string(first.begin(), first.end()), greeting);
    RoundTrip(*tunnel, RandomBytes(3 << 20, stopTls ? 1 : 2));
    tunnel->Close();
  }
}

// Every connection after the first resumes the gateway's TLS session: pings,
// tunnels inside TLS and tunnels that continue in plain after "stop_tls",
// which carry their data as before. A gateway object of its own (new trust
// settings) starts with a full handshake again.
TEST_F(GatewayConnTest, LaterConnectionsResumeTheSession) {
  test::EchoServer echo;
  for (std::string version : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(version);
    std::string name = Unique("resume");
    json started = emu_->Call(
        {{"cmd", "start"}, {"name", name}, {"host", "127.0.0.1"}, {"tlsVersion", version}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    std::string addr = started.value("address", "");
    std::shared_ptr<const net::TlsClientConfig> tls;
    ASSERT_FALSE(net::TlsClientConfig::FromPem(emu_->CaPem(), &tls));
    GatewayClientConn gw(log_, name, addr, tls);
    GatewayStatus r;
    ASSERT_FALSE(gw.Status(seconds(5), &r));
    for (bool stopTls : {false, true, false, true}) {
      emu_->SetScript(name, {{"connect", {{"stopTls", stopTls}}}});
      net::ConnPtr tunnel;
      ASSERT_FALSE(gw.Dial({"127.0.0.1", static_cast<uint16_t>(echo.Port())}, &tunnel));
      EXPECT_EQ(tunnel->PlainFd() >= 0, stopTls);
      RoundTrip(*tunnel, RandomBytes(100000, stopTls ? 3 : 4));
      tunnel->Close();
    }
    ASSERT_FALSE(gw.Status(seconds(5), &r));
    json reqs = emu_->Requests(name);
    ASSERT_EQ(reqs.size(), 6u);
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].value("tlsVersion", ""), version);
      EXPECT_EQ(reqs[i].value("resumed", true), i != 0) << "request " << i;
    }
    EXPECT_EQ(emu_->ResumedHandshakes(name), 5);
    std::shared_ptr<const net::TlsClientConfig> other;
    ASSERT_FALSE(net::TlsClientConfig::FromPem(emu_->CaPem(), &other));
    GatewayClientConn fresh(log_, name, addr, other);
    ASSERT_FALSE(fresh.Status(seconds(5), &r));
    EXPECT_EQ(emu_->ResumedHandshakes(name), 5);
    EXPECT_EQ(emu_->Requests(name).back().value("resumed", true), false);
  }
}

TEST_F(GatewayConnTest, TokenOnlyWhenSetAndConnectFailures) {
  test::EchoServer echo;
  std::string name = Unique("tok");
  auto gw = Conn(name, json::object());
  uint16_t port = static_cast<uint16_t>(echo.Port());
  net::ConnPtr t;
  ASSERT_FALSE(gw->Dial({"127.0.0.1", port}, &t));
  t->Close();
  gw->SetToken("secret-token");
  ASSERT_FALSE(gw->Dial({"127.0.0.1", port}, &t));
  t->Close();
  gw->SetToken("");
  ASSERT_FALSE(gw->Dial({"127.0.0.1", port}, &t));
  t->Close();
  json reqs = emu_->Requests(name);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0]["body"].contains("token"));
  EXPECT_EQ(reqs[1]["body"]["token"], "secret-token");
  EXPECT_FALSE(reqs[2]["body"].contains("token"));
  EXPECT_EQ(reqs[0]["body"]["dst_addr_type"], 0);
  EXPECT_EQ(reqs[0]["body"]["dst_addr"], "127.0.0.1");

  // Every answer that refuses is of kind GatewayRefused; one that never
  // comes is not.
  struct Case {
    json connect;
    std::string want;
    FailureKind kind;
  } cases[] = {
      {{{"mode", "connect_error"}, {"connectError", "no route"}},
       "gw-conn-failed: ConnectError: no route\n",
       FailureKind::GatewayRefused},
      {{{"mode", "auth_error"}, {"authError", ""}},
       "gw-conn-failed: AuthError: \n",
       FailureKind::GatewayRefused},
      {{{"mode", "both"}, {"authError", "a"}, {"connectError", "c"}},
       "gw-conn-failed: AuthError: a\nConnectError: c\n",
       FailureKind::GatewayRefused},
      {{{"mode", "error"}, {"errorMessage", "denied"}}, "denied", FailureKind::GatewayRefused},
      {{{"requireToken", "t1"}},
       "gw-conn-failed: AuthError: invalid token\n",
       FailureKind::GatewayRefused},
      {{{"mode", "close"}}, "EOF", FailureKind::GatewayUnreachable},
  };
  for (const auto& c : cases) {
    auto g = Conn(Unique("cf"), {{"connect", c.connect}});
    net::ConnPtr out;
    Err err = g->Dial({"127.0.0.1", port}, &out);
    ASSERT_TRUE(err) << c.connect.dump();
    EXPECT_EQ(ErrText(err), c.want) << c.connect.dump();
    EXPECT_EQ(KindOf(err), c.kind) << c.connect.dump() << " " << String(KindOf(err));
    EXPECT_FALSE(out);
  }
}

// Waits, boundedly, for the emulator to see `n` connections that sent no
// request yet.
bool WaitForWaiting(test::EmulatorProcess& emu, const std::string& name, int n) {
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (emu.Waiting(name) == n) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return emu.Waiting(name) == n;
}

// Spares: each carries one tunnel exactly as a fresh connection would (the
// same request, the token of the moment, data both ways, "stop_tls"); the
// gateway sees nothing else but the spares waiting. Spares the gateway let go
// are passed over and the tunnel is still made; dropping, cancelling and the
// idle time close them.
TEST_F(GatewayConnTest, SparesCarryTunnelsAndGoWhenNoLongerWanted) {
  test::EchoServer echo;
  uint16_t port = static_cast<uint16_t>(echo.Port());
  std::string name = Unique("spare");
  auto gw = Conn(name, json::object());
  int i = 0;
  auto tunnel = [&](bool stopTls) {
    emu_->SetScript(name, {{"connect", {{"stopTls", stopTls}}}});
    gw->SetToken("token-" + std::to_string(i));
    net::ConnPtr t;
    ASSERT_FALSE(gw->Dial({"127.0.0.1", port, 2}, &t));
    EXPECT_EQ(t->PlainFd() >= 0, stopTls);
    RoundTrip(*t, RandomBytes(20000, static_cast<unsigned>(i)));
    t->Close();
    ++i;
  };
  for (bool stopTls : {false, true, false, true}) {
    tunnel(stopTls);
    ASSERT_TRUE(WaitForWaiting(*emu_, name, 2));
  }
  json reqs = emu_->Requests(name);
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t k = 0; k < reqs.size(); ++k) {
    EXPECT_EQ(reqs[k]["body"]["token"], "token-" + std::to_string(k));
    EXPECT_EQ(reqs[k]["body"]["dst_addr"], "127.0.0.1");
  }
  // The first tunnel's connection and two spares, then one refill per tunnel.
  EXPECT_EQ(emu_->Connections(name), 6);

  // The gateway lets its waiting connections go: tunnels are made all the same.
  emu_->CloseWaiting(name);
  ASSERT_TRUE(WaitForWaiting(*emu_, name, 0));
  tunnel(false);
  tunnel(true);
  EXPECT_EQ(emu_->Requests(name).size(), 6u);
  ASSERT_TRUE(WaitForWaiting(*emu_, name, 2));
  // A spare that ends without an answer is tried once more on a connection of
  // its own; the error is then the one a tunnel without spares gets.
  // Only this dial's lines count: a tunnel above may have met a spare that
  // the gateway had let go before the client saw it end, and said so.
  emu_->SetScript(name, {{"connect", {{"mode", "close"}}}});
  const size_t linesBefore = log_->Lines().size();
  net::ConnPtr none;
  Err viaSpare = gw->Dial({"127.0.0.1", port, 2}, &none);
  EXPECT_EQ(emu_->Requests(name).size(), 8u);
  Err plain = Conn(Unique("no-spare"), {{"connect", {{"mode", "close"}}}})
                  ->Dial({"127.0.0.1", port}, &none);
  ASSERT_TRUE(viaSpare);
  EXPECT_EQ(ErrText(viaSpare), ErrText(plain));
  size_t retried = 0;
  std::vector<std::string> lines = log_->Lines();
  for (size_t k = linesBefore; k < lines.size(); ++k) {
    retried += lines[k].starts_with("gateway-client-conn: spare connection to " + name +
                                    " unusable, dialing again: ");
  }
  EXPECT_EQ(retried, 1u);
  ASSERT_TRUE(WaitForWaiting(*emu_, name, 2));

  // No longer the gateway in use: the spares go; the next tunnel brings them back.
  gw->DropSpares();
  EXPECT_TRUE(WaitForWaiting(*emu_, name, 0));
  tunnel(false);
  ASSERT_TRUE(WaitForWaiting(*emu_, name, 2));
  // Unused, they go after their idle time.
  std::this_thread::sleep_for(SpareConns::kIdle);
  EXPECT_TRUE(WaitForWaiting(*emu_, name, 0));
  tunnel(false);
  ASSERT_TRUE(WaitForWaiting(*emu_, name, 2));
  // Cancelled for good: the spares go and none come back.
  gw->CancelAll();
  EXPECT_TRUE(WaitForWaiting(*emu_, name, 0));
  net::ConnPtr t;
  Err cancelled = gw->Dial({"127.0.0.1", port, 2}, &t);
  EXPECT_EQ(ErrText(cancelled), "gateway-client-conn: cancelled");
  EXPECT_EQ(KindOf(cancelled), FailureKind::Cancelled);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(emu_->Waiting(name), 0);
}

// Spares never reach a gateway that cannot be reached or verified: the tunnel
// fails as it would without them. Without threads to open spares, tunnels
// open their own connections.
TEST_F(GatewayConnTest, SparesFailLikeTunnelsOrAreDoneWithout) {
  test::EchoServer echo;
  uint16_t port = static_cast<uint16_t>(echo.Port());
  auto bad = Conn(Unique("spare-bad"), json::object(), "wrong-host");
  net::ConnPtr t;
  Err err = bad->Dial({"127.0.0.1", port, 3}, &t);
  ASSERT_TRUE(err);
  EXPECT_NE(ErrText(err).find("certificate verify failed"), std::string::npos) << ErrText(err);
  EXPECT_FALSE(t);

  std::string name = Unique("spare-nothread");
  auto gw = Conn(name, json::object());
  // Side threads left from earlier spares would still take work.
  for (int i = 0; i < 500 && net::HandshakeThreads().Threads() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(net::HandshakeThreads().Threads(), 0u);
  base::FailThreadStartsForTest(1000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(gw->Dial({"127.0.0.1", port, 2}, &t));
    RoundTrip(*t, RandomBytes(1000, static_cast<unsigned>(i)));
    t->Close();
  }
  base::FailThreadStartsForTest(0);
  EXPECT_EQ(emu_->Connections(name), 3);
  EXPECT_EQ(emu_->Waiting(name), 0);
}

TEST_F(GatewayConnTest, RadiusLoginResults) {
  struct Case {
    json answer;
    std::string want;  // "type token message" or "error: text"
  } cases[] = {
      {{{"body", {{"type", 1}, {"token", "T"}}}}, "accept T "},
      {{{"body", {{"type", 1}}}}, "error: radius result accept, but gateway didn't provide token"},
      {{{"body", {{"type", 2}, {"server_reply", "no"}}}}, "reject  no"},
      {{{"body", {{"type", 0}}}}, "error  gw-conn: unknown error"},
      {{{"body", {{"type", 0}, {"error_msg", "bad pin"}, {"server_reply", "x"}}}},
       "error  bad pin"},
      {{{"body", {{"type", 0}, {"server_reply", "x"}}}}, "error  x"},
      {{{"body", {{"type", 7}}}}, "error: gw-conn: unknown radius login result (7)"},
      {{{"error", "radius down"}}, "error: radius down"},
  };
  for (const auto& c : cases) {
    auto gw = Conn(Unique("rad"), {{"radius", {{"login", json::array({c.answer})}}}});
    RadiusLoginResult r;
    std::optional<RadiusLoginState> st;
    Err err = gw->LoginRadius("alice", "pw", &r, &st, nullptr);
    std::string got =
        err ? "error: " + ErrText(err) : String(r.ResultType) + " " + r.Token + " " + r.Message;
    EXPECT_EQ(got, c.want) << c.answer.dump();
    EXPECT_FALSE(st);
  }
  EXPECT_TRUE(log_->Has("RADIUS Login failed. Error: bad pin"));
}

TEST_F(GatewayConnTest, RadiusChallengeChain) {
  std::string name = Unique("chal");
  auto gw = Conn(
      name,
      {{"radius",
        {{"login", json::array({{{"body",
                                  {{"type", 3},
                                   {"server_reply", "code?"},
                                   {"state", "AQID"},
                                   {"radius_server_id", "srv1"}}}}})},
         {"challenge",
          json::array(
              {{{"body", {{"type", 3}, {"server_reply", "again?"}, {"radius_server_id", "srv2"}}}},
               {{"body", {{"type", 1}, {"token", "TK"}}}},
               {{"body", {{"type", 9}}}}})}}}});
  RadiusLoginResult r;
  std::optional<RadiusLoginState> st;
  ASSERT_FALSE(gw->LoginRadius("alice", "pw", &r, &st, nullptr));
  EXPECT_EQ(r.ResultType, RadiusResultType::Challenge);
  EXPECT_EQ(r.Message, "code?");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->RadiusServerId, "srv1");
  EXPECT_EQ(*st->State, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(st->GatewayName, name);
  EXPECT_EQ(st->Login, "alice");
  ASSERT_FALSE(gw->LoginRadiusChallenge("123", *st, &r, nullptr));
  EXPECT_EQ(r.ResultType, RadiusResultType::Challenge);
  EXPECT_EQ(r.Message, "again?");
  EXPECT_EQ(st->RadiusServerId, "srv2");
  EXPECT_FALSE(st->State);  // absent state becomes none
  ASSERT_FALSE(gw->LoginRadiusChallenge("456", *st, &r, nullptr));
  EXPECT_EQ(r.ResultType, RadiusResultType::Accept);
  EXPECT_EQ(r.Token, "TK");
  EXPECT_EQ(ErrText(gw->LoginRadiusChallenge("789", *st, &r, nullptr)),
            "gw-conn: unexpected radius challenge result (9)");
  json reqs = emu_->Requests(name);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["body"], json({{"login", "alice"}, {"pass", "pw"}}));
  EXPECT_EQ(reqs[1]["body"], json({{"radius_server_id", "srv1"},
                                   {"login", "alice"},
                                   {"challenge", "123"},
                                   {"state", "AQID"}}));
  EXPECT_EQ(reqs[2]["body"]["radius_server_id"], "srv2");
  EXPECT_TRUE(reqs[2]["body"]["state"].is_null());
  // A state from another gateway is refused before anything is sent.
  RadiusLoginState foreign = *st;
  foreign.GatewayName = "elsewhere";
  EXPECT_EQ(ErrText(gw->LoginRadiusChallenge("x", foreign, &r, nullptr)),
            "gw-conn: radius challenge due to invalid state");
  EXPECT_EQ(emu_->Requests(name).size(), 4u);
}

}  // namespace
}  // namespace gw::gwclient::gwclientconn
