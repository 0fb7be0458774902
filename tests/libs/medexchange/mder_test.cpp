// The MDER coders over the generated descriptors, and the message class's encode and decode.
#include <medexchange/Document.h>
#include <medexchange/Mder.h>
#include <medexchange/Message.h>

#include "bytes.h"

#include "AttributeIdList.h"
#include "BITS-32.h"
#include "HANDLE.h"
#include "INT-I16.h"
#include "INT-U16.h"
#include "INT-U32.h"
#include "OCTET_STRING.h"
#include "SystemModel.h"

#include <platform/trace.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>

namespace {

using namespace kx::medex;

// Copies the encoder's result into Bytes and frees the encoder's buffer, which belongs to the
// caller. A failed encoding gives empty Bytes, so tests of failure check for empty(). The value
// must have the C type that the descriptor describes, since it is passed as an untyped pointer.
Bytes Encode(asn_TYPE_descriptor_t* td, const void* value) {
  uint8_t* out = nullptr;
  size_t length = 0;
  asn_enc_rval_t rv = MderEncodeToBuffer(td, value, &out, &length);
  Bytes bytes;
  if (rv.encoded >= 0) bytes.assign(out, out + length);
  std::free(out);
  return bytes;
}

// Holds a decoded value for the length of a test and frees it through its descriptor. T has to
// match the descriptor's C type, because the cast from void* checks nothing.
template <typename T>
struct Decoded {
  asn_TYPE_descriptor_t* td;
  T* value = nullptr;
  asn_dec_rval_code_e code;
  Decoded(asn_TYPE_descriptor_t* type, const Bytes& bytes) : td(type) {
    void* out = nullptr;
    // Only the result code is kept. The value is taken over whatever the code says, so that
    // anything allocated before a failure is freed too.
    code = MderDecodeBuffer(td, &out, bytes.data(), bytes.size()).code;
    value = static_cast<T*>(out);
  }
  ~Decoded() {
    // The last argument 0 frees the structure itself as well as its contents.
    if (value) td->free_struct(td, value, 0);
  }
};

// As a signed 16-bit number 80 00 would be -32768. The unsigned type must give 32768, so the
// decoder may not extend the top bit.
TEST(MderIntegers, U16TopBitRoundTrips) {
  long value = 0x8000;
  EXPECT_EQ(Hex(Encode(&asn_DEF_INT_U16, &value)), "80 00");
  Decoded<long> back(&asn_DEF_INT_U16, {0x80, 0x00});
  ASSERT_EQ(back.code, RC_OK);
  EXPECT_EQ(*back.value, 32768);
}

TEST(MderIntegers, U32AllOnesRoundTrips) {
  // Unsigned long, because 0xFFFFFFFF does not fit a long on platforms where that has 32 bits.
  unsigned long value = 0xFFFFFFFFul;
  EXPECT_EQ(Hex(Encode(&asn_DEF_INT_U32, &value)), "FF FF FF FF");
  Decoded<unsigned long> back(&asn_DEF_INT_U32, {0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(back.code, RC_OK);
  EXPECT_EQ(*back.value, 0xFFFFFFFFul);
}

// The same two bytes would be 65534 in an unsigned type. Here FF FE has to fill the upper bits of
// the long with ones to give -2.
TEST(MderIntegers, SignedValuesAreSignExtendedBothWays) {
  long value = -2;
  EXPECT_EQ(Hex(Encode(&asn_DEF_INT_I16, &value)), "FF FE");
  Decoded<long> back(&asn_DEF_INT_I16, {0xFF, 0xFE});
  ASSERT_EQ(back.code, RC_OK);
  EXPECT_EQ(*back.value, -2);
}

// HANDLE is written in two bytes like INT-U16. One byte of input is therefore too short, and the
// decoder answers with RC_FAIL.
TEST(MderIntegers, DerivedTypesUseTheirBaseWidth) {
  long handle = 0x1234;
  EXPECT_EQ(Hex(Encode(&asn_DEF_HANDLE, &handle)), "12 34");
  Decoded<long> shortInput(&asn_DEF_HANDLE, {0x12});
  EXPECT_EQ(shortInput.code, RC_FAIL);
}

// The length takes two bytes, high byte first, so eight characters become ten bytes.
TEST(MderStrings, UnconstrainedOctetStringHasALength) {
  OCTET_STRING_t text{};
  OCTET_STRING_fromBuf(&text, "12345678", 8);
  EXPECT_EQ(Hex(Encode(&asn_DEF_OCTET_STRING, &text)), "00 08 31 32 33 34 35 36 37 38");
  // The structure lives on the stack and only its buffer was allocated, so the contents alone are
  // freed.
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_OCTET_STRING, &text);
}

TEST(MderStrings, Bits32AreFourBytesWithoutLength) {
  BIT_STRING_t bits{};
  uint8_t bytes[] = {0x80, 0x00, 0x00, 0x01};
  // Points at a local array, so this value must not be passed to the free macros used in the other
  // tests.
  bits.buf = bytes;
  bits.size = 4;
  EXPECT_EQ(Hex(Encode(&asn_DEF_BITS_32, &bits)), "80 00 00 01");
  bits.size = 3;
  EXPECT_TRUE(Encode(&asn_DEF_BITS_32, &bits).empty()) << "a BITS-32 of three bytes breaks its size";
}

// 65536 is one more than a 16-bit length can hold.
TEST(MderStrings, SixtyFourKiBCannotBeEncoded) {
  std::vector<char> big(65536, 'x');
  OCTET_STRING_t text{};
  OCTET_STRING_fromBuf(&text, big.data(), static_cast<int>(big.size()));
  // A marker that is no real address. The encoder must replace it with null on failure, so that a
  // caller can free the pointer without looking at the result first.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t length = 7;
  EXPECT_LT(MderEncodeToBuffer(&asn_DEF_OCTET_STRING, &text, &out, &length).encoded, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0u);
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_OCTET_STRING, &text);
}

TEST(MderStrings, AnApduAboveSixtyFourKiBCannotBeEncoded) {
  // Two strings of 40000 bytes fit the 16-bit lengths one by one, not together.
  SystemModel_t model{};
  // OCTET_STRING_fromBuf copies its input, so both fields can be filled from this one buffer. With
  // their length bytes they come to 2 * 40002 = 80004, above the 65535 limit.
  std::vector<char> half(40000, 'y');
  OCTET_STRING_fromBuf(&model.manufacturer, half.data(), static_cast<int>(half.size()));
  OCTET_STRING_fromBuf(&model.model_number, half.data(), static_cast<int>(half.size()));
  EXPECT_TRUE(Encode(&asn_DEF_SystemModel, &model).empty());
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_SystemModel, &model);
}

