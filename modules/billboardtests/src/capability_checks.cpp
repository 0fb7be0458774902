// The Billboard Capability and Alternate Mode Capability descriptors, field
// by field. Fields are read only within the bytes the descriptor holds
// (its bLength, cut by the end of the set): a mode the descriptor announces
// but does not hold is reported as missing, never read.
#include <algorithm>
#include <array>
#include <cstdio>

#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>

#include "billboardtests/checks.h"

namespace bb {
namespace {

using checkkit::DescriptorView;

// Byte offsets from the start of the Billboard capability descriptor. bmConfigured starts at byte
// 8 with two bits per mode, low bits first.
constexpr uint32_t kConfiguredAt = 8;
constexpr uint32_t kFailureInfoAt = 42;
constexpr uint32_t kReservedAt = 43;
// The three VCONN masks split the 16-bit word without overlap: bits 0 to 2 the power class, bits 3
// to 14 reserved, bit 15 the not-required flag.
constexpr uint16_t kVconnClassMask = 0x0007;
constexpr uint16_t kVconnReservedMask = 0x7FF8;
constexpr uint16_t kVconnNotRequired = 0x8000;
constexpr uint8_t kStateSuccessful = 3;
// bLength is a single byte, which bounds the mode count: behind a fixed part ending at byte 43, 52
// entries of 4 bytes give 44 + 208 = 252, and a 53rd would need 256.
constexpr uint8_t kMaxModes = 52;

// Indexed by the two-bit state that ModeState extracts, so the four names cover each value from 0
// to 3; the last is kStateSuccessful.
const std::array<const char*, 4> kModeStateNames = {"ERROR: UNSPECIFIED", "ERROR: NOT ATTEMPTED", "ERROR: ATTEMPTED",
                                                     "SUCCESSFUL"};

// Wraps the bytes without copying them, so the caller's buffer must outlive the view.
DescriptorView View(std::span<const uint8_t> descriptor) {
  // The smaller of the two sizes wins: 60 bytes with bLength 48 give 48, and 40 bytes with bLength
  // 48 give 40. The empty test comes first because descriptor[0] does not exist in an empty span.
  const size_t readable = descriptor.empty() ? 0 : std::min<size_t>(descriptor.size(), descriptor[0]);
  return {descriptor.data(), readable, 0};
}

// The bit pair of a mode, when bmConfigured holds it within the descriptor.
bool ModeState(const DescriptorView& d, uint32_t mode, uint8_t& state) {
  // Four modes share a byte. Mode 5 lies in byte 8 + 5/4 = 9, shifted right by 2 * (5 % 4) = 2, so
  // its state is bits 2 and 3 of that byte.
  const size_t at = kConfiguredAt + mode / 4;
  // The pair limit keeps a large mode number from reading the fields behind bmConfigured as
  // states. On false, state is left untouched, so callers set it beforehand.
  if (mode >= kConfiguredPairs || !d.Has(at, 1)) return false;
  state = static_cast<uint8_t>((d.U8(at) >> (2 * (mode % 4))) & 3);
  return true;
}

// A field line: at error when the rule fails, then the row.
void FieldRule(BillboardLog& log, bool holds, BB_Assertion_Tags row) {
  // Writes nothing when the rule holds; the visible line for the field is logged separately by the
  // caller.
  if (!holds) log.AssertBB(TEST_STATUS_FAIL, row);
}

}  // namespace

void Billboard_CheckBillboardCapabilityDescriptor(BillboardLog& log, const BillboardServices& device,
                                                  std::span<const uint8_t> descriptor) {
  // An empty descriptor ends the check by exception, before a heading is written or a field
  // judged.
  if (descriptor.data() == nullptr || descriptor.empty()) ThrowRunTimeException("NULL Billboard capability descriptor.");
  log.Heading("Checking Billboard Capability descriptor.");
  const DescriptorView d = View(descriptor);
  const uint8_t length = d.Length();
  const uint8_t modes = d.U8(4);

  // The sum is 32 bits wide, so it cannot wrap into a value that the one-byte bLength might match:
  // 255 modes add 1020 to the fixed part and the comparison simply fails.
  const uint32_t expected = kCapabilityFixedLength + 4u * modes;
  const bool lengthHolds = length == expected;
  log.Line(lengthHolds ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Billboard Descriptor Length = %d", length);
  if (!lengthHolds) {
    log.Error("Descriptor length does not match up with number of alternate modes: bLength=%d, "
              "bNumberOfAlternateModes=%d.",
              length, modes);
    log.Error("For %d alternate mode%s, the length should be %d.", modes, checkkit::PluralSuffix(modes), expected);
  }
  FieldRule(log, lengthHolds, BB_3_1_6_2_2);

  const uint8_t type = d.Type();
  log.Line(type == kDeviceCapabilityType ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Billboard Descriptor Type = %02Xh",
           type);
  const uint8_t capability = d.U8(2);
  log.Line(capability == kBillboardCapability ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Device Capability Descriptor Type = %02Xh", capability);
  FieldRule(log, capability == kBillboardCapability, BB_3_1_6_2_3);

  ValidateStringDescriptor(log, device, d.U8(3), "iAdditionalInfoURL", BB_3_1_6_2_4);

  log.Line(modes <= kMaxModes ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bNumberOfAlternateModes: %d", modes);
  FieldRule(log, modes <= kMaxModes, BB_3_1_6_2_5);

  const uint8_t preferred = d.U8(5);
  // The preferred mode is a zero-based index: with 3 modes, 0 to 2 pass. With no modes at all, no
  // value passes.
  log.Line(preferred < modes ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bPreferredAlternateMode: %d", preferred);
  FieldRule(log, preferred < modes, BB_3_1_6_2_6);

  const uint16_t version = d.U16(kCapabilityVersionAt);
  const bool versionHolds = version == kBillboardVersion;
  // The release is binary-coded decimal, so hexadecimal output reads as the version number: 0x0121
  // is shown as 1.21 (0121h).
  log.Line(versionHolds ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bcdVersion: %X.%02X (%04Xh)", version >> 8,
           version & 0xFF, version);
  // Two older releases get an explanation of their own; another wrong value gets only the error
  // line above and the row below.
  if (version == 0x0000) {
    log.Error("This device supports billboard class specification 1.0. The billboard specification 1.0 has been "
              "replaced by version 1.21.");
  } else if (version == 0x0110) {
    log.Error("This device supports billboard class specification 1.1. The billboard specification 1.1 has been "
              "replaced by version 1.21.");
  }
  FieldRule(log, versionHolds, BB_3_1_6_2_10);

  const uint16_t vconn = d.U16(6);
  const bool notRequired = (vconn & kVconnNotRequired) != 0;
  const uint16_t powerClass = vconn & kVconnClassMask;
  // Power class 7 is wrong only while VCONN power is required: 0x0007 fails and 0x8007 passes.
  const bool classHolds = powerClass != 7 || notRequired;
  log.Line(classHolds ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "VCONN Power: %d%s", powerClass,
           notRequired ? " (ignored since VCONN Power not required)" : "");
  FieldRule(log, classHolds, BB_3_1_6_2_7);
  // The shift shows the reserved bits as a number of their own, so a word of 0x0008 is logged as
  // 1.
  const uint16_t reserved = static_cast<uint16_t>((vconn & kVconnReservedMask) >> 3);
  log.Line(reserved == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "VCONN Power Reserved: %d", reserved);
  FieldRule(log, reserved == 0, BB_3_1_6_2_8);
  log.Info("VCONN Power Not Required: %s", notRequired ? "TRUE" : "FALSE");

  // A mode whose bit pair is not held gets an error line, and the loop goes on to the next one.
  // This also covers a mode count above kConfiguredPairs, since ModeState refuses those numbers.
  for (uint32_t mode = 0; mode < modes; ++mode) {
    uint8_t state = 0;
    if (ModeState(d, mode, state)) {
      log.Info("Alternate Mode state [%d]: %d (%s).", static_cast<int>(mode), state, kModeStateNames[state]);
    } else {
      log.Error("Alternate Mode state [%d]: not present in the descriptor.", static_cast<int>(mode));
    }
  }
  // The pairs behind the last announced mode must be zero. Pairs the descriptor does not hold are
  // skipped silently here, and each nonzero pair logs its own row.
  for (uint32_t mode = modes; mode < kConfiguredPairs; ++mode) {
    uint8_t state = 0;
    if (!ModeState(d, mode, state) || state == 0) continue;
    log.Error("Mode state for an invalid Alternate Mode: Mode = %d (Number of Alt modes: %u), state = %u.",
              static_cast<int>(mode), modes, state);
    log.AssertBB(TEST_STATUS_FAIL, BB_3_1_6_2_9);
  }

  const uint8_t failureInfo = d.U8(kFailureInfoAt);
  log.Info("bAdditionalFailureInfo - Failed Due To Lack of Power: %s", (failureInfo & 1) != 0 ? "TRUE" : "FALSE");
  uint8_t preferredState = 0;
  // The failure flag has no meaning once the preferred mode succeeded. ModeState also guards this
  // lookup, so a preferred index without a held bit pair just omits the note.
  if (ModeState(d, preferred, preferredState) && preferredState == kStateSuccessful) {
    log.Info("  (Not valid, since the preferred alternate mode state is SUCCESSFUL.)");
  }
  // The shift drops bits 0 and 1, so 0x03 passes as 0, while 0x04 is shown as 1 and fails.
  const uint8_t failureReserved = static_cast<uint8_t>(failureInfo >> 2);
  log.Line(failureReserved == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bAdditionalFailureInfo - Reserved: %d",
           failureReserved);
  FieldRule(log, failureReserved == 0, BB_3_1_6_2_11);
  const uint8_t reservedByte = d.U8(kReservedAt);
  log.Line(reservedByte == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Reserved = %02Xh", reservedByte);
  FieldRule(log, reservedByte == 0, BB_3_1_6_2_12);

  for (uint32_t mode = 0; mode < modes; ++mode) {
    // Entries of 4 bytes follow the fixed part directly: two bytes of wSVID, one of bAlternateMode
    // and one string index. Mode 2 thus starts 8 bytes behind the fixed part.
    const size_t at = kCapabilityFixedLength + 4 * mode;
    // The whole entry must be held before a field of it is read. The loop continues rather than
    // stops, so each missing entry is named in the log.
    if (!d.Has(at, 4)) {
      log.Error("sAlternateModes[%u]: not present in the descriptor.", mode);
      continue;
    }
    log.Info("sAlternateModes[%u].wSVID = %04Xh", mode, d.U16(at));
    log.Info("sAlternateModes[%u].bAlternateMode = %d", mode, d.U8(at + 2));
    // The longest name, with mode 254, takes 41 characters and the terminator, so 64 bytes
    // suffice.
    std::array<char, 64> name{};
    std::snprintf(name.data(), name.size(), "sAlternateModes[%u].iAlternateModeString", mode);
    ValidateStringDescriptor(log, device, d.U8(at + 3), name.data(), BB_3_1_6_2_13);
  }
}

// bIndex must stay below modes, the count supplied by the caller; a count of 0 makes every index
// fail.
void Billboard_CheckAlternateModeCapabilityDescriptor(BillboardLog& log, std::span<const uint8_t> descriptor,
                                                      uint8_t modes) {
  if (descriptor.data() == nullptr || descriptor.empty())
    ThrowRunTimeException("NULL Billboard alternate mode capability descriptor.");
  log.Heading("Checking Billboard Alternate Mode Capability descriptor.");
  const DescriptorView d = View(descriptor);
  const uint8_t length = d.Length();
  // This descriptor has a fixed size: four single-byte fields, then the 4-byte dwAlternateModeVdo.
  log.Line(length == 8 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Alternate Mode Capability Descriptor Length = %d",
           length);
  FieldRule(log, length == 8, BB_3_1_6_3_2);
  const uint8_t type = d.Type();
  log.Line(type == kDeviceCapabilityType ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Alternate Mode Descriptor Type = %02Xh", type);
  const uint8_t capability = d.U8(2);
  log.Line(capability == kAlternateModeCapability ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Device Capability Descriptor Type = %02Xh", capability);
  FieldRule(log, capability == kAlternateModeCapability, BB_3_1_6_3_3);
  const uint8_t index = d.U8(3);
  log.Line(index < modes ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Alternate Mode Descriptor bIndex = %d\n", index);
  FieldRule(log, index < modes, BB_3_1_6_3_4);
  // The value is joined from two little-endian halves: 0x0001 at byte 4 and 0xFF02 at byte 6 give
  // 0xFF020001. The cast before the shift keeps the high half in unsigned arithmetic. A descriptor
  // too short for all four bytes shows 0.
  const uint32_t vdo = d.Has(4, 4) ? static_cast<uint32_t>(d.U16(4)) | static_cast<uint32_t>(d.U16(6)) << 16 : 0;
  log.Info("dwAlternateModeVdo = 0x%08X", vdo);
}

}  // namespace bb
