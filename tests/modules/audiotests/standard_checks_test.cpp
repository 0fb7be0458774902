// The standard descriptor walks (TD 4.03, 4.04, 4.05, 4.27, 4.28, 4.29) over
// annotated configuration and BOS sets: the rows each logs in order, the
// lines that carry a finding, and the corrupt variants of each set (a
// bLength of 0, a cut descriptor, a count or wTotalLength past the bytes).
#include <gtest/gtest.h>

#include <algorithm>

#include <audiotests/standard_checks.h>

#include "audio_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace standard_walks {

// ---- The descriptors the fixtures are built of ----

//                                  bLength type number alternate endpoints class subclass protocol iInterface
Bytes Setting(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass, uint8_t protocol = 0x30,
              uint8_t functionClass = 0x01) {
  // The endpoint count is only what the descriptor declares; no endpoint descriptor is added to
  // match it, so a case can declare two and supply one. The defaults, protocol 0x30 and class
  // 0x01, make a valid UAC3 interface, and a case overrides just the byte it means to break, as
  // Setting(0, 0, 1, 0x01, 0x20) does for the protocol. The length is fixed at 9, so the length
  // cases spell out their bytes instead.
  return {0x09, 0x04, number, alternate, endpoints, functionClass, subclass, protocol, 0x00};
}
//                              bLength type address attributes wMaxPacketSize bInterval
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t packet = 0x00C0) {
  // wMaxPacketSize goes out low byte first, so the default 0x00C0 becomes C0 00. In the
  // attributes, bits 0-1 are the transfer type, bits 2-3 the synchronization and bits 4-5 the
  // usage; the cases below are mostly one of these fields changed.
  return {0x07, 0x05, address, attributes, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8), 0x04};
}
// The leading 0x0A has to equal the real byte count, because OffsetOf steps from one descriptor to
// the next by that byte.
Bytes ClassEndpoint() { return {0x0A, 0x25, 0x01, 0, 0, 0, 0, 0, 0, 0}; }
// Type 0x24 marks a class-specific interface descriptor. TD 4.03 is expected to count this one by
// its subtype, while the TD 4.28 case only needs it to be class-specific.
Bytes Connectors() { return {0x07, 0x24, 0x0F, 0x7F, 0x00, 0x00, 0x00}; }

// 0x85 is IN endpoint 5, and attributes 0x03 mean interrupt with the synchronization and usage
// bits clear. Setting any of those bits, as 0x13 does, is a fault of its own in the tables.
const Bytes kInterrupt = Endpoint(0x85, 0x03, 6);
// 0x0D is binary 00 11 01: data usage, synchronous, isochronous. A synchronous endpoint needs no
// feedback endpoint, so FullParts follows it with none.
const Bytes kSyncIn = Endpoint(0x81, 0x0D);
// 0x05 is binary 00 01 01: data usage, asynchronous, isochronous. Being an asynchronous OUT
// endpoint, it makes the walk expect the feedback endpoint.
const Bytes kAsyncOut = Endpoint(0x02, 0x05);
// 0x11 is binary 01 00 01: feedback usage, no synchronization, isochronous. Its number, 3, is one
// above the data endpoint 0x02; the FeedbackTwoAbove case moves it to 0x84 and expects row 46.
const Bytes kFeedback = Endpoint(0x83, 0x11, 4);

// A full function: AudioControl with its interrupt endpoint, an IN setting
// and an asynchronous OUT setting with its feedback endpoint.
std::vector<Bytes> FullParts() {
  // The tables address these parts by index: 1 is the control setting, 3 the interrupt endpoint, 5
  // and 9 the settings with endpoints, 6 and 10 the data endpoints, 12 the feedback endpoint.
  // Adding or moving a part here shifts what every With, Inserted and Dropped call on this list
  // hits.
  return {Iad(0x01, 0x01, 0x30, 3),  Setting(0, 0, 1, 0x01), Uac3Header(), kInterrupt,
          Setting(1, 0, 0, 0x02),    Setting(1, 1, 1, 0x02), kSyncIn,      ClassEndpoint(),
          Setting(2, 0, 0, 0x02),    Setting(2, 1, 2, 0x02), kAsyncOut,    ClassEndpoint(),
          kFeedback};
}

