// TD 4.57 and TD 4.58 against a simulated UAC 3.0 device whose
// AudioStreaming interfaces and data endpoints answer as the class says,
// with single requests twisted into the faults the tests must catch.
#include <gtest/gtest.h>

#include <cstdio>

#include <audiotests/standard_checks.h>
#include <audiotests/streaming_controls.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace {

using namespace uac3test;

// Descriptor type values of the endpoint companions. StreamingSet uses the first to choose between
// the six-byte and the eight-byte form.
constexpr uint8_t kSsCompanion = 0x30;
constexpr uint8_t kSspIsoCompanion = 0x31;

// One alternate setting other than 0 of an AudioStreaming interface.
struct Setting {
  // The defaults describe one complete, good setting, so a test changes only what it is about. The
  // field order matters as well: Setting{2, 1, 0x15, 0x01, 0x02} fills the fields by position and
  // means interface 2, setting 1, endpoint 0x02.
  uint8_t interfaceNumber = 1;
  uint8_t alternate = 1;
  // Two bits per control, lowest pair first: 0x15 is binary 01 01 01, so each of the three pairs
  // holds 1.
  uint8_t asControls = 0x15;  // all three read-only
  uint8_t formats = 0x01;     // PCM
  uint8_t endpoint = 0x81;
  uint8_t endpointControls = 0x15;  // Pitch, Data Overrun, Data Underrun, read-only
  // Emitted in this order. A type other than kSsCompanion is written as a SuperSpeedPlus
  // companion.
  std::vector<uint8_t> companions;  // descriptor types between the endpoint and its class-specific one
  bool withEndpoint = true;
  // Has an effect only together with withEndpoint, since StreamingSet leaves the loop body before
  // this descriptor when there is no endpoint.
  bool withClassSpecificEndpoint = true;
};

// The bytes must add up to the bLength of 0x17, that is 23: a header of 4, controls 4, cluster 2,
// formats 8 and 5 more. Multi-byte fields are little-endian, so asControls and formats fill only
// the lowest byte of their fields.
Bytes AsGeneral(const Setting& s) {
  //       bLength type sub link  bmControls            cluster    bmFormats (8)                  subslot bits aux  ctlSize
  return {0x17, 0x24, 0x01, 0x01, s.asControls, 0, 0, 0, 0x01, 0x00, s.formats, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10,
          0,    0,    0};
}

// AudioControl interface 0 with an empty header, then each setting after
// its interface's alternate setting 0.
Bytes StreamingSet(const std::vector<Setting>& settings) {
  // Bytes 2 and 3 are the total length, left at zero until everything has been appended.
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30, 3));
  add(Interface(0, 0x01, 0x30));
  add(AcHeader({}));
  // 0xFF stands for no interface opened yet, so the first setting always brings its alternate
  // setting 0 along, unless its interface were numbered 0xFF.
  uint8_t opened = 0xFF;
  for (const Setting& s : settings) {
    // Alternate setting 0 is written when the interface number changes. Settings 1 and 2 of one
    // interface therefore share a single alternate setting 0, provided they stand next to each
    // other in the list.
    if (s.interfaceNumber != opened) add(Interface(s.interfaceNumber, 0x02, 0x30));
    opened = s.interfaceNumber;
    add({0x09, 0x04, s.interfaceNumber, s.alternate, static_cast<uint8_t>(s.withEndpoint ? 1 : 0), 0x01, 0x02, 0x30,
         0x00});
    add(AsGeneral(s));
    // Without an endpoint the companions and the class-specific descriptor are left out too, so
    // the next setting's interface descriptor follows directly or the set ends.
    if (!s.withEndpoint) continue;
    add({0x07, 0x05, s.endpoint, 0x0D, 0xC0, 0x00, 0x04});
    for (uint8_t type : s.companions) {
      if (type == kSsCompanion) add({0x06, kSsCompanion, 0x00, 0x00, 0xC0, 0x00});
      else add({0x08, kSspIsoCompanion, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00});
    }
    if (s.withClassSpecificEndpoint) add({0x0A, 0x25, 0x01, s.endpointControls, 0, 0, 0, 0, 0, 0});
  }
  // The length is little-endian: 300 bytes, 0x012C, would be stored as 0x2C, 0x01. Tests that
  // append descriptors afterwards have to set it again; they write only byte 2, which is enough
  // while the total stays below 256.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// What a run leaves behind for the checks: the log, the requests in the order sent, one entry per
// alive check, and the row numbers copied out of the log so that they compare with a plain list.
struct Outcome {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
  std::vector<uint32_t> rows;
};

