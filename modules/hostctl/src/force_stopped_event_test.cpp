// TD 4.15: Stop Endpoint on an interrupt endpoint of a compliance device's
// loop-back pair. Case 1 stops it before anything was queued (a forced
// Stopped - Length Invalid event at the dequeue position), case 2 during a
// TD (Stopped with the bytes left), case 3 with TDs queued behind the
// stopped one (the controller must drop what it read ahead), case 4 once it
// has stalled (Context State Error). Checks that end a case throw; the
// others log their assertion and let the case go on.
#include "hostctl/force_stopped_event_test.h"

#include "command_steps.h"
#include "port_events.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/access.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace hostctl {

namespace {

using namespace command_steps;
using transfer::kIoc;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;
using completion_code::kStallError;
using completion_code::kSuccess;

// xHCI completion codes, which an event carries in bits 31:24 of its third dword. 26 to 28 are the
// three ways a Transfer Event can report a stop; 19 is the refusal of a command the endpoint's
// state doesn't allow.
constexpr uint32_t kStopped = 26;
constexpr uint32_t kStoppedLengthInvalid = 27;
constexpr uint32_t kStoppedShortPacket = 28;
constexpr uint32_t kContextStateError = 19;
constexpr uint32_t kEpRunning = 1;
constexpr uint16_t kVersion096 = 0x96;
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kSpcBit = 1u << 9;  // HCCPARAMS1: Stopped - Short Packet Capability
// An index has to stay below this, so 1023 is the last that passes. That matches the Normal TRB,
// whose interrupter field is 10 bits wide.
constexpr uint32_t kMaxInterrupterNumber = 1024;

// The loop-back rings hold 32 TRBs, so the 12 TDs of case 3 fit in the first segment. That case
// turns an event's TRB pointer into an index of that segment and depends on this.
constexpr uint32_t kPrimaryEventTrbs = 8;
constexpr uint32_t kEventTrbs = 256;
constexpr uint32_t kCommandTrbs = 4;
constexpr uint32_t kControlTrbs = 256;
constexpr uint32_t kLoopbackTrbs = 32;

constexpr uint32_t kCommandWaitMs = 1000;
constexpr uint32_t kDoorbellSettleMs = 20;
// Serves twice: as the silence asked for after a stop, and as the whole time budget of the last
// loop in case 3. Raising it lengthens each run of cases 2 and 3, which are repeated per
// interrupter.
constexpr uint32_t kQuietAfterStopMs = 2000;
constexpr uint32_t kModeSettleMs = 100;
constexpr uint32_t kEventWaitMs = 1000;
constexpr uint32_t kSecondEventWaitMs = 10;

// A TD must not be longer than its buffer: 240 bytes fill the case buffer exactly, and the 32
// bytes of a second TD fit in the 96 of the queued one. The queued TDs all point at the start of
// the same buffer.
constexpr uint32_t kSuperMuttTdBytes = 240;
constexpr uint32_t kLowSpeedTdBytes = 16;
constexpr uint32_t kCaseBufferBytes = 240;
constexpr uint32_t kQueuedBufferBytes = 96;
constexpr uint32_t kStallBufferBytes = 32;
constexpr uint32_t kQueuedTds = 12;
constexpr uint32_t kQueuedTdBytes = 8;
constexpr uint32_t kFirstTdBytes = 8;
constexpr uint32_t kSecondTdBytes = 32;

// Response modes of the VEN_Change_EP record (byte 13).
constexpr uint8_t kModeNormal = 0;
constexpr uint8_t kModeStall = 1;
constexpr uint8_t kModeNak = 2;

// Assertion numbers handed to LogAssertXHCI through Assert or FailUnlessAssert. One wrong event
// can raise two of them, as in AssertNotStopped and ExpectQuietAfterStop.
constexpr uint32_t kAssertStoppedInProgress = 109;
constexpr uint32_t kAssertStopRefused = 111;
constexpr uint32_t kAssertCacheDropped = 114;
constexpr uint32_t kAssertStoppedEvent = 115;
constexpr uint32_t kAssertStoppedEvent096 = 116;
constexpr uint32_t kAssertNoEventEmpty096 = 117;
constexpr uint32_t kAssertEventsBeforeCompletion = 118;
constexpr uint32_t kAssertResidual = 123;
constexpr uint32_t kAssertForcedEvent = 132;
constexpr uint32_t kAssertStoppedShortPacket = 133;
constexpr uint32_t kAssertStoppedForced = 135;
constexpr uint32_t kAssertPartialTdRestart = 143;
constexpr uint32_t kAssertNoEventWhenStopped = 182;

// Passed through RunXhciTest as a void pointer and cast back in ForceStoppedEventTestBody. It
// lives in the entry point's frame, so the body must be finished before that function returns.
struct ForceStoppedArgument {
  SPEED_TYPE speed;
  uint32_t caseIndex;
};

// Logs at fail level and returns, so the case goes on; a caller that wants to end it throws
// afterwards. Without a current suite it does nothing.
void Assert(uint32_t id) {
  if (CXHCITestSuite* suite = CurrentSuite()) suite->LogAssertXHCI(kLevelFail, id);
}

[[noreturn]] void FailWith(const char* message) {
  LogFailMessage(CurrentSuite(), message);
  ThrowTestFailure();
}

// The low 24 bits of dword 2, with the completion code above them: 0x1A0000F0 is code 26 (Stopped)
// with 0xF0, or 240, bytes. For a stopped TD this is what was left to transfer, not what was
// moved.
uint32_t EventLength(const CXHCIEventTrb& event) { return event.words[2] & 0xFFFFFFu; }

// ---------------------------------------------------------------- controller

// Reset, interrupter 0 with an 8-TRB ring (IMAN.IE, USBCMD.INTE), a 4-TRB
// command ring, the slots, then interrupters 0 to `interrupters` - 1 with
// 256-TRB rings, running.
void BringUpInterrupters(HOST_CONTROLLER_STATE& state, uint32_t interrupters) {
  // Interrupter 0 gets its small ring here and a 256-TRB one in the loop, which starts at 0 again.
  // The controller is started last, once each interrupter has a ring to post events to.
  BringUp(state, kPrimaryEventTrbs, kCommandTrbs, GetMaxDeviceSlots());
  for (uint32_t n = 0; n < interrupters; ++n) {
    if (n >= kMaxInterrupterNumber) ThrowTestFailure();
    InterrupterSetEventRing(GetInterrupter(state, n), {kEventTrbs});
    ring_steps::EnableInterrupterInterrupt(n);
  }
  StartHC();
}

// The case's description, all at information level; none for an index of
// 4 or more.
void LogCaseDescription(uint32_t caseIndex, SPEED_TYPE speed) {
  // The wording follows the requested speed, while RunCase picks the variant by the superMutt
  // flag. The two agree for a low-speed device without that flag, the one kind of device that
  // ForceStoppedEventPortTest accepts without it.
  const bool lowSpeed = speed == kSpeedTypeLow;
  switch (caseIndex) {
    case 0:
      LogInfoText("\nTest Case 1:  Test Stop Endpoint Command between TDs - no transfers have been initiated yet.\n");
      LogInfoText("\tIssue Stop EP Command\n");
      LogInfoText("\tExpecting Command Completion and TransferEvent Completion(StoppedLengthInvalid)\n");
      break;
    case 1: {
      const int bytes = lowSpeed ? static_cast<int>(kLowSpeedTdBytes) : static_cast<int>(kSuperMuttTdBytes);
      LogInfoText("\nTest Case 2:  Test Stop Endpoint Command during normal transfer\n");
      LogSuiteFormatted(kLevelInfo, "\tSend %d bytes on interrupt Out EP (normal device response)\n", bytes);
      LogInfoText("\tIssue Stop EP Command\n");
      LogSuiteFormatted(kLevelInfo,
                        "\tExpecting Command Completion and TransferEvent Completion (Stopped) with transfer length <= "
                        "%d\n",
                        bytes);
      break;
    }
    case 2:
      if (lowSpeed) {
        LogInfoText("\nTest Case 3:  Test Stop Endpoint Command with 2 TDs\n");
        LogSuiteFormatted(kLevelInfo, "\tFirst TD is %d bytes.  Second TD is %d bytes. (NAK device response)\n",
                          static_cast<int>(kFirstTdBytes), static_cast<int>(kSecondTdBytes));
      } else {
        LogInfoText("\nTest Case 3:  Test Stop Endpoint Command with several TDs\n");
        LogSuiteFormatted(kLevelInfo, "\tQueue %d TDs of size %d \n", static_cast<int>(kQueuedTds),
                          static_cast<int>(kQueuedTdBytes));
      }
      LogInfoText("\tRing Doorbell\n\tIssue Stop EP Command\n");
      LogSuiteFormatted(kLevelInfo,
                        "\tExpecting Command Completion and TransferEvent Completion (Stopped) with transfer length = "
                        "%d\n",
                        static_cast<int>(kQueuedTdBytes));
      if (lowSpeed) {
        LogInfoText("\tChange device to NO NAK response\n");
        LogInfoText("\tInvalidate 2nd TD\n");
      } else {
        LogInfoText("\tInvalidate next TD\n");
      }
      LogInfoText("\tRing doorbell\n");
      LogInfoText("\tExpect no completion event (invalidated TRBs)\n");
      break;
    case 3:
      LogInfoText("\nTest Case 4:  Test Stop Endpoint Command for stalled endpoint\n");
      LogSuiteFormatted(kLevelInfo, "\tQueue 3- %d byte TDs on interrupt EP\n", static_cast<int>(kStallBufferBytes));
      LogInfoText("\tExpect transfer completion (StallError)\n");
      LogInfoText("\tStop EP Command\n");
      LogInfoText("\tExpect Command Completion (Context State Error)\n");
      break;
    default: break;
  }
}

// ---------------------------------------------------------------- the loop-back pair

// What the cases get of the per-port set-up.
struct PairSetUp {
  // The fields are filled in stages by ForceStoppedEventPortTest, the rings last, and the cases
  // run after that. The pointers are borrowed: nothing here frees them, and they stay usable only
  // while the slot's contexts and rings do.
  uint8_t slotId = 0;
  CXHCITransferRing* control = nullptr;
  CXHCIEndpointContext* controlContext = nullptr;
  // An endpoint goes by three numbers. The table index and the address are for the vendor requests
  // to the device; the DCI is for the controller's contexts, rings and commands. By the xHCI rule
  // the DCI is twice the endpoint number plus 1 for IN, so 0x01 gives 2 and 0x81 gives 3.
  uint32_t outIndex = 0;
  uint32_t inIndex = 0;
  uint8_t outAddress = 0;
  uint8_t inAddress = 0;
  uint32_t outDci = 0;
  uint32_t inDci = 0;
  CXHCITransferRing* outRing = nullptr;
  CXHCITransferRing* inRing = nullptr;
  // Major revision of the port. The value 2 selects both the format of the endpoint table and the
  // way SetResponseMode tells the device how to answer.
  uint8_t revision = 0;
  bool superMutt = false;
  // The interrupter named in the TRBs, where their Transfer Events must arrive. Command
  // completions are expected on interrupter 0 whatever this is.
  uint16_t interrupter = 0;
  XHCI_CONTEXT_BUFFER* output = nullptr;
  uint16_t version = 0;
  bool spc = false;
};

// The endpoint the device answers with `mode`: on a USB 2 port through the
// record's byte 13; on others the record with mode 0, then the NRDY and
// STALL rates.
void SetResponseMode(const PairSetUp& pair, uint32_t index, uint8_t address, uint8_t mode, uint16_t nrdyRate,
                     uint16_t stallRate) {
  // Starts zeroed, so byte 13 stays 0 on the path that doesn't set it. On that path `mode` is not
  // read at all: a caller has to express the same behaviour in the rates too, as case 4 does by
  // passing kModeStall together with a stall rate of 1.
  std::array<uint8_t, 16> record{};
  record[0] = 0x0F;
  record[1] = address;
  record[2] = 8;
  const auto entry = static_cast<uint16_t>(index);
  if (pair.revision == 2) {
    record[13] = mode;
    VenChangeEp(*pair.control, record, entry);
    return;
  }
  VenChangeEp(*pair.control, record, entry);
  VenSetNrdyRate(*pair.control, entry, nrdyRate);
  VenSetStallRate(*pair.control, entry, stallRate);
}

// Asks for the same behaviour in both forms, mode 2 for a USB 2 port and an NRDY rate of 1 for
// others, so callers need not look at the revision.
void SetNakMode(const PairSetUp& pair, uint32_t index, uint8_t address) {
  SetResponseMode(pair, index, address, kModeNak, 1, 0);
}
// Zero rates matter on ports that are not USB 2: they replace an NRDY or stall rate set earlier,
// which a mode of 0 alone would not do there.
void SetNormalMode(const PairSetUp& pair, uint32_t index, uint8_t address) {
  SetResponseMode(pair, index, address, kModeNormal, 0, 0);
}

// The Normal TRB of the cases: the buffer, `length` bytes, TD Size 0, the
// interrupter, IOC.
CXHCITransferTrb NormalTrb(const DRIVER_BUFFER& buffer, uint32_t length, uint16_t interrupter) {
  CXHCITransferTrb trb(kTrbNormal);
  const uint64_t address = GetBufferPhysicalAddress(buffer);
  trb.words[0] = static_cast<uint32_t>(address);
  trb.words[1] = static_cast<uint32_t>(address >> 32);
  // Length in bits 16:0, TD Size left 0 in bits 21:17, interrupter in bits 31:22. 240 bytes on
  // interrupter 3 give 0x00C000F0. The masks cut off larger values silently, so a length above
  // 0x1FFFF would be queued wrong without an error.
  trb.words[2] = (length & 0x1FFFFu) | (uint32_t{interrupter} & 0x3FFu) << 22;
  // Or-ed in, since the constructor was given the TRB type and that lies in the same dword.
  // Without IOC a TD that completes normally would raise no event, and the checks for unwanted
  // completions would see nothing.
  trb.words[3] |= kIoc;
  return trb;
}

void Enqueue(CXHCITransferRing& ring, const CXHCITransferTrb& trb) {
  uint64_t address = 0;
  ring.Enqueue(trb, address);
}

// A driver buffer of the case, freed however the case ends.
struct CaseBuffer {
  // If the allocation check throws, `held` is already a complete member, so its destructor still
  // runs. The cases declare this object ahead of their transfers, so the buffer outlives the waits
  // that follow.
  explicit CaseBuffer(uint32_t bytes) {
    CXHCITestSuite::AllocateBuffer(held.buffer, bytes, 1);
    ThrowUnless(held.buffer.handle != nullptr);
  }
  const DRIVER_BUFFER& Get() const { return held.buffer; }
  ScopedDriverBuffer held;
};

void DumpStopEvents(const CXHCIEventTrb& transfer, const CXHCIEventTrb& completion) {
  LogTransferEventHeader();
  transfer.Dump(kLevelInfo);
  LogInfoText("Command Event:\n");
  completion.Dump(kLevelInfo);
}

// A Stopped event expected and some other code came: 115, then 135 with SPC
// or 109 without.
void AssertNotStopped(bool spc) {
  // Both lines are logged and nothing is thrown, so the residual and interrupter checks of the
  // caller still run after a wrong code.
  Assert(kAssertStoppedEvent);
  Assert(spc ? kAssertStoppedForced : kAssertStoppedInProgress);
}

// The Stop Endpoint's completion and the interrupters of both events.
void JudgeStopCompletion(const CXHCIEventTrb& transfer, const CXHCIEventTrb& completion, uint16_t interrupter,
                         const char* transferInterrupterText, const char* completionInterrupterText) {
  // Both events have to be present: the callers rule out an empty transfer event first. The
  // Transfer Event goes to the interrupter the TRB named, the command's completion to interrupter
  // 0. All of these checks end the case.
  if (transfer.interrupter != interrupter) FailWith(transferInterrupterText);
  if (completion.CompletionCode() != kSuccess || completion.Type() != kTrbCommandCompletionEvent)
    FailWith("Stop Endpoint Command failed.");
  if (completion.interrupter != 0) FailWith(completionInterrupterText);
}

// Any event within 2000 ms of a stop is one too many.
void ExpectQuietAfterStop(uint32_t secondAssertion) {
  // An empty event means the wait ran out, which is the good outcome, so a passing case spends the
  // full 2000 ms here. Events of any type count, not just Transfer Events.
  CXHCIEventTrb event;
  HostWaitForEvent(CurrentHostState(), event, kQuietAfterStopMs);
  if (event.IsEmpty()) return;
  LogSuiteText(kLevelFail, secondAssertion == kAssertNoEventWhenStopped
                               ? "Event generated after StopEndpoint Command"
                               : "Event generated after StopEndpoint Command.\n");
  Assert(kAssertEventsBeforeCompletion);
  Assert(secondAssertion);
  ThrowTestFailure();
}

// ---------------------------------------------------------------- case 1

void StopBetweenTdsCase(uint8_t slotId, uint32_t dci, CXHCITransferRing& ring) {
  // Nothing has been queued on the ring and its doorbell has not been rung, so the event comes
  // from the stop alone. A wrong code or length is logged and the case goes on; a missing event or
  // a wrong pointer ends it.
  CXHCIEventTrb completion;
  CXHCIEventTrb transfer;
  HostStopEndpointCollectEvents(CurrentHostState(), slotId, dci, completion, transfer);
  DumpStopEvents(transfer, completion);
  if (transfer.IsEmpty()) {
    LogFailMessage(CurrentSuite(), "No Transfer Event generated by Stop Endpoint");
    Assert(kAssertForcedEvent);
    ThrowTestFailure();
  }
  // Length Invalid is the expected code because no TD was in progress whose remaining bytes could
  // be counted; the length field must then read 0.
  if (transfer.CompletionCode() != kStoppedLengthInvalid) {
    LogSuiteText(kLevelError, "Transfer Event completion code is not Stopped - Invalid Length\n");
    Assert(kAssertForcedEvent);
  }
  ThrowUnless(transfer.Type() == kTrbTransferEvent);
  if (EventLength(transfer) != 0) {
    LogSuiteText(kLevelError, "Transfer length is not 0");
    Assert(kAssertForcedEvent);
  }
  // No TRB was there to name an interrupter, so the slot context's choice applies, and the test
  // expects that to be 0.
  if (transfer.interrupter != 0) FailWith("Transfer Event interrupt is incorrect - should be slot context interrupter");

  // The dequeue position is where software would place its next TRB.
  ThrowUnless(ring.cursor != nullptr);
  // The cursor has not moved, so the address is that of the ring's next free TRB. TRBs are 16
  // bytes: index 0 of a segment at 0x1000 gives 0x1000, index 2 would give 0x1020.
  const uint64_t expected = ring.Segment(ring.cursor->segmentIndex).GetTrbAddress(ring.cursor->trbIndex);
  const auto expectedLo = static_cast<uint32_t>(expected);
  const auto expectedHi = static_cast<uint32_t>(expected >> 32);
  // Both halves are compared before anything is thrown, so the log shows each one that differs.
  const bool loDiffers = transfer.words[0] != expectedLo;
  const bool hiDiffers = transfer.words[1] != expectedHi;
  if (loDiffers)
    LogSuiteFormatted(kLevelFail, "TransferEvent.TRBPointerLo != EnqueuePtr.Lo  %x != %x\n", transfer.words[0], expectedLo);
  if (hiDiffers)
    LogSuiteFormatted(kLevelFail, "TransferEvent.TRBPointerHi != EnqueuePtr.Hi  %x != %x\n", transfer.words[1], expectedHi);
  if (loDiffers || hiDiffers) {
    Assert(kAssertForcedEvent);
    ThrowTestFailure();
  }

  completion.Dump(kLevelInfo);
  if (completion.CompletionCode() != kSuccess) {
    LogFailMessage(CurrentSuite(), "Invalid Command Completion event");
    Assert(kAssertForcedEvent);
    ThrowTestFailure();
  }
  if (completion.interrupter != 0) FailWith("Command Event invalid interrrupter");
}

// ---------------------------------------------------------------- case 2

void StopDuringTransferCase(const PairSetUp& pair) {
  // Either length fits the 240-byte buffer. With the superMutt flag the device was told by
  // ForceStoppedEventPortTest to answer NAK or NRDY, which keeps the TD pending while the stop is
  // issued.
  const uint32_t length = pair.superMutt ? kSuperMuttTdBytes : kLowSpeedTdBytes;
  LogSuiteFormatted(kLevelInfo, "Do interrupt OUT transfer with TRBTransferLength = %ld.\n", static_cast<long>(length));
  const CaseBuffer data(kCaseBufferBytes);
  Enqueue(*pair.outRing, NormalTrb(data.Get(), length, pair.interrupter));
  pair.outRing->RingDoorbell();
  // Gives the controller time to take up the TD. If the stop came at once, it could find the
  // endpoint with no TD started and report a different kind of stop.
  kx::platform::SleepMs(kDoorbellSettleMs);

  CXHCIEventTrb completion;
  CXHCIEventTrb transfer;
  HostStopEndpointCollectEvents(CurrentHostState(), pair.slotId, pair.outDci, completion, transfer);
  if (transfer.IsEmpty()) FailWith("No stopped Transfer event generated");
  ThrowUnless(transfer.Type() == kTrbTransferEvent);
  const uint32_t residual = EventLength(transfer);
  LogSuiteFormatted(kLevelInfo, "Stopped Transfer Event generated.  TRBTransferLength=%d.\n", static_cast<int>(residual));
  DumpStopEvents(transfer, completion);
  if (transfer.CompletionCode() != kStopped) {
    LogCompletionNotStopped();
    AssertNotStopped(pair.spc);
  }
  // The residual can be anything from 0 to the full TD. If 64 of 240 bytes had gone out, 176 would
  // be left; if none had, all 240, which still passes. A larger value can't describe this TD.
  if (residual > length) {
    LogSuiteFormatted(kLevelError, "Residual transfer length is greater than %d.\n", static_cast<int>(length));
    Assert(kAssertResidual);
  }
  JudgeStopCompletion(transfer, completion, pair.interrupter, "Incorrect interrupter for transfer event",
                      "Incorrect interrupter for Command Completion Event");
  ExpectQuietAfterStop(kAssertNoEventWhenStopped);
}

// ---------------------------------------------------------------- case 3

// The Stopped event of case 3: its code, its residual (`exact`: equal to
// the TD's 8 bytes, else at most 8), its interrupter and the command's.
void JudgeQueuedStop(const CXHCIEventTrb& stopped, const CXHCIEventTrb& completion, const PairSetUp& pair,
                     bool exact) {
  LogInfoText("Stopped Transfer Event generated. \n");
  if (stopped.CompletionCode() != kStopped) {
    LogSuiteText(kLevelError, "Completion code is not Stopped\n");
    AssertNotStopped(pair.spc);
  }
  ThrowUnless(stopped.Type() == kTrbTransferEvent);
  const uint32_t residual = EventLength(stopped);
  // An exact residual is asked for when the device was answering NAK: it took nothing, so all 8
  // bytes remain. With TDs flowing the stop can fall anywhere in a TD, and then only the upper
  // bound holds.
  if (exact && residual != kQueuedTdBytes) {
    LogSuiteFormatted(kLevelError, "Transfer length is not %d\n", static_cast<int>(kQueuedTdBytes));
    Assert(kAssertResidual);
  }
  if (!exact && residual > kQueuedTdBytes) {
    LogSuiteFormatted(kLevelError, "Transfer length is not less than %d\n", static_cast<int>(kQueuedTdBytes));
    Assert(kAssertResidual);
  }
  JudgeStopCompletion(stopped, completion, pair.interrupter, "Incorrect interrupter for Transfer Event",
                      "Incorrect interrupter for Command Completion event");
}

// Variant for devices without the superMutt flag. The NAKing device holds the first TD open with a
// second one behind it; after the stop the second is taken back and the doorbell rung again. A
// controller that kept the second TRB from its earlier read would still run it.
void StopWithTwoTdsCase(const PairSetUp& pair) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  SetNakMode(pair, pair.outIndex, pair.outAddress);
  const CaseBuffer data(kQueuedBufferBytes);
  Enqueue(*pair.outRing, NormalTrb(data.Get(), kFirstTdBytes, pair.interrupter));
  uint64_t address = 0;
  pair.outRing->WriteTrbAtEnqueue(NormalTrb(data.Get(), kSecondTdBytes, pair.interrupter), address);
  pair.outRing->RingDoorbell();
  kx::platform::SleepMs(kDoorbellSettleMs);
  LogInfoText("Issue Stop Endpoint Command.\n");

