// The request-support check over a scripted function: the SET_CUR table by
// branch and outcome, the GET rule, and the Request Error Code it reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <videotests/request_support.h>

#include "request_fake.h"

namespace {

using uvctest::Answer;
using uvctest::Code;
using uvctest::FakeFunction;
using uvctest::Reply;
using uvctest::Stall;

// Scripts a whole run of the request-support check and compares its verdict, its log and the
// requests it sent. A run first reads the current value, writes it back with SET_CUR and then
// sends the seven GET requests; a stall in the SET_CUR step or in a judged GET adds a read of the
// Request Error Code. Replies are matched by position, so each test must queue them in that order,
// with the error code straight after its stall. The asynchronous tests also script the interrupt
// reads that surround SET_CUR, and leave out its reply when the read cannot be posted.
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);
// The order is the order of sending, since AnswerAllGets turns positions in this list into
// positions in the reply queue.
const std::vector<std::string> kGetNames = {"GET_CUR", "GET_MIN", "GET_MAX", "GET_RES", "GET_LEN", "GET_INFO", "GET_DEF"};

// The check under test is about support, so the 0x11 filler has no meaning beyond giving the
// answer its length.
Reply Value(uint16_t length) { return Answer(std::vector<uint8_t>(length, 0x11)); }

// Every GET answered after the SET_CUR step.
void AnswerAllGets(FakeFunction& f, uint16_t length) {
  // Appends to what is already queued, so the replies to the first read, to SET_CUR and to any
  // error code read must be in place before the call. GET_INFO gets one byte whatever the length
  // of the control.
  for (size_t i = 0; i < kGetNames.size(); ++i) f.replies.push_back(kGetNames[i] == "GET_INFO" ? Answer({0x03}) : Value(length));
}

// The two zeros after the services select the synchronous path; the asynchronous tests pass 1 and
// 8 there and call the check directly. The last argument is the number of interrupts to wait for,
// which has no effect on these runs.
RETURN_CODE RunSync(FakeFunction& f, uint8_t mask, uint8_t optional = 0, uint8_t disabled = 0, uint16_t length = 2) {
  return uvc::CheckRequestSupport(3, 0, mask, optional, 5, length, f.Services(), 0, 0, disabled, 1);
}

// Only the first line with this text is examined, so a second one with the same text but another
// status would go unnoticed.
bool HasLine(const FakeFunction& f, TEST_STATUS status, const std::string& text) { return f.Has(status, text); }

// The error code is read with GET_CUR too, so the selector in wValue is what tells it from a
// GET_CUR on the control itself, whose wValue is 0x0500 in these tests.
int ErrorCodeReads(const FakeFunction& f) {
  int reads = 0;
  for (const auto& s : f.sent)
    if (s.request.bRequest == uvc::kGetCur && s.request.wValue == uvc::kRequestErrorCodeSelector) ++reads;
  return reads;
}

// Nine requests give eight lines: the opening read only fetches the value to write back and is not
// reported, while SET_CUR and the seven GETs each match a set bit of 0xFF.
TEST(RequestSupport, EverythingAnsweredWithFullSetGivesEightMandatoryLines) {
  FakeFunction f;
  // The empty answer has code 0, which is how a SET_CUR without returned data succeeds.
  f.replies = {Value(2), Answer({})};
  AnswerAllGets(f, 2);
  EXPECT_EQ(RunSync(f, 0xFF), 0);
  int mandatory = 0;
  for (const auto& line : f.lines) {
    EXPECT_EQ(line.status, TEST_STATUS_INFO) << line.text;
    if (line.text.starts_with("Video Control supports the mandatory request : ")) ++mandatory;
  }
  EXPECT_EQ(mandatory, 8);
  ASSERT_TRUE(HasLine(f, TEST_STATUS_INFO, "Video Control supports the mandatory request : SET_CUR."));
  ASSERT_TRUE(HasLine(f, TEST_STATUS_INFO, "Video Control supports the mandatory request : GET_DEF."));
}

