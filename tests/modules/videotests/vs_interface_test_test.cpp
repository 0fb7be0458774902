// The standard video streaming interface checks over annotated collections:
// each case is one streaming interface (its alternate settings and
// endpoints) inside a good collection, with the rows it logs, whether the
// status word fails, and the line that tells the case apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <videotests/vs_interface_test.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

using uvc::BlockView;

// Put between two endpoints it breaks their adjacency, which is what CompanionBeforeBulk and
// TwoIsochronousApart rely on.
const Bytes kCompanion = {6, 0x30, 0, 0, 0, 0};                      // SuperSpeed endpoint companion
// Width and height are stored low byte first: 0x80, 0x02 is 0x0280 = 640 and 0xE0, 0x01 is 0x01E0
// = 480. In the block of alternate setting 0 it lets a bulk endpoint stand beside other alternate
// settings.
const Bytes kStill = {10, 0x24, 0x03, 0x00, 1, 0x80, 0x02, 0xE0, 0x01, 0};  // still image frame, 640x480
const Bytes kColour = {6, 0x24, 0x0D, 1, 1, 4};

// A header over one MJPEG format with its frame and what `extra` adds to
// its block.
Bytes HeaderBlock(uint8_t endpoint, const Bytes& extra = {}) {
  const Bytes body = Concat({MjpegFormat(1, 1), MjpegFrame(1), extra});
  const Bytes header = StreamingHeader(1, 0, endpoint, 2);
  Bytes all = Concat({header, body});
  // The total can be known only once the header and its body are joined, so it is written
  // afterwards over whatever StreamingHeader left at offsets 4 and 5. It counts the header, the
  // format, the frame and extra, which makes extra part of the same block.
  all[4] = static_cast<uint8_t>(all.size() & 0xFF);
  all[5] = static_cast<uint8_t>(all.size() >> 8);
  return all;
}

// Association, VC interface 0 with its header, terminals and status
// endpoint, then the streaming bytes under test.
// The association covers the VC interface and every alternate setting 0
// of the streaming bytes.
Bytes CollectionWith(const Bytes& streaming) {
  // Starts at one for the VideoControl interface. Counting only alternate setting 0 keeps an
  // interface with several settings from being counted twice: IsochronousPair gives 2, and two
  // streaming interfaces give 3.
  uint8_t interfaces = 1;
  // Steps from descriptor to descriptor by bLength. A length of 0 would not advance, so it ends
  // the loop, and at + 3 must lie inside the bytes because bAlternateSetting is read at that
  // offset.
  for (size_t at = 0; at + 3 < streaming.size() && streaming[at] != 0; at += streaming[at])
    if (streaming[at + 1] == 0x04 && streaming[at + 3] == 0) ++interfaces;
  return Configuration(interfaces, {Association(0, interfaces), VideoControl(0), ControlHeader(17, {1}), InputTerminal(1),
                           OutputTerminal(2, 1), Endpoint(0x83, 0x03), streaming});
}

// The declared number becomes bNumEndpoints of alternate setting 1 and isn't derived from the
// body, so a case can make the two disagree: one endpoint with declared 2 gives row 628. The
// header names 0x81 whatever the body holds.
Bytes IsochronousPair(const Bytes& alternateBody, uint8_t declared = 1) {
  return Concat({VideoStreaming(1, 0, 0), HeaderBlock(0x81), VideoStreaming(1, 1, declared), alternateBody});
}

struct InterfaceCase {
  std::string name;
  Bytes streaming;
  std::vector<uint32_t> rows;
  // Kept apart from rows because neither follows from the other: ProtocolTwo logs 619 and 629
  // without a failure, and NoStreamingInterface fails without a row.
  bool fails;
  std::string line;  // a line the case logs
};

class StandardStreamingInterfaceTest : public testing::TestWithParam<InterfaceCase> {};

