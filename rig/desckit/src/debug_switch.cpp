#include "internal.h"

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>

namespace desckit {

// Section "Debug" of the application's ini arguments; without ini arguments
// (a library used without the front end) every switch is off.
bool DebugSwitchOn(const char* key) {
  if (key == nullptr || !CAppState::HasIniArgs()) return false;
  int64_t value = 0;
  return CAppState::GetIniArgs().GetArg("Debug", key, value) && static_cast<uint32_t>(value) != 0;
}

}  // namespace desckit
