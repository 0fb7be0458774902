// The format and frame checks over annotated collections: one streaming
// interface whose input header's block is the case, run by one test kind,
// with the rows it logs and a line that tells the case apart; the interval
// rules on their own; the walk's handling of what follows the interface;
// and the blocks cut short at every length.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <videotests/vs_formats.h>

#include "streaming_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;
using uvc::FormatTest;

// One table row, filled by position, so the order of the members is part of every case: a trailing
// "0, 1" means version 0 and capture method 1, and "0, 0, true" reaches failLine. A member added
// anywhere but at the end shifts the values of the cases that spell these out.
struct FormatCase {
  // Becomes part of the gtest test name, so it must be made of letters, digits and underscores and
  // be unique within its instantiation. The same name may come back in another suite, as "Good"
  // does.
  std::string name;
  FormatTest test;
  Bytes body;  // the input header's block after the header
  // The complete list of expected rows, in logging order and with repeats: {689, 689} means that
  // the row is logged twice. An empty list also claims that the status word does not fail, unless
  // failLine says otherwise.
  std::vector<uint32_t> rows;
  // Must equal a logged line character for character, since RecordingLog::Find compares whole
  // strings. Trailing newlines, a leading space and odd spellings in the expected texts are
  // therefore part of the check.
  std::string line;
  // Handed to the checks unchanged. It matters for I420, which draws row 682 under 0 and none
  // under 1.
  uint8_t version = 0;
  uint8_t method = 0;  // still capture method of the header
  bool failLine = false;  // a line at fail fails the status word without a row
};

// What one run leaves behind. Log and status both gather results, so a run whose rows or counts
// are compared needs a fresh Outcome; a reused one would still hold the rows of the run before.
struct Outcome {
  RecordingLog log;
  // Starts without the fail bit, so a fail bit found after the run was set by the checks.
  TEST_STATUS status = TEST_STATUS_SUCCESS;
};

// Runs one test kind over a complete configuration. The length passed is the real size of the set,
// so view and claimed length agree; a test that wants them to disagree calls
// CheckFormatDescriptors itself.
void RunOn(Outcome& run, const Bytes& set, FormatTest test, uint8_t version) {
  // The length parameter is 16 bits wide, like wTotalLength, so a fixture has to stay below 65536
  // bytes or the cast would pass a wrapped length.
  uvc::CheckFormatDescriptors(run.log, run.status, BlockView(set), static_cast<uint16_t>(set.size()), test, version);
}

class FormatCheckTest : public testing::TestWithParam<FormatCase> {};

// Checks a case from three sides: the rows, the fail bit and one telling line. The rows alone
// would not separate two faults that share a number, such as the two 695 cases for a default off
// the step and one outside the range.
TEST_P(FormatCheckTest, LogsItsRows) {
  const FormatCase& c = GetParam();
  Outcome run;
  // The body is wrapped in an input header that declares one format, even for the cases whose body
  // holds two. Those cases are about where the list of the first format ends.
  RunOn(run, StreamingCollection(InputHeaderOver(1, c.body, c.method)), c.test, c.version);
  EXPECT_EQ(run.log.rows, c.rows);
  // Status is tested as a bit mask, so other bits may be set without upsetting the comparison. A
  // case with rows must fail and one without must not; the exception is failLine, used where a
  // zero interval step fails the run through a line and logs no row.
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, c.failLine || !c.rows.empty()) << "status " << std::hex << run.status;
  EXPECT_TRUE(run.log.Has(c.line)) << c.line;
}

// Gives gtest the readable case name in place of a running number, so a single case can be picked
// with a filter.
std::string FormatCaseName(const testing::TestParamInfo<FormatCase>& info) { return info.param.name; }

// Takes the descriptor by value and returns the changed copy, which lets calls be nested inside a
// case. There is no bounds check: `at` must lie inside the descriptor. bLength stays as it was
// unless `at` is 0.
Bytes Set(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
// The descriptor one byte longer (bLength counts a trailing 0).
Bytes Longer(Bytes b) {
  // The extra byte is really there, so the next descriptor still starts where bLength says it
  // does. A 27-byte format becomes 28 bytes and fails its length only, with the frames behind it
  // still found.
  b.push_back(0);
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}
// The descriptor cut to `length` bytes (bLength says so).
Bytes CutTo(Bytes b, uint8_t length) {
  // Bytes and bLength shrink together, which makes the next descriptor follow directly. With
  // length 54 a 56-byte vendor format loses bytes 54 and 55. A length above the current size would
  // pad with zeros instead.
  b.resize(length);
  b[0] = length;
  return b;
}
// Format index 1 with the given bNumFrameDescriptors. The count is only declared here: the caller
// has to append that many frames, or leave them out on purpose to provoke the count row.
Bytes Yuy2With(uint8_t frames) { return UncompressedFormat(1, frames); }
// A format followed by exactly one frame with index 1. The default argument declares one frame and
// is therefore consistent; a format passed in should also declare one, unless the mismatch is the
// point of the case.
Bytes OneUncompressed(const Bytes& format = Yuy2With(1)) { return Concat({format, UncompressedFrame(1)}); }
Bytes OneMjpeg(const Bytes& format = MjpegFormat(1, 1)) { return Concat({format, MjpegFrame(1)}); }

// The first group is the format's four-character code as a little-endian dword: the bytes 59 55 59
// 32 spell YUY2 in memory but print as 32595559. The Data2 cases differ from this in the second
// group, so they spell out the whole text.
const std::string kYuy2Guid = "{32595559-0000-0010-8000-00AA00389B71}";

// Offsets changed here are 22 for bDefaultFrameIndex, 25 for bmInterlaceFlags and 26 for
// bCopyProtect. The 689 cases fit a comparison of each frame's index with its place in the list:
// 1, 1, 2 is wrong at places two and three, and 2, 1 is wrong at both, hence two rows each time
// although 2, 1 repeats nothing. A foreign frame draws 688 without a count row, so it is not
// counted as a frame.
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

// Offsets are 5 for bmFlags, 6 for the default index, 9 for interlace and 10 for copy protection.
// NoFrames clears byte 6 because MjpegFormat writes 1 there, which would exceed a count of 0 and
// add row 703. 0xBF has D7..6 equal to 10 and passes, while 0xC0 has 11 and draws 704. In the last
// case the second format is an invalid frame (706), its frame repeats index 1 (707), and two
// frames are found where one was declared (708).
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
        FormatCase{"InterlaceDisplayMode10", FormatTest::kMjpegFormat, OneMjpeg(Set(MjpegFormat(1, 1), 9, 0xBF)), {},
                   "MJPEG Video Format bmInterlaceFlags : 0xBF."},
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
  // Frame index 1 with an explicit list of intervals. The default is written as given and need not
  // be in the list, which is how the cases with a missing default are made. The subtype has to
  // suit the format in front: 5 under uncompressed, 7 under MJPEG.
  return Frame(subtype, 1, caps, def, std::move(values));
}
// The default comes last here but goes before the values in Frame, so the arguments are reordered
// on the way. The three values take the place of the interval list, which makes the frame 26 + 4 *
// 3 = 38 bytes long.
Bytes Continuous(uint8_t subtype, uint32_t min, uint32_t max, uint32_t step, uint32_t def) {
  return Frame(subtype, 1, 0, def, {min, max, step}, true);
}
// Puts the frame behind a format that declares one frame, so the list itself is in order and the
// rows come from the frame alone.
Bytes UFrames(const Bytes& frame) { return Concat({Yuy2With(1), frame}); }
Bytes MFrames(const Bytes& frame) { return Concat({MjpegFormat(1, 1), frame}); }
// bLength 38 over two intervals: eight bytes more than 26 + 4 * 2.
Bytes PaddedTo38(Bytes frame) {
  // 38 is a valid length in itself, being 26 + 4 * 3 for three intervals. It is wrong only against
  // the interval count of 2 in the frame, so the check has to derive the length from that count.
  // The frame must not be longer than 38 bytes, as resize would cut it.
  frame.resize(38, 0);
  frame[0] = 38;
  return frame;
}

