// The status of one gateway as a ping found it, in the one shape the
// connection fills, the selection keeps and the C interface converts.
// Depends only on base, so that all of them include it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"

namespace gw::gwclient {

// The captions and realm texts a gateway that asks for a RADIUS login shows
// (an empty setting is an empty string).
struct RadiusSettings {
  std::string LabelUser;
  std::string LabelPass;
  std::string RealmPrefix;
  std::string RealmSuffix;

  bool operator==(const RadiusSettings&) const = default;
};

struct GatewayStatus {
  // Why the gateway counts as unavailable, for people: the error's text,
  // or, for an error answer that carried no text, a sentence saying so.
  // Empty when it answered.
  std::string Reason() const {
    if (!PingErr) return std::string();
    std::string text = ErrText(PingErr);
    return text.empty() ? "gateway answered with an error and no message" : text;
  }

  std::string Address;
  Err PingErr;  // none when the gateway answered
  // From the moment the status request was written until its answer was
  // decoded; zero on failure.
  std::chrono::nanoseconds PingTime{0};
  // Set exactly when the gateway answered and asks for a RADIUS login.
  std::optional<RadiusSettings> Radius;
};

// Gateway name to its status, one entry per pinged gateway. A map is never
// modified once handed out, so holders read it without a lock.
using StatusesMap = std::unordered_map<std::string, GatewayStatus>;
using Statuses = std::shared_ptr<const StatusesMap>;

}  // namespace gw::gwclient
