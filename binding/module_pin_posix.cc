#include "binding/module_pin.h"

namespace gwbind {

// -Wl,-z,nodelete (cmake/NodeAddon.cmake) already keeps the object mapped.
void PinModule() {}

}  // namespace gwbind
