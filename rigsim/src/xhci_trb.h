// TRB types and completion codes the xHCI model uses (xHCI 1.2, 6.4.6 and
// 6.4.5), shared by its ring and slot halves.
#pragma once

#include <cstdint>

namespace rigsim::xhci_trb {

// Gives the numbers that tell one TRB from another and report how it ended, plus the helper that
// reads the type out of a TRB. Types 1 to 8 belong on transfer rings, 9 to 24 are commands except
// that Link also serves the command ring, and 32 upwards are events.
constexpr uint32_t kTrbNormal = 1;
constexpr uint32_t kTrbSetupStage = 2;
constexpr uint32_t kTrbDataStage = 3;
constexpr uint32_t kTrbStatusStage = 4;
constexpr uint32_t kTrbIsoch = 5;
constexpr uint32_t kTrbLink = 6;
constexpr uint32_t kTrbEventData = 7;
constexpr uint32_t kTrbNoOpTransfer = 8;
constexpr uint32_t kTrbEnableSlot = 9;
constexpr uint32_t kTrbDisableSlot = 10;
constexpr uint32_t kTrbAddressDevice = 11;
constexpr uint32_t kTrbConfigureEndpoint = 12;
constexpr uint32_t kTrbEvaluateContext = 13;
constexpr uint32_t kTrbResetEndpoint = 14;
constexpr uint32_t kTrbStopEndpoint = 15;
constexpr uint32_t kTrbSetTrDequeue = 16;
constexpr uint32_t kTrbResetDevice = 17;
constexpr uint32_t kTrbForceEvent = 18;
constexpr uint32_t kTrbNegotiateBandwidth = 19;
constexpr uint32_t kTrbSetLtv = 20;
constexpr uint32_t kTrbGetPortBandwidth = 21;
constexpr uint32_t kTrbForceHeader = 22;
// The command ring's no-op; transfer rings use kTrbNoOpTransfer (8) instead.
constexpr uint32_t kTrbNoOp = 23;
constexpr uint32_t kTrbGetExtendedProperty = 24;
constexpr uint32_t kTrbTransferEvent = 32;
constexpr uint32_t kTrbCommandCompletion = 33;
constexpr uint32_t kTrbPortStatusChange = 34;
constexpr uint32_t kTrbHostControllerEvent = 37;

// Codes and types are both plain uint32_t and their values overlap (1 is also kTrbNormal), so the
// compiler cannot catch a mix-up.
constexpr uint32_t kCodeSuccess = 1;
constexpr uint32_t kCodeBabble = 3;
constexpr uint32_t kCodeTransactionError = 4;
constexpr uint32_t kCodeTrbError = 5;
constexpr uint32_t kCodeStall = 6;
constexpr uint32_t kCodeResourceError = 7;
constexpr uint32_t kCodeBandwidthError = 8;
constexpr uint32_t kCodeNoSlots = 9;
constexpr uint32_t kCodeSlotNotEnabled = 11;
constexpr uint32_t kCodeShortPacket = 13;
constexpr uint32_t kCodeParameterError = 17;
constexpr uint32_t kCodeContextStateError = 19;
constexpr uint32_t kCodeEventRingFull = 21;
constexpr uint32_t kCodeCommandRingStopped = 24;
constexpr uint32_t kCodeCommandAborted = 25;
constexpr uint32_t kCodeStopped = 26;
constexpr uint32_t kCodeStoppedLengthInvalid = 27;
constexpr uint32_t kCodeStoppedShortPacket = 28;

// Links can form a loop, so following them without a limit might never end.
constexpr uint32_t kMaxLinksInARow = 64;  // a ring of Link TRBs only is left idle

// The type sits in bits 10 to 15; the mask drops higher fields such as the slot ID. For example,
// 0x01008401 shifts to 0x4021 and masks to 0x21, which is 33, kTrbCommandCompletion.
inline uint32_t TrbType(uint32_t control) { return (control >> 10) & 0x3F; }

}  // namespace rigsim::xhci_trb
