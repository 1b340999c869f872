// The per-thread cancel token of the C interface's calls.
#pragma once

#include "internal/base/cancel.h"

namespace gw::capi {

// The token GWClient_SetThreadCancel made the calling thread's, or null;
// what the engine's cancellable operations are handed.
const base::CancelToken* ThreadCancel();

}  // namespace gw::capi
