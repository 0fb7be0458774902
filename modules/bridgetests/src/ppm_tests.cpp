// The PPM command tests: the frame every one of them runs in (set-up, the
// skip of a bridge without a PPM, the PPM's initialisation, the closing
// reset) and the reset, cancel and acknowledgement tests.
#include <cstring>
#include <functional>
#include <optional>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/device_state.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_types.h>
#include <rigservices/xhci_ts_interface.h>

#include "bridge_internal.h"
#include "bridgetests/exports.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

// Taken from the policy manager, so the reads this file arms and waits for run out after the same
// time as the manager's own commands.
constexpr uint32_t kTimeoutMs = COSPolicyManager::kCommandTimeoutMs;
constexpr uint8_t kPpmSupported = 0x01;
constexpr uint16_t kCommandCompletedMask = 0x0001;
constexpr unsigned char kTransferOption = 0xFF;
constexpr uint32_t kTransferFlags = 128;

// The answer did not come: the wait or the read ran out.
bool TimedOut(RETURN_CODE code) { return code == rigservices::kWaitTimeout || code == rigservices::kTransferTimeout; }

// One response buffer and the event of its read; the read still pending when
// it goes is cancelled and waited for first.
template <class Response>
struct Exchange {
  // The event is manual-reset: once a read has completed it stays signalled until someone resets
  // it, so a second read on the same event has to go through ArmRead, which resets it first.
  explicit Exchange(CTSInterface* iface) { event.InitializeManualReset(iface); }
  // A pending transfer holds the addresses of the response and the event, so an Exchange must stay
  // where it was built.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // The destructor body runs before the members are destroyed, so the read is ended while its
  // buffer and event still exist. This also covers a test body that throws between starting a
  // command and waiting for it.
  ~Exchange() { bridge::CancelRead(event); }
  Response response{};
  CTSEvent event;
};

// The text goes through "%s", so a percent sign in it is printed and not taken as a format.
void Info(CXhciHelper& helper, const char* text) { KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text); }

}  // namespace

// Runs the steps in a fixed order: chapter 9 set-up, configured state, the optional connector
// prompt, then the optional descriptor read. A failed set-up step throws. The result is null only
// when readConfiguration is false; otherwise the caller gets a CXHCITSInterface, seen as its base,
// and can use it without a check.
CTSInterface* bridge::PrepareBridgeTest(CXhciHelper& helper, uint8_t state, uint8_t& configIndex, const char* title,
                                        uint8_t* connector, bool readConfiguration, uint8_t& configValue) {
  // configIndex and configValue are handed over by address, so the steps below, and a caller that
  // builds its device wrapper afterwards, work with whatever values this call leaves in them.
  if (helper.InitializeChapter9Tests(&configIndex, &configValue, static_cast<tagKX_DEVICE_STATE>(state), title,
                                     bridge::kAnyDeviceType, nullptr) < 0)
    bridge::Throw("Initialization failed.  Aborting test.");
  if (BringDeviceToConfiguredState(helper, configIndex) < 0)
    bridge::Throw("Couldn't reconfigure USB Type-C\u2122 Bridge Under Test.  Aborting test.");
  // A null connector means the test does not depend on one, and the operator is not asked.
  if (connector != nullptr)
    KXDevice_DebugModeGetValueBYTE(helper.GetLogger(), helper.UserInput(), connector, "Connector Number", false);
  if (!readConfiguration) return nullptr;
  CConfigDescriptor configuration(helper, configIndex, false);
  configuration.SetDevice(helper.GetDevice());
  // The status is only kept here and judged after the interface check, so if both go wrong the
  // missing interface is what gets reported.
  const RETURN_CODE read = configuration.ReadDescriptors(0);
  CTSInterface* iface = nullptr;
  // Missing test services, a null interface and an exception from the lookup are all turned into
  // null, so that they end in the one message below.
  try {
    iface = helper.GetTestServices() != nullptr ? helper.GetTestServices()->GetTSInterface() : nullptr;
  } catch (const KXRunTimeException&) {
    iface = nullptr;
  }
  // A dynamic_cast of a null pointer gives null, so this one test catches both a missing interface
  // and one that is not an xHCI interface.
  if (dynamic_cast<CXHCITSInterface*>(iface) == nullptr) bridge::Throw("Internal error: NULL TSInterface.");
  if (read < 0) bridge::Throw("Couldn't read Configuration Descriptors (status = 0x%08X)", bridge::Code(read));
  return iface;
}

