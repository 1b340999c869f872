#include "binding/client_life.h"

#include <algorithm>
#include <utility>

#include "binding/c_records.h"

namespace gwbind {

std::shared_ptr<ClientLife> ClientLife::Make(Napi::Env env, Napi::Object self, int handle) {
  auto life = std::make_shared<ClientLife>(env, handle);
  life->weakSelf_ = Napi::Weak(self);
  std::weak_ptr<ClientLife> weak = life;
  auto onChange = [weak] {
    if (auto l = weak.lock()) l->updateSelfRef();
  };
  life->proxyCalls_ = std::make_shared<CallQueue>(true, onChange);
  life->gatewayCalls_ = std::make_shared<CallQueue>(true, onChange);
  life->freeCalls_ = std::make_shared<CallQueue>(false, onChange);
  return life;
}

ClientLife::ClientLife(Napi::Env env, int handle) : env_(env), handle_(handle) {}

CallQueue& ClientLife::Calls(Group group) {
  switch (group) {
    case Group::kProxy:
      return *proxyCalls_;
    case Group::kGateways:
      return *gatewayCalls_;
    case Group::kFree:
      break;
  }
  return *freeCalls_;
}

ConnectPlan ClientLife::Plan() const {
  if (auto queued = gatewayCalls_->LastPlan()) return *queued;
  return ConnectPlan{connection_ != nullptr, connectedNames_};
}

void ClientLife::Connecting(const std::shared_ptr<ReselectChannel>& channel) {
  channels_.push_back(channel);
  updateSelfRef();
}

void ClientLife::Connected(const std::shared_ptr<ReselectChannel>& channel,
                           std::vector<std::string> names) {
  connection_ = channel;
  connectedNames_ = std::move(names);
  updateSelfRef();
}

void ClientLife::Disconnected(const std::shared_ptr<ReselectChannel>& channel) {
  std::shared_ptr<ReselectChannel> gone = channel ? channel : connection_;
  if (!channel) {
    connection_.reset();
    connectedNames_.clear();
  }
  if (gone) {
    // Events already queued are still delivered; the engine calls back no
    // more, so the channel itself can go.
    gone->Release();
    std::erase(channels_, gone);
  }
  updateSelfRef();
}

void ClientLife::ProxyStarted() {
  if (!proxyHold_) proxyHold_ = std::make_unique<ProxyHold>(env_);
  updateSelfRef();
}

void ClientLife::ProxyStopped() {
  proxyHold_.reset();
  updateSelfRef();
}

void ClientLife::Closing() { closed_ = true; }

void ClientLife::Closed() { updateSelfRef(); }

void ClientLife::EnvironmentTornDown() {
  // Once when a completion finds the environment ended, again from the
  // cleanup hook.
  if (tornDown_) return;
  tornDown_ = true;
  // What runs is cut short (the engine undoes what it had begun for it);
  // what waits never begins.
  proxyCalls_->TearDown();
  gatewayCalls_->TearDown();
  freeCalls_->TearDown();
  // No event is queued for JavaScript any more. Node's own clean-up of a
  // thread-safe function may already have closed it; Release copes.
  for (const auto& channel : channels_) channel->Release();
  // Then what the client runs in the engine stops: its selector loop, pings,
  // logins and tunnel set-ups, its proxy (the ports are free again) and its
  // relays. Returns once all of that has ended.
  GWClientErr_t* err = nullptr;
  GWClient_Shutdown(handle_, &err);
  ErrPtr dropped(err);
  // The engine no longer calls back on any channel.
  channels_.clear();
  connection_.reset();
  proxyHold_.reset();
  // The references are deleted here, while the environment still exists.
  strongSelf_.Reset();
  weakSelf_.Reset();
}

void ClientLife::updateSelfRef() {
  if (tornDown_) return;
  bool underway = !proxyCalls_->Empty() || !gatewayCalls_->Empty() || !freeCalls_->Empty() ||
                  connection_ != nullptr || !channels_.empty() || proxyHold_ != nullptr;
  if (underway && strongSelf_.IsEmpty() && !weakSelf_.IsEmpty()) {
    Napi::Object self = weakSelf_.Value();
    if (!self.IsEmpty()) strongSelf_ = Napi::Persistent(self);
  } else if (!underway && !strongSelf_.IsEmpty()) {
    strongSelf_.Reset();
  }
}

}  // namespace gwbind
