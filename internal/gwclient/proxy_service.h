// The local proxy of one engine client: its start and stop, the settings its
// next starts take (spare tunnels, IPv6, early replies, rules), and what the
// running proxy counts and relays. Apart from the gateway session, whose
// selector it only reads (through the SelectorSlot both share) to route its
// requests and to say how many spares the gateway in use keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/cancel.h"
#include "internal/base/completion.h"
#include "internal/base/error.h"
#include "internal/gwclient/gwclientconn/spare_conns.h"
#include "internal/gwclient/proxy_router.h"
#include "internal/gwclient/relay_set.h"
#include "internal/gwclient/selector_slot.h"
#include "internal/llog/log.h"
#include "internal/net/listener.h"
#include "internal/net/udp.h"

namespace gw::socks5 {
struct Server;
}

namespace gw::gwclient {

// Options of the local proxy beyond its address; the defaults give a SOCKS5
// proxy without credentials that connects straight out when no gateway is
// in use.
struct ProxyOptions {
  std::string UserName;  // with Password: both non-empty, or both empty
  std::string Password;
  bool HTTP = false;        // also take HTTP CONNECT on the same port
  bool AllowDirect = true;  // connect straight out when no gateway is in use
};

// Thread rules: any operation from any thread at any time. `mu_` guards the
// running server, its address and its completion; it is held through a
// start, never during network work. Made with std::make_shared: the serving
// task holds the service until the proxy's sockets are closed.
class ProxyService : public std::enable_shared_from_this<ProxyService> {
 public:
  ProxyService(std::shared_ptr<llog::Logger> log, std::shared_ptr<SelectorSlot> selector);
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Returns once the proxy serves (its loops run), or with the error that
  // kept it from serving, leaving it stopped and both sockets closed. Fails
  // with code 1 when only one of the credentials is given or either is
  // longer than the 255 bytes SOCKS5 can carry. The host is resolved as
  // SetIPv6 last said. The start itself does not wait on the network, so a
  // cancel does not cut it short: a proxy that started under a token
  // cancelled by then is stopped again (its ports free) before the call
  // returns.
  Err Start(const std::string& host, const std::string& port, const ProxyOptions& opts,
            const base::CancelToken* cancel = nullptr);
  // Returns once the loops have ended and both sockets are closed, so that a
  // new start on the same port succeeds at once. Relayed connections run on.
  Err Stop();

  // Whether a proxy runs, and the address its TCP listener is bound to
  // ("ip:port", port 0 resolved; empty when none runs), read together.
  bool Running(std::string* address = nullptr);

  // What the running proxy counted since it started; empty while none runs.
  std::optional<ProxyStats> Stats() const { return relays_->Stats(); }
  // The running proxy's live relays, oldest first; empty while none runs.
  std::vector<ProxyConnInfo> Connections() const { return relays_->Connections(); }
  // Closes one of them; false when the running proxy has no relay `id`.
  bool CloseConnection(uint64_t id) { return relays_->Close(id); }
  // Closes every relay, which wakes both of its directions; for a client
  // that ends.
  void CloseAllConnections() { relays_->CloseAll(); }
  // From now on the running proxy's sessions end without a line each: what
  // they meet is the caller's doing (a shutdown), not theirs.
  void Quiet();

  // See GatewayClient::SetSpareTunnels.
  static constexpr int kMaxSpareTunnels = gwclientconn::SpareConns::kMax;
  Err SetSpareTunnels(int n);
  int spareTunnels() const { return spareTunnels_.load(std::memory_order_relaxed); }
  // The spares the gateway in use keeps ready: spareTunnels() while a proxy
  // runs, else none.
  int SparesWhileRunning();
  // See GatewayClient::SetProxyIPv6 and SetProxyEarlyReply.
  void SetIPv6(bool on) { ipv6_.store(on, std::memory_order_relaxed); }
  void SetEarlyReply(bool on) { earlyReply_.store(on, std::memory_order_relaxed); }
  // See GatewayClient::SetProxyRules.
  Err SetRules(const std::vector<std::string>& bypass, const std::vector<std::string>& block);

 private:
  // Start without the token; *started is the server on success.
  Err start(const std::string& host, const std::string& port, const ProxyOptions& opts,
            std::shared_ptr<socks5::Server>* started);
  // Stop of `only`, or of whatever runs when `only` is null; nothing when
  // another proxy runs by now.
  Err stop(const std::shared_ptr<socks5::Server>& only);
  void serve(std::shared_ptr<socks5::Server> server, std::shared_ptr<net::TcpListener> listener,
             std::shared_ptr<net::UdpSocket> udp, std::shared_ptr<base::Completion> done,
             std::shared_ptr<RelaySet::Run> run, bool allowDirect);
  // How the proxy's requests are routed, for a proxy started now.
  ProxyRouter router(bool allowDirect);
  // Has the gateway in use keep the spares SparesWhileRunning says.
  void keepSpares();

  const std::shared_ptr<llog::Logger> log_;
  const std::shared_ptr<SelectorSlot> selector_;

  std::mutex mu_;
  std::shared_ptr<socks5::Server> server_;  // guarded by mu_
  // The listener's bound address while server_ is set (port 0 resolved).
  std::string address_;  // guarded by mu_
  // Set once the serving task of server_ has closed both sockets: Stop
  // waits on it.
  std::shared_ptr<base::Completion> serveDone_;  // guarded by mu_

  // The proxy's live relays, closed by CloseAllConnections.
  const std::shared_ptr<RelaySet> relays_ = std::make_shared<RelaySet>();

  std::atomic<int> spareTunnels_{0};
  std::atomic<bool> ipv6_{false};
  std::atomic<bool> earlyReply_{false};

  mutable std::mutex rulesMu_;
  std::shared_ptr<const ProxyRules> rules_;  // guarded by rulesMu_; null: no lists
};

}  // namespace gw::gwclient
