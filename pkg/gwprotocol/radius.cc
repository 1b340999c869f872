/*
 * Writes the two RADIUS requests as JSON and reads their shared reply; ordered_json keeps
 * insertion order, so the order of the assignments is the wire order.
 */
#include "pkg/gwprotocol/radius.h"

#include <nlohmann/json.hpp>

namespace gw::gwprotocol {

void RadiusLoginReq::encodeJSON(nlohmann::ordered_json& j) const {
  j["login"] = Login;
  j["pass"] = Pass;
}

void RadiusChallengeReq::encodeJSON(nlohmann::ordered_json& j) const {
  j["radius_server_id"] = RadiusServerId;
  j["login"] = Login;
  j["challenge"] = Challenge;
  j["state"] = State ? nlohmann::ordered_json(Base64Encode(*State)) : nlohmann::ordered_json();
}

void RadiusLoginResp::decodeJSON(const nlohmann::json& j) {
  // Filled apart and moved over *this at the end, so nothing from an earlier reply survives; when
  // ObjectOrNull returns false, Result stays kRadiusResultError and the optionals stay empty.
  RadiusLoginResp r;
  if (jsonfield::ObjectOrNull(j)) {
    r.Result = jsonfield::Int(j, "type");
    r.GWToken = jsonfield::OptString(j, "token");
    r.ErrorMsg = jsonfield::OptString(j, "error_msg");
    r.ReplyMessage = jsonfield::OptString(j, "server_reply");
    r.State = jsonfield::OptBytes(j, "state");
    r.RadiusServerId = jsonfield::String(j, "radius_server_id");
  }
  *this = std::move(r);
}

}  // namespace gw::gwprotocol
