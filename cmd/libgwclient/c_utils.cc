#include "cmd/libgwclient/c_utils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gw::capi {
namespace {

[[noreturn]] void OutOfMemory() {
  std::fputs("gwclient: out of memory\n", stderr);
  std::abort();
}

// A login state record as allocated here: the public record first, so that
// the pointer handed out is also the box's. Strings that an in-place update
// replaced while a reader may still hold them are kept until the release.
struct RadiusLoginStateBox {
  RadiusLoginState_t pub;
  char** retired;  // C heap array of superseded strings
  size_t nRetired;
};

// A client status record as allocated here, the public record first.
struct ClientStatusBox {
  GWClientStatus_t pub;
  char* proxyAddress;  // NULL when no proxy was running
};

RadiusLoginStateBox* BoxOf(RadiusLoginState_t* rec) {
  return reinterpret_cast<RadiusLoginStateBox*>(rec);
}

// Replaces a string that other threads may be reading: the old one retires.
void ReplaceShared(RadiusLoginStateBox* box, char** field, const std::string& value) {
  char* old = __atomic_load_n(field, __ATOMIC_ACQUIRE);
  if (old && std::string(old) == value && std::strlen(old) == value.size()) return;
  __atomic_store_n(field, CStrDup(value), __ATOMIC_RELEASE);
  if (!old) return;
  void* grown = std::realloc(box->retired, sizeof(char*) * (box->nRetired + 1));
  if (!grown) OutOfMemory();
  box->retired = static_cast<char**>(grown);
  box->retired[box->nRetired++] = old;
}

}  // namespace

void* CAlloc(size_t n) {
  void* p = std::calloc(1, n == 0 ? 1 : n);
  if (!p) OutOfMemory();
  return p;
}

