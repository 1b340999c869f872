// Builders of the C records handed out by the C interface, and the helpers
// their release functions share. Everything is allocated from the C heap.
#pragma once

#include <cstddef>
#include <string>

#include "cmd/libgwclient/libgwclient.h"
#include "internal/gwclient/gateway_status.h"
#include "internal/gwclient/radius_login.h"

namespace gw::capi {

// Zeroed block of n bytes (at least one) from the C heap. An exhausted heap
// ends the process: no caller could report it anyway.
void* CAlloc(size_t n);
// malloc'ed copy of `s` (embedded NUL bytes copied too). An exhausted heap
// ends the process: no caller could report it anyway.
char* CStrDup(const std::string& s);
// "" for NULL.
std::string FromC(const char* s);

GWClientErr_t* makeGWClient_Error(int code, const std::string& msg);

// Converts a statuses map into a new array, whose entries' reasons
// GWStatus_GetExt reads; an empty map still gives a valid, non-NULL block.
void cGatewayStatuses(const gwclient::Statuses& statuses, GWStatus_t** array, int* n);
void freeGWStatusArray(GWStatus_t* array, int n);

// A new, zeroed client status record whose GWClientStatus_GetExt gives
// `proxyAddress` (empty: none); released by GWClientStatus_Free.
GWClientStatus_t* NewClientStatusRecord(const std::string& proxyAddress);

RadiusLoginResult_t* cNewRadiusLoginResult(const gwclient::RadiusLoginResult& r);

// A new, empty login state record.
RadiusLoginState_t* NewRadiusLoginStateRecord();
// Fills `rec` from `st`. On a record already in use the strings a reader
// may hold (gatewayName, login) stay valid until the record is released.
void FillRadiusLoginState(RadiusLoginState_t* rec, const gwclient::RadiusLoginState& st);
// The engine's state of `rec`, a record a caller hands back.
void ReadRadiusLoginState(const RadiusLoginState_t* rec, gwclient::RadiusLoginState* st);

}  // namespace gw::capi
