// The engine client behind one handle of the C interface: options, the
// gateway selector while connected and the SOCKS5 server while the proxy runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/completion.h"
#include "internal/base/error.h"
#include "internal/gwclient/errors.h"
#include "internal/gwclient/gwclientconn/spare_conns.h"
#include "internal/gwclient/gwselect/gateway-select.h"
#include "internal/gwclient/proxy_router.h"
#include "internal/gwclient/radius_login.h"
#include "internal/gwclient/relay_set.h"
#include "internal/llog/log.h"
#include "internal/net/listener.h"
#include "internal/net/tls.h"
#include "internal/net/udp.h"

namespace gw::socks5 {
struct Server;
}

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

// Options of the local proxy beyond its address; the defaults give a SOCKS5
// proxy without credentials that connects straight out when no gateway is
// in use.
struct ProxyOptions {
  std::string UserName;  // with Password: both non-empty, or both empty
  std::string Password;
  bool HTTP = false;        // also take HTTP CONNECT on the same port
  bool AllowDirect = true;  // connect straight out when no gateway is in use
};

struct ClientStatus {
  bool proxyRunning = false;
  // "ip:port" the proxy's TCP listener is bound to; empty when not running.
  std::string proxyAddress;
  bool connected = false;
  std::string activeGateway;
  Statuses statuses;  // null when not connected or before the first selection
};

