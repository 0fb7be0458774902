// The request-length checks over a scripted function: the counts of every
// GET request and the three ways of judging GET_LEN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <videotests/request_lengths.h>

#include "request_fake.h"

namespace {
// Named, so the helpers stay apart from the other cases built with them.
namespace lengths {

using uvctest::Answer;
using uvctest::Code;
using uvctest::FakeFunction;
using uvctest::Reply;
using uvctest::Stall;

// Runs the three request-length checks against a FakeFunction whose reply queue plays the device,
// so the position of a reply decides which request it answers. A LengthCase supplies the mask, the
// wire length and the replies; RunVariant picks the check, and the parameterized test compares its
// verdict and its complete log with the case. The separate test at the end looks at the requests
// that went out instead of the judgement, above all at the length GET_LEN asks for. Each run has
// its own FakeFunction, so no queue or log carries over.
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);

enum class Variant { Control, ExtensionUnit, ProbeCommit };

// ProbeCommit takes neither the two trailing zeros nor the entity 3 and selector 5 that the other
// two variants share, so a case can set only the mask and the length.
RETURN_CODE RunVariant(Variant variant, FakeFunction& f, uint8_t mask, uint16_t length) {
  switch (variant) {
    case Variant::Control: return uvc::CheckRequestLengths(3, 0, mask, 5, length, f.Services(), 0, 0);
    case Variant::ExtensionUnit: return uvc::CheckExtensionUnitRequestLengths(3, 0, mask, 5, length, f.Services(), 0, 0);
    case Variant::ProbeCommit: return uvc::CheckProbeCommitRequestLengths(0, 1, mask, 1, length, f.Services());
  }
  // Each enumerator returns inside the switch; this line only gives the function a value on the
  // remaining path.
  return 0;
}

// The reply code equals n, and the checks judge that count; the 0x22 filler matters only where a
// value is read. The fake cuts an answer to the room the request offers, so Bytes(2) returns 1 to
// a one-byte request.
Reply Bytes(uint16_t n) { return Answer(std::vector<uint8_t>(n, 0x22)); }

// GET_CUR, GET_MIN, GET_MAX, GET_RES answered with `length` bytes, GET_LEN
// with `getLen`, GET_INFO one byte, GET_DEF `length` bytes.
std::deque<Reply> Replies(uint16_t length, Reply getLen) {
  // The list must follow the order in which the checks send their requests. One entry too many or
  // too few would hand each later request its neighbour's answer.
  return {Bytes(length), Bytes(length), Bytes(length), Bytes(length), std::move(getLen), Answer({0x03}), Bytes(length)};
}

struct LengthCase {
  const char* name;
  Variant variant;
  // Bit 0x20 stands for GET_LEN and decides whether its value is judged: 0xFF, 0xFD and 0xBF
  // contain it, 0x41, 0xDD and 0x9F do not.
  uint8_t mask;
  uint16_t length;
  std::deque<Reply> replies;
  std::vector<std::pair<TEST_STATUS, std::string>> lines;  // exactly these, in order
  RETURN_CODE verdict;
};

class LengthTable : public ::testing::TestWithParam<LengthCase> {};

// The verdict and the log are compared separately, since a case may log an INFO line and still
// pass, or log two errors for one failure.
TEST_P(LengthTable, JudgesEveryCount) {
  const LengthCase& c = GetParam();
  FakeFunction f;
  f.replies = c.replies;
  EXPECT_EQ(RunVariant(c.variant, f, c.mask, c.length), c.verdict);
  std::vector<std::pair<TEST_STATUS, std::string>> logged;
  // Verbosity is dropped here because the cases state only status and text.
  for (const auto& l : f.lines) {
    logged.emplace_back(l.status, l.text);
  }
  EXPECT_EQ(logged, c.lines);
  // This is a lower bound because a stall adds a read of the Request Error Code: the stalled
  // GET_MIN case sends eight requests.
  EXPECT_GE(f.sent.size(), 7u);  // every request is sent whatever came before
}

// This must stay above the table, which copies it during initialization; within one source file,
// such objects are built in order of definition. The extension unit check uses the same text for a
// wrong count and for a wrong value, so one case expects it twice.
const std::string kLenWrong = "The request GET_LEN did not return the correct length.";
// GET_LEN values are little-endian: {0x04, 0x01} is 0x0104 = 260, which fails for a length of 4
// but passes for an extension unit control of 260 bytes. The probe check accepts the values 26, 34
// and 48 although the cases ask for 34 bytes, while 27 fails only with bit 0x20 set.
const LengthCase kLengthCases[] = {
    {"ShortGetCurFailsAndTheRestGoOn", Variant::Control, 0x41, 2,
     {Bytes(1), Bytes(2), Bytes(2), Bytes(2), Bytes(2), Answer({0x03}), Bytes(2)},
     {{TEST_STATUS_ERROR, "The request GET_CUR did not return the correct length."}},
     kFail},
    {"OneByteGetLenInSet", Variant::Control, 0xFF, 1, Replies(1, Answer({0x01})),
     {{TEST_STATUS_INFO, "The GET_LEN request returned 1 byte.  GET_LEN value = 1."}},
     0},
    {"TwoByteGetLenInSet", Variant::Control, 0xFF, 4, Replies(4, Answer({0x04, 0x00})),
     {{TEST_STATUS_INFO, "The GET_LEN request returned 2 bytes.  GET_LEN value = 4."}},
     0},
    {"GetLenReportsThreeForFour", Variant::Control, 0xFF, 4, Replies(4, Answer({0x03, 0x00})),
     {{TEST_STATUS_INFO, "The GET_LEN request returned 2 bytes.  GET_LEN value = 3."},
      {TEST_STATUS_ERROR, "The GET_LEN request did not return the correct length. (4 expected)"}},
     kFail},
    {"GetLenHighByteCounts", Variant::Control, 0xFF, 4, Replies(4, Answer({0x04, 0x01})),
     {{TEST_STATUS_INFO, "The GET_LEN request returned 2 bytes.  GET_LEN value = 260."},
      {TEST_STATUS_ERROR, "The GET_LEN request did not return the correct length. (4 expected)"}},
     kFail},
    {"EmptyGetLenFails", Variant::Control, 0xFF, 2, Replies(2, Answer({})),
     {{TEST_STATUS_INFO, "The GET_LEN request returned 0 bytes.  GET_LEN value = 0."},
      {TEST_STATUS_ERROR, "The GET_LEN request did not return the correct length. (2 expected)"}},
     kFail},
    // Outside the set GET_LEN is judged by its count: its two bytes, or as many as wLength had room for.
    {"GetLenOutsideSetIsACount", Variant::Control, 0x41, 4, Replies(4, Answer({0x04})), {{TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"GetLenOutsideSetTwoBytesOfAFourByteValue", Variant::Control, 0x41, 4, Replies(4, Answer({0x04, 0x00})), {}, 0},
    {"GetLenOutsideSetTwoBytesOfAThreeByteValue", Variant::Control, 0x41, 3, Replies(3, Answer({0x03, 0x00})), {}, 0},
    {"GetLenOutsideSetOneByteValue", Variant::Control, 0x41, 1, Replies(1, Answer({0x01})), {}, 0},
    {"GetLenOutsideSetFullLength", Variant::Control, 0x41, 2, Replies(2, Answer({0x02, 0x00})), {}, 0},
    {"WrongGetDefInSet", Variant::Control, 0xFF, 2,
     {Bytes(2), Bytes(2), Bytes(2), Bytes(2), Answer({0x02, 0x00}), Answer({0x03}), Bytes(1)},
     {{TEST_STATUS_INFO, "The GET_LEN request returned 2 bytes.  GET_LEN value = 2."},
      {TEST_STATUS_ERROR, "The request GET_DEF did not return the correct length."}},
     kFail},
    {"WrongGetDefOutsideSet", Variant::Control, 0x01, 2,
     {Bytes(2), Bytes(2), Bytes(2), Bytes(2), Bytes(2), Answer({0x03}), Bytes(1)},
     {{TEST_STATUS_ERROR, "The request GET_DEF did not return the correct length."}},
     kFail},
    {"EmptyGetInfo", Variant::Control, 0x41, 2,
     {Bytes(2), Bytes(2), Bytes(2), Bytes(2), Bytes(2), Answer({}), Bytes(2)},
     {{TEST_STATUS_ERROR, "The request GET_INFO did not return the correct length."}},
     kFail},
    {"StalledGetMinReadsTheCodeQuietly", Variant::Control, 0x41, 2,
     {Bytes(2), Stall(), Answer({0x07}), Bytes(2), Bytes(2), Bytes(2), Answer({0x03}), Bytes(2)},
     {},
     0},
    {"OtherFailurePassedOver", Variant::Control, 0x41, 2,
     {Bytes(2), Code(uvc::kTransferTimedOut), Bytes(2), Bytes(2), Bytes(2), Answer({0x03}), Bytes(2)},
     {},
     0},
    {"ExtensionUnitGetLenHoldsItsLength", Variant::ExtensionUnit, 0xFD, 4, Replies(4, Answer({0x04, 0x00})), {}, 0},
    // a length above 255 is held in both bytes, little-endian
    {"ExtensionUnitGetLenOfTwoBytes", Variant::ExtensionUnit, 0xFD, 260, Replies(260, Answer({0x04, 0x01})), {}, 0},
    {"ExtensionUnitGetLenWrongValue", Variant::ExtensionUnit, 0xFD, 4, Replies(4, Answer({0x02, 0x00})),
     {{TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"ExtensionUnitGetLenOneByte", Variant::ExtensionUnit, 0xFD, 4, Replies(4, Answer({0x04})),
     {{TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"ExtensionUnitGetLenWrongCountAndValue", Variant::ExtensionUnit, 0xFD, 4, Replies(4, Answer({0x03})),
     {{TEST_STATUS_ERROR, kLenWrong}, {TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"ExtensionUnitOneByteControl", Variant::ExtensionUnit, 0xFD, 1, Replies(1, Answer({0x01})), {}, 0},
    {"ExtensionUnitGetLenOutsideSet", Variant::ExtensionUnit, 0xDD, 4, Replies(4, Answer({0x04})),
     {{TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"ProbeGetLen34", Variant::ProbeCommit, 0xBF, 34, Replies(34, Answer({34})), {}, 0},
    {"ProbeGetLen26", Variant::ProbeCommit, 0xBF, 34, Replies(34, Answer({26})), {}, 0},
    {"ProbeGetLen48", Variant::ProbeCommit, 0xBF, 34, Replies(34, Answer({48})), {}, 0},
    {"ProbeGetLen27", Variant::ProbeCommit, 0xBF, 34, Replies(34, Answer({27})),
     {{TEST_STATUS_ERROR, "The request GET_LEN did not return a correct value."}},
     kFail},
    {"ProbeGetLenEmpty", Variant::ProbeCommit, 0xBF, 34, Replies(34, Answer({})),
     {{TEST_STATUS_ERROR, kLenWrong}, {TEST_STATUS_ERROR, "The request GET_LEN did not return a correct value."}},
     kFail},
    {"ProbeGetLenOutsideSet", Variant::ProbeCommit, 0x9F, 34, Replies(34, Answer({27})), {}, 0},
    {"ProbeGetLenOutsideSetWrongCount", Variant::ProbeCommit, 0x9F, 34, Replies(34, Answer({})),
     {{TEST_STATUS_ERROR, kLenWrong}},
     kFail},
    {"ProbeShortGetCur", Variant::ProbeCommit, 0xBF, 34,
     {Bytes(26), Bytes(34), Bytes(34), Bytes(34), Answer({26}), Answer({0x03}), Bytes(34)},
     {{TEST_STATUS_ERROR, "The request GET_CUR did not return the correct length."}},
     kFail},
};

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(RequestLengths, LengthTable, ::testing::ValuesIn(kLengthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks at the requested lengths only. The verdict is discarded because the scripted GET_LEN value
// 4 is no match for the probe row.
TEST(RequestLengths, GetLenGoesOutWithItsVariantsLength) {
  struct Row {
    Variant variant;
    uint16_t length;
    // Probe and commit ask for one byte, while the other two variants ask for the full length of
    // the control.
    uint16_t getLenLength;
  };
  for (const Row row : {Row{Variant::Control, 4, 4}, Row{Variant::ExtensionUnit, 4, 4}, Row{Variant::ProbeCommit, 34, 1}}) {
    FakeFunction f;
    f.replies = Replies(row.length, Answer({0x04, 0x00}));
    (void)RunVariant(row.variant, f, 0xFF, row.length);
    const auto lens = f.Sent(uvc::kGetLen);
    ASSERT_EQ(lens.size(), 1u);
    EXPECT_EQ(lens[0].request.inLength, row.getLenLength);
    const auto defs = f.Sent(uvc::kGetDef);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].request.inLength, row.length);
    // Nothing stalls here, so the count is exact: seven GET requests and no error code read.
    EXPECT_EQ(f.sent.size(), 7u);
    const auto infos = f.Sent(uvc::kGetInfo);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].request.inLength, 1);
    // The mask 0xFF includes the SET_CUR bit 0x02, yet a length check must only read and leave the
    // setting of the control alone.
    for (const auto& s : f.sent) {
      EXPECT_NE(s.request.bRequest, uvc::kSetCur);
    }
  }
}

}  // namespace lengths
}  // namespace
