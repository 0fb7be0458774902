// The exports of TD 9.19, TD 9.20, TD 9.22, TD 9.26 and TD 9.27: each builds
// its helper, starts through the common chapter-9 start and hands the device
// requests to the checks of feature_checks.cpp.
#include <cstdint>
#include <exception>
#include <stdexcept>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/device_capabilities.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/host_controller.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "parent_port.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/feature_checks.h"
#include "ssdevtests/frame.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
// Serves twice: as the time-out of the waiting dialog and, with no operator, as the limit on the
// time the wait adds up itself.
constexpr uint32_t kNotificationPromptMs = 5000;
constexpr uint8_t kPtmCapabilityType = 11;
constexpr tagRegSelector kHccParams1{0, 0x10};
constexpr uint32_t kHostLtmCapable = 0x40;

// ---------------------------------------------------------------- TD 9.20

const char* const kAnalyzerPrompt = "Please start analyzer trace and press OK.";
const char* const kWaitingPrompt = "Waiting for DEV_NOTIFICATION...";
const char* const kLtmQuestion =
    "The device must send an LTM message within 10ms of the status stage of SetFeature(LTM_ENABLE).  \n\nDid the "
    "device send LTM within 10ms?";

NotificationWords WordsOf(const _DEV_NOTIFICATION_TYPE& record) {
  const drvchannel::DeviceNotification decoded = record.Decoded();
  return {decoded.packetWord, decoded.kind};
}

bool PromptEnded(CTUGuiEvent& prompt) {
  // Looks at the prompt's event with a wait of 0 before asking for its state, so the query does
  // not add to the time the loops spend waiting.
  prompt.WaitOnEvent(0);
  return prompt.WasUserInputReceived() || prompt.HasDialogTimedOut();
}

// One notification wait of the LTM test: the request posted on its event and
// the prompt the operator may end it with.
class NotificationWait {
 public:
  // Keeps references to the services and the prompt, so both must outlive the wait; the export
  // owns the prompts for that reason. The event is initialized here, before the first Post hands
  // it out.
  NotificationWait(CXhciTestServices& services, CUserInput* input, CTUGuiEvent& prompt)
      : m_services(services), m_input(input), m_prompt(prompt) {
    m_event.Initialize(services.GetTSInterface(), TS_EVENT_DEFAULT);
  }

  void ShowPrompt() {
    if (m_input != nullptr) {
      m_input->DisplayInfoToUser(kWaitingPrompt, kNotificationPromptMs, true, &m_prompt, "Abort", nullptr);
    }
  }
  void Post() {
    // Clears the old record first, so that a later look cannot mistake the previous notification
    // for a new one.
    m_record = _DEV_NOTIFICATION_TYPE{};
    // Hands out pointers to this object's own record and event, and the answer is collected later
    // through Arrived. The object must therefore stay in place until End has cancelled the
    // request. Without an interface nothing is posted and the wait just runs to its end.
    if (CTSInterface* iface = m_services.GetTSInterface()) iface->GetDevNotification(&m_record, &m_event);
  }
  // A result of 0 means that the event was signalled within the time given.
  bool Arrived(uint32_t ms) { return m_event.WaitOnEvent(ms) == 0; }
  void ResetEvent() { m_event.ResetEvent(); }
  NotificationWords Record() const { return WordsOf(m_record); }
  // The prompt's button was pressed, or it timed out. Without an operator
  // there is no prompt to end the wait: its time-out stands in for it.
  bool PromptEnded() {
    if (m_input == nullptr) return m_waitedMs >= kNotificationPromptMs;
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no argument.
    return ::PromptEnded(m_prompt);
  }
  // Reports a press alone, apart from a time-out, because LtmAfterDisable treats the two
  // differently: a prompt already timed out skips the look at the event, a press does not.
  bool PromptAnswered() {
    m_prompt.WaitOnEvent(0);
    return m_prompt.WasUserInputReceived();
  }
  bool PromptTimedOut() {
    if (m_input == nullptr) return m_waitedMs >= kNotificationPromptMs;
    m_prompt.WaitOnEvent(0);
    return m_prompt.HasDialogTimedOut();
  }
  // Adds the full time asked for, even when the event came sooner. WaitForLtm adds 500 ms a pass
  // and reaches the limit of 5000 after 10 passes; LtmAfterDisable adds 100 for the look and 100
  // for the pause, so it takes 25.
  void NoteWaited(uint32_t ms) { m_waitedMs += ms; }
  // No request and no prompt outlives the wait.
  void End() {
    // Must run on every path before the wait goes out of scope, as a request still pending would
    // point into a record and an event that no longer exist.
    m_services.CancelIo(nullptr);
    if (m_input != nullptr) m_input->TerminateDialog();
  }

