// The colour matching and still image frame descriptor checks over
// annotated collections: one streaming interface whose header's block is
// the case, with the rows it logs, whether the status word fails, and the
// line that tells the case apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <videotests/vs_still_colour.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;

// A six-byte colour matching descriptor. The defaults 1, 1 and 4 draw no row from the check, so a
// case passes just the field it bends: ColourMatching(1, 8) leaves the primaries valid and spoils
// the transfer value alone.
Bytes ColourMatching(uint8_t primaries = 1, uint8_t transfer = 1, uint8_t matrix = 4) {
  return {6, 0x24, 0x0D, primaries, transfer, matrix};
}
// A still image frame with `sizes` size patterns and `compressions`
// compression patterns, bLength as counted unless given.
Bytes StillFrame(uint8_t address, uint8_t sizes = 1, uint8_t compressions = 0, int length = -1) {
  // bLength starts as 0 and is filled in last, once the patterns have been appended and the size
  // is known.
  Bytes d = {0, 0x24, 0x03, address, sizes};
  // Each size pattern takes four bytes, two words with the low byte first: 0280h is a width of
  // 640, 01E0h a height of 480.
  for (uint8_t i = 0; i < sizes; ++i) d.insert(d.end(), {0x80, 0x02, 0xE0, 0x01});
  // The compression count follows the size patterns, so its offset moves with them: 5 + 4 * sizes,
  // which is byte 9 for one pattern and byte 13 for two.
  d.push_back(compressions);
  for (uint8_t i = 0; i < compressions; ++i) d.push_back(1);
  // Any negative length means "count it": two sizes and one compression give 5 + 8 + 1 + 1 = 15. A
  // length of 0 is still an explicit value and is written as such. The field is one byte, so with
  // no compressions 62 sizes (254 bytes) is the most that fits before the counted length wraps.
  d[0] = static_cast<uint8_t>(length >= 0 ? length : static_cast<int>(d.size()));
  return d;
}

// An input header (still capture method `method`) over `body`, its
// wTotalLength counting the header and the body.
Bytes StillInputHeaderOver(uint8_t method, const Bytes& body) {
  // The total this header is built with does not matter, because bytes 4 and 5 are overwritten
  // below once the body is attached.
  Bytes header = StreamingHeader(1, 0, 0x81, 2);
  // Byte 9 of an input header is bStillCaptureMethod. It decides how the still image check treats
  // the frame's endpoint address, so the still cases vary it while the colour cases leave it at 0.
  header[9] = method;
  Bytes all = Concat({header, body});
  // wTotalLength is stored low byte first: a total of 300 (012Ch) becomes 2Ch, 01h. Indexes 4 and
  // 5 hit the header because it comes first in the joined bytes.
  all[4] = static_cast<uint8_t>(all.size() & 0xFF);
  all[5] = static_cast<uint8_t>(all.size() >> 8);
  return all;
}
// The output counterpart. Its header is nine bytes long and so has no byte 9, where an input
// header keeps its still capture method; that is why this function takes no method.
Bytes StillOutputHeaderOver(const Bytes& body) {
  // The two zeros after the format count are the place of wTotalLength, patched below just as for
  // the input header.
  Bytes all = Concat({Bytes{9, 0x24, 0x02, 1, 0, 0, 0x01, 4, 0}, body});
  all[4] = static_cast<uint8_t>(all.size() & 0xFF);
  all[5] = static_cast<uint8_t>(all.size() >> 8);
  return all;
}

// Wraps the streaming bytes in a whole configuration with a video control interface 0 in front.
// The interface count goes into both the configuration and the association, so a caller that adds
// a second streaming interface must pass 3, or the association would not cover it.
Bytes StillColourCollection(const Bytes& streaming, uint8_t interfaces = 2) {
  // The 17 covers the two terminals behind the control header, 8 bytes for the input and 9 for the
  // output terminal.
  return Configuration(interfaces, {Association(0, interfaces), VideoControl(0), ControlHeader(17, {1}),
                                    InputTerminal(1), OutputTerminal(2, 1), Endpoint(0x83, 0x03), streaming});
}
// Streaming interface 1: alternate setting 0 with `header` and what
// follows it, then alternate setting 1 with its isochronous endpoint.
Bytes StreamingInterface1(const Bytes& header, const Bytes& after = {}) {
  // `after` lies outside the header's wTotalLength, which was fixed when the header was built.
  // Anything in it is counted as one endpoint of alternate setting 0, so pass a single endpoint
  // descriptor or nothing.
  return Concat({VideoStreaming(1, 0, after.empty() ? 0 : 1), header, after, VideoStreaming(1, 1, 1),
                 Endpoint(0x81, 0x05, 512, 1)});
}