// The continuous cases step from 333333 by 333333. 1000000 is off that grid (the nearest point is
// 999999) but equals the maximum and is accepted here, while 500000 lies inside the range, off the
// grid, and draws 695. A step of 333334 over a range of 333333 draws 697. With the minimum above
// the maximum the printed range size wraps as an unsigned number: 333333 - 1000000 gives
// 4294300629.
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

// Stricter than the uncompressed frames on one point: a default equal to the maximum must also lie
// on the step grid. With 333333 to 1000000 by 333333 it draws 712, while 100 to 300 by 100 passes,
// since 100 + 2 * 100 = 300. With step 0 the minimum alone is a valid default. A reversed range
// logs 713 before 712, and that order is compared.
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
        // the range's own ends are consequent: min itself, and max when it lies on the step grid
        FormatCase{"ContinuousDefaultAtMin", FormatTest::kMjpegFrame, MFrames(Continuous(7, 100, 300, 100, 100)), {},
                   "MJPEG Video Frame dwDefaultFrameInterval : 0x00000064."},
        FormatCase{"ContinuousDefaultAtMaxOnStep", FormatTest::kMjpegFrame, MFrames(Continuous(7, 100, 300, 100, 300)),
                   {}, "MJPEG Video Frame dwDefaultFrameInterval : 0x0000012C."},
        // a range of one interval: min = max, step 0, the default that interval
        FormatCase{"ContinuousSingleInterval", FormatTest::kMjpegFrame, MFrames(Continuous(7, 100, 100, 0, 100)), {},
                   "MJPEG Video Frame dwDefaultFrameInterval : 0x00000064."},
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

// ---- frame-based, H.264 and vendor

Bytes FrameBasedFormat(uint8_t index, uint8_t frames) {
  // The length and count bytes are literals, so the appended parts must add up: 5 + 4 + 12 + 7 =
  // 28 bytes. The cases rely on the resulting offsets 22 (default index), 25 (interlace) and 26
  // (copy protection).
  Bytes d = {28, 0x24, 0x10, index, frames};
  // AppendDword stores the low byte first, so the code reads 48 32 36 34 in memory.
  AppendDword(d, 0x34363248);  // H264
  // The rest of the GUID in storage order: Data2 and Data3 are little-endian words (0x0000 and
  // 0x0010) and the last eight bytes stand as printed. It is the same tail as in kYuy2Guid.
  d.insert(d.end(), {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  // The default index is 1 whatever `frames` says, so a format with no frames needs byte 22
  // cleared by Set to keep row 752 out of the result.
  d.insert(d.end(), {16, 1, 0, 0, 0, 0, 1});  // bits, default index, aspect ratio, interlace, copy, variable size
  return d;
}
// Builds its own layout because the frame-based frame orders its fields differently from Frame:
// the interval count is byte 21, directly after the default interval, and dwBytesPerLine fills
// bytes 22 to 25. The intervals start at byte 26 in both. For a continuous frame the list must
// hold minimum, maximum and step in that order.
Bytes FrameBasedFrame(uint8_t index, uint8_t caps, uint32_t def, std::vector<uint32_t> intervals,
                      bool continuous = false) {
  Bytes d = {0, 0x24, 0x11, index, caps, 0x80, 0x02, 0xE0, 0x01};
  AppendDword(d, 0x100000);
  AppendDword(d, 0x200000);
  AppendDword(d, def);
  // 0 in this byte marks a continuous range. A discrete frame given an empty list would therefore
  // look continuous, but without the three values a range needs.
  d.push_back(continuous ? 0 : static_cast<uint8_t>(intervals.size()));
  AppendDword(d, 0);  // dwBytesPerLine
  for (uint32_t v : intervals) AppendDword(d, v);
  // bLength is filled in last, when the size is known: 26 + 4 * n, so 30 for one interval and 38
  // for a continuous range. It is a single byte, which limits a frame to 57 intervals.
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}
// Pairs the given format with one valid frame. A format that declares two frames, passed in here,
// gives the count mismatch of row 757.
Bytes OneFrameBased(const Bytes& format = FrameBasedFormat(1, 1)) {
  return Concat({format, FrameBasedFrame(1, 0, 333333, {333333})});
}
// The format is valid and declares one frame, so the rows of the frame cases belong to the frame
// passed in.
Bytes FbFrames(const Bytes& frame) { return Concat({FrameBasedFormat(1, 1), frame}); }

// The fields that the H.264 frame cases vary. The defaults form a frame that logs no rows, so a
// case changes just what it is about and any row can be traced to that change.
struct H264FrameFields {
  // Even sizes, and an aspect ratio already in lowest terms: gcd(16, 9) is 1. An odd width draws
  // 781 and a ratio that can be reduced draws 782.
  uint16_t width = 1920, height = 1080, sarWidth = 16, sarHeight = 9;
  uint16_t toolset = 0;
  // At least one usage bit must be set; 0 draws row 786.
  uint32_t usages = 1;
  uint16_t caps = 0x0001;
  // Kept consistent with each other and with the list below: the minimum rate is under the
  // maximum, and the default equals the first interval. A case that replaces the intervals has to
  // replace the default too, unless 333333 is still among them.
  uint32_t svc = 0, mvc = 0, minRate = 1000, maxRate = 2000, def = 333333;
  std::vector<uint32_t> intervals = {333333, 666666};
};
// Lays out the frame as fixed bytes 0 to 16, usages at 17, capabilities at 21, SVC at 23, MVC at
// 27, the two bit rates at 31 and 35, the default at 39, the interval count at 43 and the
// intervals from 44. The length is 44 + 4 * n, so 52 with the two default intervals. The
// truncation cases cut at these offsets. Calling it with {} gives the default fields, not an empty
// frame.
Bytes H264Frame(const H264FrameFields& f, uint8_t index = 1) {
  Bytes d = {0, 0x24, 0x14, index, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x42, 0x1F, 0, 0};
  PutWord(d, 4, f.width);
  PutWord(d, 6, f.height);
  PutWord(d, 8, f.sarWidth);
  PutWord(d, 10, f.sarHeight);
  PutWord(d, 15, f.toolset);
  AppendDword(d, f.usages);
  // Makes room for the capabilities word. These two bytes become offsets 21 and 22 because the
  // usages have just filled 17 to 20, so the write to offset 21 has to come after both steps.
  d.insert(d.end(), {0, 0});
  PutWord(d, 21, f.caps);
  AppendDword(d, f.svc);
  AppendDword(d, f.mvc);
  AppendDword(d, f.minRate);
  AppendDword(d, f.maxRate);
  AppendDword(d, f.def);
  // An empty list writes a count of 0, which the NoIntervals case expects to be reported as row
  // 783.
  d.push_back(static_cast<uint8_t>(f.intervals.size()));
  for (uint32_t v : f.intervals) AppendDword(d, v);
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}
// Starts from the valid default fields, lets the caller alter them and wraps the frame in a format
// that declares one frame. The callable must take the fields by reference; one that takes them by
// value would change a copy and test the valid frame.
template <typename Change>
Bytes H264With(Change change) {
  H264FrameFields f;
  change(f);
  return Concat({H264Format(1, 1), H264Frame(f)});
}
// The two-byte counterpart of Set, also on a copy, so calls can be nested to change two fields of
// one format.
Bytes SetWord(Bytes b, size_t at, uint16_t v) {
  PutWord(b, at, v);
  return b;
}

// Starts from 56 zero bytes and fills in what the checks look at: bPayloadClass at 53 and
// bDefaultFrameIndex at 54, with bCopyProtect left 0 at 55. The index is 3 and the frame count 4,
// as in the other formats.
Bytes VendorFormat(uint8_t index, uint8_t frames, uint8_t payload = 0) {
  Bytes d(56, 0);
  d[0] = 56;
  d[1] = 0x24;
  d[2] = 0x0E;
  d[3] = index;
  d[4] = frames;
  d[53] = payload;
  // The default index follows the frame count, so a format without frames is consistent as built
  // and does not draw row 732. The MJPEG and frame-based builders write 1 here and need Set for
  // the same purpose.
  d[54] = frames != 0 ? 1 : 0;
  return d;
}
// Uses the common layout of Frame under subtype 0x0F, with one interval that equals the default.
// The interval rules hold, and the capabilities byte is what the callers vary.
Bytes VendorFrame(uint8_t index, uint8_t caps = 0) { return Frame(0x0F, index, caps, 333333, {333333}); }

// Differs from the uncompressed kind in the interlace byte: 0x40 is accepted there but draws 750
// here, as the display mode bits must be 0. For the frames, capability value 2 passes and 4 is
// reserved. Two equal intervals draw 765, and a reversed range logs 763 and then 762.
INSTANTIATE_TEST_SUITE_P(
    FrameBased, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kFrameBasedFormat, OneFrameBased(), {}, "Frame Based Video Format bLength : 28."},
        // 28 bytes under every version: bVariableSize ends the descriptor
        FormatCase{"Length28UnderUvc15", FormatTest::kFrameBasedFormat, OneFrameBased(), {},
                   "Frame Based Video Format bLength : 28.", 1},
        FormatCase{"Length27", FormatTest::kFrameBasedFormat,
                   OneFrameBased([] {
                     Bytes d = FrameBasedFormat(1, 1);
                     // The last byte is removed as well as bLength lowered, so the frame starts
                     // where the shortened format ends. Lowering bLength alone would leave a stray
                     // byte in front of the frame.
                     d.pop_back();
                     d[0] = 27;
                     return d;
                   }()),
                   {748}, "Frame Based Video Format Descriptor bLength is not 28."},
        FormatCase{"NoFrames", FormatTest::kFrameBasedFormat, Set(FrameBasedFormat(1, 0), 22, 0), {749},
                   "Frame Based Video Format Descriptor bNumFrameDescriptors is 0."},
        FormatCase{"DefaultIndexAboveCount", FormatTest::kFrameBasedFormat,
                   OneFrameBased(Set(FrameBasedFormat(1, 1), 22, 2)), {752},
                   "Frame Based Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."},
        FormatCase{"InterlaceD3", FormatTest::kFrameBasedFormat, OneFrameBased(Set(FrameBasedFormat(1, 1), 25, 0x08)),
                   {751}, "Frame Based Video Format Descriptor bmInterlaceFlags, the reserved bit D3 is set."},
        FormatCase{"InterlaceD6", FormatTest::kFrameBasedFormat, OneFrameBased(Set(FrameBasedFormat(1, 1), 25, 0x40)),
                   {750}, "Frame Based Video Format Descriptor bmInterlaceFlags, the display Mode D7..6 is non-zero."},
        FormatCase{"CopyProtect2", FormatTest::kFrameBasedFormat, OneFrameBased(Set(FrameBasedFormat(1, 1), 26, 2)),
                   {753}, "Frame Based Video Format Descriptor bCopyProtect is greater than 1."},
        FormatCase{"ForeignFrame", FormatTest::kFrameBasedFormat, Concat({OneFrameBased(), MjpegFrame(2)}), {755},
                   "Frame Based Video Format found an invalid Video Frame Descriptor\n"},
        FormatCase{"FramesOneOne", FormatTest::kFrameBasedFormat,
                   Concat({FrameBasedFormat(1, 2), FrameBasedFrame(1, 0, 100, {100}), FrameBasedFrame(1, 0, 100, {100})}),
                   {756}, "Frame Based Video Format Descriptor found duplicate Frame Indexes."},
        FormatCase{"FrameCount", FormatTest::kFrameBasedFormat, OneFrameBased(FrameBasedFormat(1, 2)), {757},
                   "Frame Based Video Format Descriptor bNumFrameDescriptors does not match the number of Frame "
                   "Descriptors found."},
        FormatCase{"FrameGood", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 0, 100, {100, 200})), {},
                   "Frame Based Video Frame dwFrameInterval(2) : 200 (0x000000C8)."},
        FormatCase{"FrameLength", FormatTest::kFrameBasedFrame,
                   FbFrames(PaddedTo38(FrameBasedFrame(1, 0, 100, {100, 200}))), {758},
                   "Frame Based Video Frame Descriptor bLength is invalid."},
        // D1 is the fixed frame rate
        FormatCase{"FixedRate", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 2, 100, {100})), {},
                   "Frame Based Video Frame bmCapabilities: 0x02."},
        FormatCase{"StillBitWithoutMethod1", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 1, 100, {100})),
                   {759},
                   "Frame Based Video Frame Descriptor bmCapabilities is not 0 while the VS interface has no IN "
                   "Endpoint or does not use Still Image Capture Method 1."},
        FormatCase{"NoCapabilitiesUnderMethod1", FormatTest::kFrameBasedFrame,
                   FbFrames(FrameBasedFrame(1, 0, 100, {100})), {759},
                   "Frame Based Video Frame Descriptor bmCapabilities is 0 while the VS interface has an IN Endpoint "
                   "and uses Still Image Capture Method 1.",
                   0, 1},
        FormatCase{"ReservedCapabilities", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 4, 100, {100})),
                   {760}, "Frame Based Video Frame Descriptor bmCapabilities is greater than 1."},
        FormatCase{"IntervalsRepeated", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 0, 100, {100, 100})),
                   {765}, "   dwFrameInterval(1) = 100 (0x00000064), dwFrameInterval(2) = 100 (0x00000064)"},
        FormatCase{"DefaultInconsistent", FormatTest::kFrameBasedFrame, FbFrames(FrameBasedFrame(1, 0, 150, {100, 200})),
                   {762}, "Frame Based Video Frame dwDefaultFrameInterval : 0x00000096."},
        FormatCase{"ContinuousMinAboveMax", FormatTest::kFrameBasedFrame,
                   FbFrames(FrameBasedFrame(1, 0, 200, {300, 100, 100}, true)), {763, 762},
                   "Frame Based Video Frame Descriptor dwMinFrameInterval is greater than dwMaxFrameInterval."},
        FormatCase{"ContinuousStep", FormatTest::kFrameBasedFrame,
                   FbFrames(FrameBasedFrame(1, 0, 100, {100, 200, 101}, true)), {764},
                   "Frame Based Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - dwMinFrameInterval)."}),
    FormatCaseName);

