// The streaming header tests. Alternate setting 0 of a streaming interface
// opens with its header (input for a camera's IN interface, output for an
// OUT one); the header names its endpoint and the terminal it feeds or is
// fed by, and its wTotalLength covers the format groups that follow: each
// format with its frames and at most one still image frame and one colour
// matching descriptor, the formats numbered 1, 2, 3 in order. A field the
// descriptor is too short for fails its bLength check and is not read.
#include "videotests/vs_headers.h"

#include <cstdio>
#include <span>

#include "videotests/vs_walk.h"

namespace uvc {

namespace {
namespace headers {

// Failure tags. Those of the input header test come first, those of the output header test start
// at kTagOutputMisplaced.
constexpr uint32_t kTagInputMisplaced = 630;
constexpr uint32_t kTagInputLength = 631;
constexpr uint32_t kTagInputTotal = 632;
constexpr uint32_t kTagInputDirection = 633;
constexpr uint32_t kTagInputInfo = 634;
constexpr uint32_t kTagInputAddressBits = 635;
constexpr uint32_t kTagInputLinkZero = 636;
constexpr uint32_t kTagStillMethod = 637;
constexpr uint32_t kTagTriggerSupport = 638;
constexpr uint32_t kTagTriggerUsage = 639;
constexpr uint32_t kTagControls = 640;
constexpr uint32_t kTagInputMember = 641;
constexpr uint32_t kTagFormatIndex = 642;
constexpr uint32_t kTagStillDuplicate = 643;
constexpr uint32_t kTagInputColourDuplicate = 644;
constexpr uint32_t kTagStillMissing = 645;
constexpr uint32_t kTagInputEndpoint = 646;
// Raised by FollowingWalk for both kinds of header, although it stands among the input tags.
constexpr uint32_t kTagInvalidDescriptor = 647;
constexpr uint32_t kTagInputLink = 648;
constexpr uint32_t kTagOutputMisplaced = 649;
constexpr uint32_t kTagOutputLength = 650;
constexpr uint32_t kTagOutputTotal = 651;
constexpr uint32_t kTagOutputDirection = 652;
constexpr uint32_t kTagOutputAddressBits = 653;
constexpr uint32_t kTagOutputLinkZero = 654;
constexpr uint32_t kTagOutputMember = 655;
constexpr uint32_t kTagOutputIndex = 656;
constexpr uint32_t kTagOutputColourDuplicate = 657;
constexpr uint32_t kTagOutputEndpoint = 658;
constexpr uint32_t kTagOutputLink = 659;

constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kOutputHeader = 0x02;
constexpr uint8_t kStillFrame = 0x03;
constexpr uint8_t kColourMatching = 0x0D;
// These two count inside a VideoControl block. In a streaming block the same numbers are
// kOutputHeader and kStillFrame, so the constant to use depends on the block being searched.
constexpr uint8_t kInputTerminal = 0x02;
constexpr uint8_t kOutputTerminal = 0x03;
constexpr uint8_t kOutputHeaderWithoutControls = 8;

// How a format group ends: the descriptor that ends it is dispatched afresh.
enum class GroupEnd {
  kAnyFormat,             // at any format descriptor
  kOtherFormat,           // at a format descriptor of another subtype
  kOtherFormatOrNotClass, // ... or at a descriptor of a type outside 20h..25h
  kSingleOtherFormat,     // no members; a format of another subtype must follow
  kSingleAnyFormat,       // no members; a format must follow
};

// One row describes what may follow a format of one subtype and where its group stops.
// FollowingWalk has no knowledge of single formats beyond these rows, apart from the MPEG1 wording
// in Member.
struct GroupRule {
  uint8_t subtype;
  const char* name;       // in the index line
  // Used as a format string with the index as its one argument, so it needs exactly one %u.
  const char* extraLine;  // logged before the index check, or null
  GroupEnd end;
  uint8_t frameSubtype;   // 0: no frames
  bool acceptsStill;
  bool acceptsColour;
  const char* missingStill;  // the still check's text, or null: no still check
};

constexpr const char* kMissingStillA = "Input Header, Still Image Descriptor is missing\n";
constexpr const char* kMissingStillB = "Input Header found,  Still Image Descriptor is missing\n";

// The end rule decides what a repeated format means. A second 0x04 ends the first uncompressed
// group and opens a new one; a second 0x06 does not end the MJPEG group, so it reaches Member and
// is reported as invalid.
constexpr GroupRule kInputGroups[] = {
    {0x04, "Uncompressed", nullptr, GroupEnd::kAnyFormat, 0x05, true, true, kMissingStillA},
    {0x06, "MJPEG", nullptr, GroupEnd::kOtherFormatOrNotClass, 0x07, true, true, kMissingStillB},
    {0x08, "MPEG1", nullptr, GroupEnd::kOtherFormat, 0, false, true, nullptr},
    {0x09, "MPEGG2-PS", "MPEG2-PS Format Descriptor: index=%u", GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0A, "MPEG-2 TS", nullptr, GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0B, "MPEG-4 SL", "MPEG-4 SL Format Descriptor: index=%u", GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0C, "DV", nullptr, GroupEnd::kSingleAnyFormat, 0, false, false, nullptr},
    {0x0E, "Vendor-specific", nullptr, GroupEnd::kAnyFormat, 0x0F, true, true, nullptr},
    {0x10, "Frame-based", nullptr, GroupEnd::kAnyFormat, 0x11, true, true, nullptr},
    {0x12, "Stream-based", nullptr, GroupEnd::kSingleAnyFormat, 0, false, false, nullptr},
    {0x13, "H.264", nullptr, GroupEnd::kOtherFormat, 0x14, true, true, kMissingStillA},
};

// An OUT interface carries no still images; H.264 is no group of its own.
constexpr GroupRule kOutputGroups[] = {
    {0x04, "", nullptr, GroupEnd::kAnyFormat, 0x05, false, true, nullptr},
    {0x06, "", nullptr, GroupEnd::kOtherFormat, 0x07, false, true, nullptr},
    {0x08, "", nullptr, GroupEnd::kOtherFormat, 0, false, true, nullptr},
    {0x09, "", nullptr, GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0A, "", nullptr, GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0B, "", nullptr, GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0C, "", nullptr, GroupEnd::kSingleOtherFormat, 0, false, false, nullptr},
    {0x0E, "", nullptr, GroupEnd::kOtherFormat, 0x0F, false, false, nullptr},
    {0x10, "", nullptr, GroupEnd::kOtherFormat, 0x11, false, true, nullptr},
    {0x12, "", nullptr, GroupEnd::kSingleAnyFormat, 0, false, false, nullptr},
};

// What differs between the two header tests.
struct HeaderKind {
  // Also selects how CheckIndex numbers the formats and whether the header has a still capture
  // method to read.
  bool input;
  std::span<const GroupRule> groups;
  const char* invalidMember;
  uint32_t memberTag;
  const char* duplicateColour;
  // The wording for a group of subtype 0x08; the tag is the same as for the other groups.
  const char* duplicateColourMpeg1;
  uint32_t colourTag;
};

constexpr HeaderKind kInput{true,
                            kInputGroups,
                            "Input Header found an invalid Format or Frame Descriptor\n",
                            kTagInputMember,
                            "Input Header found a duplicate Color Matching Descriptor\n",
                            "Input Header found duplicate Color Matching Descriptor\n",
                            kTagInputColourDuplicate};
constexpr HeaderKind kOutput{false,
                             kOutputGroups,
                             "Output Header found an invalid Format or Frame Descriptor\n",
                             kTagOutputMember,
                             "Output Header found a duplicate Color Matching Descriptor\n",
                             "Output Header found duplicate Color Matching Descriptor\n",
                             kTagOutputColourDuplicate};

// Null means that the subtype opens no group for this kind of header, such as a frame with no
// format before it, or H.264 (0x13) behind an output header.
const GroupRule* GroupOf(const HeaderKind& kind, uint8_t subtype) {
  for (const GroupRule& rule : kind.groups)
    if (rule.subtype == subtype) return &rule;
  return nullptr;
}

// Descriptor types no streaming header's block may hold: they are reported
// and not counted.
bool IsForeignStandardType(uint8_t type) {
  // The gaps are deliberate parts of the rule: 0x04 and 0x05 are interface and endpoint, which end
  // the walk before this is asked, and 0x24 is the class-specific interface type that the format
  // groups consist of.
  return (type >= 0x01 && type <= 0x08 && type != 0x04 && type != 0x05) || (type >= 0x20 && type <= 0x23) ||
         type == 0x25;
}

// ---- the walk of the format groups a header announces

class FollowingWalk {
 public:
  // The budget limits how far the walk reads, while the running length adds up what it accepts.
  // Both include the header itself, as wTotalLength does, so the running length starts at the
  // header's bLength.
  FollowingWalk(StreamingJudge& j, const HeaderKind& kind, Position header)
      : m_j(j), m_kind(kind), m_header(header), m_budget(j.block.Word(header, 4)),
        m_running(j.block.At(header, 0)), m_numFormats(j.block.Field(header, 3)),
        m_stillMethod(kind.input ? j.block.Field(header, 9) : 0) {}