 private:
  CXhciTestServices& m_services;
  CUserInput* m_input;
  CTUGuiEvent& m_prompt;
  CTSEvent m_event;
  _DEV_NOTIFICATION_TYPE m_record{};
  uint32_t m_waitedMs = 0;
};

// The loops' view of a wait: each look at the event counts towards the
// prompt's time-out when there is no operator to end it.
LtmNotificationServices LoopServices(NotificationWait& wait) {
  // Every function captures the wait by reference, so the returned services must not be kept
  // longer than the wait itself. The callers here pass them directly to a loop.
  LtmNotificationServices s;
  s.arrived = [&wait](uint32_t ms) -> std::optional<NotificationWords> {
    const bool arrived = wait.Arrived(ms);
    // Counted whether or not something arrived; otherwise a steady stream of other notifications
    // would keep a run without an operator from reaching its limit.
    wait.NoteWaited(ms);
    if (!arrived) return std::nullopt;
    return wait.Record();
  };
  s.post = [&wait] { wait.Post(); };
  s.resetEvent = [&wait] { wait.ResetEvent(); };
  s.promptEnded = [&wait] { return wait.PromptEnded(); };
  s.promptAnswered = [&wait] { return wait.PromptAnswered(); };
  s.promptTimedOut = [&wait] { return wait.PromptTimedOut(); };
  s.pause = [&wait](uint32_t ms) {
    kx::platform::SleepMs(ms);
    wait.NoteWaited(ms);
  };
  s.refresh = [] { RefreshDisplay(); };
  return s;
}

// Steps 5 to 23 of the LTM test, once the device is known to declare LTM.
void RunLtmChecks(CXhciHelper& helper, checkkit::HelperCheckLog& log, CXhciTestServices& services, CUserInput* input,
                  CTUGuiEvent& firstPrompt, CTUGuiEvent& secondPrompt) {
  // The pointer is fetched once and kept, which works because nothing in this test enumerates the
  // device again.
  CDevice* device = helper.GetDevice();
  CHostController* host = services.GetCurrentHostController();
  uint32_t hccParams1 = 0;
  // A missing host controller is given the general failure code, so it goes through the same check
  // as a register that could not be read.
  const RETURN_CODE read = host != nullptr ? host->ReadRegisterUL(kHccParams1, hccParams1) : KX_RC_FAILURE;
  if (read < 0) {
    log.AbortLine("Unable to get HCCPARAMS Register. (Status = 0x%08X)", static_cast<uint32_t>(read));
    return;
  }
  // Host support is bit 6 of the register. Without it the test ends with a warning and no failure,
  // since the device is not what is lacking.
  if ((hccParams1 & kHostLtmCapable) == 0) {
    log.Warning("Host Controller does not support LTM.\n  This test must be run on a host that supports LTM.");
    return;
  }
  log.Info("Host Controller supports LTM.");
  CUIUpdate::DoUpdate(true, false);

  // Asked before anything is enabled, because the trace has to be running when the first message
  // is sent; the question at the end depends on it. With no operator the null pointer code takes
  // the place of the answer.
  const RETURN_CODE analyzer = input != nullptr ? input->DisplayInfoToUser(kAnalyzerPrompt, kNoTimeout, true, nullptr,
                                                                           static_cast<const char*>(nullptr), nullptr)
                                                : KX_RC_INPUT_NULL_POINTER;
  if (analyzer < 0) {
    log.AbortLine("User did not start analyzer trace. (Status = 0x%08X)", static_cast<uint32_t>(analyzer));
    return;
  }
  log.Info("Getting Device Status");
  CUIUpdate::DoUpdate(true, false);
  // Taking the buffer as a reference to an array of two ties its size to the length of 2 requested
  // here.
  const DeviceStatusRead readStatus = [device](uint8_t(&status)[2]) {
    return device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, status);
  };
  // A bit that is already set is logged, but the test goes on to enable LTM all the same.
  if (CheckLTMStatus(log, readStatus, false) < 0) log.AbortLine("GET_STATUS:  Expected LTM_Enable bit to be clear.");

  NotificationWait enabled(services, input, firstPrompt);
  enabled.ShowPrompt();
  // The request has to be pending before SET_FEATURE is sent. The device is to answer within 10
  // ms, so posting afterwards could miss the very message being tested.
  enabled.Post();
  log.Info("Enabling LTM on device.");
  if (device->SetDeviceFeature(TS_FEATURE_LTM_ENABLE) < 0) {
    log.AssertUsb3(133);
    log.AssertUsb3(139);
    // Each early return from here on has to end the wait first, as the request is pending and the
    // prompt may still be on screen.
    enabled.End();
    return;
  }
  // Gives the device half a second before its status is read. A message that arrives meanwhile
  // completes the pending request and is found by the first look in WaitForLtm.
  kx::platform::SleepMs(500);
  if (CheckLTMStatus(log, readStatus, true) < 0) {
    log.AssertUsb3(89);
    log.AssertUsb3(139);
    enabled.End();
    return;
  }
  const bool received = WaitForLtm(log, LoopServices(enabled));
  // Ended before the result is logged, so that the first request and dialog are gone when the
  // second wait sets up its own.
  enabled.End();
  // A missing message is a failure but not the end: the disable half is still tested.
  if (!received) log.Line(TEST_STATUS_FAIL, "Did not receive LTM Notification.");

  RefreshDisplay();
  log.Info("Disabling LTM on device\n");
  if (device->ClearDeviceFeature(TS_FEATURE_LTM_ENABLE) < 0) {
    log.Info("Unable to clear feature.");
    // Neither this failure nor the next one returns. The status is read even if the request was
    // refused, to show what the bit really holds.
    log.AssertUsb3(59);
  }
  if (CheckLTMStatus(log, readStatus, false) < 0) {
    log.Error("LTM_Enable is set.  (Should be cleared after CLEAR_FEATURE).");
    log.AssertUsb3(59);
  }

  RefreshDisplay();
  // A fresh wait with its own event, record and elapsed time, and a second prompt, so that a press
  // or time-out left from the first wait cannot end this one at once.
  NotificationWait disabled(services, input, secondPrompt);
  disabled.ShowPrompt();
  disabled.Post();
  const bool late = LtmAfterDisable(log, LoopServices(disabled));
  disabled.End();
  ReportLtmAfterDisable(log, late);
  RefreshDisplay();

  // Starts as false, so with no operator, or if no answer is stored, the message counts as late
  // and the test fails.
  bool inTime = false;
  if (input != nullptr) input->GetBooleanDecision(kLtmQuestion, "Yes", "No", &inTime, kNoTimeout, nullptr, nullptr);
  if (!inTime) {
    log.Line(TEST_STATUS_FAIL,
             "First LTM notification must be less than 10 milliseconds after it is enabled.\n  Tester reported that "
             "the notification was late.");
  }
}

