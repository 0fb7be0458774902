// The format and frame checks over annotated collections: one streaming
// interface whose input header's block is the case, run by one test kind,
// with the rows it logs and a line that tells the case apart; the interval
// rules on their own; the walk's handling of what follows the interface;
// and the blocks cut short at every length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <videotests/vs_formats.h>

#include "streaming_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;
using uvc::FormatTest;

struct FormatCase {
  std::string name;
  FormatTest test;
  Bytes body;  // the input header's block after the header
  std::vector<uint32_t> rows;
  std::string line;
  uint8_t version = 0;
  uint8_t method = 0;  // still capture method of the header
  bool failLine = false;  // a line at fail fails the status word without a row
};

struct Outcome {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
};

void RunOn(Outcome& run, const Bytes& set, FormatTest test, uint8_t version) {
  uvc::CheckFormatDescriptors(run.log, run.status, BlockView(set), static_cast<uint16_t>(set.size()), test, version);
}

class FormatCheckTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCheckTest, LogsItsRows) {
  const FormatCase& c = GetParam();
  Outcome run;
  RunOn(run, StreamingCollection(InputHeaderOver(1, c.body, c.method)), c.test, c.version);
  EXPECT_EQ(run.log.rows, c.rows);
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, c.failLine || !c.rows.empty()) << "status " << std::hex << run.status;
  EXPECT_TRUE(run.log.Has(c.line)) << c.line;
}

std::string FormatCaseName(const testing::TestParamInfo<FormatCase>& info) { return info.param.name; }