char* CStrDup(const std::string& s) {
  char* p = static_cast<char*>(CAlloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string FromC(const char* s) { return s ? std::string(s) : std::string(); }

GWClientErr_t* makeGWClient_Error(int code, const std::string& msg) {
  auto* e = static_cast<GWClientErr_t*>(CAlloc(sizeof(GWClientErr_t)));
  e->code = code;
  e->msg = CStrDup(msg);
  return e;
}

// The status array is allocated with room for one reason pointer per entry
// after its last entry, so the public record keeps its layout and the
// reasons are released with the array.
namespace {
char** reasonsOf(const GWStatus_t* array, int n) {
  auto* base = reinterpret_cast<unsigned char*>(const_cast<GWStatus_t*>(array));
  return reinterpret_cast<char**>(base + sizeof(GWStatus_t) * static_cast<size_t>(n));
}
}  // namespace

void cGatewayStatuses(const gwclient::gwselect::Statuses& statuses, GWStatus_t** array, int* n) {
  size_t count = statuses ? statuses->size() : 0;
  static_assert(alignof(GWStatus_t) >= alignof(char*));
  auto* arr = static_cast<GWStatus_t*>(CAlloc((sizeof(GWStatus_t) + sizeof(char*)) * count));
  char** reasons = reasonsOf(arr, static_cast<int>(count));
  size_t i = 0;
  if (statuses) {
    for (const auto& [name, st] : *statuses) {
      GWStatus_t& e = arr[i];
      e.name = CStrDup(name);
      e.address = CStrDup(st.Address);
      if (st.RadiusStatus.RadiusAuth) {
        auto* ri = static_cast<RadiusInfo_t*>(CAlloc(sizeof(RadiusInfo_t)));
        ri->labelUser = CStrDup(st.RadiusStatus.LabelUser);
        ri->labelPass = CStrDup(st.RadiusStatus.LabelPass);
        ri->realmPrefix = CStrDup(st.RadiusStatus.RealmPrefix);
        ri->realmSuffix = CStrDup(st.RadiusStatus.RealmSuffix);
        e.radiusInfo = ri;
      }
      e.pingMs = st.PingErr ? -1 : static_cast<int>(st.PingTime.count() / 1000000);
      if (st.PingErr) reasons[i] = CStrDup(st.Reason());
      ++i;
    }
  }
  *array = arr;
  *n = static_cast<int>(count);
}

const char* statusReason(const GWStatus_t* array, int n, int i) {
  if (!array || i < 0 || i >= n) return nullptr;
  return reasonsOf(array, n)[i];
}

void freeGWStatusArray(GWStatus_t* array, int n) {
  for (int i = 0; array && i < n; ++i) {
    std::free(array[i].name);
    std::free(array[i].address);
    if (RadiusInfo_t* ri = array[i].radiusInfo) {
      std::free(ri->labelUser);
      std::free(ri->labelPass);
      std::free(ri->realmPrefix);
      std::free(ri->realmSuffix);
      std::free(ri);
    }
    std::free(reasonsOf(array, n)[i]);
  }
  std::free(array);
}

GWClientStatus_t* NewClientStatusRecord(const std::string& proxyAddress) {
  auto* box = static_cast<ClientStatusBox*>(CAlloc(sizeof(ClientStatusBox)));
  box->proxyAddress = proxyAddress.empty() ? nullptr : CStrDup(proxyAddress);
  return &box->pub;
}

const char* clientStatusProxyAddress(const GWClientStatus_t* status) {
  if (!status) return nullptr;
  return reinterpret_cast<const ClientStatusBox*>(status)->proxyAddress;
}

RadiusLoginResult_t* cNewRadiusLoginResult(const gwclient::gwclientconn::RadiusLoginResult& r) {
  auto* res = static_cast<RadiusLoginResult_t*>(CAlloc(sizeof(RadiusLoginResult_t)));
  res->resultType = static_cast<int>(r.ResultType);
  res->token = r.Token.empty() ? nullptr : CStrDup(r.Token);
  res->message = r.Message.empty() ? nullptr : CStrDup(r.Message);
  return res;
}

RadiusLoginState_t* NewRadiusLoginStateRecord() {
  auto* box = static_cast<RadiusLoginStateBox*>(CAlloc(sizeof(RadiusLoginStateBox)));
  box->pub.state_sz = -1;
  return &box->pub;
}

void cStructRadiusLoginState(RadiusLoginState_t* rec,
                             const gwclient::gwclientconn::RadiusLoginState& st) {
  RadiusLoginStateBox* box = BoxOf(rec);
  // Only the binding's getters read these two while an answer runs.
  ReplaceShared(box, &rec->gatewayName, st.GatewayName);
  ReplaceShared(box, &rec->login, st.Login);
  // Server id and state bytes are read only by the answer that writes them.
  std::free(rec->radiusServerId);
  rec->radiusServerId = CStrDup(st.RadiusServerId);
  std::free(rec->state);
  if (st.State) {
    rec->state_sz = static_cast<int>(st.State->size());
    rec->state = static_cast<unsigned char*>(CAlloc(st.State->size()));
    if (!st.State->empty()) std::memcpy(rec->state, st.State->data(), st.State->size());
  } else {
    rec->state_sz = -1;
    rec->state = nullptr;
  }
}

void goStructLoginRadiusState(const RadiusLoginState_t* rec,
                              gwclient::gwclientconn::RadiusLoginState* st) {
  st->RadiusServerId = FromC(rec->radiusServerId);
  st->GatewayName = FromC(__atomic_load_n(&rec->gatewayName, __ATOMIC_ACQUIRE));
  st->Login = FromC(__atomic_load_n(&rec->login, __ATOMIC_ACQUIRE));
  if (rec->state && rec->state_sz > 0) {
    st->State.emplace(rec->state, rec->state + rec->state_sz);
  } else {
    st->State.reset();
  }
}

}  // namespace gw::capi

extern "C" {

void GWClientErr_Free(GWClientErr_t* err) {
  if (!err) return;
  std::free(err->msg);
  std::free(err);
}

void GWClientStatus_Free(GWClientStatus_t* status) {
  if (!status) return;
  gw::capi::freeGWStatusArray(status->gatewaysStatus, status->nGatewaysStatus);
  std::free(status->activeGateway);
  auto* box = reinterpret_cast<gw::capi::ClientStatusBox*>(status);
  std::free(box->proxyAddress);
  std::free(box);
}

void GWTestResult_free(GWTestResult_t* result) {
  if (!result) return;
  gw::capi::freeGWStatusArray(result->gatewaysStatus, result->nGatewaysStatus);
  std::free(result);
}

void GWEventGWSelectorStateChanged_free(GWEventGWSelectorStateChanged_t* event) {
  if (!event) return;
  std::free(event->from);
  std::free(event->to);
  gw::capi::freeGWStatusArray(event->gatewaysStatus, event->nGatewaysStatus);
  std::free(event);
}

void RadiusLoginResult_Free(RadiusLoginResult_t* result) {
  if (!result) return;
  std::free(result->message);
  std::free(result->token);
  std::free(result);
}

void RadiusLoginState_Free(RadiusLoginState_t* state) {
  if (!state) return;
  auto* box = gw::capi::BoxOf(state);
  std::free(state->radiusServerId);
  std::free(state->gatewayName);
  std::free(state->login);
  std::free(state->state);
  for (size_t i = 0; i < box->nRetired; ++i) std::free(box->retired[i]);
  std::free(box->retired);
  std::free(box);
}

const char* GWTestResult_Reason(const GWTestResult_t* result, int i) {
  if (!result) return nullptr;
  return gw::capi::statusReason(result->gatewaysStatus, result->nGatewaysStatus, i);
}

const char* GWClientStatus_Reason(const GWClientStatus_t* status, int i) {
  if (!status) return nullptr;
  return gw::capi::statusReason(status->gatewaysStatus, status->nGatewaysStatus, i);
}

const char* GWEventGWSelectorStateChanged_Reason(const GWEventGWSelectorStateChanged_t* event,
                                                 int i) {
  if (!event) return nullptr;
  return gw::capi::statusReason(event->gatewaysStatus, event->nGatewaysStatus, i);
}

const char* GWClientStatus_ProxyAddress(const GWClientStatus_t* status) {
  return gw::capi::clientStatusProxyAddress(status);
}

}  // extern "C"
