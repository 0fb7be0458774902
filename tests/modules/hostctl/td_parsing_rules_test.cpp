// The TD parsing tests' rules on tables of values: each case is the good
// value with one thing wrong, and the line or assertion it must give.
#include <gtest/gtest.h>

#include <hostctl/td_parsing_tests.h>
#include <hostctl/suite.h>

#include <string>

namespace {

using hostctl::RingFinding;

// Builds a Transfer Event that carries a completion code and nothing else: no ED flag, no length,
// Endpoint ID 0, interrupter untouched. It suits the judges whose cases here vary just the code.
// For code 13, words[2] is 0x0D000000 and words[3] is 0x8001, which is type 32 in bits 10 to 15
// plus the cycle bit.
CXHCIEventTrb TransferEvent(uint32_t code) {
  CXHCIEventTrb e;
  e.words[2] = code << 24;
  e.words[3] = 32u << 10 | 1u;
  return e;
}

// The Event Data flag's place in the event's last dword (words[3]).
constexpr uint32_t kEd = 1u << 2;

// An event: type, code, Length, ED, Endpoint ID, interrupter.
struct EventSpec {
  // The defaults describe a Short Packet Transfer Event with ED set on DCI 3. The tables fill this
  // struct by position and may stop early, so {32, 27} changes the code and keeps length 0, ED,
  // endpoint 3 and interrupter 0. Reordering the fields or changing a default silently changes the
  // meaning of those rows.
  uint32_t type = 32;
  uint32_t code = 13;
  uint32_t length = 0;
  bool ed = true;
  uint32_t endpoint = 3;
  uint16_t interrupter = 0;
};

// Packs a spec into the event's dwords, cutting length to 24 bits, type to 6 and endpoint to 5, so
// an oversized value cannot spill into the field beside it. For {32, 1, 4096, true, 3}, words[2]
// becomes 0x01001000 and words[3] 0x00038005: type 0x8000, endpoint 0x30000, ED 4 and cycle 1.
CXHCIEventTrb Event(const EventSpec& s) {
  CXHCIEventTrb e;
  // The length field holds 24 bits; the completion code fills the top byte above it.
  e.words[2] = s.code << 24 | (s.length & 0xFFFFFF);
  e.words[3] = (s.type & 0x3F) << 10 | (s.endpoint & 0x1F) << 16 | (s.ed ? kEd : 0) | 1u;
  e.interrupter = s.interrupter;
  return e;
}

// The tables below choose this event through a "missing" flag or a code of 0, since no EventSpec
// row can stand for an absent event: Event() sets the cycle bit in whatever it builds.
const CXHCIEventTrb kNone;  // what a wait that ran out hands back

// Turns a finding into one string that the tables can compare. The assertion number outranks the
// text, so a finding that has both shows just the number; a test that cares about both must read
// the fields itself. "silent" is a failure with neither, which keeps it distinct from the empty
// string of a pass.
std::string Said(const RingFinding& f) {
  if (!f.Failed()) return "";
  if (f.assertion != 0) return "assertion " + std::to_string(f.assertion);
  if (f.text != nullptr) return std::string("text: ") + f.text;
  return "silent";
}

// ---- TD 2.16 ----

// The event of the IOC inside the partial TD and the TD's completion: any
// code is taken, only a wait that ran out fails.
TEST(PartialTdEvents, OnlyAMissingEventFails) {
  EXPECT_EQ(Said(hostctl::JudgePartialTdEvent(kNone)), "text: Transfer event not received");
  EXPECT_EQ(Said(hostctl::JudgePartialTdCompletion(kNone)), "text: Transfer event not received (2)");
  // Success, USB Transaction Error, Short Packet and Stopped: an error code passes here just as a
  // good one does.
  for (uint32_t code : {1u, 4u, 13u, 26u}) {
    EXPECT_EQ(Said(hostctl::JudgePartialTdEvent(TransferEvent(code))), "") << code;
    EXPECT_EQ(Said(hostctl::JudgePartialTdCompletion(TransferEvent(code))), "") << code;
  }
}

struct DequeueCase {
  const char* name;
  // The dequeue pointer as read back, with its low bits still in place.
  uint64_t stored;
  const char* said;
};

class PartialTdDequeue : public testing::TestWithParam<DequeueCase> {};

constexpr uint64_t kEnqueue = 0x1'2345'6780ull;  // TRB 3's slot

TEST_P(PartialTdDequeue, TheEnqueuePositionBitsFourUp) {
  // The stored pointer goes in unmasked, so dropping the low four bits is the judge's work and is
  // tested here.
  EXPECT_EQ(Said(hostctl::JudgePartialTdDequeue(GetParam().stored, kEnqueue)), GetParam().said);
}

// The pointers must be equal above bit 3; a TRB is 16 bytes, so one slot off already shows there.
// With the enqueue position at 0x123456780, 0x12345678F passes, while 0x123456770 and 0x123456790
// both fail. The last row flips bit 32, which a comparison of the low dwords alone would miss. The
// case names become test name suffixes, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PartialTdDequeue,
    testing::Values(DequeueCase{"Equal", kEnqueue, ""},
                    // DCS and bits 1 to 3 take no part.
                    DequeueCase{"DcsSet", kEnqueue | 1, ""}, DequeueCase{"LowBitsSet", kEnqueue | 0xF, ""},
                    DequeueCase{"OnTrb2", kEnqueue - 16, "assertion 190"},
                    DequeueCase{"OnTrb1", kEnqueue - 32, "assertion 190"},
                    DequeueCase{"PastTheEnqueue", kEnqueue + 16, "assertion 190"},
                    DequeueCase{"HighDwordDiffers", kEnqueue ^ (uint64_t{1} << 32), "assertion 190"}),
    [](const testing::TestParamInfo<DequeueCase>& info) { return std::string(info.param.name); });

