// The tests that talk to the device over its PHDC pipes, one PHDC interface
// at a time: basic bulk and interrupt communication, Get Data Status during
// an 11073 exchange and its invalid variants, and the meta-data message
// preamble that must not come while the feature is off or on the interrupt
// endpoint. Each interface is examined through a small set of services, so
// the steps run over scripted pipes in the unit tables and over the
// context's endpoints in a suite.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "healthtests/class_requests.h"
#include "healthtests/exchange.h"
#include "healthtests/frame.h"

namespace phdc {

inline constexpr uint32_t kInterruptBufferSize = 256;
inline constexpr uint32_t kDataStatusPauseMs = 2500;

// What a communicating test uses of one PHDC interface.
struct InterfaceServices {
  // The class function descriptor after the interface descriptor: its
  // bmCapability bit 0, and whether its data code is 11073 (both log row 13
  // when it is missing).
  std::function<RETURN_CODE(uint8_t& capable)> classFunction;
  std::function<RETURN_CODE(uint8_t& is11073)> dataFormat;
  // Bulk-OUT, then Bulk-IN, made and opened; whichever was made is held
  // until `release`.
  std::function<RETURN_CODE()> openBulk;
  // The Interrupt-IN endpoint made and opened; `found` false when the
  // interface has none.
  std::function<RETURN_CODE(bool& found)> openInterrupt;
  // The exchange over the bulk endpoints held.
  std::function<BulkExchange()> pipes;
  // One read of the interrupt endpoint (`length` in: room, out: bytes read).
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t& length)> readInterrupt;
  // Releases Bulk-IN, Bulk-OUT and the interrupt endpoint, those held.
  std::function<void()> release;
  RequestSender requests;  // class requests on endpoint 0
  std::function<void(uint32_t ms)> pause;
};

// One PHDC interface (`number` its bInterfaceNumber) of each test; the
// interface result the walk goes on with.
KX_EXPORT RETURN_CODE BulkCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                        uint8_t number);
KX_EXPORT RETURN_CODE InterruptCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                             uint8_t number);
KX_EXPORT RETURN_CODE DataStatusExchange(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                         uint8_t number);
// The two invalid Get Data Status requests; `interfaces` is the
// configuration's bNumInterfaces (the one past it names no interface).
KX_EXPORT RETURN_CODE DataStatusErrors(PhdcLog& log, RunningStatus& status, const RequestSender& send,
                                       uint8_t number, uint8_t interfaces);
KX_EXPORT RETURN_CODE MetaDataOffByDefault(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                           uint8_t number);
KX_EXPORT RETURN_CODE NoMetaDataWhenCleared(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);
KX_EXPORT RETURN_CODE NoPreambleOnInterrupt(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);

// The walk of the communicating tests: `beforeFirst` once the first PHDC
// interface is found, then each interface while the status passes and the
// last interface result is not negative; a last result that is negative
// without the warning bit fails the status.
using InterfaceBody = std::function<RETURN_CODE(const uint8_t* interface, uint16_t remaining)>;
KX_EXPORT void WalkInterfaceResults(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block,
                                    const InterfaceBody& body, const std::function<void()>& beforeFirst = {});

}  // namespace phdc