// Two nested try blocks split the failures. What goes wrong in the PPM's initialisation or in the
// body is logged inside, so the prompt is still closed and the bridge still reset; what goes wrong
// in the set-up or the closing reset is logged outside. Either way the status comes from StopTest,
// not from the body.
TEST_STATUS RunPpmTestFrame(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex, const char* title,
                            uint16_t mask, const PpmTestBody& body, const PpmFrameOptions& options) {
  CBridgeXhciHelper helper(context);
  // It has to be a named object outside the try: it then lasts until the function returns, through
  // the set-up, the body, the closing reset and the handlers.
  const CExceptionSwitch abortThrows;
  try {
    uint8_t value = 0;
    CTSInterface* iface =
        bridge::PrepareBridgeTest(helper, state, configIndex, title, options.connector, true, value);
    CBridgeDevWrapper device(context, configIndex);
    // Bit 0 of bmAttributes tells whether the interface has a PPM. The skip returns before the
    // manager exists, so neither the initialisation nor the closing reset is attempted on such a
    // bridge.
    if ((device.GetCapabilityDescriptor().bmAttributes & kPpmSupported) == 0) {
      Info(helper, options.skipMessage);
      return helper.StopTest();
    }
    {
      // Declared after the helper and the device it refers to, and in a block of its own, so it is
      // destroyed before them and before StopTest is called.
      COSPolicyManager manager(helper, device, device.GetBridgeInterfaceNumber());
      // True from the start, so a failed initialisation or a body that throws still gets the
      // reset. Only a body that returns normally with endWithoutReset set can turn it off, because
      // the assignment after the body is skipped by an exception.
      bool closingReset = true;
      try {
        _PPM_NOTIFICATION_ENABLE enable{};
        enable.wMask = mask;
        if (!manager.InitializePPM(enable)) bridge::Throw("%s", options.initializationFailure);
        // The bodies see these as t.iface, the bridge's interface number that the commands take,
        // and t.ts, the test services interface that the events are initialised with.
        PpmTest test{helper, device, manager, device.GetBridgeInterfaceNumber(), iface};
        body(test);
        closingReset = !test.endWithoutReset;
      } catch (const KXRunTimeException& e) {
        helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
        // When this runs the body's locals are already unwound, so each Exchange has cancelled its
        // own read; this deals with whatever else is outstanding before the closing reset sends a
        // new command.
        if (options.cancelOnBodyException) bridge::CancelEveryTransfer(helper);
      }
      if (options.closePrompt && helper.UserInput() != nullptr) helper.UserInput()->TerminateDialog();
      if (closingReset) bridge::ResetBridgeAtTheEnd(helper, device);
      // The manager's end cancels what is outstanding and pauses.
    }
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    helper.TranslateTestStatus(code);
  }
  return helper.StopTest();
}

