/*
 * Turns PEM text, or its absence, into a shared TLS client configuration, passing errors through.
 */
#include "internal/gwclient/utils.h"

namespace gw::gwclient {

Err createTLSConfig(const std::string& caPem, std::shared_ptr<const net::TlsClientConfig>* out) {
  if (caPem.empty()) return net::TlsClientConfig::DefaultRoots(out);
  return net::TlsClientConfig::FromPem(caPem, out);
}

}  // namespace gw::gwclient
