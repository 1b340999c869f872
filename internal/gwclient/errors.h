// The engine's coded errors and their texts.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace gw::gwclient {

using ErrCode = int;

inline constexpr ErrCode ErrBadArgs = 1;
inline constexpr ErrCode ErrProxyRunning = 6;
inline constexpr ErrCode ErrProxyListen = 7;
inline constexpr ErrCode ErrGatewayNotConnected = 9;
inline constexpr ErrCode ErrGatewayConnected = 10;
inline constexpr ErrCode ErrInvalidCerts = 11;
inline constexpr ErrCode ErrSelectGateway = 12;  // has a text; never raised
inline constexpr ErrCode ErrRadiusLogin = 20;
// The caller's cancel token cut the call short, or was cancelled before it
// started; the call's own outcome is dropped.
inline constexpr ErrCode ErrCancelled = 21;

// The code's text from the table, or "gatway client error code %d".
std::string String(ErrCode code);

// A coded engine error, optionally wrapping the error that caused it.
class Error : public ErrorValue {
 public:
  Error(ErrCode code, Err raw) : Code(code), Raw(std::move(raw)) {}
  // The code's text, then ": " and Raw's text when there is one.
  std::string Text() const override;
  Err Unwrap() const override { return Raw; }

  const ErrCode Code;
  const Err Raw;
};

Err makeErrByCode(ErrCode code);
Err makeErr(ErrCode code, Err raw);

}  // namespace gw::gwclient
