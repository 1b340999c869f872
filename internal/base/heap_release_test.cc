#include "internal/base/heap_release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace gw::base {
namespace {

TEST(HeapReleaseTest, ATrimCoversEarlierFreesAndTrimsAtMostOnceASecond) {
  // A trim is allowed at once unless another one ran within the second (an
  // earlier test in this process may have trimmed): then after that wait.
  const auto freed = std::chrono::steady_clock::now();
  int first = TrimHeapSince(freed);
  if (first > 0) {
    EXPECT_LE(first, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(first + 5));
    first = TrimHeapSince(freed);
  }
  EXPECT_EQ(first, -1);
  // What was freed before that trim started is covered.
  EXPECT_EQ(TrimHeapSince(freed), -1);
  // Later frees wait for the next allowed trim.
  const int wait = TrimHeapSince(std::chrono::steady_clock::now());
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 1000);
}

}  // namespace
}  // namespace gw::base
