// TD 10.07: the BOS set of both halves of the hub, header and every device
// capability a hub must carry. Capabilities are read only within their own
// bLength and the set: a field that is not there reads as 0.
#include <array>
#include <optional>

#include "wire.h"
#include "sshubtests/checks.h"

namespace sshub {
namespace {

using namespace wire;


// Checks the BOS sets of the hub's SuperSpeed and USB 2 halves, one after the other, against the
// same rules. RunBosDescriptorTest reads the hub's release number, makes sure the USB 2 half is
// there, then fetches each set and hands it to CheckHubBosSet. That sorts the capabilities into
// slots by type first and judges them afterwards, so their order in the set does not matter. Wrong
// fields set the fail bit and a missing mandatory capability the abort bit, and the checks go on.
// Only a set that cannot be read, or a missing USB 2 half, ends the test with a throw.
enum Slot : size_t { kUsb20Extension, kSuperSpeed, kContainerId, kSuperSpeedPlus, kPtm, kSlots };

// Maps bDevCapabilityType to its slot. A type with no slot here is not an error: the caller only
// logs it, so a hub may carry further capabilities.
std::optional<Slot> SlotOf(uint8_t capabilityType) {
  switch (capabilityType) {
    case 2: return kUsb20Extension;
    case 3: return kSuperSpeed;
    case 4: return kContainerId;
    case 10: return kSuperSpeedPlus;
    case 11: return kPtm;
    default: return std::nullopt;
  }
}

// A row holds the offset, the width in bytes, the expected value, the two log lines and the
// assertion to name. The header's total length and capability count have no row; CheckHubBosSet
// only logs them.
constexpr std::array<FieldRow, 2> kHeaderRows{{
    {0, 1, 0x05, "BOS Descriptor length = 0x%02x.", "Incorrect BOS descriptor length : 0x%02x\n", 800},
    {1, 1, 0x0F, "BOS Descriptor Type = 0x%02x.", "Incorrect BOS descriptor type : 0x%02x\n", 801},
}};

// bmAttributes has no row because a single bit of it is required, whatever the others hold;
// CheckUsb20Extension tests that bit.
constexpr std::array<FieldRow, 3> kUsb20ExtensionRows{{
    {0, 1, 0x07, "USB 2.0 Extension Capability Descriptor length = 0x%02x.",
     "Incorrect USB 2.0 extension capability descriptor length : 0x%02x\n", 802},
    {1, 1, 0x10, "USB 2.0 Extension Capability Descriptor Type = 0x%02x.",
     "Incorrect USB 2.0 extension capability descriptor type : 0x%02x\n", 803},
    {2, 1, 0x02, "USB 2.0 Extension Device Capability Type = 0x%02x.",
     "Incorrect USB 2.0 extension device capability type : 0x%02x\n", 804},
}};

// In wSpeedsSupported, 0x000E is bits 1 to 3: full, high and Gen 1 speed, with low speed (bit 0)
// clear. The capability's own bmAttributes at offset 3 and its exit latencies are not judged.
constexpr std::array<FieldRow, 5> kSuperSpeedRows{{
    {0, 1, 0x0A, "SuperSpeed Device Capability length = 0x%02x.",
     "Incorrect SuperSpeed device capability descriptor length : 0x%02x\n", 806},
    {1, 1, 0x10, "SuperSpeed Device Capability Descriptor Type = 0x%02x.",
     "Incorrect SuperSpeed device capability descriptor type : 0x%02x\n", 807},
    {2, 1, 0x03, "SuperSpeed Device Capability Type = 0x%02x.", "Incorrect SuperSpeed device capability type : 0x%02x\n",
     808},
    {4, 2, 0x000E, "SuperSpeed Device Speeds Supported Type = 0x%04x.",
     "Incorrect SuperSpeed device speeds supported : 0x%04x\n", 809, 810},
    {6, 1, 0x01, "SuperSpeed Functionality Support = 0x%02x.", "Incorrect Functionality Support value : 0x%02x\n", 811},
}};

// The length 0x14 is 20 bytes: 4 of header and the 16-byte ID. The ID itself is not compared in
// this test.
constexpr std::array<FieldRow, 4> kContainerIdRows{{
    {0, 1, 0x14, "Container ID Capability length = 0x%02x.",
     "Incorrect container ID capability descriptor length : 0x%02x\n", 812},
    {1, 1, 0x10, "Container ID Capability Descriptor Type = 0x%02x.",
     "Incorrect container ID capability descriptor type : 0x%02x\n", 813},
    {2, 1, 0x04, "Container ID Capability Type = 0x%02x.", "Incorrect container ID capability type : 0x%02x\n", 814},
    {3, 1, 0x00, "Container Reserved = 0x%02x.", "Incorrect reserved value : 0x%02x\n", 815},
}};

// The length 0x1C is 28 bytes: 12 before the sublink attributes and four of 4 bytes each. The low
// five bits of bmAttributes hold the attribute count less one, so 0x23 gives 3 + 1 = 4, which
// agrees with that length.
constexpr std::array<FieldRow, 5> kSuperSpeedPlusRows{{
    {0, 1, 0x1C, "SuperSpeedPlus Capability bLength = 0x%02x.",
     "Incorrect SuperSpeedPlus Capability descriptor bLength value : 0x%02x\n", 845},
    {1, 1, 0x10, "SuperSpeedPlus Capability bDescriptorType = 0x%02x.",
     "Incorrect SuperSpeedPlus Capability descriptor bDescriptorType value : 0x%02x\n", 846},
    {2, 1, 0x0A, "SuperSpeedPlus Capability bDevCapabilityType = 0x%02x.",
     "Incorrect SuperSpeedPlus Capability descriptor bDevCapabilityType value : 0x%02x\n", 847},
    {3, 1, 0x00, "SuperSpeedPlus Capability bReserved = 0x%02x.", "Incorrect reserved value : 0x%02x\n", 848},
    // All 32 bits count, though a value above a byte still prints whole.
    {4, 4, 0x00000023, "SuperSpeedPlus Capability bmAttributes = 0x%02x.", "Incorrect bmAttributes value : 0x%02x\n",
     849},
}};

constexpr std::array<FieldRow, 3> kPtmRows{{
    {0, 1, 0x03, "Precision Time Measurement Capability bLength = 0x%02x.",
     "Incorrect Precision Time Measurement Capability descriptor bLength value : 0x%02x\n", 850},
    {1, 1, 0x10, "Precision Time Measurement Capability bDescriptorType = 0x%02x.",
     "Incorrect Precision Time Measurement Capability descriptor bDescriptorType value : 0x%02x\n", 851},
    {2, 1, 0x0B, "Precision Time Measurement Capability bDevCapabilityType = 0x%02X.",
     "Incorrect Precision Time Measurement Capability descriptor bDevCapabilityType value : 0x%02x\n", 852},
}};

void CheckUsb20Extension(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const checkkit::DescriptorView& cap) {
  CheckFieldRows(log, status, cap, kUsb20ExtensionRows);
  // A descriptor too short to hold bmAttributes gives 0 here, so it fails the LPM check as well as
  // the length row.
  const uint32_t attributes = FieldValue(cap, 3, 4);
  log.Info("USB 2.0 Extension Device Capability bmAttributes = 0x%08x.", attributes);
  // Bit 1 is LPM support. 0x00000006 passes, while 0x00000004 fails although other bits are set.
  if ((attributes & 2) == 0) {
    status.Fail();
    log.Error("Incorrect bmAttriutes.  Hub must support LPM L1\n");
    log.AssertUsb3(805);
  }
}

void CheckSuperSpeedPlus(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const checkkit::DescriptorView& cap) {
  CheckFieldRows(log, status, cap, kSuperSpeedPlusRows);
  // The functionality and sublink values are logged for the reader of the report and never judged.
  log.Info("SuperSpeedPlus Capability wFunctionalitySupport = 0x%04x.", FieldValue(cap, 8, 2));
  static constexpr std::array<const char*, 4> kSublinks{
      "SuperSpeedPlus Capability bmSublinkSpeedAttr[0] = 0x%08X.",
      "SuperSpeedPlus Capability bmSublinkSpeedAttr[1] = 0x%08X.",
      "SuperSpeedPlus Capability bmSublinkSpeedAttr[2] = 0x%08X.",
      "SuperSpeedPlus Capability bmSublinkSpeedAttr[3] = 0x%08X.",
  };
  // The offsets are 12, 16, 20 and 24, so the last attribute ends at byte 28, the expected
  // bLength. In a shorter capability the absent ones print as 0.
  for (uint8_t i = 0; i < kSublinks.size(); ++i) {
    log.Info(kSublinks[i], FieldValue(cap, static_cast<uint8_t>(12 + 4 * i), 4));
  }
}

// Sets the abort bit but does not throw, so the capabilities after the missing one are still
// checked and reported in the same run.
void MissingCapability(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const char* line) {
  status.Abort();
  log.Error("%s", line);
}

}  // namespace

void CheckHubBosSet(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> set) {
  CheckFieldRows(log, status, checkkit::ViewOf(set), kHeaderRows);
  std::array<std::optional<checkkit::DescriptorView>, kSlots> slots{};
  // The walk covers the set as bounded by its total length, so bytes past it do not count as
  // capabilities.
  const std::vector<checkkit::DescriptorView> descriptors = WalkDescriptors(WithinTotalLength(set));
  for (const checkkit::DescriptorView& d : descriptors) {
    // The BOS header sits at offset 0 and is part of the walk; it has had its own rows above.
    // Descriptors of other types are passed over without a line.
    if (d.Offset() == 0 || d.Type() != kCapabilityType) continue;
    if (const std::optional<Slot> slot = SlotOf(d.U8(2))) {
      slots[*slot] = d;  // a later one of the same type replaces the earlier
    } else {
      log.Info("Found Capability Descriptor: type = %d, length = %d\n", d.U8(2), d.Length());
    }
  }
  // Gen 2 is decided by the presence of the SuperSpeedPlus capability alone, and that choice makes
  // PTM mandatory or optional further down.
  log.Info("%s", slots[kSuperSpeedPlus] ? "Hub Under Test is Gen 2 capable." : "Hub Under Test is Gen 1-capable only");
  log.Info("%s", slots[kPtm] ? "Hub Under Test supports PTM." : "Hub Under Test does not support PTM.");
  const checkkit::DescriptorView header = checkkit::ViewOf(set);
  log.Info("BOS Descriptor number of device capabilities = 0x%02x.", header.U8(4));
  log.Info("BOS Descriptor Total Length = 0x%04x.", header.U16(2));
  if (slots[kUsb20Extension]) {
    CheckUsb20Extension(log, status, *slots[kUsb20Extension]);
  } else {
    MissingCapability(log, status, "Unable to retrieve USB 2.0 Extension descriptor.");
  }
  if (slots[kSuperSpeed]) {
    CheckFieldRows(log, status, *slots[kSuperSpeed], kSuperSpeedRows);
  } else {
    MissingCapability(log, status, "Unable to retrieve SuperSpeed Device Capability Descriptor.");
  }
  if (slots[kContainerId]) {
    CheckFieldRows(log, status, *slots[kContainerId], kContainerIdRows);
  } else {
    MissingCapability(log, status, "Unable to retrieve Container ID Descriptor.");
  }
  if (slots[kSuperSpeedPlus]) {
    CheckSuperSpeedPlus(log, status, *slots[kSuperSpeedPlus]);
    // A Gen 2 hub must have PTM. Without it every PTM row is named as failed, and the return keeps
    // the empty slot from being read below.
    if (!slots[kPtm]) {
      status.Fail();
      log.Error("Couldn't find Precision Time Measurement Capability descriptor (required for Gen2 hubs).");
      for (uint32_t tag : {850u, 851u, 852u}) log.AssertUsb3(tag);
      return;
    }
  } else {
    log.Info("Hub Under Test is Gen1 only.");
    // For a Gen 1 hub PTM is optional: absent is fine, but one that is present must still be
    // correct.
    if (!slots[kPtm]) return;
  }
  // Both branches above have returned if the PTM slot is empty, so it holds a value here. A new
  // branch must keep that.
  CheckFieldRows(log, status, *slots[kPtm], kPtmRows);
}

FrameEnd RunBosDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const BosReads& reads) {
  std::array<uint8_t, kDeviceBytes> device{};
  // This failure is reported by its abort line and the return value instead of a throw, and
  // neither half's BOS is read.
  if (checkkit::RequestFailed(checkkit::RequireBytes(reads.hubDevice(device), kDeviceBytes))) {
    log.AbortLine("Couldn't get Device Descriptor");
    return FrameEnd::Collected;
  }
  // bcdUSB is binary-coded decimal with the low byte first, so it prints in hex: bytes 0x20, 0x03
  // give "3.20".
  log.Info("USB Version number of device:  %X.%02x", device[3], device[2]);
  if (!reads.findUsb2Half()) {
    log.AssertUsb3(388);
    ThrowRunTime("%s", "Couldn't retrieve High Speed hub.");
  }
  const uint16_t bcdUSB = static_cast<uint16_t>(device[2] | device[3] << 8);
  // The SuperSpeed half comes first. A throw for it leaves the USB 2 half unchecked.
  for (const bool usb2Half : {false, true}) {
    const char* title = usb2Half ? "USB 2.0 BOS Descriptor" : "USB 3.0 BOS Descriptor";
    if (reads.boldLine) {
      reads.boldLine(title);
    } else {
      log.Info("%s", title);
    }
    // With two hosts the USB 2 half is reached through the other controller, so the switch must
    // come before its BOS is read.
    if (usb2Half && reads.twoHosts && reads.selectController) reads.selectController(true);
    std::vector<uint8_t> set;
    // A request that succeeds but delivers nothing counts as a failure too; CheckHubBosSet
    // therefore never sees an empty set from here.
    if (checkkit::RequestFailed(reads.bos(usb2Half, bcdUSB, set)) || set.empty()) {
      status.Abort();
      for (uint32_t tag : {71u, 165u, 790u}) log.AssertUsb3(tag);
      ThrowRunTime("%s", "Could not get the Full BOS Descriptor.");
    }
    CheckHubBosSet(log, status, set);
  }
  return FrameEnd::Status;
}

}  // namespace sshub
