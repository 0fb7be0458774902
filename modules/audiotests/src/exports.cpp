// The exports the suite engine calls by name: each builds its helper, runs
// its set-up and checks inside one handler for run-time exceptions, and
// returns the status its logger collected. The exports only assemble what
// the checks ask of the device.
#include <algorithm>
#include <array>
#include <cstring>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <desckit/assertions.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_state.h>
#include <rigservices/device.h>
#include <rigservices/port.h>

#include "audiotests/exports.h"
#include "function_test_frame.h"

namespace {

// The two titles go to the frame as text; the test status does not depend on them.
constexpr const char* kTitle401 = "TD 4.01 : Audio Device Descriptor Test";
constexpr const char* kTitle402 = "TD 4.02 : Audio IAD Descriptor Test";
// Descriptor type codes of the USB standard, sent as they are in the request: 1 asks for the
// device descriptor, 2 for a configuration.
constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kConfigurationType = 2;

// A descriptor of the helper's device; without a device the request cannot
// be made and fails (the rig's request would reach through a null device).
RETURN_CODE ReadDescriptor(CUAC3XhciHelper& helper, uint8_t type, uint8_t index, std::span<uint8_t> into) {
  if (helper.GetDevice() == nullptr) return rigservices::kNullPointer;
  // The span's size is the length asked of the device, so a caller sets the length by the buffer
  // it brings: 9 bytes for a configuration header, 18 for a device descriptor.
  return CDevice::GetDescriptor(helper.GetDevice(), type, index, 0, into.data(), static_cast<uint32_t>(into.size()));
}

// Reads a whole configuration through a local CConfigDescriptor and copies its bytes out, so the
// caller's vector does not depend on that object. A code of zero or above does not promise bytes:
// if the range has no descriptors, the vector stays empty and the code is still returned.
RETURN_CODE ReadSet(CUAC3XhciHelper& helper, uint8_t index, std::vector<uint8_t>& bytes) {
  CConfigDescriptor configuration(helper, index, false);
  configuration.SetDevice(helper.GetDevice());
  const RETURN_CODE rc = configuration.ReadDescriptors(0);
  const CDescriptorRange& range = configuration.GetRange();
  const auto* first = reinterpret_cast<const uint8_t*>(range.Descriptors());
  // Cleared before the result is looked at, so a failed read leaves an empty vector and not the
  // bytes of an earlier configuration.
  bytes.clear();
  if (rc >= 0 && first != nullptr) bytes.assign(first, first + range.Length());
  return rc;
}

}  // namespace

CUAC3XhciHelper::~CUAC3XhciHelper() = default;

// The row indexes the assertion numbers and the descriptions alike, so it is checked before either
// table is touched. Valid rows run from 0 to kUac3AssertionRows - 1; a row equal to the count is
// already outside. An outside row is logged as an error and the status passed in is dropped.
void CUAC3XhciHelper::LogUac3Assert(TEST_STATUS status, uint32_t row) {
  if (row >= kUac3AssertionRows) {
    KXLogger::LogFormatted(GetLogger(), TEST_STATUS_ERROR, "UAC3 assertion row %u is outside the catalogue (%u rows).",
                           row, kUac3AssertionRows);
    return;
  }
  DoLogAssert(status, row, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true);
}

// Finds the value a configuration carries for a zero-based index, working from the 9-byte header
// alone. A null value pointer is allowed when the caller wants just the return code.
RETURN_CODE CUAC3XhciHelper::GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) {
  HelperUac3Log log(*this);
  const uac3::HeaderRead header = [this](uint8_t at, std::span<uint8_t, 9> into) {
    return ReadDescriptor(*this, kConfigurationType, at, into);
  };
  // The result lands in a local first, so on failure the caller's variable keeps what it held.
  uint8_t read = 0;
  const RETURN_CODE rc = uac3::ConfigValueForIndex(log, header, index, read);
  if (rc >= 0 && value != nullptr) *value = read;
  return rc;
}

// Nothing runs here: the callbacks are filled in and run later by the set-up code. They capture
// this helper's pointer, so the returned services must not be used after the helper is gone.
uac3::SetUpServices CUAC3XhciHelper::SetUp() {
  uac3::SetUpServices s;
  s.validatePointers = [this] { return ValidatePointers(); };
  s.hasLogger = [this] { return Log() != nullptr; };
  // The index goes in by address, so the prompt can replace the caller's value in place.
  s.offerIndex = [this](uint8_t& index) {
    KXDevice_DebugModeGetValueBYTE(Log(), UserInput(), &index, "Configuration Index", false);
  };
  s.startTest = [this](const char* text) { StartTest(text); };
  s.stateName = [](uint8_t state) { return GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)); };
  s.configurationValue = [this](uint8_t index, uint8_t& value) { return GetConfigValueForConfigIndex(index, &value); };
  // The set-up code carries device states as plain bytes; the cast back to the rig's enumeration
  // happens here and checks no range.
  s.initializeState = [this](uint8_t state, uint8_t value) {
    return KXDevice_InitializeDeviceState(this, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
  s.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) { return ReadSet(*this, index, set); };
  s.refresh = [](bool force) { CUIUpdate::DoUpdate(force, false); };
  return s;
}

