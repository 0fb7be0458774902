// The five exports: golden bytes of every message kind, classification of received APDUs,
// and the answers to data APDUs. Agent APDUs are written here by hand, field by field.
#include <medexchange/MedExchange.h>
#include <medexchange/Message.h>

#include "bytes.h"

#include <gtest/gtest.h>

namespace {

using kx::medex::SetNextInvokeIdForTesting;

// The length 44 leaves out the four bytes of tag and length, so the whole APDU takes 48 bytes.
// Inside, 2 + 2 + 2 + 38 make up the 44; a field added to the inner part changes both this length
// and the 38.
const Bytes kAssociationResponse = {
    0xE3, 0x00, 0x00, 0x2C,                          // aare, length 44
    0x00, 0x00,                                      // result: accepted
    0x50, 0x79,                                      // data-proto-id 20601
    0x00, 0x26,                                      // data-proto-info: 38 bytes
    0x80, 0x00, 0x00, 0x00,                          //   protocol-version 1
    0x80, 0x00,                                      //   encoding-rules MDER
    0x80, 0x00, 0x00, 0x00,                          //   nomenclature-version 1
    0x00, 0x00, 0x00, 0x00,                          //   functional-units
    0x80, 0x00, 0x00, 0x00,                          //   system-type manager
    0x00, 0x08, '8', '7', '6', '5', '4', '3', '2', '1',  //   system-id
    0x00, 0x00,                                      //   dev-config-id
    0x00, 0x00, 0x00, 0x00,                          //   data-req-mode-capab
    0x00, 0x00, 0x00, 0x00,                          //   option-list: empty
};

// The id bytes are passed high byte first, as they travel. The lengths nest: 2 + 4 + 6 give the
// octet string of 12, and its own two length bytes make 14.
Bytes MdsGetRequest(uint8_t idHigh, uint8_t idLow) {
  return {0xE7, 0x00, 0x00, 0x0E,  // prst, length 14
          0x00, 0x0C,              // octet string of 12
          idHigh, idLow,           // invoke-id
          0x01, 0x03, 0x00, 0x06,  // roiv-cmip-get, length 6
          0x00, 0x00,              // obj-handle: the MDS
          0x00, 0x00, 0x00, 0x00};  // attribute-id-list: empty (all)
}

struct Created {
  // Kept beside the bytes because empty bytes alone do not say which code was returned.
  uint32_t result;
  Bytes bytes;
};

// Runs the export on a buffer filled with 0xCC. The length goes in as the capacity and comes back
// as the size written, to which the buffer is then cut. With a result other than MEDEX_OK the
// length is not used and the bytes are empty.
Created Create(int32_t kind, uint32_t capacity = 512) {
  Bytes buffer(capacity, 0xCC);
  uint32_t length = capacity;
  uint32_t result = IEEE20601_CreateMessage(kind, buffer.data(), &length);
  buffer.resize(result == MEDEX_OK ? length : 0);
  return {result, buffer};
}

// --- IEEE20601_CreateMessage ---------------------------------------------------------------

struct GoldenCase {
  const char* name;
  int32_t kind;
  // Compared as hex text, so a mismatch shows both APDUs in readable form.
  Bytes expected;
};

class CreateMessageGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(CreateMessageGolden, WritesTheApdu) {
  // The counter is shared by the whole test program, so it is set here to make the golden get
  // request carry id 1 whatever ran before.
  SetNextInvokeIdForTesting(1);
  Created created = Create(GetParam().kind);
  ASSERT_EQ(created.result, MEDEX_OK);
  EXPECT_EQ(Hex(created.bytes), Hex(GetParam().expected));
}

// Kinds 1 and 3 are absent because they produce no APDU here; their results are in the refusal
// cases below. Only the get request depends on the counter, as its invoke-id bytes 00 01 show.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CreateMessageGolden,
    ::testing::Values(GoldenCase{"AssociationResponse", 2, kAssociationResponse},
                      GoldenCase{"ReleaseResponse", 4, {0xE5, 0x00, 0x00, 0x02, 0x00, 0x00}},
                      GoldenCase{"Abort", 5, {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00}},
                      GoldenCase{"FirstMdsGetRequest", 6, MdsGetRequest(0x00, 0x01)}),
    [](const auto& info) { return std::string(info.param.name); });

