// The selector, extension and encoding unit checks. A unit whose source
// list (or, for an extension unit, the bControlSize after it) lies past its
// bLength or the configuration fails its length check once and no later
// field of it is read; so does an encoding unit too short for its fixed
// control bitmaps.
#include "videotests/vc_entities.h"
#include "videotests/walks.h"

namespace uvc {

namespace unit_checks {

// The encoding unit checks pass a null status, so their failures reach only the log. The line is
// printed through "%s", which keeps a percent sign in it from being read as a format.
void Fail(VideoLog& log, TEST_STATUS* status, const char* line, uint32_t tag) {
  if (status != nullptr) *status |= TEST_STATUS_FAIL;
  log.Error("%s", line);
  log.AssertUsb2(tag);
}

// The lines of one kind of unit with a source list.
struct SourceListUnit {
  uint8_t subtype;
  // The source list starts at the byte after this offset.
  size_t pinsAt;        // bNrInPins
  // A selector with 2 pins must have 6 + 2 = 8 bytes; an extension unit with 1 pin and 2 control
  // bytes 24 + 1 + 2 = 27.
  unsigned baseLength;  // bLength = base + p (+ n for the extension unit)
  const char* idLine;
  const char* idError;
  const char* firstSourceLine;  // p == 1
  // Formatted with the entry's index alone, as is unknownError.
  const char* zeroError;
  uint32_t zeroTag;
  // Formatted with the index and then the source ID, as is validLine.
  const char* sourceLine;
  const char* validLine;
  const char* unknownError;
  uint32_t unknownTag;
  const char* lengthLine;
  const char* lengthError;
  uint32_t lengthTag;
};

// The initialisers are positional. Two texts swapped by mistake would still compile, and a format
// expecting two values could then be handed one.
constexpr SourceListUnit kSelector = {kSelectorUnitSubtype,
                                      4,
                                      6,
                                      "Selector Unit Descriptor bTerminalID : %d\n",
                                      "Selector Unit has an invalid Unit ID\n",
                                      "Selector Unit Descriptor baSourceID 1 : %d\n",
                                      "Selector Unit has an invalid baSourceID[%d].",
                                      kTagSelectorSourceZero,
                                      "Selector Unit Descriptor baSourceID[%d] : %d\n",
                                      "SELECTOR UNIT Descriptor baSourceID[%d] : %d is valid\n",
                                      "Selector Unit has an invalid (it does not exist) baSourceID[%d]\n",
                                      kTagSelectorSourceUnknown,
                                      "Selector Unit bLength : %d\n",
                                      "Selector Unit bLength is invalid\n",
                                      kTagSelectorLength};

// bNrInPins sits at 21 because the 16-byte GUID at offset 4 and the bNumControls byte at 20 come
// before it.
constexpr SourceListUnit kExtension = {kExtensionUnitSubtype,
                                       21,
                                       24,
                                       "Extension Unit Descriptor bTerminalID : %d\n",
                                       "Extension Unit has an invalid Unit ID\n",
                                       "Extension Unit Descriptor baSourceID[0] : %d\n",
                                       "Extension Unit has an invalid baSourceID[%d]\n",
                                       kTagExtensionSourceZero,
                                       "Extension Unit Descriptor baSourceID[%d] : %d\n",
                                       "EXTENSION UNIT Descriptor baSourceID[%d] : %d is valid\n",
                                       "Extension Unit has an invalid (it does not exist) baSourceID[%d]\n",
                                       kTagExtensionSourceUnknown,
                                       "Extension Unit bLength: %d\n",
                                       "Extension Unit bLength is invalid\n",
                                       kTagExtensionLength};

// Unlike Fail, it needs a status and treats its text as a format with one placeholder, filled with
// the source's index.
void FailIndexed(VideoLog& log, TEST_STATUS& status, const char* format, unsigned i, uint32_t tag) {
  status |= TEST_STATUS_FAIL;
  log.Error(format, i);
  log.AssertUsb2(tag);
}

// The sources: the zero check from entry 1 (entry 0 is judged by the
// lookup), then the lookup of every entry.
void CheckSources(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d,
                  const SourceListUnit& k, uint8_t pins) {
  const size_t listAt = k.pinsAt + 1;
  // With several pins, entry 0 gets no line here or in the loop below; it first shows up in the
  // lookup.
  if (pins == 1) log.Info(k.firstSourceLine, block.Field(d, listAt));
  for (unsigned i = 1; i < pins; ++i) {
    const uint8_t source = block.Field(d, listAt + i);
    if (source == 0) {
      // The entry is not dropped after this failure; the second loop looks its ID up like the
      // others.
      FailIndexed(log, status, k.zeroError, i, k.zeroTag);
    } else {
      log.Info(k.sourceLine, i, source);
    }
  }
  for (unsigned i = 0; i < pins; ++i) {
    const uint8_t source = block.Field(d, listAt + i);
    if (EntityIdExists(block, source, header)) {
      log.Info(k.validLine, i, source);
    } else {
      FailIndexed(log, status, k.unknownError, i, k.unknownTag);
    }
  }
}

// The result tells whether the descriptor was of this kind, not whether it passed: a unit that
// fails its checks still returns true.
bool SourceListBody(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d,
                    const SourceListUnit& k) {
  if (block.At(d, 2) != k.subtype) return false;
  const uint8_t id = block.Field(d, 3);
  if (id != 0) {
    log.Info(k.idLine, id);
  } else {
    Fail(log, &status, k.idError, kTagEntityIdZero);
  }
  const uint8_t pins = block.Field(d, k.pinsAt);
  // The last byte the counts place: the last source, or the extension
  // unit's bControlSize after the list.
  const size_t lastCounted = k.pinsAt + pins + (k.subtype == kExtensionUnitSubtype ? 1 : 0);
  const uint8_t length = block.At(d, 0);
  // Has to come before CheckSources and the read of bControlSize, which trust the counts.
  // Returning here also keeps the same length failure from being logged a second time below.
  if (!block.HasField(d, lastCounted)) {
    Fail(log, &status, k.lengthError, k.lengthTag);
    return true;
  }
  CheckSources(log, status, block, header, d, k, pins);
  const unsigned controlSize = k.subtype == kExtensionUnitSubtype ? block.Field(d, lastCounted) : 0;
  // The sum is formed in unsigned, not in 8 bits. Counts of 200 and 100 give 324, which no bLength
  // can equal, where a wrapped sum of 68 might match by chance.
  if (length == k.baseLength + pins + controlSize) {
    log.Info(k.lengthLine, length);
  } else {
    Fail(log, &status, k.lengthError, k.lengthTag);
  }
  return true;
}

// ---- the encoding unit

constexpr uint16_t kBcd15 = 0x0150;
// Seven bytes up to and including bControlSize, then two bitmaps of 3 bytes each: 7 + 3 + 3 = 13.
constexpr uint8_t kEncodingLength = 13;
constexpr size_t kControlSizeAt = 6;
constexpr size_t kControlsAt = 7;
// Follows directly on the three bytes of the first bitmap, at 7 to 9.
constexpr size_t kRuntimeControlsAt = 10;
constexpr uint32_t kReservedEncodingControls = 0xF00000;  // D20 to D23
// Must name the lowest bit of the mask above; the mask decides the failure, this value the level
// of the listed lines.
constexpr unsigned kFirstReservedEncodingBit = 20;
constexpr uint32_t kTagNotUvc15 = 568;

// The index is the bit number in either bitmap, so the order of the entries must not change.
constexpr const char* kEncodingControls[24] = {"D0: Select Layer",
                                               "D1: Profile and Toolset",
                                               "D2: Video Resolution",
                                               "D3: Minimum Frame Interval",
                                               "D4: Slice Mode",
                                               "D5: Rate Control Mode",
                                               "D6: Average Bit Rate",
                                               "D7: CPB Size",
                                               "D8: Peak Bit Rate",
                                               "D9: Quantization Parameter",
                                               "D10: Synchronization and Long-Term Reference Frame",
                                               "D11: Long-Term Buffer",
                                               "D12: Picture Long-Term Reference",
                                               "D13: LTR Validation",
                                               "D14: Level IDC",
                                               "D15: SEI Message",
                                               "D16: QP Range",
                                               "D17: Priority ID",
                                               "D18: Start or Stop Layer/View",
                                               "D19: Error Resiliency",
                                               "D20: Reserved",
                                               "D21: Reserved",
                                               "D22: Reserved",
                                               "D23: Reserved"};

// Joins three bytes with the lowest first, as USB stores its numbers: 0x01, 0x02, 0x10 become
// 0x100201. The caller checks that all three bytes are there.
uint32_t Bits24(const BlockView& block, Position d, size_t at) {
  return static_cast<uint32_t>(block.Field(d, at)) | static_cast<uint32_t>(block.Field(d, at + 1)) << 8 |
         static_cast<uint32_t>(block.Field(d, at + 2)) << 16;
}

// The checks are independent of each other. A source ID of 0 is reported as such and is then
// looked up as well, so a single unit can log several failures.
void CheckEncodingIds(VideoLog& log, const BlockView& block, Position header, Position d) {
  const uint8_t id = block.Field(d, 3);
  if (id != 0) {
    log.Info("Encoding Unit Descriptor Unit ID : %d.", id);
  } else {
    Fail(log, nullptr, "Encoding Unit has an invalid Unit ID.", kTagEntityIdZero);
  }
  const uint8_t source = block.Field(d, 4);
  if (source != 0) {
    log.Info("Encoding Unit Descriptor bSourceID : %d.", source);
  } else {
    Fail(log, nullptr, "Encoding Unit has an invalid bSource ID.", kTagEncodingSourceZero);
  }
  if (EntityIdExists(block, source, header)) {
    log.Info("OUTPUT TERMINAL Descriptor bSourceID : %d is valid.", source);
  } else {
    Fail(log, nullptr, "Encoding Unit Descriptor the Source ID referred to in Encoding Unit Descriptor is invalid.",
         kTagEncodingSourceUnknown);
  }
}

// Goes bit by bit through both bitmaps together, so the two lines of one control stand next to
// each other. For controls 0x100041 it lists D0 and D6 as information and D20, a reserved bit, at
// error level.
void ListEncodingControls(VideoLog& log, uint32_t controls, uint32_t runtime) {
  for (unsigned i = 0; i < 24; ++i) {
    const TEST_STATUS at = i >= kFirstReservedEncodingBit ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
    if ((controls >> i & 1u) != 0)
      log.Line(at, "EU Control supported %s : %s.", "at initialization time", kEncodingControls[i]);
    if ((runtime >> i & 1u) != 0) log.Line(at, "EU Control supported %s : %s.", "at runtime", kEncodingControls[i]);
  }
}

// Like SourceListBody it returns true for any unit of its kind, passed or not. There is no status
// parameter, so the results are visible only in the log.
bool EncodingBody(VideoLog& log, const BlockView& block, Position header, Position d) {
  if (block.At(d, 2) != kEncodingUnitSubtype) return false;
  CheckEncodingIds(log, block, header, d);
  const uint8_t length = block.At(d, 0);
  // The version comes from bcdUVC in the VideoControl header, and the exact length of 13 is
  // demanded only when that says 1.5. Any other version gets a warning instead of a length
  // verdict.
  const uint16_t bcd = block.Word(header, 3);
  if (bcd == kBcd15 && length == kEncodingLength) {
    log.Info("Encoding Unit bLength : %d.", length);
  } else if (bcd == kBcd15) {
    Fail(log, nullptr, "Encoding Unit Descriptor bLength is not 13 (n = 3).", kTagEncodingLength);
  } else {
    log.Warning("Video Control Interface Header bcdUVC is not 0x0150 (0x%04X).", bcd);
    log.AssertAt(TEST_STATUS_WARNING, kTagNotUvc15);
  }
  // Offset 12 is the last byte of the runtime bitmap, so this one test covers all reads below. A
  // unit of 14 bytes fails the length rule in 1.5 but still has its bitmaps listed.
  if (!block.HasField(d, kEncodingLength - 1)) {
    // The bitmaps lie past the unit: its length is wrong, whatever the
    // version said, and nothing more is read.
    if (bcd != kBcd15) Fail(log, nullptr, "Encoding Unit Descriptor bLength is not 13 (n = 3).", kTagEncodingLength);
    return true;
  }
  const uint32_t controls = Bits24(block, d, kControlsAt);
  if (block.Field(d, kControlSizeAt) >= 2 && (controls & kReservedEncodingControls) != 0)
    Fail(log, nullptr, "Encoding Unit Descriptor bmControls D20 - D23 are not 0.", kTagEncodingReservedControls);
  ListEncodingControls(log, controls, Bits24(block, d, kRuntimeControlsAt));
  return true;
}

}  // namespace unit_checks

void CheckSelectorUnits(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  EntityWalk walk;
  // The lambdas capture by reference, which holds because the walk object and everything captured
  // live until WalkEntityBlocks has returned.
  walk.body = [&](Position header, Position d) {
    return unit_checks::SourceListBody(log, status, block, header, d, unit_checks::kSelector);
  };
  walk.noneFound = [&] { log.Info("There is no Selector Unit."); };
  WalkEntityBlocks(log, &status, block, totalLength, walk);
}

void CheckExtensionUnits(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  EntityWalk walk;
  walk.body = [&](Position header, Position d) {
    return unit_checks::SourceListBody(log, status, block, header, d, unit_checks::kExtension);
  };
  walk.noneFound = [&] { log.Info("There is no Extension Unit."); };
  WalkEntityBlocks(log, &status, block, totalLength, walk);
}

// Differs from the two checks above in passing a null status to the walk as well, so the caller
// learns nothing but what the log says.
void CheckEncodingUnits(VideoLog& log, const BlockView& block, uint16_t totalLength) {
  EntityWalk walk;
  walk.separator = "----------------------------------------";
  walk.body = [&](Position header, Position d) { return unit_checks::EncodingBody(log, block, header, d); };
  walk.noneFound = [&] { log.Info("There is no Encoding Unit Descriptor."); };
  WalkEntityBlocks(log, nullptr, block, totalLength, walk);
}

}  // namespace uvc