// Offsets in the format are 5 for the default index, 7 to 11 for the mode bytes and 12 onwards for
// the rate words. A ratio of 32 : 18 fails because the common divisor is 2, 0 : 0 fails because it
// is 0, and 0 : 1 passes because it is 1. A second H.264 format does not end the list of the
// first: it counts as an invalid frame and draws 769.
INSTANTIATE_TEST_SUITE_P(
    H264, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kH264Format, H264With([](H264FrameFields&) {}), {},
                   "H264 Video Frame bFrameIndex : 1."},
        FormatCase{"Length53", FormatTest::kH264Format, Concat({Longer(H264Format(1, 1)), H264Frame({})}), {766},
                   "H264 Video Format Descriptor bLength is not 52."},
        FormatCase{"NoFrames", FormatTest::kH264Format, Set(H264Format(1, 0), 5, 0), {767},
                   "H264 Video Format Descriptor bNumFrameDescriptors is 0."},
        FormatCase{"DefaultIndex", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 5, 2), H264Frame({})}), {768},
                   "H264 Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."},
        FormatCase{"SliceModes", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 7, 0x10), H264Frame({})}), {772},
                   "H.264 Video Format Descriptor bmSupportedSliceModes bits D4-D7,!= 0."},
        FormatCase{"SyncFrames", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 8, 0x80), H264Frame({})}), {773},
                   "H.264 Video Format Descriptor bmSupportedSyncFrameTypes bits D7,!= 0."},
        FormatCase{"Scaling5", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 9, 5), H264Frame({})}), {774},
                   "H.264 Video Format Descriptor bResolutionScaling > 4."},
        FormatCase{"Reserved1", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 10, 1), H264Frame({})}), {775},
                   "H.264 Video Format Descriptor Reserved1 != 0."},
        FormatCase{"RateControl", FormatTest::kH264Format, Concat({Set(H264Format(1, 1), 11, 0x40), H264Frame({})}),
                   {776}, "H.264 Video Format Descriptor bmRateControlModes bits D6-D7,!= 0."},
        FormatCase{"OneResolutionRate", FormatTest::kH264Format,
                   Concat({SetWord(SetWord(H264Format(1, 1), 12, 0x0F00), 44, 1), H264Frame({})}), {},
                   "H264 Video Format bDefaultFrameIndex : 1."},
        FormatCase{"TwoResolutionRate", FormatTest::kH264Format,
                   Concat({SetWord(H264Format(1, 1), 14, 0x0F00), H264Frame({})}), {777},
                   "H.264 Video Format Descriptor bDescriptorSubtype != VS_FORMAT_H264_SIMULCAST and any "
                   "wMaxMBPerSecXX field that supports more than one resolution != 0."},
        FormatCase{"FourResolutionRate", FormatTest::kH264Format,
                   Concat({SetWord(H264Format(1, 1), 50, 1), H264Frame({})}), {777},
                   "H264 Video Format bDefaultFrameIndex : 1."},
        FormatCase{"ForeignFrame", FormatTest::kH264Format, Concat({H264Format(1, 1), H264Frame({}), MjpegFrame(2)}),
                   {769}, "H264 Video Format found an invalid Video Frame Descriptor."},
        FormatCase{"FramesOneOne", FormatTest::kH264Format,
                   Concat({H264Format(1, 2), H264Frame({}), H264Frame({}, 1)}), {770},
                   "H264 Video Format Descriptor found duplicate Frame Indexes."},
        FormatCase{"FrameCount", FormatTest::kH264Format, Concat({H264Format(1, 2), H264Frame({})}), {771},
                   "H264 Video Format Descriptor bNumFrameDescriptors does not match the number of Frame Descriptors "
                   "found."},
        FormatCase{"FrameGood", FormatTest::kH264Frame, H264With([](H264FrameFields&) {}), {},
                   "H264 Video Frame wSARheight : 9."},
        FormatCase{"FrameLength", FormatTest::kH264Frame, Concat({H264Format(1, 1), Longer(H264Frame({}))}), {778},
                   "H264 Video Frame Descriptor bLength is invalid."},
        FormatCase{"OddWidth", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.width = 1919; }), {781},
                   "H264 Video Frame Descriptor wWidth is not even or wHeight is not even."},
        FormatCase{"Sar32By18", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.sarWidth = 32, f.sarHeight = 18; }),
                   {782}, "Aspect ratio 32 : 18 is equivalent to 16 : 9."},
        FormatCase{"Sar0By0", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.sarWidth = 0, f.sarHeight = 0; }),
                   {782}, "H264 Video Frame Descriptor greatest common denominator(wSARwidth, wSARheight) != 1"},
        FormatCase{"Sar0By1", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.sarWidth = 0, f.sarHeight = 1; }),
                   {}, "H264 Video Frame wSARwidth : 0."},
        FormatCase{"BitRates", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.minRate = 3000; }), {780},
                   "H264 Video Frame Descriptor dwMinBitRate is greater than dwMaxBitRate."},
        FormatCase{"NoIntervals", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.intervals = {}; }), {783},
                   "H264 Video Frame Descriptor bNumFrameIntervals==0."},
        FormatCase{"ThreeIntervalsDefaultLast", FormatTest::kH264Frame, H264With([](H264FrameFields& f) {
                     // The default sits in the last place of three, so a check that compares it
                     // only with the first or second interval would wrongly report 784.
                     f.intervals = {100, 200, 300};
                     // Has to change along with the list, as the usual default 333333 is not in
                     // it.
                     f.def = 300;
                   }),
                   {}, "H264 Video Frame wSARheight : 9."},
        // a slow last interval (2 s) above the bytes that follow the frame
        FormatCase{"SlowestIntervalLast", FormatTest::kH264Frame,
                   H264With([](H264FrameFields& f) { f.intervals = {333333, 20000000}; }), {},
                   "H264 Video Frame wSARheight : 9."},
        // bLength ends with bmMVCCapabilities: the field is held and judged
        FormatCase{"CutAfterMvcCapabilities", FormatTest::kH264Frame,
                   Concat({H264Format(1, 1),
                           [] {
                             H264FrameFields f;
                             // Sets bit D11, the lowest reserved one, so that the field itself has
                             // a fault to report. Without it the case could not show that the
                             // field is still judged in a short frame.
                             f.mvc = 0x800;
                             Bytes d = H264Frame(f);
                             // MVC capabilities fill bytes 27 to 30, so 31 bytes hold that field
                             // completely and nothing after it. The bit rates, default and
                             // intervals are gone, and none of their rows is expected.
                             d.resize(31);
                             d[0] = 31;
                             return d;
                           }()}),
                   {778, 791}, "H264 Video Frame Descriptor bmMVCCapabilities bits D11 - D31 != 0"},
        // bLength 12 ends with wSARheight: the ratio is held and judged
        FormatCase{"CutAfterAspectRatio", FormatTest::kH264Frame,
                   Concat({H264Format(1, 1),
                           [] {
                             H264FrameFields f;
                             // A reducible ratio (common divisor 2) gives the last field still
                             // held a fault of its own, next to the length row 778.
                             f.sarWidth = 32;
                             f.sarHeight = 18;
                             Bytes d = H264Frame(f);
                             // The height of the ratio is bytes 10 and 11, so 12 is the smallest
                             // length that holds it. The usages are cut off, and 786 must not
                             // appear for them.
                             d.resize(12);
                             d[0] = 12;
                             return d;
                           }()}),
                   {778, 782}, "Aspect ratio 32 : 18 is equivalent to 16 : 9."},
        FormatCase{"IntervalsRepeated", FormatTest::kH264Frame,
                   H264With([](H264FrameFields& f) { f.intervals = {333333, 333333, 666666}; }), {779},
                   "H264 Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) not in increasing order."},
        FormatCase{"DefaultMissing", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.def = 1; }), {784},
                   "6.10.256, H.264 Video Frame Descriptor dwDefaultFrameInterval is not equal to any of the supported "
                   "frame intervals for this Frame Descriptor."},
        FormatCase{"Toolset", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.toolset = 1; }), {785},
                   "H264 Video Frame Descriptor wConstrainedToolset != 0."},
        FormatCase{"NoUsages", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.usages = 0; }), {786},
                   "H264 Video Frame Descriptor bmSupportedUsages == 0"},
        FormatCase{"UsageBit19", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.usages = 0x80001; }), {787},
                   "H264 Video Frame Descriptor any of bmSupportedUsages bits D5-D7, D19-D23, and D26-D31 != 0"},
        FormatCase{"CapabilityBit7", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.caps = 0x81; }), {788},
                   "H264 Video Frame Descriptor any of bmCapabilities bits D7-D15  != 0"},
        FormatCase{"CapabilitiesD4WithoutD3", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.caps = 0x11; }),
                   {789}, "H264 Video Frame Descriptor bmCapabilities bits D4 == 1 and D3 == 0"},
        FormatCase{"CapabilitiesD4AndD3", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.caps = 0x19; }), {},
                   "H264 Video Frame wWidth  : 1920."},
        FormatCase{"SvcBit14", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.svc = 0x4000; }), {790},
                   "H264 Video Frame Descriptor bmSVCCapabilities bits D14 - D31 != 0"},
        FormatCase{"MvcBit11", FormatTest::kH264Frame, H264With([](H264FrameFields& f) { f.mvc = 0x800; }), {791},
                   "H264 Video Frame Descriptor bmMVCCapabilities bits D11 - D31 != 0"},
        FormatCase{"SecondFormatIsInvalidFrame", FormatTest::kH264Frame,
                   Concat({H264Format(1, 1), H264Frame({}), H264Format(2, 1), H264Frame({})}), {769},
                   "H264 Video Format found an invalid Video Frame Descriptor."}),
    FormatCaseName);