Bytes Set(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
// The descriptor one byte longer (bLength counts a trailing 0).
Bytes Longer(Bytes b) {
  b.push_back(0);
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}
Bytes Yuy2With(uint8_t frames) { return UncompressedFormat(1, frames); }
Bytes OneUncompressed(const Bytes& format = Yuy2With(1)) { return Concat({format, UncompressedFrame(1)}); }
Bytes OneMjpeg(const Bytes& format = MjpegFormat(1, 1)) { return Concat({format, MjpegFrame(1)}); }

const std::string kYuy2Guid = "{32595559-0000-0010-8000-00AA00389B71}";

INSTANTIATE_TEST_SUITE_P(
    Uncompressed, FormatCheckTest,
    testing::Values(
        FormatCase{"Yuy2", FormatTest::kUncompressedFormat, OneUncompressed(), {},
                   "Uncompressed Video Format Compression Format is YUY2 (" + kYuy2Guid + ")."},
        FormatCase{"Yuy2Data2Bit1", FormatTest::kUncompressedFormat, OneUncompressed(UncompressedFormat(1, 1, kYuy2, 2)),
                   {}, "Uncompressed Video Format Compression Format is YUY2 ({32595559-0002-0010-8000-00AA00389B71})."},
        FormatCase{"Yuy2Data2Bit0", FormatTest::kUncompressedFormat, OneUncompressed(UncompressedFormat(1, 1, kYuy2, 1)),
                   {682},
                   "Uncompressed Video Format Descriptor guidFormat is not a recognized YUV variant "
                   "({32595559-0001-0010-8000-00AA00389B71})."},
        FormatCase{"I420UnderUvc11", FormatTest::kUncompressedFormat, OneUncompressed(UncompressedFormat(1, 1, kI420)),
                   {682}, "Uncompressed Video Format Compression Format is I420 ({30323449-0000-0010-8000-00AA00389B71})."},
        FormatCase{"I420UnderUvc15", FormatTest::kUncompressedFormat, OneUncompressed(UncompressedFormat(1, 1, kI420)),
                   {}, "Uncompressed Video Format Compression Format is I420 ({30323449-0000-0010-8000-00AA00389B71}).",
                   1},
        FormatCase{"UnknownFourcc", FormatTest::kUncompressedFormat,
                   OneUncompressed(UncompressedFormat(1, 1, 0x34424752)), {682},
                   "KX does not recognize this GUID as a variant of YUV.  If you believe that you have received this "
                   "message in error, Please contact the supplier of this test suite."},
        FormatCase{"Length28", FormatTest::kUncompressedFormat, OneUncompressed(Longer(Yuy2With(1))), {681},
                   "Uncompressed Video Format Descriptor bLength is not 27."},
        FormatCase{"NoFrames", FormatTest::kUncompressedFormat, Set(Yuy2With(0), 22, 0), {683},
                   "Uncompressed Video Format Descriptor bNumFrameDescriptors is 0."},
        FormatCase{"DefaultIndexAboveCount", FormatTest::kUncompressedFormat, OneUncompressed(Set(Yuy2With(1), 22, 2)),
                   {684}, "Uncompressed Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."},
        FormatCase{"DefaultIndexZero", FormatTest::kUncompressedFormat, OneUncompressed(Set(Yuy2With(1), 22, 0)), {},
                   "Uncompressed Video Format bDefaultFrameIndex : 0."},
        FormatCase{"InterlaceD3", FormatTest::kUncompressedFormat, OneUncompressed(Set(Yuy2With(1), 25, 0x08)), {685},
                   "Uncompressed Video Format Descriptor bmInterlaceFlags, the reserved bit D3 is set."},
        FormatCase{"InterlaceDisplayMode11", FormatTest::kUncompressedFormat,
                   OneUncompressed(Set(Yuy2With(1), 25, 0xC0)), {686},
                   "Uncompressed Video Format Descriptor bmInterlaceFlags, the dipslay Mode D7..6 is 11."},
        FormatCase{"InterlaceDisplayMode01", FormatTest::kUncompressedFormat,
                   OneUncompressed(Set(Yuy2With(1), 25, 0x40)), {}, "Uncompressed Video Format bmInterlaceFlags : 0x40."},
        FormatCase{"CopyProtect2", FormatTest::kUncompressedFormat, OneUncompressed(Set(Yuy2With(1), 26, 2)), {687},
                   "Uncompressed Video Format Descriptor bCopyProtect is greater than 1."},
        FormatCase{"FramesOneOneTwo", FormatTest::kUncompressedFormat,
                   Concat({Yuy2With(3), UncompressedFrame(1), UncompressedFrame(1), UncompressedFrame(2)}), {689, 689},
                   "Uncompressed Video Format Descriptor found duplicate Frame Indexes."},
        FormatCase{"FramesTwoOne", FormatTest::kUncompressedFormat,
                   Concat({Yuy2With(2), UncompressedFrame(2), UncompressedFrame(1)}), {689, 689},
                   "Uncompressed Video Format Descriptor found duplicate Frame Indexes."},
        FormatCase{"FrameCountShort", FormatTest::kUncompressedFormat, Concat({Yuy2With(2), UncompressedFrame(1)}),
                   {690},
                   "Uncompressed Video Format Descriptor bNumFrameDescriptors does not match the number of Frame "
                   "Descriptors found."},
        FormatCase{"ForeignFrame", FormatTest::kUncompressedFormat,
                   Concat({Yuy2With(1), UncompressedFrame(1), MjpegFrame(2)}), {688},
                   "Uncompressed Video Format found an invalid Video Frame Descriptor : type=0x24, subtype=0x07\n"},
        FormatCase{"StillAndColourPassedOver", FormatTest::kUncompressedFormat,
                   Concat({Yuy2With(1), StillImage(), UncompressedFrame(1), ColourMatchingOf()}), {},
                   "Uncompressed Video Frame bFrameIndex : 1."},
        FormatCase{"ListEndsAtMjpeg", FormatTest::kUncompressedFormat, Concat({OneUncompressed(), OneMjpeg()}), {},
                   "Uncompressed Video Frame bFrameIndex : 1."},
        FormatCase{"NoneOfTheKind", FormatTest::kUncompressedFormat, OneMjpeg(), {},
                   "There is no Uncompressed Video Format."}),
    FormatCaseName);

INSTANTIATE_TEST_SUITE_P(
    Mjpeg, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kMjpegFormat, OneMjpeg(), {}, "MJPEG Video Frame bFrameIndex : 1."},
        FormatCase{"Length12", FormatTest::kMjpegFormat, OneMjpeg(Longer(MjpegFormat(1, 1))), {699},
                   "MJPEG Video Format Descriptor bLength is not 11."},
        FormatCase{"NoFrames", FormatTest::kMjpegFormat, Set(MjpegFormat(1, 0), 6, 0), {700},
                   "MJPEG Video Format Descriptor bNumFrameDescriptors is 0."},
        FormatCase{"DefaultIndexAboveCount", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 6, 2)), {703},
                   "MJPEG Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."},
        FormatCase{"Flags2", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 5, 2)), {701},
                   " MJPEG Video Format Descriptor bmFlags, some of the reserved bits D7..1 are set."},
        FormatCase{"InterlaceDisplayMode11", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 9, 0xC0)),
                   {704}, "MJPEG Video Format Descriptor bmInterlaceFlags, the dipslay Mode D7..6 is 11."},
        FormatCase{"InterlaceD3NotChecked", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 9, 0x08)), {},
                   "MJPEG Video Format bmInterlaceFlags : 0x08."},
        FormatCase{"CopyProtect2", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 10, 2)), {705},
                   "MJPEG Video Format Descriptor bCopyProtect is greater than 1."},
        // the second MJPEG format is a descriptor of the first one's list
        FormatCase{"SecondMjpegInsideTheList", FormatTest::kMjpegFormat, Concat({OneMjpeg(), OneMjpeg(MjpegFormat(2, 1))}),
                   {706, 707, 708}, "MJPEG Video Format found an invalid Video Frame Descriptor\n"}),
    FormatCaseName);

