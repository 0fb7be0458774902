// The entity control tests (Enable, Underflow, Overflow, Latency, Insertion,
// Overload) and the BADD latency test against the simulated UAC 3.0 device:
// each check routine's sequence against a device that answers as the class
// says, then one fault per step with its rows in order, its device-alive
// checks and the return after a failed one; then the walks' own choices.
#include <gtest/gtest.h>

#include <audiotests/entity_control_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

// A named namespace of its own: the unity build shares a translation unit
// with the other control tables' fixtures.
namespace entity_controls_test {
namespace {

using namespace uac3test;

// The ID given to the entity under test. It reappears as the high byte of wIndex, so a request to
// it on interface 0 shows as 2100 in the expected strings, and the check routines log it in
// decimal as 33.
constexpr uint8_t kId = 0x21;
// The result given to the device-alive check to play a lost device. Its top bit is set, so it is
// negative as a RETURN_CODE, which is what the rc < 0 and aliveResult < 0 comparisons rely on.
constexpr RETURN_CODE kDead = static_cast<RETURN_CODE>(0x80004000u);

// The low half goes first: Le32(0x10000) gives 00 00 01 00.
Bytes Le32(uint32_t v) { return Concat({Le16(static_cast<uint16_t>(v)), Le16(static_cast<uint16_t>(v >> 16))}); }

// An effect unit of `length` bytes: wEffectType, bSourceID, then
// bmaControls(i) = `controls` for as many channels as fit.
Bytes EffectUnit(uint16_t type, uint8_t length, uint32_t controls) {
  // Seven fixed bytes precede the control words, so word i starts at 7 + 4 x i. A length of 13
  // takes one word (7 + 4 = 11, and a second would need 15) and 21 takes three.
  Bytes d = Concat({{length, 0x24, 0x08, kId}, Le16(type), {0x01}});
  while (d.size() + 4 <= length) d = Concat({d, Le32(controls)});
  // The bytes left after the last whole word are zero, so the real size agrees with the bLength
  // written first: 13 bytes are 7 + 4 + 2 zeros.
  d.resize(length, 0x00);
  return d;
}

// Input terminal `id` with its bmControls byte and connectors ID.
Bytes TerminalIn(uint8_t id, uint8_t controls, uint16_t connectors = 0) {
  // The terminal is built by the shared fixture and only the lowest byte of its bmControls is then
  // overwritten, at offset 8. The control pairs these tests use on a terminal all lie in that
  // byte.
  Bytes d = InputTerminal(id, 0x0201, 2, 0, connectors);
  d[8] = controls;
  return d;
}
Bytes TerminalOut(uint8_t id, uint8_t controls, uint16_t connectors = 0) {
  // An output terminal also names its source, which moves bmControls one byte further than in an
  // input terminal, to offset 9.
  Bytes d = OutputTerminal(id, 0x0301, 1, 0, connectors);
  d[9] = controls;
  return d;
}

// A mixer unit of two input pins, cluster 1, `mixerBytes` bytes of
// bmMixerControls and its bmControls byte.
Bytes MixerUnit(uint8_t mixerBytes, uint8_t controls) {
  // The nine fixed bytes end with the cluster ID 0x0001, low byte first. The leading length is a
  // placeholder until the unit is complete.
  Bytes d = {0x00, 0x24, 0x05, kId, 0x02, 0x01, 0x02, 0x01, 0x00};
  d.insert(d.end(), mixerBytes, 0x00);
  // Four control bytes and two zeros close the unit, so the control byte lies six bytes before the
  // end whatever mixerBytes is: at 9 of 15 bytes with none, at 10 of 16 with one.
  d = Concat({d, Le32(controls), {0x00, 0x00}});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// An extension unit of one input pin: bmControls at 10.
Bytes ExtensionUnit(uint8_t controls) {
  // The literal is 16 bytes long, matching the 0x10 in its first byte. A byte added or removed
  // here needs that length changed too.
  return {0x10, 0x24, 0x0A, kId, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, controls, 0x00, 0x00, 0x00, 0x01, 0x00};
}

// One request answered from a script: the n-th GET CUR of a selector gets
// the n-th answer (a STALL when empty), then the device answers.
struct Script {
  // Compared with the high byte of wValue alone, so reads of the same selector on different
  // channels draw from the same queue of answers.
  uint8_t selector = 0;
  // An empty element stands for a STALL, while an empty vector means that no script is installed
  // at all. {{1}, Bytes{}} therefore answers 1, then stalls, then leaves later reads to the
  // device.
  std::vector<Bytes> answers;
};

// One run of a check or walk: the simulated device, the services handed to the code under test,
// and everything recorded on the way. Prepare stores callbacks holding references and pointers to
// this object, so it must stay at its address and outlive the calls; do not copy or move it once
// prepared.
struct Trial {
  RecordingLog log;
  // Scripted reads are appended here by the script itself and the others by the twist layer, so
  // the order is that in which the code under test sent them.
  std::vector<tagTS_CONTROL_REQUEST> sent;
  // One entry per device-alive check; the tests use only its size.
  std::vector<uint8_t> alive;
  std::vector<RETURN_CODE> diagnosed;  // the results the stall diagnostic was given
  // One entry per byte asked for through debugByte. An empty list proves that a mixer was passed
  // over before any channel number was requested.
  std::vector<std::string> prompts;
  std::unique_ptr<rigsim::Uac3Model> model;
  uac3::EntityControlServices services;

  std::vector<uint32_t> Rows() const {
    // Only the row numbers are kept. A test that also cares about the table or the status of a row
    // compares log.rows instead.
    std::vector<uint32_t> rows;
    for (const Row& r : log.rows) rows.push_back(r.row);
    return rows;
  }
  // The requests sent, as bRequest/direction and wValue: "GET CUR 0x0100".
  std::vector<std::string> Requests() const {
    // This text serves the failure messages; the assertions on traffic use Requested. A GET CUR of
    // selector 1 on the entity under test prints as "GET CUR 0x0100/0x2100".
    std::vector<std::string> all;
    for (const tagTS_CONTROL_REQUEST& r : sent) {
      char text[40];
      std::snprintf(text, sizeof text, "%s %s 0x%04X/0x%04X", r.direction != 0 ? "GET" : "SET",
                    r.bRequest == 1 ? "CUR" : "RANGE", r.wValue, r.wIndex);
      all.emplace_back(text);
    }
    return all;
  }
};

// Builds the service chain from the inside out: the model answers, the twists alter single
// requests, and a script, when given, sits in front of both. A scripted answer therefore wins over
// a twist on the same GET CUR. Twists, script and entries are independent, and with all of them
// empty the model answers by itself.
void Prepare(Trial& run, const Bytes& set, rigsim::Uac3Spec spec, std::vector<Twist> twists = {},
           RETURN_CODE aliveResult = 0, Script script = {}, std::vector<uint8_t> entries = {}) {
  run.model = ConfiguredModel(set, std::move(spec));
  uac3::RequestServices inner = Twisted(ServedBy(*run.model, nullptr, &run.alive), std::move(twists), &run.sent, aliveResult);
  if (!script.answers.empty()) {
    // The queue is shared because the callback is copied into run.services below; copies holding
    // their own vectors would each replay the script from its start. The pointer also lets a
    // non-mutable lambda remove answers.
    auto left = std::make_shared<std::vector<Bytes>>(script.answers);
    // A copy of the chain as it stands now. The new callback must forward to this one, since
    // calling through inner after the assignment would reach itself again without end.
    const uac3::RequestServices twisted = inner;
    inner.perform = [twisted, left, selector = script.selector, &run](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
      // A SET, a RANGE request, another selector or an exhausted script goes on to the twists and
      // the model, which record the request themselves.
      if (r.direction == 0 || r.bRequest != 1 || (r.wValue >> 8) != selector || left->empty())
        return twisted.perform(r);
      // A scripted request does not reach the layer that normally records it, so it is added here;
      // otherwise the request counts of the scripted cases would come out short.
      run.sent.push_back(r);
      // Copied rather than referenced, because the erase on the next line destroys the front
      // element.
      const Bytes answer = left->front();
      left->erase(left->begin());
      if (answer.empty()) return uac3::kStall;
      // The copy is clipped to the buffer the request brought, and the clipped count is returned
      // as the result, as a transfer reports the bytes it moved.
      const size_t n = std::min<size_t>(answer.size(), r.inLength);
      std::memcpy(r.pInBuffer, answer.data(), n);
      return static_cast<RETURN_CODE>(n);
    };
  }
  run.services.requests = inner;
  // Keeps the result passed along with each diagnostic, so a test can tell a call made for a STALL
  // from one made for an answer of n bytes.
  run.services.stallExpected = [&run](RETURN_CODE rc) { run.diagnosed.push_back(rc); };
  // Moved into shared storage for the same reason as the script: each copy of the callback has to
  // take from one queue.
  auto queue = std::make_shared<std::vector<uint8_t>>(std::move(entries));
  run.services.debugByte = [&run, queue](const char* prompt) -> uint8_t {
    run.prompts.emplace_back(prompt);
    // With no entry left the reply is 0, which the mixer walk rejects as out of range. A walk that
    // asks more often than a case foresees thus ends visibly instead of reusing an old number.
    if (queue->empty()) return 0;
    const uint8_t value = queue->front();
    queue->erase(queue->begin());
    return value;
  };
}

// Selector and channel become the high and low byte of wValue, so At(5) leads to requests with
// wValue 0x0500.
uac3::ControlAddress At(uint8_t selector, uint8_t channel = 0) { return {0, kId, selector, channel, 0}; }

// ---- The check routines ----

using CheckFn = RETURN_CODE (*)(uac3::Uac3Log&, const uac3::EntityControlServices&, uac3::ControlAddress);

// One fault and its full expected trace. Rows, alive checks and requests are compared exactly, so
// an additional request or check in a routine fails the case even when the logged rows stay right.
struct CheckCase {
  const char* name;
  CheckFn check;
  Bytes entity;
  uint8_t selector;
  std::vector<Twist> twists;
  Script script;
  // Handed to the device-alive checks of the run. A negative value also switches the expectations
  // of the test body: the routine must return a negative result and log the recovery line.
  RETURN_CODE aliveResult;
  std::vector<uint32_t> rows;  // in order
  size_t aliveChecks;
  size_t requests;
  std::vector<uac3::ControlAddress> extra = {};
};

class CheckRoutineTest : public testing::TestWithParam<CheckCase> {};

// Runs one routine directly, without a walk, against a topology holding the case's entity. The
// header's latency pair is set to 01b for all the cases, though a routine called directly does not
// depend on the walk reading it.
TEST_P(CheckRoutineTest, LogsTheRowsOfItsFaultAndChecksTheDeviceWhereItsTableSays) {
  const CheckCase& c = GetParam();
  Trial run;
  rigsim::Uac3Spec spec = TopologySpec();
  Prepare(run, FullTopology({c.entity}, 0x01, 0x1), spec, c.twists, c.aliveResult, c.script);
  const RETURN_CODE rc = c.check(run.log, run.services, At(c.selector));
  EXPECT_EQ(run.Rows(), c.rows) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(run.alive.size(), c.aliveChecks);
  EXPECT_EQ(run.sent.size(), c.requests) << testing::PrintToString(run.Requests());
  // The sign of the return tells the caller only whether the device survived. Logged faults such
  // as 319 or 328 still return a non-negative result as long as the device answers.
  EXPECT_EQ(rc < 0, c.aliveResult < 0);
  EXPECT_EQ(run.log.Find("Could not recover the device.") != nullptr, c.aliveResult < 0);
  if (c.aliveResult < 0) {
    // The status printed is the one the failed alive check gave, not that of the request before
    // it.
    EXPECT_NE(run.log.Find("(Status = 0x80004000)"), nullptr);
  }
}

// 0x3C0 is 0xC0 | 0x300, two adjacent bit pairs. Thirteen bytes hold one control word, so the
// master channel is the only channel the unit describes.
const Bytes kPeq = EffectUnit(1, 13, 0x3C0);  // Underflow and Overflow pairs declared
const Bytes kUnderflowIn = TerminalIn(kId, 0x10);
const Bytes kOverflowIn = TerminalIn(kId, 0x40);

// Left at 0xFF the twist is not tied to one channel: the Latency cases use the default to hit a
// read of channel 0. The Enable cases pass 0 or 1, because that routine reads both channels and
// only one of the reads is to be disturbed.
Twist Stall(uint8_t selector, uint8_t bRequest, bool in, uint8_t channel = 0xFF) {
  Twist t;
  t.selector = selector;
  t.bRequest = bRequest;
  t.in = in;
  t.stall = true;
  t.channel = channel;
  return t;
}
// Turns the request into a success that moves the given bytes. With no bytes a SET counts as
// taken, and a GET succeeds with nothing moved, which is the ReadMovesNothing case. The stall flag
// has to be cleared because the twist starts out as one made by Stall.
Twist Answer(uint8_t selector, uint8_t bRequest, bool in, Bytes answer = {}, uint8_t channel = 0xFF) {
  Twist t = Stall(selector, bRequest, in, channel);
  t.stall = false;
  t.answer = std::move(answer);
  return t;
}

// A failed read costs one alive check more than the two of a good run, hence 3 in CurFails, while
// a wrong value such as 2 costs none. In RangeAnswered the two bytes 0, 0 are a sub-range count of
// zero: the first stage succeeds, the second is sent, and the total becomes four requests. With a
// dead device the counts show where the routine returned: after one request, or after two when the
// first read was good.
INSTANTIATE_TEST_SUITE_P(
    Enable, CheckRoutineTest,
    testing::Values(
        // GET CUR, the GET RANGE (stalled at its first stage), GET CUR of
        // channel 1; alive after steps 2 and 3.
        CheckCase{"Good", uac3::CheckEnableControl, kPeq, 1, {}, {}, 0, {}, 2, 3},
        CheckCase{"CurFails", uac3::CheckEnableControl, kPeq, 1, {Stall(1, 1, true, 0)}, {}, 0, {319}, 3, 3},
        CheckCase{"CurTwo", uac3::CheckEnableControl, kPeq, 1, {Answer(1, 1, true, {2}, 0)}, {}, 0, {320}, 2, 3},
        // Both stages of the GET RANGE are answered.
        CheckCase{"RangeAnswered", uac3::CheckEnableControl, kPeq, 1, {Answer(1, 2, true, {0, 0})}, {}, 0, {319}, 2, 4},
        CheckCase{"ChannelOneAnswered", uac3::CheckEnableControl, kPeq, 1, {Answer(1, 1, true, {1}, 1)}, {}, 0, {322},
                  2, 3},
        // A failed read, then a dead device: nothing more is sent.
        CheckCase{"DeadAfterTheRead", uac3::CheckEnableControl, kPeq, 1, {Stall(1, 1, true, 0)}, {}, kDead, {319}, 1,
                  1},
        CheckCase{"DeadAfterTheRange", uac3::CheckEnableControl, kPeq, 1, {}, {}, kDead, {}, 1, 2}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A first value of 1 is allowed but read again, and only a 0 then passes: OneThenZero sends two
// GET CURs and two SETs, four requests in all. In SecondReadFails the stall logs 328, then the
// untouched 0x23 is judged as a value that is not 0 and adds 329. When the device is dead after
// that second read the routine returns first, so 329 does not appear.
INSTANTIATE_TEST_SUITE_P(
    Underflow, CheckRoutineTest,
    testing::Values(
        // GET CUR, SET RANGE, SET CUR; alive after each step.
        CheckCase{"Good", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {}, 0, {}, 3, 3},
        CheckCase{"OneThenZero", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {{1}, {0}}}, 0, {}, 3, 4},
        CheckCase{"OneThenOne", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {{1}, {1}}}, 0, {329}, 3, 4},
        CheckCase{"Two", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {{2}}}, 0, {329}, 3, 3},
        // The second read leaves the 0x23 it was given in place.
        CheckCase{"SecondReadFails", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {{1}, Bytes{}}}, 0, {328, 329},
                  4, 4},
        // A read that moves no byte of the value fails as a STALL does.
        CheckCase{"ReadMovesNothing", uac3::CheckUnderflowControl, kUnderflowIn, 3, {Answer(3, 1, true, {})}, {}, 0,
                  {328}, 4, 3},
        CheckCase{"FirstReadFails", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {Bytes{}}}, 0, {328}, 4, 3},
        CheckCase{"SetRangeTaken", uac3::CheckUnderflowControl, kUnderflowIn, 3, {Answer(3, 2, false)}, {}, 0, {328},
                  3, 3},
        CheckCase{"SetCurTaken", uac3::CheckUnderflowControl, kUnderflowIn, 3, {Answer(3, 1, false)}, {}, 0, {326}, 3,
                  3},
        CheckCase{"DeadAfterTheFirstRead", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {Bytes{}}}, kDead, {328},
                  1, 1},
        CheckCase{"DeadAfterTheSecondRead", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {3, {{1}, Bytes{}}}, kDead,
                  {328}, 1, 2},
        CheckCase{"DeadAfterTheRead", uac3::CheckUnderflowControl, kUnderflowIn, 3, {}, {}, kDead, {}, 1, 1}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The SET comes first here, and the read in the middle is followed by an alive check only when it
// fails, which gives ReadFails its third. A failed second read logs 336 alone, where the Underflow
// routine logs two rows. A read that fails at once gives 335, the same row as a SET RANGE that is
// taken, so only the counts tell those two apart.
INSTANTIATE_TEST_SUITE_P(
    Overflow, CheckRoutineTest,
    testing::Values(
        // SET CUR, GET CUR, SET RANGE; alive after steps 1 and 3.
        CheckCase{"Good", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {}, 0, {}, 2, 3},
        CheckCase{"SetCurTaken", uac3::CheckOverflowControl, kOverflowIn, 4, {Answer(4, 1, false)}, {}, 0, {333}, 2, 3},
        CheckCase{"ReadFails", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {4, {Bytes{}}}, 0, {335}, 3, 3},
        CheckCase{"Two", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {4, {{2}}}, 0, {336}, 2, 3},
        CheckCase{"OneThenOne", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {4, {{1}, {1}}}, 0, {336}, 2, 4},
        CheckCase{"OneThenZero", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {4, {{1}, {0}}}, 0, {}, 2, 4},
        // A failed second read with the device alive keeps the 0x23.
        CheckCase{"SecondReadFails", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {4, {{1}, Bytes{}}}, 0, {336}, 3, 4},
        CheckCase{"SetRangeTaken", uac3::CheckOverflowControl, kOverflowIn, 4, {Answer(4, 2, false)}, {}, 0, {335}, 2,
                  3},
        // A read that moves no byte of the value fails as a STALL does.
        CheckCase{"ReadMovesNothing", uac3::CheckOverflowControl, kOverflowIn, 4, {Answer(4, 1, true, {})}, {}, 0, {335},
                  3, 3},
        CheckCase{"DeadAfterTheSetCur", uac3::CheckOverflowControl, kOverflowIn, 4, {}, {}, kDead, {}, 1, 1}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The terminal's own bmControls stay zero: latency is announced by the class-specific header, not
// by the entity.
const Bytes kLatencyIn = TerminalIn(kId, 0x00);

// The alive check that a good run makes belongs to the stalled range request. A failing read adds
// its own, so CurFails counts two. RangeAnswered returns a sub-range count of zero, which brings
// the second stage and a third request. With a dead device the failed read is the last request.
INSTANTIATE_TEST_SUITE_P(
    Latency, CheckRoutineTest,
    testing::Values(
        // GET CUR, the GET RANGE stalled at its first stage; one alive check.
        CheckCase{"Good", uac3::CheckLatencyControl, kLatencyIn, 5, {}, {}, 0, {}, 1, 2},
        CheckCase{"CurFails", uac3::CheckLatencyControl, kLatencyIn, 5, {Stall(5, 1, true)}, {}, 0, {349}, 2, 2},
        CheckCase{"RangeAnswered", uac3::CheckLatencyControl, kLatencyIn, 5, {Answer(5, 2, true, {0, 0})}, {}, 0, {350},
                  1, 3},
        CheckCase{"DeadAfterTheRead", uac3::CheckLatencyControl, kLatencyIn, 5, {Stall(5, 1, true)}, {}, kDead, {349},
                  1, 1}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// E8 03 00 00 read low byte first is 0x3E8, so the line must say 1000. The headline prints the
// entity in decimal and the control in hexadecimal. The answered read does not disturb the range
// step, whose STALL is still reported as correct.
TEST(LatencyCheckTest, LogsTheValueReadInNanoseconds) {
  Trial run;
  Prepare(run, FullTopology({kLatencyIn}, 0x01, 0x1), TopologySpec(), {Answer(5, 1, true, {0xE8, 0x03, 0x00, 0x00})});
  EXPECT_GE(uac3::CheckLatencyControl(run.log, run.services, At(5)), 0);
  EXPECT_NE(run.log.Find("Request succeeded. Latency = 1000ns."), nullptr);
  EXPECT_NE(run.log.Find("Testing Latency Control: Entity = 33, control = 0x05"), nullptr);
  EXPECT_NE(run.log.Find("The device responded correctly with a STALL."), nullptr);
  EXPECT_TRUE(run.Rows().empty());
}

// Channel 1 answers with one byte, so the diagnostic receives 1, the length moved. Exactly one
// entry is expected although the range request stalls as well: these routines call the diagnostic
// for the answer that should have been a STALL, not for the proper STALL.
TEST(CheckRoutineTest, AnAnswerWhereAStallBelongsGetsTheDiagnosticWithItsResult) {
  Trial run;
  Prepare(run, FullTopology({kPeq}), TopologySpec(), {Answer(1, 1, true, {1}, 1)});
  (void)uac3::CheckEnableControl(run.log, run.services, At(1));
  EXPECT_EQ(run.diagnosed, std::vector<RETURN_CODE>{1});
  EXPECT_EQ(run.Rows(), std::vector<uint32_t>{322});
}

// ---- The walks ----

using TestFn = void (*)(uac3::Uac3Log&, const uac3::EntityControlServices&, std::span<const uint8_t>, uint8_t);

// This wrapper and the next one bind the last argument of FlowControlTest so that both directions
// fit TestFn. The tests also compare a TestFn with Underflow to choose their expectations, which a
// lambda per call site would not allow.
void Underflow(uac3::Uac3Log& log, const uac3::EntityControlServices& d, std::span<const uint8_t> set, uint8_t i) {
  uac3::FlowControlTest(log, d, set, i, uac3::FlowControl::Underflow);
}
void Overflow(uac3::Uac3Log& log, const uac3::EntityControlServices& d, std::span<const uint8_t> set, uint8_t i) {
  uac3::FlowControlTest(log, d, set, i, uac3::FlowControl::Overflow);
}

// The same descriptor set configures the device and is given to the walk, so both see one
// topology. There is no script parameter; a test of a walk alters the device through twists, or
// through spec for the high capability descriptors.
void RunTest(Trial& run, TestFn test, const Bytes& set, rigsim::Uac3Spec spec = TopologySpec(),
             std::vector<Twist> twists = {}, std::vector<uint8_t> entries = {}, RETURN_CODE aliveResult = 0) {
  Prepare(run, set, std::move(spec), std::move(twists), aliveResult, {}, std::move(entries));
  test(run.log, run.services, set, 0);
}

// Filters the record by request and direction and keeps the order sent. "0202/2100" reads as
// selector 02, channel or mixer control number 02, entity 0x21, interface 00.
std::vector<std::string> Requested(const Trial& run, uint8_t bRequest, bool in) {
  std::vector<std::string> all;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    if (r.bRequest != bRequest || (r.direction != 0) != in) continue;
    char text[16];
    std::snprintf(text, sizeof text, "%04X/%04X", r.wValue, r.wIndex);
    all.emplace_back(text);
  }
  return all;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line that holds the text twice
// still counts once.
size_t CountLines(const Trial& run, const std::string& text) {
  size_t n = 0;
  for (const LineSeen& line : run.log.lines) n += line.text.find(text) != std::string::npos;
  return n;
}

// An effect unit's channels are (bLength - 9) / 4: 13 bytes hold the
// master channel alone, 12 bytes none.
TEST(FlowControlTest, AnEffectUnitHasTheChannelsItsLengthHolds) {
  // Integer division does the cut: (12 - 9) / 4 is 0 and (21 - 9) / 4 is 3. The 12-byte unit does
  // hold a control word at byte 7, yet it must yield no channel line, and no line calling the unit
  // absent either.
  for (const auto& [length, channels] : {std::pair<uint8_t, size_t>{13, 1}, {12, 0}, {21, 3}}) {
    Trial run;
    RunTest(run, Underflow, FullTopology({EffectUnit(1, length, 0x40)}));
    EXPECT_EQ(CountLines(run, "<== Underflow Control for channel no : "), channels) << int(length);
    EXPECT_EQ(run.log.Find("Effect Unit Descriptor is not present"), nullptr) << int(length);
    EXPECT_TRUE(run.Rows().empty()) << int(length);
  }
}

TEST(FlowControlTest, AChannelWithoutTheControlIsWarnedOfByChannelAndUnit) {
  Trial run;
  // Seventeen bytes give (17 - 9) / 4 = 2 channels, with control words at 7 to 10 and 11 to 14.
  // Both announce the control until the second word is cleared by the next statement.
  Bytes unit = EffectUnit(2, 17, 0x10000);
  std::fill(unit.begin() + 11, unit.begin() + 15, uint8_t{0});
  RunTest(run, Overflow, FullTopology({unit}));
  // Channel 0 announces it (reverberation mask 0x00030000); channel 1 not.
  const LineSeen* line = run.log.Find(
      "<== Overflow Control is not present for channel no : 0x1 in Reverberation Effect Unit Descriptor with Unit ID : "
      "0x21 ==>");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  // TD 4.40 names no reverberation unit before its channel line.
  EXPECT_EQ(run.log.Find("Overflow Control for Reverberation"), nullptr);
  EXPECT_NE(run.log.Find("<== Overflow Control for channel no : 0x0 ==>"), nullptr);
  // Only channel 0 is read. A read of the channel that was warned about would add 0A01/2100.
  EXPECT_EQ(Requested(run, 1, true), std::vector<std::string>{"0A00/2100"});
}

// bmControls 0x10 announces Underflow (mask 0x30) and not Overflow (0xC0);
// 0x40 the reverse.
TEST(FlowControlTest, ATerminalIsTestedForTheControlItsBitsAnnounce) {
  for (const auto& [controls, underflow] : {std::pair<uint8_t, bool>{0x10, true}, {0x40, false}}) {
    for (TestFn test : {Underflow, Overflow}) {
      Trial run;
      RunTest(run, test, FullTopology({TerminalIn(kId, controls)}));
      // The two flags agree in two of the four combinations: 0x10 with Underflow and 0x40 with
      // Overflow. In the other two the walk must log the absence and send nothing.
      const bool tested = (test == Underflow) == underflow;
      EXPECT_EQ(run.sent.empty(), !tested) << int(controls);
      EXPECT_EQ(run.log.Find("Control is not present in Input Terminal Descriptor with Terminal ID : 0x21") == nullptr,
                tested);
    }
  }
}

// A mixer of two input pins, one byte of bmMixerControls and a two-channel
// cluster: n = (16 - 2 - 13) x 8 / 2 = 4 input channels, m = 2.
struct MixerCase {
  const char* name;
  // The bytes fed to debugByte in the order asked: the input channel, then the output channel,
  // both counted from 1.
  std::vector<uint8_t> entries;
  const char* line;             // an abort line, or the MCN line
  std::vector<std::string> gets;  // the GET CURs sent
};

class MixerChannelTest : public testing::TestWithParam<MixerCase> {};

// The two outcomes are told apart by the expected line itself: one that contains "out of range"
// means the walk must have stopped. A new case therefore has to quote such a line word for word or
// be judged as one that went on.
TEST_P(MixerChannelTest, FormsTheControlNumberFromTheEntriesOrEnds) {
  const MixerCase& c = GetParam();
  Trial run;
  RunTest(run, Underflow, FullTopology({MixerUnit(1, 0x01), ClockSource(9)}), TopologySpec(), {}, c.entries);
  EXPECT_NE(run.log.Find(c.line), nullptr) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(Requested(run, 1, true), c.gets);
  const bool ended = std::string(c.line).find("out of range") != std::string::npos;
  // An ended test logs no skip line.
  EXPECT_EQ(run.log.Find("Input Terminal Descriptor is not present") == nullptr, ended);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, ended ? TEST_STATUS_ABORT : 0u);
}

// Both numbers fit (input - 1) x 2 + (output - 1), with 2 the channels of the cluster: inputs 2
// and 4 with outputs 1 and 2 give 2 and 7. The number takes the channel's place in wValue, hence
// 0202 and 0207. The rejected entries lie just outside 1 to 4 for the input and 1 to 2 for the
// output, and no read may follow them.
INSTANTIATE_TEST_SUITE_P(
    Entries, MixerChannelTest,
    testing::Values(MixerCase{"input_2_output_1", {2, 1}, "<== Underflow Control for MCN : 0x2 ==>", {"0202/2100"}},
                    MixerCase{"input_4_output_2", {4, 2}, "<== Underflow Control for MCN : 0x7 ==>", {"0207/2100"}},
                    MixerCase{"output_3", {1, 3}, "o/p channel  is out of range :0x3", {}},
                    MixerCase{"output_0", {1, 0}, "o/p channel  is out of range :0x0", {}},
                    MixerCase{"input_0", {0}, "i/p channel is out of range :0x0", {}},
                    MixerCase{"input_5", {5, 1}, "i/p channel is out of range :0x5", {}}),
    [](const testing::TestParamInfo<MixerCase>& info) { return std::string(info.param.name); });

// The control is announced by the byte 6 before the end of the unit, also
// when the unit is too short for its two sources and their fields.
TEST(MixerChannelTest, AMixerTooShortForItsPinsIsReadSixBytesFromItsEnd) {
  struct Cut {
    uint8_t length;
    uint8_t lastByte;  // the byte at length - 6 once cut (the length itself at 6)
    bool announced;
  };
  // At 15 bytes the byte looked at is number 9, the real control byte. At 14 it is number 8, the
  // high byte of the cluster ID, so its value decides although it is no control. At 6 it is byte
  // 0, the length itself, and 0x06 has 10b in its two lowest bits, which counts as announced.
  for (const Cut& c : {Cut{15, 0x01, true}, Cut{14, 0x00, false}, Cut{14, 0x01, true}, Cut{6, 0x06, true}}) {
    const uint8_t length = c.length;
    const bool announced = c.announced;
    Bytes mixer = MixerUnit(0, 0x01);  // 15 bytes: no byte of bmMixerControls
    mixer.resize(length);
    // For a length of 6 this and the next statement both write byte 0, so lastByte has to equal
    // the length in that case.
    mixer[length - 6] = c.lastByte;
    mixer[0] = length;
    Trial run;
    // Valid entries are supplied in case the walk gets as far as asking. Only the headline and the
    // absence warning are judged, not the traffic that may follow.
    RunTest(run, Underflow, FullTopology({mixer}), TopologySpec(), {}, {1, 1});
    EXPECT_EQ(run.log.Find("<== Underflow Control for Mixer Unit Descriptor with Unit ID : 0x21 ==>") != nullptr,
              announced)
        << int(length) << " " << int(c.lastByte);
    EXPECT_EQ(run.log.Find("Underflow Control is not present for channel no : 0x0 in Mixer Unit") != nullptr, !announced)
        << int(length) << " " << int(c.lastByte);
  }
}

// Each entity kind's selectors, and its channel.
TEST(FlowControlTest, EachEntityKindIsAskedOnItsOwnSelectors) {
  // Each entity announces both controls at once, so one descriptor serves both directions and a
  // mixed-up selector shows as a wrong string. For a terminal 0xF0 is the Underflow mask 0x30 with
  // the Overflow mask 0xC0; for the reverberation unit 0x3C000 is 0xC000 with 0x30000.
  struct Case {
    const char* name;
    Bytes entity;
    std::vector<std::string> underflow;  // GET CURs of TD 4.39
    std::vector<std::string> overflow;   // of TD 4.40
  };
  Bytes stereo = UpDownMixUnit(kId, 1, {1}, 0xFC);
  // Byte 4 is the low byte of the process type, so the same bytes now describe the other
  // processing unit. Its selectors are expected to be the same as for the up/down-mix unit.
  stereo[4] = 2;
  for (const Case& c : {
           Case{"input", TerminalIn(kId, 0xF0), {"0300/2100"}, {"0400/2100"}},
           Case{"output", TerminalOut(kId, 0xF0), {"0300/2100"}, {"0400/2100"}},
           Case{"up_down_mix", UpDownMixUnit(kId, 1, {1}, 0xFC), {"0200/2100"}, {"0300/2100"}},
           Case{"stereo_extender", stereo, {"0200/2100"}, {"0300/2100"}},
           Case{"equalizer", EffectUnit(1, 13, 0x3C0), {"0500/2100"}, {"0600/2100"}},
           Case{"reverberation", EffectUnit(2, 13, 0x3C000), {"0900/2100"}, {"0A00/2100"}},
           Case{"modulation", EffectUnit(3, 13, 0xF000), {"0700/2100"}, {"0800/2100"}},
           Case{"compressor", EffectUnit(4, 13, 0xF000), {"0700/2100"}, {"0800/2100"}},
           Case{"extension", ExtensionUnit(0x0F), {"0100/2100", "0400/2100"}, {"0200/2100", "0400/2100"}},
       }) {
    for (const bool under : {true, false}) {
      Trial run;
      RunTest(run, under ? Underflow : Overflow, FullTopology({c.entity}));
      EXPECT_EQ(Requested(run, 1, true), under ? c.underflow : c.overflow) << c.name << (under ? " under" : " over");
    }
  }
}

// The input channel count is obtained by dividing by the cluster's channel count, so a count of
// zero has to be caught before that division. The valid entries 1, 1 must stay unused: no prompt
// and no read.
TEST(MixerChannelTest, AClusterWithoutChannelsSkipsTheMixerWithAnErrorLine) {
  Trial run;
  rigsim::Uac3Spec spec = TopologySpec();
  spec.highCapability[0].bytes = Cluster(1, 0);
  RunTest(run, Underflow, FullTopology({MixerUnit(1, 0x01)}), spec, {}, {1, 1});
  const LineSeen* line = run.log.Find("Cluster descriptor 0x1 of Mixer Unit 0x21 has no channel.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_TRUE(run.prompts.empty());
  EXPECT_TRUE(Requested(run, 1, true).empty());
}

// A cluster cut before its bNrChannels has no channel either.
TEST(MixerChannelTest, AClusterCutBeforeItsChannelCountSkipsTheMixer) {
  Trial run;
  rigsim::Uac3Spec spec = TopologySpec();
  // Six bytes with a matching wLength of 6, ending after the cluster ID. The channel count would
  // be byte 6, the first one missing, so the walk has to check the length received before it looks
  // there.
  spec.highCapability[0].bytes = {0x06, 0x00, 0x26, 0x00, 0x01, 0x00};
  RunTest(run, Underflow, FullTopology({MixerUnit(1, 0x01)}), spec, {}, {1, 1});
  EXPECT_NE(run.log.Find("Cluster descriptor 0x1 of Mixer Unit 0x21 has no channel."), nullptr);
  EXPECT_TRUE(run.prompts.empty());
}

TEST(MixerChannelTest, AClusterThatCannotBeReadSkipsTheMixer) {
  Trial run;
  rigsim::Uac3Spec spec = TopologySpec();
  // With no high capability descriptors the read of the cluster fails. The error code is logged,
  // the last row is a general failure of the USB 2 table, and the mixer is dropped before a
  // channel is asked for.
  spec.highCapability.clear();
  RunTest(run, Overflow, FullTopology({MixerUnit(1, 0x04)}), spec, {}, {1, 1});
  EXPECT_NE(run.log.Find("Could not get HCD 0x80004008."), nullptr);
  EXPECT_EQ(run.log.rows.back(), Usb2Row(0, TEST_STATUS_FAIL));
  EXPECT_TRUE(run.prompts.empty());
}

// Bits 1..0 and 3..2 of the control byte are both zero here. The two directions word the warning
// differently, and only the Underflow one names a channel, so the lines must not be merged into
// one format.
TEST(MixerChannelTest, AMixerWithoutTheControlsIsWarnedOfAsEachTestSaysIt) {
  Trial under;
  RunTest(under, Underflow, FullTopology({MixerUnit(1, 0x00)}));
  EXPECT_NE(under.log.Find("<== Underflow Control is not present for channel no : 0x0 in Mixer Unit Descriptor with "
                           "Unit ID : 0x21 ==>"),
            nullptr);
  Trial over;
  RunTest(over, Overflow, FullTopology({MixerUnit(1, 0x00)}));
  const LineSeen* line = over.log.Find("<== Overflow Control is not present in Mixer Unit Descriptor with Unit ID : 0x21 ==>");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  EXPECT_TRUE(over.prompts.empty());
}

// The extension unit's selector 4 must STALL: the diagnostic sees every
// result; an answer logs row 513, a dead device after the STALL ends the
// test.
TEST(ExtensionUnitProbeTest, AStallIsExpectedAndAnAnswerIsRow513) {
  Trial good;
  RunTest(good, Underflow, FullTopology({ExtensionUnit(0x01)}));
  EXPECT_TRUE(good.Rows().empty());
  EXPECT_EQ(good.diagnosed.back(), uac3::kStall);
  Trial answered;
  RunTest(answered, Underflow, FullTopology({ExtensionUnit(0x01)}), TopologySpec(), {Answer(4, 1, true, {0})});
  EXPECT_EQ(answered.Rows(), std::vector<uint32_t>{513});
  EXPECT_EQ(answered.diagnosed.back(), 1);
}

TEST(ExtensionUnitProbeTest, AUnitWithoutTheControlIsWarnedOfAndNotProbed) {
  for (TestFn test : {Underflow, Overflow}) {
    Trial run;
    // Each direction gets a unit that announces only the other one: 0x0C is the Overflow pair,
    // 0x03 the Underflow pair. The probe depends on the announcement, so not even selector 4 is
    // requested.
    RunTest(run, test, FullTopology({ExtensionUnit(test == Underflow ? 0x0C : 0x03)}));
    const LineSeen* line = run.log.Find("Control is not present in Extension Unit Descriptor with Unit ID : 0x21 ==>");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, TEST_STATUS_WARNING);
    EXPECT_TRUE(run.sent.empty());
  }
}

TEST(ExtensionUnitProbeTest, AFailedCheckAddsRow513AndADeadDeviceEndsTheTest) {
  Trial run;
  RunTest(run, Overflow, FullTopology({ExtensionUnit(0x04), TerminalIn(2, 0x40)}), TopologySpec(), {}, {}, kDead);
  // The check's first alive check fails: 39, 43, 513; then the probe
  // STALLs and the device is still dead: the terminal after it is not
  // visited.
  EXPECT_EQ(run.Rows(), (std::vector<uint32_t>{39, 43, 513}));
  // One line comes from the check and one from the probe, which shows that the probe is still sent
  // after the check has failed.
  EXPECT_EQ(CountLines(run, "Could not recover the device."), 2u);
  EXPECT_EQ(run.log.Find("Input Terminal Descriptor with Terminal ID : 0x2"), nullptr);
  EXPECT_EQ(run.log.Find("is not present, so skipping"), nullptr);
}

// The set has none of the six kinds, so the skip lines must be the whole log: the style is checked
// on each line. Text without " Descriptor" would be kept whole by substr and would then fail the
// comparison, so a stray line cannot pass unseen.
TEST(FlowControlTest, ASetWithoutTheEntitiesLogsTheSixSkipLinesInOrder) {
  Trial run;
  RunTest(run, Underflow, FullTopology({ClockSource(9)}));
  std::vector<std::string> skips;
  for (const LineSeen& line : run.log.lines) {
    EXPECT_EQ(line.style, uac3::Style::NotFound);
    skips.push_back(line.text.substr(0, line.text.find(" Descriptor")));
  }
  EXPECT_EQ(skips, (std::vector<std::string>{"Input Terminal", "Output Terminal", "Mixer Unit", "Processing Unit",
                                             "Effect Unit", "Extension Unit"}));
}

// ---- TD 4.38 ----

TEST(EnableControlTest, OnlyEffectUnitsOfTheFourTypesAreChecked) {
  Trial none;
  RunTest(none, uac3::EnableControlTest, FullTopology({TerminalIn(2, 0)}));
  ASSERT_EQ(none.log.lines.size(), 1u);
  EXPECT_EQ(none.log.lines[0].text, "Effect Unit Descriptor is not present, so skipping this Test case.");
  // The values on either side of the valid types 1 to 4. Such a unit exists, so the skip line must
  // not appear either, and the log stays completely empty.
  for (uint16_t type : {0, 5}) {
    Trial other;
    RunTest(other, uac3::EnableControlTest, FullTopology({EffectUnit(type, 13, 0)}));
    EXPECT_TRUE(other.log.lines.empty()) << type;
    EXPECT_TRUE(other.sent.empty()) << type;
  }
  Trial reverb;
  // The reverberation unit is checked without a headline, so only the two reads, of channels 0 and
  // 1, prove that it was visited. Its control word is zero: the walk does not make the Enable
  // check depend on what the unit announces.
  RunTest(reverb, uac3::EnableControlTest, FullTopology({EffectUnit(2, 13, 0)}));
  EXPECT_EQ(reverb.log.Find("<== Enable Control for"), nullptr);
  EXPECT_EQ(Requested(reverb, 1, true), (std::vector<std::string>{"0100/2100", "0101/2100"}));
  Trial compressor;
  RunTest(compressor, uac3::EnableControlTest, FullTopology({EffectUnit(4, 13, 0)}));
  EXPECT_NE(compressor.log.Find("<== Enable Control for Dynamic Range Compressor Effect Unit Descriptor with Unit ID : "
                                "0x21 ==>"),
            nullptr);
}

TEST(EnableControlTest, ALostDeviceIsRows39And43AndTheWalkGoesOn) {
  Trial run;
  Bytes second = EffectUnit(1, 13, 0);
  // Byte 3 is the unit ID; without a second ID the two units could not be told apart in the log.
  second[3] = 0x22;
  RunTest(run, uac3::EnableControlTest, FullTopology({EffectUnit(1, 13, 0), second}), TopologySpec(), {}, {}, kDead);
  // Each unit adds its own pair of rows. A dead device does not stop this walk, in contrast to the
  // extension unit probe and the Overload walk.
  EXPECT_EQ(run.Rows(), (std::vector<uint32_t>{39, 43, 39, 43}));
  EXPECT_NE(run.log.Find("Unit ID : 0x22"), nullptr);
}

// ---- TD 4.42 ----

TEST(LatencyControlTest, TheHeadersLatencyPairDecidesWhetherAnythingIsSent) {
  struct Case {
    uint32_t bits;
    const char* line;
    TEST_STATUS status;
    std::vector<uint32_t> rows;
  };
  // Only 01b leads to requests. Both values with the upper bit set are an error with row 346,
  // whether the lower bit is set or not, and 00b is a plain statement of absence without a row.
  for (const Case& c : {Case{0x3, "Bits 1..0 of CS Header bmControls field: 11b", TEST_STATUS_ERROR, {346}},
                        Case{0x2, "Bits 1..0 of CS Header bmControls field: 10b", TEST_STATUS_ERROR, {346}},
                        Case{0x0, "Bits 1..0 of CS Header bmControls field: 00b", TEST_STATUS_INFO, {}},
                        Case{0x1, "Bits 1..0 of CS Header bmControls field: 01b", TEST_STATUS_INFO, {}}}) {
    Trial run;
    RunTest(run, uac3::LatencyControlTest, FullTopology({TerminalIn(2, 0)}, 0x01, c.bits));
    const LineSeen* line = run.log.Find(c.line);
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, c.status);
    EXPECT_EQ(run.Rows(), c.rows);
    EXPECT_EQ(run.sent.empty(), c.bits != 1);
    EXPECT_EQ(run.log.Find("Latency Control is not present.") != nullptr, c.bits == 0);
    EXPECT_EQ(run.log.Find("Latency Control is present.") != nullptr, c.bits == 1);
  }
}

// A header cut before the last byte of its bmControls declares nothing.
TEST(LatencyControlTest, AHeaderCutInsideItsControlsDeclaresNoLatency) {
  const Bytes terminal = TerminalIn(2, 0);
  // bmControls starts at byte 6 and needs four bytes, but the header stops at byte 8. Byte 6 holds
  // 0x01, which would announce latency if it were read without checking the length; the walk must
  // report 00b instead.
  const Bytes header = {0x09, 0x24, 0x01, 0x01, static_cast<uint8_t>(9 + terminal.size()), 0x00, 0x01, 0x00, 0x00};
  Trial run;
  RunTest(run, uac3::LatencyControlTest,
          Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), header, terminal}, 1));
  EXPECT_NE(run.log.Find("Bits 1..0 of CS Header bmControls field: 00b"), nullptr)
      << testing::PrintToString(run.log.Texts());
  EXPECT_TRUE(run.sent.empty());
}

