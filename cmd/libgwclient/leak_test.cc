// Every exported operation and every release function of the C interface,
// against emulated gateways, on success and failure paths. Built with
// -DGW_SANITIZE=address, each test ends with a LeakSanitizer check: whatever
// the interface handed out and the test released, and whatever the engine
// kept, must be either released or still referenced (clients live in the
// registry for the life of the process, by design).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/net/listener.h"
#include "internal/net/tcp.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define GW_LEAK_CHECK 1
#endif

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// The interface takes char* and copies; the text must outlive the call.
char* C(const char* s) { return const_cast<char*>(s); }
char* C(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Releases the error record in `err`, returning "code msg" ("" for none).
std::string Take(GWClientErr_t*& err) {
  if (!err) return "";
  std::string s = std::to_string(err->code) + " " + err->msg;
  GWClientErr_Free(err);
  err = nullptr;
  return s;
}

int NewClient() { return GWClient_New(GWClient_NewOpts_t{10, 10}, 4); }

// Events of one connection, released on the thread that the test chooses.
struct EventSink {
  std::mutex mu;
  std::vector<GWEventGWSelectorStateChanged_t*> held;
  int seen = 0;
  static void OnEvent(int, GWEventGWSelectorStateChanged_t* ev, void* user) {
    auto* self = static_cast<EventSink*>(user);
    std::lock_guard<std::mutex> lock(self->mu);
    // Every other one is released at once, on the selector's thread.
    if (self->seen++ % 2 == 0) {
      GWEventGWSelectorStateChanged_free(ev);
    } else {
      self->held.push_back(ev);
    }
  }
  int Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto* ev : held) GWEventGWSelectorStateChanged_free(ev);
    held.clear();
  }
};

class LeakTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = gw::test::EmulatorProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }

  void TearDown() override {
#ifdef GW_LEAK_CHECK
    // Threads of relays and pings that are still winding down hold their
    // memory on their stacks; give them a moment so the check sees the end.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (see above)";
#endif
  }

  struct Gw {
    std::string name, address;
  };
  static Gw Start(const std::string& name, const json& script = json::object()) {
    static int n = 0;
    std::string unique = name + "-" + std::to_string(n++);
    return {unique, emu_->StartGateway(unique, script)};
  }

  // Connects `h` to `gws`; the names and addresses must outlive the call only.
  static int Connect(int h, const std::vector<Gw>& gws, GWClientErr_t** err,
                     EventSink* sink = nullptr, int reselectMs = 60000,
                     const std::string* ca = nullptr) {
    std::vector<GWClient_GWConnOpts_t> opts;
    for (const auto& g : gws) opts.push_back({C(g.name), C(g.address)});
    GWClient_ConnectOpts_t co{C(ca ? *ca : emu_->CaPem()),
                              static_cast<int>(opts.size()),
                              opts.data(),
                              1000,
                              reselectMs,
                              10,
                              sink,
                              sink ? &EventSink::OnEvent : nullptr};
    return GWClient_ConnectGateways(h, co, err);
  }

  static gw::test::EmulatorProcess* emu_;
};
gw::test::EmulatorProcess* LeakTest::emu_ = nullptr;

const json kRadiusStatus = {{"status", {{"radiusSettings", {{"label_user", "User"},
                                                           {"label_password", "Pass"},
                                                           {"realm_prefix", "p/"},
                                                           {"realm_suffix", "@s"}}}}}};

