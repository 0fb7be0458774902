// The feature request tests and the preamble content and stall tests, one
// PHDC interface at a time over a scripted agent: the requests each sends
// (setup fields), what each writes on Bulk-OUT, which results count as a
// STALL, and the rows each fault gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <healthtests/exports.h>
#include <healthtests/feature_tests.h>
#include <healthtests/preamble_tests.h>

#include "fake_interface.h"

namespace {

using namespace phdctest;

// The setup fields a case compares, without the direction flag of SentRequest. The defaulted
// equality lets a whole expected list be checked against the recorded one in a single comparison,
// order included.
struct Sent {
  uint8_t bRequest;
  uint16_t wValue, wIndex;
  bool operator==(const Sent&) const = default;
};

// The requests of endpoint 0 other than Get Data Status, in order.
std::vector<Sent> FeatureRequests(const FakeInterface& fake) {
  std::vector<Sent> sent;
  // IN requests are dropped so that the number of Get Data Status polls around an exchange does
  // not disturb the expected list. The requests compared here are the ones sent with direction 0.
  for (const SentRequest& r : fake.requests)
    if (!r.in) sent.push_back({r.bRequest, r.wValue, r.wIndex});
  return sent;
}

// A device that accepts the feature requests of its own interface 0 and
// STALLs every other request, except the one a case makes it accept (or
// answer otherwise).
void AnswerRequests(FakeInterface& fake, phdc::InterfaceServices& services, std::function<RETURN_CODE(const Sent&)> odd) {
  // The sender is copied before it is replaced. The new one has to forward to the fake's own
  // sender; reading services.requests at call time would make it call itself.
  const phdc::RequestSender inner = services.requests;
  // The fake is held by reference, so it must outlive the services built from it.
  services.requests = [&fake, inner, odd](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    // The inner sender records the request itself, so this branch must not push it as well, or
    // each status poll would be listed twice.
    if (r.direction != 0) return inner(r);  // Get Data Status: the agent's bitmap
    // Requests that stop here do not reach the inner sender, so they are recorded by hand, before
    // the answer is chosen. A stalled or failing request therefore still shows up in the expected
    // list.
    fake.requests.push_back({r.bRequest, r.wValue, r.wIndex, false});
    const Sent s{r.bRequest, r.wValue, r.wIndex};
    if (odd) {
      const RETURN_CODE rc = odd(s);
      // The value 1 is a marker for "no odd answer" and is not handed to the test body. 0 and the
      // negative codes are returned as they are.
      if (rc != 1) return rc;
    }
    // Exactly two requests are accepted, both with wIndex 0: bRequest 03h with wValue 0101h, and
    // bRequest 01h with wValue 0001h. A single wrong byte, such as wValue 0201h, gives a STALL.
    const bool valid = r.wIndex == 0 && ((r.bRequest == 0x03 && r.wValue == 0x0101) || (r.bRequest == 0x01 && r.wValue == 0x0001));
    return valid ? 0 : kStall;
  };
  const auto pipes = services.pipes;
  // The fake's pipes carry a copy of the sender made before the replacement. Without this wrapper,
  // requests sent through the bulk exchange would bypass the answers above, while those sent
  // through the services would see them.
  services.pipes = [pipes, send = services.requests] {
    phdc::BulkExchange p = pipes();
    p.requests = send;
    return p;
  };
}

// An odd answer for one request (1: answered as the device would).
std::function<RETURN_CODE(const Sent&)> Answer(Sent which, RETURN_CODE rc) {
  // The request and code are captured by value, so the function can outlive the call that made it.
  // With a code of 1 it changes nothing, whichever request it is given.
  return [which, rc](const Sent& s) { return s == which ? rc : 1; };
}

// The returned code and the verdict are kept apart because they can disagree: the undefined class
// request returns C0000000h even in the case where the test passes.
struct RunResult {
  RETURN_CODE result;
  bool passes;
};

RunResult RunInterface(Body body, FakeInterface& fake, RecordingLog& log, std::function<RETURN_CODE(const Sent&)> odd = {}) {
  // Services() copies the interface count at this point, so a case must set fake.interfaces before
  // calling here. The scripted results are read through the fake when each service is called.
  phdc::InterfaceServices services = fake.Services();
  AnswerRequests(fake, services, std::move(odd));
  phdc::RunningStatus status;
  const RETURN_CODE rc = body(log, status, services, 0);
  return {rc, status.Passes()};
}

// The agent's script: its association request, then `answers` MDS answers,
// each behind a preamble when `preambles`.
void Script(FakeInterface& fake, size_t answers, bool preambles) {
  // The association request comes without a preamble in either mode; only the MDS answers get one.
  // With 0 answers the script ends after the association, which makes the first MDS exchange fail.
  fake.agent.reads = {{0, AssociationRequest()}};
  for (size_t i = 0; i < answers; ++i) {
    if (preambles) fake.agent.reads.push_back({0, Preamble(1)});
    fake.agent.reads.push_back({0, MdsAnswer()});
  }
}

// ---- the invalid requests ----

struct InvalidCase {
  const char* name;
  Body body;
  // The bNumInterfaces value from which the out-of-range wIndex follows as the count plus one: 1
  // gives 2, 2 gives 3, and FFh gives 100h, of which the request carries 00h.
  uint8_t interfaces;
  Sent odd;              // the request answered otherwise than by a STALL ...
  RETURN_CODE answer;    // ... with this (1: none)
  size_t answers;        // MDS answers the agent has
  // The full expected list in order. It ends at the variant where the test gives up, plus the
  // valid CLEAR_FEATURE if the feature had been turned on.
  std::vector<Sent> sent;
  // The numbers logged, in order. An empty list does not imply a pass: a refused SET_FEATURE logs
  // no row here, yet the test fails.
  std::vector<uint32_t> rows;
  std::string line;      // one line it logs (empty: none looked for)
  bool passes = false;
};

class PhdcInvalidRequestTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(PhdcInvalidRequestTest, OnlyAStallPasses) {
  const InvalidCase& c = GetParam();
  FakeInterface fake;
  fake.interfaces = c.interfaces;
  // Only the Clear Feature test turns the feature on first, so only there must the agent put a
  // preamble before its answers. The Set Feature test sends nothing but invalid requests and its
  // exchanges stay bare.
  const bool preambles = c.body == phdc::ClearFeatureErrors;
  Script(fake, c.answers, preambles);
  RecordingLog log;
  const RunResult run = RunInterface(c.body, fake, log, Answer(c.odd, c.answer));
  EXPECT_EQ(FeatureRequests(fake), c.sent) << log.All();
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes) << log.All();
  if (!c.line.empty()) { EXPECT_TRUE(log.Has(c.line)) << log.All(); }
  // This body uses endpoint 0 alone: nothing may be written on Bulk-OUT, so there is no
  // association to abort. Its fixed result is checked in both the stalled and the accepted case.
  if (c.body == phdc::InvalidClassRequest) {
    EXPECT_TRUE(fake.agent.written.empty());
    EXPECT_EQ(run.result, static_cast<RETURN_CODE>(0xC0000000u)) << "the walk ends after the first interface";
  } else {
    // The abort goes on every way out, behind a preamble while the feature is on.
    EXPECT_EQ(fake.Written(kAbortChoice), 1u);
    // Exactly one release, on the failing paths too: a missing call would leave the pipes open,
    // and a second would release them twice.
    EXPECT_EQ(fake.Count("release"), 1u);
  }
}