// The expected list is in descriptor order, and the high byte of wIndex ties each read to its
// entity. The two effect units get IDs 0x30 and 0x31 because the builder gives each the same one.
// Selector 05 serves both terminals, while each of the four units has its own.
TEST(LatencyControlTest, EveryTerminalAndUnitIsCheckedOnItsKindsSelector) {
  Trial run;
  Bytes reverb = EffectUnit(2, 13, 0);
  reverb[3] = 0x30;
  Bytes modulation = EffectUnit(3, 13, 0);
  modulation[3] = 0x31;
  RunTest(run, uac3::LatencyControlTest,
          FullTopology({TerminalIn(2, 0), SelectorUnit(3, {2}, 0), FeatureUnit(4, 3, 1, 0), reverb, modulation,
                        TerminalOut(6, 0)},
                       0x01, 0x1));
  EXPECT_EQ(Requested(run, 1, true),
            (std::vector<std::string>{"0500/0200", "0200/0300", "1000/0400", "0B00/3000", "0900/3100", "0500/0600"}));
  EXPECT_TRUE(run.Rows().empty()) << testing::PrintToString(run.log.Texts());
  // The AudioStreaming interface after the AudioControl one is no header's.
  EXPECT_EQ(CountLines(run, "Bits 1..0 of CS Header bmControls field"), 1u);
  // The reverberation unit has no headline; the modulation delay unit's
  // has no format.
  EXPECT_EQ(run.log.Find("Reverberation"), nullptr);
  EXPECT_EQ(run.log.Find("Modulation Delay Effect Unit Descriptor with Unit ID : 0x31")->style, uac3::Style::Plain);
  // The style is compared as well as the text, because the modulation delay headline above differs
  // from the others only in being plain.
  EXPECT_EQ(run.log.Find("Selector Unit Descriptor with Unit ID : 0x3")->style, uac3::Style::LatencyHeadline);
}

