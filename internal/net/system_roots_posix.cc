#include "internal/net/system_roots.h"

namespace gw::net {

// The system's roots are the bundle files and directories PlatformRootSources
// lists.
int AddSystemStoreRoots(X509_STORE* /*store*/) { return 0; }

}  // namespace gw::net
