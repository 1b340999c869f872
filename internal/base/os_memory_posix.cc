/*
 * Maps and unmaps private anonymous pages, trims the glibc heap, and locates and releases stack
 * pages of the calling thread.
 */
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "internal/base/os_memory.h"

namespace gw::base::os {

void* AllocPages(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is converted here.
  return p == MAP_FAILED ? nullptr : p;
}

void FreePages(void* p, size_t size) { ::munmap(p, size); }

void TrimHeap() { (void)::malloc_trim(0); }

size_t PageSize() {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

uintptr_t ThisThreadStackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  uintptr_t low = 0;
  // The address pthreads reports is already the stack's lowest byte, so the size is not needed; a
  // failed query leaves 0.
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
  pthread_attr_destroy(&attr);
  return low;
}

void DiscardStackPages(uintptr_t low, uintptr_t high) {
  (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// PTHREAD_STACK_MIN is a call to sysconf in glibc, hence the cast.
size_t MinThreadStack() { return static_cast<size_t>(PTHREAD_STACK_MIN); }

}  // namespace gw::base::os
