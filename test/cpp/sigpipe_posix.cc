#include <pthread.h>
#include <signal.h>

#include "test/cpp/sigpipe.h"

namespace gw::test {

void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace gw::test