namespace {

// Filled by position, so the order of the ten tags is the order of the fields in
// ResponseCheckTags. The run jumps from 131 to 133; 132 is the row ResetTestBody logs itself for a
// Reset Completed indicator that was not cleared.
constexpr ResponseCheckTags kResetTags = {
    static_cast<Bridge_Assertion_Tags>(126), static_cast<Bridge_Assertion_Tags>(127),
    static_cast<Bridge_Assertion_Tags>(128), static_cast<Bridge_Assertion_Tags>(129),
    static_cast<Bridge_Assertion_Tags>(130), static_cast<Bridge_Assertion_Tags>(131),
    static_cast<Bridge_Assertion_Tags>(133), static_cast<Bridge_Assertion_Tags>(134),
    static_cast<Bridge_Assertion_Tags>(135), static_cast<Bridge_Assertion_Tags>(136)};
constexpr ResponseCheckTags kCancelTags = {
    static_cast<Bridge_Assertion_Tags>(142), static_cast<Bridge_Assertion_Tags>(143),
    static_cast<Bridge_Assertion_Tags>(144), static_cast<Bridge_Assertion_Tags>(145),
    static_cast<Bridge_Assertion_Tags>(146), static_cast<Bridge_Assertion_Tags>(147),
    static_cast<Bridge_Assertion_Tags>(148), static_cast<Bridge_Assertion_Tags>(149),
    static_cast<Bridge_Assertion_Tags>(150), static_cast<Bridge_Assertion_Tags>(151)};
constexpr ResponseCheckTags kAcknowledgeTags = {
    static_cast<Bridge_Assertion_Tags>(160), static_cast<Bridge_Assertion_Tags>(161),
    static_cast<Bridge_Assertion_Tags>(162), static_cast<Bridge_Assertion_Tags>(163),
    static_cast<Bridge_Assertion_Tags>(164), static_cast<Bridge_Assertion_Tags>(165),
    static_cast<Bridge_Assertion_Tags>(166), static_cast<Bridge_Assertion_Tags>(167),
    static_cast<Bridge_Assertion_Tags>(168), static_cast<Bridge_Assertion_Tags>(169)};

// Arms another read of the status endpoint into the buffer on the event.
void ArmRead(PpmTest& t, void* buffer, uint32_t length, CTSEvent& event) {
  // The event is reset and the buffer cleared before the transfer starts. Done afterwards, the
  // reset could wipe out the signal of a read that completed at once, and the clearing could erase
  // its data.
  event.ResetEvent();
  // Without this, a short answer would leave CCI bits of the previous one behind, and the old
  // answer could be judged a second time.
  std::memset(buffer, 0, length);
  if (CTestDeviceEndPoint* endpoint = t.device.StatusEndpoint())
    endpoint->DoTransfer(buffer, length, &event, kTimeoutMs, kTransferOption, kTransferFlags);
}

// The answer the reset and cancel tests wait for among what the PPM sends
// after the command they follow, and the texts of the wait.
struct AwaitedAnswer {
  // Tested with a bitwise AND, so an answer that carries further bits beside this one still counts
  // as the awaited one.
  uint32_t bit;             // the CCI bit that marks it
  // This text and the four after it are used as format strings with one unsigned argument, the
  // response number, so each must hold exactly one %u.
  const char* timedOut;     // the first command's read ran out
  const char* received;     // it came
  const char* other;        // another answer came
  const char* neverCame;    // the wait ended without it
  const char* following;    // an answer came after it
  // Logged when an answer arrives after the awaited one: 456 for the reset test, 453 for the
  // cancel test.
  uint32_t followingRow;
};
constexpr AwaitedAnswer kResetAnswer = {kCciResetCompleted,
                                        "PPM Response #%u: PPM Reset Command timed out.",
                                        "PPM Response #%u: received PPM Reset Response.",
                                        "PPM Response #%u: received non-Reset PPM Response",
                                        "PPM Response #%u: timed out, No PPM Reset Response received.",
                                        "PPM Response #%u: received PPM Response directly following PPM RESET.",
                                        456};
constexpr AwaitedAnswer kCancelAnswer = {kCciCancelCompleted,
                                         "PPM Response #%u: Cancel Command timed out.",
                                         "PPM Response #%u: received Cancel Response.",
                                         "PPM Response #%u: received non-Cancel PPM Response",
                                         "PPM Response #%u: timed out, No Cancel received.",
                                         "PPM Response #%u: received PPM Response following Cancel.",
                                         453};

// Reads the answers to two commands sent back to back: the first command's
// read, then the second's, armed again after every answer that is not the
// awaited one (at most kMostAnswersAwaited of them: a PPM that keeps
// answering without it would keep the test waiting for ever), and once the
// awaited answer came, one more read that must time out. The awaited
// answer's head, when it came.
std::optional<SPPMCommonResponse> AwaitAnswer(PpmTest& t, const AwaitedAnswer& awaited, SPPMCommonResponse& first,
                                              CTSEvent& firstEvent, SPPMCommonResponse& second, uint32_t secondLength,
                                              CTSEvent& secondEvent) {
  KXLogger* logger = t.helper.GetLogger();
  std::optional<SPPMCommonResponse> seen;
  // The number shown in the messages; it counts reads, starting with the first command's. If the
  // first answer is another one and the second is the awaited one, the log shows #1 as other, #2
  // as received and #3 as the expected time-out.
  unsigned number = 1;
  unsigned others = 0;
  // Sorts one answer: either it becomes the result or it counts towards the limit. The result is a
  // copy, because ArmRead clears the second buffer for the next read and would otherwise erase the
  // answer the caller is to check.
  const auto judge = [&](const SPPMCommonResponse& answer) {
    if ((answer.CCI & awaited.bit) != 0) {
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, awaited.received, number);
      seen = answer;
    } else {
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, awaited.other, number);
      ++others;
    }
  };
  // A negative status here keeps the loop below from being entered: the second command's read is
  // not waited for and the result stays empty, which the callers report with their rows for a
  // missing answer.
  RETURN_CODE status = t.device.SendPPMCommandRequestComplete(firstEvent, true, kTimeoutMs);
  if (TimedOut(status))
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, awaited.timedOut, number);
  else if (status >= 0)
    judge(first);
  while (status >= 0) {
    ++number;
    status = t.device.SendPPMCommandRequestComplete(secondEvent, true, kTimeoutMs);
    // With the awaited answer in hand this read is the check for silence, and each outcome leaves
    // the loop. If the first read already brought the answer, the read checked here is the one
    // armed with the second command.
    if (seen) {
      if (TimedOut(status)) {
        KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                               "PPM Response #%u: time out -- no response received (as expected).", number);
      } else if (status < 0) {
        // A failure other than a time-out says nothing about whether the PPM stayed silent, so the
        // test is broken off instead of judged.
        bridge::Throw("PPM Response #%u: PPM Command failed. (status=0x%08X)", number, bridge::Code(status));
      } else {
        KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, awaited.following, number);
        bridge::LogRow(t.helper, awaited.followingRow);
      }
      break;
    }
    if (TimedOut(status)) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, awaited.neverCame, number);
      break;
    }
    if (status < 0) bridge::Throw("PPM Response #%u: PPM Command failed.", number);
    judge(second);
    // The first command's answer counts too. Were the limit 3, an unrelated first answer and two
    // more on the second read would end the wait.
    if (!seen && others >= kMostAnswersAwaited) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, awaited.neverCame, number);
      break;
    }
    // Also reached right after the awaited answer, to arm the read that must time out. The length
    // is a parameter because the second response may be only the head of a larger buffer, all of
    // which is cleared and offered to the read.
    ArmRead(t, &second, secondLength, secondEvent);
  }
  return seen;
}

