// The rules of TD 2.05 to TD 2.09 on tables: each case is what the
// controller gave (an event, a segment index, a list of events, a vector)
// and the line or assertion it must give, the good value first; and the
// vector count of the PCI capabilities on configuration-space fixtures.
#include <gtest/gtest.h>

#include "suite_fixture.h"

#include <hostctl/logging.h>
#include <hostctl/ring_event_tests.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ring_event_rules {

using hostctl::RingFinding;
using namespace hostctl;

// Shorthand for one event in a table cell. The defaults make a successful Command Completion
// Event, so a row names the pointer or code only where its rule looks at them, as `Event({37,
// 21})` does. Field order matters, because the rows fill it by position.
struct Ev {
  uint32_t type = 33;
  uint32_t code = 1;
  uint64_t pointer = 0;
};

// Packs the shorthand into the four dwords a controller would write. For `{33, 24, kAt + 16}`
// these are 0x23456790, 0x1, 0x18000000 and 0x8401: the pointer's low and high halves, the code in
// the top byte, then the type with the Cycle bit.
CXHCIEventTrb Event(const Ev& s) {
  CXHCIEventTrb e;
  e.words[0] = static_cast<uint32_t>(s.pointer);
  e.words[1] = static_cast<uint32_t>(s.pointer >> 32);
  e.words[2] = s.code << 24;
  // The mask keeps the type within its six bits, 15:10. The shift binds tighter than the OR, so
  // the 1 lands in bit 0 and is not shifted.
  e.words[3] = (s.type & 0x3F) << 10 | 1u;
  return e;
}

// Every rule that takes a single event gets this in at least one row. JudgeEventWithoutIoc alone
// accepts it, since silence is the good outcome there; the other rules must report a failure.
const CXHCIEventTrb kNone;  // what a wait that ran out hands back

// Flattens a finding into one string, so that a row checks the verdict, the text and the assertion
// number in a single comparison. The empty string is kept for a pass.
std::string Said(const RingFinding& f) {
  if (!f.Failed()) return "";
  // Text that comes with an assertion is put in front of it. A row that expects plain "assertion
  // 198" therefore also fails if the rule adds a text.
  if (f.assertion != 0) return (f.text ? std::string(f.text) + " + " : std::string()) + "assertion " + std::to_string(f.assertion);
  if (f.text != nullptr) return std::string("text: ") + f.text;
  // A failure with neither text nor number still has to differ from a pass. No row expects this
  // word, so such a finding fails its case.
  return "silent";
}

// A TRB address above 4 GB, so that a rule that compares the low dword alone shows.
constexpr uint64_t kAt = 0x1'2345'6780ull;

// `n` events of `type`, but the one at `odd` (when below n), a Transfer Event.
std::vector<CXHCIEventTrb> Events(size_t n, size_t odd = SIZE_MAX) {
  std::vector<CXHCIEventTrb> events;
  // Pointers step by 16, the size of one TRB. Events(15, 14) gives type 33 at indexes 0 to 13 and
  // type 32 at 14; the default `odd` of SIZE_MAX matches no index, so all are completions.
  for (size_t i = 0; i < n; ++i) events.push_back(Event({i == odd ? 32u : 33u, 1, kAt + 16 * i}));
  return events;
}

// One row of the table. The name becomes the suffix of the test's name, so it must be unique and
// hold only characters GoogleTest accepts there.
struct RuleCase {
  const char* name;
  // Held as a callable so that the rule runs inside the test body, not while the table is built;
  // an exception is then reported against its own case.
  std::function<RingFinding()> rule;
  const char* said;
};

class RingEventRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(RingEventRuleTest, SaysWhatTheControllerDidWrong) { EXPECT_EQ(Said(GetParam().rule()), GetParam().said); }

