// The descriptors a simulated device answers with, as raw bytes, plus the
// checks a bench file's descriptors pass unless they are marked as
// deliberately malformed.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rigsim {

using Bytes = std::vector<uint8_t>;

struct DescriptorSet {
  Bytes device;                         // 18 bytes
  std::vector<Bytes> configurations;    // whole sets (wTotalLength bytes), by configuration index
  std::vector<Bytes> otherSpeedConfigurations;
  Bytes qualifier;                      // device qualifier; empty when the device has none
  Bytes bos;                            // whole BOS set; empty when the device has none
  std::vector<uint16_t> languages;      // language IDs of string descriptor 0
  std::map<uint8_t, Bytes> strings;     // string descriptors by index (index 0 overrides the language list)
  // The self-powered bit GET_STATUS(device) answers, when it is not the one
  // of bmAttributes (real self-powered devices often declare bus power).
  std::optional<bool> selfPowered;
  // Report descriptors (0x22) by interface number, served through
  // GET_DESCRIPTOR to that interface with the HID descriptor (0x21) that
  // follows the interface in the configuration.
  std::map<uint8_t, Bytes> reports;

  uint16_t BcdUsb() const;
  uint8_t MaxPacketSize0() const;
  uint8_t DeviceClass() const;
  uint8_t NumConfigurations() const;

  // String descriptor 0 (the language IDs), built from `languages` unless
  // `strings` holds an explicit index 0.
  Bytes LanguageDescriptor() const;
};

// A string descriptor (bLength, 3, UTF-16LE text) for UTF-8 text. Text longer
// than a descriptor can carry (126 code units) is cut at that size.
KX_EXPORT Bytes MakeStringDescriptor(std::string_view utf8);

// What kind of descriptor a check expects.
enum class DescriptorKind { Device, Configuration, OtherSpeedConfiguration, Qualifier, Bos, String, SuperSpeedHub };

// Checks that a descriptor is what it claims to be: the right type, bLength
// and total length matching the bytes given, and every sub-descriptor of a set
// lying inside it. Returns a description of the first problem, or nothing.
KX_EXPORT std::optional<std::string> CheckDescriptor(DescriptorKind kind, std::span<const uint8_t> bytes);

// Walks a configuration set: calls `visit(descriptor)` for every descriptor
// after the header, stopping at the first one that does not fit. Bounded.
template <typename Visit>
void ForEachDescriptor(std::span<const uint8_t> set, Visit&& visit) {
  size_t at = 0;
  while (at + 2 <= set.size()) {
    const uint8_t length = set[at];
    if (length < 2 || at + length > set.size()) return;
    visit(set.subspan(at, length));
    at += length;
  }
}

}  // namespace rigsim