// A frame of the uncompressed/MJPEG layout with its intervals.
Bytes Discrete(uint8_t subtype, uint32_t def, std::vector<uint32_t> values, uint8_t caps = 0) {
  return Frame(subtype, 1, caps, def, std::move(values));
}
Bytes Continuous(uint8_t subtype, uint32_t min, uint32_t max, uint32_t step, uint32_t def) {
  return Frame(subtype, 1, 0, def, {min, max, step}, true);
}
Bytes UFrames(const Bytes& frame) { return Concat({Yuy2With(1), frame}); }
Bytes MFrames(const Bytes& frame) { return Concat({MjpegFormat(1, 1), frame}); }
// bLength 38 over two intervals: eight bytes more than 26 + 4 * 2.
Bytes PaddedTo38(Bytes frame) {
  frame.resize(38, 0);
  frame[0] = 38;
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    UncompressedFrames, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 333333, {333333, 666666})), {},
                   "dwDefaultFrameInterval = 0x00051615: dwFrameInterval(1)."},
        FormatCase{"Length38OverTwoIntervals", FormatTest::kUncompressedFrame,
                   UFrames(PaddedTo38(Discrete(5, 333333, {333333, 666666}))), {692},
                   "Uncompressed Video Frame Descriptor bLength is invalid."},
        FormatCase{"StillBitWithoutMethod1", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 333333, {333333}, 1)),
                   {693}, "Uncompressed Video Frame Descriptor bmCapabilities D0 is set."},
        FormatCase{"NoStillBitUnderMethod1", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 333333, {333333}, 0)),
                   {693}, "Uncompressed Video Frame Descriptor bmCapabilities D0 is not set.", 0, 1},
        FormatCase{"StillBitUnderMethod1", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 333333, {333333}, 3)),
                   {}, "Uncompressed Video Frame bmCapabilities : 0x03.", 0, 1},
        FormatCase{"ReservedCapabilities", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 333333, {333333}, 4)),
                   {694}, "Invalid bmCapabilities settings: 0x04.  Bits D7..2 are reserved."},
        FormatCase{"ContinuousDefaultAtMax", FormatTest::kUncompressedFrame,
                   UFrames(Continuous(5, 333333, 1000000, 333333, 1000000)), {}, "Frame interval type: continuous"},
        FormatCase{"ContinuousDefaultOffStep", FormatTest::kUncompressedFrame,
                   UFrames(Continuous(5, 333333, 1000000, 333333, 500000)), {695},
                   "dwDefaultFrameInterval must equal dwMinFrameInterval + n * dwFramIntervalStep for some positive "
                   "integer n."},
        FormatCase{"ContinuousDefaultOutside", FormatTest::kUncompressedFrame,
                   UFrames(Continuous(5, 333333, 1000000, 333333, 100)), {695},
                   "dwDefaultFrameInterval must must be in the range [dwMinFramInterval, dwMaxFrameInterval]"},
        FormatCase{"ContinuousMinAboveMax", FormatTest::kUncompressedFrame,
                   UFrames(Continuous(5, 1000000, 333333, 333333, 333333)), {696},
                   "Frame interval range size (dwMaxFrameInterval - dwMinFrameInterval): 4294300629 (0xFFF5D3D5)"},
        FormatCase{"ContinuousStepAboveRange", FormatTest::kUncompressedFrame,
                   UFrames(Continuous(5, 333333, 666666, 333334, 333333)), {697}, "Frame interval type: continuous"},
        FormatCase{"ContinuousStepZero", FormatTest::kUncompressedFrame, UFrames(Continuous(5, 333333, 666666, 0, 666666)),
                   {}, "dwFrameIntervalStep must be greater than 0.", 0, 0, true},
        FormatCase{"DiscreteRepeated", FormatTest::kUncompressedFrame,
                   UFrames(Discrete(5, 300, {100, 200, 200, 300})), {698},
                   "dwFrameInterval(2) is not less than dwFrameInterval(3)"},
        FormatCase{"DiscreteDefaultMissing", FormatTest::kUncompressedFrame, UFrames(Discrete(5, 150, {100, 200})),
                   {695}, "dwDefaultFrameInterval is not equal to a frame interval in defined in this descriptor"},
        FormatCase{"ForeignFrame", FormatTest::kUncompressedFrame, Concat({UFrames(Discrete(5, 100, {100})), MjpegFrame(2)}),
                   {688}, "Uncompressed Video Format found an invalid Video Frame Descriptor."},
        FormatCase{"FormatWithoutFrames", FormatTest::kUncompressedFrame, Yuy2With(0), {},
                   "There is no Uncompressed Video Frame."}),
    FormatCaseName);