// Goes through three stages: a single reset whose answer is checked, a notification command whose
// answer must no longer show Reset Completed, and a reset sent on the heels of another command. A
// throw in any of them skips the rest and leaves the closing steps to RunPpmTestFrame.
void ResetTestBody(PpmTest& t) {
  CXhciHelper& helper = t.helper;
  Info(helper, "Calling PPM Reset.");
  SPPMCommonResponse response{};
  const SPPMCommandResult first = t.manager.PPMReset(response);
  if (!first.Succeeded()) {
    bridge::LogRow(helper, 421);
    bridge::Throw("PPM Reset Command did not respond correctly. Skipping.");
  }
  ResponseExpectation expected;
  expected.resetCompleted = true;
  CheckPPMResponse(&response, &helper, kResetTags, expected, [&] {
    if ((response.CCI & kCciResetCompleted) == 0) bridge::LogRow(helper, 458);
  });
  // Reset Completed must stand alone. With only that bit set the second mask gives 0 and nothing
  // is logged; one more bit makes it non-zero and logs row 112. An answer without the bit is left
  // to the check above, which has row 458 for it.
  if ((response.CCI & kCciResetCompleted) != 0 && (response.CCI & ~kCciResetCompleted) != 0) bridge::LogRow(helper, 112);
  CUIUpdate::DoUpdate(false, false);

  Info(helper, "Enabling Command Completed notifications.");
  if (!AsyncTransferCompleted(t.device.PPMCommandSetNotificationEnable(t.iface, response, kCommandCompletedMask)))
    bridge::Throw("Set Notification Enable Command did not respond correctly.  Skipping.");
  Info(helper, "Confirming that Reset Completed Indicator is cleared.");
  // The response now belongs to the notification command, so a Reset Completed bit found here is
  // left over from the reset before it.
  if ((response.CCI & kCciResetCompleted) != 0) bridge::LogRow(helper, 132);

  Info(helper, "Resetting Bridge.");
  if (!t.manager.PPMReset(response).Succeeded()) bridge::Throw("PPM Reset Command did not succeed.  Skipping.");
  CUIUpdate::DoUpdate(false, false);

  // Both are built before the first command goes out, so a throw at any point below still ends the
  // reads that were started.
  Exchange<SPPMCommonResponse> a(t.ts);
  Exchange<SPPMCommonResponse> b(t.ts);
  Info(helper, "Sending Set Notification Enable Command immediately followed by a PPM Reset Command.");
  _BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE enable;
  CBridgeDevWrapper::InitSetNotificationEnableCommandStruct(enable, kCommandCompletedMask);
  _BRIDGE_PPM_COMMAND enableRecord;
  // The start call takes the general command record, so the specific one is copied into it byte by
  // byte. The size is that of the destination, hence the notification struct must not be smaller
  // than the record.
  std::memcpy(&enableRecord, &enable, sizeof enableRecord);
  // Only started, not waited for: the reset below has to go out before this command's answer is
  // collected.
  const AsyncTransferResult startA = t.device.SendPPMCommandRequestStart(
      t.iface, enableRecord, sizeof enableRecord, &a.response, sizeof a.response, a.event, true, kTimeoutMs);
  // Only the first two statuses are printed, since the answer, whose status is the third, has not
  // been waited for yet.
  if (!AsyncTransferStarted(startA))
    bridge::Throw("PPM Set Notification Enable Command failed. (status: 0x%08X, 0x%08X)", bridge::Code(std::get<0>(startA)),
                  bridge::Code(std::get<1>(startA)));
  _BRIDGE_PPM_COMMAND reset;
  CBridgeDevWrapper::InitPPMResetCommandStruct(reset);
  const AsyncTransferResult startB = t.device.SendPPMCommandRequestStart(
      t.iface, reset, sizeof reset, &b.response, sizeof b.response, b.event, true, kTimeoutMs);
  if (!AsyncTransferStarted(startB)) {
    bridge::LogRow(helper, 421);
    bridge::Throw("PPM Reset Command failed. (status: 0x%08X, 0x%08X)", bridge::Code(std::get<0>(startB)),
                  bridge::Code(std::get<1>(startB)));
  }

  // Only the arrival matters here; the content of a reset answer was already checked in the first
  // stage.
  const bool resetSeen =
      AwaitAnswer(t, kResetAnswer, a.response, a.event, b.response, sizeof b.response, b.event).has_value();
  if (!resetSeen) {
    bridge::LogRow(helper, 421);
    bridge::LogRow(helper, 458);
    bridge::LogRow(helper, 459);
  }
  bridge::CancelEveryTransfer(helper);
  // The destructors call CancelRead on both events again, so it has to accept an event whose read
  // has already ended.
  bridge::CancelRead(a.event);
  bridge::CancelRead(b.event);
}

