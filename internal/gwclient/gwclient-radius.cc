// RADIUS login steps through the gateway in use.
#include "internal/gwclient/gateway-client.h"

namespace gw::gwclient {

Err GatewayClient::LoginRadius(const std::string& login, const std::string& password,
                               RadiusLoginResult* result, std::optional<RadiusLoginState>* state,
                               const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  // A login cut short hands out neither its result nor a new state, even
  // when the gateway's answer came in before the cancel.
  std::optional<RadiusLoginState> before = *state;
  Err err = sel->LoginRadius(login, password, result, state, cancel);
  if (cancel && cancel->Cancelled()) {
    *result = RadiusLoginResult{};
    *state = std::move(before);
    return makeErrByCode(ErrCancelled);
  }
  if (err) return makeErr(ErrRadiusLogin, err);
  return nullptr;
}

Err GatewayClient::LoginRadiusChallenge(RadiusLoginState& state, const std::string& answer,
                                        RadiusLoginResult* result,
                                        const base::CancelToken* cancel) {
  if (cancel && cancel->Cancelled()) return makeErrByCode(ErrCancelled);
  std::shared_ptr<gwselect::GatewaySelector> sel;
  if (Err err = getGatewaySelector(&sel)) return err;
  RadiusLoginState before = state;
  Err err = sel->LoginRadiusChallenge(answer, state, result, cancel);
  if (cancel && cancel->Cancelled()) {
    *result = RadiusLoginResult{};
    state = std::move(before);
    return makeErrByCode(ErrCancelled);
  }
  if (err) return makeErr(ErrRadiusLogin, err);
  return nullptr;
}

}  // namespace gw::gwclient
