/*
 * Binds one JavaScript object and copies named properties into C++ variables, with a check of each
 * type. Every reader returns the parser itself, so reads chain, and the failed_ flag makes the
 * rest of a chain harmless after the first error. With no object bound and no failure, optional
 * reads give their defaults and required ones report a missing field.
 */
#include "binding/obj_parser.h"

namespace gwbind {

ObjParser::ObjParser(const Napi::CallbackInfo& info, uint32_t pos) : env_(info.Env()) {
  // With one argument, position 1 is bound as undefined and reports "expected object", while
  // position 2 returns here with no object and no error.
  if (pos > info.Length()) return;
  bind(info[pos]);  // info[Length()] is undefined
}

ObjParser::ObjParser(Napi::Array array, uint32_t index) : env_(array.Env()) {
  uint32_t length = array.Length();
  if (index > length) return;
  bind(index == length ? Napi::Env(env_).Undefined() : array.Get(index));
}

void ObjParser::bind(Napi::Value v) {
  napi_valuetype type = v.Type();
  if (type == napi_object || type == napi_function) {
    object_ = v.As<Napi::Object>();
  } else {
    napiThrowOnce("expected object");
  }
}

void ObjParser::napiThrowOnce(const std::string& message) {
  if (failed_) return;
  failed_ = true;
  Napi::TypeError::New(env_, message).ThrowAsJavaScriptException();
}

// False covers both an absent field and a wrong type; failed_ tells them apart.
bool ObjParser::getValue(const char* name, std::string& target) {
  Napi::Value v = object_->Get(name);
  if (v.IsUndefined()) return false;
  if (v.IsString()) {
    target = v.As<Napi::String>().Utf8Value();
    return true;
  }
  napiThrowOnce(std::string("value '") + name + "' expect to be a string");
  return false;
}

// Numbers are not checked for range: 3.9 is stored as 3, and 2147483648 as -2147483648.
ObjParser& ObjParser::value(const char* name, int32_t& target, int32_t def) {
  if (failed_) return *this;
  if (!object_) {
    target = def;
    return *this;
  }
  Napi::Value v = object_->Get(name);
  if (v.IsUndefined()) {
    target = def;
  } else if (v.IsNumber()) {
    // Node-API's int32 read: truncation toward zero, wrap modulo 2^32,
    // NaN and the infinities as 0.
    target = v.As<Napi::Number>().Int32Value();
  } else {
    napiThrowOnce(std::string("value '") + name + "' expect to be a number");
    target = def;
  }
  return *this;
}

ObjParser& ObjParser::value(const char* name, bool& target, bool def) {
  // Set before the failure test, so target gets its default even after an earlier error; the other
  // overloads leave theirs untouched then.
  target = def;
  if (failed_ || !object_) return *this;
  Napi::Value v = object_->Get(name);
  if (v.IsBoolean()) {
    target = v.As<Napi::Boolean>().Value();
  } else if (!v.IsUndefined()) {
    napiThrowOnce(std::string("value '") + name + "' expect to be a boolean");
  }
  return *this;
}

ObjParser& ObjParser::value(const char* name, std::string& target, const std::string& def) {
  if (failed_) return *this;
  // A present empty string counts as found and is kept, so def does not replace it.
  if (object_ && getValue(name, target)) return *this;
  target = def;
  return *this;
}

ObjParser& ObjParser::value(const char* name, std::string& target) {
  if (failed_) return *this;
  if (object_ && getValue(name, target)) return *this;
  // Swallowed by the once-rule when getValue has just reported a wrong type.
  napiThrowOnce(std::string("field '") + name + "' is requered");
  return *this;
}

ObjParser& ObjParser::value(const char* name, Napi::Array& target) {
  if (failed_) return *this;
  if (object_) {
    Napi::Value v = object_->Get(name);
    // Only undefined counts as missing; null gets the wrong-type message.
    if (!v.IsUndefined()) {
      if (v.IsArray()) {
        target = v.As<Napi::Array>();
        return *this;
      }
      napiThrowOnce(std::string("value '") + name + "' expect to be array");
    }
  }
  napiThrowOnce(std::string("field '") + name + "' is requered");
  return *this;
}

ObjParser& ObjParser::value(const char* name, Napi::Function& target) {
  if (failed_) return *this;
  if (object_) {
    Napi::Value v = object_->Get(name);
    if (!v.IsUndefined()) {
      if (v.IsFunction()) {
        target = v.As<Napi::Function>();
        return *this;
      }
      // Control goes on to the missing-field report below, which the once-rule swallows.
      napiThrowOnce(std::string("value '") + name + "' expect to be function");
    }
  }
  napiThrowOnce(std::string("field '") + name + "' is requered");
  return *this;
}

}  // namespace gwbind
