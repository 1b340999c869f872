// The versioned option records: their INIT values, the records refused, and
// each record's members reaching the client, its selector and its proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/net/tcp.h"
#include "test/cpp/c_error_text.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

namespace {

using gw::test::Take;

// Makes a client from the INIT record with only the log level changed. The check is an EXPECT, so
// a failed creation is reported but the non-positive handle still goes back to the test. The
// caller owns the handle.
int NewClient() {
  GWClientOptions_t o = GWCLIENT_OPTIONS_INIT;
  o.logLevel = 4;  // quiet
  GWClientErr_t* err = nullptr;
  int h = GWClient_NewWithOptions(&o, &err);
  EXPECT_GT(h, 0) << Take(err);
  return h;
}

// The caller owns the returned record and hands it to GWClientStatus_Free. A failure is recorded
// but does not stop the test, so the result can be null and callers have to check it.
GWClientStatus_t* Status(int h) {
  GWClientErr_t* err = nullptr;
  GWClientStatus_t* st = GWClient_GetStatus(h, &err);
  EXPECT_NE(st, nullptr) << Take(err);
  return st;
}

// Copies the address into a std::string before the status record is freed, so the result does not
// depend on that record. A missing status and a missing address both read as "(none)".
std::string ProxyAddress(int h) {
  GWClientStatus_t* st = Status(h);
  const char* a = st ? GWClientStatus_ProxyAddress(st) : nullptr;
  std::string out = a ? a : "(none)";
  GWClientStatus_Free(st);
  return out;
}

// A count of -1 means there is no gateway connection, which differs from a connection listing zero
// gateways. A failed status call also gives false here, after Status has recorded the failure.
bool Connected(int h) {
  GWClientStatus_t* st = Status(h);
  bool connected = st && st->nGatewaysStatus != -1;
  GWClientStatus_Free(st);
  return connected;
}

// Takes the record's raw memory, padding included, so that comparing two snapshots shows a write
// to any part of it, not just to the members a test names.
template <typename T>
std::vector<unsigned char> Bytes(const T& rec) {
  const auto* p = reinterpret_cast<const unsigned char*>(&rec);
  return std::vector<unsigned char>(p, p + sizeof rec);
}

TEST(OptionRecords, InitFunctionsGiveTheMacrosValues) {
  GWClientOptions_t c;
  // The fill pattern makes a member that the init function skips show up as garbage. With zeroed
  // memory, the null and 0 checks below could pass by accident.
  std::memset(&c, 0x5a, sizeof c);
  ASSERT_EQ(GWClient_InitClientOptions(&c, GWCLIENT_OPTIONS_VERSION), 0);
  const GWClientOptions_t ci = GWCLIENT_OPTIONS_INIT;
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.tcpTimeoutSec, ci.tcpTimeoutSec);
  EXPECT_EQ(c.udpTimeoutSec, ci.udpTimeoutSec);
  EXPECT_EQ(c.logLevel, ci.logLevel);
  EXPECT_EQ(c.onLogLine, nullptr);
  EXPECT_EQ(c.onLogRelease, nullptr);
  EXPECT_EQ(c.logUserData, nullptr);

  GWConnectOptions_t k;
  std::memset(&k, 0x5a, sizeof k);
  ASSERT_EQ(GWClient_InitConnectOptions(&k, GWCONNECT_OPTIONS_VERSION), 0);
  const GWConnectOptions_t ki = GWCONNECT_OPTIONS_INIT;
  EXPECT_EQ(k.version, 1u);
  EXPECT_EQ(k.caCert, nullptr);
  EXPECT_EQ(k.nGateways, 0);
  EXPECT_EQ(k.gateways, nullptr);
  EXPECT_EQ(k.pingTimeoutMs, ki.pingTimeoutMs);
  EXPECT_EQ(k.reselectIntervalMs, ki.reselectIntervalMs);
  EXPECT_EQ(k.pingThresholdMs, ki.pingThresholdMs);
  EXPECT_EQ(k.onStateChanged, nullptr);
  EXPECT_EQ(k.userData, nullptr);
  EXPECT_EQ(k.failover, 0);