// Entity 3 and interface 1 make wIndex 0x0301, and selector 5 sits in the high byte of wValue,
// giving 0x0500. Using an interface other than 0 shows that both halves of wIndex are filled.
TEST(RequestSupport, RequestsGoOutInTheirOrderWithTheValueWrittenBack) {
  FakeFunction f;
  f.replies = {Answer({0x34, 0x12}), Answer({})};
  AnswerAllGets(f, 2);
  EXPECT_EQ(uvc::CheckRequestSupport(3, 1, 0xFF, 0, 5, 2, f.Services(), 0, 0, 0, 1), 0);
  // GET_CUR appears twice: first to fetch the value for SET_CUR, then as the request being judged.
  const std::vector<uint8_t> order = {uvc::kGetCur, uvc::kSetCur, uvc::kGetCur, uvc::kGetMin, uvc::kGetMax,
                                      uvc::kGetRes, uvc::kGetLen, uvc::kGetInfo, uvc::kGetDef};
  ASSERT_EQ(f.sent.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(f.sent[i].request.bRequest, order[i]) << i;
    EXPECT_EQ(f.sent[i].request.wValue, 0x0500) << i;
    EXPECT_EQ(f.sent[i].request.wIndex, 0x0301) << i;
  }
  // The bytes must go back exactly as read, so that testing SET_CUR leaves the control at its
  // setting.
  EXPECT_EQ(f.sent[1].out, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(f.sent[1].request.direction, 0);
  EXPECT_EQ(f.sent[7].request.inLength, 1);  // GET_INFO is one byte
}

// GET_LEN asks for as many bytes as the control has, here one, instead of a fixed two.
TEST(RequestSupport, OneByteControlSendsGetLenWithLengthOne) {
  FakeFunction f;
  f.replies = {Value(1), Answer({})};
  AnswerAllGets(f, 1);
  EXPECT_EQ(uvc::CheckRequestSupportOf<uint8_t>(3, 0, 0xFF, 0, 5, f.Services(), 0, 0, 0, 1), 0);
  const auto lens = f.Sent(uvc::kGetLen);
  ASSERT_EQ(lens.size(), 1u);
  EXPECT_EQ(lens[0].request.inLength, 1);
}

// A block whose wire length is not its size.
struct Block34 {
  // WireLength prefers this constant to sizeof; the 36-byte array makes the two differ, so using
  // the wrong one shows up.
  static constexpr uint16_t kWireLength = 34;
  uint8_t bytes[36];
};

// Checks the length deduction by itself and then through a full run. Mask 0xBF lacks bit 0x40,
// which is why GET_INFO is expected as non-mandatory.
TEST(RequestSupport, WrappersInsertTheValueLength) {
  EXPECT_EQ(uvc::WireLength<uint8_t>(), 1);
  EXPECT_EQ(uvc::WireLength<uint16_t>(), 2);
  EXPECT_EQ(uvc::WireLength<int16_t>(), 2);
  EXPECT_EQ(uvc::WireLength<Block34>(), 34);
  FakeFunction f;
  f.replies = {Value(34), Answer({})};
  AnswerAllGets(f, 34);
  EXPECT_EQ(uvc::CheckRequestSupportOf<Block34>(0, 1, 0xBF, 0, 1, f.Services(), 0, 0, 0, 1), 0);
  for (const auto& s : f.sent) {
    // GET_INFO asks for one byte for any control, so it is left out. SET_CUR stays in the loop:
    // its inLength must be 34 as well.
    if (s.request.bRequest == uvc::kGetInfo) continue;
    EXPECT_EQ(s.request.inLength, 34) << int(s.request.bRequest);
  }
  EXPECT_TRUE(HasLine(f, TEST_STATUS_INFO, "Video Control supports the non-mandatory request : GET_INFO."));
}

// ---------------------------------------------------------------- SET_CUR table (synchronous)

struct SetCurCase {
  const char* name;
  uint8_t mask;
  // Makes SET_CUR optional when its bit 0x02 is not in the mask: a stall with any code, or a
  // timeout, is then logged but does not fail the check.
  uint8_t optional;
  // Nonzero puts SET_CUR in the not-expected branch, overriding both the mask bit and the optional
  // flag, so a success is reported as non-mandatory.
  uint8_t disabled;
  Reply setCur;
  std::optional<Reply> errorCode;  // the Request Error Code read that follows
  // Status of `line`, not a sign of the verdict: an unexpected timeout logs an ERROR and still
  // returns 0, while a mandatory stall has its code logged as INFO and fails.
  TEST_STATUS status;
  const char* line;
  const char* absent;  // a line that must not appear (or null)
  RETURN_CODE verdict;
};

class SetCurTable : public ::testing::TestWithParam<SetCurCase> {};

// The GETs that follow all succeed, so the verdict depends on the SET_CUR step alone.
TEST_P(SetCurTable, JudgesTheStepByBranch) {
  const SetCurCase& c = GetParam();
  FakeFunction f;
  f.replies = {Value(2), c.setCur};
  // The code must sit directly behind the SET_CUR reply. Queued for an outcome that reads no code,
  // it would be taken by the next GET instead.
  if (c.errorCode) f.replies.push_back(*c.errorCode);
  AnswerAllGets(f, 2);
  EXPECT_EQ(RunSync(f, c.mask, c.optional, c.disabled), c.verdict);
  EXPECT_TRUE(HasLine(f, c.status, c.line)) << ::testing::PrintToString(f.Texts());
  if (c.absent != nullptr) {
    EXPECT_EQ(f.Find(c.absent), nullptr) << c.absent;
  }
  // Only a stall leads to an error code read; a success, a timeout or another failure must not
  // cause one.
  EXPECT_EQ(ErrorCodeReads(f), c.errorCode ? 1 : 0);
}

// Logged when an unexpected SET_CUR stalls and the code is anything but 0x07, or cannot be read at
// all.
const char* const kNoInvalid =
    "Video Control does not support the request : SET_CUR but the Request Error Code Control does not answer invalid "
    "request.";
// The mandatory and optional branches end this message with a full stop, the not-expected branch
// ends it with a newline. Lines are compared whole, so the two constants cannot be merged.
const char* const kTimeoutStop = "Control is asynchronous but SET_CUR does not complete in less than 10 ms.";
const char* const kTimeoutNewline = "Control is asynchronous but SET_CUR does not complete in less than 10 ms\n";
// Expected after a mandatory stall but required to be absent in the not-expected branch, which
// reads the code without logging it.
const char* const kCodeSeven = " * Request Error Code Control returned : 0x07. (invalid request)";

// The same outcome is judged differently by branch. A stall with code 0x07 passes when SET_CUR is
// not expected but fails when it is mandatory; code 0x04 fails when it is not expected but passes
// when it is optional. A timeout fails only the mandatory branch.
INSTANTIATE_TEST_SUITE_P(
    RequestSupport, SetCurTable,
    ::testing::Values(
        SetCurCase{"UnexpectedStallWithInvalidRequest", 0x00, 0, 0, Stall(), Answer({0x07}), TEST_STATUS_INFO,
                   "Video Control does not support the request : SET_CUR.", kNoInvalid, 0},
        SetCurCase{"UnexpectedStallWithOutOfRange", 0x00, 0, 0, Stall(), Answer({0x04}), TEST_STATUS_ERROR,
                   kNoInvalid, nullptr, kFail},
        SetCurCase{"UnexpectedStallWithUnreadableCode", 0x00, 0, 0, Stall(), Stall(), TEST_STATUS_ERROR, kNoInvalid,
                   nullptr, kFail},
        SetCurCase{"UnexpectedStallCodeNotLogged", 0x00, 0, 0, Stall(), Answer({0x07}), TEST_STATUS_INFO,
                   "Video Control does not support the request : SET_CUR.", kCodeSeven, 0},
        SetCurCase{"UnexpectedTimeout", 0x00, 0, 0, Code(uvc::kTransferTimedOut), std::nullopt, TEST_STATUS_ERROR,
                   kTimeoutNewline, nullptr, 0},
        SetCurCase{"UnexpectedSuccess", 0x00, 0, 0, Answer({}), std::nullopt, TEST_STATUS_INFO,
                   "Video Control supports a non-mandatory request : SET_CUR.", nullptr, 0},
        SetCurCase{"AutoModeHoldsAMandatorySetCur", 0x02, 0, 1, Answer({}), std::nullopt, TEST_STATUS_INFO,
                   "Video Control supports a non-mandatory request : SET_CUR.",
                   "Video Control supports the mandatory request : SET_CUR.", 0},
        SetCurCase{"AutoModeOverridesOptional", 0x00, 1, 1, Answer({}), std::nullopt, TEST_STATUS_INFO,
                   "Video Control supports a non-mandatory request : SET_CUR.", nullptr, 0},
        SetCurCase{"MandatorySuccess", 0x02, 0, 0, Answer({}), std::nullopt, TEST_STATUS_INFO,
                   "Video Control supports the mandatory request : SET_CUR.", nullptr, 0},
        SetCurCase{"MandatoryStallLogsTheCode", 0x02, 0, 0, Stall(), Answer({0x07}), TEST_STATUS_INFO, kCodeSeven,
                   kTimeoutStop, kFail},
        SetCurCase{"MandatoryOtherFailure", 0x02, 0, 0, Code(static_cast<RETURN_CODE>(0x80001234u)), std::nullopt,
                   TEST_STATUS_ERROR, "Video Control does not support the mandatory request : SET_CUR.", kTimeoutStop,
                   kFail},
        SetCurCase{"MandatoryTimeout", 0x02, 0, 0, Code(uvc::kTransferTimedOut), std::nullopt, TEST_STATUS_ERROR,
                   kTimeoutStop, nullptr, kFail},
        SetCurCase{"OptionalSuccess", 0x00, 1, 0, Answer({}), std::nullopt, TEST_STATUS_INFO,
                   "Video Control supports the optional request : SET_CUR.", nullptr, 0},
        SetCurCase{"OptionalStallWithAnyCode", 0x00, 1, 0, Stall(), Answer({0x04}), TEST_STATUS_INFO,
                   " * Request Error Code Control returned : 0x04. (out of range)", kNoInvalid, 0},
        SetCurCase{"OptionalTimeout", 0x00, 1, 0, Code(uvc::kTransferTimedOut), std::nullopt, TEST_STATUS_ERROR,
                   kTimeoutStop, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- GET rule

struct GetCase {
  const char* name;
  uint8_t mask;           // GET_MIN's bit or not
  Reply getMin;
  std::optional<Reply> errorCode;
  // Each of these must appear with its status, but other lines and any order are accepted, because
  // the remaining requests log lines of their own.
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
  std::vector<std::string> absent;
  RETURN_CODE verdict;
};

class GetRuleTable : public ::testing::TestWithParam<GetCase> {};

// GET_MIN serves as the sample for the rule; every other request is mandatory and answered, so
// only GET_MIN can change the verdict.
TEST_P(GetRuleTable, JudgesGetMin) {
  const GetCase& c = GetParam();
  FakeFunction f;
  // With GET_MIN's bit 0x04 this is 0xFB; the case then adds either 0x04, giving 0xFF, or nothing.
  const uint8_t others = static_cast<uint8_t>(0xFF & ~uvc::kMandatoryGetMin);
  const uint8_t mask = static_cast<uint8_t>(others | c.mask);
  // The opening read, SET_CUR and GET_CUR come first, which puts the GET_MIN reply in fourth
  // place.
  f.replies = {Value(2), Answer({}), Value(2), c.getMin};
  if (c.errorCode) f.replies.push_back(*c.errorCode);
  // Five replies remain, for GET_MAX, GET_RES, GET_LEN, GET_INFO and GET_DEF. They go in after the
  // optional error code, or GET_MAX would receive it.
  f.replies.insert(f.replies.end(), {Value(2), Value(2), Value(2), Answer({0x03}), Value(2)});
  EXPECT_EQ(RunSync(f, mask), c.verdict);
  for (const auto& [status, text] : c.lines) {
    EXPECT_TRUE(HasLine(f, status, text)) << text;
  }
  for (const auto& text : c.absent) {
    EXPECT_EQ(f.Find(text), nullptr) << text;
  }
  EXPECT_EQ(ErrorCodeReads(f), c.errorCode ? 1 : 0);
}

// A mandatory GET fails the check on a timeout or a stall, even with code 0x07. A non-mandatory
// one fails only on a stall with another code, such as 0x06; its timeout logs an ERROR but returns
// 0.
INSTANTIATE_TEST_SUITE_P(
    RequestSupport, GetRuleTable,
    ::testing::Values(
        GetCase{"MandatoryTimeout", uvc::kMandatoryGetMin, Code(uvc::kTransferTimedOut), std::nullopt,
                {{TEST_STATUS_ERROR, "Video Control does not support the mandatory request : GET_MIN."},
                 {TEST_STATUS_ERROR, "Control is asynchronous but GET_MIN does not complete in less than 10 ms\n"}},
                {},
                kFail},
        GetCase{"MandatoryStall", uvc::kMandatoryGetMin, Stall(), Answer({0x07}),
                {{TEST_STATUS_ERROR, "Video Control does not support the mandatory request : GET_MIN."},
                 {TEST_STATUS_INFO, " * Request Error Code Control returned : 0x07. (invalid request)"}},
                {"Control is asynchronous but GET_MIN does not complete in less than 10 ms\n"},
                kFail},
        GetCase{"MandatorySuccess", uvc::kMandatoryGetMin, Value(2), std::nullopt,
                {{TEST_STATUS_INFO, "Video Control supports the mandatory request : GET_MIN."}},
                {},
                0},
        GetCase{"OptionalSuccess", 0, Value(2), std::nullopt,
                {{TEST_STATUS_INFO, "Video Control supports the non-mandatory request : GET_MIN."}},
                {},
                0},
        GetCase{"OptionalStallInvalidRequest", 0, Stall(), Answer({0x07}),
                {{TEST_STATUS_INFO, "Video Control does not support the request : GET_MIN."}},
                {" * Request Error Code Control returned : 0x07. (invalid request)"},
                0},
        GetCase{"OptionalStallOtherCode", 0, Stall(), Answer({0x06}),
                {{TEST_STATUS_ERROR,
                  "Video Control does not support the request : GET_MIN but the Request Error Code Control does not "
                  "answer invalid request."}},
                {},
                kFail},
        GetCase{"OptionalTimeout", 0, Code(uvc::kTransferTimedOut), std::nullopt,
                {{TEST_STATUS_INFO, "Video Control does not support the request : GET_MIN."},
                 {TEST_STATUS_ERROR, "Control is asynchronous but GET_MIN does not complete in less than 10 ms\n"}},
                {},
                0},
        GetCase{"OptionalOtherFailure", 0, Code(static_cast<RETURN_CODE>(0x80001234u)), std::nullopt,
                {{TEST_STATUS_INFO, "Video Control does not support the request : GET_MIN."}},
                {"Control is asynchronous but GET_MIN does not complete in less than 10 ms\n"},
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// The last code read is kept between the requests of one run. Running the second function after
// the first also shows that the 7 does not outlive its run, since it would turn the expected
// failure into 0.
TEST(RequestSupport, ErrorCodeKeepsItsLastReadValueWhenAReadFails) {
  FakeFunction f;
  // Set 0: GET_MIN stalls with code 7, GET_MAX stalls and the code read
  // fails: the 7 read before still holds, so neither fails the verdict.
  f.replies = {Value(2), Answer({}), Value(2), Stall(), Answer({0x07}), Stall(), Stall(),
               Value(2), Value(2), Answer({0x03}), Value(2)};
  EXPECT_EQ(RunSync(f, 0x00), 0);
  FakeFunction g;
  // Without an earlier 7, the failed read leaves 0: the stall fails.
  g.replies = {Value(2), Answer({}), Value(2), Value(2), Stall(), Stall(), Value(2), Value(2), Answer({0x03}),
               Value(2)};
  EXPECT_EQ(RunSync(g, 0x00), kFail);
}

TEST(RequestSupport, FailingFirstReadWritesBackZeros) {
  FakeFunction f;
  // The opening read is not judged: its stall triggers no error code read, so the next reply goes
  // to SET_CUR. An extra read would shift the queue and leave the mandatory GET_DEF with the
  // default stall.
  f.replies = {Stall(), Answer({})};
  AnswerAllGets(f, 2);
  EXPECT_EQ(RunSync(f, 0xFF), 0);
  // The buffer starts zeroed and keeps the length of the control, so a failed read still yields
  // two defined bytes to send.
  EXPECT_EQ(f.Sent(uvc::kSetCur).at(0).out, (std::vector<uint8_t>{0, 0}));
}

// ---------------------------------------------------------------- asynchronous SET_CUR

TEST(RequestSupport, AsynchronousNotExpectedFailureWithoutStallSaysNothing) {
  FakeFunction f;
  // The negative start code refuses the posting of the interrupt read, so SET_CUR is not sent and
  // the reply queue holds nothing for it.
  f.reads = {uvctest::ReadPlan{static_cast<RETURN_CODE>(0x80001111u), true, {}, std::nullopt}};
  f.replies = {Value(2)};
  AnswerAllGets(f, 2);
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0x00, 0, 5, 2, f.Services(), 1, 8, 0, 1), 0);
  // Silence is required at any status, so the search is for the request name and not for one
  // particular message.
  for (const auto& line : f.lines) {
    EXPECT_EQ(line.text.find("SET_CUR"), std::string::npos) << line.text;
  }
}

TEST(RequestSupport, AsynchronousMandatoryWithoutInterruptFails) {
  FakeFunction f;
  // Without an endpoint the fake returns a null read object, so there is nothing to wait on and
  // SET_CUR needs no reply. The GETs are all answered, which leaves SET_CUR as the only cause of
  // the failure.
  f.hasEndpoint = false;
  f.replies = {Value(2)};
  AnswerAllGets(f, 2);
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0xFF, 0, 5, 2, f.Services(), 1, 8, 0, 1), kFail);
  EXPECT_TRUE(HasLine(f, TEST_STATUS_ERROR,
                      "The Control is asynchronous but does not generate Control Change Interrupts: SET_CUR."));
}

TEST(RequestSupport, AsynchronousMandatorySuccessWaitsForItsInterrupts) {
  FakeFunction f;
  // A control change packet for selector 5 of entity 3: no failure.
  f.reads = {uvctest::Packet({0x01, 0x03, 0x00, 0x05, 0x00, 0x00}),
             uvctest::Packet({0x01, 0x03, 0x00, 0x05, 0x00, 0x00})};
  f.replies = {Value(2), Answer({})};
  AnswerAllGets(f, 2);
  // The final 2 asks for two interrupts, matching the two packets queued; a third read would find
  // no plan and run out of time.
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0xFF, 0, 5, 2, f.Services(), 1, 8, 0, 2), 0);
  EXPECT_EQ(f.readLengths.size(), 2u);
  // In the asynchronous mandatory branch a success shows only in the verdict, so neither success
  // message may appear.
  EXPECT_EQ(f.Find("Video Control supports the mandatory request : SET_CUR."), nullptr);
  EXPECT_EQ(f.Find("The Control supports the optional Request SET_CUR."), nullptr);
}

TEST(RequestSupport, AsynchronousNotExpectedAwaitsOneInterruptWhateverTheCaller) {
  FakeFunction f;
  f.reads = {uvctest::Packet({0x01, 0x03, 0x00, 0x05, 0x00, 0x00})};
  f.replies = {Value(2), Answer({})};
  AnswerAllGets(f, 2);
  // The caller asks for three interrupts, but a SET_CUR that is not expected waits for one.
  // Further reads would find the queue empty and time out.
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0x00, 0, 5, 2, f.Services(), 1, 8, 0, 3), 0);
  EXPECT_EQ(f.readLengths.size(), 1u);
  EXPECT_TRUE(HasLine(f, TEST_STATUS_INFO, "Video Control supports a non-mandatory request : SET_CUR."));
}

