/*
 * Connects the configuration, descriptor and LPM rules of namespace usb2 to the device the helper
 * holds. The query and check methods wrap device access and assertions in callbacks, pass them to
 * a usb2 function and return its verdict, so the judgement itself is not made here. The helper's
 * current device is the state these methods share. ReEnumerateAll20 replaces it, so a CDevice
 * pointer taken before that call must not be used afterwards.
 */
#include "probeservices2/usb2_helper.h"

#include <algorithm>
#include <cstring>

#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>

#include "probeservices2/configuration_check.h"
#include "probeservices2/configuration_reads.h"
#include "probeservices2/lpm_compatibility.h"
#include "log_line.h"

CUsb2XhciHelper::CUsb2XhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}
CUsb2XhciHelper::CUsb2XhciHelper(const CUsb2XhciHelper& other) = default;
CUsb2XhciHelper& CUsb2XhciHelper::operator=(const CUsb2XhciHelper& other) = default;
CUsb2XhciHelper::~CUsb2XhciHelper() = default;

// Serves both the configuration count and the configuration value lookup. GetDevice() is evaluated
// when a read runs, not when the set is built, and the captured this means the set must not
// outlive the helper.
usb2::ConfigurationReads CUsb2XhciHelper::DeviceReads() {
  usb2::ConfigurationReads reads;
  reads.releaseNumber = [this](uint16_t& bcdUSB) { return BCDUSBofDevice(&bcdUSB); };
  reads.deviceDescriptor = [this](std::span<uint8_t> into) {
    _USB_DEVICE_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, GetDevice(), usb2::kDeviceDescriptorLength);
    // The copy is made even after a failed read, so the record starts zeroed and rc tells whether
    // the bytes count. Taking the smaller size lets an 8-byte span receive just the first 8 bytes
    // of the descriptor.
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  reads.deviceQualifier = [this](std::span<uint8_t> into) {
    _USB_DEVICE_QUALIFIER_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceQualifierDescriptor(record, GetDevice());
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  reads.configurationHeader = [this](uint8_t index, std::span<uint8_t> into) {
    _USB_CONFIGURATION_DESCRIPTOR record{};
    const RETURN_CODE rc =
        KXCommon_GetConfigDescriptor(record, usb2::kConfigurationHeaderLength, index, GetDevice(), false);
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  return reads;
}

TEST_STATUS CUsb2XhciHelper::GetNumberOfConfigurations(uint8_t* count, bool otherSpeed) {
  usb2::ConfigurationCountRequest request;
  // The && chain stops at the first null, so pDevice is read only through a non-null GetPIO().
  // Type and count are callbacks, so the device is not queried while the request is filled in.
  request.contextComplete = GetTestServices() != nullptr && GetPIO() != nullptr && GetPIO()->pDevice != nullptr;
  request.deviceType = [this] {
    tagTS_DEVICE_TYPE type = TS_SS_DEVICE;
    GetDevice()->GetDeviceType(type);
    return type;
  };
  request.count = [this](uint8_t* out, bool other) { return GetNumberOfConfigurationDeviceSupports(out, other); };
  return usb2::ConfigurationCountForTest(Log(), request, count, otherSpeed);
}

RETURN_CODE CUsb2XhciHelper::GetNumberOfConfigurationDeviceSupports(uint8_t* count, bool otherSpeed) {
  return usb2::CountConfigurations(Log(), DeviceReads(), count, otherSpeed);
}

RETURN_CODE CUsb2XhciHelper::GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) {
  return usb2::ConfigurationValueOf(Log(), DeviceReads(), index, value);
}

RETURN_CODE CUsb2XhciHelper::CheckConfigurationDescriptor(uint8_t index, uint16_t length, bool otherSpeed) {
  // Fetched once, so speed, descriptor set, state and status concern the same object; it has to
  // stay alive until CheckConfigurationSet returns.
  CDevice* device = GetDevice();
  usb2::ConfigurationCheckServices services;
  services.deviceSpeed = [device](uint32_t& speed) {
    if (device == nullptr) return usb2::kGeneralFailure;
    _USB_DEVICE_SPEED read = UsbLowSpeed;
    const RETURN_CODE rc = device->GetDeviceSpeed(&read);
    speed = static_cast<uint32_t>(read);
    return rc;
  };
  services.readSet = [this, device, index, otherSpeed](uint16_t count, std::vector<uint8_t>& bytes) {
    // The set is held only for the copy the check walks.
    CConfigDescriptor set(*this, index, otherSpeed);
    set.SetDevice(device);
    const RETURN_CODE rc = set.ReadDescriptors(count);
    const CDescriptorRange& range = set.GetRange();
    // The vector is replaced only after a read that did not fail and has data; otherwise it keeps
    // its earlier contents.
    if (!usb2::Failed(rc) && range.Bytes() != nullptr) bytes.assign(range.Bytes(), range.Bytes() + range.Length());
    return rc;
  };
  services.checkString = [this](uint8_t stringIndex, const char* name) {
    return KXDevice_TestStringDescriptor(this, stringIndex, name, false);
  };
  services.displayPowerRequirement = [this] { DisplayPowerRequirementFromPDDescriptors(); };
  services.configured = [device] { return device != nullptr && device->GetDeviceState() == KX_DEVICE_STATE_CONFIGURED; };
  services.deviceStatus = [device](uint16_t& status) {
    uint8_t answer[2] = {};
    if (device == nullptr) return usb2::kGeneralFailure;
    const RETURN_CODE rc = usb2::RequireWholeRecord(device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, answer), 2);
    // The status arrives low byte first: {0x01, 0x02} becomes 0x0201. It is written on failure
    // too, so rc decides whether it means anything.
    status = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    return rc;
  };
  services.assertUsb2 = [this](TEST_STATUS status, uint32_t tag) {
    LogAssert(status, static_cast<USBKX_Assertion_Tags>(tag));
  };
  services.assertUsb3 = [this](uint32_t tag) { LogAssertUSB3(static_cast<USB3_Assertion_Tags>(tag)); };
  return usb2::CheckConfigurationSet(Log(), services, length, otherSpeed);
}

