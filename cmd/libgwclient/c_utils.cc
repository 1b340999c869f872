#include "cmd/libgwclient/c_utils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "cmd/libgwclient/c_record_ext.h"
#include "internal/gwclient/failure_kind.h"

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

// The cast holds because pub is the first member, and only for records from
// NewRadiusLoginStateRecord: any other RadiusLoginState_t has no retired list behind it.
RadiusLoginStateBox* BoxOf(RadiusLoginState_t* rec) {
  return reinterpret_cast<RadiusLoginStateBox*>(rec);
}

// Replaces a string that other threads may be reading: the old one retires.
void ReplaceShared(RadiusLoginStateBox* box, char** field, const std::string& value) {
  char* old = __atomic_load_n(field, __ATOMIC_ACQUIRE);
  // An unchanged value keeps its pointer, so repeated updates with the same name don't grow the
  // retired list.
  if (old && std::string(old) == value && std::strlen(old) == value.size()) return;
  // The release store pairs with the acquire loads of the readers: whoever sees the new pointer
  // also sees the bytes behind it. The field is a plain char* in the public C struct, hence the
  // builtins.
  __atomic_store_n(field, CStrDup(value), __ATOMIC_RELEASE);
  if (!old) return;
  // The list grows by one slot per replaced string. Neither it nor its count is guarded, so one
  // record must not be updated from two threads at once.
  void* grown = std::realloc(box->retired, sizeof(char*) * (box->nRetired + 1));
  if (!grown) OutOfMemory();
  box->retired = static_cast<char**>(grown);
  box->retired[box->nRetired++] = old;
}

// The C interface's value of a failure kind.
int CFailureKind(gwclient::FailureKind kind) {
  switch (kind) {
    case gwclient::FailureKind::Unclassified:
      return GWFAILURE_UNCLASSIFIED;
    case gwclient::FailureKind::GatewayRefused:
      return GWFAILURE_REFUSED;
    case gwclient::FailureKind::GatewayUnreachable:
      return GWFAILURE_UNREACHABLE;
    case gwclient::FailureKind::VerificationFailed:
      return GWFAILURE_VERIFICATION;
    case gwclient::FailureKind::Cancelled:
      return GWFAILURE_CANCELLED;
  }
  return GWFAILURE_UNCLASSIFIED;
}

}  // namespace

void* CAlloc(size_t n) {
  // calloc may return NULL for a size of 0, which would look like an exhausted heap here, so at
  // least one byte is asked for.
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

void cGatewayStatuses(const gwclient::Statuses& statuses, GWStatus_t** array, int* n) {
  size_t count = statuses ? statuses->size() : 0;
  auto* arr = static_cast<GWStatus_t*>(CAlloc(sizeof(GWStatus_t) * count));
  std::vector<StatusEntryExt> ext(count);
  size_t i = 0;
  if (statuses) {
    for (const auto& [name, st] : *statuses) {
      GWStatus_t& e = arr[i];
      e.name = CStrDup(name);
      e.address = CStrDup(st.Address);
      if (st.Radius) {
        auto* ri = static_cast<RadiusInfo_t*>(CAlloc(sizeof(RadiusInfo_t)));
        ri->labelUser = CStrDup(st.Radius->LabelUser);
        ri->labelPass = CStrDup(st.Radius->LabelPass);
        ri->realmPrefix = CStrDup(st.Radius->RealmPrefix);
        ri->realmSuffix = CStrDup(st.Radius->RealmSuffix);
        e.radiusInfo = ri;
      }
      e.pingMs = st.PingErr ? -1 : static_cast<int>(st.PingTime.count() / 1000000);
      if (st.PingErr) ext[i] = {st.Reason(), CFailureKind(gwclient::KindOf(st.PingErr))};
      ++i;
    }
  }
  RememberStatusArray(arr, std::move(ext));
  *array = arr;
  *n = static_cast<int>(count);
}

void freeGWStatusArray(GWStatus_t* array, int n) {
  // Must come before the memory is freed: once it is, another thread may get the same address for
  // a new array, and a late forget would drop that array's reasons.
  ForgetStatusArray(array);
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
  }
  std::free(array);
}

GWClientStatus_t* NewClientStatusRecord(const std::string& proxyAddress) {
  auto* rec = static_cast<GWClientStatus_t*>(CAlloc(sizeof(GWClientStatus_t)));
  // Registered even when the address is empty, so that GWClientStatus_GetExt succeeds with NULL
  // instead of refusing the record as unknown.
  RememberClientStatus(rec, proxyAddress);
  return rec;
}

