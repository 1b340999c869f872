// The operating system's memory calls that the engine makes, one file per
// platform (os_memory_posix.cc, os_memory_win.cc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gw::base::os {

// Fresh zero-filled pages of `size` bytes straight from the system, or null.
// Freed only with FreePages and the same size.
void* AllocPages(size_t size);
void FreePages(void* p, size_t size);

// Gives the free pages of every heap of the process back to the system where
// the C library can (glibc's malloc_trim); nothing elsewhere.
void TrimHeap();

// The system's page size.
size_t PageSize();

// The lowest address of the calling thread's stack; 0 when unknown.
uintptr_t ThisThreadStackLow();

// Tells the system that the pages in [low, high) of the calling thread's
// stack, all below the live frames, need not be kept: they come back
// zero-filled when touched again. Nothing where stacks cannot be released so.
void DiscardStackPages(uintptr_t low, uintptr_t high);

// The smallest stack a thread may be started with.
size_t MinThreadStack();

}  // namespace gw::base::os
