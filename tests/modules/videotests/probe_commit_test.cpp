// The probe and commit helpers, range checks, negotiation cycles and the
// test's walk over a scripted streaming interface: the probe control answers
// MIN, MAX, DEF and RES from records, GET_CUR with the last proposal and a
// payload the script computes, and each request can be made to STALL or to
// go unanswered.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include <videotests/probe_commit.h>
#include <videotests/probe_commit_walk.h>
#include <videotests/probe_cycles.h>
#include <videotests/request_support.h>

#include "request_fake.h"
#include "streaming_fixtures.h"

namespace probecommit {
namespace {

using uvctest::Bytes;
using uvctest::Concat;
using uvctest::RecordedLine;
using uvctest::RecordingLog;

constexpr RETURN_CODE kStall = uvc::kStalled;
constexpr RETURN_CODE kTimeout = uvc::kTransferTimedOut;
// The two interface numbers tell apart requests that share wValue 0x0200: addressed to 1 it is the
// commit control, addressed to 0 the Request Error Code.
constexpr uint8_t kStreaming = 1;
constexpr uint8_t kControl = 0;

// One request as the device received it. The length is that of the buffer in the request's
// direction, and out stays empty for a read.
struct Sent {
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t length;
  Bytes out;
};

// A streaming interface's probe and commit controls.
class ProbeDevice {
 public:
  // The answers to GET_MIN, GET_MAX, GET_DEF and GET_RES. With all words zero, the default, the
  // range check finds no fault, so a test sets just the fields it is about.
  VS_PROBE_FIELDS min{0, 0, 0, 0}, max{0, 0, 0, 0}, def{0, 0, 0, 0}, res{0, 0, 0, 0};
  std::map<uint8_t, RETURN_CODE> fails;  // bRequest of the probe control -> its failure
  // Kept apart from fails, which is keyed by bRequest and so couldn't separate the commit's
  // SET_CUR from the one to the probe control.
  RETURN_CODE commitFails = 0;
  uint8_t errorCode = 0x07;
  // When false, reading the error code stalls too, and the helpers then return the first stall
  // instead of covering it.
  bool errorCodeReadable = true;
  uint8_t getLen = 34;
  // The payload the device asks for, given the proposal it took.
  std::function<uint32_t(const VS_PROBE_COMMIT_DATA&)> payload = [](const VS_PROBE_COMMIT_DATA&) { return 256u; };
  // Contains failed requests as well, because Send records a request before it decides on the
  // answer.
  std::vector<Sent> sent;
  std::vector<std::pair<uint8_t, uint8_t>> setInterfaces;
  RecordingLog log;
  TEST_STATUS status = 0;

  // The callbacks point at this device, so it has to stay in place for as long as the services are
  // used.
  uvc::RequestServices Services() {
    uvc::RequestServices s;
    s.send = [this](const tagTS_CONTROL_REQUEST& r) { return Send(r); };
    s.refresh = [](bool) { return RETURN_CODE{0}; };
    s.write = [this](TEST_STATUS st, uint32_t, const char* text) { log.lines.push_back({st, text}); };
    s.assertUsb2 = [this](TEST_STATUS st, uint32_t tag) { log.AssertAt(st, tag); };
    return s;
  }
  uvc::DeviceStateServices State() {
    uvc::DeviceStateServices s;
    // Records the interface and alternate setting and reports success, so tests can see which
    // setting a stream was started on and that it went back to 0.
    s.setInterface = [this](uint8_t i, uint8_t a) {
      setInterfaces.emplace_back(i, a);
      return RETURN_CODE{0};
    };
    s.speed = [](uint32_t& speed) {
      speed = 2;
      return RETURN_CODE{0};
    };
    return s;
  }
  // The word at `offset` of each negotiation's probe SET_CUR (the one a
  // GET_CUR and the commit follow), in order.
  std::vector<uint32_t> Proposed(size_t offset, size_t width = 2) const {
    std::vector<uint32_t> values;
    // Written as i + 2 < size because size - 2 would wrap around for a list of fewer than two
    // requests.
    for (size_t i = 0; i + 2 < sent.size(); ++i) {
      const Sent& s = sent[i];
      // A probe SET_CUR counts when a GET_CUR follows it and a request to the streaming
      // interface's commit control comes after that. This leaves out the SET_CUR that precedes
      // GET_MIN in a range check.
      if (s.bRequest != uvc::kSetCur || s.wValue != 0x0100 || sent[i + 1].bRequest != uvc::kGetCur ||
          sent[i + 2].wValue != 0x0200 || sent[i + 2].wIndex != kStreaming)
        continue;
      uint32_t v = 0;
      // Joins the bytes with the lowest first: 0x0D, 0x0C at a width of 2 gives 0x0C0D.
      for (size_t b = 0; b < width; ++b) v |= static_cast<uint32_t>(s.out[offset + b]) << (8 * b);
      values.push_back(v);
    }
    return values;
  }
  // bmHint is the first word of the block. It tells the device which field to keep, so its value
  // shows which cycle a step belongs to.
  std::vector<uint32_t> Hints() const { return Proposed(0); }
  // Names the requests for comparison with an expected sequence. A commit request and a read of
  // the error code get a suffix; requests to the probe control have none.
  std::vector<std::string> Order() const {
    std::vector<std::string> names;
    for (const Sent& s : sent) {
      std::string name = uvc::RequestName(s.bRequest);
      if (s.wValue == 0x0200) name += s.wIndex == kControl ? " code" : " commit";
      names.push_back(name);
    }
    return names;
  }