// ---------------------------------------------------------------- TD 9.22

FeatureTestServices DeviceFeatureServices(CXhciHelper& helper, CXhciTestServices& services, uint8_t configValue) {
  // The functions hold the helper and ask it for the device at each call. resetAndReEnumerate
  // replaces the device, and a device pointer captured here would be out of date afterwards.
  FeatureTestServices s;
  s.getStatus = [&helper](bool ptm, uint8_t* buffer, uint16_t length) {
    // The ptm flag switches only the status type; recipient and request stay the same, and the
    // caller supplies the matching length of 4 or 2.
    return helper.GetDevice()->GetStatus(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD,
                                         ptm ? TS_STATUS_PTM : TS_STATUS_STANDARD, 0, length, buffer);
  };
  s.setFeature = [&helper](uint8_t selector) {
    return helper.GetDevice()->SetDeviceFeature(static_cast<tagTS_FEATURE_SELECTOR>(selector));
  };
  s.clearFeature = [&helper](uint8_t selector) {
    return helper.GetDevice()->ClearDeviceFeature(static_cast<tagTS_FEATURE_SELECTOR>(selector));
  };
  // The configuration value is copied, so returning to Configured uses the value the test started
  // with.
  s.initializeState = [&helper, configValue](uint8_t state) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), configValue);
  };
  s.resetAndReEnumerate = [&helper, &services]() {
    CPort* port = services.GetParentPortForDevice(helper.GetDevice());
    if (port == nullptr) return false;
    RETURN_CODE result = 0;
    CDevice* device = port->ReEnumerate(true, &result, false, false);
    // Stores the new pointer even when it is null, so the helper does not keep the old device. The
    // result is true only if the call succeeded and a device is there; false makes
    // TestFeatureAfterReset throw.
    helper.SetDevice(device);
    return result >= 0 && helper.GetDevice() != nullptr;
  };
  s.refresh = [] { RefreshDisplay(); };
  CHostController* host = services.GetCurrentHostController();
  // With no host controller LDM counts as unsupported, which makes the LDM status checks lenient.
  s.hostSupportsLdm = host != nullptr && host->HasSuperSpeedPlusPorts();
  return s;
}