// bPayloadClass decides how the frame count is judged: class 1 forbids frames (731) and class 0
// requires them (730). Capability value 2 is no fixed-rate flag for this kind, unlike MJPEG and
// frame-based: without capture method 1 it draws both 739 and 740. In the 54-byte case the default
// index is read from the next descriptor's bLength, which is larger than the count of 0, hence
// 732.
INSTANTIATE_TEST_SUITE_P(
    Vendor, FormatCheckTest,
    testing::Values(
        FormatCase{"Good", FormatTest::kVendorFormat, Concat({VendorFormat(1, 1), VendorFrame(1)}), {},
                   "Vendor Video Frame bFrameIndex : 1."},
        FormatCase{"StreamPayloadWithoutFrames", FormatTest::kVendorFormat, VendorFormat(1, 0, 1), {},
                   "Vendor Video Format bNumFrameDescriptors : 0."},
        FormatCase{"StreamPayloadWithFrames", FormatTest::kVendorFormat,
                   Concat({VendorFormat(1, 2, 1), VendorFrame(1), VendorFrame(2)}), {731},
                   "Vendor Video Frame bFrameIndex : 2."},
        FormatCase{"FramePayloadWithoutFrames", FormatTest::kVendorFormat, VendorFormat(1, 0, 0), {730},
                   "Vendor Video Format Descriptor bNumFrameDescriptors is 0 while bPayloadClass is 0 (Frame based "
                   "payload)."},
        FormatCase{"PayloadClass2", FormatTest::kVendorFormat, Concat({VendorFormat(1, 1, 2), VendorFrame(1)}), {733},
                   "Vendor Video Format Descriptor bPayloadClass is greater than 1."},
        FormatCase{"Length57", FormatTest::kVendorFormat, Concat({Longer(VendorFormat(1, 1)), VendorFrame(1)}), {729},
                   "Vendor Video Format Descriptor bLength is not 56."},
        // cut before bDefaultFrameIndex: the bPayloadClass it still holds is judged
        // bDefaultFrameIndex (byte 54) is then the next descriptor's bLength
        FormatCase{"Length54FramePayloadWithoutFrames", FormatTest::kVendorFormat, CutTo(VendorFormat(1, 0, 0), 54),
                   {729, 730, 732},
                   "Vendor Video Format Descriptor bNumFrameDescriptors is 0 while bPayloadClass is 0 (Frame based "
                   "payload)."},
        FormatCase{"DefaultIndex", FormatTest::kVendorFormat, Concat({Set(VendorFormat(1, 1), 54, 2), VendorFrame(1)}),
                   {732}, "Vendor Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."},
        FormatCase{"CopyProtect", FormatTest::kVendorFormat, Concat({Set(VendorFormat(1, 1), 55, 2), VendorFrame(1)}),
                   {734}, "Vendor Video Format Descriptor bCopyProtect is greater than 1."},
        FormatCase{"ForeignFrame", FormatTest::kVendorFormat, Concat({VendorFormat(1, 1), VendorFrame(1), MjpegFrame(2)}),
                   {735}, "Vendor Video Format found an invalid Video Frame Descriptor\n"},
        FormatCase{"FramesOneOne", FormatTest::kVendorFormat,
                   Concat({VendorFormat(1, 2), VendorFrame(1), VendorFrame(1)}), {736},
                   "Vendor Video Format Descriptor found duplicate Frame Indexes."},
        FormatCase{"FrameCount", FormatTest::kVendorFormat, Concat({VendorFormat(1, 2), VendorFrame(1)}), {737},
                   "Vendor Video Format Descriptor bNumFrameDescriptors does not match the number of frame Descriptors "
                   "found."},
        FormatCase{"FrameGood", FormatTest::kVendorFrame, Concat({VendorFormat(1, 1), VendorFrame(1)}), {},
                   "Vendor Video Frame bmCapabilities : 0x00."},
        FormatCase{"FrameStillUnderMethod1", FormatTest::kVendorFrame, Concat({VendorFormat(1, 1), VendorFrame(1, 1)}),
                   {}, "Vendor Video Frame bmCapabilities: 0x01.", 0, 1},
        FormatCase{"FrameStillWithoutMethod1", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), VendorFrame(1, 1)}), {739},
                   "Vendor Video Frame Descriptor bmCapabilities is not 0 while the VS interface has no IN Endpoint or "
                   "does not use Still Image Capture Method 1."},
        FormatCase{"FrameNoStillUnderMethod1", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), VendorFrame(1, 0)}), {739},
                   "Vendor Video Frame Descriptor bmCapabilities is 0 while the VS interface has an IN Endpoint and "
                   "uses Still Image Capture Method 1.",
                   0, 1},
        FormatCase{"FrameCapabilities2", FormatTest::kVendorFrame, Concat({VendorFormat(1, 1), VendorFrame(1, 2)}),
                   {739, 740}, "Vendor Video Frame Descriptor bmCapabilities is greater than 1."},
        FormatCase{"FrameLength", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), PaddedTo38(Frame(0x0F, 1, 0, 100, {100, 200}))}), {738},
                   "Vendor Video Frame Descriptor bLength is invalid."},
        // bLength 26 ends with bFrameIntervalType: the intervals are not held and not judged
        FormatCase{"FrameCutBeforeIntervals", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1),
                           [] {
                             Bytes d = Frame(0x0F, 1, 0, 100, {100, 200});
                             // Byte 25 survives the cut and still says two intervals, which calls
                             // for 26 + 4 * 2 = 34 bytes. A bLength of 26 therefore fails with
                             // 738.
                             d.resize(26);
                             d[0] = 26;
                             return d;
                           }()}),
                   // the intervals are then the bytes after the frame
                   {738, 744, 741}, "Vendor Video Frame Descriptor bLength is invalid."},
        FormatCase{"FrameOrder", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), Frame(0x0F, 1, 0, 100, {100, 200, 200, 300})}), {744},
                   "Vendor Video Frame Descriptor dwFrameInterval(1)..dwFrameInterval(n) are not in increasing order."},
        FormatCase{"FrameDefault", FormatTest::kVendorFrame, Concat({VendorFormat(1, 1), Frame(0x0F, 1, 0, 5, {100})}),
                   {741}, "Vendor Video Frame Descriptor dwDefaultFrameInterval is not consequent with supported intervals."},
        FormatCase{"FrameContinuous", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), Frame(0x0F, 1, 0, 200, {300, 100, 100}, true)}), {742, 741},
                   "Vendor Video Frame Descriptor dwMinFrameInterval is greater than dwMaxFrameInterval."},
        FormatCase{"FrameStep", FormatTest::kVendorFrame,
                   Concat({VendorFormat(1, 1), Frame(0x0F, 1, 0, 100, {100, 200, 101}, true)}), {743},
                   "Vendor Video Frame Descriptor dwFrameIntervalStep > (dwMaxFrameInterval - dwMinFrameInterval)."}),
    FormatCaseName);