// A request that the listed cases do not send, so it matches nothing. It is paired with the answer
// 1 where the device should behave normally.
constexpr Sent kNone{0xFF, 0, 0};
// Each differs from the valid kSet in one field: A has 02h in the high byte of wValue (the
// encoding version), B has 02h in the low byte (the feature selector), C has wIndex 2, one past
// the count for a single-interface configuration.
constexpr Sent kSetA{0x03, 0x0201, 0}, kSetB{0x03, 0x0102, 0}, kSetC{0x03, 0x0101, 2};
// The two requests the scripted device accepts. SET_FEATURE carries the version in the high byte
// of wValue, 0101h, while CLEAR_FEATURE leaves that byte zero, 0001h.
constexpr Sent kSet{0x03, 0x0101, 0}, kClear{0x01, 0x0001, 0};
// The same three single-field errors applied to CLEAR_FEATURE: a high byte that must be zero, a
// wrong selector, and an interface number outside the configuration.
constexpr Sent kClearA{0x01, 0x0201, 0}, kClearB{0x01, 0x0002, 0}, kClearC{0x01, 0x0001, 2};

// Each refused variant is followed by an MDS exchange, so a complete run uses three answers; with
// two, the third exchange fails and gives row 87. An accepted variant gives row 62 and ends the
// run before its exchange. In the FFh cases the variant has the same bytes as the valid request,
// so the Clear list ends with two equal entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcInvalidRequestTest,
    testing::Values(
        InvalidCase{"SetAllStalled", phdc::SetFeatureErrors, 1, kNone, 1, 3, {kSetA, kSetB, kSetC}, {}, "", true},
        InvalidCase{"SetVersionAccepted", phdc::SetFeatureErrors, 1, kSetA, 0, 3, {kSetA}, {62},
                    "Invalid Set Feature Control Request (QoS encoding version = 0x02) did not result in a STALL for "
                    "interface 0x0\n"},
        // A time-out is no STALL.
        InvalidCase{"SetSelectorTimesOut", phdc::SetFeatureErrors, 1, kSetB, kTimeOut, 3, {kSetA, kSetB}, {62},
                    "Invalid Set Feature Control Request (FEATURE_PHDC_METADATA = 0x02) did not result in a STALL for "
                    "interface 0x0\n"},
        InvalidCase{"SetTwoInterfaces", phdc::SetFeatureErrors, 2, Sent{0x03, 0x0101, 3}, 0, 3,
                    {kSetA, kSetB, Sent{0x03, 0x0101, 3}}, {62},
                    "Invalid Set Feature Control Request(wIndex = 0x3) did not result in a STALL for interface 0x0\n"},
        // bNumInterfaces FFh: the request carries the low byte, the line the number.
        InvalidCase{"SetFFInterfaces", phdc::SetFeatureErrors, 0xFF, Sent{0x03, 0x0101, 0}, 0, 3,
                    {kSetA, kSetB, Sent{0x03, 0x0101, 0}}, {62},
                    "Invalid Set Feature Control Request(wIndex = 0x100) did not result in a STALL for interface 0x0\n"},
        InvalidCase{"SetExchangeFails", phdc::SetFeatureErrors, 1, kNone, 1, 0, {kSetA}, {87},
                    "Failed to Get MDS object data on interface (0x0) after issuing a invalid Set Feature request  (QoS "
                    "encoding version = 0x02)\n"},
        InvalidCase{"SetNoInterfaceExchangeFails", phdc::SetFeatureErrors, 1, kNone, 1, 2, {kSetA, kSetB, kSetC},
                    {87},
                    "Failed to Get MDS object data on interface (0x0) after issuing a invalid Set Feature request "
                    "(wIndex = 0x2)\n"},
        InvalidCase{"ClearAllStalled", phdc::ClearFeatureErrors, 1, kNone, 1, 3,
                    {kSet, kClearA, kClearB, kClearC, kClear}, {}, "", true},
        InvalidCase{"ClearValueAccepted", phdc::ClearFeatureErrors, 1, kClearA, 0, 3, {kSet, kClearA, kClear}, {62},
                    "Invalid Clear Feature Control Request (wValue = 0x0201) did not result in a STALL\n"},
        InvalidCase{"ClearSelectorAccepted", phdc::ClearFeatureErrors, 1, kClearB, 0, 3,
                    {kSet, kClearA, kClearB, kClear}, {62},
                    "Invalid Clear Feature Control Request (FEATURE_PHDC_METADATA = 0x02) did not result in a STALL\n"},
        InvalidCase{"ClearFFInterfacesAccepted", phdc::ClearFeatureErrors, 0xFF, Sent{0x01, 0x0001, 0}, 0, 3,
                    {kSet, kClearA, kClearB, Sent{0x01, 0x0001, 0}, kClear}, {62},
                    "Invalid Clear Feature Control Request(wIndex = 0x100) did not result in a STALL\n"},
        InvalidCase{"ClearValueExchangeFails", phdc::ClearFeatureErrors, 1, kNone, 1, 0, {kSet, kClearA, kClear},
                    {87}, "Failed to Get MDS object data after issuing a invalid Clear Feature request (wValue = 0x0201)\n"},
        // SET_FEATURE refused: no variant is sent, the abort goes bare, nothing to clear.
        InvalidCase{"ClearSetRefused", phdc::ClearFeatureErrors, 1, kSet, kStall, 3, {kSet}, {}, ""},
        InvalidCase{"UndefinedStalled", phdc::InvalidClassRequest, 1, kNone, 1, 0, {Sent{0x05, 0x0101, 0}}, {}, "",
                    true},
        InvalidCase{"UndefinedAccepted", phdc::InvalidClassRequest, 1, Sent{0x05, 0x0101, 0}, 0, 0,
                    {Sent{0x05, 0x0101, 0}}, {66},
                    "Invalid class request did not result in a STALL, interface num 0x0\n"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// ---- SET_FEATURE and CLEAR_FEATURE where the feature is not implemented ----

struct NotSupportedCase {
  const char* name;
  uint8_t capable;
  // What the device says to the otherwise valid kSet and kClear. A value of 0 means it accepted a
  // feature that its descriptor does not announce.
  RETURN_CODE setAnswer, clearAnswer;
  // The CLEAR_FEATURE is expected only after the SET_FEATURE was stalled; a wrong answer to the
  // first ends the test.
  std::vector<Sent> sent;
  std::vector<uint32_t> rows;
  bool passes;
  std::string line;
};

class PhdcNotSupportedTest : public testing::TestWithParam<NotSupportedCase> {};

TEST_P(PhdcNotSupportedTest, BothMustBeStalled) {
  const NotSupportedCase& c = GetParam();
  FakeInterface fake;
  fake.capable = c.capable;
  RecordingLog log;
  // Both valid requests must be overridden here, because the default device rules would accept
  // them. Capturing the case by reference is fine since the function is used only during this
  // call.
  const RunResult run = RunInterface(phdc::SetClearFeatureNotSupported, fake, log, [&c](const Sent& s) {
    if (s == kSet) return c.setAnswer;
    if (s == kClear) return c.clearAnswer;
    // The explicit type keeps the three returns of the lambda alike; 1 passes any other request on
    // to the default rules.
    return RETURN_CODE{1};
  });
  EXPECT_EQ(FeatureRequests(fake), c.sent);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(run.passes, c.passes) << log.All();
  if (!c.line.empty()) { EXPECT_TRUE(log.Has(c.line)) << log.All(); }
  // The check runs on endpoint 0 alone. Opening the bulk pipes or writing to them would mean it
  // had begun an association it does not need.
  EXPECT_EQ(fake.Count("openBulk"), 0u);
  EXPECT_TRUE(fake.agent.written.empty());
}

// Shared by the accepted and the timed-out case, since the test reports anything but a STALL with
// the same line.
const char* const kSetLine = "Set Feature request for Meta-Data Preamble failed to return a STALL, when the feature is "
                             "not supported for interface num 0x0\n";

// A STALL adds no row, unlike a time-out or an acceptance. With the feature implemented nothing is
// sent, and the skip counts as a pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcNotSupportedTest,
    testing::Values(
        NotSupportedCase{"BothStalled", 0, kStall, kStall, {kSet, kClear}, {}, true,
                         "Set Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n"},
        NotSupportedCase{"SetAccepted", 0, 0, kStall, {kSet}, {53}, false, kSetLine},
        // A time-out is no STALL; the request's own failure rows come first.
        NotSupportedCase{"SetTimesOut", 0, kTimeOut, kStall, {kSet}, {53, 63, 53}, false, kSetLine},
        NotSupportedCase{"ClearAccepted", 0, kStall, 0, {kSet, kClear}, {53}, false,
                         "Clear Feature request for Meta-Data Preamble failed to return a STALL, when the feature is "
                         "not supported for interface num 0x0\n"},
        NotSupportedCase{"FeatureImplemented", 1, kStall, kStall, {}, {}, true,
                         "Meta-Data message preamble implemented for interface num 0x0, skipping the test\n"}),
    [](const testing::TestParamInfo<NotSupportedCase>& info) { return std::string(info.param.name); });

TEST(PhdcNotSupportedTest, AMissingClassFunctionDescriptorFailsTheTest) {
  FakeInterface fake;
  // The fake also reports the flag as 0 when the lookup fails, the same value as for a device
  // without the feature. The test must therefore look at the result first, or it would go on to
  // send requests on a guess.
  fake.classResult = kFailed;
  RecordingLog log;
  EXPECT_FALSE(RunInterface(phdc::SetClearFeatureNotSupported, fake, log).passes);
  EXPECT_TRUE(fake.requests.empty());
}

// ---- SET_FEATURE and CLEAR_FEATURE around two exchanges ----

TEST(PhdcSetClearFeatureTest, TheFeatureGoesOnAndOffAroundTheExchanges) {
  FakeInterface fake;
  // Only the first answer has a preamble. The second arrives after CLEAR_FEATURE and must be
  // accepted bare, which shows that the host's idea of the feature state changed along with the
  // device's.
  fake.agent.reads = {{0, AssociationRequest()}, {0, Preamble(1)}, {0, MdsAnswer()}, {0, MdsAnswer()}};
  RecordingLog log;
  const RunResult run = RunInterface(phdc::SetClearFeatureRequest, fake, log);
  EXPECT_TRUE(run.passes) << log.All();
  EXPECT_EQ(FeatureRequests(fake), (std::vector<Sent>{kSet, kClear}));
  // The abort goes bare, the feature being off.
  ASSERT_GE(fake.agent.written.size(), 2u);
  EXPECT_EQ(fake.agent.written.back()[0], kAbortChoice);
  // The write just before the abort would be its preamble if the host still took the feature to be
  // on.
  EXPECT_FALSE(IsPreamble(fake.agent.written[fake.agent.written.size() - 2]));
}

// After CLEAR_FEATURE what the device still reports is served before the
// second MDS Get request is built: the answer takes its invoke id first, so
// the second request's id is two past the first one's.
TEST(PhdcSetClearFeatureTest, TheSecondRequestIsBuiltAfterThePendingDataIsServed) {
  FakeInterface fake;
  // The event report sits between the two answers, so the second chain has to read and answer it
  // before its own request can get the last MDS answer.
  fake.agent.reads = {{0, AssociationRequest()}, {0, Preamble(1)}, {0, MdsAnswer()}, {0, EventReport()},
                      {0, MdsAnswer()}};
  // Data waits on the Bulk-IN endpoint (number 1) at the second chain's first Get Data Status only.
  fake.agent.bitmap = [&fake] { return uint16_t(fake.agent.statusRequests == 2 ? 0x0002 : 0); };
  RecordingLog log;
  const RunResult run = RunInterface(phdc::SetClearFeatureRequest, fake, log);
  EXPECT_TRUE(run.passes) << log.All();
  // Invoke ids taken from bytes 6 and 7 of each MDS Get request, high byte first: 12h 34h gives
  // 1234h. Other data APDUs, such as the answer to the event report, are filtered out by bytes 8
  // and 9.
  std::vector<uint32_t> getIds;
  for (const Bytes& w : fake.agent.written) {
    // A data APDU (prst) whose message is roiv-cmip-get: the MDS Get request.
    if (w.size() >= 10 && w[0] == 0xE7 && w[8] == 0x01 && w[9] == 0x03) getIds.push_back(uint32_t(w[6] << 8 | w[7]));
  }
  ASSERT_EQ(getIds.size(), 2u) << log.All();
  // If the first request has id n, the event answer takes n+1 and the second request n+2. A
  // difference of 1 would mean the request was built too early. The modulo covers the 16-bit wrap:
  // 65535 is followed by 1.
  EXPECT_EQ(getIds[1], (getIds[0] + 2) % 65536);
}

TEST(PhdcSetClearFeatureTest, AnAnswerWithoutItsPreambleEndsTheChainAndTheFeatureIsClearedAfterTheAbort) {
  FakeInterface fake;
  // The feature is on when this answer arrives, so the missing preamble is the fault: row 31 for
  // the read, then 87 for the failed exchange.
  fake.agent.reads = {{0, AssociationRequest()}, {0, MdsAnswer()}};
  RecordingLog log;
  const RunResult run = RunInterface(phdc::SetClearFeatureRequest, fake, log);
  EXPECT_FALSE(run.passes);
  EXPECT_EQ(log.phdc, (std::vector<uint32_t>{31, 87})) << log.All();
  // A single CLEAR_FEATURE even though the chain broke off, so the device is not left with the
  // feature on for whatever runs next.
  EXPECT_EQ(FeatureRequests(fake), (std::vector<Sent>{kSet, kClear}));
  ASSERT_GE(fake.agent.written.size(), 2u);
  EXPECT_EQ(fake.agent.written.back()[0], kAbortChoice);
  // A preamble ahead of the abort shows that the feature was still on then. Clearing first would
  // have made the abort go bare.
  EXPECT_TRUE(IsPreamble(fake.agent.written[fake.agent.written.size() - 2]));
}

// Every test that needs the feature skips an interface without it, and one
// whose format is not 11073, before it sends anything.
TEST(PhdcFeatureHeadTest, AnInterfaceWithoutTheFeatureOrAnotherFormatIsSkipped) {
  for (Body body : {phdc::SetClearFeatureRequest, phdc::SetFeatureErrors, phdc::ClearFeatureErrors,
                    phdc::ValidMetaDataPreamble, phdc::ValidNumTransfers, phdc::StallOnMissingPreamble,
                    phdc::StallOnInvalidLatency, phdc::StallOnZeroTransfers, phdc::MessagesAfterStall}) {
    // The format flag keeps its default here, so only the missing feature can cause the skip.
    FakeInterface without;
    without.capable = 0;
    RecordingLog log;
    const RunResult run = RunInterface(body, without, log);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(log.Has("  Meta-Data message preamble not implemented for interface num 0x0, skipping the test\n"));
    // The flags are the only thing looked up: the data format is not asked for and no pipe is
    // opened, so there is nothing to release either.
    EXPECT_EQ(without.calls, std::vector<std::string>{"classFunction"});
    FakeInterface vendor;
    // The feature flag stays at its default of 1, so the body gets past the first check and has to
    // stop at the format.
    vendor.is11073 = 0;
    RecordingLog vendorLog;
    EXPECT_EQ(RunInterface(body, vendor, vendorLog).result, 0);
    EXPECT_TRUE(vendorLog.Has("PHDC Data and Messaging Format is not 11073 for interface num 0x0, skipping the test\n"));
    // The list includes Get Data Status, so this rules out every request on endpoint 0, not just
    // the feature requests.
    EXPECT_TRUE(vendor.requests.empty());
    EXPECT_TRUE(vendor.agent.written.empty());
  }
}

// ---- the preambles the host sends and the halts they must cause ----

struct StallCase {
  const char* name;
  Body body;
  // The result of each Bulk-OUT write by its index (others succeed).
  std::vector<std::pair<size_t, RETURN_CODE>> writes;
  // The Bulk-IN script, association request first. Tests that expect the device to halt get no MDS
  // answer, as no valid request reaches it.
  std::vector<std::pair<RETURN_CODE, Bytes>> reads;
  RETURN_CODE clearResult;
  uint32_t outMaxPacket;
  // Compared separately from the verdict: a refused preamble logs row 30 in the invalid latency
  // test and still leaves its status passing.
  std::vector<uint32_t> rows;
  bool passes;
  // Counts attempts, so it is 1 when the clearing itself fails. It stays 0 when no halt was seen,
  // including on a time-out, which must not be taken for a STALL.
  size_t clears;  // CLEAR_FEATURE(ENDPOINT_HALT) sent
  // Runs after the body has returned, so the writes it receives include the closing abort and any
  // preamble before it.
  std::function<void(const std::vector<Bytes>& written)> check;
  std::function<void(FakeInterface&)> setUp = {};
};

class PhdcStallTest : public testing::TestWithParam<StallCase> {};

TEST_P(PhdcStallTest, SendsWhatItMustAndJudgesTheHalt) {
  const StallCase& c = GetParam();
  FakeInterface fake;
  fake.agent.outMaxPacket = c.outMaxPacket;
  fake.clearHaltResult = c.clearResult;
  fake.agent.reads.assign(c.reads.begin(), c.reads.end());
  // Runs after the table's fields are applied, so a case can override them, and before the body
  // starts.
  if (c.setUp) c.setUp(fake);
  phdc::InterfaceServices services = fake.Services();
  // No odd answers: the valid SET_FEATURE and CLEAR_FEATURE succeed, and the case's faults come
  // from the bulk pipes, the halt clearing or setUp.
  AnswerRequests(fake, services, {});
  const auto pipes = services.pipes;
  // Kept outside the wrapper so that the count runs on across the whole test, even if the body
  // asks for its pipes more than once.
  size_t index = 0;
  services.pipes = [&, pipes] {
    phdc::BulkExchange p = pipes();
    const auto write = p.write;
    p.write = [&, write](const uint8_t* buffer, uint32_t& length, const char* text) {
      // The write reaches the agent before its result is replaced. A write reported as stalled is
      // thus still in the recorded list, and the checks can look at its bytes.
      RETURN_CODE rc = write(buffer, length, text);
      for (const auto& [at, result] : c.writes)
        if (at == index) rc = result;
      // Failed writes count too, so the indices in a case match the positions in the recorded
      // list.
      ++index;
      return rc;
    };
    return p;
  };
  RecordingLog log;
  phdc::RunningStatus status;
  c.body(log, status, services, 0);
  EXPECT_EQ(log.phdc, c.rows) << log.All();
  EXPECT_EQ(status.Passes(), c.passes) << log.All();
  EXPECT_EQ(fake.Count("clearOutHalt"), c.clears);
  // The fake starts with 10h, and the invalid latency test swaps another value in for its bad
  // preamble. Left there, it would spoil every later preamble, the abort's included.
  EXPECT_EQ(fake.outLatency, 0x10) << "the endpoint's bit is back";
  EXPECT_EQ(fake.Count("release"), 1u);
  // The feature is cleared at the end.
  EXPECT_EQ(FeatureRequests(fake).back(), kClear);
  if (c.check) c.check(fake.agent.written);
}

std::vector<std::pair<RETURN_CODE, Bytes>> Answered(size_t answers) {
  std::vector<std::pair<RETURN_CODE, Bytes>> reads = {{0, AssociationRequest()}};
  // Each answer takes two reads, so Answered(2) gives five: the association, then preamble and
  // answer twice.
  for (size_t i = 0; i < answers; ++i) {
    reads.push_back({0, Preamble(1)});
    reads.push_back({0, MdsAnswer()});
  }
  return reads;
}

// Writes: 0 and 1 the association response behind its preamble, then the test's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhdcStallTest,
    testing::Values(
        StallCase{"MissingPreambleStalled", phdc::StallOnMissingPreamble, {{3, kStall}}, Answered(0), 0, 64, {}, true,
                  1,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 4u);
                    // Index 2 is where the preamble would normally be. With the feature on, a bare
                    // request there is the error the device must answer with a halt.
                    EXPECT_FALSE(IsPreamble(w[2])) << "the request goes bare";
                    // The halt is judged on this second write, not on the bare request itself: the
                    // case reports its STALL at index 3.
                    ASSERT_EQ(w[3].size(), 16u);
                    EXPECT_TRUE(std::equal(w[3].begin(), w[3].end(), w[2].begin())) << "the request's head";
                  }},
        // The bare request not written: no halt check, the test fails.
        StallCase{"MissingPreambleRequestNotSent", phdc::StallOnMissingPreamble, {{2, kFailed}}, Answered(0), 0, 64,
                  {85}, false, 0, {}},
        StallCase{"MissingPreambleTaken", phdc::StallOnMissingPreamble, {}, Answered(0), 0, 64, {39}, false, 0, {}},
        StallCase{"MissingPreambleTimesOut", phdc::StallOnMissingPreamble, {{3, kTimeOut}}, Answered(0), 0, 64, {39},
                  false, 0, {}},
        StallCase{"MissingPreambleNotCleared", phdc::StallOnMissingPreamble, {{3, kStall}}, Answered(0), kFailed, 64,
                  {42}, false, 1, {}},
        StallCase{"LatencyStalled", phdc::StallOnInvalidLatency, {{3, kStall}}, Answered(0), 0, 64, {}, true, 1,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 5u);
                    ASSERT_TRUE(IsPreamble(w[2]));
                    // The transfer count stays valid, so the latency byte at offset 18 is the only
                    // reason for the device to refuse the preamble.
                    EXPECT_EQ(w[2][16], 1);
                    EXPECT_EQ(w[2][18], 0xC0);
                    // Index 4 is the first write after the halt was cleared, so the bit must be
                    // restored before the abort is prepared, not merely by the end of the test.
                    EXPECT_EQ(w[4][18], 0x10) << "the abort's preamble carries the endpoint's bit again";
                  }},
        StallCase{"LatencyTaken", phdc::StallOnInvalidLatency, {}, Answered(0), 0, 64, {40}, false, 0, {}},
        StallCase{"LatencyNotCleared", phdc::StallOnInvalidLatency, {{3, kStall}}, Answered(0), kFailed, 64, {42},
                  false, 1, {}},
        // The bad preamble itself refused: no halt check, and this test sets no status bit for it.
        StallCase{"LatencyPreambleRefused", phdc::StallOnInvalidLatency, {{2, kStall}}, Answered(0), 0, 64, {30}, true,
                  0, {}},
        StallCase{"ZeroTransfersStalled", phdc::StallOnZeroTransfers, {{3, kStall}}, Answered(0), 0, 64, {}, true, 1,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 4u);
                    // Here the fault is the count at offset 16; the latency byte keeps the
                    // endpoint's own value, so the two kinds of error are not mixed.
                    EXPECT_EQ(w[2][16], 0);
                    EXPECT_EQ(w[2][18], 0x10);
                    EXPECT_EQ(w[3].size(), 18u) << "the whole request";
                  }},
        // Get Data Status failing: pending data not served, no preamble sent.
        StallCase{"ZeroTransfersPendingNotServed", phdc::StallOnZeroTransfers, {}, Answered(0), 0, 64,
                  {66, 66, 66, 66, 66, 66, 89}, false, 0,
                  [](const std::vector<Bytes>& w) { EXPECT_EQ(w.size(), 4u) << "the association and the abort only"; },
                  [](FakeInterface& f) { f.agent.statusResult = kFailed; }},
        StallCase{"ZeroTransfersTaken", phdc::StallOnZeroTransfers, {}, Answered(0), 0, 64, {41}, false, 0, {}},
        StallCase{"ZeroTransfersPreambleRefused", phdc::StallOnZeroTransfers, {{2, kStall}}, Answered(0), 0, 64, {30},
                  false, 0, {}},
        StallCase{"AfterStall", phdc::MessagesAfterStall, {{3, kStall}}, Answered(1), 0, 64, {}, true, 1,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 6u);
                    // Writes 2 and 3 are the bad preamble and the request that meets the halt; 4
                    // and 5 repeat the pair with a valid count once the halt is cleared.
                    EXPECT_EQ(w[2][16], 0);
                    EXPECT_TRUE(IsPreamble(w[4]));
                    EXPECT_EQ(w[4][16], 1);
                    EXPECT_EQ(w[5].size(), w[3].size()) << "the request again";
                    // The first byte tells the repeated request from an abort, which would
                    // otherwise be possible at this position.
                    EXPECT_EQ(w[5][0], kDataChoice);
                  }},
        StallCase{"AfterStallNotCleared", phdc::MessagesAfterStall, {{3, kStall}}, Answered(1), kFailed, 64, {42},
                  false, 1,
                  [](const std::vector<Bytes>& w) {
                    // No second request: the abort's preamble and the abort follow.
                    ASSERT_EQ(w.size(), 6u);
                    EXPECT_EQ(w[5][0], kAbortChoice);
                  }},
        StallCase{"AfterStallTaken", phdc::MessagesAfterStall, {}, Answered(1), 0, 64, {41}, false, 0, {}},
        StallCase{"AfterStallAnswerBare", phdc::MessagesAfterStall, {{3, kStall}},
                  {{0, AssociationRequest()}, {0, MdsAnswer()}}, 0, 64, {31, 87, 47}, false, 1, {}},
        StallCase{"AfterStallRequestNotSent", phdc::MessagesAfterStall, {{3, kStall}, {4, kStall}}, Answered(1), 0, 64,
                  {30, 48}, false, 1, {}},
        // L = 18 bytes: one packet of 64, two of 16.
        StallCase{"ValidPreambleAt64", phdc::ValidMetaDataPreamble, {}, Answered(1), 0, 64, {}, true, 0,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 4u);
                    EXPECT_EQ(w[2][16], 1);
                    EXPECT_EQ(w[3].size(), 18u);
                  }},
        StallCase{"ValidPreambleAt16", phdc::ValidMetaDataPreamble, {}, Answered(1), 0, 16, {}, true, 0,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 3u);
                    // The count is in packets and rounds up: 18 bytes fill one packet of 16 and
                    // leave 2 bytes for a second. Plain division would announce 1.
                    EXPECT_EQ(w[2][16], 2);
                  }},
        StallCase{"ValidPreambleAnswerBare", phdc::ValidMetaDataPreamble, {},
                  {{0, AssociationRequest()}, {0, MdsAnswer()}}, 0, 64, {31, 87}, false, 0, {}},
        StallCase{"NumTransfersTwice", phdc::ValidNumTransfers, {}, Answered(2), 0, 64, {}, true, 0,
                  [](const std::vector<Bytes>& w) {
                    ASSERT_GE(w.size(), 6u);
                    // A preamble covers only the transfers it announces, so the second request
                    // needs one of its own.
                    EXPECT_TRUE(IsPreamble(w[4]));
                    EXPECT_EQ(w[5].size(), w[3].size()) << "the request again";
                  }},
        // The second request not written: its answer, though the agent has
        // one, is not read, and the test fails.
        StallCase{"NumTransfersSecondRequestNotSent", phdc::ValidNumTransfers, {{4, kStall}}, Answered(2), 0, 64, {30},
                  false, 0,
                  [](const std::vector<Bytes>& w) {
                    // The refused write, index 4, is the second preamble. The request behind it
                    // must not be sent, so the abort comes next.
                    ASSERT_GE(w.size(), 5u);
                    EXPECT_EQ(w.back()[0], kAbortChoice) << "the abort follows";
                  }},
        StallCase{"NumTransfersSecondBare", phdc::ValidNumTransfers, {},
                  {{0, AssociationRequest()}, {0, Preamble(1)}, {0, MdsAnswer()}, {0, MdsAnswer()}}, 0, 64, {31, 87},
                  false, 0, {}}),
    [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// Without a context every test stops at once, before it logs or sends anything.
TEST(PhdcExportsTest, ANullContextAbortsEveryTest) {
  using Export = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t);
  for (Export test : {PHDC_StandardDescriptorsTest, PHDC_ClassFunctionDescriptorTest, PHDC_MultipleFunctionsTest,
                      PHDC_ValidDataMessagingFormats, PHDC_Valid11073FuncExtDescTest, PHDC_Valid11073DevSpecsTest,
                      PHDC_IntEPLatencyRelTest, PHDC_BulkEPLatencyRelTest, PHDC_LatencyRelWithoutMetaDataPreambleTest,
                      PHDC_BulkEPCommTest, PHDC_IntEPCommTest, PHDC_GetDataStatusRequestTest,
                      PHDC_GetDataStatusErrorsTest, PHDC_MetaDataDisabledByDefaultTest, PHDC_NoMetaDataWhenDisabledTest,
                      PHDC_NoMetaDataPreambleIntEPTest, PHDC_SetClearFeatureRequestTest,
                      PHDC_SetClearFeatureNotSupportedTest, PHDC_SetFeatureErrorsTest, PHDC_ClearFeatureErrorsTest,
                      PHDC_InvalidClassRequestTest, PHDC_ValidMetaDataPreambleTest, PHDC_ValidNumTransfersTest,
                      PHDC_StallOnMetaDataPreambleTest, PHDC_StallOnInvalidLatencyRelValueTest,
                      PHDC_StallOnInvalidNumTransfersTest, PHDC_MetaDataMsgAfterStallTest}) {
    // Either of the top two bits is enough, so the check does not depend on the exact abort code.
    // Passing a null context also means that a test reading it before its check would crash here.
    EXPECT_NE(test(nullptr, 2, 0) & 0xC0000000u, 0u);
  }
  // The helper reports the null context with a code of its own, so it is compared exactly and kept
  // out of the loop.
  EXPECT_EQ(PhdcHelper_GetMdsObjectData(nullptr, nullptr, nullptr, 1), static_cast<RETURN_CODE>(0x90000000u));
}

}  // namespace
