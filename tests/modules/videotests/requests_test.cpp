// The class requests, the Request Error Code, the GET_INFO checks and the
// status interrupt endpoint over a scripted function.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <videotests/requests.h>
#include <videotests/status_endpoint.h>
#include <videotests/status_set.h>
#include <videotests/uvc_helpers.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace {

using uvctest::Answer;
using uvctest::Bytes;
using uvctest::FakeFunction;
using uvctest::Stall;

// ---------------------------------------------------------------- names

struct NameCase {
  // The byte handed to the name function under test. The error code table and the request table
  // share this struct, so the same value can stand for different things: 0x01 is "not ready" in
  // one and "SET_CUR" in the other.
  uint8_t code;
  const char* name;
};
class RequestErrorCodeNames : public ::testing::TestWithParam<NameCase> {};
// EXPECT_STREQ compares the characters. EXPECT_EQ on two const char* values would compare
// addresses, and equal literals need not share one.
TEST_P(RequestErrorCodeNames, NameEachCode) {
  EXPECT_STREQ(uvc::RequestErrorCodeName(GetParam().code), GetParam().name);
}
// Codes 0 to 8 have a name of their own. 9 and 0xFE share the reserved text, and 0xFF right after
// them has a different one, so a lookup that treats everything above 8 alike fails the last row.
INSTANTIATE_TEST_SUITE_P(Table, RequestErrorCodeNames,
                         ::testing::Values(NameCase{0, "success"}, NameCase{1, "not ready"}, NameCase{2, "wrong state"},
                                           NameCase{3, "power"}, NameCase{4, "out of range"},
                                           NameCase{5, "invalid unit"}, NameCase{6, "invalid control"},
                                           NameCase{7, "invalid request"}, NameCase{8, "invalid value within range"},
                                           NameCase{9, "<bad error msg--reserved>"},
                                           NameCase{0xFE, "<bad error msg--reserved>"}, NameCase{0xFF, "<unknown>"}));

class RequestNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(RequestNames, NameEachCode) { EXPECT_STREQ(uvc::RequestName(GetParam().code), GetParam().name); }
// The last three rows sit in gaps between known codes: 0x02 follows SET_CUR, 0x88 follows GET_DEF,
// and 0x95 lies between GET_RES_ALL and GET_DEF_ALL. A lookup by range instead of by exact value
// would give them a wrong name.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestNames,
    ::testing::Values(NameCase{0x00, "UNDEFINED"}, NameCase{0x01, "SET_CUR"}, NameCase{0x11, "SET_CUR_ALL"},
                      NameCase{0x81, "GET_CUR"}, NameCase{0x82, "GET_MIN"}, NameCase{0x83, "GET_MAX"},
                      NameCase{0x84, "GET_RES"}, NameCase{0x85, "GET_LEN"}, NameCase{0x86, "GET_INFO"},
                      NameCase{0x87, "GET_DEF"}, NameCase{0x91, "GET_CUR_ALL"}, NameCase{0x92, "GET_MIN_ALL"},
                      NameCase{0x93, "GET_MAX_ALL"}, NameCase{0x94, "GET_RES_ALL"}, NameCase{0x97, "GET_DEF_ALL"},
                      NameCase{0x02, "<unknown request code>"}, NameCase{0x88, "<unknown request code>"},
                      NameCase{0x95, "<unknown request code>"}));

struct TransportCase {
  // Index of the byte within a bitmap, counted from 0. The table expects answers for 0 to 4, and
  // index 5 is already outside.
  uint8_t byteIndex;
  // Bit number within that byte, 0 to 7, not a mask. The rows with bit 8 check that an index past
  // the byte gives 0xFF and does not run on into the next byte.
  uint8_t bit;
  uint8_t code;
};
class TransportModes : public ::testing::TestWithParam<TransportCase> {};
TEST_P(TransportModes, CodeOfEachBit) {
  EXPECT_EQ(uvc::TransportModeCode(GetParam().byteIndex, GetParam().bit), GetParam().code);
}
// Bytes 1 and 2, and byte 3 up to bit 6, count upwards as (byte - 1) * 8 + bit + 1: byte 2 bit 7
// gives 8 + 7 + 1 = 0x10, byte 3 bit 6 gives 0x17. Byte 0 and the bits from byte 3 bit 7 onwards
// leave that run, so they need entries of their own. Byte 0 bit 7 is the valid code 0x00, while
// 0xFF marks a bit without a code.
INSTANTIATE_TEST_SUITE_P(
    Table, TransportModes,
    ::testing::Values(TransportCase{0, 0, 0x18}, TransportCase{0, 1, 0x19}, TransportCase{0, 2, 0x42},
                      TransportCase{0, 3, 0x41}, TransportCase{0, 4, 0x43}, TransportCase{0, 5, 0x40},
                      TransportCase{0, 6, 0x60}, TransportCase{0, 7, 0x00}, TransportCase{1, 0, 0x01},
                      TransportCase{1, 7, 0x08}, TransportCase{2, 0, 0x09}, TransportCase{2, 7, 0x10},
                      TransportCase{3, 0, 0x11}, TransportCase{3, 6, 0x17}, TransportCase{3, 7, 0x50},
                      TransportCase{4, 0, 0x51}, TransportCase{4, 1, 0x1A}, TransportCase{4, 2, 0xFF},
                      TransportCase{4, 7, 0xFF}, TransportCase{5, 0, 0xFF}, TransportCase{1, 8, 0xFF},
                      TransportCase{0, 8, 0xFF}));

