// RADIUS login and challenge answers at one gateway.
#include "pkg/gwprotocol/radius.h"

#include "internal/gwclient/gwclientconn/gateway_client_conn.h"
#include "pkg/gwprotocol/protocol.h"

namespace gw::gwclient::gwclientconn {

namespace {

// The parts of a login answer and a challenge answer that map the same way.
// Returns true when `resp` was one of the four known result types.
template <class Resp>
bool mapCommon(const Resp& resp, RadiusLoginResult* result, Err* err) {
  switch (resp.Result) {
    case 0:
      result->ResultType = RadiusResultType::Error;
      // The gateway's own error text wins over the server's reply, and a fixed text stands in when
      // both are absent, so an error result from here has an explanation unless the gateway sent
      // an empty one.
      if (resp.ErrorMsg) {
        result->Message = *resp.ErrorMsg;
      } else if (resp.ReplyMessage) {
        result->Message = *resp.ReplyMessage;
      } else {
        result->Message = "gw-conn: unknown error";
      }
      return true;
    case 1:
      // An accept without a token becomes an error through `err`. Returning true keeps the caller
      // from reporting a known result number as unknown, and ResultType keeps the Error value set
      // by the caller's reset.
      if (!resp.GWToken) {
        *err = NewErr("radius result accept, but gateway didn't provide token");
        return true;
      }
      result->ResultType = RadiusResultType::Accept;
      result->Token = *resp.GWToken;
      return true;
    case 2:
      result->ResultType = RadiusResultType::Reject;
      result->Message = resp.ReplyMessage.value_or("");
      return true;
    case 3:
      result->ResultType = RadiusResultType::Challenge;
      result->Message = resp.ReplyMessage.value_or("");
      return true;
    default:
      // `result` stays as the caller reset it; a Result of 7, say, ends up as the number in the
      // caller's error text.
      return false;
  }
}

}  // namespace

Err GatewayClientConn::LoginRadius(const std::string& login, const std::string& password,
                                   RadiusLoginResult* result,
                                   std::optional<RadiusLoginState>* state,
                                   const base::CancelToken* cancel) {
  *result = RadiusLoginResult{};
  InFlight flight(*this, cancel);
  std::shared_ptr<net::TlsConn> conn;
  // One deadline covers connecting and the exchange together: if connecting takes 2 seconds, the
  // request and its answer have kExchangeBound less 2 seconds left.
  net::Deadline bound = std::chrono::steady_clock::now() + kExchangeBound;
  if (Err err = connect(bound, flight, &conn)) return err;
  setConnTimeout(*conn, bound);
  gwprotocol::RadiusLoginReq req;
  req.Login = login;
  req.Pass = password;
  gwprotocol::RadiusLoginResp resp;
  Err err = gwprotocol::SendRequestFull(*conn, req);
  if (!err) err = gwprotocol::RecvResponseFull(*conn, resp);
  // Closed before `err` is looked at, so failed and successful exchanges both release the
  // connection.
  conn->Close();
  if (err) return exchangeFailure(err, flight);
  // Logged whatever the result number is; mapCommon passes this text on only for result 0.
  if (resp.ErrorMsg) Log->Debug("RADIUS Login failed. Error: %s", *resp.ErrorMsg);
  if (!mapCommon(resp, result, &err)) {
    return Errorf("gw-conn: unknown radius login result (%lld)",
                  static_cast<long long>(resp.Result));
  }
  if (err) return err;
  // For other results `*state` is not written, so a value the caller left there stays.
  if (result->ResultType == RadiusResultType::Challenge) {
    RadiusLoginState st;
    st.RadiusServerId = resp.RadiusServerId;
    st.State = resp.State;
    st.GatewayName = Name;
    st.Login = login;
    *state = std::move(st);
  }
  return nullptr;
}

Err GatewayClientConn::LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                                            RadiusLoginResult* result,
                                            const base::CancelToken* cancel) {
  *result = RadiusLoginResult{};
  // The state belongs to the gateway that issued the challenge, so a mismatch fails before any
  // connection is made.
  if (state.GatewayName != Name) return NewErr("gw-conn: radius challenge due to invalid state");
  InFlight flight(*this, cancel);
  std::shared_ptr<net::TlsConn> conn;
  net::Deadline bound = std::chrono::steady_clock::now() + kExchangeBound;
  if (Err err = connect(bound, flight, &conn)) return err;
  setConnTimeout(*conn, bound);
  gwprotocol::RadiusChallengeReq req;
  req.RadiusServerId = state.RadiusServerId;
  req.Login = state.Login;
  req.Challenge = answer;
  req.State = state.State;
  gwprotocol::RadiusChallengeResp resp;
  Err err = gwprotocol::SendRequestFull(*conn, req);
  if (!err) err = gwprotocol::RecvResponseFull(*conn, resp);
  conn->Close();
  if (err) return exchangeFailure(err, flight);
  if (resp.ErrorMsg) Log->Debug("RADIUS Challenge failed. Error: %s", *resp.ErrorMsg);
  if (!mapCommon(resp, result, &err)) {
    return Errorf("gw-conn: unexpected radius challenge result (%lld)",
                  static_cast<long long>(resp.Result));
  }
  if (err) return err;
  // Login and GatewayName stay, so the next answer passes the name check above. After a failure or
  // a final result, `state` is unchanged.
  if (result->ResultType == RadiusResultType::Challenge) {
    state.State = resp.State;
    state.RadiusServerId = resp.RadiusServerId;
  }
  return nullptr;
}

}  // namespace gw::gwclient::gwclientconn
