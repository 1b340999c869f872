#include "pkg/proxyutils/proxyutils.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/heap_release.h"
#include "internal/base/thread.h"
#include "internal/net/conn.h"
#include "internal/net/socket_api.h"
#include "pkg/proxyutils/flow.h"
#include "pkg/proxyutils/utils.h"

namespace gw::proxyutils {
namespace {

// How long a relay waits before it counts as idle.
constexpr int kIdleMs = 500;

// An idle relay's poll time-out, and what a relay gives back once it has
// been idle for kIdleMs, so is likely to stay idle for long: the thread's
// OpenSSL state (its random generators, from the handshake or one before
// "stop_tls"), the free heap pages that the set-up left (a trim, rate-limited
// process-wide, so the relay may wait for one that covers what it freed) and
// what the dial and the handshake left on the stack below. Not sooner:
// giving pages back costs every CPU running this process a TLB flush, which
// a short connection should not pay.
class IdleRelease {
 public:
  int Timeout() const { return released_ ? trimIn_ : kIdleMs; }
  // A poll with Timeout() ran out.
  void TimedOut() {
    if (released_) {
      trimIn_ = base::TrimHeapSince(since_);
      return;
    }
    released_ = true;
    net::ReleaseTlsThreadState();
    since_ = std::chrono::steady_clock::now();
    trimIn_ = base::TrimHeapSince(since_);
    // Last: the calls above used the stack below this frame too.
    base::ReleaseStackBelow();
  }

