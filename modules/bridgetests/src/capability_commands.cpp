// The PPM's capability and connector status commands: GET_CAPABILITY,
// GET_CONNECTOR_CAPABILITY and GET_CONNECTOR_STATUS with nothing attached.
// Each answer's CCI and fields are judged, a malformed form of the command
// (a Data Length in it) must complete with the Error bit, and the command
// must STALL while another is outstanding.
#include <cstring>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>

#include "bridge_internal.h"
#include "bridgetests/command_tests.h"
#include "bridgetests/exports.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

// Runs three PPM command tests that share a pattern. Each exported entry hands a body to
// RunPpmTestFrame; the body issues its command through the policy manager, compares the CCI with a
// ResponseExpectation and then judges the answer's fields. After a new PPM initialisation it sends
// the same command with a wrong Data Length, and the two capability tests finish with a STALL
// check. Field checkers only log, with a catalogue row for a violation, whereas a failed transfer
// or initialisation throws. The connector tests catch throws from their field checks so that the
// malformed command still runs.
constexpr uint16_t kCommandCompletedMask = 0x0001;
// The completed bit (bit 0) plus bit 14 for connect changes. Only the connector status test starts
// with it, as it may have to prompt for a connection change.
constexpr uint16_t kCompletedAndConnectChangeMask = 0x4001;
// Placed in the command's second byte. These commands carry no data, so a length of 1 is the sole
// difference from the valid form.
constexpr uint8_t kMalformedLength = 0x01;

Bridge_Assertion_Tags Tag(uint32_t row) { return static_cast<Bridge_Assertion_Tags>(row); }

// The text goes through "%s", so a percent sign in it is printed and not taken as a conversion.
void Info(CXhciHelper& helper, const char* text) { KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text); }

_PPM_NOTIFICATION_ENABLE Mask(uint16_t bits) {
  _PPM_NOTIFICATION_ENABLE mask{};
  mask.wMask = bits;
  return mask;
}


// The order of ResponseCheckTags: reserved, connector, length, not
// supported, cancel, reset, busy, acknowledge, error, completed.
ResponseCheckTags Tags(uint32_t reserved, uint32_t length, uint32_t notSupported) {
  // Reserved and connector are consecutive rows, and so are the seven from not supported on.
  // Tags(202, 204, 206) gives 202, 203, 204 and then 206 to 212. The length row is separate
  // because the malformed form has its own: 205 instead of 204, with the rest unchanged.
  return {Tag(reserved),         Tag(reserved + 1),     Tag(length),           Tag(notSupported),
          Tag(notSupported + 1), Tag(notSupported + 2), Tag(notSupported + 3), Tag(notSupported + 4),
          Tag(notSupported + 5), Tag(notSupported + 6)};
}

// A field line at info when the value is 0, else at error with its row.
void ExpectZero(CXhciHelper& helper, const char* format, unsigned value, uint32_t row) {
  // The format must hold exactly one unsigned conversion, as the value is its only argument.
  KXLogger::LogFormatted(helper.GetLogger(), value == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, format, value);
  if (value != 0) bridge::LogRow(helper, row);
}

}  // namespace

// Sends nothing itself: the command has already run when the result is passed in. A failed command
// throws, which ends the caller's sequence because there is no answer to judge, while a failed
// acknowledgement is only a warning.
void SendAndAcknowledge(PpmTest& t, const SPPMCommandResult& result, const char* name) {
  if (!AsyncTransferCompleted(result.status)) bridge::Throw("%s Command did not succeed. Skipping.", name);
  if (!result.acknowledged)
    KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_WARNING, "Acknowledgement of %s Command did not succeed.",
                           name);
}