 private:
  // Handles the error code first, then the commit, then the scripted failures, and last the normal
  // answers of the probe control.
  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    Sent s{r.bRequest, r.wValue, r.wIndex, r.direction != 0 ? r.inLength : r.outLength, {}};
    if (r.direction == 0 && r.pOutBuffer != nullptr)
      s.out.assign(static_cast<const uint8_t*>(r.pOutBuffer), static_cast<const uint8_t*>(r.pOutBuffer) + r.outLength);
    sent.push_back(s);
    auto* in = static_cast<uint8_t*>(r.pInBuffer);
    if (r.wValue == 0x0200 && r.wIndex == kControl) {  // the Request Error Code
      if (!errorCodeReadable) return kStall;
      in[0] = errorCode;
      return 1;
    }
    if (r.wValue == 0x0200) {
      if (commitFails != 0) return commitFails;
      committed_ = s.out;
      return r.outLength;
    }
    // Reached by probe requests alone. A scripted GET_CUR failure thus stalls the read-back, while
    // the GET_CUR for the error code is still answered.
    const auto fail = fails.find(r.bRequest);
    if (fail != fails.end()) return fail->second;
    switch (r.bRequest) {
      case uvc::kSetCur:
        // Clears the old proposal first, so a shorter one leaves zeros behind it and not the
        // remains of the last. A SET_CUR that is made to fail returns earlier and keeps the
        // previous proposal.
        proposal_.bytes.fill(0);
        std::copy_n(s.out.begin(), std::min<size_t>(s.out.size(), 34), proposal_.bytes.begin());
        return r.outLength;
      case uvc::kGetCur: {
        // Accepts the proposal as it is and changes just the payload size. The script sees the
        // proposal, so it can let the payload depend on the frame interval.
        VS_PROBE_COMMIT_DATA answer = proposal_;
        answer.SetDword(VS_PROBE_COMMIT_DATA::kMaxPayloadTransferSize, payload(proposal_));
        return Fill(in, r.inLength, answer);
      }
      case uvc::kGetMin: return Fill(in, r.inLength, Block(min));
      case uvc::kGetMax: return Fill(in, r.inLength, Block(max));
      case uvc::kGetDef: return Fill(in, r.inLength, Block(def));
      case uvc::kGetRes: return Fill(in, r.inLength, Block(res));
      case uvc::kGetLen: in[0] = getLen; return 1;
      case uvc::kGetInfo: in[0] = 0x03; return 1;
      default: return kStall;
    }
  }
  // Places the four words at offsets 8, 10, 12 and 14, the order in which Proposed and the range
  // tests address them.
  static VS_PROBE_COMMIT_DATA Block(const VS_PROBE_FIELDS& f) {
    VS_PROBE_COMMIT_DATA b;
    b.SetWord(8, f.wKeyFrameRate);
    b.SetWord(10, f.wPFrameRate);
    b.SetWord(12, f.wCompQuality);
    b.SetWord(14, f.wCompWindowSize);
    return b;
  }
  // Copies no more than the host asked for and no more than the 34 bytes of the block, and returns
  // the number copied.
  static RETURN_CODE Fill(uint8_t* in, uint16_t length, const VS_PROBE_COMMIT_DATA& b) {
    const uint16_t n = std::min<uint16_t>(length, 34);
    std::copy_n(b.bytes.begin(), n, in);
    return n;
  }
  VS_PROBE_COMMIT_DATA proposal_;
  Bytes committed_;
};

const uvc::ProbeTarget kTarget{kStreaming, kControl};

// ---- the block and the attribute reads

TEST(ProbeCommitBlock, FieldsSitAtTheirOffsetsLittleEndian) {
  VS_PROBE_COMMIT_DATA block;
  // Starts from a non-zero pattern, so the zeros expected below can only come from ClearProbeData.
  block.bytes.fill(0xEE);
  uvc::ClearProbeData(block);
  EXPECT_EQ(block.bytes, decltype(block.bytes){});
  // The interval consists of four different bytes, so a wrong byte order would show. Format and
  // frame take bytes 2 and 3, the interval bytes 4 to 7.
  uvc::SetProbeFormatFrame(block, 2, 3, 0x0A0B0C0D);
  EXPECT_EQ(Bytes(block.bytes.begin(), block.bytes.begin() + 8), (Bytes{0, 0, 2, 3, 0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(uvc::WireLength<VS_PROBE_COMMIT_DATA>(), 34);
}

TEST(ProbeAttribute, MinimumIsAskedOfTheProposedBlockAndAnswersTheFourWords) {
  ProbeDevice d;
  // Four different words reveal a mixed-up field, and 0x8004 has its top bit set, so it would come
  // out negative if it were read as signed.
  d.min = {1, 2, 3, 0x8004};
  VS_PROBE_COMMIT_DATA block;
  uvc::SetProbeFormatFrame(block, 1, 2, 333333);
  VS_PROBE_FIELDS answer;
  EXPECT_EQ(uvc::GetProbeAttribute(d.Services(), block, answer, uvc::kGetMin, kTarget, 1), 34);
  EXPECT_EQ(d.Order(), (std::vector<std::string>{"SET_CUR", "GET_MIN"}));
  // The proposal must reach the device unchanged, since the minimum is asked for that format,
  // frame and interval.
  EXPECT_EQ(d.sent[0].out, Bytes(block.bytes.begin(), block.bytes.end()));
  EXPECT_EQ(d.sent[1].wValue, 0x0100);
  EXPECT_EQ(d.sent[1].wIndex, kStreaming);
  EXPECT_EQ(d.sent[1].length, 34);
  EXPECT_EQ(answer.wKeyFrameRate, 1);
  EXPECT_EQ(answer.wPFrameRate, 2);
  EXPECT_EQ(answer.wCompQuality, 3);
  EXPECT_EQ(answer.wCompWindowSize, 0x8004);
}

// The expected requests differ by attribute: GET_MIN alone is led by a SET_CUR, and the other
// three go straight to the read.
struct StallCase {
  uint8_t request;
  std::vector<std::string> order;
};
class ProbeAttributeStall : public testing::TestWithParam<StallCase> {};

TEST_P(ProbeAttributeStall, ReadableCodeIsSuccessWithZerosAfterTwoLines) {
  ProbeDevice d;
  d.min = d.max = d.def = d.res = {5, 5, 5, 5};
  d.fails[GetParam().request] = kStall;
  d.errorCode = 0xFF;
  // The nines stand for old contents: the zeros expected below show that the answer was cleared
  // when the read stalled.
  VS_PROBE_FIELDS answer{9, 9, 9, 9};
  // A stall whose error code can be read counts as a success with zeros, so callers that test for
  // a negative result go on.
  EXPECT_GE(uvc::GetProbeAttribute(d.Services(), VS_PROBE_COMMIT_DATA{}, answer, GetParam().request, kTarget, 1), 0);
  EXPECT_EQ(answer.wKeyFrameRate + answer.wPFrameRate + answer.wCompQuality + answer.wCompWindowSize, 0);
  EXPECT_EQ(d.Order(), GetParam().order);
  const Sent& code = d.sent.back();
  EXPECT_EQ(code.wIndex, kControl);
  EXPECT_EQ(code.length, 1);
  ASSERT_EQ(d.log.lines.size(), 2u);
  EXPECT_EQ(d.log.lines[0].text, "The GET_CUR request to Commit control Stalled with Error Code: 0xFF.");
  EXPECT_EQ(d.log.lines[1].text,
            "The request to Probe control Stalled, consequently the value will be 0 and not be accurate.");
  EXPECT_EQ(d.log.CountAt(TEST_STATUS_ERROR), 2u);
}

INSTANTIATE_TEST_SUITE_P(Requests, ProbeAttributeStall,
                         testing::Values(StallCase{uvc::kGetMin, {"SET_CUR", "GET_MIN", "GET_CUR code"}},
                                         StallCase{uvc::kGetMax, {"GET_MAX", "GET_CUR code"}},
                                         StallCase{uvc::kGetDef, {"GET_DEF", "GET_CUR code"}},
                                         StallCase{uvc::kGetRes, {"GET_RES", "GET_CUR code"}}));

TEST(ProbeAttribute, FailuresOtherThanAReadableStallAreReturned) {
  ProbeDevice timeout;
  // A timeout is no stall, so no error code is asked for and nothing is logged; the code goes back
  // to the caller.
  timeout.fails[uvc::kGetMax] = kTimeout;
  VS_PROBE_FIELDS answer{9, 9, 9, 9};
  EXPECT_EQ(uvc::GetProbeAttribute(timeout.Services(), VS_PROBE_COMMIT_DATA{}, answer, uvc::kGetMax, kTarget, 1),
            kTimeout);
  EXPECT_TRUE(timeout.log.lines.empty());
  // The answer is cleared on this path too, so the old 9 can't be taken for a value from the
  // device.
  EXPECT_EQ(answer.wKeyFrameRate, 0);

  ProbeDevice unreadable;
  unreadable.fails[uvc::kGetDef] = kStall;
  // If the error code can't be read either, the line shows it as 0x00 and the stall itself is
  // returned.
  unreadable.errorCodeReadable = false;
  EXPECT_EQ(uvc::GetProbeAttribute(unreadable.Services(), VS_PROBE_COMMIT_DATA{}, answer, uvc::kGetDef, kTarget, 1),
            kStall);
  EXPECT_TRUE(unreadable.log.Has("The GET_CUR request to Commit control Stalled with Error Code: 0x00."));
}

TEST(ProbeAttribute, StalledLeadingSetCurIsReportedAndTheReadGoesOn) {
  ProbeDevice d;
  // The stalled proposal costs one error line. GET_MIN is sent all the same, and the result of 34
  // is that of the read.
  d.fails[uvc::kSetCur] = kStall;
  d.min = {4, 0, 0, 0};
  d.errorCode = 0x04;
  VS_PROBE_FIELDS answer;
  EXPECT_EQ(uvc::GetProbeAttribute(d.Services(), VS_PROBE_COMMIT_DATA{}, answer, uvc::kGetMin, kTarget, 1), 34);
  EXPECT_EQ(answer.wKeyFrameRate, 4);
  EXPECT_EQ(d.log.lines.size(), 1u);
  EXPECT_TRUE(d.log.Has("The SET_CUR request to Commit control Stalled with Error Code: 0x04."));
}

TEST(ProbeRequests, LengthAboveTheBlockIsRefusedAndNothingSent) {
  ProbeDevice d;
  VS_PROBE_COMMIT_DATA block;
  VS_PROBE_FIELDS answer;
  // 35 is one more than the block holds. The length is checked before the first request, so
  // neither helper sends anything; 34 is still allowed, as the last line shows.
  EXPECT_EQ(uvc::GetProbeAttribute(d.Services(), block, answer, uvc::kGetMin, kTarget, 1, 35), uvc::kValueOutOfRange);
  EXPECT_EQ(uvc::NegotiateProbeCommit(d.Services(), block, kTarget, 1, 35, {}), uvc::kValueOutOfRange);
  EXPECT_TRUE(d.sent.empty());
  EXPECT_GE(uvc::NegotiateProbeCommit(d.Services(), block, kTarget, 1, 34, {}), 0);
}

// ---- one negotiation step

TEST(ProbeNegotiation, ProbesReadsBackAndCommitsTheDevicesAnswer) {
  ProbeDevice d;
  d.payload = [](const VS_PROBE_COMMIT_DATA&) { return 0x1234u; };
  VS_PROBE_COMMIT_DATA block;
  uvc::SetProbeFormatFrame(block, 2, 1, 333333);
  // The hint of 8 goes to offset 0 and the four words to offsets 8 to 14, which the checks on
  // bytes 0 and 14 of the first request sample.
  EXPECT_EQ(uvc::NegotiateProbeCommit(d.Services(), block, kTarget, 1, 34, {8, {1, 2, 3, 4}}), 34);
  EXPECT_EQ(d.Order(), (std::vector<std::string>{"SET_CUR", "GET_CUR", "SET_CUR commit"}));
  EXPECT_EQ(d.sent[0].out[0], 8);
  EXPECT_EQ(d.sent[0].out[14], 4);
  EXPECT_EQ(d.sent[2].wIndex, kStreaming);
  // The block is passed both ways: after the call it holds the device's answer with the payload of
  // 0x1234, and exactly that block is what was committed.
  EXPECT_EQ(block.Dword(22), 0x1234u);
  EXPECT_EQ(d.sent[2].out, Bytes(block.bytes.begin(), block.bytes.end()));
  EXPECT_EQ(d.log.lines.size(), 5u);
  EXPECT_EQ(d.log.lines[0].text, "Probe and Commit Negotiation for Format: 2 , Frame: 1 and FrameInterval: 333333.");
  EXPECT_EQ(d.log.lines[1].text,
            "Probe and Commit Negotiation with bmHint: 8 , wKeyFrameRate: 1 , wPFrameRate: 2 , wCompQuality: 3 and "
            "wCompWindowSize: 4.");
  EXPECT_EQ(d.log.lines[4].text, "SET_CUR to Commit Control succeeded.");
}

TEST(ProbeNegotiation, FailedReadBackCommitsTheProposal) {
  ProbeDevice d;
  // With the read-back stalled there is no answer to commit, so the block remains the proposal.
  d.fails[uvc::kGetCur] = kStall;
  d.errorCode = 0x06;
  VS_PROBE_COMMIT_DATA block;
  uvc::SetProbeFormatFrame(block, 1, 1, 5);
  (void)uvc::NegotiateProbeCommit(d.Services(), block, kTarget, 1, 34, {1, {7, 0, 0, 0}});
  // The device would have answered 256. The zero shows that no part of a failed read-back entered
  // the block.
  EXPECT_EQ(block.Dword(22), 0u);
  EXPECT_EQ(block.Word(8), 7);
  EXPECT_EQ(d.sent.back().out, Bytes(block.bytes.begin(), block.bytes.end()));
  EXPECT_TRUE(d.log.Has("The GET_CUR request to Commit control Stalled with Error Code: 0x06."));
}

TEST(ProbeNegotiation, ResultReportsTheCommitAlone) {
  ProbeDevice probeStalls;
  probeStalls.fails[uvc::kSetCur] = kStall;
  VS_PROBE_COMMIT_DATA block;
  // The stalled probe gives an error line but doesn't show in the result, which is the 34 bytes of
  // the commit.
  EXPECT_EQ(uvc::NegotiateProbeCommit(probeStalls.Services(), block, kTarget, 1, 34, {}), 34);
  EXPECT_TRUE(probeStalls.log.Has("The SET_CUR request to Probe control Stalled with Error Code: 0x07."));

  ProbeDevice commitStalls;
  commitStalls.commitFails = kStall;
  // The stall is replaced by the result of reading the error code, which is one byte. Once the
  // code can't be read, the stall comes back, as checked below.
  EXPECT_EQ(uvc::NegotiateProbeCommit(commitStalls.Services(), block, kTarget, 1, 34, {}), 1);
  EXPECT_TRUE(commitStalls.log.Has("The SET_CUR request to Commit control Stalled with Error Code: 0x07."));
  commitStalls.errorCodeReadable = false;
  EXPECT_EQ(uvc::NegotiateProbeCommit(commitStalls.Services(), block, kTarget, 1, 34, {}), kStall);

  ProbeDevice commitTimesOut;
  commitTimesOut.commitFails = kTimeout;
  // A timeout of the commit is returned as it is, without an error line and without the line that
  // reports success.
  EXPECT_EQ(uvc::NegotiateProbeCommit(commitTimesOut.Services(), block, kTarget, 1, 34, {}), kTimeout);
  EXPECT_FALSE(commitTimesOut.log.Has("SET_CUR to Commit Control succeeded."));
  EXPECT_EQ(commitTimesOut.log.CountAt(TEST_STATUS_ERROR), 0u);
}

// ---- the range check

// One streaming interface whose alternate setting 1 carries 512 bytes.
struct Session {
  // The members are initialized in this order: the device before the services made from it, and
  // the configuration before the view and the interface pointer into it. Changing the order would
  // leave pointers to objects that don't exist yet.
  ProbeDevice device;
  Bytes configuration = uvctest::StreamingCollection(uvctest::InputHeaderOver(0, {}));
  uvc::BlockView view{configuration.data(), configuration.size()};
  uvc::Position interface = nullptr;
  uint16_t remaining = 0;
  uvc::RequestServices services = device.Services();
  uvc::DeviceStateServices state = device.State();
  std::unique_ptr<uvc::ProbeSession> session;

  Session() {
    // Moves from descriptor to descriptor by the length byte, so the configuration must not
    // contain a zero length. It stops at the first video streaming interface, which is alternate
    // setting 0.
    for (size_t at = 0; at < configuration.size(); at += configuration[at])
      if (configuration[at + 1] == 4 && configuration[at + 5] == 0x0E && configuration[at + 6] == 2) {
        interface = configuration.data() + at;
        // Counts from the interface descriptor itself to the end of the configuration.
        remaining = static_cast<uint16_t>(configuration.size() - at);
        break;
      }
    // The session reports into device.log and device.status, where the tests read the outcome.
    session.reset(new uvc::ProbeSession{services, device.log, state, view, interface, remaining, false, kTarget,
                                        device.status, {}, {}, {}, {}, {}});
  }
  RecordingLog& Log() { return device.log; }
};

// The order is part of the test: AllRangeRows adds the fault's position to the tag, and the
// expected line is picked by the same position.
enum class RangeFault { MinAboveMax, DefOffGrid, ResNotDividing, ResZero };
struct RangeCase {
  int field;
  RangeFault fault;
  uint32_t tag;
};
class ProbeRangeRow : public testing::TestWithParam<RangeCase> {};

// Field 0 to 3 follows the order of the words in the block, which is also the order of the tags.
void SetAt(VS_PROBE_FIELDS& f, int field, uint16_t v) {
  uint16_t* words[] = {&f.wKeyFrameRate, &f.wPFrameRate, &f.wCompQuality, &f.wCompWindowSize};
  *words[field] = v;
}

TEST_P(ProbeRangeRow, EachFaultGivesExactlyItsRow) {
  Session s;
  // Gives every field a good range: from 1 to 7 in steps of 3 with a default of 4. Both 7 - 1 and
  // 4 - 1 are multiples of 3, so one change makes one fault.
  for (int field = 0; field < 4; ++field) {
    SetAt(s.device.min, field, 1);
    SetAt(s.device.max, field, 7);
    SetAt(s.device.def, field, 4);
    SetAt(s.device.res, field, 3);
  }
  const int f = GetParam().field;
  switch (GetParam().fault) {
    // DEF moves along with MIN to keep its distance a multiple of RES; otherwise the row for the
    // default would appear as well.
    case RangeFault::MinAboveMax: SetAt(s.device.min, f, 10); SetAt(s.device.def, f, 7); break;  // 7-10, 7-10 by 3
    // 5 - 1 is 4, which is no multiple of 3, while the range itself stays good.
    case RangeFault::DefOffGrid: SetAt(s.device.def, f, 5); break;
    // 8 - 1 is 7, which 3 doesn't divide. DEF still lies 3 above MIN, so no second row appears.
    case RangeFault::ResNotDividing: SetAt(s.device.max, f, 8); break;
    // A RES of 0 is acceptable where MIN equals MAX; here they are 1 and 7.
    case RangeFault::ResZero: SetAt(s.device.res, f, 0); break;
  }
  uvc::ProbeRangeCheck(*s.session, 1, 1, 333333);
  EXPECT_EQ(s.Log().rows, std::vector<uint32_t>{GetParam().tag});
  EXPECT_EQ(s.device.status, TEST_STATUS_FAIL);
  const std::string names[] = {"wKeyFrameRate", "wPFrameRate", "wCompQuality", "wCompWindowSize"};
  const std::string& name = names[f];
  // The summary prints hexadecimal numbers, so the MIN of 10 is expected as "a".
  EXPECT_TRUE(s.Log().Has(" " + name + " MIN: " + (GetParam().fault == RangeFault::MinAboveMax ? "a" : "1") +
                          " , MAX: " + (GetParam().fault == RangeFault::ResNotDividing ? "8" : "7") + " , RES: " +
                          (GetParam().fault == RangeFault::ResZero ? "0" : "3") + " , DEF: " +
                          (GetParam().fault == RangeFault::DefOffGrid   ? "5"
                           : GetParam().fault == RangeFault::MinAboveMax ? "7"
                                                                         : "4") +
                          " .."));
  const std::string lines[] = {"MIN > MAX for " + name + "\n",
                               "The Probe Control has an invalid default value for " + name + ".",
                               "The RES values of the Control is not valid for " + name + "\n",
                               "The RES value is 0 for " + name + " but MIN is not equal to MAX\n"};
  const RecordedLine* line = s.Log().Find(lines[static_cast<int>(GetParam().fault)]);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_EQ(s.Log().CountAt(TEST_STATUS_ERROR), 1u);
}

std::vector<RangeCase> AllRangeRows() {
  std::vector<RangeCase> rows;
  // Sixteen tags from 1068 on, four for each field. Field 2 with fault 1, for example, gives 1068
  // + 8 + 1 = 1077.
  for (int field = 0; field < 4; ++field)
    for (int fault = 0; fault < 4; ++fault)
      rows.push_back({field, static_cast<RangeFault>(fault), static_cast<uint32_t>(1068 + 4 * field + fault)});
  return rows;
}
INSTANTIATE_TEST_SUITE_P(SixteenRows, ProbeRangeRow, testing::ValuesIn(AllRangeRows()));

TEST(ProbeRange, GoodRangesPassWithTheirSummaries) {
  Session s;
  s.device.min = {0, 2, 0, 5};
  s.device.max = {9, 2, 0, 5};
  // Three fields have a RES of 0 and pass because their MIN and MAX are equal; only for
  // wKeyFrameRate is RES used as a step.
  s.device.res = {3, 0, 0, 0};
  s.device.def = {0, 2, 0, 5};
  // DEF below MIN passes when MIN - DEF is a multiple of RES.
  s.device.min.wKeyFrameRate = 6;
  // MIN is 6, MAX 9 and RES 3, so the range is good, and the DEF of 3 lies one step below MIN.
  s.device.def.wKeyFrameRate = 3;
  uvc::ProbeRangeCheck(*s.session, 1, 2, 3);
  EXPECT_TRUE(s.Log().rows.empty());
  EXPECT_EQ(s.device.status, 0u);
  EXPECT_TRUE(s.Log().Has(" Summary of values for wCompWindowSize."));
  EXPECT_TRUE(s.Log().Has(" wKeyFrameRate MIN: 6 , MAX: 9 , RES: 3 , DEF: 3 .."));
  EXPECT_TRUE(s.Log().Has(" RES value is 0 for wPFrameRate, so we check now that MIN=MAX."));
  EXPECT_FALSE(s.Log().Has(" RES value is 0 for wKeyFrameRate, so we check now that MIN=MAX."));
  EXPECT_EQ(s.Log().CountAt(TEST_STATUS_ERROR), 0u);
  // The block names the format, frame and interval the ranges are asked for.
  EXPECT_EQ(s.device.sent[0].out[2], 1);
  EXPECT_EQ(s.device.sent[0].out[3], 2);
  EXPECT_EQ(s.device.sent[0].out[4], 3);
  // One SET_CUR serves the whole check: it goes out ahead of GET_MIN, and the other three reads
  // follow without another proposal.
  EXPECT_EQ(s.device.Order(), (std::vector<std::string>{"SET_CUR", "GET_MIN", "GET_MAX", "GET_DEF", "GET_RES"}));
}

struct ReadFailCase {
  uint8_t request;
  uint32_t tag;
  const char* line;
};
class ProbeRangeReadFails : public testing::TestWithParam<ReadFailCase> {};

TEST_P(ProbeRangeReadFails, AssertionThenErrorAndTheOtherReadsGoOn) {
  Session s;
  // A timeout is used because a stall with a readable error code would count as a success and give
  // no row.
  s.device.fails[GetParam().request] = kTimeout;
  uvc::ProbeRangeCheck(*s.session, 1, 1, 1);
  // The other ranges are zero and so is the field set that failed to arrive, so no range fault
  // adds to the row of the failed read.
  EXPECT_EQ(s.Log().rows, std::vector<uint32_t>{GetParam().tag});
  EXPECT_EQ(s.device.status, TEST_STATUS_FAIL);
  EXPECT_TRUE(s.Log().Has(GetParam().line));
  EXPECT_EQ(s.device.Order(), (std::vector<std::string>{"SET_CUR", "GET_MIN", "GET_MAX", "GET_DEF", "GET_RES"}));
}
INSTANTIATE_TEST_SUITE_P(Reads, ProbeRangeReadFails,
                         testing::Values(ReadFailCase{uvc::kGetMin, 1085, "Probe Control GET_MIN failed\n"},
                                         ReadFailCase{uvc::kGetMax, 1086, "Probe Control GET_MAX failed\n"},
                                         ReadFailCase{uvc::kGetDef, 1087, "Probe Control GET_DEF failed\n"},
                                         ReadFailCase{uvc::kGetRes, 1088, "Probe Control GET_RES failed\n"}));

TEST(ProbeRange, StalledMinimumWithAReadableCodeIsNoFailure) {
  Session s;
  // The stalled read leaves zeros in the minimum. They match the zero maximum, so the range check
  // that follows passes too.
  s.device.fails[uvc::kGetMin] = kStall;
  uvc::ProbeRangeCheck(*s.session, 1, 1, 1);
  EXPECT_TRUE(s.Log().rows.empty());
  EXPECT_EQ(s.device.status, 0u);
}

// ---- the cycles

struct CycleCase {
  uint16_t min, max, res;
  std::vector<uint32_t> negotiated;
};
class ProbeFieldCycle : public testing::TestWithParam<CycleCase> {};

// The cycle starts at MAX and subtracts RES as long as the value is above MIN, so MIN itself isn't
// proposed: 0 to 9 by 3 gives 9, 6 and 3.
TEST_P(ProbeFieldCycle, StepsDownFromMaxWhileAboveMin) {
  Session s;
  // The ranges go straight into the session, since the cycle reads them there. No range check runs
  // first, so ranges it would report can be tried as well.
  s.session->min.wCompQuality = GetParam().min;
  s.session->max.wCompQuality = GetParam().max;
  s.session->res.wCompQuality = GetParam().res;
  // Four different defaults, so the fields next to the cycled one can be recognized by value: 1 at
  // offset 8 and 4 at offset 14.
  s.session->def = {1, 2, 3, 4};
  uvc::RunFieldCycle(*s.session, uvc::ProbeFormatKind::kMjpegDiscrete, uvc::ProbeCycle::kCompQuality, nullptr);
  EXPECT_EQ(s.device.Proposed(12), GetParam().negotiated);
  for (uint32_t hint : s.device.Hints()) EXPECT_EQ(hint, 8u);  // wCompQuality's
  for (uint32_t other : s.device.Proposed(8)) EXPECT_EQ(other, 1u);  // the others at DEF
  for (uint32_t other : s.device.Proposed(14)) EXPECT_EQ(other, 4u);
}
// A RES of 0 gives no step instead of an endless cycle, and a MAX with its top bit set gives none
// either. In the last case 0x3FFF less 0x4000 wraps to 0xFFFF, and the cycle ends there instead of
// proposing it.
INSTANTIATE_TEST_SUITE_P(
    Values, ProbeFieldCycle,
    testing::Values(CycleCase{0, 9, 3, {9, 6, 3}}, CycleCase{5, 5, 1, {}}, CycleCase{0, 0x8000, 1, {}},
                    CycleCase{0, 0xFFFF, 1, {}}, CycleCase{2, 5, 0, {}},
                    // a RES that wraps the 16-bit value upwards cannot lower it
                    CycleCase{0, 100, 0xFFFF, {100}}, CycleCase{0, 4, 0x8000, {4}},
                    CycleCase{1, 0x7FFF, 0x4000, {0x7FFF, 0x3FFF}}));

TEST(ProbeCycles, FieldCycleLinesNameTheValueAndInterval) {
  Session s;
  s.session->max.wKeyFrameRate = 2;
  s.session->res.wKeyFrameRate = 1;
  // This is 333333, which the lines print in hexadecimal without a prefix.
  const uint32_t interval = 0x51615;
  uvc::RunFieldCycle(*s.session, uvc::ProbeFormatKind::kMjpegContinuous, uvc::ProbeCycle::kKeyFrameRate, &interval);
  EXPECT_EQ(s.Log().Count("Beginning of negotiation with priority for wKeyFrameRate: 2."), 1u);
  EXPECT_EQ(s.Log().Count("Beginning of negotiation with priority for wKeyFrameRate: 1."), 1u);
  EXPECT_EQ(s.Log().Count(" dwFrameInterval: 51615."), 2u);
  EXPECT_TRUE(s.Log().Has("The Max Payload Transfer Size specified is: 100."));
  // Both steps get the default payload of 256, printed as 100. An equal payload is accepted in
  // this cycle and logged with the text for a lower one.
  EXPECT_TRUE(s.Log().Has("The Max Payload Transfer Size is lower than the previous negotiated one : "
                          "wMaxPayloadTransferSize: 100 and Previous wMaxPayloadTransferSize: 100\n"));
  EXPECT_EQ(s.device.status, 0u);
}

// The payloads the device answers, one for each frame interval, with the rows and error lines they
// must lead to.
struct PayloadCase {
  uvc::ProbeFormatKind kind;
  std::vector<uint32_t> payloads;  // per step
  std::vector<uint32_t> rows;
  std::vector<std::string> errors;
};
class ProbePayloads : public testing::TestWithParam<PayloadCase> {};

// The frame-interval cycle over as many intervals as payloads.
TEST_P(ProbePayloads, FrameIntervalCycleJudgesEachPayload) {
  Session s;
  std::vector<uint32_t> intervals;
  // The intervals count up from 100, so the payload script can find the step it is in by
  // subtracting 100 from the proposed interval.
  for (size_t i = 0; i < GetParam().payloads.size(); ++i) intervals.push_back(100 + static_cast<uint32_t>(i));
  const std::vector<uint32_t> payloads = GetParam().payloads;
  s.device.payload = [payloads](const VS_PROBE_COMMIT_DATA& b) { return payloads[b.Dword(4) - 100]; };
  // With no bit set in the controls argument no field cycle runs, so the payloads are used by the
  // frame-interval cycle alone. The ranges are all zero and add no rows.
  uvc::NegotiateFrame(*s.session, GetParam().kind, 1, 1, 0, intervals);
  EXPECT_EQ(s.Log().rows, GetParam().rows);
  std::vector<std::string> errors;
  for (const auto& line : s.Log().lines)
    if (line.status == TEST_STATUS_ERROR) errors.push_back(line.text);
  EXPECT_EQ(errors, GetParam().errors);
  EXPECT_EQ(s.device.status, GetParam().rows.empty() ? 0u : TEST_STATUS_FAIL);
}

const char* const kNotLowerD = "The Max Payload Transfer Size is not lower than the previous negotiated one : "
                               "wMaxPayloadTransferSize: %u and Previous wMaxPayloadTransferSize: %u\n";
// Fills two numbers into one of the expected texts. The buffer of 256 characters is enough for the
// texts used here; a longer one would be cut off.
std::string Format(const char* format, uint32_t a, uint32_t b) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}
// This text and the next are compared letter for letter, each for its own format kind, so they
// have to stay exactly as they are logged.
const char* const kW = "The Max Payload Transfer Size specified by the device is not achievable with the Endpoints "
                       "specified in the Alternate Settings\n";
const char* const kO = "The Max Payload Transfer Size specified by the device is not achievable woth the Endpoints "
                       "specified in the Alternate Settings\n";

// In the run 300, 400, 350, 200 the 400 is refused, so 350 is compared with 300 and refused too,
// and 200 passes. 512 just fits alternate setting 1; 513 fits none, and as it is also higher than
// 512 it gives both rows.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProbePayloads,
    testing::Values(
        // equal payloads fail only in the strict row
        PayloadCase{uvc::ProbeFormatKind::kMjpegContinuous, {300, 300}, {1059}, {Format(kNotLowerD, 300, 300)}},
        PayloadCase{uvc::ProbeFormatKind::kMjpegDiscrete, {300, 300}, {}, {}},
        PayloadCase{uvc::ProbeFormatKind::kUncompressedContinuous, {300, 300}, {}, {}},
        // after a not-lower step the comparison is with the last accepted size
        PayloadCase{uvc::ProbeFormatKind::kMjpegContinuous, {300, 400, 350, 200}, {1059, 1059},
                    {Format(kNotLowerD, 400, 300), Format(kNotLowerD, 350, 300)}},
        PayloadCase{uvc::ProbeFormatKind::kUncompressedDiscrete, {300, 400, 250}, {1059},
                    {Format("The Max Payload Transfer Size is not lower than the previous negotiated one : "
                            "wMaxPayloadTransferSize: %x and Previous wMaxPayloadTransferSize: %x\n",
                            400, 300)}},
        PayloadCase{uvc::ProbeFormatKind::kMjpegDiscrete, {300, 301}, {1059},
                    {Format("The Max Payload Transfer Size is not lower than the previous negotiated one : "
                            "wMaxPayloadTransferSize: %u and Previous wMaxPayloadTransferSize: %u.",
                            301, 300)}},
        // a payload no alternate setting carries
        PayloadCase{uvc::ProbeFormatKind::kMjpegContinuous, {513}, {1058}, {kW, " We could not start the stream."}},
        PayloadCase{uvc::ProbeFormatKind::kUncompressedContinuous, {512, 513}, {1058, 1059},
                    {kO, "The Max Payload Transfer Size is not lower than the previous negotiated one : "
                         "wMaxPayloadTransferSize: 201 and Previous wMaxPayloadTransferSize: 200\n"}}));

TEST(ProbeCycles, StreamRowsSelectTheCarryingSettingThenZero) {
  Session streamed;
  uvc::NegotiateFrame(*streamed.session, uvc::ProbeFormatKind::kMjpegDiscrete, 1, 1, 0, std::vector<uint32_t>{5});
  // The payload of 256 fits alternate setting 1. The stream is started there and the interface
  // goes back to 0, so the next step begins without a stream.
  EXPECT_EQ(streamed.device.setInterfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {1, 0}}));
  EXPECT_TRUE(streamed.Log().Has(
      " Stream Stopped: The selection of the Alternate Setting was successful, I/F number: 1 and Alt. Number: 0."));
  EXPECT_TRUE(streamed.Log().Has("The Max Payload Transfer Size specified is: 256."));