TEST_P(StandardStreamingInterfaceTest, LogsItsRowsAndStatus) {
  const InterfaceCase& c = GetParam();
  const Bytes block = CollectionWith(c.streaming);
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckStandardStreamingInterfaces(log, status, BlockView(block), static_cast<uint16_t>(block.size()));
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, c.fails);
  EXPECT_TRUE(log.Has(c.line)) << c.line;
  // Every error line comes with a failure, but the misplaced block's where the case expects it.
  for (const RecordedLine& line : log.lines) {
    // rfind with position 0 matches only at the start of the name, so both HeaderMisplaced cases
    // are covered, and they are excused for this one text alone. For another error line the case
    // must expect a failure or a row, so an unexpected error is caught in a clean case even when
    // its line isn't the one compared above.
    if (line.status == TEST_STATUS_ERROR &&
        !(c.name.rfind("HeaderMisplaced", 0) == 0 && line.text == "The Class Specific VS Interface Descriptor is misplaced\n")) {
      EXPECT_TRUE(c.fails || !c.rows.empty()) << line.text;
    }
  }

}

// A streaming interface descriptor too short to read (bLength 0 or 8): no
// walk gets past it, so the test fails with its line and visits nothing.
TEST(StandardStreamingInterfaceShort, FailsWithoutVisitingIt) {
  // A walk that adds 0 stays where it is, and one that adds 8 lands on the last byte of the 9-byte
  // descriptor instead of the next one.
  for (const uint8_t length : {uint8_t{0}, uint8_t{8}}) {
    Bytes streaming = Concat({VideoStreaming(1, 0, 0), HeaderBlock(0x81)});
    streaming[0] = length;
    // Assembled without CollectionWith, whose count of interfaces steps by bLength: at 0 it would
    // stop at once and give 1, where this collection has 2.
    const Bytes block = Configuration(2, {Association(0, 2), VideoControl(0), ControlHeader(17, {1}), InputTerminal(1),
                                          OutputTerminal(2, 1), Endpoint(0x83, 0x03), streaming});
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    uvc::CheckStandardStreamingInterfaces(log, status, BlockView(block), static_cast<uint16_t>(block.size()));
    EXPECT_NE(status & TEST_STATUS_FAIL, 0u) << unsigned{length};
    EXPECT_TRUE(log.rows.empty()) << unsigned{length};
    // std::to_string turns the uint8_t into a number, so the text holds 0 or 8. The
    // unsigned{length} in the messages is there for the same reason, as a stream would print the
    // byte as a character.
    const std::string line = "Interface Descriptor bLength is " + std::to_string(length) +
                             " (expected 9): the descriptors after it cannot be tested.";
    EXPECT_TRUE(log.Has(line)) << line;
    // The protocol line belongs to an interface that is being checked, so its absence shows that
    // the short descriptor was not visited.
    EXPECT_FALSE(log.Has("Standard VS interface bInterfaceProtocol : 0x00")) << unsigned{length};
  }
}

