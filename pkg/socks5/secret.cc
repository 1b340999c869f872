/*
 * Compares two credentials, checking lengths first so CRYPTO_memcmp never overruns either one.
 */
#include "pkg/socks5/secret.h"

#include <openssl/crypto.h>

namespace gw::socks5 {

bool SameSecret(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace gw::socks5
