#include "pkg/socks5/auth_throttle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/net/socket_api.h"

namespace gw::socks5 {
namespace {

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Waits until `t` on the client's descriptor for its leaving alone: data it
// sends meanwhile (a SOCKS5 request written ahead) neither wakes the wait
// nor is read. A reset, or a close of ours, ends it with an error. The end
// of the client's stream does not: a client may well write all it has and
// shut its side down before it reads the answer, and on the wire that looks
// the same as one that closed and left. It returns at once the first time,
// with `*halfClosed` set, and from then on waits for a reset or a close of
// ours alone. A connection without a descriptor of its own is not watched.
Err WatchClient(const net::Conn& c, AuthThrottle::Clock::time_point t, bool* halfClosed) {
  const int fd = c.PlainFd();
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(t - AuthThrottle::Clock::now());
    if (fd < 0) {
      if (left.count() > 0) std::this_thread::sleep_for(left);
      return nullptr;
    }
    pollfd p = net::os::PollFd(fd, static_cast<short>(*halfClosed ? 0 : net::os::kPollPeerEnded));
    int n = net::os::Poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    const int err = n < 0 ? net::os::LastSocketError() : 0;
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return NewErr(std::string("poll: ") + std::strerror(err));
    if (n == 0) return nullptr;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return net::ErrEOF();
    *halfClosed = true;
    return nullptr;
  }
}

}  // namespace

AuthThrottle::AuthThrottle(size_t cap, NowFunc now)
    : cap_(std::max<size_t>(cap, 1)), now_(std::move(now)) {
  loopback_.name = kLoopbackKey;
  loopback_.shared = true;
  overflow_.name = kOverflowKey;
  overflow_.shared = true;
}

std::string AuthThrottle::KeyOf(const std::string& remoteAddr) {
  std::string host, port;
  if (net::SplitHostPort(remoteAddr, &host, &port)) return remoteAddr;
  // A dual-stack listener sees IPv4 clients this way (RemoteAddr writes it
  // in lower case); one client, one key.
  constexpr std::string_view kMapped = "::ffff:";
  if (host.rfind(kMapped, 0) == 0 && host.find('.') != std::string::npos) {
    host.erase(0, kMapped.size());
  }
  if (IsLoopback(host)) return std::string(kLoopbackKey);
  return host;
}

std::chrono::milliseconds AuthThrottle::DelayFor(size_t failures) {
  if (failures <= kFreeFailures) return std::chrono::milliseconds::zero();
  const size_t doublings = std::min<size_t>(failures - kFreeFailures - 1, 16);
  return std::min(std::chrono::milliseconds(kFirstDelay.count() << doublings), kMaxDelay);
}

size_t AuthThrottle::recent(const KeyState& k, Clock::time_point now) const {
  size_t n = 0;
  for (size_t i = 0; i < k.stored; ++i) {
    if (now - k.failures[i] < kWindow) ++n;
  }
  return n;
}

void AuthThrottle::sweep(Clock::time_point now) {
  while (!keys_.empty()) {
    const KeyState& oldest = keys_.front();
    // Touched at least as late as its last failure: an untouched minute
    // leaves nothing to count.
    if (oldest.pending > 0 || now - oldest.touched < kWindow) break;
    index_.erase(oldest.name);
    keys_.pop_front();
  }
}

const Err& AuthThrottle::ErrLoginDropped() {
  static const Err e = NewErr("socks5: login dropped for newer ones waiting at once");
  return e;
}

std::unique_ptr<AuthThrottle::Attempt> AuthThrottle::Begin(const std::string& remoteAddr,
                                                           std::function<void()> drop) {
  const std::string name = KeyOf(remoteAddr);
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(keysMu_);
  sweep(now);
  KeyState* k = nullptr;
  if (name == kLoopbackKey) {
    k = &loopback_;
  } else if (auto found = index_.find(name); found != index_.end()) {
    keys_.splice(keys_.end(), keys_, found->second);  // keeps the node and its name in place
    k = &*found->second;
  } else if (index_.size() < cap_) {
    auto it = keys_.insert(keys_.end(), KeyState{});
    it->name = name;
    index_.emplace(it->name, it);
    k = &*it;
  } else {
    k = &overflow_;
  }
  k->touched = now;
  ++k->pending;
  // The attempts in progress, itself included, count as the failures they
  // may yet be.
  auto a =
      std::make_unique<Attempt>(*this, *k, ++begun_, now, DelayFor(recent(*k, now) + k->pending));
  a->drop_ = std::move(drop);
  if (a->delay_.count() > 0) {
    k->waiting.push_back(a.get());
    if (k->waiting.size() > kMaxWaiting) {
      // The oldest whose client has ended its stream, else the oldest.
      auto victim = std::find_if(k->waiting.begin(), k->waiting.end(),
                                 [](const Attempt* w) { return w->halfClosed_; });
      if (victim == k->waiting.end()) victim = k->waiting.begin();
      Attempt* dropped = *victim;
      k->waiting.erase(victim);
      dropped->dropped_ = true;
      if (dropped->drop_) dropped->drop_();
    }
  }
  return a;
}

