// The _Free spelling of the two release functions first published as _free;
// the _free names stay exported for the callers built against them.
#include "cmd/libgwclient/libgwclient.h"

extern "C" {

void GWTestResult_Free(GWTestResult_t* result) { GWTestResult_free(result); }

void GWEventGWSelectorStateChanged_Free(GWEventGWSelectorStateChanged_t* event) {
  GWEventGWSelectorStateChanged_free(event);
}

}  // extern "C"