// Common frame of both tests: sets up a model device from the descriptors, puts the twists over
// its answers, runs the test and collects the traces. aliveResult is the answer to every alive
// check, so a value other than 0 makes the first recovery fail.
template <class Test>
Outcome Served(const Bytes& set, const std::vector<Twist>& twists, RETURN_CODE aliveResult, Test test) {
  Outcome run;
  auto model = ConfiguredModel(set, rigsim::Uac3Spec{});
  // The services record through pointers into run, and the model serves the requests, so both have
  // to live until test returns.
  const uac3::RequestServices device = Twisted(ServedBy(*model, nullptr, &run.alive), twists, &run.sent, aliveResult);
  test(run.log, device);
  for (const Row& r : run.log.rows) run.rows.push_back(r.row);
  return run;
}

// The lambda holds set by reference, which is enough because Served calls it before returning.
Outcome EndpointRun(const Bytes& set, const std::vector<Twist>& twists = {}, RETURN_CODE aliveResult = 0) {
  return Served(set, twists, aliveResult, [&set](RecordingLog& log, const uac3::RequestServices& device) {
    uac3::EndpointControlTest(log, device, set, 0);
  });
}

// Compares the status for equality, not as a mask, and keeps log order, so the result can be
// checked against a full list of texts.
std::vector<std::string> LinesAt(const RecordingLog& log, TEST_STATUS status) {
  std::vector<std::string> texts;
  for (const LineSeen& l : log.lines)
    if (l.status == status) texts.push_back(l.text);
  return texts;
}

// ---- TD 4.58 ----

TEST(EndpointControlTest, AGoodEndpointIsReadAndRefusesEveryRange) {
  const Outcome run = EndpointRun(StreamingSet({Setting{}}));
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ERROR | TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  for (const char* name : {"Pitch", "Data Overrun", "Data Underrun"}) {
    const std::string headline = std::string("<== ") + name +
                                 " Control for Class-Specific AS Isochronous Audio Data Endpoint Descriptor with "
                                 "endpoint address : 0x81 ==>";
    EXPECT_NE(run.log.Find(headline), nullptr) << headline;
  }
  // Per control: GET CUR of one byte, then the two-stage GET RANGE whose
  // first step the device refuses; all to the endpoint, wIndex its number.
  ASSERT_EQ(run.sent.size(), 6u);
  // The index gives both halves of the expectation: i / 2 + 1 is the control selector, and i % 2
  // tells the read from the range. For i = 3 that is selector 2, so wValue 0x0200, a GET RANGE and
  // two bytes for the count.
  for (size_t i = 0; i < run.sent.size(); ++i) {
    const tagTS_CONTROL_REQUEST& r = run.sent[i];
    EXPECT_EQ(r.recipient, uac3::kRecipientEndpoint);
    EXPECT_EQ(r.requestType, uac3::kClassType);
    EXPECT_EQ(r.direction, 1);
    EXPECT_EQ(r.wIndex, 0x0001);
    EXPECT_EQ(r.wValue, (i / 2 + 1) << 8);
    EXPECT_EQ(r.bRequest, i % 2 == 0 ? uac3::kRequestCur : uac3::kRequestRange);
    EXPECT_EQ(r.inLength, i % 2 == 0 ? 1 : 2);
  }
  EXPECT_EQ(run.alive.size(), 3u);  // after each refused GET RANGE
}

struct EndpointFault {
  const char* name;
  std::vector<Twist> twists;
  std::vector<uint32_t> rows;
  // The good endpoint has 3 checks, one after each refused GET RANGE. A refused read adds one,
  // giving 4; an answered range takes its own away, giving 2.
  size_t aliveChecks;
};

class EndpointFaultTest : public testing::TestWithParam<EndpointFault> {};

