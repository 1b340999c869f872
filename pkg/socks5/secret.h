// Comparison of proxy credentials.
#pragma once

#include <string_view>

namespace gw::socks5 {

// True when `got` and `want` hold the same bytes. Only the length leaks
// through timing; the bytes are compared in constant time.
bool SameSecret(std::string_view got, std::string_view want);

}  // namespace gw::socks5
