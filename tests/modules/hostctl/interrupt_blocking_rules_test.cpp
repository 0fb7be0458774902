// TD 2.15's rules without the rig: the Isoch TRB's Frame ID over HCSPARAMS2
// and MFINDEX, the interrupters under test, the STALL transfer's verdict,
// and the interrupts and events after one isochronous TD on scripted
// services (what each interrupter signals and what its ring holds).
#include <gtest/gtest.h>

#include "suite_fixture.h"

#include <hostctl/access.h>
#include <hostctl/interrupt_blocking_test.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace interrupt_blocking_rules {
namespace {

using hostctl::CheckIsochInterrupts;
using hostctl::IsochInterruptServices;
using hostctl::StallVerdict;

// ---- Frame ID ----

struct FrameIdCase {
  // Doubles as the suffix of the generated test's name, so it has to be unique in the table and
  // hold nothing but letters, digits and underscores, as gtest demands.
  const char* name;
  uint32_t mfindex;
  // Only bits 0 to 3 count. IstZero sets all bits from 8 up and still expects a delay of 0.
  uint32_t hcsParams2;
  uint32_t delay;  // d
  // Already shifted to its place from bit 23 up, so it compares with the whole value returned.
  uint32_t bits;   // the control word's Frame ID bits
};

class FrameIdTest : public testing::TestWithParam<FrameIdCase> {};

TEST_P(FrameIdTest, BitsThreeToTenOfTheNextMicroframePlusTheDelay) {
  const FrameIdCase& c = GetParam();
  EXPECT_EQ(hostctl::IsochSchedulingDelay(c.hcsParams2), c.delay);
  EXPECT_EQ(hostctl::IsochFrameIdBits(c.mfindex, c.hcsParams2), c.bits);
  // The mask covers everything outside bits 23 to 30, so a sum that is not cut to eight bits
  // before the shift shows up here as a stray bit 31.
  EXPECT_EQ(hostctl::IsochFrameIdBits(c.mfindex, c.hcsParams2) & 0x807FFFFFu, 0u) << "bits 20-22 and 31 stay 0";
}

// Each row writes out the sum MFINDEX + 1 + d, shifted right by 3. Ist2Microframes: 0 + 1 + 16 =
// 17, which gives frame 2. IstZero: 7 + 1 = 8, so the added microframe alone carries it into frame
// 1. WrapClearBit3: 0x3FFF + 1 + 8 = 0x4008, shifted 0x801, cut to eight bits 1. WrapSetBit3 ends
// at 0x4005, shifted 0x800, and so at frame 0.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameIdTest,
    testing::Values(
        // Bit 3 clear: d = bits 0-2 times 8; the rest of HCSPARAMS2 does not count.
        FrameIdCase{"Ist2Microframes", 0x0000, 0x00000002, 16, ((1 + 16) >> 3) << 23},
        FrameIdCase{"IstZero", 0x0007, 0xFFFFFF00, 0, 1u << 23},
        FrameIdCase{"Ist7", 0x0100, 0x00000007, 56, ((0x100 + 1 + 56) >> 3) << 23},
        // Bit 3 set: d = bits 0-3.
        FrameIdCase{"Ist8", 0x0000, 0x00000008, 8, 1u << 23},
        FrameIdCase{"IstF", 0x0010, 0x0000000F, 15, ((0x10 + 1 + 15) >> 3) << 23},
        // Near the wrap: bits 3-10 of the sum, whatever lies above bit 10.
        FrameIdCase{"WrapClearBit3", 0x3FFF, 0x00000001, 8, (((0x3FFFu + 1 + 8) >> 3) & 0xFF) << 23},
        FrameIdCase{"WrapSetBit3", 0x3FF8, 0x0000000C, 12, (((0x3FF8u + 1 + 12) >> 3) & 0xFF) << 23},
        FrameIdCase{"BitTenOnly", 0x07F7, 0x00000000, 0, 0xFFu << 23}),
    [](const testing::TestParamInfo<FrameIdCase>& info) { return std::string(info.param.name); });

// ---- the isochronous TD ----