INSTANTIATE_TEST_SUITE_P(
    MjpegFrames, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kMjpegFrame, MFrames(Discrete(7, 333333, {333333, 666666})), {},
                   "MJPEG Video Frame dwFrameInterval(2) : 0x000A2C2A."},
        FormatCase{"Length38OverTwoIntervals", FormatTest::kMjpegFrame,
                   MFrames(PaddedTo38(Discrete(7, 333333, {333333, 666666}))), {709},
                   "MJPEG Video Frame Descriptor bLength is invalid."},
        FormatCase{"ThreeIntervalsAre38", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100, 200, 300})), {},
                   "MJPEG Video Frame bLength : 38."},
        FormatCase{"NoCapabilitiesUnderMethod1", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 0)), {710},
                   "MJPEG Video Frame Descriptor bmCapabilities is 0 while the VS interface has an IN Endpoint and uses "
                   "Still Image Capture Method 1.",
                   0, 1},
        FormatCase{"StillBitWithoutMethod1", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 1)), {710},
                   "MJPEG Video Frame Descriptor bmCapabilities is not 0 while the VS interface has no IN Endpoint or "
                   "does not use Still Image Capture Method 1."},
        FormatCase{"FixedRate", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 2)), {},
                   "MJPEG Video Frame the Devcie uses Fixed Frame rate, bmCapabilities : 0x02."},
        // still images and a fixed rate: both bits mean what they say
        FormatCase{"StillAndFixedRateUnderMethod1", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 3)), {},
                   "MJPEG Video Frame bmCapabilities : 0x03.", 0, 1},
        FormatCase{"StillAndFixedRateWithoutMethod1", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 3)),
                   {710},
                   "MJPEG Video Frame Descriptor bmCapabilities is not 0 while the VS interface has no IN Endpoint or "
                   "does not use Still Image Capture Method 1."},
        FormatCase{"ReservedCapabilities", FormatTest::kMjpegFrame, MFrames(Discrete(7, 100, {100}, 4)), {711},
                   "MJPEG Video Frame Descriptor bmCapabilities is greater than 2."},
        FormatCase{"ContinuousDefaultAtMaxOffStep", FormatTest::kMjpegFrame,
                   MFrames(Continuous(7, 333333, 1000000, 333333, 1000000)), {712},
                   "MJPEG Video Frame Descriptor dwDefaultFrameInterval is not consequent with supported intervals."},
        FormatCase{"ContinuousDefaultOnStep", FormatTest::kMjpegFrame,
                   MFrames(Continuous(7, 333333, 1000000, 333333, 666666)), {},
                   "MJPEG Video Frame dwDefaultFrameInterval : 0x000A2C2A."},
        FormatCase{"ContinuousStepZeroOnlyMin", FormatTest::kMjpegFrame, MFrames(Continuous(7, 100, 200, 0, 200)),
                   {712}, "MJPEG Video Frame dwFrameIntervalStep: 0x00000000."},
        FormatCase{"ContinuousMinAboveMax", FormatTest::kMjpegFrame, MFrames(Continuous(7, 300, 100, 100, 200)),
                   {713, 712}, "MJPEG Video Frame Descriptor dwMinFrameInterval is greater than dwMaxFrameInterval."},
        FormatCase{"ContinuousStepAboveRange", FormatTest::kMjpegFrame, MFrames(Continuous(7, 100, 200, 101, 100)),
                   {714}, "MJPEG Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - dwMinFrameInterval)."},
        FormatCase{"DiscreteRepeated", FormatTest::kMjpegFrame, MFrames(Discrete(7, 300, {100, 200, 200, 300})), {715},
                   "MJPEG Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) are not in increasing order."},
        FormatCase{"DiscreteDefaultMissing", FormatTest::kMjpegFrame, MFrames(Discrete(7, 150, {100, 200})), {712},
                   "MJPEG Video Frame Descriptor dwDefaultFrameInterval is not consequent with supported intervals."},
        FormatCase{"SecondMjpegFormatIsInvalidFrame", FormatTest::kMjpegFrame,
                   Concat({MFrames(Discrete(7, 100, {100})), MFrames(Discrete(7, 100, {100}))}), {706},
                   "MJPEG Video Format found an invalid Video Frame Descriptor\n"}),
    FormatCaseName);

