// The exports of the power domain tests (TD 4.34, 4.41, 4.61, 4.64) and the
// suite function that asks for a current meter before them: the procedures'
// services over the helper, its device, the device's parent port, the
// platform clock and the operator.
#include <memory>
#include <string>
#include <vector>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/port_helpers.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "audiotests/exports.h"
#include "rig_endpoint.h"
#include "audiotests/power_domain_tests.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace power_exports {

// Connects the power domain tests to the real rig. A test export passes its title and PowerTest
// value to RunPowerExport, which sets up the helper, wraps the helper and the parent port in a
// PowerServices and calls RunPowerTest. The callbacks hold the helper and the ParentPort by
// reference, so both must live until the test returns. findParentPort has to succeed before the
// other port callbacks, which use the pointer it stored. The last export runs no test: it asks the
// operator about the current meter and enumerates the device again.
constexpr uint8_t kSuspendFeature = 2;
constexpr uint32_t kPortBitSet = 0x2000;
constexpr uint32_t kSuspendWaitMs = 1000;
constexpr uint32_t kSuspendPollMs = 100;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr RETURN_CODE kNoUserInput = static_cast<RETURN_CODE>(0x80008008u);  // Internal error: NULL pointer

// The AudioControl interrupt endpoint of the device under test.
class RigInterruptEndpoint final : public RigEndpoint<InterruptEndpoint> {
 public:
  using RigEndpoint::RigEndpoint;
  // Sets bit 7, so callers pass the bare number: 3 becomes the IN endpoint 0x83.
  void Configure(uint8_t endpointNumber, uint16_t maxPacketSize, bool highBandwidth) override {
    Setup(TS_USB_ENDPOINT_INTERRUPT, static_cast<uint8_t>(endpointNumber | 0x80), maxPacketSize, highBandwidth);
  }
  RETURN_CODE Read(std::span<uint8_t> into, uint32_t timeoutMs) override { return ReadInto(into, timeoutMs); }
};

// The caller's vector is emptied on failure too, so no old bytes remain. A successful read with no
// bytes gives a good status and an empty vector, which callers must expect.
RETURN_CODE ReadWholeBos(CUAC3XhciHelper& helper, std::vector<uint8_t>& bytes) {
  CBOSDescriptor bos(helper);
  bos.SetDevice(helper.GetDevice());
  const RETURN_CODE rc = bos.ReadDescriptors();
  bytes.clear();
  const CDescriptorRange& range = bos.GetRange();
  // Copied out because the range comes from the local bos object, which ends with this call.
  if (rc >= 0 && range.Bytes() != nullptr) bytes.assign(range.Bytes(), range.Bytes() + range.Length());
  return rc;
}

// The device under test's parent port, looked up when the check asks.
struct ParentPort {
  CUAC3XhciHelper& helper;
  CPort* port = nullptr;

  // Looks the port up anew on each call and stores null when the services, the device or the port
  // is missing, so a stale pointer is not kept.
  bool Find() {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* device = helper.GetDevice();
    port = services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
    return port != nullptr;
  }
  // Needs a successful Find. The result of the wait is dropped; the state is read afterwards, so a
  // wait that ended without the bit shows in the returned value.
  uint32_t SuspendBit() const {
    KXHelper_WaitForPortStatusBit(port, kSuspendFeature, kPortBitSet, kSuspendWaitMs, kSuspendPollMs);
    return static_cast<uint32_t>(
        port->GetPortStatusBitState(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(kSuspendFeature)));
  }
};

// Requests() and Device() are taken here once, so the helper must be set up before this call. The
// other callbacks go to the helper or the port when they run.
PowerServices ServicesOf(CUAC3XhciHelper& helper, ParentPort& parent) {
  PowerServices s;
  s.requests = helper.Requests();
  s.device = helper.Device();
  s.readBos = [&helper](std::vector<uint8_t>& set) { return ReadWholeBos(helper, set); };
  s.nowUs = [] { return kx::platform::MonotonicUs(); };
  s.sleepUs = [](uint64_t us) { kx::platform::SleepUs(us); };
  s.sleepMs = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.askCurrent = [&helper](const std::string& prompt, uint32_t& milliamperes) -> RETURN_CODE {
    CUserInput* input = helper.UserInput();
    // The negative status makes the caller treat the measurement as not taken; milliamperes stays
    // untouched.
    if (input == nullptr) return kNoUserInput;
    return input->GetInteger(prompt.c_str(), "Current in mA:", &milliamperes, false, kNoTimeout, nullptr, kNoTimeout,
                             0, nullptr);
  };
  s.findParentPort = [&parent] { return parent.Find(); };
  s.suspendPort = [&parent] { return parent.port->Suspend(); };
  s.portSuspendBit = [&parent] { return parent.SuspendBit(); };
  s.resumePort = [&parent] { return parent.port->Resume(); };
  s.newInterruptEndpoint = [&helper](uint8_t bEndpointAddress) -> std::unique_ptr<InterruptEndpoint> {
    CXhciTestServices* services = helper.GetTestServices();
    // Thrown through the running procedure and caught in RunPowerExport, which logs it and stops
    // the test.
    if (services == nullptr) throw KXRunTimeException("NULL test services.");
    return std::make_unique<RigInterruptEndpoint>(services->GetTSInterface(), helper.GetDevice(), bEndpointAddress);
  };
  s.stallExpected = [&helper](RETURN_CODE rc) { helper.StallExpectedDiagnostic(rc, TEST_STATUS_ERROR); };
  s.refresh = [] { CUIUpdate::DoUpdate(true, false); };
  return s;
}

