// One-line labels of descriptors for the hex dump.
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "internal.h"

namespace desckit {
namespace {

// Both values are passed on each call, even when the format names just one, as in ShortLabel's
// first case; printf-style functions ignore surplus arguments. The conversions must suit unsigned,
// and text past 95 characters is cut.
std::string Format(const char* format, unsigned a, unsigned b) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// A label reads a descriptor's fields only up to its bLength: one that ends
// before the last field its label names gets this label instead.
std::string ShortLabel(const uint8_t* bytes, uint8_t length) {
  // With bLength 0 or 1 the type byte is not part of the descriptor, so bytes[1] is left unread
  // and only the length is shown.
  if (length < 2) return Format("<SHORT DESCRIPTOR: bLength %u>", length, 0);
  // An interface descriptor with bLength 5 gives "<SHORT DESCRIPTOR: type 0x04, bLength 5>".
  return Format("<SHORT DESCRIPTOR: type 0x%02X, bLength %u>", bytes[1], length);
}

const char* AudioVersion(uint8_t protocol) {
  switch (protocol) {
    case 0x10: return " 1";
    case 0x20: return " 2";
    case 0x30: return " 3";
    default: return " <unknown>";
  }
}

const char* Audio3SubClass(uint8_t subClass) {
  switch (subClass) {
    case 0: return "<undefined>";
    case 1: return "control";
    case 2: return "streaming";
    case 3: return "MIDI";
    default: return "<UNKNOWN AUDIO 3 SUBCLASS";
  }
}

// Builds the suffix that follows the interface numbers, with its own leading blank and
// parentheses. Class 0x01 with protocol 0x30 and subclass 2 gives " (USB Audio 3 - streaming)". A
// class not listed leaves the name empty and so adds nothing.
std::string InterfaceClassLabel(const _USB_INTERFACE_DESCRIPTOR& interface) {
  std::string name;
  switch (interface.bInterfaceClass) {
    case 0x01:
      name = "USB Audio";
      name += AudioVersion(interface.bInterfaceProtocol);
      // The subclass is spelled out for protocol 0x30 only; the other audio protocols end after
      // the version.
      if (interface.bInterfaceProtocol == 0x30) {
        name += " - ";
        name += Audio3SubClass(interface.bInterfaceSubClass);
      }
      break;
    case 0x03: name = "HID"; break;
    // A video subclass other than 1 or 2 leaves the name empty, so the label then has no suffix at
    // all.
    case 0x0E:
      if (interface.bInterfaceSubClass == 1) name = "Video Control";
      if (interface.bInterfaceSubClass == 2) name = "Video Streaming";
      break;
    case 0xFF: name = "Vendor Specific"; break;
    default: break;
  }
  return name.empty() ? std::string() : " (" + name + ")";
}

const char* VideoControlSubtype(uint8_t subtype) {
  // The position in the table is the subtype value, so entries can't be reordered or dropped. Slot
  // 0 is a null filler, and the range test below keeps it from being returned.
  static const char* const kNames[] = {nullptr,           ": Header",          ": Input Term",
                                       ": Output Term",   ": Selector Unit",   ": Processing Unit",
                                       ": Extension Unit", ": Encoding Unit"};
  if (subtype >= 1 && subtype < std::size(kNames)) return kNames[subtype];
  return ": <unknown control interface>";
}

const char* VideoStreamingSubtype(uint8_t subtype) {
  // Indexed by subtype as in VideoControlSubtype: 6 gives ": MJPEG Format" and 24, the last slot,
  // ": VP8 Simulcast Format". A new name belongs at the end, at the index equal to its subtype;
  // the bound follows from the table's size.
  static const char* const kNames[] = {nullptr,
                                       ": Input Header",
                                       ": Output Header",
                                       ": Still Image Frame",
                                       ": Uncompressed Format",
                                       ": Uncompressed Frame",
                                       ": MJPEG Format",
                                       ": MJPEG Frame",
                                       ": MPEG1 Format",
                                       ": MPEG2-PS Format",
                                       ": MPEG2-TS Format",
                                       ": MPEG4SL Format",
                                       ": DV Frame",
                                       ": Color Format",
                                       ": Vendor Format",
                                       ": Vendor Frame",
                                       ": Frame-based Format",
                                       ": Frame-based Frame",
                                       ": Stream-based Format",
                                       ": H264 Format",
                                       ": H264 Frame",
                                       ": H264 Simulcast Format",
                                       ": VP8 Format",
                                       ": VP8 Frame",
                                       ": VP8 Simulcast Format"};
  if (subtype >= 1 && subtype < std::size(kNames)) return kNames[subtype];
  return ": <unknown streaming interface>";
}

const char* EndpointType(uint8_t attributes) {
  static const char* const kTypes[] = {"control", "isoch", "bulk", "interrupt"};
  // The transfer type is in the low two bits. The mask drops the other bits of bmAttributes and
  // keeps the index within the four entries: 0x05 gives 1, "isoch".
  return kTypes[attributes & 0x3];
}

}  // namespace

// Never returns null, so DescriptorLabel can append the result directly. Values without a case,
// such as 12, 14 and 15, get the unknown text.
const char* BosCapabilityName(uint8_t capabilityType) {
  switch (capabilityType) {
    case 1: return "WUSB";
    case 2: return "USB 2 Extension";
    case 3: return "SuperSpeed";
    case 4: return "Container ID";
    case 5: return "Platform";
    case 6: return "Power Delivery";
    case 7: return "Battery Info";
    case 8: return "PD Consumer";
    case 9: return "PD Provider";
    case 10: return "SuperSpeed Plus";
    case 11: return "Precision Time Measurement (PTM)";
    case 13: return "Billboard";
    case 16: return "Configuration Summary";
    case 17: return "Firmware Status";
    default: return "<unknown capability descriptor>";
  }
}

// The flag tells whether the label is to be used. It is false only for a subclass other than 1
// (control) and 2 (streaming); short and unknown descriptors still return true, with a label that
// says so.
std::pair<bool, std::string> UvcDescriptorLabel(const uint8_t* bytes, uint8_t length, uint8_t subClass) {
  if (subClass != 1 && subClass != 2) return {false, std::string()};
  if (length < 2) return {true, ShortLabel(bytes, length)};
  const bool control = subClass == 1;
  const uint8_t type = bytes[1];
  if (type == 0x24) {
    // The subtype is the third byte, so type 0x24 needs one byte more than the header. Bytes 0x24
    // 0x06 after the length give "UVC Streaming Interface: MJPEG Format" under subclass 2, and
    // "UVC Control Interface: Extension Unit" under subclass 1.
    if (length < 3) return {true, ShortLabel(bytes, length)};
    std::string label = control ? "UVC Control Interface" : "UVC Streaming Interface";
    label += control ? VideoControlSubtype(bytes[2]) : VideoStreamingSubtype(bytes[2]);
    return {true, label};
  }
  if (type == 0x25) return {true, control ? "UVC Control Endpoint" : "UVC Streaming Endpoint"};
  return {true, control ? "<Unknown UVC Control Descriptor>" : "<Unknown UVC Streaming Descriptor>"};
}

// The context is the interface descriptor that the dump met last, or null before the first one. It
// matters only for types without a case in the switch, since the standard types are settled first.
std::string DescriptorLabel(const uint8_t* bytes, uint8_t length, const _USB_INTERFACE_DESCRIPTOR* context) {
  if (length < 2) return ShortLabel(bytes, length);
  const uint8_t type = bytes[1];
  switch (type) {
    case usbdesc::kDevice: return "Device";
    case usbdesc::kConfiguration: return "Configuration";
    case usbdesc::kDeviceQualifier: return "Device Qualifier";
    case usbdesc::kOtherSpeedConfiguration: return "Other Speed Configuration";
    case usbdesc::kBos: return "BOS";
    case usbdesc::kSuperSpeedEndpointCompanion: return "Endpoint Companion";
    case usbdesc::kSuperSpeedPlusIsochEndpointCompanion: return "SuperSpeedPlus Isochronous Endpoint Companion";
    // The test is on the offset of the last field read, not on the size of the struct:
    // bInterfaceProtocol is at offset 7, so a bLength of 8 still gets the full label although
    // iInterface is missing.
    case usbdesc::kInterface: {
      // The label reads up to bInterfaceProtocol.
      if (length <= offsetof(_USB_INTERFACE_DESCRIPTOR, bInterfaceProtocol)) return ShortLabel(bytes, length);
      const auto* interface = reinterpret_cast<const _USB_INTERFACE_DESCRIPTOR*>(bytes);
      return Format("Interface: Num=%u, Alt=%u", interface->bInterfaceNumber, interface->bAlternateSetting) +
             InterfaceClassLabel(*interface);
    }
    case usbdesc::kEndpoint: {
      if (length <= offsetof(_USB_ENDPOINT_DESCRIPTOR, bmAttributes)) return ShortLabel(bytes, length);
      const auto* endpoint = reinterpret_cast<const _USB_ENDPOINT_DESCRIPTOR*>(bytes);
      char text[96];
      // Bit 7 of the address is the direction and the low four bits are the number. Address 0x81
      // with attributes 0x02 gives "Endpoint: Address=0x01, Direction=in, Type=bulk".
      std::snprintf(text, sizeof text, "Endpoint: Address=0x%02X, Direction=%s, Type=%s",
                    endpoint->bEndpointAddress & 0x0Fu, (endpoint->bEndpointAddress & 0x80) ? "in" : "out",
                    EndpointType(endpoint->bmAttributes));
      return text;
    }
    case usbdesc::kInterfaceAssociation: {
      if (length <= offsetof(_USB_INTERFACE_ASSOCIATION_DESCRIPTOR, bInterfaceCount)) return ShortLabel(bytes, length);
      const auto* iad = reinterpret_cast<const _USB_INTERFACE_ASSOCIATION_DESCRIPTOR*>(bytes);
      return Format("Interface Association: Initial=%u, Count=%u", iad->bFirstInterface, iad->bInterfaceCount);
    }
    case usbdesc::kDeviceCapability: {
      // The capability type is byte 2, the last byte of this three-byte header, so here the whole
      // struct is needed.
      if (length < sizeof(_USB_DEVICE_CAPABILITY_DESCRIPTOR)) return ShortLabel(bytes, length);
      return std::string("BOS Capability (") + BosCapabilityName(bytes[2]) + ")";
    }
    default: break;
  }
  // Class-specific types mean something only within their interface class. They are decoded for
  // video (0x0E) alone; the same type byte after another interface, or before any, ends as
  // unknown.
  if (context != nullptr && context->bInterfaceClass == 0x0E) {
    auto [known, label] = UvcDescriptorLabel(bytes, length, context->bInterfaceSubClass);
    if (known) return label;
  }
  return "<UNKNOWN DESCRIPTOR>";
}

}  // namespace desckit
