#include "internal.h"

namespace desckit {

// The ini arguments of the application state are not reachable from here yet;
// until they are, every debug switch reads as off.
bool DebugSwitchOn(const char*) { return false; }

}  // namespace desckit
