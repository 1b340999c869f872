/*
 * Sleeps on a 32-bit word with WaitOnAddress, which compares it with `expected` first, so a change
 * made before the call is not slept through.
 */
#include <windows.h>

#include <synchapi.h>

#include "internal/base/os_wait_word.h"

namespace gw::base::os {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout) {
  DWORD ms = INFINITE;
  if (timeout >= std::chrono::nanoseconds::zero()) {
    // Rounded up, so that a short wait does not become a spin.
    auto m = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // INFINITE is itself a DWORD value, so a finite wait stops one below it; 1.2 ms becomes 2.
    ms = m >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(m);
  }
  (void)::WaitOnAddress(reinterpret_cast<volatile void*>(word), &expected, sizeof expected, ms);
}

void WakeOneOnWord(std::atomic<uint32_t>* word) {
  ::WakeByAddressSingle(reinterpret_cast<void*>(word));
}

}  // namespace gw::base::os
