// TD 4.01 (the device descriptor of an audio class 3 device) and TD 4.02
// (its interface association descriptors), over the bytes read from it.
#include <array>

#include <checkkit/frame.h>

#include "audiotests/checks.h"

namespace uac3 {
namespace {

// Length of a standard USB device descriptor; the offsets read below, up to bNumConfigurations at
// 17, lie within it.
constexpr size_t kDeviceDescriptorLength = 18;
constexpr uint32_t kUsb2DeviceDescriptorRow = 2;
// Class 0xEF, subclass 0x02 and protocol 0x01 together are the USB code triple of a device that
// uses interface association descriptors. They are only meaningful as a set, so all three must
// match.
constexpr uint8_t kCompositeClass = 0xEF;
constexpr uint8_t kCommonSubclass = 0x02;
constexpr uint8_t kIadProtocol = 0x01;

// A field of a descriptor, or nothing when it lies beyond its bLength or
// the bytes held.
std::optional<uint8_t> Field(const checkkit::DescriptorView& d, size_t offset) {
  if (!d.Has(offset, 1)) return std::nullopt;
  return d.U8(offset);
}

// Accepts 0x00, the full subclass and the inclusive BADD range. This is wider than the kinds the
// function detection recognises, where 0x00 is neither full nor BADD.
bool SubclassAccepted(uint8_t subclass) {
  return subclass == 0x00 || subclass == kFullSubclass ||
         (subclass >= kFirstBaddSubclass && subclass <= kLastBaddSubclass);
}

bool ProtocolAccepted(uint8_t protocol) { return protocol == 0x00 || protocol == 0x20 || protocol == kUac3Protocol; }

// One checked byte of an IAD: its line at info when accepted, else at error
// followed by its row; a byte the IAD does not hold is not accepted.
void CheckIadByte(Uac3Log& log, const checkkit::DescriptorView& iad, size_t offset, const char* name,
                  bool (*accepted)(uint8_t), uint32_t row) {
  const std::optional<uint8_t> value = Field(iad, offset);
  if (!value) {
    log.Error("  IAD %s: beyond the descriptor's %u bytes.", name, static_cast<unsigned>(iad.Readable()));
    log.AssertUac3(row);
    return;
  }
  const bool good = accepted(*value);
  log.Line(good ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "  IAD %s: 0x%02X.", name, *value);
  if (!good) log.AssertUac3(row);
}

// bInterfaceCount (byte 3) lies within every IAD whose class was read.
void CheckInterfaceCount(Uac3Log& log, uint8_t count) {
  // Judges the count the IAD states, not the interfaces actually present in the set: 0 and 1 fail,
  // 2 and above pass.
  const bool good = count >= 2;
  log.Line(good ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "  IAD has %u interface%s.", count,
           checkkit::PluralSuffix(count));
  if (!good) log.AssertUac3(UAC3_3_14_1);
}

void CheckIad(Uac3Log& log, const checkkit::DescriptorView& iad) {
  log.Info("\nChecking Interface Association Descriptor: 1st interface = %u, interface count = %u.", iad.U8(2),
           iad.U8(3));
  const std::optional<uint8_t> functionClass = Field(iad, 4);
  if (functionClass) {
    log.Info("  IAD Function Class: 0x%02X.", *functionClass);
  } else {
    log.Error("  IAD Function Class: beyond the descriptor's %u bytes.", static_cast<unsigned>(iad.Readable()));
  }
  // An empty optional compares unequal to any value, so an IAD too short to hold its class also
  // leaves here, after its error line. Without a class no subclass, protocol or count is judged,
  // and no row is logged.
  if (functionClass != kAudioClass) {
    log.Info("..This Function does not support Audio.");
    return;
  }
  // Only audio functions reach these checks. They are independent of one another, so one IAD can
  // log several rows.
  CheckIadByte(log, iad, 5, "Function Subclass", SubclassAccepted, UAC3_3_4_2_1);
  CheckIadByte(log, iad, 6, "Function Protocol", ProtocolAccepted, UAC3_3_4_3_2);
  CheckInterfaceCount(log, iad.U8(3));
}

}  // namespace

RETURN_CODE GetDeviceDescriptor(Uac3Log& log, const DeviceServices& device, std::span<uint8_t, 18> into) {
  // The answer goes into a local array first, so the caller's 18 bytes stay untouched when the
  // request fails.
  std::array<uint8_t, kDeviceDescriptorLength> bytes{};
  const RETURN_CODE rc = checkkit::RequireBytes(device.deviceDescriptor(bytes), kDeviceDescriptorLength);
  if (rc < 0) {
    log.Error("Couldn't get Device Descriptor from Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    // Logged at abort status, unlike the same row in DeviceDescriptorChecks. The code is returned
    // rather than thrown, so the caller decides how to end.
    log.AssertUsb2At(TEST_STATUS_ABORT, kUsb2DeviceDescriptorRow);
    return rc;
  }
  std::copy(bytes.begin(), bytes.end(), into.begin());
  return rc;
}

bool DeviceHasAudioStreamingInterface(const DeviceServices& device, const checkkit::DescriptorView& deviceDescriptor) {
  // bNumConfigurations is the last byte, offset 17. A view too short to hold it counts as no
  // configurations, which makes the function return false without any request.
  const unsigned count = Field(deviceDescriptor, 17).value_or(0);
  // All configurations are read before any is searched. A failed read therefore throws even if an
  // earlier configuration already holds an AudioStreaming interface.
  std::vector<std::vector<uint8_t>> sets(count);
  for (unsigned index = 0; index < count; ++index) {
    const RETURN_CODE rc = device.readConfiguration(static_cast<uint8_t>(index), sets[index]);
    // An exception rather than false, since false would claim that the device has no such
    // interface. Configuration indexes start at 0, so the message shows 0 for the first one.
    if (rc < 0) {
      ThrowRunTimeException("Couldn't read Configuration Descriptor for Configuration %u. (Status= 0x%08X)", index,
                            static_cast<uint32_t>(rc));
    }
  }
  for (const std::vector<uint8_t>& set : sets) {
    for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(set).items) {
      // A field beyond the view reads 0, which is neither class nor subclass.
      if (d.Type() == kInterfaceType && d.U8(5) == kAudioClass && d.U8(6) == kAudioStreamingSubclass) return true;
    }
  }
  return false;
}

// The checks build on each other: without the descriptor nothing can be judged, so a failed read
// throws. Class and release faults are only logged, and the configuration count matters only for
// devices that stream audio.
void DeviceDescriptorChecks(Uac3Log& log, const DeviceServices& device) {
  std::array<uint8_t, kDeviceDescriptorLength> bytes{};
  const RETURN_CODE rc = checkkit::RequireBytes(device.deviceDescriptor(bytes), kDeviceDescriptorLength);
  if (rc < 0) {
    log.AssertUsb2(kUsb2DeviceDescriptorRow);
    ThrowRunTimeException("Unable to retrieve Device Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  }
  const checkkit::DescriptorView descriptor = checkkit::ViewOf(bytes);
  const bool classGood = descriptor.U8(4) == kCompositeClass && descriptor.U8(5) == kCommonSubclass &&
                         descriptor.U8(6) == kIadProtocol;
  log.Line(classGood ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Device class: 0x%02X, device subclass: 0x%02X, device protocol: 0x%02X.", descriptor.U8(4),
           descriptor.U8(5), descriptor.U8(6));
  if (!classGood) log.AssertUac3(UAC3_4_1_1);
  // bcdUSB is binary-coded decimal with the major version in the high byte, so a plain numeric
  // comparison orders the releases correctly.
  const uint16_t release = descriptor.U16(2);
  if (release >= kFirstUac3Release) {
    log.Info("USB Version supported: 0x%04X.", release);
  } else {
    log.Error("Invalid USB Version supported: 0x%04X.", release);
    log.AssertUac3(UAC3_4_1_4);
  }
  // The search reads the configurations through the device, so it can throw. Devices without an
  // AudioStreaming interface are not held to the rule on several configurations.
  if (!DeviceHasAudioStreamingInterface(device, descriptor)) return;
  log.Info("Device Under Test has one or more AUDIOSTREAMING Interfaces.");
  const unsigned configurations = descriptor.U8(17);
  // Exactly one configuration is reported at error with its row; two or more pass at info.
  const bool several = configurations > 1;
  log.Line(several ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Device Under Test has %u Configuration%s.", configurations,
           checkkit::PluralSuffix(configurations));
  if (!several) log.AssertUac3(UAC3_3_3_2);
}

// Takes the IADs in the order of the set. A set without any logs nothing, so their absence is not
// reported from here.
void IadDescriptorChecks(Uac3Log& log, std::span<const uint8_t> set) {
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(set).items) {
    if (d.Type() == kIadType) CheckIad(log, d);
  }
}

}  // namespace uac3