struct TdCase {
  const char* name;
  uint32_t trbs;
  // Goes into the status word of every TRB of the TD, from bit 22. The table goes up to 1023, the
  // largest value the ten bits from 22 to 31 can hold.
  uint16_t interrupter;
  uint32_t bei;
  // One entry per TRB in ring order, each filled by position: type, status, flags, and whether the
  // TRB has a data buffer. Types 5, 1 and 7 are the xHCI Isoch, Normal and Event Data TRBs.
  std::vector<hostctl::ISOCH_TD_TRB> expected;
};

// The table places these by position in the TD: SIA and the Frame ID on the first TRB, the chain
// bit on each TRB but the last, IOC on the last alone, and BEI beside IOC when the case blocks the
// interrupt. A TD of one TRB is both first and last and carries no chain bit.
constexpr uint32_t kSiaBit = 1u << 31, kIocBit = 1u << 5, kBeiBit = 1u << 9, kChBit = 1u << 4;
// Passed in ready shifted, as IsochFrameIdBits returns it. The value is not zero, so a builder
// that drops it fails, and it stays clear of bit 31, where SIA sits.
constexpr uint32_t kFrame = 0x2Au << 23;

class IsochTdTest : public testing::TestWithParam<TdCase> {};

TEST_P(IsochTdTest, TrbsOfTheTd) {
  const TdCase& c = GetParam();
  const std::vector<hostctl::ISOCH_TD_TRB> td = hostctl::IsochTdTrbs(c.trbs, c.interrupter, c.bei, kFrame);
  // Fatal on a mismatch, because the loop below indexes the expected list with the size of the
  // built TD and could run past its end.
  ASSERT_EQ(td.size(), c.expected.size());
  for (size_t i = 0; i < td.size(); ++i) {
    EXPECT_EQ(td[i].type, c.expected[i].type) << i;
    EXPECT_EQ(td[i].status, c.expected[i].status) << i;
    EXPECT_EQ(td[i].flags, c.expected[i].flags) << i;
    EXPECT_EQ(td[i].dataBuffer, c.expected[i].dataBuffer) << i;
  }
}

// Status: 4 bytes, TD Size from bit 17, Interrupter Target from bit 22.
INSTANTIATE_TEST_SUITE_P(
    Table, IsochTdTest,
    testing::Values(
        TdCase{"OneBlocked", 1, 3, 1, {{5, 4 | 3u << 22, kSiaBit | kFrame | kIocBit | kBeiBit, true}}},
        TdCase{"OneInterrupting", 1, 0, 0, {{5, 4, kSiaBit | kFrame | kIocBit, true}}},
        TdCase{"TwoBlocked", 2, 1, 1,
               {{5, 4 | 1u << 17 | 1u << 22, kSiaBit | kFrame | kChBit, true},
                {1, 4 | 1u << 22, kIocBit | kBeiBit, true}}},
        TdCase{"TwoInterrupting", 2, 7, 0,
               {{5, 4 | 1u << 17 | 7u << 22, kSiaBit | kFrame | kChBit, true}, {1, 4 | 7u << 22, kIocBit, true}}},
        TdCase{"ThreeBlocked", 3, 1023, 1,
               {{5, 4 | 2u << 17 | 1023u << 22, kSiaBit | kFrame | kChBit, true},
                {1, 4 | 1u << 17 | 1023u << 22, kChBit, true},
                {7, 1023u << 22, kIocBit | kBeiBit, false}}},
        TdCase{"ThreeInterrupting", 3, 2, 0,
               {{5, 4 | 2u << 17 | 2u << 22, kSiaBit | kFrame | kChBit, true},
                {1, 4 | 1u << 17 | 2u << 22, kChBit, true},
                {7, 2u << 22, kIocBit, false}}}),
    [](const testing::TestParamInfo<TdCase>& info) { return std::string(info.param.name); });

// ---- interrupters under test ----

struct InterruptersCase {
  const char* name;
  uint16_t maxIntrs;
  uint16_t vectors;
  // Empty when there is nothing to test, as with a single interrupter that has its own vector.
  std::vector<uint16_t> tested;
};

// The choice hangs on whether each interrupter can have its own vector. With at least as many
// vectors as interrupters, those from 1 up are tested and 0 is left out; with fewer, interrupter 0
// alone. Four interrupters with three vectors therefore give {0}, not {1, 2}, and vectors beyond
// the interrupters, as in 4 and 8, change nothing.
class InterruptersTest : public testing::TestWithParam<InterruptersCase> {};