// 47 bytes is one short of the 48 that the association response takes, so the two calls test both
// sides of the limit.
TEST(CreateMessage, AssociationResponseNeedsFortyEightBytes) {
  Bytes buffer(47, 0xCC);
  uint32_t length = 47;
  EXPECT_EQ(IEEE20601_CreateMessage(2, buffer.data(), &length), MEDEX_BUFFER_TOO_SMALL);
  // The length keeps the caller's capacity and is not replaced by the size needed, so a caller
  // cannot learn the right size from this refusal.
  EXPECT_EQ(length, 47u);
  EXPECT_EQ(buffer, Bytes(47, 0xCC)) << "a refused message leaves the buffer alone";
  Created created = Create(2, 48);
  EXPECT_EQ(created.result, MEDEX_OK);
  EXPECT_EQ(created.bytes.size(), 48u);
}

// Messages without an invoke-id on the wire use up a number too. Starting at 1, the association
// response takes 1, the abort takes 2, and the get request is sent with 3.
TEST(CreateMessage, GetRequestCarriesTheNextInvokeIdOfAnyOutgoingMessage) {
  SetNextInvokeIdForTesting(1);
  ASSERT_EQ(Create(2).result, MEDEX_OK);
  ASSERT_EQ(Create(5).result, MEDEX_OK);
  EXPECT_EQ(Hex(Create(6).bytes), Hex(MdsGetRequest(0x00, 0x03)));
}

// The id is a 16-bit field, so 65535 (FF FF) is followed by 0 and not by 1. Zero is therefore an
// ordinary id.
TEST(CreateMessage, InvokeIdWrapsFrom65535ToZero) {
  SetNextInvokeIdForTesting(65535);
  EXPECT_EQ(Hex(Create(6).bytes), Hex(MdsGetRequest(0xFF, 0xFF)));
  EXPECT_EQ(Hex(Create(6).bytes), Hex(MdsGetRequest(0x00, 0x00)));
}

struct RefusalCase {
  const char* name;
  int32_t kind;
  // Passes a null pointer for the buffer while the length, if given, still says 8.
  bool nullBuffer;
  bool nullLength;
  // The exact code matters, since it shows which check comes first when several arguments are
  // wrong.
  uint32_t expected;
};

class CreateMessageRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Both the fill bytes and the length must survive the call. Capacity 8 is enough for the six bytes
// of a release response or an abort, so those refusals come from the null pointer and not from the
// size.
TEST_P(CreateMessageRefusal, ReturnsTheCodeAndWritesNothing) {
  const RefusalCase& c = GetParam();
  Bytes buffer(8, 0xCC);
  uint32_t length = 8;
  uint32_t result = IEEE20601_CreateMessage(c.kind, c.nullBuffer ? nullptr : buffer.data(),
                                            c.nullLength ? nullptr : &length);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(buffer, Bytes(8, 0xCC));
  EXPECT_EQ(length, 8u);
}

// The order of checks can be read from the cases. A bad kind wins over null pointers, and a null
// buffer wins over a capacity of 8 that is too small for the association response. Kind 3 returns
// MEDEX_OK with nothing written and the length still 8, so MEDEX_OK alone does not prove that
// there is an APDU to send.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CreateMessageRefusal,
    ::testing::Values(RefusalCase{"KindZeroBeforePointers", 0, true, true, MEDEX_BAD_KIND},
                      RefusalCase{"KindSeven", 7, true, true, MEDEX_BAD_KIND},
                      RefusalCase{"NegativeKind", -1, false, false, MEDEX_BAD_KIND},
                      RefusalCase{"ReleaseRequestBuildsNothing", 3, false, false, MEDEX_OK},
                      RefusalCase{"AssociationRequestInManagerRole", 1, false, false, MEDEX_BUILD_FAILED},
                      RefusalCase{"ResponseNullBuffer", 2, true, false, MEDEX_BAD_ARGUMENT},
                      RefusalCase{"ReleaseResponseNullLength", 4, false, true, MEDEX_BAD_ARGUMENT},
                      RefusalCase{"AbortNullBuffer", 5, true, false, MEDEX_BAD_ARGUMENT},
                      RefusalCase{"GetRequestNullLength", 6, false, true, MEDEX_BAD_ARGUMENT}),
    [](const auto& info) { return std::string(info.param.name); });