// Selector 3 is the unit's latency check and selector 4 the probe that follows. The unit's own
// control byte is zero, so the header's pair alone decides that it is visited. The single byte
// answered on selector 4 accounts for the one row.
TEST(LatencyControlTest, AnExtensionUnitIsProbedOnItsSelector4) {
  Trial run;
  RunTest(run, uac3::LatencyControlTest, FullTopology({ExtensionUnit(0)}, 0x01, 0x1), TopologySpec(),
          {Answer(4, 1, true, {0})});
  EXPECT_EQ(Requested(run, 1, true), (std::vector<std::string>{"0300/2100", "0400/2100"}));
  EXPECT_EQ(run.Rows(), std::vector<uint32_t>{513});
}

// ---- TD 4.43 ----

struct Group {
  uint8_t type;
  uint8_t attributes;
};

// A Connectors descriptor of ID 0x0200: bNrConnectors groups of 11 bytes;
// `wLength` 0 means the descriptor's own length.
Bytes Connectors(std::initializer_list<Group> groups, uint8_t count = 0xFF, uint16_t wLength = 0) {
  // Seven bytes precede the groups, so group i starts at 7 + 11 x i and its attributes lie 4 bytes
  // further on. A count of 0xFF means as many as there are groups; another value lets
  // bNrConnectors disagree with the content.
  Bytes d = {0, 0, 0x24, 0x0F, 0x00, 0x02, static_cast<uint8_t>(count == 0xFF ? groups.size() : count)};
  uint8_t id = 1;
  for (const Group& g : groups) d = Concat({d, {id++, 0x02, 0x00, g.type, g.attributes}, Bytes(6, 0)});
  // A given wLength replaces only the two length bytes and the full data stays in place. Two
  // groups make 29 bytes, and a wLength of 18 then ends exactly where the second group starts.
  const uint16_t length = wLength != 0 ? wLength : static_cast<uint16_t>(d.size());
  d[0] = static_cast<uint8_t>(length);
  d[1] = static_cast<uint8_t>(length >> 8);
  return d;
}

