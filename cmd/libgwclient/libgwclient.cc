// The exported C interface: the handle registry, error mapping and the
// GWClient_* operations.
#include "cmd/libgwclient/libgwclient.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/libgwclient/c_cancel.h"
#include "cmd/libgwclient/c_codes.h"
#include "cmd/libgwclient/c_options.h"
#include "cmd/libgwclient/c_proxy_stats.h"
#include "cmd/libgwclient/c_utils.h"
#include "internal/base/no_destroy.h"
#include "internal/gwclient/errors.h"
#include "internal/gwclient/gateway-client.h"
#include "internal/gwclient/proxy_rules.h"
#include "internal/llog/log.h"

namespace gw::capi {
namespace {

using gwclient::GatewayClient;

// Clients live until the process ends, so the registry is never destroyed:
// no static destructor may race threads that still use a client at exit.
struct Registry {
  std::mutex mu;  // guards clients and counter
  // An operation copies the shared_ptr out, so a client erased here by GWClient_Release stays
  // alive until the operations already using it return.
  std::map<int64_t, std::shared_ptr<GatewayClient>> clients;
  // The last number handed out. It is raised before use, so the first handle is 1 and 0 stays free
  // to mean failure in GWClient_NewWithOptions.
  int64_t counter = 0;
};

// The static is built on the first call, and the language makes concurrent first calls wait for
// that one construction, so no start-up order has to be arranged.
Registry& registry() {
  static base::NoDestroy<Registry> r;
  return *r;
}

// Turns a handle into a counted reference. The lock covers just the lookup: a slow login or
// connect on one client then doesn't hold up calls on others. An unknown handle gives nullptr plus
// a record when err is set, and the caller then returns its own failure value.
std::shared_ptr<GatewayClient> getInstance(int handle, GWClientErr_t** err) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.clients.find(static_cast<int64_t>(handle));
    if (it != r.clients.end()) return it->second;
  }
  if (err) *err = makeGWClient_Error(GWCLIENT_INVALID_HANDLE, CodeText(GWCLIENT_INVALID_HANDLE));
  return nullptr;
}

// Operations that build TLS settings or open TLS connections on the calling
// thread leave OpenSSL's per-thread state there (its random generators and
// error queue). OpenSSL frees that state when a thread ends, but the caller's
// thread may never end: Node.js keeps its worker-pool threads until the
// process exits, and valgrind then reports the state as lost. Such operations
// release it on the way out; OpenSSL builds it again on the next use.
struct ReleaseThreadTlsState {
  ReleaseThreadTlsState() = default;
  ReleaseThreadTlsState(const ReleaseThreadTlsState&) = delete;
  ReleaseThreadTlsState& operator=(const ReleaseThreadTlsState&) = delete;
  // Runs on each way out of the scope, early returns included. The operations declare this object
  // ahead of their client reference; locals are destroyed in reverse order, so the thread's state
  // goes last, after whatever dropping that reference may still do.
  ~ReleaseThreadTlsState() { OPENSSL_thread_stop(); }
};

}  // namespace

// The caller's line callback as a log sink; its release callback runs when
// the last logger copy lets go.
class CallbackLogSink : public llog::LevelSink {
 public:
  // onLine must not be null, since Write calls it unchecked; GWClient_NewWithOptions builds a sink
  // only when a line callback was given. onRelease may be null.
  CallbackLogSink(GWLogLineCb onLine, GWLogReleaseCb onRelease, void* userData)
      : onLine_(onLine), onRelease_(onRelease), userData_(userData) {}
  ~CallbackLogSink() override {
    if (onRelease_) onRelease_(userData_);
  }
  // A copy would have its own destructor and release the same userData a second time.
  CallbackLogSink(const CallbackLogSink&) = delete;
  CallbackLogSink& operator=(const CallbackLogSink&) = delete;

  // Hands the line to the caller on whichever thread is logging. The time is passed as whole
  // milliseconds since the clock's epoch, so 1.2345 s becomes 1234. The text pointer belongs to
  // `message`, so a callback that keeps the line has to copy it.
  void Write(llog::LogLevel level, const std::string& message,
             std::chrono::system_clock::time_point time) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    onLine_(level, message.c_str(), static_cast<long long>(ms.count()), userData_);
  }

 private:
  const GWLogLineCb onLine_;
  const GWLogReleaseCb onRelease_;
  void* const userData_;
};