RadiusLoginResult_t* cNewRadiusLoginResult(const gwclient::RadiusLoginResult& r) {
  auto* res = static_cast<RadiusLoginResult_t*>(CAlloc(sizeof(RadiusLoginResult_t)));
  res->resultType = static_cast<int>(r.ResultType);
  // An empty token or message becomes NULL, so C callers must check before reading either.
  res->token = r.Token.empty() ? nullptr : CStrDup(r.Token);
  res->message = r.Message.empty() ? nullptr : CStrDup(r.Message);
  return res;
}

RadiusLoginState_t* NewRadiusLoginStateRecord() {
  auto* box = static_cast<RadiusLoginStateBox*>(CAlloc(sizeof(RadiusLoginStateBox)));
  // -1 says there is no state, as opposed to 0 for a state that is present but empty.
  box->pub.state_sz = -1;
  return &box->pub;
}

void FillRadiusLoginState(RadiusLoginState_t* rec, const gwclient::RadiusLoginState& st) {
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

void ReadRadiusLoginState(const RadiusLoginState_t* rec, gwclient::RadiusLoginState* st) {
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
  // The table entry goes while the address still belongs to this record. The gateway array below
  // has its own entry, which freeGWStatusArray drops.
  gw::capi::ForgetClientStatus(status);
  gw::capi::freeGWStatusArray(status->gatewaysStatus, status->nGatewaysStatus);
  std::free(status->activeGateway);
  std::free(status);
}

void GWTestResult_Free(GWTestResult_t* result) {
  if (!result) return;
  gw::capi::freeGWStatusArray(result->gatewaysStatus, result->nGatewaysStatus);
  std::free(result);
}

void GWEventGWSelectorStateChanged_Free(GWEventGWSelectorStateChanged_t* event) {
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
  // The live strings went above; these are the ones ReplaceShared set aside. No getter may still
  // be using the record or a string from it at this point.
  for (size_t i = 0; i < box->nRetired; ++i) std::free(box->retired[i]);
  std::free(box->retired);
  std::free(box);
}

int GWStatus_GetExt(const GWStatus_t* status, GWStatusExt_t* out) {
  if (!out || out->version == 0 || out->version > GWSTATUS_EXT_VERSION) return GWCLIENT_BAD_ARGS;
  const char* reason = nullptr;
  int kind = GWFAILURE_NONE;
  if (!gw::capi::StatusEntryReason(status, &reason, &kind)) return GWCLIENT_BAD_ARGS;
  out->reason = reason;
  if (out->version >= 2) out->failureKind = kind;
  return 0;
}

int GWClientStatus_GetExt(const GWClientStatus_t* status, GWClientStatusExt_t* out) {
  if (!out || out->version == 0 || out->version > GWCLIENTSTATUS_EXT_VERSION) {
    return GWCLIENT_BAD_ARGS;
  }
  const char* address = nullptr;
  if (!gw::capi::ClientStatusProxyAddress(status, &address)) return GWCLIENT_BAD_ARGS;
  out->proxyAddress = address;
  return 0;
}

namespace {

// The reason of entry `i` of a status array of `n` entries, or NULL.
const char* ReasonAt(const GWStatus_t* array, int n, int i) {
  // Checked before &array[i] is formed. NULL therefore stands for a bad index as well as for a
  // gateway that answered.
  if (!array || i < 0 || i >= n) return nullptr;
  GWStatusExt_t ext = GWSTATUS_EXT_INIT;
  if (GWStatus_GetExt(&array[i], &ext) != 0) return nullptr;
  return ext.reason;
}

}  // namespace

const char* GWTestResult_Reason(const GWTestResult_t* result, int i) {
  if (!result) return nullptr;
  return ReasonAt(result->gatewaysStatus, result->nGatewaysStatus, i);
}

const char* GWClientStatus_Reason(const GWClientStatus_t* status, int i) {
  if (!status) return nullptr;
  return ReasonAt(status->gatewaysStatus, status->nGatewaysStatus, i);
}

const char* GWEventGWSelectorStateChanged_Reason(const GWEventGWSelectorStateChanged_t* event,
                                                 int i) {
  if (!event) return nullptr;
  return ReasonAt(event->gatewaysStatus, event->nGatewaysStatus, i);
}

const char* GWClientStatus_ProxyAddress(const GWClientStatus_t* status) {
  GWClientStatusExt_t ext = GWCLIENTSTATUS_EXT_INIT;
  // A NULL status needs no check of its own, since the lookup refuses it.
  if (GWClientStatus_GetExt(status, &ext) != 0) return nullptr;
  return ext.proxyAddress;
}

}  // extern "C"
