// The OTG tests the suite engine calls by name. Each validates its context,
// starts under its title and hands its checks what they ask of the device;
// the checks report through the helper.
#include <array>
#include <cstdio>
#include <string>

#include <benchcore/Logger.h>
#include <corekit/simple_buffer.h>
#include <benchcore/UIUpdate.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <checkkit/helper_check_log.h>

#include "otgtests/checks.h"
#include "otgtests/exports.h"

using namespace otg;

namespace {

// Each exported function builds one OtgTest on its stack, returns the start status when Open()
// fails, and otherwise starts a titled log, runs one check body and closes the log with the value
// of the status word. The bodies reach the device through the function objects of Services(),
// which capture the OtgTest and so must not outlive it. The device pointer is shared state:
// re-enumeration replaces it, and later calls through the same function objects see the new one.
// The descriptor test starts and stops through the helper, the two feature tests through the
// logger, and each pair must stay matched.
constexpr unsigned int kStartPauseMs = 1000;

// One test of the module from its context to its end.
class OtgTest {
 public:
  explicit OtgTest(tagKX_IOPTRS* context) : m_context(context), m_helper(context), m_log(m_helper) {}

  // Validates the context: false when the test returns `Status()` at once.
  bool Open() {
    // Until this call the three pointers are null, so Ask() and Logger(), which do not check
    // m_logger, may be used only after Open() returned true.
    m_start = KXDevice_ValidatePointers(m_context, &m_services, &m_device, &m_logger);
    m_status.Set(m_start);
    return TestStatusPassed(m_start);
  }
  TEST_STATUS Status() const { return m_start; }

  // The answer is written back into the caller's variable. The exports pass their own by-value
  // parameters, so the operator's choice replaces the engine's for the title and the checks that
  // follow.
  void Ask(uint8_t& value, const char* label) {
    KXDevice_DebugModeGetValueBYTE(m_logger, m_context->pUserInput, &value, label, true);
  }

  checkkit::CheckLog& Log() { return m_log; }
  checkkit::TestStatusWord& Word() { return m_status; }
  CXhciHelper& Helper() { return m_helper; }
  KXLogger* Logger() { return m_logger; }

  OtgServices Services() {
    OtgServices s;
    // The null test matters after a failed re-enumeration, which leaves no device; the answer is
    // then false.
    s.isOtg = [this] { return m_device != nullptr && m_device->IsOTGDevice(); };
    s.configurationValue = [this](uint8_t index, uint8_t& value) {
      // Cleared first, so a request that fails without writing cannot leave an old value behind.
      value = 0;
      return m_helper.GetConfigValueForConfigIndex(index, &value);
    };
    s.initializeState = [this](uint8_t state, uint8_t value) {
      return KXDevice_InitializeDeviceState(&m_helper, static_cast<tagKX_DEVICE_STATE>(state), value);
    };
    s.readSet = [this](uint8_t index, bool otherSpeed, std::vector<uint8_t>& bytes) {
      _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
      const RETURN_CODE rc = otherSpeed ? m_helper.GetFullOtherSpeedConfigDescriptor(index, &block)
                                        : m_helper.GetFullConfigDescriptor(index, &block);
      bytes.clear();
      // The pointer, not the code, decides the copy: without a block the caller gets an empty
      // vector beside the code.
      if (block != nullptr) {
        const auto* first = reinterpret_cast<const uint8_t*>(block);
        bytes.assign(first, first + block->wTotalLength);
      }
      // Must follow the copy above, which reads from this block; the caller keeps only its own
      // bytes.
      CMemWrapper::ReleaseMemory(block);
      return rc;
    };
    s.address = [this] {
      uint8_t address = 0;
      // The address byte is dropped; what goes back is the code of GetAddress, or kFailed without
      // a device.
      return m_device != nullptr ? m_device->GetAddress(&address) : kFailed;
    };
    s.setFeature = [this](uint8_t selector) {
      return m_device->SetDeviceFeature(static_cast<tagTS_FEATURE_SELECTOR>(selector));
    };
    s.reEnumerate = [this](uint8_t index) {
      const RETURN_CODE rc = m_helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR);
      // On failure both pointers are cleared together, so neither the context nor this test keeps
      // a device that was not found again.
      if (checkkit::RequestFailed(rc)) {
        m_context->pDevice = nullptr;
        m_device = nullptr;
      } else {
        // Taken afresh from the context, since the pointer cached by Open() may no longer be the
        // device under test.
        m_device = m_context->pDevice;
      }
      return rc;
    };
    s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
    return s;
  }

