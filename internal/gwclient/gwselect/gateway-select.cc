#include "internal/gwclient/gwselect/gateway-select.h"

#include <utility>

#include "internal/gwclient/failure_kind.h"

namespace gw::gwclient::gwselect {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

GatewaySelector::GatewaySelector(std::shared_ptr<llog::Logger> log, GatewayConns conns,
                                 nanoseconds reselectInterval, nanoseconds pingTimeout,
                                 nanoseconds pingThreshold)
    : Log(std::move(log)),
      GatewayClientConns(std::move(conns)),
      ReselectInterval(reselectInterval),
      PingTimeout(pingTimeout),
      PingThreshold(pingThreshold) {}

GatewaySelector::~GatewaySelector() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mt_);
    running = loopThread_.Joinable() && !stopRequested_;
  }
  if (running) Stop();
  std::lock_guard<std::mutex> lock(stopMu_);
  loopThread_.Join();
}

void GatewaySelector::SelectActiveOpt(nanoseconds pingTimeout, nanoseconds threshold) {
  inflight_.Add();
  if (threshold <= nanoseconds::zero()) threshold = defaultPingThreshold;
  Statuses statuses = PingGateways(GatewayClientConns, pingTimeout);
  Log->Debug("gateway-select: updating active gateway task");
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mt_);
    before = inUseLocked();
    active_ = findBestGateway(*statuses, threshold);
    lastPingStatuses_ = std::move(statuses);
    if (!locked_.empty()) {
      Log->Debug("gateway-select: updating active gateway task skiped (locked on '%s')", locked_);
    }
  }
  sparesFollowInUse(before);
  inflight_.Done();
}

void GatewaySelector::sparesFollowInUse(const std::string& before) {
  std::shared_ptr<gwclientconn::GatewayConn> old, now;
  {
    std::lock_guard<std::mutex> lock(mt_);
    const std::string& current = inUseLocked();
    if (before == current) return;
    if (auto it = GatewayClientConns.find(before); it != GatewayClientConns.end()) old = it->second;
    if (auto it = GatewayClientConns.find(current); it != GatewayClientConns.end())
      now = it->second;
  }
  if (old) old->DropSpares();
  if (int n = spareTarget_.load(std::memory_order_relaxed); now && n > 0) now->PrimeSpares(n);
}

void GatewaySelector::KeepSparesReady(int n) {
  spareTarget_.store(n, std::memory_order_relaxed);
  if (n <= 0) return;
  if (auto gw = getActiveGateway()) gw->PrimeSpares(n);
}

void GatewaySelector::SelectActive() { SelectActiveOpt(nanoseconds::zero(), nanoseconds::zero()); }

Err GatewaySelector::Start(StateChangeCb cb) {
  std::lock_guard<std::mutex> lock(mt_);
  if (started_) {
    Log->Error("gwselect: gateway selector already started !!!BUG IN CODE!!!");
    return NewErr("gateway-client: gateway selector already started");
  }
  started_ = true;
  // A selector stopped before it was started (a disconnect overlapping the
  // connect's first selection) stays stopped: no loop may outlive it.
  if (stopRequested_) return NewErr("gateway-client: connect interrupted by disconnect");
  nanoseconds period =
      ReselectInterval > nanoseconds::zero() ? ReselectInterval : defaultReselectInterval;
  inflight_.Add();
  if (Err err = base::Thread::Start([this, cb = std::move(cb), period] { loop(cb, period); },
                                    base::kConnThreadStack, &loopThread_)) {
    inflight_.Done();
    // Stopped for good: the client forgets this selector.
    stopRequested_ = true;
    return err;
  }
  return nullptr;
}

void GatewaySelector::loop(StateChangeCb cb, nanoseconds period) {
  // A ticker that keeps at most one pending tick: ticks falling due while a
  // selection runs are dropped, except one that fires right after it.
  Clock::time_point next = Clock::now() + period;
  bool pending = false;
  for (;;) {
    // A fail-over pass runs between ticks and leaves their rhythm alone.
    bool between = false;
    {
      std::unique_lock<std::mutex> lock(mt_);
      if (!pending) {
        cv_.wait_until(lock, next,
                       [&] { return stopRequested_ || failoverPending_ || Clock::now() >= next; });
      }
      if (stopRequested_) break;
      between = !pending && Clock::now() < next;
      // Whatever pass runs now starts after the request and answers it.
      failoverRunning_ = failoverPending_;
      failoverPending_ = false;
    }
    if (between) {
      // Only a fail-over request wakes the loop before its tick.
    } else if (pending) {
      pending = false;
    } else {
      next += period;
    }
    std::string from;
    {
      std::lock_guard<std::mutex> lock(mt_);
      from = active_;
    }
    SelectActiveOpt(PingTimeout, PingThreshold);
    std::string to;
    Statuses statuses;
    {
      std::lock_guard<std::mutex> lock(mt_);
      to = active_;
      statuses = lastPingStatuses_;
    }
    // The pass may have been cut short by a stop: its results are not news.
    {
      std::lock_guard<std::mutex> lock(mt_);
      if (stopRequested_) break;
    }
    cb(from, to, statuses);
    {
      std::lock_guard<std::mutex> lock(mt_);
      failoverRunning_ = false;
    }
    cv_.notify_all();
    Clock::time_point now = Clock::now();
    if (next <= now) {
      pending = true;
      while (next <= now) next += period;
    }
  }
  inflight_.Done();
}

