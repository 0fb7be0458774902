// The class request test's two checks: Get Max LUN and the Bulk-Only Mass
// Storage Reset, each sent valid and with a wrong wValue, wIndex or wLength
// (which the device must refuse with a STALL), over endpoint 0.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/transport.h"

namespace bot {

struct ClassRequestServices {
  // One class request to the interface recipient: bRequest, wValue, wIndex,
  // the direction, the data and wLength, the time-out. A completed request
  // returns the bytes it moved.
  std::function<RETURN_CODE(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data, uint16_t length,
                            uint16_t timeoutMs)>
      request;
  // The device re-enumerated and found again by the identity taken when the
  // check started (the operator asked to reconnect it when it does not come back).
  std::function<void()> reattach;
  std::function<void()> refresh;
  // The notices of a Debug run (the waivers); may be empty.
  std::function<void(const char* text)> notice;
};

// 0, or 0x80000000 after a failing row (516, 517, 518); the waived rows 520
// and 521 reach the verdict through the log only.
KX_EXPORT TEST_STATUS CheckGetMaxLun(BotLog& log, const ClassRequestServices& services, uint8_t interfaceNumber);
KX_EXPORT TEST_STATUS CheckMassStorageReset(BotLog& log, const ClassRequestServices& services,
                                            uint8_t interfaceNumber);

}  // namespace bot
