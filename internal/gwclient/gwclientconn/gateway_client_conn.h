// One configured gateway: its name, address, trust settings and token. It
// holds no connection open: every operation opens its own TLS connection,
// performs one exchange and closes it, or hands it over as a tunnel. The TLS
// sessions the gateway issues are kept for the object's lifetime (that of
// one connect or test call), so later connections resume them.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/gwclient/gwselect/gateway-client-conn.h"
#include "internal/llog/log.h"
#include "internal/net/tls.h"

namespace gw::gwclient::gwclientconn {

// Thread rules: all operations may run concurrently on one object; Name,
// Address and TLSConfig never change, and the token is read and replaced
// under its own lock, so a tunnel request carries the old or the new token.
class GatewayClientConn final : public gwselect::GatewayClientConn {
 public:
  GatewayClientConn(std::shared_ptr<llog::Logger> log, std::string name, std::string address,
                    std::shared_ptr<const net::TlsClientConfig> tlsConfig,
                    std::string token = std::string());

  Err DialTCP(uint8_t addrType, const std::string& host, uint16_t port, net::ConnPtr* out) override;
  std::string GetAddress() const override { return Address; }
  std::string GetName() const override { return Name; }
  Err LoginRadius(const std::string& login, const std::string& password, RadiusLoginResult* result,
                  std::optional<RadiusLoginState>* state) override;
  Err LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                           RadiusLoginResult* result) override;
  void SetToken(const std::string& token) override;
  Err Status(std::chrono::nanoseconds timeout, StatusResult* result) override;

  // How long opening a tunnel or running a login step may take, from the TCP
  // connect to the gateway's answer. A gateway that accepts and then stays
  // silent would otherwise hold the caller's thread for ever.
  static constexpr std::chrono::seconds kExchangeBound{30};

 private:
  // Opens TCP and TLS to the gateway, bounded by `deadline` when set.
  Err connect(net::Deadline deadline, std::shared_ptr<net::TlsConn>* out);
  void setConnTimeout(net::Conn& conn, net::Deadline deadline);
  void closeConn(net::Conn& conn);
  std::string token() const;

  const std::shared_ptr<llog::Logger> Log;
  const std::string Name;
  const std::string Address;
  const std::shared_ptr<const net::TlsClientConfig> TLSConfig;
  // Sessions of this gateway under TLSConfig; they go with it.
  const std::shared_ptr<net::TlsSessionCache> Sessions = std::make_shared<net::TlsSessionCache>();

  mutable std::mutex tokenMu_;
  std::string ActiveGWToken;  // guarded by tokenMu_; empty means none
};

}  // namespace gw::gwclient::gwclientconn
