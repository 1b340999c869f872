/*
 * Writes the connect request as JSON and reads the response, whose errors GetErrorMsg joins into
 * one text.
 */
#include "pkg/gwprotocol/connect.h"

#include <nlohmann/json.hpp>

namespace gw::gwprotocol {

void ConnectReq::encodeJSON(nlohmann::ordered_json& j) const {
  j["dst_addr_type"] = DstAddrType;
  j["dst_addr"] = DstAdr;
  j["dst_port"] = DstPort;
  // Without a token the key is left out, not written as null.
  if (GWToken) j["token"] = *GWToken;
}

void ConnectResp::decodeJSON(const nlohmann::json& j) {
  // Starting from a fresh value clears fields of an earlier decode, also when j is null.
  ConnectResp r;
  if (jsonfield::ObjectOrNull(j)) {
    r.StopTLS = jsonfield::Bool(j, "stop_tls");
    r.AuthError = jsonfield::OptString(j, "auth_error");
    r.ConnectError = jsonfield::OptString(j, "connect_error");
  }
  *this = std::move(r);
}

std::string ConnectResp::GetErrorMsg() const {
  std::string msg;
  if (AuthError) msg += "AuthError: " + *AuthError + "\n";
  if (ConnectError) msg += "ConnectError: " + *ConnectError + "\n";
  return msg;
}

}  // namespace gw::gwprotocol
