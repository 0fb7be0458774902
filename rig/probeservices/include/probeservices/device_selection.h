// The device under test of a suite: the devices that fit a kind of suite, the
// operator's choice among them (or the automatic choice by vendor and product
// ID), and the device report written once it is known.
#pragma once

#include <probeservices/suite_kinds.h>

#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

class CDevice;
class CXhciHelper;

// Empties and frees a device list; the devices belong to the rig's device tree.
struct KX_EXPORT DeviceListDeleter {
  void operator()(std::vector<CDevice*>* list) const;
};
using DeviceList = std::unique_ptr<std::vector<CDevice*>, DeviceListDeleter>;
// The list, whether a device at a USB 2 speed was seen, and whether an
// Enhanced SuperSpeed one was.
using DeviceSelection = std::tuple<DeviceList, bool, bool>;
// The chosen device (null: none) and whether a choice was made (a device, the
// host-port entry or "HOST ONLY").
using DeviceChoice = std::pair<CDevice*, bool>;

KX_EXPORT DeviceSelection KXHelper_GetDeviceSelectionList(CXhciHelper& helper, tagKX_TEST_TYPE kind);
KX_EXPORT DeviceSelection KXHelper_GetDeviceSelectionList(tagKX_IOPTRS* context, tagKX_TEST_TYPE kind);
KX_EXPORT DeviceChoice KXHelper_PromptUserSelectDevice(CXhciHelper& helper, tagKX_TEST_TYPE kind,
                                                       const std::vector<CDevice*>& devices, bool alwaysAsk,
                                                       uint16_t vendorId, uint16_t productId);
KX_EXPORT DeviceChoice KXHelper_PromptUserSelectDevice(tagKX_IOPTRS* context, tagKX_TEST_TYPE kind,
                                                       const std::vector<CDevice*>& devices, bool alwaysAsk,
                                                       uint16_t vendorId, uint16_t productId);
// Speed, topology and full descriptors of the device under test in the suite
// report and the log.
KX_EXPORT void KXHelper_LogDeviceInfo(tagKX_IOPTRS* context);
