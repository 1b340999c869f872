/*
 * Tests an error chain against several sentinel errors, stopping at the first match.
 */
#include "pkg/proxyutils/utils.h"

namespace gw::proxyutils {

bool ErrorOneOf(const Err& err, std::initializer_list<Err> targets) {
  if (!err) return false;
  for (const Err& t : targets) {
    // A null target is skipped and matches nothing.
    if (t && ErrIs(err, t)) return true;
  }
  return false;
}

}  // namespace gw::proxyutils