// ---- stream-based, DV and MPEG

Bytes StreamBasedFormat(uint8_t length = 24) {
  // The argument sets the real size and bLength alike, so a case with 23 bytes has no leftover
  // byte behind it. It must be at least 4, because bytes 0 to 3 are written without a check.
  Bytes d(length, 0);
  d[0] = length;
  d[1] = 0x24;
  d[2] = 0x12;
  d[3] = 1;
  return d;
}
Bytes DvFormat(uint8_t type = 0, uint8_t length = 9) {
  Bytes d = {length, 0x24, 0x0C, 1, 0xC0, 0xD4, 0x01, 0x00, type};
  // The literal holds nine bytes with the type last. A longer length adds zeros after the type,
  // and one below 9 would cut the type away.
  d.resize(length, 0);
  return d;
}
// Shared by the MPEG-1 system stream (subtype 0x08) and the MPEG-2 program stream (0x09), which
// are built alike: wPackLength at 6 and bPackDataType at 8. With length 8 the type byte is dropped
// but the pack length stays, which one case uses.
Bytes PackFormat(uint8_t subtype, uint8_t type, uint16_t packLength, uint8_t length = 9) {
  Bytes d = {length, 0x24, subtype, 1, 0, 0, 0, 0, type};
  PutWord(d, 6, packLength);
  d.resize(length, 0);
  return d;
}

