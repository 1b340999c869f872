#include "binding/radius_login_state.h"

#include <memory>
#include <utility>

#include "binding/callback_guard.h"
#include "binding/env_state.h"
#include "binding/gateway_client.h"
#include "binding/gateway_client_error.h"
#include "binding/promise_worker.h"

namespace gwbind {

// ---- RadiusLoginState ------------------------------------------------------------

template <Napi::Value (RadiusLoginState::*Getter)(const Napi::CallbackInfo&)>
napi_value RadiusLoginState::Access(napi_env env, napi_callback_info cbinfo) {
  // The getter is a template argument, so each accessor is a plain function of its own that fits
  // the raw property descriptor and needs no data pointer.
  return GuardedCall(env, [&]() -> napi_value {
    Napi::CallbackInfo info(env, cbinfo);
    // Script can take the accessor off the prototype and call it on any value, so the receiver is
    // checked before a native pointer is used.
    RadiusLoginState* self = FromValue(info.Env(), info.This());
    if (self == nullptr) throw Napi::TypeError::New(env, "Illegal invocation");
    return (self->*Getter)(info);
  });
}

// Has to run before CreateObj or FromValue in the same environment: both use the constructor
// stored here.
void RadiusLoginState::Initialize(Napi::Env env, Napi::Object exports) {
  // Read-only enumerable accessors that check `this` themselves.
  Napi::Function ctor = DefineClass(
      env, "RadiusLoginState",
      {
          napi_property_descriptor{"gatewayName", nullptr, nullptr,
                                   &Access<&RadiusLoginState::GatewayName>, nullptr, nullptr,
                                   napi_enumerable, nullptr},
          napi_property_descriptor{"login", nullptr, nullptr, &Access<&RadiusLoginState::Login>,
                                   nullptr, nullptr, napi_enumerable, nullptr},
      });
  // A strong reference: the constructor must outlive script's own references to the class.
  RequireEnvState(env).radiusLoginStateCtor = Napi::Persistent(ctor);
  exports.Set("RadiusLoginState", ctor);
}

RadiusLoginState::RadiusLoginState(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<RadiusLoginState>(info), env_(info.Env()) {
  // The external holds the address of the caller's RadiusStatePtr, a parameter of CreateObj. It is
  // valid just for this synchronous construction and must not be kept.
  auto* slot = info.Length() == 1 && info[0].IsExternal()
                   ? info[0].As<Napi::External<RadiusStatePtr>>().Data()
                   : nullptr;
  if (slot == nullptr || !*slot)
    throw Napi::TypeError::New(info.Env(), "can't be created manually");
  // Looked up before the move: if this throws, the record is still in the caller's pointer and is
  // released there.
  EnvState& state = RequireEnvState(info.Env());
  state_ = std::move(*slot);
  // Registered last, once nothing else can fail. The destructor does not run for an object whose
  // constructor threw, so an earlier entry could be left behind.
  state.liveRadiusStates.insert(this);
}

RadiusLoginState::~RadiusLoginState() {
  // Without an environment state there is no registry left to update, but the record is still
  // released.
  if (EnvState* state = GetEnvState(env_)) {
    state->liveRadiusStates.erase(this);
    // The entry has to go before the record is freed, or a later record at the same address would
    // find this dead object.
    if (state_) state->created_instances.erase(state_.get());
  }
  // state_ releases the record: nothing is sent to any gateway.
}

Napi::Object RadiusLoginState::CreateObj(Napi::Env env, RadiusLoginState_t* record,
                                         RadiusStatePtr owned) {
  EnvState& state = RequireEnvState(env);
  auto it = state.created_instances.find(record);
  // A challenge that follows an answer comes here: the record is already registered, so JavaScript
  // gets the same object back, now showing the updated record.
  if (it != state.created_instances.end()) {
    Napi::Object existing = it->second.Value();
    // The registry holds weak references, and the collector can take an object before its
    // destructor has erased the entry. The reference is then empty.
    if (existing.IsEmpty()) throw Napi::Error::New(env, "radius login state was collected");
    // The registered object already owns the record.
    (void)owned.release();
    return existing;
  }
  // The new object must own exactly the record it is registered under, because the destructor
  // erases the entry by that address.
  if (!owned || owned.get() != record)
    throw Napi::Error::New(env, "radius login state has no owner");
  // The constructor moves the record out of `owned`; if it never runs,
  // `owned` still releases it.
  Napi::Object obj =
      state.radiusLoginStateCtor.New({Napi::External<RadiusStatePtr>::New(env, &owned)});
  // Weak, so that the registry does not keep the object alive; a strong reference would keep the
  // destructor, and with it the release of the record, from running.
  state.created_instances.emplace(record, Napi::Weak(obj));
  return obj;
}

RadiusLoginState* RadiusLoginState::FromValue(Napi::Env env, Napi::Value value) {
  EnvState* state = GetEnvState(env);
  if (state == nullptr || !value.IsObject()) return nullptr;
  Napi::Object obj = value.As<Napi::Object>();
  // This alone would accept Object.create(RadiusLoginState.prototype), which has the right
  // prototype but no native part.
  if (!obj.InstanceOf(state->radiusLoginStateCtor.Value())) return nullptr;
  // instanceof only looks at the prototype chain: the object must also wrap
  // a live RadiusLoginState of this environment.
  void* native = nullptr;
  // The unwrapped address may belong to an object of another class, so it is looked up among the
  // live ones before the cast below and not dereferenced until then.
  if (napi_unwrap(env, obj, &native) != napi_ok || !state->liveRadiusStates.contains(native)) {
    return nullptr;
  }
  auto* self = static_cast<RadiusLoginState*>(native);
  // An object without a record is refused too, so callers may use the record of any non-null
  // result without a further check.
  return self->state_ ? self : nullptr;
}

// Called on the JavaScript thread before the job is submitted, while no worker can be writing the
// record.
void RadiusLoginState::BeginAnswer() {
  busy_ = true;
  busyGatewayName_ = state_->gatewayName ? state_->gatewayName : "";
  // Cleared first, so that a record without a login reads as undefined and not as a value kept
  // from before.
  busyLogin_.reset();
  if (state_->login) busyLogin_ = state_->login;
}

// From here on the getters read the record again and show what the answer changed.
void RadiusLoginState::EndAnswer() {
  busy_ = false;
  busyGatewayName_.clear();
  busyLogin_.reset();
}

Napi::Value RadiusLoginState::GatewayName(const Napi::CallbackInfo& info) {
  // This branch must not touch `state_`: the worker may be replacing the very string it would
  // read.
  if (busy_) return Napi::String::New(info.Env(), busyGatewayName_);
  const char* name = state_->gatewayName;
  return Napi::String::New(info.Env(), name ? name : "");
}

Napi::Value RadiusLoginState::Login(const Napi::CallbackInfo& info) {
  if (busy_) {
    if (!busyLogin_) return info.Env().Undefined();
    return Napi::String::New(info.Env(), *busyLogin_);
  }
  // A missing login is undefined, whereas a missing gateway name is an empty string; the busy
  // branches keep the same difference.
  if (state_->login == nullptr) return info.Env().Undefined();
  return Napi::String::New(info.Env(), state_->login);
}

// ---- conversions ----------------------------------------------------------------------

namespace {

void rejectWith(Napi::Env env, Napi::Promise::Deferred& deferred, int code,
                const std::string& message) {
  deferred.Reject(GatewayClientError::FromCodeMessage(env, code, message));
}

// Settles the Promise of a login step from its result record. With
// `releaseState` the state record is owned here (login flow); without, it
// belongs to its RadiusLoginState object (challenge flow).
void RadiusLoginResultToJS(Napi::Env env, Napi::Promise::Deferred deferred, RadiusResultPtr result,
                           RadiusLoginState_t* state, bool releaseState) {
  // In the login flow each return below frees the record through `owned`, unless case 3 has moved
  // it into a JavaScript object. In the challenge flow `owned` is empty and frees nothing.
  RadiusStatePtr owned(releaseState ? state : nullptr);
  if (!result) {
    rejectWith(env, deferred, GWCLIENT_RADIUS_UNEXPECTED_RESULT,
               "radius result expect to be non NULL (unreacheble)");
    return;
  }
  Napi::Object o = Napi::Object::New(env);
  o.Set("resultType", Napi::Number::New(env, result->resultType));
  switch (result->resultType) {
    case 0:
    case 2:
      // An absent message leaves the property out altogether instead of setting it to null.
      if (result->message) o.Set("message", Napi::String::New(env, result->message));
      break;
    case 1:
      if (result->token) o.Set("token", Napi::String::New(env, result->token));
      break;
    case 3:
      // The same record field as above, under another property name for this result type.
      if (result->message) o.Set("radiusReplyMessage", Napi::String::New(env, result->message));
      if (state == nullptr) {
        rejectWith(env, deferred, GWCLIENT_RADIUS_UNEXPECTED_RESULT,
                   "radius status expect to be non NULL in chalenge(unreacheble)");
        return;
      }
      // In the login flow this makes a new object that takes the record; in the challenge flow
      // `owned` is empty and the registered object comes back.
      o.Set("radiusLoginCtx", RadiusLoginState::CreateObj(env, state, std::move(owned)));
      break;
    default:
      rejectWith(env, deferred, GWCLIENT_RADIUS_UNEXPECTED_RESULT,
                 "unhandled radius login result " + std::to_string(result->resultType));
      return;
  }
  // The strings were copied into `o`, so the record can be freed before the Promise is resolved.
  result.reset();
  deferred.Resolve(o);
}

// Keeps the state object of a pending answer alive and marks it busy; the
// guard (declared last, destroyed first) ends the busy mark.
struct EndAnswer {
  // The unique_ptr serves as a scope guard: its deleter ends the busy mark and does not delete the
  // object, which belongs to its JavaScript wrapper.
  void operator()(RadiusLoginState* s) const { s->EndAnswer(); }
};
struct AnswerHold {
  Napi::ObjectReference stateRef;
  // EndAnswer writes to the object, so the reference above must still be keeping it from
  // collection when this guard is destroyed.
  std::unique_ptr<RadiusLoginState, EndAnswer> busyGuard;
};

}  // namespace

void SettleRadiusLogin(Napi::Env env, Napi::Promise::Deferred deferred, RadiusLoginTuple&& result) {
  auto& [loginResult, state, err] = result;
  if (err) {
    loginResult.reset();
    state.reset();
    deferred.Reject(GWClientErrToJS(env, err.release(), true));
    return;
  }
  RadiusLoginState_t* raw = state.release();
  RadiusLoginResultToJS(env, deferred, std::move(loginResult), raw, true);
}

void SettleRadiusLoginChallenge(Napi::Env env, Napi::Promise::Deferred deferred,
                                RadiusChallengeTuple&& result) {
  auto& [loginResult, state, err] = result;
  if (err) {
    // The state object keeps its record for another answer.
    loginResult.reset();
    rejectWith(env, deferred, err->code, err->msg);
    return;
  }
  RadiusLoginResultToJS(env, deferred, std::move(loginResult), state, false);
}

// ---- methods ----------------------------------------------------------------------------

namespace {

// The optional options object after a login's positional arguments; it
// holds `signal`. An empty watch when there is none.
std::optional<std::shared_ptr<AbortWatch>> readLoginOptions(Napi::Env env, Napi::Value options) {
  // There are three outcomes: an empty optional makes the caller return undefined at once, a null
  // pointer inside means no signal was given, and anything else is the watch to use.
  if (options.IsEmpty() || options.IsUndefined()) return std::shared_ptr<AbortWatch>();
  return AbortWatch::Read(env, options);
}

}  // namespace

Napi::Value GatewayClient::LoginRadius(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() == 0)
    throw Napi::TypeError::New(env, "loginRadius: login and password expected");
  if (!info[0].IsString())
    throw Napi::TypeError::New(env, "loginRadius: login expect to be string");
  std::string login = info[0].As<Napi::String>().Utf8Value();
  std::string password;
  if (info.Length() >= 2) {
    Napi::Value p = info[1];
    if (p.IsString()) {
      password = p.As<Napi::String>().Utf8Value();
    } else if (!p.IsNull() && !p.IsUndefined()) {
      throw Napi::TypeError::New(env, "loginRadius: password expect to be string");
    }
  }
  if (info.Length() >= 3 && !info[2].IsUndefined() && !info[2].IsObject()) {
    throw Napi::TypeError::New(env, "loginRadius: options expect to be object");
  }
  auto watch = readLoginOptions(env, info.Length() >= 3 ? info[2] : Napi::Value());
  if (!watch) return env.Undefined();
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);