// Set-up, then the test; these tests read no device descriptor first.
TEST_STATUS RunPowerExport(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, PowerTest test) {
  // Declared before the log that refers to it, so it is destroyed after it.
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  CExceptionSwitch exceptionSwitch;
  try {
    std::vector<uint8_t> set;
    // SetUp runs first, as an argument, and PrepareTest then judges its status and fills the set.
    // With no log object, StopTest is bypassed and the abort status is returned directly.
    if ((PrepareTest(log, helper.SetUp(), state, index, set, title) & TEST_STATUS_FAIL) != 0)
      return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
    ParentPort parent{helper};
    RunPowerTest(log, ServicesOf(helper, parent), set, index, test);
  } catch (const KXRunTimeException& e) {
    // The message is logged with abort status, and the StopTest below still closes the test and
    // supplies the result.
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

}  // namespace power_exports
}  // namespace uac3

// The four test exports differ in the title and the PowerTest value alone, so a change to the
// set-up belongs in RunPowerExport.
KX_EXTERN_C TEST_STATUS UAC30_4_34_BADD_PowerDomainControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::power_exports::RunPowerExport(context, state, index, "TD 4.34 : BADD Power Domain Control Test",
                                             uac3::PowerTest::BaddDomains);
}
KX_EXTERN_C TEST_STATUS UAC30_4_41_PowerDomainControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index) {
  return uac3::power_exports::RunPowerExport(context, state, index,
                                             "TD 4.41 : Power Domain Control Request Response Test",
                                             uac3::PowerTest::FullDomains);
}
KX_EXTERN_C TEST_STATUS UAC30_4_61_L1_L2Tests(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::power_exports::RunPowerExport(context, state, index, "TD 4.61 : L1 and L2 Test",
                                             uac3::PowerTest::FullL1L2);
}
KX_EXTERN_C TEST_STATUS UAC30_4_64_BADD_L1_L2Tests(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::power_exports::RunPowerExport(context, state, index, "TD 4.64 : BADD L1 and L2 Test",
                                             uac3::PowerTest::BaddL1L2);
}

KX_EXTERN_C TEST_STATUS UAC_PromptAttachCurrentMeasuringDevice(tagKX_IOPTRS* context) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  log.Info("Ask tester to run test suite with with a current measurement device");
  CUIUpdate::DoUpdate(true, false);
  // Without a user-input object nobody confirmed the meter: the tests do not run.
  bool run = helper.UserInput() != nullptr;
  // The status of the call is dropped; the decision written to run is what counts.
  if (run)
    (void)helper.UserInput()->GetBooleanDecision(
        "In this test suite, you must measure the upstream current of the Device Under Test.  Ensure that you have "
        "the ability to do this.\n\nIf necessary, you may detach and reattach the Device Under Test.\n\nSelect "
        "'Continue' to run the tests.",
        "Continue", "Abort", &run, 0xFFFFFFFFu, nullptr, nullptr);
  // Also logged when there is no user-input object, in which case run is false and the line reads
  // "not to run".
  log.Line(run ? TEST_STATUS_INFO : TEST_STATUS_ABORT, "User chose %s the Power Domain test suite.",
           run ? "to run" : "not to run");
  if (!run) return TEST_STATUS_ABORT;
  log.Info("Re-enumerating Device Under Test");
  CUIUpdate::DoUpdate(true, false);
  // The operator was allowed to detach and reattach the device while the prompt was up, so it has
  // to be found again before the tests use it.
  const RETURN_CODE rc = helper.ReEnumerateAllAndFindDeviceAtRouteString(0, TEST_STATUS_ERROR);
  if (rc < 0) {
    log.AbortLine("Re-enumeration failed: can't find Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return TEST_STATUS_ABORT;
  }
  return TEST_STATUS_SUCCESS;
}