// An optional SET_CUR passes with or without an interrupt endpoint; only the INFO text tells the
// two runs apart.
TEST(RequestSupport, AsynchronousOptionalReportsEitherWay) {
  FakeFunction f;
  f.reads = {uvctest::Packet({0x01, 0x03, 0x00, 0x05, 0x00, 0x00})};
  f.replies = {Value(2), Answer({})};
  AnswerAllGets(f, 2);
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0x00, 1, 5, 2, f.Services(), 1, 8, 0, 1), 0);
  EXPECT_TRUE(HasLine(f, TEST_STATUS_INFO, "The Control supports the optional Request SET_CUR."));
  FakeFunction g;
  g.hasEndpoint = false;
  g.replies = {Value(2)};
  AnswerAllGets(g, 2);
  EXPECT_EQ(uvc::CheckRequestSupport(3, 0, 0x00, 1, 5, 2, g.Services(), 1, 8, 0, 1), 0);
  EXPECT_TRUE(HasLine(g, TEST_STATUS_INFO, "The Control does not support the optional Request SET_CUR."));
}

// These bits are what the masks in the tests are made of: 0xBF, for example, is every request
// except GET_INFO at 0x40.
TEST(RequestSupport, MandatoryBitsFollowTheRequestTable) {
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetCur), 0x01);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kSetCur), 0x02);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetMin), 0x04);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetMax), 0x08);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetRes), 0x10);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetLen), 0x20);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetInfo), 0x40);
  EXPECT_EQ(uvc::MandatoryBit(uvc::kGetDef), 0x80);
  // A request outside the table gets no bit, so testing it against a mask always comes out as not
  // mandatory.
  EXPECT_EQ(uvc::MandatoryBit(0x91), 0);
}

}  // namespace
