// One command at a time: a PPM command sent while another is still being
// processed must STALL, and the first must complete as if the second had
// never come.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <benchcore/Helper.h>
#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <corekit/safe_string.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "bridgetests/policy_manager.h"
#include "bridgetests/response_checks.h"
#include "bridge_internal.h"

namespace {

// Runs a PPM capability command alone to get a reference answer, then starts the same command
// again and sends the command under test while that one is pending. The second send is expected to
// STALL; the first is then completed and its bytes are compared with the reference. Results leave
// only through the logger and rows 443 and 500, or through bridge::Throw when the setup fails.
// Pending transfers use the answer buffers and events, so both must outlive the reads.
constexpr uint32_t kTimeoutMs = COSPolicyManager::kCommandTimeoutMs;
constexpr uint32_t kConnectorCapabilityAnswer = 10;  // head and 2 data bytes
constexpr uint32_t kCapabilityAnswer = 24;           // head and 16 data bytes
// The low 24 bits of a transfer result hold the byte count; the rest is masked off before the
// count limits a hex dump.
constexpr uint32_t kByteCountMask = 0x00FFFFFF;

// Clamps count to the vector's size, so a result claiming 40 bytes for a 24-byte buffer prints 24
// and does not read past the end.
std::string Hex(const std::vector<uint8_t>& bytes, size_t count) {
  CSafeString text;
  KXHelper::BytesToString(text, bytes.data(), std::min(count, bytes.size()), false);
  return text.c_str();
}

void Verbose(KXLogger* logger, TEST_STATUS status, const std::string& text) {
  if (logger != nullptr) logger->DoWrite(status, KX_VERBOSITY_VERBOSE, nullptr, text.c_str());
}

// The format must take an unsigned and then a string. Only that part goes through the 64-byte
// buffer; c is appended afterwards, so a long hex dump is not cut.
std::string Printed(const char* format, unsigned a, const char* b, const std::string& c) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text + c;
}

// The two reads of the check: whatever way it is left, each read still
// pending is cancelled and waited for before its buffer and event go.
struct TwoReads {
  explicit TwoReads(CTSInterface* iface) {
    first.InitializeManualReset(iface);
    second.InitializeManualReset(iface);
  }
  TwoReads(const TwoReads&) = delete;
  TwoReads& operator=(const TwoReads&) = delete;
  ~TwoReads() {
    bridge::CancelRead(first);
    bridge::CancelRead(second);
  }
  CTSEvent first;
  CTSEvent second;
};

}  // namespace

