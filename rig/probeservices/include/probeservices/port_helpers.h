// Waits for a port status bit, the re-enumeration of the device under test
// with the operator's help, enabling remote wakeup, and the timed waits. Every
// wait runs on the platform clock.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CDevice;
class CPort;
class CXhciTestServices;
class KXLogger;
struct tagKX_IOPTRS;

// 0 when the port's state for the selector reached `expected` within the
// time-out, else the last state read. Sleeps one interval first unless
// "BT_RemoteWake_Waiver" is set.
KX_EXTERN_C uint32_t KXHelper_WaitForPortStatusBit(CPort* port, uint8_t selector, uint32_t expected, uint32_t timeoutMs,
                                                   uint32_t intervalMs);
// The same wait without the first sleep, each interval timed to the microsecond.
KX_EXTERN_C uint32_t KXHelper_PrecisionWaitForPortStatusBit(CPort* port, uint8_t selector, uint32_t expected,
                                                            uint32_t timeoutMs, uint32_t intervalMs);
// Re-enumerates the parent port of the device under test until the same device
// (identity and place) comes back or the operator presses ABORT on the prompt
// shown once the silent attempts are used up. The found device becomes the
// device under test (also in the context); null when it did not come back.
KX_EXTERN_C CDevice* KXHelper_ReEnumeratePort(tagKX_IOPTRS* context, CXhciTestServices* services, CDevice*& device,
                                              KXLogger* logger, uint8_t attempts);
// Configures the first configuration that announces remote wakeup and enables it.
KX_EXTERN_C RETURN_CODE KXHelper_EnableRemoteWakeupOnDevice(CXhciTestServices* services, CDevice* device,
                                                            KXLogger* logger);
KX_EXPORT void delayus(uint32_t microseconds);
KX_EXPORT void delayms(uint32_t milliseconds);
