// The command tests that ask the controller itself for something rather
// than a device slot: Negotiate Bandwidth and the Bandwidth Request Events
// it brings for the other slots of the port (TD 4.09), Set Latency
// Tolerance Value over every BELT value (TD 4.10) and Force Header of three
// packet types on each exposed SuperSpeed root port (TD 4.12). What judges a
// completion or a slot loop's step is a function of its own, so each rule
// runs in a unit table without the rig.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <set>
#include <span>

class CXHCIEventTrb;
class CXHCITestSuite;

namespace hostctl {

// What a judged completion found. A failure logs its text (when there is
// one), then its assertions, and ends the test; a failure with neither
// ends it without a line. A Slot ID warning is logged by the caller, who
// knows its line, before the failure (if any) is enforced.
struct KX_EXPORT CommandFinding {
  bool failed = false;
  const char* text = nullptr;
  uint32_t assertion = 0;
  uint32_t alsoAssertion = 0;
  bool slotIdWarning = false;
};

// Logs a failed finding and throws fail; a warning or a pass does nothing.
KX_EXPORT void EnforceFinding(const CommandFinding& finding);

// ---- TD 4.09

// What a completion in TD 4.09's slot loop means for the loop.
enum class SlotLoopStep : uint8_t { GoOn, Leave, Fail };
// Address Device: Success goes on, Resource Error (the controller has no
// room for one more device) leaves the loop, anything else fails.
KX_EXPORT SlotLoopStep AddressDeviceStep(uint32_t completionCode);
// Configure Endpoint of a candidate's interrupt endpoint: Success goes on,
// Bandwidth Error leaves the loop, and so does Secondary Bandwidth Error
// when the controller has built-in devices on non-removable root ports.
KX_EXPORT SlotLoopStep ConfigureEndpointStep(uint32_t completionCode, bool nonRemovableRootPorts);
// Whether the enabled slots fill what the built-in devices leave free.
KX_EXPORT bool SlotsUsedUp(uint32_t enabledSlots, uint32_t maxSlots, uint32_t embeddedDevicePorts);

// Negotiate Bandwidth for the first slot: its completion, then each
// Bandwidth Request Event in arrival order, each for a different candidate
// slot, on the target interrupter. Candidates without an event are no fault.
KX_EXPORT CommandFinding JudgeNegotiateBandwidth(const CXHCIEventTrb& completion,
                                                 std::span<const CXHCIEventTrb> requests,
                                                 std::set<uint8_t> candidates, uint32_t interrupterTarget);

// ---- TD 4.10

// The BELT value of command `index` (0 to 1023) of pass `pass` (0 to 2):
// the pass's base 0x400, 0x800 or 0xC00 ORed with the index.
KX_EXPORT uint32_t BeltValue(uint32_t pass, uint32_t index);
// A Set LTV completion: Success, a Command Completion Event, Slot ID 0 (else
// only a warning) and, from HCIVERSION 1.10 on, a Completion Parameter of 0.
KX_EXPORT CommandFinding JudgeSetLtvCompletion(const CXHCIEventTrb& event, uint16_t hciVersion);

// ---- TD 4.12

// The packets TD 4.12 forces, in order.
struct ForceHeaderPacket {
  const char* name;
  uint32_t type;  // Packet Type, TRB dword 0 bits 4:0
  bool withSlot;  // sent while a slot is enabled with its contexts filled but never addressed
};
KX_EXPORT std::span<const ForceHeaderPacket> ForceHeaderPackets();
// A Force Header completion: Success, a Command Completion Event, Slot ID 0
// and, from HCIVERSION 1.10 on, a Completion Parameter of 0.
KX_EXPORT CommandFinding JudgeForceHeaderCompletion(const CXHCIEventTrb& event, uint16_t hciVersion);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_09_NegotiateBandwidthCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_10_SetLatencyToleranceValueCommandTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_4_12_ForceHeaderCommandTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort);
