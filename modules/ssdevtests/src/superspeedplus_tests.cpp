// TD 9.28 and TD 9.29 as the suite engine calls them: the SuperSpeedPlus
// isochronous companions of one configuration, and the two sublink speed
// device notifications that a SuperSpeedPlus device sends once addressed.
#include <optional>

#include <benchcore/Logger.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "ssdevtests/checks.h"
#include "ssdevtests/exports.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

constexpr RETURN_CODE kCouldNotRun = static_cast<RETURN_CODE>(0x90000000u);
constexpr uint32_t kFirstNotificationMs = 500;
constexpr uint32_t kSecondNotificationMs = 100;
constexpr uint32_t kCancelledRequestMs = 1000;

// The two notification requests of TD 9.29 with their events. Whatever way
// the test ends, the requests still out are cancelled and waited for, so no
// request is left writing into these records once the test returns.
class SublinkNotificationRequests {
 public:
  explicit SublinkNotificationRequests(CheckLog& log) : m_log(log) {}
  ~SublinkNotificationRequests() { CleanUp(); }
  SublinkNotificationRequests(const SublinkNotificationRequests&) = delete;
  SublinkNotificationRequests& operator=(const SublinkNotificationRequests&) = delete;

  // Posts both requests on the interface; the failure code of the first
  // one that could not be posted, else 0.
  RETURN_CODE Post(CXhciTestServices& services, CTSInterface& iface) {
    m_services = &services;
    m_rx.event.Initialize(&iface);
    m_tx.event.Initialize(&iface);
    for (Request* request : {&m_rx, &m_tx}) {
      const RETURN_CODE posted = iface.GetDevNotification(&request->record, &request->event);
      if (posted < 0) return posted;
      request->posted = true;
    }
    return 0;
  }

  // The receive notification within 500 ms, then the transmit one within
  // 100 ms; the second counts only behind the first.
  void WaitForArrivals() {
    m_rx.arrived = m_rx.event.WaitOnEvent(kFirstNotificationMs) == 0;
    if (m_rx.arrived) m_tx.arrived = m_tx.event.WaitOnEvent(kSecondNotificationMs) == 0;
  }

  std::optional<SublinkNotification> Rx() const { return Arrived(m_rx); }
  std::optional<SublinkNotification> Tx() const { return Arrived(m_tx); }

  void CleanUp() {
    if (m_services == nullptr || !m_rx.posted) return;
    m_services->CancelIo(nullptr);
    for (Request* request : {&m_rx, &m_tx}) {
      if (!request->posted || request->arrived) continue;
      if (request->event.WaitOnEvent(kCancelledRequestMs) != 0) {
        m_log.AbortLine("Failure cleaning up Sublink speed check\n");
      }
      request->arrived = true;  // ended either way: not waited for again
    }
    m_services = nullptr;
  }

 private:
  struct Request {
    _DEV_NOTIFICATION_TYPE record{};
    CTSEvent event;
    bool posted = false;
    bool arrived = false;
  };

  static std::optional<SublinkNotification> Arrived(const Request& request) {
    if (!request.arrived) return std::nullopt;
    const drvchannel::DeviceNotification n = request.record.Decoded();
    return SublinkNotification{n.packetWord, n.word2};
  }

  CheckLog& m_log;
  CXhciTestServices* m_services = nullptr;
  Request m_rx;
  Request m_tx;
};

// Steps 2 to 12 of TD 9.29; the result code to fold into the test status.
RETURN_CODE RunSublinkSpeedTest(CXhciHelper& helper, CheckLog& log) {
  uint8_t index = 0, value = 0;
  RETURN_CODE result = Start(helper, index, value, KX_DEVICE_STATE_DEFAULT, "TD 9.29 Sublink Speed Test", kAnyDevice);
  if (result < 0) return result | kCouldNotRun;
  const uint32_t speed = DeviceSpeed(helper.GetDevice()).value_or(0);
  CXhciTestServices* services = helper.GetTestServices();
  if (services == nullptr) return result | kCouldNotRun;
  SublinkNotificationRequests requests(log);
  const RETURN_CODE posted = requests.Post(*services, *services->GetTSInterface());
  if (posted < 0) {
    log.AbortLine("Failure checking for Sublink Speed device notification\n");
    return result | posted;
  }
  log.Info("Putting device in addressed state. \n");
  result = KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_ADDRESSED, 0);
  if (result < 0) {
    log.Error("Failed to put device in addressed state\n");
    return result | KX_RC_FAILURE;
  }
  requests.WaitForArrivals();
  result |= CheckSublinkSpeedNotifications(log, speed, requests.Rx(), speed <= 3 ? std::nullopt : requests.Tx());
  requests.CleanUp();
  return result;
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_28_SuperSpeedPlusIsochEndpointCompanionDescriptorTest(tagKX_IOPTRS* context,
                                                                                   uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.28 SuperSpeedPlus Isochronous Endpoint Companion Descriptor Test",
            kAnySuperSpeed) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  TestStatusWord status;
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  CMallocMemCleanup release(&set);
  if (!ReadWholeSet(helper, log, index, set)) {
    return helper.StopTest(status.Value());
  }
  PlusCompanionCheckServices services;
  services.speed = DeviceSpeed(helper.GetDevice()).value_or(0);
  services.bcdUSB = helper.BCDUSBofDevice();
  services.maxSpeedSupported = [&helper] {
    return static_cast<uint32_t>(helper.GetUSB31MaxSpeedSupported(helper.GetDevice()));
  };
  CheckPlusIsochCompanions(log, status, SetBytes(set), services);
  return helper.StopTest(status.Value());
}

KX_EXTERN_C TEST_STATUS DFW_9_29_SublinkSpeedTest(tagKX_IOPTRS* context, uint8_t state) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  RETURN_CODE result = 0;
  if (state != KX_DEVICE_STATE_DEFAULT) {
    // Refused before the common start: nothing was posted, so the test ends
    // without a clean-up wait.
    log.AbortLine("Internal error:  This test can only be run in default state\n");
    result = kCouldNotRun;
  } else {
    result = RunSublinkSpeedTest(helper, log);
  }
  helper.TranslateTestStatus(result);
  return helper.StopTest(1);
}