// ---------------------------------------------------------------- request record

TEST(ClassRequestRecord, GetInfoGoesToTheEntityOfTheInterface) {
  FakeFunction f;
  f.replies = {Answer({0x03})};
  // Preset to a value that differs from the scripted answer 0x03, so the check below proves that
  // the byte was written.
  uint8_t info = 0x55;
  ASSERT_EQ(uvc::GetInfo(f.Services(), 2, 5, 0x0B, info), 1);
  EXPECT_EQ(info, 0x03);
  // ASSERT, because the next line indexes sent[0], which would be out of range if nothing had been
  // sent.
  ASSERT_EQ(f.sent.size(), 1u);
  const tagTS_CONTROL_REQUEST& r = f.sent[0].request;
  EXPECT_EQ(r.recipient, 1);
  EXPECT_EQ(r.requestType, 0x20);
  EXPECT_EQ(r.direction, 1);
  EXPECT_EQ(r.bRequest, 0x86);
  // The control selector goes in the high byte and the low byte stays 0: 0x0B becomes 0x0B00.
  EXPECT_EQ(r.wValue, 0x0B00);
  // Entity in the high byte, interface in the low one: entity 5 on interface 2 gives 0x0502.
  // Swapping the two arguments would give 0x0205.
  EXPECT_EQ(r.wIndex, 0x0502);
  EXPECT_EQ(r.inLength, 1);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.refreshCount, 1);
}

TEST(ClassRequestRecord, FailedGetInfoLeavesTheByte) {
  FakeFunction f;
  f.replies = {Stall()};
  // A caller may keep a default in this byte: on a stall the result carries the failure and the
  // byte stays as it was.
  uint8_t info = 0x55;
  EXPECT_EQ(uvc::GetInfo(f.Services(), 0, 1, 2, info), uvc::kStalled);
  EXPECT_EQ(info, 0x55);
}

TEST(RequestErrorCode, ReadsTheControlOfTheInterface) {
  FakeFunction f;
  f.replies = {Answer({0x04})};
  uint8_t code = 0;
  EXPECT_EQ(uvc::GetRequestErrorCode(f.Services(), 3, code), 1);
  EXPECT_EQ(code, 4);
  // at(0) throws when no request was sent, which shows up as a test failure, whereas operator[]
  // would read past the end.
  const tagTS_CONTROL_REQUEST& r = f.sent.at(0).request;
  EXPECT_EQ(r.bRequest, 0x81);
  EXPECT_EQ(r.direction, 1);
  EXPECT_EQ(r.wValue, 0x0200);
  // The high byte is 0 because this control belongs to the interface itself and not to an entity.
  // Interface 3 therefore gives 0x0003, unlike the 0x0502 of GET_INFO above.
  EXPECT_EQ(r.wIndex, 0x0003);
  EXPECT_EQ(r.inLength, 1);
}

TEST(RequestErrorCode, AFailedReadIsAnAbortLineAndKeepsTheCode) {
  FakeFunction f;
  f.replies = {Stall()};
  // 9 is not 0, so a read that cleared the code on failure would be noticed.
  uint8_t code = 9;
  EXPECT_EQ(uvc::GetRequestErrorCode(f.Services(), 0, code), uvc::kStalled);
  EXPECT_EQ(code, 9);
  EXPECT_TRUE(f.Has(TEST_STATUS_ABORT, "GET_CUR Request Error Code failed. (status=0x80004008)"));
}

TEST(RequestErrorCode, LineCarriesCodeNameStatusAndVerbosity) {
  FakeFunction f;
  uvc::LogRequestErrorCode(f.Services(), TEST_STATUS_ERROR, 0x06, 3);
  // With a null code pointer the second form logs nothing, which is why two calls leave a single
  // line.
  uvc::LogRequestErrorCodeAt(f.Services(), TEST_STATUS_INFO, nullptr, 3);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].text, " * Request Error Code Control returned : 0x06. (invalid control)");
  EXPECT_EQ(f.lines[0].status, TEST_STATUS_ERROR);
  EXPECT_EQ(f.lines[0].verbosity, 3u);
}

// ---------------------------------------------------------------- GET_INFO checks

