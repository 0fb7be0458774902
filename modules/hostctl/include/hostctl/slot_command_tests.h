// The slot command tests: Enable and Disable Slot over every MaxSlotsEn (TD
// 4.01), Address Device with BSR 1 and 0 and the addresses a device gets in
// slot after slot (TD 4.02), Address Device refused on a disabled slot (TD
// 4.13) and a command TRB of an undefined type (TD 4.16). The rules that
// judge what the controller wrote back are functions of their own, so each
// runs on a table of contexts without the rig.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;

namespace hostctl {

using ContextWords = uint32_t[8];

// An Address Device copies the Input Slot Context: Route String, Speed, Hub,
// Context Entries, Max Exit Latency, Root Hub Port Number, TT Hub Slot ID, TT
// Port Number and Interrupter Target must come back as given (MTT, TTT,
// Number of Ports, the address, the state and the reserved bits are the
// controller's).
KX_EXPORT bool SlotContextCopied(const ContextWords& input, const ContextWords& output);
// ... and the Input Endpoint 0 Context: every field but the EP State, the
// reserved bits and bits 1-3 of the dequeue pointer's low dword.
KX_EXPORT bool Endpoint0ContextCopied(const ContextWords& input, const ContextWords& output);
// A context the controller must have left alone (it was never added).
KX_EXPORT bool ContextUntouched(const ContextWords& output);
// A USB device address handed out by an Address Device with BSR 0.
KX_EXPORT bool ValidDeviceAddress(uint32_t address);
// Whether a controller of this HCIVERSION must report a Command Completion
// Parameter of 0 for commands that do not use it.
KX_EXPORT bool CompletionParameterJudged(uint16_t hciVersion);
// Whether a SuperSpeed Plus run applies: HCIVERSION 0x110 or later, and a
// bench whose USB 3.2 ports reach Gen2 (MaxUSB32Speed 2 or more).
KX_EXPORT bool SuperSpeedPlusVersionApplies(uint16_t hciVersion);
KX_EXPORT bool SuperSpeedPlusBenchApplies(uint32_t maxUsb32Speed);

// "Disable slot for SlotID=%d failed.  CompletionCode = %d(0x%x)\n" at error;
// 2 without a logger.
KX_EXPORT TEST_STATUS LogDisableSlotFailure(uint32_t slotId, uint32_t code, uint32_t codeHex);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_01_EnableandDisableSlotCommandTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_4_02_AddressDeviceCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_13_DisableSlotTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_16_InvalidCommandTest(CXHCITestSuite* suite, uint8_t unused);
