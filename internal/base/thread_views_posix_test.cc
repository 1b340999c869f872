// The thread facility's tests that look at the process through Linux's own
// views: its thread count in /proc, its stack pages with mincore.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/thread.h"

namespace gw::base {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most 20 s; true when it held.
template <typename F>
bool WaitUntil(F done) {
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

int ThreadsOfProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ThreadTest, ParkedThreadsEndWhenNoWorkComes) {
  std::vector<Thread> threads(20);
  std::atomic<int> started{0};
  for (auto& t : threads) {
    ASSERT_EQ(Thread::Start(
                  [&] {
                    started.fetch_add(1);
                    WaitUntil([&] { return started.load() == 20; });
                  },
                  kConnThreadStack, &t),
              nullptr);
  }
  for (auto& t : threads) t.Join();
  // Twenty threads ran at once and are parked now (some may have been parked
  // before); after a second without work every parked thread ends.
  const int parked = ThreadsOfProcess();
  EXPECT_GT(parked, 20);
  EXPECT_TRUE(WaitUntil([&] { return ThreadsOfProcess() <= parked - 20; })) << ThreadsOfProcess();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident pages of the calling thread's stack below `below`.
size_t ResidentStackPagesBelow(uintptr_t below) {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t low = reinterpret_cast<uintptr_t>(addr);
  uintptr_t high = below & ~(page - 1);
  std::vector<unsigned char> vec((high - low) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(low), high - low, vec.data()), 0);
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// Touches `depth` bytes of stack below the caller and returns a sum of them.
__attribute__((noinline)) unsigned Deep(size_t depth) {
  volatile char block[4096];
  std::memset(const_cast<char*>(block), 1, sizeof block);
  unsigned sum = block[0] + block[4095];
  if (depth > sizeof block) sum += Deep(depth - sizeof block);
  return sum;
}

// Sanitizer builds keep their stacks (ReleaseStackBelow does nothing there).
TEST(ThreadTest, ReleaseStackBelowGivesBackWhatDeepCallsTouched) {
  size_t before = 0, after = 0;
  unsigned again = 0;
  Thread t;
  ASSERT_EQ(Thread::Start(
                [&] {
                  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
                  (void)Deep(64 * 1024);
                  before = ResidentStackPagesBelow(here);
                  ReleaseStackBelow();
                  after = ResidentStackPagesBelow(here);
                  // The stack still works below, on fresh pages.
                  again = Deep(64 * 1024);
                },
                kConnThreadStack, &t),
            nullptr);
  t.Join();
  EXPECT_GE(before, 16u);
  EXPECT_LE(after, 2u);
  EXPECT_EQ(again, 2u * 16);  // 16 frames of two ones each
}
#endif

}  // namespace
}  // namespace gw::base