  // The running length of the descriptors accounted for.
  uint16_t Run() {
    // Lengths add up as follows: a header of 14 bytes, a format of 27, a frame of 30 and a colour
    // matching descriptor of 6 give 77. Run counts the format, WalkGroup the frame and the colour
    // descriptor.
    Position d = Next(m_header);
    while (d != nullptr) {
      const uint8_t type = m_j.Type(d);
      if (type == kInterfaceType || type == kEndpointType) break;
      // Skipped without being counted, so a foreign descriptor of 9 bytes leaves the result 9
      // short and normally makes the caller's wTotalLength check fail as well.
      if (IsForeignStandardType(type)) {
        m_j.log.Error("Video Control Interface Header we found an invalid descriptor while parsing the subsequent "
                      "descriptors.");
        m_j.Fail(kTagInvalidDescriptor);
        d = Next(d);
        continue;
      }
      // Counted before it is classified: a vendor descriptor or an invalid member still occupies
      // its bytes, and the total is judged apart from the content.
      Count(d);
      if (type != kClassInterfaceType) {
        m_j.log.Info("Class Video Streaming Input Header VENDOR SPECIFIC DESCRIPTOR.");
        d = Next(d);
        continue;
      }
      const GroupRule* group = GroupOf(m_kind, m_j.Subtype(d));
      if (group == nullptr) {
        InvalidMember();
        d = Next(d);
        continue;
      }
      // The returned descriptor ended the group and has not been counted yet. The next round
      // counts and dispatches it, so no length is added twice.
      d = WalkGroup(*group, d);
    }
    return m_running;
  }