// Pack type 1 (variable) demands a length of 0 and type 0 (fixed) a length other than 0. A type
// above 1 is held to the rule for fixed: type 2 with length 0 draws 717 and 718, type 3 with
// length 1 only 721. For the transport stream the stride must equal the packet length when the
// offset is 0 and differ from it otherwise, so 188 over 188 passes with offset 0 and draws 726
// with offset 4.
INSTANTIATE_TEST_SUITE_P(
    StreamFormats, FormatCheckTest,
    testing::Values(
        FormatCase{"StreamBased", FormatTest::kStreamBased, StreamBasedFormat(), {},
                   "Stream Based Video Format bLength : 24."},
        FormatCase{"StreamBased23", FormatTest::kStreamBased, StreamBasedFormat(23), {745},
                   "Stream Based Video Format Descriptor bLength is not 24."},
        FormatCase{"NoStreamBased", FormatTest::kStreamBased, OneMjpeg(), {},
                   "There is no Stream Based Video Format Descriptor\n"},
        FormatCase{"Dv", FormatTest::kDv, DvFormat(), {}, "DV Video Format bLength: 9."},
        FormatCase{"DvBit7", FormatTest::kDv, DvFormat(0x80), {}, "DV Video Format bFormatType : 0x80."},
        FormatCase{"DvBit3", FormatTest::kDv, DvFormat(0x08), {728},
                   "DV Video Format Descriptor some reserved bits D6..3 are set\n"},
        FormatCase{"DvLength10", FormatTest::kDv, DvFormat(0, 10), {727}, "DV Video Format Descriptor bLength is not 9."},
        FormatCase{"Mpeg1Variable", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 1, 0), {},
                   "MPEG1SS Video Format wPackLength : 0."},
        FormatCase{"Mpeg1FixedWithoutLength", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 0, 0), {718},
                   "MPEG1SS Video Format Descriptor wbPackLength is 0 but we have a fixed Pack Data size."},
        FormatCase{"Mpeg1PackType2", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 2, 0), {717, 718},
                   "MPEG1SS Video Format Descriptor bPackDataType is greater than 1."},
        FormatCase{"Mpeg1VariableWithLength", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 1, 2048), {719},
                   "MPEG1SS Video Format Descriptor wbPackLength is not 0 but we have a variable Pack Data size."},
        FormatCase{"Mpeg1Length10", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 1, 0, 10), {716},
                   "M1PEGSS Video Format Descriptor bLength is not 9."},
        // 8 bytes hold no bPackDataType: wPackLength is not judged without it
        FormatCase{"Mpeg1Length8HoldsNoPackType", FormatTest::kMpeg1SystemStream, PackFormat(0x08, 0, 0, 8), {716},
                   "M1PEGSS Video Format Descriptor bLength is not 9."},
        FormatCase{"Mpeg2PsFixed", FormatTest::kMpeg2ProgramStream, PackFormat(0x09, 0, 2048), {},
                   "MPEG2PS Video Format wPackLength : 2048."},
        FormatCase{"Mpeg2PsLength10", FormatTest::kMpeg2ProgramStream, PackFormat(0x09, 1, 0, 10), {720},
                   "MPEG2PS Video Format Descriptor bLength is not 9."},
        FormatCase{"Mpeg2PsPackType3", FormatTest::kMpeg2ProgramStream, PackFormat(0x09, 3, 1), {721},
                   "MPEG2PS Video Format Descriptor bPackDataType is greater than 1."},
        FormatCase{"Mpeg2PsFixedWithoutLength", FormatTest::kMpeg2ProgramStream, PackFormat(0x09, 0, 0), {722},
                   "MPEG2PS Video Format Descriptor wbPackLength is 0 but we have a fixed Pack Data size."},
        FormatCase{"Mpeg2PsVariableWithLength", FormatTest::kMpeg2ProgramStream, PackFormat(0x09, 1, 4), {723},
                   "MPEG2PS Video Format Descriptor wbPackLength is not 0 but we have a variable Pack Data size."},
        FormatCase{"TsPacketsOnly", FormatTest::kMpeg2TransportStream, Mpeg2Ts(1), {},
                   "MPEG2TS Video Format bStrideLength and we have only TSP Packet : 188."},
        FormatCase{"TsWithStrideFormat", FormatTest::kMpeg2TransportStream,
                   [] {
                     Bytes d = Mpeg2Ts(1);
                     // 23 is the other accepted length: the 7 bytes of the plain descriptor and 16
                     // more, here all zero. A length in between, such as the 8 of the next case,
                     // draws row 725.
                     d.resize(23, 0);
                     d[0] = 23;
                     return d;
                   }(),
                   {}, "MPEG2TS Video Format bLength: 23."},
        FormatCase{"TsLength8", FormatTest::kMpeg2TransportStream, Longer(Mpeg2Ts(1)), {725},
                   "MPEG2TS Video Format Descriptor bLength is not 7."},
        FormatCase{"TsPacketsOnlyLongerStride", FormatTest::kMpeg2TransportStream, Mpeg2Ts(1, 0, 188, 192), {726},
                   "MPEG2TS Video Format Descriptor, we have only TSP Packet and bStrideLength is not equal to "
                   "bPacketLength."},
        FormatCase{"TsOffsetStrideOfOnePacket", FormatTest::kMpeg2TransportStream, Mpeg2Ts(1, 4, 188, 188), {726},
                   "MPEG2TS Video Format Descriptor,we have not only TSP Packet and bStrideLength is equal to "
                   "bPacketLength."},
        FormatCase{"TsOffsetLongerStride", FormatTest::kMpeg2TransportStream, Mpeg2Ts(1, 4, 188, 192), {},
                   "MPEG2TS Video Format bStrideLength : 192."},
        FormatCase{"UnknownTypeInsideIsPassedOver", FormatTest::kMpeg2TransportStream,
                   Concat({Bytes{4, 0x0B, 0, 0}, Mpeg2Ts(1)}), {},
                   "MPEG2TS Video Format bStrideLength and we have only TSP Packet : 188."}),
    FormatCaseName);

// Each wMaxMBPerSec field for two, three or four resolutions fails the
// format on either of its bytes; the one-resolution fields never do.
struct RateFieldCase {
  // Position of the word's low byte, counted from the start of the H.264 format descriptor.
  size_t offset;
  // Has a bit in one byte of the word and 0 in the other, so a check that reads half of the field
  // is caught.
  uint16_t value;
  bool fails;
};

class H264RateFieldTest : public testing::TestWithParam<RateFieldCase> {};

// Covers the whole table of rate words, where the H264 suite has samples. The format keeps one
// matching frame behind it, so no count row can mix with the 777 under test, and the row must come
// exactly once.
TEST_P(H264RateFieldTest, OnlyOneResolutionRatesMayBeSet) {
  Outcome run;
  RunOn(run, StreamingCollection(InputHeaderOver(1, Concat({SetWord(H264Format(1, 1), GetParam().offset, GetParam().value),
                                                             H264Frame({})}))),
        FormatTest::kH264Format, 0);
  // Braces around 777 make a list with that one element; parentheses would make 777 zeros. Both
  // branches spell out the type because the conditional operator needs two operands of one type.
  EXPECT_EQ(run.log.rows, GetParam().fails ? std::vector<uint32_t>{777} : std::vector<uint32_t>{});
}

