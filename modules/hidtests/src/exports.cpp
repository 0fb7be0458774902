// The tests the suite engine calls by name. Each validates its context,
// starts under its title, leaves a device that is not a HID device alone,
// and hands its checks what they ask of the device; the checks report
// through the helper.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <benchcore/Logger.h>
#include <checkkit/helper_check_log.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <reportdefreader/ReportDefReader.h>
#include <rigservices/hid_device.h>

#include "hidtests/checks.h"
#include "hidtests/exports.h"

using namespace hid;

namespace {

constexpr unsigned int kStartPauseMs = 1000;

// One test of the module from its context to its end.
class HidTest {
 public:
  explicit HidTest(tagKX_IOPTRS* context) : m_context(context), m_helper(context), m_log(m_helper) {}

  // Validates the context: false when the test returns `Status()` at once.
  bool Open() {
    // Fills in the services, device and logger pointers, which are null until then. Ask, Start,
    // Hid and the stop calls use them, so they may be called only after Open has returned true.
    m_start = KXDevice_ValidatePointers(m_context, &m_services, &m_device, &m_logger);
    m_status.Set(m_start);
    return TestStatusPassed(m_start);
  }
  // The result of the validation alone, kept apart from the status word that the checks go on to
  // change; it is what a test returns when Open fails.
  TEST_STATUS Status() const { return m_start; }

  // In a Debug run the operator may replace an index.
  void Ask(uint8_t& value, const char* label) {
    KXDevice_DebugModeGetValueBYTE(m_logger, m_context->pUserInput, &value, label, true);
  }

  // Starts the test under its title; false (after saying so) for a device
  // that is not a HID device, which the test leaves alone.
  [[gnu::format(printf, 2, 3)]] bool Start(const char* format, ...) {
    std::array<char, 256> title{};
    va_list args;
    va_start(args, format);
    // A title longer than 255 characters is cut and still ends in a zero byte.
    std::vsnprintf(title.data(), title.size(), format, args);
    va_end(args);
    m_logger->StartTest(title.data(), kStartPauseMs);
    // Asked after StartTest, so a device that is left alone still gets a started test, which the
    // caller then has to stop.
    if (m_device->IsHIDDevice()) return true;
    m_log.Info("Not a HID device\n");
    // Added to the bits already there, so whatever the validation put into the status is kept.
    m_status.Set(m_status.Value() | TEST_STATUS_INFO);
    return false;
  }

  checkkit::CheckLog& Log() { return m_log; }
  checkkit::TestStatusWord& Word() { return m_status; }
  TEST_STATUS StopThroughHelper() { return m_helper.StopTest(m_status.Value()); }
  TEST_STATUS StopThroughLogger() { return m_logger->StopTest(m_status.Value()); }