// Shared by the colour matching and the still image tables. The rows and the failure flag are
// separate expectations because a row need not fail the status: MethodTwoWithAddress logs 664 and
// leaves the status without its fail bit.
struct StillColourCase {
  std::string name;
  Bytes streaming;
  // The row numbers expected in logging order; empty means that no row may be logged.
  std::vector<uint32_t> rows;
  bool fails;
  std::string line;
};

// Takes the check as a function pointer so that both suites judge a case in the same way. The
// total handed over equals the bytes held; a total larger than the block is left to the truncation
// test at the end.
void RunCase(const StillColourCase& c, void (*check)(uvc::VideoLog&, TEST_STATUS&, const BlockView&, uint16_t)) {
  const Bytes block = StillColourCollection(c.streaming);
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  check(log, status, BlockView(block), static_cast<uint16_t>(block.size()));
  // Compares the whole list, so an extra, missing or reordered row fails the case too.
  EXPECT_EQ(log.rows, c.rows);
  // Looks at the fail bit alone; any other bit in the status word goes unjudged.
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.fails);
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// ---- colour matching

class ColourMatchingTest : public testing::TestWithParam<StillColourCase> {};

TEST_P(ColourMatchingTest, LogsItsRowsAndStatus) { RunCase(GetParam(), uvc::CheckColourMatchingDescriptors); }

// A format with its frame, so that whatever is appended follows a complete group. BeforeAFrame
// builds its own sequence instead, to get a descriptor between the format and the frame.
const Bytes kFormat = Concat({MjpegFormat(1, 1), MjpegFrame(1)});

// Row 666 stands for placement, 667 for length, 668 for primaries, 669 for transfer and 670 for
// matrix. The value cases come in pairs on both sides of a limit: primaries 5 passes and 6 fails,
// transfer 7 and 8, matrix 5 and 6. If a limit moves, change both halves of its pair. The case
// name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColourMatchingTest,
    testing::Values(
        StillColourCase{"LastInTheBlock", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching()}))), {}, false,
             "Color Matching Descriptor is well placed."},
        StillColourCase{"BeforeTheNextFormat",
             StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(), MjpegFormat(2, 1), MjpegFrame(1)}))), {}, false,
             "Color Matching Descriptor is well placed\n"},
        StillColourCase{"BeforeAnEndpoint",
             StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching()})), Endpoint(0x82, 0x02, 512, 0)), {}, false,
             "Color Matching Descriptor is well placed."},
        StillColourCase{"BeforeAFrame", StreamingInterface1(StillInputHeaderOver(0, Concat({MjpegFormat(1, 1), ColourMatching(), MjpegFrame(1)}))),
             {666}, true, "Color Matching Descriptor is misplaced."},
        StillColourCase{"RightAfterTheHeader", StreamingInterface1(StillInputHeaderOver(0, Concat({ColourMatching(), kFormat}))), {}, false,
             "Color Matching Descriptor is well placed\n"},
        StillColourCase{"PrimariesSix", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(6)}))), {668}, true,
             "Color Matching Descriptor bColorPrimaries some reserved bits are set\n"},
        StillColourCase{"PrimariesFive", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(5)}))), {}, false,
             "Color Matching Descriptor bColorPrimaries: 5."},
        StillColourCase{"TransferEight", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(1, 8)}))), {669}, true,
             "Color Matching Descriptor bTransferCharacteristics, some reserved bits are set."},
        StillColourCase{"TransferSeven", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(1, 7)}))), {}, false,
             "Color Matching Descriptor bTransferCharacteristics: 7."},
        StillColourCase{"MatrixSix", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(1, 1, 6)}))), {670}, true,
             "Color Matching Descriptor bMatrixCoefficients, some reserved bits are set."},
        StillColourCase{"MatrixFive", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(1, 1, 5)}))), {}, false,
             "Color Matching Descriptor bMatrixCoefficients: 5."},
        StillColourCase{"LengthSeven", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, Bytes{7, 0x24, 0x0D, 1, 1, 4, 0}}))),
             {667}, true, "Color Matching Descriptor bLength is invalid."},
        // too short for its fields: only the length is judged
        StillColourCase{"LengthFour", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, Bytes{4, 0x24, 0x0D, 9}}))), {667}, true,
             "Color Matching Descriptor bLength is invalid."},
        // the second of two in a row is passed over, its fields unread
        StillColourCase{"TwoInARow", StreamingInterface1(StillInputHeaderOver(0, Concat({kFormat, ColourMatching(), ColourMatching(9, 9, 9)}))), {666}, true,
             "Color Matching Descriptor is misplaced."},
        StillColourCase{"NoneInTheBlock", StreamingInterface1(StillInputHeaderOver(0, kFormat)), {}, false,
             "There is no Color Matching Descriptor."},
        // past the header's wTotalLength it is not looked at
        StillColourCase{"PastTheBlock", StreamingInterface1(Concat({StillInputHeaderOver(0, kFormat), ColourMatching(9)})), {}, false,
             "There is no Color Matching Descriptor."}),
    [](const testing::TestParamInfo<StillColourCase>& info) { return info.param.name; });