// Builds 5 groups * 4 fields * 2 values = 40 cases, in a function because the offsets follow a
// rule that a loop states better than a table.
std::vector<RateFieldCase> RateFieldCases() {
  std::vector<RateFieldCase> cases;
  for (size_t group = 0; group < 5; ++group) {
    // Each group is four words, so 8 bytes: the groups start at 12, 20, 28, 36 and 44. The last
    // word of the last group is at 50 and ends with byte 51, which closes the 52-byte descriptor.
    const size_t first = 12 + 8 * group;
    // The words of a group stand for one, two, three and four resolutions in turn. Only the first,
    // field 0, may be non-zero, so `field != 0` is the expected failure; offset 14, the second
    // word of the first group, fails with either value.
    for (size_t field = 0; field < 4; ++field)
      for (uint16_t value : {uint16_t{0x0001}, uint16_t{0x0100}}) cases.push_back({first + 2 * field, value, field != 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fields, H264RateFieldTest, testing::ValuesIn(RateFieldCases()),
                         [](const testing::TestParamInfo<RateFieldCase>& info) {
                           // Offset and value together are unique in the table, for example
                           // At14Value1 and At14Value256, as gtest requires of the names in an
                           // instantiation.
                           return "At" + std::to_string(info.param.offset) + "Value" + std::to_string(info.param.value);
                         });

// A descriptor cut short by the end of the configuration: only what it
// holds is judged, and what lies past the block reads as absent.
TEST(FormatTruncationTest, FieldsPastTheBlockAreNotJudged) {
  // An input header with nothing under it serves as raw material: the lambda keeps its front part
  // and gives it a new end. RunOn's usual collections have more descriptors after the format
  // block, so a cut there would not be the end of the data.
  const Bytes collection = StreamingCollection(InputHeaderOver(1, {}));
  // the configuration up to its streaming header, then `tail` as its end
  const auto endingWith = [&](const Bytes& tail) {
    // Drops the 16 bytes that follow the input header in the collection, so the header becomes the
    // last descriptor and the tail can end the configuration.
    Bytes set(collection.begin(), collection.end() - 16);
    // The header is 14 bytes long: 13 fixed ones and one more for its single format. The position
    // is taken before the tail is added, while the header is still last, and as an index it stays
    // valid when the vector grows.
    const size_t header = set.size() - 14;
    set.insert(set.end(), tail.begin(), tail.end());
    // The header's own total length has to cover the new tail, or the walk would stop before
    // reaching it. A 52-byte format with a 20-byte frame gives 14 + 72 = 86.
    PutWord(set, header + 4, static_cast<uint16_t>(14 + tail.size()));
    // wTotalLength of the configuration is rewritten last, once the tail is in place and the size
    // is final.
    PutWord(set, 2, static_cast<uint16_t>(set.size()));
    return set;
  };
  // an H.264 frame of 20 bytes ending the block: its bmSupportedUsages
  // (17-20) is not read, though bytes 17 to 19 are 0
  H264FrameFields noUsages;
  // Zero usages would draw row 786 if the field were judged, so the absence of that row shows that
  // a field held only in part is left alone.
  noUsages.usages = 0;
  Bytes h264 = H264Frame(noUsages);
  // Keeps bytes 0 to 19, which is three of the four usage bytes.
  h264.resize(20);
  // bLength agrees with the cut, so the descriptor promises nothing beyond the end of the data;
  // the next frame below does the opposite.
  h264[0] = 20;
  Outcome run;
  const Bytes set = endingWith(Concat({H264Format(1, 1), h264}));
  uvc::CheckFormatDescriptors(run.log, run.status, BlockView(set), static_cast<uint16_t>(set.size()),
                              FormatTest::kH264Frame, 0);
  // Only the length row: 20 is not 44 + 4 * n, and no field past the end adds a row.
  EXPECT_EQ(run.log.rows, std::vector<uint32_t>{778});
  // a continuous frame of 38 bytes cut after 20: its interval count is not
  // read, so its length cannot hold
  Bytes frame = Frame(0x05, 1, 0, 100, {100, 200, 100}, true);
  // bLength is left at 38 on purpose, so the descriptor claims 18 bytes that the data does not
  // have. Its interval count, byte 25, is among them.
  frame.resize(20);
  Outcome cut;
  const Bytes cutSet = endingWith(Concat({Yuy2With(1), frame}));
  // The claimed length is raised by the 18 missing bytes (38 - 20), as if the configuration had
  // been complete. The view still ends at the real data and must win over the claim.
  uvc::CheckFormatDescriptors(cut.log, cut.status, BlockView(cutSet), static_cast<uint16_t>(cutSet.size() + 18),
                              FormatTest::kUncompressedFrame, 0);
  EXPECT_EQ(cut.log.rows, std::vector<uint32_t>{692});
}

// A format too short for its fields fails its length, and its fields are
// read at their offsets all the same: past its 5 bytes they are the bytes
// that follow (its frame's), judged as its own.
TEST(FormatTruncationTest, AShortFormatsFieldsAreTheBytesAfterIt) {
  Bytes mjpeg = MjpegFormat(1, 1);
  // bNumFrameDescriptors, byte 4, becomes the last byte held. bmFlags would be the next one.
  mjpeg.resize(5);
  mjpeg[0] = 5;
  Outcome run;
  RunOn(run, StreamingCollection(InputHeaderOver(1, mjpeg)), FormatTest::kMjpegFormat, 0);
  // 699 is the length. 703 comes from byte 6, now the type byte of the following descriptor, which
  // is larger than the count of 1 when read as a default index. 708 follows because one frame is
  // declared and the body holds none.
  EXPECT_EQ(run.log.rows, (std::vector<uint32_t>{699, 703, 708}));
  EXPECT_TRUE(run.log.Has("MJPEG Video Format Descriptor bDefaultFrameIndex is larger than bNumFrameDescriptors."));
}

// The bmCapabilities line of an uncompressed frame is at info only when D0
// follows the still condition and no reserved bit is set.
// A discrete frame whose default is one of its intervals logs no error line.
TEST(UncompressedIntervalLinesTest, AConsequentDefaultLogsNoError) {
  // The default is the second interval, so the search meets a value that does not match before the
  // right one. An error logged for that first miss would be counted here even though no row is
  // logged.
  Outcome run;
  RunOn(run, StreamingCollection(InputHeaderOver(1, UFrames(Discrete(5, 666666, {333333, 666666})))),
        FormatTest::kUncompressedFrame, 0);
  EXPECT_TRUE(run.log.rows.empty());
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_ERROR), 0u);
}

// The same capabilities text is logged at different levels, which the rows and the Has check of
// the main suite cannot show. This test looks the line up and compares its status.
TEST(UncompressedFrameCapabilitiesLineTest, AtErrorForAnyFault) {
  struct Case {
    uint8_t caps;
    uint8_t method;
    TEST_STATUS status;
  };
  // Value 4 has a reserved bit, 1 claims still images without method 1, and 0 lacks them under
  // method 1, so these three are errors. Value 3 under method 1 and 2 without it satisfy both
  // rules; D1 plays no part in the still condition.
  for (const Case& c : {Case{4, 0, TEST_STATUS_ERROR}, Case{1, 0, TEST_STATUS_ERROR}, Case{0, 1, TEST_STATUS_ERROR},
                        Case{3, 1, TEST_STATUS_INFO}, Case{2, 0, TEST_STATUS_INFO}}) {
    Outcome run;
    RunOn(run, StreamingCollection(InputHeaderOver(1, UFrames(Discrete(5, 100, {100}, c.caps)), c.method)),
          FormatTest::kUncompressedFrame, 0);
    char text[64];
    // Two upper-case hex digits, as in the logged line: 4 becomes 0x04. The text has 47
    // characters, so 64 bytes leave room to spare.
    std::snprintf(text, sizeof text, "Uncompressed Video Frame bmCapabilities : 0x%02X.", c.caps);
    const RecordedLine* line = run.log.Find(text);
    // Must be an ASSERT, since the pointer is dereferenced next. A failure ends the whole test, so
    // the remaining cases of the loop do not run.
    ASSERT_NE(line, nullptr) << text;
    // The cast prints the method as a number; as a uint8_t it would be streamed as a character.
    EXPECT_EQ(line->status, c.status) << text << " under method " << int(c.method);
  }
}

// ---- what follows the interface descriptor

struct WalkCase {
  // Like FormatCase this is filled by position, and the name goes into the gtest name. It carries
  // no test kind, version or method because the runs here share them.
  std::string name;
  // Everything after the streaming interface descriptor, including the header. FormatCase supplies
  // only what stands under a ready-made input header, so it cannot express a wrong or misplaced
  // header.
  Bytes block;
  std::vector<uint32_t> rows;
  std::string line;
  // The level of the line is what separates a tolerated layout from a wrong one when neither logs
  // a row.
  TEST_STATUS lineStatus;
};

class FormatWalkTest : public testing::TestWithParam<WalkCase> {};

// Runs the MJPEG format test over each block, so the blocks hold an MJPEG format for the walk to
// find or miss. The status word is not compared, only the rows and the level of the line.
TEST_P(FormatWalkTest, ReportsWhatItFinds) {
  const WalkCase& c = GetParam();
  Outcome run;
  RunOn(run, StreamingCollection(c.block), FormatTest::kMjpegFormat, 0);
  EXPECT_EQ(run.log.rows, c.rows);
  const RecordedLine* line = run.log.Find(c.line);
  // Stops before the dereference below if the line was never logged, and prints the text that was
  // looked for.
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// An output header in place of the input header is information only, an endpoint ahead of the
// header is an error without a row, and a format ahead of the header draws row 630. In the last
// case the endpoint ends the walk before the format behind it.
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
                   // The endpoint and the format are both in the header's body and so within the
                   // length it declares. The walk must stop because of the endpoint's type, not
                   // because the declared bytes have run out.
                   Bytes b = InputHeaderOver(1, Concat({Endpoint(0x81, 2), OneMjpeg()}));
                   return b;
                 }(),
                 {}, "There is no MJPEG Video Format.", TEST_STATUS_INFO}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// The absence line follows each input header's walk until one has met the
