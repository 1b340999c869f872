#include "internal/gwclient/gateway-client.h"

#include <cstring>
#include <set>
#include <utility>

#include "internal/base/thread.h"
#include "internal/gwclient/gwclientconn/gateway_client_conn.h"
#include "internal/gwclient/socks5-handler.h"
#include "internal/gwclient/utils.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "pkg/socks5/server.h"

namespace gw::gwclient {

GatewayClient::GatewayClient(std::shared_ptr<llog::Logger> log, Options opts)
    : log_(std::move(log)), opts_(std::move(opts)) {}

GatewayClient::~GatewayClient() = default;

std::shared_ptr<gwselect::GatewaySelector> GatewayClient::selector() {
  std::lock_guard<std::mutex> lock(mt_);
  return gwSelector_;
}

Err GatewayClient::getGatewaySelector(std::shared_ptr<gwselect::GatewaySelector>* out) {
  *out = selector();
  if (!*out) return makeErrByCode(ErrGatewayNotConnected);
  return nullptr;
}

namespace {

std::chrono::nanoseconds millis(int64_t ms) { return std::chrono::milliseconds(ms); }

uint16_t portOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                  : reinterpret_cast<const sockaddr_in&>(ss).sin_port;
}

// The proxy's TCP and UDP addresses: IPv4 only, or (ipv6) either family.
// The port may be a service name known for one protocol only, so each side
// looks its port up; with ipv6 the UDP socket then takes the TCP side's
// address, as a second lookup of a name may put another family first.
Err resolveListenAddr(const std::string& addr, bool ipv6, sockaddr_storage* tcp,
                      sockaddr_storage* udp) {
  if (!ipv6) {
    sockaddr_in t{}, u{};
    if (Err err = net::ResolveTCP4Addr(addr, &t)) return err;
    if (Err err = net::ResolveUDP4Addr(addr, &u)) return err;
    *tcp = {};
    *udp = {};
    std::memcpy(tcp, &t, sizeof t);
    std::memcpy(udp, &u, sizeof u);
    return nullptr;
  }
  sockaddr_storage u{};
  if (Err err = net::ResolveTCPAddr(addr, tcp)) return err;
  if (Err err = net::ResolveUDPAddr(addr, &u)) return err;
  *udp = *tcp;
  uint16_t port = portOf(u);
  if (udp->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(udp)->sin6_port = port;
  } else {
    reinterpret_cast<sockaddr_in*>(udp)->sin_port = port;
  }
  return nullptr;
}

}  // namespace

Err buildGatewayConns(const std::shared_ptr<llog::Logger>& log,
                      const std::vector<GatewayOptions>& gateways,
                      const std::shared_ptr<const net::TlsClientConfig>& tls,
                      gwselect::GatewayConns* out) {
  gwselect::GatewayConns conns;
  for (const auto& g : gateways) {
    if (g.Name.empty() || conns.count(g.Name) != 0) {
      return makeErr(ErrBadArgs, NewErr("bad gateway name '" + g.Name + "'"));
    }
    conns.emplace(g.Name,
                  std::make_shared<gwclientconn::GatewayClientConn>(log, g.Name, g.Address, tls));
  }
  *out = std::move(conns);
  return nullptr;
}

Err GatewayClient::initGWSelector(const std::vector<GatewayOptions>& gateways,
                                  const std::string& caPem, int64_t pingTimeoutMs,
                                  int64_t reselectIntervalMs, int64_t pingThresholdMs,
                                  std::shared_ptr<gwselect::GatewaySelector>* created) {
  std::lock_guard<std::mutex> lock(mt_);
  if (gwSelector_) return makeErrByCode(ErrGatewayConnected);
  std::shared_ptr<const net::TlsClientConfig> tls;
  if (Err err = createTLSConfig(log_, caPem, &tls)) return makeErr(ErrInvalidCerts, err);
  gwselect::GatewayConns conns;
  if (Err err = buildGatewayConns(log_, gateways, tls, &conns)) return err;
  gwSelector_ = std::make_shared<gwselect::GatewaySelector>(
      log_, std::move(conns), millis(reselectIntervalMs), millis(pingTimeoutMs),
      millis(pingThresholdMs));
  *created = gwSelector_;
  return nullptr;
}

