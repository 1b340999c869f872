// The client's proxy end to end in the engine: a SOCKS5 client, the server,
// the handler, a direct dial or a gateway tunnel, and the relay.
#include "internal/gwclient/socks5-handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "internal/gwclient/gateway-client.h"
#include "internal/net/listener.h"
#include "internal/net/tcp.h"
#include "test/cpp/capture_logger.h"
#include "test/cpp/echo_server.h"
#include "test/cpp/emulator_process.h"

namespace gw::gwclient {
namespace {

using nlohmann::json;

// A port that was free a moment ago.
int FreePort() {
  std::unique_ptr<net::TcpListener> l;
  if (net::TcpListener::Listen("127.0.0.1:0", &l)) return 0;
  int p = l->Port();
  l->Close();
  return p;
}

// Opens a SOCKS5 CONNECT to 127.0.0.1:port through the proxy; returns the
// connection after a success reply, or null with the REP byte in *rep.
std::shared_ptr<net::TcpConn> SocksConnect(int proxyPort, int port, uint8_t* rep) {
  std::shared_ptr<net::TcpConn> c;
  if (net::DialTCP("127.0.0.1:" + std::to_string(proxyPort), &c)) return nullptr;
  uint8_t hello[] = {5, 1, 0};
  uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  uint8_t method[2], reply[10];
  if (c->Write(hello, sizeof hello) || net::ReadFull(*c, method, 2) || method[1] != 0)
    return nullptr;
  if (c->Write(req, sizeof req) || net::ReadFull(*c, reply, sizeof reply)) return nullptr;
  *rep = reply[1];
  return reply[1] == 0 ? c : nullptr;
}

void EchoRoundTrip(net::Conn& c, size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(static_cast<unsigned>(size));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::thread w([&] {
    EXPECT_FALSE(c.Write(data.data(), data.size()));
    EXPECT_FALSE(c.CloseWrite());
  });
  std::vector<uint8_t> got(size);
  EXPECT_FALSE(net::ReadFull(c, got.data(), got.size()));
  uint8_t extra;
  EXPECT_TRUE(ErrIs(c.Read(&extra, 1).err, net::ErrEOF()));
  w.join();
  EXPECT_TRUE(got == data);
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = test::EmulatorProcess::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  static test::EmulatorProcess* emu_;
};
test::EmulatorProcess* ProxyTest::emu_ = nullptr;

TEST_F(ProxyTest, StraightOutAndThroughTunnels) {
  auto log = std::make_shared<test::CaptureLogger>();
  auto client = std::make_shared<GatewayClient>(log, Options{});
  test::EchoServer echo;
  int port = FreePort();
  ASSERT_FALSE(client->StartProxy("127.0.0.1", std::to_string(port)));
  uint8_t rep = 0xff;
  // Straight out: several at once.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      uint8_t r = 0xff;
      auto c = SocksConnect(port, echo.Port(), &r);
      ASSERT_TRUE(c) << int(r);
      EchoRoundTrip(*c, 256 * 1024);
    });
  }
  for (auto& t : ts) t.join();
  // A refused dial is reported with REP 4.
  EXPECT_FALSE(SocksConnect(port, FreePort(), &rep));
  EXPECT_EQ(rep, 4);

  for (bool stopTls : {false, true}) {
    std::string name = stopTls ? "plain" : "tls";
    std::string addr = emu_->StartGateway(name, {{"connect", {{"stopTls", stopTls}}}});
    ASSERT_FALSE(client->ConnectGateways({{name, addr}}, emu_->CaPem(), 1000, 60000, 0,
                                         [](auto&, auto&, auto&) {}));
    auto c = SocksConnect(port, echo.Port(), &rep);
    ASSERT_TRUE(c) << int(rep);
    EchoRoundTrip(*c, 1 << 20);
    EXPECT_EQ(emu_->Requests(name).back()["type"], 0);
    EXPECT_FALSE(client->DisconnectGateways());
  }
  // A relay keeps running after the proxy stops; a new start on the port works.
  auto live = SocksConnect(port, echo.Port(), &rep);
  ASSERT_TRUE(live);
  ASSERT_FALSE(client->StopProxy());
  EXPECT_TRUE(log->Lines().back().rfind("SOCKS5 Serve error: ", 0) == 0) << log->Lines().back();
  EchoRoundTrip(*live, 4096);
  ASSERT_FALSE(client->StartProxy("127.0.0.1", std::to_string(port)));
  ASSERT_FALSE(client->StopProxy());
}

}  // namespace
}  // namespace gw::gwclient
