#include <cerrno>

#include "internal/net/splice_api.h"

namespace gw::net::os {

int OpenSplicePipe(size_t /*capacity*/, int* rd, int* wr, size_t* granted) {
  *rd = *wr = -1;
  *granted = 0;
  return ENOSYS;
}

void CloseSplicePipe(int /*rd*/, int /*wr*/) {}

long SpliceOnce(int /*from*/, int /*to*/, size_t /*len*/) {
  errno = ENOSYS;
  return -1;
}

}  // namespace gw::net::os
