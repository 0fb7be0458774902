// The single descriptor reads, the release-number and configuration-count
// helpers, and the helper's reads of fixed-size descriptors.
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UIUpdate.h>
#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>

#include <cstring>

#include "probe_internal.h"

using namespace probe;

namespace {

// The device is needed only when the descriptor does not come from the
// stored debug set (the rig's GetDescriptor makes that choice).
RETURN_CODE ReadDescriptor(CDevice* device, uint8_t type, uint8_t index, uint16_t languageId, void* buffer,
                           uint32_t length) {
  if (device == nullptr && !DebugCapNeedFakeDescriptor(type)) return kNullPointer;
  return CDevice::GetDescriptor(device, type, index, languageId, buffer, length);
}

}  // namespace

RETURN_CODE KXCommon_GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR& descriptor, CDevice* device, uint16_t length) {
  // The record holds 18 bytes; a longer request would write past it.
  const uint16_t bounded = length > sizeof descriptor ? sizeof descriptor : length;
  return ReadDescriptor(device, usbdesc::kDevice, 0, 0, &descriptor, bounded);
}

RETURN_CODE KXCommon_GetDeviceQualifierDescriptor(_USB_DEVICE_QUALIFIER_DESCRIPTOR& qualifier, CDevice* device) {
  return ReadDescriptor(device, usbdesc::kDeviceQualifier, 0, 0, &qualifier, sizeof qualifier);
}

RETURN_CODE KXCommon_GetConfigDescriptor(_USB_CONFIGURATION_DESCRIPTOR& descriptor, uint16_t length, uint8_t index,
                                         CDevice* device, bool otherSpeed) {
  return ReadDescriptor(device, otherSpeed ? usbdesc::kOtherSpeedConfiguration : usbdesc::kConfiguration, index, 0,
                        &descriptor, length);
}

RETURN_CODE KXCommon_GetStringDescriptor(_USB_STRING_DESCRIPTOR& descriptor, uint16_t length, uint8_t index,
                                         uint16_t languageId, CDevice* device) {
  return ReadDescriptor(device, usbdesc::kString, index, languageId, &descriptor, length);
}

RETURN_CODE KXCommon_GetUsb2HubDescriptor(_USB_HUB_DESCRIPTOR& descriptor, CDevice* device) {
  return ReadDescriptor(device, usbdesc::kUsb20Hub, 0, 0, &descriptor, sizeof descriptor);
}

RETURN_CODE KXCommon_GetUsb3HubDescriptor(_USB_30_HUB_DESCRIPTOR& descriptor, CDevice* device, uint8_t index) {
  if (DebugCapHubDescHardCoded() && index != 0) return kStallError;
  return ReadDescriptor(device, usbdesc::kUsb30Hub, index, 0, &descriptor, sizeof descriptor);
}

RETURN_CODE KXHelper_BCDUSBofDevice(CDevice* device, KXLogger* logger, uint16_t* bcdUSB) {
  if (logger == nullptr) return kNullPointer;
  if (bcdUSB == nullptr) {
    LogLine(logger, kAbort, "%s: Internal error: null bcdUSB pointer.", "KXHelper_BCDUSBofDevice");
    return kNullPointer;
  }
  *bcdUSB = 0;
  if (DebugCapRequiresUsb() && device == nullptr) {
    LogLine(logger, kAbort, "NULL pointer: cannot retrieve USB Version number");
    return kNullPointer;
  }
  _USB_DEVICE_DESCRIPTOR descriptor{};
  const RETURN_CODE read = NeedBytes(KXCommon_GetDeviceDescriptor(descriptor, device, 18), 18);
  if (Failed(read)) {
    LogLine(logger, kError, "Get device descriptor failed\n");
    return read;
  }
  if (descriptor.bLength != 18) {
    LogLine(logger, kError, "Incorrect device descriptor length : %x\n", descriptor.bLength);
    return kGeneralFailure;
  }
  if (descriptor.bDescriptorType != usbdesc::kDevice) {
    LogLine(logger, kError, "Invalid device descriptor type : %x\n", descriptor.bDescriptorType);
    return kGeneralFailure;
  }
  *bcdUSB = descriptor.bcdUSB;
  return 0;
}

namespace {

// The count of the export; a failed release-number read also writes
// `releaseFailure` when one is given (the helper's form says it once more).
RETURN_CODE CountConfigurations(CDevice* device, KXLogger* logger, uint8_t* count, bool otherSpeed,
                                const char* releaseFailure) {
  uint16_t bcdUSB = 0;
  const RETURN_CODE release = KXHelper_BCDUSBofDevice(device, logger, &bcdUSB);
  if (Failed(release)) {
    if (releaseFailure != nullptr) LogLine(logger, kError, "%s", releaseFailure);
    return release;
  }
  LogLine(logger, kInfo, "USB Version number of device:  %X.%02X", bcdUSB >> 8, bcdUSB & 0xFF);
  RETURN_CODE read;
  if (otherSpeed) {
    _USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
    read = NeedBytes(KXCommon_GetDeviceQualifierDescriptor(qualifier, device), 10);
    if (!Failed(read) && count) *count = qualifier.bNumConfigurations;
  } else {
    _USB_DEVICE_DESCRIPTOR descriptor{};
    read = NeedBytes(KXCommon_GetDeviceDescriptor(descriptor, device, 18), 18);
    if (count) *count = descriptor.bNumConfigurations;
  }
  if (Failed(read)) LogLine(logger, kError, "Failed to get the device %sdescriptor\n", otherSpeed ? "Qualifier " : "");
  return read;
}

}  // namespace