  Session quiet;
  uvc::NegotiateFrame(*quiet.session, uvc::ProbeFormatKind::kUncompressedDiscrete, 1, 1, 0, std::vector<uint32_t>{5});
  // This kind negotiates without streaming, so no setting is selected. It also prints the payload
  // in hexadecimal, 100 where the other kind prints 256.
  EXPECT_TRUE(quiet.device.setInterfaces.empty());
  EXPECT_TRUE(quiet.Log().Has("The Max Payload Transfer Size specified is: 100."));
}

TEST(ProbeCycles, FieldPassRunsTheCyclesOfTheSetBitsPerInterval) {
  Session s;
  // With MIN at 0, MAX at 2 and RES at 1, a field cycle takes two steps, 2 and 1.
  s.device.max = {2, 2, 2, 2};
  s.device.res = {1, 1, 1, 1};
  // D1 and D3: the wPFrameRate and wCompWindowSize cycles, two steps each.
  uvc::NegotiateFrame(*s.session, uvc::ProbeFormatKind::kUncompressedDiscrete, 1, 1, 0x0A,
                      std::vector<uint32_t>{7, 9});
  // The first two are the interval pass over 7 and 9. After that each interval runs wPFrameRate
  // with hint 4 and wCompWindowSize with hint 16, two steps each.
  EXPECT_EQ(s.device.Hints(), (std::vector<uint32_t>{1, 1, 4, 4, 16, 16, 4, 4, 16, 16}));
  // Two cycles of two steps name the interval; the interval pass doesn't use this line.
  EXPECT_EQ(s.Log().Count(" dwFrameInterval: 9."), 4u);
  EXPECT_EQ(s.Log().Count("beginning of negotiation with priority for wPFrameRate: 2."), 2u);
  EXPECT_EQ(s.Log().Count("beginning of negotiation with priority for wCompWindowSize: 1."), 2u);
}

