// The per-test helper of the USB 2 test modules: the probe services' helper
// with the USB 2 way of counting configurations (from the device descriptor,
// or from the device qualifier for the other speed) and of turning a
// configuration index into its value (with checks on the returned header).
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <probeservices/xhci_helper.h>

namespace usb2 {
struct ConfigurationReads;
}

class KX_EXPORT CUsb2XhciHelper : public CXhciHelper {
 public:
  explicit CUsb2XhciHelper(tagKX_IOPTRS* context);
  CUsb2XhciHelper(const CUsb2XhciHelper& other);
  CUsb2XhciHelper& operator=(const CUsb2XhciHelper& other);
  ~CUsb2XhciHelper() override;

  // TEST_STATUS 1, or 0x80000000 with the count 0, or 0x40000000 when the
  // helper lacks its logger, services, context or device.
  TEST_STATUS GetNumberOfConfigurations(uint8_t* count, bool otherSpeed) override;
  RETURN_CODE GetNumberOfConfigurationDeviceSupports(uint8_t* count, bool otherSpeed) override;
  RETURN_CODE GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) override;

  // Checks the configuration set of an index (other speed: the other-speed
  // set) of the device under test: its descriptors counted against the
  // headers, `length` bytes of the header and, for a configured device
  // checked over exactly 9 bytes, its power against GET_STATUS. 0x80000000
  // when a rule was broken; 0 for a length of 0; a failed read's code.
  RETURN_CODE CheckConfigurationDescriptor(uint8_t index, uint16_t length, bool otherSpeed);

  // Whether the device under test must support LPM (L1) and whether it is
  // required to, from its release number; `device` only words the lines
  // ("hub" or "device"). 0, or 0x90000000 when the number cannot be read
  // (both outputs then stay true).
  RETURN_CODE IsDeviceLPMCompatable(CDevice* device, bool& compatible, bool& required);

  // Rebuilds the whole device tree and makes the device found at the root
  // port and route string the device under test of the helper and the
  // context; with `hub` only a hub counts. The device objects held before
  // are gone, the old device under test first of all: on every failure the
  // context is left without one. 0, the enumeration's code, or 0x8000800A
  // when nothing (or no hub) is found there.
  RETURN_CODE ReEnumerateAll20(uint8_t rootPort, uint32_t routeString, bool hub);

 private:
  usb2::ConfigurationReads DeviceReads();
};
