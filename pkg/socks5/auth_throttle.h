// The credential brake: every login of the proxy (SOCKS5 username/password,
// HTTP Basic) passes through it before it is answered, so that a proxy with
// a password cannot have it guessed at thousands of tries a second, however
// many connections or source addresses the guesser uses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::socks5 {

// The rule. Clients are grouped by key: every loopback address shares one
// key, since any local process may bind any of them; another address is a
// key of its own while the table has room, and shares an overflow key once
// it is full. Nothing is evicted to make room: a key leaves only when its
// last failure has left the window, so fresh addresses cannot wash out the
// count of a guessing one.
//
// An attempt counts as a failure from the moment it begins until it is
// answered as right: a client that gives up before its answer has spent a
// guess. A failure counts for kWindow. Once a key's failures in the window,
// the attempts in progress included, pass kFreeFailures, every attempt of
// that key waits before its answer, right or wrong alike, so that the
// answer's timing tells nothing: kFirstDelay, doubled for each further
// failure, up to kMaxDelay. Such an attempt is answered within the last
// kTick of its delay, and a key gets at most one such answer per kTick:
// however many connections wait at once, the key learns at most one guess
// per kTick. Of the attempts due, the one that began last is answered
// first: a crowd of attempts that wait for their answers then cannot keep a
// newcomer from its turn, since each of them is due only a delay after it
// began. A client that has ended its stream (it may have left, or may wait
// for its answer with its side shut down: the wire does not tell) goes
// after every open one. At most kMaxWaiting attempts of a key wait at once:
// a newer one closes the oldest that ended its stream, else the oldest,
// which the order would have kept waiting longest anyway.
//
// Thread rules: every member may be called from any thread at any time.
// The table's lock is held only for a few map operations; an attempt waits
// on its own thread, watching its client.
class AuthThrottle {
  struct KeyState;

 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{2000};
  static constexpr std::chrono::milliseconds kTick{150};
  static_assert(kTick <= kFirstDelay);
  static constexpr size_t kMaxWaiting = 1024;
  static constexpr size_t kDefaultCap = 4096;
  // The keys shared by every loopback address, and by the addresses that
  // found the table full.
  static constexpr std::string_view kLoopbackKey = "loopback";
  static constexpr std::string_view kOverflowKey = "overflow";

  // One login between its credentials and its answer. Destroying it ends
  // the attempt: as a failure unless Succeeded was called.
  class Attempt {
   public:
    // Made by Begin only (KeyState is the throttle's own).
    Attempt(AuthThrottle& t, KeyState& k, uint64_t seq, Clock::time_point begun,
            std::chrono::milliseconds delay)
        : t_(t), k_(k), seq_(seq), begun_(begun), delay_(delay) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();

    // The delay this attempt was given when it began.
    std::chrono::milliseconds Delay() const { return delay_; }
    // Whether a newer attempt has closed this one (Ready is then false).
    bool Dropped() const;
    const std::string& Key() const;

    // Whether the attempt may be answered now (then it has taken its key's
    // tick, and is answered); otherwise sets `next` to when to ask again.
    // Times are the throttle's clock's.
    bool Ready(Clock::time_point* next);

    // Blocks until the attempt may be answered (nullptr), until `until`
    // passes first (ErrTimeout(); net::kNoDeadline: no limit), until
    // `watch` says the client has gone (its error), or until a newer
    // attempt drops it (ErrLoginDropped()). `watch(t)` waits until
    // t unless the client goes first, and returns nullptr when t came; it
    // is also called with a time already past, to check without waiting.
    // Meant for the real clock.
    using Watch = std::function<Err(Clock::time_point)>;
    Err Wait(const Watch& watch, net::Deadline until);

    // The client has ended its stream (it may still read the answer).
    void HalfClosed();

    // The answer will be the right one: the attempt is no failure, and a
    // key of one address forgets its failures.
    void Succeeded();