// ---- TD 2.18 ----

struct IsochCase {
  const char* name;
  // The event's completion code; 0 means that no event came.
  uint32_t code;
  // Endpoint state as in the endpoint context: 1 is Running, 2 Halted, 3 Stopped.
  uint32_t epState;
  // Port speed ID: 1 is full, 3 high and 4 super speed. It decides which assertion a wrong code
  // gives.
  uint32_t portSpeed;
  const char* said;
};

class IsochError : public testing::TestWithParam<IsochCase> {};

TEST_P(IsochError, TransactionErrorAndRunning) {
  const IsochCase& c = GetParam();
  EXPECT_EQ(Said(hostctl::JudgeIsochErrorEvent(c.code ? TransferEvent(c.code) : kNone, c.epState, c.portSpeed)),
            c.said);
}

// A wrong code gives assertion 241 at high speed (3) and 242 at the other speeds tried (1 and 4).
// A wrong endpoint state gives 227 at either speed tried. A missing event is reported as text,
// before code or speed count: its row has a running endpoint at high speed and still does not give
// 241.
INSTANTIATE_TEST_SUITE_P(
    Table, IsochError,
    testing::Values(IsochCase{"Good", 4, 1, 3, ""}, IsochCase{"GoodSuper", 4, 1, 4, ""},
                    IsochCase{"Nothing", 0, 1, 3, "text: The Transfer Event is invalid."},
                    IsochCase{"SuccessHigh", 1, 1, 3, "assertion 241"},
                    IsochCase{"SuccessFull", 1, 1, 1, "assertion 242"},
                    IsochCase{"SuccessSuper", 1, 1, 4, "assertion 242"},
                    IsochCase{"MissedServiceHigh", 23, 1, 3, "assertion 241"},
                    IsochCase{"Halted", 4, 2, 3, "assertion 227"}, IsochCase{"Stopped", 4, 3, 4, "assertion 227"},
                    // The code decides first: a halt with another code is the code's row.
                    IsochCase{"HaltedWithSuccess", 1, 2, 4, "assertion 242"}),
    [](const testing::TestParamInfo<IsochCase>& info) { return std::string(info.param.name); });

// ---- TD 2.20 ----

constexpr uint32_t kInDci = 3;

struct EntCase {
  const char* name;
  EventSpec first;
  EventSpec in;
  // When set, kNone takes the place of `in`, whose values are then ignored.
  bool inMissing;
  const char* said;
};

class EntEvents : public testing::TestWithParam<EntCase> {};

TEST_P(EntEvents, TheOutCompletionThenTheInTdsEventData) {
  const EntCase& c = GetParam();
  // 4096 is the most the IN TD may report; the table tries both sides of that limit and of zero.
  EXPECT_EQ(Said(hostctl::JudgeEntEvents(Event(c.first), c.inMissing ? kNone : Event(c.in), kInDci, 4096)), c.said);
}

// The good pair: a Success with no residue and no ED on DCI 2, then an Event Data event on the IN
// endpoint with the full 4096 bytes. Each failing row changes one thing in one of them.
const EventSpec kOutDone{32, 1, 0, false, 2};
const EventSpec kInDone{32, 1, 4096, true, kInDci};

