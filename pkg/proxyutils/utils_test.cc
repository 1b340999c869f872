/*
 * Checks that sentinel matching looks through wrapping, goes by identity, and finds nothing for a
 * null error or an empty list.
 */
#include "pkg/proxyutils/utils.h"

#include <gtest/gtest.h>

#include "internal/net/conn.h"

namespace gw::proxyutils {
namespace {

TEST(ErrorOneOf, MatchesTheErrorOrWhatItWraps) {
  Err closed = net::ErrClosed();
  // Wrapped twice, so unwrapping a single layer would not reach the sentinel.
  Err wrapped = WrapErr("read tcp 1->2", WrapErr("inner", closed));
  EXPECT_TRUE(ErrorOneOf(closed, {net::ErrEOF(), closed}));
  EXPECT_TRUE(ErrorOneOf(wrapped, {net::ErrEOF(), closed}));
  EXPECT_FALSE(ErrorOneOf(wrapped, {net::ErrEOF()}));
  // Same text, other error: identity is what counts.
  EXPECT_FALSE(ErrorOneOf(NewErr(ErrText(closed)), {closed}));
  EXPECT_FALSE(ErrorOneOf(nullptr, {closed, nullptr}));
  EXPECT_FALSE(ErrorOneOf(closed, {}));
}

}  // namespace
}  // namespace gw::proxyutils
