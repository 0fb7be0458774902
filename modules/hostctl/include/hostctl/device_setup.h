// Steps the tests share to bring a device up on the controller under test
// command by command (a slot's input context for a port, descriptor reads on
// the default control endpoint), and two facts about the controller and the
// bench: the interrupt vectors its PCI capabilities grant and the fastest
// USB 3.2 speed set for the bench. Failures throw
// CXHCITestException(0x80000000).
#pragma once

#include <hostctl/contexts.h>

#include <platform/export.h>

#include <cstdint>
#include <memory>

class CXHCIPortRegs;

// The USB device descriptor as read.
struct KX_EXPORT USB_DEVICE_DESCRIPTOR_BYTES {
  uint8_t bytes[18] = {};
  uint8_t bMaxPacketSize0() const { return bytes[7]; }
  uint8_t bDeviceClass() const { return bytes[4]; }
  uint8_t bDeviceProtocol() const { return bytes[6]; }
  uint16_t bcdUSB() const { return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)); }
  uint16_t idVendor() const { return static_cast<uint16_t>(bytes[8] | (bytes[9] << 8)); }
  uint16_t idProduct() const { return static_cast<uint16_t>(bytes[10] | (bytes[11] << 8)); }
};

// Port Speed values.
inline constexpr uint32_t kSpeedFull = 1;
inline constexpr uint32_t kSpeedLow = 2;
inline constexpr uint32_t kSpeedHigh = 3;
inline constexpr uint32_t kSpeedSuper = 4;

// The default control endpoint's packet size at a Port Speed.
KX_EXPORT uint16_t GetControlMaxPacketSize(uint32_t speed);

KX_EXPORT void InputContextSetUpSlot(XHCI_CONTEXT_BUFFER& input, CXHCIPortRegs& port, uint32_t speed);
KX_EXPORT void InputContextSetUpControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t speed);
// The same with the packet size given: CErr 3, Control, a new ring of one
// 256-TRB segment.
KX_EXPORT void InputContextSetUpControlEndpointOfSize(XHCI_CONTEXT_BUFFER& input, uint16_t maxPacketSize);

// Reads on DCI 1 of the context buffer (whose endpoint must have a ring).
KX_EXPORT USB_DEVICE_DESCRIPTOR_BYTES GetDeviceDescriptorPrefix(XHCI_CONTEXT_BUFFER& context);
KX_EXPORT USB_DEVICE_DESCRIPTOR_BYTES GetSlotDeviceDescriptor(XHCI_CONTEXT_BUFFER& context, uint32_t length);
// The first `length` bytes of the configuration set, in a zeroed block of
// that length.
KX_EXPORT std::unique_ptr<uint8_t[]> GetSlotConfigDescriptor(XHCI_CONTEXT_BUFFER& context, uint16_t length);

// The interrupt vectors of the last MSI or MSI-X capability of the list (1
// without either). A list that does not end fails the test.
KX_EXPORT uint16_t GetInterruptVectorCount();
// MaxUSB32Speed of the settings (0 Gen1x1 to 3 Gen2x2), 3 when not set.
KX_EXPORT uint32_t GetMaxUsb32Speed();