  // The functions hold a pointer to this object and must not be called after it is gone. The state
  // matters only to initializeState; the plain reads ignore it.
  ConfigurationServices Configurations(uint8_t state) {
    ConfigurationServices services;
    services.configurationCount = [this](bool otherSpeed, uint8_t& count) {
      return m_helper.GetNumberOfConfigurationDeviceSupports(&count, otherSpeed);
    };
    services.configurationValue = [this](uint8_t index, uint8_t& value) {
      return m_helper.GetConfigValueForConfigIndex(index, &value);
    };
    services.initializeState = [this, state](uint8_t value) {
      return KXDevice_InitializeDeviceState(&m_helper, static_cast<tagKX_DEVICE_STATE>(state), value);
    };
    services.setConfiguration = [this](uint8_t value) { return m_helper.SetUserConfiguration(value, false); };
    services.readSet = [this](uint8_t index, bool otherSpeed, std::vector<uint8_t>& bytes) {
      return ReadSet(index, otherSpeed, bytes);
    };
    services.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      // Starts as zeros, because it is copied out below whether or not the read succeeds. The
      // caller has to judge the bytes by the returned code.
      _USB_DEVICE_DESCRIPTOR record{};
      const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, m_device, static_cast<uint16_t>(into.size()));
      // The smaller of the two sizes bounds the copy, so it neither reads past the record nor
      // writes past the 18 bytes.
      std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
      return rc;
    };
    return services;
  }

  HidServices Hid() {
    // The cast is not checked at run time, so this may be called only after Start has returned
    // true, which it does only for a device that reports itself as HID.
    auto* device = static_cast<CHIDDevice*>(m_device);
    HidServices services;
    // Unlike those of Configurations, these functions hold the device pointer itself and not this
    // object. The size of the span sets how many bytes are asked for.
    services.hidDescriptor = [device](uint8_t interface, std::span<uint8_t> into) {
      return device->GetHIDDescriptor(interface, into.data(), static_cast<uint32_t>(into.size()));
    };
    services.reportDescriptor = [device](uint8_t interface, std::span<uint8_t> into) {
      return device->GetReportDescriptor(interface, into.data(), static_cast<uint32_t>(into.size()));
    };
    services.setReportProtocol = [device](uint8_t interface) { return device->SetReportProtocol(interface); };
    services.setBootProtocol = [device](uint8_t interface) { return device->SetBootProtocol(interface); };
    services.getProtocol = [device](uint8_t interface, uint8_t& protocol) {
      return device->GetProtocol(interface, &protocol);
    };
    services.setIdle = [device](uint8_t interface, uint8_t duration, uint8_t reportId) {
      return device->SetIdle(interface, duration, reportId);
    };
    services.getIdle = [device](uint8_t interface, uint8_t reportId, uint8_t& duration) {
      return device->GetIdle(interface, reportId, &duration);
    };
    // The parser does not read its first argument; the report model it
    // leaves behind stays with it until the next parse.
    services.parse = [logger = m_logger](std::span<const uint8_t> descriptor,
                                         std::span<PARSER_RESPONSE_STRUCT> records) {
      // Length and capacity are passed by address, so they are local copies; whatever the parser
      // writes to them or to the cookie ends with the call, and the caller gets the records and
      // the code.
      uint32_t length = static_cast<uint32_t>(descriptor.size());
      uint32_t capacity = static_cast<uint32_t>(records.size());
      uint64_t cookie = 0;
      return iExtParseDescriptor(logger, descriptor.data(), &length, records.data(), &capacity, &cookie);
    };
    return services;
  }

 private:
  // The whole set of an index, copied out of the block the read hands out.
  RETURN_CODE ReadSet(uint8_t index, bool otherSpeed, std::vector<uint8_t>& bytes) {
    _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
    // Declared before the read and given the address of the pointer, so it can see the block that
    // the read stores there.
    CMallocMemCleanup release(&block);
    const RETURN_CODE rc = otherSpeed ? m_helper.GetFullOtherSpeedConfigDescriptor(index, &block)
                                      : m_helper.GetFullConfigDescriptor(index, &block);
    bytes.clear();
    // Tested apart from the code: without a block the bytes stay empty, and with one they are
    // copied even if the read reports a failure, so callers test the code first.
    if (block != nullptr) {
      const auto* first = reinterpret_cast<const uint8_t*>(block);
      bytes.assign(first, first + block->wTotalLength);
    }
    return rc;
  }

  tagKX_IOPTRS* m_context;
  // Members are built in the order declared here. The log is constructed from the helper, so the
  // helper has to stand before it.
  CXhciHelper m_helper;
  checkkit::HelperCheckLog m_log;
  CXhciTestServices* m_services = nullptr;
  CDevice* m_device = nullptr;
  KXLogger* m_logger = nullptr;
  TEST_STATUS m_start = 0;
  checkkit::TestStatusWord m_status;
};