  GWProxyOptions_t p;
  std::memset(&p, 0x5a, sizeof p);
  ASSERT_EQ(GWClient_InitProxyOptions(&p, GWPROXY_OPTIONS_VERSION), 0);
  EXPECT_EQ(p.version, 1u);
  EXPECT_STREQ(p.localHost, "127.0.0.1");
  EXPECT_STREQ(p.localPort, "0");
  EXPECT_EQ(p.username, nullptr);
  EXPECT_EQ(p.password, nullptr);
  EXPECT_EQ(p.http, 0);
  EXPECT_EQ(p.allowDirect, 1);
  EXPECT_EQ(p.spareTunnels, -1);
  EXPECT_EQ(p.ipv6, -1);
  EXPECT_EQ(p.rules, nullptr);
  EXPECT_EQ(p.earlyReply, -1);

  // Unknown versions and NULL: 101, and the record is left as it was.
  for (unsigned v : {0u, 2u, 0xffffffffu}) {
    const auto before = Bytes(p);
    EXPECT_EQ(GWClient_InitClientOptions(&c, v), 101) << v;
    EXPECT_EQ(GWClient_InitConnectOptions(&k, v), 101) << v;
    EXPECT_EQ(GWClient_InitProxyOptions(&p, v), 101) << v;
    EXPECT_EQ(Bytes(p), before) << v;
  }
  EXPECT_EQ(GWClient_InitClientOptions(nullptr, 1), 101);
  EXPECT_EQ(GWClient_InitConnectOptions(nullptr, 1), 101);
  EXPECT_EQ(GWClient_InitProxyOptions(nullptr, 1), 101);
}

// A refused record fails before the handle is looked at and changes
// nothing: no client is made, none connects, no proxy starts, and the
// client record's release callback is not called.
TEST(OptionRecords, RecordsOfUnknownVersionsAreRefused) {
  int h = NewClient();
  std::atomic<int> released{0};
  GWClientOptions_t c = GWCLIENT_OPTIONS_INIT;
  c.onLogLine = [](int, const char*, long long, void*) {};
  c.onLogRelease = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
  c.logUserData = &released;
  GWConnectOptions_t k = GWCONNECT_OPTIONS_INIT;
  GWProxyOptions_t p = GWPROXY_OPTIONS_INIT;
  GWClientErr_t* err = nullptr;

  struct Case {
    // The marker never reaches the library as a version: the calls get a null pointer instead of
    // the record in that round.
    unsigned version;  // 0xdead: NULL record
    const char* suffix;
  } cases[] = {
      {0xdead, " can't be NULL"},
      {0, " version 0 (known: 1)"},
      {2, " version 2 (known: 1)"},
      {4294967295u, " version 4294967295 (known: 1)"},
  };
  for (const Case& t : cases) {
    const bool null = t.version == 0xdead;
    // Only the version cases carry the word, so the texts are "101 GWClientOptions_t can't be
    // NULL" and, for version 2, "101 unknown GWClientOptions_t version 2 (known: 1)".
    const std::string unknown = null ? "" : "unknown ";
    c.version = k.version = p.version = t.version;
    EXPECT_EQ(GWClient_NewWithOptions(null ? nullptr : &c, &err), 0);
    EXPECT_EQ(Take(err), "101 " + unknown + "GWClientOptions_t" + t.suffix);
    // Handle 0 is not a client, as creation returns positive handles. Getting the record's error
    // for it too proves that the record is checked first.
    for (int handle : {h, 0}) {
      EXPECT_EQ(GWClient_Connect(handle, null ? nullptr : &k, &err), 101);
      EXPECT_EQ(Take(err), "101 " + unknown + "GWConnectOptions_t" + t.suffix);
      EXPECT_EQ(GWClient_StartProxyWithOptions(handle, null ? nullptr : &p, &err), 101);
      EXPECT_EQ(Take(err), "101 " + unknown + "GWProxyOptions_t" + t.suffix);
    }
    // A NULL out-pointer is tolerated.
    EXPECT_EQ(GWClient_Connect(h, null ? nullptr : &k, nullptr), 101);
  }
  EXPECT_EQ(released.load(), 0);
  EXPECT_FALSE(Connected(h));
  EXPECT_EQ(ProxyAddress(h), "(none)");
  EXPECT_EQ(NewClient(), h + 1);  // the refused creations took no handle
}