 private:
  // Run and WalkGroup both step through here and share m_budget, so a group carries on with what
  // Run has left and the other way round.
  Position Next(Position d) { return NextDescriptor(m_j.block, d, m_budget); }
  void Count(Position d) { m_running = static_cast<uint16_t>(m_running + m_j.block.At(d, 0)); }
  void InvalidMember() {
    m_j.log.Error("%s", m_kind.invalidMember);
    m_j.Fail(m_kind.memberTag);
  }

  // The two kinds number differently. Input compares with the count of formats seen; output
  // expects the successor of the last good index. For indexes 1, 3, 3 input expects 1, 2, 3 and
  // rejects just the second; output still expects 2 at the third and rejects both.
  void CheckIndex(const GroupRule& group, Position format) {
    const uint8_t index = m_j.block.Field(format, 3);
    if (m_kind.input) {
      ++m_formats;
      if (group.extraLine != nullptr) m_j.log.Info(group.extraLine, index);
      // The helper logs and raises the tag but has no access to the status, so the failure is
      // added here.
      if (!UvcHelper_CheckFormatIndex(m_j.log, index, m_formats, m_numFormats, group.name))
        m_j.status |= TEST_STATUS_FAIL;
      return;
    }
    if (index == static_cast<uint8_t>(m_lastGoodIndex + 1) && index <= m_numFormats) {
      m_j.log.Info("Output Header Format Index: %d.", index);
      // Moves on a good index alone, so after a wrong one the same successor is still awaited.
      m_lastGoodIndex = index;
    } else {
      m_j.log.Error("Output Header found a duplicate format Index.");
      m_j.Fail(kTagOutputIndex);
    }
  }

  // For the single-format rules the same test tells whether the one descriptor after the format is
  // acceptable; WalkGroup then never loops over members.
  bool EndsGroup(const GroupRule& group, Position d) const {
    switch (group.end) {
      case GroupEnd::kAnyFormat:
      case GroupEnd::kSingleAnyFormat:
        return IsFormatDescriptor(m_j.block, d);
      case GroupEnd::kOtherFormatOrNotClass:
        // A descriptor that is not class-specific goes back to Run, which stops at an interface or
        // endpoint and reports a foreign type. Treating it as a member would judge it by its
        // subtype byte instead.
        return IsOtherFormatDescriptor(m_j.block, d, group.subtype) || !IsClassSpecificDescriptorType(m_j.block, d);
      case GroupEnd::kOtherFormat:
      case GroupEnd::kSingleOtherFormat:
        return IsOtherFormatDescriptor(m_j.block, d, group.subtype);
    }
    // Reached only with a value that no case names. Ending the group then hands the descriptor
    // back to Run.
    return true;
  }

