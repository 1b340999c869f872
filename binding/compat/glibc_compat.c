// What the prebuilt addons need of glibc beyond 2.28, the oldest C library
// they load on, provided inside the addon. They are linked against glibc
// 2.31, with the build machine's newer C++ runtime and unwinder (static),
// which were compiled against a newer glibc still. Each definition here is
// hidden: references inside the addon bind to it at link time, and the
// system's own symbol of the same name, where there is one, is left alone.
// Built only for the prebuilt addons (GW_GLIBC_COMPAT).
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <time.h>

#define GW_HIDDEN __attribute__((visibility("hidden")))

// glibc 2.32. Zero tells the C++ runtime that other threads may exist, so
// that it always uses atomic reference counts: right, merely not the fastest
// path for a process that stays single-threaded.
GW_HIDDEN char __libc_single_threaded = 0;

// glibc 2.36; the C++ runtime's std::random_device uses it.
GW_HIDDEN uint32_t arc4random(void) {
  uint32_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom((char*)&v + got, sizeof v - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      // The kernel's generator is always there on the kernels glibc 2.28
      // runs on; there is no sensible value to go on with.
      __builtin_trap();
    }
  }
  return v;
}

// glibc 2.30, for std::condition_variable's waits on the steady clock. The
// condition variable measures time on the real-time clock, so a steady
// deadline becomes the real-time point as far away. A step of the real-time
// clock during the wait shortens or lengthens it; the C++ runtime checks the
// steady clock again when the wait returns and waits on when woken early.
GW_HIDDEN int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                     const struct timespec* abstime) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, abstime);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  int64_t left =
      ((int64_t)abstime->tv_sec - mono.tv_sec) * 1000000000 + (abstime->tv_nsec - mono.tv_nsec);
  if (left < 0) left = 0;
  int64_t at = (int64_t)real.tv_sec * 1000000000 + real.tv_nsec + left;
  struct timespec deadline = {.tv_sec = (time_t)(at / 1000000000),
                              .tv_nsec = (long)(at % 1000000000)};
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

// glibc 2.35, for the unwinder (C++ exceptions): the loaded object that holds
// an address, and its frame-header table. The unwinder built for 2.35 asks
// only this function and has no fallback of its own, so this one walks the
// program headers as the unwinder did before.
struct gw_dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long dlfo_reserved[7];
};

struct gw_find {
  uintptr_t pc;
  struct gw_dl_find_object* out;
  int found;
};

static int gw_find_phdr(struct dl_phdr_info* info, size_t size, void* arg) {
  (void)size;
  struct gw_find* f = arg;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  int holds = 0;
  void* eh = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* p = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + p->p_vaddr;
    if (p->p_type == PT_LOAD) {
      if (start < lo) lo = start;
      if (start + p->p_memsz > hi) hi = start + p->p_memsz;
      if (f->pc >= start && f->pc < start + p->p_memsz) holds = 1;
    } else if (p->p_type == PT_GNU_EH_FRAME) {
      eh = (void*)start;
    }
  }
  if (!holds) return 0;
  f->out->dlfo_flags = 0;
  f->out->dlfo_map_start = (void*)lo;
  f->out->dlfo_map_end = (void*)hi;
  f->out->dlfo_link_map = NULL;
  f->out->dlfo_eh_frame = eh;
  f->found = 1;
  return 1;
}

GW_HIDDEN int _dl_find_object(void* pc, struct gw_dl_find_object* result) {
  struct gw_find f = {(uintptr_t)pc, result, 0};
  dl_iterate_phdr(gw_find_phdr, &f);
  return f.found ? 0 : -1;
}