namespace {

// Stores the record for an engine failure and returns its code: an engine
// code anywhere in the chain gives its C code and that error's full text.
int setGWClient_Error(GWClientErr_t** err, int defaultCode, const Err& e) {
  int code = defaultCode;
  std::string msg = ErrText(e);
  if (const auto* coded = ErrAs<gwclient::Error>(e)) {
    code = CCodeOf(coded->Code);
    msg = coded->Text();
  }
  // A caller that passes no err still gets the code as the return value; only the record is
  // skipped, so nothing is allocated that nobody could free.
  if (err) *err = makeGWClient_Error(code, msg);
  return code;
}

}  // namespace
}  // namespace gw::capi

using gw::capi::getInstance;
using gw::capi::setGWClient_Error;

extern "C" {

int GWClient_New(GWClient_NewOpts_t opts, int logLevel) {
  return GWClient_NewWithLog(opts, logLevel, nullptr, nullptr, nullptr);
}

// Passes no err on, so a refused option shows up here only as handle 0, without a reason. Callers
// who need the reason use GWClient_NewWithOptions.
int GWClient_NewWithLog(GWClient_NewOpts_t opts, int logLevel, GWLogLineCb onLine,
                        GWLogReleaseCb onRelease, void* userData) {
  GWClientOptions_t o = gw::capi::ClientOptionsOf(opts, logLevel, onLine, onRelease, userData);
  return GWClient_NewWithOptions(&o, nullptr);
}

// Works on a local copy of the options that ReadOptions has accepted, and returns 0 before a
// logger or client exists if it refuses them. The client is fully built before the registry lock
// is taken, so construction doesn't block other calls.
int GWClient_NewWithOptions(const GWClientOptions_t* options, GWClientErr_t** err) {
  GWClientOptions_t opts;
  if (!gw::capi::ReadOptions(options, &opts, err)) return 0;
  gw::gwclient::Options o;
  o.TCPTimeoutSec = opts.tcpTimeoutSec;
  o.UDPTimeoutSec = opts.udpTimeoutSec;
  std::shared_ptr<gw::llog::Logger> log;
  if (opts.onLogLine) {
    // The sink is shared by the logger and its copies, so userData must stay valid until
    // onLogRelease runs, which can be later than GWClient_Release if something still logs.
    log = gw::llog::NewSinkLoggerWithLevel(
        opts.logLevel, std::make_shared<gw::capi::CallbackLogSink>(
                           opts.onLogLine, opts.onLogRelease, opts.logUserData));
  } else {
    // Without a line callback no sink is made whose destructor could release userData, so it is
    // released at once. Ownership thus ends through the same callback in both branches.
    if (opts.onLogRelease) opts.onLogRelease(opts.logUserData);
    log = gw::llog::NewStdLoggerWithLevel(opts.logLevel);
  }
  auto client = std::make_shared<gw::gwclient::GatewayClient>(std::move(log), std::move(o));
  auto& r = gw::capi::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // The counter only goes up, so releasing a client doesn't free its number for the next one, and
  // a stale handle fails the lookup instead of reaching a newer client.
  int64_t handle = ++r.counter;
  r.clients.emplace(handle, std::move(client));
  return static_cast<int>(handle);
}

// Takes the client out of the registry first, so new calls on the handle fail at once, and then
// stops it. A second release of the same handle returns GWCLIENT_INVALID_HANDLE. The results of
// the two stops are not passed on.
int GWClient_Release(int handle) {
  std::shared_ptr<gw::gwclient::GatewayClient> client;
  {
    auto& r = gw::capi::registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.clients.find(static_cast<int64_t>(handle));
    if (it == r.clients.end()) return GWCLIENT_INVALID_HANDLE;
    // Moved out so that the stops below run without the lock. getInstance needs that lock, and
    // holding it through a disconnect would stall calls on the other clients too.
    client = std::move(it->second);
    r.clients.erase(it);
  }
  // A proxy's serving task holds the client, so without this stop it would
  // serve on with no handle left to stop it.
  client->DisconnectGateways();
  client->StopProxy();
  return 0;
}

GWClientStatus_t* GWClient_GetStatus(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  gw::gwclient::ClientStatus st = client->GetStatus();
  GWClientStatus_t* rec = gw::capi::NewClientStatusRecord(st.proxyAddress);
  rec->proxyRunning = st.proxyRunning ? 1 : 0;
  // Tells "not connected" from "connected to an empty list": the first gives a count of -1 and a
  // null array, the second a count of 0. Loops over the count do nothing in both cases.
  if (st.connected) {
    gw::capi::cGatewayStatuses(st.statuses, &rec->gatewaysStatus, &rec->nGatewaysStatus);
  } else {
    rec->nGatewaysStatus = -1;
    rec->gatewaysStatus = nullptr;
  }
  // The record outlives the local `st`, so it needs its own copy of the name. Null stands for no
  // active gateway, so callers needn't compare with an empty string.
  rec->activeGateway = st.activeGateway.empty() ? nullptr : gw::capi::CStrDup(st.activeGateway);
  return rec;
}

}  // extern "C"

