// Suite-level steps: configuration counts, the other suites to run, and the
// full-descriptor dump of the device report.
#include "probeservices/suite_steps.h"

#include "probeservices/bos_descriptor.h"
#include "probeservices/config_descriptor.h"
#include "probeservices/descriptor_reads.h"
#include "probeservices/xhci_helper.h"

#include "log_lines.h"

#include <benchcore/AppState.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <desckit/descriptor_log.h>
#include <desckit/descriptor_range.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <array>
#include <bitset>
#include <cstdlib>
#include <string>

using namespace probeservices;

namespace {

// These descriptor type numbers go out as the first argument of the GetDescriptor requests below;
// the index follows as the second.
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kQualifierType = 6;
constexpr uint8_t kOtherSpeedConfigurationType = 7;

bool UsableCountStatus(TEST_STATUS status) {
  // A warning passes by exact match. Otherwise a success or info bit must be set and the value
  // must stay below 0x40000000, so a status with either of the two top bits set is refused even if
  // its low bits look like success.
  return status == TEST_STATUS_WARNING || ((status & (TEST_STATUS_SUCCESS | TEST_STATUS_INFO)) != 0 && status < 0x40000000u);
}

// "Number of configurations: n." or the error form; the status comes back.
TEST_STATUS LogCountLine(KXLogger* logger, TEST_STATUS status, unsigned count, bool otherSpeed) {
  // The word brings its own spaces, because the format strings leave none around %s: a single
  // space gives "Number of configurations", the longer form "Number of Other Speed
  // configurations".
  const char* word = otherSpeed ? " Other Speed " : " ";
  if (UsableCountStatus(status))
    LogLine(logger, TEST_STATUS_INFO, nullptr, "Number of%sconfigurations: %u.", word, count);
  else
    LogLine(logger, TEST_STATUS_ERROR, nullptr, "Couldn't get count of%sconfiguration descriptors.", word);
  // Handing the status back unchanged lets the count functions log and return in one statement.
  return status;
}

// Borrowed pointers plus a verdict. The logger can be set while usable is false, and in the no-USB
// mode usable can be true while services and device are still null, so code that needs the device
// has to deal with that mode first.
struct CheckedContext {
  KXLogger* logger = nullptr;
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  bool usable = false;
};

// The context checks shared by both counts: a usable context, or an abort
// line (when a logger can be had) and unusable.
CheckedContext CheckContext(tagKX_IOPTRS* context) {
  CheckedContext checked;
  if (context == nullptr) {
    // Without a context there is no logger to take from it, so the application's own log gets the
    // line.
    LogLine(CAppState::Log(), TEST_STATUS_ABORT, nullptr, "Internal Error: NULL KX_PTRS object.");
    return checked;
  }
  checked.logger = context->pLogger;
  // Leaving here, before services and device are filled in, makes a logger the sole requirement
  // when no USB hardware is used.
  if (DebugCapNoUsb()) {
    checked.usable = checked.logger != nullptr;
    return checked;
  }
  // The cast yields null both for missing services and for services of another class, so the one
  // check further down covers both cases.
  checked.services = dynamic_cast<CXhciTestServices*>(context->pTestServices);
  checked.device = context->pDevice;
  // The logger is checked before the others because their abort lines are written through it. The
  // fallback log serves for this message; the context still counts as unusable.
  if (checked.logger == nullptr) {
    checked.logger = CAppState::Log();
    LogLine(checked.logger, TEST_STATUS_ABORT, nullptr, "Invalid input arguments received: NULL log subsystem.");
    return checked;
  }
  if (checked.services == nullptr) {
    LogLine(checked.logger, TEST_STATUS_ABORT, nullptr, "Invalid input arguments received: NULL test services.");
    return checked;
  }
  if (checked.device == nullptr) {
    LogLine(checked.logger, TEST_STATUS_ABORT, nullptr, "Invalid input arguments received: NULL Device Under Test.");
    return checked;
  }
  checked.usable = true;
  return checked;
}

// Whether the device runs at another speed too (so that other-speed
// descriptors exist): high-speed ones do, a full-speed one only when it is a
// USB 2 device that answers the device qualifier.
bool HasOtherSpeed(const CheckedContext& checked) {
  // With no device to ask, the fake descriptors decide: another speed exists when there is an
  // other-speed configuration at index 0. This has to come before any use of the device pointer,
  // which is null in this mode.
  if (DebugCapNoUsb()) return DebugCapGetFakeConfigDesc(0, true) != nullptr;
  // Both count functions return before calling this with an unusable context; the throw protects
  // the device calls below from any other caller.
  if (!checked.usable) throw KXRunTimeException("NULL object: cannot continue.");
  tagTS_DEVICE_TYPE type{};
  checked.device->GetDeviceType(type);
  // Types 2 and 4 are settled without a further request, 3 and 5 go on to the version and
  // qualifier checks, and the rest have no other speed.
  if (type == 2 || type == 4) return true;
  if (type != 3 && type != 5) return false;
  uint16_t bcdUSB = 0;
  // Failing to read the version throws instead of answering false, since false would be reported
  // as a successful count of 0.
  if (!ReturnCodeAcceptable(KXHelper_BCDUSBofDevice(checked.device, checked.logger, &bcdUSB)))
    throw KXRunTimeException("Couldn't get bcdUSB value.");
  // The high byte of the BCD version is the major number: 0x0210 gives 2 and goes on, while 0x0110
  // gives 1 and 0x0300 gives 3, and both end here.
  if ((bcdUSB >> 8) != 2) return false;
  // ReferenceCount takes its qualifier from the debug data under the same setting, so the device
  // need not be asked for one.
  if (DebugCapDevDescHardCoded()) return true;
  _USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
  const RETURN_CODE r = checked.device->GetDescriptor(kQualifierType, 0, 0, &qualifier, sizeof(qualifier));
  // A negative code still counts as yes when bit 30 is set: 0xC0000001 gives true, 0x80000001
  // gives false.
  if (r < 0) return (r & 0x40000000) != 0;
  // The low 24 bits of a non-negative code are the number of bytes received. A qualifier has 10,
  // so a reply of 9 counts as none.
  return static_cast<uint32_t>(r & 0xFFFFFF) >= sizeof(qualifier);
}

// bNumConfigurations of the device descriptor or of the device qualifier;
// 0 after an abort line when it cannot be read.
unsigned ReferenceCount(const CheckedContext& checked, bool otherSpeed) {
  if (DebugCapDevDescHardCoded()) {
    if (otherSpeed) return CUSBDebugCapabilities::GetDevQualDesc()->bNumConfigurations;
    return CUSBDebugCapabilities::GetDevDesc()->bNumConfigurations;
  }
  RETURN_CODE r;
  unsigned count = 0;
  if (otherSpeed) {
    _USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
    r = checked.device->GetDescriptor(kQualifierType, 0, 0, &qualifier, sizeof(qualifier));
    count = qualifier.bNumConfigurations;
  } else {
    _USB_DEVICE_DESCRIPTOR device{};
    r = checked.device->GetDescriptor(kDeviceDescriptorType, 0, 0, &device, sizeof(device));
    count = device.bNumConfigurations;
  }
  if (r < 0) {
    LogLine(checked.logger, TEST_STATUS_ABORT, nullptr, "Couldn't get Device%s Descriptor. (status = 0x%08X)",
            otherSpeed ? " Qualifier" : "", r);
    // With 0 as the reference, the brute-force check "distinct < reference" cannot be true, so the
    // number found by the walk stands by itself.
    return 0;
  }
  return count;
}

// The bConfigurationValue of the configuration (or other-speed configuration)
// at an index; false when it cannot be read whole (9 bytes).
bool ConfigurationValueAt(const CheckedContext& checked, unsigned index, bool otherSpeed, uint8_t& value) {
  if (DebugCapConfigDescHardCoded()) {
    const _USB_CONFIGURATION_DESCRIPTOR* fake = DebugCapGetFakeConfigDesc(static_cast<uint8_t>(index), otherSpeed);
    // A null fake descriptor marks the end of the list, just as a failed read does on a real
    // device.
    if (fake == nullptr) return false;
    value = fake->bConfigurationValue;
    return true;
  }
  _USB_CONFIGURATION_DESCRIPTOR header{};
  const RETURN_CODE r = checked.device->GetDescriptor(otherSpeed ? kOtherSpeedConfigurationType : kConfigurationType,
                                                      static_cast<uint8_t>(index), 0, &header, sizeof(header));
  // A short reply is refused as well, because the value could otherwise be taken from bytes that
  // were not received.
  if (r < 0 || static_cast<uint32_t>(r & 0xFFFFFF) < sizeof(header)) return false;
  value = header.bConfigurationValue;
  return true;
}

// One pop-up, and the log lines, for one suite to run.
class OtherSuites {
 public:
  OtherSuites(KXLogger* logger, CUserInput* input, bool enhanced, bool popups)
      : logger_(logger), input_(input), enhanced_(enhanced), popups_(popups) {}

