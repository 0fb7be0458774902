// The ring tests' rules on tables of events: each case is the good event
// with one field wrong, and the line or assertion that field must give; the
// Link TRB writer on rings of its own.
#include <gtest/gtest.h>

#include <hostctl/ring_tests.h>
#include <hostctl/suite.h>

#include <initializer_list>
#include <string>

namespace {

using hostctl::DoorbellEvent;
using hostctl::RingFinding;

// An event: TRB type, completion code, Length, the control word's flags
// above the type (ED, Endpoint ID, Slot ID), the parameter and the
// interrupter it was taken from.
struct EventSpec {
  // The tables fill these fields by position, so their order is part of every case: {33, 1, 0,
  // Slot(1)} sets type, code, length and control. Fields left out keep the defaults here, which
  // makes {} a Transfer Event with Success, Length 0 and interrupter 0.
  uint32_t type = 32;
  uint32_t code = 1;
  uint32_t length = 0;
  // ORed into word 3 without a mask, so a value must stay clear of bit 0 and of bits 10 to 15,
  // where Event puts the cycle bit and the type.
  uint32_t control = 0;
  uint32_t low = 0, high = 0;
  // Not part of the four TRB words; Event copies it to the separate member that the judges of Link
  // TRB events compare with the ring they expect.
  uint16_t interrupter = 0;
};

// Packs a spec into the event's layout: the code in the top byte of word 2 above a 24-bit Length,
// the type in bits 10 to 15 of word 3, and the cycle bit set. For {32, 13, 18, kEd} word 2 is
// 0x0D000012 and word 3 is 0x8005.
CXHCIEventTrb Event(const EventSpec& s) {
  CXHCIEventTrb e;
  e.words[0] = s.low;
  e.words[1] = s.high;
  e.words[2] = s.code << 24 | (s.length & 0xFFFFFF);
  e.words[3] = s.control | (s.type & 0x3F) << 10 | 1u;
  e.interrupter = s.interrupter;
  return e;
}

// Left as its default constructor makes it. Event cannot stand in for it, since it always sets the
// cycle bit, so the cases carry separate flags for a missing event.
const CXHCIEventTrb kNone;  // what a wait that ran out hands back

constexpr uint32_t kEd = 1u << 2;

// What a finding says, for the tables: "", "silent", "text: ...", "assertion N"
// (the text before the assertion when both are set).
std::string Said(const RingFinding& f) {
  // A pass must be told apart first: a finding can fail with neither text nor assertion, and that
  // one has to come out as "silent" and not as the empty string.
  if (!f.Failed()) return "";
  // Number 0 means that no assertion is set. The text may be null, so it is tested before a string
  // is made from it.
  if (f.assertion != 0) return (f.text ? std::string(f.text) + " + " : std::string()) + "assertion " + std::to_string(f.assertion);
  if (f.text != nullptr) return std::string("text: ") + f.text;
  return "silent";
}

// ---- the control TD's two Event Data events ----

// The good pair for wLength 4096: a short Data Stage of 18 bytes, then the
// Status Stage; for wLength 18 the first is Success.
EventSpec GoodDataEvent(uint32_t length) {
  // Length is 18 in both variants because an Event Data event gives the bytes moved, not the bytes
  // left over. Only the code depends on wLength: 18 of 18 is Success (1), 18 of 4096 is Short
  // Packet (13). The two parameter words must match what the judge expects, or the good cases fail
  // with assertion 307.
  return {32, length == 18 ? 1u : 13u, 18, kEd, 0x01234567u, 0x89ABCDEFu};
}
// Length is 0 although 18 bytes came before it: the count starts again after the first Event Data
// TRB, and the Status Stage moves no data.
EventSpec GoodStatusEvent() { return {32, 1, 0, kEd, 0x02468ACEu, 0x13579BDFu}; }

struct ControlCase {
  const char* name;
  uint32_t length;  // wLength
  // Changes the good pair in place, or marks one event as never received. A plain function pointer
  // is enough because the lambdas in the table capture nothing.
  void (*spoil)(EventSpec& first, EventSpec& second, bool& firstMissing, bool& secondMissing);
  const char* said;
};

class ControlEventData : public testing::TestWithParam<ControlCase> {};

// Builds the good pair for the case's wLength, spoils it and compares the judge's finding as text.
// BothMissing is the case that shows the first event being judged before the second.
TEST_P(ControlEventData, FirstDifferenceDecides) {
  const ControlCase& c = GetParam();
  EventSpec first = GoodDataEvent(c.length), second = GoodStatusEvent();
  bool firstMissing = false, secondMissing = false;
  // Has to run before the events are built, since Event copies the fields and later changes to the
  // specs would be lost.
  c.spoil(first, second, firstMissing, secondMissing);
  const CXHCIEventTrb a = firstMissing ? kNone : Event(first);
  const CXHCIEventTrb b = secondMissing ? kNone : Event(second);
  EXPECT_EQ(Said(hostctl::JudgeEventDataControlEvents(a, b, c.length)), c.said);
}

using S = EventSpec;
// The last argument names each case after its name field; gtest needs these to be unique and made
// of letters, digits and underscores. SecondParameterLow and SecondParameterHigh put the first
// event's words into the second, so a judge that accepted either parameter for either event would
// be caught. A wrong code on a full transfer gives a text, while on a short one it gives assertion
// 305.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlEventData,
    testing::Values(
        ControlCase{"ShortGood", 4096, [](S&, S&, bool&, bool&) {}, ""},
        ControlCase{"FullGood", 18, [](S&, S&, bool&, bool&) {}, ""},
        ControlCase{"FirstMissing", 4096, [](S&, S&, bool& m, bool&) { m = true; },
                    "text: The 1st Transfer Event is Invalid"},
        ControlCase{"BothMissing", 4096, [](S&, S&, bool& m, bool& n) { m = n = true; },
                    "text: The 1st Transfer Event is Invalid"},
        ControlCase{"SecondMissing", 4096, [](S&, S&, bool&, bool& n) { n = true; },
                    "text: The 2nd Transfer Event is Invalid"},
        ControlCase{"FirstNotTransfer", 4096, [](S& a, S&, bool&, bool&) { a.type = 33; }, "silent"},
        ControlCase{"FirstWithoutEd", 4096, [](S& a, S&, bool&, bool&) { a.control = 0; }, "assertion 304"},
        ControlCase{"FirstLengthAsked", 4096, [](S& a, S&, bool&, bool&) { a.length = 4096; }, "assertion 303"},
        ControlCase{"FirstLengthZero", 18, [](S& a, S&, bool&, bool&) { a.length = 0; }, "assertion 303"},
        ControlCase{"ShortReportedSuccess", 4096, [](S& a, S&, bool&, bool&) { a.code = 1; }, "assertion 305"},
        ControlCase{"ShortReportedError", 4096, [](S& a, S&, bool&, bool&) { a.code = 4; }, "assertion 305"},
        ControlCase{"FullReportedShort", 18, [](S& a, S&, bool&, bool&) { a.code = 13; },
                    "text: The Completion Code isn't Success"},
        ControlCase{"FirstParameterLow", 4096, [](S& a, S&, bool&, bool&) { a.low = 0x02468ACEu; }, "assertion 307"},
        ControlCase{"FirstParameterHigh", 18, [](S& a, S&, bool&, bool&) { a.high = 0; }, "assertion 307"},
        ControlCase{"SecondNotTransfer", 4096, [](S&, S& b, bool&, bool&) { b.type = 34; }, "silent"},
        ControlCase{"SecondWithoutEd", 18, [](S&, S& b, bool&, bool&) { b.control = 0; }, "assertion 304"},
        ControlCase{"SecondCountsTheData", 4096, [](S&, S& b, bool&, bool&) { b.length = 18; }, "assertion 301"},
        ControlCase{"SecondShort", 4096, [](S&, S& b, bool&, bool&) { b.code = 13; }, "assertion 306"},
        ControlCase{"SecondParameterLow", 4096, [](S&, S& b, bool&, bool&) { b.low = 0x01234567u; }, "assertion 307"},
        ControlCase{"SecondParameterHigh", 4096, [](S&, S& b, bool&, bool&) { b.high = 0x89ABCDEFu; },
                    "assertion 307"}),
    [](const testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

// ---- the lone Event Data TRB and the bulk TD ----

struct SingleCase {
  const char* name;
  // When set, the judge gets kNone and the event field is not used, which is why those rows leave
  // it as {}.
  bool missing;
  EventSpec event;
  const char* said;
};

class LoneEventData : public testing::TestWithParam<SingleCase> {};

TEST_P(LoneEventData, LengthZeroAndSuccess) {
  const SingleCase& c = GetParam();
  EXPECT_EQ(Said(hostctl::JudgeLoneEventData(c.missing ? kNone : Event(c.event))), c.said);
}

// WithoutEdStillGood fixes that this judge does not look at the ED flag, unlike the one for the
// control TD. A Length of 18 here would mean that a count was carried over from an earlier TD.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoneEventData,
    testing::Values(SingleCase{"Good", false, {32, 1, 0, kEd}, ""},
                    SingleCase{"WithoutEdStillGood", false, {32, 1, 0, 0}, ""},
                    SingleCase{"Missing", true, {}, "text: A Transfer Event shall be received."},
                    SingleCase{"NotTransfer", false, {33, 1, 0, kEd}, "silent"},
                    SingleCase{"LengthLeftOver", false, {32, 1, 18, kEd}, "assertion 299"},
                    SingleCase{"ShortCode", false, {32, 13, 0, kEd}, "assertion 306"}),
    [](const testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

struct BulkCase {
  const char* name;
  // Each flag replaces its own event with kNone; the spec beside it is then ignored.
  bool firstMissing, secondMissing;
  EventSpec first, second;
  const char* said;
};

class BulkEventData : public testing::TestWithParam<BulkCase> {};

// Both events are expected to report 1024 bytes, each for the data since the Event Data TRB before
// it.
TEST_P(BulkEventData, EachEventCountsItsOwnTrb) {
  const BulkCase& c = GetParam();
  EXPECT_EQ(Said(hostctl::JudgeBulkEventData(c.firstMissing ? kNone : Event(c.first),
                                             c.secondMissing ? kNone : Event(c.second))),
            c.said);
}

// NotResetAfterTheFirst is the running total: 1024 + 1024 = 2048 in the second event shows that
// the count was not cleared, and gives the same assertion 302 as a short transfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkEventData,
    testing::Values(
        BulkCase{"Good", false, false, {32, 1, 1024, kEd}, {32, 1, 1024, kEd}, ""},
        // Their codes and ED flags are not judged.
        BulkCase{"CodesAndEdIgnored", false, false, {32, 4, 1024, 0}, {32, 13, 1024, 0}, ""},
        BulkCase{"FirstMissing", true, false, {}, {32, 1, 1024, kEd}, "text: The 1st Transfer Event is Invalid"},
        BulkCase{"SecondMissing", false, true, {32, 1, 1024, kEd}, {}, "text: The 2nd Transfer Event is Invalid"},
        BulkCase{"FirstNotTransfer", false, false, {33, 1, 1024}, {32, 1, 1024}, "silent"},
        BulkCase{"FirstShort", false, false, {32, 1, 512}, {32, 1, 512}, "assertion 302"},
        BulkCase{"SecondNotTransfer", false, false, {32, 1, 1024}, {37, 1, 1024}, "silent"},
        BulkCase{"NotResetAfterTheFirst", false, false, {32, 1, 1024}, {32, 1, 2048}, "assertion 302"}),
    [](const testing::TestParamInfo<BulkCase>& info) { return std::string(info.param.name); });

// ---- Link TRB events ----

constexpr uint32_t Slot(uint32_t id) { return id << 24; }
// The Endpoint ID has five bits, 16 to 20, just below the Slot ID's byte. Slot(3) | Endpoint(7) is
// 0x03070000.
constexpr uint32_t Endpoint(uint32_t dci) { return dci << 16; }

class CommandLinkCompletion : public testing::TestWithParam<SingleCase> {};

TEST_P(CommandLinkCompletion, PrimarySuccessSlotZero) {
  const SingleCase& c = GetParam();
  EXPECT_EQ(Said(hostctl::JudgeCommandLinkCompletion(c.missing ? kNone : Event(c.event))), c.said);
}

// SlotHighBit sets only the top bit of word 3, so a judge that masked the Slot ID too narrowly
// would let it pass. The missing event gives assertion 296 here, not a text as in the other
// tables.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLinkCompletion,
    testing::Values(SingleCase{"Good", false, {33, 1}, ""},
                    SingleCase{"Missing", true, {}, "assertion 296"},
                    SingleCase{"OnSecondary", false, {33, 1, 0, 0, 0, 0, 1}, "assertion 295"},
                    SingleCase{"NotCompletion", false, {34, 1}, "silent"},
                    SingleCase{"SlotOne", false, {33, 1, 0, Slot(1)}, "assertion 297"},
                    SingleCase{"SlotHighBit", false, {33, 1, 0, Slot(0x80)}, "assertion 297"},
                    SingleCase{"TrbError", false, {33, 5}, "assertion 298"}),
    [](const testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

// After the IOC 0 Link TRB: every TRB type from 0 to 63.
TEST(CommandLinkSilence, OnlySecondaryRingEventsMayCome) {
  // The type field has six bits, so 64 values cover it completely.
  for (uint32_t type = 0; type < 64; ++type) {
    // The expectations do not stop the loop, so the trace is what tells which type a failure
    // belongs to.
    SCOPED_TRACE(type);
    const std::string said = Said(hostctl::JudgeCommandLinkSilence(Event({type, 1})));
    if (type == 33) {
      EXPECT_EQ(said,
                "text: A Command Completion Event shall not be received for the Link TRB with the IOC flag set to 0.");
    } else if (type == 0 || type == 32 || type == 35 || type == 38 || type >= 48) {
      // These types are let through, among them 0 and the whole range from 48 up. The rest, such
      // as Port Status Change (34), fall to assertion 205 below.
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said, "assertion 205");
    }
  }
  // No event at all is a pass for this judge, the reverse of the tables where a missing event is a
  // failure.
  EXPECT_EQ(Said(hostctl::JudgeCommandLinkSilence(kNone)), "");
}

class TransferLinkEvent : public testing::TestWithParam<SingleCase> {};

// The ring of slot 3, DCI 7, the Link TRB aimed at interrupter 2.
TEST_P(TransferLinkEvent, OnItsTargetWithSuccessAndLengthZero) {
  const SingleCase& c = GetParam();
  // The arguments after the event are slot, DCI and target interrupter, in that order; the good
  // row has to agree with all three.
  EXPECT_EQ(Said(hostctl::JudgeTransferLinkEvent(c.missing ? kNone : Event(c.event), 3, 7, 2)), c.said);
}

// The high-bit rows check the full field widths. Endpoint(7 | 16) is DCI 23, which a four-bit mask
// would read as 7, and 0x800000 is the top bit of the 24-bit Length, which a narrower mask would
// read as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferLinkEvent,
    testing::Values(
        SingleCase{"Good", false, {32, 1, 0, Slot(3) | Endpoint(7), 0, 0, 2}, ""},
        SingleCase{"Missing", true, {}, "text: A Transfer Event shall be received."},
        SingleCase{"OnPrimary", false, {32, 1, 0, Slot(3) | Endpoint(7), 0, 0, 0}, "assertion 290"},
        SingleCase{"NotTransfer", false, {33, 1, 0, Slot(3) | Endpoint(7), 0, 0, 2}, "silent"},
        SingleCase{"OtherSlot", false, {32, 1, 0, Slot(4) | Endpoint(7), 0, 0, 2}, "assertion 291"},
        SingleCase{"OtherEndpoint", false, {32, 1, 0, Slot(3) | Endpoint(6), 0, 0, 2}, "assertion 292"},
        SingleCase{"EndpointHighBit", false, {32, 1, 0, Slot(3) | Endpoint(7 | 16), 0, 0, 2}, "assertion 292"},
        SingleCase{"LengthFour", false, {32, 1, 4, Slot(3) | Endpoint(7), 0, 0, 2}, "assertion 293"},
        SingleCase{"LengthHighBit", false, {32, 1, 0x800000, Slot(3) | Endpoint(7), 0, 0, 2}, "assertion 293"},
        SingleCase{"ShortCode", false, {32, 13, 0, Slot(3) | Endpoint(7), 0, 0, 2}, "assertion 294"}),
    [](const testing::TestParamInfo<SingleCase>& info) { return std::string(info.param.name); });

// ---- doorbell events ----

struct DoorbellCase {
  const char* name;
  EventSpec event;
  DoorbellEvent drained;        // with Endpoint Not Enabled accepted
  DoorbellEvent drainedStrict;  // without
  // What JudgeEnabledSlotEvent makes of the same event; it takes no flag, so one column is enough.
  DoorbellEvent enabledSlot;
};

class DoorbellEvents : public testing::TestWithParam<DoorbellCase> {};

// Puts one event through both judges, and through the draining one with either setting, so that a
// row shows side by side where they differ.
TEST_P(DoorbellEvents, EachWaitCountsItsWay) {
  const DoorbellCase& c = GetParam();
  const CXHCIEventTrb e = Event(c.event);
  EXPECT_EQ(hostctl::JudgeDrainedEvent(e, true), c.drained);
  EXPECT_EQ(hostctl::JudgeDrainedEvent(e, false), c.drainedStrict);
  EXPECT_EQ(hostctl::JudgeEnabledSlotEvent(e), c.enabledSlot);
}

using D = DoorbellEvent;
// Code 12 is Endpoint Not Enabled. Strictness changes only the row where a Transfer Event carries
// it: NotEnabled becomes Failed. In a Host Controller Event (37) the draining judge passes over it
// while the enabled-slot judge counts it. CompletionNotEnabled shows that the code alone is not
// enough, because type 33 with code 12 is still Unexpected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoorbellEvents,
    testing::Values(DoorbellCase{"NotEnabledTransfer", {32, 12}, D::NotEnabled, D::Failed, D::NotEnabled},
                    DoorbellCase{"NotEnabledHostController", {37, 12}, D::PassedOver, D::PassedOver, D::NotEnabled},
                    DoorbellCase{"TransferSuccess", {32, 1}, D::Failed, D::Failed, D::Failed},
                    DoorbellCase{"TransferTrbError", {32, 5}, D::Failed, D::Failed, D::Failed},
                    DoorbellCase{"HostControllerOther", {37, 21}, D::PassedOver, D::PassedOver, D::Unexpected},
                    DoorbellCase{"PortChange", {34, 1}, D::PassedOver, D::PassedOver, D::Unexpected},
                    DoorbellCase{"CompletionNotEnabled", {33, 12}, D::PassedOver, D::PassedOver, D::Unexpected}),
    [](const testing::TestParamInfo<DoorbellCase>& info) { return std::string(info.param.name); });

