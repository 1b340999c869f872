/*
 * Keeps the recent failed logins of each client address and turns their number into a delay for
 * the caller to wait out. A list ordered by last failure and a map into its nodes change together
 * under one lock. Failed puts its entry at the back, so both expired entries and the one to evict
 * are found at the front.
 */
#include "pkg/socks5/auth_throttle.h"

#include <algorithm>
#include <utility>

#include "internal/net/conn.h"

namespace gw::socks5 {

AuthThrottle::AuthThrottle(size_t cap, NowFunc now)
    : cap_(std::max<size_t>(cap, 1)), now_(std::move(now)) {}

std::string AuthThrottle::KeyOf(const std::string& remoteAddr) {
  std::string host, port;
  if (net::SplitHostPort(remoteAddr, &host, &port)) return remoteAddr;
  // A dual-stack listener sees IPv4 clients this way (RemoteAddr writes it
  // in lower case); one client, one key.
  constexpr std::string_view kMapped = "::ffff:";
  if (host.rfind(kMapped, 0) == 0 && host.find('.') != std::string::npos) {
    host.erase(0, kMapped.size());
  }
  return host;
}

void AuthThrottle::forget(Entries::iterator it) {
  // The index entry goes first: its key views the string that dies with the list node.
  index_.erase(it->key);
  entries_.erase(it);
}

std::chrono::milliseconds AuthThrottle::Failed(const std::string& key) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(entriesMu_);
  while (!entries_.empty()) {
    const Entry& oldest = entries_.front();
    // The newest failure sits one slot before next; adding kRemembered first keeps the unsigned
    // value from wrapping: next 0 gives (0 + 9 - 1) % 9 = 8.
    if (now - oldest.failures[(oldest.next + kRemembered - 1) % kRemembered] < kWindow) break;
    forget(entries_.begin());
  }
  Entries::iterator it;
  if (auto found = index_.find(key); found != index_.end()) {
    it = found->second;
    entries_.splice(entries_.end(), entries_, it);  // keeps `it` and the key view valid
  } else {
    if (index_.size() >= cap_) forget(entries_.begin());
    it = entries_.insert(entries_.end(), Entry{key});
    // The view must be taken from the node's own string, since the caller's key may not outlive
    // the call.
    index_.emplace(it->key, it);
  }
  Entry& e = *it;
  e.failures[e.next] = now;
  e.next = (e.next + 1) % kRemembered;
  e.stored = std::min(e.stored + 1, kRemembered);

  size_t recent = 0;
  for (size_t i = 0; i < e.stored; ++i) {
    if (now - e.failures[i] < kWindow) ++recent;
  }
  if (recent <= kFreeFailures) return std::chrono::milliseconds::zero();
  // Seven recent failures give 250 ms * (1 << 1) = 500 ms. The ring holds nine, so the shift never
  // exceeds 3.
  return std::min(kFirstDelay * (1 << (recent - kFreeFailures - 1)), kMaxDelay);
}

void AuthThrottle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(entriesMu_);
  if (auto found = index_.find(key); found != index_.end()) forget(found->second);
}

size_t AuthThrottle::Size() const {
  std::lock_guard<std::mutex> lock(entriesMu_);
  return index_.size();
}

}  // namespace gw::socks5