// The first half sends Cancel while Get Capability is under way and expects it to complete; the
// second sends Cancel with nothing to cancel and expects a STALL. A Cancel answer that does not
// come is logged without a throw, so the second half still runs.
void CancelTestBody(PpmTest& t) {
  CXhciHelper& helper = t.helper;
  KXLogger* logger = helper.GetLogger();
  {
    // Both buffers have the full capability size, the second one too: once armed again, its read
    // may receive the answer to Get Capability instead of the one to Cancel.
    Exchange<SFullGetCapabilityResponse> a(t.ts);
    Exchange<SFullGetCapabilityResponse> b(t.ts);
    Info(helper, "Sending Get Capability Command immediately followed by a Cancel Command.");
    _BRIDGE_PPM_COMMAND capability;
    CBridgeDevWrapper::InitGetCapabilityCommandStruct(capability);
    const AsyncTransferResult startA = t.device.SendPPMCommandRequestStart(
        t.iface, capability, sizeof capability, &a.response, sizeof a.response, a.event, true, kTimeoutMs);
    if (!AsyncTransferStarted(startA))
      bridge::Throw("PPM Get Capability Command failed. (status: 0x%08X, 0x%08X)", bridge::Code(std::get<0>(startA)),
                    bridge::Code(std::get<1>(startA)));
    _BRIDGE_PPM_COMMAND cancel;
    CBridgeDevWrapper::InitCancelCommandStruct(cancel);
    // This first read asks for the common head only, which is all a Cancel answer needs. Reads
    // armed again by AwaitAnswer use the whole buffer.
    const AsyncTransferResult startB = t.device.SendPPMCommandRequestStart(
        t.iface, cancel, sizeof cancel, &b.response, sizeof(SPPMCommonResponse), b.event, true, kTimeoutMs);
    if (!AsyncTransferStarted(startB))
      bridge::Throw("Cancel Command failed. (status: 0x%08X, 0x%08X)", bridge::Code(std::get<0>(startB)), bridge::Code(std::get<1>(startB)));

    // The second buffer is passed as its head together with the length of the whole response.
    // ArmRead clears and fills that length from the head's address, so common has to stay at the
    // very start of the response struct.
    const std::optional<SPPMCommonResponse> cancelSeen = AwaitAnswer(
        t, kCancelAnswer, a.response.common, a.event, b.response.common, sizeof b.response, b.event);
    if (cancelSeen) {
      ResponseExpectation expected;
      // A completed Cancel is expected to show both indicators, Cancel Completed and Command
      // Completed.
      expected.cancelCompleted = true;
      expected.commandCompleted = true;
      CheckPPMResponse(&*cancelSeen, &helper, kCancelTags, expected);
      // No earlier read may be left on the status endpoint when the acknowledgement is sent, or it
      // could take the answer meant for it.
      bridge::CancelEveryTransfer(helper);
      bridge::CancelRead(a.event);
      bridge::CancelRead(b.event);
      Info(helper, "Sending ACK_PCR_PAN Command.  (Success expected)");
      SPPMCommonResponse ack{};
      const AsyncTransferResult acked = t.device.PPMCommandACKCommandResponse(t.iface, ack);
      if (!AsyncTransferCompleted(acked)) {
        if (AsyncTransferSTALL(acked)) bridge::Throw("ACK_PCR_PAN Command STALLed.  (Expected Success)");
        bridge::Throw("ACK_PCR_PAN Command did not succeed.  (status = 0x%08X, 0x%08X, 0x%08X)",
                      bridge::Code(std::get<0>(acked)), bridge::Code(std::get<1>(acked)), bridge::Code(std::get<2>(acked)));
      }
      Info(helper, "  ACK_PCR_PAN Succeeded.");
    } else {
      bridge::LogRow(helper, 454);
      bridge::LogRow(helper, 455);
    }
  }  // both reads ended before their buffers and events go

  _PPM_NOTIFICATION_ENABLE enable{};
  enable.wMask = kCommandCompletedMask;
  // Gives the second half a freshly initialised PPM with Command Completed notifications on,
  // whatever the first half left behind.
  if (!t.manager.InitializePPM(enable)) bridge::Throw("Initialization failed.  Skipping...");
  Info(helper, "Sending Cancel Command after acknowledging PPM Response.  (Expecting STALL.)");
  SPPMCommonResponse response{};
  const AsyncTransferResult cancelled = t.device.PPMCommandCancel(t.iface, response);
  // If the Cancel completes against expectation, its answer is acknowledged so that it does not
  // stay open during the checks that follow. The result is ignored; row 499 is logged below in any
  // case.
  if (AsyncTransferCompleted(cancelled)) t.device.PPMCommandACKCommandResponse(t.iface, response);
  if (AsyncTransferSTALL(cancelled)) {
    Info(helper, "Cancel Command returned STALL (as expected).");
  } else {
    if (std::get<1>(cancelled) < 0)
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Cancel Command Request failed, but did not STALL. (status = 0x%08X)",
                             bridge::Code(std::get<1>(cancelled)));
    else
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Cancel Command Request succeeded (expected STALL).");
    bridge::LogRow(helper, 499);
  }
  // The same question for three particular commands, each reported under its own tag: 449 for the
  // reset, 448 for Cancel, 447 for the acknowledgement.
  t.manager.CheckCancelCommand(kPpmReset, static_cast<Bridge_Assertion_Tags>(449), "PPM Reset");
  t.manager.CheckCancelCommand(kPpmCancel, static_cast<Bridge_Assertion_Tags>(448), "Cancel");
  t.manager.CheckCancelCommand(kPpmAckPcrPan, static_cast<Bridge_Assertion_Tags>(447), "ACK_PCR_PAN");
}

