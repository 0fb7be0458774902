// The endpoint and context command tests: Configure Endpoint over seven
// stages on a compliance device's loop-back pair (TD 4.03), Evaluate Context
// (TD 4.04), every endpoint number with every transfer type (TD 4.19) and
// the Sublink Speed Device Notifications of an Address Device (TD 4.20).
// What the controller wrote back is judged by tables of (field, assertion)
// rows, in the order the tests compare them, so the rules run on contexts
// without the rig; the first row that differs decides.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/slot_command_tests.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <span>

class CXHCITestSuite;
class CXHCIEventTrb;
class CXHCIPortRegs;

namespace hostctl {

// A field of a context and the assertion a difference in it logs.
struct ContextFieldCheck {
  TrbField field;
  uint32_t assertion;
};

// The comparisons of the tests, each a list of rows in the order compared.
enum class FieldChecks : uint8_t {
  BulkOutAdded,        // TD 4.03: the bulk OUT endpoint against its input
  BulkInAdded,         // TD 4.03: the bulk IN endpoint with streams, LSA and HID
  InterruptOutAdded,   // TD 4.03 and TD 4.19: the OUT endpoint turned interrupt
  IsochAdded,          // TD 4.03 and TD 4.19: an isochronous endpoint
  EveryBulkOut,        // TD 4.19: the bulk OUT endpoint of a round
  EveryBulkIn,         // TD 4.19: the bulk IN endpoint of a round
  RefusedConfigure,    // TD 4.03: the fields a refused command must not have copied (assertion 5)
  EvaluatedSlot,       // TD 4.04: Max Exit Latency
  EvaluatedSlotTarget, // TD 4.04: ... and the Interrupter Target (more than one interrupter)
  EvaluatedEndpoint0,  // TD 4.04: the default endpoint's Max Packet Size
};
// The rows of a comparison; the FE row names assertion 717 below HCIVERSION
// 1.0 and 730 from 1.0 on.
KX_EXPORT std::span<const ContextFieldCheck> FieldChecksOf(FieldChecks which, uint16_t hciVersion);
// The assertion of the first row whose field differs, 0 when none does.
KX_EXPORT uint32_t FirstFieldDifference(std::span<const ContextFieldCheck> rows, const ContextWords& input,
                                        const ContextWords& output);

// What a check found: an assertion id, a text, both or neither.
struct KX_EXPORT CheckFinding {
  uint32_t assertion = 0;
  const char* text = nullptr;
  bool Failed() const { return assertion != 0 || text != nullptr; }
};

// The lanes a SuperSpeedPlus link runs in each direction, less one (the
// form of a sublink speed attribute's Lane Count and of PORTLI's RLC and
// TLC): 0 and 0 on a single-lane link.
struct KX_EXPORT SublinkLanes {
  uint32_t receive = 0;
  uint32_t transmit = 0;
};

// The lanes of the device's link as its port reports them: a root port's
// PORTLI; a hub port reports none, so one lane each way.
KX_EXPORT SublinkLanes LanesOfPort(CXHCIPortRegs& port);

// The two Sublink Speed Device Notification Events of a SuperSpeedPlus
// device (receive, then transmit) on the slot's Interrupter Target, each
// naming the lanes its direction runs; the first check that fails.
KX_EXPORT CheckFinding JudgeSublinkSpeedNotifications(const CXHCIEventTrb& first, const CXHCIEventTrb& second,
                                                      uint32_t interrupterTarget, uint8_t slotId,
                                                      SublinkLanes lanes);

// A SuperSpeed Plus run applies when the bench's MaxUSB32Speed, read as a
// signed 32-bit value, is Gen 2 or more (0xFFFFFFFF does not).
KX_EXPORT bool SuperSpeedPlusRunApplies(int32_t maxUsb32Speed);

// The Max Packet Size TD 4.04 gives the default endpoint from the device's
// bMaxPacketSize0: the value itself at full, low and high speed, its power
// of two at SuperSpeed (0 for an exponent a 16-bit field cannot hold).
KX_EXPORT uint32_t Endpoint0PacketSize(uint32_t portSpeed, uint8_t bMaxPacketSize0);

// The endpoint table of a device, as the loop-back search reads it: the DCI
// of an endpoint address.
KX_EXPORT uint32_t EndpointDci(uint8_t endpointAddress);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_03_ConfigureEndpointCommandTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_4_04_EvaluateContextCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_19_ConfigureAllEndpointCommandTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_4_20_SlotSpeedTest(CXHCITestSuite* suite, SPEED_TYPE speed);