// Both header words are written even when there are no elements: two bytes of count, then two
// bytes of length.
TEST(MderLists, EmptySequenceOfIsCountAndLengthZero) {
  AttributeIdList_t list{};
  EXPECT_EQ(Hex(Encode(&asn_DEF_AttributeIdList, &list)), "00 00 00 00");
}

// The header says 2 elements in 4 bytes. Encoding the decoded list again must give the input back,
// which checks that count and length are worked out from the elements.
TEST(MderLists, ElementsFollowTheirCountAndLength) {
  Decoded<AttributeIdList_t> list(&asn_DEF_AttributeIdList, {0x00, 0x02, 0x00, 0x04, 0x09, 0x2F, 0x0A, 0x46});
  ASSERT_EQ(list.code, RC_OK);
  ASSERT_EQ(list.value->list.count, 2);
  EXPECT_EQ(*list.value->list.array[0], 0x092F);
  EXPECT_EQ(*list.value->list.array[1], 0x0A46);
  EXPECT_EQ(Hex(Encode(&asn_DEF_AttributeIdList, list.value)), "00 02 00 04 09 2F 0A 46");
}

// The count claims 65535 elements while the length covers two bytes, enough for a single one. The
// decoder has to stop at the end of the input, and Decoded frees whatever had been built by then.
TEST(MderLists, CountBeyondTheInputFailsWithoutReadingPastIt) {
  Decoded<AttributeIdList_t> list(&asn_DEF_AttributeIdList, {0xFF, 0xFF, 0x00, 0x02, 0x09, 0x2F});
  EXPECT_NE(list.code, RC_OK);
}

