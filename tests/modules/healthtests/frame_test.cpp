// The status words, the walks over a configuration block and the class
// function descriptor check every PHDC test stands on.
#include <gtest/gtest.h>

#include <string>

#include "phdc_fixtures.h"

namespace {

using namespace phdctest;

// One status word with the answers expected of the three predicates. They are not opposites:
// 0x20000000 neither passes nor counts as failed or aborted, so each answer is stored separately.
struct StatusCase {
  TEST_STATUS status;
  bool passes, passesWithoutWarning, failedOrAborted;
};

class PhdcStatusTest : public testing::TestWithParam<StatusCase> {};

// The word is streamed in hex because the rows differ by single bits, which a decimal number in a
// failure message would hide.
TEST_P(PhdcStatusTest, FollowsTheBitsOfTheWord) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(phdc::StatusPasses(c.status), c.passes) << std::hex << c.status;
  EXPECT_EQ(phdc::StatusPassesWithoutWarning(c.status), c.passesWithoutWarning) << std::hex << c.status;
  EXPECT_EQ(phdc::StatusFailedOrAborted(c.status), c.failedOrAborted) << std::hex << c.status;
}

// Rows pair bits to show which one decides. 0x3FFFFFFF passes although it contains 0x20000000, yet
// not without warning, since 0x08000000 is set too. From 0x40000000 up, either of the top two bits
// makes the word failed or aborted, even beside the pass bit, as in 0x40000001.
INSTANTIATE_TEST_SUITE_P(Words, PhdcStatusTest,
                         testing::Values(StatusCase{0x00000001u, true, true, false},
                                         StatusCase{0x04000000u, true, true, false},
                                         StatusCase{0x08000000u, true, false, false},   // a warning alone
                                         StatusCase{0x08000001u, true, false, false},
                                         StatusCase{0x20000000u, false, false, false},  // an error line alone
                                         StatusCase{0x00000000u, false, false, false},
                                         StatusCase{0x3FFFFFFFu, true, false, false},
                                         StatusCase{0x40000000u, false, false, true},
                                         StatusCase{0x40000001u, false, false, true},
                                         StatusCase{0x80000001u, false, false, true},
                                         StatusCase{0x84000000u, false, false, true}));

TEST(PhdcResultTest, OkWhenNotNegativeOrWithTheWarningBit) {
  EXPECT_TRUE(phdc::ResultOk(0));
  EXPECT_TRUE(phdc::ResultOk(0x7FFFFFFF));
  // 0xC0000000 is negative as a signed code, but bit 30 is the warning bit and turns it into a
  // success.
  EXPECT_TRUE(phdc::ResultOk(static_cast<RETURN_CODE>(0xC0000000u)));
  EXPECT_FALSE(phdc::ResultOk(static_cast<RETURN_CODE>(0x80000000u)));
  EXPECT_FALSE(phdc::ResultOk(static_cast<RETURN_CODE>(0x90000000u)));
  // This is 0xBFFFFFFF, every bit set except the warning bit, so no other bit can rescue a
  // negative code.
  EXPECT_FALSE(phdc::ResultOk(-1 & ~0x40000000));
}

// The walks: a block of two interfaces, the first holding (in order) an
// interrupt OUT, a bulk OUT, an interrupt IN and a bulk IN endpoint, each
// with its QoS descriptor; the second a bulk IN endpoint.
Bytes WalkBlock() {
  // The block is 82 bytes long: a 9-byte header, a first interface from offset 9 and a second from
  // offset 66. The expected addresses and the final count of 16 bytes in the walk test depend on
  // this layout.
  return Configuration(2, {Interface(0, 4), ClassFunction(), Endpoint(0x03, 3), Qos(1), BulkOut(0x01), Qos(),
                           InterruptIn(0x82), Qos(1), BulkIn(0x81), Qos(), Interface(1, 1, 0xFF), BulkIn(0x84)});
}

using Walker = const uint8_t* (*)(const uint8_t*, uint16_t*);