// Rows are compared whole, with table and status, since a warning and a failure may be what tells
// two outcomes apart. One connector costs two reads, the size first and then the block, so ten
// connectors make 20.
struct InsertionCase {
  const char* name;
  bool input;
  Bytes connectors;
  Bytes answer;  // the Insertion Control's parameter block (empty: the device's own)
  std::vector<Row> rows;
  size_t reads;  // GET CURs of the Insertion Control
  const char* line = nullptr;
};

class InsertionControlTest : public testing::TestWithParam<InsertionCase> {};

TEST_P(InsertionControlTest, JudgesTheBitmapOfEveryConnectorRead) {
  const InsertionCase& c = GetParam();
  rigsim::Uac3Spec spec = TopologySpec();
  spec.highCapability.push_back({0, 0x0200, c.connectors});
  std::vector<Twist> twists;
  // Added only when there are bytes to answer with. An empty twist would not leave the request to
  // the device but make it succeed with nothing moved.
  if (!c.answer.empty()) twists.push_back(Answer(1, 1, true, c.answer));
  Trial run;
  RunTest(run, uac3::InsertionControlTest,
          FullTopology({c.input ? TerminalIn(kId, 0x01, 0x0200) : TerminalOut(kId, 0x01, 0x0200)}), spec, twists);
  EXPECT_EQ(run.log.rows, c.rows) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(Requested(run, 1, true).size(), c.reads);
  if (c.line != nullptr) {
    EXPECT_NE(run.log.Find(c.line), nullptr) << c.line;
  }
}