Err GatewayClient::ConnectGateways(const std::vector<GatewayOptions>& gateways,
                                   const std::string& caPem, int64_t pingTimeoutMs,
                                   int64_t reselectIntervalMs, int64_t pingThresholdMs,
                                   gwselect::StateChangeCb cb, bool failover,
                                   const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = initGWSelector(gateways, caPem, pingTimeoutMs, reselectIntervalMs, pingThresholdMs,
                               &sel)) {
    return err;
  }
  // The hook runs on the canceller's thread, which must not wait for the
  // pass: it only interrupts, and this call stops the selector below. The
  // registration ends before `sel` can go.
  base::CancelToken::Registration onCancel;
  if (cancel) onCancel = cancel->Register([s = sel.get()] { s->Interrupt(); });
  if (failover) sel->EnableFailover();
  // With a proxy running, the first gateway in use opens its spares at once.
  sel->KeepSparesReady(sparesWhileProxying());
  // The first selection always allows the default 3 s and 10 ms.
  sel->SelectActive();
  Err err = sel->Start(std::move(cb));
  // Unregistered before the last look: a cancel either is seen here or
  // comes after the call has returned.
  onCancel.Reset();
  if (cancel && cancel->Cancelled()) {
    // Stop joins the loop, so no callback runs once this call has returned.
    dropSelector(sel);
    return makeErrByCode(ErrCancelled);
  }
  if (err) {
    // Either a disconnect stopped this selector while the first selection was
    // under way, or its loop could not start: the client is not connected.
    dropSelector(sel);
    return err;
  }
  return nullptr;
}

void GatewayClient::dropSelector(const std::shared_ptr<gwselect::GatewaySelector>& sel) {
  {
    std::lock_guard<std::mutex> lock(mt_);
    if (gwSelector_ == sel) gwSelector_.reset();
  }
  sel->Stop();
}

Err GatewayClient::DisconnectGateways() {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  {
    std::lock_guard<std::mutex> lock(mt_);
    sel = std::exchange(gwSelector_, nullptr);
  }
  if (sel) sel->Stop();
  return nullptr;
}

Err GatewayClient::LockGateway(const std::string& name) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  return sel->LockGateway(name);
}

Err GatewayClient::UnlockGateway() {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  sel->UnlockGateway();
  return nullptr;
}

Err GatewayClient::SetGatewayToken(const std::string& token) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  sel->SetToken(token);
  return nullptr;
}

Err GatewayClient::SetSpareTunnels(int n) {
  if (n < 0 || n > kMaxSpareTunnels) {
    return makeErr(ErrBadArgs,
                   NewErr("spare tunnels must be 0 to " + std::to_string(kMaxSpareTunnels)));
  }
  spareTunnels_.store(n, std::memory_order_relaxed);
  if (auto sel = selector()) sel->KeepSparesReady(sparesWhileProxying());
  return nullptr;
}

Err GatewayClient::SetProxyRules(const std::vector<std::string>& bypass,
                                 const std::vector<std::string>& block) {
  std::shared_ptr<const ProxyRules> rules;
  if (Err err = ProxyRules::Parse(bypass, block, &rules)) return makeErr(ErrBadArgs, err);
  if (rules->Empty()) rules.reset();
  std::lock_guard<std::mutex> lock(rulesMu_);
  rules_ = std::move(rules);
  return nullptr;
}

Err GatewayClient::StartProxy(const std::string& host, const std::string& port) {
  return StartProxy(host, port, ProxyOptions{});
}

Err GatewayClient::StartProxy(const std::string& host, const std::string& port,
                              const ProxyOptions& opts, const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<socks5::Server> started;
  Err err = startProxy(host, port, opts, &started);
  if (cancel && cancel->Cancelled()) {
    if (started) (void)stopProxy(started);
    return makeErrByCode(ErrCancelled);
  }
  // The gateway in use has its spares ready before the first CONNECT.
  if (started) {
    if (auto sel = selector()) sel->KeepSparesReady(spareTunnels());
  }
  return err;
}

