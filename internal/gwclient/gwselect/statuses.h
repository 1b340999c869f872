// Results of one ping pass over a set of gateways.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/base/error.h"

namespace gw::gwclient::gwselect {

struct GatewayRadiusStatus {
  bool RadiusAuth = false;
  std::string LabelUser;
  std::string LabelPass;
  std::string RealmPrefix;
  std::string RealmSuffix;
};

struct GatewayPingStatus {
  // Why the gateway counts as unavailable, for people: the error's text,
  // or, for an error answer that carried no text, a sentence saying so.
  // Empty when it answered.
  std::string Reason() const {
    if (!PingErr) return std::string();
    std::string text = ErrText(PingErr);
    return text.empty() ? "gateway answered with an error and no message" : text;
  }

  Err PingErr;                           // none when the gateway answered
  std::chrono::nanoseconds PingTime{0};  // zero on failure
  std::string Address;
  GatewayRadiusStatus RadiusStatus;
};

// Gateway name to its status, one entry per pinged gateway. A map is never
// modified once handed out, so holders read it without a lock.
using StatusesMap = std::unordered_map<std::string, GatewayPingStatus>;
using Statuses = std::shared_ptr<const StatusesMap>;

}  // namespace gw::gwclient::gwselect