// The controls byte of a stream-based format, with the rows its flags lead to and the hints of the
// cycles that still run.
struct FlagCase {
  uvc::ProbeFormatKind kind;
  uint8_t controls;
  std::vector<uint32_t> rows;
  std::vector<uint32_t> hints;
};
class ProbeStreamBased : public testing::TestWithParam<FlagCase> {};

// Bits 0 and 1 give a row each and start no cycle, because a stream-based format has no frame
// interval or key frame rate to negotiate. Bits 2 and 3 run the quality and window cycles with
// hints 8 and 16.
TEST_P(ProbeStreamBased, FlagsAndQualityCycles) {
  Session s;
  // MAX and RES of 1 over a MIN of 0 make one step per cycle, so each hint in the table stands for
  // one cycle.
  s.device.max = {1, 1, 1, 1};
  s.device.res = {1, 1, 1, 1};
  uvc::NegotiateStreamBasedFormat(*s.session, GetParam().kind, 3, GetParam().controls);
  EXPECT_EQ(s.Log().rows, GetParam().rows);
  EXPECT_EQ(s.device.Hints(), GetParam().hints);
  EXPECT_EQ(s.device.sent[0].out[2], 3);
  EXPECT_EQ(s.device.status, GetParam().rows.empty() ? 0u : TEST_STATUS_FAIL);
}
INSTANTIATE_TEST_SUITE_P(Formats, ProbeStreamBased,
                         testing::Values(FlagCase{uvc::ProbeFormatKind::kDv, 0x01, {1064}, {}},
                                         FlagCase{uvc::ProbeFormatKind::kMpeg2Ts, 0x02, {1065}, {}},
                                         FlagCase{uvc::ProbeFormatKind::kDv, 0x03, {1064, 1065}, {}},
                                         FlagCase{uvc::ProbeFormatKind::kMpeg2Ts, 0x0C, {}, {8, 16}},
                                         FlagCase{uvc::ProbeFormatKind::kDv, 0x04, {}, {8}}));