// An interface without colour matching ends the test: the second one's
// fault is never seen.
TEST(ColourMatchingWalkTest, AnInterfaceWithoutOneEndsTheTest) {
  // The second interface carries primaries of 9, which would log row 668 if the check ever got
  // there.
  const Bytes streaming = Concat({StreamingInterface1(StillInputHeaderOver(0, kFormat)), VideoStreaming(2, 0, 0),
                                  StillInputHeaderOver(0, Concat({kFormat, ColourMatching(9)}))});
  // Three interfaces: video control 0 and streaming 1 and 2.
  const Bytes block = StillColourCollection(streaming, 3);
  RecordingLog log;
  TEST_STATUS status = 0;
  uvc::CheckColourMatchingDescriptors(log, status, BlockView(block), static_cast<uint16_t>(block.size()));
  EXPECT_EQ(log.rows, std::vector<uint32_t>{});
  // Empty rows alone would also fit a check that entered interface 2 without judging it. The
  // missing announcement line shows that it was not entered at all.
  EXPECT_EQ(log.Count("Standard VS Interface under test bInterfaceNumber : 2  and bAlternateSetting under test : 0."),
            0u);
}

// ---- still image frames

class StillImageFrameTest : public testing::TestWithParam<StillColourCase> {};

TEST_P(StillImageFrameTest, LogsItsRowsAndStatus) { RunCase(GetParam(), uvc::CheckStillImageFrameDescriptors); }

// A bulk IN endpoint, number 2. Cases place it either behind the header's block or inside it, and
// the placement verdict differs: 660 in the first case, well placed in the second.
const Bytes kStillEndpoint = Endpoint(0x82, 0x02, 512, 0);
// two size patterns and a compression count of 1, but no compression byte
const Bytes kStillOneShort = [] {
  // Without compressions this is 5 + 8 + 1 = 14 bytes, and bLength says 14.
  Bytes s = StillFrame(0, 2, 0);
  // The last byte is the compression count only because no compression bytes were asked for.
  // Setting it to 1 calls for 15 bytes while bLength stays 14, one short.
  s.back() = 1;
  return s;
}();