TEST_F(LeakTest, TestResultsAndStatuses) {
  Gw up = Start("up", kRadiusStatus);
  Gw plain = Start("plain");
  Gw silent = Start("silent", {{"status", {{"mode", "silent"}}}});
  int h = NewClient();
  GWClientErr_t* err = nullptr;

  GWClient_GWConnOpts_t gws[] = {{C(up.name), C(up.address)},
                                 {C(plain.name), C(plain.address)},
                                 {C(silent.name), C(silent.address)}};
  GWClient_TestOpts_t to{C(emu_->CaPem()), 300, 3, gws};
  for (int i = 0; i < 3; ++i) {
    GWTestResult_t* r = GWClient_TestGateways(h, to, &err);
    ASSERT_NE(r, nullptr) << Take(err);
    ASSERT_EQ(r->nGatewaysStatus, 3);
    int withRadius = 0, down = 0;
    for (int j = 0; j < r->nGatewaysStatus; ++j) {
      if (r->gatewaysStatus[j].radiusInfo) ++withRadius;
      if (r->gatewaysStatus[j].pingMs < 0) ++down;
    }
    EXPECT_EQ(withRadius, 1);
    EXPECT_EQ(down, 1);
    GWTestResult_free(r);
  }

  // Failures hand out an error record only.
  GWClient_GWConnOpts_t dup[] = {{C(up.name), C(up.address)}, {C(up.name), C(plain.address)}};
  GWClient_TestOpts_t bad{C(emu_->CaPem()), 300, 2, dup};
  EXPECT_EQ(GWClient_TestGateways(h, bad, &err), nullptr);
  EXPECT_EQ(Take(err).substr(0, 4), "101 ");
  bad = GWClient_TestOpts_t{C("not a certificate"), 300, 1, gws};
  EXPECT_EQ(GWClient_TestGateways(h, bad, &err), nullptr);
  EXPECT_EQ(Take(err).substr(0, 4), "111 ");
  EXPECT_EQ(GWClient_TestGateways(h + 1000, to, &err), nullptr);
  EXPECT_EQ(Take(err), "1 invalid gateway client handle");
  EXPECT_EQ(GWClient_GetStatus(h + 1000, &err), nullptr);
  EXPECT_EQ(Take(err), "1 invalid gateway client handle");

  // Status of a connected client: statuses with RADIUS labels and a name.
  ASSERT_EQ(Connect(h, {up, plain, silent}, &err), 0) << Take(err);
  for (int i = 0; i < 3; ++i) {
    GWClientStatus_t* st = GWClient_GetStatus(h, &err);
    ASSERT_NE(st, nullptr) << Take(err);
    EXPECT_EQ(st->nGatewaysStatus, 3);
    EXPECT_NE(st->activeGateway, nullptr);
    GWClientStatus_Free(st);
  }
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->gatewaysStatus, nullptr);
  GWClientStatus_Free(st);
}