// Spelled out with its status because this row is expected as a warning.
const Row kWarning359 = {"UAC3", 359, TEST_STATUS_WARNING};

// In {1, 0x05} one bitmap byte has bits 0 and 2 set; two connectors own bits 0 and 1, so bit 2 is
// padding and row 361 comes once per connector read. Index 9 is bit 1 of the second byte, clear in
// 0x01, hence 359. A size of 99 plus its own byte fills the 100-byte buffer, while 100 would need
// 101 and stops after one read. The second group's attributes are byte 7 + 11 + 4 = 22, inside a
// wLength of 23 and outside one of 22.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, InsertionControlTest,
    testing::Values(
        // Two connectors that report insertion otherwise (D7..3): both are
        // read, bit 2 is padding each time.
        InsertionCase{"padding_bit_per_connector", true, Connectors({{2, 0x0C}, {2, 0x0C}}), {1, 0x05},
                      {Uac3Row(361), Uac3Row(361)}, 4},
        InsertionCase{"output_no_padding_check", false, Connectors({{2, 0x0C}, {2, 0x0C}}), {1, 0x05}, {}, 4},
        InsertionCase{"d2_bit_clear", true, Connectors({{2, 0x04}}), {1, 0x00}, {kWarning359}, 2,
                      "Connector is not inserted."},
        InsertionCase{"d2_bit_set", true, Connectors({{2, 0x04}}), {1, 0x01}, {}, 2},
        InsertionCase{"other_attributes_not_judged", true, Connectors({{2, 0x0C}}), {1, 0x00}, {}, 2},
        // An input connector without D7..2 is not read; an output one is.
        InsertionCase{"input_inserted_not_read", true, Connectors({{2, 0x00}}), {}, {}, 0, "Connector is inserted."},
        InsertionCase{"output_inserted_read", false, Connectors({{2, 0x00}}), {1, 0x01}, {}, 2, "Connector is inserted."},
        // The second byte of a two-byte bitmap: connector 9 of ten.
        InsertionCase{"second_bitmap_byte", true,
                      Connectors({{2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C},
                                  {2, 0x0C}, {2, 0x0C}, {2, 0x04}}),
                      {2, 0xFF, 0x01}, {kWarning359}, 20},
        // Connector 7's bit is the last of the first byte.
        InsertionCase{"eighth_connector", true,
                      Connectors({{2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C}, {2, 0x0C},
                                  {2, 0x04}}),
                      {1, 0x80}, {}, 16},
        // The whole block must fit the 100-byte buffer.
        InsertionCase{"bsize_100_input", true, Connectors({{2, 0x04}}), {100}, {Uac3Row(356), Uac3Row(39), Uac3Row(43)}, 1},
        InsertionCase{"bsize_100_output", false, Connectors({{2, 0x04}}), {100}, {Uac3Row(354), Uac3Row(39), Uac3Row(43)},
                      1},
        InsertionCase{"bsize_99", true, Connectors({{2, 0x04}}), Concat({{99, 0x01}, Bytes(98, 0)}), {}, 2},
        // A group is used when it starts before wLength with the bytes read
        // (+0 to +4) inside it.
        InsertionCase{"group_beyond_wlength", true, Connectors({{2, 0x04}, {2, 0x04}}, 2, 18), {1, 0x01}, {}, 2},
        InsertionCase{"group_cut_after_its_attributes", true, Connectors({{2, 0x04}, {2, 0x04}}, 2, 23), {1, 0x03}, {},
                      4},
        InsertionCase{"group_cut_before_its_attributes", true, Connectors({{2, 0x04}, {2, 0x04}}, 2, 22), {1, 0x03},
                      {}, 2},
        InsertionCase{"connection_type_24", true, Connectors({{0x24, 0x04}}), {}, {}, 0,
                      "Connection type does not match the expected connectors."}),
    [](const testing::TestParamInfo<InsertionCase>& info) { return std::string(info.param.name); });