// Binds the direction argument so that the function fits the Walker signature; 0 selects OUT
// endpoints and 1 selects IN.
const uint8_t* BulkOutWalk(const uint8_t* p, uint16_t* r) { return PhdcHelper_FindNextBulkEndPointByDirection(p, r, 0); }
const uint8_t* BulkInWalk(const uint8_t* p, uint16_t* r) { return PhdcHelper_FindNextBulkEndPointByDirection(p, r, 1); }
// Direction 2 matches neither value of an address's direction bit, so this walk must pass over
// both bulk endpoints and find nothing.
const uint8_t* NoDirectionWalk(const uint8_t* p, uint16_t* r) {
  return PhdcHelper_FindNextBulkEndPointByDirection(p, r, 2);
}
// Drops the transfer type, which the table does not compare; a separate test checks it.
const uint8_t* AnyEndpointWalk(const uint8_t* p, uint16_t* r) {
  int type = -1;
  return PhdcHelper_FindNextEndPoint(p, &type, r);
}

// The name becomes part of the generated test name, so it must be unique in the table and hold
// only letters, digits and underscores.
struct WalkCase {
  const char* name;
  Walker walker;
  std::vector<uint8_t> addresses;  // what successive calls find in the first interface
};

// GoogleTest puts the instantiation prefix before this suite's name, giving
// Walkers/PhdcEndpointWalkTest. The plain tests below, which share the name, therefore form a
// suite of their own, and a filter needs a leading wildcard to select both.
class PhdcEndpointWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(PhdcEndpointWalkTest, FindsItsEndpointsAndStopsAtTheNextInterface) {
  Bytes block = WalkBlock();
  // Skips the 9-byte configuration header, so the walk starts on the first interface descriptor
  // itself. A walker looks behind the descriptor it is given, which is why that interface does not
  // end the walk at once.
  const uint8_t* interface = block.data() + 9;
  uint16_t remaining = static_cast<uint16_t>(block.size() - 9);
  std::vector<uint8_t> found;
  // Each hit is passed back as the next starting point, with the same counter, which the walker
  // has already lowered to match.
  for (const uint8_t* at = GetParam().walker(interface, &remaining); at != nullptr;
       at = GetParam().walker(at, &remaining)) {
    found.push_back(at[2]);
    // The counter must equal the bytes from the found descriptor to the block's end: the first
    // endpoint lies at offset 22, so 82 - 22 = 60. A mismatch ends the test here, because the next
    // call would be bounded by a wrong count.
    ASSERT_EQ(remaining, block.size() - static_cast<size_t>(at - block.data()));
  }
  EXPECT_EQ(found, GetParam().addresses);
  // The walk ends at the second interface descriptor, with the bytes left from it.
  EXPECT_EQ(remaining, 9u + 7u);
}

