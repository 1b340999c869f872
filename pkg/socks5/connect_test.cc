/*
 * Pins the reply codes for each route outcome in both protocols, and the bracketing of an IPv6
 * destination; a changed mapping has to be changed here too.
 */
#include "pkg/socks5/connect.h"

#include <gtest/gtest.h>

#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {
namespace {

// Every front-end answers an outcome from this one table.
TEST(ConnectStep, OneTableOfReplies) {
  struct {
    RouteOutcome outcome;
    uint8_t rep;
    int status;
  } table[] = {
      {RouteOutcome::kConnected, kRepSuccess, kHttpOK},
      {RouteOutcome::kSelfConnect, kRepConnectionNotAllowed, kHttpForbidden},
      {RouteOutcome::kBlocked, kRepConnectionNotAllowed, kHttpForbidden},
      {RouteOutcome::kNoRoute, kRepNetworkUnreachable, kHttpServiceUnavailable},
      {RouteOutcome::kDialFailed, kRepHostUnreachable, kHttpBadGateway},
  };
  for (const auto& row : table) {
    EXPECT_EQ(ReplyFor(row.outcome).socksRep, row.rep);
    EXPECT_EQ(ReplyFor(row.outcome).httpStatus, row.status);
  }
  // Host is stored without brackets. Address adds them, since the colons of ::1 would otherwise
  // run into the one before the port.
  ProxyRequest r;
  r.Host = "::1";
  r.Port = 443;
  EXPECT_EQ(r.Address(), "[::1]:443");
}

}  // namespace
}  // namespace gw::socks5
