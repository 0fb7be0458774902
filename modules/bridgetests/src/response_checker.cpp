// The response checker: one line per field of a PPM response, coloured by
// whether the field is as expected, and the field's row plus the caller's
// extra row when it is not.
#include "bridgetests/response_checks.h"

#include <cstring>

#include <benchcore/Logger.h>
#include <probeservices/xhci_helper.h>

#include "bridge_internal.h"

namespace {

// CheckNotificationHeader adds the byte index to this row, so the rows of the four head bytes must
// stay consecutive: 33, 34, 35 and 36.
constexpr uint32_t kNotificationTypeRow = 33;  // the first of the four head rows
constexpr uint32_t kReservedRow = 103;
constexpr uint32_t kConnectorChangeRow = 104;
constexpr uint32_t kDataLengthRow = 107;
constexpr uint32_t kNotSupportedRow = 109;
constexpr uint32_t kCancelCompletedRow = 110;
constexpr uint32_t kResetCompletedRow = 111;
constexpr uint32_t kBusyRow = 114;
constexpr uint32_t kAcknowledgeRow = 115;
constexpr uint32_t kErrorRow = 118;
constexpr uint32_t kCommandCompletedRow = 119;
constexpr uint8_t kPpmNotificationHead = 0x01;

// Moves the wanted bit down to position 0 and masks the rest, so the result is 0 or 1 and can be
// both compared and printed as it stands.
unsigned Bit(uint32_t cci, unsigned bit) { return (cci >> bit) & 1u; }

}  // namespace

// Logs a failed catalogue row. A tag at or past kBridgeAssertionRows is dropped without a line, so
// a caller can pass such a tag when it has no row to report.
void bridge::LogRow(CXhciHelper& helper, uint32_t tag) {
  if (tag >= kBridgeAssertionRows) return;
  if (auto* bridgeHelper = dynamic_cast<CBridgeXhciHelper*>(&helper)) {
    bridgeHelper->LogBridgeAssert(tag);
    return;
  }
  // Every bridge test holds a bridge helper; another helper cannot log the
  // catalogue's rows, so the failure is at least a line.
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_FAIL, "Bridge assertion %u failed.", tag);
}

// Copies the four CCI bytes out instead of casting the pointer, because the response is a plain
// byte buffer that need not be aligned for a 32-bit read. The value comes out in the host's byte
// order, and the bit positions used below rely on that.
uint32_t CPPMResponseChecker::Cci() const {
  uint32_t cci = 0;
  std::memcpy(&cci, m_pResponse + offsetof(SPPMCommonResponse, CCI), sizeof cci);
  return cci;
}

// Without a helper the checks still run but leave no trace: no row here, and no field line in the
// methods that print one.
void CPPMResponseChecker::Row(uint32_t tag) const {
  if (m_pHelper != nullptr) bridge::LogRow(*m_pHelper, tag);
}

// Common end of the single-field checks: the value's line comes first, then the field's own row,
// then the caller's extra row, and the rows appear for a bad value alone. The format must take
// exactly one unsigned argument.
void CPPMResponseChecker::Judge(bool good, const char* format, unsigned value, uint32_t own,
                                Bridge_Assertion_Tags extra) const {
  if (m_pHelper != nullptr)
    KXLogger::LogFormatted(m_pHelper->GetLogger(), good ? TEST_STATUS_INFO : TEST_STATUS_ERROR, format, value);
  if (good) return;
  Row(own);
  Row(extra);
}

// The first byte must be 1 and the other three 0. With the bytes 1, 0, 5, 0 the third line is
// logged as an error and row 33 + 2 = 35 follows; the loop goes on, so several bytes can fail in
// one call.
void CPPMResponseChecker::CheckNotificationHeader() const {
  static constexpr const char* kLines[4] = {"  PPM Notification Type: %u", "  PPM Notification Param1: %u",
                                            "  PPM Notification Param2: %u", "  PPM Notification Param3: %u"};
  for (unsigned i = 0; i < 4; ++i) {
    const uint8_t value = m_pResponse[i];
    const bool good = i == 0 ? value == kPpmNotificationHead : value == 0;
    Judge(good, kLines[i], value, kNotificationTypeRow + i, kNoExtraTag);
  }
}

// Two fields share one row, so this check does not go through Judge. A CCI of 0x00030001 gives
// first = 1 and second = 3: both lines are errors, yet row 103 and the extra row are logged once.
void CPPMResponseChecker::CheckReservedFields(Bridge_Assertion_Tags extra) const {
  const uint32_t cci = Cci();
  const unsigned first = Bit(cci, 0);
  // The mask 0x1FF keeps nine bits, which after the shift are bits 16 to 24; bit 25 is judged by
  // CheckNotSupported.
  const unsigned second = (cci >> 16) & 0x1FFu;
  if (m_pHelper != nullptr) {
    KXLogger* logger = m_pHelper->GetLogger();
    KXLogger::LogFormatted(logger, first == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                           "  First Reserved Field (bit 0) of PPM Response: %u.", first);
    KXLogger::LogFormatted(logger, second == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                           "  Second Reserved Field (bits 16-24) of PPM Response: %u.", second);
  }
  if (first == 0 && second == 0) return;
  Row(kReservedRow);
  Row(extra);
}

