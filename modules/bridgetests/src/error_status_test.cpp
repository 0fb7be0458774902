// GET_ERROR_STATUS: the Error Information after three faulty commands (an
// unknown command, a connector that does not exist, a bad parameter), its
// accumulation until it is read, its clearing by an acknowledged read and by
// a PPM reset, and the STALL of the command while another is outstanding.
#include <cstdio>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>

#include "bridge_internal.h"
#include "bridgetests/command_tests.h"
#include "bridgetests/exports.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

// Provokes errors in the PPM and compares the error word read afterwards with the bits expected,
// one log line per notable bit. ErrorStatusBody runs inside RunPpmTestFrame: first each faulty
// command with its own read, then two commands before one read, then a read with nothing new, then
// a reset in place of a read, and finally the STALL check. An acknowledged read is expected to
// clear the word, so the order of commands, reads and initializations is itself the test. Failures
// travel as exceptions, which the phases hand to the manager.
constexpr uint16_t kCommandCompletedMask = 0x0001;
// Looked for in the second of the three status codes, to tell a STALL from other failures.
constexpr RETURN_CODE kRequestStalled = static_cast<RETURN_CODE>(0x80004008);
constexpr uint8_t kErrorStatusLength = 16;
// Row logged for a wrong value in bits 13 to 15, which have no entry of their own in kErrorBits.
constexpr uint32_t kReservedRow = 387;

// An entry's position in kErrorBits is its bit number, so entries cannot be reordered or left out.
struct ErrorBit {
  const char* description;
  uint32_t row;
};
// Bits 0 to 12 of the Error Information; 13 to 15 are reserved.
constexpr ErrorBit kErrorBits[] = {{"Unrecognized PPM Command", 388},
                                   {"Non-existant Connector", 389},
                                   {"Invalid PPM Command-specific parameters", 390},
                                   {"Incompatible connector partner", 391},
                                   {"CC communication error", 392},
                                   {"PPM Command unsuccessful due to dead battery condition", 393},
                                   {"Contract negotiation failure", 394},
                                   {"Overcurrent", 395},
                                   {"Undefined/unknown error", 396},
                                   {"Port partner rejected swap", 397},
                                   {"Partner sent Hard Reset", 398},
                                   {"PPM Policy Conflict", 399},
                                   {"Swap Rejected", 400}};

_PPM_NOTIFICATION_ENABLE Mask(uint16_t bits) {
  _PPM_NOTIFICATION_ENABLE mask{};
  mask.wMask = bits;
  return mask;
}

// For results whose Succeeded() is false; the text carries the three status codes and whether the
// command was acknowledged.
[[noreturn]] void ThrowCommandFailure(const SPPMCommandResult& result) {
  bridge::Throw("Command failed: status = <<0x%08X, 0x%08X, 0x%08X>, %s>", bridge::Code(std::get<0>(result.status)),
                bridge::Code(std::get<1>(result.status)), bridge::Code(std::get<2>(result.status)),
                result.acknowledged ? "true" : "false");
}

// The answer's bytes are dropped on return, because callers only need to know whether the command
// went through; its effect is read from the error word.
SPPMCommandResult Send(COSPolicyManager& manager, const uint8_t* command, uint16_t responseLength) {
  CUIUpdate::DoUpdate(false, false);
  std::vector<uint8_t> response(responseLength, 0);
  return manager.SendCommand(command, response.data(), responseLength);
}

// A faulty command of the test, its answer's length and names.
struct ProvokingCommand {
  std::array<uint8_t, 8> bytes;
  uint8_t responseLength;
  const char* transferName;
  const char* bitName;
  // The whole error word expected after this command alone, not just a bit to look for: 0x0002
  // means bit 1 set and the other fifteen clear.
  uint16_t expected;
};
const ProvokingCommand kInvalidCommand = {
    {0xFF, 0, 0, 0, 0, 0, 0, 0}, 8, "Invalid Command (0xFF)", "Invalid PPM Command", 0x0001};
// Asks for connector 16, one above the highest number that the connector selection offers; expects
// bit 1.
const ProvokingCommand kNonExistentConnector = {{kPpmGetConnectorCapability, 0, 16, 0, 0, 0, 0, 0},
                                                10,
                                                "Get Connector Capability Command",
                                                "Nonexistent Connector number",
                                                0x0002};
// Differs from a plain request only in byte 1, which is 1 instead of 0; expects bit 2.
const ProvokingCommand kBadParameter = {{kPpmGetCapability, 0x01, 0, 0, 0, 0, 0, 0},
                                        24,
                                        "Get Capability Command",
                                        "Invalid PPM Command-specific parameters",
                                        0x0004};

}  // namespace