// The interface count is taken from the caller and not worked out from the parts, so a case that
// adds an interface has to pass the new number too. NoInterface passes 0 with an IAD alone.
Bytes Join(const std::vector<Bytes>& parts, uint8_t interfaces = 3) {
  // The configuration header becomes descriptor 0 of the set, so part n of the list is descriptor
  // n + 1. The two zero bytes hold the place of wTotalLength until the size is known.
  Bytes set = {0x09, 0x02, 0x00, 0x00, interfaces, 0x01, 0x00, 0x80, 0x32};
  for (const Bytes& d : parts) set.insert(set.end(), d.begin(), d.end());
  // This has to come after the loop, since wTotalLength covers the header and all the parts. It is
  // stored low byte first: a set of 300 bytes (0x012C) gets 2C 01.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// A BADD function of `profile` at interface `first`: AudioControl (with
// `controlEndpoints`), then an OUT and an IN AudioStreaming interface.
std::vector<Bytes> BaddParts(uint8_t profile = 0x24, uint8_t first = 0, std::vector<Bytes> controlEndpoints = {},
                             Bytes out = Endpoint(0x01, 0x0D), Bytes in = Endpoint(0x82, 0x0D)) {
  // The profile goes into the IAD as its subclass. The control setting takes its endpoint count
  // from the list, so the declared and supplied counts agree however many endpoints a case passes,
  // zero included.
  std::vector<Bytes> parts = {Iad(0x01, profile, 0x30, 3, first),
                              Setting(first, 0, static_cast<uint8_t>(controlEndpoints.size()), 0x01)};
  parts.insert(parts.end(), controlEndpoints.begin(), controlEndpoints.end());
  // Without control endpoints these land at parts 2 to 7: the first streaming interface at 2, 3
  // and 4, the second at 5, 6 and 7. Each control endpoint pushes them one further, so the indices
  // in the tables hold only for an empty list.
  const std::vector<Bytes> streaming = {Setting(first + 1, 0, 0, 0x02), Setting(first + 1, 1, 1, 0x02), out,
                                        Setting(first + 2, 0, 0, 0x02), Setting(first + 2, 1, 1, 0x02), in};
  parts.insert(parts.end(), streaming.begin(), streaming.end());
  return parts;
}
// Profile 0x25 is the one whose control interface is expected to have an interrupt endpoint:
// without it the TD 4.28 table expects row 792. Address 0x83 stays clear of the streaming
// endpoints 0x01 and 0x82.
std::vector<Bytes> AdapterParts() { return BaddParts(0x25, 0, {Endpoint(0x83, 0x03, 6)}); }

// The parts with one replaced, inserted or dropped.
std::vector<Bytes> With(std::vector<Bytes> parts, size_t at, Bytes replacement) {
  // The list is taken by value, so each case damages its own copy. The index must lie inside the
  // list; it is not checked.
  parts[at] = std::move(replacement);
  return parts;
}
std::vector<Bytes> Inserted(std::vector<Bytes> parts, size_t at, Bytes extra) {
  // The extra part goes in front of the one now at that index. In nested calls the outer index
  // counts in the list already lengthened: Inserted(Inserted(BaddParts(), 2, a), 5, b) puts b
  // right before the OUT endpoint, which has moved from 4 to 5.
  parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
  return parts;
}
std::vector<Bytes> Dropped(std::vector<Bytes> parts, size_t at) {
  // Declared counts stay as they were, which is how a case makes an endpoint go missing: without
  // part 3 the control setting of FullParts still announces one. Nested calls drop the higher
  // index first, as in Dropped(Dropped(parts, 7), 6), so that the lower one still points at the
  // intended part.
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
  return parts;
}
std::vector<Bytes> Plus(std::vector<Bytes> parts, const std::vector<Bytes>& more) {
  // Neither the IAD nor the configuration header learns of the added parts; that takes Counting
  // and the second argument of Join.
  parts.insert(parts.end(), more.begin(), more.end());
  return parts;
}

// The parts with the IAD (the first part) counting `count` interfaces.
std::vector<Bytes> Counting(std::vector<Bytes> parts, uint8_t count) {
  // Byte 3 of an IAD is bInterfaceCount. The IAD has to be part 0, so Counting must not be applied
  // to a list that starts with another descriptor.
  parts[0][3] = count;
  return parts;
}

// Corrupt forms of a set.
Bytes ZeroLengthAt(Bytes set, size_t offset) {
  // A walk that advances by bLength alone would stay on this descriptor forever, so these cases
  // also prove that it ends.
  set[offset] = 0;
  return set;
}
Bytes CutAt(Bytes set, size_t size) {
  // Only the bytes go; wTotalLength keeps its old value and so claims more than there is. Cutting
  // kFull to 12 leaves the 9-byte header and the first 3 bytes of the IAD.
  set.resize(size);
  return set;
}
Bytes TotalLength(Bytes set, uint16_t total) {
  // The reverse of CutAt: the claim changes and the bytes stay. 0x400 claims 1024 bytes, while a
  // smaller value hides descriptors that are still in the buffer.
  set[2] = static_cast<uint8_t>(total & 0xFF);
  set[3] = static_cast<uint8_t>(total >> 8);
  return set;
}
// The offset of the n-th descriptor of a set.
size_t OffsetOf(const Bytes& set, size_t n) {
  size_t at = 0;
  // Each bLength is trusted as the step, so the set must be intact and hold at least n
  // descriptors; the offset is taken from the good set before the copy is damaged. In kFull, n = 6
  // is setting 1 of interface 1, n = 10 is setting 1 of interface 2, and n = 13 is the feedback
  // endpoint.
  for (size_t i = 0; i < n; ++i) at += set[at];
  return at;
}

std::vector<uint32_t> RowsOf(const RecordingLog& log) {
  // Log order and repeats are kept, so a row logged twice has to appear twice in the expected
  // list.
  std::vector<uint32_t> rows;
  for (const Row& row : log.rows) rows.push_back(row.row);
  return rows;
}
bool Says(const RecordingLog& log, const std::string& text, TEST_STATUS status) {
  // A missing line and a line with another status both give false. Only the one line that Find
  // returns is compared.
  const LineSeen* line = log.Find(text);
  return line != nullptr && line->status == status;
}

struct WalkCase {
  std::string name;
  Bytes set;
  // An empty list is a real expectation: the walk must log no row at all.
  std::vector<uint32_t> rows;
  std::string line = {};  // a line that must appear, at `status`
  // Used only when a line is given. A case that names a line but no status therefore requires it
  // to be plain information.
  TEST_STATUS status = TEST_STATUS_INFO;
};
// GoogleTest needs case names that are unique within a table and made of letters and digits, hence
// InterruptAttributes13 and not a spelling with a dash or a space.
std::string CaseName(const testing::TestParamInfo<WalkCase>& info) { return info.param.name; }

// ---- TD 4.03 ----

class StandardInterfaceTest : public testing::TestWithParam<WalkCase> {};

TEST_P(StandardInterfaceTest, RowsInOrder) {
  const WalkCase& c = GetParam();
  RecordingLog log;
  // The 2 is the configuration number that comes back in the expected texts, such as
  // "Configuration 2 has 1 function"; the two have to change together.
  uac3::StandardInterfaceChecks(log, c.set, 2);
  EXPECT_EQ(RowsOf(log), c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(Says(log, c.line, c.status)) << c.line;
  }
  // No other status is accepted for a row of this walk. The walks below are checked for the order
  // of their rows only.
  for (const Row& row : log.rows) EXPECT_EQ(row.status, TEST_STATUS_FAIL);
}

// Constants of one file are initialized from top to bottom, so this must stay below kInterrupt,
// kSyncIn, kAsyncOut and kFeedback, which FullParts reads.
const Bytes kFull = Join(FullParts());
const Bytes kHeadset = Join(BaddParts());

// A BADD variant of a fault expects the general rows first and its own after them: two control
// endpoints give {137} in a full function and {137, 654} in a BADD one. An added interface needs
// both counts raised, by Counting and by Join, or the case would test the mismatch instead. Among
// the corrupt sets, a zero length at descriptor 6 leaves interface 1 with setting 0 alone, and a
// total length that stops at descriptor 10 does the same to interface 2, so both give {47, 1006}.
INSTANTIATE_TEST_SUITE_P(
    Walks, StandardInterfaceTest,
    testing::Values(
        WalkCase{"Full", kFull, {}, "Audio 3.0 Function has 3 interfaces."},
        WalkCase{"Headset", kHeadset, {}, "Configuration 2 has 1 function"},
        WalkCase{"LegacyOnly", Uac2Function(), {}, "  Skipping to next Function."},
        WalkCase{"VendorThenBadd",
                 Join(Plus({Setting(0, 0, 0, 0x00, 0x00, 0xFF)}, BaddParts(0x24, 1)), 4),
                 {},
                 "Configuration 2 has 2 functions"},
        // The first interface is an AudioStreaming one and the AudioControl
        // interface comes second.
        WalkCase{"StreamingFirst",
                 Join({Iad(0x01, 0x01, 0x30, 2), Setting(0, 0, 0, 0x02), Setting(0, 1, 1, 0x02), kSyncIn,
                       Setting(1, 0, 0, 0x01)},
                      2),
                 {139, 76, 138, 76, 76},
                 "First Interface of Audio Function is not an Audio Control. (SubClass = 0x02)",
                 TEST_STATUS_ERROR},
        WalkCase{"NoControlInterface",
                 Join({Iad(0x01, 0x01, 0x30, 2), Setting(0, 0, 0, 0x02), Setting(0, 1, 1, 0x02), kSyncIn}, 1),
                 {139, 76, 138, 76, 75},
                 "Audio 3.0 Function does not have an Audio Control Interface.",
                 TEST_STATUS_ERROR},
        WalkCase{"TwoControlInterfaces",
                 Join(Inserted(Counting(FullParts(), 4), 4, Setting(3, 0, 0, 0x01)), 4),
                 {36, 76},
                 "Found Audio Control Interface. (Found 2 so far in this Function)",
                 TEST_STATUS_ERROR},
        WalkCase{"StreamingWithoutAlternate",
                 Join(Plus(Counting(FullParts(), 4), {Setting(3, 0, 0, 0x02)}), 4),
                 {47, 1006},
                 "Audio Streaming Interface 0x03 does not have an alternate setting.",
                 TEST_STATUS_ERROR},
        // The BADD rows follow for every BADD profile, 0x20 to 0x26.
        WalkCase{"GenericIoStreamingWithoutAlternate", Join(Dropped(Dropped(BaddParts(0x20), 7), 6)),
                 {47, 1006, 618, 798}},
        WalkCase{"SpeakerphoneStreamingWithoutAlternate", Join(Dropped(Dropped(BaddParts(0x26), 7), 6)),
                 {47, 1006, 618, 798}},
        WalkCase{"BaddStreamingWithoutAlternate",
                 Join(Dropped(Dropped(BaddParts(), 7), 6)),
                 {47, 1006, 618, 798},
                 "Number of Audio Streaming Interface Alternate settings: 1.",
                 TEST_STATUS_ERROR},
        WalkCase{"MidiBeforeStreaming",
                 Join(Inserted(Counting(FullParts(), 4), 8, Setting(3, 0, 0, 0x03)), 4),
                 {78},
                 "Found non-MIDI Interface after the first MIDI interface.",
                 TEST_STATUS_ERROR},
        WalkCase{"MidiStreamingMidi",
                 Join(Plus(Inserted(Counting(FullParts(), 5), 4, Setting(3, 0, 0, 0x03)), {Setting(4, 0, 0, 0x03)}), 5),
                 {78, 78, 77},
                 "Found MIDI Interface. (Found 2 so far in this Function)"},
        WalkCase{"MidiLast", Join(Plus(Counting(FullParts(), 5), {Setting(3, 0, 0, 0x03), Setting(4, 0, 0, 0x03)}), 5), {}},
        WalkCase{"MidiFirst",
                 Join({Iad(0x01, 0x01, 0x30, 2), Setting(0, 0, 0, 0x03), Setting(1, 0, 0, 0x01)}, 2),
                 {139, 76, 138, 76, 77, 78, 76},
                 "MIDI Streaming Interface number: 0",
                 TEST_STATUS_ERROR},
        WalkCase{"Connectors", Join(Inserted(FullParts(), 3, Connectors())), {88},
                 "Number of Connectors Descriptors in Function: 1", TEST_STATUS_ERROR},
        WalkCase{"ExtendedTerminal", Join(Inserted(FullParts(), 3, {0x06, 0x24, 0x04, 0x01, 0x00, 0x00})), {88},
                 "Number of Extended Terminal Descriptors in Function: 1", TEST_STATUS_ERROR},
        WalkCase{"Cluster", Join(Inserted(FullParts(), 3, {0x04, 0x26, 0x00, 0x00})), {88},
                 "Number of Cluster Descriptors in Function: 1.", TEST_STATUS_ERROR},
        WalkCase{"ControlTwoEndpoints", Join(Inserted(With(FullParts(), 1, Setting(0, 0, 2, 0x01)), 4, kInterrupt)),
                 {137}},
        WalkCase{"BaddControlTwoEndpoints", Join(BaddParts(0x24, 0, {Endpoint(0x83, 3, 6), Endpoint(0x84, 3, 6)})),
                 {137, 654}},
        WalkCase{"ControlProtocol20", Join(With(FullParts(), 1, Setting(0, 0, 1, 0x01, 0x20))), {8, 140, 272}},
        WalkCase{"BaddControlProtocol20", Join(With(BaddParts(), 1, Setting(0, 0, 0, 0x01, 0x20))),
                 {8, 140, 272, 657}},
        WalkCase{"ControlLength10",
                 Join(With(FullParts(), 1, {0x0A, 0x04, 0x00, 0x00, 0x01, 0x01, 0x01, 0x30, 0x00, 0x00})),
                 {135, 271}},
        WalkCase{"ControlAlternateSetting", Join(Inserted(FullParts(), 2, Setting(0, 1, 0, 0x01))), {41, 136},
                 "Number of Audio Control Interface Alternate settings: 2.", TEST_STATUS_ERROR},
        WalkCase{"ZeroBandwidthWithEndpoint", Join(With(FullParts(), 4, Setting(1, 0, 1, 0x02))), {46}},
        WalkCase{"BaddZeroBandwidthWithEndpoint", Join(With(BaddParts(), 2, Setting(1, 0, 1, 0x02))), {46, 803}},
        WalkCase{"ThreeEndpoints", Join(With(FullParts(), 5, Setting(1, 1, 3, 0x02))), {45}},
        WalkCase{"BaddThreeEndpoints", Join(With(BaddParts(), 3, Setting(1, 1, 3, 0x02))), {45, 809}},
        WalkCase{"SettingProtocol20", Join(With(FullParts(), 5, Setting(1, 1, 1, 0x02, 0x20))), {272}},
        WalkCase{"BaddSettingProtocol20", Join(With(BaddParts(), 3, Setting(1, 1, 1, 0x02, 0x20))), {272, 812}},
        WalkCase{"BaddZeroSettingProtocol20", Join(With(BaddParts(), 2, Setting(1, 0, 0, 0x02, 0x20))),
                 {8, 272, 806, 812}},
        WalkCase{"BaddSettingLength10",
                 Join(With(BaddParts(), 3, {0x0A, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00, 0x00})),
                 {271, 807}},
        WalkCase{"BaddZeroSettingLength10",
                 Join(With(BaddParts(), 2, {0x0A, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x30, 0x00, 0x00})),
                 {271, 800, 807}},
        WalkCase{"UnknownSubclass", Join(Plus(Counting(FullParts(), 4), {Setting(3, 0, 0, 0x04)}), 4), {11}},
        WalkCase{"NotAudioInside", Join(Plus(Counting(FullParts(), 4), {Setting(3, 0, 0, 0x00, 0x00, 0xFF)}), 4), {10, 74},
                 "Interface 3 is not Audio 3.0. (Class = 0xFF, Protocol = 0x00)", TEST_STATUS_ERROR},
        WalkCase{"BaddNotAudioInside", Join(Plus(Counting(BaddParts(0x24, 0), 4), {Setting(3, 0, 0, 0x00, 0x00, 0xFF)}), 4),
                 {10, 74, 655, 804, 810}},
        WalkCase{"NotAudioFirst",
                 Join({Iad(0x01, 0x01, 0x30, 2), Setting(0, 0, 0, 0x00, 0x00, 0xFF), Setting(1, 0, 0, 0x01)}, 2),
                 {10, 74, 139, 76, 138, 76},
                 "Interface is not Audio. (Class = 0xFF)",
                 TEST_STATUS_ERROR},
        // Corrupt sets: the walk reads what the bytes hold and ends.
        WalkCase{"ZeroLengthInsideStreaming", ZeroLengthAt(kFull, OffsetOf(kFull, 6)), {47, 1006}},
        WalkCase{"CutInsideFeedback", CutAt(kFull, kFull.size() - 3), {}},
        WalkCase{"CutInsideIad", CutAt(kFull, 12), {}, "Configuration 2 has 0 functions"},
        WalkCase{"TotalLengthPastTheBytes", TotalLength(kFull, 0x400), {}},
        WalkCase{"TotalLengthShort", TotalLength(kFull, static_cast<uint16_t>(OffsetOf(kFull, 10))), {47, 1006}}),
    CaseName);

// A good function's own lines stay information; only a fault turns them into errors.
TEST(StandardInterfaceTest, AGoodFunctionsSettingLinesAreInformation) {
  // The table expects the same kind of count line as an error when a BADD streaming interface has
  // one setting. Here settings 0 and 1 make 2, and the line has to stay information.
  RecordingLog log;
  uac3::StandardInterfaceChecks(log, kFull, 2);
  EXPECT_TRUE(Says(log, "Audio Control Interface Alternate Setting: 0x00.", TEST_STATUS_INFO));
  EXPECT_TRUE(Says(log, "Number of Audio Streaming Interface Alternate settings: 2.", TEST_STATUS_INFO));
}

TEST(StandardInterfaceTest, AFunctionOfAnotherRevisionEndsTheWalk) {
  RecordingLog log;
  // Only the IAD says 0x31; the interfaces behind it still say 0x30. The outcome is an exception
  // and not a row, so a caller has to be ready for it.
  EXPECT_THROW(uac3::StandardInterfaceChecks(log, Join(With(FullParts(), 0, Iad(0x01, 0x01, 0x31, 3))), 0),
               KXRunTimeException);
}

// ---- TD 4.04 ----

class EndpointDescriptorTest : public testing::TestWithParam<WalkCase> {};

TEST_P(EndpointDescriptorTest, RowsInOrder) {
  const WalkCase& c = GetParam();
  RecordingLog log;
  uac3::EndpointDescriptorChecks(log, c.set, 2);
  // Unlike the TD 4.03 test, this one compares the row numbers without their status.
  EXPECT_EQ(RowsOf(log), c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(Says(log, c.line, c.status)) << c.line;
  }
}

// Expected as information in both uses: with no row after a synchronous endpoint, and beside row
// 284 after an asynchronous one. The row, not the line, carries the fault.
const std::string kNoFeedback = "Feedback Descriptor is not present.";
// InterruptMissing expects this line with a FAIL status and no row, so checking rows alone would
// let that fault pass unnoticed.
const std::string kNoInterrupt =
    "Interrupt Endpoint Descriptor is not present but it is mentioned in Audio Control Interface Descriptor.";

// Most cases change one field of a good endpoint. 0xA1 is 0x81 with address bit 5 set (row 277),
// and 0x4D is 0x0D with attribute bit 6 set (row 278). 0x01 clears the synchronization and 0x1D
// changes the usage bits, and both give row 15. CutInsideFeedback removes 3 of the 7 bytes;
// length, type, address and attributes survive, and no row is expected. A zero length there, or a
// total length that ends before it, makes the feedback endpoint absent: row 284.
INSTANTIATE_TEST_SUITE_P(
    Walks, EndpointDescriptorTest,
    testing::Values(
        WalkCase{"Full", kFull, {}, "Interface 2 (alternate setting 1) is a USB 3 Audio Streaming interface."},
        WalkCase{"SynchronousWithoutFeedback", kFull, {}, kNoFeedback},
        WalkCase{"BaddOnly", kHeadset, {},
                 "Configuration 2 does not contain a full USB Audio 3 Audio Interface Association."},
        WalkCase{"NoInterface", Join({Iad(0x01, 0x01, 0x30, 3)}, 0), {},
                 "Configuration 2 does not have an Interface Descriptor.", TEST_STATUS_ABORT},
        WalkCase{"InterruptAttributes13", Join(With(FullParts(), 3, Endpoint(0x85, 0x13, 6))), {270}},
        WalkCase{"InterruptLength8", Join(With(FullParts(), 3, {0x08, 0x05, 0x85, 0x03, 0x06, 0x00, 0x08, 0x00})),
                 {267}},
        WalkCase{"InterruptAddressBits", Join(With(FullParts(), 3, Endpoint(0xF5, 0x03, 6))), {268}},
        // The search for the interrupt endpoint finds the isochronous one.
        WalkCase{"InterruptMissing", Join(Dropped(FullParts(), 3)), {}, kNoInterrupt, TEST_STATUS_FAIL},
        WalkCase{"ControlTwoEndpointsNotChecked",
                 Join(With(With(FullParts(), 1, Setting(0, 0, 2, 0x01)), 3, Endpoint(0x85, 0x13, 6))), {}},
        WalkCase{"ControlNoEndpointNotChecked",
                 Join(With(Dropped(FullParts(), 3), 1, Setting(0, 0, 0, 0x01))), {}},
        WalkCase{"DataWithoutSynchronization", Join(With(FullParts(), 6, Endpoint(0x81, 0x01))), {15}},
        WalkCase{"DataUsageFeedback", Join(With(FullParts(), 6, Endpoint(0x81, 0x1D))), {15}},
        WalkCase{"DataAddressBits", Join(With(FullParts(), 6, Endpoint(0xA1, 0x0D))), {277}},
        WalkCase{"DataAttributeBits", Join(With(FullParts(), 6, Endpoint(0x81, 0x4D))), {278}},
        // An AudioStreaming interface of setting 0 alone has no endpoint to
        // check: the next interface's data endpoint is checked once, for its
        // own setting 1.
        WalkCase{"StreamingInterfaceOfSettingZeroAlone",
                 Join(Counting(Inserted(With(FullParts(), 6, Endpoint(0xA1, 0x0D)), 4, Setting(3, 0, 0, 0x02)), 4), 4),
                 {277}},
        WalkCase{"DataLength9",
                 Join(With(FullParts(), 6, {0x09, 0x05, 0x81, 0x0D, 0xC0, 0x00, 0x04, 0x00, 0x00})),
                 {276},
                 "In Data Endpoint,expected length is not present.",
                 TEST_STATUS_ERROR},
        WalkCase{"AsynchronousWithoutFeedback", Join(Dropped(FullParts(), 12)), {284}, kNoFeedback},
        WalkCase{"AdaptiveWithoutFeedback", Join(Dropped(With(FullParts(), 10, Endpoint(0x02, 0x09)), 12)), {284}},
        // Once raised, the expectation holds for a later synchronous endpoint.
        WalkCase{"SynchronousAfterAsynchronous",
                 Join(Plus(FullParts(), {Setting(3, 0, 0, 0x02), Setting(3, 1, 1, 0x02), Endpoint(0x84, 0x0D),
                                         ClassEndpoint()}),
                      4),
                 {284}},
        WalkCase{"FeedbackTwoAbove", Join(With(FullParts(), 12, Endpoint(0x84, 0x11, 4))), {46}},
        WalkCase{"FeedbackSynchronized", Join(With(FullParts(), 12, Endpoint(0x83, 0x15, 4))), {15}},
        WalkCase{"FeedbackUsageData", Join(With(FullParts(), 12, Endpoint(0x83, 0x01, 4))), {15}},
        WalkCase{"FeedbackAddressBits", Join(With(FullParts(), 12, Endpoint(0xB3, 0x11, 4))), {286}},
        WalkCase{"FeedbackAttributeBits", Join(With(FullParts(), 12, Endpoint(0x83, 0x91, 4))), {287}},
        // Without its class-specific endpoint the feedback endpoint is the
        // descriptor that follows the data endpoint, so it is not read as one.
        WalkCase{"NoClassSpecificEndpoint", Join(Dropped(FullParts(), 11)), {284},
                 "Class specific endpoint is not present.", TEST_STATUS_ERROR},
        WalkCase{"DataEndpointLast", Join(Dropped(Dropped(FullParts(), 12), 11)), {284},
                 "Class specific endpoint is not present.", TEST_STATUS_ERROR},
        // A streaming setting with no endpoint left ends the walk there.
        WalkCase{"LastSettingWithoutEndpoint",
                 Join(Plus(FullParts(), {Setting(3, 0, 0, 0x02), Setting(3, 1, 1, 0x02), Setting(4, 0, 0, 0x04)}), 5),
                 {}},
        WalkCase{"MidiInterface", Join(Plus(FullParts(), {Setting(3, 0, 0, 0x03)}), 4), {},
                 "Interface 3 (alternate setting 0) is a USB 3 Audio MIDI interface."},
        WalkCase{"UnknownSubclass", Join(Plus(FullParts(), {Setting(3, 0, 0, 0x04)}), 4), {11},
                 "Interface 3 (alternate setting 0) is not a valid USB 3 Audio interface (Interface SubClass = 0x04).",
                 TEST_STATUS_ERROR},
        WalkCase{"VendorInterface", Join(Plus(FullParts(), {Setting(3, 0, 0, 0x00, 0x00, 0xFF)}), 4), {},
                 "Interface 3 (alternate setting 0) is not a USB 3 Audio interface. (Interface Class = 255, "
                 "Interface SubClass = 0)"},
        // Corrupt sets.
        WalkCase{"ZeroLengthAtFeedback", ZeroLengthAt(kFull, OffsetOf(kFull, 13)), {284}},
        WalkCase{"CutInsideFeedback", CutAt(kFull, kFull.size() - 3), {}},
        WalkCase{"TotalLengthPastTheBytes", TotalLength(kFull, 0x400), {}},
        WalkCase{"TotalLengthBeforeFeedback", TotalLength(kFull, static_cast<uint16_t>(OffsetOf(kFull, 13))), {284}}),
    CaseName);

// An interface descriptor that ends the configuration is the walk's last
// stop: nothing is read past it.
TEST(EndpointDescriptorWalkTest, AnInterfaceThatEndsTheConfigurationEndsTheWalk) {
  // The added interface is the last 9 bytes of the set, with nothing behind it for the walk to
  // look ahead to.
  RecordingLog log;
  uac3::EndpointDescriptorChecks(log, Join(Plus(FullParts(), {Setting(3, 0, 0, 0x03)}), 4), 2);
  // ASSERT and not EXPECT, because back() on an empty list is undefined; the test has to stop here
  // if nothing was logged.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().text, "Interface 3 (alternate setting 0) is a USB 3 Audio MIDI interface.");
}

// ---- TD 4.28 ----

struct BaddCase {
  std::string name;
  Bytes set;
  std::vector<uint32_t> rows;
  // It stands before the line, so a case that names a line must spell out the speed even when it
  // is the default 2. The headset gives row 617 at 0 and no row at 1 or 2.
  uint32_t speed = 2;
  std::string line = {};
  TEST_STATUS status = TEST_STATUS_INFO;
};
std::string BaddName(const testing::TestParamInfo<BaddCase>& info) { return info.param.name; }

class BaddInterfaceTest : public testing::TestWithParam<BaddCase> {};

TEST_P(BaddInterfaceTest, RowsInOrder) {
  const BaddCase& c = GetParam();
  RecordingLog log;
  // Configuration 1 here, against 2 in the walks above, so the expected texts of this table say
  // "Configuration 1".
  uac3::BaddInterfaceChecks(log, c.set, 1, c.speed);
  EXPECT_EQ(RowsOf(log), c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(Says(log, c.line, c.status)) << c.line;
  }
}

// Shared by the TD 4.28 and TD 4.29 tables. It is a good set in both, so a row it causes in either
// is a false finding.
const Bytes kAdapter = Join(AdapterParts());

// Rows repeat per finding: two class-specific descriptors give 610 and 611 twice, and two adapters
// without a control endpoint give 792 twice. An adapter with two endpoints breaks both its own
// rule and the general limit, {792, 790}, where a headset gives {790} only. Some faults show in a
// line and no row, so those cases must name the line. ZeroLengthInside hits descriptor 3, setting
// 0 of the first streaming interface; the walk ends before any streaming interface and reports
// that there is none.
INSTANTIATE_TEST_SUITE_P(
    Walks, BaddInterfaceTest,
    testing::Values(
        BaddCase{"Headset", kHeadset, {}},
        BaddCase{"Adapter", kAdapter, {}},
        BaddCase{"LowSpeed", kHeadset, {617}, 0},
        BaddCase{"FullSpeed", kHeadset, {}, 1},
        BaddCase{"FullOnly", kFull, {}, 2, "Configuration 1 does not contain a USB Audio 3 BADD Audio Interface Association."},
        BaddCase{"ClassSpecificTwice", Join(Inserted(Inserted(BaddParts(), 2, Uac3Header()), 5, Connectors())),
                 {610, 611, 610, 611}},
        BaddCase{"ClassSpecificEndpoint", Join(Inserted(BaddParts(), 5, ClassEndpoint())), {610, 611}},
        // Class-specific types run from CS_CONFIGURATION (0x22) to CS_CLUSTER
        // (0x26); CS_DEVICE (0x21) is not among them.
        BaddCase{"ClassSpecificConfigurationAndCluster",
                 Join(Inserted(Inserted(BaddParts(), 2, {0x04, 0x22, 0x00, 0x00}), 3, {0x04, 0x26, 0x00, 0x00})),
                 {610, 611, 610, 611}},
        BaddCase{"ClassSpecificDevice", Join(Inserted(BaddParts(), 2, {0x04, 0x21, 0x00, 0x00})), {}},
        BaddCase{"TypeAfterClassSpecific", Join(Inserted(BaddParts(), 2, {0x04, 0x27, 0x00, 0x00})), {}},
        BaddCase{"AdapterWithoutEndpoint", Join(BaddParts(0x25)), {792}},
        BaddCase{"AdapterTwoEndpoints", Join(BaddParts(0x25, 0, {Endpoint(0x83, 3, 6), Endpoint(0x84, 3, 6)})),
                 {792, 790}},
        BaddCase{"HeadsetTwoEndpoints", Join(BaddParts(0x24, 0, {Endpoint(0x83, 3, 6), Endpoint(0x84, 3, 6)})),
                 {790}},
        BaddCase{"Midi", Join(Plus(Counting(BaddParts(), 4), {Setting(3, 0, 0, 0x03)}), 4), {616}},
        BaddCase{"NotAudio", Join(Plus(Counting(BaddParts(), 4), {Setting(3, 0, 0, 0x00, 0x00, 0xFF)}), 4), {}, 2,
                 "Audio 3.0 BADD function has a non-Audio 3.0 interface.", TEST_STATUS_ABORT},
        BaddCase{"Protocol20", Join(With(BaddParts(), 1, Setting(0, 0, 0, 0x01, 0x20))), {}, 2,
                 "Audio 3.0 BADD function has a non-Audio 3.0 interface.", TEST_STATUS_ABORT},
        BaddCase{"NoStreaming", Join({Iad(0x01, 0x21, 0x30, 1), Setting(0, 0, 0, 0x01)}, 1), {}, 2,
                 "An Audio 3.0 BADD Function must have at least one streaming interface.", TEST_STATUS_FAIL},
        // Only BADD functions are walked.
        BaddCase{"FullBesideBadd", Join(Plus(BaddParts(), With(FullParts(), 0, Iad(0x01, 0x01, 0x30, 3, 3))), 6), {}},
        BaddCase{"TwoBaddFunctions", Join(Plus(BaddParts(0x25), BaddParts(0x25, 3)), 6), {792, 792}},
        BaddCase{"ZeroLengthInside", ZeroLengthAt(kHeadset, OffsetOf(kHeadset, 3)), {}, 2,
                 "An Audio 3.0 BADD Function must have at least one streaming interface.", TEST_STATUS_FAIL},
        BaddCase{"TotalLengthPastTheBytes", TotalLength(kAdapter, 0x300), {}}),
    BaddName);

// ---- TD 4.29 ----

class BaddEndpointTest : public testing::TestWithParam<WalkCase> {};

TEST_P(BaddEndpointTest, RowsInOrder) {
  const WalkCase& c = GetParam();
  RecordingLog log;
  // The configuration number is 1, as in the TD 4.28 test; this walk takes no speed.
  uac3::BaddEndpointChecks(log, c.set, 1);
  EXPECT_EQ(RowsOf(log), c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(Says(log, c.line, c.status)) << c.line;
  }
}

// The leading space belongs to the logged text and must be kept. The line is expected as an error
// together with row 792.
const std::string kAdapterInterruptLine =
    " Interrupt Endpoint is not present but it is shown in standard audio control descriptor.";

// The mixed pairs run in both orders to show that rows follow descriptor order: {619, 621} turns
// into {621, 619}. Row 621 goes away for an asynchronous endpoint that has its feedback endpoint;
// inserting at 5 puts that one right behind the OUT endpoint at part 4. Direction is address bit
// 7, so 0x81 with 0x82, or 0x01 with 0x02, gives row 615. A second IN setting of the same
// interface does not, but a second function with its own OUT and IN gives 615 twice. Interrupt
// attributes 0x0F are 0x03 with both synchronization bits set: row 795.
INSTANTIATE_TEST_SUITE_P(
    Walks, BaddEndpointTest,
    testing::Values(
        WalkCase{"Headset", kHeadset, {}},
        WalkCase{"Adapter", kAdapter, {}},
        WalkCase{"FullOnly", kFull, {}},
        WalkCase{"AdapterControlEndpointIsochronous", Join(BaddParts(0x25, 0, {Endpoint(0x83, 0x0D)})), {792},
                 kAdapterInterruptLine, TEST_STATUS_ERROR},
        WalkCase{"HeadsetControlEndpointIsochronous", Join(BaddParts(0x24, 0, {Endpoint(0x83, 0x0D)})), {}},
        WalkCase{"AdapterWithoutEndpoint", Join(BaddParts(0x25)), {}},
        WalkCase{"InterruptAttributes0F", Join(BaddParts(0x25, 0, {Endpoint(0x83, 0x0F, 6)})), {795}},
        WalkCase{"InterruptLength8",
                 Join(BaddParts(0x25, 0, {{0x08, 0x05, 0x83, 0x03, 0x06, 0x00, 0x08, 0x00}})), {793}},
        WalkCase{"InterruptPacket8", Join(BaddParts(0x25, 0, {Endpoint(0x83, 0x03, 8)})), {796}},
        WalkCase{"DataLength9",
                 Join(BaddParts(0x24, 0, {}, {0x09, 0x05, 0x01, 0x0D, 0x60, 0x00, 0x04, 0x00, 0x00})), {819}},
        WalkCase{"SynchronousThenAsynchronous", Join(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x0D), Endpoint(0x82, 0x05))),
                 {619, 621}},
        WalkCase{"AsynchronousThenSynchronous", Join(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x05), Endpoint(0x82, 0x0D))),
                 {621, 619}},
        WalkCase{"AsynchronousWithFeedback",
                 Join(Inserted(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x05), Endpoint(0x82, 0x05)), 5,
                               Endpoint(0x81, 0x11, 4))),
                 {621}},
        WalkCase{"BothAsynchronousWithFeedback",
                 Join(Plus(Inserted(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x05), Endpoint(0x82, 0x05)), 5,
                                    Endpoint(0x81, 0x11, 4)),
                           {Endpoint(0x83, 0x11, 4)})),
                 {}},
        WalkCase{"Adaptive", Join(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x09), Endpoint(0x82, 0x09))), {620, 620}},
        WalkCase{"BothIn", Join(BaddParts(0x24, 0, {}, Endpoint(0x81, 0x0D))), {615}},
        WalkCase{"BothOut", Join(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x0D), Endpoint(0x02, 0x0D))), {615}},
        WalkCase{"TwoInSettingsOfOneInterface",
                 Join(Plus(BaddParts(), {Setting(2, 2, 1, 0x02), Endpoint(0x82, 0x0D)})), {}},
        WalkCase{"TwoFunctions", Join(Plus(BaddParts(), BaddParts(0x24, 3, {}, Endpoint(0x03, 0x0D), Endpoint(0x84, 0x0D))), 6),
                 {615, 615}},
        // The walk ends at a streaming setting with no endpoint left.
        WalkCase{"LastSettingWithoutEndpoint", Join(Dropped(BaddParts(0x24, 0, {}, Endpoint(0x01, 0x0D), Endpoint(0x82, 0x01)), 7)), {}},
        WalkCase{"NoInterface", Join({Iad(0x01, 0x24, 0x30, 3)}, 0), {}},
        WalkCase{"ZeroLengthAtLastEndpoint", ZeroLengthAt(kHeadset, OffsetOf(kHeadset, 8)), {}},
        WalkCase{"CutInsideLastEndpoint", CutAt(kHeadset, kHeadset.size() - 2), {}},
        WalkCase{"TotalLengthPastTheBytes", TotalLength(kAdapter, 0x300), {}}),
    CaseName);

}  // namespace standard_walks
}  // namespace uac3test
