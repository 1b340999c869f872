// SIGPIPE for the test servers' own threads, one file per platform.
#pragma once

namespace gw::test {

// OpenSSL writes to the socket with write(2); a client that went away must
// not kill the test process with SIGPIPE. Blocking it on the server's own
// threads leaves the signal's default for the code under test, so that a
// SIGPIPE raised there still shows. Nothing where there is no SIGPIPE.
void BlockSigpipeOnThisThread();

}  // namespace gw::test
