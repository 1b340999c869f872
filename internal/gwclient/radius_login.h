// The results of the RADIUS steps and the state carried from a challenge to
// its answer, in the one shape the connection fills, the selection passes on
// and the C interface converts. No dependencies beyond the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gw::gwclient {

enum class RadiusResultType : int { Error = 0, Accept = 1, Reject = 2, Challenge = 3 };

// "error", "accept", "reject", "challenge"; "unknown" for any other value.
inline std::string String(RadiusResultType t) {
  switch (t) {
    case RadiusResultType::Error:
      return "error";
    case RadiusResultType::Accept:
      return "accept";
    case RadiusResultType::Reject:
      return "reject";
    case RadiusResultType::Challenge:
      return "challenge";
  }
  return "unknown";
}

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

}  // namespace gw::gwclient
