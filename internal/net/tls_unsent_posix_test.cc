// The TLS tests that watch the kernel's send queue (SIOCOUTQNSD): the hold
// of a handshake's last flight, which TCP_CORK makes on Linux.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "test/cpp/test_certs.h"
#include "test/cpp/tls_test_helpers.h"
#include "test/cpp/tls_test_server.h"

namespace gw::net {
namespace {

using namespace std::chrono_literals;
using gw::test::CertAndKey;
using gw::test::Certs;
using gw::test::Serving;
using gw::test::TlsServerConn;
using gw::test::TlsTestServer;
using gw::test::TrustTestCa;

// Bytes written to the socket that the kernel has not sent yet.
int Unsent(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// The last flight and the request behind it leave together, at the first
// read; flights the server has to answer first (a full TLS 1.2 handshake's)
// are never held, or the handshake would stall.
TEST(TlsTest, HeldLastFlightLeavesWithTheRequestAtTheFirstRead) {
  auto cfg = TrustTestCa();
  for (auto v : {TlsTestServer::Version::kTls12, TlsTestServer::Version::kTls13}) {
    SCOPED_TRACE(v == TlsTestServer::Version::kTls12 ? "TLS 1.2" : "TLS 1.3");
    TlsTestServer srv(Serving(Certs().server, v), [](TlsServerConn& s) {
      char req[8];
      if (s.ReadFull(req, sizeof req)) s.Write("got " + std::string(req, sizeof req));
      s.ReadAll();
    });
    std::shared_ptr<TcpConn> tcp;
    ASSERT_EQ(ErrText(DialTCP(srv.Addr(), &tcp)), "");
    std::shared_ptr<TlsConn> tls;
    auto start = Clock::now();
    ASSERT_EQ(ErrText(TlsClientHandshake(tcp, cfg, "localhost", Clock::now() + 10s, &tls, nullptr,
                                         /*holdLastFlight=*/true)),
              "");
    ASSERT_EQ(ErrText(tls->Write("head", 4)), "");
    ASSERT_EQ(ErrText(tls->Write("body", 4)), "");
    // The kernel lets a cork go after 200 ms: only a quicker look counts.
    int unsent = Unsent(tcp->Fd());
    if (v == TlsTestServer::Version::kTls13 && Clock::now() - start < 150ms) {
      EXPECT_GT(unsent, 0) << "the Finished and the two records went out one by one";
    }
    char buf[64];
    ReadResult r = tls->Read(buf, sizeof buf);
    ASSERT_EQ(ErrText(r.err), "");
    EXPECT_EQ(std::string(buf, r.n), "got headbody");
    EXPECT_EQ(Unsent(tcp->Fd()), 0);
  }
  // HoldWrites on an open connection, ended by Flush without a read.
  TlsTestServer srv(Serving(Certs().server), [](TlsServerConn& s) {
    char req[4];
    if (s.ReadFull(req, sizeof req)) s.Write(std::string(req, sizeof req));
    s.ReadAll();
  });
  std::shared_ptr<TcpConn> tcp;
  ASSERT_EQ(ErrText(DialTCP(srv.Addr(), &tcp)), "");
  std::shared_ptr<TlsConn> tls;
  ASSERT_EQ(ErrText(TlsClientHandshake(tcp, cfg, "localhost", kNoDeadline, &tls)), "");
  tls->HoldWrites();
  auto start = Clock::now();
  ASSERT_EQ(ErrText(tls->Write("ping", 4)), "");
  if (Clock::now() - start < 150ms) {
    EXPECT_GT(Unsent(tcp->Fd()), 0);
  }
  tls->Flush();
  EXPECT_EQ(Unsent(tcp->Fd()), 0);
  char buf[8];
  ReadResult r = tls->Read(buf, sizeof buf);
  ASSERT_EQ(ErrText(r.err), "");
  EXPECT_EQ(std::string(buf, r.n), "ping");
}

}  // namespace
}  // namespace gw::net
