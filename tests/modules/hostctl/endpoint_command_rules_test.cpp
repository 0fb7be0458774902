// The rules of the endpoint and context command tests on tables of
// contexts and events, without the rig: each comparison's rows in order
// (each field changed alone gives its assertion, the first difference
// decides, a field not compared changes nothing), the FE row by version,
// the Sublink Speed notification checks, the SuperSpeed Plus setting read as
// a signed value, the default endpoint's packet size, and the assertion rows
// these tests log.
#include <hostctl/assertions.h>
#include <hostctl/endpoint_command_tests.h>
#include <hostctl/port_regs.h>
#include <hostctl/trb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Named: the unit tests of the module share unity sources.
namespace hostctltest::endpoint_rules {
namespace {

using hostctl::FieldChecks;

// A context with every word non-zero, so a cleared bit is a change too.
void Filled(hostctl::ContextWords& words) {
  // The eight digits of the constant all differ, and each word XORs one and the same digit into
  // all of them, so at most one digit of a word becomes zero and no two words are equal. Word 1
  // comes out as 0xB4D2F0E6; its bit 0 is 0, which also fits the sentence of assertion 730.
  for (uint32_t i = 0; i < 8; ++i) words[i] = 0xA5C3E1F7u ^ (i * 0x11111111u);
}

// A changed field: its word and bits, and the assertion expected first.
struct Changed {
  // Index of the 32-bit word within the context, 0 to 7.
  uint32_t word;
  // The bits to flip. They may be part of a field, a whole field, or several fields at once when
  // the row is about which one is reported first or about a word that is not compared at all.
  uint32_t bits;
  uint32_t assertion;  // 0: not compared
};

// One comparison table under one controller version, with the changes to try on it. Each change
// starts again from equal contexts, so the order of the list carries no meaning; the order that is
// tested is that of the module's own rows.
struct ComparisonCase {
  const char* name;
  FieldChecks which;
  // The version in BCD, as the controller reports it: 0x0096 is 0.96, 0x0100 is 1.0 and 0x0120 is
  // 1.2. It matters for bit 0 of word 1. In the BulkOutAdded tables a change there gives 717 at
  // 0x0096 and 730 at 0x0100, and in the BulkInAdded table at 0x0120 it gives nothing.
  uint16_t version;
  std::vector<Changed> changes;
};

class ComparisonTableTest : public testing::TestWithParam<ComparisonCase> {};

// Two rows pin the order of the comparison. The mask 0x3E flips both CErr (0x6) and EP Type (0x38)
// and must report 719, so EP Type is looked at before CErr. The mask 0x7 at version 0x0096 flips
// FE and CErr and must report 718, so CErr comes before FE. Moving rows in the module's tables
// breaks these cases even if no row is lost.
TEST_P(ComparisonTableTest, EachFieldGivesItsAssertion) {
  const ComparisonCase& c = GetParam();
  const auto rows = hostctl::FieldChecksOf(c.which, c.version);
  hostctl::ContextWords input, output;
  Filled(input);
  std::memcpy(output, input, sizeof output);
  // The result 0 stands for no difference found. It is checked first, because otherwise a table
  // that reports a difference on equal contexts could satisfy some of the changes below by
  // accident.
  EXPECT_EQ(hostctl::FirstFieldDifference(rows, input, output), 0u) << "all equal";
  for (const Changed& change : c.changes) {
    // Puts the output back to the input, so that the previous change cannot be the one that is
    // reported.
    std::memcpy(output, input, sizeof output);
    // XOR makes the flipped bits differ whatever the fill holds. For the mask 0x38 word 1 goes
    // from 0xB4D2F0E6 to 0xB4D2F0DE: EP Type changes from 4 to 3 and the other fields keep their
    // values.
    output[change.word] ^= change.bits;
    EXPECT_EQ(hostctl::FirstFieldDifference(rows, input, output), change.assertion)
        << c.name << " word " << change.word << " bits " << std::hex << change.bits;
  }
}

// Endpoint Context words: 0 EP State 0-2, Mult 8-9, MaxPStreams 10-14, LSA
// 15, Interval 16-23; 1 FE 0, CErr 1-2, EP Type 3-5, HID 7, Max Burst Size
// 8-15, Max Packet Size 16-31; 2-3 DCS and the TR Dequeue Pointer; 4
// Average TRB Length 0-15, Max ESIT Payload Lo 16-31.
INSTANTIATE_TEST_SUITE_P(
    Tables, ComparisonTableTest,
    testing::Values(
        ComparisonCase{"BulkOutAdded100", FieldChecks::BulkOutAdded, 0x0100,
                       {{1, 0x38, 719}, {1, 0x6, 718}, {1, 0xFFFF0000u, 722}, {2, 0x10, 724}, {3, 1u << 31, 724},
                        {2, 1, 723}, {1, 1, 730}, {2, 0xE, 0}, {0, 0xFFFFFFFFu, 0}, {1, 0x80, 0},
                        // The first difference decides: EP Type before CErr.
                        {1, 0x3E, 719}}},
        ComparisonCase{"BulkOutAdded096", FieldChecks::BulkOutAdded, 0x0096, {{1, 1, 717}, {1, 0x7, 718}}},
        ComparisonCase{"BulkInAdded", FieldChecks::BulkInAdded, 0x0120,
                       {{1, 0x38, 719}, {1, 0x6, 718}, {1, 1u << 16, 722}, {2, 0x2, 724}, {3, 1, 724},
                        {0, 0x7C00, 714}, {0, 0x8000, 715}, {1, 0x80, 720}, {1, 1, 0}, {0, 0x300, 0}, {4, 0xFFFFFFFFu, 0}}},
        ComparisonCase{"InterruptOutAdded", FieldChecks::InterruptOutAdded, 0x0120,
                       {{1, 0x38, 719}, {1, 1u << 31, 722}, {0, 0xFF0000u, 716}, {4, 0xFFFF0000u, 726}, {4, 0xFFFF, 725},
                        {1, 0x6, 0}, {2, 0xFFFFFFFFu, 0}, {0, 0x7, 0}}},
        ComparisonCase{"IsochAdded", FieldChecks::IsochAdded, 0x0120,
                       {{1, 0x38, 719}, {1, 0xFFFF0000u, 722}, {1, 0xFF00, 721}, {0, 0x300, 713}, {2, 0xFFFFFFF0u, 724},
                        {3, 0xFFFFFFFFu, 724}, {2, 1, 723}, {2, 0xE, 0}, {4, 0xFFFFFFFFu, 0}, {1, 0x7, 0}}},
        ComparisonCase{"EveryBulkOut100", FieldChecks::EveryBulkOut, 0x0100,
                       {{1, 0x38, 719}, {1, 0x6, 718}, {1, 0xFFFF0000u, 722}, {3, 1, 724}, {2, 1, 724}, {2, 0x8, 724},
                        {1, 1, 730}, {0, 0xFFFFFFFFu, 0}}},
        ComparisonCase{"EveryBulkOut096", FieldChecks::EveryBulkOut, 0x0096, {{1, 1, 717}}},
        ComparisonCase{"EveryBulkIn", FieldChecks::EveryBulkIn, 0x0120,
                       {{1, 0x38, 719}, {1, 0x6, 718}, {1, 0xFFFF0000u, 722}, {3, 1, 724}, {2, 1, 724},
                        {0, 0x7C00, 724}, {0, 0x8000, 715}, {1, 0x80, 720}, {1, 1, 0}}},
        ComparisonCase{"EvaluatedSlot", FieldChecks::EvaluatedSlot, 0x0120,
                       {{1, 0xFFFF, 96}, {2, 0xFFC00000u, 0}, {3, 0xF8000000u, 0}, {1, 0xFF0000u, 0}}},
        ComparisonCase{"EvaluatedSlotTarget", FieldChecks::EvaluatedSlotTarget, 0x0120,
                       {{1, 1, 96}, {2, 1u << 22, 96}, {2, 1u << 31, 96}, {2, 0x3FFFFF, 0}}},
        ComparisonCase{"EvaluatedEndpoint0", FieldChecks::EvaluatedEndpoint0, 0x0120,
                       {{1, 1u << 16, 97}, {1, 0xFFFF, 0}, {0, 0x7, 0}}}),
    [](const testing::TestParamInfo<ComparisonCase>& info) { return std::string(info.param.name); });

// A refused command must leave the output as it was: an output equal to
// the input in every compared field copied it; a difference in any one, or
// only outside them, tells.
TEST(RefusedConfigureRuleTest, AnyComparedFieldTells) {
  // This table is read the other way round from those above. After a refused command the result 0
  // is the bad outcome, since it means the output now matches the input; any assertion number
  // means that the output was left different.
  const auto rows = hostctl::FieldChecksOf(FieldChecks::RefusedConfigure, 0x0120);
  hostctl::ContextWords input, output;
  Filled(input);
  std::memcpy(output, input, sizeof output);
  EXPECT_EQ(hostctl::FirstFieldDifference(rows, input, output), 0u) << "copied";
  // Every compared field reports the same assertion, 5, so the order of the rows cannot be seen
  // here, only which fields take part. The last five entries expect 0: EP State, bits 24-31 of
  // word 0, bit 6 of word 1, bits 1-3 of word 2, and word 5. A context that differs from the input
  // in those places alone still counts as copied.
  const Changed compared[] = {{0, 0x300, 5},  {0, 0x7C00, 5}, {0, 0x8000, 5},     {0, 0xFF0000, 5}, {1, 1, 5},
                              {1, 0x6, 5},    {1, 0x38, 5},   {1, 0x80, 5},       {1, 0xFF00, 5},   {1, 1u << 16, 5},
                              {2, 1, 5},      {2, 0x10, 5},   {3, 1u << 31, 5},   {4, 1, 5},        {4, 1u << 16, 5},
                              {0, 0x7, 0},    {0, 0xFF000000u, 0}, {1, 0x40, 0},  {2, 0xE, 0},      {5, 1, 0}};
  for (const Changed& change : compared) {
    // Each change is tried alone, as in the comparison tables; without this copy one compared
    // field would hide every later entry that expects 0.
    std::memcpy(output, input, sizeof output);
    output[change.word] ^= change.bits;
    EXPECT_EQ(hostctl::FirstFieldDifference(rows, input, output), change.assertion)
        << "word " << change.word << " bits " << std::hex << change.bits;
  }
}

// ---- Sublink Speed notifications ----

// A Device Notification Event: Sublink Speed, the attribute of a Gen 2
// 10 Gb/s symmetric link (receive: direction 0), slot 1, interrupter 0.
CXHCIEventTrb Notification(bool transmit) {
  CXHCIEventTrb e;
  // Bits 4-7 hold the notification type, and 5 is Sublink Speed. The OtherType row flips bit 4 and
  // so turns it into 4.
  e.words[0] = 5u << 4;
  // Read from the low end: speed ID 0 in bits 0-3, LSE 3 (Gb/s) in bits 4-5, bit 6 clear for
  // symmetric, bit 7 for the direction, Lane Count 0 in bits 10-13, LP 1 in bits 14-15, and the
  // mantissa 0xA, that is 10, from bit 16 up. The variants below flip these bits, so a change here
  // changes what they mean.
  e.words[1] = 0x000A4030u | (transmit ? 0x80u : 0u);
  // Completion code 1, Success, in the top byte.
  e.words[2] = 1u << 24;
  // TRB type 38 is the Device Notification Event; the top byte is the slot ID, 1, and bit 0 is the
  // cycle bit.
  e.words[3] = 38u << 10 | 1u << 24 | 1u;
  return e;
}

// One way to spoil an otherwise good pair of events. Only the event that second selects is
// changed, so each row isolates a single check.
struct NotificationCase {
  const char* name;
  bool second;        // the variant changes the second event
  uint32_t word;
  uint32_t value;     // XORed into the word
  uint16_t interrupter;
  // 0 does not mean that the check passed. Most failures here have only a text, and OtherSlot has
  // only a number, so both members must be compared to tell a good pair from a bad one.
  uint32_t assertion;
  // nullptr when the finding has no text of its own. EXPECT_STREQ accepts nullptr only against
  // nullptr, so an unexpected message fails the row.
  const char* text;
};

class SublinkSpeedRuleTest : public testing::TestWithParam<NotificationCase> {};

TEST_P(SublinkSpeedRuleTest, FirstFailingCheck) {
  const NotificationCase& c = GetParam();
  CXHCIEventTrb a = Notification(false), b = Notification(true);
  CXHCIEventTrb& changed = c.second ? b : a;
  // Because the value is XORed in, the rows depend on what Notification puts there. OtherSlot
  // flips 3 into slot 1 and gets slot 2, LseBits turns LSE 3 into 2, and SecondReceives clears the
  // direction bit that the transmit event had set.
  changed.words[c.word] ^= c.value;
  changed.interrupter = c.interrupter;
  // The receive event goes first and the transmit event second; a swapped pair fails on its
  // direction. The expected interrupter is 0 and the slot is 1. The empty lanes argument stands
  // for one lane each way, as the TwoLanes row shows with its demand for Lane Count 0.
  const hostctl::CheckFinding f = hostctl::JudgeSublinkSpeedNotifications(a, b, 0, 1, {});
  EXPECT_EQ(f.assertion, c.assertion);
  EXPECT_STREQ(f.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SublinkSpeedRuleTest,
    testing::Values(NotificationCase{"Good", false, 0, 0, 0, 0, nullptr},
                    NotificationCase{"OtherInterrupter", true, 0, 0, 1, 0, "Failed assertion"},
                    NotificationCase{"OtherType", true, 0, 0x10, 0, 0, "Failed assertion"},
                    NotificationCase{"Asymmetric", true, 1, 0x40, 0, 0, "Link must be symmetric"},
                    NotificationCase{"FirstTransmits", false, 1, 0x80, 0, 0, "Direction must be 0"},
                    NotificationCase{"SecondReceives", true, 1, 0x80, 0, 0, "Direction must be 1"},
                    NotificationCase{"LseBits", true, 1, 0x10, 0, 0, "LSE must be 3"},
                    NotificationCase{"TwoLanes", false, 1, 1u << 10, 0, 0, "Lane Count must be 0"},
                    NotificationCase{"Gen1Protocol", true, 1, 0x4000, 0, 0, "LP must be 1"},
                    NotificationCase{"OtherMantissa", true, 1, 0x000F0000u, 0, 0, "LSM must be the same for both Rx and Tx"},
                    NotificationCase{"OtherSlot", true, 3, 3u << 24, 0, 748, nullptr},
                    // Fields the checks do not read: the sublink speed ID and TPF.
                    NotificationCase{"SublinkSpeedId", true, 1, 0xF, 0, 0, nullptr}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return std::string(info.param.name); });

// The events must arrive on the slot's Interrupter Target, whatever it is.
TEST(SublinkSpeedTargetTest, ComparedWithTheSlotsTarget) {
  CXHCIEventTrb a = Notification(false), b = Notification(true);
  // Both events move to interrupter 3 together, so they agree with each other. The pair is
  // accepted when the slot's target is 3 and refused when it is 0, which shows that the check
  // compares with the target and not with a fixed interrupter.
  a.interrupter = b.interrupter = 3;
  EXPECT_FALSE(hostctl::JudgeSublinkSpeedNotifications(a, b, 3, 1, {}).Failed());
  EXPECT_TRUE(hostctl::JudgeSublinkSpeedNotifications(a, b, 0, 1, {}).Failed());
}

// Each notification names the lanes of its own direction as the port runs
// them: a good Gen 2x2 link (two lanes each way, Lane Count 1) passes, a
// notification that names another count than its direction's fails with
// the count the link runs.
struct LaneCase {
  const char* name;
  // Zero-based, as in the event itself: 0 means one lane and 1 means two. The field has four bits,
  // so 15 is the largest value a row may use.
  uint32_t receiveStated, transmitStated;  // the notifications' Lane Count
  // Zero-based too. The first value is the receive side and the second the transmit side.
  hostctl::SublinkLanes port;              // PORTLI's RLC and TLC
  // The number in the message is the count the port runs, not the one the notification stated.
  const char* text;
};

class SublinkLaneRuleTest : public testing::TestWithParam<LaneCase> {};

TEST_P(SublinkLaneRuleTest, ComparedWithTheLanesOfItsDirection) {
  const LaneCase& c = GetParam();
  CXHCIEventTrb a = Notification(false), b = Notification(true);
  // OR is enough, because Notification leaves the Lane Count bits at 0. The largest value, 15,
  // becomes 0x3C00 and fills bits 10-13 without reaching LP in bit 14: the word goes from
  // 0x000A4030 to 0x000A7C30.
  a.words[1] |= c.receiveStated << 10;
  b.words[1] |= c.transmitStated << 10;
  const hostctl::CheckFinding f = hostctl::JudgeSublinkSpeedNotifications(a, b, 0, 1, c.port);
  // A wrong lane count is reported by text alone, so the number stays 0 in the failing rows as
  // well.
  EXPECT_EQ(f.assertion, 0u);
  EXPECT_STREQ(f.text, c.text);
}

// Rows with unequal directions show which register field each event is held against.
// ReceiveReadFromRlc passes with 2 and 0, so the receive event is compared with the receive count.
// In DirectionsSwapped both events are wrong; the text asks for 3, the receive count, so the
// receive event is judged first. FifteenLanes checks that the whole four-bit field is read.
INSTANTIATE_TEST_SUITE_P(
    Lanes, SublinkLaneRuleTest,
    testing::Values(LaneCase{"OneLane", 0, 0, {0, 0}, nullptr},
                    LaneCase{"Gen2x2", 1, 1, {1, 1}, nullptr},
                    LaneCase{"TwoLanesNamedOnOneLane", 0, 1, {0, 0}, "Lane Count must be 0"},
                    LaneCase{"OneLaneNamedOnTwoLanes", 0, 1, {1, 1}, "Lane Count must be 1"},
                    LaneCase{"TransmitOneLaneNamedOnTwoLanes", 1, 0, {1, 1}, "Lane Count must be 1"},
                    LaneCase{"ReceiveReadFromRlc", 2, 0, {2, 0}, nullptr},
                    LaneCase{"TransmitReadFromTlc", 0, 3, {0, 3}, nullptr},
                    LaneCase{"DirectionsSwapped", 0, 3, {3, 0}, "Lane Count must be 3"},
                    LaneCase{"FifteenLanes", 15, 15, {15, 15}, nullptr}),
    [](const testing::TestParamInfo<LaneCase>& info) { return std::string(info.param.name); });

// A port that reports its lanes in PORTLI (a root port) or none (a port of a hub).
class LanePort : public CXHCIPortRegs {
 public:
  // Only root and portli vary between the cases, and they are what the two overrides below return.
  // The base class gets the same fixed values for both kinds of port.
  LanePort(bool root, uint32_t portli)
      : CXHCIPortRegs(1, 0, 3, 0x20, false, false, false, true, true), root_(root), portli_(portli) {}
  bool IsRootPort() const override { return root_; }
  // A PORTLI read on a hub port is itself a failure of the test, even if the value were dropped
  // afterwards. The value is still returned, so the case runs on to its other checks.
  uint32_t ReadPortLI() override {
    EXPECT_TRUE(root_) << "a hub port has no PORTLI";
    return portli_;
  }

 private:
  bool root_;
  uint32_t portli_;
};

TEST(SublinkLanesOfPortTest, RootPortsReportRlcAndTlcHubPortsOneLane) {
  // RLC is 2 in bits 16-19 and TLC is 1 in bits 20-23. The two differ so that an exchange of them
  // shows, and the low 16 bits are all set so that a missing mask or a wrong shift would spoil the
  // counts.
  LanePort root(true, 2u << 16 | 1u << 20 | 0xFFFFu);
  const hostctl::SublinkLanes lanes = hostctl::LanesOfPort(root);
  EXPECT_EQ(lanes.receive, 2u);
  EXPECT_EQ(lanes.transmit, 1u);
  // The hub port holds counts of 1 on purpose. The zeros expected below, one lane each way, can
  // then only come from the port not being a root port.
  LanePort hubPort(false, 1u << 16 | 1u << 20);
  const hostctl::SublinkLanes none = hostctl::LanesOfPort(hubPort);
  EXPECT_EQ(none.receive, 0u);
  EXPECT_EQ(none.transmit, 0u);
}

// ---- settings, packet sizes, DCIs ----

TEST(SuperSpeedPlusSettingTest, ReadAsSigned) {
  // As unsigned numbers these two would be far above the threshold of 2 and the run would apply.
  // Read as signed they are -1 and the smallest 32-bit value, so it must not.
  EXPECT_FALSE(hostctl::SuperSpeedPlusRunApplies(static_cast<int32_t>(0xFFFFFFFFu)));
  EXPECT_FALSE(hostctl::SuperSpeedPlusRunApplies(static_cast<int32_t>(0x80000000u)));
  EXPECT_FALSE(hostctl::SuperSpeedPlusRunApplies(0));
  // 1 and 2 are the two sides of the threshold, so this line and the next fix it exactly.
  EXPECT_FALSE(hostctl::SuperSpeedPlusRunApplies(1));
  EXPECT_TRUE(hostctl::SuperSpeedPlusRunApplies(2));
  EXPECT_TRUE(hostctl::SuperSpeedPlusRunApplies(3));
}

// For port speeds 1 to 3 the descriptor byte is the packet size itself. For speeds 4 and 5 it is
// an exponent: 9 means 2 to the power of 9, which is 512.
struct PacketCase {
  uint32_t portSpeed;
  uint8_t bMaxPacketSize0;
  // Has to fit the 16-bit Max Packet Size field of the endpoint context. An exponent of 16 would
  // give 65536, one more than the field can hold, so 0 is expected instead.
  uint32_t maxPacket;
};

class Endpoint0PacketSizeTest : public testing::TestWithParam<PacketCase> {};

TEST_P(Endpoint0PacketSizeTest, ValueOrPowerOfTwo) {
  EXPECT_EQ(hostctl::Endpoint0PacketSize(GetParam().portSpeed, GetParam().bMaxPacketSize0), GetParam().maxPacket);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Endpoint0PacketSizeTest,
                         testing::Values(PacketCase{1, 64, 64}, PacketCase{2, 8, 8}, PacketCase{3, 64, 64},
                                         PacketCase{4, 9, 512}, PacketCase{5, 9, 512},
                                         // An exponent no 16-bit field holds: 0, never a shift past 31.
                                         PacketCase{4, 16, 0}, PacketCase{4, 255, 0}));

// The index is twice the endpoint number, plus 1 for IN, which is bit 7 of the address. 0x81 gives
// 2 * 1 + 1 = 3, and 0x8F gives 2 * 15 + 1 = 31, the last context there is.
TEST(EndpointDciTest, OutEvenInOdd) {
  EXPECT_EQ(hostctl::EndpointDci(0x01), 2u);
  EXPECT_EQ(hostctl::EndpointDci(0x81), 3u);
  EXPECT_EQ(hostctl::EndpointDci(0x8F), 31u);
  EXPECT_EQ(hostctl::EndpointDci(0x0F), 30u);
}

// ---- the assertion rows these tests log ----

struct RowCase {
  // Used directly as the index into the module's table of texts, so a row may only name an ID that
  // the table covers. It also serves as the name of the case.
  uint32_t id;
  const char* text;
};

class EndpointCommandRowsTest : public testing::TestWithParam<RowCase> {};

TEST_P(EndpointCommandRowsTest, CarryTheQuotedSentence) {
  // Compares the characters, not the pointers, and the whole sentence: spacing and the final stop
  // count too. The sentence of 99 ends without a stop and has to stay that way in both places.
  EXPECT_STREQ(hostctl::kXhciAssertionTexts[GetParam().id], GetParam().text) << GetParam().id;
}

// Each case is named after its ID, and gtest refuses two cases of the same name, so an ID may be
// listed only once. Long sentences are split into adjacent literals that the compiler joins
// without adding anything; the space between two parts has to be inside one of them.
INSTANTIATE_TEST_SUITE_P(
    Rows, EndpointCommandRowsTest,
    testing::Values(
        RowCase{5, "The xHC shall not update the Output Endpoint Context on a failure of a command targeted at the "
                   "endpoint."},
        RowCase{9, "The xHC shall ignore the Input Endpoint Context of an endpoint which is not added by a "
                   "Configure Endpoint Command."},
        RowCase{30, "The xHC shall set the Slot State field to Configured in the Slot Context upon successful "
                    "completion of a Configure Endpoint Command if at least one non-default endpoint is enabled."},
        RowCase{38, "The xHC shall set the Slot State field to Addressed in the Slot Context upon successful "
                    "completion of a \"De-configure\" Configure Endpoint Command."},
        RowCase{39, "The xHC shall not change the Slot State upon completion of an Evaluate Context Command."},
        RowCase{83, "The xHC shall set the Context Entries field to 1 in the Output Slot Context when processing a "
                    "Configure Endpoint Command with the DC flag set to 1."},
        RowCase{84, "The xHC shall set the EP State to Disabled in the Output Endpoint Context on successful "
                    "completion of a Configure Endpoint Command if the Drop Context flag is 1 and the Add context "
                    "flag is 0."},
        RowCase{85, "The xHC shall set the EP State to Running in the Output Endpoint Context on successful "
                    "completion of a Configure Endpoint Command if the Add context flag is 1."},
        RowCase{86, "The xHC shall set the Slot State to Addressed in the Output Slot Context on successful "
                    "completion of a Configure Endpoint Command if all endpoints except the default endpoint are in "
                    "the Disabled state."},
        RowCase{87, "The xHC shall set the EP State to Disabled in the Output Endpoint Context except the default "
                    "endpoint on successful completion of a Configure Endpoint Command with the DC flag set to 1."},
        RowCase{88, "The xHC shall ignore the Input Context Pointer field in a Configure Endpoint Command with the "
                    "DC flag set to 1."},
        RowCase{89, "The xHC shall set the Completion Code field to Bandwidth Error in the Command Completion Event "
                    "if there is insufficient bandwidth available when executing a Configure Endpoint Command."},
        RowCase{96, "The xHC shall update the Output Slot Context on a successful completion of an Evaluate Context "
                    "Command."},
        RowCase{97, "The xHC shall update the Output Endpoint 0 Context on a successful completion of an Evaluate "
                    "Context Command."},
        RowCase{98, "The xHC shall not modify any parameters in the Output Context except the ones identified by "
                    "the Input Control Context when executing an Evaluate Context Command."},
        RowCase{99, "On a successful completion of the Evaluate Context Command, the xHC shall set the Completion "
                    "code in the Command Completion Event to Success"},
        RowCase{286, "The xHC shall not change the EP State while processing an Evaluate Context Command TRB."},
        RowCase{713, "xHC shall set the Mult field of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command."},
        RowCase{714, "xHC shall set the MaxPStreams field of an Output Endpoint Context to the value in the Input "
                     "Endpoint Context of a Configure Endpoint Command."},
        RowCase{715, "xHC shall set the LSA flag of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command."},
        RowCase{716, "xHC shall set the Interval field of an Output Endpoint Context to the value in the Input "
                     "Endpoint Context of a Configure Endpoint Command."},
        RowCase{717, "xHC shall set the FE flag of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command (xHC .96 only)."},
        RowCase{718, "xHC shall set the CErr field of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command."},
        RowCase{719, "xHC shall set the EP Type field of an Output Endpoint Context to the value in the Input "
                     "Endpoint Context of a Configure Endpoint or an Evaluate Endpoint Command."},
        RowCase{720, "xHC shall set the HID flag of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command."},
        RowCase{721, "xHC shall set the Max Burst Size field of an Output Endpoint Context to the value in the Input "
                     "Endpoint Context of a Configure Endpoint or an Evaluate Endpoint Command."},
        RowCase{722, "xHC shall set the Max Packet Size field of an Output Endpoint Context to the value in the "
                     "Input Endpoint Context of a Configure Endpoint Command."},
        RowCase{723, "xHC shall set the DCS flag of an Output Endpoint Context to the value in the Input Endpoint "
                     "Context of a Configure Endpoint Command."},
        RowCase{724, "xHC shall set the TR Dequeue Pointer field of an Output Endpoint Context to the value in the "
                     "Input Endpoint Context of a Configure Endpoint Command."},
        RowCase{725, "xHC shall set the Average TRB Length field of an Output Endpoint Context to the value in the "
                     "Input Endpoint Context of a Configure Endpoint Command."},
        RowCase{726, "xHC shall set the Max ESIT Payload field of an Output Endpoint Context to the value in the "
                     "Input Endpoint Context of a Configure Endpoint Command."},
        RowCase{730, "xHC shall set bit 0 of Offset 04h of an Output Endpoint Context to '0' (xHC 1.0 only)."},
        RowCase{748, "The xHC shall set the Slot ID field of a Device Notification Event TRB to the ID of the device "
                     "slot that generated this event."}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::to_string(info.param.id); });

}  // namespace
}  // namespace hostctltest::endpoint_rules