// The two events are not treated alike when the type is wrong: a first event of type 33 fails
// silently, while a second one gives assertion 325. The second event's length counts bytes moved,
// so 1, 2000 and 4096 pass with a fitting code, and 0 and 4097 fail.
INSTANTIATE_TEST_SUITE_P(
    Table, EntEvents,
    testing::Values(EntCase{"Good", kOutDone, kInDone, false, ""},
                    EntCase{"GoodShort", kOutDone, {32, 13, 2000, true, kInDci}, false, ""},
                    EntCase{"GoodOneByte", kOutDone, {32, 13, 1, true, kInDci}, false, ""},
                    EntCase{"FirstShort", {32, 13, 0, false, 2}, kInDone, false, "assertion 325"},
                    EntCase{"FirstWithLength", {32, 1, 1, false, 2}, kInDone, false, "assertion 325"},
                    EntCase{"FirstNotTransfer", {33, 1, 0, false, 2}, kInDone, false, "silent"},
                    EntCase{"InMissing", kOutDone, kInDone, true, "assertion 325"},
                    EntCase{"InNotTransfer", kOutDone, {33, 1, 4096, true, kInDci}, false, "assertion 325"},
                    EntCase{"InOtherEndpoint", kOutDone, {32, 1, 4096, true, 2}, false, "assertion 325"},
                    EntCase{"InWithoutEd", kOutDone, {32, 1, 4096, false, kInDci}, false, "assertion 325"},
                    EntCase{"InError", kOutDone, {32, 4, 4096, true, kInDci}, false, "assertion 325"},
                    // The TD ended at the Link TRB: the Event Data TRB a TD of its own.
                    EntCase{"InNothingMoved", kOutDone, {32, 1, 0, true, kInDci}, false, "assertion 325"},
                    EntCase{"InTooMuch", kOutDone, {32, 1, 4097, true, kInDci}, false, "assertion 325"}),
    [](const testing::TestParamInfo<EntCase>& info) { return std::string(info.param.name); });

// ---- TD 2.21 ----

constexpr uint32_t kPacket = 512;

struct PaeCase {
  const char* name;
  // Chooses the rule: when set, both events must come; when clear, the first must come and the
  // second must not.
  bool pae;
  EventSpec e1;
  // The missing flags put kNone in place of the matching event, whatever its spec says.
  bool e1Missing;
  EventSpec e2;
  bool e2Missing;
  const char* said;
};

class PaeEvents : public testing::TestWithParam<PaeCase> {};

TEST_P(PaeEvents, WhatTheRestOfTheTdReports) {
  const PaeCase& c = GetParam();
  EXPECT_EQ(Said(hostctl::JudgePaeEvents(c.pae, c.e1Missing ? kNone : Event(c.e1), c.e2Missing ? kNone : Event(c.e2),
                                         kPacket, kInDci)),
            c.said);
}

// The right pair when both events are due. The first reports 511 bytes, one less than the packet
// of 512; the second reports 0, because the count starts again after the first Event Data TRB.
const EventSpec kFirstEventData{32, 13, kPacket - 1, true, kInDci};
const EventSpec kSecondEventData{32, 13, 0, true, kInDci};

