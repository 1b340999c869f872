#include "internal/gwclient/proxy_router.h"

#include "internal/llog/escape.h"
#include "internal/net/handshake_threads.h"
#include "internal/net/tcp.h"
#include "pkg/socks5/util.h"

namespace gw::gwclient {
namespace {

using socks5::RouteOutcome;

// Opening a tunnel runs a TLS handshake, whose many small temporary blocks,
// once freed, stay in the freeing thread's allocator cache for as long as the
// thread lives. On the connection's own thread that cache would stay with
// every idle tunnel for good; on a side thread it is shared by all the
// tunnels opened there. The connection's thread waits meanwhile; when every
// side thread is busy it opens the tunnel itself.
Err dialApart(const net::DialFunc& dial, uint8_t atyp, const std::string& host, uint16_t port,
              net::ConnPtr* out) {
  Err err;
  net::ConnPtr conn;
  if (!net::HandshakeThreads().RunAndWait([&] { err = dial(atyp, host, port, &conn); })) {
    return dial(atyp, host, port, out);
  }
  *out = std::move(conn);
  return err;
}

Route opened(Err err, net::ConnPtr conn) {
  Route r;
  if (!err && !conn) err = NewErr("proxy: dial returned no connection");
  if (err) {
    r.outcome = RouteOutcome::kDialFailed;
    r.why = std::move(err);
    return r;
  }
  r.outcome = RouteOutcome::kConnected;
  r.conn = std::move(conn);
  return r;
}

}  // namespace

Route ProxyRouter::Decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const {
  const std::string address = r.Address();
  if (self && r.Atyp != socks5::kATYPDomain && self->Reaches(address)) {
    return Route{RouteOutcome::kSelfConnect, nullptr, socks5::ErrSelfConnect()};
  }
  if (auto rules = opts_.rules ? opts_.rules() : nullptr) {
    switch (rules->Check(r.Atyp, r.Host)) {
      case ProxyRules::Verdict::kBlock:
        return Route{RouteOutcome::kBlocked, nullptr,
                     NewErr("proxy: connection to " + address + " blocked")};
      case ProxyRules::Verdict::kBypass:
        return direct(r, self);
      case ProxyRules::Verdict::kNone:
        break;
    }
  }
  if (auto sel = opts_.selector ? opts_.selector() : nullptr) {
    int spares = opts_.spareTunnels ? opts_.spareTunnels() : 0;
    if (net::DialFunc dial = sel->GetConnectDialTCP(address, spares)) {
      net::ConnPtr conn;
      Err err = dialApart(dial, r.Atyp, r.Host, r.Port, &conn);
      if (!err || !sel->FailOver(err)) return opened(std::move(err), std::move(conn));
      if (net::DialFunc next = sel->GetConnectDialTCP(address, spares)) {
        net::ConnPtr again;
        Err err2 = dialApart(next, r.Atyp, r.Host, r.Port, &again);
        return opened(std::move(err2), std::move(again));
      }
    }
  }
  if (!opts_.allowDirect) {
    if (opts_.log) {
      opts_.log->Info("proxy: no gateway in use, direct connection to %s refused",
                      llog::EscapeForLog(address));
    }
    return Route{RouteOutcome::kNoRoute, nullptr,
                 NewErr("proxy: no gateway in use and direct connections are off")};
  }
  return direct(r, self);
}

Route ProxyRouter::direct(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const {
  // The resolver would read a name only up to a NUL byte and dial another
  // host than the one asked for.
  if (r.Host.find('\0') != std::string::npos) {
    return Route{RouteOutcome::kDialFailed, nullptr, NewErr("invalid host name")};
  }
  std::shared_ptr<net::TcpConn> conn;
  bool refused = false;
  auto reachesSelf = [self](const std::string& resolved) {
    return self != nullptr && self->Reaches(resolved);
  };
  Err err = net::DialTCPUnless(net::JoinHostPort(r.Host, std::to_string(r.Port)), reachesSelf,
                               &conn, &refused);
  if (refused) return Route{RouteOutcome::kSelfConnect, nullptr, socks5::ErrSelfConnect()};
  return opened(std::move(err), std::move(conn));
}

}  // namespace gw::gwclient