struct SupportCase {
  // The GET_INFO byte. The check looks at bit 0 for Get requests and bit 1 for Set requests.
  uint8_t info;
  // True when the query already carries the byte, in which case the check must not send a GET_INFO
  // of its own.
  bool haveInfo;
  // The requests the control is expected to support. As the rows show, bit 0 is compared with the
  // Get bit of info and bit 1 stands for SET_CUR. 0x43 expects both, 0x41 Get without Set, 0x40
  // neither.
  uint8_t mask;
  // Accepts a Set bit that the mask does not have. It does not excuse the opposite case: info 0x01
  // with mask 0x43 fails even when this is true.
  bool optional;
  RETURN_CODE result;
  const char* getLine;
  // Status of the Set line alone. The Get line is expected at info whether it matches or not, so
  // it needs no field.
  TEST_STATUS setStatus;
  const char* setLine;
};
class InfoMatchesSupport : public ::testing::TestWithParam<SupportCase> {};
TEST_P(InfoMatchesSupport, ComparesGetAndSetBits) {
  const SupportCase& c = GetParam();
  FakeFunction f;
  // A reply is scripted just for the rows that have to ask the function. Rows with haveInfo bring
  // the byte in the query.
  if (!c.haveInfo) f.replies = {Answer({c.info})};
  // 0xEE marks a byte that must not be used. Its bit 0 is clear, so a check that took it in the
  // first row would report a Get mismatch in place of the 0x03 answered. The cast is needed
  // because mixing a uint8_t with an int literal yields int, and braces refuse to narrow that.
  uvc::InfoQuery q{4, 0, 2, c.haveInfo, static_cast<uint8_t>(c.haveInfo ? c.info : 0xEE)};
  EXPECT_EQ(uvc::CheckInfoMatchesSupport(f.Services(), q, c.mask, c.optional), c.result);
  EXPECT_EQ(f.sent.size(), c.haveInfo ? 0u : 1u);
  EXPECT_TRUE(f.Has(TEST_STATUS_INFO, "GET_INFO Request Succeeded."));
  EXPECT_TRUE(f.Has(TEST_STATUS_INFO, c.getLine)) << c.getLine;
  EXPECT_TRUE(f.Has(c.setStatus, c.setLine)) << c.setLine;
}
// These texts are matched against the log, so they must follow the wording of the checks exactly.
// Note that the two mismatch texts differ in spacing and capitals: ":Get Requests." against ": Set
// requests.".
constexpr const char* kGetYes = "GET_INFO reports that Get Requests are supported.";
constexpr const char* kGetNo = "GET_INFO reports that Get Requests are not supported.";
constexpr const char* kGetDiffers = "Video Control GET_INFO does not match actual supported requests:Get Requests.";
constexpr const char* kSetYes = "GET_INFO reports that Set Requests are supported.";
constexpr const char* kSetNo = "GET_INFO reports that Set Requests are not supported.";
constexpr const char* kSetDiffers = "Video Control GET_INFO does not match actual supported requests: Set requests.";
INSTANTIATE_TEST_SUITE_P(
    Table, InfoMatchesSupport,
    ::testing::Values(
        SupportCase{0x03, false, 0x43, false, 0, kGetYes, TEST_STATUS_INFO, kSetYes},
        SupportCase{0x03, true, 0x43, false, 0, kGetYes, TEST_STATUS_INFO, kSetYes},
        SupportCase{0x00, false, 0x40, false, 0, kGetNo, TEST_STATUS_INFO, kSetNo},
        // SET reported, SET_CUR not in the mask: only the optional flag accepts it.
        SupportCase{0x03, false, 0x41, true, 0, kGetYes, TEST_STATUS_INFO, kSetYes},
        SupportCase{0x03, false, 0x41, false, uvc::kFailed, kGetYes, TEST_STATUS_ERROR, kSetDiffers},
        // SET_CUR required but not reported: a mismatch at info.
        SupportCase{0x01, false, 0x43, false, uvc::kFailed, kGetYes, TEST_STATUS_INFO, kSetDiffers},
        SupportCase{0x01, true, 0x43, true, uvc::kFailed, kGetYes, TEST_STATUS_INFO, kSetDiffers},
        SupportCase{0x02, false, 0x43, false, uvc::kFailed, kGetDiffers, TEST_STATUS_INFO, kSetYes},
        SupportCase{0x01, false, 0x40, false, uvc::kFailed, kGetDiffers, TEST_STATUS_INFO, kSetNo},
        // Only bits 0 and 1 count.
        SupportCase{0x1F, true, 0x03, false, 0, kGetYes, TEST_STATUS_INFO, kSetYes}));

struct FailedInfoCase {
  // Answer to the Request Error Code read that follows a stalled GET_INFO. Empty means that this
  // read stalls as well.
  Bytes recAnswer;
  // True when GET_INFO itself stalls, false when it times out. Only the stall leads to a second
  // request.
  bool stall;
  const char* after;  // the line after "not supported", or null
};
class FailedGetInfo : public ::testing::TestWithParam<FailedInfoCase> {};
TEST_P(FailedGetInfo, EachCheckGivesItsFailureResult) {
  const FailedInfoCase& c = GetParam();
  // Runs one check against a fresh function, so the counts of lines and requests below belong to
  // that check alone. The parameter is generic because some checks return a RETURN_CODE and others
  // a bool. Use EXPECT in here and not ASSERT: the ASSERT macros return without a value, which
  // does not compile in a lambda that returns a result.
  auto run = [&](auto check) {
    FakeFunction f;
    // The first reply goes to GET_INFO, the one pushed next to the Request Error Code read. After
    // a time-out the second reply stays unused.
    f.replies = {c.stall ? Stall() : uvctest::Code(uvc::kTransferTimedOut)};
    if (!c.recAnswer.empty()) f.replies.push_back(Answer(c.recAnswer));
    else f.replies.push_back(Stall());
    const auto result = check(f);
    EXPECT_TRUE(f.Has(TEST_STATUS_INFO, "Video Control GET_INFO is not supported."));
    EXPECT_FALSE(f.Find("GET_INFO Request Succeeded."));
    if (c.after != nullptr) {
      EXPECT_GE(f.lines.size(), 2u);
      EXPECT_EQ(f.lines.back().text, c.after);
      EXPECT_EQ(f.lines.back().status, TEST_STATUS_INFO);
    } else {
      EXPECT_EQ(f.lines.size(), 1u);
      EXPECT_EQ(f.sent.size(), 1u);  // no Request Error Code without a STALL
    }
    return result;
  };
  // The fourth field is false, so every check below has to send its own GET_INFO and meets the
  // scripted failure.
  const uvc::InfoQuery q{4, 0, 2, false, 0};
  const Bytes config = uvctest::Configuration(1, {uvctest::VideoControl(0)});
  const uvc::BlockView view(config.data(), config.size());
  // The same failed request gives different results. The support check counts it as a failure,
  // because it has nothing to compare.
  EXPECT_EQ(run([&](FakeFunction& f) { return uvc::CheckInfoMatchesSupport(f.Services(), q, 0x43, false); }),
            uvc::kFailed);
  // The endpoint check and its log-only form return 0 here: a control that does not answer
  // GET_INFO has made no claim that an endpoint would have to back up.
  EXPECT_EQ(run([&](FakeFunction& f) { return uvc::CheckInfoAsyncVsInterruptEndpoint(f.Services(), q, view); }), 0);
  EXPECT_EQ(run([&](FakeFunction& f) { return uvc::LogInfoAsyncOrAutoUpdate(f.Services(), q); }), 0);
  // The yes/no questions answer false when the byte cannot be read, so a caller cannot tell "no"
  // from "unknown" by the result alone. The log tells them apart.
  EXPECT_FALSE(run([&](FakeFunction& f) { return uvc::GetInfoAsynchronous(f.Services(), q); }));
  EXPECT_FALSE(run([&](FakeFunction& f) { return uvc::GetInfoSetSupported(f.Services(), q); }));
}
INSTANTIATE_TEST_SUITE_P(
    Table, FailedGetInfo,
    ::testing::Values(FailedInfoCase{{0x06}, true, " * Request Error Code Control returned : 0x06. (invalid control)"},
                      FailedInfoCase{{}, true, "Failed to get error code."},
                      FailedInfoCase{{}, false, nullptr}));