void GatewaySelector::Stop() {
  std::lock_guard<std::mutex> stopLock(stopMu_);
  Log->Debug("gwselect: stop called");
  Interrupt();
  inflight_.Wait();
  loopThread_.Join();
}

void GatewaySelector::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mt_);
    stopRequested_ = true;
  }
  cv_.notify_all();
  for (const auto& [name, conn] : GatewayClientConns) conn->CancelAll();
}

Err GatewaySelector::LockGateway(const std::string& name) {
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mt_);
    if (GatewayClientConns.count(name) == 0) {
      return NewErr("gateway-selector: invalid gateway name " + name);
    }
    before = inUseLocked();
    locked_ = name;
  }
  sparesFollowInUse(before);
  return nullptr;
}

void GatewaySelector::UnlockGateway() {
  std::string before;
  {
    std::lock_guard<std::mutex> lock(mt_);
    before = inUseLocked();
    locked_.clear();
  }
  sparesFollowInUse(before);
}

void GatewaySelector::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mt_);
  for (const auto& [name, conn] : GatewayClientConns) conn->SetToken(token);
}

std::shared_ptr<gwclientconn::GatewayConn> GatewaySelector::getActiveGateway(std::string* name) {
  std::lock_guard<std::mutex> lock(mt_);
  auto it = GatewayClientConns.find(inUseLocked());
  if (it == GatewayClientConns.end()) {
    if (name) name->clear();
    return nullptr;
  }
  if (name) *name = it->first;
  return it->second;
}

Err GatewaySelector::LoginRadius(const std::string& login, const std::string& password,
                                 RadiusLoginResult* result, std::optional<RadiusLoginState>* state,
                                 const base::CancelToken* cancel) {
  auto gw = getActiveGateway();
  if (!gw) return NewErr("gateway-selector: active gateway missing");
  return gw->LoginRadius(login, password, result, state, cancel);
}

Err GatewaySelector::LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                                          RadiusLoginResult* result,
                                          const base::CancelToken* cancel) {
  auto gw = getActiveGateway();
  if (!gw) return NewErr("gateway-selector: active gateway missing");
  return gw->LoginRadiusChallenge(answer, state, result, cancel);
}

net::DialFunc GatewaySelector::GetConnectDialTCP(const std::string& /*destination*/, int spares,
                                                 std::string* gateway,
                                                 gwclientconn::EarlyData* early) {
  auto gw = getActiveGateway(gateway);
  if (!gw) return nullptr;
  if (early) early->taken = gw->TakesEarlyData();
  if (early && early->taken) {
    return [gw, spares, early](uint8_t, const std::string& host, uint16_t port, net::ConnPtr* out) {
      return gw->DialTCPEarly(0, host, port, spares, early, out);
    };
  }
  // Bound now: a later change of the gateway in use does not affect it. The
  // incoming address type is not passed on.
  if (spares <= 0) {
    return [gw](uint8_t, const std::string& host, uint16_t port, net::ConnPtr* out) {
      return gw->DialTCP(0, host, port, out);
    };
  }
  return [gw, spares](uint8_t, const std::string& host, uint16_t port, net::ConnPtr* out) {
    return gw->DialTCPKeepingSpares(0, host, port, spares, out);
  };
}

void GatewaySelector::EnableFailover() {
  std::lock_guard<std::mutex> lock(mt_);
  failover_ = true;
}

namespace {

// Whether choosing another gateway could help a tunnel that failed with
// `why`. Not when the gateway answered and refused (it is up, and another
// would refuse the destination no better) nor when the failure was a
// cancel. A failure of no known kind counts as the gateway's own.
bool FailoverHelps(const Err& why) {
  switch (KindOf(why)) {
    case FailureKind::GatewayRefused:
    case FailureKind::Cancelled:
      return false;
    case FailureKind::GatewayUnreachable:
    case FailureKind::VerificationFailed:
    case FailureKind::Unclassified:
      return true;
  }
  return true;
}

}  // namespace

bool GatewaySelector::FailOver(const Err& why) {
  std::unique_lock<std::mutex> lock(mt_);
  if (!failover_ || !locked_.empty() || !FailoverHelps(why)) return false;
  if (!started_ || stopRequested_) return false;
  if (!failoverPending_ && !failoverRunning_) {
    Clock::time_point now = Clock::now();
    // A pass that began less than a second ago already saw this failure or
    // one like it: its choice stands.
    if (lastFailover_ && now - *lastFailover_ < std::chrono::seconds(1)) return true;
    lastFailover_ = now;
    failoverPending_ = true;
    Log->Info("gateway-select: tunnel through '%s' failed (%s), selecting again", active_, why);
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return stopRequested_ || (!failoverPending_ && !failoverRunning_); });
  return !stopRequested_;
}

void GatewaySelector::GetCachedStatus(Statuses* statuses, std::string* active) {
  std::lock_guard<std::mutex> lock(mt_);
  *statuses = lastPingStatuses_;
  *active = active_;
}

}  // namespace gw::gwclient::gwselect