TEST_P(EndpointFaultTest, LogsItsRowsInOrder) {
  const EndpointFault& c = GetParam();
  const Outcome run = EndpointRun(StreamingSet({Setting{}}), c.twists);
  EXPECT_EQ(run.rows, c.rows);
  EXPECT_EQ(run.alive.size(), c.aliveChecks);
  // A fault found in an answer must not end the test: abort is kept for a device that does not
  // recover or a configuration that cannot be walked.
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// The fields go by position: selector, request, true for a read, true for a STALL, then the bytes
// answered. The same layout holds for all twist helpers here.
Twist CurAnswer(uint8_t selector, uint8_t value) { return {selector, uac3::kRequestCur, true, false, {value}}; }
Twist CurStall(uint8_t selector) { return {selector, uac3::kRequestCur, true, true}; }
// A count of 1 in two little-endian bytes, then one sub-range with minimum 0, maximum 1 and
// resolution 1, one byte each.
Twist RangeAnswer(uint8_t selector) { return {selector, uac3::kRequestRange, true, false, {0x01, 0x00, 0, 1, 1}}; }

// The last row tells the control and the kind of fault. For the second control a bad value gives
// 566, a refused read 564 and an answered range 565; for Pitch the refused read and the answered
// range share 561.
INSTANTIATE_TEST_SUITE_P(
    Faults, EndpointFaultTest,
    testing::Values(EndpointFault{"pitch_0", {CurAnswer(1, 0)}, {}, 3},
                    EndpointFault{"pitch_1", {CurAnswer(1, 1)}, {}, 3},
                    EndpointFault{"pitch_2", {CurAnswer(1, 2)}, {562}, 3},
                    EndpointFault{"overrun_2", {CurAnswer(2, 2)}, {566}, 3},
                    EndpointFault{"underrun_ff", {CurAnswer(3, 0xFF)}, {570}, 3},
                    // A refused read is followed by the alive check, and the RANGE still by its own.
                    EndpointFault{"pitch_cur_stall", {CurStall(1)}, {43, 39, 561}, 4},
                    EndpointFault{"overrun_cur_stall", {CurStall(2)}, {43, 39, 564}, 4},
                    EndpointFault{"underrun_cur_stall", {CurStall(3)}, {43, 39, 568}, 4},
                    // An answered RANGE is not followed by an alive check.
                    EndpointFault{"pitch_range", {RangeAnswer(1)}, {43, 39, 561}, 2},
                    EndpointFault{"overrun_range", {RangeAnswer(2)}, {43, 39, 565}, 2},
                    EndpointFault{"underrun_range", {RangeAnswer(3)}, {43, 39, 569}, 2},
                    // A RANGE whose count is answered but whose block is refused is still no STALL of
                    // the request as a whole only when the block step stalls.
                    EndpointFault{"range_block_stalls",
                                  {{2, uac3::kRequestRange, true, true, {}, 0xFF, 0, {}, 3},
                                   {2, uac3::kRequestRange, true, false, {0x01, 0x00}, 0xFF, 0, {}, 2}},
                                  {},
                                  3},
                    EndpointFault{"range_block_short",
                                  {{2, uac3::kRequestRange, true, false, {0x01, 0x00}, 0xFF, 0, {}, 0}},
                                  {43, 39, 565},
                                  2}),
    [](const testing::TestParamInfo<EndpointFault>& info) { return std::string(info.param.name); });

// The GET RANGE of an endpoint control asks one-byte sub-ranges: a count of
// 2 is followed by a block of 2 + 2 bytes.
TEST(EndpointControlTest, TheRangeBlockIsAskedWithSubRangesOfOneByte) {
  // The last field of a twist ties it to a request length. The first twist answers the two-byte
  // count request with 2, the second the four-byte request for the block; ranges of the other
  // controls stay refused.
  const Outcome run = EndpointRun(StreamingSet({Setting{}}),
                                  {{1, uac3::kRequestRange, true, false, {0x02, 0x00}, 0xFF, 0, {}, 2},
                                   {1, uac3::kRequestRange, true, false, {0x02, 0x00, 0, 1}, 0xFF, 0, {}, 4}});
  std::vector<uint16_t> asked;
  // Selector 1 alone is collected, as the other two controls also send a count request each.
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if (r.bRequest == uac3::kRequestRange && (r.wValue >> 8) == 1) asked.push_back(r.inLength);
  EXPECT_EQ(asked, (std::vector<uint16_t>{2, 4}));
  // Even a well-formed answer is a fault, since an endpoint control has to refuse GET RANGE.
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{43, 39, 561}));
}

TEST(EndpointControlTest, AbsentControlsAreWarnedAndNotAskedFor) {
  Setting s;
  s.endpointControls = 0x00;
  const Outcome run = EndpointRun(StreamingSet({s}));
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_WARNING),
            (std::vector<std::string>{
                "<== Pitch Control is not present in Class-Specific AS Isochronous Audio Data Endpoint Descriptor "
                "with endpoint address : 0x81 ==>",
                "<== Data Overrun Control is not present in Class-Specific AS Isochronous Audio Data Endpoint "
                "Descriptor with endpoint address : 0x81 ==>",
                "<== Data Underrun Control is not present in Class-Specific AS Isochronous Audio Data Endpoint "
                "Descriptor with endpoint address : 0x81 ==>"}));
}

// Any pair other than 0 counts as present, read-only or not. With pair 0x02 and control 1 the byte
// is 0x08: only selector 2 is asked for, with one read and one range, and the other two controls
// are warned about.
TEST(EndpointControlTest, EachPairDeclaresItsOwnControl) {
  for (uint8_t pair : {0x01, 0x02, 0x03}) {
    for (uint8_t control = 0; control < 3; ++control) {
      Setting s;
      s.endpointControls = static_cast<uint8_t>(pair << (2 * control));
      const Outcome run = EndpointRun(StreamingSet({s}));
      ASSERT_EQ(run.sent.size(), 2u) << int(pair) << " " << int(control);
      EXPECT_EQ(run.sent[0].wValue >> 8, control + 1);
      EXPECT_EQ(LinesAt(run.log, TEST_STATUS_WARNING).size(), 2u);
    }
  }
}

