// The SET_CUR templates, the range test and the status transfer set over a
// scripted function.
#include <gtest/gtest.h>

#include <videotests/set_cur.h>
#include <videotests/status_set.h>

#include "request_fake.h"

namespace {

using uvctest::Answer;
using uvctest::Code;
using uvctest::FakeFunction;
using uvctest::NoPacket;
using uvctest::Packet;
using uvctest::Stall;

// ---------------------------------------------------------------- value codecs

TEST(ControlValues, MultiFieldValuesAreLittleEndianFieldByField) {
  // Each field is written low byte first, in declaration order and without padding. The signed -1
  // becomes the single byte 0xFF, followed by 2 and 3.
  const uvc::ValueBytes zoom = uvc::EncodeValue(uvc::ZoomRelative{-1, 2, 3});
  EXPECT_EQ(std::vector<uint8_t>(zoom.View().begin(), zoom.View().end()), (std::vector<uint8_t>{0xFF, 2, 3}));
  // Shown packs the fields for printing as one little-endian number, so the last field is printed
  // first: bytes 01 00 20 read as 0x200001. The later text checks rest on the same rule.
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::ZoomRelative>::Shown({1, 0, 0x20})), "200001");
  const uvc::ValueBytes track = uvc::EncodeValue(uvc::AbsoluteTrackNumber{0x01020304, 0x05});
  // The four-byte track number and the one-byte field after it give exactly five bytes. Copying a
  // C++ struct with its padding would give eight.
  EXPECT_EQ(std::vector<uint8_t>(track.View().begin(), track.View().end()), (std::vector<uint8_t>{4, 3, 2, 1, 5}));
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::AbsoluteTrackNumber>::Shown({0x01020304, 0x05})), "0501020304");
  const uvc::ValueBytes pan = uvc::EncodeValue(uvc::PanTiltAbsolute{-2, 0x10});
  // -2 is encoded as FE FF FF FF and 0x10 as 10 00 00 00, and read from the high end this gives
  // 00000010 then FFFFFFFE. The sign of the first field must not spill into the second.
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::PanTiltAbsolute>::Shown({-2, 0x10})), "00000010FFFFFFFE");
  EXPECT_EQ(pan.size, 8u);
  // Decoding runs the other way: 01 00 00 80 is 0x80000001, and the word starts right behind it at
  // byte 4, where 34 12 is 0x1234. The set top bit also shows that the dword stays unsigned.
  const uint8_t wire[6] = {1, 0, 0, 0x80, 0x34, 0x12};
  const uvc::DwordWordValue dw = uvc::ValueTraits<uvc::DwordWordValue>::Decode(wire);
  EXPECT_EQ(dw.dwValue, 0x80000001u);
  EXPECT_EQ(dw.wValue, 0x1234);
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::WhiteBalanceComponent>::Shown({0x0102, 0x0304})), "03040102");
  // -1 may fill only its own byte. If it were widened before packing, the 7 above it would be
  // lost.
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::FocusRelative>::Shown({-1, 7})), "07FF");
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::PanTiltRelative>::Shown({1, 2, 3, 4})), "04030201");
  EXPECT_EQ(uvc::ValueText(uvc::ValueTraits<uvc::TimeCodeInformation>::Shown({0x11223344})), "11223344");
}

// Two bytes are printed as a little-endian number, so 34 12 reads 1234, while nine bytes no longer
// fit a 64-bit number and are printed in buffer order. The same bytes can therefore look reversed
// depending on the buffer's length.
TEST(ControlValues, BufferOverEightBytesShowsItsBytesLowFirst) {
  const std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(uvc::BufferText(nine), "010203040506070809");
  const std::vector<uint8_t> two = {0x34, 0x12};
  EXPECT_EQ(uvc::BufferText(two), "1234");
}

// ---------------------------------------------------------------- SET_CUR with read-back

struct Requests {
  // The request built below reads into this array, so a copied Requests would still point into the
  // original object. The array holds four bytes, which makes 4 the largest size for a test that
  // reads a value back.
  uint8_t readBack[4] = {};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control = uvc::ClassRequest(uvc::kSetCur, 0x02, 0x03, 0x00);
  tagTS_CONTROL_REQUEST errorCode = uvc::RequestErrorCodeRequest(0, &code);
  explicit Requests(uint16_t size) {
    control.pInBuffer = readBack;
    // Both lengths are set to the value's size because the one request serves for the SET_CUR and
    // for the GET_CUR that reads the value back.
    control.inLength = size;
    control.outLength = size;
  }
};

// The replies are used up in request order: the SET_CUR reports two bytes transferred, then the
// GET_CUR answers FE FF, which is -2 as a little-endian int16_t. The values agree, so the result
// is 0 and nothing is logged.
TEST(SetCurReadBack, ValueTakenIsZeroWithOnlyTheTrace) {
  FakeFunction f;
  f.replies = {Code(2), Answer({0xFE, 0xFF})};
  Requests r(2);
  EXPECT_EQ(uvc::SetCurReadBack<int16_t>(f.Services(), r.control, r.errorCode, -2), 0);
  EXPECT_TRUE(f.lines.empty());
  // A negative value is shown widened to 32 bits, so the int16_t -2 appears as 0xFFFFFFFE although
  // only the two bytes FE FF go over the wire. Positive values keep the width of their type.
  EXPECT_EQ(f.shown, (std::vector<std::string>{"Video Control 0x02 (id = 0x03): SET_CUR 0xFFFFFFFE.\n"}));
  ASSERT_EQ(f.sent.size(), 2u);
  // 0x01 is SET_CUR, sent with direction 0 towards the device. 0x81 is GET_CUR with direction 1.
  // The read-back must come second, or it would return the value from before the set.
  EXPECT_EQ(f.sent[0].request.bRequest, 0x01);
  EXPECT_EQ(f.sent[0].request.direction, 0);
  EXPECT_EQ(f.sent[0].out, (std::vector<uint8_t>{0xFE, 0xFF}));
  EXPECT_EQ(f.sent[1].request.bRequest, 0x81);
  EXPECT_EQ(f.sent[1].request.direction, 1);
  EXPECT_GE(f.refreshCount, 1);
}

