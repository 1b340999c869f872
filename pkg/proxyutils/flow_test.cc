// One direction of the relay, driven by hand.
#include "pkg/proxyutils/flow.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/tls.h"
#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_server.h"

namespace gw::proxyutils {
namespace {

using namespace std::chrono_literals;

// The records of a TLS source that have already arrived leave in one write.
// The destination is a SOCK_SEQPACKET socket, which keeps each write a
// message of its own, so the reader sees how the flow wrote.
TEST(Flow, TlsSourceGathersArrivedRecordsIntoOneWrite) {
  // Two full records: what a fresh connection's receive window takes.
  const std::string data(32 * 1024, 'g');
  std::promise<void> written;
  test::TlsTestServer::Options o;
  o.cert_pem = test::Certs().server.cert_pem;
  o.key_pem = test::Certs().server.key_pem;
  test::TlsTestServer server(o, [&](test::TlsServerConn& c) {
    c.Write(data);
    written.set_value();
    c.ReadAll();
  });
  std::shared_ptr<const net::TlsClientConfig> cfg;
  ASSERT_EQ(net::TlsClientConfig::FromPem(test::Certs().ca.cert_pem, &cfg), nullptr);
  std::shared_ptr<net::TcpConn> tcp;
  ASSERT_EQ(net::DialTCP(server.Addr(), &tcp, net::Clock::now() + 10s), nullptr);
  std::shared_ptr<net::TlsConn> tls;
  ASSERT_EQ(net::TlsClientHandshake(tcp, cfg, "localhost", net::Clock::now() + 10s, &tls), nullptr);
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  std::shared_ptr<net::TcpConn> out = net::TcpConn::FromFd(sp[0]);

  // All records arrived: the socket's queue stops growing.
  ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
  int queued = -1, before = -2;
  for (int i = 0; i < 500 && (queued != before || queued <= static_cast<int>(data.size())); ++i) {
    before = queued;
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::ioctl(tls->Fd(), FIONREAD, &queued), 0);
  }
  ASSERT_GT(queued, static_cast<int>(data.size()));

  std::optional<Endpoint> from = Endpoint::Of(*tls);
  std::optional<Endpoint> to = Endpoint::Of(*out);
  char small[Flow::kSmallBuffer];
  Flow flow(*from, *to, small);
  // A TLS 1.3 session ticket ahead of the data can end an attempt that gave
  // nothing yet, so go on until the socket is drained.
  for (int i = 0; i < 8 && queued > 0; ++i) {
    EXPECT_EQ(flow.Advance(), nullptr);
    ASSERT_EQ(::ioctl(tls->Fd(), FIONREAD, &queued), 0);
  }
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(flow.WaitFd(), tls->Fd());  // all moved: waits for more

  std::vector<size_t> writes;
  std::string got;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(sp[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    writes.push_back(static_cast<size_t>(n));
    got.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(sp[1]);
  // The inline buffer's read first, then all that had arrived behind it.
  EXPECT_EQ(writes, (std::vector<size_t>{512, data.size() - 512}));
  EXPECT_TRUE(got == data);
  (void)tls->Close();
}

}  // namespace
}  // namespace gw::proxyutils
