// The entity control tests of a full UAC 3.0 function (TD 4.38 to 4.40 and
// 4.42 to 4.44) and the latency test of the BADD functions (TD 4.63). Each
// walks the entities of every AudioControl interface, picks those that
// carry its control and runs the control's check routine against them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <platform/export.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"
#include "audiotests/standard_checks.h"

namespace uac3 {

// What the entity control tests ask of the helper beyond its requests.
struct EntityControlServices {
  RequestServices requests;  // its checkAlive is the device-alive check
  // The helper's diagnostic of a request that should have stalled (at
  // ERROR): it says whether it did.
  std::function<void(RETURN_CODE rc)> stallExpected;
  // A byte the operator enters in a Debug run (hexadecimal, initial value
  // 0); 0 in a Compliance run.
  std::function<uint8_t(const char* prompt)> debugByte;
};

// Where a check routine sends its requests.
struct ControlAddress {
  uint8_t interfaceNumber = 0;
  uint8_t entity = 0;
  uint8_t selector = 0;
  uint8_t channel = 0;
  uint8_t configurationIndex = 0;  // for the device-alive checks
};

// "The device responded correctly with a STALL." at INFO.
KX_EXPORT void LogCorrectStall(Uac3Log& log);

// The check routines. Each returns the status of its last device-alive
// check: negative when the device no longer answers (its line logged and
// the routine's remaining requests skipped).
KX_EXPORT RETURN_CODE CheckEnableControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at);
KX_EXPORT RETURN_CODE CheckUnderflowControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at);
KX_EXPORT RETURN_CODE CheckOverflowControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at);
KX_EXPORT RETURN_CODE CheckLatencyControl(Uac3Log& log, const EntityControlServices& device, ControlAddress at);

enum class FlowControl : uint8_t { Underflow, Overflow };

// The tests after their set-up found a full function; each returns when
// it is done or ended early (its line logged).
KX_EXPORT void EnableControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                                 uint8_t configurationIndex);
KX_EXPORT void FlowControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                               uint8_t configurationIndex, FlowControl control);
KX_EXPORT void LatencyControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                                  uint8_t configurationIndex);
KX_EXPORT void InsertionControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                                    uint8_t configurationIndex);
KX_EXPORT void OverloadControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                                   uint8_t configurationIndex);

// TD 4.63 after its set-up found a BADD function: the latency checks of
// every BADD function's fixed entities.
KX_EXPORT void BaddLatencyControlTest(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                                      uint8_t configurationIndex);
// The latency checks of one BADD function (its descriptors, from its IAD).
KX_EXPORT void TestBaddLatencyControls(Uac3Log& log, const EntityControlServices& device, Descriptors function,
                                       uint8_t configurationIndex);

}  // namespace uac3
