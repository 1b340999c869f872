#include "internal/net/dial_race.h"

#include <cerrno>
#include <climits>

#include "internal/base/no_destroy.h"
#include "internal/net/socket_api.h"

namespace gw::net {

const Err& ErrClientLeft() {
  static const base::NoDestroy<Err> e(NewErr("the client left"));
  return *e;
}

std::vector<const addrinfo*> InterleaveFamilies(const addrinfo* list) {
  std::vector<const addrinfo*> first, other;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    (ai->ai_family == list->ai_family ? first : other).push_back(ai);
  }
  std::vector<const addrinfo*> out;
  out.reserve(first.size() + other.size());
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

namespace {

// Starts a non-blocking connect. On null, *fd holds the socket and
// *connected tells whether it connected already (it may, locally).
Err StartAttempt(const addrinfo* ai, Deadline deadline, sockutil::UniqueFd* fd, bool* connected) {
  *connected = false;
  sockutil::UniqueFd s(os::Socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (s.get() < 0) return MakeSysErr("socket", os::LastSocketError());
  if (deadline != kNoDeadline && Clock::now() >= deadline) return ErrTimeout();
  if (os::Connect(s.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0) {
    *connected = true;
  } else if (int err = os::LastSocketError(); err != EINPROGRESS && err != EINTR) {
    // An interrupted non-blocking connect goes on in the background, as one
    // in progress does; asking again would only say EALREADY.
    return MakeSysErr("connect", err);
  }
  *fd = std::move(s);
  return nullptr;
}

// The outcome of a connect that poll() reported as finished.
Err Outcome(int fd) {
  int soerr = 0;
  if (os::PendingError(fd, &soerr) != 0) {
    return MakeSysErr("getsockopt", os::LastSocketError());
  }
  if (soerr != 0) return MakeSysErr("connect", soerr);
  return nullptr;
}

// poll()'s timeout until `until` (none: -1), rounded up so that we never
// wake a little early and spin.
int PollTimeout(Deadline until) {
  if (until == kNoDeadline) return -1;
  auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

struct Attempt {
  sockutil::UniqueFd fd;
  size_t index;  // into the caller's addresses
};

// What poll() reports, asked or not, on a client that has gone; the end of
// its stream (POLLRDHUP) is asked for as well while it may mean that too.
// Not POLLIN: bytes it sent ahead belong to the stream, and asking for them
// would wake the poll at once, again and again.
constexpr short kClientGone = POLLHUP | POLLERR | POLLNVAL;
#ifdef POLLRDHUP
constexpr short kClientEnded = POLLRDHUP;
#else
constexpr short kClientEnded = 0;
#endif

}  // namespace

Err RaceConnect(const std::vector<const addrinfo*>& addrs, Deadline deadline,
                std::chrono::milliseconds stagger, sockutil::UniqueFd* out, size_t* winner,
                int clientFd, bool endIsGone) {
  // Only the first address's error is reported; the others' are of no use.
  Err firstErr;
  auto failed = [&](size_t index, Err e) {
    if (index == 0) firstErr = std::move(e);
  };
  std::vector<Attempt> live;
  std::vector<pollfd> fds;
  bool watchEnd = endIsGone;
  size_t next = 0;
  Deadline nextStart = Clock::now();
  for (;;) {
    Clock::time_point now = Clock::now();
    if (next < addrs.size() && (next == 0 || live.empty() || now >= nextStart)) {
      size_t i = next++;
      sockutil::UniqueFd fd;
      bool connected = false;
      if (Err e = StartAttempt(addrs[i], deadline, &fd, &connected)) {
        bool late = ErrIs(e, ErrTimeout());
        failed(i, std::move(e));
        if (late) break;
        nextStart = now;  // a failure at once costs the next attempt nothing
        continue;
      }
      if (connected) {
        *out = std::move(fd);
        *winner = i;
        return nullptr;
      }
      live.push_back({std::move(fd), i});
      nextStart = now + stagger;
      continue;
    }
    if (live.empty()) break;  // every address failed
    if (deadline != kNoDeadline && now >= deadline) break;

    fds.clear();
    for (const Attempt& a : live) fds.push_back(os::PollFd(a.fd.get(), POLLOUT));
    // The client's socket goes last, so fds[k] stays live[k].
    if (clientFd >= 0) fds.push_back(os::PollFd(clientFd, watchEnd ? kClientEnded : short{0}));
    Deadline wake = next < addrs.size() ? sockutil::Earlier(deadline, nextStart) : deadline;
    int r = os::Poll(fds.data(), fds.size(), PollTimeout(wake));
    if (r < 0) {
      const int err = os::LastSocketError();
      if (err == EINTR) continue;
      Err e = MakeSysErr("poll", err);
      for (const Attempt& a : live) failed(a.index, e);
      return firstErr ? firstErr : e;
    }
    size_t kept = 0;
    for (size_t k = 0; k < live.size(); ++k) {
      if (fds[k].revents != 0) {
        Err e = Outcome(live[k].fd.get());
        if (!e) {
          *out = std::move(live[k].fd);
          *winner = live[k].index;
          return nullptr;  // `live` closes the losers
        }
        // The newest attempt failing starts the next one at once; an older
        // one failing leaves the newest its full delay.
        if (live[k].index + 1 == next) nextStart = Clock::now();
        failed(live[k].index, std::move(e));
        continue;
      }
      if (kept != k) live[kept] = std::move(live[k]);
      ++kept;
    }
    live.erase(live.begin() + static_cast<std::ptrdiff_t>(kept), live.end());
    // The attempts' outcomes come first: one that connected wins, and the
    // last one failing is answered, even to a client that ended its side.
    if (clientFd >= 0 && fds.back().revents != 0 && (!live.empty() || next < addrs.size())) {
      if ((fds.back().revents & kClientGone) != 0) return ErrClientLeft();
      // Its stream ended: gone, unless bytes of it still wait to be read,
      // which makes it a half-close; then only a reset or a close here is.
      char b;
      if (os::Peek(clientFd, &b, 1) == 0) return ErrClientLeft();
      watchEnd = false;
    }
  }
  for (const Attempt& a : live) failed(a.index, ErrTimeout());
  return firstErr ? firstErr : ErrTimeout();
}

}  // namespace gw::net