  // Sorts one descriptor of the group: frames pass unchecked here, colour and still descriptors
  // may appear once, and whatever the rule does not accept is an invalid member.
  void Member(const GroupRule& group, Position d, bool& still, bool& colour) {
    const uint8_t subtype = m_j.Subtype(d);
    // The test for 0 keeps a descriptor of subtype 0 from passing as a frame in a group that has
    // none.
    if (group.frameSubtype != 0 && subtype == group.frameSubtype) return;
    if (group.acceptsColour && subtype == kColourMatching) {
      // The flag stays set, so each further one is reported: three colour matching descriptors
      // give two failures.
      if (colour) {
        m_j.log.Error("%s", group.subtype == 0x08 ? m_kind.duplicateColourMpeg1 : m_kind.duplicateColour);
        m_j.Fail(m_kind.colourTag);
      }
      colour = true;
      return;
    }
    // No output rule accepts stills, so behind an output header a still frame falls through to
    // InvalidMember.
    if (group.acceptsStill && subtype == kStillFrame) {
      if (still) {
        m_j.log.Error("Input Header found a duplicate Still Image Descriptor\n");
        m_j.Fail(kTagStillDuplicate);
      }
      still = true;
      return;
    }
    InvalidMember();
  }

  // Capture methods 2 and above need a still descriptor in the group, 0 and 1 must not have one.
  // With method 2, a group of a format and two frames fails as missing its still; with method 1
  // the same group passes.
  void CheckStill(const GroupRule& group, bool still) {
    if (group.missingStill == nullptr) return;
    if (m_stillMethod >= 2 && !still) {
      m_j.log.Error("%s", group.missingStill);
      m_j.Fail(kTagStillMissing);
    } else if (m_stillMethod < 2 && still) {
      m_j.log.Error("Input Header found an invalid Still Image Descriptor\n");
      // Shares its tag with the duplicate still descriptor, so the log text is what tells the two
      // findings apart.
      m_j.Fail(kTagStillDuplicate);
    }
  }

  // The format and its members; the descriptor that ended the group.
  Position WalkGroup(const GroupRule& group, Position format) {
    // Done before the members and for groups without members too, so the format count stays right
    // for the next group.
    CheckIndex(group, format);
    Position d = Next(format);
    // Looks one descriptor ahead and leaves it uncounted for Run. A DV format followed by a frame
    // of subtype 0x05 is reported here, and again by Run, which finds no group for 0x05. The end
    // of the block is accepted.
    if (group.end == GroupEnd::kSingleAnyFormat || group.end == GroupEnd::kSingleOtherFormat) {
      if (d != nullptr && !EndsGroup(group, d)) InvalidMember();
      return d;
    }
    // Both flags belong to this group alone, so every format may bring its own still and colour
    // descriptors.
    bool still = false;
    bool colour = false;
    for (; d != nullptr && !EndsGroup(group, d); d = Next(d)) {
      Count(d);
      Member(group, d, still, colour);
    }
    // Can be decided only after the last member, as the still descriptor may stand anywhere in the
    // group.
    CheckStill(group, still);
    return d;
  }

