// The class-specific VideoControl header check over annotated configurations
// and their corrupt variants, its catalogue rows and its export.
#include <gtest/gtest.h>

#include <desckit/assertions.h>
#include <kxtest/module_exports.h>
#include <videotests/vc_header.h>

#include "video_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

// Shared by the two cases that end in row 559: no header in the searched range, and nothing at all
// after the interface.
constexpr const char* kMissing = "Could not find an Interface Header Descriptor.";
constexpr const char* kNotStreaming =
    "Class Video Control Interface Header, at least one of the baInterfaceNr is not a VS Interface.";

// Bytes 3 and 4 of the header hold bcdUVC, low byte first: 0150h is stored as 50h, 01h.
Bytes WithBcd(Bytes header, uint16_t bcd) {
  header[3] = static_cast<uint8_t>(bcd & 0xFF);
  header[4] = static_cast<uint8_t>(bcd >> 8);
  return header;
}
// Changes one byte and nothing else, so bLength and wTotalLength keep their old values. The cases
// rely on this to make a field disagree with the bytes around it.
Bytes Patched(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// One collection: IAD, VC interface 0 with header (IT 1, OT 2), its status
// endpoint, then streaming interfaces 1 and 2 (alternate 1 of 1 between).
Bytes GoodCollection(const Bytes& header, const Bytes& entities) {
  // Interface 1 appears twice, as alternate settings 0 and 1, before interface 2. A header listing
  // 1 and 2 must still match, so the repeated number may not be taken for a further interface.
  return Configuration(3, {Association(0, 3), VideoControl(0), header, entities, Endpoint(0x83, 0x03),
                           VideoStreaming(1), VideoStreaming(1, 1, 1), Endpoint(0x81, 0x05, 512, 1),
                           VideoStreaming(2)});
}
// 8 + 9 = 17 bytes, the entity length given to kHeader below.
const Bytes kEntities = Concat({InputTerminal(1), OutputTerminal(2, 1)});
// A header of 12 + 2 = 14 bytes: bInCollection is at offset 11 and the interface numbers at 12 and
// 13, offsets the patched cases use. Its wTotalLength is 14 + 17 = 31.
const Bytes kHeader = ControlHeader(17, {1, 2});

// Rows and statuses run in parallel. Statuses are spelled out only where a row is logged as a
// warning, which here is bcdUVC 0100h.
struct HeaderCase {
  const char* name;
  Bytes configuration;
  // Version entry 0 expects bcdUVC 0110h and entry 1 expects 0150h. FFh means that no entry is
  // known, and the comparison with an expected number is left out.
  uint8_t version;
  std::vector<uint32_t> rows;
  std::vector<TEST_STATUS> statuses;  // empty: every row at fail
  const char* line;                   // a line the case must log, or null
};

class VideoControlHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(VideoControlHeaderTest, LogsItsRows) {
  const HeaderCase& c = GetParam();
  RecordingLog log;
  const BlockView block(c.configuration);
  uvc::CheckVideoControlHeaders(log, block, static_cast<uint16_t>(c.configuration.size()), c.version);
  EXPECT_EQ(log.rows, c.rows);
  if (c.statuses.empty()) {
    for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  } else {
    // Comparing the whole list also fixes the number of statuses, one for each row.
    EXPECT_EQ(log.rowStatuses, c.statuses);
  }
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

// One match, then the list outruns the streaming interfaces: 567 once.
Bytes OneStreamingListedTwice() {
  // The header lists interfaces 1 and 2, but only 1 follows.
  return Configuration(2, {Association(0, 2), VideoControl(0), kHeader, kEntities, Endpoint(0x83, 0x03),
                           VideoStreaming(1)});
}
// The status endpoint between the header and its units: the units are
// found after it and counted.
Bytes EndpointBeforeUnits() {
  return Configuration(3, {Association(0, 3), VideoControl(0), kHeader, Endpoint(0x83, 0x03), kEntities,
                           VideoStreaming(1), VideoStreaming(2)});
}
// A vendor descriptor (type 41h) between the units is not counted.
Bytes VendorBetweenUnits() {
  // The header still says 31 bytes. Counting the four vendor bytes would make 35 and bring row
  // 562.
  return GoodCollection(kHeader, Concat({InputTerminal(1), Bytes{4, 0x41, 0x01, 0x02}, OutputTerminal(2, 1)}));
}
// The VC interface is followed by its endpoint; a header stands elsewhere in
// the first bytes of the configuration.
Bytes HeaderAfterEndpoint() {
  // The endpoint takes the place where the header is expected, so the check has to search for it;
  // finding it this way is accepted without a row.
  return Configuration(2, {Association(0, 2), VideoControl(0), Endpoint(0x83, 0x03), kHeader, kEntities,
                           VideoStreaming(1), VideoStreaming(2)});
}
// No class-specific descriptor with subtype 01h in the searched range.
Bytes NoHeaderAnywhere() {
  return Configuration(2, {Association(0, 2), VideoControl(0), Endpoint(0x83, 0x03), kEntities, VideoStreaming(1)});
}
// A terminal directly after the interface, the header after it.
Bytes MisplacedHeader() {
  // Unlike an endpoint, a terminal between the interface and its header makes the header
  // misplaced, row 560.
  return Configuration(3, {Association(0, 3), VideoControl(0), kEntities, kHeader, Endpoint(0x83, 0x03),
                           VideoStreaming(1), VideoStreaming(2)});
}
// A 13-byte unit with subtype 07h and ID 3, fed by input terminal 1. It is accepted under version
// entry 1 and gives row 566 under entry 0.
Bytes EncodingUnit() { return {13, 0x24, 0x07, 3, 1, 0, 3, 0xFF, 0xFF, 0, 3, 0x0F, 0}; }
Bytes WithEncoding() {
  // The entity length is 8 + 13 + 9 = 30, and the output terminal takes unit 3 as its source, so
  // the subtype is the only thing entry 0 can object to.
  return GoodCollection(ControlHeader(30, {1, 2}), Concat({InputTerminal(1), EncodingUnit(), OutputTerminal(2, 3)}));
}
// A header of 11 bytes: bInCollection lies past its bLength.
Bytes ShortHeader() {
  Bytes h = kHeader;
  // The interface list is gone, and offset 11 in the configuration is now the first byte of the
  // input terminal. wTotalLength still says 31 while header and entities take 11 + 17 = 28, hence
  // row 562 beside 561.
  h.resize(11);
  h[0] = 11;
  return GoodCollection(h, kEntities);
}
// bInCollection 5 over a header holding two numbers.
Bytes ListPastLength() { return GoodCollection(Patched(kHeader, 11, 5), kEntities); }
// The VC interface is the last descriptor of its function.
Bytes NothingAfterInterface() {
  // The interface declares no endpoints, so the configuration ends with it and there is nothing
  // left to search.
  return Configuration(1, {Association(0, 1), VideoControl(0, 0)});
}

// A bcdUVC of 0120h gives 565 and 568 for not being current, then a third row from the version
// entry: 565 under entry 0, while 0200h under entry 1 gets 568. The two total cases change the low
// and the high byte of wTotalLength, so both must be compared. A bInCollection of 5 calls for 12 +
// 5 = 17 bytes against a bLength of 14, row 561. Interfaces 1, 2 and 4 all stream, so their gap
// gives 563 alone; a listed 3 that is absent gives 567 first and then 563.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoControlHeaderTest,
    testing::Values(
        HeaderCase{"good_uvc11", GoodCollection(kHeader, kEntities), 0, {}, {},
                   "Class Video Control Interface Header wTotalLength : 31\n"},
        HeaderCase{"good_no_version", GoodCollection(WithBcd(kHeader, 0x0150), kEntities), 0xFF, {}, {},
                   "Class Video Control Interface Header bcdUVC=0x0150."},
        HeaderCase{"bcd_0100_two_warnings", GoodCollection(WithBcd(kHeader, 0x0100), kEntities), 0, {565, 568},
                   {TEST_STATUS_WARNING, TEST_STATUS_WARNING}, nullptr},
        // A number that is not current is also compared with the version entry.
        HeaderCase{"bcd_0120_not_current", GoodCollection(WithBcd(kHeader, 0x0120), kEntities), 0,
                   {565, 568, 565}, {},
                   "Video Control Interface Header bcdUVC = 0x0120.  This is not the number of a current UVC "
                   "specification."},
        HeaderCase{"bcd_0120_expected_under_entry_0", GoodCollection(WithBcd(kHeader, 0x0120), kEntities), 0,
                   {565, 568, 565}, {}, "Class Video Control Interface Header bcdUVC=0x0120. (0x0110 expected)"},
        HeaderCase{"bcd_0200_expected_under_entry_1", GoodCollection(WithBcd(kHeader, 0x0200), kEntities), 1,
                   {565, 568, 568}, {}, "Class Video Control Interface Header bcdUVC=0x0200. (0x0150 expected)"},
        HeaderCase{"bcd_0120_without_version", GoodCollection(WithBcd(kHeader, 0x0120), kEntities), 0xFF,
                   {565, 568}, {}, nullptr},
        HeaderCase{"bcd_0100_under_entry_1", GoodCollection(WithBcd(kHeader, 0x0100), kEntities), 1, {565, 568},
                   {TEST_STATUS_WARNING, TEST_STATUS_WARNING}, nullptr},
        HeaderCase{"bcd_0150_under_entry_0", GoodCollection(WithBcd(kHeader, 0x0150), kEntities), 0, {565}, {},
                   "Class Video Control Interface Header bcdUVC=0x0150. (0x0110 expected)"},
        HeaderCase{"bcd_0110_under_entry_1", GoodCollection(kHeader, kEntities), 1, {568}, {},
                   "Class Video Control Interface Header bcdUVC=0x0110. (0x0150 expected)"},
        HeaderCase{"length_13", GoodCollection(Patched(kHeader, 0, 13), kEntities), 0, {561, 562}, {}, nullptr},
        HeaderCase{"total_off_by_one", GoodCollection(Patched(kHeader, 5, 32), kEntities), 0, {562}, {}, nullptr},
        HeaderCase{"total_off_by_256", GoodCollection(Patched(kHeader, 6, 1), kEntities), 0, {562}, {}, nullptr},
        HeaderCase{"endpoint_before_units", EndpointBeforeUnits(), 0, {}, {},
                   "Class Video Control Interface Header wTotalLength : 31\n"},
        HeaderCase{"numbers_1_2_4",
                   Configuration(4, {Association(0, 4), VideoControl(0), ControlHeader(17, {1, 2, 4}), kEntities,
                                     VideoStreaming(1), VideoStreaming(2), VideoStreaming(4)}),
                   0, {563}, {}, nullptr},
        HeaderCase{"listed_2_over_one_streaming", OneStreamingListedTwice(), 0, {567}, {},
                   "Class Video Control Interface Header, baInterfaceNr : 1 is a Video Streaming Interface."},
        HeaderCase{"listed_not_streaming", GoodCollection(Patched(kHeader, 13, 3), kEntities), 0, {567, 563}, {},
                   kNotStreaming},
        HeaderCase{"second_header", GoodCollection(ControlHeader(30, {1, 2}), Concat({InputTerminal(1), kHeader})),
                   0, {564}, {}, "Video Control Interface Header, there is more than one Interface Header."},
        HeaderCase{"vendor_not_counted", VendorBetweenUnits(), 0, {}, {},
                   "Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR, the length will not be added "
                   "to the wTotalLength field."},
        HeaderCase{"encoding_under_uvc15", WithEncoding(), 1, {568}, {}, nullptr},
        HeaderCase{"encoding_under_uvc11", WithEncoding(), 0, {566}, {},
                   "Encoding Units are not supported in UVC 1.1 and before."},
        HeaderCase{"unknown_subtype", GoodCollection(kHeader, Concat({kEntities, Bytes{3, 0x24, 0x09}})), 0,
                   {566}, {}, nullptr},
        HeaderCase{"configuration_type_inside", GoodCollection(kHeader, Concat({kEntities, Bytes{3, 0x02, 0x00}})),
                   0, {566}, {},
                   "Video Control Interface Header we found an invalid descriptor wwhile parsing the subsequent "
                   "descriptors."},
        HeaderCase{"class_endpoint_inside", GoodCollection(kHeader, Concat({kEntities, Bytes{5, 0x25, 3, 16, 0}})),
                   0, {566}, {}, nullptr},
        HeaderCase{"header_elsewhere", HeaderAfterEndpoint(), 0, {}, {}, nullptr},
        HeaderCase{"no_header", NoHeaderAnywhere(), 0, {559}, {}, kMissing},
        HeaderCase{"misplaced", MisplacedHeader(), 0, {560}, {}, "Video Control Interface Header is misplaced."},
        HeaderCase{"short_header", ShortHeader(), 0, {561, 562}, {}, nullptr},
        HeaderCase{"list_past_length", ListPastLength(), 0, {561}, {}, nullptr},
        // Nothing after the interface: the header is looked for elsewhere, and there is none.
        HeaderCase{"nothing_after_interface", NothingAfterInterface(), 0, {559}, {}, kMissing},
        HeaderCase{"bare_interfaces",
                   Configuration(2, {VideoControl(0), kHeader, kEntities, VideoStreaming(1), VideoStreaming(2)}), 0,
                   {}, {}, "Could not find a Video Control Interface."}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The fixed-offset reads stay inside the block: every prefix of a good
// configuration is checked without a read past it (ASan) and logs no header
// it does not hold.
TEST(VideoControlHeaderBoundsTest, EveryPrefixIsReadInBounds) {
  const Bytes full = GoodCollection(kHeader, kEntities);
  // The bounds take in both the empty block and the whole configuration.
  for (size_t n = 0; n <= full.size(); ++n) {
    // Each prefix is copied into its own allocation. A view onto the full block would let a read
    // past the prefix land in valid memory, where the sanitizer could not see it.
    const Bytes prefix(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    RecordingLog log;
    // The length passed is that of the full configuration, larger than the block for all prefixes
    // but the last, so reads must be limited by the view and not by this number.
    uvc::CheckVideoControlHeaders(log, BlockView(prefix), static_cast<uint16_t>(full.size()), 0);
  }
}

TEST(VideoControlHeaderTestCounts, AVendorDescriptorLeavesTheTotalAlone) {
  RecordingLog log;
  const Bytes c = VendorBetweenUnits();
  uvc::CheckVideoControlHeaders(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(log.Has("Class Video Control Interface Header wTotalLength : 31\n"));
}

// Every descriptor type after the units, by the header's table: a type-02h
// descriptor, the standard and class-specific types that have no place
// among units, and the vendor-specific rest, which is passed over uncounted.
bool MisplacedStandardType(uint8_t type) {
  // Type 02h is left out because the test below handles it by itself, and 24h because it is the
  // type of the entities.
  return type == 0x01 || type == 0x03 || type == 0x06 || type == 0x07 || type == 0x08 ||
         (type >= 0x20 && type <= 0x23) || type == 0x25;
}

TEST(VideoControlHeaderTypeTest, EachTypeAfterTheUnitsIsJudgedByTheTable) {
  // The counter is wider than a byte because a uint8_t would wrap from FFh to 0 and the loop would
  // never end.
  for (unsigned type = 0; type <= 0xFF; ++type) {
    if (type == 0x04 || type == 0x05 || type == 0x24) continue;  // they end the walk or are entities
    const auto t = static_cast<uint8_t>(type);
    // The header's total stays at 31 with three more bytes behind the units. A skipped type
    // therefore has to stay uncounted, or the sum of 34 would add row 562.
    const Bytes c = GoodCollection(kHeader, Concat({kEntities, Bytes{3, t, 0x02}}));
    RecordingLog log;
    uvc::CheckVideoControlHeaders(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
    const bool faulty = t == 0x02 || MisplacedStandardType(t);
    EXPECT_EQ(log.rows, faulty ? std::vector<uint32_t>{566} : std::vector<uint32_t>{}) << "type " << type;
    // The vendor line must appear for the skipped types and be absent for the faulty ones, so no
    // type can be both reported and passed over.
    EXPECT_EQ(log.Has("Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR, the length will not be "
                      "added to the wTotalLength field."),
              !faulty)
        << "type " << type;
  }
}

struct HeaderRowCase {
  uint32_t row;
  const char* line;
};
class VideoHeaderCatalogueTest : public testing::TestWithParam<HeaderRowCase> {};

TEST_P(VideoHeaderCatalogueTest, ReadsAsReferenceAndText) {
  // The whole text is compared, reference and punctuation included, so rewording a catalogue entry
  // means changing the table below too.
  EXPECT_EQ(FormatAssertion(GetParam().row, AssertionNumbers_A, AssertionDescriptionStrings, true), GetParam().line);
}

// Ten consecutive rows whose references run in step with them: the last number is the row less
// 539, so 559 reads 6.2.20 and 568 reads 6.2.29. No name generator is given, so the cases are
// numbered from 0, and case 3 is row 562.
INSTANTIATE_TEST_SUITE_P(
    Rows, VideoHeaderCatalogueTest,
    testing::Values(
        HeaderRowCase{559, "(UVC: 6.2.20) Class Video Control Interface Descriptor is missing."},
        HeaderRowCase{560, "(UVC: 6.2.21) Class Video Control Interface Descriptor is misplaced."},
        HeaderRowCase{561, "(UVC: 6.2.22) Class Video Control Interface Descriptor bLength is invalid."},
        HeaderRowCase{562, "(UVC: 6.2.23) Class Video Control Interface Descriptor wTotalLength is incorrect (after parsing "
                     "following descriptors)."},
        HeaderRowCase{563, "(UVC: 6.2.24) Class Video Control Interface Descriptor baInterfaceNr(1)..baInterfaceNr(n) not "
                     "sequential numbers."},
        HeaderRowCase{564, "(UVC: 6.2.25) There is more than one Interface Header Descriptor."},
        HeaderRowCase{565, "(UVC: 6.2.26) Class Video Control Interface Descriptor bcdUVC is not 1.1."},
        HeaderRowCase{566, "(UVC: 6.2.27) Class Video Control Interface Descriptor, we found an invalid Descriptor while "
                     "parsing the subsequent Descriptors."},
        HeaderRowCase{567, "(UVC: 6.2.28) Class Video Control Interface Descriptor baInterfaceNr(1)...baInterfaceNr(n): at "
                     "least one of these Interfaces is not a Video Streaming Interface."},
        HeaderRowCase{568, "(UVC: 6.2.29) Class Video Control Interface Descriptor bcdUVC is not 1.5."}));

// Ties the exported name to the library that holds it, under both its Windows and its Linux file
// name; renaming the export or moving it to another library has to be matched here.
TEST(VideoHeaderExportTest, ResolvesThroughTheEngineLoaderIntoItsLibrary) {
  kxtest::ExpectResolvesThroughModule(u"VideoTests.dll", "VideoTests.so",
                                      kxtest::ModuleExport{"UVC_ClassVideoControlInterfaceDescriptorTest",
                                                           "VideoTests.so"});
}

}  // namespace
