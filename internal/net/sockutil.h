// Descriptor helpers shared by the socket classes of this directory.
#pragma once

#include <atomic>

#include "internal/net/conn.h"

namespace gw::net::sockutil {

// Owns a descriptor until released; closes it otherwise.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Waits until `fd` shows one of `events`, `closed` becomes true (the closer
// shuts the socket down, so poll wakes and we notice), or `d` passes.
// Returns null when ready, ErrClosed(), ErrTimeout() or a poll error.
Err WaitFd(int fd, short events, Deadline d, const std::atomic<bool>& closed);

// Deadlines travel through atomics as steady-clock ticks; 0 is "none".
inline Clock::rep ToTicks(Deadline d) { return d.time_since_epoch().count(); }
inline Deadline FromTicks(Clock::rep t) { return Deadline(Clock::duration(t)); }

// The earlier of two deadlines, either of which may be "none".
inline Deadline Earlier(Deadline a, Deadline b) {
  if (a == kNoDeadline) return b;
  if (b == kNoDeadline) return a;
  return a < b ? a : b;
}

// Before bind: whether an AF_INET6 socket takes IPv6 only (IPV6_V6ONLY on)
// or IPv4 too, as ::ffff:a.b.c.d (off; that matters for "::" only). The
// system default (net.ipv6.bindv6only) is never relied on. Nothing for
// another family.
Err SetV6Only(int fd, int family, bool v6only);
// Whether the socket is an IPv6 one with IPV6_V6ONLY off.
bool TakesIPv4Too(int fd);

// Local and peer address texts of a socket; "" when unknown.
std::string LocalAddrOf(int fd);
std::string PeerAddrOf(int fd);

}  // namespace gw::net::sockutil
