// Reads typed fields out of one JavaScript object (a call argument or an
// array element). The first problem becomes the one pending TypeError of the
// call and sets failed(); later reads are no-ops. Callers test failed() after
// their chain of reads and return at once when it is set.
//
// JavaScript thread only; a parser lives for one method call.
#pragma once

#include <napi.h>

#include <cstdint>
#include <optional>
#include <string>

namespace gwbind {

class ObjParser {
 public:
  // Binds argument `pos` of the call; a missing argument reads as undefined.
  ObjParser(const Napi::CallbackInfo& info, uint32_t pos);
  // Binds element `index` of the array; index == length reads as undefined.
  ObjParser(Napi::Array array, uint32_t index);

  // Optional number read as a signed 32-bit integer; absent gives def.
  ObjParser& value(const char* name, int32_t& target, int32_t def);
  // Optional boolean; absent gives def.
  ObjParser& value(const char* name, bool& target, bool def);
  // Optional string; absent (or wrongly typed, after the report) gives def.
  ObjParser& value(const char* name, std::string& target, const std::string& def);
  // Required string.
  ObjParser& value(const char* name, std::string& target);
  // Required array.
  ObjParser& value(const char* name, Napi::Array& target);
  // Required function.
  ObjParser& value(const char* name, Napi::Function& target);

  // True when a string was found and stored; reports a wrong type.
  bool getValue(const char* name, std::string& target);
  // Raises the parser's one TypeError; later calls do nothing.
  void napiThrowOnce(const std::string& message);

  bool failed() const { return failed_; }

 private:
  void bind(Napi::Value v);

  napi_env env_;
  bool failed_ = false;
  std::optional<Napi::Object> object_;
};

}  // namespace gwbind
