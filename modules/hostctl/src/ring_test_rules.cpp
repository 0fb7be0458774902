// The rules of the ring tests: what the Event Data, Link TRB and doorbell
// events a controller posted must look like, each a list of checks in the
// order the tests make them; the first that fails decides.
#include "hostctl/ring_tests.h"

#include "hostctl/logging.h"

namespace hostctl {

namespace {

// Event TRB types and completion codes.
constexpr uint32_t kTransferEvent = 32;
constexpr uint32_t kCommandCompletionEvent = 33;
constexpr uint32_t kBandwidthRequestEvent = 35;
constexpr uint32_t kHostControllerEvent = 37;
constexpr uint32_t kDeviceNotificationEvent = 38;
constexpr uint32_t kFirstVendorEvent = 48;
using completion_code::kSuccess;
using completion_code::kShortPacket;
constexpr uint32_t kEndpointNotEnabled = 12;

constexpr uint32_t kEventDataFlag = 1u << 2;  // Transfer Event: ED

// What the device sends for a GET_DESCRIPTOR of its device descriptor, and
// each Normal TRB of the bulk TD.
constexpr uint32_t kDeviceDescriptorBytes = 18;
constexpr uint32_t kBulkTrbBytes = 1024;

// The Event Data the control TD's two Event Data TRBs carry (low, high).
constexpr uint32_t kDataStageEventData[2] = {0x01234567u, 0x89ABCDEFu};
constexpr uint32_t kStatusStageEventData[2] = {0x02468ACEu, 0x13579BDFu};

constexpr uint32_t kAssertTransferLinkTarget = 290;
constexpr uint32_t kAssertTransferLinkSlot = 291;
constexpr uint32_t kAssertTransferLinkEndpoint = 292;
constexpr uint32_t kAssertTransferLinkLength = 293;
constexpr uint32_t kAssertTransferLinkCode = 294;
constexpr uint32_t kAssertCommandLinkPrimary = 295;
constexpr uint32_t kAssertCommandLinkEvent = 296;
constexpr uint32_t kAssertCommandLinkSlot = 297;
constexpr uint32_t kAssertCommandLinkCode = 298;
constexpr uint32_t kAssertEdtlaResetAtTd = 299;
constexpr uint32_t kAssertLengthIsEdtla = 301;
constexpr uint32_t kAssertEdtlaResetAfterEvent = 302;
constexpr uint32_t kAssertLengthMoved = 303;
constexpr uint32_t kAssertEdFlag = 304;
constexpr uint32_t kAssertPreviousCode = 305;
constexpr uint32_t kAssertSuccessFirst = 306;
constexpr uint32_t kAssertParameter = 307;
constexpr uint32_t kAssertSecondaryEventTypes = 205;

// The completion code shares this word in bits 31:24, so it has to be masked off: 0x01000012 gives
// 18.
uint32_t LengthOf(const CXHCIEventTrb& event) { return event.words[2] & 0xFFFFFFu; }
bool HasEd(const CXHCIEventTrb& event) { return (event.words[3] & kEventDataFlag) != 0; }
bool Carries(const CXHCIEventTrb& event, const uint32_t (&parameter)[2]) {
  return event.words[0] == parameter[0] && event.words[1] == parameter[1];
}
uint32_t SlotIdOf(const CXHCIEventTrb& event) { return event.words[3] >> 24; }
// The Endpoint ID is five bits wide, in bits 20:16; a last word of 0x05038000 means slot 5,
// endpoint 3.
uint32_t EndpointIdOf(const CXHCIEventTrb& event) { return (event.words[3] >> 16) & 0x1Fu; }

// Number 0 stands for no assertion, so ThrowOnFinding logs the text alone and fails.
RingFinding Text(const char* text) { return RingFinding{0, text, false}; }
const char* const kFirstInvalid = "The 1st Transfer Event is Invalid";
const char* const kSecondInvalid = "The 2nd Transfer Event is Invalid";
const char* const kTransferEventMissing = "A Transfer Event shall be received.";

}  // namespace

// Both events are checked for presence before either is judged, so a missing second event is
// reported ahead of a wrong first one. `length` is the byte count the request asked for, not the
// count received.
RingFinding JudgeEventDataControlEvents(const CXHCIEventTrb& first, const CXHCIEventTrb& second, uint32_t length) {
  if (first.IsEmpty()) return Text(kFirstInvalid);
  if (second.IsEmpty()) return Text(kSecondInvalid);
  if (first.Type() != kTransferEvent) return RingFinding::Silent();
  if (!HasEd(first)) return RingFinding::Assertion(kAssertEdFlag);
  // The device has 18 bytes to send whatever was asked: a request for 64 must still report 18, and
  // then end in Short Packet instead of Success.
  if (LengthOf(first) != kDeviceDescriptorBytes) return RingFinding::Assertion(kAssertLengthMoved);
  // The whole descriptor asked for ends the Data Stage in Success; more
  // asked than sent ends it short, whatever its ISP flag says.
  if (length == kDeviceDescriptorBytes) {
    if (first.CompletionCode() != kSuccess) return Text("The Completion Code isn't Success");
  } else if (first.CompletionCode() != kShortPacket) {
    return RingFinding::Assertion(kAssertPreviousCode);
  }
  if (!Carries(first, kDataStageEventData)) return RingFinding::Assertion(kAssertParameter);
  if (second.Type() != kTransferEvent) return RingFinding::Silent();
  if (!HasEd(second)) return RingFinding::Assertion(kAssertEdFlag);
  // The second event belongs to the Status Stage, which moves no data, so the byte count must have
  // started again from 0 after the first Event Data TRB.
  if (LengthOf(second) != 0) return RingFinding::Assertion(kAssertLengthIsEdtla);
  if (second.CompletionCode() != kSuccess) return RingFinding::Assertion(kAssertSuccessFirst);
  if (!Carries(second, kStatusStageEventData)) return RingFinding::Assertion(kAssertParameter);
  return {};
}

// Looks only at type, length and code; the ED flag and the parameter play no part in this verdict.
RingFinding JudgeLoneEventData(const CXHCIEventTrb& event) {
  if (event.IsEmpty()) return Text(kTransferEventMissing);
  if (event.Type() != kTransferEvent) return RingFinding::Silent();
  // An Event Data TRB alone in its TD has no transfer before it, so a count other than 0 was
  // carried over from an earlier TD.
  if (LengthOf(event) != 0) return RingFinding::Assertion(kAssertEdtlaResetAtTd);
  if (event.CompletionCode() != kSuccess) return RingFinding::Assertion(kAssertSuccessFirst);
  return {};
}

RingFinding JudgeBulkEventData(const CXHCIEventTrb& first, const CXHCIEventTrb& second) {
  if (first.IsEmpty()) return Text(kFirstInvalid);
  if (second.IsEmpty()) return Text(kSecondInvalid);
  if (first.Type() != kTransferEvent) return RingFinding::Silent();
  if (LengthOf(first) != kBulkTrbBytes) return RingFinding::Assertion(kAssertEdtlaResetAfterEvent);
  if (second.Type() != kTransferEvent) return RingFinding::Silent();
  // Two Normal TRBs of 1024 bytes each precede one event apiece. A count that ran on past the
  // first event would make the second read 2048 instead of 1024.
  if (LengthOf(second) != LengthOf(first)) return RingFinding::Assertion(kAssertEdtlaResetAfterEvent);
  return {};
}

RingFinding JudgeCommandLinkCompletion(const CXHCIEventTrb& event) {
  // Absence is settled first, because the interrupter and slot of an event that never came mean
  // nothing.
  if (event.IsEmpty()) return RingFinding::Assertion(kAssertCommandLinkEvent);
  if (event.interrupter != 0) return RingFinding::Assertion(kAssertCommandLinkPrimary);
  if (event.Type() != kCommandCompletionEvent) return RingFinding::Silent();
  // A Link TRB on the command ring acts for no slot, so its completion must carry Slot ID 0.
  if (SlotIdOf(event) != 0) return RingFinding::Assertion(kAssertCommandLinkSlot);
  if (event.CompletionCode() != kSuccess) return RingFinding::Assertion(kAssertCommandLinkCode);
  return {};
}

// Here no event is the wanted outcome: type 0 passes, while a Command Completion Event is the
// plain failure. A Host Controller Event, type 37, is not on the allowed list and gives the
// assertion.
RingFinding JudgeCommandLinkSilence(const CXHCIEventTrb& event) {
  const uint32_t type = event.Type();
  if (type == kCommandCompletionEvent)
    return Text("A Command Completion Event shall not be received for the Link TRB with the IOC flag set to 0.");
  // Only the events a secondary ring may carry, or vendor events, may come.
  const bool allowed = type == 0 || type == kTransferEvent || type == kBandwidthRequestEvent ||
                       type == kDeviceNotificationEvent || type >= kFirstVendorEvent;
  if (!allowed) return RingFinding::Assertion(kAssertSecondaryEventTypes);
  return {};
}

RingFinding JudgeTransferLinkEvent(const CXHCIEventTrb& event, uint8_t slotId, uint8_t dci, uint16_t interrupter) {
  if (event.IsEmpty()) return Text(kTransferEventMissing);
  // The event must arrive on the interrupter named in the Link TRB's target field, so this is
  // checked before the event's own fields.
  if (event.interrupter != interrupter) return RingFinding::Assertion(kAssertTransferLinkTarget);
  if (event.Type() != kTransferEvent) return RingFinding::Silent();
  if (SlotIdOf(event) != slotId) return RingFinding::Assertion(kAssertTransferLinkSlot);
  if (EndpointIdOf(event) != dci) return RingFinding::Assertion(kAssertTransferLinkEndpoint);
  // A Link TRB moves no data of its own, hence a length of 0.
  if (LengthOf(event) != 0) return RingFinding::Assertion(kAssertTransferLinkLength);
  if (event.CompletionCode() != kSuccess) return RingFinding::Assertion(kAssertTransferLinkCode);
  return {};
}

// Sorts events while a ring is being drained: other event types do not count, and a Transfer Event
// is a failure unless the caller accepts code 12 and the event carries it.
DoorbellEvent JudgeDrainedEvent(const CXHCIEventTrb& event, bool notEnabledAccepted) {
  if (event.Type() != kTransferEvent) return DoorbellEvent::PassedOver;
  if (notEnabledAccepted && event.CompletionCode() == kEndpointNotEnabled) return DoorbellEvent::NotEnabled;
  return DoorbellEvent::Failed;
}

// Either a Transfer Event or a Host Controller Event may answer the doorbell with code 12. With
// another code, a Transfer Event counts as failed and a Host Controller Event as unexpected.
DoorbellEvent JudgeEnabledSlotEvent(const CXHCIEventTrb& event) {
  const uint32_t type = event.Type();
  const bool answers = type == kTransferEvent || type == kHostControllerEvent;
  if (answers && event.CompletionCode() == kEndpointNotEnabled) return DoorbellEvent::NotEnabled;
  return type == kTransferEvent ? DoorbellEvent::Failed : DoorbellEvent::Unexpected;
}

// The stream ID is the upper half of a doorbell register: 0x00000003 passes, 0x00010003 does not.
bool DoorbellStreamIdReadsZero(uint32_t value) { return (value >> 16) == 0; }

TEST_STATUS WriteLinkTrbAtCursor(RingCursor& cursor, uint32_t interrupterTarget, uint32_t ioc, uint32_t chain) {
  // The cursor is checked in full before anything is written, so a bad one throws with the ring
  // unchanged.
  ThrowUnless(cursor.ring != nullptr);
  const CXHCIRing& ring = *cursor.ring;
  ThrowUnless(cursor.segmentIndex < ring.SegmentCount());
  ThrowUnless(cursor.trbIndex < ring.Segment(cursor.segmentIndex).trbCount);
  // The last segment links back to segment 0, and a ring of one segment links to its own start.
  const uint32_t next = cursor.segmentIndex + 1 == ring.SegmentCount() ? 0 : cursor.segmentIndex + 1;
  const uint64_t target = ring.Segment(next).GetTrbAddress(0);
  CXHCILinkTrb link;
  link.words[0] = static_cast<uint32_t>(target);
  link.words[1] = static_cast<uint32_t>(target >> 32);
  // The target is ten bits wide, in bits 31:22: interrupter 1 gives 0x00400000. A larger number is
  // cut to its low ten bits.
  link.words[2] = (interrupterTarget & 0x3FFu) << 22;
  link.words[3] |= ((ioc & 1u) << 5) | ((chain & 1u) << 4);  // TC 0; the cycle is the cursor's
  // The write must come before the advance: it stamps the TRB with the cursor's present cycle
  // state, which the advance may flip.
  RingCursorWriteTrb(cursor, link);
  RingCursorAdvance(cursor);
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl
