// Slows down the refusals of an address that keeps sending wrong
// credentials (SOCKS5 username/password, HTTP Basic), so that a proxy that
// listens beyond loopback cannot have its password guessed at thousands of
// tries a second. Only the guessing address waits; everyone else is
// answered at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace gw::socks5 {

// The rule, over a sliding window: a failure counts for kWindow after it
// happened. Up to kFreeFailures failures within the window are refused at
// once; the next is refused after kFirstDelay, and each one after that
// waits twice as long as the one before, up to kMaxDelay. Once the window
// holds fewer failures again, the delays shrink with it; a success clears
// the address.
//
// Thread rules: every member may be called from any thread at any time.
// Nothing blocks but the table's lock, held only for a few map operations:
// the caller waits out the delay itself, on its own connection.
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kFreeFailures = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{2000};
  static constexpr size_t kDefaultCap = 4096;

  // Remembers at most `cap` addresses (0 is taken as 1). `now` is the
  // clock, replaced only by tests.
  explicit AuthThrottle(size_t cap = kDefaultCap, NowFunc now = Clock::now);
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // The key of a client: the host of net::Conn::RemoteAddr() ("1.2.3.4:5678"
  // gives "1.2.3.4", "[::1]:5678" gives "::1"), since a guesser opens a new
  // connection, and so a new port, per try. An IPv4-mapped IPv6 address
  // gives its IPv4 address. A text that does not parse is its own key.
  static std::string KeyOf(const std::string& remoteAddr);

  // Records a failed login from `key` and returns how long to wait before
  // sending its refusal (zero for the first kFreeFailures in the window).
  // Drops the addresses whose last failure left the window; a new address
  // at the cap then drops the one whose last failure is the oldest.
  std::chrono::milliseconds Failed(const std::string& key);

  // A successful login from `key`: forgets its failures.
  void Succeeded(const std::string& key);

  // The number of addresses remembered; at most Cap().
  size_t Size() const;
  size_t Cap() const { return cap_; }

 private:
  // The delay reaches kMaxDelay at this many failures in the window, so
  // older ones can be forgotten: memory per address stays fixed however
  // fast it fails.
  static constexpr size_t kRemembered = kFreeFailures + 4;
  static_assert(kFirstDelay * (1 << (kRemembered - kFreeFailures - 1)) >= kMaxDelay);

  struct Entry {
    std::string key;
    std::array<Clock::time_point, kRemembered> failures{};  // a ring, newest at next - 1
    size_t next = 0;
    size_t stored = 0;  // filled slots of `failures`
  };
  using Entries = std::list<Entry>;

  void forget(Entries::iterator it);

  const size_t cap_;
  const NowFunc now_;

  mutable std::mutex entriesMu_;  // guards entries_ and index_
  Entries entries_;               // the oldest last failure first
  // Keys view the key of their Entry, which a list node keeps in place.
  std::map<std::string_view, Entries::iterator> index_;
};

}  // namespace gw::socks5
