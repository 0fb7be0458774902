// The full-speed compliance device (or a SuperMUTT at full speed) brought up
// on a freshly initialised controller, command by command: enumerated,
// configured and, at full speed, given its firmware; the controller is left
// halted with an empty host state, so the calling test initialises it again.
#pragma once

#include <platform/export.h>

#include <cstdint>

// 0 after the bring-up; failures throw CXHCITestException(0x80000000).
KX_EXPORT uint32_t EnumerateFsComplianceDevice();