// At SuperSpeed the endpoint companion (and a SuperSpeedPlus isochronous
// one) stands between the data endpoint and its class-specific descriptor.
TEST(EndpointControlTest, TheSuperSpeedCompanionsAreSteppedOver) {
  for (const std::vector<uint8_t>& companions :
       {std::vector<uint8_t>{kSsCompanion}, std::vector<uint8_t>{kSsCompanion, kSspIsoCompanion}}) {
    // A fresh setting in each round, so that only the companions differ between the two runs.
    Setting s;
    s.companions = companions;
    const Outcome run = EndpointRun(StreamingSet({s}));
    EXPECT_TRUE(run.rows.empty());
    EXPECT_EQ(run.log.Collected() & (TEST_STATUS_FAIL | TEST_STATUS_WARNING), 0u);
    // All six requests go out only if the class-specific descriptor was found behind the
    // companions; an empty row list alone would not show that.
    EXPECT_EQ(run.sent.size(), 6u);
  }
}

TEST(EndpointControlTest, AMissingClassSpecificEndpointFailsThatSettingAlone) {
  Setting without;
  without.withClassSpecificEndpoint = false;
  Setting second;
  second.interfaceNumber = 2;
  second.endpoint = 0x02;
  // The second setting is complete, so all six requests must belong to it, which its endpoint
  // number 2 in wIndex confirms.
  const Outcome run = EndpointRun(StreamingSet({without, second}));
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_FAIL), std::vector<std::string>{"Class specific endpoint is not present."});
  EXPECT_TRUE(run.rows.empty());
  ASSERT_EQ(run.sent.size(), 6u);
  EXPECT_EQ(run.sent[0].wIndex, 0x0002);
  // The skip line is kept for a configuration in which no setting has the descriptor.
  EXPECT_EQ(run.log.Find("so skipping"), nullptr);
}

TEST(EndpointControlTest, WithoutAnyClassSpecificEndpointTheSkipLineIsRed) {
  Setting without;
  without.withClassSpecificEndpoint = false;
  const Outcome run = EndpointRun(StreamingSet({without}));
  // With one incomplete setting and no complete one the test closes with this line, at information
  // level and told apart only by its style.
  const LineSeen* skip =
      run.log.Find("Class specific endpoint Descriptor is not present, so skipping this Test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->status, TEST_STATUS_INFO);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
}

TEST(EndpointControlTest, SettingZeroAloneIsNotTested) {
  // StreamingSet writes alternate setting 0 only in front of another setting, so a lone one has to
  // be appended by hand and the length set again.
  Bytes set = StreamingSet({});
  const Bytes alternateZero = Interface(1, 0x02, 0x30);
  set.insert(set.end(), alternateZero.begin(), alternateZero.end());
  set[2] = static_cast<uint8_t>(set.size());
  const Outcome run = EndpointRun(set);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_NE(run.log.Find("so skipping this Test case."), nullptr);
}

TEST(EndpointControlTest, ASettingWithoutAnyEndpointAfterItEndsTheTest) {
  Setting none;
  none.withEndpoint = false;
  const Outcome run = EndpointRun(StreamingSet({none}));
  // An absent standard endpoint aborts, whereas an absent class-specific one only fails its own
  // setting. The abort also keeps the skip line from being logged.
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_ABORT),
            std::vector<std::string>{"Standard AS Endpoint Descriptor endpoint is not present."});
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.log.Find("so skipping"), nullptr);
}

TEST(EndpointControlTest, EndpointsOfBothDirectionsAreAddressedByTheirNumber) {
  Setting in;
  in.endpoint = 0x81;
  Setting out;
  out.interfaceNumber = 2;
  out.endpoint = 0x01;
  const Outcome run = EndpointRun(StreamingSet({in, out}));
  ASSERT_EQ(run.sent.size(), 12u);
  // 0x81 and 0x01 share endpoint number 1 and differ in the direction bit, which wIndex does not
  // carry here. The headline does show the full address, so the second endpoint appears as 0x1.
  for (const tagTS_CONTROL_REQUEST& r : run.sent) EXPECT_EQ(r.wIndex, 0x0001);
  EXPECT_NE(run.log.Find("endpoint address : 0x1 ==>"), nullptr);
}

TEST(EndpointControlTest, AFailedRecoveryEndsTheTest) {
  // The second interface is there to show that the abort ends the whole walk and not just the
  // current setting.
  const Outcome run = EndpointRun(StreamingSet({Setting{}, Setting{2, 1, 0x15, 0x01, 0x02}}), {},
                              static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_ABORT),
            std::vector<std::string>{"Could not recover the device. (Status = 0x80004000)"});
  EXPECT_EQ(run.sent.size(), 2u);  // the Pitch read and the refused RANGE count
}

TEST(EndpointControlTest, AFailedRecoveryAfterARefusedReadEndsTheTest) {
  const Outcome run = EndpointRun(StreamingSet({Setting{}}), {CurStall(1)}, static_cast<RETURN_CODE>(0x80004000u));
  // The rows of the refused read are logged although the recovery fails after it, and the GET
  // RANGE for Pitch is no longer sent.
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{43, 39, 561}));
  EXPECT_EQ(run.sent.size(), 1u);
}

// ---- TD 4.57 ----

