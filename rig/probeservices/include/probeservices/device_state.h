// Bringing the device under test into the default, addressed or configured
// state, and the integer questions of a Debug run that the start procedures
// ask. The procedures that find the device again are members of CXhciHelper.
#pragma once

#include <probeservices/names.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CUserInput;
class CXhciHelper;
class KXLogger;

// Asks for a number in a Debug run (keeps the value otherwise); always 0.
KX_EXTERN_C RETURN_CODE KXDevice_GetIntegerValue(KXLogger* logger, CUserInput* input, unsigned int* value,
                                                 const char* name, unsigned int maximum, bool hex);
KX_EXPORT RETURN_CODE KXDevice_DebugModeGetValueBYTE(KXLogger* logger, CUserInput* input, unsigned char* value,
                                                     const char* name, bool hex);
KX_EXPORT RETURN_CODE KXDevice_DebugModeGetValueULONG(KXLogger* logger, CUserInput* input, unsigned int* value,
                                                      const char* name, bool hex);
// Moves the device under test from its recorded state to `target` and records
// it; a failure leaves the recorded state as it was.
KX_EXTERN_C RETURN_CODE KXDevice_InitializeDeviceState(CXhciHelper* helper, tagKX_DEVICE_STATE target,
                                                       unsigned char configValue);
