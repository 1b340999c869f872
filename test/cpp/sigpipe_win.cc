#include "test/cpp/sigpipe.h"

namespace gw::test {

// Windows raises no SIGPIPE: a write to a gone peer fails with an error.
void BlockSigpipeOnThisThread() {}

}  // namespace gw::test