struct StreamingKnobs {
  // The knobs cover what a Twist cannot reach: GET_INTERFACE has a service of its own, and the
  // alive result applies to the whole run.
  uint8_t current = 0;  // what GET_INTERFACE answers
  RETURN_CODE getInterface = 0;
  RETURN_CODE alive = 0;
};

Outcome StreamingRun(const Bytes& set, const std::vector<Twist>& twists = {}, StreamingKnobs k = {}) {
  return Served(set, twists, k.alive, [&set, k](RecordingLog& log, const uac3::RequestServices& device) {
    uac3::AsInterfaceServices streaming;
    // The alternate setting is written even when getInterface is a failure, so the test under
    // check has to go by the return code and not by the value.
    streaming.getInterface = [k](uint8_t, uint8_t& alternate) {
      alternate = k.current;
      return k.getInterface;
    };
    uac3::AudioStreamingControlTest(log, device, streaming, set, 0);
  });
}

TEST(AudioStreamingControlTest, AGoodInterfaceIsReadAndRefusesEverySetAndRange) {
  const Outcome run = StreamingRun(StreamingSet({Setting{}}));
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ERROR | TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  for (const char* headline :
       {"<== Active Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : 0x1 "
        "alternate setting : 0x1 ==>",
        "<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : 0x1 ==>",
        "<== Audio Data Format Control for Class-Specific AS Interface Descriptor with interface no : 0x1 ==>",
        "Alternate setting 0x0 is valid for interface 0x1", "Alternate setting 0x1 is valid for interface 0x1"})
    EXPECT_NE(run.log.Find(headline), nullptr) << headline;
  // A: GET CUR, SET CUR, GET RANGE (count); B: GET CUR of bSize, of the
  // whole block, SET CUR, GET RANGE; C: GET CUR, SET CUR, GET RANGE.
  struct Expected {
    // Direction is 1 for a read and 0 for a write, and length is the data stage in that direction.
    uint8_t selector, bRequest, direction;
    uint16_t length;
  };
  // The two reads of selector 2 depend on each other: the first fetches the one-byte bSize, here
  // 1, the second asks for 1 + 1 = 2 bytes. That makes four requests for this control against
  // three for each of the others, ten in all.
  const std::vector<Expected> expected = {{1, 1, 1, 1}, {1, 1, 0, 1}, {1, 2, 1, 2}, {2, 1, 1, 1}, {2, 1, 1, 2},
                                          {2, 1, 0, 1}, {2, 2, 1, 2}, {3, 1, 1, 8}, {3, 1, 0, 8}, {3, 2, 1, 2}};
  ASSERT_EQ(run.sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const tagTS_CONTROL_REQUEST& r = run.sent[i];
    EXPECT_EQ(r.recipient, uac3::kRecipientInterface) << i;
    EXPECT_EQ(r.wValue, expected[i].selector << 8) << i;
    EXPECT_EQ(r.wIndex, 0x0001) << i;
    EXPECT_EQ(r.bRequest, expected[i].bRequest) << i;
    EXPECT_EQ(r.direction, expected[i].direction) << i;
    // A request carries its length in a different field for each direction, so the direction
    // decides which one is compared.
    EXPECT_EQ(r.direction != 0 ? r.inLength : r.outLength, expected[i].length) << i;
  }
  EXPECT_EQ(run.alive.size(), 6u);  // after A2, A3, B4, B5, C2 and C3
}

struct StreamingFault {
  const char* name;
  std::vector<Twist> twists;
  std::vector<uint32_t> rows;
  size_t aliveChecks;
  // Stands last with a default so that most cases can leave it out; setting 0 is then the active
  // one.
  uint8_t current = 0;
};

class AudioStreamingFaultTest : public testing::TestWithParam<StreamingFault> {};