// Sends through the device wrapper instead of the policy manager, and therefore has to acknowledge
// the answer itself. The outcome is only logged, so the caller continues either way. The response
// length must cover at least the common response header, since the CCI is read from that buffer.
void CheckMalformedCommand(PpmTest& t, const _BRIDGE_PPM_COMMAND& command, uint16_t responseLength, const char* name,
                           const ResponseCheckTags& tags) {
  CXhciHelper& helper = t.helper;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO,
                         "Performing %s Transfer with malformed Command struct.  Expecting transfer to complete, but "
                         "with Error Indicator bit set.",
                         name);
  std::vector<uint8_t> response(responseLength, 0);
  const AsyncTransferResult sent = t.device.SendPPMCommandRequest(t.iface, command, sizeof command, response.data(),
                                                                  responseLength, COSPolicyManager::kCommandTimeoutMs);
  // Starts as a failure, so a command that never completed also counts as not acknowledged.
  AsyncTransferResult acked = BridgeNothingRan();
  if (AsyncTransferCompleted(sent)) {
    SPPMCommonResponse ack{};
    acked = t.device.PPMCommandACKCommandResponse(t.iface, ack);
  }
  if (AsyncTransferCompleted(sent) && AsyncTransferCompleted(acked)) {
    // Both bits are expected together: the PPM has to finish the command and flag it as wrong. No
    // data length is set, unlike in the checks of valid answers.
    ResponseExpectation expected;
    expected.error = true;
    expected.commandCompleted = true;
    CheckPPMResponse(response.data(), &helper, tags, expected);
    return;
  }
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "%s Transfer did not complete.", name);
  // The case where both transfers completed has returned above, so a completed command here means
  // that the acknowledgement failed.
  if (AsyncTransferCompleted(sent))
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_WARNING, "ACK_PCR_PAN Command did not complete successfully.");
  else if (AsyncTransferSTALL(sent))
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "USB request returned STALL.");
}

// The lowest set bit, counted from 0: mask 0x0006 gives 1 and 0x0001 gives 0. An empty mask gives
// 0 as well, so the result alone does not show that a connector exists.
uint8_t FirstConnector(uint16_t mask) {
  for (uint8_t bit = 0; bit < 16; ++bit)
    if ((mask & (1u << bit)) != 0) return bit;
  return 0;
}

// Logs every field and goes on after a violation, so one run shows all the faults in an answer.
void CheckCapabilityFields(CXhciHelper& helper, const SFullGetCapabilityResponse& response) {
  const uint32_t attributes = response.bmAttributes;
  // Points just past the common header, so byte n holds the answer's bits 8n to 8n+7. That makes
  // the top bit of data[4] bit 39 and data[9] bits 72 to 79, matching the positions passed below.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(&response) + sizeof(SPPMCommonResponse);
  const char* structure = "Get Cabability Response structure";
  LogReservedBits(helper, structure, (data[4] >> 7) & 0x01u, Tag(214), 39, 39);
  LogReservedBits(helper, structure, data[9], Tag(214), 72, 79);
  // These four cover what is left beside the defined bits 0 to 2, 8, 10, 14 and 15. Attributes of
  // 0xC507 have all the defined bits set and yield zero in each of the four.
  LogReservedBits(helper, "bmAttributes", (attributes >> 3) & 0x1Fu, Tag(216), 3, 7);
  LogReservedBits(helper, "bmAttributes", (attributes >> 9) & 0x01u, Tag(216), 9, 9);
  LogReservedBits(helper, "bmAttributes", (attributes >> 11) & 0x07u, Tag(216), 11, 13);
  LogReservedBits(helper, "bmAttributes", attributes >> 16, Tag(216), 16, 31);
  const auto bit = [&](unsigned n) { return ((attributes >> n) & 1u) != 0; };
  LogBooleanField(helper, "Supports Disabled State", bit(0));
  LogProtocolSupport(helper, "Battery Charging", bit(1), response.bcdBCVersion, Tag(228));
  LogProtocolSupport(helper, "USB Power Delivery", bit(2), response.bcdPDVersion, Tag(230));
  LogBooleanField(helper, "Can use AC Supply", bit(8));
  LogBooleanField(helper, "Can use Vbus", bit(14));
  LogBooleanField(helper, "Charge-Through Connector", bit(15));
  // A PPM draws its power from somewhere: AC, another source or VBUS.
  if (!bit(8) && !bit(10) && !bit(14)) bridge::LogRow(helper, 223);
  // The mask drops the byte's top bit, already judged above as reserved bit 39, so that it cannot
  // inflate the count.
  const unsigned connectors = response.bNumConnectors & 0x7Fu;
  KXLogger::LogFormatted(helper.GetLogger(), connectors != 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                         "  Number of Connectors: %u", connectors);
  if (connectors == 0) bridge::LogRow(helper, 224);
  // Joins three bytes, lowest first: 0x01, 0x02, 0x00 become 0x000201, printed as 513. Any set bit
  // is an error.
  const unsigned optional = static_cast<unsigned>(response.bmOptionalFeatures[0]) |
                            static_cast<unsigned>(response.bmOptionalFeatures[1]) << 8 |
                            static_cast<unsigned>(response.bmOptionalFeatures[2]) << 16;
  ExpectZero(helper, "  Optional Features: %u", optional, 225);
  ExpectZero(helper, "  Number of Alt Modes: %u", response.bNumAltModes, 226);
  LogProtocolSupport(helper, "USB Type-C\u2122", true, response.bcdUSBTypeCVersion, Tag(0));
}