struct BitCase {
  uint8_t info;
  // In this order the answers come from bits 4, 3, 2 and 1 of info: 0x10, 0x08, 0x04 and 0x02.
  bool async, autoUpdate, disabled, set;
};
class InfoBits : public ::testing::TestWithParam<BitCase> {};
TEST_P(InfoBits, EachQuestionReadsItsBit) {
  const BitCase& c = GetParam();
  FakeFunction f;
  // The byte travels in the query, so four questions in a row send no request at all, which the
  // empty sent list confirms.
  const uvc::InfoQuery q{1, 0, 3, true, c.info};
  const uvc::RequestServices s = f.Services();
  EXPECT_EQ(uvc::GetInfoAsynchronous(s, q), c.async);
  EXPECT_EQ(uvc::GetInfoAutoUpdate(s, q), c.autoUpdate);
  EXPECT_EQ(uvc::GetInfoDisabledByAutoMode(s, q), c.disabled);
  EXPECT_EQ(uvc::GetInfoSetSupported(s, q), c.set);
  EXPECT_TRUE(f.sent.empty());
  // The whole log in call order, two lines for each question. The success line comes up four times
  // although nothing was sent, because each question logs it also for a byte it was given.
  // Comparing the full vector makes an additional or reordered line fail.
  const std::vector<std::string> expected = {
      "GET_INFO Request Succeeded.",
      c.async ? "GET_INFO reports that the control is asynchronous." : "GET_INFO reports that the control is not asynchronous.",
      "GET_INFO Request Succeeded.",
      c.autoUpdate ? "GET_INFO reports that the control supports AutoUpdate."
                   : "GET_INFO reports that the control does not support AutoUpdate.",
      "GET_INFO Request Succeeded.",
      c.disabled ? "GET_INFO reports that the control is disabled due to Automatic Mode."
                 : "GET_INFO reports that the control is not disabled due to Automatic Mode.",
      "GET_INFO Request Succeeded.",
      c.set ? "GET_INFO reports that the control supports SET_CUR." : "GET_INFO reports that the control does not support SET_CUR."};
  EXPECT_EQ(f.Texts(), expected);
}
// Rows with a single bit set show that no question reads a neighbour's bit, and 0x1F shows that
// the answers do not exclude each other.
INSTANTIATE_TEST_SUITE_P(Table, InfoBits,
                         ::testing::Values(BitCase{0x00, false, false, false, false},
                                           BitCase{0x10, true, false, false, false},
                                           BitCase{0x08, false, true, false, false},
                                           BitCase{0x04, false, false, true, false},
                                           BitCase{0x02, false, false, false, true},
                                           BitCase{0x1F, true, true, true, true}));