// A connector of 0 selects Get Capability as the initial command, any other value Get Connector
// Capability for that connector. responseLength only helps to size the buffers; it is not compared
// with what the command returns.
void COSPolicyManager::CheckStallBeforeCommandComplete(const _BRIDGE_PPM_COMMAND& command, uint8_t responseLength,
                                                       const char* name, uint8_t connector) {
  KXLogger* logger = Logger();
  if (logger != nullptr) {
    CFormatInfo bold(KX_TEXT_BOLD);
    char line[160];
    std::snprintf(line, sizeof line, "\nChecking %s STALLs when called before prior Command is Complete.", name);
    logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, line);
  }
  CUIUpdate::DoUpdate(true, false);

  const bool byConnector = connector != 0;
  const char* initialName = byConnector ? "Get Connector Capability" : "Get Capability";
  const uint32_t referenceLength = byConnector ? kConnectorCapabilityAnswer : kCapabilityAnswer;
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Calling %s Transfer.", initialName);
  // All three buffers take the longer of the two answers: a responseLength of 8 with the 24-byte
  // reference gives 24. The comparison further down reads referenceLength bytes from two of them,
  // so the length must not fall below that.
  const size_t length = std::max<size_t>(responseLength, referenceLength);
  std::vector<uint8_t> reference(length, 0);
  std::vector<uint8_t> initialAnswer(length, 0);
  std::vector<uint8_t> secondAnswer(length, 0);

  SPPMCommandResult lone;
  _BRIDGE_PPM_COMMAND initial{};
  if (byConnector) {
    SFullGetConnectorCapabilityResponse response{};
    lone = GetConnectorCapability(response, connector);
    std::memcpy(reference.data(), &response, std::min(sizeof response, length));
    _BRIDGE_PPM_COMMAND_WITH_CONNECTOR record;
    CBridgeDevWrapper::InitGetConnectorCapabilityCommandStruct(record, connector);
    std::memcpy(&initial, &record, sizeof initial);
  } else {
    SFullGetCapabilityResponse response{};
    lone = GetCapability(response);
    std::memcpy(reference.data(), &response, std::min(sizeof response, length));
    CBridgeDevWrapper::InitGetCapabilityCommandStruct(initial);
  }
  if (!lone.acknowledged || !AsyncTransferCompleted(lone.status)) bridge::Throw("%s Transfer failed.", initialName);
  Verbose(logger, TEST_STATUS_INFO, "Initial bytes returned: " + Hex(reference, referenceLength));

  KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                         "Attempting to call %s Command before prior %s Command has completed (STALL expected).", name,
                         initialName);
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending Initial %s Command.", initialName);
  CUIUpdate::DoUpdate(true, false);

  CTSInterface* iface = m_pHelper->GetTestServices() != nullptr ? m_pHelper->GetTestServices()->GetTSInterface() : nullptr;
  // Declared after the buffers and so destroyed before them: when an exception leaves the
  // function, the reads are cancelled while their memory still exists.
  TwoReads reads(iface);
  // The cast cannot truncate: responseLength is a uint8_t, so length is at most 255.
  const uint16_t bufferLength = static_cast<uint16_t>(length);
  const AsyncTransferResult started = m_pBridge->SendPPMCommandRequestStart(
      m_InterfaceNumber, initial, sizeof initial, initialAnswer.data(), bufferLength, reads.first, false, kTimeoutMs);
  if (!AsyncTransferStarted(started)) bridge::Throw("Initial %s Transfer failed.", initialName);

  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending %s Command.", name);
  // This send must stay between the start of the initial command and its completion; completing
  // reads.first earlier would leave no pending command to STALL against.
  const AsyncTransferResult second = m_pBridge->SendPPMCommandRequestStart(
      m_InterfaceNumber, command, sizeof command, secondAnswer.data(), bufferLength, reads.second, false, kTimeoutMs);
  RETURN_CODE judged = 0;
  if (AsyncTransferSTALL(second)) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%s Command returned STALL (as expected).", name);
    judged = m_pBridge->SendPPMCommandRequestComplete(reads.first, false, kTimeoutMs);
  } else {
    // No throw here: the initial command still has to be completed and judged, so one run can log
    // both row 443 and row 500.
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "%s Command did not STALL", name);
    bridge::LogRow(*m_pHelper, 443);
    if (AsyncTransferStarted(second)) {
      m_pBridge->SendPPMCommandRequestComplete(reads.first, false, kTimeoutMs);
      judged = m_pBridge->SendPPMCommandRequestComplete(reads.second, false, kTimeoutMs);
    } else {
      judged = m_pBridge->SendPPMCommandRequestComplete(reads.first, false, kTimeoutMs);
    }
  }

  bool completed = false;
  if (judged < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Prior command did not complete successfully.");
  } else {
    const uint32_t count = static_cast<uint32_t>(judged);
    const uint32_t shown = count & kByteCountMask;
    // Decided by content alone; a wrong count adds error lines below but leaves this flag as it
    // is. If only 8 of 10 bytes are written, the last two are still the zeros from initialisation
    // and match only a reference ending in two zeros.
    completed = std::equal(reference.begin(), reference.begin() + referenceLength, initialAnswer.begin());
    Verbose(logger, TEST_STATUS_INFO,
            Printed("%u byte%s returned: ", count, bridge::Suffix(shown), Hex(initialAnswer, shown)));
    if (count != referenceLength) {
      char line[96];
      std::snprintf(line, sizeof line, "Unexpected number of bytes returned: expected=%u, returned=%u",
                    static_cast<unsigned>(referenceLength), static_cast<unsigned>(count));
      Verbose(logger, TEST_STATUS_ERROR, line);
      Verbose(logger, TEST_STATUS_ERROR,
              Printed("%u byte%s returned: ", referenceLength, bridge::Suffix(referenceLength),
                      Hex(initialAnswer, referenceLength)));
    }
  }
  if (completed) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Initial %s Command completed (as expected).", initialName);
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Initial %s Command command did not complete.", initialName);
    bridge::LogRow(*m_pHelper, 500);
  }
  // The reads end before their buffers and events go (TwoReads).
  bridge::CancelRead(reads.first);
  bridge::CancelRead(reads.second);
  CUIUpdate::DoUpdate(true, false);
}
