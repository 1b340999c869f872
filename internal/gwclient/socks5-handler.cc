#include "internal/gwclient/socks5-handler.h"

#include "internal/gwclient/proxy-dial.h"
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

Err socks5Handler::TCPHandle(socks5::Server& s, net::ConnPtr conn, const socks5::Request& r) {
  if (r.Cmd != socks5::kCmdConnect) return nullptr;
  auto [host, port] = r.HostPort();
  net::ConnPtr opened;
  bool noRoute = false;
  Err dialErr = DialForProxy(client_->selector(), client_->log(), allowDirect_,
                             client_->spareTunnels(), r.Atyp, host, port, &opened, &noRoute);
  // The refusal was logged as it was decided; nothing more to report.
  if (noRoute) {
    return socks5::NewFailReply(socks5::kRepNetworkUnreachable, r.Atyp).WriteTo(*conn).err;
  }
  // The stream is open already; Connect only writes the reply for it.
  auto dialed = [&](uint8_t, const std::string&, uint16_t, net::ConnPtr* out) {
    *out = std::move(opened);
    return dialErr;
  };
  net::ConnPtr remote;
  if (Err err = r.Connect(*conn, dialed, &remote, s.Self.get())) return err;
  // Known to the client while relayed, so that a shutdown can close them.
  client_->addRelayConns(conn, remote);
  net::ConnPtr a = conn, b = remote;
  proxyutils::ProxyConn relay(client_->log());
  relay.Proxy(std::move(conn), std::move(remote));
  client_->dropRelayConns(a, b);
  return nullptr;
}

Err socks5Handler::HTTPHandle(socks5::Server& /*s*/, net::ConnPtr conn,
                              const socks5::HttpConnectRequest& r) {
  net::ConnPtr remote;
  bool noRoute = false;
  if (Err err = DialForProxy(client_->selector(), client_->log(), allowDirect_,
                             client_->spareTunnels(), r.Atyp, r.Host, r.Port, &remote, &noRoute)) {
    int status = noRoute ? socks5::kHttpServiceUnavailable : socks5::kHttpBadGateway;
    if (Err we = socks5::WriteHttpReply(*conn, status)) return we;
    return noRoute ? nullptr : err;
  }
  Err err = socks5::WriteHttpReply(*conn, socks5::kHttpOK);
  // What the client sent behind its request head opens the tunnel.
  if (!err && !r.Early.empty()) err = remote->Write(r.Early.data(), r.Early.size());
  if (err) {
    (void)remote->Close();
    return err;
  }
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
