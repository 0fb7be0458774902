// The connector events only a person at the bench can cause (a Hard Reset,
// a partner attached or detached): the operator is asked for the event while
// the bridge's status endpoint is watched for the PPM notification it must,
// or must not, cause. The wait has no time-out of its own: a notification or
// the operator's answer ends it.
#include <cstring>
#include <functional>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "bridge_internal.h"
#include "bridgetests/policy_manager.h"
#include "bridgetests/response_checks.h"

namespace {

// RETURN_CODE counts as a failure when negative, so all three of these codes have their top bit
// set and pass the same "below zero" tests.
constexpr RETURN_CODE kUnexpectedOutcome = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kRunTimeFailure = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kNothingYet = static_cast<RETURN_CODE>(0x80005001u);
constexpr unsigned char kTransferOption = 0xFF;
constexpr uint32_t kTransferFlags = 128;
constexpr const char* kNoticeExpectedCaption = "Abort";
constexpr const char* kNoNoticeCaption = "OK";
constexpr const char* kNoNoticeSuffix = "\n\nClick OK to continue.";

// The text is built to stand in the middle of a sentence: connector 2 gives "Connector 2". The
// number goes through std::to_string because a uint8_t appended to a string would be taken as a
// character.
std::string Label(uint8_t connector) {
  return connector == kAnyConnector ? std::string("any Connector") : "Connector " + std::to_string(connector);
}

// The read on the status endpoint and the prompt of one wait: whatever way
// the wait is left, the read is cancelled and waited for before the buffer
// and the event go, and the prompt is ended.
class EventWatch {
 public:
  // Nothing is started here; Listen and Show do that. The notification is held by reference and is
  // written by the read, so the caller's buffer must outlive the watch.
  EventWatch(CXhciHelper& helper, CTestDeviceEndPoint* endpoint, SPPMCommonResponse& notification)
      : m_helper(helper), m_endpoint(endpoint), m_notification(notification) {
    CTSInterface* iface = helper.GetTestServices() != nullptr ? helper.GetTestServices()->GetTSInterface() : nullptr;
    m_event.InitializeManualReset(iface);
  }
  // A copy would cancel the same read and end the same prompt a second time from its own
  // destructor.
  EventWatch(const EventWatch&) = delete;
  EventWatch& operator=(const EventWatch&) = delete;
  ~EventWatch() { End(); }

  void Listen() {
    // Cleared before the read starts, so bytes of an earlier notification cannot be judged as the
    // new one.
    std::memset(&m_notification, 0, sizeof m_notification);
    // A manager may hold a null status endpoint. That case takes the failure path below, just like
    // a transfer that did not start.
    const RETURN_CODE started =
        m_endpoint != nullptr
            ? m_endpoint->DoTransfer(&m_notification, sizeof m_notification, &m_event, kx::platform::kInfinite,
                                     kTransferOption, kTransferFlags)
            : kUnexpectedOutcome;
    if (started < 0) {
      bridge::CancelRead(m_event);
      bridge::Throw("Unable to listen for Asynchronous Notification (status = 0x%08X).", bridge::Code(started));
    }
  }
  void Show(const std::string& text, const char* caption) {
    // Set before the call, so that End still closes the dialog if showing it throws part of the
    // way.
    m_shown = true;
    m_helper.UserInput()->DisplayInfoToUser(text.c_str(), kx::platform::kInfinite, true, &m_prompt, caption, nullptr);
  }
  // The read's status once it ended, else 0x80005001.
  RETURN_CODE Notification() {
    // A wait of zero only polls. While the read is pending the wait's own negative code comes
    // back, and the caller tells "nothing yet" from a real failure by its value.
    const RETURN_CODE waited = m_event.WaitOnEvent(0);
    if (waited < 0) return waited;
    return m_event.GetStatus(true);
  }
  // The operator's answer, negative while there is none.
  RETURN_CODE Answer() { return m_prompt.WaitOnEvent(0); }
  // Called explicitly at the end of a wait and again by the destructor. The second call finds
  // m_shown false and so leaves the dialog alone.
  void End() {
    bridge::CancelRead(m_event);
    if (m_shown && m_helper.UserInput() != nullptr) m_helper.UserInput()->TerminateDialog();
    m_shown = false;
  }

 private:
  CXhciHelper& m_helper;
  CTestDeviceEndPoint* m_endpoint;
  SPPMCommonResponse& m_notification;
  CTSEvent m_event;
  CTUGuiEvent m_prompt{1};
  bool m_shown = false;
};

}  // namespace

