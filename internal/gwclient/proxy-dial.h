// How the local proxy opens the stream a client asked for, for SOCKS5 and
// HTTP CONNECT alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/gwclient/gwselect/gateway-select.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"

namespace gw::gwclient {

// Opens a stream to (host, port): through a tunnel of the gateway in use
// when `sel` has one; when that tunnel fails and the selector fails over,
// once more through the gateway its pass chose; straight out when no
// gateway is in use (or the pass chose none) and `allowDirect` holds.
// Without a way left, fails with `*noRoute` set and logs one info line.
// Runs on the calling connection's thread; `sel` may be null. `spares` is
// how many connections the gateway keeps ready for later tunnels.
Err DialForProxy(const std::shared_ptr<gwselect::GatewaySelector>& sel,
                 const std::shared_ptr<llog::Logger>& log, bool allowDirect, int spares,
                 uint8_t atyp, const std::string& host, uint16_t port, net::ConnPtr* out,
                 bool* noRoute);

}  // namespace gw::gwclient
