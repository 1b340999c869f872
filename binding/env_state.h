// JavaScript state the module keeps for one Node.js environment.
//
// The module may be loaded by several environments at once (the main thread
// and worker threads), and a constructor reference or a wrapped object of one
// environment must never be used by another. Node-API 4 has no instance
// data, so the states live in a process-wide map keyed by napi_env; an
// environment's entry is made when the module is registered in it and erased
// by an environment cleanup hook, before that environment's wrapped objects
// are finalized.
#pragma once

#include <napi.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binding/end_watch.h"
#include "cmd/libgwclient/libgwclient.h"

namespace gwbind {

class ClientLife;

struct EnvState {
  // Constructors of the classes that native code instantiates.
  Napi::FunctionReference gatewayClientErrorCtor;
  Napi::FunctionReference radiusLoginStateCtor;

  // Record -> the RadiusLoginState object wrapping it. The references are
  // weak; an entry is erased when its object is finalized.
  std::unordered_map<const RadiusLoginState_t*, Napi::ObjectReference> created_instances;

  // Native objects alive in this environment, by class. A method called on a
  // foreign `this` (another class's wrapped object, or one made with the
  // prototype only) is refused before any cast.
  std::unordered_set<const void*> liveClients;
  std::unordered_set<const void*> liveRadiusStates;

  // How calls listen on an AbortSignal, when index.js gave one
  // (setAbortListener): (signal, listener) -> a function that stops
  // listening. One listener per signal, however many calls share it, keeps
  // Node's MaxListenersExceededWarning away. Empty: addEventListener.
  Napi::FunctionReference abortListener;

  // The clients of this environment. The cleanup hook tears each down: it
  // cuts short their calls, stops what their engine clients run and lets go
  // of their thread-safe functions, so that nothing outlives the environment.
  std::vector<std::weak_ptr<ClientLife>> clients;

  // Set once the environment was found unable to run JavaScript any more
  // (see EndCalls): completions from then on settle nothing.
  bool ending = false;

  // Made with the first call handed to the pool; see PoolCallStarted.
  std::unique_ptr<EndWatch> endWatch;
};

// Creates the state of `env`, replacing an earlier one of the same
// environment, and registers its cleanup hook once. JavaScript thread of env.
EnvState& InitEnvState(Napi::Env env);

// The state of `env`, or nullptr once the environment is being torn down
// (finalizers run after the cleanup hook). JavaScript thread of env only: the
// pointer stays valid until that thread runs the cleanup hook.
EnvState* GetEnvState(napi_env env);

// Whether `env` can still run JavaScript. False once a Worker was
// terminated, or once the environment's teardown has begun.
bool CanRunJs(napi_env env);

// The environment ended before its cleanup hook: Node first runs the
// completions of pool work queued by then, and waits for all of it, so the
// first completion that finds CanRunJs false calls this. It tears every
// client of `env` down at once, as the cleanup hook would: calls not begun
// are dropped, work not started is taken back from the pool, running calls
// are cut short through their cancel tokens. Sets `ending`; idempotent.
// JavaScript thread of env.
void EndCalls(napi_env env);

// A call was handed to the worker pool / has completed there (or was taken
// back): while any runs, the environment's EndWatch looks out for its end.
// JavaScript thread of env; nothing once the state is gone.
void PoolCallStarted(napi_env env);
void PoolCallEnded(napi_env env);

// GetEnvState, throwing a Napi::Error when the state is gone.
EnvState& RequireEnvState(Napi::Env env);

}  // namespace gwbind