void LogOperationMode(CXhciHelper& helper, uint8_t mode) {
  // The order is the bit order of the mode byte. Mode 0x24 has bits 2 and 5 set, so DRP and USB 2
  // are logged as supported and the other six as not.
  static constexpr const char* kModes[] = {"Rp Only", "Rd Only", "DRP (Rp/Rd)", "Analog Audio Accessory Mode",
                                           "Debug Accessory Mode", "USB 2", "USB 3", "Alternate Mode"};
  for (unsigned bit = 0; bit < 8; ++bit) {
    // The longest text, "Does not Support", takes 16 characters and a terminator.
    char verb[24];
    if ((mode & (1u << bit)) != 0)
      std::snprintf(verb, sizeof verb, "%ss", "Support");
    else
      std::snprintf(verb, sizeof verb, "Does not %s", "Support");
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "  %s %s.", verb, kModes[bit]);
  }
}

void CheckConnectorCapabilityFields(CXhciHelper& helper, const SFullGetConnectorCapabilityResponse& response) {
  const uint8_t mode = response.bOperationMode;
  const uint8_t roles = response.bmCapabilities;
  // The roles are the answer's second byte, so its bits 6 and 7 are bits 14 and 15 of the data.
  LogReservedBits(helper, "Get Connector Cabability Response structure", (roles >> 6) & 0x03u, Tag(251), 14, 15);
  LogOperationMode(helper, mode);
  // A role is logged only where the mode makes it meaningful: providing power needs Rp or DRP
  // (0x05), consuming needs Rd or DRP (0x06), and swaps need any of the three (0x07). Mode 0x01
  // logs the provider line and the swaps but not the consumer line; mode 0x20 logs none of them.
  if ((mode & 0x05) != 0) LogBooleanField(helper, "Can provide power", (roles & 0x01) != 0);
  if ((mode & 0x06) != 0) LogBooleanField(helper, "Can consume power", (roles & 0x02) != 0);
  if ((mode & 0x07) != 0) {
    LogBooleanField(helper, "Can accept swap to DFP", (roles & 0x04) != 0);
    LogBooleanField(helper, "Can accept swap to UFP", (roles & 0x08) != 0);
    LogBooleanField(helper, "Can accept swap to SRC", (roles & 0x10) != 0);
    LogBooleanField(helper, "Can accept swap to SNK", (roles & 0x20) != 0);
  }
}

