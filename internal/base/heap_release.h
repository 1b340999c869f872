// Gives back heap memory that freed allocations still hold, for a thread
// that is about to wait for long (an idle relay's).
//
// After a connection's set-up (name lookups, a TLS handshake) part of what
// stays resident is heap that was used and freed: glibc gives free pages
// back on its own only from a large free space at the end of a heap, not
// those between blocks still in use.
#pragma once

#include <chrono>

namespace gw::base {

// Gives the free pages of every heap of the process back to the system, for
// a thread that freed what it no longer needs at `since`: trims unless a trim
// has started since then, but at most once a second for the whole process
// (a trim walks every heap under its lock). Returns -1 when a trim covers
// `since` (this one or another thread's), else the milliseconds until one is
// allowed: call again then with the same `since`.
int TrimHeapSince(std::chrono::steady_clock::time_point since);

// For a thread that has just finished a piece of work while the load goes
// on: trims when no trim has started for `every`, process-wide. Under a
// steady load no relay may ever be idle long enough to trim, and the free
// pages that the many threads' heaps keep after their frees add up over
// hours; this bounds them. Cheap when it does not trim (one atomic load).
void TrimHeapNowAndThen(std::chrono::milliseconds every);

}  // namespace gw::base
