#include "internal/gwclient/proxy-dial.h"

#include "internal/gwclient/socks5-handler.h"
#include "pkg/socks5/util.h"

namespace gw::gwclient {

Err DialForProxy(const std::shared_ptr<gwselect::GatewaySelector>& sel,
                 const std::shared_ptr<llog::Logger>& log, bool allowDirect, int spares,
                 uint8_t atyp, const std::string& host, uint16_t port, net::ConnPtr* out,
                 bool* noRoute) {
  *noRoute = false;
  std::string address = socks5::AddressText(host, port);
  if (sel) {
    if (net::DialFunc dial = sel->GetConnectDialTCP(address, spares)) {
      Err err = dial(atyp, host, port, out);
      if (!err || !sel->FailOver(err)) return err;
      if (net::DialFunc next = sel->GetConnectDialTCP(address, spares))
        return next(atyp, host, port, out);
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