// A seam without an output window runs the template all the same: the
// trace is simply not shown.
TEST(SetCurReadBack, WithoutAnOutputWindowSendsBothRequests) {
  FakeFunction f;
  f.replies = {Code(2), Answer({0xFE, 0xFF})};
  Requests r(2);
  uvc::RequestServices s = f.Services();
  // The services are a local copy, so clearing one callback here leaves the fake's other hooks
  // working, and the requests can still be counted.
  s.show = nullptr;
  EXPECT_EQ(uvc::SetCurReadBack<int16_t>(s, r.control, r.errorCode, -2), 0);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.sent.size(), 2u);
}

// Both transfers succeed, and only the comparison fails: -2 was sent and 05 00, that is 5, came
// back. The line shows the two at different widths because only the negative one is widened.
TEST(SetCurReadBack, ValueNotStoredIsAnErrorLine) {
  FakeFunction f;
  f.replies = {Code(2), Answer({0x05, 0x00})};
  Requests r(2);
  EXPECT_EQ(uvc::SetCurReadBack<int16_t>(f.Services(), r.control, r.errorCode, -2), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR,
                    "The SET Request did not STALL but the value has not been updated by the control (SET "
                    "value=0xFFFFFFFE, GET value=0x0005\n"));
}

// 0x4001 is below 0x8000 and so positive as an int16_t, which keeps it at four digits in the trace
// and in the error line. The answer 00 40 is 0x4000 and differs in the lowest bit alone, so a
// comparison of the high byte only would miss it.
TEST(SetCurReadBack, PositiveSignedValuesStayPositive) {
  FakeFunction f;
  f.replies = {Code(2), Answer({0x00, 0x40})};
  Requests r(2);
  EXPECT_EQ(uvc::SetCurReadBack<int16_t>(f.Services(), r.control, r.errorCode, 0x4001), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR,
                    "The SET Request did not STALL but the value has not been updated by the control (SET "
                    "value=0x4001, GET value=0x4000\n"));
  EXPECT_EQ(f.shown.at(0), "Video Control 0x02 (id = 0x03): SET_CUR 0x4001.\n");
}

TEST(SetCurReadBack, ShortReadBackFailsWhateverTheBufferHeld) {
  FakeFunction f;
  // The buffer already holds the value; the device answers one byte of two.
  f.replies = {Code(2), Answer({0x34})};
  Requests r(2);
  // 34 12 is already 0x1234, and the one-byte answer writes the same 0x34 again. Comparing values
  // alone would pass, so it is the length check, 1 byte against 2, that has to fail the call.
  r.readBack[0] = 0x34;
  r.readBack[1] = 0x12;
  EXPECT_EQ(uvc::SetCurReadBack<uint16_t>(f.Services(), r.control, r.errorCode, 0x1234), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "GET_CUR returned 1 bytes (2 expected)."));
}

