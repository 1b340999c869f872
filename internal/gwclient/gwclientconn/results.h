// Results of the operations on one gateway: the status ping, RADIUS steps
// and the state carried from a challenge to its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gw::gwclient::gwclientconn {

// RADIUS settings from a status answer; all empty when RadiusAuth is false.
struct GatewayRadius {
  bool RadiusAuth = false;
  std::string LabelUser;
  std::string LabelPass;
  std::string RealmPrefix;
  std::string RealmSuffix;
};

struct StatusResult {
  // From the moment the status request was written until its answer was decoded.
  std::chrono::nanoseconds PingTime{0};
  GatewayRadius Radius;
};

enum class RadiusResultType : int { Error = 0, Accept = 1, Reject = 2, Challenge = 3 };

// "error", "accept", "reject", "challenge"; "unknown" for any other value.
std::string String(RadiusResultType t);

struct RadiusLoginResult {
  RadiusResultType ResultType = RadiusResultType::Error;
  std::string Token;    // set only on accept
  std::string Message;  // error text on error, the server's reply on reject and challenge
};

// Owned by the caller; a challenge answer that ends in a further challenge
// updates it in place with the gateway's new server id and state bytes.
struct RadiusLoginState {
  std::string RadiusServerId;
  std::optional<std::vector<uint8_t>> State;
  std::string GatewayName;
  std::string Login;
};

}  // namespace gw::gwclient::gwclientconn