// Judges the status of a connector that must be empty, so apart from the reserved bits it wants
// zero in the fields it reads. An attached device is logged as an error but does not stop the
// remaining checks.
void CheckEmptyConnectorStatus(CXhciHelper& helper, const SFullGetConnectorStatusResponse& response) {
  const uint16_t change = response.wConnectorStatusChange;
  const uint16_t status = response.wStatus;
  const uint8_t last = response.bLast;
  const char* structure = "Get Connector Status Response structure";
  LogReservedBits(helper, structure, last & 0x03u, Tag(325), 64, 65);
  LogReservedBits(helper, structure, (last >> 6) & 0x03u, Tag(325), 70, 71);
  const char* changeField = "Connector Status Change field";
  LogReservedBits(helper, changeField, change & 0x03u, Tag(326), 0, 1);
  LogReservedBits(helper, changeField, (change >> 3) & 0x03u, Tag(326), 3, 4);
  LogReservedBits(helper, changeField, (change >> 8) & 0x07u, Tag(326), 8, 10);
  LogReservedBits(helper, changeField, (change >> 13) & 0x01u, Tag(326), 13, 13);
  // Bits 5 to 12 of the status word. Status 0x0060 gives flags 3: the reserved part, flags >> 2,
  // is 0, but the low two bits are not, and the partner flags line below becomes an error.
  const unsigned flags = (status >> 5) & 0xFFu;
  LogReservedBits(helper, "Connector Partner Flags field", flags >> 2, Tag(350), 2, 7);
  // Bits 2 to 5 of the last byte, which sit between the two reserved pairs. The low two are the
  // reason and the high two are reserved: a last byte of 0x04 gives reason 1.
  const unsigned limitedReason = (last >> 2) & 0x0Fu;
  LogReservedBits(helper, "Provider Capabilities Limited Reason field", limitedReason >> 2, Tag(365), 2, 3);

  ExpectZero(helper, "  Power Operation Mode: %u.", status & 0x07u, 338);
  const bool attached = (status & kStatusConnected) != 0;
  KXLogger::LogFormatted(helper.GetLogger(), attached ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "  Connection Status: %s.",
                         attached ? "Device attached" : "No device attached");
  if (attached) bridge::LogRow(helper, 346);
  ExpectZero(helper, "  Connector Partner Flags: %u.", flags & 0x03u, 349);
  ExpectZero(helper, "  Connector Partner Type: %u.", (status >> 13) & 0x07u, 353);
  ExpectZero(helper, "  Request Data Object: %u.", response.RequestDataObject, 361);
  ExpectZero(helper, "  Provider Capabilities Limited Reason: %u.", limitedReason & 0x03u, 363);
}

