// The dial step of a CONNECT request: how the server reaches a destination.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace gw::socks5 {

// Opens a stream to (address type, host text, port). On success stores the
// connection in *out (owned by the caller from then on) and returns null.
// Called on the thread of the client connection; may block for as long as
// connecting takes.
using DialFunc =
    std::function<Err(uint8_t atyp, const std::string& host, uint16_t port, net::ConnPtr* out)>;

}  // namespace gw::socks5
