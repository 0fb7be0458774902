// The rules of the slot command tests on tables of contexts, without the rig:
// which Slot and Endpoint 0 Context fields an Address Device must copy
// (each compared field changed alone fails the copy, each field the
// controller owns changed alone does not), the untouched endpoint contexts,
// the address range, the versions and bench speeds the checks apply at, the
// Disable Slot failure line, and the assertion rows these tests log.
#include "suite_fixture.h"

#include <hostctl/assertions.h>
#include <hostctl/logging.h>
#include <hostctl/slot_command_tests.h>

#include <cstring>
#include <string>

namespace hostctltest {
namespace {

// One row changes a single field of an eight-word context. Both copy rule suites share this type,
// so the same word and bits stand for a slot field in one table and an endpoint field in the
// other.
struct FieldCase {
  const char* name;
  // Index into the context and so 0 to 7; the test uses it without a range check.
  uint32_t word;
  uint32_t bits;  // the bits changed
  // True when a difference in these bits must make the copy check fail, false when the check must
  // overlook it.
  bool compared;
};

// A context with every word non-zero, so a cleared bit is a change too.
void Filled(hostctl::ContextWords& words) {
  // Gives eight different words: 0x5A5A5A5A for i = 0, 0x5B5B5B5B for i = 1, 0x58585858 for i = 2,
  // up to 0x5D5D5D5D for i = 7. Each byte mixes set and cleared bits, so flipping a field of
  // several bits usually moves some up and some down.
  for (uint32_t i = 0; i < 8; ++i) words[i] = 0x5A5A5A5Au ^ (i * 0x01010101u);
}

class SlotCopyRuleTest : public testing::TestWithParam<FieldCase> {};

// Starts from an exact copy and flips one field in the output, so the second result depends on
// that field alone.
TEST_P(SlotCopyRuleTest, OnlyTheCopiedFieldsCount) {
  const FieldCase& c = GetParam();
  hostctl::ContextWords input, output;
  Filled(input);
  // ContextWords is an array, so sizeof output covers the whole context, not a pointer.
  std::memcpy(output, input, sizeof output);
  // The equal pair has to pass first. Without this, a check that refused everything would satisfy
  // each row marked as compared.
  EXPECT_TRUE(hostctl::SlotContextCopied(input, output));
  // XOR changes every bit named in the mask whatever it held before. For Speed, 0x5A5A5A5A ^
  // 0x00F00000 gives 0x5AAA5A5A; setting or clearing bits instead could leave a field as it was.
  output[c.word] ^= c.bits;
  EXPECT_EQ(hostctl::SlotContextCopied(input, output), !c.compared) << c.name;
}

// The single-bit rows catch a mask that is one bit short. RouteString flips bits 0 and 19
// together, so a mask without bit 0 would still notice bit 19; RouteStringBit0 would then fail.
// AddressAndState is not compared because the controller writes the device address and slot state
// itself. The row names become test names, so they must be unique within the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Fields, SlotCopyRuleTest,
    testing::Values(FieldCase{"RouteString", 0, 0x00080001u, true}, FieldCase{"RouteStringBit0", 0, 1u, true},
                    FieldCase{"MaxExitLatencyBit0", 1, 1u, true}, FieldCase{"TtHubSlotIdBit0", 2, 1u, true}, FieldCase{"Speed", 0, 0x00F00000u, true},
                    FieldCase{"Hub", 0, 1u << 26, true}, FieldCase{"ContextEntries", 0, 0xF8000000u, true},
                    FieldCase{"MaxExitLatency", 1, 0x00008001u, true}, FieldCase{"RootHubPortNumber", 1, 0x00FF0000u, true},
                    FieldCase{"TtHubSlotId", 2, 0x000000FFu, true}, FieldCase{"TtPortNumber", 2, 0x0000FF00u, true},
                    FieldCase{"InterrupterTarget", 2, 0xFFC00000u, true}, FieldCase{"InterrupterTargetLow", 2, 1u << 22, true},
                    FieldCase{"Mtt", 0, 1u << 25, false}, FieldCase{"Reserved0", 0, 1u << 24, false},
                    FieldCase{"NumberOfPorts", 1, 0xFF000000u, false}, FieldCase{"Ttt", 2, 0x00030000u, false},
                    FieldCase{"Reserved2", 2, 0x003C0000u, false}, FieldCase{"AddressAndState", 3, 0xF80000FFu, false},
                    FieldCase{"Word4", 4, 0xFFFFFFFFu, false}, FieldCase{"Word7", 7, 0xFFFFFFFFu, false}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// A suite of its own, because googletest binds a table to a suite name: with a shared class the
// slot rows would also run against the endpoint check.
class Endpoint0CopyRuleTest : public testing::TestWithParam<FieldCase> {};

TEST_P(Endpoint0CopyRuleTest, OnlyTheCopiedFieldsCount) {
  const FieldCase& c = GetParam();
  hostctl::ContextWords input, output;
  Filled(input);
  std::memcpy(output, input, sizeof output);
  EXPECT_TRUE(hostctl::Endpoint0ContextCopied(input, output));
  output[c.word] ^= c.bits;
  // A compared field must turn the result false and any other must leave it true, hence the
  // negation.
  EXPECT_EQ(hostctl::Endpoint0ContextCopied(input, output), !c.compared) << c.name;
}

// Together the compared rows of word 1 cover 0xFFFFFFBF, which is everything but bit 6, and those
// of word 0 cover 0x00FFFF00. EpState is left out since the controller moves the output endpoint
// to Running while the input does not say so. In word 2, bit 0 and bits 4 to 31 count, while bits
// 1 to 3 (0xE) do not.
INSTANTIATE_TEST_SUITE_P(
    Fields, Endpoint0CopyRuleTest,
    testing::Values(FieldCase{"Mult", 0, 0x00000300u, true}, FieldCase{"MultBit8", 0, 1u << 8, true},
                    FieldCase{"DequeueHighBit0", 3, 1u, true}, FieldCase{"AverageTrbLengthBit0", 4, 1u, true}, FieldCase{"MaxPStreams", 0, 0x00007C00u, true},
                    FieldCase{"Lsa", 0, 1u << 15, true}, FieldCase{"Interval", 0, 0x00FF0000u, true},
                    FieldCase{"Bit0", 1, 1u, true}, FieldCase{"CErr", 1, 0x6u, true}, FieldCase{"EpType", 1, 0x38u, true},
                    FieldCase{"Hid", 1, 1u << 7, true}, FieldCase{"MaxBurstSize", 1, 0x0000FF00u, true},
                    FieldCase{"MaxPacketSize", 1, 0xFFFF0000u, true}, FieldCase{"Dcs", 2, 1u, true},
                    FieldCase{"DequeueLow", 2, 0xFFFFFFF0u, true}, FieldCase{"DequeueBit4", 2, 1u << 4, true},
                    FieldCase{"DequeueHigh", 3, 0x80000001u, true}, FieldCase{"AverageTrbLength", 4, 0x0000FFFFu, true},
                    FieldCase{"MaxEsitPayloadLo", 4, 0xFFFF0000u, true}, FieldCase{"EpState", 0, 0x7u, false},
                    FieldCase{"Reserved0Low", 0, 0xF8u, false}, FieldCase{"Reserved0High", 0, 0xFF000000u, false},
                    FieldCase{"Reserved1", 1, 1u << 6, false}, FieldCase{"DequeueReserved", 2, 0xEu, false},
                    FieldCase{"Word5", 5, 0xFFFFFFFFu, false}, FieldCase{"Word7", 7, 0xFFFFFFFFu, false}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(SlotCommandRulesTest, OnlyAllZeroContextsAreUntouched) {
  // The empty braces zero the array; without them its words would be indeterminate.
  hostctl::ContextWords zero{};
  EXPECT_TRUE(hostctl::ContextUntouched(zero));
  for (uint32_t word = 0; word < 8; ++word) {
    // Declared inside the loop so that each round has just one non-zero word. A context kept
    // across rounds would still hold the bit of word 0 and hide a check that skips a later word.
    hostctl::ContextWords one{};
    // Words 0 to 6 get their lowest bit and word 7 its highest, the last bit of the context, so a
    // scan that stops early is noticed.
    one[word] = word == 7 ? 0x80000000u : 1u;
    EXPECT_FALSE(hostctl::ContextUntouched(one)) << word;
  }
}

// A value and the answer expected for it. Three suites share the type and read the value as a
// device address, a controller version or a bench speed.
struct LimitCase {
  const char* name;
  uint32_t value;
  bool holds;
};

class DeviceAddressTest : public testing::TestWithParam<LimitCase> {};
TEST_P(DeviceAddressTest, OneTo127) { EXPECT_EQ(hostctl::ValidDeviceAddress(GetParam().value), GetParam().holds); }
// Both sides of each limit are listed: 0 and 1, then 127 and 128. The 255 row adds a case that 128
// misses: a check that kept just seven bits would turn 128 into 0 and still refuse it, but would
// turn 255 into 127 and accept it.
INSTANTIATE_TEST_SUITE_P(Addresses, DeviceAddressTest,
                         testing::Values(LimitCase{"Zero", 0, false}, LimitCase{"One", 1, true},
                                         LimitCase{"Highest", 127, true}, LimitCase{"PastHighest", 128, false},
                                         LimitCase{"Byte", 255, false}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

class VersionRuleTest : public testing::TestWithParam<LimitCase> {};
// The Command Completion Parameter and SuperSpeed Plus are judged from
// version 1.1 on.
TEST_P(VersionRuleTest, FromVersion110On) {
  // The shared row type holds 32 bits; the versions in the table fit in 16, so the cast loses
  // nothing.
  const auto version = static_cast<uint16_t>(GetParam().value);
  EXPECT_EQ(hostctl::CompletionParameterJudged(version), GetParam().holds);
  // Both rules are held to the same rows. If one of them is to start at another version, it needs
  // a table of its own.
  EXPECT_EQ(hostctl::SuperSpeedPlusVersionApplies(version), GetParam().holds);
}
// 0x010F is the last value below the limit 0x0110, so a comparison that is off by one fails here.
INSTANTIATE_TEST_SUITE_P(Versions, VersionRuleTest,
                         testing::Values(LimitCase{"V096", 0x0096, false}, LimitCase{"V100", 0x0100, false},
                                         LimitCase{"V10F", 0x010F, false}, LimitCase{"V110", 0x0110, true},
                                         LimitCase{"V120", 0x0120, true}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

class BenchSpeedTest : public testing::TestWithParam<LimitCase> {};
TEST_P(BenchSpeedTest, Gen2x1OrFaster) {
  EXPECT_EQ(hostctl::SuperSpeedPlusBenchApplies(GetParam().value), GetParam().holds);
}
// The limit lies between 1 and 2: two lanes at Gen1 are still not enough, while one lane at Gen2
// is.
INSTANTIATE_TEST_SUITE_P(Speeds, BenchSpeedTest,
                         testing::Values(LimitCase{"Gen1x1", 0, false}, LimitCase{"Gen1x2", 1, false},
                                         LimitCase{"Gen2x1", 2, true}, LimitCase{"Gen2x2", 3, true}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Needs the suite fixture because the line goes out through the current suite, and the fixture's
// log captures it.
class DisableSlotLineTest : public SuiteFixture {};

TEST_F(DisableSlotLineTest, NamesTheSlotAndTheCodeTwice) {
  hostctl::LogDisableSlotFailure(3, 19, 19);
  // An assertion that ends the test, since the next lines read the first entry and the list may be
  // empty. It also shows that one call writes one line.
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].status, kLevelError);
  // The code appears in decimal and in hexadecimal, 19 being 0x13. The end-to-end case
  // AddressedSlotNotDisabled looks for the same wording with SlotID=1, so a change of text has to
  // be made in both places.
  EXPECT_EQ(log->lines[0].text, "Disable slot for SlotID=3 failed.  CompletionCode = 19(0x13)\n");
}

TEST(DisableSlotLineWithoutLoggerTest, WritesNothing) {
  // Cleared here explicitly, so the result does not depend on a suite that an earlier test may
  // have left current.
  SetCurrentSuite(nullptr);
  EXPECT_EQ(hostctl::LogDisableSlotFailure(1, 5, 5), kNothingLogged);
}

// The rows these tests log carry the sentences the tests quote.
struct RowCase {
  // Serves as the index into the assertion texts and as the test's name, so it must lie inside
  // that table and appear once among the rows.
  uint32_t id;
  const char* text;
};

class SlotCommandRowsTest : public testing::TestWithParam<RowCase> {};

TEST_P(SlotCommandRowsTest, CarryTheQuotedSentence) {
  // Compares characters, not addresses, so spacing and punctuation count: the sentence of row 34
  // ends without a full stop, that of row 33 with one.
  EXPECT_STREQ(hostctl::kXhciAssertionTexts[GetParam().id], GetParam().text) << GetParam().id;
}

// Adjacent literals are joined as they stand, so the space before a closing quote belongs to the
// sentence; without it row 28 would read "completion ofan Address". The non-zero assertion numbers
// expected by the end-to-end verdict table are all among these rows, so renumbering one affects
// both tables.
INSTANTIATE_TEST_SUITE_P(
    Rows, SlotCommandRowsTest,
    testing::Values(
        RowCase{4, "The xHC shall not update the Output Slot Context on a failure of a command targeted at the device slot."},
        RowCase{28, "The xHC shall set the Slot State field to Addressed in the Slot Context upon successful completion of "
                    "an Address Device Command with the BSR flag set to 0."},
        RowCase{29, "The xHC shall set the Slot State field to Default in the Slot Context upon successful completion of "
                    "an Address Device Command with the BSR flag set to 1."},
        RowCase{33, "The xHC shall set the Slot State field to Disabled in the Slot Context after successful completion "
                    "of a Disable Slot Command."},
        RowCase{34, "The xHC shall not generate events for a device slot that is in the Disabled state"},
        RowCase{36, "The xHC shall set the USB Device Address field to 0 in the Output Slot Context when transitioning "
                    "to the Default state."},
        RowCase{48, "xHC shall return TRB Error if the command is not recognized by the xHC."},
        RowCase{52, "The xHC shall set the Slot ID field of the Command Completion Event to the Slot ID value in the "
                    "corresponding Command TRB."},
        RowCase{54, "The xHC shall set the Command Completion Code to Success in the Command Completion Event upon "
                    "successful completion of a command."},
        RowCase{65, "The xHC shall complete an Enable Slot Command with No Slots Available Error if there is no device "
                    "slot available."},
        RowCase{66, "The xHC shall set the Slot ID field to a value in the range of 1 to MaxSlotsEn, in the Command "
                    "Completion Event for a successful Enable Slot Command."},
        RowCase{67, "The xHC shall set the Slot ID field to 0 in the Command Completion Event for an Enable Slot Command "
                    "with No Slots Available Error."},
        RowCase{70, "The xHC shall set the USB Device Address field to the assigned address in the range of 1 to 127 in "
                    "the Slot Context upon successful completion of an Address Device Command with the BSR flag set to 0."},
        RowCase{71, "The xHC shall copy all fields of the Input Slot Context to the Output Slot Context upon successful "
                    "completion of an Address Device Command."},
        RowCase{72, "The xHC shall copy all fields of the Input Endpoint 0 Context to the Output Endpoint 0 Context upon "
                    "successful completion of an Address Device Command."},
        RowCase{73, "The xHC shall set the Endpoint State to Running in the Output Endpoint 0 Context upon successful "
                    "completion of an Address Device Command."},
        RowCase{74, "The xHC shall assign an address that is unique for the bus instance when processing an Address "
                    "Device Command with the BSR flag set to 0."},
        RowCase{75, "The xHC shall ignore all Endpoint Contexts in the Input Context except for the Endpoint Context 0 "
                    "when processing an Address Device Command."},
        RowCase{82, "When executing a Set Address Command with the BSR flag set to '0', if all available USB Device "
                    "Addresses have been assigned for the BI that the device is associated with, then a Command "
                    "Completion Event shall be generated with the Completion Code set to Resource Error."},
        RowCase{178, "The xHC shall transition all endpoints to the Disabled state on a successful Disable Slot Command."},
        RowCase{744, "The xHC shall set the Command Completion Parameter to 0 for commands that don't use this parameter."}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::to_string(info.param.id); });

}  // namespace
}  // namespace hostctltest