// kind, and never after.
TEST(FormatWalkTest, AbsenceLineOnlyUntilTheKindIsMet) {
  // Interface 1 holds only an uncompressed format and interface 2 only an MJPEG one, so the order
  // in which a kind is met differs between the two runs. The 17 given to the control header is the
  // size of its two terminals, 8 + 9.
  const Bytes set = Configuration(3, {Association(0, 3), VideoControl(0), ControlHeader(17, {1, 2}), InputTerminal(1),
                                      OutputTerminal(2, 1), VideoStreaming(1), InputHeaderOver(1, OneUncompressed()),
                                      VideoStreaming(2), InputHeaderOver(1, OneMjpeg()), VideoStreaming(2, 1, 1),
                                      Endpoint(0x81, 5)});
  Outcome run;
  RunOn(run, set, FormatTest::kMjpegFormat, 0);
  // The walk of interface 1 finds no MJPEG and logs the line once; the walk of interface 2 finds
  // one, so nothing is added.
  EXPECT_EQ(run.log.Count("There is no MJPEG Video Format."), 1u);
  // A new Outcome, so that lines from the MJPEG run cannot enter the count.
  Outcome again;
  RunOn(again, set, FormatTest::kUncompressedFormat, 0);
  // Uncompressed is met under the first interface. The second has none, but the line must not
  // appear any more, which a check made separately for each interface would get wrong.
  EXPECT_EQ(again.log.Count("There is no Uncompressed Video Format."), 0u);
}

// With no streaming interface there is nothing to judge, yet the run must not pass. The three
// kinds log the same text but not at the same level.
TEST(FormatWalkTest, NoStreamingInterfaceEndsTheTestAtTheRowsStatus) {
  // One interface, and a control header with an empty list of streaming interfaces, so the
  // configuration is consistent in itself. 17 is again the 8 + 9 bytes of the terminals.
  const Bytes set = Configuration(1, {Association(0, 1), VideoControl(0), ControlHeader(17, {}), InputTerminal(1),
                                      OutputTerminal(2, 1)});
  // The uncompressed frame test logs the line at fail and the other two at error, so the level
  // belongs to the test kind and cannot be checked with one constant.
  for (const auto& [test, status] : {std::pair{FormatTest::kUncompressedFormat, TEST_STATUS_ERROR},
                                     std::pair{FormatTest::kUncompressedFrame, TEST_STATUS_FAIL},
                                     std::pair{FormatTest::kMjpegFrame, TEST_STATUS_ERROR}}) {
    Outcome run;
    RunOn(run, set, test, 0);
    const RecordedLine* line = run.log.Find("Could not find a Video Streaming Interface.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, status);
    // The fail bit is expected for all three, including the two whose line is only at error: the
    // level of the line and the status word are set independently.
    EXPECT_NE(run.status & TEST_STATUS_FAIL, 0u);
  }
}

// The zero operands matter most, since aspect ratio words come from the device and may be 0. A
// plain subtraction loop would never end on (0, 1) or (7, 0), because taking away 0 changes
// nothing. The results for (0, 0) and (0, 1) are what lets a ratio of 0 : 0 fail and 0 : 1 pass in
// the H.264 cases.
TEST(GreatestCommonDivisorTest, ByRepeatedSubtraction) {
  EXPECT_EQ(uvc::GreatestCommonDivisor(32, 18), 2);
  EXPECT_EQ(uvc::GreatestCommonDivisor(16, 9), 1);
  EXPECT_EQ(uvc::GreatestCommonDivisor(0, 0), 0);
  EXPECT_EQ(uvc::GreatestCommonDivisor(0, 1), 1);
  EXPECT_EQ(uvc::GreatestCommonDivisor(7, 0), 7);
  // The slowest pair for subtraction in 16 bits: 65534 steps to reach 1. It also shows that the
  // largest value is handled as unsigned.
  EXPECT_EQ(uvc::GreatestCommonDivisor(65535, 1), 1);
}

// Kept by hand, as an enum cannot be iterated. A test kind added to FormatTest has to be added
// here too, or the cut test passes without having run it.
constexpr FormatTest kEveryTest[] = {
    FormatTest::kUncompressedFormat, FormatTest::kMjpegFormat,        FormatTest::kUncompressedFrame,
    FormatTest::kMjpegFrame,         FormatTest::kFrameBasedFormat,   FormatTest::kFrameBasedFrame,
    FormatTest::kH264Format,         FormatTest::kH264Frame,          FormatTest::kVendorFormat,
    FormatTest::kVendorFrame,        FormatTest::kStreamBased,        FormatTest::kDv,
    FormatTest::kMpeg1SystemStream,  FormatTest::kMpeg2ProgramStream, FormatTest::kMpeg2TransportStream};

// Every cut of a block holding each kind reads only what is left, for every
// test kind (the sanitizer run holds the reads to the bytes); the whole
// block passes them all.
TEST(FormatTruncationTest, EveryCutOfEveryKindStaysInside) {
  // Nine formats under one header, numbered 1 to 9. The builders that fix their index at 1 get it
  // replaced through byte 3. The frames are chosen to meet every interval rule, for example 200 =
  // 100 + 1 * 100 in the continuous one, so the uncut block is free of rows.
  const Bytes set = StreamingCollection(InputHeaderOver(
      9, Concat({UFrames(Continuous(5, 100, 400, 100, 200)), MjpegFormat(2, 1), Discrete(7, 100, {100, 200}),
                 Set(FrameBasedFormat(3, 1), 3, 3), FrameBasedFrame(1, 0, 100, {100}), H264Format(4, 1), H264Frame({}),
                 Set(VendorFormat(5, 1), 3, 5), VendorFrame(1), Set(StreamBasedFormat(), 3, 6), Set(DvFormat(), 3, 7),
                 Set(PackFormat(0x08, 1, 0), 3, 8), Set(Mpeg2Ts(9), 3, 9)})));
  for (auto test : kEveryTest) {
    Outcome whole;
    RunOn(whole, set, test, 0);
    // Establishes the starting point: the uncut block logs no rows for any kind. The kind is
    // printed as a number because the loop has no case name to show.
    EXPECT_EQ(whole.log.rows, std::vector<uint32_t>{}) << static_cast<int>(test);
    // Starts at 0, so an empty view is among the inputs, and stops one byte short of the whole
    // set, which has just been run.
    for (size_t cut = 0; cut < set.size(); ++cut) {
      // Each cut is copied into a vector of its own size. A view of the first bytes of `set` would
      // not do: a read past the cut would land in bytes that exist and go unnoticed.
      const Bytes part(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(cut));
      Outcome run;
      // The full length is passed with the shortened data, so the claim is too large for each cut
      // and the bounds must come from the view. Rows and status are not compared, since they vary
      // with the cut; the point is that the run ends and stays inside its bytes.
      uvc::CheckFormatDescriptors(run.log, run.status, BlockView(part), static_cast<uint16_t>(set.size()), test, 0);
    }
  }
}

}  // namespace
}  // namespace uvctest