// Whether LDM is tested: the device declares PTM, and is not directly on a
// root port whose link runs at Gen 1 (a hub between them carries LDM).
bool PlanLdm(CXhciHelper& helper, checkkit::HelperCheckLog& log, CXhciTestServices& services, bool ptm) {
  if (!ptm) {
    log.Info("This device does not support LDM.\n\n");
    return false;
  }
  log.Info("This device supports LDM.\n\n");
  CDevice* device = helper.GetDevice();
  CPort* port = services.GetParentPortForDevice(device);
  // The port's speed is needed for the decision below, so a missing port ends the test through the
  // exception handler of the export.
  if (port == nullptr) throw KXRunTimeException("Unable to get parent port of Device Under Test.");
  const CDeviceNode* node = device->GetDeviceNode();
  // Each link is tested before it is followed. If the node or its parent is missing, the device
  // counts as not being on a root port, and LDM stays in the plan.
  const bool onRootPort = node != nullptr && node->m_pParent != nullptr && node->m_pParent->m_NodeType == TS_ROOT_NODE;
  // Both conditions have to hold: a device behind a hub, or on a root port at another speed, is
  // still tested. A false result drops LDM from all three groups of checks.
  if (onRootPort && port->GetDeviceSpeed() == UsbSuperSpeed) {
    log.Warning(
        "LDM Support will not be tested!!\nThe Device Under Test is directly connected to a gen 1 port.\nTo test LDM "
        "support at gen 1 speeds, run this test with the Device Under test downstream of a hub that supports LDM that "
        "is attached to a gen 1-only port.");
    return false;
  }
  return true;
}

void RunSetFeatureTest(CXhciHelper& helper, checkkit::HelperCheckLog& log, uint8_t state, uint8_t index) {
  uint8_t value = 0;
  // Start comes before everything else, since the device, the services and the configuration value
  // used below are taken after it. Early returns log their reason and leave StopTest to the
  // export.
  if (Start(helper, index, value, state, "TD 9.22 Set Feature Test", kAnyDevice) < 0) {
    log.AbortLine("Test initialization failed.");
    return;
  }
  if (state != KX_DEVICE_STATE_CONFIGURED) {
    log.AbortLine("This test only is supported for the Configured state.");
    return;
  }
  CXhciTestServices* services = helper.GetTestServices();
  if (services == nullptr) {
    log.AbortLine("Test initialization failed.");
    return;
  }
  FeaturePlan plan;
  if (Check_LTMCapability(&helper, &plan.ltm) < 0) {
    log.AbortLine("Unable to determine LTM Capability.");
    return;
  }
  log.Info(plan.ltm ? "This device supports LTM.\n\n" : "This device does not support LTM.\n\n");
  CBOSDescriptor bos(helper);
  // The reader has to be given its device before the descriptors are read, and Count is meaningful
  // only after a successful read.
  bos.SetDevice(helper.GetDevice());
  if (bos.ReadDescriptors() < 0) {
    log.AbortLine("Unable to determine LDM Capability.");
    return;
  }
  plan.ldm = PlanLdm(helper, log, *services, bos.Count(kPtmCapabilityType) > 0);

  const FeatureTestServices features = DeviceFeatureServices(helper, *services, value);
  if (!RunFeatureSetClearAndAddressedChecks(log, features, plan)) return;
  // The reset checks reach the device through its parent port. Testing for it here gives a plain
  // abort line before the first reset, not an exception in the middle of the checks.
  if (ParentPortOfDut(helper) == nullptr) {
    log.AbortLine("Unable to get parent port of Device Under Test.");
    return;
  }
  RunFeatureAfterResetChecks(log, features, plan);
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_19_TimeControlTransfer(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.19 Time Control Transfer Test", kAnyDevice) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  CDevice* device = helper.GetDevice();
  // The timing judges nothing: its result is for the log only.
  TimeControlTransferStages(log, [device](void* buffer, uint32_t length, uint32_t stage, uint32_t& start,
                                          uint32_t& end) {
    // The stage number 0, 1 or 2 is cast straight to the single-step type, so that enumeration has
    // to keep the same values. The two counters are passed on as pointers.
    return device->DoControlTransferSingleStep(buffer, length, static_cast<tagSINGLE_STEP>(stage), &start, &end);
  });
  return helper.StopTest(TEST_STATUS_SUCCESS);
}

KX_EXTERN_C TEST_STATUS DFW_9_20_LTMTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  // Both prompts live in the export and not in RunLtmChecks, so they still exist when the handler
  // below closes a dialog that refers to them.
  CTUGuiEvent firstPrompt;
  CTUGuiEvent secondPrompt;
  checkkit::HelperCheckLog log(helper);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.20 LTM Test", kAnyDevice) < 0) return helper.StopTest();
  if (state != KX_DEVICE_STATE_CONFIGURED) {
    log.AbortLine("This test is only supported in the Configured state.");
    return helper.StopTest();
  }
  bool capable = false;
  if (Check_LTMCapability(&helper, &capable) < 0) {
    log.AbortLine("Couldn't determine whether Device Under Test is LTM capable.");
    return helper.StopTest();
  }
  if (!capable) {
    log.Info("Device Under Test does not support LTM.\n\n");
    // A device without LTM is not a failure: the test closes with nothing but the note in the log.
    return helper.StopTest();
  }
  log.Info("Device Under Test supports LTM.\n\n");
  CXhciTestServices* services = helper.GetTestServices();
  CUserInput* input = context != nullptr ? context->pUserInput : nullptr;
  TEST_STATUS status = 0;
  try {
    if (services == nullptr) {
      log.AbortLine("Unable to get HCCPARAMS Register. (Status = 0x%08X)", static_cast<uint32_t>(KX_RC_FAILURE));
    } else {
      RunLtmChecks(helper, log, *services, input, firstPrompt, secondPrompt);
    }
    // Called inside the try block, so an exception thrown while stopping also goes through the
    // cleanup.
    status = helper.StopTest();
  } catch (...) {
    // No request and no prompt outlives the test, however it ends.
    if (services != nullptr) services->CancelIo(nullptr);
    if (input != nullptr) input->TerminateDialog();
    throw;
  }
  // Repeats the cleanup for the normal path, because RunLtmChecks can return before it has created
  // a wait. Both pointers may be null here and are tested first.
  if (services != nullptr) services->CancelIo(nullptr);
  if (input != nullptr) input->TerminateDialog();
  return status;
}