// Both calls return false even in normal use, so false is no sign of failure here. The get
// requests before and after them carry ids 1 and 2, which shows that neither call resets the
// counter.
TEST(CreateMessage, InitializeAndReleaseChangeNothing) {
  EXPECT_FALSE(IEEE20601_Initialize(nullptr));
  SetNextInvokeIdForTesting(1);
  Created before = Create(6);
  EXPECT_FALSE(IEEE20601_Release());
  EXPECT_FALSE(IEEE20601_Initialize(nullptr));
  Created after = Create(6);
  EXPECT_EQ(Hex(before.bytes), Hex(MdsGetRequest(0x00, 0x01)));
  EXPECT_EQ(Hex(after.bytes), Hex(MdsGetRequest(0x00, 0x02))) << "the counter carries over";
}

// --- IEEE20601_GetMessageType ----------------------------------------------------------------

// An association request as a weighing scale sends it.
const Bytes kAgentAssociationRequest = {
    0xE2, 0x00, 0x00, 0x32,              // aarq, length 50
    0x80, 0x00, 0x00, 0x00,              // assoc-version 1
    0x00, 0x01, 0x00, 0x2A,              // data-proto-list: 1 entry, 42 bytes
    0x50, 0x79,                          //   data-proto-id 20601
    0x00, 0x26,                          //   data-proto-info: 38 bytes
    0x80, 0x00, 0x00, 0x00,              //     protocol-version 1
    0xA0, 0x00,                          //     encoding-rules MDER or PER
    0x80, 0x00, 0x00, 0x00,              //     nomenclature-version 1
    0x00, 0x00, 0x00, 0x00,              //     functional-units
    0x00, 0x80, 0x00, 0x00,              //     system-type agent
    0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // system-id
    0x40, 0x00,                          //     dev-config-id 16384
    0x00, 0x01, 0x01, 0x00,              //     data-req-mode-capab
    0x00, 0x00, 0x00, 0x00,              //     option-list: empty
};

// A confirmed event report carrying a configuration: one numeric object, body mass.
const Bytes kConfigReport = {
    0xE7, 0x00, 0x00, 0x28,  // prst, length 40
    0x00, 0x26,              // octet string of 38
    0x12, 0x34,              // invoke-id
    0x01, 0x01, 0x00, 0x20,  // roiv-cmip-confirmed-event-report, length 32
    0x00, 0x00,              //   obj-handle: the MDS
    0xFF, 0xFF, 0xFF, 0xFF,  //   event-time
    0x0D, 0x1C,              //   event-type MDC_NOTI_CONFIG
    0x00, 0x16,              //   event-info: 22 bytes
    0x40, 0x00,              //     config-report-id 16384
    0x00, 0x01, 0x00, 0x10,  //     config-obj-list: 1 object, 16 bytes
    0x00, 0x06,              //       obj-class numeric
    0x00, 0x01,              //       obj-handle 1
    0x00, 0x01, 0x00, 0x08,  //       attributes: 1, 8 bytes
    0x09, 0x2F,              //         attribute-id MDC_ATTR_ID_TYPE
    0x00, 0x04,              //         attribute-value: 4 bytes
    0x00, 0x02, 0xE1, 0x40,  //         partition 2, code 57664
};

// An unconfirmed event report of a fixed scan: no answer is due.
const Bytes kUnconfirmedScanReport = {
    0xE7, 0x00, 0x00, 0x1A,  // prst, length 26
    0x00, 0x18,              // octet string of 24
    0x00, 0x07,              // invoke-id
    0x01, 0x00, 0x00, 0x12,  // roiv-cmip-event-report, length 18
    0x00, 0x00,              //   obj-handle
    0x00, 0x00, 0x00, 0x10,  //   event-time
    0x0D, 0x1D,              //   event-type MDC_NOTI_SCAN_REPORT_FIXED
    0x00, 0x08,              //   event-info: 8 bytes
    0x00, 0x01, 0x00, 0x02,  //     data-req-id, scan-report-no
    0x00, 0x00, 0x00, 0x00,  //     observations: none
};

