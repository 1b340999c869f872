#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "internal/base/os_wait_word.h"

namespace gw::base::os {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void Futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* ts) {
  // EINTR, EAGAIN (the word changed) and ETIMEDOUT all send the caller back
  // to its check of the word.
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, ts, nullptr, 0);
}

}  // namespace

void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) {
    Futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
    return;
  }
  const auto ns = timeout.count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  Futex(word, FUTEX_WAIT_PRIVATE, expected, &ts);
}

void WakeOneOnWord(std::atomic<uint32_t>* word) { Futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr); }

}  // namespace gw::base::os