TEST_F(LeakTest, ConnectEventsLockTokenDisconnect) {
  Gw a = Start("a", kRadiusStatus);
  Gw b = Start("b", {{"status", {{"delayMs", 30}}}});
  Gw dead = Start("dead");
  emu_->StopGateway(dead.name);
  GWClientErr_t* err = nullptr;
  for (int round = 0; round < 2; ++round) {
    int h = NewClient();
    EventSink sink;
    ASSERT_EQ(Connect(h, {a, b, dead}, &err, &sink, 100), 0) << Take(err);
    for (int i = 0; i < 100 && sink.Seen() < 6; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_GE(sink.Seen(), 6);

    EXPECT_EQ(Connect(h, {a}, &err), 110);
    EXPECT_EQ(Take(err), "110 gateway already connected");
    EXPECT_EQ(GWClient_LockGateway(h, C(b.name), &err), 0) << Take(err);
    EXPECT_EQ(GWClient_LockGateway(h, C("nosuch"), &err), 99);
    EXPECT_EQ(Take(err), "99 gateway-selector: invalid gateway name nosuch");
    EXPECT_EQ(GWClient_SetToken(h, C("token-1"), &err), 0);
    EXPECT_EQ(GWClient_SetToken(h, nullptr, &err), 0);
    // Events are still being delivered while the client disconnects; the
    // ones held are released after, on this thread.
    EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
    EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
    EXPECT_EQ(err, nullptr);
    sink.ReleaseHeld();
    EXPECT_EQ(GWClient_LockGateway(h, C(a.name), &err), 109);
    EXPECT_EQ(Take(err), "109 gateway not connected");
  }
  // A failed connect hands out its error only.
  int h = NewClient();
  std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(Connect(h, {a}, &err, nullptr, 100, &junk), 111);
  EXPECT_EQ(Take(err).substr(0, 4), "111 ");
}

TEST_F(LeakTest, RadiusLoginsAndChallenges) {
  auto b64 = [](const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
      for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
    }
    if (i < s.size()) {
      unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0);
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  };
  json login = json::array({
      {{"body", {{"type", 1}, {"token", "tok-accept"}}}},
      {{"body", {{"type", 2}, {"server_reply", "denied"}}}},
      {{"body", {{"type", 0}, {"error_msg", "backend down"}}}},
      {{"body", {{"type", 1}}}},  // accept without token: an error
      {{"body", {{"type", 7}}}},  // unknown type: an error
      {{"body",
        {{"type", 3}, {"server_reply", "Code?"}, {"radius_server_id", "s1"}, {"state", b64("st-1")}}}},
  });
  json challenge = json::array({
      {{"body",
        {{"type", 3}, {"server_reply", "Again?"}, {"radius_server_id", "s2"}, {"state", b64("st-22")}}}},
      {{"body", {{"type", 3}, {"server_reply", "And again?"}, {"radius_server_id", "s3"}}}},
      {{"body", {{"type", 2}, {"server_reply", "wrong"}}}},
      {{"body", {{"type", 1}, {"token", "tok-challenge"}}}},
  });
  Gw g = Start("radius", {{"radius", {{"login", login}, {"challenge", challenge}}}});
  Gw other = Start("other");
  int h = NewClient();
  GWClientErr_t* err = nullptr;

  RadiusLoginState_t* state = nullptr;
  GWClient_LoginRadiusOpts_t lo{C("alice"), C("secret"), &state};
  EXPECT_EQ(GWClient_LoginRadius(h, lo, &err), nullptr);
  EXPECT_EQ(Take(err), "109 gateway not connected");
  ASSERT_EQ(Connect(h, {g, other}, &err), 0) << Take(err);
  ASSERT_EQ(GWClient_LockGateway(h, C(g.name), &err), 0) << Take(err);

  // accept, reject, error; two failures; then a challenge with its state.
  const int want[] = {1, 2, 0};
  for (int t : want) {
    RadiusLoginResult_t* r = GWClient_LoginRadius(h, lo, &err);
    ASSERT_NE(r, nullptr) << Take(err);
    EXPECT_EQ(r->resultType, t);
    EXPECT_EQ(state, nullptr);
    RadiusLoginResult_Free(r);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(GWClient_LoginRadius(h, lo, &err), nullptr);
    EXPECT_EQ(Take(err).substr(0, 4), "120 ");
  }
  RadiusLoginResult_t* r = GWClient_LoginRadius(h, lo, &err);
  ASSERT_NE(r, nullptr) << Take(err);
  EXPECT_EQ(r->resultType, 3);
  RadiusLoginResult_Free(r);
  ASSERT_NE(state, nullptr);

  // Answers that update the state in place (new state bytes, then none),
  // a reject, an accept: every superseded string is released with the record.
  const int answers[] = {3, 3, 2, 1};
  for (int t : answers) {
    r = GWClient_LoginRadiusChallenge(h, state, C("123456"), &err);
    ASSERT_NE(r, nullptr) << Take(err);
    EXPECT_EQ(r->resultType, t);
    RadiusLoginResult_Free(r);
  }
  EXPECT_EQ(state->state_sz, -1);

  // A state from another gateway is refused before anything is sent.
  ASSERT_EQ(GWClient_LockGateway(h, C(other.name), &err), 0) << Take(err);
  EXPECT_EQ(GWClient_LoginRadiusChallenge(h, state, C("x"), &err), nullptr);
  EXPECT_EQ(Take(err), "120 gatway client error code 20: gw-conn: radius challenge due to invalid state");
  RadiusLoginState_Free(state);
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
}

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy; returns the reply
// (REP in byte 1) and leaves the connection in `out`.
std::string SocksConnect(int proxyPort, int port, std::shared_ptr<gw::net::TcpConn>* out) {
  std::shared_ptr<gw::net::TcpConn> c;
  if (gw::net::DialTCP("127.0.0.1:" + std::to_string(proxyPort), &c)) return "dial failed";
  const unsigned char hello[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                         static_cast<unsigned char>(port & 255)};
  char buf[12];
  if (c->Write(hello, 3) || gw::net::ReadFull(*c, buf, 2) || c->Write(req, sizeof req) ||
      gw::net::ReadFull(*c, buf + 2, 10)) {
    return "io failed";
  }
  *out = c;
  return std::string(buf, 12);
}