TEST(ProbeStreamBased, KeyFrameLineNamesTheFormat) {
  Session dv;
  uvc::CheckStreamBasedFlags(*dv.session, uvc::ProbeFormatKind::kDv, 0x02);
  EXPECT_TRUE(dv.Log().Has("The Format is stream based. The VS Header shall not advertise that it supports Key Frame "
                           "Rate as a parameter\n"));
  Session ts;
  // Both flags are set, so both lines are expected from one call; the wording for the key frame
  // rate depends on the format kind.
  uvc::CheckStreamBasedFlags(*ts.session, uvc::ProbeFormatKind::kMpeg2Ts, 0x03);
  EXPECT_TRUE(ts.Log().Has("The Format ios stream based. The VS Header shall not advertise that it supports Key Frame "
                           "Rate as a parameter\n"));
  EXPECT_TRUE(ts.Log().Has("The Format is stream based. The VS Header shall not advertise that it supports Frame "
                           "Interval as a parameter\n"));
}

// ---- the test's walk

using uvctest::Frame;
using uvctest::MjpegFormat;

// Runs the complete test over a configuration built around the given class-specific block, with a
// device that accepts what it is asked.
struct Walk {
  ProbeDevice device;
  Bytes configuration;
  // The payload falls as the interval grows and always fits alternate setting 1.
  explicit Walk(const Bytes& block) : configuration(uvctest::StreamingCollection(block)) {
    // The limit of 511 keeps the payload between 1 and 512 and the unsigned subtraction from
    // wrapping. An interval of 1000 gives 512 - 125 = 387; from 4088 on the payload stays at 1.
    device.payload = [](const VS_PROBE_COMMIT_DATA& b) { return 512u - std::min<uint32_t>(b.Dword(4) / 8, 511); };
  }
  void Run() {
    const uvc::RequestServices services = device.Services();
    const uvc::DeviceStateServices state = device.State();
    uvc::CheckProbeAndCommit(services, device.log, state, uvc::BlockView(configuration.data(), configuration.size()),
                             static_cast<uint16_t>(configuration.size()), false, device.status);
  }
  // The requests from the first that names format 1 on.
  std::vector<std::string> Negotiation() const {
    // Skips the requests of the support and length checks. The size test guards the look at byte
    // 2, as reads have no data; if no request matches, the result is empty.
    size_t first = 0;
    while (first < device.sent.size() &&
           !(device.sent[first].bRequest == uvc::kSetCur && device.sent[first].out.size() > 2 &&
             device.sent[first].out[2] == 1))
      ++first;
    const std::vector<std::string> all = device.Order();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }
  // The frame interval is a 32-bit value at offset 4, so it is read with a width of 4.
  std::vector<uint32_t> Intervals() const { return device.Proposed(4, 4); }
};