// Row 660 stands for placement, 661 for length, 662 for an address that is not IN, 663 for bits
// D6..4, 664 for an address given with method 2, and 665 for an endpoint that is not found. Under
// method 3 a bad address is still searched for, so two rows come together: 02h lacks bit 7 and
// also differs from the endpoint 82h, giving 662 and 665; 92h has bit 4 set and gives 663 and 665.
// CutBeforeTheCount has two sizes, which puts the count at byte 13, far past its bLength of 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, StillImageFrameTest,
    testing::Values(
        StillColourCase{"BeforeColourMatching", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), ColourMatching()}))), {}, false,
             "Still Image Frame Descriptor is well placed\n"},
        StillColourCase{"BeforeTheNextFormat", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), kFormat}))), {}, false,
             "Still Image Frame Descriptor is well placed\n"},
        StillColourCase{"FinalInTheBlock", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0)}))), {660}, true,
             "Still Image Frame Descriptor is final descriptor in interface."},
        // the header's block ends at the still frame: the endpoint after it is not looked at
        StillColourCase{"FinalBeforeAnEndpoint",
                        StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x82)})), kStillEndpoint),
                        {660}, true, "Still Image Frame Descriptor is final descriptor in interface."},
        // a header's block that claims the endpoint as well
        StillColourCase{"BeforeAnEndpointInTheBlock",
                        StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x82), kStillEndpoint}))),
                        {}, false, "Still Image Frame Descriptor is well placed\n"},
        StillColourCase{"BeforeAFrame", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), MjpegFrame(2), ColourMatching()}))),
             {660}, true,
             "Following descriptor is a CS_INTERFACE descriptor, but it is not a Format descriptor and is not a "
             "VS_COLORFORMAT descriptor."},
        StillColourCase{"TwoSizesOneCompression",
             StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0, 2, 1), ColourMatching()}))), {}, false,
             "Still Image Frame Descriptor bLength : 15."},
        StillColourCase{"LengthOneShort", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, kStillOneShort, ColourMatching()}))),
             {661}, true, "Still Image Frame Descriptor bLength is invalid."},
        // too short to hold its compression count
        StillColourCase{"CutBeforeTheCount",
             StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, Bytes{7, 0x24, 0x03, 0, 2, 0, 0}, ColourMatching()}))), {661},
             true, "Still Image Frame Descriptor bLength is invalid."},
        StillColourCase{"MethodThreeOutAddress",
             StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x02), ColourMatching()})), kStillEndpoint), {662, 665},
             true, "Still Image Frame Descriptor bEndpointAddress direction is not IN."},
        StillColourCase{"MethodThreeReservedBits",
             StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x92), ColourMatching()})), kStillEndpoint), {663, 665},
             true, "Still Image Frame Descriptor bEndpointAddress, some bits D6..4 are set."},
        // 8Fh is the highest address without bits D6..4
        StillColourCase{"MethodThreeAddress8F",
                        StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x8F), ColourMatching()})),
                                            Endpoint(0x8F, 0x02, 512, 0)),
                        {}, false, "We found the corresponding endpoint with bEndpointAddress : 0x8F."},
        // an interface descriptor within the header's block after a still frame
        StillColourCase{"BeforeAnInterface",
                        StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), Interface(7, 0, 0, 1, 1)}))),
                        {660}, true, "Following descriptor is not a CS_INTERFACE descriptor and is not an Endpoint descriptor."},
        StillColourCase{"MethodThreeEndpointMissing",
             StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x84), ColourMatching()})), kStillEndpoint), {665}, true,
             "Could not find the Endpoint referred to in the Still Image Frame Descriptor."},
        // the endpoint is searched to the end of the function, past the alternate settings
        StillColourCase{"MethodThreeEndpointInAnAlternate",
             StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x81), ColourMatching()}))), {}, false,
             "We found the corresponding endpoint with bEndpointAddress : 0x81."},
        StillColourCase{"TwoFormatsOneStillEndpoint",
             StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x82), kFormat, StillFrame(0x82), ColourMatching()})),
                        kStillEndpoint),
             {}, false, "We found the corresponding endpoint with bEndpointAddress : 0x82."},
        // method 2 with an address: the row alone, the status word untouched
        StillColourCase{"MethodTwoWithAddress", StreamingInterface1(StillInputHeaderOver(2, Concat({kFormat, StillFrame(0x82), ColourMatching()}))), {664},
             false, "Still Image Frame Descriptor bEndpointAddress : 0x82."},
        StillColourCase{"MethodOneWithAddress", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, StillFrame(0x82), ColourMatching()}))), {},
             false, "Still Image Frame Descriptor bEndpointAddress : 0x82."},
        StillColourCase{"OutputHeaderCountsAsMethodFour", StreamingInterface1(StillOutputHeaderOver(Concat({kFormat, StillFrame(0x02), ColourMatching()}))),
             {}, false, "Still Image Frame Descriptor bEndpointAddress : 0x02."},
        StillColourCase{"NoneInTheBlock", StreamingInterface1(StillInputHeaderOver(1, Concat({kFormat, ColourMatching()}))), {}, false,
             "There is no Still Image Frame Descriptor."},
        StillColourCase{"HeaderMissing", StreamingInterface1(Concat({Endpoint(0x82, 0x02, 512, 0), StillInputHeaderOver(1, StillFrame(0))})), {},
             false, "Standard VS Interface under test bInterfaceNumber : 1  and bAlternateSetting under test : 0."}),
    [](const testing::TestParamInfo<StillColourCase>& info) { return info.param.name; });

// Two streaming interfaces: the second is examined after whatever the first
// held, and its fault is logged.
struct TwoInterfaceCase {
  std::string name;
  Bytes first;  // interface 1, alternate setting 0, from its header on
  Bytes second;  // interface 2 likewise
  // Rows from both interfaces in one list, so a case also states that the first interface adds
  // nothing unexpected.
  std::vector<uint32_t> colourRows;
  std::vector<uint32_t> stillRows;
};

class StillAndColourTwoInterfaceTest : public testing::TestWithParam<TwoInterfaceCase> {};

