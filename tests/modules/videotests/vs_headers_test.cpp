// The streaming header checks over annotated collections: one streaming
// interface whose alternate setting 0 holds the header of the case, with
// the rows the case logs and a line that tells it apart; then the same
// collections cut short at every length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <videotests/vs_headers.h>

#include "streaming_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;

// One entry for either parameterized suite below. There is no field for the expected status,
// because RunCase derives it from rows.
struct HeaderCase {
  std::string name;
  Bytes block;           // what alternate setting 0 holds after its interface descriptor
  // The whole list in the order the check logs it: {641, 632} and {632, 641} are different
  // expectations. An empty list means that no row may be logged at all.
  std::vector<uint32_t> rows;
  std::string line;      // logged by the case
  // The default suits the input header cases, whose good header names an IN endpoint; the output
  // header cases pass their own value. A value that differs from the address in the header makes
  // the endpoint lookup miss.
  uint8_t endpoint = 0x81;  // of alternate setting 1
};

using Check = void (*)(uvc::VideoLog&, TEST_STATUS&, const BlockView&, uint16_t);

// Runs one check over a complete collection. The status word starts at success and goes in by
// reference, so a fail bit seen afterwards was set by the check. The length handed over is the
// real size of the set, so a wrong length comes from the block's own fields.
void RunCase(const HeaderCase& c, Check check) {
  const Bytes set = StreamingCollection(c.block, c.endpoint);
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  check(log, status, BlockView(set), static_cast<uint16_t>(set.size()));
  EXPECT_EQ(log.rows, c.rows);
  // Ties the two outputs together: a case with {642} must leave the fail bit set and a case with
  // {} must leave it clear. A row that doesn't fail the test could not be expressed in these
  // suites.
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, !c.rows.empty());
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

std::string HeaderCaseName(const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; }

// Uncompressed 1 (two frames, its still and colour matching), MJPEG 2,
// uncompressed 3.
Bytes ThreeFormats(uint8_t third = 3) {
  // The first group has its still image between its two frames, so a walk must keep the group open
  // across it. With the default the indexes 1, 2 and 3 are an unbroken sequence; under a header
  // that announces two formats the same bytes give row 642 at index 3.
  return Concat({UncompressedFormat(1, 2), UncompressedFrame(1), StillImage(), UncompressedFrame(2), ColourMatchingOf(),
                 MjpegFormat(2, 1), MjpegFrame(1), StillImage(), UncompressedFormat(third, 1), UncompressedFrame(1),
                 StillImage()});
}
Bytes OneMjpegGroup() { return Concat({MjpegFormat(1, 1), MjpegFrame(1)}); }
// Takes the bytes by value, so the shared good blocks stay as they are for the other cases. The
// offset counts from the header's bLength and has to lie inside the block, since operator[]
// doesn't check it. The size is kept, so no total needs adjusting.
Bytes WithField(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
// The output header one byte longer than 9 + bNumFormats * bControlSize.
Bytes LongerHeader(Bytes b) {
  // Offset 9 is the first byte after the fixed part of the output header. kGoodOutput has two
  // formats and bControlSize 0, so 9 + 2 * 0 = 9 is the length that fits and 10 does not.
  b.insert(b.begin() + 9, 0);
  b[0] = 10;
  // The total, kept low byte first at offsets 4 and 5, grows with the block. Left alone it would
  // be one short and bring in row 651, as in TotalOneShort.
  PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) + 1));
  return b;
}
// Changes the stated total and leaves the bytes alone, so the field disagrees with the block. A
// negative by raises it: TotalOneLong passes -1, and the span then reaches one byte into the
// descriptor after the block.
Bytes TotalMinus(Bytes b, int by) {
  PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) - by));
  return b;
}

// ---- input header

class InputHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(InputHeaderTest, LogsItsRows) { RunCase(GetParam(), uvc::CheckInputHeaders); }

// Still capture method 2 asks for a still image in each group, which ThreeFormats provides. The
// header is 13 + 3 * 1 = 16 bytes long: the cases overwrite fixed fields at offsets 6 to 12, and
// the one-byte bmaControls entries are at 13 to 15, so offset 14 is bmaControls[1].
const Bytes kGoodInput = InputHeaderOver(3, ThreeFormats(), 2);