// The rows sit on the edges of each rule. With c = 3 the flood checks 15 - 3 = 12 events, indexes
// 0 to 11, so a wrong one at 12 passes and one at 11 fails. With c = 16 the difference would be
// negative, and the rule must still check nothing rather than wrap to a huge count. The
// PointerHigh rows keep the low dword right and clear the high one: 0x23456790 against
// 0x123456790. The None rows also fix the order of checks where a missing event has its own text,
// as in AbortNone.
INSTANTIATE_TEST_SUITE_P(
    Rules, RingEventRuleTest,
    testing::Values(
        // TD 2.05, the stop a CA write brings: empty, code, then the TRB after the command.
        RuleCase{"AbortGood", [] { return JudgeAbortStop(Event({33, 24, kAt + 16}), kAt); }, ""},
        RuleCase{"AbortNone", [] { return JudgeAbortStop(kNone, kAt); }, "text: Command Stop timeout."},
        RuleCase{"AbortCode", [] { return JudgeAbortStop(Event({33, 1, kAt + 16}), kAt); },
                 "text: Completion Code was not Command Ring Stopped."},
        RuleCase{"AbortAtCommand", [] { return JudgeAbortStop(Event({33, 24, kAt}), kAt); },
                 "text: TRB Pointer was not the base address of the command ring + 16."},
        RuleCase{"AbortPointerHigh", [] { return JudgeAbortStop(Event({33, 24, (kAt + 16) & 0xFFFFFFFFu}), kAt); },
                 "text: TRB Pointer was not the base address of the command ring + 16."},
        // TD 2.06, the segments.
        RuleCase{"GrownInSegment1", [] { return JudgeGrownSegment(1); }, ""},
        RuleCase{"GrownStillIn0", [] { return JudgeGrownSegment(0); }, "text: The Event shall be received in the segment 1."},
        RuleCase{"GrownIn2", [] { return JudgeGrownSegment(2); }, "text: The Event shall be received in the segment 1."},
        RuleCase{"CutOffStillUsed", [] { return JudgeCutOffSegment(1); }, ""},
        RuleCase{"CutOffLeftEarly", [] { return JudgeCutOffSegment(0); }, "assertion 200"},
        RuleCase{"WrappedLast", [] { return JudgeWrappedSegment(16, 0); }, ""},
        RuleCase{"WrappedLastStillIn1", [] { return JudgeWrappedSegment(16, 1); },
                 "text: The Event shall be received in the segment 0."},
        RuleCase{"WrappedEarlierNotJudged", [] { return JudgeWrappedSegment(15, 1); }, ""},
        // TD 2.07, the flood: the first 15 - c events must be completions.
        RuleCase{"FloodGood", [] { return JudgeFloodCompletions(Events(15), 0); }, ""},
        RuleCase{"FloodLastChecked", [] { return JudgeFloodCompletions(Events(15, 14), 0); }, "assertion 199"},
        RuleCase{"FloodFirst", [] { return JudgeFloodCompletions(Events(15, 0), 0); }, "assertion 199"},
        RuleCase{"FloodDiscardedNotChecked", [] { return JudgeFloodCompletions(Events(15, 12), 3); }, ""},
        RuleCase{"FloodDiscardedLastChecked", [] { return JudgeFloodCompletions(Events(15, 11), 3); }, "assertion 199"},
        RuleCase{"FloodAllDiscarded", [] { return JudgeFloodCompletions({}, 15); }, ""},
        RuleCase{"FloodMoreThanDiscarded", [] { return JudgeFloodCompletions({}, 16); }, ""},
        // TD 2.07, the Event Ring Full Error: code, and at step 7 the type too.
        RuleCase{"FullGood", [] { return JudgeRingFullError(Event({37, 21}), true); }, ""},
        RuleCase{"FullNone", [] { return JudgeRingFullError(kNone, true); }, "assertion 198"},
        RuleCase{"FullCode", [] { return JudgeRingFullError(Event({37, 1}), true); }, "assertion 198"},
        RuleCase{"FullType", [] { return JudgeRingFullError(Event({33, 21}), true); }, "assertion 198"},
        RuleCase{"FullTypeNotChecked", [] { return JudgeRingFullError(Event({33, 21}), false); }, ""},
        RuleCase{"FullCodeUnchecked", [] { return JudgeRingFullError(Event({37, 1}), false); }, "assertion 198"},
        // TD 2.07, the last No Op once room was made.
        RuleCase{"LastGood", [] { return JudgeLastNoOpCompletion(Event({33, 1, kAt}), kAt); }, ""},
        RuleCase{"LastNone", [] { return JudgeLastNoOpCompletion(kNone, kAt); },
                 "text: A Command Completion Event shall be received."},
        RuleCase{"LastType", [] { return JudgeLastNoOpCompletion(Event({37, 21, kAt}), kAt); },
                 "text: A Command Completion Event shall be received."},
        RuleCase{"LastOther", [] { return JudgeLastNoOpCompletion(Event({33, 1, kAt - 16}), kAt); },
                 "text: The received Command Completion Event shall be for the last No Op Command."},
        RuleCase{"LastPointerHigh", [] { return JudgeLastNoOpCompletion(Event({33, 1, kAt & 0xFFFFFFFFu}), kAt); },
                 "text: The received Command Completion Event shall be for the last No Op Command."},
        // TD 2.08.
        RuleCase{"IocGood", [] { return JudgeIocTransferEvent(Event({32, 1, kAt})); }, ""},
        RuleCase{"IocOtherCode", [] { return JudgeIocTransferEvent(Event({32, 13, kAt})); }, ""},
        RuleCase{"IocNone", [] { return JudgeIocTransferEvent(kNone); }, "assertion 206"},
        RuleCase{"IocType", [] { return JudgeIocTransferEvent(Event({33, 1, kAt})); }, "assertion 206"},
        RuleCase{"NoIocOtherEvent", [] { return JudgeEventWithoutIoc(Event({34, 1})); }, ""},
        RuleCase{"NoIocNone", [] { return JudgeEventWithoutIoc(kNone); }, ""},
        RuleCase{"NoIocTransferEvent", [] { return JudgeEventWithoutIoc(Event({32, 1, kAt})); }, "assertion 209"},
        RuleCase{"BatchGood", [] { return JudgeBatchTransferEvent(Event({32, 1, kAt}), kAt); }, ""},
        RuleCase{"BatchNone", [] { return JudgeBatchTransferEvent(kNone, kAt); }, "assertion 196"},
        RuleCase{"BatchType", [] { return JudgeBatchTransferEvent(Event({33, 1, kAt}), kAt); }, "assertion 196"},
        RuleCase{"BatchOrder", [] { return JudgeBatchTransferEvent(Event({32, 1, kAt + 16}), kAt); }, "assertion 188"},
        RuleCase{"BatchPointerHigh", [] { return JudgeBatchTransferEvent(Event({32, 1, kAt & 0xFFFFFFFFu}), kAt); },
                 "assertion 188"},
        // TD 2.09.
        RuleCase{"VectorGood", [] { return JudgeInterruptVector(3, 3); }, ""},
        RuleCase{"VectorOther", [] { return JudgeInterruptVector(4, 3); },
                 "text: xHC shall generate an interrupt from the interrupter specified by the Interrupter Target field."},
        RuleCase{"VectorNone", [] { return JudgeInterruptVector(0xFFFF, 0); },
                 "text: xHC shall generate an interrupt from the interrupter specified by the Interrupter Target field."},
        RuleCase{"SecondaryGood", [] { return JudgeSecondaryTransferEvent(Event({32, 1, kAt})); }, ""},
        RuleCase{"SecondaryNone", [] { return JudgeSecondaryTransferEvent(kNone); }, "assertion 201"},
        RuleCase{"SecondaryType", [] { return JudgeSecondaryTransferEvent(Event({33, 1})); }, "assertion 201"},
        RuleCase{"PrimaryGood", [] { return JudgePrimaryTransferEvent(Event({32, 1, kAt})); }, ""},
        RuleCase{"PrimaryNone", [] { return JudgePrimaryTransferEvent(kNone); }, "assertion 202"},
        RuleCase{"PrimaryType", [] { return JudgePrimaryTransferEvent(Event({34, 1})); }, "assertion 202"},
        RuleCase{"CommandGood", [] { return JudgePrimaryCommandCompletion(Event({33, 1, kAt})); }, ""},
        RuleCase{"CommandOtherCode", [] { return JudgePrimaryCommandCompletion(Event({33, 5, kAt})); }, ""},
        RuleCase{"CommandNone", [] { return JudgePrimaryCommandCompletion(kNone); }, "assertion 49"},
        RuleCase{"CommandType", [] { return JudgePrimaryCommandCompletion(Event({32, 1, kAt})); }, "assertion 49"}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// Fewer events than the flood's 15 - c: the checked access ends the test.
TEST(RingEventFloodTest, TooFewEventsAreAnOutOfRangeError) {
  // All 14 events are good, so the rule runs on to index 14, which is not there. A wrong event
  // earlier in the list could end the check with assertion 199 before the access that throws.
  EXPECT_THROW(JudgeFloodCompletions(Events(14), 0), std::out_of_range);
  EXPECT_THROW(JudgeFloodCompletions(Events(11), 3), std::out_of_range);
  // Exactly 15 - 3 = 12 events are enough: the bound is exact, with no spare event needed.
  EXPECT_EQ(Said(JudgeFloodCompletions(Events(12), 3)), "");
}

// ---- the vector that serves an interrupter ----

struct VectorCase {
  // The interrupter's number; `count` is how many vectors the function has.
  uint32_t n;
  uint32_t count;
  uint32_t expected;
};

class ExpectedVectorTest : public testing::TestWithParam<VectorCase> {};

TEST_P(ExpectedVectorTest, ItsOwnWhileThereAreEnoughElseModulo) {
  EXPECT_EQ(ExpectedVector(GetParam().n, GetParam().count), GetParam().expected);
}

// Interrupter 7 of 8 vectors is the last to keep its own number; 8 wraps to 0 and 9 to 1. With a
// single vector everything lands on 0, and 3 with two vectors gives 3 mod 2 = 1.
INSTANTIATE_TEST_SUITE_P(Cases, ExpectedVectorTest,
                         testing::Values(VectorCase{1, 8, 1}, VectorCase{7, 8, 7}, VectorCase{8, 8, 0},
                                         VectorCase{9, 8, 1}, VectorCase{1, 1, 0}, VectorCase{5, 1, 0},
                                         VectorCase{3, 2, 1}, VectorCase{2, 4, 2}));

// ---- the vectors of the PCI capabilities ----

struct ConfigSpace {
  // Zeroed at the start, so the byte at 34h, where the capability list begins, reads 0 until a
  // case sets it. NoList relies on that.
  std::array<uint8_t, 256> bytes{};
  // The checked access makes a fixture that writes past the 256 bytes throw instead of damaging
  // memory.
  void Put8(uint32_t at, uint8_t v) { bytes.at(at) = v; }
  // Low byte first, as configuration space is little-endian: 0x8007 written at 0x92 puts 0x07
  // there and 0x80 at 0x93.
  void Put16(uint32_t at, uint16_t v) {
    Put8(at, static_cast<uint8_t>(v));
    Put8(at + 1, static_cast<uint8_t>(v >> 8));
  }
  // A capability with its ID, next pointer and Message Control.
  void Cap(uint8_t at, uint8_t id, uint8_t next, uint16_t control) {
    Put8(at, id);
    Put8(at + 1, next);
    Put16(at + 2, control);
  }
  // Puts 1 to 4 bytes together, lowest address in the lowest bits. The MSI capability of
  // MsiEightEnabled, read as a dword at 0x70, gives 0x00B70005: control 0xB7, next 0, ID 5.
  uint32_t Read(uint32_t offset, uint32_t size) const {
    // The size limit also keeps the shift below at 24 or less. A scan that strays past the image
    // gets an exception rather than a made-up value.
    if (size < 1 || size > 4 || offset + size > bytes.size()) throw std::out_of_range("configuration space");
    uint32_t value = 0;
    // The byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    for (uint32_t i = 0; i < size; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
  }
};

// Bit 0 of the MSI Message Control word, the enable bit.
constexpr uint16_t kMsiOn = 1;
// Places Multiple Message Enable in bits 6:4. The field is an exponent: Mme(3) is 0x30 and means
// 2^3 = 8 vectors. Arguments must stay within 0 to 7, or they spill into the bits above.
constexpr uint16_t Mme(uint16_t v) { return static_cast<uint16_t>(v << 4); }

// One configuration space and what the scan must make of it.
struct CapsCase {
  const char* name;
  // Gets a zeroed space and writes the list pointer at 34h and the capabilities it wants.
  std::function<void(ConfigSpace&)> build;
  uint32_t count;
  uint32_t msiEnabled;
  // Any part of a logged line will do; null means that the case checks no line beyond the heading.
  const char* line;  // a line logged
};

// The suite fixture supplies the captured log and Thrown. The parameter comes through
// WithParamInterface because the fixture is already a test class, and TestWithParam would add a
// second testing::Test base. The plain TEST_F on this class has no parameter, so it must not call
// GetParam.
class InterruptVectorScanTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<CapsCase> {
 protected:
  bool Logged(const std::string& text) const {
    for (const auto& line : log->lines)
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_P(InterruptVectorScanTest, CountsVectorsAndMsiEnable) {
  ConfigSpace space;
  GetParam().build(space);
  // The scan sees the space only through this callback, so no device is involved.
  const InterruptVectors vectors =
      ScanInterruptVectors([&](uint32_t offset, uint32_t size) { return space.Read(offset, size); });
  EXPECT_EQ(vectors.count, GetParam().count);
  EXPECT_EQ(vectors.msiEnabled, GetParam().msiEnabled);
  // The heading is expected in every case, even when there is no list to walk.
  EXPECT_TRUE(Logged("Processing PCI Caps:\n"));
  if (GetParam().line != nullptr) { EXPECT_TRUE(Logged(GetParam().line)) << GetParam().line; }
}

// MSI counts 2 to the power of its enable field, MSI-X its table size plus one: 0x8007 gives 7 + 1
// = 8, and 0xFFFF is cut to 11 bits, 2047 + 1 = 2048. With no message capability the count is 1.
// Bit 15 of the MSI-X control word must not show up as MSI Enable, which MsixOnly proves. The two
// mixed lists differ in order: MSI-X last gives 16, MSI last gives 2, and msiEnabled is 1 both
// times.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptVectorScanTest,
    testing::Values(
        CapsCase{"NoList", [](ConfigSpace&) {}, 1, 0, nullptr},
        CapsCase{"PowerManagementOnly", [](ConfigSpace& s) { s.Put8(0x34, 0x50); s.Cap(0x50, 1, 0, 0x0003); }, 1, 0,
                 nullptr},
        CapsCase{"MsiEightEnabled",
                 [](ConfigSpace& s) { s.Put8(0x34, 0x50); s.Cap(0x50, 1, 0x70, 0); s.Cap(0x70, 5, 0, 0x80 | Mme(3) | 0x6 | kMsiOn); },
                 8, 1,
                 "MSI Cap found:  MessageControl=0xb7  MSIEnabled=1 MultipleMessageCapable = 0x3 "
                 "MultipleMessageEnable = 0x3 (8)\n"},
        CapsCase{"MsiOneVector", [](ConfigSpace& s) { s.Put8(0x34, 0x70); s.Cap(0x70, 5, 0, Mme(0) | kMsiOn); }, 1, 1,
                 "MultipleMessageEnable = 0x0 (1)\n"},
        CapsCase{"MsiDisabled", [](ConfigSpace& s) { s.Put8(0x34, 0x70); s.Cap(0x70, 5, 0, Mme(2)); }, 4, 0,
                 "MSIEnabled=0"},
        CapsCase{"MsixOnly", [](ConfigSpace& s) { s.Put8(0x34, 0x90); s.Cap(0x90, 17, 0, 0x8007); }, 8, 0,
                 "MSI-X Cap found:  TableSize=0x7 (7)  MultipleInterrupters=8\n"},
        CapsCase{"MsixTableSizeBits",
                 [](ConfigSpace& s) { s.Put8(0x34, 0x90); s.Cap(0x90, 17, 0, 0xFFFF); }, 2048, 0, nullptr},
        // The capability found last wins the count; the MSI Enable bit stays counted.
        CapsCase{"MsiThenMsix",
                 [](ConfigSpace& s) { s.Put8(0x34, 0x70); s.Cap(0x70, 5, 0x90, Mme(3) | kMsiOn); s.Cap(0x90, 17, 0, 0x000F); },
                 16, 1, nullptr},
        // A capability outside 40h to FCh is read like any other.
        CapsCase{"MsixBelow40h", [](ConfigSpace& s) { s.Put8(0x34, 0x30); s.Cap(0x30, 17, 0, 0x0003); }, 4, 0,
                 "MSI-X Cap found:  TableSize=0x3 (3)  MultipleInterrupters=4\n"},
        CapsCase{"MsixThenMsi",
                 [](ConfigSpace& s) { s.Put8(0x34, 0x90); s.Cap(0x90, 17, 0x70, 0x000F); s.Cap(0x70, 5, 0, Mme(1) | kMsiOn); },
                 2, 1, nullptr}),
    [](const testing::TestParamInfo<CapsCase>& info) { return std::string(info.param.name); });

// A list that points back never ends: the bounded walker stops it and the
// scan fails with the walker's line instead of running for ever.
TEST_F(InterruptVectorScanTest, AListThatPointsBackFailsWithTheWalkersLine) {
  ConfigSpace space;
  // Builds a loop of two valid capabilities, 0x70 to 0x90 and back to 0x70, so that only the
  // closed chain can make the scan fail.
  space.Put8(0x34, 0x70);
  space.Cap(0x70, 5, 0x90, Mme(0) | kMsiOn);
  space.Cap(0x90, 17, 0x70, 0x0007);
  // Thrown hands back the status the scan threw, so the test can go on and look at the log.
  const TEST_STATUS thrown =
      Thrown([&] { ScanInterruptVectors([&](uint32_t offset, uint32_t size) { return space.Read(offset, size); }); });
  EXPECT_EQ(thrown, kLevelFail);
  // The status alone could come from another failure; the line ties it to the list that does not
  // end.
  EXPECT_TRUE(Logged("The PCI capability list does not end")) << Text(log->lines.size() - 1);
}

}  // namespace ring_event_rules
