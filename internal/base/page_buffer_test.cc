#include "internal/base/page_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace gw::base {
namespace {

// An odd size no other user of the cache asks for, so the counts are ours.
constexpr size_t kSize = 10 * 4096;

TEST(PageBuffer, ReusesUpToTheCacheBoundAndUnmapsTheRest) {
  ASSERT_EQ(PageBuffer::CachedForTest(kSize), 0u);
  std::vector<PageBuffer> held;
  for (size_t i = 0; i < PageBuffer::kCachedPerSize + 3; ++i) {
    held.push_back(PageBuffer::Take(kSize));
    ASSERT_TRUE(held.back());
    ASSERT_EQ(held.back().size(), kSize);
    std::memset(held.back().data(), static_cast<int>(i), kSize);  // writable throughout
  }
  held.clear();
  EXPECT_EQ(PageBuffer::CachedForTest(kSize), PageBuffer::kCachedPerSize);
  PageBuffer again = PageBuffer::Take(kSize);
  EXPECT_EQ(PageBuffer::CachedForTest(kSize), PageBuffer::kCachedPerSize - 1);
  EXPECT_NE(again.data(), nullptr);

  // Moving hands the block over once; the moved-from object owns nothing.
  PageBuffer moved = std::move(again);
  EXPECT_FALSE(again);  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_TRUE(moved);
  moved.Reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(PageBuffer::CachedForTest(kSize), PageBuffer::kCachedPerSize);
  EXPECT_FALSE(PageBuffer::Take(0));
}

}  // namespace
}  // namespace gw::base