  CXHCIEventTrb completion;
  CXHCIEventTrb transfer;
  HostStopEndpointCollectEvents(state, pair.slotId, pair.outDci, completion, transfer);
  // The missing event is logged and both events are dumped before the case is failed, so the log
  // also shows what the command returned.
  if (transfer.IsEmpty()) LogSuiteText(kLevelError, "Did not receive transfer completion event\n");
  DumpStopEvents(transfer, completion);
  if (transfer.IsEmpty()) FailWith("Failed assertion");
  JudgeQueuedStop(transfer, completion, pair, true);

  LogInfoText("Make sure no event generated after stop\n");
  ExpectQuietAfterStop(kAssertPartialTdRestart);

  // The device must accept data again before the restart, or the first TD would stay pending and
  // the controller would never reach the second TRB, leaving the check with nothing to show.
  SetNormalMode(pair, pair.outIndex, pair.outAddress);
  // Overwrites the second TD's TRB, at the same enqueue position, with one the controller doesn't
  // own. This must come before the doorbell: rung first, the controller could rightly fetch the
  // old TRB and its event would prove nothing about its cache.
  pair.outRing->WriteTrbAtEnqueueNotOwned(NormalTrb(data.Get(), kSecondTdBytes, pair.interrupter), address);
  pair.outRing->RingDoorbell();