// TD 2.10's export checks the suite before anything else: a suite that
// cannot run the test gets that check's result as it is (the test runner
// would add the success bit).
TEST(EventDataExport, ASuiteThatCannotRunGetsItsOwnCheckResult) {
  CXHCITestSuite suite;  // no test services
  // Compares the whole value and not a single bit, so any bit added to the check's result on the
  // way out would fail here.
  EXPECT_EQ(TD_2_10_EventDataTRBTest(&suite, kSpeedTypeHigh), 0x40000000u);
}

TEST(DoorbellReadBack, OnlyTheStreamIdMustReadZero) {
  // The Stream ID is the upper half of the doorbell register. Values up to 0xFFFF touch only the
  // lower half and pass, even with all of its bits set.
  for (const uint32_t value : {0u, 0x2u, 0xFFu, 0xFFFFu}) EXPECT_TRUE(hostctl::DoorbellStreamIdReadsZero(value)) << value;
  // 0x10000 and 0x80000000 are the lowest and highest bits of the upper half, so both edges of the
  // mask are tested; 0x006F0002 has bits in both halves and must still be refused.
  for (const uint32_t value : {0x10000u, 0x006F0002u, 0x80000000u}) EXPECT_FALSE(hostctl::DoorbellStreamIdReadsZero(value)) << value;
}

}  // namespace
