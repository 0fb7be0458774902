// The device test helpers: string descriptors in every language, the
// bandwidth rule of alternate setting 0, endpoint speed classes, endpoint halt
// and clear, context validation, the endpoint count of an interface and the
// USB 2 resume.
#include <probeservices/device_helpers.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <desckit/assertions.h>
#include <desckit/debug_caps.h>
#include <desckit/usb_helper.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "probe_internal.h"

using namespace probe;

namespace {

constexpr RETURN_CODE kValueOutOfRange = static_cast<RETURN_CODE>(0x80008009u);
constexpr RETURN_CODE kWarningOnly = static_cast<RETURN_CODE>(0x40000000);
constexpr uint16_t kRequestLength = 255;
constexpr size_t kStringBuffer = 258;
constexpr uint8_t kStringType = 3;

// A zeroed string buffer, read as 16-bit units where the text begins.
struct StringBuffer {
  alignas(uint16_t) std::array<uint8_t, kStringBuffer> bytes{};
  uint8_t Length() const { return bytes[0]; }
  uint8_t Type() const { return bytes[1]; }
};

// Assertion rows go where the helper's lines go, else to the application's log.
void LogUsb3Assertion(CUsbHelper* helper, unsigned tag) {
  KXLogger* logger = helper->Log() ? helper->Log() : CAppState::Log();
  if (logger) ::LogAssert(*logger, TEST_STATUS_FAIL, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
}

// One string descriptor read of 255 bytes; a successful read that stops short
// of the descriptor's bLength becomes "Transfer insufficient data".
RETURN_CODE ReadString(CDevice* device, uint8_t index, uint16_t languageId, StringBuffer& buffer) {
  RETURN_CODE code;
  if (DebugCapStringDescHardCoded()) {
    const _USB_STRING_DESCRIPTOR* fixed = CUSBDebugCapabilities::GetStringDesc(index, languageId);
    if (fixed == nullptr) return kStallError;
    // The fixed descriptor is only bLength bytes long: copy no more.
    std::memcpy(buffer.bytes.data(), fixed, std::min<size_t>(fixed->bLength, kRequestLength));
    code = kRequestLength;
  } else {
    if (device == nullptr) return kNullPointer;
    code = CDevice::GetDescriptor(device, kStringType, index, languageId, buffer.bytes.data(), kRequestLength);
  }
  if (code >= 0 && static_cast<uint32_t>(code) < buffer.Length()) return kInsufficientData;
  return code;
}

// The LANGID list must be an even length of at least 4 bytes of type string.
RETURN_CODE CheckLanguageList(CUsbHelper* helper, const StringBuffer& list) {
  KXLogger* logger = helper->Log();
  if (list.Length() < 2 || list.Length() % 2 != 0) {
    LogLine(logger, kFail, "Invalid string descriptor length : 0x%02X\n", list.Length());
    return kUnexpectedData;
  }
  if (list.Length() == 2) {
    LogLine(logger, kError, "Device did not return any LANGID codes\n");
    LogUsb3Assertion(helper, 376);
    return kUnexpectedData;
  }
  if (list.Type() != kStringType) {
    LogLine(logger, kError, "Invalid string descriptor type : 0x%02X", list.Type());
    LogUsb3Assertion(helper, 375);
    return kUnexpectedData;
  }
  return 0;
}

// The text of a string descriptor: UTF-16 from byte 2 up to the received
// length or the first zero unit, as UTF-8.
std::string StringText(const StringBuffer& buffer, uint32_t received) {
  const size_t units = std::min<size_t>(received, kStringBuffer) / 2;
  std::u16string text;
  for (size_t unit = 1; unit < units; ++unit) {
    const char16_t c = static_cast<char16_t>(buffer.bytes[unit * 2] | buffer.bytes[unit * 2 + 1] << 8);
    if (c == 0) break;
    text.push_back(c);
  }
  return kx::platform::Utf16ToUtf8(text);
}

// Reads and checks the string in one language; 0 or the failure code.
RETURN_CODE CheckOneLanguage(CUsbHelper* helper, CDevice* device, uint8_t index, uint16_t languageId) {
  KXLogger* logger = helper->Log();
  char language[32] = {};
  const RETURN_CODE named = KXDevice_GetLanguageIDDescription(languageId, language);
  if (Failed(named) || named == kWarningOnly) LogLine(logger, kWarning, "Unrecognized Language ID: 0x%04X", languageId);

  StringBuffer buffer;
  const RETURN_CODE read = ReadString(device, index, languageId, buffer);
  if (Failed(read)) {
    LogLine(logger, kError, "Get string descriptor with LANGID : 0x%04X failed.", languageId);
    LogUsb3Assertion(helper, 68);
    return read;
  }
  if (buffer.Length() < 2) {
    LogLine(logger, kError,
            "Get string descriptor with LANGID : 0x%04X returned invalid string descriptor length : 0x%02X.",
            languageId, buffer.Length());
    LogUsb3Assertion(helper, 373);
    return kUnexpectedData;
  }
  if (buffer.Length() == 2) {
    LogLine(logger, kError,
            "Get string descriptor with LANGID : 0x%04X returned invalid string descriptor length : 0x02, meaning "
            "it returned no string.",
            languageId);
    LogUsb3Assertion(helper, 373);
    return kUnexpectedData;
  }
  if (buffer.Type() != kStringType) {
    LogLine(logger, kError, "Get string descriptor with LANGID : 0x%04X returned invalid string descriptor type : 0x%02X.",
            languageId, buffer.Type());
    LogUsb3Assertion(helper, 375);
    return kUnexpectedData;
  }
  // A code with the warning bit counts as success but tells no byte count.
  const uint32_t received = read >= 0 ? static_cast<uint32_t>(read) : buffer.Length();
  LogLine(logger, kInfo, "String Descriptor : \"%s\". (%s)", StringText(buffer, received).c_str(), language);
  return 0;
}

bool IsHighSpeedOrFaster(_USB_DEVICE_SPEED speed) { return speed >= UsbHighSpeed && speed <= UsbSuperSpeedPlusGen2x2; }

// The next descriptor of `type` at or after `offset` whose bLength fits in the
// bytes left; `total` when the walk ends. The last descriptor of the set counts
// too: one that ends exactly at wTotalLength is inside it.
size_t FindNext(const uint8_t* set, size_t total, size_t offset, uint8_t type) {
  while (offset < total && total - offset >= 2) {
    const uint8_t length = set[offset];
    if (length < 2 || length > total - offset) return total;
    if (set[offset + 1] == type) return offset;
    offset += length;
  }
  return total;
}

// Applies the rules of alternate setting 0 to one endpoint.
RETURN_CODE CheckAlternateZeroEndpoint(const uint8_t* interface, const uint8_t* endpoint, uint8_t length,
                                       _USB_DEVICE_SPEED speed, unsigned char* kind, KXLogger* logger) {
  const uint8_t attributes = length > 3 ? endpoint[3] : 0;
  const uint16_t maxPacket = length > 5 ? Le16(endpoint + 4) : 0;
  const auto detail = [&] {
    LogLine(logger, kError, "Interface Number : %x, Alternate Setting : %x, Endpoint Number : %x, MaxPacketSize : %x\n",
            interface[2], interface[3], length > 2 ? endpoint[2] : 0, maxPacket);
  };
  const uint8_t transfer = attributes & 3;
  if (transfer == 1 && maxPacket != 0) {
    if (kind) *kind = 1;
    detail();
    LogLine(logger, kError, "Alternate setting 0 has non zero MaxPacketSize Isoch endpoint\n");
    return kGeneralFailure;
  }
  if (IsHighSpeedOrFaster(speed) && transfer == 3 && maxPacket > 64) {
    if (kind) *kind = 0;
    detail();
    LogLine(logger, kError, "Alternate setting 0 has Interrupt endpoint with MaxPacketSize > 64\n");
    return kGeneralFailure;
  }
  return 0;
}

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;

}  // namespace

RETURN_CODE KXDevice_TestStringDescriptor(CUsbHelper* helper, unsigned char index, const char* name, bool required) {
  if (helper == nullptr) return kNullPointer;
  KXLogger* logger = helper->Log();
  const std::string spaced = name ? " " + std::string(name) + " " : " ";
  LogLine(logger, kInfo, "Checking%sString Descriptor: index = 0x%02X.", spaced.c_str(), index);
  if (index == 0) {
    LogLine(logger, required ? kError : kInfo, "The device omits this%s%s string descriptor.", required ? " " : "",
            required ? "required" : "");
    return required ? kValueOutOfRange : 0;
  }
  CDevice* device = helper->GetDevice();
  StringBuffer list;
  const RETURN_CODE read = ReadString(device, 0, 0, list);
  if (Failed(read)) {
    LogLine(logger, kError, "Get string descriptor with Index : 0x00 failed\n");
    LogUsb3Assertion(helper, 68);
    return read;
  }
  if (const RETURN_CODE bad = CheckLanguageList(helper, list); bad != 0) return bad;

  RETURN_CODE result = 0;
  const size_t languages = list.Length() / 2 - 1;
  for (size_t i = 0; i < languages; ++i) {
    const uint16_t languageId = Le16(list.bytes.data() + 2 + i * 2);
    // Every language is tried; the last failure decides the result.
    if (const RETURN_CODE one = CheckOneLanguage(helper, device, index, languageId); one != 0) result = one;
  }
  return result;
}

RETURN_CODE CXhciHelper::CheckStringDescriptor(uint8_t index, const char* name, bool required) {
  return KXDevice_TestStringDescriptor(this, index, name, required);
}

RETURN_CODE KXDevice_CheckBandWidth(_USB_CONFIGURATION_DESCRIPTOR* set, _USB_DEVICE_SPEED speed, unsigned char* kind,
                                    KXLogger* logger) {
  if (set == nullptr) return kNullPointer;
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  const size_t total = Le16(bytes + 2);
  RETURN_CODE result = 0;
  size_t offset = FindNext(bytes, total, 0, kInterfaceType);
  while (offset < total) {
    const uint8_t* interface = bytes + offset;
    const uint8_t interfaceLength = interface[0];
    size_t next = offset + interfaceLength;
    // An interface descriptor too short to hold its fields is stepped over.
    if (interfaceLength >= 9 && interface[3] == 0) {
      for (uint8_t i = 0; i < interface[4]; ++i) {
        const size_t endpoint = FindNext(bytes, total, next, kEndpointType);
        if (endpoint >= total) break;
        if (CheckAlternateZeroEndpoint(interface, bytes + endpoint, bytes[endpoint], speed, kind, logger) != 0)
          result = kGeneralFailure;
        next = endpoint + bytes[endpoint];
      }
    }
    offset = FindNext(bytes, total, next, kInterfaceType);
  }
  return result;
}

tagKX_EP_SPEED KXDevice_DetermineEPSpeed(_USB_DEVICE_SPEED speed, unsigned short bcdUSB, bool otherSpeed) {
  switch (speed) {
    case UsbLowSpeed:
      return KX_EP_SPEED_LOW;
    case UsbFullSpeed:
      if (otherSpeed) return KX_EP_SPEED_HIGH;
      if ((bcdUSB >> 8) == 2) return KX_EP_SPEED_FULL_USB2;
      return (bcdUSB >> 8) == 1 ? KX_EP_SPEED_FULL_USB1 : KX_EP_SPEED_UNKNOWN;
    case UsbHighSpeed:
      return otherSpeed ? KX_EP_SPEED_FULL_USB2 : KX_EP_SPEED_HIGH;
    case UsbSuperSpeed:
      return KX_EP_SPEED_SUPER;
    case UsbSuperSpeedPlus:
      return KX_EP_SPEED_SUPER_PLUS_GEN2X1;
    case UsbSuperSpeedPlusGen1x2:
      return KX_EP_SPEED_SUPER_PLUS_GEN1X2;
    case UsbSuperSpeedPlusGen2x2:
      return KX_EP_SPEED_SUPER_PLUS_GEN2X2;
  }
  return KX_EP_SPEED_UNKNOWN;
}

namespace {

// GET_STATUS of the endpoint; the halt bit lands in `halted`.
RETURN_CODE ReadHalt(CDevice* device, KXLogger* logger, unsigned char endpoint, bool& halted) {
  uint16_t status = 0;
  const RETURN_CODE code = device->GetStatus(TS_RECIPIENT_ENDPOINT, endpoint, 2, &status);
  if (Failed(code)) {
    LogLine(logger, kError, "Endpoint GetStatus request failed for endpoint 0x%02X\n", endpoint);
    return code;
  }
  halted = (status & 1) != 0;
  return 0;
}

RETURN_CODE ClearHalt(CDevice* device, KXLogger* logger, unsigned char endpoint) {
  const RETURN_CODE code = device->ClearEndPointHalt(endpoint, false);
  if (Failed(code)) LogLine(logger, kError, "Clearing feature endpoint halt failed for endpoint 0x%02X\n", endpoint);
  return Failed(code) ? code : 0;
}

}  // namespace

RETURN_CODE KXDevice_HaltEndPointTest(CDevice* device, KXLogger* logger, unsigned char endpoint) {
  if (device == nullptr) return kNullPointer;
  RETURN_CODE result = 0;
  const auto keep = [&result](RETURN_CODE code) {
    if (code != 0) result = code;
  };
  bool halted = false;
  keep(ReadHalt(device, logger, endpoint, halted));
  if (halted) {
    LogLine(logger, kInfo, "Endpoint 0x%02X is currently halted\n", endpoint);
    keep(ClearHalt(device, logger, endpoint));
    halted = false;
    const RETURN_CODE again = ReadHalt(device, logger, endpoint, halted);
    keep(again);
    if (again == 0 && halted) {
      LogLine(logger, kError, "Could not clear endpoint halt for endpoint 0x%02X\n", endpoint);
      result = kGeneralFailure;
    } else if (again == 0) {
      LogLine(logger, kInfo, "Endpoint is no longer halted for endpoint 0x%02X\n", endpoint);
    }
  } else {
    LogLine(logger, kInfo, "Endpoint is currently not halted for endpoint 0x%02X\n", endpoint);
  }

  LogLine(logger, kInfo, "Setting feature endpoint halt for endpoint 0x%02X\n", endpoint);
  if (const RETURN_CODE set = device->HaltEndPoint(endpoint); Failed(set)) {
    LogLine(logger, kError, "Setting feature endpoint halt failed for endpoint 0x%02X\n", endpoint);
    result = set;
  }
  halted = false;
  if (const RETURN_CODE check = ReadHalt(device, logger, endpoint, halted); check != 0) {
    result = check;
  } else if (halted) {
    LogLine(logger, kInfo, "Endpoint is halted for endpoint 0x%02X\n", endpoint);
  } else {
    LogLine(logger, kError, "Endpoint could not be halted for endpoint 0x%02X\n", endpoint);
    result = kGeneralFailure;
  }

  LogLine(logger, kInfo, "Clearing feature endpoint halt for endpoint 0x%02X\n", endpoint);
  keep(ClearHalt(device, logger, endpoint));
  halted = false;
  if (const RETURN_CODE last = ReadHalt(device, logger, endpoint, halted); last != 0) return last;
  if (halted) {
    LogLine(logger, kError, "Could not clear feature endpoint halt for endpoint 0x%02X\n", endpoint);
    return kGeneralFailure;
  }
  LogLine(logger, kInfo, "Endpoint is no longer halted for endpoint 0x%02X\n", endpoint);
  return result;
}

TEST_STATUS KXDevice_ValidatePointers(tagKX_IOPTRS* context, CXhciTestServices** services, CDevice** device,
                                      KXLogger** logger) {
  constexpr TEST_STATUS kInvalid = 0x40000000;
  if (context == nullptr) {
    if (services) *services = nullptr;
    if (device) *device = nullptr;
    if (logger) *logger = nullptr;
    LogLine(CAppState::Log(), kAbort, "Internal Error: NULL KX_PTRS object.");
    return kInvalid;
  }
  if (logger) *logger = context->pLogger;
  if (DebugCapNoUsb()) return context->pLogger ? 1 : kInvalid;
  CXhciTestServices* xhci = dynamic_cast<CXhciTestServices*>(context->pTestServices);
  if (services) *services = xhci;
  if (device) *device = context->pDevice;
  if (context->pLogger && xhci && context->pDevice) return 1;

  KXLogger* sink = context->pLogger ? context->pLogger : CAppState::Log();
  if (!context->pLogger) LogLine(sink, kAbort, "Invalid input arguments received: NULL log subsystem.");
  if (!xhci) LogLine(sink, kAbort, "Invalid input arguments received: NULL test services.");
  if (!context->pDevice) LogLine(sink, kAbort, "Invalid input arguments received: NULL Device Under Test.");
  return kInvalid;
}

const unsigned char* KXDevice_GetNumEndpointsAndReturnNextInterface(const unsigned char* descriptor,
                                                                    unsigned short* remaining, unsigned char* count) {
  if (count) *count = 0;
  if (descriptor == nullptr || remaining == nullptr || count == nullptr) return nullptr;
  while (*remaining != 0) {
    const uint8_t length = descriptor[0];
    // A bLength of 0 would never move; one that reaches the end leaves nothing.
    if (length == 0 || length >= *remaining) {
      *remaining = 0;
      return nullptr;
    }
    *remaining = static_cast<unsigned short>(*remaining - length);
    descriptor += length;
    // The type byte lies within the bytes left only when two of them remain.
    if (*remaining < 2) {
      *remaining = 0;
      return nullptr;
    }
    if (descriptor[1] == kEndpointType) ++*count;
    if (descriptor[1] == kInterfaceType) return descriptor;
  }
  return nullptr;
}

RETURN_CODE KXDevice_USB20_Resume(CPort* port, tagTS_DEVICE_TYPE type) {
  if (port == nullptr) return kNullPointer;
  if (type != TS_ROOT_NODE) return port->Resume();
  const auto suspend = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(31);
  const RETURN_CODE set =
      port->SetPortFeature(suspend, static_cast<tagTS_TEST_MODE_SELECTOR>(0), static_cast<tagTS_PORT_INDICATOR_MODE>(0));
  if (Failed(set)) return set;
  kx::platform::SleepMs(50);
  const RETURN_CODE cleared = port->ClearPortFeature(suspend, static_cast<unsigned char>(0));
  port->GetPortStatusBitState(suspend);
  return cleared;
}
