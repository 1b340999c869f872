// The local proxy's router: decides how one request of any front-end is
// carried, and opens the stream. In this order:
//   1. the destination is this proxy itself: refused before anything is
//      dialed (an address literal at once; a name on the direct route once
//      resolved, before connecting to any of its addresses);
//   2. the block list: refused; the bypass list: straight out, even while a
//      gateway is in use and with direct connections off (block wins);
//   3. a tunnel through the gateway in use, with one fail-over;
//   4. straight out, unless direct connections are off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/gwclient/gwselect/gateway-select.h"
#include "internal/gwclient/proxy_rules.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "pkg/socks5/connect.h"
#include "pkg/socks5/self_address.h"

namespace gw::gwclient {

struct Route {
  socks5::RouteOutcome outcome = socks5::RouteOutcome::kDialFailed;
  net::ConnPtr conn;  // the open stream, with kConnected
  Err why;            // why not, otherwise
  // The gateway whose tunnel carries the stream; "" straight out.
  std::string gateway;
  // The gateways whose tunnel could not be opened, in the order tried.
  std::vector<std::string> failedAt;
};

// For a router with early replies: how to tell the client it is connected
// before a tunnel is opened, and the client's first bytes for that tunnel.
struct EarlyReply {
  std::function<Err()> reply;
  gwclientconn::EarlyData data;
  bool replied = false;  // reply ran (and succeeded)
};

// Immutable once built; Decide runs on many connection threads at once.
class ProxyRouter {
 public:
  // How long a direct connection may take to connect, as the gateways'
  // exchanges are bounded: a destination that swallows SYNs is refused
  // then as one that cannot be reached (the name lookup before it is bounded
  // by the resolver's own time-outs). The dial also ends as soon as the
  // request's client has gone (ProxyRequest::ClientFd): reset, closed to
  // make room, or its stream ended with nothing sent behind the request.
  static constexpr std::chrono::seconds kDirectDialBound{30};

  struct Options {
    // The selector of the client now (null while not connected).
    std::function<std::shared_ptr<gwselect::GatewaySelector>()> selector;
    // How many connections the gateway in use keeps ready for tunnels.
    std::function<int()> spareTunnels;
    std::shared_ptr<llog::Logger> log;
    bool allowDirect = true;
    // The bypass and block lists now (null: none).
    std::function<std::shared_ptr<const ProxyRules>()> rules;
    // Whether a request to be tunneled is told it is connected before the
    // tunnel is opened (see Decide).
    bool earlyReply = false;
  };

  explicit ProxyRouter(Options opts) : opts_(std::move(opts)) {}

  // Runs on the request's connection thread; blocks while the stream opens.
  // `self` (may be null) is the proxy's listening address. With early
  // replies on and `early` given, a request that goes to a tunnel runs
  // early->reply just before the tunnel is opened, and its first bytes go
  // with the tunnel request; a failure after that is for the caller to
  // report by resetting the client's connection.
  Route Decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self,
               EarlyReply* early = nullptr) const;
  // Whether Decide would use an EarlyReply at all.
  bool EarlyReplies() const { return opts_.earlyReply; }

 private:
  // Decide, with the gateways whose tunnel failed added to *failedAt.
  Route decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self,
               std::vector<std::string>* failedAt, EarlyReply* early) const;
  Route direct(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const;

  const Options opts_;
};

}  // namespace gw::gwclient
