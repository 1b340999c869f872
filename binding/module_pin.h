#ifndef GW_BINDING_MODULE_PIN_H
#define GW_BINDING_MODULE_PIN_H

namespace gwbind {

// Keeps the addon's code loaded until the process ends. Node unloads an addon
// that only Workers loaded once the last of them ends, and an engine thread
// still on its way out would then run in unmapped code. On Linux the linker
// marks the object so (-z nodelete) and this does nothing; on Windows the
// module is pinned at load time. Call from the module's init, on the JS
// thread; calling it again is harmless.
void PinModule();

}  // namespace gwbind

#endif  // GW_BINDING_MODULE_PIN_H
