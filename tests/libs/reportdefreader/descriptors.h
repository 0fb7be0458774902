// Real report descriptors, annotated item by item, each followed by corrupt
// variants of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reportdef_test {

using Bytes = std::vector<uint8_t>;

// The boot keyboard (HID 1.11 appendix B.1): modifiers, a reserved byte, five
// LEDs with padding, six key codes.
inline const Bytes kBootKeyboard = {
    0x05, 0x01,  //  0 Usage Page (Generic Desktop)
    0x09, 0x06,  //  2 Usage (Keyboard)
    0xA1, 0x01,  //  4 Collection (Application)
    0x05, 0x07,  //  6   Usage Page (Keyboard/Keypad)
    0x19, 0xE0,  //  8   Usage Minimum (224)
    0x29, 0xE7,  // 10   Usage Maximum (231)
    0x15, 0x00,  // 12   Logical Minimum (0)
    0x25, 0x01,  // 14   Logical Maximum (1)
    0x75, 0x01,  // 16   Report Size (1)
    0x95, 0x08,  // 18   Report Count (8)
    0x81, 0x02,  // 20   Input (Data, Variable, Absolute): modifier byte
    0x95, 0x01,  // 22   Report Count (1)
    0x75, 0x08,  // 24   Report Size (8)
    0x81, 0x01,  // 26   Input (Constant): reserved byte
    0x95, 0x05,  // 28   Report Count (5)
    0x75, 0x01,  // 30   Report Size (1)
    0x05, 0x08,  // 32   Usage Page (LEDs)
    0x19, 0x01,  // 34   Usage Minimum (1)
    0x29, 0x05,  // 36   Usage Maximum (5)
    0x91, 0x02,  // 38   Output (Data, Variable, Absolute): LEDs
    0x95, 0x01,  // 40   Report Count (1)
    0x75, 0x03,  // 42   Report Size (3)
    0x91, 0x01,  // 44   Output (Constant): padding
    0x95, 0x06,  // 46   Report Count (6)
    0x75, 0x08,  // 48   Report Size (8)
    0x15, 0x00,  // 50   Logical Minimum (0)
    0x25, 0x65,  // 52   Logical Maximum (101)
    0x05, 0x07,  // 54   Usage Page (Keyboard/Keypad)
    0x19, 0x00,  // 56   Usage Minimum (0)
    0x29, 0x65,  // 58   Usage Maximum (101)
    0x81, 0x00,  // 60   Input (Data, Array): key codes
    0xC0,        // 62 End Collection
};

// The boot mouse (HID 1.11 appendix E.10): three buttons, padding, X and Y.
inline const Bytes kBootMouse = {
    0x05, 0x01,  //  0 Usage Page (Generic Desktop)
    0x09, 0x02,  //  2 Usage (Mouse)
    0xA1, 0x01,  //  4 Collection (Application)
    0x09, 0x01,  //  6   Usage (Pointer)
    0xA1, 0x00,  //  8   Collection (Physical)
    0x05, 0x09,  // 10     Usage Page (Button)
    0x19, 0x01,  // 12     Usage Minimum (1)
    0x29, 0x03,  // 14     Usage Maximum (3)
    0x15, 0x00,  // 16     Logical Minimum (0)
    0x25, 0x01,  // 18     Logical Maximum (1)
    0x95, 0x03,  // 20     Report Count (3)
    0x75, 0x01,  // 22     Report Size (1)
    0x81, 0x02,  // 24     Input (Data, Variable, Absolute): buttons
    0x95, 0x01,  // 26     Report Count (1)
    0x75, 0x05,  // 28     Report Size (5)
    0x81, 0x01,  // 30     Input (Constant): padding
    0x05, 0x01,  // 32     Usage Page (Generic Desktop)
    0x09, 0x30,  // 34     Usage (X)
    0x09, 0x31,  // 36     Usage (Y)
    0x15, 0x81,  // 38     Logical Minimum (-127)
    0x25, 0x7F,  // 40     Logical Maximum (127)
    0x75, 0x08,  // 42     Report Size (8)
    0x95, 0x02,  // 44     Report Count (2)
    0x81, 0x06,  // 46     Input (Data, Variable, Relative)
    0xC0,        // 48   End Collection
    0xC0,        // 49 End Collection
};

