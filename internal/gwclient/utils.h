// Helpers of the client core.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/llog/log.h"
#include "internal/net/tls.h"

namespace gw::gwclient {

// Trust settings for the gateways of one test or connect: the certificates
// of `caPem`, or the platform's default roots when it is empty. Chains and
// host names are always verified. When the platform has no root at all,
// `log` gets an error line saying so (the gateways' handshakes then fail
// with the same text).
Err createTLSConfig(const std::shared_ptr<llog::Logger>& log, const std::string& caPem,
                    std::shared_ptr<const net::TlsClientConfig>* out);

}  // namespace gw::gwclient