  // The judge and the kind are held by reference, so a walk must not outlive them; the callers use
  // it as a temporary within one expression.
  StreamingJudge& m_j;
  const HeaderKind& m_kind;
  Position m_header;
  uint16_t m_budget;
  uint16_t m_running;
  uint8_t m_numFormats;
  // Stays 0 for an output header, which has no still capture method; byte 9 there is not this
  // field.
  uint8_t m_stillMethod;
  uint8_t m_formats = 0;
  uint8_t m_lastGoodIndex = 0;
};

// ---- what a header names: its endpoint and its terminal

// An endpoint descriptor with the address after the header, up to the end
// of the video function (`remaining` counts from the header).
bool EndpointFollows(const BlockView& block, Position header, uint16_t remaining, uint8_t address) {
  // Other endpoints may come first, so the search resumes from each one found until the address
  // matches. The whole byte is compared, direction bit included: 0x01 does not match 0x81.
  for (Position e = FindDescriptorType(block, kEndpointType, header, remaining); e != nullptr;
       e = FindDescriptorType(block, kEndpointType, e, remaining))
    if (block.Field(e, 2) == address) return true;
  return false;
}

// The VideoControl interface of the streaming header: the last one before
// it in the configuration.
Position ControlInterfaceBefore(const BlockView& block, uint16_t totalLength, Position header) {
  // Overwritten at each match, so the nearest VideoControl interface before the header wins when
  // the configuration holds several video functions.
  Position found = nullptr;
  uint16_t remaining = totalLength;
  for (Position d = block.Begin(); d != nullptr && d < header; d = NextDescriptor(block, d, remaining))
    if (block.At(d, 1) == kInterfaceType && IsVideoControlInterface(block, d)) found = d;
  return found;
}

// A terminal of `subtype` with that ID in the VideoControl header's block.
bool TerminalExists(const BlockView& block, Position controlHeader, uint8_t subtype, uint8_t id) {
  // In a VideoControl header wTotalLength is at byte 5, not at byte 4 as in a streaming header.
  uint16_t budget = block.Word(controlHeader, 5);
  for (Position d = NextDescriptor(block, controlHeader, budget); d != nullptr; d = NextDescriptor(block, d, budget))
    if (block.At(d, 1) == kClassInterfaceType && block.Field(d, 2) == subtype && block.Field(d, 3) == id) return true;
  return false;
}

// The VideoControl header the streaming header links into; null (with the
// line saying why) when there is none.
Position ControlHeaderOf(StreamingJudge& j, uint16_t totalLength, Position header, TEST_STATUS missingStatus) {
  // The caller picks the status of a missing interface or header: the input test aborts, the
  // output test reports an error.
  const Position control = ControlInterfaceBefore(j.block, totalLength, header);
  if (control == nullptr) {
    j.log.Line(missingStatus, "Couldn't retrieve Video Control Interface.");
    return nullptr;
  }
  // The search is limited to the bytes between the two. Beyond them lies the streaming header, and
  // an input header there has the very subtype that is searched for.
  uint16_t budget = static_cast<uint16_t>(header - control);
  // kInputHeader serves here as the subtype of the VideoControl header, which is 0x01 as well.
  const Position controlHeader = FindClassDescriptor(j.block, kClassInterfaceType, kInputHeader, control, &budget);
  if (controlHeader == nullptr) j.log.Line(missingStatus, "Couldn't retrieve Video Control Header Interface Descriptor.");
  return controlHeader;
}

// ---- the input header

void CheckInputAddress(StreamingJudge& j, Position h) {
  if (!j.block.HasField(h, 6)) return;
  const uint8_t address = j.block.Field(h, 6);
  // The direction and the upper bits are judged separately and each logs its own line. 0x81 passes
  // both tests, 0x91 has the right direction but fails the second.
  if (address < 0x80) {
    j.log.Error("Input Header bEndpoint Address direction is not IN.");
    j.Fail(kTagInputDirection);
  } else {
    j.log.Info("Input Header bEndPointAddress: 0x%02X.", address);
  }
  if (address > 0x8F) {
    j.log.Error("Input Header bEndpoint Address some bits D6..4 are set.");
    j.Fail(kTagInputAddressBits);
  } else {
    j.log.Info("Input Header bEndPointAddress: 0x%02X.", address);
  }
}

// A field at most `limit`, when the header holds it.
void CheckInputField(StreamingJudge& j, Position h, size_t offset, uint8_t limit, const char* bad, uint32_t tag,
                     const char* good) {
  if (!j.block.HasField(h, offset)) return;
  const uint8_t value = j.block.Field(h, offset);
  if (value > limit) {
    j.log.Error("%s", bad);
    j.Fail(tag);
  } else if (good != nullptr) {
    j.log.Info(good, value);
  }
}

void CheckInputControls(StreamingJudge& j, Position h) {
  const unsigned formats = j.block.Field(h, 3);
  const unsigned size = j.block.Field(h, 12);
  // With a control size of 0 there are no entries to read, whatever the number of formats.
  for (unsigned k = 0; k < formats && size > 0; ++k) {
    // The entries follow the 13 fixed bytes, one per format. With a size of 2, the entry of the
    // second format (k = 1) starts at byte 15.
    const size_t entry = 13 + k * size;
    for (unsigned i = 0; i < size; ++i) {
      // Later bytes lie even further out, so the first one beyond the descriptor ends the whole
      // check.
      if (!j.block.HasField(h, entry + i)) return;
      const uint8_t value = j.block.Field(h, entry + i);
      // Bits 0 to 5 of an entry's first byte may be set and its other bytes must be 0: 0x3F passes
      // as first byte, 0x40 fails. The logged number is the format's, so an entry of two bytes
      // logs it twice.
      if (value > (i == 0 ? 0x3F : 0)) {
        j.log.Error(i == 0 ? "bmaControls[%i] an invalid bit is set." : "bmaControls[%d] an invalid bit is set.",
                    static_cast<int>(k));
        j.Fail(kTagControls);
      } else {
        j.log.Info("bmaControls[%d] : 0x%02X.", static_cast<int>(k), value);
      }
    }
  }
}

// A failed check does not end the test: the fields are judged first, then the endpoint, the
// terminal and the format groups, so one run shows all findings. `remaining` must count from the
// header, as EndpointFollows expects.
void CheckInputHeader(StreamingJudge& j, uint16_t totalLength, Position h, uint16_t remaining) {
  const BlockView& b = j.block;
  j.log.Info("Found VS Interface Input Header Descriptor:\n  Length: %u\n  Total header length: %u\n  Number of "
             "formats: %u\n\n",
             b.At(h, 0), b.Word(h, 4), b.Field(h, 3));
  // Two formats with one control byte each need 2 * 1 + 13 = 15 bytes. A header that ends before
  // bControlSize fails in any case, because the sum would rest on a field it does not hold.
  const size_t expected = static_cast<size_t>(b.Field(h, 3)) * b.Field(h, 12) + 13;
  if (b.At(h, 0) != expected || !b.HasField(h, 12)) {
    j.log.Error("Input Header bLength is invalid.");
    j.Fail(kTagInputLength);
  }
  CheckInputAddress(j, h);
  CheckInputField(j, h, 7, 1, "Input Header bmInfo has some D7..1 bits set.", kTagInputInfo,
                  "Input Header bmInfo: 0x%02X.");
  if (b.HasField(h, 8)) {
    if (b.Field(h, 8) == 0) {
      j.log.Error("Input Header bTerminalLink is 0.");
      j.Fail(kTagInputLinkZero);
    } else {
      j.log.Info("Input Header bTerminalLink: %d.", b.Field(h, 8));
    }
  }
  CheckInputField(j, h, 9, 3, "Input Header bStillCaptureMethod is invalid.", kTagStillMethod,
                  "Input Header bStillCaptureMethod: %d.");
  CheckInputField(j, h, 10, 1, "Input Header bTriggerSupport is invalid.", kTagTriggerSupport,
                  "Input Header bTriggerSupport: %d.");
  CheckInputField(j, h, 11, 1, "Input Header bTriggerUsage is invalid.", kTagTriggerUsage, nullptr);
  CheckInputControls(j, h);
  if (b.HasField(h, 6)) {
    const uint8_t address = b.Field(h, 6);
    if (EndpointFollows(b, h, remaining, address)) {
      j.log.Info("We found the corresponding endpoint with bEndpointAddress : 0x%02X.", address);
    } else {
      j.log.Error("Input Header, we could not found the referred Endpoint\n");
      j.Fail(kTagInputEndpoint);
    }
  }
  if (b.HasField(h, 8)) {
    const Position controlHeader = ControlHeaderOf(j, totalLength, h, TEST_STATUS_ABORT);
    const uint8_t link = b.Field(h, 8);
    // If ControlHeaderOf found nothing it has logged the reason itself, so neither branch speaks
    // then.
    if (controlHeader != nullptr && TerminalExists(b, controlHeader, kOutputTerminal, link)) {
      j.log.Info("Input Header, The Linked Terminal ID : %d referred to is valid.", link);
    } else if (controlHeader != nullptr) {
      j.log.Error("Input Header, the Linked Terminal ID : %d referred to is invalid\n", link);
      j.Fail(kTagInputLink);
    }
  }
  const uint16_t running = FollowingWalk(j, kInput, h).Run();
  // The walk reads no further than wTotalLength, so a difference means that it skipped something
  // or stopped early. With a claimed 100 and an interface descriptor after 77 bytes, the running
  // length is 77 and the check fails.
  if (running == b.Word(h, 4)) {
    j.log.Info("Input Header found wTotalLength: %d.", running);
  } else {
    j.log.Error("Input Header found wTotalLength is invalid.");
    j.Fail(kTagInputTotal);
  }
}

// ---- the output header

void CheckOutputAddress(StreamingJudge& j, Position h) {
  if (!j.block.HasField(h, 6)) return;
  const uint8_t address = j.block.Field(h, 6);
  // As for the input header, direction and upper bits are judged separately: 0x01 passes both
  // tests, 0x11 fails the second, and 0x81 fails both because it is also above 0x0F.
  if (address >= 0x80) {
    j.log.Error("Output Header bEndpoint Address direction is not OUT.");
    j.Fail(kTagOutputDirection);
  } else {
    j.log.Info("Output Header bEndPointAddress: 0x%02X.", address);
  }
  if (address > 0x0F) {
    j.log.Error("Output Header bEndpoint Address some bits D6..4 are set.");
    j.Fail(kTagOutputAddressBits);
  } else {
    j.log.Info("Output Header bEndPointAddress: x0%02X.", address);
  }
}

// The terminal link is at byte 7, one earlier than in an input header, since an output header has
// no bmInfo.
void CheckOutputLinkNotZero(StreamingJudge& j, Position h) {
  if (!j.block.HasField(h, 7)) return;
  const uint8_t link = j.block.Field(h, 7);
  if (link == 0) {
    j.log.Error("Output Header bTerminalLink is 0.");
    j.Fail(kTagOutputLinkZero);
  } else {
    j.log.Info("Output Header bTerminalLink: %d.", link);
  }
}

// The terminal an OUT interface's data enters the function at is an input
// terminal of its VideoControl interface.
void CheckOutputLink(StreamingJudge& j, uint16_t totalLength, Position h) {
  if (!j.block.HasField(h, 7)) return;
  const uint8_t link = j.block.Field(h, 7);
  const Position controlHeader = ControlHeaderOf(j, totalLength, h, TEST_STATUS_ERROR);
  // ControlHeaderOf has already logged why there is nothing to search.
  if (controlHeader == nullptr) return;
  if (TerminalExists(j.block, controlHeader, kInputTerminal, link)) {
    j.log.Info(" Output Header, The Linked Terminal ID %d referred to is valid.", link);
  } else {
    j.log.Error(" Output Header, the Linked Terminal ID referred to is invalid\n");
    j.Fail(kTagOutputLink);
  }
}

// An output header is 8 bytes without bmaControls (the class's first
// version), else 9 with bControlSize at byte 8 and bNumFormats entries of
// that size after it.
bool OutputHeaderLengthHolds(const BlockView& b, Position h) {
  const uint8_t length = b.At(h, 0);
  if (length == kOutputHeaderWithoutControls) return true;
  // Two formats with one control byte each need 9 + 2 * 1 = 11 bytes. HasField comes first so that
  // bControlSize is read only when the header holds it.
  return b.HasField(h, 8) && length == 9 + static_cast<size_t>(b.Field(h, 3)) * b.Field(h, 8);
}

void CheckOutputHeader(StreamingJudge& j, uint16_t totalLength, Position h, uint16_t remaining) {
  const BlockView& b = j.block;
  if (OutputHeaderLengthHolds(b, h)) {
    j.log.Info("Output Header bLength: %d.", b.At(h, 0));
  } else {
    j.log.Error("Output Header bLength is invalid.");
    j.Fail(kTagOutputLength);
  }
  CheckOutputAddress(j, h);
  CheckOutputLinkNotZero(j, h);
  if (b.HasField(h, 6)) {
    const uint8_t address = b.Field(h, 6);
    if (EndpointFollows(b, h, remaining, address)) {
      j.log.Info("We found the corresponding Endpoint with bEndpointAddress : 0x%02X.", address);
    } else {
      j.log.Error("Output Header, we could not found the referred Endpoint\n");
      j.Fail(kTagOutputEndpoint);
    }
  }
  CheckOutputLink(j, totalLength, h);
  // The same walk as for the input header; kOutput changes the accepted groups, the index rule and
  // the texts.
  const uint16_t running = FollowingWalk(j, kOutput, h).Run();
  if (running == b.Word(h, 4)) {
    j.log.Info("Output Header found wTotalLength: %d.", running);
  } else {
    j.log.Error("Output Header found wTotalLength is invalid.");
    j.Fail(kTagOutputTotal);
  }
}

// ---- the interfaces under test

struct InterfaceTexts {
  // The subtype the test looks for. The other kind of header is an expected find, anything else a
  // misplaced one.
  uint8_t subtype;
  const char* misplacedBlock;
  const char* otherHeader;
  const char* headerMisplaced;
  uint32_t misplacedTag;
};

constexpr InterfaceTexts kInputTexts{
    kInputHeader, "The Class Specific VS Interface Descriptor is misplaced\n",
    "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is misplaced\n",
    "Input Header misplaced\n", kTagInputMisplaced};
constexpr InterfaceTexts kOutputTexts{
    kOutputHeader, "The Class Specific Video Streaming Interface Descriptor is misplaced\n",
    "There is no Output Header (If there is no Output Header, then there will be an Input Header) or it is misplaced\n",
    "Output Header is misplaced\n", kTagOutputMisplaced};

// The header under test after the interface, or null when the interface
// has none (what it has instead logged).
Position HeaderUnderTest(StreamingJudge& j, const InterfaceTexts& texts, Position interface, uint16_t& remaining) {
  // `remaining` is a reference so that the count the caller passes on to the header checks is the
  // one that belongs to the returned header.
  const Position d = NextDescriptor(j.block, interface, remaining);
  // Nothing after the interface: no header, and nothing to say.
  if (d == nullptr) return nullptr;
  if (j.Type(d) != kClassInterfaceType) {
    j.log.Error("%s", texts.misplacedBlock);
    return nullptr;
  }
  const uint8_t subtype = j.Subtype(d);
  if (subtype == texts.subtype) return d;
  // The interface runs in the other direction and belongs to the other test, so this is
  // information and raises no tag.
  if (subtype == kInputHeader || subtype == kOutputHeader) {
    j.log.Info("%s", texts.otherHeader);
  } else {
    j.log.Error("%s", texts.headerMisplaced);
    j.Fail(texts.misplacedTag);
  }
  return nullptr;
}

}  // namespace headers
}  // namespace

bool UvcHelper_CheckFormatIndex(VideoLog& log, uint8_t formatIndex, uint8_t expected, uint8_t numFormats,
                                const char* name) {
  // Being next in order is not enough, the header must have announced the format too. If it
  // announces 2 formats, a third with index 3 matches the expected 3 but fails because 3 is above
  // 2.
  if (formatIndex == expected && formatIndex <= numFormats) {
    char line[96];
    // snprintf cuts a long name to fit the buffer and still ends the line with a null character.
    std::snprintf(line, sizeof line, "%s Format Descriptor: index=%u", name, formatIndex);
    log.InfoInColour(line, 0, 0, 127);
    return true;
  }
  log.Line(TEST_STATUS_ERROR, "%s Format Descriptor: index=%u", name, formatIndex);
  log.Error("Invalid Format Index. (expected=%u)", expected);
  // Raises the tag but cannot touch a test status; a caller has to act on the false result, as
  // CheckIndex does.
  log.AssertUsb2(headers::kTagFormatIndex);
  return false;
}

void CheckInputHeaders(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  using namespace headers;
  StreamingJudge judge{log, status, block};
  StreamingWalkRules rules;
  // The input test aborts without a streaming interface, while the output test keeps the default
  // of StreamingWalkRules.
  rules.noStreamingStatus = TEST_STATUS_ABORT;
  WalkStreamingInterfaces(log, status, block, totalLength, rules, [&](Position interface, uint16_t remaining) {
    // Has to run before CheckInputHeader, because it updates `remaining` as well as finding the
    // header. A null result has been dealt with there.
    const Position header = HeaderUnderTest(judge, kInputTexts, interface, remaining);
    if (header != nullptr) CheckInputHeader(judge, totalLength, header, remaining);
    return true;
  });
}

void CheckOutputHeaders(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  using namespace headers;
  StreamingJudge judge{log, status, block};
  WalkStreamingInterfaces(log, status, block, totalLength, StreamingWalkRules{},
                          [&](Position interface, uint16_t remaining) {
                            // `remaining` is the callback's own copy, so changing it here does not
                            // disturb the walk over the interfaces.
                            const Position header = HeaderUnderTest(judge, kOutputTexts, interface, remaining);
                            if (header != nullptr) CheckOutputHeader(judge, totalLength, header, remaining);
                            return true;
                          });
}

}  // namespace uvc