  CXHCIEventTrb event;
  // One event is allowed here, as the first TD may now complete. A second one within 10 ms of it
  // means that the withdrawn TD ran as well. No event in the first 1000 ms is accepted too.
  HostWaitForEventType(state, event, kEventWaitMs, kTrbTransferEvent);
  if (!event.IsEmpty()) {
    LogInfoText("Event after ringing doorbell:\n");
    event.Dump(kLevelInfo);
    ThrowUnless(event.Type() == kTrbTransferEvent);
    CXHCIEventTrb second;
    HostWaitForEventType(state, second, kSecondEventWaitMs, kTrbTransferEvent);
    if (!second.IsEmpty()) {
      LogInfoText("Second event after ringing doorbell:\n");
      second.Dump(kLevelInfo);
      LogSuiteText(kLevelError,
                   "Event generated - should have been none:  xHC must invalidate TRB cache after Stop Endpoint:");
      second.Dump(kLevelInfo);
      Assert(kAssertCacheDropped);
      ThrowTestFailure();
    }
  }
  LogInfoText("No event generated for invalidated TRB (correct behavior)\n");
}

// What the hand-made stop of case 3 brought: the last command completion,
// the last Transfer Event that is not Success, and the Transfer Events.
struct QueuedStopEvents {
  CXHCIEventTrb command;
  CXHCIEventTrb stopped;
  uint32_t transfers = 0;
};