 private:
  tagKX_IOPTRS* m_context;
  CXhciHelper m_helper;
  // Must stay declared after m_helper: members are built in declaration order, and the log is
  // constructed from the helper.
  checkkit::HelperCheckLog m_log;
  CXhciTestServices* m_services = nullptr;
  CDevice* m_device = nullptr;
  KXLogger* m_logger = nullptr;
  // Kept apart from the status word, so Status() still gives the code of the validation whatever
  // the checks add later.
  TEST_STATUS m_start = 0;
  checkkit::TestStatusWord m_status;
};

}  // namespace

KX_EXTERN_C TEST_STATUS OTG_OTGDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                              uint8_t otherSpeedIndex, uint8_t otherSpeed, uint16_t* version) {
  // Written before anything can return, so a caller with a valid pointer reads kVersionUnknown
  // after an early end.
  if (version != nullptr) *version = kVersionUnknown;
  OtgTest test(context);
  if (!test.Open() || version == nullptr) return test.Status();
  const TEST_STATUS pointers = test.Helper().ValidatePointers();
  if (!TestStatusPassed(pointers)) return pointers;
  test.Word().Set(pointers);
  test.Ask(index, "Configuration Index");
  std::array<char, 128> title{};
  // Only the value 1 asks for the second index and names it in the title; with any other value
  // otherSpeedIndex reaches the checks as the engine passed it. With indexes 0 and 1 the title
  // ends in "(Configuration Index 0 OtherSpeedConfiguration Index 1)". Two three-digit indexes
  // still fit the 128 characters.
  if (otherSpeed == 1) {
    test.Ask(otherSpeedIndex, "Other Speed Configuration Index");
    std::snprintf(title.data(), title.size(),
                  "OTG Descriptor Test (Configuration Index %d OtherSpeedConfiguration Index %d)", index,
                  otherSpeedIndex);
  } else {
    std::snprintf(title.data(), title.size(), "OTG Descriptor Test (Configuration Index %d)", index);
  }
  test.Helper().StartTest(title.data());
  RunOtgDescriptorTest(test.Log(), test.Word(), test.Services(), state, index, otherSpeedIndex, otherSpeed, *version);
  return test.Helper().StopTest(test.Word().Value());
}

KX_EXTERN_C TEST_STATUS OTG_SetFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t feature) {
  OtgTest test(context);
  if (!test.Open()) return test.Status();
  const std::string title =
      std::string("OTG Set Feature Test - ") + CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state));
  test.Logger()->StartTest(title.c_str(), kStartPauseMs);
  RunSetFeatureTest(test.Log(), test.Word(), test.Services(), state, feature);
  CUIUpdate::DoUpdate(false, false);
  return test.Logger()->StopTest(test.Word().Value());
}

KX_EXTERN_C TEST_STATUS OTG_MultipleSetFeatureTest(tagKX_IOPTRS* context, uint8_t firstState, uint8_t firstFeature,
                                                   uint8_t secondState, uint8_t secondFeature, uint8_t index) {
  OtgTest test(context);
  if (!test.Open()) return test.Status();
  // Asked before the title is built, so that the title and the body both use the operator's index.
  if (secondState == kStateConfigured) test.Ask(index, "Configuration Index");
  bool valid = true;
  const std::string title = MultipleSetFeatureTitle(firstState, firstFeature, secondState, secondFeature, index, valid);
  test.Logger()->StartTest(title.c_str(), kStartPauseMs);
  RunMultipleSetFeatureTest(test.Log(), test.Word(), test.Services(), valid, firstState, firstFeature, secondState,
                            secondFeature, index);
  return test.Logger()->StopTest(test.Word().Value());
}