 private:
  bool released_ = false;
  int trimIn_ = -1;  // -1: no trim owed
  std::chrono::steady_clock::time_point since_;
};

// Waits until one of a relay's two sockets is ready for what it was asked
// for, or `timeoutMs` passes. A socket asked for nothing is left out: poll
// reports errors and hang-ups even for no events, which would make it return
// at once, over and over. Close() shuts both sockets down, which wakes it.
int PollBoth(pollfd (&fds)[2], int timeoutMs) {
  for (pollfd& p : fds) {
    if (p.events == 0) p = net::os::PollFd(-1, 0);
  }
  int ready;
  do {
    ready = net::os::Poll(fds, 2, timeoutMs);
  } while (ready < 0 && net::os::LastSocketError() == EINTR);
  return ready;
}

// Gives `e` as the end of each direction still open.
template <class Direction>
void EndOpen(Direction (&dirs)[2], const Err& e) {
  for (Direction& dir : dirs) {
    if (!dir.done) *dir.end = e;
  }
}

}  // namespace

const char* ProxyConn::nameOf(const std::shared_ptr<RefConn>& c) {
  std::lock_guard<std::mutex> lock(mt_);
  if (c == src_) return "source";
  if (c == dst_) return "remote";
  return "bad usage";
}

void ProxyConn::closeConn(const std::shared_ptr<RefConn>& c) {
  Err e = c->Close();
  if (e && Log) Log->Debug("proxyconn: Error closing %s connection: %s", nameOf(c), e);
}

bool ProxyConn::passEndNow(Endpoint& to, const std::shared_ptr<RefConn>& fromRef,
                           const std::shared_ptr<RefConn>& toRef, short* wait) {
  Err e = to.TryCloseWrite(wait);
  if (!e && *wait != 0) return false;
  *wait = 0;
  if (!e || ErrorOneOf(e, {net::ErrClosed()})) return true;
  if (Log) Log->Debug("proxyconn: Error closing %s connection: %s", nameOf(toRef), e);
  // The end cannot be passed on, so the other direction might never end.
  closeConn(toRef);
  closeConn(fromRef);
  return true;
}

void ProxyConn::relay(Endpoint& src, Endpoint& dst, const std::shared_ptr<RefConn>& s,
                      const std::shared_ptr<RefConn>& d, const Flow::Until* upUntil, Err* upErr,
                      Err* downErr) {
  struct Direction {
    Flow flow;
    Endpoint& to;
    const std::shared_ptr<RefConn>& fromRef;
    const std::shared_ptr<RefConn>& toRef;
    Err* end;
    bool closing = false;  // its end of stream is being passed on
    short closeWait = 0;
    bool done = false;
  };
  Direction dirs[2] = {{Flow(src, dst, small_[0], &up_, upUntil), dst, s, d, upErr},
                       {Flow(dst, src, small_[1], &down_), src, d, s, downErr}};
  // Each end of stream is passed on without waiting, so that a peer that
  // does not read cannot hold up the other direction.
  auto step = [&](Direction& dir) {
    if (!dir.closing) {
      Err e = dir.flow.Advance();
      if (!e) return;
      if (!ErrIs(e, net::ErrEOF())) {
        dir.done = true;
        *dir.end = std::move(e);
        // Nothing more can be delivered in either direction.
        closeConn(dir.toRef);
        closeConn(dir.fromRef);
        return;
      }
      dir.closing = true;
    }
    dir.done = passEndNow(dir.to, dir.fromRef, dir.toRef, &dir.closeWait);
  };
  IdleRelease idle;
  for (;;) {
    pollfd fds[2] = {net::os::PollFd(src.Fd(), 0), net::os::PollFd(dst.Fd(), 0)};
    pollfd* forDir[2] = {nullptr, nullptr};
    short wants[2] = {0, 0};
    bool now = false;  // a direction can move without waiting
    for (int i = 0; i < 2; ++i) {
      Direction& dir = dirs[i];
      if (dir.done) continue;
      int fd = dir.closing ? dir.to.Fd() : dir.flow.WaitFd();
      wants[i] = dir.closing ? dir.closeWait : dir.flow.WaitEvents();
      if (wants[i] == 0) {
        now = true;
        continue;
      }
      pollfd& p = fds[fd == src.Fd() ? 0 : 1];
      p.events |= wants[i];
      forDir[i] = &p;
    }
    if (dirs[0].done && dirs[1].done) return;
    const int ready = PollBoth(fds, now ? 0 : idle.Timeout());
    if (ready == 0 && !now) {
      idle.TimedOut();
      continue;
    }
    if (ready < 0) {
      EndOpen(dirs, MakeSysErr("poll", net::os::LastSocketError()));
      closeConn(d);
      closeConn(s);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      Direction& dir = dirs[i];
      if (dir.done) continue;
      // Only what this direction waits for, or an error or hang-up, which
      // its next attempt reports.
      if (wants[i] != 0 && (forDir[i]->revents & (wants[i] | POLLERR | POLLHUP)) == 0) continue;
      step(dir);
    }
  }
}

void ProxyConn::Proxy(net::ConnPtr src, net::ConnPtr dst, const Flow::Until* upUntil) {
  if (!src || !dst) {
    if (src) (void)src->Close();
    if (dst) (void)dst->Close();
    return;
  }
  std::shared_ptr<RefConn> s = NewRefConn(std::move(src));
  std::shared_ptr<RefConn> d = NewRefConn(std::move(dst));
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(mt_);
    src_ = s;
    dst_ = d;
    aborted = aborted_;
  }
  if (aborted) {
    closeConn(s);
    closeConn(d);
    return;
  }

  std::optional<Endpoint> srcEnd = Endpoint::Of(*s->Wrapped());
  std::optional<Endpoint> dstEnd = Endpoint::Of(*d->Wrapped());
  if (!srcEnd || !dstEnd) {
    if (Log) Log->Debug("proxyconn: Not relaying: only TCP and TLS connections can be relayed");
    closeConn(s);
    closeConn(d);
    return;
  }
  Err upErr, downErr;
  relay(*srcEnd, *dstEnd, s, d, upUntil, &upErr, &downErr);
  closeConn(s);
  closeConn(d);

  if (downErr && !ErrorOneOf(downErr, {net::ErrEOF(), net::ErrClosed()}) && Log) {
    Log->Debug("proxyconn: Error copying form dest to source: %s", downErr);
  }
  if (upErr && !ErrorOneOf(upErr, {net::ErrEOF(), net::ErrClosed()}) && Log) {
    Log->Debug("proxyconn: Error copying form source to dest: %s", upErr);
  }
}

void ProxyConn::Abort() {
  std::shared_ptr<RefConn> s, d;
  {
    std::lock_guard<std::mutex> lock(mt_);
    aborted_ = true;
    s = src_;
    d = dst_;
  }
  if (s) closeConn(s);
  if (d) closeConn(d);
}

}  // namespace gw::proxyutils
