// The RADIUS exchanges: the login (request type 3) and the answer to a
// challenge (request type 4). Both are answered with the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/gwprotocol/protocol.h"

namespace gw::gwprotocol {

// The wire's outcome of a RADIUS step. Other values may arrive and are kept
// as they are; the caller decides what to do with them.
using RadiusLoginResult = int64_t;
inline constexpr RadiusLoginResult kRadiusResultError = 0;
inline constexpr RadiusLoginResult kRadiusResultAccept = 1;
inline constexpr RadiusLoginResult kRadiusResultReject = 2;
inline constexpr RadiusLoginResult kRadiusResultChallenge = 3;

// Keys in wire order: "login", "pass".
class RadiusLoginReq final : public IRequest {
 public:
  std::string Login;
  std::string Pass;

  RequestType Type() const override { return kRequestRadiusLogin; }

 protected:
  void encodeJSON(nlohmann::ordered_json& j) const override;
};

// Keys in wire order: "radius_server_id", "login", "challenge", "state".
// "state" is always written: null when State is absent, else base64 text
// (an empty string for present but empty state bytes).
class RadiusChallengeReq final : public IRequest {
 public:
  std::string RadiusServerId;
  std::string Login;
  std::string Challenge;
  std::optional<std::vector<uint8_t>> State;

  RequestType Type() const override { return kRequestRadiusChallenge; }

 protected:
  void encodeJSON(nlohmann::ordered_json& j) const override;
};

// Keys: "type", "token", "error_msg", "server_reply", "state" (base64; text
// that is not valid base64 fails the decode), "radius_server_id".
class RadiusLoginResp final : public IResponse {
 public:
  RadiusLoginResult Result = kRadiusResultError;
  std::optional<std::string> GWToken;
  std::optional<std::string> ErrorMsg;
  std::optional<std::string> ReplyMessage;
  std::optional<std::vector<uint8_t>> State;
  std::string RadiusServerId;

 protected:
  void decodeJSON(const nlohmann::json& j) override;
};

using RadiusChallengeResp = RadiusLoginResp;

}  // namespace gw::gwprotocol