// Runs both checks over the same block. The status word is shared between them and not judged, so
// a failing case shows in the rows alone.
TEST_P(StillAndColourTwoInterfaceTest, TheSecondInterfaceIsExamined) {
  const TwoInterfaceCase& c = GetParam();
  // `first` need not start with a header: one case passes a lone endpoint there to get an
  // interface without one.
  const Bytes block = StillColourCollection(
      Concat({VideoStreaming(1, 0, 0), c.first, VideoStreaming(2, 0, 0), c.second}), 3);
  // One log for each check, so that the rows of one cannot hide in the other's list.
  RecordingLog colour;
  RecordingLog still;
  TEST_STATUS status = 0;
  uvc::CheckColourMatchingDescriptors(colour, status, BlockView(block), static_cast<uint16_t>(block.size()));
  uvc::CheckStillImageFrameDescriptors(still, status, BlockView(block), static_cast<uint16_t>(block.size()));
  EXPECT_EQ(colour.rows, c.colourRows);
  EXPECT_EQ(still.rows, c.stillRows);
}

// In the first three cases the rows can come from interface 2 alone: its primaries of 9 give 668,
// and its address 82h under method 2 gives 664. The last case has a still frame ending each
// header's block, hence 660 twice. An interface without a header is passed over, unlike one that
// has a header but no colour matching, which ends the colour check, as
// AnInterfaceWithoutOneEndsTheTest expects.
INSTANTIATE_TEST_SUITE_P(
    Cases, StillAndColourTwoInterfaceTest,
    testing::Values(
        // colour matching closing the first group, the next group without one
        TwoInterfaceCase{"AfterAGroupWithoutColourMatching",
                         StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), ColourMatching(), kFormat, StillFrame(0),
                                                    ColourMatching(), kFormat})),
                         StillInputHeaderOver(2, Concat({kFormat, StillFrame(0x82), ColourMatching(9)})), {668}, {664}},
        // colour matching ending the first header's block
        TwoInterfaceCase{"AfterColourMatchingEndingTheBlock",
                         StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), ColourMatching()})),
                         StillInputHeaderOver(2, Concat({kFormat, StillFrame(0x82), ColourMatching(9)})), {668}, {664}},
        // no header after the first interface: it is passed over
        TwoInterfaceCase{"AfterAnInterfaceWithoutHeader", Endpoint(0x82, 0x02, 512, 0),
                         StillInputHeaderOver(2, Concat({kFormat, StillFrame(0x82), ColourMatching(9)})), {668}, {664}},
        // a still frame ending the first header's block
        TwoInterfaceCase{"AfterAFinalStillFrame", StillInputHeaderOver(1, Concat({kFormat, StillFrame(0), ColourMatching(),
                                                                             kFormat, StillFrame(0)})),
                         StillInputHeaderOver(1, Concat({kFormat, StillFrame(0)})), {}, {660, 660}}),
    [](const testing::TestParamInfo<TwoInterfaceCase>& info) { return info.param.name; });

// Every cut of a configuration with still frames and colour matching is
// walked inside the bytes handed over (ASan watches), whatever total the
// block claims.
TEST(StillAndColourWalkTest, EveryTruncationStaysInsideTheBlock) {
  // Method 3 with address 82h makes the still image check search for the endpoint as well, so the
  // cuts also reach that walk. The first still frame has two sizes and a compression, which puts
  // cuts inside its variable part.
  const Bytes full = StillColourCollection(
      StreamingInterface1(StillInputHeaderOver(3, Concat({kFormat, StillFrame(0x82, 2, 1), ColourMatching(), kFormat, StillFrame(0x82), ColourMatching()})),
                 kStillEndpoint));
  // Runs from the empty block up to and including the uncut one.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    // The copy matters: a shorter view over `full` would let a read past the cut land in valid
    // memory, where the sanitizer sees nothing.
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    RecordingLog log;
    TEST_STATUS status = 0;
    // The view holds `cut` bytes while the total still claims the full size, so the check must
    // stop at the view's end and not at the total.
    uvc::CheckColourMatchingDescriptors(log, status, BlockView(part.data(), part.size()),
                                        static_cast<uint16_t>(full.size()));
    // Nothing is compared afterwards. The test passes when both checks return for every cut
    // without a sanitizer report, so a plain build can miss a stray read.
    uvc::CheckStillImageFrameDescriptors(log, status, BlockView(part.data(), part.size()),
                                         static_cast<uint16_t>(full.size()));
  }
}

}  // namespace
}  // namespace uvctest