int FreePort() {
  std::unique_ptr<gw::net::TcpListener> l;
  if (gw::net::TcpListener::Listen("127.0.0.1:0", &l)) return 0;
  return l->Port();
}

TEST_F(LeakTest, ProxyTunnelsAndStops) {
  gw::test::EchoServer echo;
  Gw tls = Start("tunnel-tls");
  Gw plain = Start("tunnel-plain", {{"connect", {{"stopTls", true}}}});
  Gw refusing = Start("tunnel-refusing", {{"connect", {{"mode", "connect_error"}}}});
  GWClientErr_t* err = nullptr;
  int h = NewClient();
  EXPECT_EQ(GWClient_StartProxy(h, C("::1"), C("0"), &err), 101);
  EXPECT_EQ(Take(err).substr(0, 4), "101 ");
  int port = 0;
  for (int i = 0; i < 5 && port == 0; ++i) {
    int p = FreePort();
    if (GWClient_StartProxy(h, C("127.0.0.1"), C(std::to_string(p)), &err) == 0) port = p;
    else Take(err);
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(GWClient_StartProxy(h, C("127.0.0.1"), C("0"), &err), 106);
  EXPECT_EQ(Take(err), "106 proxy already running");
  EXPECT_EQ(GWClient_StartProxy(NewClient(), C("127.0.0.1"), C(std::to_string(port)), &err), 107);
  EXPECT_EQ(Take(err).substr(0, 4), "107 ");

  const std::string ok = std::string("\x05\x00\x05\x00", 4);
  auto echoOnce = [&](const std::string& what) {
    std::shared_ptr<gw::net::TcpConn> c;
    std::string reply = SocksConnect(port, echo.Port(), &c);
    ASSERT_EQ(reply.substr(0, 4), ok) << what;
    std::string data(100000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    ASSERT_FALSE(c->Write(data.data(), data.size())) << what;
    std::string back(data.size(), '\0');
    ASSERT_FALSE(gw::net::ReadFull(*c, back.data(), back.size())) << what;
    EXPECT_EQ(back, data) << what;
    c->Close();
  };
  echoOnce("straight out");
  ASSERT_EQ(Connect(h, {tls, plain, refusing}, &err), 0) << Take(err);
  for (const Gw* g : {&tls, &plain}) {
    ASSERT_EQ(GWClient_LockGateway(h, C(g->name), &err), 0) << Take(err);
    for (int i = 0; i < 3; ++i) echoOnce(g->name);
  }
  ASSERT_EQ(GWClient_LockGateway(h, C(refusing.name), &err), 0) << Take(err);
  std::shared_ptr<gw::net::TcpConn> c;
  EXPECT_EQ(SocksConnect(port, echo.Port(), &c).substr(0, 4), std::string("\x05\x00\x05\x04", 4));
  c->Close();
  // A relay still running when the proxy stops and the client disconnects.
  ASSERT_EQ(GWClient_LockGateway(h, C(tls.name), &err), 0) << Take(err);
  std::string reply = SocksConnect(port, echo.Port(), &c);
  ASSERT_EQ(reply.substr(0, 4), ok);
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  EXPECT_EQ(GWClient_StopProxy(h, &err), 0);
  EXPECT_EQ(GWClient_DisconnectGateways(h, &err), 0);
  ASSERT_FALSE(c->Write("ping", 4));
  char buf[4];
  ASSERT_FALSE(gw::net::ReadFull(*c, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  c->Close();
}

}  // namespace