// Addresses are listed in block order, with the QoS descriptors between them skipped. 0x84 is in
// no list because it belongs to the second interface.
INSTANTIATE_TEST_SUITE_P(
    Walkers, PhdcEndpointWalkTest,
    testing::Values(WalkCase{"BulkOut", BulkOutWalk, {0x01}}, WalkCase{"BulkIn", BulkInWalk, {0x81}},
                    WalkCase{"DirectionTwo", NoDirectionWalk, {}},
                    WalkCase{"Bulk", PhdcHelper_FindNextBulkEndPoint, {0x01, 0x81}},
                    WalkCase{"InterruptIn", PhdcHelper_FindNextInterruptInEndPoint, {0x82}},
                    WalkCase{"Interrupt", PhdcHelper_FindNextInterruptEndPoint, {0x03, 0x82}},
                    WalkCase{"Any", AnyEndpointWalk, {0x03, 0x01, 0x82, 0x81}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(PhdcEndpointWalkTest, ReportsTheTransferTypeAndRefusesNullArguments) {
  Bytes block = WalkBlock();
  uint16_t remaining = static_cast<uint16_t>(block.size() - 9);
  int type = -1;
  // The interrupt OUT endpoint comes first, hence type 3; continuing from it reaches the bulk OUT
  // endpoint, type 2.
  const uint8_t* first = PhdcHelper_FindNextEndPoint(block.data() + 9, &type, &remaining);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(type, 3);
  ASSERT_NE(PhdcHelper_FindNextEndPoint(first, &type, &remaining), nullptr);
  EXPECT_EQ(type, 2);
  // A count above zero makes the null pointer, not an empty block, the reason for the refusal.
  uint16_t any = 10;
  EXPECT_EQ(PhdcHelper_FindNextBulkEndPoint(nullptr, &any), nullptr);
  EXPECT_EQ(PhdcHelper_FindNextBulkEndPoint(block.data(), nullptr), nullptr);
  EXPECT_EQ(PhdcHelper_FindNextPhdcInterface(nullptr, &any), nullptr);
}

// An endpoint descriptor cut off by the block's end is not found.
TEST(PhdcEndpointWalkTest, ADescriptorRunningPastTheBlockEndsTheWalk) {
  Bytes block = Configuration(1, {Interface(0, 1), ClassFunction(), BulkIn()});
  // Leaves 27 of 29 bytes, so the bulk IN descriptor at offset 22 claims seven bytes but has five.
  // The header still states 29; the walk learns the shorter size from the counter.
  block.resize(block.size() - 2);
  uint16_t remaining = static_cast<uint16_t>(block.size() - 9);
  EXPECT_EQ(PhdcHelper_FindNextBulkEndPointByDirection(block.data() + 9, &remaining, 1), nullptr);
}

// Walks go on only while more than 6 (endpoints) or 8 (interfaces) bytes
// are left: a short endpoint descriptor in the last 6 bytes is not looked at,
// one behind a descriptor in the last 7 is, and a short PHDC interface
// descriptor within the last 9 is.
TEST(PhdcEndpointWalkTest, StopsWhenSixBytesAreLeft) {
  // 15 bytes in all. Past the interface 6 are left, which is not more than 6, so the walk stops
  // before the endpoint, although its type and address would match.
  const Bytes block = Concat({Interface(0, 1), Bytes{2, 0x24}, Bytes{4, 0x05, 0x81, 0x02}});
  uint16_t remaining = static_cast<uint16_t>(block.size());
  EXPECT_EQ(PhdcHelper_FindNextBulkEndPointByDirection(block.data(), &remaining, 1), nullptr);
  // One byte more leaves 7 after the interface. The walk steps over the 2-byte descriptor and
  // accepts the 5-byte endpoint at offset 9 + 2 = 11.
  const Bytes seven = Concat({Interface(0, 1), Bytes{2, 0x24}, Bytes{5, 0x05, 0x81, 0x02, 0x40}});
  remaining = static_cast<uint16_t>(seven.size());
  const uint8_t* endpoint = PhdcHelper_FindNextBulkEndPointByDirection(seven.data(), &remaining, 1);
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint, seven.data() + 11);
  // Nine bytes are just enough for an interface walk to take a step. The 6-byte descriptor behind
  // it ends with the class byte 0x0F, the last one needed for a match.
  const Bytes interfaces = Concat({Bytes{3, 0x24, 0}, Bytes{6, 0x04, 1, 0, 0, 0x0F}});
  remaining = static_cast<uint16_t>(interfaces.size());
  const uint8_t* found = PhdcHelper_FindNextPhdcInterface(interfaces.data(), &remaining);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found[2], 1);
}

// This walk starts at the configuration header with the full size, and unlike the endpoint walks
// it goes on across interface boundaries.
TEST(PhdcInterfaceWalkTest, FindsOnlyClassFifteenInterfaces) {
  // The first interface is a vendor interface, the second the PHDC one.
  Bytes block = Configuration(2, {Interface(0, 1, 0xFF), BulkIn(0x83), GoodInterface(1)});
  uint16_t remaining = static_cast<uint16_t>(block.size());
  const uint8_t* found = PhdcHelper_FindNextPhdcInterface(block.data(), &remaining);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found[2], 1);
  // Searching from the hit itself must not return it again.
  EXPECT_EQ(PhdcHelper_FindNextPhdcInterface(found, &remaining), nullptr);
  Bytes none = Configuration(1, {Interface(0, 1, 0x03), BulkIn()});
  remaining = static_cast<uint16_t>(none.size());
  EXPECT_EQ(PhdcHelper_FindNextPhdcInterface(none.data(), &remaining), nullptr);
}

