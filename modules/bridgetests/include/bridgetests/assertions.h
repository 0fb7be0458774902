// The module's own catalogue of bridge requirements, in the row shape of the
// descriptor kit: 522 rows (tags 0 to 521), prefix "BRIDGE", one row per
// section number. A tag is a row's index; tag 522 and above name no row and
// are never logged.
#pragma once

#include <desckit/assertions.h>
#include <platform/export.h>

#include <cstdint>

inline constexpr uint32_t kBridgeAssertionRows = 522;

// The tags the bridge tests log, by the rule they name.
enum Bridge_Assertion_Tags : uint32_t {
  BRIDGE_ASSERTION_FIRST = 0,
  BRIDGE_ONE_FUNCTION_INTERFACE = 6,      // a single interface, part of no other function
  BRIDGE_ONE_INTERRUPT_ENDPOINT = 7,      // one interrupt IN endpoint
  BRIDGE_INTERFACE_CLASS = 3,             // bInterfaceClass 12h
  BRIDGE_INTERFACE_SUBCLASS = 4,          // bInterfaceSubClass 00h
  BRIDGE_INTERFACE_PROTOCOL = 5,          // bInterfaceProtocol 00h
  BRIDGE_ENDPOINT_INTERRUPT = 20,         // endpoint bmAttributes 03h
  BRIDGE_ENDPOINT_PACKET_SIZE = 21,       // wMaxPacketSize 40h
  BRIDGE_ENDPOINT_INTERVAL = 22,          // bInterval 04h
  BRIDGE_ONE_BRIDGE_INTERFACE = 402,      // exactly one bridge interface
  BRIDGE_HAS_BRIDGE_INTERFACE = 403,      // a bridge interface at all
  BRIDGE_HAS_ENDPOINT = 405,              // the interface reports an endpoint
  BRIDGE_STANDALONE_SPEED = 415,          // a standalone bridge runs at USB 2.0 speeds
  BRIDGE_NOT_A_HUB = 416,                 // bDeviceClass is not 09h
  BRIDGE_SOLE_INTERFACE_OF_FUNCTION = 419,  // not inside an interface association
  BRIDGE_REMOTE_WAKE = 505,               // remote wake in the configuration's bmAttributes
  BRIDGE_ASSERTION_LAST = 521,
};

extern KX_EXPORT const _USB_assertTypes BridgeAssertionNumbers_A[kBridgeAssertionRows];
extern KX_EXPORT const char* const BridgeAssertionDescriptionStrings[kBridgeAssertionRows];
