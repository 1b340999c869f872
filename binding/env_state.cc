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
    if (slot) {
      fresh->clients = std::move(slot->clients);
      fresh->endWatch = std::move(slot->endWatch);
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

bool CanRunJs(napi_env env) {
  // Any call that would run JavaScript is refused (napi_pending_exception)
  // once the environment cannot; reading a property is the cheapest. The
  // global's "undefined" is neither writable nor configurable, so no
  // getter of the application's can run or fail here.
  napi_value global = nullptr;
  napi_value value = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return false;
  if (napi_get_named_property(env, global, "undefined", &value) != napi_ok) {
    // A terminated Worker may leave the termination pending.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored;
      (void)napi_get_and_clear_last_exception(env, &ignored);
    }
    return false;
  }
  return true;
}

void EndCalls(napi_env env) {
  EnvState* state = GetEnvState(env);
  if (!state || state->ending) return;
  state->ending = true;
  // Walked on a copy, so that nothing a teardown does can change it.
  std::vector<std::weak_ptr<ClientLife>> clients = state->clients;
  for (auto& weak : clients) {
    if (auto life = weak.lock()) life->EnvironmentTornDown();
  }
}

void PoolCallStarted(napi_env env) {
  EnvState* state = GetEnvState(env);
  if (!state) return;
  if (!state->endWatch) {
    try {
      state->endWatch = std::make_unique<EndWatch>(Napi::Env(env));
    } catch (...) {
      // Without it only long calls wait for their own end at teardown.
      return;
    }
  }
  state->endWatch->CallStarted();
}

void PoolCallEnded(napi_env env) {
  EnvState* state = GetEnvState(env);
  if (state && state->endWatch) state->endWatch->CallEnded();
}

EnvState& RequireEnvState(Napi::Env env) {
  EnvState* state = GetEnvState(env);
  if (!state)
    throw Napi::Error::New(env, "gateway client module is not initialised in this environment");
  return *state;
}

}  // namespace gwbind
