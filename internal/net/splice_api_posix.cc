#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/net/splice_api.h"

namespace gw::net::os {
namespace {

// splice(2) into a socket whose peer has gone raises SIGPIPE, and unlike
// send() it has no MSG_NOSIGNAL. This blocks SIGPIPE on the calling thread
// for the call and takes back a SIGPIPE the call raised, so the process never
// sees one (it may not ignore SIGPIPE: C callers of the library).
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // One pending already is someone else's; leave it alone.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

int OpenSplicePipe(size_t capacity, int* rd, int* wr, size_t* granted) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  // A refusal (the per-user limit of pipe memory) leaves the default size.
  if (capacity > 0 && capacity <= INT_MAX)
    (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  int size = ::fcntl(p[1], F_GETPIPE_SZ);
  *rd = p[0];
  *wr = p[1];
  *granted = size > 0 ? static_cast<size_t>(size) : 4096;
  return 0;
}

void CloseSplicePipe(int rd, int wr) {
  ::close(rd);
  ::close(wr);
}

long SpliceOnce(int from, int to, size_t len) {
  ssize_t r;
  int err;
  {
    SigpipeGuard guard;
    r = ::splice(from, nullptr, to, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    err = errno;
    if (r < 0 && err == EPIPE) guard.Raised();
  }
  // The guard's own calls may have changed errno.
  errno = err;
  return r;
}

}  // namespace gw::net::os