int GatewayClient::sparesWhileProxying() {
  std::lock_guard<std::mutex> lock(mt_);
  return socksProxy_ ? spareTunnels() : 0;
}

Err GatewayClient::startProxy(const std::string& host, const std::string& port,
                              const ProxyOptions& opts, std::shared_ptr<socks5::Server>* started) {
  if (opts.UserName.empty() != opts.Password.empty()) {
    return makeErr(ErrBadArgs, NewErr("username and password go together"));
  }
  // The SOCKS5 sub-negotiation carries each in at most 255 bytes.
  if (opts.UserName.size() > 255 || opts.Password.size() > 255) {
    return makeErr(ErrBadArgs, NewErr("username or password longer than 255 bytes"));
  }
  std::unique_lock<std::mutex> lock(mt_);
  if (socksProxy_) return makeErrByCode(ErrProxyRunning);
  // An empty host means every local address.
  std::string addr = net::JoinHostPort(host, port);
  sockaddr_storage tcpAddr{}, udpAddr{};
  bool ipv6 = proxyIPv6_.load(std::memory_order_relaxed);
  if (Err err = resolveListenAddr(addr, ipv6, &tcpAddr, &udpAddr)) return makeErr(ErrBadArgs, err);
  // "::" is the one IPv6 address taken for both families (see SetProxyIPv6).
  const auto& tcp6 = reinterpret_cast<const sockaddr_in6&>(tcpAddr);
  bool dualStack = tcpAddr.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&tcp6.sin6_addr);
  auto server = std::make_shared<socks5::Server>();
  server->Method = opts.UserName.empty() ? socks5::kMethodNone : socks5::kMethodUserPass;
  server->UserName = opts.UserName;
  server->Password = opts.Password;
  server->HTTP = opts.HTTP;
  server->Log = log_;
  server->Quiet = std::make_shared<std::atomic<bool>>(false);
  server->SupportedCommands = {socks5::kCmdConnect, socks5::kCmdUDP};
  server->TCPAddr = tcpAddr;
  server->UDPAddr = udpAddr;
  server->TaskGroup = std::make_shared<socks5::TaskGroup>();
  std::unique_ptr<net::TcpListener> listener;
  if (Err err = net::TcpListener::Listen(tcpAddr, dualStack, &listener)) {
    return makeErr(ErrProxyListen, err);
  }
  std::unique_ptr<net::UdpSocket> udp;
  if (Err err = net::UdpSocket::Bind(udpAddr, dualStack, &udp)) {
    listener->Close();
    return err;
  }
  auto done = std::make_shared<base::Completion>();
  std::string proxyAddress = listener->Addr();
  auto sharedListener = std::shared_ptr<net::TcpListener>(std::move(listener));
  auto sharedUdp = std::shared_ptr<net::UdpSocket>(std::move(udp));
  // Counted from here; reported from now until the serving task ends.
  std::shared_ptr<RelaySet::Run> run = relays_->BeginRun();
  // The serving task holds the client: clients live as long as the process.
  if (Err err = base::Thread::StartDetached(
          [self = shared_from_this(), server, l = std::move(sharedListener),
           u = std::move(sharedUdp), done, run, allowDirect = opts.AllowDirect]() mutable {
            self->serveProxy(server, std::move(l), std::move(u), done, std::move(run), allowDirect);
          },
          base::kConnThreadStack)) {
    // The job was not run: its captures, the sockets' last owners, are gone.
    relays_->EndRun(run);
    return err;
  }
  socksProxy_ = server;
  serveDone_ = done;
  proxyAddress_ = proxyAddress;
  if (Err err = server->TaskGroup->WaitStarted()) {
    // The loops could not start: the serving task stops, logs and closes the
    // sockets; wait for that, so nothing of this start is left behind.
    socksProxy_.reset();
    serveDone_.reset();
    proxyAddress_.clear();
    // The serving task takes the client lock on its way out.
    lock.unlock();
    done->Wait();
    return err;
  }
  *started = std::move(server);
  return nullptr;
}

