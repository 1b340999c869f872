#include "internal/gwclient/socks5-handler.h"

#include "internal/llog/log.h"
#include "internal/net/tcp.h"
#include "pkg/proxyutils/proxyutils.h"

namespace gw::gwclient {

Err defaultConnectDialTCP(uint8_t /*atyp*/, const std::string& host, uint16_t port,
                          net::ConnPtr* out) {
  // The resolver would read a name only up to a NUL byte and dial another
  // host than the one asked for.
  if (host.find('\0') != std::string::npos) return NewErr("invalid host name");
  std::shared_ptr<net::TcpConn> conn;
  if (Err err = net::DialTCP(net::JoinHostPort(host, std::to_string(port)), &conn)) return err;
  *out = std::move(conn);
  return nullptr;
}

Err socks5Handler::TCPHandle(socks5::Server& /*s*/, net::ConnPtr conn, const socks5::Request& r) {
  if (r.Cmd != socks5::kCmdConnect) return nullptr;
  net::DialFunc dial;
  if (auto sel = client_->selector()) dial = sel->GetConnectDialTCP(r.Address());
  if (!dial) dial = defaultConnectDialTCP;
  net::ConnPtr remote;
  if (Err err = r.Connect(*conn, dial, &remote)) return err;
  // Known to the client while relayed, so that a shutdown can close them.
  client_->addRelayConns(conn, remote);
  net::ConnPtr a = conn, b = remote;
  proxyutils::ProxyConn relay(client_->log());
  relay.Proxy(std::move(conn), std::move(remote));
  client_->dropRelayConns(a, b);
  return nullptr;
}

Err socks5Handler::UDPHandle(socks5::Server& /*s*/, net::UdpSocket& /*udp*/,
                             const sockaddr_storage& /*from*/, const socks5::Datagram& /*d*/) {
  llog::Println("Got datagram");
  return NewErr("not supported, sorry");
}

}  // namespace gw::gwclient