TEST_P(AudioStreamingFaultTest, LogsItsRowsInOrder) {
  const StreamingFault& c = GetParam();
  StreamingKnobs k;
  k.current = c.current;
  const Outcome run = StreamingRun(StreamingSet({Setting{}}), c.twists, k);
  EXPECT_EQ(run.rows, c.rows);
  EXPECT_EQ(run.alive.size(), c.aliveChecks);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// A length of 0 leaves the twist open to reads of any size. Selector 2 needs the limit, because
// its size read and its block read differ only in length.
Twist Cur(uint8_t selector, Bytes answer, uint16_t length = 0) {
  return {selector, uac3::kRequestCur, true, false, std::move(answer), 0xFF, 0, {}, length};
}
// A write that is accepted where the good device refuses it.
Twist SetTaken(uint8_t selector) { return {selector, uac3::kRequestCur, false, false}; }
// A count of zero is still an answer, and that is enough for the fault; no sub-range is needed.
Twist Range(uint8_t selector) { return {selector, uac3::kRequestRange, true, false, {0x00, 0x00}}; }
Twist Refused(uint8_t selector, uint16_t length) {
  return {selector, uac3::kRequestCur, true, true, {}, 0xFF, 0, {}, length};
}

// The good run has 6 alive checks, and a refused read adds a seventh. Unlike in the endpoint test,
// an answered range keeps its check, so those cases stay at 6. In "active_other" setting 2 is
// active and 3 is read, which is neither 0 nor 2. "format_high_byte" has the right first byte and
// differs only in the last, so all eight bytes must be compared.
INSTANTIATE_TEST_SUITE_P(
    Faults, AudioStreamingFaultTest,
    testing::Values(
        // The Active Alternate Setting may read 0 or the setting selected.
        StreamingFault{"active_0", {Cur(1, {0})}, {}, 6},
        StreamingFault{"active_current", {Cur(1, {2})}, {}, 6, 2},
        StreamingFault{"active_other", {Cur(1, {3})}, {542, 534}, 6, 2},
        StreamingFault{"active_refused", {Refused(1, 1)}, {43, 39, 534, 539, 541, 542}, 7},
        // A taken SET CUR is still followed by the alive check.
        StreamingFault{"active_set_taken", {SetTaken(1)}, {539}, 6},
        StreamingFault{"active_range", {Range(1)}, {541}, 6},
        // A size read that moves no byte fails as a refused one does.
        StreamingFault{"valid_size_empty", {Cur(2, {}, 1)}, {43, 39, 544, 546}, 7},
        StreamingFault{"valid_size_refused", {Refused(2, 1)}, {43, 39, 544, 546}, 7},
        StreamingFault{"valid_block_refused", {Refused(2, 2)}, {43, 39, 544}, 7},
        // A taken SET CUR of the Valid Alternate Settings is not followed by one.
        StreamingFault{"valid_set_taken", {SetTaken(2)}, {546}, 5},
        StreamingFault{"valid_range", {Range(2)}, {548}, 6},
        StreamingFault{"format_equal", {Cur(3, {1, 0, 0, 0, 0, 0, 0, 0})}, {}, 6},
        StreamingFault{"format_other", {Cur(3, {4, 0, 0, 0, 0, 0, 0, 0})}, {556, 559}, 6},
        StreamingFault{"format_high_byte", {Cur(3, {1, 0, 0, 0, 0, 0, 0, 0x80})}, {556, 559}, 6},
        StreamingFault{"format_refused", {Refused(3, 8)}, {43, 39, 556}, 7},
        StreamingFault{"format_set_taken", {SetTaken(3)}, {556, 557}, 6},
        StreamingFault{"format_range", {Range(3)}, {557}, 6}),
    [](const testing::TestParamInfo<StreamingFault>& info) { return std::string(info.param.name); });

struct BitmapCase {
  const char* name;
  // Must hold at least one byte, because the test takes the answer to the size read from
  // answer[0].
  Bytes answer;  // bSize and the bitmap
  std::vector<unsigned> valid;
  bool d0Line;
  std::vector<uint32_t> rows = {};
};

class ValidBitmapTest : public testing::TestWithParam<BitmapCase> {};

TEST_P(ValidBitmapTest, ListsTheValidSettingsAndTheD0Line) {
  const BitmapCase& c = GetParam();
  // The first twist serves the one-byte size read with bSize alone, and the second, not tied to a
  // length, serves the block read with the whole answer.
  const Outcome run = StreamingRun(StreamingSet({Setting{}}), {Cur(2, {c.answer[0]}, 1), Cur(2, c.answer)});
  std::vector<unsigned> valid;
  for (const LineSeen& l : run.log.lines) {
    unsigned setting = 0;
    unsigned interface = 0;
    // The result is 2 only if both numbers were read, so headlines and other lines fall out of the
    // list without a filter of their own.
    if (std::sscanf(l.text.c_str(), "Alternate setting 0x%X is valid for interface 0x%X", &setting, &interface) == 2) {
      EXPECT_EQ(interface, 1u);
      EXPECT_EQ(l.status, TEST_STATUS_INFO);
      valid.push_back(setting);
    }
  }
  EXPECT_EQ(valid, c.valid);
  const LineSeen* d0 = run.log.Find("D0 bit should be set always but is not set, 0x0.");
  // The line must appear exactly when a bitmap was read or announced as empty and bit 0 is not
  // set. After a failed read there is nothing to judge, so "short_answer" expects no line.
  EXPECT_EQ(d0 != nullptr, c.d0Line);
  if (d0 != nullptr) {
    EXPECT_EQ(d0->status, TEST_STATUS_ERROR);
  }
  EXPECT_EQ(run.rows, c.rows);
}

// Bit b of bitmap byte n stands for setting 8 * n + b. In "second_byte" 0x01 gives setting 0, and
// 0x81 in byte 1 gives 8 and 15. Ten buffer bytes hold bSize and nine bitmap bytes, so 71 = 8 * 8
// + 7 is the highest setting that can be listed; the 0xFF in "size_10" lies behind the buffer and
// must add none.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, ValidBitmapTest,
    testing::Values(BitmapCase{"settings_0_and_2", {1, 0x05}, {0, 2}, false},
                    BitmapCase{"setting_2_alone", {1, 0x04}, {2}, true},
                    BitmapCase{"second_byte", {2, 0x01, 0x81}, {0, 8, 15}, false},
                    // Fewer bytes than bSize announces: a failed read, no setting judged.
                    BitmapCase{"short_answer", {3, 0x01}, {}, false, {43, 39, 544}},
                    BitmapCase{"no_bitmap", {0}, {}, true},
                    // bSize 10 or more: the read stops at the buffer's ten bytes and row 544 tells.
                    BitmapCase{"size_10", {10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF}, {0, 71}, false, {544}},
                    BitmapCase{"size_9", {9, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80}, {0, 71}, false}),
    [](const testing::TestParamInfo<BitmapCase>& info) { return std::string(info.param.name); });

