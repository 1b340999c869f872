// GatewayClientError, the JavaScript form of an engine error record, and the
// three ways methods hand an error record to JavaScript.
//
// The class is deliberately not derived from Error: it carries only the
// record's code and message. JavaScript thread only.
#pragma once

#include <napi.h>

#include <string>

#include "binding/c_records.h"

namespace gwbind {

class GatewayClientError : public Napi::ObjectWrap<GatewayClientError> {
 public:
  // Defines the class, keeps this environment's constructor and sets
  // exports.GatewayClientError.
  static void Initialize(Napi::Env env, Napi::Object exports);
  // A new instance with (code, message) made through the stored constructor.
  static Napi::Value FromCodeMessage(Napi::Env env, int code, const std::string& message);

  // new GatewayClientError(code, message): both stored unchanged.
  explicit GatewayClientError(const Napi::CallbackInfo& info);
};

// undefined for NULL; otherwise a GatewayClientError with the record's code
// and message. With `release` the record is released (after the copy).
Napi::Value GWClientErrToJS(Napi::Env env, GWClientErr_t* err, bool release);

// Makes the converted record the pending JavaScript exception; no native
// exception leaves. Callers return right after it.
void ThrowGWClientErrToJS(Napi::Env env, GWClientErr_t* err, bool release);

// Completion of the Promise methods whose only result is an error record:
// resolves with undefined, or rejects with the converted record.
void DefaultPWGWClientErrToJS(Napi::Env env, Napi::Promise::Deferred deferred, ErrPtr err);

}  // namespace gwbind
