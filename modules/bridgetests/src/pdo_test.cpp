// GET_PDOS: a connector's own PDOs in the roles it takes, its partner's
// (after the operator attached a partner of the fitting kind, when the
// connector is within reach), the refusal of connector 0, and the STALL of
// the command while another is outstanding. Only the answer's framing is
// judged, never the PDOs themselves.
#include <cstdio>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>

#include "bridge_internal.h"
#include "bridgetests/command_tests.h"
#include "bridgetests/exports.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

// The second mask is the first one plus bit 14. The partner checks need it because they wait for a
// notification about a connection change, which the plain command checks do not.
constexpr uint16_t kCommandCompletedMask = 0x0001;
constexpr uint16_t kCompletedAndConnectChangeMask = 0x4001;
constexpr uint8_t kMaximumSupportedSourceCapabilities = 2;
// Each PDO takes four bytes, so seven make 28.
constexpr uint8_t kMostPdoBytes = 28;  // seven PDOs

Bridge_Assertion_Tags Tag(uint32_t row) { return static_cast<Bridge_Assertion_Tags>(row); }

_PPM_NOTIFICATION_ENABLE Mask(uint16_t bits) {
  _PPM_NOTIFICATION_ENABLE mask{};
  mask.wMask = bits;
  return mask;
}

}  // namespace

// Kept apart from the check so that CheckPartnerPDOs can print this heading before it initialises
// the PPM and prompts the operator. A line longer than the buffer is cut off, not overrun.
void LogGetPDOsCall(CXhciHelper& helper, bool source, bool partner, bool expectSuccess) {
  char line[128];
  std::snprintf(line, sizeof line, "\nCalling GET_PDOS Command: %s, %s - expecting command to %s.",
                partner ? "Connector Partner" : "PPM", source ? "Source" : "Sink", expectSuccess ? "succeed" : "fail");
  bridge::LogBold(helper, line);
  CUIUpdate::DoUpdate(false, false);
}

// Whole PDOs only, up to seven: 0, 4 and 28 pass, 6 fails the division and 32 the limit. An empty
// answer is therefore accepted even where the command is to succeed.
bool AcceptsPdoLength(uint8_t length) { return length % 4 == 0 && length <= kMostPdoBytes; }

// Sends one GET_PDOS and puts the answer's framing through the checker, with assertion rows 288 to
// 298. The expectation changes two of the checks, the data length and the error indicator.
void CheckGetPDOsCommand(COSPolicyManager& manager, uint8_t connector, bool source, bool partner, bool expectSuccess,
                         bool logCall) {
  CXhciHelper& helper = manager.Helper();
  if (logCall) LogGetPDOsCall(helper, source, partner, expectSuccess);
  SFullGetPDOsResponse response{};
  // The capabilities type is set only for the PPM's own source PDOs; sink and partner requests
  // send 0.
  const uint8_t type = source && !partner ? kMaximumSupportedSourceCapabilities : 0;
  const SPPMCommandResult result = manager.GetPDOs(response, connector, partner, source, type);
  // A command that was not completed or acknowledged is logged and left unjudged. It does not
  // throw, so the caller goes on with its next check.
  if (!result.Succeeded()) {
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ABORT, "%s", FormatPPMCommandResult(result).c_str());
    return;
  }
  const CPPMResponseChecker checker(&response, &helper);
  checker.CheckNotificationHeader();
  checker.CheckReservedFields(Tag(288));
  checker.CheckConnectorChangeIndicator(Tag(289));
  if (expectSuccess)
    checker.CheckDataLength(AcceptsPdoLength, Tag(290));
  else
    checker.CheckDataLength(uint8_t{0}, Tag(291));
  checker.CheckNotSupported(Tag(292));
  checker.CheckCancelCompleted(false, Tag(293));
  checker.CheckResetCompleted(false, Tag(294));
  checker.CheckBusy(Tag(295));
  checker.CheckAcknowledgeCommand(false, Tag(296));
  // A refusal is still a completed command: for connector 0 the answer must carry the error
  // indicator and command completed together, with no data.
  checker.CheckErrorIndicator(!expectSuccess, Tag(297));
  checker.CheckCommandCompleted(true, Tag(298));
}