  void Tell(const std::string& suite, bool withAddition) {
    // The extra USB 2.0 sentence needs both an enhanced device and a caller that asks for it.
    const bool addition = enhanced_ && withAddition;
    const std::string first = Format("Informed user: run %s.", suite.c_str());
    const std::string second =
        addition ? Format("Informed user: run %s as a USB 2.0 device at all supported USB 2.0 speeds.", suite.c_str())
                 : std::string();
    LogLine(logger_, TEST_STATUS_INFO, nullptr, "%s\n%s", first.c_str(), second.c_str());
    // The log lines are already written by now, so switching pop-ups off or having no input module
    // loses nothing from the log.
    if (!popups_ || input_ == nullptr) return;
    const std::string please = Format("Please run %s.", suite.c_str());
    const std::string also =
        addition ? Format("Also run %s as a USB 2.0 device at all supported USB 2.0 speeds.", suite.c_str())
                 : std::string();
    const std::string text = Format("%s\n\n%s", please.c_str(), also.c_str());
    input_->DisplayInfoToUser(text.c_str(), 0xFFFFFFFFu, true, nullptr, nullptr, nullptr);
  }

 private:
  KXLogger* logger_;
  CUserInput* input_;
  bool enhanced_;
  bool popups_;
};

bool PopupsSwitchedOff() {
  // Unset, empty, or starting with '0' keeps the pop-ups; anything else, such as "1" or "no",
  // turns them off. Just the first character is looked at, so "01" keeps them too.
  const char* value = std::getenv(kNoPopupOtherTestsVariable);
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

}  // namespace

TEST_STATUS KXCommon_GetNumberOfConfigurations(tagKX_IOPTRS* context, uint8_t* count, bool otherSpeed) {
  // This line is logged ahead of CheckContext, hence its own null test.
  if (context != nullptr)
    LogLineAt(context->pLogger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "About to get %sConfiguration count.",
              otherSpeed ? "Other Speed " : "");
  if (count == nullptr)
    throw KXRunTimeException(Format("%s: Internal error: NULL number of configurations.",
                                    "KXCommon_GetNumberOfConfigurations"));
  const CheckedContext checked = CheckContext(context);
  // The caller's count is left untouched on this path.
  if (!checked.usable) return TEST_STATUS_ABORT;
  if (otherSpeed && !HasOtherSpeed(checked)) {
    *count = 0;
    // Having no other speed is a valid answer, so it is reported as 0 configurations with success.
    return LogCountLine(checked.logger, TEST_STATUS_SUCCESS, 0, otherSpeed);
  }
  if (ReturnCodeAcceptable(KXHelper_GetNumberOfConfigurationDeviceSupports(checked.services, checked.device,
                                                                           checked.logger, count, otherSpeed)))
    return LogCountLine(checked.logger, TEST_STATUS_SUCCESS, *count, otherSpeed);
  *count = 0;
  // The count was reset to 0 first, so a value the helper may have stored before failing does not
  // reach the caller.
  return LogCountLine(checked.logger, TEST_STATUS_ABORT, 0, otherSpeed);
}

// Counts by asking for one index after another and collecting distinct bConfigurationValue
// numbers, then holds the result against the number the device declares.
TEST_STATUS KXCommon_GetNumberOfConfigurationsByBruteForce(tagKX_IOPTRS* context, uint8_t* count, bool otherSpeed) {
  const CheckedContext checked = CheckContext(context);
  if (!checked.usable) return TEST_STATUS_ABORT;
  if (otherSpeed && !HasOtherSpeed(checked)) {
    *count = 0;
    return LogCountLine(checked.logger, TEST_STATUS_SUCCESS, 0, otherSpeed);
  }
  const unsigned reference = ReferenceCount(checked, otherSpeed);
  // One bit for each possible bConfigurationValue, so a value can index the set directly.
  std::bitset<256> met;
  for (unsigned index = 0; index < 256; ++index) {
    uint8_t value = 0;
    // The walk ends at the first index that cannot be read or that repeats a value. Replies of 1,
    // 2, 1 stop at index 2 with a count of 2.
    if (!ConfigurationValueAt(checked, index, otherSpeed, value) || met.test(value)) break;
    met.set(value);
  }
  const unsigned distinct = static_cast<unsigned>(met.count());
  *count = static_cast<uint8_t>(distinct);  // 256 distinct values do not fit: the byte keeps 0
  // Finding fewer than declared is an abort, finding more is not: 2 found against 3 declared
  // aborts, 2 against 1 succeeds. The full number is passed rather than the byte, so 256 is logged
  // correctly. On an abort the caller still receives the number found.
  return LogCountLine(checked.logger, distinct < reference ? TEST_STATUS_ABORT : TEST_STATUS_SUCCESS, distinct,
                      otherSpeed);
}

// Purely advisory: every path returns success, including the one without a device.
TEST_STATUS KXCommon_DisplayOtherTestsToRun(tagKX_IOPTRS* context) {
  KXLogger* logger = context != nullptr && context->pLogger != nullptr ? context->pLogger : CAppState::Log();
  CFormatInfo notice = BoldFormat(kRed);
  if (context == nullptr || context->pDevice == nullptr) {
    LogLine(logger, TEST_STATUS_INFO, &notice, "A Device Under Test was not set.");
    return TEST_STATUS_SUCCESS;
  }
  CDevice& device = *context->pDevice;
  if (context->pUserInput == nullptr)
    LogLine(logger, TEST_STATUS_INFO, &notice, "KX User Input Module was not set.");
  _USB_DEVICE_SPEED speed{};
  // The speed is examined after a successful read; if the read fails, the device is treated as not
  // enhanced and the USB 2.0 advice is left out.
  const bool enhanced = device.GetDeviceSpeed(&speed) >= 0 && speed >= 3 && speed <= 6;
  const bool popups = !PopupsSwitchedOff();
  if (!popups)
    LogLine(logger, TEST_STATUS_INFO, &DefaultDiagnosticFormat(),
            "Pop-up dialog notifications have been disabled.  To turn them back on, unset environent variable %s or "
            "set it to '0'.",
            kNoPopupOtherTestsVariable);
  OtherSuites suites(logger, context->pUserInput, enhanced, popups);
  // The suite name already mentions the USB 2.0 speeds, so the additional sentence is turned off
  // here.
  if (enhanced) suites.Tell("Chapter 9 Tests on this device as a USB 2.0 device at all supported USB 2.0 speeds", false);
  suites.Tell("Connector Type Tests on this device", true);
  struct ClassSuite {
    bool (CDevice::*flag)() const;
    const char* word;
  };
  // Table order is the order in which the user is told. A new entry needs the array size raised
  // with it.
  static constexpr std::array<ClassSuite, 11> kClassSuites = {{
      {&CDevice::IsHubDevice, "Hub"},
      {&CDevice::IsHIDDevice, "HID"},
      {&CDevice::IsUAC3Device, "Audio 3.0"},
      {&CDevice::IsOTGDevice, "OTG"},
      {&CDevice::IsUVCDevice, "UVC"},
      {&CDevice::IsPHDCDevice, "PHDC"},
      {&CDevice::IsBOTDevice, "MSC/BOT"},
      {&CDevice::IsUASPDevice, "MSC/UASP"},
      {&CDevice::IsBillboardDevice, "Billboard"},
      {&CDevice::IsTypeCAuthDevice, "Type-C\u2122 Auth"},
      {&CDevice::IsUSBTypeCBridgeDevice, "Type-C\u2122 Bridge"},
  }};
  // The flags are tested independently, so a device matching several classes gets one notice, and
  // possibly one pop-up, for each.
  for (const ClassSuite& s : kClassSuites)
    if ((device.*s.flag)()) suites.Tell(Format("%s Tests on this device", s.word), true);
  return TEST_STATUS_SUCCESS;
}

bool KXHelper_CheckLegalDeviceSpeed(KXLogger& logger, CDevice& device, _USB_DEVICE_SPEED& speed) {
  if (device.GetDeviceSpeed(&speed) >= 0) return true;
  LogLine(&logger, TEST_STATUS_WARNING, nullptr, "Couldn't get device speed.  Ignoring device.");
  return false;
}

void KXHelper_LogFullDescriptors(CXhciHelper& helper, eKXLogVerbosity verbosity) {
  // Checked before any request, so a dump that would not be logged causes no descriptor reads.
  if (!CAppState::IsLogVerbosityLevel(verbosity) || UseCustomConfigDescriptor()) return;
  KXLogger* logger = helper.GetLogger();
  _USB_DEVICE_DESCRIPTOR device{};
  if (const RETURN_CODE r = helper.GetDeviceDescriptor(device); !ReturnCodeAcceptable(r)) {
    LogLine(logger, TEST_STATUS_ERROR, nullptr, "Couldn't retrieve Device Descriptor: bcdUSB=0x%08X.", r);
    // Nothing further can be done without this descriptor: its bcdUSB grades a missing BOS and its
    // bNumConfigurations bounds the loop.
    return;
  }
  KXHelper_LogDescriptor(helper, CDescriptorRange(&device, sizeof(device)), "Device Descriptor");
  // The sets read from the helper's device under test.
  CBOSDescriptor bos(helper);
  bos.SetDevice(helper.GetDevice());
  if (ReturnCodeAcceptable(bos.ReadDescriptors())) {
    KXHelper_LogDescriptor(helper, bos.GetRange(), "Full BOS Descriptor");
  } else {
    // A missing BOS is mere information up to bcdUSB 0x0200 and an error from 0x0201 on. Either
    // way the configurations are still dumped.
    LogLine(logger, device.bcdUSB <= 0x0200 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, nullptr,
            "Couldn't retrieve BOS Descriptor: bcdUSB=0x%04X.", device.bcdUSB);
  }
  for (unsigned index = 0; index < device.bNumConfigurations; ++index) {
    CConfigDescriptor configuration(helper, static_cast<uint8_t>(index), false);
    configuration.SetDevice(helper.GetDevice());
    if (const RETURN_CODE r = configuration.ReadDescriptors(0); !ReturnCodeAcceptable(r)) {
      LogLineAt(logger, TEST_STATUS_ERROR, verbosity, nullptr,
                "Couldn't get Configuration Descriptor for Index %d. (status=0x%08X)", index, r);
      // One unreadable configuration does not stop the dump; the remaining indexes are still
      // tried.
      continue;
    }
    const std::string title = Format("Full Configuration Descriptor (index %d)", index);
    KXHelper_LogDescriptor(helper, configuration.GetRange(), title.c_str());
  }
}
