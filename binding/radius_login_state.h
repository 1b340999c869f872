// RadiusLoginState, the JavaScript object that carries a RADIUS login state
// record from a challenge to its answer, and the completions of loginRadius
// and loginRadiusChallenge. JavaScript thread only, except where noted.
#pragma once

#include <napi.h>

#include <optional>
#include <string>
#include <tuple>

#include "binding/c_records.h"

namespace gwbind {

class RadiusLoginState : public Napi::ObjectWrap<RadiusLoginState> {
 public:
  // Defines the class, keeps this environment's constructor and sets
  // exports.RadiusLoginState.
  static void Initialize(Napi::Env env, Napi::Object exports);

  // The object wrapping `record`: the registered one when there is one
  // (then `owned` must be empty), else a new object that takes `owned`
  // (which must hold `record`).
  static Napi::Object CreateObj(Napi::Env env, RadiusLoginState_t* record, RadiusStatePtr owned);

  // The native object behind `value` when it is a RadiusLoginState made by
  // this module in this environment; nullptr for anything else.
  static RadiusLoginState* FromValue(Napi::Env env, Napi::Value value);

  // Only native code can pass the one external argument; every call from
  // JavaScript throws "can't be created manually".
  explicit RadiusLoginState(const Napi::CallbackInfo& info);
  // Unregisters the object and releases its record.
  ~RadiusLoginState() override;

  RadiusLoginState(const RadiusLoginState&) = delete;
  RadiusLoginState& operator=(const RadiusLoginState&) = delete;

  // The record; owned by this object, updated in place by answers.
  RadiusLoginState_t* GetState() const { return state_.get(); }

  // An answer is running on a worker and may be writing the record.
  bool busy() const { return busy_; }
  // Marks the record busy; until EndAnswer the getters serve the values read
  // here, so that they never read fields the worker is replacing.
  void BeginAnswer();
  void EndAnswer();

 private:
  template <Napi::Value (RadiusLoginState::*Getter)(const Napi::CallbackInfo&)>
  static napi_value Access(napi_env env, napi_callback_info cbinfo);

  Napi::Value GatewayName(const Napi::CallbackInfo& info);
  Napi::Value Login(const Napi::CallbackInfo& info);

  napi_env env_;
  RadiusStatePtr state_;
  bool busy_ = false;
  std::string busyGatewayName_;
  std::optional<std::string> busyLogin_;
};

using RadiusLoginTuple = std::tuple<RadiusResultPtr, RadiusStatePtr, ErrPtr>;
// The state of a challenge answer stays owned by its RadiusLoginState object.
using RadiusChallengeTuple = std::tuple<RadiusResultPtr, RadiusLoginState_t*, ErrPtr>;

void SettleRadiusLogin(Napi::Env env, Napi::Promise::Deferred deferred, RadiusLoginTuple&& result);
void SettleRadiusLoginChallenge(Napi::Env env, Napi::Promise::Deferred deferred,
                                RadiusChallengeTuple&& result);

}  // namespace gwbind
