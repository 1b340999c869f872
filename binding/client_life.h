// ClientLife: the lifetime of one GatewayClient's engine client, in one
// place.
//
// It owns the engine handle, the reselect channels and the engine's hold on
// them, the hold that keeps the event loop open while the proxy runs, the
// strong reference that keeps the JavaScript object alive while anything of
// it is under way, the client's call queues and the torn-down flag. The
// method files call its named transitions; the environment's cleanup keeps
// only a list of these objects.
//
// JavaScript thread of the client's environment only, except where a member
// says otherwise.
#pragma once

#include <napi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/call_queue.h"
#include "binding/proxy_hold.h"
#include "binding/reselect_channel.h"

namespace gwbind {

class ClientLife : public std::enable_shared_from_this<ClientLife> {
 public:
  // The groups of calls that run in the order made: the proxy's start and
  // stop; connect, disconnect, lock, token and the logins. Calls that change
  // no state (gateway tests) run side by side.
  enum class Group { kProxy, kGateways, kFree };

  // `self` is the JavaScript object; it is held strongly only while
  // something of the client is under way.
  static std::shared_ptr<ClientLife> Make(Napi::Env env, Napi::Object self, int handle);
  ClientLife(Napi::Env env, int handle);
  ClientLife(const ClientLife&) = delete;
  ClientLife& operator=(const ClientLife&) = delete;

  // The handle calls go to: 0 (which the engine refuses as a gone client)
  // once close() was called.
  int handle() const { return closed_ ? 0 : handle_; }
  // The handle of the engine client, also after close().
  int engineHandle() const { return handle_; }

  CallQueue& Calls(Group group);

  // What the gateway calls queued so far leave behind: connected (to which
  // gateways) or not.
  ConnectPlan Plan() const;
  bool GatewayCallsWaiting() const { return !gatewayCalls_->Empty(); }

  // ---- transitions ----
  // connectGateways passed its checks and opened `channel` for its events.
  void Connecting(const std::shared_ptr<ReselectChannel>& channel);
  // The engine connected with `channel` as its callback's userData.
  void Connected(const std::shared_ptr<ReselectChannel>& channel, std::vector<std::string> names);
  // The connect of `channel` failed, or a disconnect returned (channel null:
  // the current connection's): the engine no longer calls back on it.
  void Disconnected(const std::shared_ptr<ReselectChannel>& channel = nullptr);
  void ProxyStarted();
  void ProxyStopped();
  // close() was called: calls from now on find the client gone.
  void Closing();
  // close() has ended: the engine client is released.
  void Closed();
  // The environment's cleanup: cuts short every call, stops what the engine
  // runs for this client and lets go of its channels. Returns once the
  // engine no longer calls back. Only the first call does anything.
  void EnvironmentTornDown();
  bool TornDown() const { return tornDown_; }

 private:
  void updateSelfRef();

  Napi::Env env_;
  const int handle_;
  bool closed_ = false;
  bool tornDown_ = false;
  Napi::ObjectReference weakSelf_;
  Napi::ObjectReference strongSelf_;  // set while something is under way

  std::shared_ptr<CallQueue> proxyCalls_;
  std::shared_ptr<CallQueue> gatewayCalls_;
  std::shared_ptr<CallQueue> freeCalls_;

  // The channels the engine may call back on: those of connects under way
  // and the connection's. Each lives until the engine let go of it.
  std::vector<std::shared_ptr<ReselectChannel>> channels_;
  std::shared_ptr<ReselectChannel> connection_;
  std::vector<std::string> connectedNames_;
  std::unique_ptr<ProxyHold> proxyHold_;
};

}  // namespace gwbind
