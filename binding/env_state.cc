#include "binding/env_state.h"

#include <mutex>

#include "binding/c_records.h"
#include "binding/gateway_list.h"

namespace gwbind {
namespace {

struct EnvStates {
  std::mutex statesLock;  // guards states
  std::unordered_map<napi_env, std::unique_ptr<EnvState>> states;
};

// Never destroyed: process exit must not run destructors that call into
// Node-API of environments that no longer exist.
EnvStates& envStates() {
  static EnvStates* s = new EnvStates();
  return *s;
}

// Disconnects the client's gateways, stops its proxy and closes its relays;
// returns once all of that has ended (closing connections wakes them).
void stopClient(int handle) {
  GWClientErr_t* err = nullptr;
  GWClient_Shutdown(handle, &err);
  ErrPtr dropped(err);
}

void cleanupEnvState(void* arg) {
  auto env = static_cast<napi_env>(arg);
  std::unique_ptr<EnvState> state;
  {
    EnvStates& s = envStates();
    std::lock_guard<std::mutex> lock(s.statesLock);
    auto it = s.states.find(env);
    if (it == s.states.end()) return;
    state = std::move(it->second);
    s.states.erase(it);
  }
  // Node's own hook for a thread-safe function may already have closed it;
  // the channel copes with that, and nothing queues on it afterwards.
  std::vector<std::shared_ptr<ReselectChannel>> channels;
  for (auto& weak : state->channels) {
    if (auto channel = weak.lock()) {
      channel->CloseForTeardown();
      channels.push_back(std::move(channel));
    }
  }
  // Then what this environment's clients run in the engine stops: their
  // selector loops, pings, logins and tunnel set-ups, and their proxies (the
  // ports are free again). Jobs still queued for them find the environment
  // gone and undo what they start; their completions are dropped.
  for (int handle : state->clientHandles) stopClient(handle);
  // The engine no longer calls back on any of them.
  for (const auto& channel : channels) channel->DropEngineHold();
  // The references are deleted here, while the environment still exists.
}

}  // namespace

EnvState& InitEnvState(Napi::Env env) {
  EnvStates& s = envStates();
  bool first = false;
  EnvState* result = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.statesLock);
    auto& slot = s.states[env];
    first = !slot;
    auto fresh = std::make_unique<EnvState>();
    // A second registration in the same environment keeps the channels of
    // clients made by the first one, so that teardown still closes them.
    if (slot) {
      fresh->channels = std::move(slot->channels);
      fresh->clientHandles = std::move(slot->clientHandles);
    }
    slot = std::move(fresh);
    result = slot.get();
  }
  if (first) {
    napi_status status =
        napi_add_env_cleanup_hook(env, cleanupEnvState, static_cast<napi_env>(env));
    NAPI_THROW_IF_FAILED(env, status, *result);
  }
  return *result;
}

EnvState* GetEnvState(napi_env env) {
  EnvStates& s = envStates();
  std::lock_guard<std::mutex> lock(s.statesLock);
  auto it = s.states.find(env);
  return it == s.states.end() ? nullptr : it->second.get();
}

EnvState& RequireEnvState(Napi::Env env) {
  EnvState* state = GetEnvState(env);
  if (!state)
    throw Napi::Error::New(env, "gateway client module is not initialised in this environment");
  return *state;
}

}  // namespace gwbind
