/*
 * Maps a route outcome to one pair of reply codes, so that SOCKS5 and HTTP clients are told the
 * same thing, and supplies the text forms of front-ends and destinations.
 */
#include "pkg/socks5/connect.h"

#include "pkg/socks5/http_connect.h"
#include "pkg/socks5/util.h"

namespace gw::socks5 {

const char* FrontEndName(FrontEnd f) {
  switch (f) {
    case FrontEnd::kSocks5:
      return "socks5";
    case FrontEnd::kHttpConnect:
      return "http-connect";
    case FrontEnd::kHttp:
      return "http";
  }
  return "socks5";
}

std::string ProxyRequest::Address() const { return AddressText(Host, Port); }

OutcomeReply ReplyFor(RouteOutcome outcome) {
  switch (outcome) {
    case RouteOutcome::kConnected:
      return {kRepSuccess, kHttpOK};
    case RouteOutcome::kSelfConnect:
    case RouteOutcome::kBlocked:
      return {kRepConnectionNotAllowed, kHttpForbidden};
    case RouteOutcome::kNoRoute:
      return {kRepNetworkUnreachable, kHttpServiceUnavailable};
    case RouteOutcome::kDialFailed:
      // Leaves the switch to share the last return with values outside the enumerators, so an
      // unknown outcome is answered as a failure.
      break;
  }
  return {kRepHostUnreachable, kHttpBadGateway};
}

}  // namespace gw::socks5
