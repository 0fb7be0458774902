/*
 * Reads, builds and checks raw USB descriptor bytes. The DescriptorSet getters pick fields out of
 * the device descriptor, two builders produce string-type descriptors, and CheckDescriptor judges
 * bytes by kind, using CheckFixed for fixed sizes and CheckSet for a header followed by further
 * descriptors. A check yields nullopt when the bytes pass, otherwise text about the first problem
 * met, so later tests can rely on earlier ones.
 */
#include <rigsim/descriptor_set.h>

#include <platform/utf.h>

#include <cstdio>

namespace rigsim {

namespace {

// Low byte first, so 0x10 0x02 reads as 0x0210. Bounds are not checked here: the caller must know
// that at + 1 lies inside b.
uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

template <typename... Args>
std::string Format(const char* fmt, Args... args) {
  char text[200];
  // snprintf cuts the message to 199 characters plus the terminator.
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

// A set of descriptors headed by one with a 16-bit total length at offset 2
// (configuration, other-speed configuration, BOS).
std::optional<std::string> CheckSet(std::span<const uint8_t> bytes, uint8_t type, unsigned headerLength,
                                    const char* name) {
  // Comes first so that offsets 0 to 3 can be read below. That needs a headerLength of at least 4;
  // the callers pass 9 or 5.
  if (bytes.size() < headerLength)
    return Format("%s descriptor has %u bytes, fewer than its %u-byte header", name,
                  static_cast<unsigned>(bytes.size()), headerLength);
  if (bytes[1] != type) return Format("%s descriptor has type %u, expected %u", name, bytes[1], type);
  if (bytes[0] < headerLength)
    return Format("%s descriptor's bLength is %u, expected %u", name, bytes[0], headerLength);
  const unsigned total = Le16(bytes, 2);
  if (total != bytes.size())
    return Format("%s descriptor's wTotalLength is %u but %u bytes are given", name, total,
                  static_cast<unsigned>(bytes.size()));
  // Steps from one bLength to the next and must land exactly on the end: lengths 9, 9 and 7 in a
  // 25-byte set visit offsets 0, 9 and 18 and stop at 25.
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2)
      return Format("%s set ends with %u stray byte(s) at offset %u", name, static_cast<unsigned>(bytes.size() - at),
                    static_cast<unsigned>(at));
    const unsigned length = bytes[at];
    // A zero length would leave at unmoved and loop forever; a length of 1 has no room for the
    // type byte.
    if (length < 2) return Format("%s set has a descriptor of length %u at offset %u", name, length, static_cast<unsigned>(at));
    if (at + length > bytes.size())
      return Format("%s set has a descriptor at offset %u claiming %u bytes where only %u remain", name, static_cast<unsigned>(at), length,
                    static_cast<unsigned>(bytes.size() - at));
    at += length;
  }
  return std::nullopt;
}

std::optional<std::string> CheckFixed(std::span<const uint8_t> bytes, uint8_t type, unsigned length,
                                      const char* name) {
  if (bytes.size() != length)
    return Format("%s descriptor has %u bytes, expected %u", name, static_cast<unsigned>(bytes.size()), length);
  if (bytes[0] != length) return Format("%s descriptor's bLength is %u, expected %u", name, bytes[0], length);
  if (bytes[1] != type) return Format("%s descriptor has type %u, expected %u", name, bytes[1], type);
  return std::nullopt;
}

}  // namespace

// Each getter asks only for the bytes up to its own field, so a truncated device descriptor still
// gives the fields it holds and 0 for the others.
uint16_t DescriptorSet::BcdUsb() const { return device.size() >= 4 ? Le16(device, 2) : 0; }
uint8_t DescriptorSet::MaxPacketSize0() const { return device.size() >= 8 ? device[7] : 0; }
uint8_t DescriptorSet::DeviceClass() const { return device.size() >= 5 ? device[4] : 0; }
uint8_t DescriptorSet::NumConfigurations() const { return device.size() >= 18 ? device[17] : 0; }