TEST_P(InterruptersTest, ByVectorsAndMaxIntrs) {
  const InterruptersCase& c = GetParam();
  EXPECT_EQ(hostctl::InterruptersUnderTest(c.maxIntrs, c.vectors), c.tested);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterruptersTest,
    testing::Values(InterruptersCase{"FourVectors", 4, 4, {1, 2, 3}}, InterruptersCase{"MoreVectors", 4, 8, {1, 2, 3}},
                    InterruptersCase{"OneVector", 4, 1, {0}}, InterruptersCase{"ThreeOfFour", 4, 3, {0}},
                    InterruptersCase{"OneInterrupter", 1, 1, {}}, InterruptersCase{"TwoInterrupters", 2, 2, {1}}),
    [](const testing::TestParamInfo<InterruptersCase>& info) { return std::string(info.param.name); });

// The numbers follow USB's transfer type encoding, 0 to 3. The value 4 is the first outside it and
// has to yield a printable placeholder, since the result goes straight into text.
TEST(EndpointTypeNameTest, NamesEachTransferType) {
  EXPECT_STREQ(hostctl::EndpointTypeName(0), "Control");
  EXPECT_STREQ(hostctl::EndpointTypeName(1), "Isochronous");
  EXPECT_STREQ(hostctl::EndpointTypeName(2), "Bulk");
  EXPECT_STREQ(hostctl::EndpointTypeName(3), "Interrupt");
  EXPECT_STREQ(hostctl::EndpointTypeName(4), "<Unknown EP Type>");
}

// ---- the STALL transfer ----

struct StallCase {
  // fromTarget tells whether the interrupt came from the interrupter the transfer names;
  // retryAllowed is true on the first try and false on the repeat.
  bool stalled, fromTarget, retryAllowed;
  StallVerdict verdict;
};

class StallVerdictTest : public testing::TestWithParam<StallCase> {};

TEST_P(StallVerdictTest, JudgedByTheInterruptUnlessARetryIsDue) {
  const StallCase& c = GetParam();
  EXPECT_EQ(hostctl::JudgeStallTransfer(c.stalled, c.fromTarget, c.retryAllowed), c.verdict);
}

// The eight rows are all the combinations of the three flags. Retry comes out just when the
// transfer did not stall and a retry is still allowed, even if the interrupt arrived; in the other
// six rows fromTarget alone decides between Passed and Assertion.
INSTANTIATE_TEST_SUITE_P(Table, StallVerdictTest,
                         testing::Values(StallCase{true, true, true, StallVerdict::Passed},
                                         StallCase{true, true, false, StallVerdict::Passed},
                                         StallCase{true, false, true, StallVerdict::Assertion},
                                         StallCase{true, false, false, StallVerdict::Assertion},
                                         StallCase{false, true, true, StallVerdict::Retry},
                                         StallCase{false, false, true, StallVerdict::Retry},
                                         // The repeat: the interrupt decides.
                                         StallCase{false, true, false, StallVerdict::Passed},
                                         StallCase{false, false, false, StallVerdict::Assertion}));

// ---- the interrupts after one isochronous TD ----

constexpr uint32_t kSuccess = 1, kUnderrun = 14, kStall = 6;

// Builds a Transfer Event as it lies on an event ring: the completion code in the top byte of word
// 2, TRB type 32 from bit 10 of word 3, and the cycle bit in bit 0, so word 3 is 0x8001.
CXHCIEventTrb Transfer(uint32_t code) {
  CXHCIEventTrb event;
  event.words[2] = code << 24;
  event.words[3] = (32u << 10) | 1u;
  return event;
}

// TRB type 34 is a Port Status Change Event. It carries the same success code as a finished
// transfer, so code that looks at the completion code without the type would take it for the TD's
// completion.
CXHCIEventTrb PortEvent() {
  CXHCIEventTrb event;
  event.words[2] = kSuccess << 24;
  event.words[3] = (34u << 10) | 1u;
  return event;
}