void GatewayClient::serveProxy(std::shared_ptr<socks5::Server> server,
                               std::shared_ptr<net::TcpListener> listener,
                               std::shared_ptr<net::UdpSocket> udp,
                               std::shared_ptr<base::Completion> done,
                               std::shared_ptr<RelaySet::Run> run, bool allowDirect) {
  Err err = server->Serve(
      listener, udp, std::make_shared<socks5Handler>(proxyRouter(allowDirect), relays_, run, log_));
  if (err) log_->Error("SOCKS5 Serve error: %s", err);
  relays_->EndRun(run);
  {
    std::lock_guard<std::mutex> lock(mt_);
    if (socksProxy_ == server) {
      socksProxy_.reset();
      serveDone_.reset();
      proxyAddress_.clear();
    }
  }
  udp->Close();
  listener->Close();
  // The loops have let go of both; these are the last owners, whose
  // destructors close the descriptors.
  udp.reset();
  listener.reset();
  done->Set();
}

Err GatewayClient::StopProxy() { return stopProxy(nullptr); }

Err GatewayClient::stopProxy(const std::shared_ptr<socks5::Server>& only) {
  std::shared_ptr<socks5::Server> server;
  std::shared_ptr<base::Completion> done;
  {
    std::lock_guard<std::mutex> lock(mt_);
    if (only && socksProxy_ != only) return nullptr;
    server = std::exchange(socksProxy_, nullptr);
    done = std::exchange(serveDone_, nullptr);
    proxyAddress_.clear();
  }
  if (!server) return nullptr;
  // Sessions that end from now on belong to a proxy the caller stopped, and
  // mostly end because it did (their tunnels and spares go with it): no line
  // each, which at log level 4 would be the only ones written.
  server->Quiet->store(true, std::memory_order_release);
  Err err = server->Shutdown();
  // Return only once the serving task has logged and closed both sockets,
  // so that a new start on the same port finds it free.
  if (done) done->Wait();
  // No proxy to keep spares for: those ready go at their idle time.
  if (auto sel = selector()) sel->KeepSparesReady(sparesWhileProxying());
  return err;
}

ProxyRouter GatewayClient::proxyRouter(bool allowDirect) {
  ProxyRouter::Options o;
  // Weak: the proxy's threads may outlive a stop, and the client holds them.
  std::weak_ptr<GatewayClient> weak = weak_from_this();
  o.selector = [weak]() -> std::shared_ptr<gwselect::GatewaySelector> {
    auto self = weak.lock();
    return self ? self->selector() : nullptr;
  };
  o.spareTunnels = [weak] {
    auto self = weak.lock();
    return self ? self->spareTunnels() : 0;
  };
  o.log = log_;
  o.allowDirect = allowDirect;
  o.earlyReply = proxyEarlyReply_.load(std::memory_order_relaxed);
  o.rules = [weak]() -> std::shared_ptr<const ProxyRules> {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::lock_guard<std::mutex> lock(self->rulesMu_);
    return self->rules_;
  };
  return ProxyRouter(std::move(o));
}

std::optional<ProxyStats> GatewayClient::GetProxyStats() const { return relays_->Stats(); }

std::vector<ProxyConnInfo> GatewayClient::GetProxyConnections() const {
  return relays_->Connections();
}

bool GatewayClient::CloseProxyConnection(uint64_t id) { return relays_->Close(id); }

Err GatewayClient::Shutdown() {
  // What the proxy's sessions meet from here on (cancelled tunnels, closed
  // spares and relays) is this call's doing, not theirs: no line each.
  {
    std::lock_guard<std::mutex> lock(mt_);
    if (socksProxy_) socksProxy_->Quiet->store(true, std::memory_order_release);
  }
  Err err = DisconnectGateways();
  if (Err e = StopProxy(); e && !err) err = e;
  // Closing wakes both directions of each relay, which then ends.
  relays_->CloseAll();
  return err;
}

}  // namespace gw::gwclient