namespace gw::capi {
namespace {

// Copies a caller's gateway array; a negative count or a NULL array with a
// positive count is refused rather than read.
Err copyGateways(int n, const GWClient_GWConnOpts_t* arr,
                 std::vector<gwclient::GatewayOptions>* out) {
  if (n < 0) return Errorf("invalid gateway list: negative count %d", n);
  // A NULL array with a count of 0 passes and gives an empty list, which is how a client connects
  // without gateways.
  if (n > 0 && !arr) return Errorf("invalid gateway list: no array for %d gateways", n);
  out->clear();
  // The cast relies on the check above: a negative count would turn into a huge size_t.
  out->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out->push_back({FromC(arr[i].name), FromC(arr[i].address)});
  return nullptr;
}

// Wraps the C callback for the engine. Handle and userData are captured by value, so userData must
// stay valid for as long as events can arrive, well beyond the connect call.
gwclient::gwselect::StateChangeCb mkStateChangedCb(GWSelectorStateChangedCb cb, int handle,
                                                   void* userData) {
  // Without a callback the engine gets one that does nothing, so it has something callable either
  // way.
  if (!cb) return [](const std::string&, const std::string&, const gwclient::Statuses&) {};
  return [cb, handle, userData](const std::string& from, const std::string& to,
                                const gwclient::Statuses& statuses) {
    auto* ev = static_cast<GWEventGWSelectorStateChanged_t*>(
        calloc(1, sizeof(GWEventGWSelectorStateChanged_t)));
    // There is no caller here to return an error to, so running out of memory ends the process
    // rather than dropping a state change unnoticed.
    if (!ev) abort();
    ev->from = CStrDup(from);
    ev->to = CStrDup(to);
    cGatewayStatuses(statuses, &ev->gatewaysStatus, &ev->nGatewaysStatus);
    // callOnEventCb: the event belongs to the callee from here on.
    cb(handle, ev, userData);
  };
}

}  // namespace
}  // namespace gw::capi

