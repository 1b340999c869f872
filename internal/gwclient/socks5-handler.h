// The client's handler of SOCKS5 requests: CONNECTs go through a tunnel of
// the gateway in use, or straight out while none is in use.
#pragma once

#include <memory>

#include "internal/gwclient/gateway-client.h"
#include "pkg/socks5/server.h"

namespace gw::gwclient {

class socks5Handler : public socks5::Handler {
 public:
  explicit socks5Handler(std::shared_ptr<GatewayClient> client) : client_(std::move(client)) {}
  // Runs on the server's per-connection thread; relays until both sides end.
  Err TCPHandle(socks5::Server& s, net::ConnPtr conn, const socks5::Request& r) override;
  Err UDPHandle(socks5::Server& s, net::UdpSocket& udp, const sockaddr_storage& from,
                const socks5::Datagram& d) override;

 private:
  const std::shared_ptr<GatewayClient> client_;
};

// Opens a TCP connection from this host; the address type is not used.
Err defaultConnectDialTCP(uint8_t atyp, const std::string& host, uint16_t port, net::ConnPtr* out);

}  // namespace gw::gwclient