// Returns 0 for an expected notification that passed the judge, the operator's non-negative answer
// when silence was expected and confirmed, and a negative code otherwise. A missing operator or a
// read that cannot start throws to the caller, while a KXRunTimeException during the polling is
// logged and turned into kRunTimeFailure.
RETURN_CODE COSPolicyManager::WatchConnectorEvent(const ConnectorEventPrompt& event, SPPMCommonResponse& notification,
                                                  bool expectNotification) {
  KXLogger* logger = Logger();
  if (m_pHelper->UserInput() == nullptr)
    bridge::Throw("No operator to ask for the event on %s: the wait could not end.", Label(event.connector).c_str());
  EventWatch watch(*m_pHelper, m_pStatusEndpoint, notification);
  // The read is posted before the prompt appears, so an operator who acts at once cannot cause a
  // notification that nobody is listening for.
  watch.Listen();
  // The button's meaning follows the expectation: "Abort" gives up on a notification that should
  // have come, "OK" confirms that none came.
  const char* caption = expectNotification ? kNoticeExpectedCaption : kNoNoticeCaption;
  const std::string text = event.prompt + (expectNotification ? "" : kNoNoticeSuffix);
  if (!event.refreshAfterShowing) CUIUpdate::DoUpdate(true, false);
  watch.Show(text, caption);
  if (event.refreshAfterShowing) CUIUpdate::DoUpdate(true, false);

  RETURN_CODE result = kUnexpectedOutcome;
  RETURN_CODE status = kNothingYet;
  try {
    for (;;) {
      kx::platform::SleepMs(kEventPollMs);
      // The notification is looked at before the answer, so if both arrive within one poll
      // interval the notification decides.
      status = watch.Notification();
      if (status == kNothingYet) {
        const RETURN_CODE answer = watch.Answer();
        if (answer < 0) continue;
        // The operator answered first.
        KXLogger::LogFormatted(logger, expectNotification ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "%s%s",
                               event.missedLine.c_str(), expectNotification ? "" : " (as expected)");
        // A negative answer has already gone back to polling, so the answer returned here is zero
        // or above and reads as success.
        result = expectNotification ? kUnexpectedOutcome : answer;
        break;
      }
      if (status < 0)
        bridge::Throw("Failure reading PPM Asynchronous Notification (status = 0x%08X).", bridge::Code(status));
      // The judge runs only when a notification was expected, since it may send further commands
      // to the PPM. Without that expectation, whatever arrives is an error.
      if (expectNotification && event.judge(notification)) {
        result = 0;
      } else {
        KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Unexpected PPM Asynchronous Notification.");
        result = kUnexpectedOutcome;
      }
      break;
    }
  } catch (const KXRunTimeException& e) {
    m_pHelper->PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    // A wait that broke off never counts as the outcome it awaited.
    result = kRunTimeFailure;
  }
  watch.End();
  return result;
}

// The status is filled in by the judge, so it holds fresh data only if an expected notification
// arrived and passed the first check.
RETURN_CODE COSPolicyManager::PromptHardReset(SPPMCommonResponse& notification,
                                              SFullGetConnectorStatusResponse& status, uint8_t connector,
                                              bool expectNotification) {
  const std::string label = Label(connector);
  KXLogger::LogFormatted(Logger(), TEST_STATUS_INFO, "Prompt user to Generate a Hard Reset on %s.", label.c_str());
  ConnectorEventPrompt event;
  event.connector = connector;
  event.prompt = "Generate Hard Reset on " + label + ".";
  event.missedLine = "No Hard Reset on " + label + " detected.";
  // The captures are references to this call's arguments and locals. That holds because the wait
  // finishes before this method returns.
  event.judge = [&](const SPPMCommonResponse& received) {
    // Any connector: the status is that of the connector the notification names.
    const uint8_t where = connector == kAnyConnector ? CciConnectorChange(received.CCI) : connector;
    // The order matters: a notification that fails its check causes no further commands, and the
    // change bits can be tested only after the status has been read.
    return CheckPPMNotification(*m_pHelper, received, connector) && GetConnectorStatusAndAcknowledge(status, where) &&
           (status.wConnectorStatusChange & kStatusChangePdResetComplete) != 0;
  };
  return WatchConnectorEvent(event, notification, expectNotification);
}

// changeType is 0 for attach, 1 for detach and 2 for either. Callers can look at the status
// afterwards instead of the return value, as the PDO test does.
RETURN_CODE COSPolicyManager::PromptConnectionChange(SPPMCommonResponse& notification,
                                                     SFullGetConnectorStatusResponse& status, uint8_t connector,
                                                     int changeType, bool expectNotification,
                                                     const char* deviceWord) {
  static constexpr const char* kMissed[] = {"connect", "disconnect", "change in Connect Status"};
  // The type indexes kMissed further down, so a value outside 0 to 2 must stop here.
  if (changeType < 0 || changeType > 2)
    bridge::Throw("\nINTERNAL ERROR - Unexpected Connection Change Type: %d.", changeType);
  KXLogger* logger = Logger();
  const std::string label = Label(connector);
  const std::string word = deviceWord != nullptr ? deviceWord : "device";
  const bool attach = changeType == 0;
  ConnectorEventPrompt event;
  event.connector = connector;
  event.refreshAfterShowing = true;
  if (changeType == 2) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nPrompt user to change the connection status of %s",
                           label.c_str());
    event.prompt = "Change the connection status of any accessible Connector (attach or detach a " + word + ").";
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nPrompt user to %s %s %s %s.", attach ? "attach" : "detach",
                           word.c_str(), attach ? "to" : "from", label.c_str());
    // With type 0, the word "PD Sink" and connector 1 this gives "Connect PD Sink to Connector
    // 1."; type 1 gives "Disconnect PD Sink from Connector 1."
    event.prompt = std::string(attach ? "Connect " : "Disconnect ") + word + (attach ? " to " : " from ") + label + ".";
  }
  event.missedLine = std::string("No ") + kMissed[changeType] + " on " + label + " detected.";
  event.judge = [&](const SPPMCommonResponse& received) {
    return CheckConnectionChangeNotification(*this, received, status, connector, changeType);
  };
  CUIUpdate::DoUpdate(true, false);
  return WatchConnectorEvent(event, notification, expectNotification);
}