// Where a case has two rows, one wrong byte can trip two checks: address 0x01 is not IN (633) and
// matches no endpoint, as alternate setting 1 still holds 0x81 (646). Endpoint8FPasses therefore
// changes the endpoint together with the header. Link 1 is refused here, being the input terminal,
// though the output header accepts it. Still images go by the capture method: with 0 or 1 a still
// image gives 643, with 2 or 3 a missing one gives 645.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputHeaderTest,
    testing::Values(
        HeaderCase{"FormatsOneTwoThree", kGoodInput, {}, "Uncompressed Format Descriptor: index=3"},
        HeaderCase{"FormatsOneThree",
                   InputHeaderOver(2, Concat({MjpegFormat(1, 1), MjpegFrame(1), UncompressedFormat(3, 1),
                                              UncompressedFrame(1)})),
                   {642},
                   "Invalid Format Index. (expected=2)"},
        HeaderCase{"IndexInSequenceAboveNumFormats", InputHeaderOver(2, ThreeFormats(), 2), {642},
                   "Invalid Format Index. (expected=3)"},
        HeaderCase{"StillMethod2WithoutStillFrame",
                   InputHeaderOver(1, Concat({UncompressedFormat(1, 1), UncompressedFrame(1)}), 2),
                   {645},
                   "Input Header, Still Image Descriptor is missing\n"},
        HeaderCase{"MjpegStillMissingHasItsOwnText",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1)}), 3),
                   {645},
                   "Input Header found,  Still Image Descriptor is missing\n"},
        HeaderCase{"StillMethod0WithStillInMjpegGroup",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), StillImage()}), 0),
                   {643},
                   "Input Header found an invalid Still Image Descriptor\n"},
        HeaderCase{"StillMethod1WithStillInMjpegGroup",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), StillImage()}), 1),
                   {643},
                   "Input Header found an invalid Still Image Descriptor\n"},
        HeaderCase{"ColourMatchingRightAfterHeader",
                   InputHeaderOver(1, Concat({ColourMatchingOf(), MjpegFormat(1, 1), MjpegFrame(1)})),
                   {641},
                   "Input Header found an invalid Format or Frame Descriptor\n"},
        HeaderCase{"FrameOutsideAGroup", InputHeaderOver(1, Concat({MjpegFrame(1), MjpegFormat(1, 1), MjpegFrame(1)})),
                   {641}, "Input Header found an invalid Format or Frame Descriptor\n"},
        HeaderCase{"TotalOneShort", TotalMinus(kGoodInput, 1), {632}, "Input Header found wTotalLength is invalid."},
        HeaderCase{"TotalOneLong", TotalMinus(kGoodInput, -1), {641, 632}, "Input Header found wTotalLength is invalid."},
        HeaderCase{"ConfigurationDescriptorInsideSpan",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), Bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 0}})),
                   {647, 632},
                   "Video Control Interface Header we found an invalid descriptor while parsing the subsequent "
                   "descriptors."},
        HeaderCase{"UnknownStandardTypeCounts",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), Bytes{4, 0x0B, 0, 0}})),
                   {},
                   "Class Video Streaming Input Header VENDOR SPECIFIC DESCRIPTOR."},
        // type 0 is no standard type: counted like any other
        HeaderCase{"TypeZeroCounts",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), Bytes{4, 0x00, 0, 0}})),
                   {},
                   "Class Video Streaming Input Header VENDOR SPECIFIC DESCRIPTOR."},
        HeaderCase{"StringDescriptorInsideSpan",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), Bytes{4, 0x03, 0x41, 0}})),
                   {647, 632},
                   "Video Control Interface Header we found an invalid descriptor while parsing the subsequent "
                   "descriptors."},
        // bLength 6: bEndpointAddress (offset 6) is not held, so no endpoint is looked for
        HeaderCase{"CutBeforeEndpointAddress",
                   [] {
                     // This header stops after wTotalLength, whose two zero bytes are filled in
                     // below. The byte at offset 6 already belongs to the format descriptor; the
                     // single expected row 631 shows that it isn't taken for an endpoint address.
                     Bytes b = Concat({Bytes{6, 0x24, 0x01, 1, 0, 0}, MjpegFormat(1, 1), MjpegFrame(1)});
                     PutWord(b, 4, static_cast<uint16_t>(b.size()));
                     return b;
                   }(),
                   {631},
                   "Input Header bLength is invalid."},
        HeaderCase{"DuplicateColourMatching",
                   InputHeaderOver(1, Concat({UncompressedFormat(1, 1), UncompressedFrame(1), ColourMatchingOf(),
                                              ColourMatchingOf()})),
                   {644},
                   "Input Header found a duplicate Color Matching Descriptor\n"},
        HeaderCase{"DuplicateStill",
                   InputHeaderOver(1, Concat({UncompressedFormat(1, 1), UncompressedFrame(1), StillImage(),
                                              StillImage()}),
                                   2),
                   {643},
                   "Input Header found a duplicate Still Image Descriptor\n"},
        HeaderCase{"ControlsBit6", WithField(kGoodInput, 13, 0x40), {640}, "bmaControls[0] an invalid bit is set."},
        HeaderCase{"ControlsSecondByteBit0",
                   [] {
                     Bytes b = InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1)}));
                     b.insert(b.begin() + 14, 0x01);  // bmaControls(1) of two bytes, its second byte 1
                     // With bControlSize 2 and one format the length that fits is 13 + 1 * 2 = 15.
                     // Both bytes have to change together, or row 631 would come up as in
                     // ControlSizeTooLarge.
                     b[0] = 15;
                     b[12] = 2;
                     PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) + 1));
                     return b;
                   }(),
                   {640}, "bmaControls[0] an invalid bit is set."},
        HeaderCase{"DeviceQualifierInsideSpan",
                   InputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), Bytes{10, 6, 0, 2, 0, 0, 0, 64, 1, 0}})),
                   {647, 632},
                   "Video Control Interface Header we found an invalid descriptor while parsing the subsequent "
                   "descriptors."},
        HeaderCase{"ControlsBit5Passes", WithField(kGoodInput, 14, 0x20), {}, "bmaControls[1] : 0x20."},
        HeaderCase{"EndpointOut", WithField(kGoodInput, 6, 0x01), {633, 646},
                   "Input Header bEndpoint Address direction is not IN."},
        HeaderCase{"EndpointBitsD6To4", WithField(kGoodInput, 6, 0x91), {635, 646},
                   "Input Header bEndpoint Address some bits D6..4 are set."},
        HeaderCase{"Endpoint8FPasses", WithField(kGoodInput, 6, 0x8F), {}, "Input Header bEndPointAddress: 0x8F.",
                   0x8F},
        HeaderCase{"InfoBit1", WithField(kGoodInput, 7, 0x02), {634}, "Input Header bmInfo has some D7..1 bits set."},
        HeaderCase{"LinkZero", WithField(kGoodInput, 8, 0), {636, 648}, "Input Header bTerminalLink is 0."},
        HeaderCase{"LinkToInputTerminal", WithField(kGoodInput, 8, 1), {648},
                   "Input Header, the Linked Terminal ID : 1 referred to is invalid\n"},
        HeaderCase{"StillMethod4", WithField(kGoodInput, 9, 4), {637}, "Input Header bStillCaptureMethod is invalid."},
        HeaderCase{"TriggerSupport2", WithField(kGoodInput, 10, 2), {638}, "Input Header bTriggerSupport is invalid."},
        HeaderCase{"TriggerUsage2", WithField(kGoodInput, 11, 2), {639}, "Input Header bTriggerUsage is invalid."},
        // bControlSize 2 over three one-byte entries: the entries past
        // bLength are not read
        HeaderCase{"ControlSizeTooLarge", WithField(kGoodInput, 12, 2), {631}, "Input Header bLength is invalid."},
        HeaderCase{"OutputHeaderIsNotJudged", OutputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1)})), {},
                   "There is no Input Header (If there is no Input header, then there will be an Output Header) or it "
                   "is misplaced\n"},
        HeaderCase{"FormatBeforeHeader", Concat({MjpegFormat(1, 1), InputHeaderOver(1, MjpegFrame(1))}), {630},
                   "Input Header misplaced\n"},
        HeaderCase{"SecondTransportStreamReportedThenGrouped",
                   InputHeaderOver(2, Concat({Mpeg2Ts(1), Mpeg2Ts(2)})),
                   {641},
                   "MPEG-2 TS Format Descriptor: index=2"},
        HeaderCase{"H264GroupChecksStill",
                   InputHeaderOver(1, Concat({H264Format(1, 0), StillImage(), ColourMatchingOf()}), 2),
                   {},
                   "H.264 Format Descriptor: index=1"}),
    HeaderCaseName);