// The acknowledgement that must STALL: what it did instead.
void ExpectAcknowledgementStall(PpmTest& t, uint32_t row) {
  // The row is logged only when the acknowledgement succeeds. Any other outcome without a STALL is
  // logged as an abort, but nothing is thrown here, so the caller goes on to its next step.
  SPPMCommonResponse response{};
  const AsyncTransferResult acked = t.device.PPMCommandACKCommandResponse(t.iface, response);
  if (AsyncTransferSTALL(acked)) {
    Info(t.helper, "  ACK_PCR_PAN Command returned STALL (as expected).");
  } else if (AsyncTransferCompleted(acked)) {
    KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_ERROR, "ACK_PCR_PAN Command succeeded (expected STALL).");
    bridge::LogRow(t.helper, row);
  } else {
    KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_ABORT, "ACK_PCR_PAN Command did not respond correctly. Skipping");
  }
}

// Acknowledges Get Capability twice, the first time checking the answer's indicators, and then
// tries two acknowledgements that must be refused: one directly after another acknowledgement (row
// 503) and one after a PPM reset (row 504).
void AcknowledgeTestBody(PpmTest& t) {
  CXhciHelper& helper = t.helper;
  SFullGetCapabilityResponse capability{};
  SPPMCommonResponse response{};
  Info(helper, "Calling Get Capability.");
  if (!AsyncTransferCompleted(t.device.PPMCommandGetCapability(t.iface, capability)))
    bridge::Throw("Get Capability Command did not respond correctly. Skipping.");
  Info(helper, "Calling ACK_PCR_PAN to acknowledge Get Capability Command.");
  if (!AsyncTransferCompleted(t.device.PPMCommandACKCommandResponse(t.iface, response)))
    bridge::Throw("ACK_PCR_PAN Command did not respond correctly. Skipping");
  ResponseExpectation expected;
  expected.acknowledgeCommand = true;
  CheckPPMResponse(&response, &helper, kAcknowledgeTags, expected);
  CUIUpdate::DoUpdate(false, false);

  Info(helper, "Calling Get Capability again.");
  if (!AsyncTransferCompleted(t.device.PPMCommandGetCapability(t.iface, capability)))
    bridge::Throw("Get Capability Command did not respond correctly. Skipping.");
  // The indicator of the earlier acknowledgement must be gone from the answer to the next command;
  // row 116 is for one that still shows it.
  if ((capability.common.CCI & kCciAcknowledgeCommand) != 0) bridge::LogRow(helper, 116);
  Info(helper, "Calling ACK_PCR_PAN to acknowledge Get Capability Command.");
  if (!AsyncTransferCompleted(t.device.PPMCommandACKCommandResponse(t.iface, response)))
    bridge::Throw("ACK_PCR_PAN Command did not respond correctly. Skipping");
  Info(helper, "Calling ACK_PCR_PAN to acknowledge previous ACK_PCR_PAN Command (STALL expected)");
  ExpectAcknowledgementStall(t, 503);
  CUIUpdate::DoUpdate(false, false);

  Info(helper, "Sending PPM Reset Command.");
  if (!AsyncTransferCompleted(t.device.PPMCommandPPMReset(t.iface, response))) bridge::Throw("PPM Reset Command failed.");
  Info(helper, "Calling ACK_PCR_PAN to acknowledge PPM Reset Command (STALL expected)");
  ExpectAcknowledgementStall(t, 504);
}