QueuedStopEvents CollectQueuedStop(HOST_CONTROLLER_STATE& state) {
  // Up to 13 events are read, for 12 TDs and the command completion, ending early at the first
  // 1000 ms without one. They are read before being sorted, since successful transfers can arrive
  // ahead of the stop's own events.
  std::vector<CXHCIEventTrb> events;
  for (uint32_t n = 0; n <= kQueuedTds; ++n) {
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, kEventWaitMs);
    if (event.IsEmpty()) break;
    events.push_back(event);
  }
  QueuedStopEvents seen;
  for (const CXHCIEventTrb& event : events) {
    if (event.IsEmpty()) break;
    if (event.Type() == kTrbCommandCompletionEvent) seen.command = event;
    if (event.Type() != kTrbTransferEvent) continue;
    // Counts the stopped TD along with the completed ones: five Success events and one Stopped
    // event give 6. The last loop of case 3 uses this number as its starting point.
    ++seen.transfers;
    if (event.CompletionCode() != kSuccess) seen.stopped = event;
  }
  return seen;
}

// Variant for devices with the superMutt flag. TDs are moving when the stop arrives, so the
// stopped one has to be found from its event, and the TRB after it is then withdrawn.
void StopWithQueuedTdsCase(const PairSetUp& pair) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // Undoes the NAK or NRDY behaviour set up by ForceStoppedEventPortTest, under which the TDs
  // could not move.
  SetNormalMode(pair, pair.outIndex, pair.outAddress);
  kx::platform::SleepMs(kModeSettleMs);
  SetNormalMode(pair, pair.inIndex, pair.inAddress);
  kx::platform::SleepMs(kModeSettleMs);
  PingComplianceDevice(*pair.control, true);

  const CaseBuffer data(kQueuedBufferBytes);
  LogInfoText("Set Enqueue Pointer to TRB location 1 on EP OUT\n");
  const CXHCITransferTrb td = NormalTrb(data.Get(), kQueuedTdBytes, pair.interrupter);
  // Starts at 1, so it queues 11 TDs; the one written at the enqueue position below makes 12.
  for (uint32_t n = 1; n < kQueuedTds; ++n) Enqueue(*pair.outRing, td);
  uint64_t address = 0;
  pair.outRing->WriteTrbAtEnqueue(td, address);
  CXHCITransferRing& ring = *pair.outRing;
  ThrowUnless(ring.SegmentCount() != 0 && ring.Segment(0).trbCount != 0);
  // Address of TRB 0, from which the Stopped event's pointer is turned into an index. This works
  // because the whole batch lies in segment 0.
  const uint64_t base = ring.Segment(0).GetTrbAddress(0);

  ring.RingDoorbell();
  kx::platform::SleepMs(kDoorbellSettleMs);
  LogInfoText("Issue Stop Endpoint Command.\n");
  // Built by hand, since a number of Success events may come before the stop's own.
  // HostStopEndpointCollectEvents, used by the other cases, hands back a single Transfer Event.
  CXHCICommandTrb stop(kTrbStopEndpointCommand);
  // Slot ID in bits 31:24 and DCI in bits 20:16: slot 2 with DCI 3 adds 0x02030000. The TRB type
  // set by the constructor lies lower in the dword and is kept.
  stop.words[3] |= uint32_t{pair.slotId} << 24 | (pair.outDci & 0x1Fu) << 16;
  ThrowUnless(state.structures.commandRing != nullptr);
  state.structures.commandRing->Enqueue(stop, address);
  // Doorbell 0 with target 0 is the command ring's. It has to follow the enqueue, or the
  // controller may look at the ring before the command is there.
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);

  const QueuedStopEvents seen = CollectQueuedStop(state);
  if (seen.command.IsEmpty()) LogSuiteText(kLevelError, "Did not receive command completion event\n");
  if (seen.stopped.IsEmpty()) LogSuiteText(kLevelError, "Did not receive transfer completion event\n");
  LogInfoText("Command Event:\n");
  seen.command.Dump(kLevelInfo);
  if (seen.command.IsEmpty() || seen.stopped.IsEmpty()) FailWith("Failed assertion");
  JudgeQueuedStop(seen.stopped, seen.command, pair, false);
  ExpectQuietAfterStop(kAssertPartialTdRestart);

  // The TD after the stopped one, taken back from the controller.
  const uint32_t stoppedTrb = (seen.stopped.words[0] - static_cast<uint32_t>(base)) / 16;
  ThrowUnless(ring.cursor != nullptr && pair.controlContext != nullptr);
  // Moves the software cursor back to the TRB behind the stopped one. With the segment at 0x1000
  // and an event pointer of 0x1040, the stopped TRB is index 4 and the cursor goes to 5.
  ring.cursor->segmentIndex = 0;
  ring.cursor->trbIndex = stoppedTrb + 1;
  ring.cursor->cycleState = static_cast<uint8_t>(pair.controlContext->words[2] & 1u);
  // Also catches a pointer from outside the segment. One just below the base wraps in the unsigned
  // subtraction: 0x0FF0 less 0x1000, divided by 16, gives 0x0FFFFFFF, far beyond the 32 TRBs, and
  // nothing is written.
  ThrowUnless(ring.cursor->trbIndex < ring.Segment(0).trbCount);
  ring.WriteTrbAtEnqueueNotOwned(td, address);
  ring.RingDoorbell();

  if (seen.transfers >= kQueuedTds) return;
  const uint64_t start = kx::platform::MonotonicMs();
  // All waits share one budget of 2000 ms: after an event at 1500 ms, the next wait is at most 500
  // ms. Findings are logged without throwing, so the loop can record several.
  for (uint32_t n = seen.transfers; n < kQueuedTds; ++n) {
    const uint64_t spent = kx::platform::MonotonicMs() - start;
    if (spent >= kQuietAfterStopMs) break;
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, static_cast<uint32_t>(kQuietAfterStopMs - spent));
    if (event.IsEmpty()) break;
    LogSuiteText(kLevelError, "Event generated:  xHC must invalidate TRB cache after Stop Endpoint");
    Assert(kAssertCacheDropped);
    event.Dump(kLevelInfo);
  }
}