// The status interrupt endpoint check over a configuration of two functions.
struct EndpointCheckCase {
  // Bit 4 (0x10) or bit 3 (0x08) is enough to require an endpoint. 0x07 has neither.
  uint8_t info;
  bool interruptInSecondFunction;  // else none at all
  RETURN_CODE result;
  const char* line;
  TEST_STATUS status;
};
class AsyncVsInterruptEndpoint : public ::testing::TestWithParam<EndpointCheckCase> {};
TEST_P(AsyncVsInterruptEndpoint, SearchesTheWholeConfiguration) {
  const EndpointCheckCase& c = GetParam();
  // The descriptor that decides the outcome. The variant below differs in the third byte, 0x02
  // instead of 0x03, and must not count.
  const Bytes csInterrupt = {5, 0x25, 0x03, 0x10, 0x00};
  // The endpoint 0x83 is there in both variants, so the rows that expect "no Status Interrupt
  // Endpoint" show that the check goes by the class-specific descriptor after it. Both follow the
  // second VideoControl, so a search that stopped at the first function would miss them.
  const Bytes config = uvctest::Configuration(
      2, {uvctest::VideoControl(0, 0), uvctest::VideoControl(1, 1), Bytes{7, 5, 0x83, 3, 16, 0, 6},
          c.interruptInSecondFunction ? csInterrupt : Bytes{5, 0x25, 0x02, 0x10, 0x00}});
  FakeFunction f;
  f.replies = {Answer({c.info})};
  const uvc::BlockView view(config.data(), config.size());
  EXPECT_EQ(uvc::CheckInfoAsyncVsInterruptEndpoint(f.Services(), {4, 0, 2, false, 0}, view), c.result);
  EXPECT_TRUE(f.Has(c.status, c.line)) << c.line;
}
// For 0x10 and 0x08 the result depends on the endpoint: present gives 0, absent gives a failure at
// error status. In the last row the endpoint is absent too, yet the result is 0, because nothing
// in 0x07 calls for one.
INSTANTIATE_TEST_SUITE_P(
    Table, AsyncVsInterruptEndpoint,
    ::testing::Values(
        EndpointCheckCase{0x10, true, 0,
                          "GET_INFO reported Asynchronous or AutoUpdate Control and there is a Status Interrupt Endpoint.",
                          TEST_STATUS_INFO},
        EndpointCheckCase{0x08, true, 0,
                          "GET_INFO reported Asynchronous or AutoUpdate Control and there is a Status Interrupt Endpoint.",
                          TEST_STATUS_INFO},
        EndpointCheckCase{0x10, false, uvc::kFailed,
                          "GET_INFO reported Asynchronous or AutoUpdate Control but there is no Status Interrupt Endpoint.",
                          TEST_STATUS_ERROR},
        EndpointCheckCase{0x08, false, uvc::kFailed,
                          "GET_INFO reported Asynchronous or AutoUpdate Control but there is no Status Interrupt Endpoint.",
                          TEST_STATUS_ERROR},
        EndpointCheckCase{0x07, false, 0,
                          "Video Control GET_INFO reports that the control is neither Asynchronous nor Auto Update.",
                          TEST_STATUS_INFO}));

// This form takes no configuration, so its line makes no statement about an endpoint. A plain TEST
// may reuse the name of the parameterized suite, since instantiated suites are registered under
// the prefix "Table/".
TEST(AsyncVsInterruptEndpoint, LogOnlyFormNeverSearches) {
  FakeFunction f;
  EXPECT_EQ(uvc::LogInfoAsyncOrAutoUpdate(f.Services(), {4, 0, 2, true, 0x10}), 0);
  EXPECT_EQ(f.Texts(), (std::vector<std::string>{"GET_INFO Request Succeeded.",
                                                 "GET_INFO reported Asynchronous or AutoUpdate Control."}));
}

// ---------------------------------------------------------------- endpoint search and creation

const Bytes kInterruptOut = {7, 5, 0x02, 3, 8, 0, 4};
// Same direction as kInterruptIn but another transfer type, so a search that looked at the
// direction bit alone would stop here.
const Bytes kBulkIn = {7, 5, 0x81, 2, 64, 0, 0};
// The creation tests below rely on these numbers: address 0x83 is 131, the packet size is 16 with
// its low byte first, and the interval is 6. Changing them means changing kFullRun as well.
const Bytes kInterruptIn = {7, 5, 0x83, 3, 16, 0, 6};

