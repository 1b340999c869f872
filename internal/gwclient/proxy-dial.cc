#include "internal/gwclient/proxy-dial.h"

#include "internal/gwclient/socks5-handler.h"
#include "internal/net/handshake_threads.h"
#include "pkg/socks5/util.h"

namespace gw::gwclient {

namespace {

// Opening a tunnel runs a TLS handshake, whose many small temporary blocks,
// once freed, stay in the freeing thread's allocator cache for as long as the
// thread lives. On the connection's own thread that cache would stay with
// every idle tunnel for good; on a side thread it is shared by all the
// tunnels opened there. The connection's thread waits meanwhile; when every
// side thread is busy it opens the tunnel itself.
Err DialApart(const net::DialFunc& dial, uint8_t atyp, const std::string& host, uint16_t port,
              net::ConnPtr* out) {
  Err err;
  net::ConnPtr conn;
  if (!net::HandshakeThreads().RunAndWait([&] { err = dial(atyp, host, port, &conn); })) {
    return dial(atyp, host, port, out);
  }
  *out = std::move(conn);
  return err;
}

}  // namespace

Err DialForProxy(const std::shared_ptr<gwselect::GatewaySelector>& sel,
                 const std::shared_ptr<llog::Logger>& log, bool allowDirect, int spares,
                 uint8_t atyp, const std::string& host, uint16_t port, net::ConnPtr* out,
                 bool* noRoute) {
  *noRoute = false;
  std::string address = socks5::AddressText(host, port);
  if (sel) {
    if (net::DialFunc dial = sel->GetConnectDialTCP(address, spares)) {
      Err err = DialApart(dial, atyp, host, port, out);
      if (!err || !sel->FailOver(err)) return err;
      if (net::DialFunc next = sel->GetConnectDialTCP(address, spares)) {
        return DialApart(next, atyp, host, port, out);
      }
    }
  }
  if (!allowDirect) {
    *noRoute = true;
    if (log) log->Info("proxy: no gateway in use, direct connection to %s refused", address);
    return NewErr("proxy: no gateway in use and direct connections are off");
  }
  return defaultConnectDialTCP(atyp, host, port, out);
}

}  // namespace gw::gwclient