uac3::DeviceServices CUAC3XhciHelper::Device() {
  uac3::DeviceServices s;
  // 18 bytes is the full length of a USB device descriptor. A device has one, hence index 0.
  s.deviceDescriptor = [this](std::span<uint8_t, 18> into) { return ReadDescriptor(*this, kDeviceType, 0, into); };
  s.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) { return ReadSet(*this, index, set); };
  return s;
}

uac3::SupportServices CUAC3XhciHelper::Support() {
  uac3::SupportServices s;
  // The qualified call runs the CUsbHelper version whatever the helper class declares itself,
  // while SetUp leaves the choice to normal lookup.
  s.validatePointers = [this] { return CUsbHelper::ValidatePointers(); };
  s.hasOwnLogger = [this] { return Log() != nullptr; };
  s.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) { return ReadSet(*this, index, set); };
  return s;
}

void HelperUac3Log::WriteStyled(TEST_STATUS status, uac3::Style style, const char* text) {
  KXLogger* logger = m_helper.GetLogger();
  // Without a logger the text is dropped, so checks can write lines without testing for one first.
  if (logger == nullptr) return;
  CFormatInfo format;
  switch (style) {
    case uac3::Style::Plain: break;
    case uac3::Style::Support: format = CFormatInfo(KXColor{0, 0, 191, 255}, KX_TEXT_BOLD); break;
    case uac3::Style::NotFound: format = CFormatInfo(KXColor{255, 0, 0, 255}); break;
    case uac3::Style::Kind: format = CFormatInfo(KXColor{0, 31, 31, 255}, KX_TEXT_BOLD); break;
    case uac3::Style::LatencyHeadline: format = CFormatInfo(KXColor{0, 63, 63, 255}, KX_TEXT_MEDIUM); break;
    case uac3::Style::CheckTitle: format = CFormatInfo(KXColor{0, 0, 127, 255}, true, KX_TEXT_NORMAL); break;
    case uac3::Style::CheckRequest: format = CFormatInfo(KXColor{0, 63, 0, 255}); break;
    case uac3::Style::Profile: format = CFormatInfo(KXColor{0, 0, 127, 255}, KX_TEXT_BOLD); break;
    case uac3::Style::PowerProcedure: format = CFormatInfo(false, KX_TEXT_MEDIUM); break;
    case uac3::Style::PowerDomain: format = CFormatInfo(KXColor{0, 0, 63, 255}); break;
    // Leaves the switch early because it fixes the verbosity itself; the shared write below would
    // take the default verbosity of the status instead.
    case uac3::Style::Verbose:
      logger->DoWrite(status, KX_VERBOSITY_VERBOSE, nullptr, text);
      return;
  }
  // Plain passes a null format, not the default-built one; the other styles that get here pass the
  // format chosen above.
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), style == uac3::Style::Plain ? nullptr : &format,
                  text);
}

KX_EXTERN_C TEST_STATUS UAC3_DoesSupport(tagKX_IOPTRS* context, uint8_t index, bool* supportsUac3, bool* supportsBadd,
                                         bool* supportsFull) {
  CUAC3XhciHelper helper(context);
  // Flags that are present are cleared before the missing ones are reported, so a call with one
  // null pointer still leaves the other two false.
  for (bool* flag : {supportsUac3, supportsBadd, supportsFull}) {
    if (flag != nullptr) *flag = false;
  }
  // Must stay ahead of the call below, which dereferences all three pointers.
  const std::string missing = uac3::MissingFlags(supportsUac3, supportsBadd, supportsFull);
  if (!missing.empty()) {
    uac3::ThrowRunTimeException("%s: Internal Error: NULL UAC Support Flags: %s", "UAC3_DoesSupport", missing.c_str());
  }
  HelperUac3Log log(helper);
  return uac3::DoesSupport(log, helper.Support(), index, *supportsUac3, *supportsBadd, *supportsFull);
}

KX_EXTERN_C TEST_STATUS UAC30_4_01_DeviceDescriptorTest(tagKX_IOPTRS* context) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  // Without a logger the abort status is returned directly and StopTest is not called.
  if (uac3::Negative(uac3::StartTest(log, helper.SetUp(), kTitle401))) {
    return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
  }
  CExceptionSwitch exceptionSwitch;
  try {
    uac3::DeviceDescriptorChecks(log, helper.Device());
  } catch (const KXRunTimeException& e) {
    // Control goes on to StopTest after the message, so a test cut short by an exception is closed
    // the same way as one that ran through.
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

KX_EXTERN_C TEST_STATUS UAC30_4_02_IADDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  CExceptionSwitch exceptionSwitch;
  try {
    std::vector<uint8_t> set;
    if (uac3::Negative(uac3::PrepareTest(log, helper.SetUp(), state, index, set, kTitle402))) {
      // This check comes before the throw because the handler reports through the helper; with no
      // logger the export returns at once.
      if (helper.Log() == nullptr) return TEST_STATUS_ABORT;
      uac3::ThrowRunTimeException("Test initializaton failed.");
    }
    std::array<uint8_t, 18> device{};
    // Just the return code matters here: the device must answer this read before the descriptor
    // checks start, and the checks work on the configuration bytes alone.
    const RETURN_CODE rc = uac3::GetDeviceDescriptor(log, helper.Device(), device);
    if (rc < 0) {
      // The cast prints a negative code as its 32-bit pattern: -1 appears as 0xFFFFFFFF.
      uac3::ThrowRunTimeException("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
    }
    uac3::IadDescriptorChecks(log, set);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}