RETURN_CODE CUsb2XhciHelper::IsDeviceLPMCompatable(CDevice* device, bool& compatible, bool& required) {
  // A null device is allowed here and yields "device"; the parameter only selects this word.
  const char* word = device != nullptr && device->IsHubDevice() ? "hub" : "device";
  return usb2::JudgeLpmCompatibility(
      Log(), word, [this](uint16_t& bcdUSB) { return BCDUSBofDevice(&bcdUSB); },
      [this] { LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(2)); }, compatible, required);
}

RETURN_CODE CUsb2XhciHelper::ReEnumerateAll20(uint8_t rootPort, uint32_t routeString, bool hub) {
  constexpr RETURN_CODE kNotFound = static_cast<RETURN_CODE>(0x8000800Au);
  // The old device object does not survive the enumeration.
  SetDevice(nullptr);
  CXhciTestServices* services = GetTestServices();
  const RETURN_CODE enumerated = services != nullptr ? services->Enumerate() : usb2::kGeneralFailure;
  // Leaving here keeps the helper without a device. services is dereferenced after this block, so
  // the null case depends on kGeneralFailure not being acceptable.
  if (!ReturnCodeAcceptable(enumerated)) {
    usb2::LogLine(Log(), TEST_STATUS_ABORT, "KXHub_ReEnumerateAll20::Enumeration failed.");
    PrintErrorDetail(enumerated, TEST_STATUS_ABORT);
    return enumerated;
  }
  CDevice* found = services->FindDevice(rootPort, routeString);
  // With hub set, a device of another class at the same port and route counts as not found. With
  // hub false, whatever is found is accepted, a hub included.
  if (hub && dynamic_cast<CHubDevice*>(found) == nullptr) found = nullptr;
  SetDevice(found);
  if (found == nullptr) {
    usb2::LogLine(Log(), TEST_STATUS_ABORT, "%s: Could not find %s under test after enumeration.",
                  "CUsb2XhciHelper::ReEnumerateAll20", hub ? "hub" : "device");
    return kNotFound;
  }
  return 0;
}