// Both the buffer pointer and the length are required. Leaving out either one fails with -1, even
// for a value that could be encoded.
TEST(MderEntryPoints, MissingOutArgumentsFail) {
  long value = 1;
  size_t length = 0;
  uint8_t* out = nullptr;
  EXPECT_EQ(MderEncodeToBuffer(&asn_DEF_INT_U16, &value, nullptr, &length).encoded, -1);
  EXPECT_EQ(MderEncodeToBuffer(&asn_DEF_INT_U16, &value, &out, nullptr).encoded, -1);
}

// The strings must have buffers of their own, since the original and the copy are freed
// separately. The copy was allocated as a whole and is freed whole; the original is on the stack
// and only loses its contents.
TEST(MderEntryPoints, CloneIsADeepCopy) {
  SystemModel_t model{};
  OCTET_STRING_fromBuf(&model.manufacturer, "TheCompany", 10);
  OCTET_STRING_fromBuf(&model.model_number, "TheScaleABC", 11);
  auto* copy = static_cast<SystemModel_t*>(MderCloneValue(&asn_DEF_SystemModel, &model));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->manufacturer.buf, model.manufacturer.buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->model_number.buf), copy->model_number.size), "TheScaleABC");
  ASN_STRUCT_FREE(asn_DEF_SystemModel, copy);
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_SystemModel, &model);
}

// --- C11073Message -------------------------------------------------------------------------------

struct Received {
  std::unique_ptr<C11073Message> message;
  // What Decode returned: 1 for a message that decoded fully, 0 otherwise.
  int result;
};