constexpr ResponseCheckTags kEnableTags = {
    static_cast<Bridge_Assertion_Tags>(187), static_cast<Bridge_Assertion_Tags>(188),
    static_cast<Bridge_Assertion_Tags>(189), static_cast<Bridge_Assertion_Tags>(190),
    static_cast<Bridge_Assertion_Tags>(191), static_cast<Bridge_Assertion_Tags>(192),
    static_cast<Bridge_Assertion_Tags>(193), static_cast<Bridge_Assertion_Tags>(194),
    static_cast<Bridge_Assertion_Tags>(195), static_cast<Bridge_Assertion_Tags>(196)};
// Bit 14 alone. 0x4000 & 0x0001 is 0, so setting this mask turns Command Completed off at the same
// time.
constexpr uint16_t kConnectChangeMask = 0x4000;

// With Command Completed off and Connect Change on, SET_NOTIFICATION_ENABLE
// must go unanswered and the operator's connection change must be notified.
void CheckConnectChangeNotification(PpmTest& t) {
  CXhciHelper& helper = t.helper;
  Info(helper, "\nTurning off Command Completion Notifications and turning on Connect Change Notifications.");
  CUIUpdate::DoUpdate(false, false);
  SPPMCommonResponse response{};
  const AsyncTransferResult off = t.device.PPMCommandSetNotificationEnable(t.iface, response, kConnectChangeMask);
  // The third status is that of the answer, and here its time-out is the good case. It has to be
  // tested first, because a timed-out command is not a completed one and would otherwise end in
  // the throw below.
  if (TimedOut(std::get<2>(off))) {
    Info(helper, "No response to Set Notification Enable (as expected)");
  } else if (!AsyncTransferCompleted(off)) {
    bridge::Throw("Set Notification Enable Command failed unexpectedly. (status = 0x%08X, 0x%08X, 0x%08X)",
                  bridge::Code(std::get<0>(off)), bridge::Code(std::get<1>(off)), bridge::Code(std::get<2>(off)));
  } else {
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR,
                           "Device returned PPM Response to Set Notification Enable Command when Command Completion "
                           "Notifications are turned off.");
    bridge::LogRow(helper, 502);
  }
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  // Runs even if the command above was wrongly answered: row 502 and row 423 are independent
  // findings.
  if (t.manager.PromptConnectionChange(notification, status, kAnyConnector, 2, true, nullptr) < 0) {
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "Valid Asynchronous Notification not received.");
    bridge::LogRow(helper, 423);
  }
}

