// The SCSI commands the bulk-only tests need for themselves (INQUIRY, READ
// CAPACITY(10), TEST UNIT READY), the wait until a LUN is ready, and the
// preliminary procedure each data-moving test runs on a LUN first.
#pragma once

#include <cstdint>
#include <functional>

#include <platform/export.h>

#include "bulkonlytests/transport.h"

namespace bot {

// What the preliminary procedure learnt of a LUN.
struct BOTDeviceInfo {
  uint8_t deviceType = 0;
  uint32_t lastLba = 0;
  uint32_t blockSize = 512;
};

// Peripheral device types read for their capacity: 00h, 05h, 07h, 0Eh.
constexpr bool HasCapacity(uint8_t type) { return type <= 14 && ((0x40A1u >> type) & 1) != 0; }

// The not-ready prompt of the wait: shown once the silent wait is over,
// polled without waiting, closed at the end; the pause between tries.
struct ReadyPrompt {
  std::function<void(const char* text)> show;
  std::function<bool()> aborted;
  std::function<void()> close;
  std::function<void(uint32_t ms)> sleep;
};

KX_EXPORT RETURN_CODE Inquiry(BotLog& log, const TransportServices& services, uint8_t lun, uint8_t* data,
                              uint32_t* dataLength, uint8_t* cswStatus, BOTSenseResult* sense);
KX_EXPORT RETURN_CODE ReadCapacity(BotLog& log, const TransportServices& services, uint8_t lun, uint8_t* data,
                                   uint32_t* dataLength, uint8_t* cswStatus, BOTSenseResult* sense);
KX_EXPORT RETURN_CODE TestUnitReady(BotLog& log, const TransportServices& services, uint8_t lun, uint8_t* cswStatus,
                                    BOTSenseResult* sense);
// 1 when the LUN became ready, else 0.
KX_EXPORT int WaitForDeviceReady(BotLog& log, const TransportServices& services, const ReadyPrompt& prompt,
                                 uint8_t lun);
KX_EXPORT RETURN_CODE PreliminaryProcedure(BotLog& log, const TransportServices& services, const ReadyPrompt& prompt,
                                           uint8_t lun, BOTDeviceInfo* info);

}  // namespace bot