TEST(ProbeCommitWalk, WorkedRequestOrder) {
  Walk w(uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 333333, {333333, 666666})})));
  w.Run();
  const std::vector<std::string> range = {"SET_CUR", "GET_MIN", "GET_MAX", "GET_DEF", "GET_RES"};
  const std::vector<std::string> step = {"SET_CUR", "GET_CUR", "SET_CUR commit"};
  std::vector<std::string> expected;
  // For each of the two intervals the ranges are read first and then one step is negotiated.
  for (int pass = 0; pass < 2; ++pass) {
    expected.insert(expected.end(), range.begin(), range.end());
    expected.insert(expected.end(), step.begin(), step.end());
  }
  // The field pass goes over both intervals again and reads their ranges, but no control bit is
  // set, so no step follows.
  for (int pass = 0; pass < 2; ++pass) expected.insert(expected.end(), range.begin(), range.end());
  EXPECT_EQ(w.Negotiation(), expected);
  EXPECT_EQ(w.Intervals(), (std::vector<uint32_t>{333333, 666666}));
  // Each interval is streamed once: setting 1 is selected and then 0 again before the next
  // interval.
  EXPECT_EQ(w.device.setInterfaces, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {1, 0}, {1, 1}, {1, 0}}));
  EXPECT_TRUE(w.device.log.rows.empty());
  EXPECT_EQ(w.device.status, 0u);
  EXPECT_TRUE(w.device.log.Has("----------------------------------------\n"));
  EXPECT_TRUE(w.device.log.Has(
      "Standard VS Interface under test bInterfaceNumber : 1  and bAlternateSetting under test : 0."));
  EXPECT_TRUE(w.device.log.Has("We have an Input Header\n"));
  EXPECT_TRUE(w.device.log.Has("The Control supports all mandatory requests."));
  EXPECT_TRUE(w.device.log.Has("The data returned by the request have the correct size."));
  EXPECT_FALSE(w.device.log.Has("There is no Video Format."));
}

