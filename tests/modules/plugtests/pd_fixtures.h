// What the PlugTests unit tables share: a log that keeps every line and
// assertion, annotated PD descriptors (each followed by the variants the
// tables corrupt), BOS sets built from them, and the VIF fixture files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <benchcore/xml/VendorInfoFile.h>
#include <desckit/usb_descriptors.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <kxtest/dirs.h>

#include "plugtests/pd_log.h"

namespace pdfix {

using Bytes = std::vector<uint8_t>;

// ---- a log that keeps what the checks report ----

class RecordingLog final : public plug::PdLog {
 public:
  struct Entry {
    TEST_STATUS status;
    std::string text;
    bool styled;  // written in a format of its own
    CHARFORMAT2A format;
  };
  std::vector<Entry> lines;
  std::vector<uint32_t> rows;        // assertions, in order
  std::vector<std::string> caught;   // exceptions reported

  void Assert(uint32_t row) override { rows.push_back(row); }
  void Exception(const std::exception& e) override { caught.emplace_back(e.what()); }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Entry& line : lines) texts.push_back(line.text);
    return texts;
  }
  // The first line with that text, or null.
  const Entry* Find(const std::string& text) const {
    for (const Entry& line : lines)
      if (line.text == text) return &line;
    return nullptr;
  }
  bool Has(const std::string& text) const { return Find(text) != nullptr; }
  // The lines of one status, in order.
  std::vector<std::string> At(TEST_STATUS status) const {
    std::vector<std::string> texts;
    for (const Entry& line : lines)
      if (line.status == status) texts.push_back(line.text);
    return texts;
  }
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Entry& l) { return l.text == text; }));
  }

 protected:
  void Write(TEST_STATUS status, const CFormatInfo* style, const char* text) override {
    lines.push_back({status, text, style != nullptr, style != nullptr ? style->m_Format : CHARFORMAT2A{}});
  }
};

// ---- descriptors ----

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void Put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// PD capability of a PD 3.0 device:
//   12 10 06 00        bLength 18, device capability, type 6, bReserved 0
//   7C 4A 00 00        bmAttributes: PD, provider, consumer, CHARGING_POLICY,
//                      Type-C current, battery, NumBatteries 1, uses VBUS
//   01 00 01 00        provider and consumer port bitmaps: port 0
//   00 00 00 03 30 01  bcdBCVersion 0, bcdPDVersion 0300h, bcdUSBTypeCVersion 0130h
inline const Bytes kPdCapability = {0x12, 0x10, 0x06, 0x00, 0x7C, 0x4A, 0x00, 0x00, 0x01,
                                    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x30, 0x01};
inline constexpr size_t kAttributesAt = 4;
inline constexpr size_t kPdVersionAt = 14;

inline Bytes PdCapabilityWith(uint32_t attributes) {
  Bytes cap = kPdCapability;
  Put32(cap, kAttributesAt, attributes);
  return cap;
}
// The newer 14-byte layout.
inline Bytes ShortPdCapability() {
  Bytes cap(kPdCapability.begin(), kPdCapability.begin() + 14);
  cap[0] = 14;
  return cap;
}

// Battery Info of battery 1:
//   18 10 07           bLength 24, device capability, type 7
//   04 05 06           iBattery, iSerial, iManufacturer
//   01 00              bBatteryId 1, bReserved 0
//   10 27 00 00 E8 03 00 00   charged 10000 mWh, weak 1000 mWh
//   50 C3 00 00 40 9C 00 00   design 50000 mWh, last full charge 40000 mWh
inline const Bytes kBatteryInfo = {0x18, 0x10, 0x07, 0x04, 0x05, 0x06, 0x01, 0x00, 0x10, 0x27, 0x00, 0x00,
                                   0xE8, 0x03, 0x00, 0x00, 0x50, 0xC3, 0x00, 0x00, 0x40, 0x9C, 0x00, 0x00};
inline Bytes BatteryWith(size_t at, uint8_t value) {
  Bytes battery = kBatteryInfo;
  battery[at] = value;
  return battery;
}

// Consumer port: PD; 5 V to 20 V; 10 W operating, 20 W peak for an unknown time.
//   18 10 08 00  02 00  64 00 90 01  00 00  E8 03 00 00  D0 07 00 00  FF FF 00 00
inline const Bytes kConsumerPort = {0x18, 0x10, 0x08, 0x00, 0x02, 0x00, 0x64, 0x00, 0x90, 0x01, 0x00, 0x00,
                                    0xE8, 0x03, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};

// Provider port with two fixed-supply PDOs (5 V 3 A, 9 V 3 A):
//   10 10 09 00  02 00  02 00  2C 91 01 08  2C D1 02 00
inline const Bytes kProviderPort = {0x10, 0x10, 0x09, 0x00, 0x02, 0x00, 0x02, 0x00,
                                    0x2C, 0x91, 0x01, 0x08, 0x2C, 0xD1, 0x02, 0x00};

// USB 2.0 extension and SuperSpeed capability, the heads of every set.
inline const Bytes kUsb20Extension = {0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
inline const Bytes kSuperSpeed = {0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07};

// A BOS set of the capabilities given (wTotalLength and the count filled in).
inline Bytes Bos(std::initializer_list<Bytes> capabilities) {
  Bytes set = {0x05, 0x0F, 0x00, 0x00, static_cast<uint8_t>(capabilities.size())};
  for (const Bytes& c : capabilities) set.insert(set.end(), c.begin(), c.end());
  Put16(set, 2, static_cast<uint16_t>(set.size()));
  return set;
}

inline _USB_DEVICE_DESCRIPTOR DeviceOf(uint16_t bcdUSB) {
  return _USB_DEVICE_DESCRIPTOR{18, 1, bcdUSB, 0, 0, 0, 9, 0x7A5C, 0x5070, 0x0100, 0, 0, 0, 1};
}

// What the device under test answers to the BOS read.
struct BosAnswer {
  uint16_t bcdUSB = 0x0320;
  std::optional<Bytes> set;  // none: the request fails
  RETURN_CODE rc = 0;
};

// ---- vendor info files ----

inline std::string VifPath(const char* name) {
  return (kxtest::SourceDir() / "tests/fixtures/vif/pd" / name).string();
}
inline CVendorInfoFile LoadVif(const char* name) {
  CVendorInfoFile vif;
  vif.Append(VifPath(name).c_str());
  return vif;
}

// A VIF file of the fields given, one component a list, written into the
// test's temporary folder.
struct VifField {
  const char* name;
  const char* value;
};
inline std::string WriteVif(const std::string& name, const std::vector<VifField>& top,
                            const std::vector<std::vector<VifField>>& components) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VIF xmlns=\"urn:orvane:tarkel:VendorInfoFile\">\n";
  for (const VifField& f : top) text += std::string("  <") + f.name + " value=\"" + f.value + "\"/>\n";
  for (const auto& component : components) {
    text += "  <Component>\n";
    for (const VifField& f : component) text += std::string("    <") + f.name + " value=\"" + f.value + "\"/>\n";
    text += "  </Component>\n";
  }
  text += "</VIF>\n";
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / name;
  FILE* file = std::fopen(path.c_str(), "w");
  if (file != nullptr) {
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  return path.string();
}

}  // namespace pdfix