KX_EXTERN_C TEST_STATUS DFW_9_22_SetFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  try {
    RunSetFeatureTest(helper, log, state, index);
  } catch (const KXRunTimeException& e) {
    // Reached when the parent port cannot be found while planning LDM, or when the device does not
    // come back after a reset.
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (const std::out_of_range& e) {
    // Comes from the mask and name lookups, when a selector is missing from the feature tables.
    log.AbortLine("Caught out_of_range exception: %s", e.what());
  }
  // Runs after a normal end and after either handler, so the test is closed in all of these cases.
  // Exceptions of other types pass through.
  return helper.StopTest();
}

KX_EXTERN_C TEST_STATUS DFW_9_26_SetIsochDelay(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.26 Set Isochronous Delay Test", kAnyDevice) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  log.Info("Sending isochronous delay of %dns\n", static_cast<int32_t>(kIsochDelayNs));
  const RETURN_CODE result = helper.SetUserIsochDelay(kIsochDelayNs);
  // The verdict is worked out first, so its log lines and tag are written before the test is
  // stopped with that status.
  return helper.StopTest(JudgeIsochDelayResult(log, result));
}

KX_EXTERN_C TEST_STATUS DFW_9_27_SetSELTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.27 Set SEL Test", kAnyDevice) < 0) return kAbortedStart;
  checkkit::HelperCheckLog log(helper);
  // A device in the Default state is turned away before the request is logged or sent.
  if (state == KX_DEVICE_STATE_DEFAULT) {
    log.Error("This test is not supported for the Default state.");
    return helper.StopTest(kAbortedStart);
  }
  const SelValues values;
  LogSetSelRequest(log, values);
  RefreshDisplay();
  // The fields are filled by position, so the order U1 SEL, U1 PEL, U2 SEL, U2 PEL has to match
  // the structure; swapping two of them would still compile.
  tagSET_SEL_INPUT_BUFFER sel{values.u1Sel, values.u1Pel, values.u2Sel, values.u2Pel};
  CDevice* device = helper.GetDevice();
  // A missing device becomes a general failure code, so it is judged and tagged like a request the
  // device refused.
  const RETURN_CODE result = device != nullptr ? device->SetSEL(sel) : KX_RC_FAILURE;
  return helper.StopTest(JudgeSetSelResult(log, result));
}