// Both readings of the same descriptor are expected here: the preamble bit and the 11073 format
// flag come from separate calls.
struct ClassFunctionCase {
  const char* name;
  Bytes interface;
  RETURN_CODE rc;
  uint8_t capable;  // the preamble bit
  uint8_t is11073;
  bool foundLine;   // the 11073 check logs the found line
};

class PhdcClassFunctionCheckTest : public testing::TestWithParam<ClassFunctionCase> {};

TEST_P(PhdcClassFunctionCheckTest, ReadsTheDescriptorAfterTheInterface) {
  const ClassFunctionCase& c = GetParam();
  RecordingLog log;
  // 0xEE is neither 0 nor 1, so the comparison below also proves that the check writes its output,
  // even when it fails.
  uint8_t out = 0xEE;
  EXPECT_EQ(PhdcCheckClassFunction(log, c.interface.data(), static_cast<uint16_t>(c.interface.size()), false, &out),
            c.rc);
  EXPECT_EQ(out, c.capable);
  RecordingLog formatLog;
  out = 0xEE;
  // With the flag set to true, the same function reports the data format instead of the preamble
  // bit.
  EXPECT_EQ(PhdcCheckClassFunction(formatLog, c.interface.data(), static_cast<uint16_t>(c.interface.size()), true,
                                   &out),
            c.rc);
  EXPECT_EQ(out, c.is11073);
  // A failed check logs row 13 exactly once, whichever reading was asked for.
  const std::vector<uint32_t> rows = c.rc == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{13};
  EXPECT_EQ(log.phdc, rows);
  EXPECT_EQ(formatLog.phdc, rows);
  EXPECT_EQ(formatLog.Has("PHDC Class Function descriptor found for interface 0x0"), c.foundLine) << formatLog.All();
}

// Only bit 0 of the capability byte counts, so 0xFE gives 0. Data code 2 means 11073 and 1 does
// not. In EndpointFirst the descriptor exists, but behind an endpoint, and the check still fails:
// it must directly follow the interface.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, PhdcClassFunctionCheckTest,
    testing::Values(
        ClassFunctionCase{"Preamble11073", Concat({Interface(0, 2), ClassFunction(2, 1), BulkIn()}), 0, 1, 1, true},
        ClassFunctionCase{"NoPreamble11073", Concat({Interface(0, 2), ClassFunction(2, 0xFE), BulkIn()}), 0, 0, 1,
                          true},
        ClassFunctionCase{"Vendor", Concat({Interface(0, 2), ClassFunction(1, 1), BulkIn()}), 0, 1, 0, false},
        ClassFunctionCase{"EndpointFirst", Concat({Interface(0, 2), BulkIn(), ClassFunction()}),
                          static_cast<RETURN_CODE>(0x80000000u), 0, 0, false},
        ClassFunctionCase{"NothingAfter", Interface(0, 2), static_cast<RETURN_CODE>(0x80000000u), 0, 0, false}),
    [](const testing::TestParamInfo<ClassFunctionCase>& info) { return std::string(info.param.name); });

TEST(PhdcClassFunctionCheckTest, BadArgumentsThroughTheContextAreRefused) {
  Bytes interface = Concat({Interface(0, 2), ClassFunction()});
  uint8_t out = 0;
  // The 13 bytes are a valid interface and class function (9 + 4), leaving the null context as the
  // only cause of the refusal.
  EXPECT_EQ(PhdcHelper_FindClassFunctionDescriptor(nullptr, interface.data(), 13, &out),
            static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(PhdcHelper_Check11073DataFormat(nullptr, interface.data(), 13, &out),
            static_cast<RETURN_CODE>(0x90000000u));
}

}  // namespace