// ---------------------------------------------------------------- case 4

struct StalledTarget {
  // The endpoint that case 4 stalls, chosen in RunCase: IN with the superMutt flag, OUT without.
  // The ring is borrowed from the PairSetUp.
  CXHCITransferRing* ring = nullptr;
  uint32_t index = 0;
  uint8_t address = 0;
  uint32_t dci = 0;
};

// A Stop Endpoint the halted endpoint should have refused but took: what
// its Transfer Event says, by FSE, HCIVERSION and SPC.
void JudgeTakenStop(const CXHCIEventTrb& transfer, const PairSetUp& pair) {
  // Without FSE no Transfer Event is due, so one that came fails the case. Returning here doesn't
  // pass the stop: the caller still rejects a command that completed with Success.
  if (!CurrentHostState().fse) {
    if (!transfer.IsEmpty()) {
      Assert(kAssertNoEventEmpty096);
      ThrowTestFailure();
    }
    return;
  }
  const bool present = !transfer.IsEmpty();
  if (present) {
    ThrowUnless(transfer.Type() == kTrbTransferEvent);
    LogSuiteFormatted(kLevelInfo, "Stopped Transfer Event generated.  TRBTransferLength=%d  Completion code = %d.\n",
                      static_cast<int>(EventLength(transfer)), static_cast<int>(transfer.CompletionCode()));
  }
  if (pair.version == kVersion096) {
    FailUnlessAssert(present && transfer.CompletionCode() == kStopped, kAssertStoppedEvent096);
  } else {
    // After version 0.96 the expected code depends on the capability bit: Stopped - Short Packet
    // (28) with it, plain Stopped (26) without. The assertion number follows the same choice.
    const uint32_t expected = pair.spc ? kStoppedShortPacket : kStopped;
    FailUnlessAssert(present && transfer.CompletionCode() == expected,
                     pair.spc ? kAssertStoppedShortPacket : kAssertStoppedEvent);
    if (transfer.interrupter != pair.interrupter) FailWith("Incorrect interrupter for Transfer event completion");
  }
  FailUnlessAssert(EventLength(transfer) < kStallBufferBytes, kAssertResidual);
}

