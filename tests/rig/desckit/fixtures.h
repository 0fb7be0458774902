// Annotated descriptor byte arrays shared by the descriptor kit tests, and the
// corrupt variants every walk must survive without reading past the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace desckit_fixtures {

using Bytes = std::vector<uint8_t>;

// Device descriptor, USB 2.0, VID 0x1234 PID 0x5678.
inline const Bytes kDevice = {
    0x12, 0x01,  // bLength 18, DEVICE
    0x00, 0x02,  // bcdUSB 2.00
    0x00, 0x00, 0x00,  // class, sub-class, protocol at interface level
    0x40,        // bMaxPacketSize0 64
    0x34, 0x12,  // idVendor 0x1234
    0x78, 0x56,  // idProduct 0x5678
    0x00, 0x01,  // bcdDevice 1.00
    0x01, 0x02, 0x03,  // iManufacturer, iProduct, iSerialNumber
    0x01,        // bNumConfigurations
};

// Offsets of the descriptors in kConfig, in order.
inline const std::vector<uint16_t> kConfigOffsets = {0, 9, 17, 26, 33, 39, 44, 53, 62, 69, 75, 84, 91, 97, 104};

// A SuperSpeed configuration: an interface association over a video function
// (interfaces 0 and 1, interface 1 with two alternate settings), then a
// vendor interface 2 with two bulk endpoints, every endpoint with its
// SuperSpeed companion.
inline const Bytes kConfig = {
    // 0: configuration, wTotalLength 110, 3 interfaces, value 1, self powered
    0x09, 0x02, 0x6E, 0x00, 0x03, 0x01, 0x00, 0xC0, 0x32,
    // 9: interface association: first 0, count 2, video class
    0x08, 0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x00,
    // 17: interface 0 alt 0, 1 endpoint, video control
    0x09, 0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00,
    // 26: endpoint 0x81 interrupt, 16 bytes, interval 8
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x08,
    // 33: SuperSpeed companion: burst 0, 16 bytes per interval
    0x06, 0x30, 0x00, 0x00, 0x10, 0x00,
    // 39: class-specific interface (video control header)
    0x05, 0x24, 0x01, 0x00, 0x01,
    // 44: interface 1 alt 0, no endpoints, video streaming
    0x09, 0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00,
    // 53: interface 1 alt 1, 1 endpoint
    0x09, 0x04, 0x01, 0x01, 0x01, 0x0E, 0x02, 0x00, 0x00,
    // 62: endpoint 0x82 isochronous, 1024 bytes
    0x07, 0x05, 0x82, 0x05, 0x00, 0x04, 0x01,
    // 69: SuperSpeed companion: 1024 bytes per interval
    0x06, 0x30, 0x00, 0x00, 0x00, 0x04,
    // 75: interface 2 alt 0, 2 endpoints, vendor specific
    0x09, 0x04, 0x02, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
    // 84: endpoint 0x03 bulk out, 1024 bytes
    0x07, 0x05, 0x03, 0x02, 0x00, 0x04, 0x00,
    // 91: SuperSpeed companion: burst 15
    0x06, 0x30, 0x0F, 0x00, 0x00, 0x00,
    // 97: endpoint 0x84 bulk in, 1024 bytes
    0x07, 0x05, 0x84, 0x02, 0x00, 0x04, 0x00,
    // 104: SuperSpeed companion: burst 15
    0x06, 0x30, 0x0F, 0x00, 0x00, 0x00,
};

// Offsets of the capabilities in kBos, in order.
inline const std::vector<uint16_t> kBosOffsets = {0, 5, 12, 22, 42, 54, 57, 75, 99, 123};

// A BOS set with one capability of each kind the getters serve.
inline const Bytes kBos = {
    // 0: BOS header, wTotalLength 135, 9 capabilities
    0x05, 0x0F, 0x87, 0x00, 0x09,
    // 5: USB 2.0 extension, LPM supported
    0x07, 0x10, 0x02, 0x06, 0x00, 0x00, 0x00,
    // 12: SuperSpeed: speeds 0x000E (full, high, 5 Gb/s), functionality 1
    0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07,
    // 22: container ID
    0x14, 0x10, 0x04, 0x00, 0x5C, 0xF3, 0xEE, 0x30, 0xD5, 0x07, 0x49, 0x25, 0xB0, 0x01, 0x80, 0x2D, 0x79, 0x43,
    0x4C, 0x30,
    // 42: SuperSpeedPlus: one sublink speed attribute
    0x0C, 0x10, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 54: precision time measurement
    0x03, 0x10, 0x0B,
    // 57: power delivery (PD 2.0 layout, 18 bytes)
    0x12, 0x10, 0x06, 0x00, 0x5C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 0x30, 0x01,
    // 75: battery info (24 bytes)
    0x18, 0x10, 0x07, 0x03, 0x04, 0x05, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x20, 0x4E,
    0x00, 0x00, 0x10, 0x27, 0x00, 0x00,
    // 99: PD consumer port (24 bytes)
    0x18, 0x10, 0x08, 0x00, 0x06, 0x00, 0x32, 0x00, 0x96, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0xC2, 0x01,
    0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00,
    // 123: PD provider port with one power data object
    0x0C, 0x10, 0x09, 0x00, 0x06, 0x00, 0x01, 0x00, 0x2C, 0x91, 0x01, 0x3E,
};

// A configuration with interface 0 (alternates 0 and 1) and interface 1.
inline const Bytes kTwoInterfaces = {
    0x09, 0x02, 0x20, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 0 alt 0
    0x09, 0x04, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 0 alt 1
    0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alt 0
};

enum class Corruption { ZeroLength, Overlong, Truncated, TotalLengthBeyond };

struct Variant {
  std::string name;
  Bytes bytes;
};

// Every corrupt variant of a fixture: each descriptor's bLength set to 0, each
// descriptor's bLength set past the end, the bytes cut at every length, and a
// header length field (wTotalLength at offset 2) claiming more than is held.
inline std::vector<Variant> CorruptVariants(const Bytes& good, const std::vector<uint16_t>& offsets) {
  std::vector<Variant> variants;
  for (size_t i = 0; i < offsets.size(); ++i) {
    Bytes zero = good;
    zero[offsets[i]] = 0;
    variants.push_back({"bLength 0 at descriptor " + std::to_string(i), zero});
    Bytes overlong = good;
    overlong[offsets[i]] = 0xFF;
    variants.push_back({"bLength 255 at descriptor " + std::to_string(i), overlong});
    Bytes shortened = good;
    shortened[offsets[i]] = 1;
    variants.push_back({"bLength 1 at descriptor " + std::to_string(i), shortened});
  }
  for (size_t length = 0; length < good.size(); ++length) {
    variants.push_back({"truncated to " + std::to_string(length), Bytes(good.begin(), good.begin() + length)});
  }
  Bytes beyond = good;
  const size_t claimed = good.size() + 100;
  beyond[2] = static_cast<uint8_t>(claimed & 0xFF);
  beyond[3] = static_cast<uint8_t>(claimed >> 8);
  variants.push_back({"wTotalLength beyond the buffer", beyond});
  return variants;
}

}  // namespace desckit_fixtures