extern "C" {

// Returns either a result record, which the caller releases with GWTestResult_free, or nullptr
// with the reason in *err. The client must exist, but needn't be connected.
GWTestResult_t* GWClient_TestGateways(int handle, GWClient_TestOpts_t opts, GWClientErr_t** err) {
  gw::capi::ReleaseThreadTlsState tlsState;
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  std::vector<gw::gwclient::GatewayOptions> gws;
  if (gw::Err e = gw::capi::copyGateways(opts.nGateways, opts.gateways, &gws)) {
    setGWClient_Error(err, GWCLIENT_FAILED, e);
    return nullptr;
  }
  gw::gwclient::Statuses statuses;
  // ThreadCancel() picks up the token that the calling thread set with GWClient_SetThreadCancel,
  // so a cancel reaches this call without a parameter of its own.
  if (gw::Err e = client->TestGateways(gw::capi::FromC(opts.caCert), gws, opts.pingTimeoutMs,
                                       &statuses, gw::capi::ThreadCancel())) {
    setGWClient_Error(err, GWCLIENT_FAILED, e);
    return nullptr;
  }
  auto* res = static_cast<GWTestResult_t*>(calloc(1, sizeof(GWTestResult_t)));
  if (!res) abort();
  gw::capi::cGatewayStatuses(statuses, &res->gatewaysStatus, &res->nGatewaysStatus);
  return res;
}

// This and GWClient_ConnectGatewaysOpts only convert older argument forms to the options record;
// GWClient_Connect does the checks and the work, so a change belongs there.
int GWClient_ConnectGateways(int handle, GWClient_ConnectOpts_t opts, GWClientErr_t** err) {
  return GWClient_ConnectGatewaysOpts(handle, opts, GWClient_ConnectMoreOpts_t{0}, err);
}

int GWClient_ConnectGatewaysOpts(int handle, GWClient_ConnectOpts_t opts,
                                 GWClient_ConnectMoreOpts_t more, GWClientErr_t** err) {
  GWConnectOptions_t o = gw::capi::ConnectOptionsOf(opts, more);
  return GWClient_Connect(handle, &o, err);
}

// The record is checked before the handle, so a bad record on a bad handle reports
// GWCLIENT_BAD_ARGS. Names and addresses are copied, so the caller's array is needed only during
// the call.
int GWClient_Connect(int handle, const GWConnectOptions_t* options, GWClientErr_t** err) {
  GWConnectOptions_t opts;
  if (!gw::capi::ReadOptions(options, &opts, err)) return GWCLIENT_BAD_ARGS;
  gw::capi::ReleaseThreadTlsState tlsState;
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  std::vector<gw::gwclient::GatewayOptions> gws;
  if (gw::Err e = gw::capi::copyGateways(opts.nGateways, opts.gateways, &gws)) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  // Events carry the same handle the caller passed in, so one callback can serve several clients.
  auto cb = gw::capi::mkStateChangedCb(opts.onStateChanged, handle, opts.userData);
  if (gw::Err e = client->ConnectGateways(
          gws, gw::capi::FromC(opts.caCert), opts.pingTimeoutMs, opts.reselectIntervalMs,
          opts.pingThresholdMs, std::move(cb), opts.failover != 0, gw::capi::ThreadCancel())) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  return 0;
}

int GWClient_DisconnectGateways(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->DisconnectGateways()) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

// Shows both sides of the error mapping: a name the selector doesn't know has no engine code and
// gives the default, 99, while a client that isn't connected gives its own code, 109.
int GWClient_LockGateway(int handle, const char* name, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->LockGateway(gw::capi::FromC(name))) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  return 0;
}

int GWClient_UnlockGateway(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->UnlockGateway()) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

// A NULL token is accepted, as the leak test does after setting "token-1".
int GWClient_SetToken(int handle, const char* token, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->SetGatewayToken(gw::capi::FromC(token))) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  return 0;
}

RadiusLoginResult_t* GWClient_LoginRadius(int handle, GWClient_LoginRadiusOpts_t opts,
                                          GWClientErr_t** err) {
  // Checked before any login is sent: if the server answered with a challenge, there would be
  // nowhere to put the state needed to answer it.
  if (!opts.state) {
    if (err) *err = gw::capi::makeGWClient_Error(GWCLIENT_BAD_ARGS, "state ptr can't be NULL");
    return nullptr;
  }
  gw::capi::ReleaseThreadTlsState tlsState;
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  gw::gwclient::RadiusLoginResult result;
  std::optional<gw::gwclient::RadiusLoginState> state;
  if (gw::Err e = client->LoginRadius(gw::capi::FromC(opts.login), gw::capi::FromC(opts.password),
                                      &result, &state, gw::capi::ThreadCancel())) {
    // The default differs from the other operations: a login failure without an engine code is
    // reported as an unexpected RADIUS result, not as GWCLIENT_FAILED.
    setGWClient_Error(err, GWCLIENT_RADIUS_UNEXPECTED_RESULT, e);
    return nullptr;
  }
  // *opts.state is written only when the login yields a state, as with a challenge (result type
  // 3). Otherwise it keeps its old value, so callers should set it to null beforehand. The state
  // and the result are separate records, each with its own release function.
  if (state) {
    RadiusLoginState_t* rec = gw::capi::NewRadiusLoginStateRecord();
    gw::capi::cStructRadiusLoginState(rec, *state);
    *opts.state = rec;
  }
  return gw::capi::cNewRadiusLoginResult(result);
}

