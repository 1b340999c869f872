// The relay with a TLS connection on the destination side (a tunnel inside
// TLS): client <-> src [relay] dst (TLS) <-> a TLS server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/listener.h"
#include "internal/net/socket_api.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "pkg/proxyutils/proxyutils.h"
#include "test/cpp/capture_logger.h"
#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_server.h"

namespace gw::proxyutils {
namespace {

using namespace std::chrono_literals;
using test::TlsServerConn;
using test::TlsTestServer;

std::string Pattern(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<char>(x >> 24);
  }
  return b;
}

std::string ReadAll(net::Conn& c, Err* end) {
  std::string out;
  char buf[16384];
  for (;;) {
    net::ReadResult r = c.Read(buf, sizeof buf);
    if (r.err) {
      *end = r.err;
      return out;
    }
    out.append(buf, r.n);
  }
}

class TlsRelayTest : public ::testing::TestWithParam<TlsTestServer::Version> {
 protected:
  // Starts the server with `handler`, the relay between a fresh client
  // connection and a TLS connection to the server.
  void Start(TlsTestServer::Handler handler) {
    TlsTestServer::Options o;
    o.cert_pem = test::Certs().server.cert_pem;
    o.key_pem = test::Certs().server.key_pem;
    o.version = GetParam();
    server_ = std::make_unique<TlsTestServer>(o, std::move(handler));
    std::shared_ptr<const net::TlsClientConfig> cfg;
    ASSERT_EQ(net::TlsClientConfig::FromPem(test::Certs().ca.cert_pem, &cfg), nullptr);
    std::shared_ptr<net::TcpConn> tcp;
    ASSERT_EQ(net::DialTCP(server_->Addr(), &tcp, net::Clock::now() + 10s), nullptr);
    ASSERT_EQ(net::TlsClientHandshake(tcp, cfg, "localhost", net::Clock::now() + 10s, &dst_),
              nullptr);

    std::unique_ptr<net::TcpListener> l;
    ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &l), nullptr);
    ASSERT_EQ(
        net::DialTCP("127.0.0.1:" + std::to_string(l->Port()), &client_, net::Clock::now() + 10s),
        nullptr);
    ASSERT_EQ(l->Accept(&src_), nullptr);
    client_->SetDeadline(net::Clock::now() + 30s);
    relay_ = std::async(std::launch::async, [this] {
      ProxyConn p(log_);
      p.Proxy(src_, dst_);
    });
  }

  void ExpectRelayOver() {
    ASSERT_EQ(relay_.wait_for(20s), std::future_status::ready);
    relay_.get();
    EXPECT_TRUE(src_->Closed());
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (relay_.valid()) relay_.wait_for(20s);
    server_.reset();
  }

  std::unique_ptr<TlsTestServer> server_;
  std::shared_ptr<net::TcpConn> client_, src_;
  std::shared_ptr<net::TlsConn> dst_;
  std::shared_ptr<test::CaptureLogger> log_ = std::make_shared<test::CaptureLogger>();
  std::future<void> relay_;
};

// Megabytes both ways at once, the client's end passed on as close_notify,
// the server's end back as the client's end of stream.
TEST_P(TlsRelayTest, CopiesBothWaysByteExactAndPassesEnds) {
  Start(TlsTestServer::Echo());
  const std::string up = Pattern(3 << 20, 1);
  std::thread writer([&] {
    EXPECT_EQ(client_->Write(up.data(), up.size()), nullptr);
    EXPECT_EQ(client_->CloseWrite(), nullptr);
  });
  Err end;
  std::string got = ReadAll(*client_, &end);
  writer.join();
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
  ExpectRelayOver();
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

// One thread carries both directions: the upload stuck on a server that does
// not read yet must not hold up the server's answer.
TEST_P(TlsRelayTest, StuckDirectionDoesNotHoldUpTheOther) {
  const std::string up = Pattern(8 << 20, 2);  // far more than the socket buffers hold
  const std::string answer = Pattern(1 << 20, 3);
  std::promise<std::string> uploaded;
  Start([&](TlsServerConn& s) {
    s.Write(answer);
    s.SendCloseNotify();
    uploaded.set_value(s.ReadAll());
  });
  std::thread uploader([&] {
    EXPECT_EQ(client_->Write(up.data(), up.size()), nullptr);
    EXPECT_EQ(client_->CloseWrite(), nullptr);
  });
  Err end;
  EXPECT_TRUE(ReadAll(*client_, &end) == answer);
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  auto fut = uploaded.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fut.get() == up);
  uploader.join();
  ExpectRelayOver();
  EXPECT_TRUE(log_->Lines().empty()) << log_->Lines()[0];
}

// A relay that has been idle (and gave back its stack pages and its thread's
// OpenSSL state) carries on.
TEST_P(TlsRelayTest, CarriesOnAfterIdling) {
  Start(TlsTestServer::Echo());
  for (int round = 0; round < 2; ++round) {
    std::string msg = Pattern(20000, 10 + static_cast<uint32_t>(round));
    ASSERT_EQ(client_->Write(msg.data(), msg.size()), nullptr);
    std::string back(msg.size(), '\0');
    ASSERT_EQ(net::ReadFull(*client_, back.data(), back.size()), nullptr);
    EXPECT_TRUE(back == msg);
    std::this_thread::sleep_for(800ms);
  }
  ASSERT_EQ(client_->CloseWrite(), nullptr);
  Err end;
  EXPECT_EQ(ReadAll(*client_, &end), "");
  EXPECT_EQ(end, net::ErrEOF()) << ErrText(end);
  ExpectRelayOver();
}

// The client vanishes with a reset: that direction's error is logged once
// and the TLS side is closed too.
TEST_P(TlsRelayTest, ClientResetIsLoggedAndEndsTheRelay) {
  Start([](TlsServerConn& s) { s.ReadAll(); });
  linger lg{1, 0};
  ASSERT_EQ(net::os::SetSockOpt(client_->Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  client_.reset();
  ExpectRelayOver();
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("proxyconn: Error copying form source to dest: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("connection reset by peer"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsRelayTest,
                         ::testing::Values(TlsTestServer::Version::kTls12,
                                           TlsTestServer::Version::kTls13),
                         [](const ::testing::TestParamInfo<TlsTestServer::Version>& p) {
                           return p.param == TlsTestServer::Version::kTls12 ? "Tls12" : "Tls13";
                         });

}  // namespace
}  // namespace gw::proxyutils
