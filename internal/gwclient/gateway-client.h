// The engine client behind one handle of the C interface: options and the
// gateway session (the selector while connected, RADIUS logins, the token),
// with the local proxy as a ProxyService of its own beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/completion.h"
#include "internal/base/error.h"
#include "internal/gwclient/errors.h"
#include "internal/gwclient/gwselect/gateway-select.h"
#include "internal/gwclient/proxy_service.h"
#include "internal/gwclient/radius_login.h"
#include "internal/gwclient/selector_slot.h"
#include "internal/llog/log.h"
#include "internal/net/tls.h"

namespace gw::gwclient {

struct Options {
  int64_t TCPTimeoutSec = 0;  // stored; no deadline is applied on its account
  int64_t UDPTimeoutSec = 0;
  std::string LogLevel;  // left empty; the logger's own level governs logging
};

struct GatewayOptions {
  std::string Name;
  std::string Address;  // host:port
};

struct ClientStatus {
  bool proxyRunning = false;
  // "ip:port" the proxy's TCP listener is bound to; empty when not running.
  std::string proxyAddress;
  bool connected = false;
  std::string activeGateway;
  Statuses statuses;  // null when not connected or before the first selection
};

// Thread rules: any operation from any thread at any time. The selector is
// kept in a SelectorSlot shared with the proxy service, which has its own
// lock; neither lock is held during network work. The proxy methods here
// are the service's, and the settings between them (spares, listening on
// IPv6, early replies, rules) are the service's too.
//
// Operations that take a `cancel` token (null for none; it must outlive the
// call) fail with ErrCancelled, doing nothing, when it is cancelled on entry,
// and fail with ErrCancelled, undoing what they did and returning no
// results, when it is cancelled before they return; a cancel while they wait
// on the network makes them return promptly. What each one cuts short is
// told beside it.
class GatewayClient {
 public:
  GatewayClient(std::shared_ptr<llog::Logger> log, Options opts);
  ~GatewayClient();
  GatewayClient(const GatewayClient&) = delete;
  GatewayClient& operator=(const GatewayClient&) = delete;

  ClientStatus GetStatus();

  // A cancel stops the selector this call made, as a disconnect would (the
  // first selection's pings end at once, no callback comes after the call
  // returned), and the client is not connected afterwards.
  Err ConnectGateways(const std::vector<GatewayOptions>& gateways, const std::string& caPem,
                      int64_t pingTimeoutMs, int64_t reselectIntervalMs, int64_t pingThresholdMs,
                      gwselect::StateChangeCb cb, bool failover = false,
                      const base::CancelToken* cancel = nullptr);
  // A cancel closes the pass's own gateway connections: its pings end at once.
  Err TestGateways(const std::string& caPem, const std::vector<GatewayOptions>& gateways,
                   int64_t pingTimeoutMs, Statuses* out, const base::CancelToken* cancel = nullptr);
  Err DisconnectGateways();
  Err LockGateway(const std::string& name);
  // Not connected is an error, as for LockGateway; no lock is not.
  Err UnlockGateway();
  Err SetGatewayToken(const std::string& token);
  // A cancel closes this login's own connection to the gateway (tunnels and
  // other logins go on); `result` is then cleared and `state` left as it was.
  Err LoginRadius(const std::string& login, const std::string& password, RadiusLoginResult* result,
                  std::optional<RadiusLoginState>* state,
                  const base::CancelToken* cancel = nullptr);
  // As LoginRadius; a cancelled answer leaves `state` as it was.
  Err LoginRadiusChallenge(RadiusLoginState& state, const std::string& answer,
                           RadiusLoginResult* result, const base::CancelToken* cancel = nullptr);

  // Returns once the proxy serves (its loops run), or with the error that
  // kept it from serving, leaving it stopped and both sockets closed. The
  // host is resolved as SetProxyIPv6 last said.
  Err StartProxy(const std::string& host, const std::string& port) {
    return StartProxy(host, port, ProxyOptions{});
  }
  // See ProxyService::Start.
  Err StartProxy(const std::string& host, const std::string& port, const ProxyOptions& opts,
                 const base::CancelToken* cancel = nullptr) {
    return proxy_->Start(host, port, opts, cancel);
  }
  // Returns once the loops have ended and both sockets are closed, so that a
  // new start on the same port succeeds at once. Relayed connections run on.
  Err StopProxy() { return proxy_->Stop(); }

