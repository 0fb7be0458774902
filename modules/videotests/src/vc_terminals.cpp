// The input, output and media transport terminal checks. Every field is
// read at its fixed offset, or where a count field places it, whatever the
// descriptor's bLength says (a short descriptor's fields are the bytes that
// follow it); a byte past the end of the configuration reads as 0.
#include <iterator>

#include "videotests/vc_entities.h"
#include "videotests/walks.h"

namespace uvc {

namespace terminal_checks {

constexpr uint16_t kMediaTransportInput = 0x0202;
constexpr uint16_t kMediaTransportOutput = 0x0302;
constexpr uint8_t kHighestControlByte = 0x0F;  // bmControls D4 and above are reserved
constexpr uint8_t kHighestModeByte4 = 0x03;    // bmTransportModes D34 and above are reserved
// Byte 4 of bmTransportModes holds D32 to D39. D32 and D33 are its two low bits, so any value
// above 3 has a reserved bit set.
constexpr uint8_t kFirstReservedModeByte = 4;

// The type is stored low byte first: 01h at offset 4 and 02h at offset 5 give 0x0201.
uint16_t TerminalTypeOf(const BlockView& block, Position d) {
  return static_cast<uint16_t>(block.At(d, 4) | block.At(d, 5) << 8);
}

// Adds the failure to whatever the status already holds, so later passing checks do not undo it.
// Changing the status, the line and the tag together keeps the three in agreement.
void Fail(VideoLog& log, TEST_STATUS& status, const char* line, uint32_t tag) {
  status |= TEST_STATUS_FAIL;
  log.Error("%s", line);
  log.AssertUsb2(tag);
}

// How a terminal type's expected bLength follows from the descriptor.
enum class LengthRule { kFixed, kNotChecked, kCamera, kMediaInput, kMediaOutput };

// One row per accepted wTerminalType. The line is used as a format string and is given the type as
// its one argument, so each row must keep exactly one matching conversion.
struct TerminalKind {
  uint16_t type;
  const char* line;
  LengthRule rule;
  uint8_t length;  // of kFixed
};

// Types are matched exactly, and one missing from the table is reported as invalid. The 0 lengths
// are placeholders: those rows either work the length out from the descriptor or skip the check.
constexpr TerminalKind kInputTypes[] = {
    {0x0100, "INPUT TERMINAL Descriptor is vendor specific: 0x%04X\n", LengthRule::kFixed, 8},
    {0x0101, "INPUT TERMINAL Descriptor  is TT_STREAMING: 0x%04X\n", LengthRule::kFixed, 8},
    {0x0200,
     "INPUT TERMINAL Descriptor we cannot check the bLength field since the Terminal is vendor specific: 0x%04X\n",
     LengthRule::kNotChecked, 0},
    {0x0201, "INPUT TERMINAL Descriptor wTerminalType : 0x%04X\n", LengthRule::kCamera, 0},
    {0x0202, "INPUT TERMINAL Descriptor wTerminalType : 0x%04X\n", LengthRule::kMediaInput, 0},
};

// The fixed length is 9, one more than for input terminals, because an output terminal also
// carries bSourceID at offset 7.
constexpr TerminalKind kOutputTypes[] = {
    {0x0100, "OUTPUT TERMINAL Descriptor is a Vendor Specific, wTerminalType : 0x%04X\n", LengthRule::kFixed, 9},
    {0x0101, "OUTPUT TERMINAL Descriptor is a TT_STREAMING, wTerminalType : 0x%04X\n", LengthRule::kFixed, 9},
    {0x0300,
     "OUTPUT TERMINAL Descriptor we cannot check the bLength field since the erminal is vendor specific : 0x%04X\n",
     LengthRule::kNotChecked, 0},
    {0x0301, "OUTPUT TERMINAL Descriptor  is a Display, wTerminalType : 0x%04X\n", LengthRule::kFixed, 9},
    {0x0302, "OUTPUT TERMINAL Descriptor wTerminalType : 0x%04X\n", LengthRule::kMediaOutput, 0},
};

// The row count is taken from the array itself, so a table can gain a row without any other
// change.
template <size_t N>
const TerminalKind* FindType(const TerminalKind (&table)[N], uint16_t type) {
  for (const TerminalKind& t : table)
    if (t.type == type) return &t;
  return nullptr;
}

// The media transport layout: bControlSize at `sizeAt`, then bmControls,
// bTransportModeSize and bmTransportModes.
struct MediaTransport {
  size_t controlsAt;  // the first bmControls byte
  uint8_t controlSize;
  size_t modesAt;  // the first bmTransportModes byte
  uint8_t modeSize;
};

// Each offset depends on the size read before it. For sizeAt 8 and one control byte, bmControls is
// at 9, bTransportModeSize at 10 and bmTransportModes at 11.
MediaTransport MediaTransportAt(const BlockView& block, Position d, size_t sizeAt) {
  MediaTransport m{};
  m.controlSize = block.At(d, sizeAt);
  // With a control size of 0 this is the offset of bTransportModeSize, so a reader must check
  // controlSize before taking the byte for a control.
  m.controlsAt = sizeAt + 1;
  m.modeSize = block.At(d, m.controlsAt + m.controlSize);
  m.modesAt = m.controlsAt + m.controlSize + 1;
  return m;
}

// The bLength a terminal of that type must have.
unsigned ExpectedLength(const BlockView& block, Position d, const TerminalKind& t) {
  // The sums are unsigned and wider than a byte, so a large size field cannot wrap round to a
  // value that happens to match bLength: 15 + 255 stays 270.
  switch (t.rule) {
    case LengthRule::kCamera:
      // A camera terminal has 15 bytes before its bmControls, and offset 14 says how many follow;
      // 3 control bytes make 18.
      return 15u + block.At(d, 14);
    case LengthRule::kMediaInput: {
      const MediaTransport m = MediaTransportAt(block, d, 8);
      // Ten bytes are there whatever the sizes, counting both size fields. One control byte and
      // five mode bytes make 16.
      return 10u + m.controlSize + m.modeSize;
    }
    case LengthRule::kMediaOutput: {
      const MediaTransport m = MediaTransportAt(block, d, 9);
      // One more than the input form, again for bSourceID, which also moves the first size field
      // from offset 8 to 9.
      return 11u + m.controlSize + m.modeSize;
    }
    default:
      return t.length;
  }
}

// The type's line, then (unless the type leaves it) the bLength check;
// false for a type the table does not hold.
template <size_t N>
bool CheckTypeAndLength(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position d,
                        const TerminalKind (&table)[N], const char* lengthLine, const char* lengthError,
                        uint32_t lengthTag) {
  const uint16_t type = TerminalTypeOf(block, d);
  const TerminalKind* t = FindType(table, type);
  // False covers the unknown type only, which the caller reports under its own tag. A wrong length
  // returns true, as it has been reported here already.
  if (t == nullptr) return false;
  log.Info(t->line, type);
  // Must precede the comparison: such a row has length 0, and ExpectedLength would return that as
  // if it were a requirement.
  if (t->rule == LengthRule::kNotChecked) return true;
  const uint8_t length = block.At(d, 0);
  if (length == ExpectedLength(block, d, *t)) {
    log.Info(lengthLine, length);
  } else {
    Fail(log, status, lengthError, lengthTag);
  }
  return true;
}

// The associated-terminal check of a terminal whose bAssocTerminal is set.
void CheckAssociation(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d,
                      uint8_t opposite, const char* passLine, const char* failLine, uint32_t tag) {
  const uint8_t associated = block.At(d, 6);
  // An association is optional, and 0 means that none is declared, so there is nothing to look up.
  if (associated == 0) return;
  // The partner must have the opposite direction: an input terminal passes the output subtype here
  // and an output terminal the input subtype. The header says whose entities are searched.
  if (AssociatedTerminalExists(block, header, opposite, associated)) {
    log.Info(passLine, associated);
  } else {
    Fail(log, status, failLine, tag);
  }
}

bool InputTerminalBody(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d) {
  // False means only that this is not an input terminal. Past this line the result is true however
  // many checks fail, and no failure keeps a later check from running.
  if (block.At(d, 2) != kInputTerminalSubtype) return false;
  const uint8_t id = block.At(d, 3);
  if (id != 0) {
    log.Info("INPUT TERMINAL Descriptor bTerminalID : %d\n", id);
  } else {
    Fail(log, status, "Input Terminal has an invalid Terminal ID\n", kTagEntityIdZero);
  }
  // Media transport terminals are in this table too, so their length is checked here under
  // kTagInputLength and again in MediaInputBody under its own tag. One wrong length can thus be
  // reported by both tests.
  if (!CheckTypeAndLength(log, status, block, d, kInputTypes, "Input Terminal bLength : %d\n",
                          "Input Terminal bLength is invalid\n", kTagInputLength))
    Fail(log, status, "Input Terminal wTerminalType is invalid\n", kTagInputType);
  CheckAssociation(log, status, block, header, d, kOutputTerminalSubtype, " Input Terminal bAssocTerminal: %d.",
                   " Input Terminal bAssocTerminal does not match the Output Terminal found\n", kTagInputAssociation);
  return true;
}

bool OutputTerminalBody(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d) {
  if (block.At(d, 2) != kOutputTerminalSubtype) return false;
  const uint8_t id = block.At(d, 3);
  if (id != 0) {
    log.Info("OUTPUT TERMINAL Descriptor bTerminalID : %d\n", id);
  } else {
    Fail(log, status, "Output Terminal has an invalid Terminal ID\n", kTagEntityIdZero);
  }
  // Offset 7 is bSourceID in an output terminal only; an input terminal has its string index
  // there, so this check cannot be shared with InputTerminalBody.
  const uint8_t source = block.At(d, 7);
  if (source != 0) {
    log.Info("OUTPUT TERMINAL Descriptor bSourceID : %d\n", source);
  } else {
    Fail(log, status, "Output Terminal has an invalid Source ID\n", kTagOutputSourceZero);
  }
  // Runs whatever the zero check found: a source 0 names no entity either.
  if (EntityIdExists(block, source, header)) {
    log.Info("OUTPUT TERMINAL Descriptor bSourceID : %d is valid\n", source);
  } else {
    Fail(log, status, "Output Terminal has an invalid (it does not exist) Source ID\n", kTagOutputSourceUnknown);
  }
  // Follows the same split as for input terminals: the call reports a wrong length itself, and its
  // false result is left to be reported as a wrong type.
  if (!CheckTypeAndLength(log, status, block, d, kOutputTypes, "Output Terminal bLength : %d\n",
                          "Output Terminal bLength is invalid\n", kTagOutputLength))
    Fail(log, status, "Output Terminal wTerminalType is invalid\n", kTagOutputType);
  CheckAssociation(log, status, block, header, d, kInputTerminalSubtype, " Output Terminal bAssocTerminal : %d.",
                   "Output Terminal bAssocTermianl does not match the Output Terminal found\n", kTagOutputAssociation);
  return true;
}

// The reserved bits of a media transport terminal's bitmaps: bmControls D4
// and above, bmTransportModes D34 and above; one line and row per byte.
struct ReservedBitLines {
  const char* controls;
  uint32_t controlsTag;
  const char* modes;
  uint32_t modesTag;
};

// Works on offsets from MediaTransportAt and tests each declared size before reading, so that a
// byte of the next field is not taken for part of a bitmap.
void CheckReservedBytes(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position d, const MediaTransport& m,
                        const ReservedBitLines& lines) {
  // The first byte may use D0 to D3: 0x0F passes and 0x10 fails.
  if (m.controlSize >= 1 && block.At(d, m.controlsAt) > kHighestControlByte)
    Fail(log, status, lines.controls, lines.controlsTag);
  // Later control bytes are wholly reserved, so any bit in them counts. Each such byte is reported
  // on its own: two of them not zero give two failures.
  for (size_t i = 1; i < m.controlSize; ++i)
    if (block.At(d, m.controlsAt + i) != 0) Fail(log, status, lines.controls, lines.controlsTag);
  // Mode bytes 0 to 3 hold D0 to D31, which are all allowed and are not looked at. Byte 4 exists
  // only if the size is at least 5.
  if (m.modeSize > kFirstReservedModeByte && block.At(d, m.modesAt + kFirstReservedModeByte) > kHighestModeByte4)
    Fail(log, status, lines.modes, lines.modesTag);
  for (size_t i = kFirstReservedModeByte + 1; i < m.modeSize; ++i)
    if (block.At(d, m.modesAt + i) != 0) Fail(log, status, lines.modes, lines.modesTag);
}

bool MediaInputBody(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d) {
  const uint16_t type = TerminalTypeOf(block, d);
  // Both tests are needed: the subtype gives the direction and the type picks media transport out
  // of the other input terminals. The rest are passed over with false.
  if (block.At(d, 2) != kInputTerminalSubtype || type != kMediaTransportInput) return false;
  log.Info("INPUT TERMINAL Descriptor wTerminalType : 0x%04X\n", type);
  const uint8_t id = block.At(d, 3);
  if (id != 0) {
    log.Info("MediaTransportInput Terminal bTerminalID :%d\n", id);
  } else {
    Fail(log, status, "MediaTransportInput Terminal bTerminalID is invalid\n", kTagEntityIdZero);
  }
  const MediaTransport m = MediaTransportAt(block, d, 8);
  const uint8_t length = block.At(d, 0);
  // The same sum as the kMediaInput case of ExpectedLength. The two must change together, or the
  // general and the media transport check would disagree about one descriptor.
  const unsigned declared = 10u + m.controlSize + m.modeSize;
  if (length == declared) {
    log.Info("MediaTransportInput Terminal bLength : %d\n", length);
  } else {
    Fail(log, status, "MediaTransportInput Terminal bLength is invalid\n", kTagMediaInputLength);
  }
  // The braces fill ReservedBitLines by position, controls first and modes second, so its fields
  // cannot be reordered without changing both callers.
  CheckReservedBytes(log, status, block, d, m,
                     {"MediaTransportInput Terminal bmControls a bit D4 or above set\n", kTagMediaInputControls,
                      "MediaTransportInput Terminal bmControls a bit D34 or above set\n", kTagMediaInputModes});
  CheckAssociation(log, status, block, header, d, kOutputTerminalSubtype,
                   "Media Transport Input Terminal bAssocTerminal: %d.",
                   "Media Transport Input Terminal bAssocTerminal does not match the Output Terminal found\n",
                   kTagMediaInputAssociation);
  return true;
}

// Differs from the input form in having a source and in starting its size fields one byte later.
bool MediaOutputBody(VideoLog& log, TEST_STATUS& status, const BlockView& block, Position header, Position d) {
  const uint16_t type = TerminalTypeOf(block, d);
  if (block.At(d, 2) != kOutputTerminalSubtype || type != kMediaTransportOutput) return false;
  log.Info("OUTPUT TERMINAL Descriptor wTerminalType : 0x%04X\n", type);
  const uint8_t id = block.At(d, 3);
  if (id != 0) {
    log.Info("MediaTransportOutput Terminal bTerminalID :%d\n", id);
  } else {
    Fail(log, status, "Media Transport Output Terminal bTerminalID is invalid\n", kTagEntityIdZero);
  }
  const uint8_t source = block.At(d, 7);
  // Only a zero source is tested here. Whether the source names an existing entity is checked in
  // OutputTerminalBody, which takes output terminals of every type.
  if (source != 0) {
    log.Info("Media Transport Output Terminal bSourceID :%d\n", source);
  } else {
    Fail(log, status, "Media Transport Output Terminal bSourceID is invalid\n", kTagMediaOutputSourceZero);
  }
  // Offset 9, not 8, because bSourceID at 7 pushes the string index and the size fields back by
  // one.
  const MediaTransport m = MediaTransportAt(block, d, 9);
  const uint8_t length = block.At(d, 0);
  // Has to stay equal to the kMediaOutput case of ExpectedLength, which applies the same rule in
  // the output terminal check.
  const unsigned declared = 11u + m.controlSize + m.modeSize;
  if (length == declared) {
    log.Info("Media Transport Output Terminal bLength: %d\n", length);
  } else {
    Fail(log, status, "Media Transport Output Terminal bLength is invalid\n", kTagMediaOutputLength);
  }
  CheckReservedBytes(log, status, block, d, m,
                     {"Media Transport Output Terminal bmControls a bit D4 or above set\n", kTagMediaOutputControls,
                      "Media Transport Output Terminal bmControls a bit D34 or above set\n", kTagMediaOutputModes});
  CheckAssociation(log, status, block, header, d, kInputTerminalSubtype,
                   "Media Transport Output Terminal bAssocTerminal: %d.",
                   "Media Transport Output Terminal bAssocTerminal does not match the Output Terminal found\n",
                   kTagMediaOutputAssociation);
  return true;
}

using Body = bool (*)(VideoLog&, TEST_STATUS&, const BlockView&, Position, Position);

// Binds the log, status and block to a body function, so that the four public checks differ only
// in the body they name and in what they do when none is found.
void Walk(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength, Body body,
          const std::function<void()>& noneFound) {
  EntityWalk walk;
  // Captures by reference, which holds because the walk is used up by the call below, before this
  // function returns.
  walk.body = [&](Position header, Position d) { return body(log, status, block, header, d); };
  walk.noneFound = noneFound;
  // Unlike the processing unit check, this passes the status on, so the shared walk gets access to
  // it as well as the body functions.
  WalkEntityBlocks(log, &status, block, totalLength, walk);
}

}  // namespace terminal_checks

void CheckInputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  // Having no input terminal at all is a failure in itself, so the callback changes the caller's
  // status as well as the log.
  terminal_checks::Walk(log, status, block, totalLength, terminal_checks::InputTerminalBody, [&] {
    terminal_checks::Fail(log, status, "There is no Input Terminal.", kTagNoInputTerminal);
  });
}

void CheckOutputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  // As for input terminals, a missing output terminal fails the test and is not merely noted.
  terminal_checks::Walk(log, status, block, totalLength, terminal_checks::OutputTerminalBody, [&] {
    terminal_checks::Fail(log, status, "There is no Output Terminal.", kTagNoOutputTerminal);
  });
}

void CheckMediaTransportInputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                       uint16_t totalLength) {
  // Media transport terminals are optional: the callback only logs, and the status is left as it
  // was.
  terminal_checks::Walk(log, status, block, totalLength, terminal_checks::MediaInputBody,
                        [&] { log.Info("There is no Media Transport Input Terminal."); });
}

void CheckMediaTransportOutputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                        uint16_t totalLength) {
  // Absence is information here too. Output terminals of other types do not count, since
  // MediaOutputBody returns false for them.
  terminal_checks::Walk(log, status, block, totalLength, terminal_checks::MediaOutputBody,
                        [&] { log.Info("There is no Media Transport Output Terminal."); });
}

}  // namespace uvc
