/*
 * Encodes the empty status request and decodes its reply into a local record that replaces the old
 * one whole.
 */
#include "pkg/gwprotocol/status.h"

#include <nlohmann/json.hpp>

namespace gw::gwprotocol {

void StatusReq::encodeJSON(nlohmann::ordered_json&) const {}

void StatusResp::decodeJSON(const nlohmann::json& j) {
  StatusResp r;
  if (jsonfield::ObjectOrNull(j)) {
    const nlohmann::json* rs = jsonfield::Find(j, "radius_settings");
    // Without the key, or when ObjectOrNull returns false, RadiusSettings stays empty; otherwise
    // it is set, even if all four texts are empty.
    if (rs && jsonfield::ObjectOrNull(*rs)) {
      StatusRespRadiusSettings s;
      s.LabelUser = jsonfield::String(*rs, "label_user");
      s.LabelPass = jsonfield::String(*rs, "label_password");
      s.RealmPrefix = jsonfield::String(*rs, "realm_prefix");
      s.RealmSuffix = jsonfield::String(*rs, "realm_suffix");
      r.RadiusSettings = std::move(s);
    }
  }
  *this = std::move(r);
}

}  // namespace gw::gwprotocol