// TD 1.03 to TD 1.05: the configuration set up and `procedure` over each
// HID interface of alternate setting 0.
template <typename Procedure>
TEST_STATUS RunInterfaceTest(tagKX_IOPTRS* context, uint8_t index, const char* title, SetUpForm form,
                             Procedure procedure) {
  HidTest test(context);
  if (!test.Open()) return test.Status();
  test.Ask(index, "Configuration Index");
  // The stop call lies outside this block because the test has been started either way; for a
  // device that is not HID it reports the information status.
  if (test.Start(title, index)) {
    const HidServices hid = test.Hid();
    RunOverHidInterfaces(test.Log(), test.Word(), index, form, test.Configurations(KX_DEVICE_STATE_CONFIGURED),
                         [&](const checkkit::DescriptorView& interface) { return procedure(test.Log(), hid, interface); });
  }
  return test.StopThroughHelper();
}

}  // namespace

KX_EXTERN_C TEST_STATUS TD_1_01_HID_ClassWhichSpecCompliant(tagKX_IOPTRS* context, uint8_t otherSpeed) {
  HidTest test(context);
  if (!test.Open()) return test.Status();
  if (test.Start("HID Class WhichSpecCompliant Test")) {
    // The state handed over is not used in this test, which only asks for the configuration count
    // and reads the sets.
    RunWhichSpecCompliant(test.Log(), test.Word(), otherSpeed != 0, test.Configurations(KX_DEVICE_STATE_CONFIGURED));
  }
  return test.StopThroughLogger();
}

KX_EXTERN_C TEST_STATUS TD_1_02_HID_ClassDescTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                  uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  HidTest test(context);
  if (!test.Open()) return test.Status();
  test.Ask(index, "Configuration Index");
  const char* stateName = CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state));
  bool hid = false;
  if (otherSpeed == 1) {
    // Asked before Start, since the title shows the value that the operator settled on.
    test.Ask(otherSpeedIndex, "Other Speed Configuration Index");
    hid = test.Start("HID Class Descriptor Test (Configuration Index %d OtherSpeedConfiguration Index %d) - %s", index,
                     otherSpeedIndex, stateName);
  } else {
    hid = test.Start("HID Class Descriptor Test (Configuration Index %d) - %s", index, stateName);
  }
  if (hid) {
    RunClassDescriptorTest(test.Log(), test.Word(), index, otherSpeedIndex, otherSpeed != 0,
                           test.Configurations(state), test.Hid());
  }
  return test.StopThroughHelper();
}

KX_EXTERN_C TEST_STATUS TD_1_03_HID_ClassProtocolTest(tagKX_IOPTRS* context, uint8_t index) {
  // ProtocolTestOfInterface takes the whole interface descriptor and fits as it stands; the idle
  // and report tests want only the interface number and are wrapped for that.
  return RunInterfaceTest(context, index, "HID Class Protocol Test (Configuration Index %d)", SetUpForm::Protocol,
                          ProtocolTestOfInterface);
}

KX_EXTERN_C TEST_STATUS TD_1_04_HID_ClassIdleTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunInterfaceTest(context, index, "HID Class GET/SET Idle Test (Configuration Index %d)",
                          SetUpForm::IdleAndReport,
                          [](checkkit::CheckLog& log, const HidServices& hid, const checkkit::DescriptorView& interface) {
                            // Byte 2 of the interface descriptor is its number, which the class
                            // requests address.
                            return RunIdleTestsForInterface(log, hid, interface.U8(2));
                          });
}

KX_EXTERN_C TEST_STATUS TD_1_05_HID_ClassReportDescriptorTest(tagKX_IOPTRS* context, uint8_t index) {
  return RunInterfaceTest(context, index, "HID Class Report Descriptor Test (Configuration Index %d)",
                          SetUpForm::IdleAndReport,
                          [](checkkit::CheckLog& log, const HidServices& hid, const checkkit::DescriptorView& interface) {
                            const RETURN_CODE rc = TestReportDescriptor(log, hid, interface.U8(2));
                            // The line is logged only on success, while the code is returned in
                            // both cases.
                            if (!checkkit::RequestFailed(rc)) {
                              log.Info("Report descriptor test passed. Proceeding to next descriptor\n");
                            }
                            return rc;
                          });
}
