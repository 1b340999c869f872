#include "internal/gwclient/gwclientconn/spare_conns.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/thread.h"
#include "internal/net/handshake_threads.h"

namespace gw::gwclient::gwclientconn {

using Clock = std::chrono::steady_clock;

namespace {

// A refused or unreachable gateway is tried again after this.
constexpr std::chrono::seconds kQuietAfterFailure{1};
// How long a tunnel waits for a spare on its way before it dials itself.
constexpr std::chrono::seconds kWaitForOpening{1};
// How long closing a spare may take to send its close_notify.
constexpr std::chrono::milliseconds kCloseBound{500};

// Whether a spare can still carry a request. The gateway sends nothing on
// its own but session tickets, which this read takes in (and keeps for later
// handshakes); an end of stream, an alert or anything else means the gateway
// has let the connection go or cannot be trusted with a request on it.
bool StillUsable(net::TlsConn& tls) {
  char byte;
  short wait = 0;
  net::ReadResult r = tls.TryRead(&byte, 1, &wait);
  return !r.err && r.n == 0;
}

void CloseSpare(const SpareConns::Ready& conn) {
  // The gateway sees an orderly end, as after any connection it served.
  (void)conn.tls->SetWriteDeadline(Clock::now() + kCloseBound);
  (void)conn.tls->CloseWrite();
  (void)conn.tls->Close();
}

}  // namespace

SpareConns::SpareConns(std::string address, std::string host,
                       std::shared_ptr<const net::TlsClientConfig> cfg,
                       std::shared_ptr<net::TlsSessionCache> sessions)
    : address_(std::move(address)),
      host_(std::move(host)),
      cfg_(std::move(cfg)),
      sessions_(std::move(sessions)) {}

SpareConns::~SpareConns() {
  for (const Spare& s : ready_) (void)s.conn.tcp->Close();
}

bool SpareConns::Take(int want, Ready* out) {
  want = std::min(want, kMax);
  std::vector<Ready> stale;
  std::unique_lock<std::mutex> lock(mu_);
  // The oldest spare still usable; those past their time or let go by the
  // gateway are closed on the way.
  auto pop = [&] {
    Clock::time_point now = Clock::now();
    while (!ready_.empty()) {
      Spare s = std::move(ready_.front());
      ready_.pop_front();
      if (s.until > now && StillUsable(*s.conn.tls)) {
        *out = std::move(s.conn);
        return true;
      }
      stale.push_back(std::move(s.conn));
    }
    return false;
  };
  bool found = pop();
  uint64_t generation = generation_;
  Clock::time_point since;
  // One taken is replaced. Finding none ready, the caller dials for itself,
  // and more spares would only compete with that; they come back once none
  // is on its way (after an idle time or a failure).
  int start = found || opening_.empty() ? plannedLocked(want, &since) : 0;
  lock.unlock();
  for (const Ready& r : stale) CloseSpare(r);
  stale.clear();
  launch(start, generation, since);
  start = 0;
  if (found || want <= 0) return found;
  // A spare well on its way is further along than a connection started now:
  // wait for it. Spares that arrive go to those waiting first, oldest first,
  // so that callers that come later cannot take them away.
  lock.lock();
  // One may have come while the lock was let go.
  if (pop()) {
    found = true;
    generation = generation_;
    start = plannedLocked(want, &since);
  } else if (worthWaitingLocked() && !stopped_ && generation == generation_) {
    Waiter me;
    waiters_.push_back(&me);
    arrived_.wait_for(lock, kWaitForOpening, [&] { return me.done; });
    if (!me.done) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    if (me.conn.tls) {
      *out = std::move(me.conn);
      found = true;
      generation = generation_;
      start = plannedLocked(want, &since);
    }
  }
  lock.unlock();
  for (const Ready& r : stale) CloseSpare(r);
  launch(start, generation, since);
  return found;
}

bool SpareConns::worthWaitingLocked() const {
  // Arrivals go to waiters in order, so this caller's would be the oldest
  // one on its way that no earlier waiter counts on.
  if (opening_.size() <= waiters_.size()) return false;
  Clock::time_point started = *std::next(opening_.begin(), static_cast<long>(waiters_.size()));
  // With no spare opened yet there is nothing to judge by: the first
  // tunnels after a Prime wait for the spares it started.
  return 2 * (Clock::now() - started) >= setupTime_;
}

void SpareConns::Prime(int want) {
  want = std::min(want, kMax);
  int start = 0;
  uint64_t generation = 0;
  Clock::time_point since;
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation = generation_;
    start = plannedLocked(want, &since);
  }
  launch(start, generation, since);
}

