// A HID device on the bus under test: the HID class requests to one of its
// interfaces and its class descriptors.
#pragma once

#include <rigservices/device.h>

#include <platform/export.h>

// Adds the HID class requests to a general device. Each request names its interface by number, so
// one object can serve several HID interfaces, and the class adds no data members of its own.
class KX_EXPORT CHIDDevice : public CDevice {
 public:
  CHIDDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
             _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
             unsigned char parentHubPort, unsigned char slotId, void* ep0Handle);

  RETURN_CODE GetReport(unsigned char iface, unsigned char reportType, unsigned char reportId, void* buffer,
                        uint32_t length);
  // No length is passed: HID answers this request with one byte, so the buffer must hold at least
  // that.
  RETURN_CODE GetIdle(unsigned char iface, unsigned char reportId, void* buffer);
  RETURN_CODE GetProtocol(unsigned char iface, void* buffer);
  RETURN_CODE SetReport(unsigned char iface, unsigned char reportType, unsigned char reportId, void* buffer,
                        uint32_t length);
  // Duration comes before the report ID, and both are bytes, so swapped arguments still compile.
  // HID counts duration in 4 ms units: 125 means 500 ms.
  RETURN_CODE SetIdle(unsigned char iface, unsigned char duration, unsigned char reportId);
  RETURN_CODE SetBootProtocol(unsigned char iface);
  RETURN_CODE SetReportProtocol(unsigned char iface);

  RETURN_CODE GetHIDDescriptor(unsigned char iface, void* buffer, uint32_t length);
  RETURN_CODE GetReportDescriptor(unsigned char iface, void* buffer, uint32_t length);
  RETURN_CODE GetPhysicalDescriptor(unsigned char iface, unsigned char index, void* buffer, uint32_t length);
};