// In an alternate setting other than 0 one isochronous endpoint passes, and a bulk endpoint may
// join it if it comes directly after it and has the next address: 0x81 then 0x82 passes, 0x83
// gives 626, a companion in between gives 625. In setting 0 a bulk endpoint passes while the
// interface has no other setting; BulkBesideAlternates gives 622, but not with a still image in
// the block or when the setting belongs to another interface. AlternateWithNothingAfterIt declares
// one endpoint, holds none, and gets 620 and 628.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardStreamingInterfaceTest,
    testing::Values(
        InterfaceCase{"BulkOnlySettingZero",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x82), Endpoint(0x82, 0x02, 512, 0)}), {}, false,
                      "Endpoint found, Type: Bulk, Address: 0x82\n"},
        InterfaceCase{"IsochronousAlone", IsochronousPair(Endpoint(0x81, 0x05, 512, 1)), {}, false,
                      "There is only one Isochronous Endpoint."},
        InterfaceCase{"SettingZeroWithoutEndpoint", IsochronousPair(Endpoint(0x81, 0x05, 512, 1)), {}, false,
                      "There is no endpoint in Alternate Setting 0."},
        InterfaceCase{"BulkAtNextAddress",
                      IsochronousPair(Concat({Endpoint(0x81, 0x05, 512, 1), Endpoint(0x82, 0x02, 512, 0)}), 2), {},
                      false, "There is one Isochronous and one Bulk Endpoint."},
        InterfaceCase{"BulkTwoAddressesOn",
                      IsochronousPair(Concat({Endpoint(0x81, 0x05, 512, 1), Endpoint(0x83, 0x02, 512, 0)}), 2), {626},
                      true, "The Bulk Endpoint should follow the video Endpoint in adressing."},
        InterfaceCase{"CompanionBeforeBulk",
                      IsochronousPair(
                          Concat({Endpoint(0x81, 0x05, 1024, 1), kCompanion, Endpoint(0x82, 0x02, 1024, 0)}), 2),
                      {625}, true,
                      "A Bulk Endpoint is misplaced, it should follow the video Endpoint in Descriptor ordering."},
        InterfaceCase{"InterruptCompanion",
                      IsochronousPair(Concat({Endpoint(0x81, 0x05, 512, 1), Endpoint(0x82, 0x03)}), 2), {627}, true,
                      "We found an invalid endpoint in an alternate setting other than 0."},
        InterfaceCase{"SingleBulkInAlternate", IsochronousPair(Endpoint(0x82, 0x02, 512, 0)), {625, 622}, true,
                      "There is an invalid set of Bulk Endpoints."},
        InterfaceCase{"TwoIsochronousApart",
                      IsochronousPair(
                          Concat({Endpoint(0x81, 0x05, 1024, 1), kCompanion, Endpoint(0x82, 0x05, 1024, 1)}), 2),
                      {620}, true, "There is an invalid set of Isochronous Endpoints."},
        InterfaceCase{"ThreeEndpointsInAlternate",
                      IsochronousPair(Concat({Endpoint(0x81, 0x05, 512, 1), Endpoint(0x82, 0x02, 512, 0),
                                              Endpoint(0x84, 0x03)}),
                                      3),
                      {618, 620}, true, "Standard VS Interface has more than 2 endpoints, bNumEndpoint : 3."},
        InterfaceCase{"AlternateWithNothingAfterIt", IsochronousPair({}), {620, 628}, true,
                      "There is an invalid set of Isochronous Endpoints."},
        InterfaceCase{"EndpointCountMismatch", IsochronousPair(Endpoint(0x81, 0x05, 512, 1), 2), {628}, true,
                      "The bNumEndpoints field does not match the set of Endpoints found."},
        InterfaceCase{"IsochronousInSettingZero",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x81), Endpoint(0x81, 0x05, 512, 1)}), {621}, true,
                      "An isochronous Endpoint has been found in the Alternate setting 0\n"},
        InterfaceCase{"BulkBesideAlternates",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x81), Endpoint(0x81, 0x02, 512, 0),
                              VideoStreaming(1, 1, 1), Endpoint(0x81, 0x05, 512, 1)}),
                      {622}, true,
                      "A bulk Endpoint has been found in alternate setting 0 and there are other alternate settings "
                      "belonging to that interface\n"},
        // only a bulk endpoint rules the alternate settings out
        InterfaceCase{"InterruptBesideAlternates",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x81), Endpoint(0x84, 0x03),
                              VideoStreaming(1, 1, 1), Endpoint(0x81, 0x05, 512, 1)}),
                      {}, false, "Endpoint found, Type: Interrupt, Address: 0x84\n"},
        InterfaceCase{"StillBulkBesideAlternates",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x81, kStill), Endpoint(0x82, 0x02, 512, 0),
                              VideoStreaming(1, 1, 1), Endpoint(0x81, 0x05, 512, 1)}),
                      {}, false, "There is only one Isochronous Endpoint."},
        InterfaceCase{"BulkBesideAnotherInterfacesAlternate",
                      Concat({VideoStreaming(1, 0, 1), HeaderBlock(0x82), Endpoint(0x82, 0x02, 512, 0),
                              VideoStreaming(2, 0, 0), HeaderBlock(0x81), VideoStreaming(2, 1, 1),
                              Endpoint(0x81, 0x05, 512, 1)}),
                      {}, false, "There is only one Isochronous Endpoint."},
        InterfaceCase{"TwoBulkInSettingZero",
                      Concat({VideoStreaming(1, 0, 2), HeaderBlock(0x82, kStill), Endpoint(0x82, 0x02, 512, 0),
                              Endpoint(0x84, 0x02, 512, 0)}),
                      {622}, true, "More than one bulk Endpoint has been found in the alternate Setting 0\n"},
        InterfaceCase{"SecondHeaderInSettingZero",
                      Concat({VideoStreaming(1, 0, 0), HeaderBlock(0x81), StreamingHeader(1, 13, 0x81, 2)}), {623},
                      true, "There is more than one Header Descriptor in Video Steaming Interface 0\n"},
        InterfaceCase{"HeaderInAlternate",
                      IsochronousPair(Concat({StreamingHeader(1, 13, 0x81, 2), Endpoint(0x81, 0x05, 512, 1)})), {623},
                      true, "We found an Input Header in an alternate setting other than 0."},
        InterfaceCase{"OutputHeaderInAlternate",
                      IsochronousPair(Concat({Bytes{9, 0x24, 0x02, 1, 9, 0, 0x01, 4, 0}, Endpoint(0x81, 0x05, 512, 1)})),
                      {623}, true, "We found an Output Header in an alternate setting other than 0."},
        InterfaceCase{"FormatInAlternate",
                      IsochronousPair(Concat({MjpegFormat(2, 0), Endpoint(0x81, 0x05, 512, 1)})), {624}, true,
                      "We found a Format Descriptor in an alternate setting other than 0."},
        InterfaceCase{"FrameInAlternate",
                      IsochronousPair(Concat({MjpegFrame(2), Endpoint(0x81, 0x05, 512, 1)})), {624}, true,
                      "We found a Frame Descriptor in an alternate setting other than 0."},
        InterfaceCase{"StillInAlternate", IsochronousPair(Concat({kStill, Endpoint(0x81, 0x05, 512, 1)})), {624}, true,
                      "We found a Still Image Frame Descriptor in an alternate setting other than 0."},
        InterfaceCase{"ColourMatchingInAlternateCountsAsFormat",
                      IsochronousPair(Concat({kColour, Endpoint(0x81, 0x05, 512, 1)})), {624}, true,
                      "We found a Format Descriptor in an alternate setting other than 0."},
        InterfaceCase{"FrameBasedFormatInAlternateIsPassedOver",
                      IsochronousPair(Concat({Bytes{4, 0x24, 0x10, 0}, Endpoint(0x81, 0x05, 512, 1)})), {}, false,
                      "There is only one Isochronous Endpoint."},
        // A misplaced block is an error line without a row: the status word stays.
        InterfaceCase{"HeaderMisplaced",
                      Concat({VideoStreaming(1, 0, 1), Endpoint(0x82, 0x02, 512, 0), HeaderBlock(0x82)}), {}, false,
                      "The Class Specific VS Interface Descriptor is misplaced\n"},
        // An interface descriptor right after alternate setting 0 ends the setting: nothing follows it.
        InterfaceCase{"InterfaceRightAfterSettingZero",
                      Concat({VideoStreaming(1, 0, 0), VideoStreaming(1, 1, 1), Endpoint(0x81, 0x05, 512, 1)}), {},
                      false, "There is only one Isochronous Endpoint."},
        InterfaceCase{"HeaderMisplacedCountsItsEndpoints",
                      Concat({VideoStreaming(1, 0, 2), Endpoint(0x82, 0x02, 512, 0), HeaderBlock(0x82)}), {628}, true,
                      "The bNumEndpoints field does not match the set of Endpoints found."},
        InterfaceCase{"ProtocolTwo", Concat({Interface(1, 0, 0, 0x0E, 0x02, 2), HeaderBlock(0x81)}), {619, 629}, false,
                      "Standard VS interface bInterfaceProtocol is invalid : 0x02."},
        InterfaceCase{"ProtocolOne", Concat({Interface(1, 0, 0, 0x0E, 0x02, 1), HeaderBlock(0x81)}), {}, false,
                      "Standard VS interface bInterfaceProtocol : 0x01\n"},
        InterfaceCase{"TwoEndpointsDeclared", IsochronousPair(Concat({Endpoint(0x81, 0x05, 512, 1),
                                                                      Endpoint(0x82, 0x02, 512, 0)}), 2),
                      {}, false, "Standard VS Interface bNumEndpoints : 2."},
        InterfaceCase{"NoStreamingInterface", Interface(1, 0, 0, 0x0E, 0x07), {}, true,
                      "Could not find a Video Streaming Interface."}),
    [](const testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

// The second function is walked after the first; a function without a
// streaming interface ends the test there.
TEST(StandardStreamingInterfaceWalkTest, WalksEveryFunctionUntilOneLacksStreaming) {
  // A complete function on interfaces 0 and 1 that logs no row, so the rows compared below come
  // from the other two.
  const Bytes good = Concat({Association(0, 2), VideoControl(0), ControlHeader(17, {1}), InputTerminal(1),
                             OutputTerminal(2, 1), VideoStreaming(1, 0, 0), HeaderBlock(0x81), VideoStreaming(1, 1, 1),
                             Endpoint(0x81, 0x05, 512, 1)});
  // The same layout on interfaces 2 and 3, but with a single bulk endpoint in alternate setting 1,
  // which gives 625 and 622 as in SingleBulkInAlternate. Terminals 1 and 2 are used again, as
  // terminal IDs count per function.
  const Bytes bad = Concat({Association(2, 2), VideoControl(2), ControlHeader(17, {3}), InputTerminal(1),
                            OutputTerminal(2, 1), VideoStreaming(3, 0, 0), HeaderBlock(0x84), VideoStreaming(3, 1, 1),
                            Endpoint(0x84, 0x02, 512, 0)});
  const Bytes lone = Concat({Association(4, 1), VideoControl(4)});
  // With lone in the middle the walk ends before it reaches bad. The absence of rows 625 and 622
  // shows this, together with the one line about the missing streaming interface.
  const Bytes block = Configuration(5, {good, lone, bad});
  RecordingLog log;
  TEST_STATUS status = 0;
  uvc::CheckStandardStreamingInterfaces(log, status, BlockView(block), static_cast<uint16_t>(block.size()));
  EXPECT_EQ(log.Count("Could not find a Video Streaming Interface."), 1u);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{}) << "the third function is not reached";
  // The same three functions and still five interfaces, so a difference in rows can come only from
  // the order. Now bad is walked before lone ends the test.
  const Bytes reordered = Configuration(5, {good, bad, lone});
  RecordingLog second;
  uvc::CheckStandardStreamingInterfaces(second, status, BlockView(reordered), static_cast<uint16_t>(reordered.size()));
  EXPECT_EQ(second.rows, (std::vector<uint32_t>{625, 622}));
  // The line names interface 3 and its alternate setting 1, so a count of one shows that this
  // setting is tested, and not a second time.
  EXPECT_EQ(second.Count("Standard VS Interface under test bInterfaceNumber : 3  and bAlternateSetting under test : 1."),
            1u);
}

