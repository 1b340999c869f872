#include <windows.h>

#include "internal/base/os_memory.h"

namespace gw::base::os {

void* AllocPages(size_t size) {
  return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void FreePages(void* p, size_t /*size*/) { ::VirtualFree(p, 0, MEM_RELEASE); }

// The Windows heap gives back free segments on its own.
void TrimHeap() {}

size_t PageSize() {
  static const size_t page = [] {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    return static_cast<size_t>(si.dwPageSize);
  }();
  return page;
}

// A Windows stack grows through a guard page below its committed part:
// decommitting pages there would take the guard with them. Nothing is
// released, so nothing needs to be known about the stack either.
uintptr_t ThisThreadStackLow() { return 0; }

void DiscardStackPages(uintptr_t /*low*/, uintptr_t /*high*/) {}

size_t MinThreadStack() { return 64 * 1024; }

}  // namespace gw::base::os