   private:
    friend class AuthThrottle;
    AuthThrottle& t_;
    KeyState& k_;
    const uint64_t seq_;  // the order of Begin, which the clock may not tell
    const Clock::time_point begun_;
    const std::chrono::milliseconds delay_;
    // Guarded by the throttle's keysMu_.
    bool answered_ = false;
    bool succeeded_ = false;
    bool dropped_ = false;
    bool halfClosed_ = false;
    std::function<void()> drop_;  // closes the client; called under the lock
  };

  // The error of an attempt closed to make room for newer ones.
  static const Err& ErrLoginDropped();

  // Remembers at most `cap` keys of their own (0 is taken as 1). `now` is
  // the clock, replaced only by tests.
  explicit AuthThrottle(size_t cap = kDefaultCap, NowFunc now = Clock::now);
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // The key of a client: the host of net::Conn::RemoteAddr() ("1.2.3.4:5678"
  // gives "1.2.3.4", "[::1]:5678" gives "::1"), since a guesser opens a new
  // connection, and so a new port, per try. An IPv4-mapped IPv6 address
  // gives its IPv4 address; any loopback address gives kLoopbackKey. A text
  // that does not parse is its own key.
  static std::string KeyOf(const std::string& remoteAddr);

  // Begins an attempt of the client at `remoteAddr`. The throttle must
  // outlive it. `drop`, when given, closes the client's connection (it must
  // wake the attempt's Wait, and stay callable while the attempt lives); it
  // is called with the throttle's lock held when newer attempts crowd this
  // one out.
  std::unique_ptr<Attempt> Begin(const std::string& remoteAddr, std::function<void()> drop = {});

  // The one door of both front-ends: `ok` is whether the credentials read
  // on `c` are right. Waits what the brake asks of this attempt, watching
  // `c` for its client's leaving, and returns nullptr when the answer may
  // be sent; otherwise why not (the client left: its read error; `until`
  // passed: ErrTimeout()), and nothing should be answered. Neither reads
  // nor writes `c`: bytes the client sent after its credentials stay unread.
  Err Pass(net::Conn& c, bool ok, net::Deadline until);

  // The number of keys of their own remembered; at most Cap().
  size_t Size() const;
  size_t Cap() const { return cap_; }

 private:
  // The delay reaches kMaxDelay at this many failures in the window, so
  // older ones can be forgotten: memory per key stays fixed however fast
  // it fails.
  static constexpr size_t kRemembered = kFreeFailures + 4;
  static_assert(kFirstDelay * (1 << (kRemembered - kFreeFailures - 1)) >= kMaxDelay);

  struct KeyState {
    std::string name;
    bool shared = false;  // never forgotten by one client's success
    std::array<Clock::time_point, kRemembered> failures{};  // a ring, newest at next - 1
    size_t next = 0;
    size_t stored = 0;              // filled slots of `failures`
    size_t pending = 0;             // attempts begun and not ended
    std::vector<Attempt*> waiting;  // of those, the ones with a delay not yet answered
    Clock::time_point nextTick{};   // the earliest time for the next delayed answer
    Clock::time_point touched{};    // the last begin or end
  };
  using Keys = std::list<KeyState>;

  static std::chrono::milliseconds DelayFor(size_t failures);
  size_t recent(const KeyState& k, Clock::time_point now) const;
  bool ready(Attempt& a, Clock::time_point now, Clock::time_point* next);
  void end(Attempt& a);
  void sweep(Clock::time_point now);

  const size_t cap_;
  const NowFunc now_;

  mutable std::mutex keysMu_;  // guards everything below and every Attempt's state
  uint64_t begun_ = 0;         // attempts begun so far
  KeyState loopback_;
  KeyState overflow_;
  Keys keys_;  // the least recently touched first
  // Names view the name of their KeyState, which a list node keeps in place.
  std::map<std::string_view, Keys::iterator> index_;
};

}  // namespace gw::socks5