// Logs only; callers test the result and throw for themselves.
void LogPPMTransferOutcome(CXhciHelper& helper, const SPPMCommandResult& result, const char* name) {
  KXLogger* logger = helper.GetLogger();
  if (result.Succeeded()) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%s Transfer completed successfully (as expected).", name);
    return;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "%s did not complete.", name);
  // The order of these cases matters: if the transfer itself completed and the result still is not
  // a success, the acknowledgement is what failed. Only then are a STALL and other errors told
  // apart.
  if (AsyncTransferCompleted(result.status))
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "ACK_PCR_PAN Command for %s did not complete successfully.",
                           name);
  else if (std::get<1>(result.status) == kRequestStalled)
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "USB request for %s returned STALL.", name);
  else
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "%s Command failed. (status = <0x%08X, 0x%08X, 0x%08X>)", name,
                           bridge::Code(std::get<0>(result.status)), bridge::Code(std::get<1>(result.status)),
                           bridge::Code(std::get<2>(result.status)));
}

// Silent when a bit is clear as expected, so a full sweep over the word logs only set bits and
// mismatches. The row in tag is logged on a mismatch alone.
void CheckErrorBit(CXhciHelper& helper, bool expected, bool actual, unsigned bit, const char* description,
                   uint32_t tag) {
  char subject[96];
  std::snprintf(subject, sizeof subject, "Error data bit %u (%s)", bit, description);
  if (expected == actual) {
    if (actual) KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s is set (as expected).", subject);
    return;
  }
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, actual ? "%s should not be set." : "%s should be set.",
                         subject);
  bridge::LogRow(helper, tag);
}

// With 0x0004 expected and 0x0006 read, bit 1 is reported as wrongly set with row 389, bit 2 as
// set as expected, and the other bits give no output.
void CheckErrorInformationBits(CXhciHelper& helper, uint16_t expected, uint16_t actual) {
  for (unsigned bit = 0; bit < 16; ++bit) {
    // The table has 13 entries, so this also keeps bits 13 to 15 from indexing past its end.
    const bool reserved = bit >= std::size(kErrorBits);
    CheckErrorBit(helper, ((expected >> bit) & 1u) != 0, ((actual >> bit) & 1u) != 0, bit,
                  reserved ? "Reserved" : kErrorBits[bit].description, reserved ? kReservedRow : kErrorBits[bit].row);
  }
}

