// TD 4.06 (the AudioControl header's fields) and TD 4.07 (the High
// Capability descriptors), on byte fixtures and against the simulated
// device, each fault with the rows it must log.
#include <gtest/gtest.h>

#include <array>

#include <audiotests/ac_helpers.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

// Turns the log into the row numbers a case compares, in the order they were logged and with
// repeats kept, so a row logged twice must also be expected twice. On the way it checks that each
// row belongs to the UAC3 catalogue and was logged as a failure. A row with another status
// therefore fails the test even when its number matches.
std::vector<uint32_t> RowNumbers(const RecordingLog& log) {
  std::vector<uint32_t> rows;
  for (const Row& row : log.rows) {
    EXPECT_EQ(row.catalogue, "UAC3");
    EXPECT_EQ(row.status, TEST_STATUS_FAIL);
    rows.push_back(row.row);
  }
  return rows;
}

// ---- TD 4.06 ----

struct HeaderCase {
  const char* name;
  Bytes set;
  // Exact expectation: order and repeats count, and an empty list means that no row may be logged.
  std::vector<uint32_t> rows;
  const char* line;  // a line it must write (empty: none in particular)
};

class AcHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(AcHeaderTest, LogsTheRowsOfEachFaultyField) {
  const HeaderCase& c = GetParam();
  RecordingLog log;
  uac3::AcHeaderChecks(log, c.set);
  EXPECT_EQ(RowNumbers(log), c.rows) << testing::PrintToString(log.Texts());
  // The first character is read without a null check, so a case that expects no particular line
  // must pass "" and not a null pointer.
  if (*c.line != '\0') { EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts()); }
}

// Changes only the header's own bLength. The bytes behind it and its wTotalLength stay as they
// were, so the length is the single fault in the set.
Bytes HeaderOf(uint8_t length) {
  Bytes set = FullTopology();
  // Offset 26 is the header's first byte: 9 bytes of configuration descriptor, 8 of IAD and 9 of
  // the AudioControl interface come before it.
  set[9 + 8 + 9] = length;
  return set;
}

Bytes FirstInterfaceVendor() {
  Bytes set = FullTopology();
  // Offset 6 of an interface descriptor is bInterfaceSubClass. The class byte before it stays
  // audio, so the interface stops being an AudioControl one by its subclass alone.
  set[9 + 8 + 6] = 0x00;
  return set;
}

// Puts a terminal directly behind the AudioControl interface, where the class-specific header
// would be. The interface itself is valid, so the checks get past it and end at the search for the
// header.
Bytes HeaderMissing() {
  return Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), InputTerminal(1, 0x0101, 1)});
}

