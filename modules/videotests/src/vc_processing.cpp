// The processing unit check: its IDs, the exclusive white balance bits, the
// controls it declares, and its length and reserved bits by the header's
// bcdUVC weighed against the configuration's version entry. Only bmControls
// bytes 0 to 2 (D0 to D23) are read, and only within the descriptor: a
// bControlSize that lays them out past the bLength fails the length check
// once and no later field is read; bmVideoStandards past it is not read.
#include <algorithm>

#include "videotests/vc_entities.h"
#include "videotests/walks.h"

namespace uvc {

namespace processing_checks {

// bControlSize sets where the later fields lie: bmControls starts right after it and takes that
// many bytes, so anything behind bmControls has to be placed by calculation.
constexpr size_t kControlSizeAt = 7;
constexpr size_t kControlsAt = 8;
constexpr uint8_t kReadControlBytes = 3;
constexpr uint16_t kBcd10 = 0x0100;
constexpr uint16_t kBcd11 = 0x0110;
constexpr uint16_t kBcd15 = 0x0150;
constexpr uint8_t kUvc15Length = 13;
constexpr uint8_t kUvc15ControlSize = 3;
constexpr uint8_t kWhiteBalanceBoth = 0xC0;  // D6 temperature, D7 component
constexpr uint8_t kUvc15ReservedByte2 = 0xF8;
constexpr uint8_t kUvc11ReservedByte2 = 0xFC;
constexpr uint8_t kReservedStandards = 0xC0;
constexpr uint32_t kTagNotUvc11 = 565;
constexpr uint32_t kTagNotUvc15 = 568;

// Indexed by bit number across the control bytes, so it needs kReadControlBytes * 8 entries.
// Raising that constant without adding names here would let ListControls index past the end.
constexpr const char* kProcessingControls[24] = {"BRIGHTNESS",
                                                 "CONTRAST",
                                                 "HUE",
                                                 "SATURATION",
                                                 "SHARPNESS",
                                                 "GAMMA",
                                                 "WHITE BALANCE TEMPERATURE",
                                                 "WHITE BALANCE COMPONENT",
                                                 "BACKLIGHT COMPENSATION",
                                                 "GAIN",
                                                 "POWER LINE FREQUENCY",
                                                 "HUE, AUTO",
                                                 "WHITE BALANCE TEMPERATURE, AUTO",
                                                 "WHITE BALANCE COMPONENT, AUTO",
                                                 "DIGITAL MULTIPLIER",
                                                 "DIGITAL MULTIPLIER LIMIT",
                                                 "ANALOG VIDEO STANDARD",
                                                 "ANALOG VIDEO LOCK STATUS",
                                                 "CONTRAST, AUTO",
                                                 "RESERVED",
                                                 "RESERVED",
                                                 "RESERVED",
                                                 "RESERVED",
                                                 "RESERVED"};
constexpr unsigned kContrastAuto = 18;      // D18: reserved before UVC 1.5
constexpr unsigned kFirstReservedBit = 19;  // D19 and above: reserved

void Fail(VideoLog& log, uint32_t tag) { log.AssertUsb2(tag); }

struct Unit {
  Position at;
  uint8_t length;
  uint8_t controlSize;
  // Bytes beyond the unit's own bControlSize stay 0, because ProcessingBody zeroes the array and
  // fills only what the unit declares.
  uint8_t controls[kReadControlBytes];
};

// The header is passed along because the source is looked up among the entities that belong to it.
// Failures go to the log only, and the caller carries on with the other checks either way.
void CheckIds(VideoLog& log, const BlockView& block, Position header, Position d) {
  const uint8_t id = block.Field(d, 3);
  if (id != 0) {
    log.Info("Processing Unit Descriptor bTerminalID : %d\n", id);
  } else {
    log.Error("Processing Unit has an invalid Unit ID\n");
    Fail(log, kTagEntityIdZero);
  }
  const uint8_t source = block.Field(d, 4);
  if (source != 0) {
    log.Info("Processing Unit Descriptor bSourceID : %d\n", source);
  } else {
    log.Error("Processing Unit has an invalid bSource ID\n");
    Fail(log, kTagProcessingSourceZero);
  }
  // Runs whatever the zero check found.
  if (EntityIdExists(block, source, header)) {
    log.Info("OUTPUT TERMINAL Descriptor bSourceID : %d is valid\n", source);
  } else {
    log.Error("Could not find Source with ID %u.", source);
    Fail(log, kTagProcessingSourceUnknown);
  }
}

// Lists what the unit declares and raises no assertion: a reserved bit gets an error line here,
// while its tag comes from CheckReservedBits.
void ListControls(VideoLog& log, const Unit& u, bool uvc15) {
  for (unsigned k = 0; k < kReadControlBytes && k < u.controlSize; ++k)
    for (unsigned b = 0; b < 8; ++b) {
      if ((u.controls[k] & (1u << b)) == 0) continue;
      // Bit 2 of byte 1 is 1 * 8 + 2 = 10, which names POWER LINE FREQUENCY.
      const unsigned bit = k * 8 + b;
      // D18 is judged by the configuration's version entry here, but by the header's bcdUVC in
      // CheckReservedBits. With a 0150h header and an older version entry, D18 is listed as
      // RESERVED and yet passes the mask there.
      const bool reserved = bit >= kFirstReservedBit || (bit == kContrastAuto && !uvc15);
      log.Line(reserved ? TEST_STATUS_ERROR : TEST_STATUS_INFO, " * %s control supported.",
               reserved ? "RESERVED" : kProcessingControls[bit]);
    }
}

// The length rules of the UVC 1.1 and 1.5 headers.
void CheckCurrentLength(VideoLog& log, const Unit& u, uint16_t bcd, bool uvc15) {
  const unsigned n = u.controlSize;
  // Under a 1.5 version entry both sizes are fixed, even if the header says 0110h. They are tested
  // separately, so a unit with both wrong asserts the length tag twice.
  if (uvc15) {
    if (u.length != kUvc15Length) {
      log.Error("Processing Unit Descriptor bLength %u is invalid.  It must be 13 in UVC 1.5.", u.length);
      Fail(log, kTagProcessingLength);
    }
    if (n != kUvc15ControlSize) {
      log.Error("Processing Unit Descriptor bmControlSize %u is invalid.  It must be 3 in UVC 1.5.", n);
      Fail(log, kTagProcessingLength);
    }
    return;
  }
  // Two control bytes need bLength 12 and three need 13. A unit with four and bLength 14 agrees
  // with itself but still fails, as more than three are not allowed; it then gets no "Should be"
  // line.
  if (u.length != n + 10 || n > 3) {
    log.Error("Processing Unit Descriptor bLength %u is invalid.", u.length);
    if (u.length != n + 10) log.Error("  Should be %u (10 + bmControlSize).", n + 10);
    Fail(log, kTagProcessingLength);
    return;
  }
  // Reached by a consistent unit under an older version entry. If its header says 0150h, the 1.5
  // sizes apply as well: bLength 12 with two control bytes passed the test above but fails here,
  // with two lines and one assertion.
  if (bcd != kBcd15) return;
  if (u.length != kUvc15Length) log.Error("  Processing Unit Descriptor Length should be %u.", kUvc15Length);
  if (n != kUvc15ControlSize) log.Error("  Processing Unit Descriptor Control Length should be %u.", kUvc15ControlSize);
  if (u.length != kUvc15Length || n != kUvc15ControlSize) Fail(log, kTagProcessingLength);
}

void CheckReservedBits(VideoLog& log, const BlockView& block, const Unit& u, uint16_t bcd) {
  // The masks differ in D18 alone: 0xF8 covers D19 to D23, and 0xFC adds D18, which became
  // CONTRAST, AUTO in 1.5.
  const uint8_t mask = bcd == kBcd15 ? kUvc15ReservedByte2 : kUvc11ReservedByte2;
  if (u.controlSize > 2 && (u.controls[2] & mask) != 0) {
    log.Error("Processing Unit bmControls has reserved bits not set to zero: 0x%02X\n", u.controls[2]);
    Fail(log, kTagProcessingReservedControls);
  }
  // The extra 1 steps over the iProcessing byte between bmControls and bmVideoStandards. With
  // three control bytes the field is at 8 + 3 + 1 = 12, the last byte of a 13-byte unit.
  const size_t standardsAt = kControlsAt + u.controlSize + 1;
  if (!block.HasField(u.at, standardsAt)) return;  // past the unit: the length check has said so
  const uint8_t standards = block.Field(u.at, standardsAt);
  if ((standards & kReservedStandards) != 0) {
    log.Error("Processing Unit bmVideoStandards has reserved bits not set to zero: 0x%02X\n", standards);
    Fail(log, kTagProcessingReservedStandards);
  }
}

// Step 7: by the header's bcdUVC.
void CheckByHeaderVersion(VideoLog& log, const BlockView& block, const Unit& u, uint16_t bcd, bool uvc15) {
  // A 1.0 unit has no bmVideoStandards byte, so its length is one less than in 1.1: two control
  // bytes need 11. Returning here also leaves out the reserved bit checks.
  if (bcd == kBcd10) {
    if (u.length == u.controlSize + 9 && u.controlSize <= 2) {
      log.Info("Processing Unit bLength : %d\n", u.length);
    } else {
      log.Error("Processing Unit Descriptor bLength is invalid.");
      Fail(log, kTagProcessingLength);
    }
    return;
  }
  // No length rule is chosen for an unknown version, so such a unit gets two warnings and neither
  // its length nor its reserved bits are judged.
  if (bcd != kBcd11 && bcd != kBcd15) {
    log.Warning(
        "Video Control Interface Header bcdUVC = 0x%04X.  This is not the number of a current UVC "
        "specification.",
        bcd);
    log.AssertAt(TEST_STATUS_WARNING, kTagNotUvc11);
    log.AssertAt(TEST_STATUS_WARNING, kTagNotUvc15);
    return;
  }
  // Goes first because CheckReservedBits returns without a line when bmVideoStandards lies past
  // the unit, and counts on the length having been reported by then.
  CheckCurrentLength(log, u, bcd, uvc15);
  CheckReservedBits(log, block, u, bcd);
}

// The result says whether the descriptor was a processing unit, not whether it passed: a unit with
// errors still returns true.
bool ProcessingBody(VideoLog& log, const BlockView& block, Position header, Position d, bool uvc15) {
  if (block.At(d, 2) != kProcessingUnitSubtype) return false;
  CheckIds(log, block, header, d);
  // The empty braces zero the control bytes, which is what allows a unit with fewer than three to
  // be filled only in part.
  Unit u{d, block.At(d, 0), block.Field(d, kControlSizeAt), {}};
  // A bControlSize of 5 still reads three bytes. The full value stays in the unit, so the length
  // checks see the 5.
  const uint8_t read = std::min(u.controlSize, kReadControlBytes);
  // Testing the last byte to be read covers those before it: for two control bytes that is offset
  // 9. A size of 0 has no such byte and needs only the size field itself.
  if (!block.HasField(d, kControlSizeAt) || (read != 0 && !block.HasField(d, kControlsAt + read - 1))) {
    // bmControls past the unit: its length is wrong, and nothing more is read.
    log.Error("Processing Unit Descriptor bLength is invalid.");
    Fail(log, kTagProcessingLength);
    return true;
  }
  for (uint8_t k = 0; k < read; ++k) u.controls[k] = block.Field(d, kControlsAt + k);
  // Either bit alone is accepted, so 0x40 and 0x80 pass while 0xC0 fails; comparing with the whole
  // mask, not with zero, makes that difference.
  if (u.controlSize >= 1 && (u.controls[0] & kWhiteBalanceBoth) == kWhiteBalanceBoth) {
    log.Error("Processing Unit bmControls has both D6 and D7 set.");
    Fail(log, kTagProcessingWhiteBalance);
  }
  ListControls(log, u, uvc15);
  log.Info("Processing Unit Descriptor bLength : %u", u.length);
  log.Info("Processing Unit Descriptor bmControlSize : %u", u.controlSize);
  CheckByHeaderVersion(log, block, u, block.Word(header, 3), uvc15);
  return true;
}

}  // namespace processing_checks

void CheckProcessingUnits(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version) {
  // Every version entry other than kUvc15 gets the older rules.
  const bool uvc15 = version == kUvc15;
  EntityWalk walk;
  walk.body = [&](Position header, Position d) {
    return processing_checks::ProcessingBody(log, block, header, d, uvc15);
  };
  // A configuration may do without a processing unit, so this is information and not a failure.
  walk.noneFound = [&] { log.Info("There is no Processing Unit Descriptor."); };
  // There is no status to update in this check, hence the null pointer; its findings go out
  // through the log alone.
  WalkEntityBlocks(log, nullptr, block, totalLength, walk);
}

}  // namespace uvc
