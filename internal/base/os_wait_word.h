// Sleeping on a 32-bit word until another thread changes it, one file per
// platform (futex on Linux, WaitOnAddress on Windows). Wake-ups may be
// spurious and a wake-up with no sleeper does nothing: callers re-check the
// word in a loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace gw::base::os {

// Sleeps while `*word` holds `expected`, at most `timeout` (negative: no
// limit). Returns on a wake-up, a change, the time-out or spuriously.
void WaitOnWord(std::atomic<uint32_t>* word, uint32_t expected, std::chrono::nanoseconds timeout);

// Wakes one thread sleeping on `word`.
void WakeOneOnWord(std::atomic<uint32_t>* word);

}  // namespace gw::base::os
