// The camera terminal check: its ID, its size by the function's version, the
// reserved bits of bmControls, the controls it declares and its associated
// output terminal. Only bmControls bytes 0 to 2 (D0 to D23) are read, at
// the places bControlSize gives them whatever the bLength says; a byte past
// the end of the configuration reads as 0.

#include "videotests/vc_entities.h"

namespace uvc {

namespace camera_checks {

constexpr uint16_t kCameraType = 0x0201;
// These offsets are fixed, so with 15 bytes ahead of bmControls a three-byte bmControls gives a
// length of 18, the figure kUvc11Length holds.
constexpr size_t kControlSizeAt = 14;
constexpr size_t kControlsAt = 15;
constexpr uint8_t kReadControlBytes = 3;
constexpr uint8_t kUvc11Length = 18;
constexpr uint8_t kUvc15ControlSize = 3;
constexpr uint8_t kD15 = 0x80;                 // in byte 1
constexpr uint8_t kUvc15ReservedByte2 = 0xC1;  // D16, D22, D23
constexpr uint8_t kUvc11ReservedByte2 = 0xF9;  // D16, D19 to D23

// The reserved flag selects the severity in ListControls: a set bit with a reserved name is logged
// as an error, another as information.
struct ControlName {
  const char* name;
  bool reserved;
};

// D0 to D23; D19 to D21 by the UVC 1.5 rules in the second table.
constexpr ControlName kCameraControls[24] = {{"SCANNING MODE", false},
                                             {"AUTO-EXPOSURE MODE", false},
                                             {"AUTO-EXPOSURE PRIORITY", false},
                                             {"EXPOSURE TIME (ABSOLUTE)", false},
                                             {"EXPOSURE TIME (RELATIVE)", false},
                                             {"FOCUS (ABSOLUTE)", false},
                                             {"FOCUS (RELATIVE)", false},
                                             {"IRIS (ABSOLUTE)", false},
                                             {"IRIS (RELATIVE)", false},
                                             {"ZOOM (ABSOLUTE)", false},
                                             {"ZOOM (RELATIVE)", false},
                                             {"PAN/TILT (ABSOLUTE)", false},
                                             {"PAN/TILT (RELATIVE)", false},
                                             {"ROLL (ABSOLUTE)", false},
                                             {"ROLL (RELATIVE)", false},
                                             {"RESERVED", true},
                                             {"RESERVED", true},
                                             {"FOCUS, AUTO", false},
                                             {"PRIVACY", false},
                                             {"RESERVED", true},
                                             {"RESERVED", true},
                                             {"RESERVED", true},
                                             {"RESERVED", true},
                                             {"RESERVED", true}};
constexpr ControlName kUvc15Controls[3] = {{"FOCUS, SIMPLE", false}, {"WINDOW", false}, {"REGION OF INTEREST", false}};
constexpr unsigned kFirstUvc15Control = 19;

// The caller must keep bit below 24, as there is no range check here; ListControls stays within
// it, its highest being 2 * 8 + 7 = 23. Bit 20 reads the second table at 20 - 19 = 1, "WINDOW",
// when uvc15 is true, and is "RESERVED" in the first table otherwise.
ControlName CameraControl(unsigned bit, bool uvc15) {
  if (uvc15 && bit >= kFirstUvc15Control && bit < kFirstUvc15Control + 3)
    return kUvc15Controls[bit - kFirstUvc15Control];
  return kCameraControls[bit];
}

// Records a tag in the log and nothing else. No status word passes through these checks, so a
// failure shows in what the log has collected.
void Fail(VideoLog& log, uint32_t tag) { log.AssertUsb2(tag); }

// Each version has one field judged here: bControlSize for 1.5, bLength for the rest. The other
// field is left to CheckConsistency, which ties the two together.
void CheckSizeByVersion(VideoLog& log, uint8_t length, uint8_t controlSize, bool uvc15) {
  if (uvc15) {
    if (controlSize == kUvc15ControlSize) return;
    log.Error("Camera Terminal bControlSize=%u (%u expected).", controlSize, kUvc15ControlSize);
    Fail(log, kTagCameraControlSizeNot3);
  } else if (length != kUvc11Length) {
    log.Error("Camera Terminal bLength=%u (%u expected).", length, kUvc11Length);
    Fail(log, kTagCameraLengthNot18);
  }
}

// bLength against 15 + bControlSize.
void CheckConsistency(VideoLog& log, uint8_t length, uint8_t controlSize) {
  // The sum is made in size_t and cannot wrap at 256, so a bControlSize of 250 gives 265 and
  // matches no bLength. A pair of 17 and 2 passes here, though CheckSizeByVersion rejects it for
  // either kind of version.
  if (length == kControlsAt + controlSize) {
    log.Info("Camera Terminal bLength : %u.", length);
    log.Info("Camera Terminal bControlSize : %u.", controlSize);
  } else {
    log.Error("Camera Terminal bLength or bControlSize is invalid: bLength=%u, bControlSize=%u.", length, controlSize);
    Fail(log, kTagCameraLength);
  }
}

// A bit is judged when bControlSize says its byte belongs to bmControls, because the array holds
// three bytes whatever was declared.
void CheckReservedBits(VideoLog& log, const uint8_t* controls, uint8_t controlSize, bool uvc15) {
  // D15 is bit 7 of the second byte and is reserved under both sets of rules, so the version plays
  // no part.
  if (controlSize >= 2 && (controls[1] & kD15) != 0) {
    log.Error("Camera Terminal bmControls reserved bit D15 is set.");
    Fail(log, kTagCameraReservedBits);
  }
  // With a smaller bControlSize the third byte lies outside bmControls, and its bits would be some
  // other field's.
  if (controlSize < 3) return;
  // The mask follows the version because D19 to D21 are controls in 1.5. A byte of 0x08 (D19)
  // gives 0 with 0xC1 and passes, but gives 0x08 with 0xF9 and fails.
  if (uvc15 && (controls[2] & kUvc15ReservedByte2) != 0) {
    log.Error("Camera Terminal bmControls reserved bit D16 or D22 or above is set.");
    Fail(log, kTagCameraReservedBits);
  } else if (!uvc15 && (controls[2] & kUvc11ReservedByte2) != 0) {
    log.Error("Camera Terminal bmControls reserved bit D16 or D19 or above is set.");
    Fail(log, kTagCameraReservedBits);
  }
}

void ListControls(VideoLog& log, const uint8_t* controls, uint8_t controlSize, bool uvc15) {
  // Both bounds are needed: the first keeps k inside the array when bControlSize is above 3, the
  // second leaves out bytes that were not declared. A size of 0 lists nothing.
  for (unsigned k = 0; k < kReadControlBytes && k < controlSize; ++k)
    for (unsigned b = 0; b < 8; ++b) {
      if ((controls[k] & (1u << b)) == 0) continue;
      // Byte and bit combine into the D number: k = 2 and b = 1 give 17, "FOCUS, AUTO".
      const ControlName c = CameraControl(k * 8 + b, uvc15);
      log.Line(c.reserved ? TEST_STATUS_ERROR : TEST_STATUS_INFO, " * %s control supported.", c.name);
    }
}

// The result says whether d is a camera terminal, not whether it passed. WalkEntityBlocks uses it
// to decide if the function had one, so a terminal with errors must still give true or it would
// also be reported as absent.
bool CameraBody(VideoLog& log, const BlockView& block, Position header, Position d, bool uvc15) {
  // The low byte comes first: 01 at offset 4 and 02 at offset 5 make 0x0201.
  const uint16_t type = static_cast<uint16_t>(block.At(d, 4) | block.At(d, 5) << 8);
  if (block.At(d, 2) != kInputTerminalSubtype || type != kCameraType) return false;
  log.Info("CAMERA TERMINAL Descriptor wTerminalType : 0x%04X\n", type);
  const uint8_t id = block.At(d, 3);
  if (id != 0) {
    log.Info("Camera Terminal bTerminalID : %d\n", id);
  } else {
    log.Error("Camera Terminal bTerminalID is invalid\n");
    Fail(log, kTagEntityIdZero);
  }
  const uint8_t length = block.At(d, 0);
  const uint8_t controlSize = block.At(d, kControlSizeAt);
  CheckSizeByVersion(log, length, controlSize, uvc15);
  CheckConsistency(log, length, controlSize);
  const uint8_t controls[kReadControlBytes] = {block.At(d, kControlsAt), block.At(d, kControlsAt + 1),
                                               block.At(d, kControlsAt + 2)};
  CheckReservedBits(log, controls, controlSize, uvc15);
  ListControls(log, controls, controlSize, uvc15);
  // An association of 0 means that no terminal is linked, so there is nothing to look up.
  const uint8_t associated = block.At(d, 6);
  if (associated == 0) return true;
  // The search restarts from the header, so the output terminal may stand before or after this one
  // in the block.
  if (AssociatedTerminalExists(block, header, kOutputTerminalSubtype, associated)) {
    log.Info("Camera Terminal bAssocTerminal : %d.", associated);
  } else {
    log.Error("Camera Terminal bAssocTerminal does not match the Output Terminal found\n");
    Fail(log, kTagCameraAssociation);
  }
  return true;
}

}  // namespace camera_checks

void CheckCameraTerminals(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version) {
  const bool uvc15 = version == kUvc15;
  EntityWalk walk;
  // The body captures by reference, which holds because the walk is finished before this function
  // returns.
  walk.body = [&](Position header, Position d) { return camera_checks::CameraBody(log, block, header, d, uvc15); };
  walk.noneFound = [&] { log.Error("There is no Camera Terminal Descriptor\n"); };
  // The null stands for the status word: the walk accepts it, and a misplaced header is then
  // reported through the log alone.
  WalkEntityBlocks(log, nullptr, block, totalLength, walk);
}

}  // namespace uvc
