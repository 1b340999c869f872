#include "binding/env_state.h"

#include <mutex>

#include "binding/client_life.h"
#include "internal/base/no_destroy.h"

namespace gwbind {
namespace {

struct EnvStates {
  std::mutex statesLock;  // guards states
  std::unordered_map<napi_env, std::unique_ptr<EnvState>> states;
};

// Never destroyed: process exit must not run destructors that call into
// Node-API of environments that no longer exist.
EnvStates& envStates() {
  static gw::base::NoDestroy<EnvStates> s;
  return *s;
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
  for (auto& weak : state->clients) {
    if (auto life = weak.lock()) life->EnvironmentTornDown();
  }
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
    // A second registration in the same environment keeps the clients made
    // by the first one, so that teardown still stops them.
    if (slot) fresh->clients = std::move(slot->clients);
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