// What the controller does after the TD: the interrupters that signal, one
// per wait (kNoInterrupt: a wait that times out), and the events on each
// interrupter's ring; a Transfer Event left for the last wait.
struct Script {
  // Indexed by the number of waits made so far. Waits beyond the end of the list time out, so a
  // row lists no more than the signals it needs.
  std::vector<uint16_t> signals;
  std::map<uint16_t, std::deque<CXHCIEventTrb>> rings;
  // Read by waitForTransferEvent alone and independent of the rings above, so a row can leave an
  // event for that wait whatever the rings hold.
  bool transferEventLeft = false;
  std::deque<CXHCIEventTrb> anyRing;  // what the waits for any event find, in order
};

// Plays a Script back through the service callbacks and counts the waits. The script is used up as
// it is read, so each check needs a controller of its own.
struct FakeController {
  explicit FakeController(Script s) : script(std::move(s)) {}
  // The callbacks capture this object by pointer, so the controller has to outlive the returned
  // services and must not be moved while they are in use.
  IsochInterruptServices Services() {
    IsochInterruptServices s;
    s.waitForInterrupt = [this](uint32_t) {
      // Counts each wait, including those that time out. The timeout passed in is ignored, so a
      // scripted silence takes no real time.
      const size_t n = waits++;
      return n < script.signals.size() ? script.signals[n] : kNoInterrupt;
    };
    s.dequeueEvents = [this](uint16_t interrupter, uint32_t count) {
      std::vector<CXHCIEventTrb> out;
      // Indexing the map adds an empty ring for an interrupter the script does not mention, so it
      // reads as having no events rather than failing.
      std::deque<CXHCIEventTrb>& ring = script.rings[interrupter];
      // Returns fewer than count events when the ring runs dry, and what it takes is gone: a
      // second interrupt on the same interrupter finds only what is left.
      while (out.size() < count && !ring.empty()) {
        out.push_back(ring.front());
        ring.pop_front();
      }
      return out;
    };
    s.waitForEvent = [this](uint16_t interrupter, uint32_t) {
      std::deque<CXHCIEventTrb>& ring = script.rings[interrupter];
      // A default-constructed event stands for a wait that found nothing.
      if (ring.empty()) return CXHCIEventTrb();
      CXHCIEventTrb event = ring.front();
      ring.pop_front();
      return event;
    };
    s.waitForTransferEvent = [this](uint32_t) {
      ++transferWaits;
      // Does not use the event up, so repeated waits give the same answer.
      return script.transferEventLeft ? Transfer(kSuccess) : CXHCIEventTrb();
    };
    s.waitForAnyEvent = [this](uint32_t) {
      // Counted before the ring is looked at, so the wait that finds it empty is part of the total
      // DrainForStallTest compares.
      ++anyWaits;
      if (script.anyRing.empty()) return CXHCIEventTrb();
      CXHCIEventTrb event = script.anyRing.front();
      script.anyRing.pop_front();
      return event;
    };
    return s;
  }
  Script script;
  size_t waits = 0;
  size_t transferWaits = 0;
  size_t anyWaits = 0;
};

struct IsochCase {
  const char* name;
  // When the two are equal, completion and underrun arrive on one ring, and the check has to tell
  // them apart by their events and by the number of interrupts.
  uint16_t slotInterrupter, trbInterrupter;
  uint8_t bei;
  Script script;
  const char* failedRow;  // the section of the assertion it fails with, or null
  size_t waits;           // interrupt waits made (0: not checked)
};

// In the table below, the first section goes with an underrun that never came on the slot's
// interrupter, the second with a missing completion or a missing interrupt for it, and the third
// with an interrupt that came although BEI was set.
constexpr const char* k365 = "(XHCI: 4.17.5.1)";
constexpr const char* k739 = "(XHCI: 6.4.1.3.1)";
constexpr const char* k740 = "(XHCI: 6.4.1.3.2)";

// Takes its parameter through WithParamInterface because SuiteFixture already brings in
// testing::Test; TestWithParam would bring in a second one.
class IsochInterruptsTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<IsochCase> {};

