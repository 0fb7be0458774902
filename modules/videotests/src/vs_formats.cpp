// The walk of the format and frame descriptor tests. Each looks at the
// block behind every input header (its wTotalLength, counted from the
// header) for the format descriptors of its kind and hands each to its
// body (format_body.h): a format test checks the format's fields and
// numbers its frames, a frame test checks each frame of the format. What
// differs between the tests in the walk is a row of the table below.
#include "videotests/vs_formats.h"

#include <stdexcept>

#include "format_body.h"

namespace uvc {

namespace {
namespace formats {

// The same number as kTagInputMisplaced in vs_headers.cpp: both walks fail with it for a misplaced
// input header.
constexpr uint32_t kTagInputMisplaced = 630;

constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kOutputHeader = 0x02;
using format_body::Body;
using format_body::Scope;

// ---- the walk: what differs between the tests

struct WalkRow {
  // The texts are logged through "%s" or handed on as they stand, so a trailing newline in a row
  // is part of the output and must be kept when a row is edited.
  const char *separator;
  TEST_STATUS noStreamingStatus;
  const char *misplacedBlock;
  const char *noInputHeader;
  const char *headerMisplaced;
};

constexpr const char *kSeparator = "----------------------------------------\n";
// The row most tests share. The other rows differ from it in the status for a device without a
// streaming interface, in wording or in trailing newlines.
constexpr WalkRow kPlainWalk{kSeparator, TEST_STATUS_ERROR, "The Class Specific VS Interface Descriptor is misplaced\n",
                             "There is no Input Header (If there is no Input header, then there will be "
                             "an Output Header) or it is misplaced\n",
                             "Input Header misplaced\n"};
constexpr WalkRow kUncompressedFrameWalk{kSeparator, TEST_STATUS_FAIL,
                                         "The Class Specific VS Interface Descriptor is misplaced.",
                                         "There is no Input Header (If there is no Input header, then there will be "
                                         "an Output Header) or it is misplaced.",
                                         "Input Header misplaced."};
// Unlike the other rows, this one has a separator without a newline, and it aborts when there is
// no streaming interface.
constexpr WalkRow kH264Walk{"----------------------------------------", TEST_STATUS_ABORT,
                            "The Class Specific VS Interface Descriptor is misplaced.",
                            "There is no Input Header (If there is no Input header, then there will be "
                            "an Output Header) or it is misplaced.",
                            "Input Header misplaced."};
constexpr WalkRow kVendorFrameWalk{kSeparator, TEST_STATUS_ERROR,
                                   "The Class Specific Video Streaming Interface Descriptor is misplaced\n",
                                   "There is no Input Header (If there is no Input header, then there will be "
                                   "an Output Header) or it is misplaced\n",
                                   "Input Header misplaced\n"};

// What a body sees of the interface under test.
// ---- the table of the tests

struct TestRow {
  FormatTest test;
  // The subtype of the format, also in the frame tests: the walk finds the format and the body
  // goes on to its frames. Both uncompressed tests therefore have 0x04.
  uint8_t formatSubtype;
  const WalkRow *walk;
  const char *absence;
  // Called with the position of a matching format descriptor; returns the position at which the
  // walk goes on, or null at the end.
  Body body;
};

constexpr TestRow kTests[] = {
    {FormatTest::kUncompressedFormat, 0x04, &kPlainWalk, "There is no Uncompressed Video Format.",
     format_body::UncompressedFormat},
    {FormatTest::kMjpegFormat, 0x06, &kPlainWalk, "There is no MJPEG Video Format.", format_body::MjpegFormat},
    {FormatTest::kUncompressedFrame, 0x04, &kUncompressedFrameWalk, "There is no Uncompressed Video Frame.",
     format_body::UncompressedFrames},
    {FormatTest::kMjpegFrame, 0x06, &kPlainWalk, "There is no MJPEG Video Frame.", format_body::MjpegFrames},
    {FormatTest::kFrameBasedFormat, 0x10, &kPlainWalk, "There is no Frame Based Video Format.",
     format_body::FrameBasedFormat},
    {FormatTest::kFrameBasedFrame, 0x10, &kPlainWalk, "There is no Frame Based Video Frame.",
     format_body::FrameBasedFrames},
    {FormatTest::kH264Format, 0x13, &kH264Walk, "There is no H264 Video Format.", format_body::H264Format},
    {FormatTest::kH264Frame, 0x13, &kH264Walk, "There is no H264 Video Frame.", format_body::H264Frames},
    {FormatTest::kVendorFormat, 0x0E, &kPlainWalk, "There is no Vendor Video Format.", format_body::VendorFormat},
    {FormatTest::kVendorFrame, 0x0E, &kVendorFrameWalk, "There is no Vendor Video Frame.", format_body::VendorFrames},
    {FormatTest::kStreamBased, 0x12, &kPlainWalk, "There is no Stream Based Video Format Descriptor\n",
     format_body::StreamBasedFormat},
    {FormatTest::kDv, 0x0C, &kPlainWalk, "There is no DV Video Format Descriptor\n", format_body::DvFormat},
    {FormatTest::kMpeg1SystemStream, 0x08, &kPlainWalk, "There is no MPEG1SS Video Format.",
     format_body::Mpeg1SystemStreamFormat},
    {FormatTest::kMpeg2ProgramStream, 0x09, &kPlainWalk, "There is no MPEG2PS Video Format.",
     format_body::Mpeg2ProgramStreamFormat},
    {FormatTest::kMpeg2TransportStream, 0x0A, &kPlainWalk, "There is no MPEG2TS Video Format Descriptor\n",
     format_body::Mpeg2TransportStreamFormat},
};

// The pointer leads into the constant table, so it stays valid for the whole run. Null means that
// no row serves the test.
const TestRow *RowOf(FormatTest test) {
  for (const TestRow &row : kTests)
    if (row.test == test) return &row;
  return nullptr;
}

// ---- one interface under test

void WalkHeaderBlock(StreamingJudge &j, const TestRow &row, Position header, bool &found, uint8_t version) {
  // The walk may read as far as the header's own wTotalLength, which counts from the header's
  // first byte.
  uint16_t budget = j.block.Word(header, 4);
  Scope s{j, header, budget, found, version};
  Position d = s.Next(header);
  while (d != nullptr) {
    const uint8_t type = j.Type(d);
    // An interface or endpoint descriptor ends the block even if wTotalLength claims more, so a
    // length that is too large does not draw in the formats of a later interface.
    if (type == kInterfaceType || type == kEndpointType) break;
    // The body consumes the format and whatever belongs to it. It must return a later position or
    // null, since the loop itself does not step past a descriptor it has handed over.
    d = j.IsClassSubtype(d, row.formatSubtype) ? row.body(s, d) : s.Next(d);
  }
}

void CheckInterface(StreamingJudge &j, const TestRow &row, Position interface, uint16_t remaining, bool &found,
                    uint8_t version) {
  const WalkRow &walk = *row.walk;
  // Only the descriptor directly after the interface is examined, as the header has to come first.
  // `remaining` is this function's own copy, so the caller's count is untouched.
  const Position d = NextDescriptor(j.block, interface, remaining);
  // Nothing follows the interface: there is no header to judge, and nothing is logged.
  if (d == nullptr) return;
  if (j.Type(d) != kClassInterfaceType) {
    j.log.Error("%s", walk.misplacedBlock);
    return;
  }
  const uint8_t subtype = j.Subtype(d);
  // An output header marks an OUT interface, which these tests do not cover, so it is noted as
  // information and raises no failure.
  if (subtype == kOutputHeader) {
    j.log.Info("%s", walk.noInputHeader);
    return;
  }
  if (subtype != kInputHeader) {
    j.log.Error("%s", walk.headerMisplaced);
    j.Fail(kTagInputMisplaced);
    return;
  }
  WalkHeaderBlock(j, row, d, found, version);
  // `found` is shared by all interfaces of one run and is not reset between them: once it is true,
  // later interfaces no longer log the absence line.
  if (!found) j.log.Info("%s", row.absence);
}

}  // namespace formats
}  // namespace

void CheckFormatDescriptors(VideoLog &log, TEST_STATUS &status, const BlockView &block, uint16_t totalLength,
                            FormatTest test, uint8_t version) {
  using namespace formats;
  const TestRow *row = RowOf(test);
  // A test without a row is a mistake of the caller. The throw comes before any interface is
  // walked, so no result is left half made.
  if (row == nullptr) throw std::invalid_argument("no such format test");
  StreamingJudge judge{log, status, block};
  StreamingWalkRules rules;
  rules.separator = row->walk->separator;
  rules.noStreamingStatus = row->walk->noStreamingStatus;
  // Declared outside the callback so that it outlives a single interface; CheckInterface reads it
  // to decide on the absence line.
  bool found = false;
  WalkStreamingInterfaces(log, status, block, totalLength, rules, [&](Position interface, uint16_t remaining) {
    CheckInterface(judge, *row, interface, remaining, found, version);
    return true;
  });
}

// Subtracts the smaller number from the larger until both are equal. For 12 and 18: 18 - 12 leaves
// 12 and 6, then 12 - 6 leaves 6 and 6, so the result is 6. The step count grows with the ratio: 1
// and 65535 take 65534 subtractions.
uint16_t GreatestCommonDivisor(uint16_t a, uint16_t b) {
  // Zeros must be dealt with before the loop, because subtracting 0 changes nothing and the loop
  // would never end. With one zero the other number is the result; two zeros give 0.
  if (a == 0) return b;
  if (b == 0) return a;
  while (a != b) {
    if (a > b) {
      // The operands are promoted to int for the subtraction. The larger minus the smaller is
      // positive and fits 16 bits, so the cast loses nothing.
      a = static_cast<uint16_t>(a - b);
    } else {
      b = static_cast<uint16_t>(b - a);
    }
  }
  return a;
}

}  // namespace uvc
