// What an accept loop does about accept errors that pass: descriptors,
// buffers or memory used up for a moment, or a connection aborted before it
// was taken. Such an error must not end the loop: the server would stop
// serving for good although the shortage soon ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/base/error.h"
#include "internal/net/listener.h"
#include "pkg/socks5/report.h"

namespace gw::socks5 {

// Thread rules: used by one accepting thread at a time (the accept turn may
// move between threads, each handing it on after its last call).
class AcceptBackoff {
 public:
  // Holds one spare descriptor (when one is free) for shedding connections
  // while the descriptors are used up.
  AcceptBackoff();
  ~AcceptBackoff();
  AcceptBackoff(const AcceptBackoff&) = delete;
  AcceptBackoff& operator=(const AcceptBackoff&) = delete;

  // EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED (and EPROTO, EINTR) from
  // accept; never the error of a closed listener.
  static bool IsTemporary(const Err& e);

  // After a temporary error `e`: logs it at most once a second (with the
  // number of errors since the last line), sheds one waiting connection
  // with the spare descriptor when descriptors ran out, so that waiting
  // clients are closed rather than left hanging, and then waits a little,
  // longer after each error in a row (up to kMaxPause), and until a
  // connection is waiting; returns soon after `l` is closed.
  // The line goes to `report` (the standard line logger when empty).
  void Pause(net::TcpListener& l, const Err& e, const ReportFunc& report = {});

  static constexpr std::chrono::milliseconds kMinPause{5};
  static constexpr std::chrono::milliseconds kMaxPause{100};

 private:
  void reopenSpare();

  // Threads that accept at once pause one after the other.
  std::mutex mu_;
  int spare_ = -1;
  std::chrono::milliseconds pause_ = kMinPause;
  std::chrono::steady_clock::time_point lastError_{};
  std::chrono::steady_clock::time_point lastLog_{};
  uint64_t unlogged_ = 0;
};

}  // namespace gw::socks5