// ---- output header

class OutputHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(OutputHeaderTest, LogsItsRows) { RunCase(GetParam(), uvc::CheckOutputHeaders); }

// A header of 9 bytes with the address at offset 6, the link at 7 and bControlSize at 8. The
// groups hold no still image, since StillNeverAccepted expects row 655 for one.
const Bytes kGoodOutput =
    OutputHeaderOver(2, Concat({UncompressedFormat(1, 1), UncompressedFrame(1), ColourMatchingOf(), MjpegFormat(2, 1),
                                MjpegFrame(1)}));

// The last value of each case is the endpoint of alternate setting 1. The address cases change it
// along with the header, so the lookup succeeds and only the address itself is judged.
// EndpointMissing does the opposite: the header keeps 0x01, the endpoint is 0x02, and row 658
// follows. A link of 0 gives both 654 and 659, as it names no terminal either.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputHeaderTest,
    testing::Values(
        HeaderCase{"Good", kGoodOutput, {}, " Output Header, The Linked Terminal ID 1 referred to is valid.", 0x01},
        HeaderCase{"Length10", LongerHeader(kGoodOutput), {650},
                   "Output Header bLength is invalid.", 0x01},
        // the header of the class's first version: 8 bytes, no bControlSize
        HeaderCase{"Length8WithoutControls",
                   [] {
                     Bytes b = kGoodOutput;
                     // Removes bControlSize, after which the first format descriptor starts at
                     // offset 8. With bLength and wTotalLength both corrected below, the short
                     // form passes without a row.
                     b.erase(b.begin() + 8);
                     b[0] = 8;
                     PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) - 1));
                     return b;
                   }(),
                   {}, "Output Header bLength: 8.", 0x01},
        // bControlSize 1 and an entry per format: 9 + 2 bytes
        HeaderCase{"Length11WithTwoControls",
                   [] {
                     Bytes b = kGoodOutput;
                     b[8] = 1;
                     // Both entries are 0, so no control bit is set and the case is about the
                     // length alone.
                     b.insert(b.begin() + 9, {0, 0});
                     b[0] = 11;
                     PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) + 2));
                     return b;
                   }(),
                   {}, "Output Header bLength: 11.", 0x01},
        HeaderCase{"Address82", WithField(kGoodOutput, 6, 0x82), {652, 653},
                   "Output Header bEndpoint Address direction is not OUT.", 0x82},
        HeaderCase{"Address12", WithField(kGoodOutput, 6, 0x12), {653},
                   "Output Header bEndpoint Address some bits D6..4 are set.", 0x12},
        HeaderCase{"Address02", WithField(kGoodOutput, 6, 0x02), {}, "Output Header bEndPointAddress: x002.", 0x02},
        // endpoint 15 OUT: the highest number, with D6..4 clear
        HeaderCase{"Address0FPasses", WithField(kGoodOutput, 6, 0x0F), {}, "Output Header bEndPointAddress: x00F.",
                   0x0F},
        HeaderCase{"EndpointMissing", kGoodOutput, {658}, "Output Header, we could not found the referred Endpoint\n",
                   0x02},
        HeaderCase{"LinkZero", WithField(kGoodOutput, 7, 0), {654, 659}, "Output Header bTerminalLink is 0.", 0x01},
        // data from an OUT endpoint enters the function at an input terminal
        HeaderCase{"LinkToOutputTerminal", WithField(kGoodOutput, 7, 2), {659},
                   " Output Header, the Linked Terminal ID referred to is invalid\n", 0x01},
        HeaderCase{"IndexesOneThree",
                   OutputHeaderOver(2, Concat({MjpegFormat(1, 1), MjpegFrame(1), UncompressedFormat(3, 1),
                                               UncompressedFrame(1)})),
                   {656},
                   "Output Header found a duplicate format Index.",
                   0x01},
        HeaderCase{"StillNeverAccepted",
                   OutputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), StillImage()})),
                   {655},
                   "Output Header found an invalid Format or Frame Descriptor\n",
                   0x01},
        HeaderCase{"DuplicateColour",
                   OutputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1), ColourMatchingOf(),
                                               ColourMatchingOf()})),
                   {657},
                   "Output Header found a duplicate Color Matching Descriptor\n",
                   0x01},
        HeaderCase{"H264IsNoGroup", OutputHeaderOver(1, H264Format(1, 0)), {655},
                   "Output Header found an invalid Format or Frame Descriptor\n", 0x01},
        // a header of 7 bytes holds no bTerminalLink: no link is judged
        HeaderCase{"HeaderWithoutLink",
                   [] {
                     Bytes b = OutputHeaderOver(1, Concat({MjpegFormat(1, 1), MjpegFrame(1)}));
                     // Takes out the link and bControlSize, so the header ends right after its
                     // endpoint address, which still matches the endpoint. A link read from offset
                     // 7 would now be the first byte of the format descriptor.
                     b.erase(b.begin() + 7, b.begin() + 9);
                     b[0] = 7;
                     PutWord(b, 4, static_cast<uint16_t>(b[4] + (b[5] << 8) - 2));
                     return b;
                   }(),
                   {650}, "Output Header bLength is invalid.", 0x01},
        HeaderCase{"TotalOneShort", TotalMinus(kGoodOutput, 1), {651}, "Output Header found wTotalLength is invalid.",
                   0x01},
        HeaderCase{"FormatBeforeHeader", Concat({MjpegFormat(1, 1), kGoodOutput}), {649}, "Output Header is misplaced\n",
                   0x01}),
    HeaderCaseName);

