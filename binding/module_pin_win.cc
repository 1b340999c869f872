#include <windows.h>

#include "binding/module_pin.h"

namespace gwbind {

void PinModule() {
  // The module that holds this function, pinned: FreeLibrary no longer
  // unloads it. A failure leaves the module as Node loaded it, which is how
  // an addon without the pin behaves.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinModule), &self);
}

}  // namespace gwbind