// Whether the right events came is judged apart from what they hold: a wrong set gives assertion
// 218 with PAE and 219 without, a wrong type is silent, and wrong contents give a text that names
// the event. PaeSecondLengthNotReset repeats 511 in the second event, as if the count had run on.
// Without PAE the good case has e2Missing set, and the same second event arriving is itself the
// failure.
INSTANTIATE_TEST_SUITE_P(
    Table, PaeEvents,
    testing::Values(
        PaeCase{"PaeGood", true, kFirstEventData, false, kSecondEventData, false, ""},
        PaeCase{"PaeFirstMissing", true, kFirstEventData, true, kSecondEventData, false, "assertion 218"},
        PaeCase{"PaeSecondMissing", true, kFirstEventData, false, kSecondEventData, true, "assertion 218"},
        PaeCase{"PaeFirstNotTransfer", true, {33, 13, kPacket - 1, true, kInDci}, false, kSecondEventData, false,
                "silent"},
        PaeCase{"PaeFirstSuccess", true, {32, 1, kPacket - 1, true, kInDci}, false, kSecondEventData, false,
                "text: First event data parameters are incorrect"},
        PaeCase{"PaeFirstLength", true, {32, 13, kPacket, true, kInDci}, false, kSecondEventData, false,
                "text: First event data parameters are incorrect"},
        PaeCase{"PaeFirstWithoutEd", true, {32, 13, kPacket - 1, false, kInDci}, false, kSecondEventData, false,
                "text: First event data parameters are incorrect"},
        PaeCase{"PaeFirstOtherEndpoint", true, {32, 13, kPacket - 1, true, 2}, false, kSecondEventData, false,
                "text: First event data parameters are incorrect"},
        PaeCase{"PaeSecondNotTransfer", true, kFirstEventData, false, {33, 13, 0, true, kInDci}, false, "silent"},
        PaeCase{"PaeSecondSuccess", true, kFirstEventData, false, {32, 1, 0, true, kInDci}, false,
                "text: Second event data parameters are incorrect"},
        PaeCase{"PaeSecondWithoutEd", true, kFirstEventData, false, {32, 13, 0, false, kInDci}, false,
                "text: Second event data parameters are incorrect"},
        PaeCase{"PaeSecondLengthNotReset", true, kFirstEventData, false, {32, 13, kPacket - 1, true, kInDci}, false,
                "text: Second event data parameters are incorrect"},
        PaeCase{"NoPaeGood", false, kFirstEventData, false, kSecondEventData, true, ""},
        PaeCase{"NoPaeSecondCame", false, kFirstEventData, false, kSecondEventData, false, "assertion 219"},
        PaeCase{"NoPaeNothing", false, kFirstEventData, true, kSecondEventData, true, "assertion 219"},
        PaeCase{"NoPaeNotTransfer", false, {33, 13, kPacket - 1, true, kInDci}, false, kSecondEventData, true, "silent"},
        PaeCase{"NoPaeSuccess", false, {32, 1, kPacket - 1, true, kInDci}, false, kSecondEventData, true,
                "text: Read event data parameters are incorrect"},
        PaeCase{"NoPaeLength", false, {32, 13, kPacket - 2, true, kInDci}, false, kSecondEventData, true,
                "text: Read event data parameters are incorrect"},
        PaeCase{"NoPaeWithoutEd", false, {32, 13, kPacket - 1, false, kInDci}, false, kSecondEventData, true,
                "text: Read event data parameters are incorrect"},
        PaeCase{"NoPaeOtherEndpoint", false, {32, 13, kPacket - 1, true, 4}, false, kSecondEventData, true,
                "text: Read event data parameters are incorrect"}),
    [](const testing::TestParamInfo<PaeCase>& info) { return std::string(info.param.name); });

// ---- TD 2.22 ----

std::string Findings(const hostctl::StopEventFindings& f) {
  // Joins the parts that are set, each closed by ";", in the order first text, first assertion,
  // second text, second assertion. Unlike Said() it hides nothing, so a row pins down both
  // findings and their order. An empty string means that neither was made.
  std::string said;
  if (f.first != nullptr) said += std::string(f.first) + ";";
  if (f.firstAssertion != 0) said += std::to_string(f.firstAssertion) + ";";
  if (f.second != nullptr) said += std::string(f.second) + ";";
  if (f.secondAssertion != 0) said += std::to_string(f.secondAssertion) + ";";
  return said;
}

struct StopCase {
  const char* name;
  bool spc;
  // The code expected when `spc` is set: 27 (Stopped - Length Invalid) in case 1, 28 (Stopped -
  // Short Packet) in case 2. Without SPC the rows expect 26 (Stopped) whichever value stands here.
  uint32_t spcCode;
  EventSpec transfer;
  bool missing;
  const char* said;
};

class StoppedShortEvent : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedShortEvent, TheCodeBySpc) {
  const StopCase& c = GetParam();
  // The expected code is the judge's last argument, although the struct holds it before the event.
  EXPECT_EQ(Findings(hostctl::JudgeStoppedShortEvent(c.spc, c.missing ? kNone : Event(c.transfer), c.spcCode)), c.said);
}

constexpr const char* kNotShort = "Transfer Event Completion code was not StoppedShortPacket;125;";

