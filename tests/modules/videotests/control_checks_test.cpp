// The SET_CUR checks of one control over a scripted function: write and
// verify (whole value or one field), write and await the control change
// interrupt, and the invalid-value tries.
#include <functional>

#include <gtest/gtest.h>

#include <videotests/control_check_helpers.h>
#include <videotests/control_checks.h>
#include <videotests/set_cur.h>

#include <desckit/status_text.h>

#include "request_fake.h"

namespace {

using uvctest::Answer;
using uvctest::Code;
using uvctest::FakeFunction;
using uvctest::NoPacket;
using uvctest::Packet;
using uvctest::Stall;
using Lines = std::vector<std::pair<TEST_STATUS, std::string>>;

// Keeps status and text of each logged line and drops the verbosity. The field checks further
// down, where verbosity is part of the contract, compare FieldsLine instead.
Lines LinesOf(const FakeFunction& f) {
  Lines lines;
  for (const auto& l : f.lines) lines.emplace_back(l.status, l.text);
  return lines;
}

// The two request records a check works with, together with the buffers they point into. The
// pointers lead back into the same object, so a copy would still read into the original's buffers;
// the tests build each one in place and pass its members by reference.
struct Records {
  // Eight bytes hold the largest value used here, the two four-byte halves of PanTiltAbsolute.
  std::array<uint8_t, 8> readBack{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control;
  // Built for interface 1 first and replaced in the constructor body once the real interface is
  // known.
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(1, &code);
  // The request is addressed to selector 0x0C of unit 0x02, the pair that shows up in the trace as
  // "Video Control 0x0C (id = 0x02)". The size is not checked and must not exceed the eight bytes
  // of readBack.
  Records(uint16_t size, uint8_t interface = 1) : control(uvc::ClassRequest(uvc::kSetCur, 0x0C, 0x02, interface)) {
    errorCode = uvc::RequestErrorCodeRequest(interface, &code);
    control.pInBuffer = readBack.data();
    // Both directions get the same length, since one record first sends the value and then reads
    // it back.
    control.inLength = size;
    control.outLength = size;
  }
};

// ---------------------------------------------------------------- SET_CUR and verify

const char* const kNotSucceeded = "The SET_CUR Request did not succeed.";
// The trailing line break belongs to the logged text, so the comparison fails without it.
const char* const kNotUpdated = "The SET Request did not STALL but the value has not been updated by the control\n";
const char* const kNoInterrupt =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

// One scripted conversation: the value to write, the part of the answer to compare, the replies in
// the order they are used up, and what must come out.
struct VerifyCase {
  const char* name;
  uvc::ValueBytes value;
  // Offset and size in bytes. {4, 4} on an eight-byte value compares the tilt and ignores the pan.
  uvc::ComparedPart part;
  std::vector<uvctest::Reply> replies;
  RETURN_CODE verdict;
  Lines lines;
  std::vector<uint8_t> requests;  // bRequest of each request sent
  bool row799;
};

// Builds a value from literal bytes. std::copy does not check the length, so the list has to fit
// into the array.
uvc::ValueBytes ValueOf(std::initializer_list<uint8_t> bytes) {
  uvc::ValueBytes v;
  std::copy(bytes.begin(), bytes.end(), v.bytes.begin());
  v.size = bytes.size();
  return v;
}

class SetCurAndVerifyCases : public ::testing::TestWithParam<VerifyCase> {};
// Runs one script through the byte form of the check and compares verdict, log, request order and
// assertion rows together, so that a right verdict reached by the wrong requests still fails.
TEST_P(SetCurAndVerifyCases, VerdictLinesAndRequests) {
  const VerifyCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  // The record is sized to the value, so the data sent and the read-back have the same length.
  Records r(static_cast<uint16_t>(c.value.size));
  EXPECT_EQ(uvc::SetCurAndVerifyBytes(f.Services(), r.control, r.errorCode, c.value, c.part, false), c.verdict);
  EXPECT_EQ(LinesOf(f), c.lines);
  // Only bRequest is compared. 0x01 is SET_CUR and 0x81 is GET_CUR, and the Request Error Code is
  // read with GET_CUR too, so it also shows as 0x81.
  std::vector<uint8_t> requests;
  for (const auto& s : f.sent) requests.push_back(s.request.bRequest);
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(f.rows, c.row799 ? (std::vector<std::pair<TEST_STATUS, uint32_t>>{{TEST_STATUS_FAIL, 799}})
                             : (std::vector<std::pair<TEST_STATUS, uint32_t>>{}));
  // An assertion that stops the test, because the next line indexes the first request.
  ASSERT_FALSE(f.sent.empty());
  // The value goes out as given, even in the cases where only part of it is compared afterwards.
  EXPECT_EQ(f.sent[0].out, std::vector<uint8_t>(c.value.bytes.begin(), c.value.bytes.begin() + c.value.size));
  EXPECT_GE(f.refreshCount, 1);
}
// The last 0x81 means different things. After a stalled SET_CUR it is the Request Error Code, as
// there is nothing to read back; in the two GetStalls cases 0x81, 0x81 is the read-back followed
// by the error code. Row 799 belongs to the time-outs: it is logged when the read-back or the
// error code read after it times out, not when they stall or fail in another way.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetCurAndVerifyCases,
    ::testing::Values(
        VerifyCase{"Taken", ValueOf({7}), {0, 1}, {Code(1), Answer({7})}, 0, {}, {0x01, 0x81}, false},
        // A byte of 0x80 or more that comes back unchanged is equal.
        VerifyCase{"HighByteTaken", ValueOf({0xFF, 0, 1}), {0, 1}, {Code(3), Answer({0xFF, 9, 9})}, 0, {}, {0x01, 0x81}, false},
        VerifyCase{"OtherFieldsDoNotMatter", ValueOf({1, 0, 5}), {2, 1}, {Code(3), Answer({0, 1, 5})}, 0, {}, {0x01, 0x81}, false},
        VerifyCase{"PanComparedTiltIgnored", ValueOf({1, 2, 3, 4, 5, 6, 7, 8}), {0, 4},
                   {Code(8), Answer({1, 2, 3, 4, 0, 0, 0, 0})}, 0, {}, {0x01, 0x81}, false},
        VerifyCase{"TiltDiffers", ValueOf({1, 2, 3, 4, 5, 6, 7, 8}), {4, 4}, {Code(8), Answer({1, 2, 3, 4, 5, 6, 7, 0})},
                   uvc::kFailed, {{TEST_STATUS_ERROR, kNotUpdated}}, {0x01, 0x81}, false},
        VerifyCase{"ShortAnswerIsNotTheValue", ValueOf({1, 2}), {0, 2}, {Code(2), Answer({1})}, uvc::kFailed,
                   {{TEST_STATUS_ERROR, kNotUpdated}}, {0x01, 0x81}, false},
        VerifyCase{"SetStalls", ValueOf({7}), {0, 1}, {Stall(), Answer({4})}, uvc::kFailed,
                   {{TEST_STATUS_INFO, kNotSucceeded},
                    {TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"}},
                   {0x01, 0x81}, false},
        VerifyCase{"SetFailsOtherwise", ValueOf({7}), {0, 1}, {Code(static_cast<RETURN_CODE>(0x80004003u))}, uvc::kFailed,
                   {{TEST_STATUS_INFO, kNotSucceeded}}, {0x01}, false},
        VerifyCase{"GetTimesOut", ValueOf({7}), {0, 1}, {Code(1), Code(uvc::kTransferTimedOut)}, uvc::kFailed,
                   {{TEST_STATUS_ERROR, kNoInterrupt}}, {0x01, 0x81}, true},
        VerifyCase{"GetStallsCodeAnswers", ValueOf({7}), {0, 1}, {Code(1), Stall(), Answer({0})}, uvc::kFailed, {},
                   {0x01, 0x81, 0x81}, false},
        VerifyCase{"GetStallsCodeTimesOut", ValueOf({7}), {0, 1}, {Code(1), Stall(), Code(uvc::kTransferTimedOut)},
                   uvc::kFailed, {{TEST_STATUS_ERROR, kNoInterrupt}}, {0x01, 0x81, 0x81}, true},
        VerifyCase{"GetFailsOtherwise", ValueOf({7}), {0, 1}, {Code(1), Code(static_cast<RETURN_CODE>(0x80004003u))},
                   uvc::kFailed, {}, {0x01, 0x81}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetCurAndVerify, OnlyTheByteMemberAnnouncesAndTheRecordEndsAddressedForGetCur) {
  FakeFunction f;
  f.replies = {Code(1), Answer({0x80})};
  Records r(1);
  EXPECT_EQ(uvc::SetCurAndVerify<uint8_t>(f.Services(), r.control, r.errorCode, 0x80), 0);
  // The one-byte form writes a line to the trace window; the three-byte form below has to stay
  // silent.
  EXPECT_EQ(f.shown, (std::vector<std::string>{"Video Control 0x0C (id = 0x02): SET_CUR 0x80.\n"}));
  // The same record is turned round for the read-back and left that way. A caller that wants to
  // write again has to address it for SET_CUR first.
  EXPECT_EQ(r.control.direction, 1);
  EXPECT_EQ(r.control.bRequest, uvc::kGetCur);

  FakeFunction g;
  g.replies = {Code(3), Answer({0, 0, 4})};
  Records z(3);
  // Both flags false select byte 2, the speed. The answer's first byte is 0 where 1 was sent, and
  // the check still passes because only 4 against 4 counts.
  EXPECT_EQ(uvc::SetCurAndVerify(g.Services(), z.control, z.errorCode, uvc::ZoomRelative{1, 0, 4},
                                 uvc::ZoomRelativeField(false, false)),
            0);
  EXPECT_TRUE(g.shown.empty());
}

// An answer shorter than the compared part is no read-back, even when the
// buffer already held the value.
TEST(SetCurAndVerify, ShortAnswerOverAHeldValueFails) {
  FakeFunction f;
  f.replies = {Code(2), Answer({0x34})};
  Records r(2);
  // The buffer is filled with the very value about to be written. The answer then overwrites just
  // one byte with the same 0x34, so the bytes match and only the returned length of 1 against 2
  // tells the failure.
  r.readBack[0] = 0x34;
  r.readBack[1] = 0x12;
  EXPECT_EQ(uvc::SetCurAndVerifyBytes(f.Services(), r.control, r.errorCode, ValueOf({0x34, 0x12}), {0, 2}, false),
            uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, kNotUpdated));
}

// The offsets follow the layout of each value: pan at 0 and tilt at 4, blue at 0 and red at 2, and
// for zoom the direction, the digital zoom and the speed at 0, 1 and 2. A wrong offset would make
// a check pass on a neighbouring field.
TEST(SetCurAndVerify, FieldFlagsChooseTheComparedPart) {
  EXPECT_EQ(uvc::ZoomRelativeField(true, true).offset, 0u);
  EXPECT_EQ(uvc::ZoomRelativeField(false, true).offset, 1u);
  EXPECT_EQ(uvc::ZoomRelativeField(false, false).offset, 2u);
  EXPECT_EQ(uvc::FocusRelativeField(true).offset, 0u);
  EXPECT_EQ(uvc::FocusRelativeField(false).offset, 1u);
  EXPECT_EQ(uvc::PanTiltAbsoluteField(false).offset, 4u);
  EXPECT_EQ(uvc::PanTiltAbsoluteField(true).size, 4u);
  EXPECT_EQ(uvc::WhiteBalanceComponentField(false).offset, 2u);
  EXPECT_EQ(uvc::WhiteBalanceComponentField(true).size, 2u);
  // A value that is not tested field by field is compared over its full length, five bytes here.
  EXPECT_EQ(uvc::VerifiedField<uvc::AbsoluteTrackNumber>::Whole().size, 5u);
}

// ---------------------------------------------------------------- SET_CUR with an expected interrupt

const char* const kTimedOut = "Asynchronous transfer timed out.";

TEST(SetCurExpectInterrupt, NoEndpointAbortsWithoutARequest) {
  FakeFunction f;
  // Without an interrupt endpoint the wait could not end in a packet, so the call has to give up
  // before it writes to the control.
  f.hasEndpoint = false;
  Records r(1);
  uint8_t status[8] = {};
  // The error code pointer may be null, here and in other calls below, when the caller has no use
  // for the code.
  EXPECT_EQ(uvc::SetCurExpectInterrupt(f.Services(), r.control, status, 8, ValueOf({1}), nullptr), uvc::kAborted);
  EXPECT_TRUE(f.Has(TEST_STATUS_ABORT, "Invalid Interrupt Endpoint (NULL).  Cannot set Asynchronous Request."));
  EXPECT_TRUE(f.sent.empty());
}

// Scripts both sides of one asynchronous write: the replies on the control pipe and the outcome of
// the interrupt read.
struct InterruptCase {
  const char* name;
  std::vector<uvctest::Reply> replies;
  std::vector<uvctest::ReadPlan> reads;
  RETURN_CODE result;
  Lines lines;
  size_t requests;
  // How many reads had to be withdrawn. A read that ended by itself, with a packet or with a
  // failure, needs no cancel; one still waiting needs exactly one.
  int cancels;
  uint8_t code;  // the Request Error Code handed out
};
class SetCurExpectInterruptCases : public ::testing::TestWithParam<InterruptCase> {};
// Whatever the outcome, exactly one read is posted and none is left behind. That is the point of
// the fixture, because the read writes into the caller's buffer.
TEST_P(SetCurExpectInterruptCases, ResultLinesAndNoReadLeft) {
  const InterruptCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  f.reads.assign(c.reads.begin(), c.reads.end());
  Records r(1);
  uint8_t status[8] = {};
  // A marker that no scripted reply uses. Cases that expect 0xEE show that the code is left
  // untouched when no error code was read.
  uint8_t code = 0xEE;
  EXPECT_EQ(uvc::SetCurExpectInterrupt(f.Services(), r.control, status, 6, ValueOf({0x21}), &code), c.result);
  EXPECT_EQ(LinesOf(f), c.lines);
  EXPECT_EQ(f.sent.size(), c.requests);
  EXPECT_EQ(f.cancels, c.cancels);
  EXPECT_EQ(code, c.code);
  // The status buffer is a local array, so a read still pending at return would later write into
  // memory that is no longer its own.
  EXPECT_EQ(f.inFlight, 0);
  // The read asks for the 6 bytes passed by the caller, not for the 8 the buffer could hold.
  EXPECT_EQ(f.readLengths, (std::vector<uint32_t>{6}));
  EXPECT_EQ(f.readFlags, (std::vector<uint32_t>{128}));
}
// A packet that fits the request: 0x02 and 0x0C match the unit and selector set in Records, and
// the closing 0x21 is the value the cases write.
const std::vector<uint8_t> kValueChange = {0x01, 0x02, 0x00, 0x0C, 0x00, 0x21};
// ReadNotPosted sends no request at all, which fixes the order: the read is posted first and
// SET_CUR follows, so a packet raised at once finds a read waiting. A missing packet alone logs
// the time-out yet still returns 0, while a stall wins over whatever the read brought. A read that
// cannot be posted gives kFailed, but one that ends in failure after a taken write hands on its
// own status.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetCurExpectInterruptCases,
    ::testing::Values(
        InterruptCase{"TakenAndReported", {Code(1)}, {Packet(kValueChange)}, 0, {}, 1, 0, 0xEE},
        InterruptCase{"TakenNotReported", {Code(1)}, {NoPacket()}, 0, {{TEST_STATUS_ERROR, kTimedOut}}, 1, 1, 0xEE},
        // A refused SET_CUR is refused whether or not a packet came.
        InterruptCase{"StalledNotReported",
                      {Stall(), Answer({4})},
                      {NoPacket()},
                      uvc::kStalled,
                      {{TEST_STATUS_ERROR, kTimedOut},
                       {TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"}},
                      2, 1, 4},
        InterruptCase{"StalledWithFailurePacket",
                      {Stall(), Answer({8})},
                      {Packet({0x01, 0x02, 0x00, 0x0C, 0x02, 0x08})},
                      uvc::kStalled,
                      {{TEST_STATUS_INFO, " * Request Error Code Control returned : 0x08. (invalid value within range)"}},
                      2, 0, 8},
        InterruptCase{"StalledAndReadEndsInFailure",
                      {Stall(), Answer({4})},
                      {{0, true, {}, uvc::kTransferTimedOut}},
                      uvc::kStalled,
                      {{TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"}},
                      2, 0, 4},
        InterruptCase{"ReadNotPosted",
                      {},
                      {{static_cast<RETURN_CODE>(0x80004003u), true, {}, std::nullopt}},
                      uvc::kFailed,
                      {{TEST_STATUS_ERROR, "Asynchronous interrupt read failed. status=0x80004003."}},
                      0, 0, 0xEE},
        InterruptCase{"SetFailsOtherwise",
                      {Code(static_cast<RETURN_CODE>(0x80004003u)), Answer({0})},
                      {NoPacket()},
                      static_cast<RETURN_CODE>(0x80004003u),
                      {{TEST_STATUS_ERROR,
                        "Video Control does not support the mandatory request : SET_CUR. status = 0x80004003"},
                       {TEST_STATUS_INFO, " * Request Error Code Control returned : 0x00. (success)"}},
                      2, 1, 0},
        InterruptCase{"ReadEndsInFailure",
                      {Code(1)},
                      {{0, true, {}, static_cast<RETURN_CODE>(0x80004001u)}},
                      static_cast<RETURN_CODE>(0x80004001u),
                      {},
                      1, 0, 0xEE}),
    [](const auto& info) { return std::string(info.param.name); });

// The same two-sided script for the form that writes a value known to be valid. It lists the
// requests by code, since this form skips the error code read in cases where the other one makes
// it.
struct ValidValueCase {
  const char* name;
  std::vector<uvctest::Reply> replies;
  std::vector<uvctest::ReadPlan> reads;
  RETURN_CODE result;
  Lines lines;
  std::vector<uint8_t> requests;  // bRequest of each request sent
  int cancels;
};
class SetCurValidValueCases : public ::testing::TestWithParam<ValidValueCase> {};
// Writes one fixed eight-byte value in each case, so the checks on trace and data below can use
// constant bytes.
TEST_P(SetCurValidValueCases, ResultLinesAndNoReadLeft) {
  const ValidValueCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  f.reads.assign(c.reads.begin(), c.reads.end());
  Records r(8);
  uint8_t status[8] = {};
  // Pan is -3600, which is 0xFFFFF1F0 in two's complement. Tilt is 0x01020304, chosen so that its
  // four bytes differ and a wrong byte order would show.
  EXPECT_EQ(uvc::SetCurValidValueExpectInterrupt(f.Services(), r.control, r.errorCode, status, 6,
                                                 uvc::PanTiltAbsolute{-3600, 0x01020304}),
            c.result);
  EXPECT_EQ(LinesOf(f), c.lines);
  std::vector<uint8_t> requests;
  for (const auto& s : f.sent) requests.push_back(s.request.bRequest);
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(f.cancels, c.cancels);
  EXPECT_EQ(f.inFlight, 0);
  // Its read carries 0 as the last option word, not the 128 of SetCurExpectInterrupt.
  if (!f.readFlags.empty()) {
    EXPECT_EQ(f.readFlags, (std::vector<uint32_t>{0}));
  }
  // The trace shows the pan alone; the tilt is sent but not printed.
  EXPECT_EQ(f.shown.at(0), "Video Control we try to set the value : 0xFFFFF1F0 (valid).\n");
  EXPECT_EQ(f.shown.size(), 1u);  // no wait traces in this form
  if (!requests.empty()) {
    // Both halves go out low byte first: F0 F1 FF FF for the pan, then 4 3 2 1 for the tilt.
    EXPECT_EQ(f.sent[0].out, (std::vector<uint8_t>{0xF0, 0xF1, 0xFF, 0xFF, 4, 3, 2, 1}));
    EXPECT_EQ(f.sent[0].request.wValue, r.control.wValue);
  }
  // Here the record stays addressed for SET_CUR, unlike after SetCurAndVerify, which leaves it
  // turned round for GET_CUR.
  EXPECT_EQ(r.control.bRequest, uvc::kSetCur);
}
// Compare these with the rows of SetCurExpectInterrupt. A read that ends in failure gives kFailed
// here and not its own status, a read that cannot be posted logs nothing, and a SET_CUR that fails
// without a stall reads no error code, so its requests are just 0x01. In the stalled case a packet
// is scripted but not waited for, which is why one cancel is expected.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetCurValidValueCases,
    ::testing::Values(
        ValidValueCase{"TakenAndReported", {Code(8)}, {Packet(kValueChange)}, 0, {}, {0x01}, 0},
        ValidValueCase{"TakenNotReported", {Code(8)}, {NoPacket()}, 0, {{TEST_STATUS_ERROR, kTimedOut}}, {0x01}, 1},
        ValidValueCase{"ReadEndsInFailure",
                       {Code(8)},
                       {{0, true, {}, static_cast<RETURN_CODE>(0x80004001u)}},
                       uvc::kFailed,
                       {},
                       {0x01},
                       0},
        // A stall is answered at once from the caller's record; no wait.
        ValidValueCase{"Stalled",
                       {Stall(), Answer({4})},
                       {Packet(kValueChange)},
                       uvc::kStalled,
                       {{TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"}},
                       {0x01, 0x81},
                       1},
        ValidValueCase{"SetFailsOtherwise",
                       {Code(static_cast<RETURN_CODE>(0x80004003u))},
                       {NoPacket()},
                       static_cast<RETURN_CODE>(0x80004003u),
                       {{TEST_STATUS_ERROR, "Video Control does not support the mandatory request : SET_CUR."}},
                       {0x01},
                       1},
        ValidValueCase{"ReadNotPosted",
                       {},
                       {{static_cast<RETURN_CODE>(0x80004003u), true, {}, std::nullopt}},
                       uvc::kFailed,
                       {},
                       {},
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetCurValidValueExpectInterrupt, NoEndpointAbortsWithoutARequest) {
  FakeFunction f;
  f.hasEndpoint = false;
  Records r(8);
  uint8_t status[8] = {};
  EXPECT_EQ(uvc::SetCurValidValueExpectInterrupt(f.Services(), r.control, r.errorCode, status, 8, {}), uvc::kAborted);
  // The whole log is compared, so the abort line has to be the only one.
  EXPECT_EQ(LinesOf(f), (Lines{{TEST_STATUS_ABORT,
                                "Invalid Interrupt Endpoint (NULL).  Cannot set Asynchronous Request."}}));
  EXPECT_TRUE(f.sent.empty());
}

TEST(SetCurExpectInterrupt, PacketLandsInTheBufferAndTracesShowTheWait) {
  FakeFunction f;
  f.replies = {Code(1)};
  // The packet has 6 bytes although the read asks for 8: a short packet is a normal end of the
  // read.
  f.reads = {Packet(kValueChange)};
  Records r(1);
  uint8_t status[8] = {};
  EXPECT_EQ(uvc::SetCurExpectInterrupt(f.Services(), r.control, status, 8, ValueOf({0x21}), nullptr), 0);
  // Only the first six bytes are compared, as the packet does not reach the last two.
  EXPECT_EQ(std::vector<uint8_t>(status, status + 6), kValueChange);
  // The trace runs in order: the value, the result of the wait, then the number of bytes read, 6
  // for this packet.
  EXPECT_EQ(f.shown, (std::vector<std::string>{"Video Control we try to set the value : 0x21.\n",
                                               "  WaitOnEvent returned 0x00000000.\n",
                                               "  ReadEvent returns: 0x00000006\n"}));
}

// The trace window is optional: without one the check runs the same.
TEST(SetCurExpectInterrupt, SeamWithoutTraceWindow) {
  FakeFunction f;
  f.replies = {Code(1)};
  f.reads = {Packet(kValueChange)};
  Records r(1);
  uint8_t status[8] = {};
  uvc::RequestServices services = f.Services();
  // The services are copied first, so clearing the callback affects this call only. An empty
  // std::function throws when called, so each trace has to test for it.
  services.show = nullptr;
  EXPECT_EQ(uvc::SetCurExpectInterrupt(services, r.control, status, 8, ValueOf({0x21}), nullptr), 0);
  EXPECT_EQ(std::vector<uint8_t>(status, status + 6), kValueChange);
  EXPECT_EQ(f.inFlight, 0);
}

// The record's outLength decides how many bytes travel, not the size of the value.
TEST(SetCurExpectInterrupt, ValueTravelsAsTheRecordsOutLength) {
  FakeFunction f;
  f.replies = {Code(2)};
  f.reads = {Packet(kValueChange)};
  Records r(2);
  uint8_t status[8] = {};
  (void)uvc::SetCurExpectInterrupt(f.Services(), r.control, status, 8, ValueOf({0x34, 0x12}), nullptr);
  ASSERT_EQ(f.sent.size(), 1u);
  // 0x1234 as low byte and high byte, unchanged on the way out.
  EXPECT_EQ(f.sent[0].out, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(f.sent[0].request.bRequest, uvc::kSetCur);
  // A one-byte value in a 2-byte record: the second byte is 0, never what lies beyond the value.
  FakeFunction g;
  g.replies = {Code(2)};
  g.reads = {Packet(kValueChange)};
  Records s(2);
  (void)uvc::SetCurExpectInterrupt(g.Services(), s.control, status, 8, ValueOf({0x05}), nullptr);
  // The length comes from the record, 2, and the one-byte value is filled up with a zero.
  EXPECT_EQ(g.sent.at(0).out, (std::vector<uint8_t>{0x05, 0x00}));
}

TEST(SetCurExpectInterrupt, RequestErrorCodeComesFromTheRecordsInterface) {
  FakeFunction f;
  f.replies = {Stall(), Answer({2})};
  f.reads = {NoPacket()};
  // Interface 3 instead of the usual 1, so a hard-wired interface number would be noticed.
  Records r(1, 3);
  uint8_t status[8] = {};
  (void)uvc::SetCurExpectInterrupt(f.Services(), r.control, status, 8, ValueOf({1}), nullptr);
  ASSERT_EQ(f.sent.size(), 2u);
  // The selector sits in the high byte of wValue, so this is selector 2, the Request Error Code.
  EXPECT_EQ(f.sent[1].request.wValue, 0x0200);
  // The high byte of wIndex is the unit and the low byte the interface. The error code belongs to
  // the interface itself, so the unit is 0 and 3 remains.
  EXPECT_EQ(f.sent[1].request.wIndex, 0x0003);
}

TEST(SetCurAsyncRefused, AStallIsARefusalWhateverPacketComes) {
  // The read is cut to two bytes, so the failure packet cannot show itself.
  FakeFunction f;
  f.replies = {Stall(), Answer({4})};
  // Two bytes are too few to hold an attribute or a value, so the verdict has to come from the
  // stall alone.
  f.reads = {Packet({0x01, 0x02})};
  Records r(1);
  uint8_t status[8] = {};
  const uint8_t value = 0x80;
  // The options carry the status buffer and a read length of 2, although the buffer has room for
  // 8.
  EXPECT_EQ(uvc::SetCurAsync<uint8_t>(f.Services(), &r.control, &value, {status, 2, nullptr, false, 1}), uvc::kStalled);
  EXPECT_EQ(f.inFlight, 0);
}

// ---------------------------------------------------------------- one field of a four-byte value

const uvc::ControlFieldTable kPanTiltRelative{{{"bPanRelative", 1},
                                               {"bPanSpeed", 1},
                                               {"bTiltRelative", 1},
                                               {"bTiltSpeed", 1},
                                               {"Pan-Tilt (Relative)", 0}}};
// Four byte names followed by the name of the control. The number beside each name is 0 here and 1
// in the table above; the format test shows that it makes no difference to the line.
const uvc::ControlFieldTable kTimeCode{{{"bFirstItem", 0},
                                        {"bSecondItem", 0},
                                        {"bThirdItem", 0},
                                        {"bFourthItem", 0},
                                        {"Media Transport Terminal Time Code Information", 0}}};

TEST(ControlFields, FormatShowsEveryByteAsANumberWhateverTheFlag) {
  const std::array<uint8_t, 4> bytes{1, 0, 255, 0};
  // The four bytes are read as one little-endian number: 1, 0, 255, 0 gives 0x00FF0001. The names
  // follow in memory order, so the first name belongs to the lowest digits.
  EXPECT_EQ(uvc::FormatControlFields("Calling SET_CUR", bytes, kPanTiltRelative),
            "Calling SET_CUR: value = 0x00FF0001: bPanRelative = 1, bPanSpeed = 0, bTiltRelative = 255, bTiltSpeed = 0");
  EXPECT_EQ(uvc::FormatControlFields("GET_CUR returned", bytes, kTimeCode),
            "GET_CUR returned: value = 0x00FF0001: bFirstItem = 1, bSecondItem = 0, bThirdItem = 255, bFourthItem = 0");
}

// The first flag chooses the pair and the second the byte within it, so the index is 2 if the
// first is false, plus 1 if the second is false.
TEST(ControlFields, FlagsNameTheByte) {
  EXPECT_EQ(uvc::ControlFieldIndex(true, true), 0u);
  EXPECT_EQ(uvc::ControlFieldIndex(true, false), 1u);
  EXPECT_EQ(uvc::ControlFieldIndex(false, true), 2u);
  EXPECT_EQ(uvc::ControlFieldIndex(false, false), 3u);
}

// Unlike the pairs from LinesOf this keeps the verbosity, because the checks for one field log the
// same text at different levels depending on what was expected.
struct FieldsLine {
  TEST_STATUS status;
  uint32_t verbosity;
  std::string text;
  // googletest compares vectors of these element by element and needs the operator for it.
  bool operator==(const FieldsLine&) const = default;
};
// Picked up by googletest through its name, so a failed comparison prints readable lines. It has
// to stay in the namespace of the type.
void PrintTo(const FieldsLine& l, std::ostream* os) { *os << l.status << "/" << l.verbosity << " " << l.text; }

struct FieldsCase {
  const char* name;
  // The first two choose the byte as in ControlFieldIndex. The third changes the status of the
  // lines, not the verdict.
  bool firstHalf, evenByte, successExpected;
  std::vector<uvctest::Reply> replies;
  RETURN_CODE verdict;
  std::vector<FieldsLine> linesAfterSetCur;  // after the two opening lines
  std::vector<uint8_t> requests;            // bRequest of each request sent
  bool row799;
};

// The even bytes are letters because a mismatch there is shown as characters; the odd ones are
// small numbers. 'A' is 0x41 and 'C' is 0x43, so the whole value reads 0x09430741.
const std::array<uint8_t, 4> kFieldsValue{'A', 7, 'C', 9};
const std::string kSetLine =
    "Calling SET_CUR: value = 0x09430741: bPanRelative = 65, bPanSpeed = 7, bTiltRelative = 67, bTiltSpeed = 9";
// Builds the digit by adding to '0', so it works for codes 0 to 9 only. The name comes from the
// library, so the wording is not duplicated here.
std::string CodeLine(uint8_t code) {
  return std::string(" * Request Error Code Control returned : 0x0") + char('0' + code) + ". (" +
         uvc::RequestErrorCodeName(code) + ")";
}

class ControlFieldsCases : public ::testing::TestWithParam<FieldsCase> {};
// The two opening lines depend only on the chosen byte and the value, so they are checked here
// once, and each case lists just what follows the SET_CUR.
TEST_P(ControlFieldsCases, LinesVerdictAndRequests) {
  const FieldsCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  Records r(4);
  EXPECT_EQ(uvc::CheckControlFields(f.Services(), c.firstHalf, c.evenByte, r.control, r.errorCode, kFieldsValue,
                                    kPanTiltRelative, c.successExpected),
            c.verdict);
  ASSERT_GE(f.lines.size(), 2u);
  const size_t index = uvc::ControlFieldIndex(c.firstHalf, c.evenByte);
  // The fifth table entry gives the control's name in the text; the index gives the digit and the
  // field name.
  const std::string checking = std::string("Checking byte ") + char('0' + index) + " (" +
                               kPanTiltRelative[index].name + ") in Pan-Tilt (Relative) request:";
  EXPECT_EQ(f.bold, std::vector<std::string>{checking});
  EXPECT_EQ((FieldsLine{f.lines[0].status, f.lines[0].verbosity, f.lines[0].text}),
            (FieldsLine{TEST_STATUS_INFO, 4, checking}));
  EXPECT_EQ((FieldsLine{f.lines[1].status, f.lines[1].verbosity, f.lines[1].text}),
            (FieldsLine{TEST_STATUS_INFO, 4, kSetLine}));
  std::vector<FieldsLine> rest;
  // Starts at 2 to skip the opening lines already compared above.
  for (size_t i = 2; i < f.lines.size(); ++i) rest.push_back({f.lines[i].status, f.lines[i].verbosity, f.lines[i].text});
  EXPECT_EQ(rest, c.linesAfterSetCur);
  std::vector<uint8_t> requests;
  for (const auto& s : f.sent) requests.push_back(s.request.bRequest);
  EXPECT_EQ(requests, c.requests);
  ASSERT_FALSE(f.sent.empty());
  // All four bytes are sent whichever one is under test, since the control takes its value only as
  // a whole.
  EXPECT_EQ(f.sent[0].out, std::vector<uint8_t>(kFieldsValue.begin(), kFieldsValue.end()));
  EXPECT_EQ(f.rows.size(), c.row799 ? 1u : 0u);
  // The row is looked at only where one is expected; in the other cases the list is empty and has
  // no element 0.
  if (c.row799) { EXPECT_EQ(f.rows[0], std::make_pair(TEST_STATUS_FAIL, uvc::kTagNoControlChangeInterrupt)); }
  // The record ends up addressed for GET_CUR in each case, even where SET_CUR failed and no
  // read-back was sent.
  EXPECT_EQ(r.control.bRequest, uvc::kGetCur);
  EXPECT_EQ(r.control.direction, 1);
}
// The read-back line for an unchanged value: the same numbers as in kSetLine behind a different
// opening.
const std::string kGetLineSame =
    "GET_CUR returned: value = 0x09430741: bPanRelative = 65, bPanSpeed = 7, bTiltRelative = 67, bTiltSpeed = 9";
// The verdict tells whether the byte was seen taken, not whether that was wanted:
// RefusalExpectedButTaken returns 0 and shows the surprise only as an error line. A mismatch on an
// even byte prints letters, C against B, while an odd byte prints the expected value as hex and
// the actual one as decimal, 0x9 against 200. In the last case the error code read times out, so
// the line shows code 0 and row 799 is logged.
INSTANTIATE_TEST_SUITE_P(
    Rows, ControlFieldsCases,
    ::testing::Values(
        FieldsCase{"TakenAndReadBack", true, true, true, {Code(4), Answer({'A', 7, 'C', 9})}, 0,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4, kGetLineSame}},
                   {0x01, 0x81}, false},
        // Only the named byte counts: byte 3 differs, byte 0 is checked.
        FieldsCase{"OtherByteDiffersUnseen", true, true, true, {Code(4), Answer({'A', 7, 'C', 1})}, 0,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4,
                     "GET_CUR returned: value = 0x01430741: bPanRelative = 65, bPanSpeed = 7, bTiltRelative = 67, "
                     "bTiltSpeed = 1"}},
                   {0x01, 0x81}, false},
        FieldsCase{"EvenByteNotTakenShownAsCharacters", false, true, true, {Code(4), Answer({'A', 7, 'B', 9})}, 0,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bTiltRelative has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4,
                     "GET_CUR returned: value = 0x09420741: bPanRelative = 65, bPanSpeed = 7, bTiltRelative = 66, "
                     "bTiltSpeed = 9"},
                    {TEST_STATUS_ERROR, 4,
                     "The SET_CUR Request succeeded, but bTiltRelative was not updated correctly: expected: C, actual: B"}},
                   {0x01, 0x81}, false},
        FieldsCase{"OddByteNotTakenShownAsNumbers", false, false, true, {Code(4), Answer({'A', 7, 'C', 200})}, 0,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bTiltSpeed has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4,
                     "GET_CUR returned: value = 0xC8430741: bPanRelative = 65, bPanSpeed = 7, bTiltRelative = 67, "
                     "bTiltSpeed = 200"},
                    {TEST_STATUS_ERROR, 4,
                     "The SET_CUR Request succeeded, but bTiltSpeed was not updated correctly: expected: 0x9, actual: 200"}},
                   {0x01, 0x81}, false},
        // A short answer does not hold the byte: it was not seen taken.
        FieldsCase{"ShortAnswerMissesTheByte", true, false, true, {Code(4), Answer({'A'})}, 0,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanSpeed has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4,
                     "GET_CUR returned: value = 0x00000041: bPanRelative = 65, bPanSpeed = 0, bTiltRelative = 0, "
                     "bTiltSpeed = 0"},
                    {TEST_STATUS_ERROR, 4,
                     "The SET_CUR Request succeeded, but bPanSpeed was not updated correctly: expected: 0x7, actual: 0"}},
                   {0x01, 0x81}, false},
        FieldsCase{"RefusalExpectedAndStalled", true, true, false, {Stall(), Answer({6})}, uvc::kFailed,
                   {{TEST_STATUS_INFO, 4, "  -- Request failed (as expected)"},
                    {TEST_STATUS_INFO, 4, "Pan-Tilt (Relative) SET_CUR Request did not succeed."},
                    {TEST_STATUS_INFO, 4, CodeLine(6)}},
                   {0x01, 0x81}, false},
        FieldsCase{"SuccessExpectedButStalled", true, true, true, {Stall(), Answer({4})}, uvc::kFailed,
                   {{TEST_STATUS_ERROR, 4, "  -- Request failed (NOT expected)"},
                    {TEST_STATUS_ERROR, 4, "Pan-Tilt (Relative) SET_CUR Request did not succeed."},
                    {TEST_STATUS_INFO, 4, CodeLine(4)}},
                   {0x01, 0x81}, false},
        FieldsCase{"SetCurFailsOtherwise", true, true, true, {Code(uvc::kTransferTimedOut)}, uvc::kFailed,
                   {{TEST_STATUS_ERROR, 4, "  -- Request failed (NOT expected)"},
                    {TEST_STATUS_ERROR, 4, "Pan-Tilt (Relative) SET_CUR Request did not succeed."},
                    {TEST_STATUS_ERROR, 0,
                     std::string("Unexpected: Pan-Tilt (Relative) GET_CUR failed. (status = 0x80004000: ") +
                         TsStatusText(uvc::kTransferTimedOut, nullptr) + ")"}},
                   {0x01}, false},
        FieldsCase{"RefusalExpectedButTaken", true, true, false, {Code(4), Answer({'A', 7, 'C', 9})}, 0,
                   {{TEST_STATUS_ERROR, 4, "  -- Request succeeded (NOT expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_INFO, 4, "GET_CUR succeeded"},
                    {TEST_STATUS_INFO, 4, kGetLineSame}},
                   {0x01, 0x81}, false},
        FieldsCase{"GetCurTimesOut", true, true, true, {Code(4), Code(uvc::kTransferTimedOut)}, uvc::kFailed,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_ERROR, 4, "GET_CUR failed"},
                    {TEST_STATUS_ERROR, 0,
                     "GET_INFO reports Pan-Tilt (Relative) control is Asynchronous or Auto Update: Control Change "
                     "Interrupt not generated."}},
                   {0x01, 0x81}, true},
        // The two lines after a stalled GET_CUR run opposite ways.
        FieldsCase{"GetCurStallsSuccessExpected", true, true, true, {Code(4), Stall(), Answer({5})}, uvc::kFailed,
                   {{TEST_STATUS_INFO, 4, "  -- Request succeeded (as expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_ERROR, 4, "GET_CUR failed"},
                    {TEST_STATUS_INFO, 4, "Pan-Tilt (Relative): GET_CUR request returned STALL."},
                    {TEST_STATUS_ERROR, 4, CodeLine(5)},
                    {TEST_STATUS_ERROR, 0,
                     std::string("Pan-Tilt (Relative) GET_CUR failed. (status = 0x00000001: ") +
                         TsStatusText(1, nullptr) + ")"}},
                   {0x01, 0x81, 0x81}, false},
        FieldsCase{"GetCurStallsRefusalExpected", true, true, false,
                   {Code(4), Stall(), Code(uvc::kTransferTimedOut)}, uvc::kFailed,
                   {{TEST_STATUS_ERROR, 4, "  -- Request succeeded (NOT expected)"},
                    {TEST_STATUS_INFO, 5, "Send GET_CUR request to check if bPanRelative has been assigned correctly"},
                    {TEST_STATUS_ERROR, 4, "GET_CUR failed"},
                    {TEST_STATUS_ERROR, 3, "Pan-Tilt (Relative): GET_CUR request returned STALL."},
                    {TEST_STATUS_INFO, 3, CodeLine(0)},
                    {TEST_STATUS_ERROR, 0,
                     "GET_INFO reports Pan-Tilt (Relative) control is Asynchronous or Auto Update: Control Change "
                     "Interrupt not generated."}},
                   {0x01, 0x81, 0x81}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlFields, OutLengthBeyondTheValueSendsZeros) {
  FakeFunction f;
  f.replies = {Stall(), Answer({4})};
  Records r(4);
  // The record asks for two bytes more than the four of the value.
  r.control.outLength = 6;
  (void)uvc::CheckControlFields(f.Services(), true, true, r.control, r.errorCode, kFieldsValue, kTimeCode, false);
  // The missing bytes have to be zeros and not whatever follows the value in memory.
  EXPECT_EQ(f.Sent(uvc::kSetCur).at(0).out, (std::vector<uint8_t>{'A', 7, 'C', 9, 0, 0}));
}

// ---------------------------------------------------------------- invalid values

struct InvalidCase {
  const char* name;
  uvc::InvalidRange range;
  // Wide enough for both ends in use, -2147483648 for Long and 0xFFFFFFFF for Dword.
  int64_t min, max;
  // In the order sent, repeats included, because a value reached by two rules is tried twice.
  std::vector<std::vector<uint8_t>> tried;  // the SET_CUR data of each try
  std::vector<std::string> shown;          // the numbers of the info lines
};
class InvalidValueTries : public ::testing::TestWithParam<InvalidCase> {};
// Compares the data sent with the numbers announced. They are written differently: a negative
// two-byte try goes out as two bytes but is announced with its sign carried to 32 bits, such as
// FFFF8000.
TEST_P(InvalidValueTries, EachTryOnceInOrderAndAllRefused) {
  const InvalidCase& c = GetParam();
  FakeFunction f;  // every request stalls
  // The target lists unit, interface, selector, whether the control is asynchronous, and the
  // length of the interrupt read. 0 is the good verdict: no invalid value was taken.
  EXPECT_EQ(uvc::SetCurInvalidValues(f.Services(), c.range, c.min, c.max, {2, 0, 0x0C, false, 0}), 0);
  std::vector<std::vector<uint8_t>> tried;
  // Filtering by SET_CUR leaves out the error code reads that follow the stalls.
  for (const auto& s : f.Sent(uvc::kSetCur)) tried.push_back(s.out);
  EXPECT_EQ(tried, c.tried);
  std::vector<std::string> shown;
  // Picks the announcement of each try by its opening words and skips the lines about error codes.
  for (const auto& l : f.lines)
    if (l.text.rfind("Video Control we try", 0) == 0) shown.push_back(l.text);
  std::vector<std::string> expected;
  for (const std::string& n : c.shown) expected.push_back("Video Control we try to set the value : 0x" + n + " (invalid).");
  EXPECT_EQ(shown, expected);
}
INSTANTIATE_TEST_SUITE_P(
    Rows, InvalidValueTries,
    ::testing::Values(
        InvalidCase{"ShortWholeRange", uvc::InvalidRange::Short, -32768, 0x7FFF, {}, {}},
        InvalidCase{"ShortMaxJustBelowTop", uvc::InvalidRange::Short, -32768, 0x7FFE, {{0xFF, 0x7F}, {0xFF, 0x7F}},
                    {"7FFF", "7FFF"}},
        InvalidCase{"ShortBothSides", uvc::InvalidRange::Short, -64, 64, {{65, 0}, {0xFF, 0x7F}, {0, 0x80}, {0xBF, 0xFF}},
                    {"41", "7FFF", "FFFF8000", "FFFFFFBF"}},
        InvalidCase{"ByteSelectorInputs", uvc::InvalidRange::Byte, 1, 4, {{5}, {0x7F}, {0x80}, {0}}, {"5", "7F", "80", "0"}},
        InvalidCase{"ByteMaxAt126", uvc::InvalidRange::Byte, 0, 126, {{0x7F}, {0x7F}, {0x80}, {0xFF}}, {"7F", "7F", "80", "FF"}},
        InvalidCase{"ByteMaxAt127", uvc::InvalidRange::Byte, 0, 127, {{0x80}, {0xFF}}, {"80", "FF"}},
        InvalidCase{"ByteFullRange", uvc::InvalidRange::Byte, 0, 0xFF, {{0x80}, {0xFF}}, {"80", "FF"}},
        InvalidCase{"LongTop", uvc::InvalidRange::Long, -10, 0x7FFFFFFF, {{0, 0, 0, 0x80}, {0, 0, 0, 0x80}, {0xF5, 0xFF, 0xFF, 0xFF}},
                    {"80000000", "80000000", "FFFFFFF5"}},
        InvalidCase{"LongMaxJustBelowTop", uvc::InvalidRange::Long, 0, 0x7FFFFFFE,
                    {{0xFF, 0xFF, 0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0x7F}, {0, 0, 0, 0x80}, {0xFF, 0xFF, 0xFF, 0xFF}},
                    {"7FFFFFFF", "7FFFFFFF", "80000000", "FFFFFFFF"}},
        InvalidCase{"LongBottom", uvc::InvalidRange::Long, -2147483648LL, 5, {{6, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0x7F}},
                    {"6", "7FFFFFFF", "7FFFFFFF"}},
        InvalidCase{"DwordFromZero", uvc::InvalidRange::Dword, 0, 100, {{101, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}}, {"65", "FFFFFFFF"}},
        InvalidCase{"DwordTwoBelowTop", uvc::InvalidRange::Dword, 0, 0xFFFFFFFDLL, {{0xFE, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
                    {"FFFFFFFE", "FFFFFFFF"}},
        InvalidCase{"DwordNearTop", uvc::InvalidRange::Dword, 1, 0xFFFFFFFELL, {{0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                    {"FFFFFFFF", "0", "0"}},
        InvalidCase{"DwordAtTop", uvc::InvalidRange::Dword, 2, 0xFFFFFFFFLL, {{0, 0, 0, 0}, {1, 0, 0, 0}}, {"0", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InvalidValues, ATakenValueFailsAndTheRemainingTriesAreStillMade) {
  FakeFunction f;
  // MIN 1, MAX 4: 5 refused, 0x7F refused, 0x80 taken and read back, 0 refused.
  f.replies = {Stall(), Answer({4}), Stall(), Answer({4}), Code(1), Answer({0x80}), Stall(), Answer({4})};
  // One taken value decides the verdict, and the refusal after it does not clear it again.
  EXPECT_EQ(uvc::SetCurInvalidValues(f.Services(), uvc::InvalidRange::Byte, 1, 4, {2, 0, 0x0C, false, 0}),
            uvc::kFailed);
  // Four writes show that the loop does not stop at the third try, the one that was taken.
  EXPECT_EQ(f.Sent(uvc::kSetCur).size(), 4u);
}

// The one-byte tries go through the one-byte SET_CUR-and-verify (its trace
// and its own mismatch line); the two-byte ones compare both bytes.
TEST(InvalidValues, EachRangeVerifiesWithItsOwnMember) {
  FakeFunction f;
  // MIN 1, MAX 4: try 5 taken but read back as 4.
  f.replies = {Code(1), Answer({4})};
  // An acknowledged write whose read-back differs is not counted as taken, so the verdict stays 0
  // even though an error line is logged.
  EXPECT_EQ(uvc::SetCurInvalidValues(f.Services(), uvc::InvalidRange::Byte, 1, 4, {2, 0, 0x0C, false, 0}), 0);
  EXPECT_EQ(f.shown.at(0), "Video Control 0x0C (id = 0x02): SET_CUR 0x05.\n");
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, kNotUpdated));

  FakeFunction g;
  // MAX + 1 (65) acknowledged, but only its low byte came back as set.
  g.replies = {Code(2), Answer({65, 1})};
  EXPECT_EQ(uvc::SetCurInvalidValues(g.Services(), uvc::InvalidRange::Short, -64, 64, {2, 0, 0x02, false, 0}), 0);
}

TEST(InvalidValues, SignedShortReadBackUsesTheTwoByteRecord) {
  FakeFunction f;
  f.replies = {Code(2), Answer({65, 0})};  // MAX + 1 taken
  // The template form takes its range from the type, and MAX + 1 is read back unchanged, so the
  // verdict is a failure.
  EXPECT_EQ(uvc::SetCurInvalidValuesOf<int16_t>(f.Services(), -64, 64, {2, 1, 0x02, false, 0}), uvc::kFailed);
  const auto sets = f.Sent(uvc::kSetCur);
  ASSERT_EQ(sets.size(), 4u);
  // Unit 2 in the high byte and interface 1 in the low byte, as given in the target.
  EXPECT_EQ(sets[0].request.wIndex, 0x0201);
  EXPECT_EQ(sets[0].request.wValue, 0x0200);
  // Two bytes for a 16-bit control; the length follows from the range.
  EXPECT_EQ(sets[0].request.outLength, 2);
}

TEST(InvalidValues, AsynchronousTryTakenFails) {
  FakeFunction f;
  // Try 1 acknowledged and reported as a value change: taken. The rest refused.
  f.replies = {Code(2)};
  // Seven bytes, ending in 65, 0: the reported value is 65, the value just tried.
  f.reads = {Packet({0x01, 0x02, 0x00, 0x02, 0x00, 65, 0})};
  EXPECT_EQ(uvc::SetCurInvalidValues(f.Services(), uvc::InvalidRange::Short, -64, 64, {2, 0, 0x02, true, 8}),
            uvc::kFailed);
  EXPECT_EQ(f.inFlight, 0);
  // The last number of the target becomes the length of the interrupt read.
  EXPECT_EQ(f.readLengths.at(0), 8u);

  FakeFunction g;  // every SET_CUR stalls: nothing taken
  // The script is empty, so each write stalls. A refusal is the right answer to an invalid value,
  // and the verdict is 0.
  EXPECT_EQ(uvc::SetCurInvalidValues(g.Services(), uvc::InvalidRange::Short, -64, 64, {2, 0, 0x02, true, 8}), 0);
  EXPECT_EQ(g.inFlight, 0);
}

// Signedness matters at four bytes: int32_t must not share the Dword limits, or negative minimums
// would be tried wrongly.
TEST(InvalidValues, RangeOfEachIntegralType) {
  EXPECT_EQ(uvc::InvalidRangeOf<uint8_t>(), uvc::InvalidRange::Byte);
  EXPECT_EQ(uvc::InvalidRangeOf<int16_t>(), uvc::InvalidRange::Short);
  EXPECT_EQ(uvc::InvalidRangeOf<int32_t>(), uvc::InvalidRange::Long);
  EXPECT_EQ(uvc::InvalidRangeOf<uint32_t>(), uvc::InvalidRange::Dword);
}

}  // namespace

// ---------------------------------------------------------------- invalid values of multi-field controls

namespace {

using MemberCall = std::function<RETURN_CODE(const uvc::RequestServices&, const uvc::InvalidTarget&)>;

// One call that tests a single field of a larger value. The start value matters because the other
// fields must come back out of it unchanged in each try.
struct MultiFieldCase {
  const char* name;
  MemberCall call;
  std::vector<uint8_t> start;               // the control's value at the start
  std::vector<std::vector<uint8_t>> tried;  // the SET_CUR data of each try
  // The whole value as one little-endian number, not just the field. It is empty for the direction
  // fields, whose try is not announced in this form.
  std::vector<std::string> shown;           // the numbers of the info lines
};
// Prints the name instead of the raw bytes of the case, which holds a std::function.
void PrintTo(const MultiFieldCase& c, std::ostream* os) { *os << c.name; }

class MultiFieldTries : public ::testing::TestWithParam<MultiFieldCase> {};
// The value is read before the first write, so each try can be built from it with only one field
// replaced.
TEST_P(MultiFieldTries, OnlyTheFieldUnderTestChangesAndAllRefused) {
  const MultiFieldCase& c = GetParam();
  FakeFunction f;  // after the start value every request stalls
  // One answer for the opening GET_CUR; what follows finds an empty script and stalls.
  f.replies = {Answer(c.start)};
  EXPECT_EQ(c.call(f.Services(), {2, 1, 0x0D, false, 0}), 0);
  ASSERT_FALSE(f.sent.empty());
  EXPECT_EQ(f.sent[0].request.bRequest, uvc::kGetCur);
  // The read asks for the full size of the control, since the neighbouring fields are needed too.
  EXPECT_EQ(f.sent[0].request.inLength, c.start.size());
  std::vector<std::vector<uint8_t>> tried;
  for (const auto& s : f.Sent(uvc::kSetCur)) tried.push_back(s.out);
  EXPECT_EQ(tried, c.tried);
  std::vector<std::string> shown;
  for (const auto& l : f.lines)
    if (l.text.rfind("Video Control we try", 0) == 0) shown.push_back(l.text);
  std::vector<std::string> expected;
  for (const std::string& n : c.shown) expected.push_back("Video Control we try to set the value : 0x" + n + " (invalid).");
  EXPECT_EQ(shown, expected);
}
// Numeric fields follow the rules of their integer type: a tilt at the very top gives 0x80000000
// twice and then MIN - 1. Direction bytes get the single try 2, and the MIN and MAX passed with
// them play no part. In the announced numbers leading zeros are dropped, so FF 01 0B reads B01FF
// and FF 01 00 reads 1FF.
INSTANTIATE_TEST_SUITE_P(
    Rows, MultiFieldTries,
    ::testing::Values(
        MultiFieldCase{"TiltOnlyAtTheTop",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidPanTiltAbsolute(s, false, -10, 0x7FFFFFFF, t); },
                       {1, 0, 0, 0, 5, 0, 0, 0},
                       {{1, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0, 0, 0, 0xF5, 0xFF, 0xFF, 0xFF}},
                       {"80000000", "80000000", "FFFFFFF5"}},
        MultiFieldCase{"PanOnly",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidPanTiltAbsolute(s, true, -2147483648, 5, t); },
                       {1, 0, 0, 0, 5, 0, 0, 0},
                       {{6, 0, 0, 0, 5, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0}},
                       {"6", "7FFFFFFF", "7FFFFFFF"}},
        MultiFieldCase{"ZoomSpeed",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidZoomRelative(s, false, false, 1, 10, t); },
                       {0xFF, 1, 3},
                       {{0xFF, 1, 11}, {0xFF, 1, 0x7F}, {0xFF, 1, 0x80}, {0xFF, 1, 0}},
                       {"B01FF", "7F01FF", "8001FF", "1FF"}},
        MultiFieldCase{"ZoomDirection",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidZoomRelative(s, true, true, 1, 10, t); },
                       {0, 0, 3},
                       {{2, 0, 3}},
                       {}},
        MultiFieldCase{"DigitalZoomDirection",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidZoomRelative(s, false, true, 1, 10, t); },
                       {0, 0, 3},
                       {{0, 2, 3}},
                       {}},
        MultiFieldCase{"FocusSpeedFullByte",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidFocusRelative(s, false, 0, 255, t); },
                       {1, 5},
                       {{1, 0x80}, {1, 0xFF}},
                       {"8001", "FF01"}},
        MultiFieldCase{"FocusDirection",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidFocusRelative(s, true, 0, 255, t); },
                       {0xFF, 5},
                       {{2, 5}},
                       {}},
        MultiFieldCase{"RedBelowZero",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidWhiteBalanceComponent(s, false, 0, 0x7FFF, t); },
                       {0x10, 0x20, 0, 0},
                       {{0x10, 0x20, 0, 0x80}, {0x10, 0x20, 0xFF, 0xFF}},
                       {"80002010", "FFFF2010"}},
        MultiFieldCase{"BlueAboveMax",
                       [](const auto& s, const auto& t) { return uvc::SetCurInvalidWhiteBalanceComponent(s, true, -32768, 100, t); },
                       {0x10, 0x20, 0x30, 0x40},
                       {{101, 0, 0x30, 0x40}, {0xFF, 0x7F, 0x30, 0x40}},
                       {"40300065", "40307FFF"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(InvalidMultiField, AStartValueNotGivenIsZerosAndAStallReadsTheErrorCodeOnce) {
  FakeFunction f;  // everything stalls
  // With no start value to build on, the tries are still made, and as they are refused the verdict
  // is 0.
  EXPECT_EQ(uvc::SetCurInvalidFocusRelative(f.Services(), true, 0, 10, {2, 1, 0x0D, false, 0}), 0);
  ASSERT_GE(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[1].request.wValue, 0x0200);  // the Request Error Code after the stalled start read
  // The direction is set to 2 and the speed stays at the zero that stands in for the unread value.
  EXPECT_EQ(f.Sent(uvc::kSetCur).at(0).out, (std::vector<uint8_t>{2, 0}));

  FakeFunction g;
  g.replies = {Code(uvc::kTransferTimedOut)};
  EXPECT_EQ(uvc::SetCurInvalidFocusRelative(g.Services(), true, 0, 10, {2, 1, 0x0D, false, 0}), 0);
  // A time-out is not a refusal by the control, so there is no reason to ask for, and the next
  // request is already the first try.
  EXPECT_EQ(g.sent[1].request.bRequest, uvc::kSetCur);  // no error code read after a time-out
}

// Synchronous: the verification compares the field under test only.
TEST(InvalidMultiField, SynchronousTryTakenByTheFieldUnderTest) {
  FakeFunction f;
  // Tilt MIN -10 MAX 10: MAX + 1 taken (tilt 11 read back, pan different), the rest refused.
  f.replies = {Answer({1, 0, 0, 0, 0, 0, 0, 0}), Code(8), Answer({9, 9, 9, 9, 11, 0, 0, 0})};
  EXPECT_EQ(uvc::SetCurInvalidPanTiltAbsolute(f.Services(), false, -10, 10, {2, 1, 0x0D, false, 0}), uvc::kFailed);
  // The four tries on the tilt are 11, the top of the type, its bottom and -11; the first success
  // does not end them.
  EXPECT_EQ(f.Sent(uvc::kSetCur).size(), 4u);
  EXPECT_EQ(f.inFlight, 0);
}

// Asynchronous: a refused SET_CUR whose value is read back is taken; the
// focus read-back compares both bytes.
TEST(InvalidMultiField, AsynchronousTryJudgedByItsReadBack) {
  FakeFunction f;
  // Speed MIN 0 MAX 255: 0x80 stalled but read back as written; 0xFF stalled, read back old.
  f.replies = {Answer({1, 5}), Stall(), Answer({0}), Answer({1, 0x80}), Stall(), Answer({0}), Answer({1, 5})};
  // One entry for each of the two tries. No packet comes in either, so both reads have to be
  // withdrawn.
  f.reads = {NoPacket(), NoPacket()};
  EXPECT_EQ(uvc::SetCurInvalidFocusRelative(f.Services(), false, 0, 255, {2, 1, 0x0D, true, 8}), uvc::kFailed);
  EXPECT_EQ(f.inFlight, 0);
  EXPECT_EQ(f.Sent(uvc::kSetCur).size(), 2u);

  FakeFunction s;
  // The read-back after the refused try stalls: the Request Error Code is read once, and nothing was taken.
  s.replies = {Answer({0, 5}), Stall(), Answer({4}), Stall(), Answer({6})};
  s.reads = {NoPacket()};
  EXPECT_EQ(uvc::SetCurInvalidFocusRelative(s.Services(), true, 0, 255, {2, 1, 0x0D, true, 8}), 0);
  // The five requests are the start value, the refused SET_CUR, its error code, the stalled
  // read-back and its error code.
  ASSERT_EQ(s.sent.size(), 5u);
  EXPECT_EQ(s.sent[3].request.bRequest, uvc::kGetCur);
  // Selector 0x0D in the high byte shows that this GET_CUR asks the control itself; the next one
  // asks selector 2 for the error code.
  EXPECT_EQ(s.sent[3].request.wValue, 0x0D00);
  EXPECT_EQ(s.sent[4].request.wValue, 0x0200);
  EXPECT_EQ(s.inFlight, 0);

  FakeFunction g;
  // The direction byte differs in the read-back: not taken.
  g.replies = {Answer({0, 5}), Stall(), Answer({0}), Answer({1, 5})};
  g.reads = {NoPacket()};
  EXPECT_EQ(uvc::SetCurInvalidFocusRelative(g.Services(), true, 0, 255, {2, 1, 0x0D, true, 8}), 0);
  EXPECT_EQ(g.inFlight, 0);
}

// ---------------------------------------------------------------- the forms under the control tests' names

namespace {

// Without their context (or helper) the forms send nothing and give 0x80008008.
struct WithoutContextCase {
  const char* name;
  // Wrapped in a function without arguments, because the forms differ in number and order of
  // parameters.
  std::function<RETURN_CODE()> call;
};
void PrintTo(const WithoutContextCase& c, std::ostream* os) { *os << c.name; }
class ControlCheckFormsWithoutContext : public ::testing::TestWithParam<WithoutContextCase> {};
// Everything other than the context is filled in where it can be, so the returned code can be put
// down to the missing pointer.
TEST_P(ControlCheckFormsWithoutContext, NullPointerCode) { EXPECT_EQ(GetParam().call(), uvc::kNullPointer); }

// A static object, since the records point into themselves and have to outlive the call. The cases
// share it, which works because the calls send nothing.
Records& AnyRecords() {
  static Records records(8);
  return records;
}
// Sixteen bytes, matching the length of 16 that the calls state for their status buffer.
uint8_t gStatus[16];
const std::array<uint8_t, 4> kAnyFourBytes{1, 2, 3, 4};

// One case for each form and value type, so a form that loses its null check is named by the test
// that fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlCheckFormsWithoutContext,
    ::testing::Values(
        WithoutContextCase{"VerifyByte", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurAndVerify<uint8_t>(&r.control, &r.errorCode, nullptr, nullptr,
                                                                       nullptr, 1);
                           }},
        WithoutContextCase{"VerifyZoomRelative", [] {
                             Records& r = AnyRecords();
                             // The two leading numbers are the field flags of the zoom value. The
                             // focus, pan-tilt and white balance forms take one, and the plain
                             // byte form none.
                             return UvcHelper_SetCurAndVerify<uvc::ZoomRelative>(1, 0, &r.control, &r.errorCode,
                                                                                 nullptr, nullptr, nullptr, {});
                           }},
        WithoutContextCase{"VerifyFocusRelative", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurAndVerify<uvc::FocusRelative>(1, &r.control, &r.errorCode, nullptr,
                                                                                  nullptr, nullptr, {});
                           }},
        WithoutContextCase{"VerifyPanTiltAbsolute", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurAndVerify<uvc::PanTiltAbsolute>(0, &r.control, &r.errorCode,
                                                                                    nullptr, nullptr, nullptr, {});
                           }},
        WithoutContextCase{"VerifyWhiteBalanceComponent", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurAndVerify<uvc::WhiteBalanceComponent>(
                                 1, &r.control, &r.errorCode, nullptr, nullptr, nullptr, {});
                           }},
        WithoutContextCase{"VerifyAbsoluteTrackNumber", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurAndVerify<uvc::AbsoluteTrackNumber>(&r.control, &r.errorCode,
                                                                                        nullptr, nullptr, nullptr, {});
                           }},
        WithoutContextCase{"CheckControlFields", [] {
                             Records& r = AnyRecords();
                             // The value and the field table are real; only the context is null.
                             return UvcHelper_CheckControlFields(1, 1, &r.control, &r.errorCode, nullptr,
                                                                 kAnyFourBytes.data(), kPanTiltRelative.data(), 1);
                           }},
        WithoutContextCase{"ExpectInterrupt", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurExpectInterrupt(&r.control, &r.errorCode, nullptr, nullptr, gStatus,
                                                                    16, nullptr, nullptr, nullptr, 1, nullptr);
                           }},
        WithoutContextCase{"ValidValueExpectInterrupt", [] {
                             Records& r = AnyRecords();
                             return UvcHelper_SetCurValidValueExpectInterrupt(&r.control, &r.errorCode, nullptr,
                                                                              nullptr, gStatus, 16, nullptr, nullptr,
                                                                              nullptr, {});
                           }},
        WithoutContextCase{"InvalidByte", [] {
                             return UvcHelper_SetCurInvalidValues<uint8_t>(0, 4, 2, 0, 1, 1, nullptr, nullptr, nullptr,
                                                                           0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidLong", [] {
                             return UvcHelper_SetCurInvalidValues<int32_t>(0, 4, 2, 0, 1, 4, nullptr, nullptr, nullptr,
                                                                           0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidShort", [] {
                             // The two-byte form has a shorter parameter list than the one-byte
                             // and four-byte forms above, so arguments cannot be copied over from
                             // them.
                             return UvcHelper_SetCurInvalidValues<int16_t>(-4, 4, 2, 0, 1, nullptr, 0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidDword", [] {
                             // The unsigned form differs again: a pointer comes first and MIN and
                             // MAX follow it.
                             return UvcHelper_SetCurInvalidValues<uint32_t>(nullptr, 0, 4, 2, 0, 1, 0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidZoomRelative", [] {
                             return UvcHelper_SetCurInvalidValues<uvc::ZoomRelative>(0, 0, 1, 10, 2, 0, 1, 3, nullptr,
                                                                                     nullptr, nullptr, 0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidFocusRelative", [] {
                             return UvcHelper_SetCurInvalidValues<uvc::FocusRelative>(0, 1, 10, 2, 0, 1, 2, nullptr,
                                                                                      nullptr, nullptr, 0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidPanTiltAbsolute", [] {
                             // The flag comes before the range, -10 to 10 for the chosen field,
                             // and 8 is the size of the whole value.
                             return UvcHelper_SetCurInvalidValues<uvc::PanTiltAbsolute>(
                                 1, -10, 10, 2, 0, 1, 8, nullptr, nullptr, nullptr, 0, nullptr, 16);
                           }},
        WithoutContextCase{"InvalidWhiteBalanceComponent", [] {
                             return UvcHelper_SetCurInvalidValues<uvc::WhiteBalanceComponent>(
                                 0, 0, 100, 2, 0, 1, 4, nullptr, nullptr, nullptr, 0, nullptr, 16);
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST(ControlCheckForms, FormatWritesTheLineIntoTheCallersString) {
  const uint8_t bytes[4] = {1, 0, 255, 0};
  CFormattedString line;
  // The caller owns the string and the function replaces its content. The text must equal what
  // FormatControlFields returns for the same bytes.
  UvcHelper_FormatControlFields("Calling SET_CUR", bytes, kPanTiltRelative.data(), &line);
  EXPECT_STREQ(line.c_str(),
               "Calling SET_CUR: value = 0x00FF0001: bPanRelative = 1, bPanSpeed = 0, bTiltRelative = 255, "
               "bTiltSpeed = 0");
  // With no bytes the call has to return before it touches the string, so the line from the first
  // call is still there to compare.
  UvcHelper_FormatControlFields("x", nullptr, kPanTiltRelative.data(), &line);  // nothing to show: left as it was
  EXPECT_STREQ(line.c_str(),
               "Calling SET_CUR: value = 0x00FF0001: bPanRelative = 1, bPanSpeed = 0, bTiltRelative = 255, "
               "bTiltSpeed = 0");
}