// Checks the answer with Command Completed on, then, if checkAsyncNotification is not 0, the part
// that needs the operator, and last the STALL check. The order matters because the middle part
// leaves Command Completed off.
void NotificationEnableTestBody(PpmTest& t, uint16_t checkAsyncNotification) {
  CXhciHelper& helper = t.helper;
  Info(helper, "Calling Set Notification Enable.");
  SPPMCommonResponse response{};
  _PPM_NOTIFICATION_ENABLE completion{};
  completion.wMask = kCommandCompletedMask;
  const SPPMCommandResult enabled = t.manager.SetNotificationEnable(response, completion);
  if (!AsyncTransferCompleted(enabled.status))
    bridge::Throw("Set Notification Enable Command did not succeed. Skipping.");
  // Only a warning: the command itself completed, and its answer can be checked even if the
  // acknowledgement failed.
  if (!enabled.acknowledged)
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_WARNING,
                           "Acknowledgement of Set Notification Enable Command did not succeed.");
  ResponseExpectation expected;
  expected.commandCompleted = true;
  CheckPPMResponse(&response, &helper, kEnableTags, expected);
  CUIUpdate::DoUpdate(false, false);
  if (checkAsyncNotification != 0) {
    // Caught here and not left to the frame, so that a failure in the operator's part does not
    // cost the STALL check at the end.
    try {
      CheckConnectChangeNotification(t);
    } catch (const KXRunTimeException& e) {
      helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    }
  }
  // Turns Command Completed on again after the Connect Change part, which had replaced the mask.
  if (!t.manager.InitializePPM(completion)) bridge::Throw("Initialization failed.  Skipping...");
  _BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE enable;
  CBridgeDevWrapper::InitSetNotificationEnableCommandStruct(enable, kCommandCompletedMask);
  _BRIDGE_PPM_COMMAND command;
  std::memcpy(&command, &enable, sizeof command);
  t.manager.CheckStallBeforeCommandComplete(command, sizeof(SPPMCommonResponse), "Set Notification Enable", 0);
}

}  // namespace

KX_EXTERN_C TEST_STATUS Bridge_TD_4_04_SetNotificationEnableCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex,
                                                                        uint16_t checkAsyncNotification) {
  // The lambda carries the extra parameter, since the frame calls a body with the PpmTest alone.
  return RunPpmTestFrame(
      context, state, configIndex, "TD 4.4 Set Notification Enable Command Test", kCommandCompletedMask,
      [checkAsyncNotification](PpmTest& t) { NotificationEnableTestBody(t, checkAsyncNotification); }, false);
}

KX_EXTERN_C TEST_STATUS Bridge_TD_4_01_PPMResetCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                           uint8_t configIndex) {
  return RunPpmTestFrame(context, state, configIndex, "TD 4.1 PPM Reset Command Test", kCommandCompletedMask,
                         ResetTestBody, true);
}

KX_EXTERN_C TEST_STATUS Bridge_TD_4_02_CancelCommandTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  return RunPpmTestFrame(context, state, configIndex, "TD 4.2 Cancel Command Test", kCommandCompletedMask,
                         CancelTestBody, false);
}

KX_EXTERN_C TEST_STATUS Bridge_TD_4_03_ACK_PCR_PANCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex) {
  return RunPpmTestFrame(context, state, configIndex, "TD 4.3 ACK_PCR_PAN Command Test", kCommandCompletedMask,
                         AcknowledgeTestBody, false);
}
