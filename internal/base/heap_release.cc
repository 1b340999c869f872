#include "internal/base/heap_release.h"

#include <malloc.h>

#include <atomic>

namespace gw::base {
namespace {

constexpr std::chrono::milliseconds kTrimEvery{1000};

}  // namespace

int TrimHeapSince(std::chrono::steady_clock::time_point since) {
  using Clock = std::chrono::steady_clock;
  // When the last trim started; long ago at first.
  static std::atomic<Clock::rep> lastStart{
      (Clock::now() - 2 * kTrimEvery).time_since_epoch().count()};
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::rep last = lastStart.load();
    const Clock::time_point lastAt{Clock::duration(last)};
    if (lastAt >= since) return -1;
    if (now - lastAt < kTrimEvery) {
      return static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(lastAt + kTrimEvery - now).count());
    }
    // Only the caller that moves the time on trims; the others are covered.
    if (!lastStart.compare_exchange_strong(last, now.time_since_epoch().count())) continue;
    (void)::malloc_trim(0);
    return -1;
  }
}

}  // namespace gw::base