// A failed read costs only its connector while the device answers.
TEST(InsertionControlTest, AFailedReadGoesOnWithTheNextConnector) {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.highCapability.push_back({0, 0x0200, Connectors({{2, 0x04}, {2, 0x04}})});
  Trial run;
  // The twist answers a size of 100 each time, so both connectors fail at the first stage. Rows 39
  // and 43 follow although the alive check succeeds, so here they do not mean that the device was
  // lost.
  RunTest(run, uac3::InsertionControlTest, FullTopology({TerminalIn(kId, 0x01, 0x0200)}), spec,
          {Answer(1, 1, true, {100})});
  EXPECT_EQ(run.Rows(), (std::vector<uint32_t>{356, 39, 43, 356, 39, 43}));
  EXPECT_EQ(run.alive.size(), 2u);
}

TEST(InsertionControlTest, ATerminalWithoutItIsWarnedOfAndNotRead) {
  Trial run;
  // 0x0C leaves the lowest pair, the Insertion one, at zero while setting the next. Both terminals
  // are reported, which shows that a missing control does not end the walk.
  RunTest(run, uac3::InsertionControlTest, FullTopology({TerminalIn(kId, 0x0C, 0x0200), TerminalOut(7, 0x0C, 0x0200)}));
  const LineSeen* line =
      run.log.Find("<== Insertion Control is not present in Input Terminal Descriptor with Terminal ID : 0x21 ==>");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  EXPECT_NE(run.log.Find("<== Insertion Control is not present in Output Terminal Descriptor with Terminal ID : 0x7 ==>"),
            nullptr);
  EXPECT_TRUE(run.sent.empty());
}

