#include "pkg/socks5/accept_backoff.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "internal/base/os_io.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"
#include "internal/net/socket_api.h"

namespace gw::socks5 {
namespace {

bool RanOutOfDescriptors(const Err& e) {
  const SysError* se = ErrAs<SysError>(e);
  return se && (se->Errno() == EMFILE || se->Errno() == ENFILE);
}

}  // namespace

AcceptBackoff::AcceptBackoff() { reopenSpare(); }

AcceptBackoff::~AcceptBackoff() {
  if (spare_ >= 0) base::os::CloseSpareDescriptor(spare_);
}

void AcceptBackoff::reopenSpare() {
  if (spare_ < 0) spare_ = base::os::OpenSpareDescriptor();
}

bool AcceptBackoff::IsTemporary(const Err& e) {
  if (!e || ErrIs(e, net::ErrClosed())) return false;
  const SysError* se = ErrAs<SysError>(e);
  if (!se) return false;
  switch (se->Errno()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

void AcceptBackoff::Pause(net::TcpListener& l, const Err& e, const ReportFunc& report) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Errors a while apart are not one shortage: start again with a short pause.
  pause_ = now - lastError_ > std::chrono::seconds(1) ? kMinPause : std::min(pause_ * 2, kMaxPause);
  lastError_ = now;
  ++unlogged_;
  if (now - lastLog_ >= std::chrono::seconds(1)) {
    std::string line = ErrText(e) + ", accepting again";
    if (unlogged_ > 1)
      line += " (" + std::to_string(unlogged_) + " accept errors since the last line)";
    Report(report, line);
    lastLog_ = now;
    unlogged_ = 0;
  }
  // A spare that could not be had back last time (another thread took the
  // descriptor first) is tried for again.
  reopenSpare();
  if (RanOutOfDescriptors(e) && spare_ >= 0) {
    base::os::CloseSpareDescriptor(spare_);
    spare_ = -1;
    // The listener blocks: take a connection only if one waits.
    pollfd waiting = net::os::PollFd(l.Fd(), POLLIN);
    if (net::os::Poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN)) {
      int fd = net::os::Accept(l.Fd(), nullptr, nullptr);
      if (fd >= 0) net::os::CloseSocket(fd);
    }
    reopenSpare();
  }
  // Sliced, so that a stop is not held up by a pause.
  auto until = now + pause_;
  while (!l.Closed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Accept fails for want of a descriptor even with nobody waiting: try
  // again only once someone is (a closed listener reads as ready).
  pollfd p = net::os::PollFd(l.Fd(), POLLIN);
  while (!l.Closed() && net::os::Poll(&p, 1, 50) == 0) {
  }
}

}  // namespace gw::socks5
