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

// Immutable once built; Decide runs on many connection threads at once.
class ProxyRouter {
 public:
  struct Options {
    // The selector of the client now (null while not connected).
    std::function<std::shared_ptr<gwselect::GatewaySelector>()> selector;
    // How many connections the gateway in use keeps ready for tunnels.
    std::function<int()> spareTunnels;
    std::shared_ptr<llog::Logger> log;
    bool allowDirect = true;
    // The bypass and block lists now (null: none).
    std::function<std::shared_ptr<const ProxyRules>()> rules;
  };

  explicit ProxyRouter(Options opts) : opts_(std::move(opts)) {}

  // Runs on the request's connection thread; blocks while the stream opens.
  // `self` (may be null) is the proxy's listening address.
  Route Decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const;

 private:
  // Decide, with the gateways whose tunnel failed added to *failedAt.
  Route decide(const socks5::ProxyRequest& r, const socks5::SelfAddress* self,
               std::vector<std::string>* failedAt) const;
  Route direct(const socks5::ProxyRequest& r, const socks5::SelfAddress* self) const;

  const Options opts_;
};

}  // namespace gw::gwclient