// A header cut before bEndpointAddress (bLength 6) has no address to judge:
// the report names none, rather than one read as 0.
TEST(OutputHeaderCutTest, AHeaderWithoutItsEndpointFieldNamesNoAddress) {
  Bytes header = kGoodOutput;
  // Only bLength shrinks; the bytes behind it and wTotalLength stay as in the good block. The
  // descriptors after the header are out of step from here on, so the test looks at lines and
  // doesn't compare rows.
  header[0] = 6;
  const Bytes set = StreamingCollection(header, 0x01);
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckOutputHeaders(log, status, BlockView(set), static_cast<uint16_t>(set.size()));
  EXPECT_TRUE(log.Has("Output Header bLength is invalid."));
  // Searching each line for the field name catches an address line whatever value it carries.
  for (const RecordedLine& line : log.lines)
    EXPECT_EQ(line.text.find("bEndPointAddress"), std::string::npos) << line.text;
}

// The link check needs the function's VideoControl interface and its
// header before the streaming header; without them it is skipped, and the
// line says why (at abort in the input header test, at error in the output
// header test).
struct LinkLookupCase {
  std::string name;
  Bytes control;  // what stands before the streaming interface in the collection
  std::string line;
};

class HeaderLinkLookupTest : public testing::TestWithParam<LinkLookupCase> {};