// Answers a challenge from the state record of an earlier login. The record stays the caller's and
// can be used for several rounds, until RadiusLoginState_Free.
RadiusLoginResult_t* GWClient_LoginRadiusChallenge(int handle, RadiusLoginState_t* state,
                                                   const char* challenge, GWClientErr_t** err) {
  if (!state) {
    if (err) *err = gw::capi::makeGWClient_Error(GWCLIENT_BAD_ARGS, "state can't be NULL");
    return nullptr;
  }
  gw::capi::ReleaseThreadTlsState tlsState;
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  gw::gwclient::RadiusLoginState st;
  // The engine works on its own copy. If the call fails, the function returns before the copy is
  // written back, and the caller's record still holds the state it had.
  gw::capi::goStructLoginRadiusState(state, &st);
  gw::gwclient::RadiusLoginResult result;
  if (gw::Err e = client->LoginRadiusChallenge(st, gw::capi::FromC(challenge), &result,
                                               gw::capi::ThreadCancel())) {
    setGWClient_Error(err, GWCLIENT_RADIUS_UNEXPECTED_RESULT, e);
    return nullptr;
  }
  // Updates the record in place, so the caller's pointer stays good for the next answer. An answer
  // without state bytes leaves state_sz at -1.
  gw::capi::cStructRadiusLoginState(state, st);
  return gw::capi::cNewRadiusLoginResult(result);
}

}  // extern "C"