  auto work = [handle = life_->handle(), login = std::move(login),
               password = std::move(password)]() mutable -> RadiusLoginTuple {
    RadiusLoginState_t* state = nullptr;
    GWClientErr_t* err = nullptr;
    RadiusResultPtr result(GWClient_LoginRadius(
        handle, GWClient_LoginRadiusOpts_t{login.data(), password.data(), &state}, &err));
    return RadiusLoginTuple(std::move(result), RadiusStatePtr(state), ErrPtr(err));
  };
  return submit(ClientLife::Group::kGateways,
                PromiseWorker<RadiusLoginTuple>::Create(env, std::move(work), &SettleRadiusLogin,
                                                        std::make_shared<CallCancel>(),
                                                        info.This().As<Napi::Object>()),
                *watch);
}

Napi::Value GatewayClient::LoginRadiusChallenge(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A third argument is the options object (or undefined).
  bool options = info.Length() == 3 && (info[2].IsUndefined() || info[2].IsObject());
  if (info.Length() != 2 && !options) {
    throw Napi::TypeError::New(env, "loginRadiusChallenge: expected state and challenge");
  }
  RadiusLoginState* state = RadiusLoginState::FromValue(env, info[0]);
  if (state == nullptr) throw Napi::TypeError::New(env, "loginRadiusChallenge: state expected");
  if (!info[1].IsString()) {
    throw Napi::TypeError::New(env, "loginRadiusChallenge: challenge expect to be string");
  }
  // Two answers must never update one record at once.
  if (state->busy()) {
    throw Napi::TypeError::New(env, "loginRadiusChallenge: state is busy with another challenge");
  }
  auto watch = readLoginOptions(env, options ? info[2] : Napi::Value());
  if (!watch) return env.Undefined();
  if (*watch && (*watch)->Aborted()) return (*watch)->RejectedPromise(env);
  std::string challenge = info[1].As<Napi::String>().Utf8Value();
  RadiusLoginState_t* record = state->GetState();

  state->BeginAnswer();
  AnswerHold hold{Napi::Persistent(info[0].As<Napi::Object>()),
                  std::unique_ptr<RadiusLoginState, EndAnswer>(state)};
  // `record` stays valid while the job runs: `hold` keeps its object alive
  // until the job is destroyed, after completion.
  auto work = [handle = life_->handle(), record,
               challenge = std::move(challenge)]() mutable -> RadiusChallengeTuple {
    GWClientErr_t* err = nullptr;
    RadiusResultPtr result(GWClient_LoginRadiusChallenge(handle, record, challenge.data(), &err));
    return RadiusChallengeTuple(std::move(result), record, ErrPtr(err));
  };
  auto done = [hold = std::move(hold)](Napi::Env e, Napi::Promise::Deferred deferred,
                                       RadiusChallengeTuple&& result) mutable {
    hold.busyGuard.reset();  // the worker is done with the record
    SettleRadiusLoginChallenge(e, deferred, std::move(result));
  };
  auto worker = PromiseWorker<RadiusChallengeTuple>::Create(env, std::move(work), std::move(done),
                                                            std::make_shared<CallCancel>(),
                                                            info.This().As<Napi::Object>());
  // Taken out before it began: the state is free for another answer.
  worker->OnAbandon([state] { state->EndAnswer(); });
  return submit(ClientLife::Group::kGateways, std::move(worker), *watch);
}

}  // namespace gwbind
