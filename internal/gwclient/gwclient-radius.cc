// RADIUS login steps through the gateway in use.
#include "internal/gwclient/gateway-client.h"

namespace gw::gwclient {

Err GatewayClient::LoginRadius(const std::string& login, const std::string& password,
                               gwclientconn::RadiusLoginResult* result,
                               std::optional<gwclientconn::RadiusLoginState>* state) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  if (Err err = sel->LoginRadius(login, password, result, state)) {
    return makeErr(ErrRadiusLogin, err);
  }
  return nullptr;
}

Err GatewayClient::LoginRadiusChallenge(gwclientconn::RadiusLoginState& state,
                                        const std::string& answer,
                                        gwclientconn::RadiusLoginResult* result) {
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  if (Err err = sel->LoginRadiusChallenge(answer, state, result)) {
    return makeErr(ErrRadiusLogin, err);
  }
  return nullptr;
}

}  // namespace gw::gwclient
