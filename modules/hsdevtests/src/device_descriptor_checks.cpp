// TD 9.1: the fields of a USB 2 device descriptor.
#include <array>

#include "hsdevtests/checks.h"

using checkkit::CheckLog;
using checkkit::DescriptorView;
using checkkit::TestStatusWord;

namespace hsdev {
namespace {

// Walks the bytes of a USB 2 device descriptor in offset order, logging and judging its fields.
// The walk stops at the first field that is not wholly inside the bytes given, so a short read is
// judged on what it holds. Speed, class names, vendor names and string checks come from services
// that may each be left out. A broken rule logs its row and fails the status word while the walk
// goes on; only a speed that is needed and cannot be read cuts it short.
constexpr uint8_t kDeviceDescriptorBLength = 0x12;
constexpr uint8_t kDeviceType = 1;
constexpr uint8_t kMiscellaneousClass = 0xEF;
constexpr uint32_t kHighSpeed = 2;  // _USB_DEVICE_SPEED

// One allowed pair with the names to log for it. A subclass has one row for each of its protocols,
// so its name is repeated.
struct PairRow {
  uint8_t subClass;
  const char* subClassName;
  uint8_t protocol;
  const char* protocolName;
};

// The subclass and protocol pairs the miscellaneous class defines.
constexpr std::array<PairRow, 5> kMiscellaneousPairs{{
    {1, "(Device Sync)", 1, "(Active Sync)"},
    {1, "(Device Sync)", 2, "(Palm Sync)"},
    {2, "(Common class)", 1, "(Interface Association Descriptor)"},
    {2, "(Common class)", 2, "(Wire Adapter Multifunction Peripheral)"},
    {3, "(Security)", 1, "(CBAF (Cable-based Association Framework))"},
}};

// Logs no text of its own: a caller that wants an error line writes it first.
void Fail(CheckLog& log, TestStatusWord& status, uint32_t tag) {
  log.AssertUsb2(tag);
  status.Fail();
}

// A rule on one byte: the info line when it holds, else the error line and the row.
void ByteRule(CheckLog& log, TestStatusWord& status, bool holds, uint8_t value, const char* passed,
              const char* failed, uint32_t tag) {
  // Both texts are printf formats with a single place, filled by the byte that was judged.
  if (holds) {
    log.Info(passed, value);
    return;
  }
  log.Error(failed, value);
  Fail(log, status, tag);
}

// The caller must have made sure that bytes 5 and 6 are present, since both are read here without
// a test.
void CheckMiscellaneousPair(CheckLog& log, TestStatusWord& status, const DescriptorView& d) {
  const MiscellaneousPair pair = NameMiscellaneousPair(d.U8(5), d.U8(6));
  log.Info("Device sub class : %u %s\n", d.U8(5), pair.subClassName);
  log.Info("Device protocol : %u %s\n", d.U8(6), pair.protocolName);
  if (!pair.valid) Fail(log, status, 15);
}

// Classes 0xFF and 0x00 need no lookup and are only logged. Any other code must have a name in the
// class list, and 0xEF has its subclass and protocol judged as well.
void CheckDeviceClass(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                      const DescriptorView& d) {
  const uint8_t cls = d.U8(4);
  if (cls == 0xFF) {
    log.Info("Device class is vendor specific\n");
    return;
  }
  if (cls == 0x00) {
    log.Info("Each interface specifies its own device class type\n");
    return;
  }
  log.Info("Device supports different class spec. on different interfaces : 0x%X\n", cls);
  if (!services.className) return;  // no class-code list: nothing to judge by
  const char* name = services.className(cls);
  if (name == nullptr) {
    Fail(log, status, 15);
    return;
  }
  log.Info("Device class code indicates [%s] Device.", name);
  // The pair is judged only when both of its bytes are among those checked.
  if (cls == kMiscellaneousClass && d.Has(5, 2)) CheckMiscellaneousPair(log, status, d);
}

// The minor byte of a USB 1.x release: 0x00, 0x01 or 0x10.
bool ValidUsb1Minor(uint8_t minor) { return (minor & 0xEE) == 0 && minor != 0x11; }

// bcdUSB; false when the walk must end (the speed could not be read).
bool CheckRelease(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services,
                  const DescriptorView& d) {
  // The field is stored low byte first, so the bytes 10 01 mean release 1.10: major 0x01 from
  // offset 3 and minor 0x10 from offset 2.
  const uint8_t major = d.U8(3);
  const uint8_t minor = d.U8(2);
  if (major != 0x01 && major != 0x02) {
    log.Error("Invalid major version : 0x%X\n", major);
    Fail(log, status, 18);
    // The field has failed, but the fields after it can still be judged, so the walk goes on.
    return true;
  }
  log.Info("Major version : 0x%X\n", major);
  if (major == 0x02) {
    log.Info("Minor version : 0x%X\n", minor);
    return true;
  }
  // Only a release 1 device needs its speed looked up. A speed service that was not supplied
  // counts the same as a speed that could not be read.
  const std::optional<uint32_t> speed = services.speed ? services.speed() : std::nullopt;
  if (!speed) {
    log.AbortLine("Unable to get device speed.");
    return false;
  }
  // A high-speed device must report release 2.
  if (*speed == kHighSpeed) Fail(log, status, 25);
  // The mask 0xEE lets only bits 0 and 4 through, which leaves 0x00, 0x01, 0x10 and 0x11, and the
  // last is refused separately. So 0x10 passes, while 0x12 fails on bit 1.
  ByteRule(log, status, ValidUsb1Minor(minor), minor, "Minor version : 0x%X\n", "Invalid minor version : 0x%X\n", 19);
  return true;
}

// The allowed sizes of one kind of device. The tests are lambdas without captures, so they convert
// to plain function pointers and the table can be constexpr.
struct PacketSizeRule {
  tagTS_DEVICE_TYPE type;
  bool (*holds)(uint8_t);
  const char* failed;
  uint32_t tag;
};

constexpr std::array<PacketSizeRule, 3> kPacketSizeRules{{
    {TS_HS_DEVICE, [](uint8_t size) { return size == 64; },
     "High speed device must have 64 bytes MaxPacketSize0 : 0x%X\n", 21},
    {TS_LS_DEVICE, [](uint8_t size) { return size == 8; }, "Low speed device must have 8 bytes MaxPacketSize0 : 0x%X\n",
     22},
    {TS_FS_DEVICE, [](uint8_t size) { return size == 8 || size == 16 || size == 32 || size == 64; },
     "Full speed device must have 8/16/32/64 bytes MaxPacketSize0 : 0x%X\n", 23},
}};

// The row for the device type decides. A size of 16 passes at full speed, but fails at low speed
// with row 22 and at high speed with row 21.
void CheckMaxPacketSize0(CheckLog& log, TestStatusWord& status, tagTS_DEVICE_TYPE type, uint8_t size) {
  for (const PacketSizeRule& rule : kPacketSizeRules) {
    if (rule.type != type) continue;
    ByteRule(log, status, rule.holds(size), size, "Device MaxPacketSize0 : 0x%X\n", rule.failed, rule.tag);
    return;
  }
  // Another kind of device is not judged here.
  log.Info("Device MaxPacketSize0 : 0x%X\n", size);
}

// An ID of 0 is logged without a lookup. An ID with no known name, or no lookup service at all,
// gives a warning and does not fail the test.
void CheckVendor(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services, uint16_t vid) {
  if (vid == 0) {
    log.Info("Device VendorID : 0x%X\n", vid);
    return;
  }
  const std::optional<std::string> name = services.vendorName ? services.vendorName(vid) : std::nullopt;
  if (name) {
    log.Info("Vendor information for VendorID : 0x%X, %s\n", vid, name->c_str());
    return;
  }
  status.Warn();
  log.Warning("Failed to get vendor information for VendorID : 0x%X\n", vid);
}

// The index is passed on even when it is 0, which in USB means that there is no such string, so
// the service has to deal with that case.
void CheckString(CheckLog& log, TestStatusWord& status, const DeviceDescriptorServices& services, uint8_t index,
                 const char* name) {
  if (services.checkString && checkkit::RequestFailed(services.checkString(index, name))) Fail(log, status, 3);
}

}  // namespace

// A known subclass keeps its name even if the protocol matches no row, so the log can still show
// it. Subclass 2 with protocol 1 is a valid pair; subclass 2 with protocol 3 returns "(Common
// class)" with the default protocol name and flag.
MiscellaneousPair NameMiscellaneousPair(uint8_t subClass, uint8_t protocol) {
  MiscellaneousPair pair;
  for (const PairRow& row : kMiscellaneousPairs) {
    if (row.subClass != subClass) continue;
    pair.subClassName = row.subClassName;
    if (row.protocol == protocol) return {true, row.subClassName, row.protocolName};
  }
  return pair;
}

// Tells whether a read returned enough bytes. A result with the warning bit is accepted whatever
// its length; otherwise the low 24 bits are the byte count, so with 18 needed a result of 18
// passes and 8 does not.
bool DeviceDescriptorRead(RETURN_CODE rc, uint32_t needed) {
  if (checkkit::RequestFailed(rc)) return false;
  if ((rc & KX_RC_WARNING_BIT) != 0) return true;
  return static_cast<uint32_t>(rc & 0x00FFFFFF) >= needed;
}

// The verdict is in the status word, not in the return value: Complete is also returned after
// failed rules and for bytes that end early, even for none at all.
FieldWalk CheckDeviceDescriptorFields(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> bytes,
                                      const DeviceDescriptorServices& services) {
  const DescriptorView d = checkkit::ViewOf(bytes);
  // Each field is checked only when it lies wholly inside the bytes given.
  if (!d.Has(0, 1)) return FieldWalk::Complete;
  ByteRule(log, status, d.U8(0) == kDeviceDescriptorBLength, d.U8(0), "Device descriptor length : 0x%X\n",
           "Incorrect device descriptor length : 0x%X\n", 16);
  if (!d.Has(1, 1)) return FieldWalk::Complete;
  ByteRule(log, status, d.U8(1) == kDeviceType, d.U8(1), "Device descriptor type : 0x%X\n",
           "Invalid device descriptor type : 0x%X\n", 17);
  if (!d.Has(2, 2)) return FieldWalk::Complete;
  if (!CheckRelease(log, status, services, d)) return FieldWalk::SpeedUnknown;
  if (!d.Has(4, 1)) return FieldWalk::Complete;
  CheckDeviceClass(log, status, services, d);
  if (!d.Has(5, 1)) return FieldWalk::Complete;
  // A subclass has meaning only under a class, so class 0 requires subclass 0: class 0 with
  // subclass 1 fails, and any other class passes here.
  ByteRule(log, status, d.U8(4) != 0 || d.U8(5) == 0, d.U8(5), "Device sub class : 0x%X\n",
           "Invalid device subclass. Device class is 0, subclass : 0x%X\n", 20);
  if (!d.Has(6, 1)) return FieldWalk::Complete;
  log.Info("Device protocol : 0x%X\n", d.U8(6));
  if (!d.Has(7, 1)) return FieldWalk::Complete;
  CheckMaxPacketSize0(log, status, services.deviceType, d.U8(7));
  if (!d.Has(8, 2)) return FieldWalk::Complete;
  CheckVendor(log, status, services, d.U16(8));
  if (!d.Has(10, 2)) return FieldWalk::Complete;
  log.Info("Device ProductID : 0x%X\n", d.U16(10));
  if (!d.Has(12, 2)) return FieldWalk::Complete;
  log.Info("Device BCD : 0x%X\n", d.U16(12));
  static const char* const kStrings[] = {"iManufacturer", "iProduct", "iSerialNumber"};
  for (size_t i = 0; i < std::size(kStrings); ++i) {
    // Offsets 14, 15 and 16 hold the three string indexes in the order of the names in kStrings.
    if (!d.Has(14 + i, 1)) return FieldWalk::Complete;
    CheckString(log, status, services, d.U8(14 + i), kStrings[i]);
  }
  // This is the last of the 18 bytes, so the number of configurations is judged only when the
  // whole descriptor was given.
  if (!d.Has(17, 1)) return FieldWalk::Complete;
  if (d.U8(17) == 0) {
    log.Error("Device does not have any configurations : 0x00\n");
    Fail(log, status, 24);
  } else {
    log.Info("Number of configurations device supports : 0x%X\n", d.U8(17));
  }
  return FieldWalk::Complete;
}

}  // namespace hsdev