TEST(AudioStreamingControlTest, TheBlockReadIsCutToTheBuffer) {
  const Outcome run = StreamingRun(StreamingSet({Setting{}}), {Cur(2, {200}, 1)});
  // The block read is the fifth request, after three for the first control and the size read, so
  // the index below needs at least five entries.
  ASSERT_GE(run.sent.size(), 5u);
  // A bSize of 200 would call for 201 bytes; the request must ask for no more than the buffer
  // holds.
  EXPECT_EQ(run.sent[4].inLength, 10);
}

TEST(AudioStreamingControlTest, AbsentControlsAreWarnedAndNotAskedFor) {
  Setting s;
  // All three pairs are 0, so no request may go out, and each control leaves one warning instead.
  s.asControls = 0;
  const Outcome run = StreamingRun(StreamingSet({s}));
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_WARNING),
            (std::vector<std::string>{
                "<== Active Alternate Setting Control is not present in Class-Specific AS Interface Descriptor with "
                "interface no : 0x1 ==>",
                "<== Valid Alternate Setting Control is not present in Class-Specific AS Interface Descriptor with "
                "interface no : 0x1 ==>",
                "<== Audio Data Format Control is not present in Class-Specific AS Interface Descriptor with "
                "interface no : 0x1 ==>"}));
}

TEST(AudioStreamingControlTest, EachPairDeclaresItsOwnControl) {
  for (uint8_t control = 0; control < 3; ++control) {
    for (uint8_t pair : {0x01, 0x02, 0x03}) {
      Setting s;
      s.asControls = static_cast<uint8_t>(pair << (2 * control));
      const Outcome run = StreamingRun(StreamingSet({s}));
      // The number of requests differs between the controls, so only the first one is looked at;
      // its selector tells which pair was taken as declared.
      ASSERT_FALSE(run.sent.empty());
      EXPECT_EQ(run.sent[0].wValue >> 8, control + 1);
      EXPECT_EQ(LinesAt(run.log, TEST_STATUS_WARNING).size(), 2u);
    }
  }
}

TEST(AudioStreamingControlTest, TheFormatIsComparedWithTheSettingWalked) {
  Setting pcm;
  Setting floating;
  // Both settings belong to interface 1 and stand next to each other, so they share one alternate
  // setting 0. The device answers 0x01 for both, which equals the first setting's formats but not
  // 0x04, so the two rows come from the second setting alone.
  floating.alternate = 2;
  floating.formats = 0x04;
  const Outcome run = StreamingRun(StreamingSet({pcm, floating}));
  // The device answers the first setting's bmFormats while setting 0 is selected.
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{556, 559}));
  EXPECT_NE(run.log.Find("alternate setting : 0x2 ==>"), nullptr);
}

TEST(AudioStreamingControlTest, ASettingWithoutItsDescriptorRightAfterItIsPassedOver) {
  Bytes set = StreamingSet({Setting{}});
  // Interface 2, setting 1, followed by an endpoint and no AS interface descriptor.
  const Bytes extra = Concat({Interface(2, 0x02, 0x30), {0x09, 0x04, 0x02, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00},
                              {0x07, 0x05, 0x02, 0x0D, 0xC0, 0x00, 0x04}});
  set.insert(set.end(), extra.begin(), extra.end());
  set[2] = static_cast<uint8_t>(set.size());
  const Outcome run = StreamingRun(set);
  // Ten requests are those of the complete interface 1, so interface 2 added none.
  EXPECT_EQ(run.sent.size(), 10u);
  EXPECT_EQ(run.log.Find("interface no : 0x2"), nullptr);
}

// Nothing follows the last setting, so it has no AS interface descriptor.
TEST(AudioStreamingControlTest, ASettingThatEndsTheConfigurationIsPassedOver) {
  Bytes set = StreamingSet({Setting{}});
  // This setting declares no endpoints and is the very last descriptor, so looking for the one
  // after it has to stop at the end of the set.
  const Bytes last = Concat({Interface(2, 0x02, 0x30), {0x09, 0x04, 0x02, 0x01, 0x00, 0x01, 0x02, 0x30, 0x00}});
  set.insert(set.end(), last.begin(), last.end());
  set[2] = static_cast<uint8_t>(set.size());
  const Outcome run = StreamingRun(set);
  EXPECT_EQ(run.sent.size(), 10u);
  EXPECT_EQ(run.log.Find("interface no : 0x2"), nullptr);
}