namespace {

// The Error Information of an acknowledged GET_ERROR_STATUS; throws when it fails.
uint16_t ReadErrorInformation(COSPolicyManager& manager, SFullGetErrorStatusResponse& response, bool logOutcome) {
  // Callers reuse one response for several reads; clearing it keeps an earlier answer from showing
  // through.
  response = {};
  const SPPMCommandResult result = manager.GetErrorStatus(response);
  if (logOutcome) LogPPMTransferOutcome(manager.Helper(), result, "Get Error Status");
  // Throwing matters because a failed read would otherwise return 0, which the clearing checks
  // take for success.
  if (!result.Succeeded()) ThrowCommandFailure(result);
  return response.wErrorInformation;
}

// The tags are matched to the checks by position, so their order has to follow the members of
// ResponseCheckTags.
constexpr ResponseCheckTags kErrorStatusTags = {
    static_cast<Bridge_Assertion_Tags>(376), static_cast<Bridge_Assertion_Tags>(377),
    static_cast<Bridge_Assertion_Tags>(378), static_cast<Bridge_Assertion_Tags>(379),
    static_cast<Bridge_Assertion_Tags>(380), static_cast<Bridge_Assertion_Tags>(381),
    static_cast<Bridge_Assertion_Tags>(382), static_cast<Bridge_Assertion_Tags>(383),
    static_cast<Bridge_Assertion_Tags>(384), static_cast<Bridge_Assertion_Tags>(385)};

// The faulty command is itself expected to complete and be acknowledged; its error should show
// only in the word read next. That read is also what leaves the word empty for the following
// command.
void CheckErrorStatusAfterCommand(COSPolicyManager& manager, const ProvokingCommand& command) {
  CXhciHelper& helper = manager.Helper();
  try {
    const SPPMCommandResult sent = Send(manager, command.bytes.data(), command.responseLength);
    LogPPMTransferOutcome(helper, sent, command.transferName);
    // If the command did not go through, the error word would say nothing about it, so the read is
    // skipped.
    if (!sent.Succeeded()) ThrowCommandFailure(sent);
    SFullGetErrorStatusResponse response{};
    const uint16_t information = ReadErrorInformation(manager, response, true);
    ResponseExpectation expected;
    expected.dataLength = kErrorStatusLength;
    expected.commandCompleted = true;
    CheckPPMResponse(&response, &helper, kErrorStatusTags, expected);
    // The shift leaves bits 13 to 15 as a number from 0 to 7: 0xA002 gives 5, for bits 13 and 15.
    LogReservedBits(helper, "Error Information field", information >> 13, static_cast<Bridge_Assertion_Tags>(kReservedRow),
                    13, 15);
    CheckErrorInformationBits(helper, command.expected, information);
    // Holds only if the whole word matches; the right bit together with a stray one does not get
    // this line.
    if (information == command.expected)
      KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s bit is set (as expected).", command.bitName);
  } catch (const KXRunTimeException& e) {
    manager.HandleTestException(e, true);
  }
}

void Heading(CXhciHelper& helper, const char* text) {
  bridge::LogBold(helper, text);
  CUIUpdate::DoUpdate(false, false);
}

// Enables only the command-completed notification and throws if the PPM does not come up. Two of
// the calls in ErrorStatusBody stand outside its try blocks, so a failure there ends the body.
void Initialize(COSPolicyManager& manager) {
  if (!manager.InitializePPM(Mask(kCommandCompletedMask))) bridge::Throw("Initialization failed.  Skipping...");
}

void ErrorStatusBody(PpmTest& t) {
  COSPolicyManager& manager = t.manager;
  CXhciHelper& helper = t.helper;
  KXLogger* logger = helper.GetLogger();
  Heading(helper, "\nChecking Error status returned with an Invalid Command.");
  CheckErrorStatusAfterCommand(manager, kInvalidCommand);
  Heading(helper, "\nChecking Error status returned with a non-existent Connector.");
  CheckErrorStatusAfterCommand(manager, kNonExistentConnector);
  Heading(helper, "\nChecking Error status returned with a bad Command-specific parameter.");
  CheckErrorStatusAfterCommand(manager, kBadParameter);

  // The accumulation check needs a word without leftovers, in case one of the checks above broke
  // off before its read.
  Initialize(manager);
  SFullGetErrorStatusResponse response{};
  try {
    bridge::LogBold(helper,
                    "\nChecking Error status data is \"sticky\" (that is, it doesn't get cleared if Get Error Status "
                    "Command is not sent).");
    // Nothing may read the status between the two commands, or the first bit would be cleared.
    // Bits 0x0002 and 0x0004 together give the 0x0006 expected below.
    for (const ProvokingCommand* command : {&kNonExistentConnector, &kBadParameter}) {
      const SPPMCommandResult sent = Send(manager, command->bytes.data(), command->responseLength);
      if (!sent.Succeeded()) ThrowCommandFailure(sent);
    }
    // Also sets up the next check: this is the acknowledged read whose clearing effect is then
    // looked for.
    const uint16_t both = ReadErrorInformation(manager, response, false);
    CheckErrorInformationBits(helper, 0x0006, both);
    if (both == 0x0006)
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                             "Both Nonexistent Connector number bit and Invalid PPM Command-specific parameters bit "
                             "are set (as expected).");
    bridge::LogBold(helper, "\nChecking Error status data gets cleared if Get Error Status Command is acknowledged.");
    // No faulty command comes in between, so a bit still set here was not cleared by the previous
    // read.
    const uint16_t cleared = ReadErrorInformation(manager, response, false);
    CheckErrorInformationBits(helper, 0, cleared);
    if (cleared == 0) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Error status data is cleared (as expected).");
  } catch (const KXRunTimeException& e) {
    manager.HandleTestException(e, true);
  }

  Initialize(manager);
  try {
    bridge::LogBold(helper, "\nChecking Error status data gets cleared if PPM Reset Command is sent.");
    // Leaves an error pending on purpose. Reading it before the reset would clear it, and the
    // check could no longer show what the reset does.
    const SPPMCommandResult sent = Send(manager, kBadParameter.bytes.data(), kBadParameter.responseLength);
    if (!sent.Succeeded()) ThrowCommandFailure(sent);
    // This is the reset under test, not preparation, which is why it stands inside the try block.
    Initialize(manager);
    const uint16_t cleared = ReadErrorInformation(manager, response, false);
    CheckErrorInformationBits(helper, 0, cleared);
    if (cleared == 0) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Error status data is cleared (as expected).");
  } catch (const KXRunTimeException& e) {
    manager.HandleTestException(e, true);
  }

  // Runs last and outside the try blocks, so an exception from it leaves the body.
  _BRIDGE_PPM_COMMAND command;
  CBridgeDevWrapper::InitGetErrorStatusCommandStruct(command);
  manager.CheckStallBeforeCommandComplete(command, sizeof(SFullGetErrorStatusResponse), "Get Error Status", 0);
}

}  // namespace

// Passes the same notification mask that Initialize uses, so initializing again within the body
// does not change what is enabled.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_09_GetErrorStatusCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                 uint8_t configIndex) {
  return RunPpmTestFrame(context, state, configIndex, "TD 4.9 Get Error Status Command Test", kCommandCompletedMask,
                         ErrorStatusBody, false);
}
