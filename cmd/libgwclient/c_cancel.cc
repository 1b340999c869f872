// The C interface's cancel tokens and the per-thread token of its calls.
#include "cmd/libgwclient/c_cancel.h"

#include <memory>
#include <new>
#include <utility>

#include "cmd/libgwclient/libgwclient.h"

struct GWClientCancel_t {
  gw::base::CancelToken token;
};

namespace gw::capi {
namespace {

// A plain pointer: nothing to destroy when a thread ends, and the token is
// the caller's, not the thread's.
thread_local GWClientCancel_t* tCancel = nullptr;

}  // namespace

const base::CancelToken* ThreadCancel() { return tCancel ? &tCancel->token : nullptr; }

}  // namespace gw::capi

extern "C" {

GWClientCancel_t* GWClientCancel_New(void) {
  // The record crosses the C boundary as a plain pointer; GWClientCancel_Free
  // takes it back. An exhausted heap is reported, not thrown, past C.
  try {
    return std::make_unique<GWClientCancel_t>().release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void GWClientCancel_Cancel(GWClientCancel_t* cancel) {
  if (cancel) cancel->token.Cancel();
}

int GWClientCancel_IsCancelled(const GWClientCancel_t* cancel) {
  return cancel && cancel->token.Cancelled() ? 1 : 0;
}

void GWClientCancel_Free(GWClientCancel_t* cancel) {
  std::unique_ptr<GWClientCancel_t> owned(cancel);
}

GWClientCancel_t* GWClient_SetThreadCancel(GWClientCancel_t* cancel) {
  return std::exchange(gw::capi::tCancel, cancel);
}

}  // extern "C"