// The client's settings in the proxy record: applied before the start and
// kept for later starts; -1 and NULL leave them as they are; a refused value
// fails the start with its setter's message.
TEST(OptionRecords, ProxyRecordSetsTheClientsSettings) {
  int h = NewClient();
  GWClientErr_t* err = nullptr;
  gw::test::EchoServer echo;
  const char* block[] = {"127.0.0.1"};
  const char* badBypass[] = {"*"};
  // The members are the bypass list with its count, then the block list with its count.
  GWClient_ProxyRules_t blockEcho{nullptr, 0, block, 1};
  GWClient_ProxyRules_t bad{badBypass, 1, nullptr, 0};

  GWProxyOptions_t p = GWPROXY_OPTIONS_INIT;
  // One above the accepted maximum of 8.
  p.spareTunnels = 9;
  EXPECT_EQ(GWClient_StartProxyWithOptions(h, &p, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: spare tunnels must be 0 to 8");
  // A count within range lets the start get past that setter, so the next refusal comes from the
  // rules.
  p.spareTunnels = 2;
  p.rules = &bad;
  EXPECT_EQ(GWClient_StartProxyWithOptions(h, &p, &err), 101);
  EXPECT_EQ(Take(err), "101 value 'bypass' has a bad pattern '*'");
  EXPECT_EQ(ProxyAddress(h), "(none)");

  // Through the proxy to the echo server: the SOCKS5 reply code.
  auto reply = [&]() -> int {
    std::shared_ptr<gw::net::TcpConn> c;
    if (gw::net::DialTCP(ProxyAddress(h), &c)) return -1;
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    // The port goes in network byte order: 8080 is 0x1f90, so 0x1f is sent first and 0x90 second.
    req += static_cast<char>(echo.Port() >> 8);
    req += static_cast<char>(echo.Port() & 0xff);
    if (c->Write(req.data(), req.size())) return -1;
    // Two bytes of method reply plus ten of an IPv4 request reply. Index 2 is therefore the second
    // reply's version and index 3 its result code. The lambda's -1 for a failed step cannot be
    // mistaken for a code, which is 0 to 255.
    unsigned char back[12];
    if (gw::net::ReadFull(*c, back, sizeof back)) return -1;
    c->Close();
    return back[3];
  };
  p.rules = &blockEcho;
  ASSERT_EQ(GWClient_StartProxyWithOptions(h, &p, &err), 0) << Take(err);
  EXPECT_EQ(reply(), 2);  // blocked
  ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  // A fresh record has null rules, so this start passes no lists and any blocking must come from
  // what the client kept.
  GWProxyOptions_t keep = GWPROXY_OPTIONS_INIT;
  ASSERT_EQ(GWClient_StartProxyWithOptions(h, &keep, &err), 0) << Take(err);
  EXPECT_EQ(reply(), 2);  // the lists stayed the client's
  ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  // Empty lists in a non-null record replace the stored ones, unlike null rules, which leave them
  // alone.
  GWClient_ProxyRules_t none{nullptr, 0, nullptr, 0};
  keep.rules = &none;
  ASSERT_EQ(GWClient_StartProxyWithOptions(h, &keep, &err), 0) << Take(err);
  EXPECT_EQ(reply(), 0);
  ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);

  // IPv6: off unless asked, then on until turned off.
  GWProxyOptions_t v6 = GWPROXY_OPTIONS_INIT;
  v6.localHost = "::1";
  EXPECT_EQ(GWClient_StartProxyWithOptions(h, &v6, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: address ::1: no suitable address found");
  v6.ipv6 = 1;
  int rc = GWClient_StartProxyWithOptions(h, &v6, &err);
  if (rc == 0) {  // an IPv6-less host cannot bind ::1 at all
    EXPECT_EQ(ProxyAddress(h).rfind("[::1]:", 0), 0u) << ProxyAddress(h);
    ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
    // Back to "leave as it is": the start on ::1 can only succeed if the client kept the 1 from
    // the start before.
    v6.ipv6 = -1;
    ASSERT_EQ(GWClient_StartProxyWithOptions(h, &v6, &err), 0) << Take(err);
    ASSERT_EQ(GWClient_StopProxy(h, &err), 0) << Take(err);
  } else {
    Take(err);
  }
  // Runs after either branch, since an explicit 0 has to refuse ::1 whether or not the host could
  // bind it.
  v6.ipv6 = 0;
  EXPECT_EQ(GWClient_StartProxyWithOptions(h, &v6, &err), 101);
  EXPECT_EQ(Take(err), "101 gatway client error code 1: address ::1: no suitable address found");
  EXPECT_EQ(GWClient_Release(h), 0);
}

// What a log callback and a state-change callback saw.
struct Seen {
  // Guards the two vectors and eventSeen, which callbacks change while the test runs. The release
  // counter is atomic instead, because its callback takes no lock.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> selected;  // each event's `to`
  std::atomic<int> released{0};
  // A promise can be set only once and throws on a second try, so eventSeen lets just the first
  // event set it.
  std::promise<void> firstEvent;
  bool eventSeen = false;
};

TEST(OptionRecords, ClientAndConnectRecordsReachLoggerAndSelector) {
  auto emu = gw::test::EmulatorProcess::Start();
  const std::string addr = emu->StartGateway("rec");
  Seen seen;
  auto first = seen.firstEvent.get_future();

  GWClientOptions_t c;
  ASSERT_EQ(GWClient_InitClientOptions(&c, GWCLIENT_OPTIONS_VERSION), 0);
  // The lowest level lets debug lines through, and the ping line looked for at the end is one of
  // them.
  c.logLevel = 0;
  c.onLogLine = [](int, const char* msg, long long, void* u) {
    auto* s = static_cast<Seen*>(u);
    std::lock_guard<std::mutex> lock(s->mu);
    s->lines.emplace_back(msg);
  };
  c.onLogRelease = [](void* u) { ++static_cast<Seen*>(u)->released; };
  c.logUserData = &seen;
  GWClientErr_t* err = nullptr;
  int h = GWClient_NewWithOptions(&c, &err);
  ASSERT_GT(h, 0) << Take(err);

  GWClient_GWConnOpts_t gws[] = {{"rec", addr.c_str()}};
  GWConnectOptions_t k = GWCONNECT_OPTIONS_INIT;
  k.caCert = emu->CaPem().c_str();
  k.nGateways = 1;
  k.gateways = gws;
  k.reselectIntervalMs = 100;
  k.failover = 1;
  k.userData = &seen;
  k.onStateChanged = [](int, GWEventGWSelectorStateChanged_t* ev, void* u) {
    auto* s = static_cast<Seen*>(u);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      // Copies the name, because the event is freed at the end of this callback.
      s->selected.emplace_back(ev->to);
      if (!s->eventSeen) {
        s->eventSeen = true;
        s->firstEvent.set_value();
      }
    }
    // The callback owns the event and must free it on each call, not just the first.
    GWEventGWSelectorStateChanged_Free(ev);
  };
  ASSERT_EQ(GWClient_Connect(h, &k, &err), 0) << Take(err);
  EXPECT_EQ(GWClient_Connect(h, &k, &err), 110);
  EXPECT_EQ(Take(err), "110 gateway already connected");
  // Has to be an ASSERT: the later selected.front() needs at least one event, and the callback
  // stores the name before it sets the promise.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(GWClient_DisconnectGateways(h, &err), 0) << Take(err);
  {
    // The client is still alive and may log from its own threads, so reading the lines needs the
    // lock even after the disconnect.
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.selected.front(), "rec");
    bool pinged = false;
    for (const auto& l : seen.lines)
      pinged |= l.rfind("gateway-select: ping for gateway rec", 0) == 0;
    EXPECT_TRUE(pinged) << "no debug line of the selector";
  }
  EXPECT_EQ(GWClient_Release(h), 0);
  // The release callback may run after GWClient_Release has returned, so this polls for up to 5
  // seconds (500 times 10 ms). It also keeps `seen`, a local the callbacks point to, alive until
  // the logger has let go of it.
  for (int i = 0; i < 500 && seen.released.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen.released.load(), 1);
}

}  // namespace