TEST_P(IsochInterruptsTest, FailsWithItsRowOrPasses) {
  const IsochCase& c = GetParam();
  FakeController controller(c.script);
  const IsochInterruptServices services = controller.Services();
  // A status of 0 means nothing was thrown, and 0x80000000 is what a failed assertion throws. The
  // inner expectation on the return value is reached only when the check returns normally.
  const TEST_STATUS thrown =
      Thrown([&] { EXPECT_EQ(CheckIsochInterrupts(services, c.slotInterrupter, c.trbInterrupter, c.bei), 1u); });
  const std::string all = log->All();
  if (c.failedRow == nullptr) {
    EXPECT_EQ(thrown, 0u) << all;
    // A passing case must also leave all three sections out of the log, so a failure that is
    // logged but not thrown does not slip through.
    for (const char* row : {k365, k739, k740}) EXPECT_EQ(all.find(row), std::string::npos) << row;
  } else {
    EXPECT_EQ(thrown, 0x80000000u) << all;
    // Looks for the expected section alone; others may be logged beside it.
    EXPECT_NE(all.find(c.failedRow), std::string::npos) << all;
  }
  if (c.waits != 0) { EXPECT_EQ(controller.waits, c.waits) << all; }
}

// Inside a signal list it is a timed-out wait with more to come. SharedBlockedTwoInterrupts uses
// it to show that a silent wait does not end the loop: the second interrupt after it still fails
// the case.
constexpr uint16_t kNone = kNoInterrupt;