void StopStalledEndpointCase(const PairSetUp& pair, const StalledTarget& target, uint8_t& retry) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const CaseBuffer data(kStallBufferBytes);
  // The stall is asked for in both forms, so it works for either port revision: the mode for USB
  // 2, the stall rate for others.
  SetResponseMode(pair, target.index, target.address, kModeStall, 0, 1);
  PingComplianceDevice(*pair.control, pair.superMutt);
  const CXHCITransferTrb td = NormalTrb(data.Get(), kStallBufferBytes, pair.interrupter);
  // The first TD meets the stall; the second stays queued behind it, so the endpoint is halted
  // with work still pending when the stop arrives.
  Enqueue(*target.ring, td);
  Enqueue(*target.ring, td);
  target.ring->RingDoorbell();
  kx::platform::SleepMs(kDoorbellSettleMs);

  CXHCIEventTrb stall;
  HostWaitForEventType(state, stall, kEventWaitMs, kTrbTransferEvent);
  // A missing stall is reported through `retry` and not thrown, so ForceStoppedEventPortTest still
  // drops the endpoints and its caller can decide on another attempt.
  if (stall.IsEmpty()) {
    LogSuiteText(kLevelError, "No stall event returned\n");
    retry = 1;
    return;
  }
  if (stall.CompletionCode() != kStallError) {
    LogSuiteText(kLevelError, "Completion code incorrect\n");
    FailWith("xHC must return STALL");
  }

  CXHCIEventTrb completion;
  CXHCIEventTrb transfer;
  HostStopEndpointCollectEvents(state, pair.slotId, target.dci, completion, transfer);
  // This is the passing branch: a halted endpoint can't be stopped, so the command must be
  // refused. The context is then checked to make sure that the endpoint isn't Running (1); Halted,
  // which is 2, passes.
  if (completion.CompletionCode() == kContextStateError) {
    LogInfoText("TrbContextStateError generated.\n");
    ThrowUnless(pair.output != nullptr);
    // As the controller left it: read back from the output Device Context.
    CXHCIEndpointContext* context = ContextBufferGetEndpointContext(*pair.output, target.dci, state.csz);
    ThrowUnless(context != nullptr);
    FailUnlessAssert(ContextField(context->words, ep::kEpState) != kEpRunning, kAssertStopRefused);
    if (completion.interrupter != 0) FailWith("Incorrect interrupter for Command Completion event");
  } else {
    // The Transfer Event is judged first, so its more specific assertion is the one reported.
    // After that a completion of Success fails in any case.
    JudgeTakenStop(transfer, pair);
    if (completion.CompletionCode() == kSuccess) FailWith("Stop Endpoint Command succeeded on STALLed endpoint.");
  }
  if (completion.Type() != kTrbCommandCompletionEvent) FailWith("Stop Endpoint Command failed.");
  if (completion.interrupter != 0) FailWith("Incorrect interrupter for Command completion event");

  port_events::RunAborted();
  CXHCIEventTrb late;
  HostWaitForEvent(state, late, kQuietAfterStopMs);
  if (!late.IsEmpty()) {
    LogFailMessage(CurrentSuite(), "Event generated after StopEndpoint Command");
    Assert(kAssertEventsBeforeCompletion);
    ThrowTestFailure();
  }
}

// ---------------------------------------------------------------- per port

void ThrowOnAbortRequest() {
  // Throws with the abort level, which keeps a cancelled run apart from a failed one. It is called
  // ahead of steps that would otherwise go on talking to the device.
  if (port_events::RunAborted()) ThrowTestFailure(kLevelAbort);
}

// The interrupt OUT entry of a USB 2 device's table and its IN partner.
bool FindUsb2InterruptPair(const std::vector<EP_TABLE_ENTRY>& table, PairSetUp& pair) {
  for (uint32_t i = 0; i < table.size(); ++i) {
    const EP_TABLE_ENTRY& entry = table[i];
    // Bit 7 of an endpoint address marks IN, so those entries are passed over: the search starts
    // from the OUT side and finds IN through the loop-back index.
    if ((entry.EpAddress() & 0x80) != 0 || (entry.SupportedModes() & 0x02) == 0) continue;
    if (EpTableEntryModes(entry, kTransferInterrupt)[0] == 0) continue;
    pair.outIndex = i;
    pair.outAddress = entry.EpAddress();
    pair.inIndex = entry.LoopbackIndex();
    // The first fitting entry decides. If its partner index lies outside the table the search
    // fails without trying later entries, and `pair` is left half filled; FindInterruptPair throws
    // then, so nobody reads it.
    if (pair.inIndex >= table.size()) return false;
    pair.inAddress = table[pair.inIndex].EpAddress();
    return true;
  }
  return false;
}