bool AuthThrottle::ready(Attempt& a, Clock::time_point now, Clock::time_point* next) {
  // Within the free failures: answered at once, and no tick taken.
  if (a.answered_ || a.delay_.count() == 0) return true;
  if (a.dropped_) {
    *next = now;
    return false;
  }
  KeyState& k = a.k_;
  const Clock::time_point due = a.begun_ + a.delay_ - kTick;
  if (now < due) {
    *next = due;
    return false;
  }
  if (now < k.nextTick) {
    *next = k.nextTick;
    return false;
  }
  for (const Attempt* other : k.waiting) {
    // A client still open goes before one that has ended its stream (which
    // may well have left), then the newer first.
    const bool before = other->halfClosed_ == a.halfClosed_ ? other->seq_ > a.seq_ : a.halfClosed_;
    if (before && now >= other->begun_ + other->delay_ - kTick) {
      // It takes this tick; look again at the next.
      *next = now + kTick;
      return false;
    }
  }
  k.nextTick = now + kTick;
  k.waiting.erase(std::find(k.waiting.begin(), k.waiting.end(), &a));
  a.answered_ = true;
  return true;
}

void AuthThrottle::end(Attempt& a) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(keysMu_);
  KeyState& k = a.k_;
  if (auto it = std::find(k.waiting.begin(), k.waiting.end(), &a); it != k.waiting.end()) {
    k.waiting.erase(it);
  }
  --k.pending;
  k.touched = now;
  if (!a.succeeded_) {
    k.failures[k.next] = now;
    k.next = (k.next + 1) % kRemembered;
    k.stored = std::min(k.stored + 1, kRemembered);
  } else if (!k.shared) {
    k.stored = 0;
    k.next = 0;
  }
}

AuthThrottle::Attempt::~Attempt() { t_.end(*this); }

const std::string& AuthThrottle::Attempt::Key() const { return k_.name; }

bool AuthThrottle::Attempt::Ready(Clock::time_point* next) {
  const Clock::time_point now = t_.now_();
  std::lock_guard<std::mutex> lock(t_.keysMu_);
  return t_.ready(*this, now, next);
}

void AuthThrottle::Attempt::HalfClosed() {
  std::lock_guard<std::mutex> lock(t_.keysMu_);
  halfClosed_ = true;
}

bool AuthThrottle::Attempt::Dropped() const {
  std::lock_guard<std::mutex> lock(t_.keysMu_);
  return dropped_;
}

void AuthThrottle::Attempt::Succeeded() {
  std::lock_guard<std::mutex> lock(t_.keysMu_);
  succeeded_ = true;
}

Err AuthThrottle::Attempt::Wait(const Watch& watch, net::Deadline until) {
  const bool bounded = until != net::kNoDeadline;
  // Closing the client to drop the attempt wakes the watch.
  auto gone = [this](Err e) { return Dropped() ? ErrLoginDropped() : e; };
  for (;;) {
    // Looked at first, so that a client already gone takes no tick.
    if (Err e = watch(Clock::now())) return gone(e);
    Clock::time_point next;
    if (Ready(&next)) return nullptr;
    if (Dropped()) return ErrLoginDropped();
    if (bounded && next >= until) {
      if (Err e = watch(until)) return gone(e);
      return net::ErrTimeout();
    }
    if (Err e = watch(next)) return gone(e);
  }
}

Err AuthThrottle::Pass(net::Conn& c, bool ok, net::Deadline until) {
  std::unique_ptr<Attempt> a = Begin(c.RemoteAddr(), [&c] { (void)c.Close(); });
  bool halfClosed = false;
  Attempt& at = *a;
  Err e = a->Wait(
      [&](Clock::time_point t) {
        Err err = WatchClient(c, t, &halfClosed);
        if (halfClosed) at.HalfClosed();
        return err;
      },
      until);
  if (!e && ok) a->Succeeded();
  return e;
}

size_t AuthThrottle::Size() const {
  std::lock_guard<std::mutex> lock(keysMu_);
  return index_.size();
}

}  // namespace gw::socks5
