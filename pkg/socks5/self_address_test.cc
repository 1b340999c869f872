#include "pkg/socks5/self_address.h"

#include <gtest/gtest.h>

namespace gw::socks5 {
namespace {

TEST(SelfAddress, WhatReachesTheListener) {
  struct Case {
    const char* listen;
    const char* dst;
    bool reaches;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080", true},
      {"127.0.0.1:1080", "127.0.0.1:1081", false},
      {"127.0.0.1:1080", "0.0.0.0:1080", true},  // the unspecified address is loopback
      {"127.0.0.1:1080", "127.0.0.2:1080", false},
      {"127.0.0.1:1080", "[::ffff:127.0.0.1]:1080", true},
      {"127.0.0.1:1080", "[::1]:1080", false},      // another family, another socket
      {"127.0.0.1:1080", "localhost:1080", false},  // names are resolved first
      {"127.0.0.2:1080", "0.0.0.0:1080", false},
      {"10.9.8.7:1080", "10.9.8.7:1080", true},
      {"0.0.0.0:1080", "127.0.0.1:1080", true},
      {"0.0.0.0:1080", "127.45.6.7:1080", true},
      {"0.0.0.0:1080", "0.0.0.0:1080", true},
      {"0.0.0.0:1080", "0.0.0.0:1081", false},
      {"0.0.0.0:1080", "192.0.2.1:1080", false},  // documentation range, on no interface
      {"[::1]:1080", "[::1]:1080", true},
      {"[::]:1080", "[::1]:1080", true},
      {"[::]:1080", "127.0.0.1:1080", false},
      {"not an address", "127.0.0.1:1080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfAddress(c.listen).Reaches(c.dst), c.reaches) << c.listen << " <- " << c.dst;
  }
}

}  // namespace
}  // namespace gw::socks5