// One way for SetCurReadBack to fail. The replies are scripted in request order, lines holds the
// complete expected log in order, and requests counts what was sent, which shows how far the
// method got before it gave up.
struct FailedSetCase {
  const char* name;
  std::vector<uvctest::Reply> replies;
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
  size_t requests;
  // True where the failure must also record an assertion row. In the table this goes with the
  // kNoInterrupts line: a GET_CUR that times out, or a code request that times out after a GET_CUR
  // STALL.
  bool assertion;
};
class SetCurReadBackFailures : public ::testing::TestWithParam<FailedSetCase> {};
TEST_P(SetCurReadBackFailures, LinesAndRequests) {
  const FailedSetCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  Requests r(1);
  // Each row must give kFailed, whatever the cause. The causes can be told apart only by the log,
  // the request count and the assertion row.
  EXPECT_EQ(uvc::SetCurReadBack<uint8_t>(f.Services(), r.control, r.errorCode, 7), uvc::kFailed);
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
  for (const auto& l : f.lines) lines.emplace_back(l.status, l.text);
  // The whole list is compared, so an extra line fails as well as a missing one. The rows with an
  // empty list prove that the method stays silent.
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(f.sent.size(), c.requests);
  EXPECT_EQ(f.rows.size(), c.assertion ? 1u : 0u);
  if (c.assertion) {
    EXPECT_EQ(f.rows[0].first, TEST_STATUS_FAIL);
    EXPECT_EQ(f.rows[0].second, 799u);
  }
  // The line with the device's error code is logged at verbosity 3. It can only be the second
  // line, after kNotSucceeded, so rows with fewer lines or another second line skip this check.
  if (f.lines.size() > 1 && f.lines[1].text.rfind(" * Request", 0) == 0) {
    EXPECT_EQ(f.lines[1].verbosity, 3u);
  }
}
const char* kNotSucceeded = "The SET_CUR Request did not succeed.";
const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on SET_CUR.";
// A STALL on the SET_CUR leads to a second request for the error code, and the code line appears
// only if that request is answered. A time-out on the SET_CUR stops after one request. In getStall
// the SET_CUR works, the GET_CUR stalls and the code request succeeds, which makes three requests
// and no line. In getOtherFailure the GET_CUR fails with neither a STALL nor a time-out, so no
// code is asked for and only two requests go out.
INSTANTIATE_TEST_SUITE_P(
    Table, SetCurReadBackFailures,
    ::testing::Values(
        FailedSetCase{"stallCode4",
                      {Stall(), Answer({4})},
                      {{TEST_STATUS_INFO, kNotSucceeded},
                       {TEST_STATUS_INFO, " * Request Error Code Control returned : 0x04. (out of range)"}},
                      2,
                      false},
        // Without a code read, no code line.
        FailedSetCase{"stallNoCode", {Stall(), Stall()}, {{TEST_STATUS_INFO, kNotSucceeded}}, 2, false},
        // A failure other than a STALL reads no code.
        FailedSetCase{"setTimeout", {Code(uvc::kTransferTimedOut)}, {{TEST_STATUS_INFO, kNotSucceeded}}, 1, false},
        FailedSetCase{"getTimeout", {Code(1), Code(uvc::kTransferTimedOut)}, {{TEST_STATUS_ERROR, kNoInterrupts}}, 2,
                      true},
        // A GET_CUR STALL: the code request's own status decides.
        FailedSetCase{"getStall", {Code(1), Stall(), Answer({4})}, {}, 3, false},
        FailedSetCase{"getStallCodeTimeout", {Code(1), Stall(), Code(uvc::kTransferTimedOut)},
                      {{TEST_STATUS_ERROR, kNoInterrupts}}, 3, true},
        FailedSetCase{"getOtherFailure", {Code(1), Code(static_cast<RETURN_CODE>(0x80000001))}, {}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- asynchronous SET_CUR

const std::vector<uint8_t> kValuePacket = {0x01, 0x03, 0x00, 0x02, 0x00, 0x07};

// One asynchronous SET_CUR of the value 7 to selector 0x02 of entity 0x03. In the packets the low
// nibble of byte 0 is the status type, byte 1 the entity, byte 3 the selector, byte 4 tells a
// value change (0) from a failure (2), and byte 5 holds the value or the error code.
struct AsyncCase {
  const char* name;
  bool successExpected;
  int32_t interrupts;
  std::vector<uvctest::Reply> replies;
  // The plans are used in the order in which reads are posted. A plan's first member is the result
  // of posting the read, and its last is the status the read completes with, so a refused read and
  // a read that fails later are scripted differently.
  std::vector<uvctest::ReadPlan> reads;
  // What actually happened, whether or not it was wanted. The verdict judges it: stallExpected
  // returns kWaitTimedOut and still logs success as expected at info level.
  RETURN_CODE result;
  int code;  // the output byte, -1 untouched
  std::string verdict;  // empty: no verdict line
  TEST_STATUS verdictStatus;
};
class SetCurAsync : public ::testing::TestWithParam<AsyncCase> {};
TEST_P(SetCurAsync, ResultCodeAndVerdict) {
  const AsyncCase& c = GetParam();
  FakeFunction f;
  f.replies.assign(c.replies.begin(), c.replies.end());
  f.reads.assign(c.reads.begin(), c.reads.end());
  Requests r(1);
  std::vector<uint8_t> status(6, 0);
  // The marker 0xEE is neither 0 nor one of the codes in the table, so a byte that was left alone
  // can be told from one that was written. The codeZero row relies on this: a failure packet with
  // code 0 must not store that 0.
  uint8_t code = 0xEE;
  const uvc::AsyncExpectation e{status.data(), 6, &code, c.successExpected, c.interrupts};
  const uint8_t value = 7;
  EXPECT_EQ(uvc::SetCurAsync<uint8_t>(f.Services(), &r.control, &value, e), c.result);
  EXPECT_EQ(code, c.code < 0 ? 0xEE : c.code);
  if (c.verdict.empty()) {
    // Other lines are allowed here, such as one about the refused read, but none may contain the
    // words of a verdict.
    for (const auto& l : f.lines) EXPECT_EQ(l.text.find("Asynchronous request"), std::string::npos) << l.text;
  } else {
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back().text, c.verdict);
    EXPECT_EQ(f.lines.back().status, c.verdictStatus);
    // A verdict at info level is logged at verbosity 4 and one at error level at 3.
    EXPECT_EQ(f.lines.back().verbosity, c.verdictStatus == TEST_STATUS_INFO ? 4u : 3u);
  }
  // No read is left posted, whatever happened.
  EXPECT_EQ(f.inFlight, 0);
  EXPECT_EQ(f.endedByDestroy, 0);
  // The read goes out before the SET_CUR.
  ASSERT_FALSE(f.readLengths.empty());
  // Six is the status length passed in the expectation. The check holds for firstReadRefused too,
  // so the fake notes the length of a read even when it refuses to post it.
  EXPECT_EQ(f.readLengths[0], 6u);
}
// After a STALL the posted read is still waited for, so the result is the time-out 0x80005001 and
// not the STALL. A failure packet gives kFailed and puts its byte 5 into the code, here 6. With
// two interrupts expected, a second read that brings nothing times out, and one that cannot be
// posted gives kFailed in place of its own 0x80000005. A refused first read does return its own
// code, because no SET_CUR has been sent yet and there is nothing to judge.
INSTANTIATE_TEST_SUITE_P(
    Table, SetCurAsync,
    ::testing::Values(
        AsyncCase{"onePacket", true, 1, {Code(1)}, {Packet(kValuePacket)}, 0, -1,
                  "Asynchronous request succeeded. (value = 0x07, Status = 0x00000000)", TEST_STATUS_INFO},
        AsyncCase{"stallExpected", false, 1, {Stall(), Answer({4})}, {NoPacket()}, uvc::kWaitTimedOut, 4,
                  "Asynchronous request succeeded (as expected). (value = 0x07, Status = 0x80005001)",
                  TEST_STATUS_INFO},
        AsyncCase{"stallUnexpected", true, 1, {Stall(), Answer({4})}, {NoPacket()}, uvc::kWaitTimedOut, 4,
                  "Asynchronous request failed. (value = 0x07, Status = 0x80005001)", TEST_STATUS_ERROR},
        AsyncCase{"failurePacket", true, 1, {Code(1)}, {Packet({0x01, 0x03, 0x00, 0x02, 0x02, 0x06})}, uvc::kFailed, 6,
                  "Asynchronous request failed. (value = 0x07, Status = 0x80000000)", TEST_STATUS_ERROR},
        AsyncCase{"failurePacketExpected", false, 1, {Code(1)}, {Packet({0x01, 0x03, 0x00, 0x02, 0x02, 0x06})},
                  uvc::kFailed, 6, "Asynchronous request succeeded (as expected). (value = 0x07, Status = 0x80000000)",
                  TEST_STATUS_INFO},
        // A failure packet of another selector, or with code 0, or from another status type, is no failure.
        AsyncCase{"otherSelector", true, 1, {Code(1)}, {Packet({0x01, 0x03, 0x00, 0x05, 0x02, 0x06})}, 0, -1,
                  "Asynchronous request succeeded. (value = 0x07, Status = 0x00000000)", TEST_STATUS_INFO},
        AsyncCase{"codeZero", true, 1, {Code(1)}, {Packet({0x01, 0x03, 0x00, 0x02, 0x02, 0x00})}, 0, -1,
                  "Asynchronous request succeeded. (value = 0x07, Status = 0x00000000)", TEST_STATUS_INFO},
        AsyncCase{"streamingPacket", true, 1, {Code(1)}, {Packet({0x02, 0x03, 0x00, 0x02, 0x02, 0x06})}, 0, -1,
                  "Asynchronous request succeeded. (value = 0x07, Status = 0x00000000)", TEST_STATUS_INFO},
        AsyncCase{"highNibbleIgnored", true, 1, {Code(1)}, {Packet({0x11, 0x03, 0x00, 0x02, 0x02, 0x06})},
                  uvc::kFailed, 6, "Asynchronous request failed. (value = 0x07, Status = 0x80000000)",
                  TEST_STATUS_ERROR},
        // Unexpected success of a request meant to fail.
        AsyncCase{"successUnexpected", false, 1, {Code(1)}, {Packet(kValuePacket)}, 0, -1,
                  "Asynchronous request failed. (value = 0x07, Status = 0x00000000)", TEST_STATUS_ERROR},
        AsyncCase{"twoInterrupts", true, 2, {Code(1)}, {Packet(kValuePacket), Packet(kValuePacket)}, 0, -1,
                  "Asynchronous request succeeded. (value = 0x07, Status = 0x00000000)", TEST_STATUS_INFO},
        AsyncCase{"secondMissing", true, 2, {Code(1)}, {Packet(kValuePacket), NoPacket()}, uvc::kWaitTimedOut, -1,
                  "Asynchronous request failed. (value = 0x07, Status = 0x80005001)", TEST_STATUS_ERROR},
        AsyncCase{"restartRefused", true, 2, {Code(1)}, {Packet(kValuePacket), {static_cast<RETURN_CODE>(0x80000005)}},
                  uvc::kFailed, -1, "Asynchronous request failed. (value = 0x07, Status = 0x80000000)",
                  TEST_STATUS_ERROR},
        // The first read refused, or SET_CUR failing otherwise than by STALL: the code, no verdict.
        AsyncCase{"firstReadRefused", true, 1, {}, {{static_cast<RETURN_CODE>(0x80000005)}},
                  static_cast<RETURN_CODE>(0x80000005), -1, "", TEST_STATUS_INFO},
        AsyncCase{"setTimedOut", true, 1, {Code(uvc::kTransferTimedOut)}, {NoPacket()}, uvc::kTransferTimedOut, -1, "",
                  TEST_STATUS_INFO},
        AsyncCase{"readFailed", true, 1, {Code(1)}, {{0, true, {}, static_cast<RETURN_CODE>(0x80000123)}},
                  static_cast<RETURN_CODE>(0x80000123), -1,
                  "Asynchronous request failed. (value = 0x07, Status = 0x80000123)", TEST_STATUS_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// The same STALL is an error when success was expected and mere information when failure was. No
// code byte is passed, so the lines must appear without a place to store the code.
TEST(SetCurAsync, StallLinesFollowTheExpectation) {
  for (bool expected : {true, false}) {
    FakeFunction f;
    f.replies = {Stall(), Answer({4})};
    f.reads = {NoPacket()};
    Requests r(1);
    std::vector<uint8_t> status(6);
    const uint8_t value = 9;
    (void)uvc::SetCurAsync<uint8_t>(f.Services(), &r.control, &value, {status.data(), 6, nullptr, expected, 1});
    const TEST_STATUS s = expected ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
    EXPECT_TRUE(f.Has(s, "Asynch Request returned STALL."));
    EXPECT_TRUE(f.Has(s, " * Request Error Code Control returned : 0x04. (out of range)"));
    // This line stays at error level in both passes, even when the STALL was wanted: the read was
    // posted before the SET_CUR, and no packet comes for it.
    EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "Asynchronous transfer timed out."));
    EXPECT_EQ(f.cancels, 1);
    // The first 0x81 request is the one for the error code, since a stalled SET_CUR is not
    // followed by a read-back here. The selector sits in the high byte of wValue, so selector 2
    // gives 0x0200.
    EXPECT_EQ(f.Sent(0x81).at(0).request.wValue, 0x0200);
  }
}

// Here the SET_CUR itself succeeds and the failure arrives only in the status packet. The code
// comes from byte 5 of that packet, so no reply for a code request is scripted.
TEST(SetCurAsync, FailurePacketLinesFollowTheExpectation) {
  for (bool expected : {true, false}) {
    FakeFunction f;
    f.replies = {Code(1)};
    f.reads = {Packet({0x01, 0x03, 0x00, 0x02, 0x02, 0x06})};
    Requests r(1);
    std::vector<uint8_t> status(6);
    const uint8_t value = 9;
    (void)uvc::SetCurAsync<uint8_t>(f.Services(), &r.control, &value, {status.data(), 6, nullptr, expected, 1});
    const TEST_STATUS s = expected ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
    EXPECT_TRUE(f.Has(s, "Reading Status Interrupt Error code."));
    EXPECT_TRUE(f.Has(s, " * Request Error Code Control returned : 0x06. (invalid control)"));
  }
}

TEST(SetCurAsync, LaterReadsUseTheMaxPacketSizeAndNeverOverrunTheCallersBuffer) {
  FakeFunction f;
  f.maxPacket = 32;
  f.replies = {Code(2)};
  std::vector<uint8_t> longPacket(32, 0xAB);
  // Byte 0 keeps the status type of the other packets, while selector 0x09 in byte 3 is not the
  // 0x02 being set. The 0xAB filler behind it therefore cannot count as a failure of this control,
  // and the result stays 0.
  longPacket[0] = 0x01;
  longPacket[3] = 0x09;
  f.reads = {Packet(kValuePacket), Packet(longPacket)};
  Requests r(2);
  // The caller's buffer is the status length, with a guard behind it.
  std::vector<uint8_t> status(6 + 4, 0x5A);
  const uint16_t value = 0x1234;
  EXPECT_EQ(uvc::SetCurAsync<uint16_t>(f.Services(), &r.control, &value, {status.data(), 6, nullptr, true, 2}), 0);
  // The first read asks for the status length, 6, and the one posted after it for the endpoint's
  // maximum packet size, 32. The longer read needs room of its own, as the caller's buffer has
  // only six bytes for it.
  EXPECT_EQ(f.readLengths, (std::vector<uint32_t>{6, 32}));
  // The second packet replaces the first and is cut to six bytes, so the caller is left with the
  // last packet and not with kValuePacket.
  EXPECT_EQ(std::vector<uint8_t>(status.begin(), status.begin() + 6),
            (std::vector<uint8_t>{0x01, 0xAB, 0xAB, 0x09, 0xAB, 0xAB}));
  // The four guard bytes behind the status area keep 0x5A. Copying all 32 bytes would overwrite
  // them and run past the end of the vector.
  EXPECT_EQ(std::vector<uint8_t>(status.begin() + 6, status.end()), (std::vector<uint8_t>(4, 0x5A)));
  EXPECT_EQ(f.Sent(0x01).at(0).out, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(f.shown.at(0), "Video Control 0x02 (id = 0x03): SET_CUR 0x1234.\n    Number of interrupts expected: 2.\n");
}

// The rows prove the order of the checks by being wrong in several ways at once. noEndpoint also
// has no request and no interrupts, yet the endpoint is reported. noRequest also expects no
// interrupts, yet the request is reported.
struct AsyncArgumentCase {
  const char* name;
  bool endpoint;
  bool request;
  int32_t interrupts;
  RETURN_CODE result;
  const char* line;
};
class SetCurAsyncArguments : public ::testing::TestWithParam<AsyncArgumentCase> {};
TEST_P(SetCurAsyncArguments, CheckedInOrderBeforeAnyRequest) {
  const AsyncArgumentCase& c = GetParam();
  FakeFunction f;
  f.hasEndpoint = c.endpoint;
  Requests r(4);
  std::vector<uint8_t> status(6);
  // A four-byte value is printed with eight digits, so 0xABCD appears as 0x0000ABCD in each line.
  // The value has to be readable even when the request pointer is null, since that line shows it
  // too.
  const uint32_t value = 0xABCD;
  EXPECT_EQ(uvc::SetCurAsync<uint32_t>(f.Services(), c.request ? &r.control : nullptr, &value,
                                       {status.data(), 6, nullptr, true, c.interrupts}),
            c.result);
  // Exactly one line, at abort level, and then nothing is sent and no read is posted. A bad
  // argument must be caught before the device sees anything.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].text, c.line);
  EXPECT_EQ(f.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.readLengths.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Table, SetCurAsyncArguments,
    ::testing::Values(
        AsyncArgumentCase{"noEndpoint", false, false, 0, uvc::kNullPointer,
                          "Invalid Interrupt Endpoint (NULL).  Asynchronous Request fails unexpectedly. (value = "
                          "0x0000ABCD)."},
        AsyncArgumentCase{"noRequest", true, false, 0, uvc::kNullPointer,
                          "Invalid Request struct (NULL).  Asynchronous Request fails unexpectedly. (value = 0x0000ABCD)."},
        AsyncArgumentCase{"noInterrupts", true, true, 0, uvc::kValueOutOfRange,
                          "No interrupts expected: Asynchronous Request expects at least one video status interrupt to "
                          "be returned.  Request fails unexpectedly. (value = 0x0000ABCD)."}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten bytes are more than a number can show, so the verdict prints them in buffer order, the same
// order in which they are sent. Swapping the bytes in either place would break one of the two
// checks.
TEST(SetCurAsync, BufferFormSendsTheBufferAsItIs) {
  FakeFunction f;
  f.replies = {Code(10)};
  f.reads = {Packet(kValuePacket)};
  Requests r(10);
  std::vector<uint8_t> status(6);
  const std::vector<uint8_t> value = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(uvc::SetCurAsyncBuffer(f.Services(), &r.control, value, {status.data(), 6, nullptr, true, 1}), 0);
  EXPECT_EQ(f.Sent(0x01).at(0).out, value);
  EXPECT_EQ(f.lines.back().text, "Asynchronous request succeeded. (value = 0x0102030405060708090A, Status = 0x00000000)");
}

// ---------------------------------------------------------------- range test

// A control that takes every value; the steps it saw.
struct RangeRun {
  FakeFunction f;
  std::vector<int64_t> values;
  std::vector<RETURN_CODE> stepResults;  // by call, default 0

  RETURN_CODE Run(uvc::RangeArithmetic a, int64_t min, int64_t max, int64_t res, size_t size) {
    return uvc::RunRangeTest(f.Services(), a, min, max, res, size, [this](int64_t v) {
      // The index is taken before the value is stored, so the first call uses stepResults[0].
      // Calls past the end of the list return 0, and a test needs to list results only up to the
      // failing step.
      const size_t i = values.size();
      values.push_back(v);
      return i < stepResults.size() ? stepResults[i] : RETURN_CODE{0};
    });
  }
};

// The number of calls really made, in requests, is kept apart from the number in the two texts.
// The texts use the span divided by the step, rounded down, and the loop may make one call more
// than that.
struct RangeCase {
  const char* name;
  uvc::RangeArithmetic arithmetic;
  int64_t min, max, res;
  size_t size;
  size_t requests;
  int64_t last;
  std::string announce;
  std::string completion;
  // Info when the announced count equals the calls made, error when it differs. With 0 to 10 in
  // steps of 3 the announcement says 3, but 0, 3, 6 and 9 are sent, so the completion line is an
  // error.
  TEST_STATUS completionStatus;
};
class RangeTest : public ::testing::TestWithParam<RangeCase> {};
TEST_P(RangeTest, CountsLoopsAndLines) {
  const RangeCase& c = GetParam();
  RangeRun run;
  // The result is 0 even in rows whose completion line is an error. It reflects the step results,
  // not the count.
  EXPECT_EQ(run.Run(c.arithmetic, c.min, c.max, c.res, c.size), 0);
  ASSERT_EQ(run.values.size(), c.requests);
  // An empty run has no first or last value to look at, so the last field of such rows is a
  // placeholder and is not compared.
  if (c.requests != 0) {
    EXPECT_EQ(run.values.front(), c.min);
    EXPECT_EQ(run.values.back(), c.last);
  }
  ASSERT_EQ(run.f.lines.size(), 2u);
  EXPECT_EQ(run.f.lines[0].text, c.announce);
  EXPECT_EQ(run.f.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(run.f.lines[1].text, c.completion);
  EXPECT_EQ(run.f.lines[1].status, c.completionStatus);
  EXPECT_EQ(run.f.shown, (std::vector<std::string>{"\n", "\n"}));
  // Progress is reported once for each value sent, not once for each announced call.
  EXPECT_EQ(run.f.progress.size(), c.requests);
}
// The maximum itself is not sent: 0 to 10 by 1 ends at 9, and 4 to 6 by 2 sends only 4. A minimum
// above the maximum sends nothing, but the announced count wraps to unsigned: (4 - 10) / 2 is -3
// and prints as 4294967293. In the dword rows the resolution shown is the widened step: a span of
// 100000 turns 1 into 100 (0x64), which gives 1000 calls from 1 to 99901.
INSTANTIATE_TEST_SUITE_P(
    Table, RangeTest,
    ::testing::Values(
        RangeCase{"byRes1", uvc::RangeArithmetic::Signed32, 0, 10, 1, 1, 10, 9,
                  "Calling SET_CUR for valid values within range: min=0x00, max=0x0A, resolution=0x01.\n....(10 calls total)",
                  "Completed 10 SET Requests.", TEST_STATUS_INFO},
        RangeCase{"byRes3", uvc::RangeArithmetic::Signed32, 0, 10, 3, 1, 4, 9,
                  "Calling SET_CUR for valid values within range: min=0x00, max=0x0A, resolution=0x03.\n....(3 calls total)",
                  "Completed 3 SET Requests.", TEST_STATUS_ERROR},
        RangeCase{"byte255by2", uvc::RangeArithmetic::Signed32, 0, 255, 2, 1, 128, 254,
                  "Calling SET_CUR for valid values within range: min=0x00, max=0xFF, resolution=0x02.\n....(127 calls "
                  "total)",
                  "Completed 127 SET Requests.", TEST_STATUS_ERROR},
        RangeCase{"oneCall", uvc::RangeArithmetic::Signed32, 4, 6, 2, 2, 1, 4,
                  "Calling SET_CUR for valid values within range: min=0x0004, max=0x0006, resolution=0x0002.\n....(1 "
                  "call total)",
                  "Completed 1 SET Requests.", TEST_STATUS_INFO},
        RangeCase{"minEqualsMax", uvc::RangeArithmetic::Signed32, 5, 5, 1, 2, 0, 0,
                  "Calling SET_CUR for valid values within range: min=0x0005, max=0x0005, resolution=0x0001.\n....(0 "
                  "calls total)",
                  "Completed 0 SET Requests.", TEST_STATUS_INFO},
        RangeCase{"minAboveMax", uvc::RangeArithmetic::Signed32, 10, 4, 2, 1, 0, 0,
                  "Calling SET_CUR for valid values within range: min=0x0A, max=0x04, resolution=0x02.\n....(4294967293 "
                  "calls total)",
                  "Completed 4294967293 SET Requests.", TEST_STATUS_ERROR},
        RangeCase{"signedShort", uvc::RangeArithmetic::Signed32, -3, 3, 2, 2, 3, 1,
                  "Calling SET_CUR for valid values within range: min=0xFFFFFFFD, max=0x0003, resolution=0x0002.\n....(3 "
                  "calls total)",
                  "Completed 3 SET Requests.", TEST_STATUS_INFO},
        RangeCase{"dwordSpan100000", uvc::RangeArithmetic::Dword, 1, 100001, 1, 4, 1000, 99901,
                  "Calling SET_CUR for valid values within range: min=0x00000001, max=0x000186A1, "
                  "resolution=0x00000064.\n....(1000 calls total)",
                  "Completed 1000 SET Requests.", TEST_STATUS_INFO},
        RangeCase{"dwordMinAboveMax", uvc::RangeArithmetic::Dword, 10, 4, 1, 4, 0, 0,
                  "Calling SET_CUR for valid values within range: min=0x0000000A, max=0x00000004, "
                  "resolution=0x000186A0.\n....(42949 calls total)",
                  "Completed 42949 SET Requests.", TEST_STATUS_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
  uint32_t span;
  uint32_t res;
  uint32_t step;
};
class DwordStep : public ::testing::TestWithParam<StepCase> {};
// The step grows with the span so that a wide dword range does not need millions of requests. A
// resolution that is already coarse enough for its span is kept or widened less.
TEST_P(DwordStep, WidensForWideSpans) { EXPECT_EQ(uvc::DwordRangeStep(GetParam().span, GetParam().res), GetParam().step); }
// The rows sit on both sides of each limit. From a span of 65537 a resolution below 100 is
// multiplied by 100, from 6553600 one below 1000 by 10000, and from 655360000 one below 1000 by
// 100000 and a larger one by 100. 42949672 times 100 is 4294967200 and still fits 32 bits, while
// 42949673 times 100 does not, so the span itself is used.
INSTANTIATE_TEST_SUITE_P(
    Table, DwordStep,
    ::testing::Values(StepCase{65536, 1, 1}, StepCase{65537, 1, 100}, StepCase{65537, 99, 9900},
                      StepCase{65537, 100, 100}, StepCase{6553599, 5, 500}, StepCase{6553600, 1, 10000},
                      StepCase{6553600, 999, 9990000}, StepCase{6553600, 1000, 1000}, StepCase{655359999, 7, 70000},
                      StepCase{655360000, 1, 100000}, StepCase{655360000, 999, 99900000},
                      StepCase{655360000, 1000, 100000}, StepCase{0xFFFFFFFF, 42949672, 4294967200u},
                      // Past 32 bits the step is the span: one request.
                      StepCase{0xFFFFFFFF, 42949673, 0xFFFFFFFF}, StepCase{700000000, 50000000, 700000000}));

TEST(RangeTest, ResolutionZeroOrNegativeSendsNothing) {
  // A step of zero would divide by zero in the call count and keep the loop in place, and a
  // negative one would move away from the maximum. Both are turned down before the announcement,
  // which is why a single line is logged.
  for (int64_t res : {int64_t{0}, int64_t{-2}}) {
    RangeRun run;
    EXPECT_EQ(run.Run(uvc::RangeArithmetic::Signed32, 0, 10, res, 2), uvc::kFailed);
    EXPECT_TRUE(run.values.empty());
    ASSERT_EQ(run.f.lines.size(), 1u);
    EXPECT_EQ(run.f.lines[0].status, TEST_STATUS_ERROR);
    EXPECT_EQ(run.f.lines[0].text, res == 0 ? "Range test not possible: resolution is 0x0000."
                                            : "Range test not possible: resolution is 0xFFFFFFFE.");
  }
}

TEST(RangeTest, AFailedStepFailsTheRunButTheLoopGoesOn) {
  RangeRun run;
  // The second of four steps fails and the later ones succeed, so the run has to remember the
  // failure and not return the last result. The completion line stays at info because all four
  // announced calls were made.
  run.stepResults = {0, uvc::kFailed, 0};
  EXPECT_EQ(run.Run(uvc::RangeArithmetic::Signed32, 0, 4, 1, 1), uvc::kFailed);
  EXPECT_EQ(run.values.size(), 4u);
  EXPECT_EQ(run.f.lines.back().status, TEST_STATUS_INFO);
}

TEST(RangeTest, AbortAtTheThirdValue) {
  RangeRun run;
  // The abort comes from the third refresh, and the value 4 has already been sent by then: the
  // refresh follows the step, so the value named in the abort line did reach the control.
  run.f.refreshes = {0, 0, uvc::kAborted};
  EXPECT_EQ(run.Run(uvc::RangeArithmetic::Signed32, 0, 10, 2, 1), uvc::kAborted);
  EXPECT_EQ(run.values, (std::vector<int64_t>{0, 2, 4}));
  ASSERT_EQ(run.f.lines.size(), 3u);
  EXPECT_EQ(run.f.lines[1].text, "Aborting Range Test at SET_CUR(0x04).");
  EXPECT_EQ(run.f.lines[1].status, TEST_STATUS_ABORT);
  // The line repeats the announced count, 10 / 2 = 5, although only three values were sent. That
  // difference puts it at error level.
  EXPECT_EQ(run.f.lines[2].text, "Completed 5 SET Requests.");
  EXPECT_EQ(run.f.lines[2].status, TEST_STATUS_ERROR);
  EXPECT_EQ(run.f.shown, (std::vector<std::string>{"\n", "\n"}));
}

TEST(RangeTest, AbortWithoutAnOutputWindow) {
  RangeRun run;
  run.f.refreshes = {uvc::kAborted};
  // The range test is called directly because RangeRun::Run takes fresh services from the fake,
  // which would bring the two cleared callbacks back.
  uvc::RequestServices s = run.f.Services();
  s.show = nullptr;
  s.progress = nullptr;
  std::vector<int64_t> values;
  EXPECT_EQ(uvc::RunRangeTest(s, uvc::RangeArithmetic::Signed32, 0, 10, 2, 1,
                              [&](int64_t v) {
                                values.push_back(v);
                                return RETURN_CODE{0};
                              }),
            uvc::kAborted);
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(run.f.lines.at(1).text, "Aborting Range Test at SET_CUR(0x00).");
}

TEST(RangeTest, SynchronousMemberSetsAndReadsEachValue) {
  FakeFunction f;
  // Two replies for each value, a SET_CUR that takes one byte and a GET_CUR that returns the same
  // value. Only 10 and 15 are needed, as the range 10 to 20 in steps of 5 leaves out its maximum.
  for (uint8_t v : {10, 15}) {
    f.replies.push_back(Code(1));
    f.replies.push_back(Answer({v}));
  }
  // The 3 ends up in the high byte of wIndex (0x0300) and the 2 in the high byte of wValue
  // (0x0200). The flag selects the synchronous way, and the 6 is the status length used by the
  // asynchronous one.
  const uvc::RangeControl where{3, 0, 2, false, 6};
  EXPECT_EQ(uvc::SetCurRangeTest<uint8_t>(f.Services(), 10, 20, where, 5), 0);
  const auto sets = f.Sent(0x01);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].out, (std::vector<uint8_t>{15}));
  EXPECT_EQ(sets[1].request.wIndex, 0x0300);
  EXPECT_EQ(sets[1].request.wValue, 0x0200);
}

TEST(RangeTest, AsynchronousMemberWaitsThenReadsBack) {
  FakeFunction f;
  // 0x0100 taken, 0x0200 read back wrong.
  f.replies = {Code(2), Answer({0x00, 0x01}), Code(2), Answer({0x00, 0x03})};
  f.reads = {Packet(kValuePacket), Packet(kValuePacket)};
  const uvc::RangeControl where{3, 0, 2, true, 6};
  // The range 0x100 to 0x300 in steps of 0x100 gives two values, each with its own status read.
  // The second read-back, 00 03, is 0x0300 instead of 0x0200, so a packet that reports success
  // does not replace the comparison.
  EXPECT_EQ(uvc::SetCurRangeTest<uint16_t>(f.Services(), 0x100, 0x300, where, 0x100), uvc::kFailed);
  EXPECT_EQ(f.Sent(0x81).size(), 2u);
  EXPECT_EQ(f.inFlight, 0);
}

TEST(RangeTest, AsynchronousStallOnGetReadsTheCodeSilently) {
  FakeFunction f;
  f.replies = {Code(1), Stall(), Answer({4})};
  f.reads = {Packet(kValuePacket)};
  const uvc::RangeControl where{3, 0, 2, true, 6};
  // With 0 to 1 in steps of 1 only the value 0 is sent. Its SET_CUR and its packet succeed, then
  // the GET_CUR stalls, and the last request fetches the error code. The code 4 is read but not
  // logged.
  EXPECT_EQ(uvc::SetCurRangeTest<uint8_t>(f.Services(), 0, 1, where, 1), uvc::kFailed);
  EXPECT_EQ(f.sent.back().request.wValue, 0x0200);
  for (const auto& l : f.lines) EXPECT_EQ(l.text.find("Request Error Code Control returned"), std::string::npos);
}

// ---------------------------------------------------------------- status transfer set

TEST(StatusTransferSet, ThreeReadsTwoPackets) {
  FakeFunction f;
  f.reads = {Packet(kValuePacket), Packet({0x01, 0x04, 0x00, 0x03, 0x00, 0x09}), NoPacket()};
  const uvc::RequestServices s = f.Services();
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, s, 6, true);
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 3), 0);
  // Start posts the whole batch at once and does not wait, so all three reads are outstanding
  // before WaitAll is called.
  EXPECT_EQ(f.inFlight, 3);
  // Before the wait no status stands for a transfer.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 0), uvc::kFailed);
  // One missing packet is enough to fail the wait, but the other transfers are still completed and
  // keep their own status.
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), uvc::kFailed);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetCount(set), 3u);
  // For a read that got its packet the status is the number of bytes received, here 6, so success
  // is a positive number and not 0.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 0), 6);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 1), 6);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 2), uvc::kWaitTimedOut);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(set, 1)[5], 0x09);
  // The two reads that got their packets log nothing; the third its time-out.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "Asynchronous transfer[2] timed out."));
  EXPECT_EQ(f.cancels, 1);
  EXPECT_EQ(f.inFlight, 0);
  // Index 3 is one past the batch. An enabled set answers it with kFailed and a null buffer, so a
  // caller has to check the buffer before using it.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 3), uvc::kFailed);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(set, 3), nullptr);
  UvcHelper_StatusTransferSetRelease(set);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetCount(set), 0u);
}

TEST(StatusTransferSet, FailedSubmissionAndFailedCompletion) {
  FakeFunction f;
  // The first read is posted and later completes with 0x80000123, while the second is refused at
  // posting with 0x80000007.
  f.reads = {{0, true, {}, static_cast<RETURN_CODE>(0x80000123)}, {static_cast<RETURN_CODE>(0x80000007)}};
  const uvc::RequestServices s = f.Services();
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, s, 6, true);
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 2), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "VideoControl Status transfer[1] failed: Status = 0x80000007."));
  // The read never posted is still waited for, and its time-out cancels.
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), uvc::kFailed);
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "Asynchronous transfer[0] failed: status = 0x80000123."));
  EXPECT_TRUE(f.Has(TEST_STATUS_ERROR, "Asynchronous transfer[1] timed out."));
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 0), static_cast<RETURN_CODE>(0x80000123));
  // The wait replaces the code from posting, 0x80000007, with its own time-out. The reason for the
  // refusal is then found only in the line that Start logged.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 1), uvc::kWaitTimedOut);
  EXPECT_EQ(f.cancels, 1);
}