bool FindUsb3InterruptPair(const std::vector<USB3_EP_TABLE_ENTRY>& table, PairSetUp& pair) {
  // Both start above any possible table size, so a lookup that leaves them untouched fails the
  // range check below and no entry is read.
  uint32_t index = UINT32_MAX;
  uint32_t loopback = UINT32_MAX;
  FindUsb3LoopbackEndpoint(table, kTransferInterrupt, index, loopback);
  if (index >= table.size() || loopback >= table.size()) return false;
  pair.outIndex = index;
  pair.inIndex = loopback;
  pair.outAddress = table[index].EpAddress();
  pair.inAddress = table[loopback].EpAddress();
  return true;
}

// Needs `revision` and the control ring, so it can run only once the device is addressed. A device
// without a usable pair ends the run at abort level, not as a failure of the controller.
void FindInterruptPair(PairSetUp& pair) {
  const bool found = pair.revision == 2 ? FindUsb2InterruptPair(VenGetEpTable(*pair.control), pair)
                                        : FindUsb3InterruptPair(VenGetUsb3EpTable(*pair.control), pair);
  if (found) return;
  if (pair.revision == 2) LogLoopbackEndpointNotFound(kTransferInterrupt);
  ThrowTestFailure(kLevelAbort);
}

// Returns a reference into the input context's endpoint, so the ring must have been created first:
// endpoint 1 before addressing, the pair in ConfigureInterruptLoopbackPair. An endpoint without a
// ring throws.
CXHCITransferRing& RingOf(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCIEndpointContext* context = ContextBufferEndpoint(input, dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr && context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

// One packet of 8 bytes per service interval. Interval 3 means 2 to the power 3 times 125
// microseconds, or 1 ms, and a 240-byte TD takes 30 packets. The ring is created before Write,
// because the context has to carry its address.
void SetUpInterruptEndpoint(CXHCIEndpointContext& context, uint32_t type) {
  context.Set(ep::kEpType, type);
  context.Set(ep::kMaxPacketSize, 8);
  context.Set(ep::kCErr, 3);
  context.Set(ep::kAverageTrbLength, 8);
  context.Set(ep::kMaxEsitPayloadLo, 8);
  context.Set(ep::kInterval, 3);
  context.CreateTransferRing({kLoopbackTrbs});
  context.Write();
}

// Cases 1 and 4 work on the endpoint chosen here, IN with the superMutt flag and OUT without;
// cases 2 and 3 use OUT for both. Both rings must be set before the call.
void RunCase(uint32_t caseIndex, PairSetUp& pair, uint8_t& retry) {
  const bool mutt = pair.superMutt;
  CXHCITransferRing& testedRing = mutt ? *pair.inRing : *pair.outRing;
  const uint32_t testedDci = mutt ? pair.inDci : pair.outDci;
  switch (caseIndex) {
    case 0: StopBetweenTdsCase(pair.slotId, testedDci, testedRing); break;
    case 1: StopDuringTransferCase(pair); break;
    case 2:
      if (mutt) {
        StopWithQueuedTdsCase(pair);
      } else {
        StopWithTwoTdsCase(pair);
      }
      break;
    case 3: {
      const StalledTarget target{&testedRing, mutt ? pair.inIndex : pair.outIndex,
                                 mutt ? pair.inAddress : pair.outAddress, testedDci};
      StopStalledEndpointCase(pair, target, retry);
      break;
    }
    default: throw KXException("TD 4.15 internal error!\n");
  }
}

// The first bring-up only serves to look for exposed ports and log the controller's traits. It is
// stopped again, and each attempt below starts from a fresh one.
TEST_STATUS ForceStoppedEventTestBody(void* argument) {
  const auto& args = *static_cast<const ForceStoppedArgument*>(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  LogSuiteFormatted(kLevelInfo, "\nTesting %s\n", GetSpeedTypeName(args.speed));
  const uint16_t maxIntrs = GetMaxInterrupters();
  BringUpInterrupters(state, maxIntrs);
  if (!HostHasExposedRootPorts(state, args.speed) && !HostHasExposedHubPorts(state, args.speed)) {
    LogSuiteFormatted(kLevelInfo, "No exposed root hub ports or exposed embedded hub ports for %s.  Exiting test.\n",
                      GetSpeedTypeName(args.speed));
    StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }
  LogSuiteFormatted(kLevelInfo, "Host Version 0x%x\n", static_cast<unsigned>(GetHciVersion()));
  LogSuiteFormatted(kLevelInfo, "Testing FSE = %d\n", state.fse ? 1 : 0);
  StopAndForget(state);
  LogCaseDescription(args.caseIndex, args.speed);

  port_events::RunAborted();
  // Cases 2 and 3 are about the interrupter a TRB names: once per interrupter.
  const uint32_t runs = args.caseIndex == 0 || args.caseIndex == 3 ? 1 : maxIntrs;
  // The second attempt exists for case 4 at SuperSpeed only. For other cases or speeds, whatever
  // `retry` holds is ignored.
  const bool mayRetry = args.caseIndex == 3 && args.speed == kSpeedTypeSuper;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  for (uint32_t n = 0; n < runs && IsTestStatusSuccess(status); ++n) {
    if (port_events::RunAborted()) status |= kLevelAbort;
    for (bool retried = false;;) {
      // Brings up as many interrupters as there are runs. With 8 of them, case 2 runs for 0 to 7
      // and all 8 have rings each time; case 1 runs once with interrupter 0 alone.
      BringUpInterrupters(state, runs);
      if (mayRetry) ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
      uint32_t portKey = 0;
      status |= ConnectCheck(args.speed, false, &portKey, 0, nullptr);
      CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(state), portKey, false);
      ThrowUnless(port != nullptr);
      LogSuiteFormatted(kLevelInfo, "\nTesting interrupter %d\n", static_cast<int>(n));
      // Cleared for each attempt, so a request from the first can't count for the second. If both
      // attempts set it, the first leads to a repeat and the second to the fail-level line.
      uint8_t retry = 0;
      status |= ForceStoppedEventPortTest(*port, static_cast<uint16_t>(n), args.caseIndex, retry);
      const bool again = mayRetry && retry == 1 && !retried;
      // The fail-level line fails the test; the walk goes on to the next interrupter.
      if (mayRetry && retry == 1 && !again) LogSuiteText(kLevelFail, "Retry failed, quitting test.");
      if (again) LogInfoText("Retrying test case\n");
      if (mayRetry) ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
      // Runs before the loop is left or repeated, so the next BringUpInterrupters finds a stopped
      // controller. An exception from the port test skips it.
      StopAndForget(state);
      if (!again) break;
      retried = true;
    }
  }
  return status;
}

}  // namespace

void LogTransferEventHeader() {
  CXHCITestSuite* suite = CurrentSuite();
  LogText(suite, kLevelInfo, "Transfer Event:\n");
}

// Only the log line; the callers add the assertions, because these depend on the controller's
// capabilities.
void LogCompletionNotStopped() { LogSuiteText(kLevelFail, "Completion code was not Stopped.\n"); }

// Issues the Configure Endpoint command itself, so the caller must already have added both
// endpoints and set the slot's Context Entries in `input`. Type numbers 7 and 3 are the xHCI
// values for Interrupt IN and OUT.
void ConfigureInterruptLoopbackPair(XHCI_CONTEXT_BUFFER& input, CXHCIEndpointContext& in, CXHCIEndpointContext& out,
                                    uint8_t slotId) {
  constexpr uint32_t kEpTypeInterruptIn = 7;
  constexpr uint32_t kEpTypeInterruptOut = 3;
  SetUpInterruptEndpoint(in, kEpTypeInterruptIn);
  SetUpInterruptEndpoint(out, kEpTypeInterruptOut);
  CXHCIEventTrb event;
  HostConfigureEndpoint(CurrentHostState(), event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
}

// Takes one device from Enable Slot to the dropping of its endpoints, with a single case in
// between. Failures are thrown or logged, never returned: whenever it returns, the status is
// success. A throw skips the steps that remain, including the drop at the end.
TEST_STATUS ForceStoppedEventPortTest(CXHCIPortRegs& port, uint16_t interrupter, uint32_t caseIndex, uint8_t& retry) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  PairSetUp pair;
  pair.version = GetHciVersion();
  pair.interrupter = interrupter;

  CXHCICommandTrb enable(kTrbEnableSlotCommand);
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, enable, kCommandWaitMs);
  ThrowOnAbortRequest();
  if (event.CompletionCode() != kSuccess) FailWith("Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  // The new slot's number is in bits 31:24 of the completion's last dword: 0x03008401 means slot
  // 3. The contexts fetched below are looked up by it.
  pair.slotId = static_cast<uint8_t>(event.words[3] >> 24);
  ThrowUnless(state.structures.dcbaa != nullptr);
  pair.output = DcbaaGetDeviceContext(*GetDcbaa(state), pair.slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, pair.slotId, state.csz);

  InputContextSetUpSlot(input, port, portSpeed);
  CXHCIEndpointContext* control = InputContextAddEndpoint(input, 1, state.csz);
  control->Set(ep::kCErr, 3);
  control->Set(ep::kEpType, 4);
  control->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(portSpeed));
  // The control endpoint needs its ring before Address Device, as that command takes the ring's
  // address from the input context.
  control->CreateTransferRing({kControlTrbs});
  control->Write();
  pair.control = &RingOf(input, 1);
  pair.controlContext = ContextBufferEndpoint(input, 1, state.csz);

  LogInfoText("Address Device.\n");
  ThrowOnAbortRequest();
  // With BSR 0 the controller also sends SET_ADDRESS, so the device can answer the vendor and
  // standard requests that follow. None of them may come earlier.
  HostAddressDevice(state, event, pair.slotId, input, 0);
  if (event.CompletionCode() != kSuccess) FailWith("Address Device Command with the BSR bit set to 0 failed.");

  pair.superMutt = IsSuperMuttDevice(*pair.control);
  if (pair.superMutt) {
    LogInfoText("Testing with Microsoft SuperMUTT\n");
    SetConfiguration(*pair.control, 1);
  } else if (portSpeed != kSpeedLow) {
    FailWith("This test will only work with the SuperMUTT (FS/HS/SS)");
  }

  pair.revision = port.GetMajorRevision();
  FindInterruptPair(pair);
  pair.outDci = EndpointDci(pair.outAddress);
  pair.inDci = EndpointDci(pair.inAddress);
  // DCI 0 is the slot context and 1 the control endpoint, so a smaller value here would overwrite
  // one of those.
  ThrowUnless(pair.outDci >= 2 && pair.inDci >= 2);
  pair.spc = (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) & kSpcBit) != 0;
  LogSuiteFormatted(kLevelInfo, "SPC = %d\n", pair.spc ? 1 : 0);

  // Removes the flags left over from Address Device, so that the next command adds just the slot
  // and the pair.
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // Context Entries names the highest context in use, so it is the larger of the two DCIs: 4 and 3
  // give 4. The smaller would leave one endpoint outside the range the controller looks at.
  slot->Set(sc::kContextEntries, std::max(pair.outDci, pair.inDci));
  SlotContextWrite(*slot);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, pair.outDci, state.csz);
  CXHCIEndpointContext* in = InputContextAddEndpoint(input, pair.inDci, state.csz);
  ThrowUnless(out != nullptr && in != nullptr);
  ConfigureInterruptLoopbackPair(input, *in, *out, pair.slotId);

  if (pair.superMutt && pair.revision == 2) {
    SetNakMode(pair, pair.outIndex, pair.outAddress);
    SetNakMode(pair, pair.inIndex, pair.inAddress);
  } else {
    // Here the mode is normal and the NRDY rate does the work: 1 keeps a device with the superMutt
    // flag from taking data at once, 0 lets a low-speed device answer normally. Case 3 changes
    // this for itself.
    const uint16_t nrdy = pair.superMutt ? 1 : 0;
    SetResponseMode(pair, pair.outIndex, pair.outAddress, kModeNormal, nrdy, 0);
    SetResponseMode(pair, pair.inIndex, pair.inAddress, kModeNormal, nrdy, 0);
  }
  PingComplianceDevice(*pair.control, pair.superMutt);

  pair.outRing = &RingOf(input, pair.outDci);
  pair.inRing = &RingOf(input, pair.inDci);
  RunCase(caseIndex, pair, retry);

  // Cleared again, or the add flags of the earlier command would be sent along with the two drops.
  InputContextClearControlFlags(input);
  InputContextDropEndpoint(input, pair.outDci);
  InputContextDropEndpoint(input, pair.inDci);
  HostConfigureEndpoint(state, event, pair.slotId, input, 0);
  if (event.CompletionCode() != kSuccess) FailWith("Deconfigure Endpoint Command failed.");
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl

// `caseIndex` counts from 0 while the title counts from 1, so index 0 is reported as TD.4.15.01.
// Valid values are 0 to 3; a higher one gets no description and makes RunCase throw.
TEST_STATUS TD_4_15_ForceStoppedEventTest(CXHCITestSuite* suite, SPEED_TYPE speed, uint8_t caseIndex) {
  hostctl::ForceStoppedArgument argument{speed, caseIndex};
  const std::string title = CFormattedString().Format("TD.4.15.%02d Force Stopped Event Test", caseIndex + 1);
  return RunXhciTest(suite, title.c_str(), hostctl::ForceStoppedEventTestBody, &argument);
}