// The same scan report, confirmed.
Bytes ConfirmedScanReport() {
  Bytes bytes = kUnconfirmedScanReport;
  // Byte 9 is the low byte of the choice tag at bytes 8 and 9, so 0x0100 becomes 0x0101. The body
  // has the same layout in both forms, so no length has to change.
  bytes[9] = 0x01;
  return bytes;
}

struct TypeCase {
  const char* name;
  Bytes bytes;
  uint32_t result;
  // Uses the numbers that IEEE20601_CreateMessage takes, with 0 for an APDU that could not be
  // classified.
  uint32_t kind;
};

class GetMessageType : public ::testing::TestWithParam<TypeCase> {};

// The kind starts as 0xAA, a value no case expects, so the check proves that the export writes it
// on failure as well as on success.
TEST_P(GetMessageType, ClassifiesTheApdu) {
  const TypeCase& c = GetParam();
  uint32_t kind = 0xAA;
  EXPECT_EQ(IEEE20601_GetMessageType(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &kind), c.result);
  EXPECT_EQ(kind, c.kind);
}

// Bytes after the announced length are ignored, but a length beyond the input fails. For a prst
// the octets inside must decode too: 12 34 alone is an invoke-id with nothing after it, and an
// inner length of 9 has only two bytes behind it. Kind 6 covers data APDUs of either direction,
// both the agent's report and our own get request.
INSTANTIATE_TEST_SUITE_P(
    Apdus, GetMessageType,
    ::testing::Values(
        TypeCase{"Abort", {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00}, MEDEX_OK, 5},
        TypeCase{"AbortWithTrailingBytes", {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00, 0xFF, 0xFF}, MEDEX_OK, 5},
        TypeCase{"ReleaseRequest", {0xE4, 0x00, 0x00, 0x02, 0x00, 0x00}, MEDEX_OK, 3},
        TypeCase{"ReleaseResponse", {0xE5, 0x00, 0x00, 0x02, 0x00, 0x00}, MEDEX_OK, 4},
        TypeCase{"AgentAssociationRequest", kAgentAssociationRequest, MEDEX_OK, 1},
        TypeCase{"OurAssociationResponse", kAssociationResponse, MEDEX_OK, 2},
        TypeCase{"ConfigReport", kConfigReport, MEDEX_OK, 6},
        TypeCase{"MdsGetRequest", MdsGetRequest(0, 1), MEDEX_OK, 6},
        TypeCase{"AssociationRequestWithoutBody", {0xE2, 0x00, 0x00, 0x00}, MEDEX_DECODE_FAILED, 0},
        TypeCase{"UnknownTag", {0xE8, 0x00, 0x00, 0x00}, MEDEX_DECODE_FAILED, 0},
        TypeCase{"ThreeBytes", {0xE6, 0x00, 0x00}, MEDEX_DECODE_FAILED, 0},
        TypeCase{"LengthPastTheEnd", {0xE6, 0x00, 0x00, 0x04, 0x00, 0x00}, MEDEX_DECODE_FAILED, 0},
        TypeCase{"PrstNotADataApdu", {0xE7, 0x00, 0x00, 0x04, 0x00, 0x02, 0x12, 0x34}, MEDEX_DECODE_FAILED, 0},
        TypeCase{"PrstLengthPastItsOctets", {0xE7, 0x00, 0x00, 0x04, 0x00, 0x09, 0x12, 0x34}, MEDEX_DECODE_FAILED,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A zero length is refused even though the pointer is good, and a null pointer even though the
// length is 6. The code differs from that of undecodable bytes, but the kind is set to 0 in the
// same way.
TEST(GetMessageTypeArguments, EmptyOrMissingBytesAreRefused) {
  uint32_t kind = 0xAA;
  const uint8_t abort[] = {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00};
  EXPECT_EQ(IEEE20601_GetMessageType(abort, 0, &kind), MEDEX_BAD_ARGUMENT);
  EXPECT_EQ(kind, 0u);
  // Set again so that the second check cannot pass on the zero left by the first call.
  kind = 0xAA;
  EXPECT_EQ(IEEE20601_GetMessageType(nullptr, 6, &kind), MEDEX_BAD_ARGUMENT);
  EXPECT_EQ(kind, 0u);
}

// --- IEEE20601_CreateResponseForDataMessage ---------------------------------------------------

struct ResponseCase {
  const char* name;
  Bytes received;
  // 1 means the APDU was handled, with or without an answer; 0 means it failed to decode;
  // 0xFFFFFFFF means it decoded but is not a data APDU. These are not the MEDEX codes.
  uint32_t result;
  Bytes response;  // empty: nothing is to be sent
};

class DataResponse : public ::testing::TestWithParam<ResponseCase> {};

// The length starts at 512 and is then used to cut the response. A call that left it alone would
// yield 512 fill bytes where an empty answer is expected, so the cases without an answer prove
// that 0 was written.
TEST_P(DataResponse, AnswersWithTheLengthAlwaysWritten) {
  const ResponseCase& c = GetParam();
  Bytes response(512, 0xCC);
  uint32_t length = 512;
  uint32_t result = IEEE20601_CreateResponseForDataMessage(c.received.data(), static_cast<uint32_t>(c.received.size()),
                                                           response.data(), &length);
  EXPECT_EQ(result, c.result);
  // Guards the resize below, which should only ever shorten the buffer.
  ASSERT_LE(length, 512u);
  response.resize(length);
  EXPECT_EQ(Hex(response), Hex(c.response));
}

// An answer repeats the invoke-id, obj-handle and event-type of the report. The accepted
// configuration also echoes its report id: 2 + 4 + 2 + 2 + 4 bytes give length 14, and the whole
// APDU is 26 bytes. Result 1 with no bytes means there is nothing to send. In the last case the
// outer layers decode, but the event-info ends after the config-report-id and has no object list,
// so the result is 0.
INSTANTIATE_TEST_SUITE_P(
    DataApdus, DataResponse,
    ::testing::Values(
        ResponseCase{"ConfigurationAccepted", kConfigReport, 1,
                     {0xE7, 0x00, 0x00, 0x16,  // prst, length 22
                      0x00, 0x14,              // octet string of 20
                      0x12, 0x34,              // the report's invoke-id
                      0x02, 0x01, 0x00, 0x0E,  // rors-cmip-confirmed-event-report, length 14
                      0x00, 0x00,              //   obj-handle
                      0x00, 0x00, 0x00, 0x00,  //   currentTime
                      0x0D, 0x1C,              //   event-type MDC_NOTI_CONFIG
                      0x00, 0x04,              //   event-reply-info: 4 bytes
                      0x40, 0x00,              //     config-report-id echoed
                      0x00, 0x00}},            //     accepted-config
        ResponseCase{"ConfirmedScanReport", ConfirmedScanReport(), 1,
                     {0xE7, 0x00, 0x00, 0x12, 0x00, 0x10, 0x00, 0x07,  // prst, invoke-id echoed
                      0x02, 0x01, 0x00, 0x0A,                          // event report result, 10 bytes
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              //   obj-handle, currentTime
                      0x0D, 0x1D, 0x00, 0x00}},                        //   event-type, no reply info
        ResponseCase{"UnconfirmedReportNeedsNoAnswer", kUnconfirmedScanReport, 1, {}},
        ResponseCase{"GetRequestNeedsNoAnswer", MdsGetRequest(0, 9), 1, {}},
        ResponseCase{"AbortIsNoDataApdu", {0xE6, 0x00, 0x00, 0x02, 0x00, 0x00}, 0xFFFFFFFFu, {}},
        ResponseCase{"UndecodableBytesFail", {0xE7, 0x00, 0x00, 0x04, 0x00, 0x02, 0x12}, 0, {}},
        ResponseCase{"ConfigReportWithBrokenBody",
                     {0xE7, 0x00, 0x00, 0x14, 0x00, 0x12, 0x00, 0x01, 0x01, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x0D, 0x1C, 0x00, 0x02, 0x40, 0x00},
                     0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer to this report takes 26 bytes and only 10 are offered. Unlike
// IEEE20601_CreateMessage, which keeps the caller's length when the buffer is too small, this
// export sets it to 0, and the result is the same 0 as for undecodable bytes.
TEST(DataResponseArguments, TooSmallABufferIsAFailureWithLengthZero) {
  Bytes response(10, 0xCC);
  uint32_t length = 10;
  EXPECT_EQ(IEEE20601_CreateResponseForDataMessage(kConfigReport.data(), static_cast<uint32_t>(kConfigReport.size()),
                                                   response.data(), &length),
            0u);
  EXPECT_EQ(length, 0u);
}

}  // namespace
