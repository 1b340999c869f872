// The status exchange (request type 2): the ping that also tells whether the
// gateway asks for a RADIUS login.
#pragma once

#include <optional>
#include <string>

#include "pkg/gwprotocol/protocol.h"

namespace gw::gwprotocol {

// No fields; the body is always "{}".
class StatusReq final : public IRequest {
 public:
  RequestType Type() const override { return kRequestStatus; }

 protected:
  void encodeJSON(nlohmann::ordered_json& j) const override;
};

// The captions and realm texts of a gateway that requires RADIUS.
// Keys: "label_user", "label_password", "realm_prefix", "realm_suffix".
struct StatusRespRadiusSettings {
  std::string LabelUser;
  std::string LabelPass;
  std::string RealmPrefix;
  std::string RealmSuffix;

  bool operator==(const StatusRespRadiusSettings&) const = default;
};

// Key: "radius_settings", an object or null.
class StatusResp final : public IResponse {
 public:
  // Present exactly when the gateway requires a RADIUS login.
  std::optional<StatusRespRadiusSettings> RadiusSettings;

 protected:
  void decodeJSON(const nlohmann::json& j) override;
};

}  // namespace gw::gwprotocol
