// The standard descriptors of a billboard device: device, device qualifier,
// configuration (or other-speed configuration) and its interfaces. Most
// rules hold for a standalone billboard device (device class 11h) only; a
// device container of another kind gets its fields shown and the version,
// hub and string rules applied. A read that delivers fewer bytes than its
// record (device 18, qualifier 10, configuration header 9) is a failed read:
// the fields it did not deliver would read as the zeros the record was
// cleared to, and no rule is judged on them.
#include <algorithm>
#include <array>

#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>

#include "billboardtests/checks.h"

namespace bb {
namespace {

using checkkit::DescriptorView;

// The speed codes match the positions in SpeedName's table, where 0 is Low Speed; change both
// together.
constexpr uint8_t kFullSpeed = 1;
constexpr uint8_t kHighSpeed = 2;
constexpr uint8_t kSuperSpeed = 3;
constexpr uint8_t kSuperSpeedPlus = 4;
// A 9-byte configuration descriptor plus one 9-byte interface descriptor, with no endpoints or
// other descriptors behind them.
constexpr uint16_t kStandaloneTotalLength = 18;

// Picks only the status of a log line. Logging the requirement row stays with the caller.
TEST_STATUS Judged(bool holds) { return holds ? TEST_STATUS_INFO : TEST_STATUS_ERROR; }

// A field of a standalone device that must hold one value: its line, and
// the row when it does not.
void StandaloneField(BillboardLog& log, const char* format, uint8_t value, uint8_t wanted, BB_Assertion_Tags row) {
  // The value is passed twice because the formats show it in hexadecimal and in decimal; a format
  // given to this helper needs both conversions.
  log.Line(Judged(value == wanted), format, value, value);
  if (value != wanted) log.AssertBB(TEST_STATUS_FAIL, row);
}

// Judges the qualifier's release for any device, but its class, subclass, protocol and exact
// configuration count only for a standalone one.
void CheckQualifier(BillboardLog& log, const BillboardServices& device, uint8_t speed, bool standalone) {
  std::array<uint8_t, 10> bytes{};
  const RETURN_CODE rc = checkkit::RequireBytes(device.deviceQualifier(bytes), bytes.size());
  if (rc < 0) {
    // A high-speed device must have a qualifier, so a failed read there throws. A device running
    // at full speed may have no high-speed mode and hence no qualifier, so the failure is only
    // noted and the check ends.
    if (speed == kHighSpeed)
      ThrowRunTimeException("GetDescriptor(Device_Qualifier) failed: error code = %08Xh.", static_cast<uint32_t>(rc));
    log.Info("GetDescriptor(Device_Qualifier) failed: error code = %08Xh.", static_cast<uint32_t>(rc));
    return;
  }
  const DescriptorView q = checkkit::ViewOf(bytes);
  log.Info("Device Under Test has a Device Qualifier Descriptor.");
  const uint16_t version = q.U16(2);
  log.Line(Judged(version >= kFirstBosRelease), "  Device Qualifier: USB Version number = %04Xh", version);
  if (version < kFirstBosRelease) log.AssertBB(TEST_STATUS_FAIL, BB_3_1_2_1);
  if (!standalone) {
    log.Info("  Device Qualifier: bDeviceClass = %02Xh (%u)", q.U8(4), q.U8(4));
  } else {
    StandaloneField(log, "  Device Qualifier: bDeviceClass = %02Xh (%u)", q.U8(4), kBillboardClass, BB_3_1_2_2);
    StandaloneField(log, "  Device Qualifier: bDeviceSubClass = %02Xh (%u)", q.U8(5), 0, BB_3_1_2_3);
    StandaloneField(log, "  Device Qualifier: bDeviceProtocol = %02Xh (%u)", q.U8(6), 0, BB_3_1_2_4);
  }
  const uint8_t configurations = q.U8(8);
  // The line and the row apply different rules: the line is an error only for 0 configurations,
  // while the row asks a standalone device for exactly 1.
  log.Line(Judged(configurations != 0), "  Device Qualifier: Number of Configurations = %d", configurations);
  if (standalone && configurations != 1) log.AssertBB(TEST_STATUS_FAIL, BB_3_1_2_5);
}

void CheckSpeedAndQualifier(BillboardLog& log, const BillboardServices& device, bool standalone) {
  const uint8_t speed = device.speed();
  // A standalone billboard device has to run at USB 2.0 speeds, so both SuperSpeed codes fail the
  // row. The check then carries on.
  if (standalone && (speed == kSuperSpeed || speed == kSuperSpeedPlus)) {
    log.Error("Invalid device speed for a standalone billboard device (speed = %s).", SpeedName(speed));
    log.AssertBB(TEST_STATUS_FAIL, BB_2_1_1);
  }
  // The qualifier belongs to devices that can work at full and high speed; at other speeds it is
  // not requested.
  if (speed == kFullSpeed || speed == kHighSpeed) CheckQualifier(log, device, speed, standalone);
}

// Steps through the configuration set by each descriptor's bLength and checks the interface
// descriptors among them. The set must hold at least 4 bytes, because wTotalLength is read from
// bytes 2 and 3; the caller ensures this.
void WalkInterfaces(BillboardLog& log, const BillboardServices& device, std::span<const uint8_t> set, uint8_t index,
                    bool standalone) {
  const DescriptorView header = checkkit::ViewOf(set);
  // Bytes behind wTotalLength are not walked: a 40-byte set that states 27 is cut to 27. A stated
  // length above the real size changes nothing.
  const std::span<const uint8_t> held = set.first(std::min<size_t>(set.size(), header.U16(2)));
  bool found = false;
  size_t offset = 0;
  // Two bytes are needed for bLength and the type. The subtraction cannot wrap, because offset
  // only advances by lengths already found to fit in the rest.
  while (held.size() - offset > 1) {
    const uint8_t length = held[offset];
    // A length of 0 would leave offset where it is and the loop would never end.
    if (length == 0) {
      ThrowRunTimeException("Descriptor of bLength 0 at offset %u of the configuration set: the interface walk "
                            "stops there.",
                            static_cast<unsigned>(offset));
    }
    // A descriptor that claims more than is left, such as 9 bytes with 5 remaining, ends the walk
    // quietly. Interfaces found before it still count.
    if (length > held.size() - offset) break;
    const DescriptorView d(held.data() + offset, length, offset);
    // The offset moves on before the type test, so that skipping a descriptor of another type
    // cannot revisit it.
    offset += length;
    if (d.Type() != kInterfaceType) continue;
    found = true;
    if (standalone) {
      // Same rule as StandaloneField, used with formats that show the value once, in decimal.
      const auto field = [&](const char* format, uint8_t value, uint8_t wanted, BB_Assertion_Tags row) {
        log.Line(Judged(value == wanted), format, value, value);
        if (value != wanted) log.AssertBB(TEST_STATUS_FAIL, row);
      };
      field("  bInterfaceNumber = %u", d.U8(2), 0, BB_3_1_5_1);
      field("  bAlternateSetting = %u", d.U8(3), 0, BB_3_1_5_2);
      field("  bNumEndpoints = %u", d.U8(4), 0, BB_3_1_5_3);
      StandaloneField(log, "  bInterfaceClass = %02Xh (%u)", d.U8(5), kBillboardClass, BB_3_1_5_4);
      StandaloneField(log, "  bInterfaceSubClass = %02Xh (%u)", d.U8(6), 0, BB_3_1_5_5);
      StandaloneField(log, "  bInterfaceProtocol = %02Xh (%u)", d.U8(7), 0, BB_3_1_5_6);
    }
    // The string index is checked for each interface descriptor, alternate settings included,
    // whether or not the device is standalone.
    ValidateStringDescriptor(log, device, d.U8(8), "iInterface", BB_3_1_5_7);
  }
  if (!found) ThrowRunTimeException("No Interface Descriptor found for configuration with index %u.", index);
}

}  // namespace

// Hands back two results that steer the later checks. standalone is written only once the device
// descriptor has been read, so the caller must initialise it.
void Billboard_CheckDeviceDescriptor(BillboardLog& log, const BillboardServices& device, bool& standalone,
                                     bool& bosCapable) {
  // Cleared before anything can throw, so a failed read never leaves an earlier true behind.
  bosCapable = false;
  log.Heading("Checking Device Descriptor...");
  std::array<uint8_t, 18> bytes{};
  const RETURN_CODE rc = checkkit::RequireBytes(device.deviceDescriptor(bytes), bytes.size());
  // Without the device descriptor nothing else can be judged, so this exception is not caught here
  // and ends the whole run.
  if (rc < 0) ThrowRunTimeException("GetDescriptor(Device) failed: error code = %08Xh.", static_cast<uint32_t>(rc));
  const DescriptorView d = checkkit::ViewOf(bytes);

  const uint16_t version = d.U16(2);
  bosCapable = version >= kFirstBosRelease;
  log.Line(Judged(bosCapable), "  USB Version number = %X.%02X (%04Xh)", version >> 8, version & 0xFF, version);
  if (!bosCapable) {
    // A release below 2.00 breaks two rules and logs both rows; one from 2.00 up to
    // kFirstBosRelease logs only the second.
    if (version < 0x0200) log.AssertBB(TEST_STATUS_FAIL, BB_2_1);
    log.AssertBB(TEST_STATUS_FAIL, BB_3_1_1_1);
  }
  const uint8_t deviceClass = d.U8(4);
  log.Info("  Device Class = %02Xh (%u)", deviceClass, deviceClass);
  // The class byte alone decides this, and the result selects the stricter rules here, in the
  // qualifier check and in the configuration and interface checks.
  standalone = deviceClass == kBillboardClass;
  log.Info("Device Under Test %s a standalone billboard device.", standalone ? "is" : "is not");
  if (standalone) {
    StandaloneField(log, "  bDeviceSubClass = %02Xh (%u)", d.U8(5), 0, BB_3_1_1_3);
    StandaloneField(log, "  bDeviceProtocol = %02Xh (%u)", d.U8(6), 0, BB_3_1_1_4);
  }
  if (deviceClass == kHubClass) {
    log.Error("A hub cannot not be a Billboard device.");
    log.AssertBB(TEST_STATUS_FAIL, BB_2_1_2);
  }
  const uint8_t configurations = d.U8(17);
  log.Line(Judged(configurations != 0), "  Number of Configurations = %d", configurations);
  if (standalone && configurations != 1) log.AssertBB(TEST_STATUS_FAIL, BB_3_1_1_8);
  ValidateStringDescriptor(log, device, d.U8(14), "iManufacturer", BB_3_1_1_5);
  ValidateStringDescriptor(log, device, d.U8(15), "iProduct", BB_3_1_1_6);
  ValidateStringDescriptor(log, device, d.U8(16), "iSerialNumber", BB_3_1_1_7);

  // A failed qualifier read is caught here and logged as an abort line. Both output values are set
  // by then, so the function returns normally and the caller can go on with the configuration.
  try {
    CheckSpeedAndQualifier(log, device, standalone);
  } catch (const KXRunTimeException& e) {
    log.AbortLine("Billboard_CheckDeviceDescriptor:  %s", e.what());
  }
}

// otherSpeed is 0 for the current speed and 1 for the other one. A larger value is rejected by the
// interface check, whose exception ends up in the handler below.
void Billboard_CheckConfigDescriptors(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                      uint8_t otherSpeedIndex, uint8_t otherSpeed, bool standalone) {
  const bool other = otherSpeed != 0;
  log.Heading(otherSpeed == 1 ? "Checking Other Speed Config Descriptor..." : "Checking Config Descriptor...");
  try {
    std::array<uint8_t, 9> bytes{};
    const RETURN_CODE rc = checkkit::RequireBytes(device.configurationHeader(index, other, bytes), bytes.size());
    if (rc < 0) {
      ThrowRunTimeException("GetDescriptor(%s) failed: error code = %08Xh.",
                            other ? "Other Speed Configuration" : "Configuration", static_cast<uint32_t>(rc));
    }
    const DescriptorView c = checkkit::ViewOf(bytes);
    const uint16_t total = c.U16(2);
    const uint8_t interfaces = c.U8(4);
    if (standalone) {
      log.Line(Judged(total == kStandaloneTotalLength), "wTotalLength = %u.", total);
      // The same rule has one row for the configuration descriptor and another for the other-speed
      // one, so other selects which is logged.
      if (total != kStandaloneTotalLength) log.AssertBB(TEST_STATUS_FAIL, other ? BB_3_1_4_1 : BB_3_1_3_1);
      log.Line(Judged(interfaces == 1), "Number of interfaces = %0u", interfaces);
      if (interfaces != 1) log.AssertBB(TEST_STATUS_FAIL, other ? BB_3_1_4_2 : BB_3_1_3_2);
    } else {
      log.Info("wTotalLength = %u.", total);
      log.Info("Number of interfaces = %0u", interfaces);
    }
    ValidateStringDescriptor(log, device, c.U8(6), "iConfiguration", other ? BB_3_1_4_3 : BB_3_1_3_3);
    // Called inside the try block, so a broken or missing configuration set ends only this check
    // and the BOS check can still follow.
    Billboard_CheckInterfaceDescriptors(log, device, index, otherSpeedIndex, otherSpeed, standalone);
  } catch (const KXRunTimeException& e) {
    log.AbortLine("Billboard_CheckConfigDescriptors aborted:  %s", e.what());
  }
}

// Throws when there is no set to walk; a caller that wants to continue after that must catch it,
// as Billboard_CheckConfigDescriptors does.
void Billboard_CheckInterfaceDescriptors(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                         uint8_t otherSpeedIndex, uint8_t otherSpeed, bool standalone) {
  log.Heading("\nChecking Interface Descriptors...");
  if (otherSpeed > 1) ThrowRunTimeException("Invalid other-speed flag %u: no configuration set to walk.", otherSpeed);
  std::vector<uint8_t> set;
  const bool other = otherSpeed == 1;
  const RETURN_CODE rc = device.fullSet(other ? otherSpeedIndex : index, other, set);
  // Four bytes are the least WalkInterfaces needs to read wTotalLength.
  if (rc < 0 || set.size() < 4) {
    ThrowRunTimeException(other ? "Couldn't get full Other Speed Configuration Descriptor."
                                : "Couldn't get full Configuration Descriptor.");
  }
  WalkInterfaces(log, device, set, index, standalone);
}

// The device check has to come first, because it supplies standalone for the configuration check
// and bosCapable for the BOS check. The BOS descriptor is left out for a device whose release
// predates it.
void RunBillboardDescriptorChecks(BillboardLog& log, const BillboardServices& device, uint8_t index,
                                  uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  bool standalone = false;
  bool bosCapable = false;
  Billboard_CheckDeviceDescriptor(log, device, standalone, bosCapable);
  device.refresh();
  Billboard_CheckConfigDescriptors(log, device, index, otherSpeedIndex, otherSpeed, standalone);
  device.refresh();
  if (bosCapable) {
    Billboard_CheckBOSDescriptor(log, device);
    device.refresh();
  }
}

}  // namespace bb