// Builds a message from received bytes and decodes it. The document is attached before Decode,
// because the data APDU inside a prst is only decoded with one; withDocument = false tests that
// case. The message is returned even on failure so that its error text can be checked.
Received DecodeReceived(const Bytes& bytes, bool withDocument = true) {
  auto message = std::make_unique<C11073Message>(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (withDocument) message->m_pDoc = TheApp().m_pDocument;
  int result = message->Decode();
  return {std::move(message), result};
}

// Failure is reported in three places that must agree: the result 0, a cleared m_bValid and a line
// in m_strErrors, which ends in CR LF.
TEST(MessageDecode, UnknownTagLeavesTheReasonInTheErrorLog) {
  Received received = DecodeReceived({0xE8, 0x00, 0x00, 0x00});
  EXPECT_EQ(received.result, 0);
  EXPECT_EQ(received.message->m_bValid, 0u);
  EXPECT_EQ(received.message->m_strErrors, "Could not MDER decode\r\n");
}

// The outer APDU is well formed, but its two octets 12 34 are no complete data APDU. The outer
// structure stays in m_Apdu, and the error text names the inner step as the one that failed.
TEST(MessageDecode, PrstThatIsNoDataApduKeepsTheApdu) {
  Received received = DecodeReceived({0xE7, 0x00, 0x00, 0x04, 0x00, 0x02, 0x12, 0x34});
  EXPECT_EQ(received.result, 0);
  EXPECT_EQ(received.message->m_bValid, 0u);
  ASSERT_NE(received.message->m_Apdu, nullptr);
  EXPECT_EQ(received.message->m_Apdu->present, ApduType_PR_prst);
  EXPECT_EQ(received.message->m_strErrors, "Could not decode the Prst portion of the message\r\n");
}

// After success the message holds the inner data APDU only, with m_Apdu back to null. Code that
// handles a decoded message must therefore check which of the two pointers is set.
TEST(MessageDecode, DataApduReplacesTheApdu) {
  Received received = DecodeReceived({0xE7, 0x00, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x05, 0x01, 0x03, 0x00, 0x06, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(received.result, 1);
  EXPECT_EQ(received.message->m_Apdu, nullptr);
  ASSERT_NE(received.message->m_DataApdu, nullptr);
  EXPECT_EQ(received.message->m_DataApdu->invoke_id, 5);
  EXPECT_EQ(received.message->m_strName, "Data APDU");
  EXPECT_EQ(received.message->m_bInitiating, 1u);
}

// Without a document the outer APDU is still decoded and kept, but Decode returns 0.
TEST(MessageDecode, PrstWithoutDocumentIsNotValid) {
  Received received = DecodeReceived({0xE7, 0x00, 0x00, 0x04, 0x00, 0x02, 0x12, 0x34}, false);
  EXPECT_EQ(received.result, 0);
  EXPECT_NE(received.message->m_Apdu, nullptr);
}

struct KindNameCase {
  uint8_t tag;
  const char* name;
  // 1 for the release request and the abort, 0 for the release response, which answers another
  // message.
  uint32_t initiating;
};

class MessageKindNames : public ::testing::TestWithParam<KindNameCase> {};

TEST_P(MessageKindNames, DecodeNamesTheKind) {
  // All three tags take the same two-byte body, so the tag alone decides the name and the
  // initiating flag.
  Received received = DecodeReceived({GetParam().tag, 0x00, 0x00, 0x02, 0x00, 0x00});
  EXPECT_EQ(received.result, 1);
  EXPECT_EQ(received.message->m_strName, GetParam().name);
  EXPECT_EQ(received.message->m_bInitiating, GetParam().initiating);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MessageKindNames,
                         ::testing::Values(KindNameCase{0xE4, "Association Release Request", 1},
                                           KindNameCase{0xE5, "Association Release Response", 0},
                                           KindNameCase{0xE6, "Association Abort", 1}));

// Having a document is not enough. Encode needs a message that was built or decoded before, and
// returns 2 when both pointers are null.
TEST(MessageEncode, NothingToEncodeIsAnInternalIssue) {
  C11073Message message(TheApp().m_pDocument);
  EXPECT_EQ(message.Encode(), 2);
  EXPECT_EQ(message.m_strErrors, "Internal issue: Neither m_Apdu nor m_DataApdu were set\r\n");
}

// Building the request works without a document and already sets the name, but encoding it does
// not. Here 0 means that the build succeeded, while 2 from Encode means failure.
TEST(MessageEncode, DataApduWithoutDocumentFails) {
  C11073Message message(nullptr);
  ASSERT_EQ(message.BuildMdsGetRequest(), 0);
  EXPECT_EQ(message.Encode(), 2);
  EXPECT_EQ(message.m_strErrors, "Failed MDER Encoding\r\n");
  // The trailing space belongs to the name and is compared as well.
  EXPECT_EQ(message.m_strName, "MDS Object, Get Request ");
}

// The number is taken in the constructor, before anything is built or encoded. From 65535 the
// first message gets 65535, the second wraps to 0, and 1 is next.
TEST(MessageEncode, OutgoingMessagesTakeTheCounterEvenWithoutAnInvokeId) {
  SetNextInvokeIdForTesting(65535);
  C11073Message first(nullptr);
  C11073Message second(nullptr);
  EXPECT_EQ(first.m_nInvokeId, 65535u);
  EXPECT_EQ(second.m_nInvokeId, 0u);
  EXPECT_EQ(NextInvokeIdForTesting(), 1u);
}

}  // namespace

namespace {

using namespace kx::medex;

// Output callback for the printer. The last argument must point to a std::string; returning 0
// tells the printer to go on, where a negative value would stop it.
int AppendText(const void* bytes, size_t size, void* text) {
  static_cast<std::string*>(text)->append(static_cast<const char*>(bytes), size);
  return 0;
}

// Decodes the bytes and collects what the descriptor's own printer writes, starting at indentation
// level 0. The value is freed before returning.
std::string Printed(asn_TYPE_descriptor_t* td, const Bytes& bytes) {
  void* value = nullptr;
  EXPECT_EQ(MderDecodeBuffer(td, &value, bytes.data(), bytes.size()).code, RC_OK);
  std::string text;
  td->print_struct(td, value, 0, AppendText, &text);
  td->free_struct(td, value, 0);
  return text;
}

// A data APDU: a confirmed event report of a configuration with one Type attribute.
const Bytes kConfigEventApdu = {
    0x12, 0x34,              // invoke-id
    0x01, 0x01, 0x00, 0x20,  // roiv-cmip-confirmed-event-report, length 32
    0x00, 0x00,              //   obj-handle
    0xFF, 0xFF, 0xFF, 0xFF,  //   event-time
    0x0D, 0x1C,              //   event-type MDC_NOTI_CONFIG
    0x00, 0x16,              //   event-info: 22 bytes
    0x40, 0x00,              //     config-report-id
    0x00, 0x01, 0x00, 0x10,  //     one object, 16 bytes
    0x00, 0x06, 0x00, 0x01,  //       obj-class, obj-handle
    0x00, 0x01, 0x00, 0x08,  //       one attribute, 8 bytes
    0x09, 0x2F, 0x00, 0x04,  //         MDC_ATTR_ID_TYPE, 4 bytes
    0x00, 0x02, 0xE1, 0x40,  //         partition 2, code 57664
};

// The type of an open field is chosen by another field of the same sequence: event-type 0x0D1C
// selects ConfigReport, and attribute-id 0x092F selects TYPE one level deeper. The code 57664 is
// E1 40 from the last two bytes, so finding it shows that the inner value was really decoded.
TEST(Printer, ResolvesOpenTypesByTheirDefiningField) {
  std::string text = Printed(&asn_DEF_DataApdu, kConfigEventApdu);
  EXPECT_NE(text.find(" (ANY DEFINED BY event-type=MDC_NOTI_CONFIG) ConfigReport ::= {"), std::string::npos) << text;
  EXPECT_NE(text.find(" (ANY DEFINED BY attribute-id=MDC_ATTR_ID_TYPE) TYPE ::= {"), std::string::npos) << text;
  EXPECT_NE(text.find("code: 57664"), std::string::npos) << text;
}

// Decoding still succeeds, since the lengths are unchanged. Only the printer lacks a type for the
// event-info and falls back to hex, so the attributes inside are not resolved either.
TEST(Printer, UnknownDefiningValueIsPrintedAsBytes) {
  Bytes unknown = kConfigEventApdu;
  unknown[12] = 0x27;  // event-type 0x271C: not an event the printer knows
  std::string text = Printed(&asn_DEF_DataApdu, unknown);
  EXPECT_EQ(text.find("ANY DEFINED BY event-type"), std::string::npos) << text;
  EXPECT_NE(text.find("40 00 00 01 00 10 00 06"), std::string::npos) << text;
}

// The resolver says with -1 that it does not apply, and it must write nothing in that case, so
// that a caller can print the field in another way.
TEST(Printer, ResolverRefusesSequencesWithoutOpenTypes) {
  std::string text;
  long value = 1;
  EXPECT_EQ(PrintAnyDefinedBy(&asn_DEF_ApduType, &value, &value, 0, AppendText, &text), -1);
  EXPECT_TRUE(text.empty());
}

TEST(CoderTrace, StepLinesReachTheTraceSinkOnlyWhileItIsOn) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it must be removed before the test ends.
  // Each text is copied because the record is only used during the call.
  kx::platform::SetTraceSink([&](const kx::platform::TraceRecord& record) { lines.emplace_back(record.text); });
  void* apdu = nullptr;
  Bytes unknownTag = {0xE8, 0x00, 0x00, 0x00};
  EXPECT_EQ(MderDecodeBuffer(&asn_DEF_ApduType, &apdu, unknownTag.data(), unknownTag.size()).code, RC_FAIL);
  // An empty sink turns tracing off.
  kx::platform::SetTraceSink({});
  if (apdu) ASN_STRUCT_FREE(asn_DEF_ApduType, apdu);
  // The lines are compared whole: the first ends in a newline, the second does not.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "MDER CHOICE could not find the tag\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to decode element ApduType"), lines.end());
  size_t seen = lines.size();
  // Freeing does not clear the pointer. It has to be null again so that the decoder allocates a
  // new structure instead of filling the freed one.
  apdu = nullptr;
  MderDecodeBuffer(&asn_DEF_ApduType, &apdu, unknownTag.data(), unknownTag.size());
  if (apdu) ASN_STRUCT_FREE(asn_DEF_ApduType, apdu);
  EXPECT_EQ(lines.size(), seen);
}

}  // namespace
