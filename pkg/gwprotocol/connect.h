// The connect exchange (request type 0): open a tunnel to a destination
// through the gateway. After a successful answer the same connection carries
// the tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/gwprotocol/protocol.h"

namespace gw::gwprotocol {

// Keys in wire order: "dst_addr_type", "dst_addr", "dst_port", then "token"
// only when GWToken is set.
class ConnectReq final : public IRequest {
 public:
  AddrType DstAddrType = 0;
  // The destination host as text: an IPv4 or IPv6 literal (no brackets) or a
  // host name.
  std::string DstAdr;
  uint16_t DstPort = 0;
  std::optional<std::string> GWToken;

  RequestType Type() const override { return kRequestConnect; }

 protected:
  void encodeJSON(nlohmann::ordered_json& j) const override;
};

// Keys: "stop_tls", "auth_error", "connect_error".
class ConnectResp final : public IResponse {
 public:
  // True: the tunnel continues in plain on the TCP connection under TLS.
  bool StopTLS = false;
  std::optional<std::string> AuthError;
  std::optional<std::string> ConnectError;

  // True when either error key was present, even with an empty text.
  bool Failed() const { return AuthError.has_value() || ConnectError.has_value(); }
  // "AuthError: <text>\n" when AuthError is present, followed by
  // "ConnectError: <text>\n" when ConnectError is present; "" for neither.
  std::string GetErrorMsg() const;

 protected:
  void decodeJSON(const nlohmann::json& j) override;
};

}  // namespace gw::gwprotocol