TEST(InsertionControlTest, AConnectorsDescriptorThatCannotBeReadEndsTheTest) {
  for (bool input : {true, false}) {
    Trial run;
    // No descriptor with the ID 0x0300 exists in the spec, so the read fails. The second terminal
    // is there only to show, by its absence from the log, that the walk stopped.
    RunTest(run, uac3::InsertionControlTest,
            FullTopology({input ? TerminalIn(kId, 0x01, 0x0300) : TerminalOut(kId, 0x01, 0x0300), TerminalOut(7, 0x00)}));
    EXPECT_NE(run.log.Find("Could not get HCD.  (Status = 0x80004008)"), nullptr);
    // The two directions close with different rows: 80 of the UAC3 table for an input terminal, a
    // general failure of the USB 2 table for an output terminal.
    EXPECT_EQ(run.log.rows.back(), input ? Uac3Row(80) : Usb2Row(0, TEST_STATUS_FAIL));
    EXPECT_EQ(run.log.Find("Terminal ID : 0x7"), nullptr);
  }
}

TEST(InsertionControlTest, AnotherSubtypeEndsTheTestAndAnotherTypeIsPassedOver) {
  Bytes wrong = Connectors({{2, 0x04}});
  wrong[3] = 0x0E;
  rigsim::Uac3Spec spec = TopologySpec();
  spec.highCapability.push_back({0, 0x0200, wrong});
  Trial run;
  RunTest(run, uac3::InsertionControlTest, FullTopology({TerminalIn(kId, 0x01, 0x0200)}), spec);
  EXPECT_NE(run.log.Find("Descriptor Subtype not matching."), nullptr);
  // The subtype stays wrong in this second run. That it now passes without abort or failure shows
  // that the type is examined first and the subtype only when the type fits.
  wrong[2] = 0x25;
  spec.highCapability.back().bytes = wrong;
  Trial other;
  RunTest(other, uac3::InsertionControlTest, FullTopology({TerminalIn(kId, 0x01, 0x0200)}), spec);
  EXPECT_EQ(other.log.Collected() & (TEST_STATUS_ABORT | TEST_STATUS_FAIL), 0u);
  EXPECT_TRUE(Requested(other, 1, true).empty());
}

// ---- TD 4.44 ----

TEST(OverloadControlTest, EachStepsFaultLogsItsRowsAndTheNextStepsStillRun) {
  struct Case {
    const char* name;
    std::vector<Twist> twists;
    std::vector<uint32_t> rows;
  };
  // Each fault adds its own row followed by 39 and 43, and the SET CUR is still seen once in each
  // case, so a failing step does not cut the sequence short. In range_of_one the bytes 1, 0 are a
  // count of one sub-range and 0, 1 its two values; the second stage therefore asks for 2 + 1 x 2
  // = 4 bytes.
  for (const Case& c : {Case{"good", {}, {}}, Case{"cur_3", {Answer(2, 1, true, {3})}, {367, 39, 43}},
                        Case{"cur_fails", {Stall(2, 1, true)}, {366, 39, 43}},
                        Case{"set_taken", {Answer(2, 1, false)}, {365, 39, 43}},
                        Case{"range_answered", {Answer(2, 2, true, {0, 0})}, {366, 39, 43}},
                        Case{"range_of_one", {Answer(2, 2, true, {1, 0, 0, 1})}, {366, 39, 43}}}) {
    Trial run;
    RunTest(run, uac3::OverloadControlTest, FullTopology({TerminalIn(kId, 0x04)}), TopologySpec(), c.twists);
    EXPECT_EQ(run.Rows(), c.rows) << c.name;
    EXPECT_EQ(Requested(run, 1, false), std::vector<std::string>{"0200/2100"}) << c.name;
    EXPECT_GE(Requested(run, 2, true).size(), 1u) << c.name;
    // The RANGE block of a boolean: sub-ranges of 2 bytes after the count.
    std::vector<uint16_t> rangeLengths;
    for (const tagTS_CONTROL_REQUEST& r : run.sent)
      if (r.bRequest == 2) rangeLengths.push_back(r.inLength);
    if (std::string(c.name) == "range_of_one") {
      EXPECT_EQ(rangeLengths, (std::vector<uint16_t>{2, 4}));
    }
  }
}

TEST(OverloadControlTest, ATerminalWithoutItIsWarnedOfAndADeadDeviceEndsTheTest) {
  Trial absent;
  // 0x01 sets only the lowest pair, while Overload is announced by 0x04. In the second run the
  // same terminal comes first and the next one is still tested.
  RunTest(absent, uac3::OverloadControlTest, FullTopology({TerminalOut(kId, 0x01)}));
  const LineSeen* line =
      absent.log.Find("<== Overload Control is not present in Output Terminal Descriptor with Terminal ID : 0x21 ==>");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  EXPECT_TRUE(absent.sent.empty());
  Trial next;
  RunTest(next, uac3::OverloadControlTest, FullTopology({TerminalOut(kId, 0x01), TerminalIn(2, 0x04)}));
  EXPECT_EQ(Requested(next, 1, false), std::vector<std::string>{"0200/0200"});
  Trial dead;
  RunTest(dead, uac3::OverloadControlTest, FullTopology({TerminalIn(kId, 0x04), TerminalIn(2, 0x04)}), TopologySpec(),
          {}, {}, kDead);
  EXPECT_EQ(dead.sent.size(), 2u);
  // The blank after 0x2 matters: without it the text would also be found in the line for terminal
  // 0x21.
  EXPECT_EQ(dead.log.Find("Terminal ID : 0x2 "), nullptr);
}

// ---- TD 4.63 ----