// Thread rules: any operation from any thread at any time. The client lock
// `mt_` guards `socksProxy_` and `gwSelector_` only; it is held through
// StartProxy and through creating the selector, never during network work.
//
// Operations that take a `cancel` token (null for none; it must outlive the
// call) fail with ErrCancelled, doing nothing, when it is cancelled on entry,
// and fail with ErrCancelled, undoing what they did and returning no
// results, when it is cancelled before they return; a cancel while they wait
// on the network makes them return promptly. What each one cuts short is
// told beside it.
class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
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
  Err StartProxy(const std::string& host, const std::string& port);
  // Fails with code 1 when only one of the credentials is given or either is
  // longer than the 255 bytes SOCKS5 can carry. The start itself does not
  // wait on the network, so a cancel does not cut it short: a proxy that
  // started under a token cancelled by then is stopped again (its ports
  // free) before the call returns.
  Err StartProxy(const std::string& host, const std::string& port, const ProxyOptions& opts,
                 const base::CancelToken* cancel = nullptr);
  // Returns once the loops have ended and both sockets are closed, so that a
  // new start on the same port succeeds at once. Relayed connections run on.
  Err StopProxy();

  // What the running proxy counted since it started; empty while none runs
  // (a relay that outlived its proxy's stop is counted no more).
  std::optional<ProxyStats> GetProxyStats() const;
  // The running proxy's live relays, oldest first; empty while none runs.
  std::vector<ProxyConnInfo> GetProxyConnections() const;
  // Closes one of them; false when the running proxy has no relay `id`.
  bool CloseProxyConnection(uint64_t id);

  // For an application or environment that ends: disconnects the gateways,
  // stops the proxy and closes every connection the proxy relays, each of
  // which wakes what waits on it. The client stays usable afterwards.
  Err Shutdown();

  // How many TLS connections to the gateway in use are kept open and ready
  // for the proxy's next tunnels (0 to kMaxSpareTunnels; 0, the default,
  // opens each tunnel's connection when the tunnel is asked for). Applies to
  // the tunnels opened from now on.
  static constexpr int kMaxSpareTunnels = gwclientconn::SpareConns::kMax;
  Err SetSpareTunnels(int n);

  // Whether the next proxy starts may listen on IPv6 (off by default). Off,
  // the host must resolve to IPv4, and an IPv6 literal fails with code 1
  // and "address ::1: no suitable address found". On, the host may also be
  // an IPv6 literal, and a name gives its first address of either family
  // (net::ResolveTCPAddr); the UDP socket takes the TCP listener's family.
  // An IPv6 listener takes IPv6 only (IPV6_V6ONLY), except on "::": asking
  // for every address means both families there, as it does for a dual-stack
  // server, so "::" is dual-stack and the self-connect check counts every
  // local address of both families. An empty host still means 0.0.0.0.
  void SetProxyIPv6(bool on) { proxyIPv6_.store(on, std::memory_order_relaxed); }

  // Whether the next proxy starts tell a client it is connected as soon as
  // its request is to go through the gateway in use, before the gateway
  // answers, and send its first bytes right behind the tunnel request (off
  // by default). A refusal then closes the client's connection instead of
  // being replied; it is logged and counted as before.
  void SetProxyEarlyReply(bool on) { proxyEarlyReply_.store(on, std::memory_order_relaxed); }

  // The proxy's bypass and block lists, for the connections it routes from
  // now on (those already open are untouched), on a running proxy and on
  // later ones. Empty lists: none. Fails with code 1 (bad arguments) and
  // "value 'bypass' has a bad pattern 'P'" (or 'block'), changing nothing.
  Err SetProxyRules(const std::vector<std::string>& bypass, const std::vector<std::string>& block);
  int spareTunnels() const { return spareTunnels_.load(std::memory_order_relaxed); }

  const std::shared_ptr<llog::Logger>& log() const { return log_; }
  // The current selector, or null; for tests.
  std::shared_ptr<gwselect::GatewaySelector> selectorForTest() { return selector(); }

 private:
  // StartProxy without the token; *started is the server on success.
  Err startProxy(const std::string& host, const std::string& port, const ProxyOptions& opts,
                 std::shared_ptr<socks5::Server>* started);
  // StopProxy of `only`, or of whatever runs when `only` is null; nothing
  // when another proxy runs by now.
  Err stopProxy(const std::shared_ptr<socks5::Server>& only);
  void serveProxy(std::shared_ptr<socks5::Server> server,
                  std::shared_ptr<net::TcpListener> listener, std::shared_ptr<net::UdpSocket> udp,
                  std::shared_ptr<base::Completion> done, std::shared_ptr<RelaySet::Run> run,
                  bool allowDirect);

  // The spares the gateway in use keeps ready: spareTunnels() while a
  // proxy runs, else none.
  int sparesWhileProxying();

  // How the proxy's requests are routed, for a proxy started now.
  ProxyRouter proxyRouter(bool allowDirect);

  Err initGWSelector(const std::vector<GatewayOptions>& gateways, const std::string& caPem,
                     int64_t pingTimeoutMs, int64_t reselectIntervalMs, int64_t pingThresholdMs,
                     std::shared_ptr<gwselect::GatewaySelector>* created);
  // Forgets `sel` if it is still the client's and stops it.
  void dropSelector(const std::shared_ptr<gwselect::GatewaySelector>& sel);
  Err getGatewaySelector(std::shared_ptr<gwselect::GatewaySelector>* out);
  std::shared_ptr<gwselect::GatewaySelector> selector();

  const std::shared_ptr<llog::Logger> log_;
  const Options opts_;

  std::mutex mt_;
  std::shared_ptr<socks5::Server> socksProxy_;
  // The listener's bound address while socksProxy_ is set (port 0 resolved).
  std::string proxyAddress_;
  // Completion of the serving task of socksProxy_: StopProxy waits on it.
  // Set once the serving task of socksProxy_ has closed both sockets.
  std::shared_ptr<base::Completion> serveDone_;
  std::shared_ptr<gwselect::GatewaySelector> gwSelector_;

  // The proxy's live relays, closed by Shutdown.
  const std::shared_ptr<RelaySet> relays_ = std::make_shared<RelaySet>();

  std::atomic<int> spareTunnels_{0};
  std::atomic<bool> proxyIPv6_{false};
  std::atomic<bool> proxyEarlyReply_{false};

  mutable std::mutex rulesMu_;
  std::shared_ptr<const ProxyRules> rules_;  // guarded by rulesMu_; null: no lists
};

// One gateway connection object per entry, filed under its name; an empty or
// repeated name fails with code 1 and nothing is kept.
Err buildGatewayConns(const std::shared_ptr<llog::Logger>& log,
                      const std::vector<GatewayOptions>& gateways,
                      const std::shared_ptr<const net::TlsClientConfig>& tls,
                      gwselect::GatewayConns* out);

}  // namespace gw::gwclient