// Runs both checks over the same control bytes. The streaming interface itself is good, so the
// empty list of rows shows that a link which can't be looked up isn't counted as a wrong link.
TEST_P(HeaderLinkLookupTest, SkipsTheLinkCheck) {
  const LinkLookupCase& c = GetParam();
  for (const bool input : {true, false}) {
    const Bytes block = input ? InputHeaderOver(1, OneMjpegGroup()) : OutputHeaderOver(1, OneMjpegGroup());
    const Bytes set = Configuration(2, {Association(0, 2), c.control, VideoStreaming(1, 0, 0), block,
                                        VideoStreaming(1, 1, 1), Endpoint(input ? 0x81 : 0x01, 0x05, 512, 1)});
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    (input ? uvc::CheckInputHeaders : uvc::CheckOutputHeaders)(log, status, BlockView(set),
                                                               static_cast<uint16_t>(set.size()));
    EXPECT_EQ(log.rows, std::vector<uint32_t>{}) << input;
    const RecordedLine* line = log.Find(c.line);
    // Stops here when the line is missing, since the pointer is dereferenced next.
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, input ? TEST_STATUS_ABORT : TEST_STATUS_ERROR);
  }
}

// The first case gives interface 0 the class 0xFF, vendor specific, so there is no VideoControl
// interface to find. The second has that interface but no class-specific header after it, so the
// search gets one step further and logs another line.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderLinkLookupTest,
                         testing::Values(LinkLookupCase{"NoControlInterface", Interface(0, 0, 0, 0xFF, 0x00),
                                                        "Couldn't retrieve Video Control Interface."},
                                         LinkLookupCase{"ControlInterfaceWithoutHeader", VideoControl(0, 0),
                                                        "Couldn't retrieve Video Control Header Interface "
                                                        "Descriptor."}),
                         [](const testing::TestParamInfo<LinkLookupCase>& info) { return info.param.name; });