// Categories 00h, 10h and FFh pass, while 11h and FEh, just inside the gap between them, log 13
// and 144. In bmControls the two lowest bits and the bits above them are judged apart: 5h has the
// accepted low value 1 plus bit 2 and logs 145 alone, 2h logs 85 and 84, and 6h has both faults
// and logs 145 before 85 and 84. The last cases end the test early, so they expect no rows and,
// where one is written, the line that says why.
INSTANTIATE_TEST_SUITE_P(
    Fields, AcHeaderTest,
    testing::Values(HeaderCase{"Good", FullTopology(), {}, ""},
                    HeaderCase{"CategoryZero", FullTopology(TopologyEntities(), 0x00), {}, ""},
                    HeaderCase{"CategoryLast", FullTopology(TopologyEntities(), 0x10), {}, ""},
                    HeaderCase{"CategoryOther", FullTopology(TopologyEntities(), 0xFF), {}, ""},
                    HeaderCase{"Category11", FullTopology(TopologyEntities(), 0x11), {13, 144}, ""},
                    HeaderCase{"CategoryFE", FullTopology(TopologyEntities(), 0xFE), {13, 144}, ""},
                    HeaderCase{"ControlsOne", FullTopology(TopologyEntities(), 0x01, 0x1), {}, ""},
                    HeaderCase{"ControlsTwo", FullTopology(TopologyEntities(), 0x01, 0x2), {85, 84}, ""},
                    HeaderCase{"ControlsThree", FullTopology(TopologyEntities(), 0x01, 0x3), {85, 84}, ""},
                    HeaderCase{"ControlsFour", FullTopology(TopologyEntities(), 0x01, 0x4), {145}, ""},
                    HeaderCase{"ControlsFive", FullTopology(TopologyEntities(), 0x01, 0x5), {145}, ""},
                    HeaderCase{"ControlsTopBit", FullTopology(TopologyEntities(), 0x01, 0x80000000u), {145}, ""},
                    HeaderCase{"AllFaults", FullTopology(TopologyEntities(), 0x11, 0x6), {13, 144, 145, 85, 84}, ""},
                    HeaderCase{"Length11", HeaderOf(11), {142}, ""},
                    // bmControls lies beyond a header of 9 bytes: only its length is judged.
                    HeaderCase{"Length9", HeaderOf(9), {142}, ""},
                    HeaderCase{"FirstInterfaceNotAudioControl", FirstInterfaceVendor(), {}, ""},
                    HeaderCase{"HeaderMissing", HeaderMissing(), {}, "Class specific Header Descriptor is not found."},
                    HeaderCase{"NoInterface", Configuration({Iad(0x01, 0x01, 0x30)}), {},
                               "Interface Descriptor not found."}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// The header's checks write their rows and no line of their own.
TEST(AcHeaderTest, TheChecksWriteRowsOnly) {
  // One good set, one with every category and controls fault at once, and one whose header is too
  // short for bmControls, so the passing, failing and shortened paths are each held to writing no
  // line.
  for (const Bytes& set : {FullTopology(), FullTopology(TopologyEntities(), 0x11, 0x6), HeaderOf(9)}) {
    RecordingLog log;
    uac3::AcHeaderChecks(log, set);
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  }
}

TEST(AcHeaderTest, ANonAudioFirstInterfaceEndsTheTestWithoutALine) {
  RecordingLog log;
  uac3::AcHeaderChecks(log, FirstInterfaceVendor());
  EXPECT_TRUE(log.lines.empty());
  // The contrast to the silent end above: an AudioControl interface without its header writes
  // exactly one line, and that line carries the abort status. A second log keeps the two runs
  // apart.
  RecordingLog aborted;
  uac3::AcHeaderChecks(aborted, HeaderMissing());
  ASSERT_EQ(aborted.lines.size(), 1u);
  EXPECT_EQ(aborted.lines[0].status, TEST_STATUS_ABORT);
}

// ---- TD 4.07 ----

struct Outcome {
  std::vector<uint32_t> rows;
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  int stallChecks = 0;
  std::vector<uint8_t> aliveChecks;
};

// Runs the checks against a simulated device configured with the set, the spec and the fault
// rules. The callbacks write into the local result through references, which is sound because the
// services are used only inside this call. A non-zero `alive` stands for a device that does not
// recover after a bad request.
Outcome RunHighCapability(const Bytes& set, rigsim::Uac3Spec spec = TopologySpec(),
                          std::vector<rigsim::FaultRule> faults = {}, RETURN_CODE alive = 0) {
  Outcome out;
  const auto model = ConfiguredModel(set, std::move(spec), std::move(faults));
  uac3::HighCapabilityServices s;
  // Requests are answered by the model and also recorded in `sent`, so tests can check the order
  // and the fields of what went out.
  s.requests = ServedBy(*model, &out.sent);
  s.refresh = [] {};
  // Counts the call and writes an information line, but adds no row and passes no judgement. Row
  // 586 in the cases below therefore comes from the checks themselves.
  s.stallExpected = [&out](RETURN_CODE rc) {
    ++out.stallChecks;
    out.log.Info("stall check 0x%08X", static_cast<uint32_t>(rc));
  };
  s.checkAlive = [&out, alive](uint8_t index) {
    out.aliveChecks.push_back(index);
    return alive;
  };
  // The final 3 is the index the checks hand to checkAlive, which is why a good run records 3, 3,
  // 3.
  uac3::HighCapabilityChecks(out.log, s, set, 3);
  // Taken after the checks have finished, since the rows are a copy of the log at this moment.
  out.rows = RowNumbers(out.log);
  return out;
}

TEST(HighCapabilityTest, AGoodDeviceServesEveryIdAndStallsTheThreeBadRequests) {
  const Outcome out = RunHighCapability(FullTopology());
  EXPECT_EQ(out.rows, std::vector<uint32_t>{}) << testing::PrintToString(out.log.Texts());
  // Clusters 1, 2, 1, 2, 1 (no terminal IDs), then the three bad requests.
  ASSERT_EQ(out.sent.size(), 5u * 2 + 3);
  for (const char* line : {"Making High Capability Descriptor request with invalid interface: ID = 0x0001, interface = 0xFF.",
                           "Making High Capability Descriptor request with invalid descriptor ID: ID = 0xFFFF, interface = 0x00.",
                           "Making High Capability Descriptor request to invalid endpoint: ID = 0x0001, endpoint = 0xFF."})
    EXPECT_NE(out.log.Find(line), nullptr) << line;
  // The endpoint request is the last one sent. Recipient 2 with direction 1 is a read addressed to
  // an endpoint, and wIndex 00FFh holds the endpoint number in its low byte with a zero high byte.
  const tagTS_CONTROL_REQUEST& endpoint = out.sent.back();
  EXPECT_EQ(endpoint.recipient, 0x02);
  EXPECT_EQ(endpoint.direction, 1);
  EXPECT_EQ(endpoint.inLength, 10);
  EXPECT_EQ(endpoint.wIndex, 0x00FF);
  EXPECT_EQ(out.stallChecks, 3);
  EXPECT_EQ(out.aliveChecks, (std::vector<uint8_t>{3, 3, 3}));
}

TEST(HighCapabilityTest, TerminalIdsAreReadAfterTheClusters) {
  std::vector<Bytes> entities = TopologyEntities();
  // Keeps cluster 1 and adds extended terminal ID 10h and connectors ID 11h, so a single terminal
  // supplies three kinds of ID.
  entities[0] = InputTerminal(1, 0x0101, 1, 0x10, 0x11);
  // Extended terminal ID 12h with a connectors ID of 0. Zero means no descriptor, so the expected
  // reads hold nothing for it.
  entities[5] = OutputTerminal(6, 0x0301, 5, 0x12, 0);
  rigsim::Uac3Spec spec = TopologySpec();
  //                       wLength   CS_INTERFACE EXTENDED_TERMINAL ID
  spec.highCapability.push_back({0, 0x10, Concat({Le16(8), {0x24, 0x04}, Le16(0x10), {0, 0}})});
  spec.highCapability.push_back({0, 0x11, Concat({Le16(8), {0x24, 0x0F}, Le16(0x11), {0, 0}})});
  spec.highCapability.push_back({0, 0x12, Concat({Le16(8), {0x24, 0x04}, Le16(0x12), {0, 0}})});
  const Outcome out = RunHighCapability(FullTopology(entities), spec);
  EXPECT_EQ(out.rows, std::vector<uint32_t>{}) << testing::PrintToString(out.log.Texts());
  std::vector<uint16_t> read;
  // Each descriptor is read twice, first its 2-byte length and then the whole. Keeping only the
  // 2-byte requests lists each read once and drops the bad requests at the end, which ask for
  // more.
  for (const tagTS_CONTROL_REQUEST& r : out.sent)
    if (r.inLength == 2) read.push_back(r.wValue);
  EXPECT_EQ(read, (std::vector<uint16_t>{1, 2, 1, 2, 1, 0x10, 0x11, 0x12}));
}

struct FaultCase {
  const char* name;
  // A function and not a finished outcome, so the device is built and the checks run inside the
  // test body, where a failed expectation counts against the right case.
  std::function<Outcome()> run;
  std::vector<uint32_t> rows;
  const char* line;
  // True when at least one of the requests that must stall was sent. It tells a test that went on
  // after its fault from one that ended there.
  bool stallRequestsMade;
};

class HighCapabilityFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(HighCapabilityFaultTest, LogsItsRowsAndEndsWhereTheTestEnds) {
  const FaultCase& c = GetParam();
  const Outcome out = c.run();
  EXPECT_EQ(out.rows, c.rows) << testing::PrintToString(out.log.Texts());
  if (*c.line != '\0') { EXPECT_NE(out.log.Find(c.line), nullptr) << testing::PrintToString(out.log.Texts()); }
  // Compares only whether there were any stall checks, not how many: the NotRecovered case makes
  // one and the cases that run to the end make three.
  EXPECT_EQ(out.stallChecks != 0, c.stallRequestsMade);
}

// Appends descriptors behind the last one and writes the new size into the configuration's
// wTotalLength, low byte first. Without that the additions would lie outside the length the set
// claims. The header's own wTotalLength is left alone, so they are not part of its block.
Bytes WithDescriptorsAfterTheStreamingInterface(std::initializer_list<Bytes> extra) {
  Bytes set = FullTopology();
  for (const Bytes& d : extra) set.insert(set.end(), d.begin(), d.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// These three have the one-byte length of ordinary descriptors, whereas those served on request
// start with a two-byte wLength. Their presence in the configuration set is the fault under test.
const Bytes kConnectorsInSet = {0x06, 0x24, 0x0F, 0x00, 0x00, 0x00};
const Bytes kExtendedInSet = {0x06, 0x24, 0x04, 0x00, 0x00, 0x00};
const Bytes kClusterInSet = {0x05, 0x26, 0x00, 0x00, 0x00};

// The header's wTotalLength ten bytes past its block: the streaming
// interface follows inside it.
Bytes TotalTenPast() {
  Bytes set = FullTopology();
  const size_t header = 9 + 8 + 9;
  // Only the low byte is changed and no carry goes into the next one, so the sum holds as long as
  // that byte is at most F5h.
  set[header + 4] = static_cast<uint8_t>(set[header + 4] + 10);
  return set;
}

// The header's wTotalLength one byte short: it ends inside the block's last
// descriptor, which ends the walk.
Bytes TotalOneShort() {
  Bytes set = FullTopology();
  const size_t header = 9 + 8 + 9;
  set[header + 4] = static_cast<uint8_t>(set[header + 4] - 1);
  return set;
}

// The only entity is an output terminal without extended terminal or connectors ID, and the
// streaming interface has no class-specific descriptors. No ID is left to read, so the test ends
// before it sends a request.
Bytes NoIds() {
  return Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), AcHeader({OutputTerminal(6, 0x0301, 1)}),
                        OutputTerminal(6, 0x0301, 1), Interface(1, 0x02, 0x30)});
}

// Terminal 1 names connectors ID 2, which is also cluster 2.
Outcome ClusterSharedWithConnectors() {
  std::vector<Bytes> entities = TopologyEntities();
  entities[0] = InputTerminal(1, 0x0101, 1, 0, 2);
  return RunHighCapability(FullTopology(entities));
}

// Terminal 1 names extended terminal 0x10, served with the cluster type
// (26h) beside its extended terminal subtype: checked as a cluster too, its
// ID is then found among the extended terminal IDs.
Outcome ExtendedTerminalTypedAsCluster() {
  std::vector<Bytes> entities = TopologyEntities();
  entities[0] = InputTerminal(1, 0x0101, 1, 0x10, 0);
  rigsim::Uac3Spec spec = TopologySpec();
  //                       wLength   CS_CLUSTER EXTENDED_TERMINAL ID
  spec.highCapability.push_back({0, 0x10, Concat({Le16(8), {0x26, 0x04}, Le16(0x10), {0, 0}})});
  return RunHighCapability(FullTopology(entities), spec);
}

// Makes the device accept a High Capability request it would otherwise stall. Type A1h addresses
// an interface and A2h an endpoint. An empty wValue leaves the ID open, so the rule fits whichever
// one is asked for.
rigsim::FaultRule Accepting(uint8_t bmRequestType, std::optional<uint16_t> wValue) {
  rigsim::FaultRule rule;
  rule.bmRequestType = bmRequestType;
  rule.bRequest = 0x06;
  rule.wValue = wValue;
  rule.action = rigsim::FaultRule::Action::Accept;
  return rule;
}

// Makes matching interface requests end in the given action instead of an answer or a stall. The
// filled optionals narrow the rule to one bad request, so the ordinary reads before it still
// succeed.
rigsim::FaultRule Failing(std::optional<uint16_t> wValue, std::optional<uint16_t> wIndex,
                          rigsim::FaultRule::Action action) {
  rigsim::FaultRule rule;
  rule.bmRequestType = 0xA1;
  rule.bRequest = 0x06;
  rule.wValue = wValue;
  rule.wIndex = wIndex;
  rule.action = action;
  rule.statusByte = 0x04;  // a transaction error
  return rule;
}

// Takes the rule by value and sets its request code here, so a caller names only the kind of wrong
// address the device should tolerate.
rigsim::Uac3Spec Misaddressed(rigsim::Uac3Misaddressed rule) {
  rigsim::Uac3Spec spec = TopologySpec();
  rule.request = 0x06;
  spec.misaddressed = {rule};
  return spec;
}

// The lengths apply to every High Capability answer, so the first 2-byte length read is already
// hit: one byte short leaves a single byte, and the test ends there.
rigsim::Uac3Spec HighCapabilityAnswers(uint16_t shortBy, uint16_t longBy) {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.answerLengths = {{.request = 0x06, .shortBy = shortBy, .longBy = longBy}};
  return spec;
}

rigsim::Uac3Spec WithCluster2Type(uint8_t type) {
  rigsim::Uac3Spec spec = TopologySpec();
  // Entry 1 is cluster 2, and byte 2 is the descriptor type that follows the two-byte wLength.
  spec.highCapability[1].bytes[2] = type;
  return spec;
}

// Two things explain the row lists. A fault in cluster 2 is logged twice because the topology
// refers to it twice: A6h is 26h with bit 7 set, giving 91 and 91, and 46h has 10b instead of 01b
// in bits 6 to 5, giving 92 and 92. A failed read logs 584, 585 and 586 and then 80, and ends the
// test, as a shared ID does with 93, so no bad request follows. A bad request that does not stall
// costs one 586 and the test goes on.
INSTANTIATE_TEST_SUITE_P(
    Faults, HighCapabilityFaultTest,
    testing::Values(
        FaultCase{"ConnectorsInTheSetTwice",
                  [] { return RunHighCapability(WithDescriptorsAfterTheStreamingInterface({kConnectorsInSet, kConnectorsInSet})); },
                  {88, 79}, "", true},
        FaultCase{"ExtendedTerminalInTheSet",
                  [] { return RunHighCapability(WithDescriptorsAfterTheStreamingInterface({kExtendedInSet})); }, {79, 88},
                  "", true},
        FaultCase{"ClusterInTheSet",
                  [] { return RunHighCapability(WithDescriptorsAfterTheStreamingInterface({kClusterInSet})); }, {79, 88},
                  "", true},
        FaultCase{"WTotalLengthTenBytesPast", [] { return RunHighCapability(TotalTenPast()); }, {},
                  "The wTotalLength is not equal to total class specific length 0x008E.", false},
        FaultCase{"WTotalLengthEndsInsideTheLastDescriptor", [] { return RunHighCapability(TotalOneShort()); }, {}, "",
                  true},
        FaultCase{"NoIds", [] { return RunHighCapability(NoIds()); }, {},
                  "Couldn't find High Capability ID's in any class-specific Descriptors.", false},
        FaultCase{"ReadStalls", [] { return RunHighCapability(FullTopology(), rigsim::Uac3Spec{}); },
                  {584, 585, 586, 80}, "Could not get HCD.  (Status = 0x80004008)", false},
        FaultCase{"ClusterSharedWithConnectors", ClusterSharedWithConnectors, {93}, "", false},
        FaultCase{"ExtendedTerminalTypedAsCluster", ExtendedTerminalTypedAsCluster, {93}, "", false},
        FaultCase{"TypeBit7", [] { return RunHighCapability(FullTopology(), WithCluster2Type(0xA6)); }, {91, 91}, "", true},
        FaultCase{"TypeBits6To5", [] { return RunHighCapability(FullTopology(), WithCluster2Type(0x46)); }, {92, 92}, "",
                  true},
        FaultCase{"AnswersUnknownId", [] { return RunHighCapability(FullTopology(), TopologySpec(), {Accepting(0xA1, 0xFFFF)}); },
                  {586}, "", true},
        FaultCase{"AnswersEndpointRecipient",
                  [] { return RunHighCapability(FullTopology(), TopologySpec(), {Accepting(0xA2, std::nullopt)}); }, {586},
                  "", true},
        // A request that must STALL answered with a time-out or another error.
        FaultCase{"InvalidInterfaceTimesOut",
                  [] {
                    // The endpoint request also carries wIndex 00FFh, but its request type is A2h
                    // and this rule matches only A1h. Just the invalid interface request times
                    // out, hence a single 586.
                    return RunHighCapability(FullTopology(), TopologySpec(),
                                             {Failing(std::nullopt, 0x00FF, rigsim::FaultRule::Action::NoAnswer)});
                  },
                  {586}, "", true},
        FaultCase{"UnknownIdEndsInAnError",
                  [] {
                    // FFFFh is the unknown ID and no cluster uses it, so the reads of clusters 1
                    // and 2 are untouched whatever the interface.
                    return RunHighCapability(FullTopology(), TopologySpec(),
                                             {Failing(0xFFFF, std::nullopt, rigsim::FaultRule::Action::Error)});
                  },
                  {586}, "", true},
        // The descriptor itself served where the function must STALL.
        FaultCase{"AnyInterfaceTakenForTheAudioControlOne",
                  [] { return RunHighCapability(FullTopology(), Misaddressed({.anyInterface = true})); }, {586}, "", true},
        FaultCase{"EndpointTakenForTheAudioControlInterface",
                  [] { return RunHighCapability(FullTopology(), Misaddressed({.endpoint = true})); }, {586}, "", true},
        // Answers cut short, or run past wLength (babble): the first read fails.
        FaultCase{"ReadAnsweredShort", [] { return RunHighCapability(FullTopology(), HighCapabilityAnswers(1, 0)); },
                  {584, 585, 586, 80}, "Could not get HCD.  (Status = 0x8000400B)", false},
        FaultCase{"ReadAnsweredLong", [] { return RunHighCapability(FullTopology(), HighCapabilityAnswers(0, 1)); },
                  {584, 585, 586, 80}, "Could not get HCD.", false},
        FaultCase{"NotRecovered",
                  [] { return RunHighCapability(FullTopology(), TopologySpec(), {}, static_cast<RETURN_CODE>(0x80004000u)); },
                  {}, "Could not recover the device. (Status = 0x80004000)", true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(HighCapabilityTest, AnUnrecoveredDeviceEndsTheTestAfterTheFirstBadRequest) {
  const Outcome out = RunHighCapability(FullTopology(), TopologySpec(), {}, static_cast<RETURN_CODE>(0x80004000u));
  // One stall check and not three: the device is asked for a sign of life after each bad request,
  // and a failure there stops the remaining two. The abort is then the last line in the log.
  EXPECT_EQ(out.stallChecks, 1);
  EXPECT_EQ(out.log.lines.back().status, TEST_STATUS_ABORT);
}

TEST(HighCapabilityTest, TheLastAudioControlInterfaceIsAsked) {
  // A second AudioControl interface (number 2) after the streaming one.
  Bytes set = FullTopology();
  // The second header has no entities, so the IDs still come from the first interface. What
  // changes is the interface number the requests are sent to.
  const Bytes second = Concat({Interface(2, 0x01, 0x30), AcHeader({})});
  set.insert(set.end(), second.begin(), second.end());
  set[2] = static_cast<uint8_t>(set.size());
  const Outcome out = RunHighCapability(set);
  ASSERT_FALSE(out.sent.empty());
  // The interface number is the low byte of wIndex. A value of 2 shows that even the first read
  // goes to the later AudioControl interface and not to interface 0.
  EXPECT_EQ(out.sent.front().wIndex, 0x0002);
  EXPECT_NE(out.log.Find("with invalid descriptor ID: ID = 0xFFFF, interface = 0x02."), nullptr);
}

// The anyEntity knob: a High Capability request with an entity byte, and a
// CUR to an entity the function does not have, answered instead of STALLed.
TEST(MisaddressedKnobTest, AnyEntityAnswersWhatAGoodFunctionStalls) {
  uac3::UAC3_CLASS_REQUEST highCapability;
  highCapability.bRequest = 0x06;
  highCapability.channel = 0x01;  // wValue: cluster 1
  // The cluster ID is valid, so the non-zero entity is the only thing wrong with this request.
  highCapability.entityId = 0x05;
  highCapability.wLength = 10;
  uac3::UAC3_CLASS_REQUEST cur;
  cur.bRequest = 0x01;
  cur.controlSelector = 0x01;
  // No entity of the topology has ID 63h, while the rest of the request is an ordinary one-byte
  // read.
  cur.entityId = 0x63;
  cur.wLength = 1;
  // The round without the knob is the control: it shows that both requests stall by default, so
  // the answers in the second round are due to the knob alone.
  for (const bool knob : {false, true}) {
    rigsim::Uac3Spec spec = TopologySpec();
    // A rule covers one request code, so the High Capability read and the CUR each need their own.
    if (knob) spec.misaddressed = {{.request = 0x06, .anyEntity = true}, {.request = 0x01, .anyEntity = true}};
    const auto model = ConfiguredModel(FullTopology(), spec);
    const uac3::RequestServices device = ServedBy(*model);
    std::array<uint8_t, 10> buffer{};
    // A successful read returns the number of bytes moved, here the full wLength of 10, and 1 for
    // the CUR below.
    const RETURN_CODE answered = knob ? 10 : uac3::kStall;
    EXPECT_EQ(uac3::DoGetRequest(device, highCapability, buffer.data()), answered) << knob;
    EXPECT_EQ(uac3::DoGetRequest(device, cur, buffer.data()), knob ? 1 : uac3::kStall) << knob;
  }
}

}  // namespace
}  // namespace uac3test
