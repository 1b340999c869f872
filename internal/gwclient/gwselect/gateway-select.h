// The gateway selector: keeps one gateway of a configured set active,
// re-selects on a background loop and forwards logins, tokens and tunnels to
// the gateway in use (the locked one when locked, else the active one).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/cancel.h"
#include "internal/base/completion.h"
#include "internal/base/thread.h"
#include "internal/gwclient/gwclientconn/gateway_conn.h"
#include "internal/gwclient/gwselect/active-select.h"
#include "internal/llog/log.h"
#include "internal/net/conn.h"

namespace gw::gwclient::gwselect {

// Called on the loop thread after every periodic selection with the gateway
// active before and after it (empty when none) and the pass's statuses.
using StateChangeCb =
    std::function<void(const std::string& from, const std::string& to, const Statuses& statuses)>;

inline constexpr std::chrono::nanoseconds defaultReselectInterval = std::chrono::seconds(5);

// Thread rules: every operation may be called from any thread. Start and Stop
// are each called at most once. The callback must not wait for Stop.
class GatewaySelector {
 public:
  GatewaySelector(std::shared_ptr<llog::Logger> log, GatewayConns conns,
                  std::chrono::nanoseconds reselectInterval, std::chrono::nanoseconds pingTimeout,
                  std::chrono::nanoseconds pingThreshold);
  // Stops the loop if it still runs.
  ~GatewaySelector();
  GatewaySelector(const GatewaySelector&) = delete;
  GatewaySelector& operator=(const GatewaySelector&) = delete;

  // One selection: pings every gateway (without the selector lock) and stores
  // the choice and the statuses.
  void SelectActiveOpt(std::chrono::nanoseconds pingTimeout, std::chrono::nanoseconds threshold);
  // One selection with the defaults (3 s, 10 ms) whatever the fields say.
  void SelectActive();

  // Starts the loop: a selection every period, the first one period from now,
  // each followed by the callback. Fails, starting nothing, when the selector
  // was already started or already stopped, or when its thread cannot start.
  Err Start(StateChangeCb cb);
  // Stops the loop, cuts short every ping, login and tunnel set-up in
  // progress on this selector's gateways (closing their connections wakes
  // them; they fail), and waits until the loop and every selection in
  // progress have ended. A selector that was never started refuses any later
  // Start.
  void Stop();
  // What Stop does short of waiting, for a thread that must not block
  // (a cancel hook): the loop and what is in progress end soon, a later
  // Start is refused. Stop must still follow to wait for them. Returns at
  // once.
  void Interrupt();

  Err LockGateway(const std::string& name);
  // Ends a lock: tunnels and logins follow the selection's choice again (the
  // last one at once). Without a lock it changes nothing.
  void UnlockGateway();
  void SetToken(const std::string& token);
  // Through the gateway in use; `cancel` (null for none) reaches that
  // gateway's login, which it can cut short.
  Err LoginRadius(const std::string& login, const std::string& password, RadiusLoginResult* result,
                  std::optional<RadiusLoginState>* state,
                  const base::CancelToken* cancel = nullptr);
  Err LoginRadiusChallenge(const std::string& answer, RadiusLoginState& state,
                           RadiusLoginResult* result, const base::CancelToken* cancel = nullptr);
  // Turns fail-over on; call before Start.
  void EnableFailover();
  // Called when a tunnel through the gateway in use failed with `why`. With
  // fail-over on, a failure of the gateway itself (not its refusal of the
  // destination nor a cancel, as the failure's kind tells; one of no kind
  // counts as the gateway's) while no gateway is locked makes the loop run a selection
  // pass at once, unless one ran less than a second ago; the call returns
  // once no requested pass is pending or running. Returns true when the
  // caller should try once more with GetConnectDialTCP, false when nothing
  // was done. Blocks for the pass it asked for (and one already running when
  // it asked); Stop wakes it.
  bool FailOver(const Err& why);
  // A dial function bound to the gateway in use now, or an empty function
  // when none is in use. With `spares` above 0 the gateway keeps that many
  // connections ready for later tunnels; they are closed once it is no
  // longer the one in use. *gateway (when given) receives the gateway's
  // name, or "" with the empty function. With `early` (which must outlive
  // the function's calls) the client's first bytes go with the tunnel
  // request when the gateway takes them now; early->taken tells whether the
  // function is bound that way (see gwclientconn::EarlyData).
  net::DialFunc GetConnectDialTCP(const std::string& destination, int spares = 0,
                                  std::string* gateway = nullptr,
                                  gwclientconn::EarlyData* early = nullptr);
  // How many spare connections the gateway in use keeps ready from the
  // moment it comes into use (after a selection that changed it, a lock, or
  // this call for the one in use now), so that its first tunnel finds one.
  // 0 (the default): spares are opened only by the tunnels that want them.
  void KeepSparesReady(int n);
  // The last selection's statuses (null before the first) and its choice
  // (not the locked name).
  void GetCachedStatus(Statuses* statuses, std::string* active);

 private:
  // Chooses from `statuses`; called with mt_ held.
  std::string findBestGateway(const StatusesMap& statuses, std::chrono::nanoseconds threshold);
  std::shared_ptr<gwclientconn::GatewayConn> getActiveGateway(std::string* name = nullptr);
  // The name tunnels use now; called with mt_ held.
  const std::string& inUseLocked() const { return locked_.empty() ? active_ : locked_; }
  // When the gateway in use is another than `before` now: closes the spares
  // of `before` and primes those of the new one.
  void sparesFollowInUse(const std::string& before);
  void loop(StateChangeCb cb, std::chrono::nanoseconds period);

  const std::shared_ptr<llog::Logger> Log;
  const GatewayConns GatewayClientConns;
  const std::chrono::nanoseconds ReselectInterval;
  const std::chrono::nanoseconds PingTimeout;
  const std::chrono::nanoseconds PingThreshold;

  // The running loop plus every selection in progress; Stop waits for it.
  base::WaitGroup inflight_;

  std::mutex mt_;               // guards everything below
  std::condition_variable cv_;  // wakes the loop for a stop
  Statuses lastPingStatuses_;
  std::string active_;
  std::string locked_;
  bool started_ = false;
  bool stopRequested_ = false;
  bool failover_ = false;
  std::atomic<int> spareTarget_{0};
  bool failoverPending_ = false;  // a pass was asked for; the loop has not begun it
  bool failoverRunning_ = false;  // the loop runs the pass that was asked for
  std::optional<std::chrono::steady_clock::time_point> lastFailover_;
  base::Thread loopThread_;
  std::mutex stopMu_;  // serialises Stop callers (the destructor included)
};

}  // namespace gw::gwclient::gwselect