// Here source is the role of the partner, not of the connector under test. With prompt set the
// operator swaps the partner; without it, whatever is attached already is used.
void CheckPartnerPDOs(COSPolicyManager& manager, uint8_t connector, bool source, bool prompt) {
  CXhciHelper& helper = manager.Helper();
  const unsigned number = connector;
  LogGetPDOsCall(helper, source, true, true);
  // The PPM is initialised again because the test body enabled command completion only.
  if (!manager.InitializePPM(Mask(kCompletedAndConnectChangeMask)))
    bridge::Throw("PPM Initialization failed.  Skipping...");
  SFullGetConnectorStatusResponse status{};
  const SPPMCommandResult read = manager.GetConnectorStatus(status, connector);
  if (!read.Succeeded()) {
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "%s", FormatPPMCommandResult(read).c_str());
    bridge::Throw("Couldn't get status for inaccessible Connector %u.", number);
  }
  // Reads the status anew at each call, so it reflects what the prompts below have stored there.
  const auto connected = [&] { return (status.wStatus & kStatusConnected) != 0; };
  if (prompt) {
    SPPMCommonResponse notification{};
    if (connected()) {
      // A partner already present is removed first, so that the next prompt can ask for one of the
      // fitting kind. The prompt's result is not used; the connected bit decides whether to go on.
      manager.PromptConnectionChange(notification, status, connector, 1, true, nullptr);
      if (connected()) bridge::Throw("There is still a device attached to Connector %u.", number);
    }
    manager.PromptConnectionChange(notification, status, connector, 0, true, source ? "PD Source" : "PD Sink");
    if (!connected()) bridge::Throw("There is no device attached to Connector %u.", number);
    // The last argument is false because the heading was logged on entry.
    CheckGetPDOsCommand(manager, connector, source, true, true, false);
  } else if (connected()) {
    CheckGetPDOsCommand(manager, connector, source, true, true, false);
  } else {
    bridge::LogBold(helper, "Connector is inaccessible and has no Connector Partner.");
  }
}

namespace {

// A connector with both roles gets both of its own checks and both partner checks; one with a
// single role gets one of each.
void GetPdosBody(PpmTest& t, uint8_t connector, bool promptForPartner) {
  COSPolicyManager& manager = t.manager;
  if (!manager.CheckPowerDeliverySupport()) {
    KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_INFO,
                           "This test requires the Device Under Test to support Power Delivery.");
    t.endWithoutReset = true;
    return;
  }
  const PDRoles roles = GetConnectorPDRoles(t.helper, manager, connector);
  if (!manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("PPM Initialization failed.  Skipping...");
  if (roles.source) CheckGetPDOsCommand(manager, connector, true, false, true, true);
  if (roles.sink) CheckGetPDOsCommand(manager, connector, false, false, true, true);
  // A source's partner is a sink, and a sink's a source.
  if (roles.source) CheckPartnerPDOs(manager, connector, false, promptForPartner);
  if (roles.sink) CheckPartnerPDOs(manager, connector, true, promptForPartner);
  // Connector 0 names no single connector, so this request is expected to fail whatever roles were
  // found.
  CheckGetPDOsCommand(manager, 0, roles.source, false, false, true);
  // The partner checks leave the wider notification mask in force, so the PPM goes back to command
  // completion alone before the STALL check.
  if (!manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("PPM Initialization failed.  Skipping...");
  // Source PDOs, maximum supported, the number field's low bits all set.
  const _BRIDGE_PPM_COMMAND command = {kPpmGetPdos, 0, {static_cast<uint8_t>(connector & 0x7F), 0, 0xF4, 0, 0, 0}};
  // Byte 4 of the command, 0xF4, is 1111 0100 in binary: bit 2 asks for source PDOs, bits 3 and 4
  // hold type 2, and bits 5 to 7 hold 7. GetPDOs would put 6 in that last field and so send 0xD4.
  manager.CheckStallBeforeCommandComplete(command, sizeof(SFullGetPDOsResponse), "Get PDOs", 0);
}

}  // namespace

KX_EXTERN_C TEST_STATUS Bridge_TD_4_08_GetPDOsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                   uint8_t connector, int32_t promptForPartner) {
  char title[64];
  std::snprintf(title, sizeof title, "TD 4.8 Get PDOs Command - Connector %u", static_cast<unsigned>(connector));
  PpmFrameOptions options;
  options.skipMessage = "Bridge Interface does not support PPM.  Skipping Test.";
  options.initializationFailure = "PPM Initialization failed.  Skipping...";
  // The frame gets the address of the same parameter that the body captures by reference, so a
  // connector number written through it also reaches the body.
  options.connector = &connector;
  options.closePrompt = true;
  return RunPpmTestFrame(
      context, state, configIndex, title, kCommandCompletedMask,
      [&connector, promptForPartner](PpmTest& t) { GetPdosBody(t, connector, promptForPartner != 0); }, options);
}
