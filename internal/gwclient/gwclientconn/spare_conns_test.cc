// When a tunnel waits for a spare on its way and when it dials beside it,
// against a TLS server whose handshakes start late (a gateway far away).
#include "internal/gwclient/gwclientconn/spare_conns.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_server.h"

namespace gw::gwclient::gwclientconn {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(SpareConnsTest, WaitsOnlyForASpareWellOnItsWay) {
  constexpr milliseconds kSetup{400};
  test::TlsTestServer::Options opts;
  opts.cert_pem = test::Certs().server.cert_pem;
  opts.key_pem = test::Certs().server.key_pem;
  opts.handshake_delay = kSetup;
  // Each connection is held until the client lets it go.
  test::TlsTestServer server(opts, [](test::TlsServerConn& c) { (void)c.ReadAll(); });
  std::shared_ptr<const net::TlsClientConfig> cfg;
  ASSERT_FALSE(net::TlsClientConfig::FromPem(test::Certs().ca.cert_pem, &cfg));
  auto spares = std::make_shared<SpareConns>(server.Addr(), "127.0.0.1", cfg,
                                             std::make_shared<net::TlsSessionCache>());
  auto take = [&](SpareConns::Ready* r) {
    Clock::time_point t0 = Clock::now();
    bool ok = spares->Take(1, r);
    return std::make_pair(ok, Clock::now() - t0);
  };
  SpareConns::Ready a, b, c;

  // Right after a Prime nothing tells how long a spare takes: the first
  // tunnel waits for the one on its way.
  spares->Prime(1);
  auto [gotA, tookA] = take(&a);
  EXPECT_TRUE(gotA);
  EXPECT_GE(tookA, kSetup / 2);

  // The one that replaces it has only just started: the next tunnel is
  // told at once to dial for itself instead of waiting for most of a set-up.
  auto [gotB, tookB] = take(&b);
  EXPECT_FALSE(gotB);
  EXPECT_LT(tookB, kSetup / 4);

  // Past half way, waiting for it beats a set-up of one's own.
  std::this_thread::sleep_for(kSetup * 2 / 3);
  auto [gotC, tookC] = take(&c);
  EXPECT_TRUE(gotC);
  EXPECT_LT(tookC, kSetup);

  spares->Stop();
  for (SpareConns::Ready* r : {&a, &c}) {
    if (r->tcp) (void)r->tcp->Close();
  }
}

}  // namespace
}  // namespace gw::gwclient::gwclientconn