// A BADD function of a profile over its AudioControl interface (number 1)
// and its AudioStreaming interfaces, each with one isochronous endpoint.
Bytes BaddFunction(uint8_t profile, std::initializer_list<uint8_t> endpoints) {
  // One more than the streaming interfaces, for the AudioControl interface that has number 1. The
  // streaming interfaces are numbered from 2 in the order of the endpoints.
  const auto count = static_cast<uint8_t>(1 + endpoints.size());
  Bytes set = Configuration({Iad(0x01, profile, 0x30, count, 1), Interface(1, 0x01, 0x30)}, count);
  uint8_t number = 2;
  for (uint8_t address : endpoints) {
    Bytes alternate = Interface(number, 0x02, 0x30, 1);
    // Byte 4 is bNumEndpoints. Setting 0 keeps no endpoint and only alternate setting 1 carries
    // one, so the direction of a function can be learned only from its alternate settings.
    alternate[4] = 1;
    set = Concat({set, Interface(number, 0x02, 0x30), alternate, {0x07, 0x05, address, 0x0D, 0x60, 0x00, 0x04}});
    ++number;
  }
  // wTotalLength is patched after the interfaces are appended. One byte is enough: two endpoints
  // give 9 + 8 + 9 + 2 x 25 = 76 bytes.
  set[2] = static_cast<uint8_t>(set.size());
  set[3] = 0;
  return set;
}

struct BaddCase {
  const char* name;
  Bytes set;
  const char* line;
  std::vector<std::string> checks;  // GET CURs in order
};

class BaddLatencyTest : public testing::TestWithParam<BaddCase> {};

// The sets contain no entity descriptors, so the entity IDs in the expected reads follow from the
// profile and, for Generic I/O, the endpoint directions. The low byte of wIndex is 01, the number
// of the AudioControl interface.
TEST_P(BaddLatencyTest, ChecksTheProfilesEntitiesInItsOrder) {
  const BaddCase& c = GetParam();
  Trial run;
  RunTest(run, uac3::BaddLatencyControlTest, c.set);
  const LineSeen* line = run.log.Find(c.line);
  ASSERT_NE(line, nullptr) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(Requested(run, 1, true), c.checks);
  EXPECT_TRUE(run.Rows().empty()) << testing::PrintToString(run.log.Texts());
  EXPECT_NE(run.log.Find("Function 0 has a BADD Profile."), nullptr);
}

// Bit 7 of the endpoint address marks the In direction. Generic I/O with both directions is the
// Out list, 01 03 02, followed by the In list, 04 06 05. The headset kinds instead visit all
// terminals first, then entity 08 on selector 4, then the selector 0x10 entities; the speakerphone
// differs from them only in lacking entity 07.
INSTANTIATE_TEST_SUITE_P(
    Profiles, BaddLatencyTest,
    testing::Values(
        BaddCase{"generic_io_in_out", BaddFunction(0x20, {0x01, 0x82}), "Testing BADD Profile: Generic I/O: In/Out.",
                 {"0500/0101", "0500/0301", "1000/0201", "0500/0401", "0500/0601", "1000/0501"}},
        BaddCase{"generic_io_in", BaddFunction(0x20, {0x81}), "Testing BADD Profile: Generic I/O: In.",
                 {"0500/0401", "0500/0601", "1000/0501"}},
        BaddCase{"generic_io_out", BaddFunction(0x20, {0x01}), "Testing BADD Profile: Generic I/O: Out.",
                 {"0500/0101", "0500/0301", "1000/0201"}},
        BaddCase{"headphone", BaddFunction(0x21, {0x01}), "Testing BADD Profile: Headphone.",
                 {"0500/0101", "0500/0301", "1000/0201"}},
        BaddCase{"speaker", BaddFunction(0x22, {0x01}), "Testing BADD Profile: Speaker.",
                 {"0500/0101", "0500/0301", "1000/0201"}},
        BaddCase{"headset", BaddFunction(0x24, {0x01, 0x82}), "Testing BADD Profile: Headset.",
                 {"0500/0101", "0500/0401", "0500/0301", "0500/0601", "0400/0801", "1000/0201", "1000/0501",
                  "1000/0701"}},
        BaddCase{"microphone", BaddFunction(0x23, {0x81}), "Testing BADD Profile: Microphone.",
                 {"0500/0401", "0500/0601", "1000/0501"}},
        BaddCase{"headset_adaptor", BaddFunction(0x25, {0x01, 0x82}), "Testing BADD Profile: Headset Adaptor.",
                 {"0500/0101", "0500/0401", "0500/0301", "0500/0601", "0400/0801", "1000/0201", "1000/0501",
                  "1000/0701"}},
        BaddCase{"speakerphone", BaddFunction(0x26, {0x01, 0x82}), "Testing BADD Profile: Speakerphone.",
                 {"0500/0101", "0500/0401", "0500/0301", "0500/0601", "0400/0801", "1000/0201", "1000/0501"}}),
    [](const testing::TestParamInfo<BaddCase>& info) { return std::string(info.param.name); });

TEST(BaddLatencyTest, AGenericIoFunctionOfUnknownDirectionIsNotChecked) {
  Trial run;
  // Without streaming interfaces there is no endpoint to give the direction, and the profile
  // number 0x20 alone does not settle it. The abort is logged and no entity is read.
  RunTest(run, uac3::BaddLatencyControlTest, BaddFunction(0x20, {}));
  const LineSeen* line = run.log.Find("Couldn't determine GENERIC I/O BADD profile type.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(line->style, uac3::Style::Plain);
  EXPECT_TRUE(run.sent.empty());
}

// Two BADD functions of two profiles, each on its own AudioControl
// interface (1 and 4): each gets its line and its row, in function order.
TEST(BaddLatencyTest, EachFunctionIsCheckedOnItsOwnProfile) {
  Bytes headphone = BaddFunction(0x21, {0x01});
  Bytes microphone = BaddFunction(0x23, {0x81});
  microphone[9 + 2] = 4;  // the IAD's bFirstInterface
  // Walks the descriptors after the 9-byte configuration and the 8-byte IAD by their own lengths
  // and raises each interface number by 3, turning 1 and 2 into 4 and 5. The alternate settings
  // are interface descriptors too and move along with them.
  for (size_t at = 9 + 8; at < microphone.size(); at += microphone[at])
    if (microphone[at + 1] == 0x04) microphone[at + 2] = static_cast<uint8_t>(microphone[at + 2] + 3);
  // The second function is appended without its configuration descriptor, so the total length and
  // the interface count, 2 + 2 = 4, have to be rewritten in the first one.
  Bytes set = Concat({headphone, Bytes(microphone.begin() + 9, microphone.end())});
  set[2] = static_cast<uint8_t>(set.size());
  set[4] = 4;
  Trial run;
  RunTest(run, uac3::BaddLatencyControlTest, set);
  EXPECT_NE(run.log.Find("Configuration 0 has 2 functions"), nullptr) << testing::PrintToString(run.log.Texts());
  EXPECT_NE(run.log.Find("Function 1 has a BADD Profile."), nullptr);
  EXPECT_EQ(Requested(run, 1, true), (std::vector<std::string>{"0500/0101", "0500/0301", "1000/0201", "0500/0404",
                                                               "0500/0604", "1000/0504"}));
}

TEST(EntityControlWalkTest, ASetWithoutInterfaceOrHeaderEndsTheTestWithItsLine) {
  const Bytes noInterface = Configuration({Iad(0x01, 0x01, 0x30)}, 0);
  Bytes noHeader = Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30)}, 1);
  // The sets are held by reference to the two locals above, which outlive the loop.
  struct Case {
    TestFn test;
    const Bytes& set;
    const char* line;
  };
  for (const Case& c : {Case{uac3::LatencyControlTest, noInterface, "Audio Control interface descriptor is not present."},
                        Case{uac3::EnableControlTest, noInterface, "Interface descriptor is not present."},
                        Case{uac3::LatencyControlTest, noHeader, "Class specific header descriptor is not present."},
                        Case{uac3::OverloadControlTest, noHeader, "Class specific header descriptor is not present."}}) {
    Trial run;
    RunTest(run, c.test, c.set);
    // The abort line must be the only one: after a missing interface or header the walks log no
    // skip lines. The wording for a missing interface differs between the Latency and the Enable
    // test.
    ASSERT_EQ(run.log.lines.size(), 1u) << c.line;
    EXPECT_EQ(run.log.lines[0].text, c.line);
    EXPECT_EQ(run.log.lines[0].status, TEST_STATUS_ABORT);
  }
}

// The plain topology's function has no BADD profile. It is counted and then passed over, with no
// request sent to the device.
TEST(BaddLatencyTest, AFunctionOfAnotherKindIsSkipped) {
  Trial run;
  RunTest(run, uac3::BaddLatencyControlTest, FullTopology());
  EXPECT_NE(run.log.Find("Configuration 0 has 1 function"), nullptr);
  EXPECT_NE(run.log.Find("  Skipping to next Function."), nullptr);
  EXPECT_TRUE(run.sent.empty());
}

}  // namespace
}  // namespace entity_controls_test
