/*
 * Issues HID class requests and descriptor reads for one device over its control endpoint. Report,
 * idle and protocol requests go through SendOnEP0 as class requests to an interface, with true for
 * a read and false for a write; the descriptor methods go through GetDescriptor. Nothing is cached
 * here, so the return code and the caller's buffer are the whole result.
 */
#include <rigservices/hid_device.h>

namespace {
constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kGetIdle = 0x02;
constexpr uint8_t kGetProtocol = 0x03;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;
constexpr uint8_t kSetProtocol = 0x0B;
constexpr uint8_t kHidDescriptor = 0x21;
constexpr uint8_t kReportDescriptor = 0x22;
constexpr uint8_t kPhysicalDescriptor = 0x23;

// Packs two bytes into wValue: Word(3, 1) is 0x0301, report type 3 with report id 1.
constexpr uint16_t Word(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }
}  // namespace

CHIDDevice::CHIDDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                       _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort,
                       unsigned char parentHubAddress, unsigned char parentHubPort, unsigned char slotId,
                       void* ep0Handle)
    : CDevice(iface, address, descriptor, speed, routeString, rootPort, parentHubAddress, parentHubPort, slotId,
              ep0Handle) {
  m_bHIDDevice = true;
}

// The length is narrowed to 16 bits for the request, so it must not exceed 65535.
RETURN_CODE CHIDDevice::GetReport(unsigned char iface, unsigned char reportType, unsigned char reportId,
                                  void* buffer, uint32_t length) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, true, kGetReport, Word(reportType, reportId), iface,
                   buffer, static_cast<uint16_t>(length));
}
// The report id sits alone in the low byte of wValue, and the buffer needs room for the single
// byte read.
RETURN_CODE CHIDDevice::GetIdle(unsigned char iface, unsigned char reportId, void* buffer) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, true, kGetIdle, reportId, iface, buffer, 1);
}
RETURN_CODE CHIDDevice::GetProtocol(unsigned char iface, void* buffer) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, true, kGetProtocol, 0, iface, buffer, 1);
}
RETURN_CODE CHIDDevice::SetReport(unsigned char iface, unsigned char reportType, unsigned char reportId,
                                  void* buffer, uint32_t length) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, false, kSetReport, Word(reportType, reportId), iface,
                   buffer, static_cast<uint16_t>(length));
}
// The duration takes the high byte, in HID units of 4 ms: 125 with report id 0 gives wValue
// 0x7D00, or 500 ms.
RETURN_CODE CHIDDevice::SetIdle(unsigned char iface, unsigned char duration, unsigned char reportId) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, false, kSetIdle, Word(duration, reportId), iface);
}
// Protocol value 0 selects boot and 1 selects report, which is the sole difference from
// SetReportProtocol.
RETURN_CODE CHIDDevice::SetBootProtocol(unsigned char iface) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, false, kSetProtocol, 0, iface);
}
RETURN_CODE CHIDDevice::SetReportProtocol(unsigned char iface) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_CLASS, false, kSetProtocol, 1, iface);
}
// The interface number goes in the third argument, where the hub code passes 0 for its
// descriptors.
RETURN_CODE CHIDDevice::GetHIDDescriptor(unsigned char iface, void* buffer, uint32_t length) {
  return GetDescriptor(kHidDescriptor, 0, iface, buffer, length);
}
RETURN_CODE CHIDDevice::GetReportDescriptor(unsigned char iface, void* buffer, uint32_t length) {
  return GetDescriptor(kReportDescriptor, 0, iface, buffer, length);
}
RETURN_CODE CHIDDevice::GetPhysicalDescriptor(unsigned char iface, unsigned char index, void* buffer,
                                              uint32_t length) {
  return GetDescriptor(kPhysicalDescriptor, index, iface, buffer, length);
}