// A composite of three top-level collections, each with its own report ID:
// keyboard keys (1), a mouse (2) and a consumer control (3).
inline const Bytes kCompositeWithReportIds = {
    0x05, 0x01,        //  0 Usage Page (Generic Desktop)
    0x09, 0x06,        //  2 Usage (Keyboard)
    0xA1, 0x01,        //  4 Collection (Application)
    0x85, 0x01,        //  6   Report ID (1)
    0x05, 0x07,        //  8   Usage Page (Keyboard/Keypad)
    0x19, 0xE0,        // 10   Usage Minimum (224)
    0x29, 0xE7,        // 12   Usage Maximum (231)
    0x15, 0x00,        // 14   Logical Minimum (0)
    0x25, 0x01,        // 16   Logical Maximum (1)
    0x75, 0x01,        // 18   Report Size (1)
    0x95, 0x08,        // 20   Report Count (8)
    0x81, 0x02,        // 22   Input (Data, Variable, Absolute)
    0x95, 0x06,        // 24   Report Count (6)
    0x75, 0x08,        // 26   Report Size (8)
    0x25, 0x65,        // 28   Logical Maximum (101)
    0x19, 0x00,        // 30   Usage Minimum (0)
    0x29, 0x65,        // 32   Usage Maximum (101)
    0x81, 0x00,        // 34   Input (Data, Array)
    0xC0,              // 36 End Collection
    0x05, 0x01,        // 37 Usage Page (Generic Desktop)
    0x09, 0x02,        // 39 Usage (Mouse)
    0xA1, 0x01,        // 41 Collection (Application)
    0x85, 0x02,        // 43   Report ID (2)
    0x09, 0x01,        // 45   Usage (Pointer)
    0xA1, 0x00,        // 47   Collection (Physical)
    0x05, 0x09,        // 49     Usage Page (Button)
    0x19, 0x01,        // 51     Usage Minimum (1)
    0x29, 0x03,        // 53     Usage Maximum (3)
    0x15, 0x00,        // 55     Logical Minimum (0)
    0x25, 0x01,        // 57     Logical Maximum (1)
    0x95, 0x03,        // 59     Report Count (3)
    0x75, 0x01,        // 61     Report Size (1)
    0x81, 0x02,        // 63     Input (Data, Variable, Absolute)
    0x95, 0x01,        // 65     Report Count (1)
    0x75, 0x05,        // 67     Report Size (5)
    0x81, 0x01,        // 69     Input (Constant)
    0x05, 0x01,        // 71     Usage Page (Generic Desktop)
    0x09, 0x30,        // 73     Usage (X)
    0x09, 0x31,        // 75     Usage (Y)
    0x15, 0x81,        // 77     Logical Minimum (-127)
    0x25, 0x7F,        // 79     Logical Maximum (127)
    0x75, 0x08,        // 81     Report Size (8)
    0x95, 0x02,        // 83     Report Count (2)
    0x81, 0x06,        // 85     Input (Data, Variable, Relative)
    0xC0,              // 87   End Collection
    0xC0,              // 88 End Collection
    0x05, 0x0C,        // 89 Usage Page (Consumer)
    0x09, 0x01,        // 91 Usage (Consumer Control)
    0xA1, 0x01,        // 93 Collection (Application)
    0x85, 0x03,        // 95   Report ID (3)
    0x15, 0x00,        // 97   Logical Minimum (0)
    0x26, 0xFF, 0x03,  // 99   Logical Maximum (1023)
    0x19, 0x00,        // 102  Usage Minimum (0)
    0x2A, 0xFF, 0x03,  // 104  Usage Maximum (1023)
    0x75, 0x10,        // 107  Report Size (16)
    0x95, 0x01,        // 109  Report Count (1)
    0x81, 0x00,        // 111  Input (Data, Array)
    0xC0,              // 113 End Collection
};
// Offsets of items in the composite that the variants change.
constexpr std::size_t kCompositeMouseReportId = 43;
constexpr std::size_t kCompositeMouseButtonsInput = 63;

// A vendor-defined page: 64-byte input and output reports of opaque bytes.
inline const Bytes kVendorDefined = {
    0x06, 0x00, 0xFF,  //  0 Usage Page (Vendor Defined FF00h)
    0x09, 0x01,        //  3 Usage (1)
    0xA1, 0x01,        //  5 Collection (Application)
    0x15, 0x00,        //  7   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //  9   Logical Maximum (255)
    0x75, 0x08,        // 12   Report Size (8)
    0x95, 0x40,        // 14   Report Count (64)
    0x09, 0x01,        // 16   Usage (1)
    0x81, 0x02,        // 18   Input (Data, Variable, Absolute)
    0x09, 0x01,        // 20   Usage (1)
    0x91, 0x02,        // 22   Output (Data, Variable, Absolute)
    0xC0,              // 24 End Collection
};

// The boot mouse with a long item (prefix FEh, bDataSize 0, bLongItemTag F0h)
// before its last End Collection: three bytes that decode as one unknown item.
inline Bytes MouseWithLongItem() {
  Bytes bytes = kBootMouse;
  bytes.insert(bytes.end() - 1, {0xFE, 0x00, 0xF0});  // at 49
  return bytes;
}
constexpr std::size_t kLongItemIndex = 25;  // item index of the long item

// ---- corrupt variants ----

// The descriptor cut to its first `length` bytes.
inline Bytes Truncated(const Bytes& bytes, std::size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

// The composite without the mouse's Report ID item: its reports fall back to
// report 0 while the descriptor declared IDs.
inline Bytes CompositeMouseWithoutReportId() {
  Bytes bytes = kCompositeWithReportIds;
  bytes.erase(bytes.begin() + kCompositeMouseReportId, bytes.begin() + kCompositeMouseReportId + 2);
  return bytes;
}

// The composite whose mouse reuses the keyboard's report ID 1.
inline Bytes CompositeMouseReusingReportId() {
  Bytes bytes = kCompositeWithReportIds;
  bytes[kCompositeMouseReportId + 1] = 0x01;
  return bytes;
}

// A descriptor with one byte changed.
inline Bytes WithByte(const Bytes& bytes, std::size_t at, uint8_t value) {
  Bytes changed = bytes;
  changed.at(at) = value;
  return changed;
}

// A descriptor with its last byte removed (the final End Collection).
inline Bytes WithoutLastByte(const Bytes& bytes) { return Bytes(bytes.begin(), bytes.end() - 1); }

}  // namespace reportdef_test