TEST(ProbeCommitWalk, ContinuousFrameIsNegotiatedFromItsMinimumByItsStep) {
  Walk w(uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 1000, {1000, 2000, 400}, true)})));
  w.Run();
  // Minimum 1000, maximum 2000 and step 400 give three intervals; the next, 2200, would lie beyond
  // the maximum, which itself isn't tried.
  EXPECT_EQ(w.Intervals(), (std::vector<uint32_t>{1000, 1400, 1800}));
  // 578 is 1400 in hexadecimal, and the interval is negotiated once.
  EXPECT_EQ(w.device.log.Count("beginning of negotiation with priority for dwFrameInterval: 578."), 1u);
  EXPECT_TRUE(w.device.log.rows.empty());
}

TEST(ProbeCommitWalk, ContinuousRangesThatCannotBeWalkedAreBounded) {
  Walk inverted(
      uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 1000, {2000, 1000, 400}, true)})));
  inverted.Run();
  // With the maximum below the minimum there is no range to walk, so the minimum is tried alone
  // and the line says so.
  EXPECT_EQ(inverted.Intervals(), (std::vector<uint32_t>{2000}));
  EXPECT_TRUE(inverted.device.log.Has("The Frame Interval range ends below its start: dwMinFrameInterval: 2000 and "
                                      "dwMaxFrameInterval: 1000. Only the minimum is negotiated."));
  Walk huge(uvctest::InputHeaderOver(
      1, Concat({uvctest::UncompressedFormat(1, 1), Frame(0x05, 1, 0, 1, {1, 5000, 2}, true)})));
  huge.Run();
  // From 1 to 5000 in steps of 2 there are 4999 / 2 + 1 = 2500 intervals. The limit of 1000 ends
  // at 1 + 999 * 2 = 1999.
  EXPECT_EQ(huge.Intervals().size(), 1000u);
  EXPECT_EQ(huge.Intervals().back(), 1999u);
  EXPECT_TRUE(huge.device.log.Has("The Frame Interval range holds 2500 intervals. Only the first 1000 are negotiated."));
  Walk thousand(uvctest::InputHeaderOver(
      1, Concat({uvctest::UncompressedFormat(1, 1), Frame(0x05, 1, 0, 1, {1, 1000, 1}, true)})));
  thousand.Run();
  // A range of exactly 1000 intervals meets the limit without exceeding it, so it is negotiated
  // whole and no error line appears.
  EXPECT_EQ(thousand.Intervals().size(), 1000u);
  EXPECT_EQ(thousand.device.log.CountAt(TEST_STATUS_ERROR), 0u);
}

TEST(ProbeCommitWalk, ZeroStepIsReportedAndStillCountsAsTheLastFrame) {
  Walk w(uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 2), Frame(0x07, 1, 0, 1000, {1000, 2000, 0}, true),
                                             Frame(0x07, 2, 0, 5, {5})})));
  w.Run();
  // The frame with step 0 gives this row and isn't negotiated. The walk goes on to frame 2, whose
  // index equals the declared count, so no row about the count is added.
  EXPECT_EQ(w.device.log.rows, std::vector<uint32_t>{1067});
  EXPECT_EQ(w.Intervals(), std::vector<uint32_t>{5});
  EXPECT_EQ(w.device.status, TEST_STATUS_FAIL);
}

struct FrameCountCase {
  Bytes format;
  uint8_t frameSubtype;
  uint32_t row;
};
class ProbeCommitFrameCount : public testing::TestWithParam<FrameCountCase> {};

TEST_P(ProbeCommitFrameCount, LastFrameIndexMustEqualTheCount) {
  Bytes format = GetParam().format;
  // Byte 4 is the number of frames. It is raised to 3 while two frames follow, so the last frame
  // index, 2, doesn't match it.
  format[4] = 3;
  Walk w(uvctest::InputHeaderOver(1, Concat({format, Frame(GetParam().frameSubtype, 1, 0, 5, {5}),
                                             Frame(GetParam().frameSubtype, 2, 0, 5, {5}), uvctest::StillImage()})));
  w.Run();
  // The still image descriptor after the frames is neither counted as a frame nor reported as an
  // invalid one, so the row for the count stands alone.
  EXPECT_EQ(w.device.log.rows, std::vector<uint32_t>{GetParam().row});
  EXPECT_NE(w.device.status & TEST_STATUS_FAIL, 0u);
  // The wrong count doesn't stop the negotiation: both frames are worked through.
  EXPECT_EQ(w.Intervals().size(), 2u);
}
INSTANTIATE_TEST_SUITE_P(Formats, ProbeCommitFrameCount,
                         testing::Values(FrameCountCase{MjpegFormat(1, 2), 0x07, 708},
                                         FrameCountCase{uvctest::UncompressedFormat(1, 2), 0x05, 690}));

