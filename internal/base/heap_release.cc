#include "internal/base/heap_release.h"

#include <atomic>

#include "internal/base/os_memory.h"

namespace gw::base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTrimEvery{1000};

// When the last trim started; long ago at first.
std::atomic<Clock::rep>& LastStart() {
  static std::atomic<Clock::rep> lastStart{
      (Clock::now() - 2 * kTrimEvery).time_since_epoch().count()};
  return lastStart;
}

}  // namespace

void TrimHeapNowAndThen(std::chrono::milliseconds every) {
  std::atomic<Clock::rep>& lastStart = LastStart();
  Clock::rep last = lastStart.load(std::memory_order_relaxed);
  const Clock::time_point now = Clock::now();
  if (now - Clock::time_point{Clock::duration(last)} < every) return;
  // Only the caller that moves the time on trims.
  if (!lastStart.compare_exchange_strong(last, now.time_since_epoch().count())) return;
  os::TrimHeap();
}

int TrimHeapSince(std::chrono::steady_clock::time_point since) {
  std::atomic<Clock::rep>& lastStart = LastStart();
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
    os::TrimHeap();
    return -1;
  }
}

}  // namespace gw::base