// An entry stored under string index 0 wins and is returned as it is. Otherwise the descriptor is
// built from languages, and an empty list gives just the 2-byte header.
Bytes DescriptorSet::LanguageDescriptor() const {
  if (auto explicitZero = strings.find(0); explicitZero != strings.end()) return explicitZero->second;
  Bytes out;
  // bLength is one byte: 126 entries give 2 + 252 = 254, while 127 would give 256 and wrap to 0.
  // Languages past the limit are dropped.
  const size_t count = std::min<size_t>(languages.size(), 126);
  out.reserve(2 + 2 * count);
  out.push_back(static_cast<uint8_t>(2 + 2 * count));
  out.push_back(3);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<uint8_t>(languages[i] & 0xFF));
    out.push_back(static_cast<uint8_t>(languages[i] >> 8));
  }
  return out;
}

// Counts UTF-16 units, not UTF-8 bytes: "Hub" gives bLength 8, type 3 and three two-byte units.
// Text beyond 126 units is cut to keep bLength within its byte.
Bytes MakeStringDescriptor(std::string_view utf8) {
  const std::u16string text = kx::platform::Utf8ToUtf16(utf8);
  const size_t units = std::min<size_t>(text.size(), 126);
  Bytes out;
  out.reserve(2 + 2 * units);
  out.push_back(static_cast<uint8_t>(2 + 2 * units));
  out.push_back(3);
  for (size_t i = 0; i < units; ++i) {
    out.push_back(static_cast<uint8_t>(text[i] & 0xFF));
    out.push_back(static_cast<uint8_t>(text[i] >> 8));
  }
  return out;
}

std::optional<std::string> CheckDescriptor(DescriptorKind kind, std::span<const uint8_t> bytes) {
  // The String case reads bytes[0] and bytes[1] with no size test of its own, so it depends on
  // this one.
  if (bytes.size() < 2) return Format("descriptor has %u byte(s), fewer than 2", static_cast<unsigned>(bytes.size()));
  switch (kind) {
    case DescriptorKind::Device:
      return CheckFixed(bytes, 1, 18, "device");
    case DescriptorKind::Qualifier:
      return CheckFixed(bytes, 6, 10, "device qualifier");
    case DescriptorKind::Configuration:
      return CheckSet(bytes, 2, 9, "configuration");
    case DescriptorKind::OtherSpeedConfiguration:
      return CheckSet(bytes, 7, 9, "other-speed configuration");
    case DescriptorKind::Bos:
      return CheckSet(bytes, 15, 5, "BOS");
    case DescriptorKind::String:
      if (bytes[1] != 3) return Format("string descriptor has type %u, expected 3", bytes[1]);
      if (bytes[0] != bytes.size())
        return Format("string descriptor's bLength is %u but %u bytes are given", bytes[0],
                      static_cast<unsigned>(bytes.size()));
      if (bytes.size() % 2 != 0) return Format("string descriptor has an odd length %u", static_cast<unsigned>(bytes.size()));
      return std::nullopt;
    case DescriptorKind::SuperSpeedHub: {
      // The 12 bytes of USB 3.2 10.15.2.1 with the values that field rules allow.
      if (auto problem = CheckFixed(bytes, 0x2A, 12, "Enhanced SuperSpeed hub")) return problem;
      const uint8_t ports = bytes[2];
      const uint16_t characteristics = static_cast<uint16_t>(bytes[3] | bytes[4] << 8);
      const uint16_t delay = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
      const uint16_t removable = static_cast<uint16_t>(bytes[10] | bytes[11] << 8);
      if (ports == 0 || ports > 15) return Format("hub descriptor has %u ports, not 1 to 15", ports);
      if ((characteristics & 3) > 1) return Format("hub descriptor has power switching mode %u", characteristics & 3u);
      if ((characteristics >> 5) != 0) return Format("hub descriptor sets reserved characteristics 0x%04x", characteristics);
      if (bytes[7] > 0x0A) return Format("hub descriptor has bHubHdrDecLat 0x%02x, above 0x0A", bytes[7]);
      if (delay == 0 || delay > 400) return Format("hub descriptor has wHubDelay %u ns, not 1 to 400", delay);
      // Bit n stands for port n, and bit 0 must be clear. With 4 ports 0x001E passes, while 0x0020
      // >> 5 leaves 1 and fails. With 15 ports the shift is 16, which is defined because removable
      // is promoted to int.
      if ((removable & 1u) != 0 || (removable >> (ports + 1)) != 0)
        return Format("hub descriptor's DeviceRemovable 0x%04x has bits outside ports 1 to %u", removable, ports);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace rigsim