// ---- what follows the interface descriptor

struct WalkCase {
  std::string name;
  Bytes block;
  std::vector<uint32_t> rows;
  std::string line;
  TEST_STATUS lineStatus;
};

class FormatWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(FormatWalkTest, ReportsWhatItFinds) {
  const WalkCase& c = GetParam();
  Outcome run;
  RunOn(run, StreamingCollection(c.block), FormatTest::kMjpegFormat, 0);
  EXPECT_EQ(run.log.rows, c.rows);
  const RecordedLine* line = run.log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatWalkTest,
    testing::Values(
        WalkCase{"OutputHeader", OutputHeaderOver(1, OneMjpeg()), {},
                 "There is no Input Header (If there is no Input header, then there will be an Output Header) or it is "
                 "misplaced\n",
                 TEST_STATUS_INFO},
        WalkCase{"EndpointFirst", Concat({Endpoint(0x81, 2), InputHeaderOver(1, OneMjpeg())}), {},
                 "The Class Specific VS Interface Descriptor is misplaced\n", TEST_STATUS_ERROR},
        WalkCase{"FormatFirst", Concat({MjpegFormat(1, 1), InputHeaderOver(1, MjpegFrame(1))}), {630},
                 "Input Header misplaced\n", TEST_STATUS_ERROR},
        WalkCase{"WalkEndsAtEndpointInsideBudget",
                 [] {
                   Bytes b = InputHeaderOver(1, Concat({Endpoint(0x81, 2), OneMjpeg()}));
                   return b;
                 }(),
                 {}, "There is no MJPEG Video Format.", TEST_STATUS_INFO}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The absence line follows each input header's walk until one has met the
// kind, and never after.
TEST(FormatWalkTest, AbsenceLineOnlyUntilTheKindIsMet) {
  const Bytes set = Configuration(3, {Association(0, 3), VideoControl(0), ControlHeader(17, {1, 2}), InputTerminal(1),
                                      OutputTerminal(2, 1), VideoStreaming(1), InputHeaderOver(1, OneUncompressed()),
                                      VideoStreaming(2), InputHeaderOver(1, OneMjpeg()), VideoStreaming(2, 1, 1),
                                      Endpoint(0x81, 5)});
  Outcome run;
  RunOn(run, set, FormatTest::kMjpegFormat, 0);
  EXPECT_EQ(run.log.Count("There is no MJPEG Video Format."), 1u);
  Outcome again;
  RunOn(again, set, FormatTest::kUncompressedFormat, 0);
  EXPECT_EQ(again.log.Count("There is no Uncompressed Video Format."), 0u);
}

TEST(FormatWalkTest, NoStreamingInterfaceEndsTheTestAtTheRowsStatus) {
  const Bytes set = Configuration(1, {Association(0, 1), VideoControl(0), ControlHeader(17, {}), InputTerminal(1),
                                      OutputTerminal(2, 1)});
  for (const auto& [test, status] : {std::pair{FormatTest::kUncompressedFormat, TEST_STATUS_ERROR},
                                     std::pair{FormatTest::kUncompressedFrame, TEST_STATUS_FAIL},
                                     std::pair{FormatTest::kMjpegFrame, TEST_STATUS_ERROR}}) {
    Outcome run;
    RunOn(run, set, test, 0);
    const RecordedLine* line = run.log.Find("Could not find a Video Streaming Interface.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, status);
    EXPECT_NE(run.status & TEST_STATUS_FAIL, 0u);
  }
}

TEST(GreatestCommonDivisorTest, ByRepeatedSubtraction) {
  EXPECT_EQ(uvc::GreatestCommonDivisor(32, 18), 2);
  EXPECT_EQ(uvc::GreatestCommonDivisor(16, 9), 1);
  EXPECT_EQ(uvc::GreatestCommonDivisor(0, 0), 0);
  EXPECT_EQ(uvc::GreatestCommonDivisor(0, 1), 1);
  EXPECT_EQ(uvc::GreatestCommonDivisor(7, 0), 7);
  EXPECT_EQ(uvc::GreatestCommonDivisor(65535, 1), 1);
}

// Every cut of a block holding each kind reads only what is left, for every
// test kind (the sanitizer run holds the reads to the bytes).
TEST(FormatTruncationTest, EveryCutOfEveryKindStaysInside) {
  const Bytes set = StreamingCollection(InputHeaderOver(
      2, Concat({UFrames(Continuous(5, 100, 400, 100, 200)), MjpegFormat(2, 1), Discrete(7, 100, {100, 200})})));
  for (auto test : {FormatTest::kUncompressedFormat, FormatTest::kMjpegFormat, FormatTest::kUncompressedFrame,
                    FormatTest::kMjpegFrame}) {
    Outcome whole;
    RunOn(whole, set, test, 0);
    EXPECT_EQ(whole.log.rows, std::vector<uint32_t>{}) << static_cast<int>(test);
    for (size_t cut = 0; cut < set.size(); ++cut) {
      const Bytes part(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(cut));
      Outcome run;
      uvc::CheckFormatDescriptors(run.log, run.status, BlockView(part), static_cast<uint16_t>(set.size()), test, 0);
    }
  }
}

}  // namespace
}  // namespace uvctest