TEST(ProbeCommitWalk, ForeignDescriptorAmongFramesIsAnInvalidFrame) {
  // An uncompressed frame, subtype 0x05, stands among the frames of an MJPEG format, which expects
  // 0x07.
  Walk w(uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 5, {5}), Frame(0x05, 2, 0, 5, {5})})));
  w.Run();
  EXPECT_EQ(w.device.log.rows, std::vector<uint32_t>{706});
  EXPECT_TRUE(w.device.log.Has("MJPEG Video Format found an invalid Video Frame Descriptor\n"));
}

// A discrete frame cut inside its last interval negotiates the intervals it holds whole.
TEST(ProbeCommitWalk, FrameCutInsideItsLastIntervalNegotiatesTheWholeOnes) {
  // The last interval is 0x01312D00 and loses its top byte, which isn't zero. Its remaining three
  // bytes must not be completed with the byte that follows the descriptor.
  Bytes frame = Frame(0x07, 1, 0, 333333, {333333, 20000000});
  frame.pop_back();
  // The length byte follows the cut, so the walk still finds the next descriptor although the
  // frame's interval count promises two.
  frame[0] = static_cast<uint8_t>(frame[0] - 1);
  Walk w(uvctest::InputHeaderOver(1, Concat({MjpegFormat(1, 1), frame})));
  w.Run();
  EXPECT_EQ(w.Intervals(), (std::vector<uint32_t>{333333}));
}

// A second format of the same kind among the first one's frames is no
// frame of it: an invalid frame, and its frames count as the first one's.
TEST(ProbeCommitWalk, FormatOfTheSameKindAmongFramesIsAnInvalidFrame) {
  Walk w(uvctest::InputHeaderOver(2, Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 5, {5}), MjpegFormat(2, 1),
                                             Frame(0x07, 1, 0, 5, {5})})));
  w.Run();
  // The second MJPEG format doesn't end the frames of the first; it is reported like any other
  // descriptor that is no frame.
  EXPECT_TRUE(w.device.log.Has("MJPEG Video Format found an invalid Video Frame Descriptor\n"));
}

TEST(ProbeCommitWalk, FormatsOfOtherKindsGetTheRequestChecksAlone) {
  // An H.264 format has no negotiation here, so the run consists of the request-support and length
  // checks, and its absence of frames is no failure.
  Walk w(uvctest::InputHeaderOver(1, uvctest::H264Format(1, 0)));
  w.Run();
  EXPECT_TRUE(w.device.log.Has("There is no Video Format."));
  EXPECT_TRUE(w.device.log.Has("The Control supports all mandatory requests."));
  EXPECT_TRUE(w.Intervals().empty());
  EXPECT_EQ(w.device.status, 0u);
}

TEST(ProbeCommitWalk, MisplacedHeaderEndsTheInterface) {
  // The block has no input header in front of the format. The interface is given up with one row
  // before any request is sent.
  Walk w(Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 5, {5})}));
  w.Run();
  EXPECT_EQ(w.device.log.rows, std::vector<uint32_t>{630});
  EXPECT_TRUE(w.device.sent.empty());
}

TEST(ProbeCommitWalk, StreamingInterfaceEndingTheConfigurationIsPassedOverQuietly) {
  ProbeDevice device;
  // The streaming interface is the last descriptor, with nothing class-specific behind it. The
  // walk must neither read on past the end nor report a misplaced header.
  const Bytes configuration =
      uvctest::Configuration(2, {uvctest::Association(0, 2), uvctest::VideoControl(0),
                                 uvctest::ControlHeader(17, {1}), uvctest::InputTerminal(1),
                                 uvctest::OutputTerminal(2, 1), uvctest::Endpoint(0x83, 0x03),
                                 uvctest::VideoStreaming(1, 0, 0)});
  const uvc::RequestServices services = device.Services();
  const uvc::DeviceStateServices state = device.State();
  uvc::CheckProbeAndCommit(services, device.log, state, uvc::BlockView(configuration.data(), configuration.size()),
                           static_cast<uint16_t>(configuration.size()), false, device.status);
  EXPECT_TRUE(device.log.Has(
      "Standard VS Interface under test bInterfaceNumber : 1  and bAlternateSetting under test : 0."));
  EXPECT_FALSE(device.log.Has("The Class Specific VS Interface Descriptor is misplaced\n"));
  EXPECT_EQ(device.log.CountAt(TEST_STATUS_ERROR), 0u);
  EXPECT_TRUE(device.sent.empty());
}

TEST(ProbeCommitWalk, RequestCheckFailuresGiveTheirRows) {
  Walk lengths(uvctest::InputHeaderOver(1, uvctest::H264Format(1, 0)));
  // The device states a length of 27 where the test expects 34. An H.264 format is used so that no
  // negotiation adds rows of its own.
  lengths.device.getLen = 27;
  lengths.Run();
  EXPECT_EQ(lengths.device.log.rows, std::vector<uint32_t>{806});
  EXPECT_TRUE(lengths.device.log.Has("The requests does not return the correct size of parameter."));

  Walk defaults(uvctest::InputHeaderOver(1, uvctest::H264Format(1, 0)));
  // The error code can be read here, yet a mandatory request that stalls still fails the support
  // check.
  defaults.device.fails[uvc::kGetDef] = kStall;
  defaults.Run();
  EXPECT_EQ(defaults.device.log.rows, (std::vector<uint32_t>{1084}));
  EXPECT_TRUE(defaults.device.log.Has("The Probe Control does not support all mandatory requests."));
  EXPECT_EQ(defaults.device.status, TEST_STATUS_FAIL);
}

TEST(ProbeCommitWalk, FormatsTakeTheirOwnControlsByteAndNoneOutsideTheHeader) {
  // Three formats with indexes 1, 2 and 0, while the header counts two. Index 0 has no controls
  // byte of its own and must not borrow a neighbour's.
  const Bytes body =
      Concat({MjpegFormat(1, 1), Frame(0x07, 1, 0, 5, {5}), uvctest::UncompressedFormat(2, 1),
              Frame(0x05, 1, 0, 5, {5}), MjpegFormat(0, 1), Frame(0x07, 1, 0, 5, {5})});
  Bytes block = uvctest::InputHeaderOver(2, body);
  // The controls bytes begin at offset 13, one per format starting with format 1.
  block[13] = 0x00;
  block[14] = 0x04;  // format 2: wCompQuality
  Walk w(block);
  w.device.max = {1, 1, 1, 1};
  w.device.res = {1, 1, 1, 1};
  w.Run();
  // Every format runs its interval pass with hint 1, and format 2 alone adds a quality cycle with
  // hint 8. Format 0 gets no field cycle.
  EXPECT_EQ(w.device.Hints(), (std::vector<uint32_t>{1, 1, 8, 1}));
}

TEST(ProbeCommitWalk, StreamBasedFormatsAreNegotiatedWithoutFrames) {
  Bytes block = uvctest::InputHeaderOver(1, uvctest::Mpeg2Ts(1));
  // Bit 3 in the controls byte of format 1 asks for the wCompWindowSize cycle, which takes the
  // steps 2 and 1 with the ranges below.
  block[13] = 0x08;
  Walk w(block);
  w.device.max.wCompWindowSize = 2;
  w.device.res.wCompWindowSize = 1;
  w.Run();
  EXPECT_TRUE(w.device.log.Has("Beginning of Probe and Commit negotiation."));
  EXPECT_EQ(w.device.Proposed(14), (std::vector<uint32_t>{2, 1}));
  // A stream-based format has no frame to take an interval from, so both steps propose an interval
  // of 0.
  EXPECT_EQ(w.Intervals(), (std::vector<uint32_t>{0, 0}));
}

}  // namespace
}  // namespace probecommit