// Scripts are filled by position: signals, rings, transferEventLeft. Many failing rows change a
// passing one in a single point: ApartBlockedButInterrupted only puts a signal on interrupter 1
// before ApartBlocked's, and that turns a pass into a BEI failure. Silence never ends the loop
// early, so ApartInterrupting makes 16 waits for two signals. StrayInterruptsDoNotEndTheLoop has
// its underrun at wait 2, strays at 3 and 4, and stops at wait 5, the next signal from an
// interrupter that counts.
INSTANTIATE_TEST_SUITE_P(
    Table, IsochInterruptsTest,
    testing::Values(
        // Interrupters apart, BEI 1: only the underrun interrupts; the TD's
        // event is found without one.
        IsochCase{"ApartBlocked", 0, 1, 1, {{0}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, true},
                  nullptr, 16},
        IsochCase{"ApartBlockedButInterrupted", 0, 1, 1,
                  {{1, 0}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, true}, k740, 0},
        IsochCase{"ApartBlockedNoCompletion", 0, 1, 1, {{0}, {{0, {Transfer(kUnderrun)}}}, false}, k739, 0},
        // BEI 0: the TD's interrupt on its target, then the underrun's.
        IsochCase{"ApartInterrupting", 1, 2, 0, {{2, 1}, {{1, {Transfer(kUnderrun)}}, {2, {Transfer(kSuccess)}}}, false},
                  nullptr, 16},
        IsochCase{"ApartSilent", 1, 2, 0, {{1}, {{1, {Transfer(kUnderrun)}}, {2, {Transfer(kSuccess)}}}, true}, k739,
                  0},
        IsochCase{"ApartNoUnderrun", 1, 2, 0, {{2}, {{2, {Transfer(kSuccess)}}}, false}, k365, 0},
        // An interrupt from the slot's interrupter that brings no underrun
        // (a port event first) counts for nothing.
        IsochCase{"ApartPortEventFirst", 0, 1, 0,
                  {{0, 1, 0}, {{0, {PortEvent(), Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, false}, nullptr, 16},
        // An interrupter that is neither the slot's nor the TRBs' counts for
        // nothing, and does not end the loop.
        IsochCase{"ApartBlockedStrayInterrupt", 0, 1, 1, {{5, 0}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, true},
                  nullptr, 16},
        IsochCase{"StrayInterruptsDoNotEndTheLoop", 0, 1, 0,
                  {{1, 0, 5, 5, 1}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, false}, nullptr, 5},
        IsochCase{"UnderrunOnTheTrbInterrupter", 0, 1, 0,
                  {{1, 1}, {{1, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false}, k365, 0},
        // Once the underrun is in, the loop ends at its fourth wait.
        IsochCase{"StopsFromTheFourthWait", 0, 1, 0,
                  {{1, 0, 1, 1, 1}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, false}, nullptr, 4},
        IsochCase{"StopsOnlyWithTheUnderrun", 0, 1, 0,
                  {{1, 1, 1, 1, 0}, {{0, {Transfer(kUnderrun)}}, {1, {Transfer(kSuccess)}}}, false}, nullptr, 5},
        // One interrupter for both, BEI 1: one interrupt (the underrun's)
        // and both events dequeued with it.
        IsochCase{"SharedBlocked", 0, 0, 1, {{0}, {{0, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false}, nullptr,
                  15},
        IsochCase{"SharedBlockedSecondInterrupt", 0, 0, 1,
                  {{0, 0}, {{0, {Transfer(kSuccess)}}}, false}, k740, 0},
        IsochCase{"SharedBlockedTwoInterrupts", 0, 0, 1,
                  {{0, kNone, 0}, {{0, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false}, k740, 0},
        IsochCase{"SharedBlockedStallIsNoCompletion", 0, 0, 1,
                  {{0}, {{0, {Transfer(kStall), Transfer(kUnderrun)}}}, false}, k739, 0},
        IsochCase{"SharedBlockedPortEventIsNoCompletion", 0, 0, 1,
                  {{0}, {{0, {PortEvent(), Transfer(kUnderrun)}}}, false}, k739, 0},
        IsochCase{"SharedBlockedNoUnderrun", 0, 0, 1, {{0}, {{0, {Transfer(kSuccess), PortEvent()}}}, false}, k365, 0},
        // Once three completions are in, the underrun ends the loop at once.
        IsochCase{"SharedBlockedStopsWithThreeCompletions", 0, 0, 1,
                  {{0, 0}, {{0, {Transfer(kSuccess), Transfer(kSuccess), Transfer(kUnderrun)}}}, false}, k740, 2},
        // One interrupter, BEI 0: the TD's interrupt and then the underrun's.
        IsochCase{"SharedInterrupting", 0, 0, 0, {{0, 0}, {{0, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false},
                  nullptr, 16},
        IsochCase{"SharedOneInterruptOnly", 0, 0, 0, {{0}, {{0, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false},
                  k739, 0}),
    [](const testing::TestParamInfo<IsochCase>& info) { return std::string(info.param.name); });

// The lines a good run of a shared interrupter with BEI 1 logs, in order.
class IsochLogTest : public hostctltest::SuiteFixture {};

TEST_F(IsochLogTest, SharedBlockedLogsItsSteps) {
  FakeController controller({{0}, {{0, {Transfer(kSuccess), Transfer(kUnderrun)}}}, false});
  CheckIsochInterrupts(controller.Services(), 0, 0, 1);
  const std::string all = log->All();
  // Each search starts where the last line was found, so the lines must come in this order, while
  // other output may stand between them.
  size_t at = 0;
  for (const char* line : {"CheckingEvents: SlotContextInterrupter=0 TransferInterrupter=0 NumTransferCompletionEvents=1\n",
                           "Interrupt received on 0\n", "Dequeued 2 events on ER 0\n",
                           "Got Isoch event (same interrupter)\n", "Got Underrun interrupt and event (same interrupter)\n",
                           "DEBUG:  GotInterruptForIsoch = 0\n", "Testing that Interrupt shall not be received for BEI=1\n"}) {
    const size_t found = all.find(line, at);
    // Fatal, because a position of npos would make the following searches meaningless.
    ASSERT_NE(found, std::string::npos) << line << "\n" << all;
    at = found;
  }
  // The completion was already dequeued with the interrupt, so the separate search for it must not
  // be logged.
  EXPECT_EQ(all.find("Testing for Completion Events"), std::string::npos) << "a completion came";
}

// ---- the transfer to the endpoint that always STALLs ----

struct StallRequestCase {
  uint8_t major;
  bool changeRecord;
  uint8_t responseMode;
  bool stallRate;
};

class StallRequestsTest : public testing::TestWithParam<StallRequestCase> {};

TEST_P(StallRequestsTest, ByTheProtocolOfThePort) {
  const StallRequestCase& c = GetParam();
  const hostctl::StallRequests r = hostctl::StallRequestsFor(c.major);
  EXPECT_EQ(r.changeRecord, c.changeRecord);
  EXPECT_EQ(r.responseMode, c.responseMode);
  EXPECT_EQ(r.stallRate, c.stallRate);
}

// Only majors 2 and 3 ask for anything: both for the change record, 2 with response mode 1, and 3
// with mode 0 and the stall rate. The neighbours 1 and 4 and the value 0 must yield an empty set
// of requests.
INSTANTIATE_TEST_SUITE_P(Table, StallRequestsTest,
                         testing::Values(StallRequestCase{2, true, 1, false}, StallRequestCase{3, true, 0, true},
                                         StallRequestCase{1, false, 0, false}, StallRequestCase{4, false, 0, false},
                                         StallRequestCase{0, false, 0, false}));

std::vector<uint16_t> Repeated(uint16_t vector, size_t times, std::vector<uint16_t> then = {}) {
  // The parentheses pick the constructor that takes a count and a value; braces would ask for a
  // list of two elements.
  std::vector<uint16_t> out(times, vector);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

struct TargetCase {
  const char* name;
  std::vector<uint16_t> signals;
  bool fromTarget;
  size_t waits;
  // Separates the two ways to come back without the target: a silent wait, which logs the line,
  // and the bound on the number of waits, which does not.
  bool timedOut;  // "Wait for interrupt timed out." logged
};

class InterruptFromTargetTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<TargetCase> {};

TEST_P(InterruptFromTargetTest, UntilTheTargetOrASilentWait) {
  const TargetCase& c = GetParam();
  // The rings stay empty because this check is judged by which interrupter signals, not by events.
  FakeController controller({c.signals, {}, false});
  EXPECT_EQ(hostctl::InterruptFromTarget(controller.Services(), 3), c.fromTarget);
  EXPECT_EQ(controller.waits, c.waits);
  EXPECT_EQ(log->All().find("Wait for interrupt timed out.\n") != std::string::npos, c.timedOut) << log->All();
}

// The target is interrupter 3 in every row. Signals from others are passed over, up to 16 waits in
// all: after fifteen others the target is still seen as the sixteenth, after sixteen it would be
// the seventeenth and is missed. A silent wait ends the search at once, unlike in
// CheckIsochInterrupts.
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptFromTargetTest,
    testing::Values(TargetCase{"AtOnce", {3}, true, 1, false}, TargetCase{"AfterAnother", {2, 3}, true, 2, false},
                    TargetCase{"Silence", {}, false, 1, true}, TargetCase{"AnotherThenSilence", {2}, false, 2, true},
                    TargetCase{"SixteenOthers", Repeated(2, 16, {3}), false, 16, false},
                    TargetCase{"FifteenOthersThenIt", Repeated(2, 15, {3}), true, 16, false}),
    [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// Puts the given events behind a run of successes, so the first of them has position successes +
// 1: Events(255, {stall}) makes the STALL the 256th.
std::deque<CXHCIEventTrb> Events(size_t successes, std::vector<CXHCIEventTrb> then = {}) {
  std::deque<CXHCIEventTrb> out(successes, Transfer(kSuccess));
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

struct DrainCase {
  const char* name;
  std::deque<CXHCIEventTrb> events;
  bool stalled;
  // Includes the last wait that finds nothing, so a single event takes two waits, unless the bound
  // of 256 is reached first.
  size_t waits;
};

class DrainForStallTest : public hostctltest::SuiteFixture, public testing::WithParamInterface<DrainCase> {};

TEST_P(DrainForStallTest, AStallErrorAmongTheEventsLeft) {
  const DrainCase& c = GetParam();
  Script script;
  // Filled separately from the per-interrupter rings, because waitForAnyEvent reads this list and
  // no other.
  script.anyRing = c.events;
  FakeController controller(script);
  EXPECT_EQ(hostctl::DrainForStall(controller.Services()), c.stalled);
  EXPECT_EQ(controller.anyWaits, c.waits);
}

// A STALL does not stop the draining: StallAmongOthers takes success, STALL, port event and one
// empty wait, four in all, and still reports the STALL. At the bound, a STALL in position 256 is
// found with no empty wait after it, while one in position 257 is never read and the result is
// false.
INSTANTIATE_TEST_SUITE_P(
    Table, DrainForStallTest,
    testing::Values(DrainCase{"Nothing", {}, false, 1}, DrainCase{"Success", Events(1), false, 2},
                    DrainCase{"Stall", Events(0, {Transfer(kStall)}), true, 2},
                    DrainCase{"StallAmongOthers", Events(1, {Transfer(kStall), PortEvent()}), true, 4},
                    DrainCase{"StallAsThe256th", Events(255, {Transfer(kStall)}), true, 256},
                    DrainCase{"StallPastTheBound", Events(256, {Transfer(kStall)}), false, 256}),
    [](const testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interrupt_blocking_rules