// Every cut of a good configuration and of one with a two-endpoint
// alternate setting is walked inside the bytes handed over (ASan watches).
TEST(StandardStreamingInterfaceWalkTest, EveryTruncationStaysInsideTheBlock) {
  // After its interface descriptor this alternate setting holds descriptors of 7, 6 and 7 bytes,
  // so the cuts fall both inside and between descriptors of different lengths.
  const Bytes full = CollectionWith(
      IsochronousPair(Concat({Endpoint(0x81, 0x05, 1024, 1), kCompanion, Endpoint(0x82, 0x02, 512, 0)}), 2));
  // Runs from no bytes at all up to the full collection. Cut 0 hands over an empty vector, whose
  // data() may be null, so the walk has to go by the size before it reads.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    // Copied to a vector of its own, so a read beyond cut doesn't land unnoticed in the rest of
    // full.
    const Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    RecordingLog log;
    TEST_STATUS status = 0;
    // Passes the full length beside the shortened view, so a walk that went by the announced
    // length would run past the end. Nothing is compared afterwards: the test is about each run
    // coming back without a bad access.
    uvc::CheckStandardStreamingInterfaces(log, status, BlockView(part.data(), part.size()),
                                          static_cast<uint16_t>(full.size()));
  }
}

}  // namespace
}  // namespace uvctest