  // What the running proxy counted since it started; empty while none runs
  // (a relay that outlived its proxy's stop is counted no more).
  std::optional<ProxyStats> GetProxyStats() const { return proxy_->Stats(); }
  // The running proxy's live relays, oldest first; empty while none runs.
  std::vector<ProxyConnInfo> GetProxyConnections() const { return proxy_->Connections(); }
  // Closes one of them; false when the running proxy has no relay `id`.
  bool CloseProxyConnection(uint64_t id) { return proxy_->CloseConnection(id); }

  // For an application or environment that ends: disconnects the gateways,
  // stops the proxy and closes every connection the proxy relays, each of
  // which wakes what waits on it. The client stays usable afterwards.
  Err Shutdown();

  // How many TLS connections to the gateway in use are kept open and ready
  // for the proxy's next tunnels (0 to kMaxSpareTunnels; 0, the default,
  // opens each tunnel's connection when the tunnel is asked for). Applies to
  // the tunnels opened from now on.
  static constexpr int kMaxSpareTunnels = ProxyService::kMaxSpareTunnels;
  Err SetSpareTunnels(int n) { return proxy_->SetSpareTunnels(n); }

  // Whether the next proxy starts may listen on IPv6 (off by default). Off,
  // the host must resolve to IPv4, and an IPv6 literal fails with code 1
  // and "address ::1: no suitable address found". On, the host may also be
  // an IPv6 literal, and a name gives its first address of either family
  // (net::ResolveTCPAddr); the UDP socket takes the TCP listener's family.
  // An IPv6 listener takes IPv6 only (IPV6_V6ONLY), except on "::": asking
  // for every address means both families there, as it does for a dual-stack
  // server, so "::" is dual-stack and the self-connect check counts every
  // local address of both families. An empty host still means 0.0.0.0.
  void SetProxyIPv6(bool on) { proxy_->SetIPv6(on); }

  // Whether the next proxy starts tell a client it is connected as soon as
  // its request is to go through the gateway in use, before the gateway
  // answers, and send its first bytes right behind the tunnel request (off
  // by default). A refusal then closes the client's connection instead of
  // being replied; it is logged and counted as before.
  void SetProxyEarlyReply(bool on) { proxy_->SetEarlyReply(on); }

  // The proxy's bypass and block lists, for the connections it routes from
  // now on (those already open are untouched), on a running proxy and on
  // later ones. Empty lists: none. Fails with code 1 (bad arguments) and
  // "value 'bypass' has a bad pattern 'P'" (or 'block'), changing nothing.
  Err SetProxyRules(const std::vector<std::string>& bypass, const std::vector<std::string>& block) {
    return proxy_->SetRules(bypass, block);
  }
  int spareTunnels() const { return proxy_->spareTunnels(); }

  const std::shared_ptr<llog::Logger>& log() const { return log_; }
  // The current selector, or null; for tests.
  std::shared_ptr<gwselect::GatewaySelector> selectorForTest() { return selector(); }

 private:
  Err initGWSelector(const std::vector<GatewayOptions>& gateways, const std::string& caPem,
                     int64_t pingTimeoutMs, int64_t reselectIntervalMs, int64_t pingThresholdMs,
                     std::shared_ptr<gwselect::GatewaySelector>* created);
  // Forgets `sel` if it is still the client's and stops it.
  void dropSelector(const std::shared_ptr<gwselect::GatewaySelector>& sel);
  Err getGatewaySelector(std::shared_ptr<gwselect::GatewaySelector>* out);
  std::shared_ptr<gwselect::GatewaySelector> selector();

  const std::shared_ptr<llog::Logger> log_;
  const Options opts_;

  // The selector while connected, which the proxy's routes follow too.
  const std::shared_ptr<SelectorSlot> selector_ = std::make_shared<SelectorSlot>();
  const std::shared_ptr<ProxyService> proxy_;
};

// One gateway connection object per entry, filed under its name; an empty or
// repeated name fails with code 1 and nothing is kept.
Err buildGatewayConns(const std::shared_ptr<llog::Logger>& log,
                      const std::vector<GatewayOptions>& gateways,
                      const std::shared_ptr<const net::TlsClientConfig>& tls,
                      gwselect::GatewayConns* out);

}  // namespace gw::gwclient