TEST(AudioStreamingControlTest, SettingZeroAloneIsNeverTested) {
  Bytes set = StreamingSet({});
  // The interface descriptor for the class is present here, so only the setting number 0 can be
  // the reason for passing it over.
  const Bytes zero = Concat({Interface(1, 0x02, 0x30), AsGeneral(Setting{})});
  set.insert(set.end(), zero.begin(), zero.end());
  set[2] = static_cast<uint8_t>(set.size());
  const Outcome run = StreamingRun(set);
  EXPECT_TRUE(run.sent.empty());
  // Nothing is logged at all, whereas the endpoint test writes a skip line in the same situation.
  EXPECT_TRUE(run.log.lines.empty());
}

TEST(AudioStreamingControlTest, AFailedGetInterfaceEndsTheTest) {
  StreamingKnobs k;
  k.getInterface = static_cast<RETURN_CODE>(0x80004008u);
  const Outcome run = StreamingRun(StreamingSet({Setting{}, Setting{2, 1}}), {}, k);
  EXPECT_EQ(LinesAt(run.log, TEST_STATUS_ABORT), std::vector<std::string>{"GET STANDARD REQUEST FAILED."});
  // The active setting is read before the first control request, so a failure there leaves nothing
  // sent, for the second interface either.
  EXPECT_TRUE(run.sent.empty());
}

TEST(AudioStreamingControlTest, AFailedRecoveryEndsTheTest) {
  // The two rounds reach the first alive check by different ways: after the refused SET CUR on the
  // good device, and directly after the first read when that is refused.
  for (const std::vector<Twist>& twists : {std::vector<Twist>{}, std::vector<Twist>{Refused(1, 1)}}) {
    StreamingKnobs k;
    k.alive = static_cast<RETURN_CODE>(0x80004000u);
    const Outcome run = StreamingRun(StreamingSet({Setting{}, Setting{2, 1}}), twists, k);
    EXPECT_EQ(LinesAt(run.log, TEST_STATUS_ABORT),
              std::vector<std::string>{"Could not recover the device. (Status = 0x80004000)"});
    EXPECT_EQ(run.alive.size(), 1u);
    // The headline of the second control is absent, so the test stopped inside the first one.
    EXPECT_EQ(run.log.Find("Valid Alternate Setting"), nullptr);
  }
}

TEST(AudioStreamingControlTest, EveryRecoveryPointEndsTheTestWhenItFails) {
  // The n-th alive check fails: nothing is asked after it.
  for (size_t failing = 1; failing <= 6; ++failing) {
    Outcome run;
    auto model = ConfiguredModel(StreamingSet({Setting{}}), rigsim::Uac3Spec{});
    size_t checks = 0;
    uac3::RequestServices device = ServedBy(*model);
    // Served gives every check the same result, so the services are put together by hand and the
    // check counts its calls. Only the call numbered failing returns an error.
    device.checkAlive = [&checks, failing](uint8_t) {
      return ++checks == failing ? static_cast<RETURN_CODE>(0x80004000u) : RETURN_CODE{0};
    };
    uac3::AsInterfaceServices streaming;
    streaming.getInterface = [](uint8_t, uint8_t& alternate) {
      alternate = 0;
      return RETURN_CODE{0};
    };
    const Bytes set = StreamingSet({Setting{}});
    uac3::AudioStreamingControlTest(run.log, device, streaming, set, 0);
    // Equal counts show that the failing check was reached and that no further one came after it.
    EXPECT_EQ(checks, failing);
    EXPECT_EQ(LinesAt(run.log, TEST_STATUS_ABORT).size(), 1u) << failing;
    // The abort must also be the last line, so no later control may still write its headline.
    EXPECT_EQ(run.log.lines.back().status, TEST_STATUS_ABORT) << failing;
  }
}

// TD 4.04 finds the class-specific endpoint and the feedback endpoint
// behind the SuperSpeed companions as well.
TEST(EndpointDescriptorSuperSpeedTest, TheCompanionIsNotTakenForTheClassSpecificEndpoint) {
  Setting s;
  s.companions = {kSsCompanion, kSspIsoCompanion};
  RecordingLog log;
  // These checks read descriptors only, so no model device or request services are needed.
  uac3::EndpointDescriptorChecks(log, StreamingSet({s}), 0);
  EXPECT_EQ(log.Find("Class specific endpoint is not present."), nullptr);
  EXPECT_EQ(log.Collected() & (TEST_STATUS_FAIL | TEST_STATUS_ERROR), 0u);
  EXPECT_TRUE(log.rows.empty());
}

}  // namespace