// An enabled set without a status endpoint: each transfer fails with
// 0x90000000 at error and no abort line: the status endpoint is optional,
// and the auto-exposure mode test keeps its set enabled on a camera
// without one, whose test must not end aborted for it.
TEST(StatusTransferSet, NoEndpointFailsEachTransferWithoutAnAbort) {
  FakeFunction f;
  f.hasEndpoint = false;
  const uvc::RequestServices s = f.Services();
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, s, 6, true);
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 2), uvc::kFailed);
  // The complete log is compared, so a single abort line would fail the test. Two lines also show
  // that Start goes on to the second transfer after the first has failed.
  const std::vector<std::pair<TEST_STATUS, std::string>> expected = {
      {TEST_STATUS_ERROR, "VideoControl Status transfer[0] failed: Status = 0x90000000."},
      {TEST_STATUS_ERROR, "VideoControl Status transfer[1] failed: Status = 0x90000000."}};
  std::vector<std::pair<TEST_STATUS, std::string>> logged;
  for (const auto& l : f.lines) logged.emplace_back(l.status, l.text);
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(f.readLengths.empty());
}

TEST(StatusTransferSet, StartZeroClearsAndDisabledDoesNothing) {
  FakeFunction f;
  f.reads = {Packet(kValuePacket)};
  const uvc::RequestServices s = f.Services();
  UVC_STATUS_TRANSFER_SET set;
  UvcHelper_StatusTransferSetInit(set, s, 6, true);
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 1), 0);
  // Starting again drops the earlier batch even when nobody has waited for it, and a count of zero
  // puts nothing in its place. The wait that follows has nothing to wait for and returns 0.
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 0), 0);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetCount(set), 0u);
  EXPECT_EQ(f.inFlight, 0);  // the dropped batch's read ended with it
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), 0);

  UVC_STATUS_TRANSFER_SET off;
  UvcHelper_StatusTransferSetInit(off, s, 6, false);
  EXPECT_FALSE(UvcHelper_StatusTransferSetIsEnabled(off));
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(off, 2), 0);
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(off), 0);
  EXPECT_EQ(UvcHelper_StatusTransferSetGetBuffer(off, 0), nullptr);
  // A disabled set answers 0 for an index that was never started, where an enabled one gives
  // kFailed. Callers can thus run the same steps with the set off and see no failure.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(off, 5), 0);
  // The one read is from the first set's batch. The disabled set posted none, although it was
  // asked for two.
  EXPECT_EQ(f.readLengths.size(), 1u);
}

}  // namespace
