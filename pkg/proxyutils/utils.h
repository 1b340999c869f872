// Error helpers of the relay.
#pragma once

#include <initializer_list>

#include "internal/base/error.h"

namespace gw::proxyutils {

// True when `err`, or any error it wraps, is one of `targets` (compared by
// identity, as sentinel errors are); false for no error.
bool ErrorOneOf(const Err& err, std::initializer_list<Err> targets);

}  // namespace gw::proxyutils
