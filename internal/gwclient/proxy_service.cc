#include "internal/gwclient/proxy_service.h"

#include <cstring>
#include <utility>

#include "internal/base/thread.h"
#include "internal/gwclient/errors.h"
#include "internal/gwclient/socks5-handler.h"
#include "internal/net/resolve.h"
#include "internal/net/socket_api.h"
#include "pkg/socks5/server.h"

namespace gw::gwclient {
namespace {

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

ProxyService::ProxyService(std::shared_ptr<llog::Logger> log,
                           std::shared_ptr<SelectorSlot> selector)
    : log_(std::move(log)), selector_(std::move(selector)) {}

ProxyService::~ProxyService() = default;

bool ProxyService::Running(std::string* address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (address) *address = server_ ? address_ : std::string();
  return server_ != nullptr;
}

int ProxyService::SparesWhileRunning() { return Running() ? spareTunnels() : 0; }

void ProxyService::keepSpares() {
  if (auto sel = selector_->Get()) sel->KeepSparesReady(SparesWhileRunning());
}

Err ProxyService::SetSpareTunnels(int n) {
  if (n < 0 || n > kMaxSpareTunnels) {
    return makeErr(ErrBadArgs,
                   NewErr("spare tunnels must be 0 to " + std::to_string(kMaxSpareTunnels)));
  }
  spareTunnels_.store(n, std::memory_order_relaxed);
  keepSpares();
  return nullptr;
}

Err ProxyService::SetRules(const std::vector<std::string>& bypass,
                           const std::vector<std::string>& block) {
  std::shared_ptr<const ProxyRules> rules;
  if (Err err = ProxyRules::Parse(bypass, block, &rules)) return makeErr(ErrBadArgs, err);
  if (rules->Empty()) rules.reset();
  std::lock_guard<std::mutex> lock(rulesMu_);
  rules_ = std::move(rules);
  return nullptr;
}

void ProxyService::Quiet() {
  std::lock_guard<std::mutex> lock(mu_);
  if (server_) server_->Quiet->store(true, std::memory_order_release);
}

Err ProxyService::Start(const std::string& host, const std::string& port, const ProxyOptions& opts,
                        const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<socks5::Server> started;
  Err err = start(host, port, opts, &started);
  if (cancel && cancel->Cancelled()) {
    if (started) (void)stop(started);
    return makeErrByCode(ErrCancelled);
  }
  // The gateway in use has its spares ready before the first CONNECT.
  if (started) {
    if (auto sel = selector_->Get()) sel->KeepSparesReady(spareTunnels());
  }
  return err;
}

Err ProxyService::start(const std::string& host, const std::string& port, const ProxyOptions& opts,
                        std::shared_ptr<socks5::Server>* started) {
  if (opts.UserName.empty() != opts.Password.empty()) {
    return makeErr(ErrBadArgs, NewErr("username and password go together"));
  }
  // The SOCKS5 sub-negotiation carries each in at most 255 bytes.
  if (opts.UserName.size() > 255 || opts.Password.size() > 255) {
    return makeErr(ErrBadArgs, NewErr("username or password longer than 255 bytes"));
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (server_) return makeErrByCode(ErrProxyRunning);
  // An empty host means every local address.
  std::string addr = net::JoinHostPort(host, port);
  sockaddr_storage tcpAddr{}, udpAddr{};
  bool ipv6 = ipv6_.load(std::memory_order_relaxed);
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
  // The serving task holds the service until it has closed the sockets.
  if (Err err = base::Thread::StartDetached(
          [self = shared_from_this(), server, l = std::move(sharedListener),
           u = std::move(sharedUdp), done, run, allowDirect = opts.AllowDirect]() mutable {
            self->serve(server, std::move(l), std::move(u), done, std::move(run), allowDirect);
          },
          base::kConnThreadStack)) {
    // The job was not run: its captures, the sockets' last owners, are gone.
    relays_->EndRun(run);
    return err;
  }
  server_ = server;
  serveDone_ = done;
  address_ = proxyAddress;
  if (Err err = server->TaskGroup->WaitStarted()) {
    // The loops could not start: the serving task stops, logs and closes the
    // sockets; wait for that, so nothing of this start is left behind.
    server_.reset();
    serveDone_.reset();
    address_.clear();
    // The serving task takes the lock on its way out.
    lock.unlock();
    done->Wait();
    return err;
  }
  *started = std::move(server);
  return nullptr;
}

void ProxyService::serve(std::shared_ptr<socks5::Server> server,
                         std::shared_ptr<net::TcpListener> listener,
                         std::shared_ptr<net::UdpSocket> udp,
                         std::shared_ptr<base::Completion> done, std::shared_ptr<RelaySet::Run> run,
                         bool allowDirect) {
  Err err = server->Serve(listener, udp,
                          std::make_shared<Socks5Handler>(router(allowDirect), relays_, run, log_));
  if (err) log_->Error("SOCKS5 Serve error: %s", err);
  relays_->EndRun(run);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (server_ == server) {
      server_.reset();
      serveDone_.reset();
      address_.clear();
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

Err ProxyService::Stop() { return stop(nullptr); }

Err ProxyService::stop(const std::shared_ptr<socks5::Server>& only) {
  std::shared_ptr<socks5::Server> server;
  std::shared_ptr<base::Completion> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (only && server_ != only) return nullptr;
    server = std::exchange(server_, nullptr);
    done = std::exchange(serveDone_, nullptr);
    address_.clear();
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
  keepSpares();
  return err;
}

ProxyRouter ProxyService::router(bool allowDirect) {
  ProxyRouter::Options o;
  // Weak: the proxy's threads may outlive a stop, and the client.
  o.selector = [slot = std::weak_ptr<SelectorSlot>(
                    selector_)]() -> std::shared_ptr<gwselect::GatewaySelector> {
    auto s = slot.lock();
    return s ? s->Get() : nullptr;
  };
  std::weak_ptr<ProxyService> weak = weak_from_this();
  o.spareTunnels = [weak] {
    auto self = weak.lock();
    return self ? self->spareTunnels() : 0;
  };
  o.log = log_;
  o.allowDirect = allowDirect;
  o.earlyReply = earlyReply_.load(std::memory_order_relaxed);
  o.rules = [weak]() -> std::shared_ptr<const ProxyRules> {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::lock_guard<std::mutex> lock(self->rulesMu_);
    return self->rules_;
  };
  return ProxyRouter(std::move(o));
}

}  // namespace gw::gwclient
