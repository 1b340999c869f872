#include "internal/gwclient/proxy_router.h"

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

Route refusal(RouteOutcome outcome, Err why) {
  Route r;
  r.outcome = outcome;
  r.why = std::move(why);
  return r;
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

Route ProxyRouter::Decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self,
                          EarlyReply* early) const {
  std::vector<std::string> failedAt;
  Route route = decide(r, self, &failedAt, opts_.earlyReply ? early : nullptr);
  route.failedAt = std::move(failedAt);
  return route;
}

Route ProxyRouter::decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self,
                          std::vector<std::string>* failedAt, EarlyReply* early) const {
  const std::string address = r.Address();
  // Before the lists and on every route: a name that is a number is that
  // address to the dialer here and to a gateway on this host alike. Other
  // names are checked by the direct dial, against what they resolve to.
  if (self && self->Reaches(address)) {
    return refusal(RouteOutcome::kSelfConnect, socks5::ErrSelfConnect());
  }
  if (auto rules = opts_.rules ? opts_.rules() : nullptr) {
    switch (rules->Check(r.Atyp, r.Host)) {
      case ProxyRules::Verdict::kBlock:
        return refusal(RouteOutcome::kBlocked,
                       NewErr("proxy: connection to " + address + " blocked"));
      case ProxyRules::Verdict::kBypass:
        return direct(r, self);
      case ProxyRules::Verdict::kNone:
        break;
    }
  }
  if (auto sel = opts_.selector ? opts_.selector() : nullptr) {
    int spares = opts_.spareTunnels ? opts_.spareTunnels() : 0;
    auto through = [&](const net::DialFunc& dial, const std::string& gateway) {
      net::ConnPtr conn;
      Err err = dialApart(dial, r.Atyp, r.Host, r.Port, &conn);
      Route route = opened(std::move(err), std::move(conn));
      if (route.outcome == RouteOutcome::kConnected) {
        route.gateway = gateway;
      } else {
        failedAt->push_back(gateway);
        // What a failed tunnel carried is sent again on whatever comes next.
        if (early) early->data.sent = false;
      }
      return route;
    };
    std::string gateway;
    gwclientconn::EarlyData* data = early ? &early->data : nullptr;
    // Told early only by a dial that takes the first bytes: where they
    // would wait for the answer anyway, so does the reply, which then keeps
    // its refusal codes at no cost in time.
    auto replyEarly = [&]() -> Err {
      if (!early || early->replied || !early->data.taken) return nullptr;
      if (Err err = early->reply()) return err;
      early->replied = true;
      return nullptr;
    };
    if (net::DialFunc dial = sel->GetConnectDialTCP(spares, &gateway, data)) {
      if (Err err = replyEarly()) return refusal(RouteOutcome::kDialFailed, std::move(err));
      Route route = through(dial, gateway);
      if (route.outcome == RouteOutcome::kConnected || !sel->FailOver(route.why)) return route;
      if (net::DialFunc next = sel->GetConnectDialTCP(spares, &gateway, data)) {
        if (Err err = replyEarly()) return refusal(RouteOutcome::kDialFailed, std::move(err));
        return through(next, gateway);
      }
      // No gateway left after the fail-over: straight out, as with none.
    }
  }
  if (!opts_.allowDirect) {
    if (opts_.log) {
      opts_.log->Info("proxy: no gateway in use, direct connection to %s refused", address);
    }
    return refusal(RouteOutcome::kNoRoute,
                   NewErr("proxy: no gateway in use and direct connections are off"));
  }
  return direct(r, self);
}

Route ProxyRouter::direct(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const {
  // The resolver would read a name only up to a NUL byte and dial another
  // host than the one asked for.
  if (r.Host.find('\0') != std::string::npos) {
    return refusal(RouteOutcome::kDialFailed, NewErr("invalid host name"));
  }
  std::shared_ptr<net::TcpConn> conn;
  bool refused = false;
  auto reachesSelf = [self](const std::string& resolved) {
    return self != nullptr && self->Reaches(resolved);
  };
  // A client that ended its stream with nothing sent for it has left; one
  // that sent bytes ahead may be half-closing, and they go out once connected.
  Err err = net::DialTCPForClient(net::JoinHostPort(r.Host, std::to_string(r.Port)), reachesSelf,
                                  &conn, &refused, net::Clock::now() + kDirectDialBound, r.ClientFd,
                                  /*endIsGone=*/r.Early.empty());
  if (refused) return refusal(RouteOutcome::kSelfConnect, socks5::ErrSelfConnect());
  return opened(std::move(err), std::move(conn));
}

}  // namespace gw::gwclient