// The type and the code are checked independently, so one event can earn two findings. A missing
// event fails both checks; a type 33 event with the right code fails just the first. Without SPC
// that first finding has a text but no assertion, so its string has no number after it.
INSTANTIATE_TEST_SUITE_P(
    Table, StoppedShortEvent,
    testing::Values(
        StopCase{"SpcLengthInvalid", true, 27, {32, 27}, false, ""},
        StopCase{"SpcShortPacket", true, 28, {32, 28, kPacket - 1}, false, ""},
        StopCase{"SpcStoppedInCase1", true, 27, {32, 26}, false, kNotShort},
        StopCase{"SpcLengthInvalidInCase2", true, 28, {32, 27}, false, kNotShort},
        StopCase{"SpcMissing", true, 27, {}, true,
                 "Transfer Event not generated for Stop Endpoint command;125;"
                 "Transfer Event Completion code was not StoppedShortPacket;125;"},
        StopCase{"SpcNotTransfer", true, 27, {33, 27}, false,
                 "Transfer Event not generated for Stop Endpoint command;125;"},
        StopCase{"NoSpcStopped", false, 27, {32, 26}, false, ""},
        StopCase{"NoSpcStoppedCase2", false, 28, {32, 26}, false, ""},
        StopCase{"NoSpcShortPacketCode", false, 28, {32, 28}, false,
                 "Transfer Event completion code was not Stopped;109;"},
        StopCase{"NoSpcMissing", false, 27, {}, true,
                 "No Transfer Event generated for Stop Endpoint command;"
                 "Transfer Event completion code was not Stopped;109;"},
        StopCase{"NoSpcNotTransfer", false, 27, {33, 26}, false,
                 "No Transfer Event generated for Stop Endpoint command;"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A Command Completion Event (type 33) with no length, ED or endpoint, for the cases that vary its
// code and interrupter.
CXHCIEventTrb Completion(uint32_t code, uint16_t interrupter) {
  CXHCIEventTrb e = Event({33, code, 0, false, 0, interrupter});
  return e;
}

// The interrupters of both events and the command's code, in that order.
TEST(StoppedShortCompletion, InterruptersAndTheCommandsCode) {
  // Both events default to interrupter 0, the one expected here; each failing case below moves one
  // event to interrupter 1 or spoils the command's code.
  const CXHCIEventTrb transfer = Event({32, 28, kPacket - 1});
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortCompletion(transfer, Completion(1, 0))), "");
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortCompletion(Event({32, 28, kPacket - 1, true, 3, 1}), Completion(1, 0))),
            "text: Incorrect interrupter for Transfer completion event");
  // This finding has an assertion and a text. Said() would give just "assertion 120", so the
  // fields are compared directly.
  const RingFinding refused = hostctl::JudgeStoppedShortCompletion(transfer, Completion(19, 0));
  EXPECT_EQ(refused.assertion, 120u);
  EXPECT_STREQ(refused.text, "Incorrect completion code for Command Completion event.");
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortCompletion(transfer, Completion(1, 1))),
            "text: Incorrect interrupter for Command completion event");
}

// The Short Packet case's length is the EDTLA, M - 1.
TEST(StoppedShortLength, TheEdtla) {
  // With a packet of 512 the one passing length is 511. The full 512 and 0 both give assertion
  // 309, and an event of another type fails silently even with the right length.
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortLength(Event({32, 28, kPacket - 1}), kPacket)), "");
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortLength(Event({32, 28, kPacket}), kPacket)), "assertion 309");
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortLength(Event({32, 28, 0}), kPacket)), "assertion 309");
  EXPECT_EQ(Said(hostctl::JudgeStoppedShortLength(Event({33, 28, kPacket - 1}), kPacket)), "silent");
}

}  // namespace

namespace {

// ---- TD 2.17 ----

// Only Short Packet is the first IN TD's right end: Success (all 1,024 bytes
// came), another code or no event at all fails before the trace question.
TEST(EobFirstEvent, OnlyShortPacketPasses) {
  EXPECT_EQ(Said(hostctl::JudgeEobFirstEvent(TransferEvent(13))), "");
  // 0 stands for no event at all and is swapped for kNone below; the other codes arrive in a real
  // Transfer Event.
  for (uint32_t code : {0u, 1u, 4u, 6u, 26u}) {
    EXPECT_EQ(Said(hostctl::JudgeEobFirstEvent(code ? TransferEvent(code) : kNone)),
              "text: First TD did not return a transfer event with Short Packet completion code")
        << code;
  }
}

// "Yes" (an ACK TP asked for more before the ERDY) is assertion 192; "No" passes.
TEST(EobAnswer, YesIsAssertion192) {
  EXPECT_EQ(Said(hostctl::JudgeEobAnswer(true)), "assertion 192");
  EXPECT_EQ(Said(hostctl::JudgeEobAnswer(false)), "");
}

}  // namespace

namespace {

TEST(DataEndpointDci, TwoToThirtyOne) {
  // Both edges are tried from each side. DCI 1 is the default control endpoint, so data endpoints
  // start at 2, and 31 is the highest index a device context has.
  for (uint32_t dci : {0u, 1u, 32u, 33u}) { EXPECT_FALSE(hostctl::IsDataEndpointDci(dci)) << dci; }
  for (uint32_t dci : {2u, 3u, 30u, 31u}) { EXPECT_TRUE(hostctl::IsDataEndpointDci(dci)) << dci; }
}

}  // namespace