struct SearchCase {
  // Descriptors placed after the interface, in order. One row also puts an interface among them,
  // and that entry counts for the index in found.
  std::vector<Bytes> endpoints;
  bool in;
  int found;  // index into endpoints, or -1
};
class InterruptEndpointSearch : public ::testing::TestWithParam<SearchCase> {};
TEST_P(InterruptEndpointSearch, FindsTheFirstOfTheDirection) {
  const SearchCase& c = GetParam();
  std::vector<Bytes> parts = {uvctest::VideoControl(0, 1)};
  std::vector<size_t> offsets;
  // The first entry starts after 9 bytes of configuration descriptor and 9 of interface
  // descriptor, at offset 18. With kBulkIn and kInterruptIn the offsets are 18 and 25, so found =
  // 1 means config.data() + 25.
  size_t at = 9 + 9;
  for (const Bytes& e : c.endpoints) {
    parts.push_back(e);
    offsets.push_back(at);
    at += e.size();
  }
  Bytes body;
  for (const Bytes& p : parts) body.insert(body.end(), p.begin(), p.end());
  const Bytes config = uvctest::Configuration(1, {body});
  const uvc::BlockView view(config.data(), config.size());
  // The search starts at the interface descriptor, 9 bytes in, and its length is what remains from
  // there. Passing the full size would reach 9 bytes past the end.
  const uvc::Position found =
      uvc::GetInterruptEndpointDescriptor(view, config.data() + 9, static_cast<uint16_t>(config.size() - 9), c.in);
  if (c.found < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    // The result is a position inside config itself and not a copy, so addresses can be compared,
    // and config has to outlive it.
    EXPECT_EQ(found, config.data() + offsets[static_cast<size_t>(c.found)]);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, InterruptEndpointSearch,
    ::testing::Values(SearchCase{{kInterruptOut}, true, -1}, SearchCase{{kInterruptOut}, false, 0},
                      SearchCase{{kBulkIn, kInterruptIn}, true, 1}, SearchCase{{kInterruptOut, kInterruptIn}, true, 1},
                      SearchCase{{kInterruptIn, kInterruptOut}, false, 1}, SearchCase{{kBulkIn}, true, -1},
                      // An interrupt IN endpoint of a later interface within the length is found.
                      SearchCase{{kBulkIn, uvctest::VideoStreaming(1, 0, 1), kInterruptIn}, true, 2}));

TEST(InterruptEndpointSearch, BoundedByTheLengthGiven) {
  const Bytes config = uvctest::Configuration(1, {uvctest::VideoControl(0, 1), kBulkIn, kInterruptIn});
  const uvc::BlockView view(config.data(), config.size());
  // The area ends before the interrupt endpoint.
  EXPECT_EQ(uvc::GetInterruptEndpointDescriptor(view, config.data() + 9, 9 + 7 + 3, true), nullptr);
}

// Each step of the endpoint's creation, scripted.
struct Steps {
  // An endpoint the caller already has before the creation starts. It differs from holds below,
  // which records one made during the run.
  bool held = false;
  bool creates = true;
  RETURN_CODE interval = 0;
  RETURN_CODE commit = 0;
  RETURN_CODE open = 0;
  // The steps in the order they were called. The held query is left out, so a run refused for that
  // reason shows nothing but "discard".
  std::vector<std::string> calls;
  bool holds = false;

  // The callbacks capture this, so the Steps object has to outlive the EndpointSteps made from it
  // and must stay at the same address. show is not set here; the trace test adds its own.
  uvc::EndpointSteps Make() {
    uvc::EndpointSteps s;
    s.held = [this] { return held; };
    s.create = [this] {
      // Recorded before the outcome is known, so a refused creation still appears in calls.
      calls.push_back("create");
      holds = creates;
      return creates;
    };
    s.setUp = [this](uint8_t address, uint16_t mps) {
      // Both numbers go into the text, so comparing calls also checks what was taken from the
      // descriptor. This step returns nothing and therefore has no failure row.
      calls.push_back("setUp " + std::to_string(address) + " " + std::to_string(mps));
    };
    s.setInterval = [this](uint8_t b) {
      calls.push_back("interval " + std::to_string(b));
      return interval;
    };
    s.commit = [this] {
      calls.push_back("commit");
      return commit;
    };
    s.open = [this] {
      calls.push_back("open");
      return open;
    };
    s.discard = [this] {
      calls.push_back("discard");
      // Clears both flags: a discard drops the endpoint whether it was there before or has just
      // been created.
      holds = false;
      held = false;
    };
    return s;
  }
};

struct CreationCase {
  // Becomes part of the test name. GoogleTest accepts only letters, digits and underscores there
  // and wants each name to be unique within the table.
  const char* name;
  bool held;
  // False swaps in the OUT endpoint. The search asks for IN, so it finds nothing even though an
  // interrupt endpoint is present.
  bool descriptor;
  bool creates;
  RETURN_CODE interval, commit, open;
  RETURN_CODE result;
  // For a failure with null here, the creation must stay silent; the log is then checked to be
  // empty.
  const char* abortLine;  // or null
  std::vector<std::string> calls;
};
class EndpointCreation : public ::testing::TestWithParam<CreationCase> {};
TEST_P(EndpointCreation, FailsAtEachStep) {
  const CreationCase& c = GetParam();
  const Bytes config = uvctest::Configuration(
      1, {uvctest::VideoControl(0, 1), c.descriptor ? kInterruptIn : kInterruptOut});
  const uvc::BlockView view(config.data(), config.size());
  Steps steps;
  steps.held = c.held;
  steps.creates = c.creates;
  steps.interval = c.interval;
  steps.commit = c.commit;
  steps.open = c.open;
  uvctest::RecordingLog log;
  EXPECT_EQ(uvc::NewInterruptEndpoint(log, steps.Make(), view, config.data() + 9,
                                      static_cast<uint16_t>(config.size() - 9), true),
            c.result);
  EXPECT_EQ(steps.calls, c.calls);
  if (c.abortLine == nullptr) {
    EXPECT_TRUE(log.lines.empty());
  } else {
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, c.abortLine);
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_ABORT);
  }
  // No endpoint is left with the caller after a failure.
  if (c.result != 0) {
    // Failure leaves the caller with nothing, including an endpoint held before the call. A caller
    // must not go on using its old endpoint after a failed creation.
    EXPECT_FALSE(steps.holds || steps.held);
  }
}
// Values from kInterruptIn: 0x83 is 131, 16 is its packet size and 6 its interval. The order
// matters too: interval after set-up, commit before open.
const std::vector<std::string> kFullRun = {"create", "setUp 131 16", "interval 6", "commit", "open"};
// Takes the vector by value, so appending leaves kFullRun as it is for the other rows.
std::vector<std::string> Then(std::vector<std::string> calls, const char* last) {
  calls.push_back(last);
  return calls;
}
// The search comes before the creation, so "noDescriptor" has no "create" in its calls, and it
// alone among the failures returns kFailed without a line. A failed interval stops before the
// commit. The commit row returns 1, a positive value, and still counts as refused.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointCreation,
    ::testing::Values(
        CreationCase{"opens", false, true, true, 0, 0, 0, 0, nullptr, kFullRun},
        CreationCase{"held", true, true, true, 0, 0, 0, uvc::kAborted, "Interrupt endpoint already allocated\n",
                     {"discard"}},
        CreationCase{"noDescriptor", false, false, true, 0, 0, 0, uvc::kFailed, nullptr, {"discard"}},
        CreationCase{"notCreated", false, true, false, 0, 0, 0, uvc::kAborted,
                     "Unable to create new Interrupt endpoint\n", {"create", "discard"}},
        CreationCase{"interval", false, true, true, uvc::kFailed, 0, 0, uvc::kAborted,
                     "Unable to set interval for endpoint\n", {"create", "setUp 131 16", "interval 6", "discard"}},
        // A refused commit still opens the endpoint, then drops it.
        CreationCase{"commit", false, true, true, 0, 1, 0, uvc::kAborted, "Unable to setup Interrupt endpoint\n",
                     Then(kFullRun, "discard")},
        CreationCase{"open", false, true, true, 0, 0, uvc::kFailed, uvc::kAborted,
                     "Unable to Open Interrupt endpoint\n", Then(kFullRun, "discard")},
        // A success with a warning is not an open.
        CreationCase{"openWarning", false, true, true, 0, 0, static_cast<RETURN_CODE>(0x40000001), uvc::kAborted,
                     "Unable to Open Interrupt endpoint\n", Then(kFullRun, "discard")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointCreation, TracesTheSearchAtVerbosityOne) {
  const Bytes config = uvctest::Configuration(1, {uvctest::VideoControl(0, 1), kInterruptIn});
  const uvc::BlockView view(config.data(), config.size());
  Steps steps;
  uvc::EndpointSteps made = steps.Make();
  std::vector<std::pair<uint32_t, std::string>> traces;
  // The text is copied into a std::string at once, so the checks do not depend on how long the
  // pointer stays valid after the callback.
  made.show = [&](uint32_t verbosity, const char* text) { traces.emplace_back(verbosity, text); };
  uvctest::RecordingLog log;
  EXPECT_EQ(uvc::NewInterruptEndpoint(log, made, view, config.data() + 9, static_cast<uint16_t>(config.size() - 9), true), 0);
  // The entry, the search's own entry, one line for the endpoint it meets, the exit.
  ASSERT_EQ(traces.size(), 4u);
  for (const auto& t : traces) EXPECT_EQ(t.first, 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". What
  // follows the prefix is left open.
  EXPECT_EQ(traces[0].second.rfind("\n\tAbout to enter UvcHelper_GetInterruptEndpointDescriptor: \n", 0), 0u);
  EXPECT_EQ(traces[1].second.rfind("\n\t\tAbout to enter KXHelper_FindDescriptorType: \n\t\t\tInterface Descriptor: ", 0),
            0u);
  // 16 is the length passed in: 9 bytes of interface plus 7 of endpoint, without the 9 of the
  // configuration descriptor.
  EXPECT_NE(traces[1].second.find("\n\t\t\tInterface total length: 16\n"), std::string::npos) << traces[1].second;
  EXPECT_EQ(traces[2].second.rfind("\t\tAbout to enter KXHelper_FindDescriptorType again (found endpoint): \n", 0), 0u);
  // The endpoint follows the interface directly, so its offset from there is the 9 bytes of that
  // descriptor.
  EXPECT_NE(traces[2].second.find("\n\t\t\tOffset from Interface Descriptor: 9\n"), std::string::npos)
      << traces[2].second;
  EXPECT_EQ(traces[3].second.rfind("\tJust exited UvcHelper_GetInterruptEndpointDescriptor: \n", 0), 0u);
}

// ---------------------------------------------------------------- waits

struct WaitCase {
  uvctest::ReadPlan plan;
  RETURN_CODE result;
  // Null stands for an outcome that must neither log nor cancel; any other text comes with exactly
  // one cancel.
  const char* line;  // error line, or null
};
class AsyncWait : public ::testing::TestWithParam<WaitCase> {};
TEST_P(AsyncWait, TimeOutAndFailureCancel) {
  const WaitCase& c = GetParam();
  FakeFunction f;
  f.reads = {c.plan};
  const uvc::RequestServices s = f.Services();
  uint8_t buffer[16] = {};
  auto read = s.newRead();
  // The read has to be started before the wait, and a failed start ends the test here, since there
  // would be nothing to wait for.
  ASSERT_EQ(read->Start(buffer, sizeof buffer), 0);
  EXPECT_EQ(uvc::WaitForAsyncTransfer(s, *read), c.result);
  if (c.line == nullptr) {
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(f.cancels, 0);
  } else {
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].text, c.line);
    EXPECT_EQ(f.lines[0].status, TEST_STATUS_ERROR);
    EXPECT_EQ(f.cancels, 1);
  }
  // Holds for success, time-out and failure alike. The buffer is a local array, so a read still in
  // flight after the test would refer to memory that is gone.
  EXPECT_EQ(f.inFlight, 0);
}
// A completed packet returns its byte count, here 6. A wait that runs out gives kWaitTimedOut,
// while a transfer that itself ends with kTransferTimedOut (0x80004000) keeps that code and gets
// the "failed" text. The sign bit separates failure from warning: 0x80000123 is cancelled,
// 0x40000000 is passed through.
INSTANTIATE_TEST_SUITE_P(
    Table, AsyncWait,
    ::testing::Values(WaitCase{uvctest::Packet({1, 2, 0, 3, 0, 7}), 6, nullptr},
                      WaitCase{uvctest::NoPacket(), uvc::kWaitTimedOut, "Asynchronous transfer timed out."},
                      WaitCase{{0, true, {}, uvc::kTransferTimedOut}, uvc::kTransferTimedOut,
                               "Asynchronous transfer failed: status = 0x80004000."},
                      WaitCase{{0, true, {}, static_cast<RETURN_CODE>(0x80000123)},
                               static_cast<RETURN_CODE>(0x80000123), "Asynchronous transfer failed: status = 0x80000123."},
                      // A warning status is not a failure.
                      WaitCase{{0, true, {}, 0x40000000}, 0x40000000, nullptr}));