void CPPMResponseChecker::CheckConnectorChangeIndicator(Bridge_Assertion_Tags extra) const {
  const unsigned value = CciConnectorChange(Cci());
  Judge(value == 0, "  Connector Change Indicator Field: %u.", value, kConnectorChangeRow, extra);
}

// Wraps the exact length in a predicate, so both overloads share one way of logging and judging.
void CPPMResponseChecker::CheckDataLength(uint8_t expected, Bridge_Assertion_Tags extra) const {
  CheckDataLength([expected](uint8_t length) { return length == expected; }, extra);
}

// For callers that accept more than one length. The extra row follows each rejected length, while
// the field's own row needs a length above kMaxDataLength as well.
void CPPMResponseChecker::CheckDataLength(const std::function<bool(uint8_t)>& accepts,
                                          Bridge_Assertion_Tags extra) const {
  const uint8_t length = CciDataLength(Cci());
  // Calling an empty std::function throws, so it is tested first and counts as a rejection of the
  // length.
  const bool good = accepts && accepts(length);
  if (m_pHelper != nullptr)
    KXLogger::LogFormatted(m_pHelper->GetLogger(), good ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                           "  Data Length Field: %u.", static_cast<unsigned>(length));
  if (good) return;
  // Only a length past the largest one breaks the field's own rule.
  if (length > kMaxDataLength) Row(kDataLengthRow);
  Row(extra);
}

void CPPMResponseChecker::CheckNotSupported(Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 25);
  Judge(value == 0, "  Not Supported Field: %u.", value, kNotSupportedRow, extra);
}

// The bit must match the expectation in both directions: a bit that is set when false was expected
// fails just like a missing one. The other checks with an expected flag work the same way.
void CPPMResponseChecker::CheckCancelCompleted(bool expected, Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 26);
  Judge(value == (expected ? 1u : 0u), "  Cancel Completed Field: %u.", value, kCancelCompletedRow, extra);
}

void CPPMResponseChecker::CheckResetCompleted(bool expected, Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 27);
  Judge(value == (expected ? 1u : 0u), "  Reset Completed Field: %u.", value, kResetCompletedRow, extra);
}

void CPPMResponseChecker::CheckBusy(Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 28);
  Judge(value == 0, "  Busy Indicator Field: %u.", value, kBusyRow, extra);
}

void CPPMResponseChecker::CheckAcknowledgeCommand(bool expected, Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 29);
  Judge(value == (expected ? 1u : 0u), "  Acknowledge Command Indicator Field: %u.", value, kAcknowledgeRow, extra);
}

void CPPMResponseChecker::CheckErrorIndicator(bool expected, Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 30);
  Judge(value == (expected ? 1u : 0u), "  Error Indicator Field: %u.", value, kErrorRow, extra);
}

void CPPMResponseChecker::CheckCommandCompleted(bool expected, Bridge_Assertion_Tags extra) const {
  const unsigned value = Bit(Cci(), 31);
  Judge(value == (expected ? 1u : 0u), "  Command Completed Indicator Field: %u.", value, kCommandCompletedRow,
        extra);
}

// Runs the whole set in a fixed order, which is also the order of the log lines. A failed check
// does not stop the later ones, so one bad response can log several rows.
void CheckPPMResponse(const void* response, CXhciHelper* helper, const ResponseCheckTags& tags,
                      const ResponseExpectation& expected, const std::function<void()>& afterReset) {
  const CPPMResponseChecker checker(response, helper);
  checker.CheckNotificationHeader();
  checker.CheckReservedFields(tags.reserved);
  checker.CheckConnectorChangeIndicator(tags.connector);
  checker.CheckDataLength(expected.dataLength, tags.length);
  checker.CheckNotSupported(tags.notSupported);
  checker.CheckCancelCompleted(expected.cancelCompleted, tags.cancel);
  checker.CheckResetCompleted(expected.resetCompleted, tags.reset);
  // The caller's own step runs between the reset and busy checks, so its log lines land there; an
  // empty function is skipped.
  if (afterReset) afterReset();
  checker.CheckBusy(tags.busy);
  checker.CheckAcknowledgeCommand(expected.acknowledgeCommand, tags.acknowledge);
  checker.CheckErrorIndicator(expected.error, tags.error);
  checker.CheckCommandCompleted(expected.commandCompleted, tags.completed);
}
