// TLS connections to one gateway, opened ahead of the tunnels that will use
// them. A tunnel set-up otherwise waits for a TCP connect and a TLS
// handshake before it can send its request; with a spare ready, the request
// goes out at once and the handshake for the next one runs meanwhile on a
// thread of its own.
//
// The gateway sees nothing but connections made a little earlier than they
// would have been: a spare carries no request until a tunnel takes it. One
// that no tunnel takes within kIdle is closed (with close_notify), as are all
// of them when the gateway stops being the one in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/net/tls_session_cache.h"

namespace gw::gwclient::gwclientconn {

// Thread rules: every method may be called from any thread. Spares are
// opened on the handshake side threads (net::HandshakeThreads), and one
// thread closes those past their time while any are ready (both through the
// engine's thread facility); each holds the object alive until it ends.
class SpareConns : public std::enable_shared_from_this<SpareConns> {
 public:
  // How long a spare may wait for a tunnel.
  static constexpr std::chrono::seconds kIdle{5};
  // Most spares kept at once, whatever is asked for.
  static constexpr int kMax = 8;
  // Bound for opening one spare (TCP connect and handshake).
  static constexpr std::chrono::seconds kDialBound{10};

  struct Ready {
    std::shared_ptr<net::TcpConn> tcp;
    std::shared_ptr<net::TlsConn> tls;
  };

  // `address` is dialed and `host` verified with `cfg`, resuming from and
  // feeding `sessions`, exactly as the gateway's own connections do.
  SpareConns(std::string address, std::string host, std::shared_ptr<const net::TlsClientConfig> cfg,
             std::shared_ptr<net::TlsSessionCache> sessions);
  ~SpareConns();
  SpareConns(const SpareConns&) = delete;
  SpareConns& operator=(const SpareConns&) = delete;

  // Hands over the oldest spare that is still open, if any, and then starts
  // opening new ones until `want` (at most kMax) are ready or on their way.
  // With none ready it waits, at most a second, for one on its way that is
  // not promised to another caller, but only when that one is at least half
  // way through (by the time recent spares took): a spare that has barely
  // started is no further along than a connection the caller dials itself,
  // so the caller is better off dialing beside it. A caller that finds none
  // ready starts new ones only when none is on its way either, so that under
  // a load the spares cannot keep up with, they do not add set-ups that
  // compete with the callers' own. With want 0 nothing new is opened and
  // nothing waited for. A spare that cannot be opened stops refilling for a
  // second, so an unreachable gateway is not hammered.
  bool Take(int want, Ready* out);

  // Starts opening spares until `want` (at most kMax) are ready or on their
  // way, without taking one: for a gateway that has just come into use, so
  // that its first tunnel finds one ready. Returns at once.
  void Prime(int want);

  // Closes every spare and every one being opened; later Takes may open new
  // ones. For a gateway that is no longer the one in use.
  void Drop();

  // As Drop, for good: nothing is opened any more.
  void Stop();

 private:
  // A Take waiting for a spare on its way: it gets one, or is let go
  // (done without a connection) to dial for itself.
  struct Waiter {
    Ready conn;
    bool done = false;
  };
  struct Spare {
    Ready conn;
    std::chrono::steady_clock::time_point until;
  };

  // How many to start opening now for `want`, counted as on their way
  // since `now` (returned in *since); called with mu_ held.
  int plannedLocked(int want, std::chrono::steady_clock::time_point* since);
  // Whether a caller finding none ready should wait for one on its way;
  // called with mu_ held.
  bool worthWaitingLocked() const;
  // Lets the newest `n` waiters go; called with mu_ held (notify after).
  void releaseWaitersLocked(size_t n);
  // Starts opening `n` spares of `generation`, counted on their way since
  // `since`.
  void launch(int n, uint64_t generation, std::chrono::steady_clock::time_point since);
  void open(uint64_t generation, std::chrono::steady_clock::time_point since);
  // Closes spares past their time, oldest first, until none is left.
  void watch();
  // Drop, and with `forGood` Stop.
  void dropAll(bool forGood);

  const std::string address_;
  const std::string host_;
  const std::shared_ptr<const net::TlsClientConfig> cfg_;
  const std::shared_ptr<net::TlsSessionCache> sessions_;

  std::mutex mu_;
  std::condition_variable arrived_;                  // a spare is ready, or one on its way failed
  std::condition_variable dropped_;                  // the ready ones were dropped
  std::deque<Spare> ready_;                          // guarded by mu_; oldest first
  std::set<std::shared_ptr<net::TcpConn>> dialing_;  // guarded by mu_
  // guarded by mu_: when each spare on its way was started, oldest first.
  std::multiset<std::chrono::steady_clock::time_point> opening_;
  // guarded by mu_: how long recent spares took to open (a moving average);
  // zero before the first.
  std::chrono::steady_clock::duration setupTime_{};
  std::deque<Waiter*> waiters_;  // guarded by mu_; oldest first, each on its Take's stack
  uint64_t generation_ = 0;      // guarded by mu_; a Drop starts a new one
  bool watching_ = false;        // guarded by mu_; watch() runs
  bool stopped_ = false;         // guarded by mu_
  std::chrono::steady_clock::time_point quietUntil_{};  // guarded by mu_
};

}  // namespace gw::gwclient::gwclientconn