extern "C" {

int GWClient_StartProxy(int handle, const char* localHost, const char* localPort,
                        GWClientErr_t** err) {
  // What ProxyOptions{} holds: no credentials, SOCKS5 only, straight out
  // while no gateway is in use.
  GWClient_ProxyOpts_t plain{localHost, localPort, nullptr, nullptr, 0, 1};
  return GWClient_StartProxyOpts(handle, plain, err);
}

// Converts the older record and hands it on. GWClient_StartProxy comes through here too, so the
// three ways to start a proxy share one set of checks.
int GWClient_StartProxyOpts(int handle, GWClient_ProxyOpts_t opts, GWClientErr_t** err) {
  GWProxyOptions_t o = gw::capi::ProxyOptionsOf(opts);
  return GWClient_StartProxyWithOptions(handle, &o, err);
}

namespace {

// The lists of a C record; false (and *err set) for a negative count or a
// NULL pattern.
bool rulesFromC(const GWClient_ProxyRules_t& r, std::vector<std::string>* bypass,
                std::vector<std::string>* block, GWClientErr_t** err) {
  // Copies one list and names it in the error. A count of -1 for bypass gives "value 'bypass' is
  // not a list"; the items {"a", NULL} give "value 'bypass' holds NULL". A NULL array with count 0
  // is an empty list. On failure `out` may already hold the items before the bad one.
  auto list = [&](const char* const* items, int n, const char* name,
                  std::vector<std::string>* out) {
    if (n < 0 || (n > 0 && items == nullptr)) {
      if (err)
        *err = gw::capi::makeGWClient_Error(GWCLIENT_BAD_ARGS,
                                            std::string("value '") + name + "' is not a list");
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (items[i] == nullptr) {
        if (err)
          *err = gw::capi::makeGWClient_Error(GWCLIENT_BAD_ARGS,
                                              std::string("value '") + name + "' holds NULL");
        return false;
      }
      out->emplace_back(items[i]);
    }
    return true;
  };
  // The second list is looked at only if the first was good, so at most one error record is made.
  // A second one would overwrite *err and leak the first.
  return list(r.bypass, r.nBypass, "bypass", bypass) && list(r.block, r.nBlock, "block", block);
}

}  // namespace

// Needs no client: the rules are parsed and the result is thrown away, so a caller can check input
// before using it. A parse failure is reported as GWCLIENT_BAD_ARGS whatever code it carries.
int GWClient_CheckProxyRules(GWClient_ProxyRules_t rules, GWClientErr_t** err) {
  std::vector<std::string> bypass, block;
  if (!rulesFromC(rules, &bypass, &block, err)) return GWCLIENT_BAD_ARGS;
  std::shared_ptr<const gw::gwclient::ProxyRules> parsed;
  if (gw::Err e = gw::gwclient::ProxyRules::Parse(bypass, block, &parsed)) {
    if (err) *err = gw::capi::makeGWClient_Error(GWCLIENT_BAD_ARGS, gw::ErrText(e));
    return GWCLIENT_BAD_ARGS;
  }
  return 0;
}

int GWClient_SetProxyRules(int handle, GWClient_ProxyRules_t rules, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  std::vector<std::string> bypass, block;
  if (!rulesFromC(rules, &bypass, &block, err)) return GWCLIENT_BAD_ARGS;
  if (gw::Err e = client->SetProxyRules(bypass, block)) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  return 0;
}

// Reads the record, finds the client, applies the settings the record names, then starts the
// proxy. The settings belong to the client and are not rolled back if the start itself fails, for
// example because the port is taken.
int GWClient_StartProxyWithOptions(int handle, const GWProxyOptions_t* options,
                                   GWClientErr_t** err) {
  GWProxyOptions_t opts;
  if (!gw::capi::ReadOptions(options, &opts, err)) return GWCLIENT_BAD_ARGS;
  std::string host = gw::capi::FromC(opts.localHost);
  std::string port = gw::capi::FromC(opts.localPort);
  gw::gwclient::ProxyOptions po;
  po.UserName = gw::capi::FromC(opts.username);
  po.Password = gw::capi::FromC(opts.password);
  po.HTTP = opts.http != 0;
  po.AllowDirect = opts.allowDirect != 0;
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  // The client's settings the record changes. The lists are checked before
  // the count, the first change, is applied (its setter checks it), so that
  // a refused value changes nothing.
  std::vector<std::string> bypass, block;
  if (opts.rules) {
    if (int code = GWClient_CheckProxyRules(*opts.rules, err)) return code;
    // The check above keeps none of its lists, so they are copied again here for the SetProxyRules
    // call further down.
    if (!rulesFromC(*opts.rules, &bypass, &block, err)) return GWCLIENT_BAD_ARGS;
  }
  // Only -1 means "leave as it is". Another negative number, such as -2, goes to the setter to be
  // judged.
  if (opts.spareTunnels != -1) {
    if (gw::Err e = client->SetSpareTunnels(opts.spareTunnels)) {
      return setGWClient_Error(err, GWCLIENT_FAILED, e);
    }
  }
  if (opts.rules) {
    if (gw::Err e = client->SetProxyRules(bypass, block)) {
      return setGWClient_Error(err, GWCLIENT_FAILED, e);
    }
  }
  // Three-way: negative keeps the client's setting, 0 turns it off, a positive value turns it on.
  // The same holds for earlyReply.
  if (opts.ipv6 >= 0) client->SetProxyIPv6(opts.ipv6 != 0);
  if (opts.earlyReply >= 0) client->SetProxyEarlyReply(opts.earlyReply != 0);
  if (gw::Err e = client->StartProxy(host, port, po, gw::capi::ThreadCancel())) {
    return setGWClient_Error(err, GWCLIENT_FAILED, e);
  }
  return 0;
}

GWProxyStats_t* GWClient_GetProxyStats(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  std::optional<gw::gwclient::ProxyStats> st = client->GetProxyStats();
  // No statistics is not an error: nullptr comes back with *err untouched. A caller tells this
  // from a bad handle by setting its err to null first and looking at it afterwards.
  if (!st) return nullptr;
  return gw::capi::NewProxyStatsRecord(*st);
}

GWProxyConnList_t* GWClient_GetProxyConnections(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return nullptr;
  return gw::capi::NewProxyConnListRecord(client->GetProxyConnections());
}

// Returns 1 if a connection was closed, 0 if not, and -1 for a bad handle. GWCLIENT_INVALID_HANDLE
// can't be used as in the other calls: its value is 1, which would read as "closed".
int GWClient_CloseProxyConnection(int handle, unsigned long long id, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return -1;
  return client->CloseProxyConnection(id) ? 1 : 0;
}

int GWClient_SetSpareTunnels(int handle, int n, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->SetSpareTunnels(n)) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

int GWClient_SetProxyIPv6(int handle, int on, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  // Any nonzero value turns it on, negatives included. This differs from the ipv6 field of
  // GWProxyOptions_t, where -1 leaves the setting alone.
  client->SetProxyIPv6(on != 0);
  return 0;
}

int GWClient_SetProxyEarlyReply(int handle, int on, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  client->SetProxyEarlyReply(on != 0);
  return 0;
}

// Stopping a proxy that is already stopped succeeds. Relays that are running go on: the leak test
// still gets its "ping" echoed after the stop and a disconnect.
int GWClient_StopProxy(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->StopProxy()) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

// The handle stays in the registry afterwards, so GWClient_Release is still needed to drop the
// client.
int GWClient_Shutdown(int handle, GWClientErr_t** err) {
  auto client = getInstance(handle, err);
  if (!client) return GWCLIENT_INVALID_HANDLE;
  if (gw::Err e = client->Shutdown()) return setGWClient_Error(err, GWCLIENT_FAILED, e);
  return 0;
}

}  // extern "C"
