// The codes and texts callers see come from codes.def: every code raised
// through the C interface carries the number and the text of its line there,
// and the engine's texts are the definition's.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/gwclient/errors.h"

namespace {

// One line of the definition, read straight from the file (not through the
// helpers under test).
struct DefCode {
  std::string name;
  int cCode;
  int engineCode;  // 0 for the C interface's own codes
  std::string text;
};

#define GW_ENGINE_CODE_OFFSET(n) constexpr int kOffset = n;
#include "internal/gwclient/codes.def"
#define GW_ENGINE_TEXT_FALLBACK(prefix) constexpr const char* kFallback = prefix;
#include "internal/gwclient/codes.def"

// The codes callers can meet (the reserved one is left out).
std::vector<DefCode> Raised() {
  return {
#define GW_C_CODE(code, name, text, meaning) {#name, code, 0, text},
#define GW_ENGINE_CODE(code, id, name, text, meaning) {#name, code + kOffset, code, text},
#include "internal/gwclient/codes.def"
  };
}

// What the definition says a record's message reads: the code's text, or
// for an engine code without one the fallback; then ": " and the reason.
std::string Expected(const DefCode& d, const std::string& reason) {
  std::string head = d.text;
  if (head.empty() && d.engineCode != 0) head = kFallback + std::to_string(d.engineCode);
  if (head.empty()) return reason;
  return reason.empty() ? head : head + ": " + reason;
}

TEST(Codes, EngineTextsAreTheDefinitions) {
  using gw::gwclient::String;
#define GW_ENGINE_CODE(code, id, name, text, meaning)                                     \
  EXPECT_EQ(String(gw::gwclient::id), std::string(text).empty()                           \
                                          ? std::string(kFallback) + std::to_string(code) \
                                          : std::string(text))                            \
      << #name;                                                                           \
  EXPECT_EQ(gw::ErrText(gw::gwclient::makeErr(gw::gwclient::id, gw::NewErr("why"))),      \
            String(gw::gwclient::id) + ": why");
#define GW_ENGINE_CODE_RESERVED GW_ENGINE_CODE
#include "internal/gwclient/codes.def"
  EXPECT_EQ(String(42), std::string(kFallback) + "42");
}

char* C(const char* s) { return const_cast<char*>(s); }

// One way to make the C interface raise a code, and the reason its message
// carries after the code's text (nullopt: any reason, e.g. the system's).
struct Trigger {
  std::function<GWClientErr_t*()> raise;
  std::optional<std::string> reason;
};

TEST(Codes, EveryRaisedCodeReachesCallersWithItsNumberAndText) {
  int fresh = GWClient_New(GWClient_NewOpts_t{10, 10}, 4);
  int connected = GWClient_New(GWClient_NewOpts_t{10, 10}, 4);
  int proxy = GWClient_New(GWClient_NewOpts_t{10, 10}, 4);
  GWClientErr_t* err = nullptr;
  GWClient_ConnectOpts_t none{C(""), 0, nullptr, 0, 0, 0, nullptr, nullptr};
  ASSERT_EQ(GWClient_ConnectGateways(connected, none, &err), 0);
  ASSERT_EQ(GWClient_StartProxy(proxy, C("127.0.0.1"), C("0"), &err), 0);
  GWClientStatus_t* st = GWClient_GetStatus(proxy, &err);
  std::string port = GWClientStatus_ProxyAddress(st);
  port = port.substr(port.rfind(':') + 1);
  GWClientStatus_Free(st);

  GWClient_GWConnOpts_t dup[] = {{C("a"), C("127.0.0.1:1")}, {C("a"), C("127.0.0.1:2")}};
  RadiusLoginState_t* state = nullptr;
  std::map<std::string, Trigger> triggers = {
      {"INVALID_HANDLE", {[&] { return GWClient_StopProxy(0, &err), err; }, ""}},
      {"FAILED",
       {[&] { return GWClient_LockGateway(connected, C("x"), &err), err; },
        "gateway-selector: invalid gateway name x"}},
      {"BAD_ARGS",
       {[&] {
          GWClient_TestOpts_t to{C(""), 100, 2, dup};
          return GWClient_TestGateways(fresh, to, &err), err;
        },
        "bad gateway name 'a'"}},
      {"PROXY_RUNNING",
       {[&] { return GWClient_StartProxy(proxy, C("127.0.0.1"), C("0"), &err), err; }, ""}},
      {"PROXY_LISTEN",
       {[&] { return GWClient_StartProxy(fresh, C("127.0.0.1"), C(port.c_str()), &err), err; },
        std::nullopt}},
      {"GATEWAY_NOT_CONNECTED", {[&] { return GWClient_SetToken(fresh, C("t"), &err), err; }, ""}},
      {"GATEWAY_CONNECTED",
       {[&] { return GWClient_ConnectGateways(connected, none, &err), err; }, ""}},
      {"INVALID_CERTS",
       {[&] {
          GWClient_TestOpts_t to{
              C("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), 100, 0,
              nullptr};
          return GWClient_TestGateways(fresh, to, &err), err;
        },
        "failed to parse CA Certificate"}},
      {"RADIUS_LOGIN",
       {[&] {
          GWClient_LoginRadiusOpts_t lo{C("u"), C("p"), &state};
          return GWClient_LoginRadius(connected, lo, &err), err;
        },
        "gateway-selector: active gateway missing"}},
      {"CALL_CANCELLED",
       {[&] {
          GWClientCancel_t* cancel = GWClientCancel_New();
          GWClientCancel_Cancel(cancel);
          GWClient_SetThreadCancel(cancel);
          GWClient_StartProxy(fresh, C("127.0.0.1"), C("0"), &err);
          GWClient_SetThreadCancel(nullptr);
          GWClientCancel_Free(cancel);
          return err;
        },
        ""}},
  };
  // The binding's own code: the engine gives every RADIUS failure a code.
  const std::set<std::string> notFromTheEngine = {"RADIUS_UNEXPECTED_RESULT"};

  for (const DefCode& d : Raised()) {
    auto it = triggers.find(d.name);
    if (it == triggers.end()) {
      EXPECT_TRUE(notFromTheEngine.count(d.name)) << d.name << ": no case raises it";
      continue;
    }
    err = nullptr;
    GWClientErr_t* got = it->second.raise();
    ASSERT_NE(got, nullptr) << d.name;
    EXPECT_EQ(got->code, d.cCode) << d.name << ": " << got->msg;
    if (it->second.reason) {
      EXPECT_EQ(got->msg, Expected(d, *it->second.reason)) << d.name;
    } else {
      EXPECT_EQ(std::string(got->msg).rfind(Expected(d, "") + ": ", 0), 0u) << got->msg;
    }
    GWClientErr_Free(got);
    triggers.erase(it);
  }
  for (const auto& [name, t] : triggers) ADD_FAILURE() << name << " is not in codes.def";
  EXPECT_EQ(GWClient_StopProxy(proxy, &err), 0);
  GWClient_Release(fresh);
  GWClient_Release(connected);
  GWClient_Release(proxy);
}

}  // namespace