// The first two numbers are compared with each other, and the third is the number of formats. 2
// and 2 of 2 passes; 3 and 3 of 2 agree but lie above the count; 1 and 2 are within the count but
// differ. Both failures share row 642.
TEST(FormatIndexTest, GoodIndexWithinTheCountPasses) {
  RecordingLog log;
  EXPECT_TRUE(uvc::UvcHelper_CheckFormatIndex(log, 2, 2, 2, "MJPEG"));
  EXPECT_FALSE(uvc::UvcHelper_CheckFormatIndex(log, 3, 3, 2, "MJPEG"));
  EXPECT_FALSE(uvc::UvcHelper_CheckFormatIndex(log, 1, 2, 2, "MJPEG"));
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{642, 642}));
  EXPECT_EQ(log.Find("MJPEG Format Descriptor: index=3")->status, TEST_STATUS_ERROR);
  EXPECT_EQ(log.Find("MJPEG Format Descriptor: index=2")->status, TEST_STATUS_INFO);
}

// Every cut of the collection inside the header's block fails the length
// check or reports what it finds instead of a header (a line at error), and
// no cut reads past the bytes left.
TEST(StreamingHeaderTruncationTest, EveryCutInsideTheBlockFails) {
  for (Check check : {Check(uvc::CheckInputHeaders), Check(uvc::CheckOutputHeaders)}) {
    const bool input = check == Check(uvc::CheckInputHeaders);
    const Bytes set = StreamingCollection(input ? kGoodInput : kGoodOutput, input ? 0x81 : 0x01);
    // Counts back from the end: alternate setting 1 adds an interface descriptor of 9 bytes and an
    // endpoint descriptor of 7, together 16. If StreamingCollection puts more behind the block,
    // this number has to change with it.
    const size_t blockStart = set.size() - (input ? kGoodInput : kGoodOutput).size() - 16;
    for (size_t cut = 0; cut < set.size(); ++cut) {
      // A fresh vector of exactly cut bytes, so a read past the end leaves the allocation and a
      // memory checker can notice it. A view on the full set would hide such a read.
      const Bytes part(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(cut));
      RecordingLog log;
      TEST_STATUS status = TEST_STATUS_SUCCESS;
      // The length argument stays that of the whole collection while the view holds fewer bytes,
      // so the check has to stop at the end of the view and can't rely on this number.
      check(log, status, BlockView(part), static_cast<uint16_t>(set.size()));
      // Both bounds are strict: at blockStart there is no byte of the header yet, and at the other
      // end the block is complete. Cuts outside this window are run only for their memory
      // accesses.
      if (cut > blockStart && cut < blockStart + (input ? kGoodInput : kGoodOutput).size()) {
        EXPECT_TRUE((status & TEST_STATUS_FAIL) != 0 || log.CountAt(TEST_STATUS_ERROR) > 0)
            << "cut at " << cut << " of " << set.size() << " block at " << blockStart;
      }
    }
  }
}

}  // namespace
}  // namespace uvctest