RETURN_CODE KXHelper_GetNumberOfConfigurationDeviceSupports(CTestServices*, CDevice* device, KXLogger* logger,
                                                            uint8_t* count, bool otherSpeed) {
  return CountConfigurations(device, logger, count, otherSpeed, nullptr);
}

CMallocMemCleanup& CMallocMemCleanup::operator=(const CMallocMemCleanup& other) {
  m_pWatched = other.m_pWatched;
  return *this;
}

CMallocMemCleanup::~CMallocMemCleanup() {
  if (m_pWatched == nullptr) return;
  CMemWrapper::ReleaseMemory(*m_pWatched);
  *m_pWatched = nullptr;
}

void* CMallocMemCleanup::Release() {
  if (m_pWatched == nullptr) return nullptr;
  void* block = *m_pWatched;
  *m_pWatched = nullptr;
  return block;
}

// ---- the helper's reads of fixed-size descriptors

RETURN_CODE CXhciHelper::BCDUSBofDevice(uint16_t* bcdUSB) { return KXHelper_BCDUSBofDevice(GetDevice(), Log(), bcdUSB); }

TEST_STATUS CXhciHelper::GetNumberOfConfigurations(uint8_t* count, bool) {
  TEST_STATUS status;
  if (count == nullptr) {
    LogLine(Log(), kAbort, "Invalid arguments received\n");
    status = TEST_STATUS_ABORT;
  } else if (Failed(GetNumberOfConfigurationDeviceSupports(count, false))) {
    *count = 0;
    LogLine(Log(), kError, "Get number of configurations failed\n");
    status = TEST_STATUS_FAIL;
  } else {
    status = TEST_STATUS_SUCCESS;
  }
  CUIUpdate::DoUpdate(false, false);
  return status;
}

RETURN_CODE CXhciHelper::GetNumberOfConfigurationDeviceSupports(uint8_t* count, bool otherSpeed) {
  if (count == nullptr) return kGeneralFailure;
  *count = 0;
  if (otherSpeed) {
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    if (DebugCapNoUsb()) {
      speed = DebugCapGetDeviceSpeed();
    } else if (GetDevice()) {
      GetDevice()->GetDeviceSpeed(&speed);
    }
    // Enhanced SuperSpeed devices have no other-speed configurations.
    if (speed >= UsbSuperSpeed && speed <= UsbSuperSpeedPlusGen2x2) return 0;
  }
  uint8_t counted = 0;
  const RETURN_CODE read = CountConfigurations(GetDevice(), Log(), &counted, otherSpeed,
                                               "Couldn't get USB Version of Device Under Test");
  if (!Failed(read)) *count = counted;
  return read;
}

RETURN_CODE CXhciHelper::GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) {
  _USB_CONFIGURATION_DESCRIPTOR header{};
  const RETURN_CODE read = NeedBytes(KXCommon_GetConfigDescriptor(header, sizeof header, index, GetDevice(), false), 9);
  if (Failed(read)) return read;
  if (value) *value = header.bConfigurationValue;
  return read;
}

RETURN_CODE CXhciHelper::GetDeviceDescriptor(_USB_DEVICE_DESCRIPTOR& descriptor) {
  RETURN_CODE result = NeedBytes(KXCommon_GetDeviceDescriptor(descriptor, GetDevice(), 18), 18);
  if (Failed(result)) {
    LogLine(Log(), kError, "Get Device Descriptor failed.");
    return result;
  }
  if (descriptor.bDescriptorType != usbdesc::kDevice) {
    LogLine(Log(), kError, "Invalid Device Descriptor type returned : 0x%02X\n", descriptor.bDescriptorType);
    result = WithFailBit(result);
  }
  if (descriptor.bLength != 18) {
    LogLine(Log(), kError, "Incorrect Device Descriptor length : Expecting 0x%02X : Received 0x%02X\n", 18,
            descriptor.bLength);
    result = WithFailBit(result);
  }
  return result;
}

RETURN_CODE CXhciHelper::GetHubDescriptor(_USB_30_HUB_DESCRIPTOR& descriptor) {
  if (GetDevice() == nullptr || !GetDevice()->IsHubDevice())
    LogLine(Log(), kWarning, "Attempting to get SuperSpeed Hub Descriptor from non-Hub device.");
  std::memset(&descriptor, 0, sizeof descriptor);
  return KXCommon_GetUsb3HubDescriptor(descriptor, GetDevice(), 0);
}
