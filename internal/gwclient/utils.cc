/*
 * Picks one source of TLS trust, with no fallback from bad PEM text to the platform's roots.
 */
#include "internal/gwclient/utils.h"

#include "internal/net/system_roots.h"

namespace gw::gwclient {

Err createTLSConfig(const std::shared_ptr<llog::Logger>& log, const std::string& caPem,
                    std::shared_ptr<const net::TlsClientConfig>* out) {
  if (!caPem.empty()) return net::TlsClientConfig::FromPem(caPem, out);
  if (Err err = net::TlsClientConfig::DefaultRoots(out)) return err;
  // Having no roots is only logged; the call still succeeds, with `*out` set.
  if (!(*out)->HasRoots() && log) log->Error("%s", net::kNoRootsText);
  return nullptr;
}

}  // namespace gw::gwclient