// ---------------------------------------------------------------- the rig forms without their rig

// The forms that take a device, a context or a helper check it before any
// request: a missing one gives 0x80008008 and leaves the out byte alone.
struct MissingArgumentCase {
  const char* name;
  // Calls one form with its device, context or helper missing. The byte passed in goes to the
  // form's out parameter where it has one.
  std::function<RETURN_CODE(uint8_t& out)> call;
};
class RigFormsWithoutTheirRig : public ::testing::TestWithParam<MissingArgumentCase> {};
TEST_P(RigFormsWithoutTheirRig, NullPointerCode) {
  // A value none of the calls is given, so any write to the byte would show.
  uint8_t out = 0xEE;
  EXPECT_EQ(GetParam().call(out), uvc::kNullPointer);
  EXPECT_EQ(out, 0xEE);
}
// A complete request, so the missing context is what the form has to object to and not the
// request.
tagTS_CONTROL_REQUEST AnyControl() { return uvc::ClassRequest(uvc::kSetCur, 2, 4, 0); }
INSTANTIATE_TEST_SUITE_P(
    Table, RigFormsWithoutTheirRig,
    ::testing::Values(
        MissingArgumentCase{"GetInfoWithoutDevice",
                            [](uint8_t& out) { return UvcHelper_GetInfo(nullptr, 0, 4, 2, &out); }},
        MissingArgumentCase{"ErrorCodeWithoutDevice",
                            [](uint8_t& out) { return UvcHelper_GetRequestErrorCode(nullptr, nullptr, 0, &out); }},
        MissingArgumentCase{"ErrorCodeWithoutContext",
                            [](uint8_t& out) { return UvcHelper_GetRequestErrorCodeFromContext(nullptr, 0, &out); }},
        MissingArgumentCase{"AsyncWithoutContext",
                            [](uint8_t& out) {
                              tagTS_CONTROL_REQUEST r = AnyControl();
                              uint8_t status[16] = {};
                              const uint8_t value = 1;
                              return UvcHelper_SetCurAsync<uint8_t>(&r, nullptr, status, 16, nullptr, &value, &out,
                                                                    true, 1);
                            }},
        MissingArgumentCase{"AsyncBufferWithoutContext",
                            [](uint8_t& out) {
                              tagTS_CONTROL_REQUEST r = AnyControl();
                              uint8_t status[16] = {};
                              // Six bytes, the same number as the length argument in the call
                              // below.
                              const uint8_t value[6] = {};
                              return UvcHelper_SetCurAsyncBuffer(&r, nullptr, status, 16, nullptr, value, 6, &out, true,
                                                                 1);
                            }},
        MissingArgumentCase{"ReadBackWithoutContext",
                            [](uint8_t& out) {
                              tagTS_CONTROL_REQUEST r = AnyControl();
                              // Built around the out byte, so an answer to this request would land
                              // there. The unchanged 0xEE then also speaks against the request
                              // having been carried out.
                              tagTS_CONTROL_REQUEST e = uvc::RequestErrorCodeRequest(0, &out);
                              return UvcHelper_SetCurReadBack<int16_t>(&r, &e, nullptr, nullptr, nullptr, -2);
                            }},
        MissingArgumentCase{"RangeTestWithoutHelper",
                            [](uint8_t&) {
                              // This form has no out byte, so the result code is the real check in
                              // this row.
                              return UvcHelper_SetCurRangeTest<uint8_t>(nullptr, 0, 10, 4, 0, 2, false, nullptr, 16, 1);
                            }}),
    [](const auto& info) { return std::string(info.param.name); });