void SpareConns::releaseWaitersLocked(size_t n) {
  for (; n > 0 && !waiters_.empty(); --n) {
    waiters_.back()->done = true;
    waiters_.pop_back();
  }
}

int SpareConns::plannedLocked(int want, Clock::time_point* since) {
  *since = Clock::now();
  if (stopped_ || want <= 0 || *since < quietUntil_) return 0;
  // Spares on their way for callers already waiting for them do not count,
  // and no more than `want` are ever on their way.
  int opening = static_cast<int>(opening_.size());
  int have = static_cast<int>(ready_.size()) + opening - static_cast<int>(waiters_.size());
  int start = std::max(0, std::min(want - have, want - opening));
  for (int i = 0; i < start; ++i) opening_.insert(*since);
  return start;
}

void SpareConns::launch(int n, uint64_t generation, Clock::time_point since) {
  for (int i = 0; i < n; ++i) {
    // On a side thread, so that the handshake's freed blocks stay off the
    // connection threads (see SideThreads).
    auto self = shared_from_this();
    std::function<void()> job = [self, generation, since] { self->open(generation, since); };
    if (!net::HandshakeThreads().Post(job)) {
      // No thread to spare: the tunnels dial for themselves meanwhile, and
      // those already waiting for these stop waiting.
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int k = i; k < n; ++k) opening_.erase(opening_.find(since));
        releaseWaitersLocked(static_cast<size_t>(n - i));
      }
      arrived_.notify_all();
      return;
    }
  }
}

void SpareConns::open(uint64_t generation, Clock::time_point since) {
  Clock::time_point bound = Clock::now() + kDialBound;
  std::shared_ptr<net::TcpConn> tcp;
  Err err = net::DialTCP(address_, &tcp, bound);
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || generation != generation_) {
      err = NewErr("dropped");
    } else {
      dialing_.insert(tcp);
    }
  }
  std::shared_ptr<net::TlsConn> tls;
  if (!err) err = net::TlsClientHandshake(tcp, cfg_, host_, bound, &tls, sessions_);
  std::unique_lock<std::mutex> lock(mu_);
  if (tcp) dialing_.erase(tcp);
  opening_.erase(opening_.find(since));
  bool current = !stopped_ && generation == generation_;
  if (err || !current) {
    if (err && current) quietUntil_ = Clock::now() + kQuietAfterFailure;
    // The tunnel waiting for this one dials for itself.
    releaseWaitersLocked(1);
    lock.unlock();
    arrived_.notify_all();
    if (tls) {
      CloseSpare({tcp, tls});
    } else if (tcp) {
      (void)tcp->Close();
    }
    return;
  }
  // The handshake's deadline must not cut the tunnel that takes it.
  (void)tls->SetDeadline(net::kNoDeadline);
  Clock::duration took = Clock::now() - since;
  setupTime_ = setupTime_ == Clock::duration::zero() ? took : (3 * setupTime_ + took) / 4;
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = Ready{tcp, tls};
    w->done = true;
    lock.unlock();
    arrived_.notify_all();
    return;
  }
  ready_.push_back(Spare{Ready{tcp, tls}, Clock::now() + kIdle});
  bool startWatcher = !watching_;
  watching_ = true;
  lock.unlock();
  if (startWatcher) {
    auto self = shared_from_this();
    if (base::Thread::StartDetached([self] { self->watch(); }, base::kConnThreadStack)) {
      // Without a watcher, spares past their time are closed by the next
      // Take, a drop or the end of this object instead.
      std::lock_guard<std::mutex> relock(mu_);
      watching_ = false;
    }
  }
}

void SpareConns::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_ || ready_.empty()) break;
    // The oldest goes first: later ones were made later.
    Clock::time_point until = ready_.front().until;
    if (Clock::now() < until) {
      // Takes do not wake this wait; a drop does.
      dropped_.wait_until(lock, until);
      continue;
    }
    Ready unused = std::move(ready_.front().conn);
    ready_.pop_front();
    lock.unlock();
    CloseSpare(unused);
    lock.lock();
  }
  watching_ = false;
}

void SpareConns::Drop() { dropAll(false); }

void SpareConns::Stop() { dropAll(true); }

void SpareConns::dropAll(bool forGood) {
  std::deque<Spare> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (forGood) stopped_ = true;
    ++generation_;
    dropped.swap(ready_);
    releaseWaitersLocked(waiters_.size());
    // Closing wakes the handshakes in progress; their threads then find the
    // generation changed and close what they opened.
    for (const auto& tcp : dialing_) (void)tcp->Close();
  }
  dropped_.notify_all();
  arrived_.notify_all();
  for (const Spare& s : dropped) CloseSpare(s.conn);
}

}  // namespace gw::gwclient::gwclientconn
