#include "probeservices2/usb2_helper.h"

#include <algorithm>
#include <cstring>

#include <probeservices/descriptor_reads.h>
#include <rigservices/device.h>

#include "probeservices2/configuration_reads.h"

CUsb2XhciHelper::CUsb2XhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}
CUsb2XhciHelper::CUsb2XhciHelper(const CUsb2XhciHelper& other) = default;
CUsb2XhciHelper& CUsb2XhciHelper::operator=(const CUsb2XhciHelper& other) = default;
CUsb2XhciHelper::~CUsb2XhciHelper() = default;

usb2::ConfigurationReads CUsb2XhciHelper::DeviceReads() {
  usb2::ConfigurationReads reads;
  reads.releaseNumber = [this](uint16_t& bcdUSB) { return BCDUSBofDevice(&bcdUSB); };
  reads.deviceDescriptor = [this](std::span<uint8_t> into) {
    _USB_DEVICE_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, GetDevice(), usb2::kDeviceDescriptorLength);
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