// The UvcHelper_ forms have to give the same answers as the uvc:: functions in the tables above.
// One or two values for each are enough to show that they are connected.
TEST(RigForms, NamesAndCodesAreTheSeams) {
  EXPECT_STREQ(UvcHelper_RequestName(0x86), "GET_INFO");
  EXPECT_STREQ(UvcHelper_RequestErrorCodeName(8), "invalid value within range");
  EXPECT_EQ(UvcHelper_TransportModeCode(3, 7), 0x50);
  EXPECT_EQ(UvcHelper_TransportModeCode(5, 0), 0xFF);
}

// A set made over no helper posts no read: each transfer of a start fails,
// and the wait reports each one as timed out.
TEST(RigForms, StatusSetWithoutHelperFailsEachTransfer) {
  UVC_STATUS_TRANSFER_SET set;
  // The cast gives the null pointer its type, since a bare nullptr does not say which kind of
  // helper is meant.
  UvcHelper_StatusTransferSetInit(set, static_cast<CXhciHelper*>(nullptr), nullptr, 16, true);
  EXPECT_EQ(UvcHelper_StatusTransferSetStart(set, 2), uvc::kFailed);
  EXPECT_EQ(UvcHelper_StatusTransferSetWaitAll(set), uvc::kFailed);
  // Index 1 is the second of the two transfers, counted from 0. The wait as a whole returns
  // kFailed, while the single transfer keeps the more exact kWaitTimedOut.
  EXPECT_EQ(UvcHelper_StatusTransferSetGetStatus(set, 1), uvc::kWaitTimedOut);
}

}  // namespace
