// The router on its own: the order of its decisions and the self-check that
// comes before any dial.
#include "internal/gwclient/proxy_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/net/interface_addrs.h"
#include "internal/net/listener.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "internal/net/tcp.h"
#include "pkg/socks5/util.h"
#include "test/cpp/capture_logger.h"

namespace gw::gwclient {
namespace {

using socks5::RouteOutcome;

socks5::ProxyRequest Req(uint8_t atyp, const std::string& host, int port) {
  socks5::ProxyRequest r;
  r.Atyp = atyp;
  r.Host = host;
  r.Port = static_cast<uint16_t>(port);
  return r;
}

ProxyRouter Direct(bool allowDirect, std::shared_ptr<llog::Logger> log = nullptr) {
  ProxyRouter::Options o;
  o.allowDirect = allowDirect;
  o.log = std::move(log);
  return ProxyRouter(std::move(o));
}

// The listener stands in for the proxy: a request that reached it would wait
// in its backlog.
bool SomeoneConnected(net::TcpListener& l) {
  pollfd p = net::os::PollFd(l.Fd(), POLLIN);
  return net::os::Poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ProxyRouter, TheProxyItselfIsRefusedBeforeAnythingIsDialed) {
  std::unique_ptr<net::TcpListener> self;
  ASSERT_EQ(net::TcpListener::Listen("0.0.0.0:0", &self), nullptr);
  const int port = self->Port();
  const socks5::SelfAddress selfAddr(self->Addr());
  struct {
    uint8_t atyp;
    const char* host;
  } cases[] = {
      {socks5::kATYPIPv4, "127.0.0.1"},
      {socks5::kATYPIPv4, "127.1.2.3"},
      {socks5::kATYPIPv6, "::ffff:127.0.0.1"},
      // A name is resolved here, and refused before any of its addresses is
      // connected to.
      {socks5::kATYPDomain, "localhost"},
  };
  ProxyRouter router = Direct(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Route r = router.Decide(Req(c.atyp, c.host, port), &selfAddr);
    EXPECT_EQ(r.outcome, RouteOutcome::kSelfConnect);
    EXPECT_EQ(r.why, socks5::ErrSelfConnect());
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_FALSE(SomeoneConnected(*self));
  }
  // Another port of the same host is no loop.
  std::unique_ptr<net::TcpListener> other;
  ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &other), nullptr);
  Route ok = router.Decide(Req(socks5::kATYPDomain, "localhost", other->Port()), &selfAddr);
  ASSERT_EQ(ok.outcome, RouteOutcome::kConnected) << ErrText(ok.why);
  EXPECT_TRUE(SomeoneConnected(*other));
}

// On a dual-stack "::" the proxy is reached through every local address of
// both families, the IPv4 ones included; each is refused before its dial.
TEST(ProxyRouter, ADualStackProxyIsRefusedThroughEitherFamily) {
  sockaddr_storage any{};
  socklen_t len = 0;
  ASSERT_EQ(net::ParseIPPort("[::]:0", &any, &len), nullptr);
  std::unique_ptr<net::TcpListener> self;
  if (net::TcpListener::Listen(any, true, &self)) GTEST_SKIP() << "no IPv6 on this host";
  ASSERT_TRUE(self->DualStack());
  const int port = self->Port();
  const socks5::SelfAddress selfAddr(self->Addr(), self->DualStack());
  std::vector<std::pair<uint8_t, std::string>> cases = {
      {socks5::kATYPIPv6, "::1"},
      {socks5::kATYPIPv6, "::"},
      {socks5::kATYPIPv4, "127.0.0.1"},
      {socks5::kATYPIPv4, "0.0.0.0"},
      {socks5::kATYPIPv6, "::ffff:127.0.0.1"},
      {socks5::kATYPDomain, "localhost"},
  };
  net::AnyInterfaceAddress([&](const sockaddr* a) {
    int family = a->sa_family;
    if (family != AF_INET && family != AF_INET6) return false;
    // The text without port and zone, as a SOCKS5 request carries it.
    std::string text = net::SockaddrToString(a);
    text = family == AF_INET ? text.substr(0, text.rfind(':'))
                             : text.substr(1, text.find_first_of("%]") - 1);
    cases.emplace_back(family == AF_INET ? socks5::kATYPIPv4 : socks5::kATYPIPv6, text);
    return false;
  });
  ProxyRouter router = Direct(true);
  for (const auto& [atyp, host] : cases) {
    SCOPED_TRACE(host);
    Route r = router.Decide(Req(atyp, host, port), &selfAddr);
    EXPECT_EQ(r.outcome, RouteOutcome::kSelfConnect);
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_FALSE(SomeoneConnected(*self));
  }
}

TEST(ProxyRouter, WithoutAGatewayStraightOutOrNoRoute) {
  test::CaptureLogger log;
  auto shared = std::shared_ptr<llog::Logger>(&log, [](llog::Logger*) {});
  std::unique_ptr<net::TcpListener> dead;
  ASSERT_EQ(net::TcpListener::Listen("127.0.0.1:0", &dead), nullptr);
  const int deadPort = dead->Port();
  dead->Close();

  Route refused = Direct(false, shared).Decide(Req(socks5::kATYPIPv4, "10.0.0.1", 80), nullptr);
  EXPECT_EQ(refused.outcome, RouteOutcome::kNoRoute);
  EXPECT_TRUE(log.Has("proxy: no gateway in use, direct connection to 10.0.0.1:80 refused"));

  Route failed = Direct(true).Decide(Req(socks5::kATYPIPv4, "127.0.0.1", deadPort), nullptr);
  EXPECT_EQ(failed.outcome, RouteOutcome::kDialFailed);
  EXPECT_NE(ErrText(failed.why).find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace gw::gwclient