namespace {

void GetCapabilityBody(PpmTest& t, uint8_t firstConnector) {
  CXhciHelper& helper = t.helper;
  Info(helper, "Calling Get Capability.");
  SFullGetCapabilityResponse response{};
  SendAndAcknowledge(t, t.manager.GetCapability(response), "Get Capability");
  ResponseExpectation expected;
  expected.dataLength = 16;
  expected.commandCompleted = true;
  CheckPPMResponse(&response, &helper, Tags(202, 204, 206), expected);
  CheckCapabilityFields(helper, response);

  // The malformed command has to meet a freshly initialised PPM, not one still carrying the state
  // of the valid command. A failure here throws and ends the test.
  bridge::Reinitialize(t, kCommandCompletedMask);
  const _BRIDGE_PPM_COMMAND malformed = {kPpmGetCapability, kMalformedLength, {0, 0, 0, 0, 0, 0}};
  CheckMalformedCommand(t, malformed, sizeof(SFullGetCapabilityResponse), "Get Capability", Tags(202, 205, 206));

  if (!t.manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("Initialization failed.  Skipping...");
  _BRIDGE_PPM_COMMAND command;
  CBridgeDevWrapper::InitGetCapabilityCommandStruct(command);
  t.manager.CheckStallBeforeCommandComplete(command, sizeof(SFullGetCapabilityResponse), "Get Capability",
                                            firstConnector);
}

void GetConnectorCapabilityBody(PpmTest& t, uint8_t connector) {
  CXhciHelper& helper = t.helper;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "Calling Get Connector Capability for Connector %u.",
                         static_cast<unsigned>(connector));
  SFullGetConnectorCapabilityResponse response{};
  SendAndAcknowledge(t, t.manager.GetConnectorCapability(response, connector), "Get Connector Capability");
  ResponseExpectation expected;
  expected.dataLength = 2;
  expected.commandCompleted = true;
  CheckPPMResponse(&response, &helper, Tags(239, 241, 243), expected);
  // Throws inside this block are printed and the malformed check still runs, while a failed
  // command above has already left the body. When a check throws, the reinitialisation at the
  // block's end is skipped with it.
  try {
    // Without this test the zeros the struct was initialised with would be judged as if the PPM
    // had sent them.
    if (CciDataLength(response.common.CCI) == 0) bridge::Throw("Connector Capability Data not returned: Length = 0.");
    if ((response.common.CCI & kCciError) != 0) bridge::Throw("PPM Response Error Indicator set.");
    CheckConnectorCapabilityFields(helper, response);
    bridge::Reinitialize(t, kCommandCompletedMask);
  } catch (const KXRunTimeException& e) {
    t.helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  // The connector number takes the low seven bits of the first command-specific byte, so the mask
  // keeps the eighth clear: 0x81 would be sent as 0x01.
  const _BRIDGE_PPM_COMMAND malformed = {kPpmGetConnectorCapability, kMalformedLength,
                                         {static_cast<uint8_t>(connector & 0x7F), 0, 0, 0, 0, 0}};
  CheckMalformedCommand(t, malformed, sizeof(SFullGetConnectorCapabilityResponse), "Get Connector Capability",
                        Tags(239, 242, 243));

  if (!t.manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("Initialization failed.  Skipping...");
  const _BRIDGE_PPM_COMMAND command = {kPpmGetConnectorCapability, 0,
                                       {static_cast<uint8_t>(connector & 0x7F), 0, 0, 0, 0, 0}};
  t.manager.CheckStallBeforeCommandComplete(command, sizeof(SFullGetConnectorCapabilityResponse),
                                            "Get Connector Capability", 0);
}

// GET_CONNECTOR_STATUS through the policy manager; throws when the answer
// brings no data or the Error bit.
void ReadConnectorStatus(PpmTest& t, SFullGetConnectorStatusResponse& response, uint8_t connector) {
  KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_INFO, "Calling Get Connector Status for Connector %u.",
                         static_cast<unsigned>(connector));
  // The same struct is used for two reads, so it is cleared to keep values from the first out of
  // the second.
  response = {};
  SendAndAcknowledge(t, t.manager.GetConnectorStatus(response, connector), "Get Connector Status");
}

// Kept apart from the read because the two uses differ. After the first read a throw ends the
// test, since it cannot tell whether a device is attached; after the second it is caught and the
// test goes on.
void ThrowOnMissingData(const SFullGetConnectorStatusResponse& response) {
  if (CciDataLength(response.common.CCI) == 0) bridge::Throw("Connector Capability Data not returned: Length = 0.");
  if ((response.common.CCI & kCciError) != 0) bridge::Throw("PPM Response Error Indicator set.");
}

// Reads the status twice. The first answer only decides whether the operator must be prompted to
// change the connection; the second, taken after a reinitialisation, is the one whose CCI and
// fields are judged.
void ConnectorStatusBody(PpmTest& t, uint8_t connector) {
  CXhciHelper& helper = t.helper;
  SFullGetConnectorStatusResponse response{};
  ReadConnectorStatus(t, response, connector);
  ThrowOnMissingData(response);
  const bool attached = (response.wStatus & kStatusConnected) != 0;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "Connector %u %s a device attached.",
                         static_cast<unsigned>(connector), attached ? "has" : "does not have");
  if (attached) {
    SPPMCommonResponse notification{};
    SFullGetConnectorStatusResponse status{};
    t.manager.PromptConnectionChange(notification, status, connector, 1, true, nullptr);
    // Reached only when the prompt call returns normally, and skipped when there is no operator
    // interface.
    if (helper.UserInput() != nullptr) helper.UserInput()->TerminateDialog();
  }
  // From here on the mask is 0x0001, without the connect change bit the test began with, since the
  // remaining steps only wait for commands to complete.
  bridge::Reinitialize(t, kCommandCompletedMask);
  ReadConnectorStatus(t, response, connector);
  ResponseExpectation expected;
  // Two bytes of change bits, two of status, four of request data object and the last byte, which
  // is why that byte's bits are numbered from 64.
  expected.dataLength = 9;
  expected.commandCompleted = true;
  CheckPPMResponse(&response, &helper, Tags(313, 315, 317), expected);
  try {
    ThrowOnMissingData(response);
    CheckEmptyConnectorStatus(helper, response);
    bridge::Reinitialize(t, kCommandCompletedMask);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  const _BRIDGE_PPM_COMMAND malformed = {kPpmGetConnectorStatus, kMalformedLength,
                                         {static_cast<uint8_t>(connector & 0x7F), 0, 0, 0, 0, 0}};
  CheckMalformedCommand(t, malformed, sizeof(SFullGetConnectorStatusResponse), "Get Connector Status",
                        Tags(313, 316, 317));
  if (!t.manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("Initialization failed.  Skipping...");
}


}  // namespace

KX_EXTERN_C TEST_STATUS Bridge_TD_4_05_GetCapabilityCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                uint8_t configIndex) {
  // This command concerns the whole PPM, so the entry takes no connector. The one the STALL check
  // needs is picked from the mask in the device's capability descriptor.
  return RunPpmTestFrame(
      context, state, configIndex, "TD 4.5 Get Capability Command Test", kCommandCompletedMask,
      [](PpmTest& t) { GetCapabilityBody(t, FirstConnector(t.device.GetCapabilityDescriptor().bmConnectorMask)); },
      false);
}

KX_EXTERN_C TEST_STATUS Bridge_TD_4_06_GetConnectorCapabilityCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                         uint8_t configIndex, uint8_t connector) {
  PpmFrameOptions options;
  // The frame receives the parameter's address and the lambda captures it by reference, so a
  // number written through the pointer would reach the body. The title is formatted beforehand and
  // keeps the number passed in.
  options.connector = &connector;
  const std::string title = bridge::Titled("TD 4.6 Get Connector Capability Command Test - Connector %u", connector);
  return RunPpmTestFrame(
      context, state, configIndex, title.c_str(), kCommandCompletedMask,
      [&connector](PpmTest& t) { GetConnectorCapabilityBody(t, connector); }, options);
}

KX_EXTERN_C TEST_STATUS Bridge_TD_4_07_GetConnectorStatusCommandNoDeviceAttachedTest(tagKX_IOPTRS* context,
                                                                                     uint8_t state,
                                                                                     uint8_t configIndex,
                                                                                     uint8_t connector) {
  PpmFrameOptions options;
  options.connector = &connector;
  // Set only for this test, whose body may open a prompt and then leave by an exception before
  // reaching its own TerminateDialog.
  options.closePrompt = true;
  const std::string title =
      bridge::Titled("TD 4.7 Get Connector Status Command - No Device Attached Test - Connector %u", connector);
  return RunPpmTestFrame(
      context, state, configIndex, title.c_str(), kCompletedAndConnectChangeMask,
      [&connector](PpmTest& t) { ConnectorStatusBody(t, connector); }, options);
}
