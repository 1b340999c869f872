#include "internal/base/heap_release.h"

#include <gtest/gtest.h>

#include <chrono>

namespace gw::base {
namespace {

TEST(HeapReleaseTest, ATrimCoversEarlierFreesAndTrimsAtMostOnceASecond) {
  // The first trim of the process is allowed at once.
  const auto freed = std::chrono::steady_clock::now();
  EXPECT_EQ(TrimHeapSince(freed), -1);
  // What was freed before that trim started is covered.
  EXPECT_EQ(TrimHeapSince(freed), -1);
  // Later frees wait for the next allowed trim.
  const int wait = TrimHeapSince(std::chrono::steady_clock::now());
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 1000);
}

}  // namespace
}  // namespace gw::base
