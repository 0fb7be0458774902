// The class request layer: the request records it hands the device, the
// two-stage GET RANGE that takes exactly the block announced, the range
// check of each value type, and the same requests answered by the
// simulated UAC 3.0 device.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

#include <audiotests/requests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

using uac3::RequestServices;

// Checks the class request layer against two kinds of device, both reached through the perform
// function of RequestServices. First, lambdas record the requests or play back scripted answers,
// which pins down the record fields, the lengths asked for and the handling of short, long and
// refused answers. Then the same calls go to a simulated device, whose stored values, refusals and
// fallback between alternate settings are checked. A result of zero or more is a byte count and a
// negative one a failure. The lambdas capture local containers by reference, so those must outlive
// the services that use them.
TEST(ClassRequestRecordTest, IsNineBytesInTheOrderOfTheSetupFields) {
  uac3::UAC3_CLASS_REQUEST r;
  r.controlSelector = 0x02;
  r.channel = 0x01;
  r.interfaceNumber = 0x00;
  r.entityId = 0x05;
  r.wLength = 0x0102;
  uint8_t raw[9];
  // The length field starts at the odd offset 7, so any padding in the struct would shift it and
  // break the comparison.
  std::memcpy(raw, &r, sizeof raw);
  // The first three bytes come from the record's defaults, as the test assigns none of them. Then
  // follow selector 2, channel 1, interface 0, entity 5, and the length 0x0102 with its low byte
  // first.
  const uint8_t expected[9] = {0x01, 0x20, 0x00, 0x02, 0x01, 0x00, 0x05, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(raw, expected, sizeof raw));
}

// The send function hides which request is made, so one test body can check all three. The other
// fields are what the record must then hold.
struct RecordCase {
  const char* name;
  std::function<RETURN_CODE(const RequestServices&, uint8_t* data)> send;
  uint8_t bRequest;
  bool in;
  uint16_t length;
};

class RequestRecordTest : public testing::TestWithParam<RecordCase> {};

// Entity 5, selector 2, interface 3, channel 1 in every case.
TEST_P(RequestRecordTest, CarriesSelectorChannelEntityAndInterfaceWhereTheClassPutsThem) {
  const RecordCase& c = GetParam();
  std::vector<tagTS_CONTROL_REQUEST> sent;
  RequestServices s;
  s.perform = [&sent](tagTS_CONTROL_REQUEST& r) {
    // Copied, because the reference points at a record owned by the layer, and the fields are read
    // after the call has returned.
    sent.push_back(r);
    return RETURN_CODE{0};
  };
  uint8_t data[4] = {};
  // The result is ignored on purpose: the lambda answers 0 bytes, which a GET CUR of 4 bytes
  // counts as a failed read, and only the record matters here.
  c.send(s, data);
  ASSERT_EQ(sent.size(), 1u);
  const tagTS_CONTROL_REQUEST& r = sent[0];
  EXPECT_EQ(r.recipient, 0x01);
  EXPECT_EQ(r.requestType, 0x20);
  EXPECT_EQ(r.direction, c.in ? 1 : 0);
  EXPECT_EQ(r.bRequest, c.bRequest);
  // The high byte is selector 2 and the low byte channel 1.
  EXPECT_EQ(r.wValue, 0x0201);
  // The high byte is entity 5 and the low byte interface 3.
  EXPECT_EQ(r.wIndex, 0x0503);
  // The data belongs to one direction only. From here on the side in use must carry the length and
  // the caller's own pointer, while the other side stays at zero and null.
  EXPECT_EQ(c.in ? r.inLength : r.outLength, c.length);
  EXPECT_EQ(c.in ? r.outLength : r.inLength, 0);
  EXPECT_EQ(c.in ? r.pInBuffer : r.pOutBuffer, data);
  EXPECT_EQ(c.in ? r.pOutBuffer : r.pInBuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestRecordTest,
    testing::Values(
        RecordCase{"GetCur", [](const RequestServices& s, uint8_t* d) { return uac3::GetCur(s, 5, 2, 3, 1, 4, d); },
                   0x01, true, 4},
        RecordCase{"SetCur", [](const RequestServices& s, uint8_t* d) { return uac3::SetCur(s, 5, 2, 3, 1, 2, d); },
                   0x01, false, 2},
        RecordCase{"SetRange",
                   [](const RequestServices& s, uint8_t* d) { return uac3::SetRange(s, 5, 2, 3, 1, 3, d); }, 0x02,
                   false, 3}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// A device scripted answer by answer: each request takes the next one,
// copying its bytes and returning its code.
struct Answer {
  // Kept apart from the bytes so that a case can report a count that does not fit them, such as
  // 0x01000005 with five bytes.
  RETURN_CODE rc;
  Bytes bytes;
};

// Both arguments are captured by reference: the script is used up and the lengths are filled in
// while the caller watches, so they must live as long as the returned services.
RequestServices Scripted(std::deque<Answer>& answers, std::vector<uint16_t>& lengths) {
  RequestServices s;
  s.perform = [&answers, &lengths](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    // Logged before the script is consulted, so a request beyond the last answer still shows up in
    // the lengths and fails the comparison.
    lengths.push_back(r.inLength);
    if (answers.empty()) return uac3::kStall;
    const Answer a = answers.front();
    answers.pop_front();
    // Limits the copy to the buffer the request offers: the "LongSecond" case supplies six bytes
    // to a request for five.
    const size_t n = std::min<size_t>(a.bytes.size(), r.inLength);
    // A stall brings no bytes, and memcpy must not be called with the pointer of an empty vector,
    // which may be null.
    if (n != 0) std::memcpy(r.pInBuffer, a.bytes.data(), n);
    return a.rc;
  };
  return s;
}

// The subrange size is that of one MIN, MAX, RES triplet. The second length is therefore 2 + count
// * size: one subrange of 3 bytes gives 5, and 300 of 6 bytes give 1802.
struct RangeCase {
  const char* name;
  uint8_t subrangeSize;
  std::vector<Answer> answers;
  RETURN_CODE expected;
  std::vector<uint16_t> lengths;  // the wLength of each request sent
  size_t blockSize;               // what the caller holds afterwards
};

class GetRangeTest : public testing::TestWithParam<RangeCase> {};

// The count must equal the announced length exactly. A positive code is not enough: 0x01000005
// fails although its low byte is 5. When the computed block exceeds 65535 bytes, no second request
// may be sent at all.
TEST_P(GetRangeTest, TakesExactlyTheAnnouncedBlockOrNothing) {
  const RangeCase& c = GetParam();
  std::deque<Answer> answers(c.answers.begin(), c.answers.end());
  std::vector<uint16_t> lengths;
  // Starting with two bytes makes a failure visible: the expected size of 0 then proves that the
  // block was emptied and not merely left alone.
  std::vector<uint8_t> block = {0xAA, 0xBB};  // whatever it held before
  EXPECT_EQ(uac3::GetRange(Scripted(answers, lengths), 5, 2, 0, 0, c.subrangeSize, block), c.expected);
  EXPECT_EQ(lengths, c.lengths);
  EXPECT_EQ(block.size(), c.blockSize);
}

// The answer to the first stage is just the subrange count, low byte first, so 300 is sent as 2C
// 01.
Bytes Count(uint16_t n) { return Le16(n); }

INSTANTIATE_TEST_SUITE_P(
    Answers, GetRangeTest,
    testing::Values(
        RangeCase{"Exact", 3, {{2, Count(1)}, {5, Bytes{1, 0, 1, 2, 1}}}, 5, {2, 5}, 5},
        RangeCase{"ShortSecond", 3, {{2, Count(1)}, {4, Bytes{1, 0, 1, 2}}}, static_cast<RETURN_CODE>(0x80000000u),
                  {2, 5}, 0},
        RangeCase{"LongSecond", 3, {{2, Count(1)}, {6, Bytes{1, 0, 1, 2, 1, 0}}},
                  static_cast<RETURN_CODE>(0x80000000u), {2, 5}, 0},
        RangeCase{"TopByteSet", 3, {{2, Count(1)}, {0x01000005, Bytes{1, 0, 1, 2, 1}}},
                  static_cast<RETURN_CODE>(0x80000000u), {2, 5}, 0},
        RangeCase{"FirstStalls", 3, {{uac3::kStall, {}}}, uac3::kStall, {2}, 0},
        RangeCase{"SecondStalls", 3, {{2, Count(1)}, {uac3::kStall, {}}}, uac3::kStall, {2, 5}, 0},
        RangeCase{"ThreeHundredSubranges", 6, {{2, Count(300)}, {1802, Bytes(1802, 0)}}, 1802, {2, 1802}, 1802},
        RangeCase{"LargestBlock", 3, {{2, Count(21844)}, {65534, Bytes(65534, 0)}}, 65534, {2, 65534}, 65534},
        // 12 * 5462 + 2 = 65546 bytes: no wLength can ask for them.
        RangeCase{"BlockAbove65535", 12, {{2, Count(5462)}}, static_cast<RETURN_CODE>(0x80000000u), {2}, 0}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// A GET CUR asks for the control's size: an answer of fewer bytes is a
// failed read, whatever the buffer held before.
struct CurCase {
  const char* name;
  Answer answer;
  RETURN_CODE expected;
};

class GetCurTest : public testing::TestWithParam<CurCase> {};

// The reported count decides: 4 is a whole value, 0 and 3 turn into the insufficient data code,
// and a stall comes back unchanged.
TEST_P(GetCurTest, TakesOnlyAWholeValue) {
  std::deque<Answer> answers = {GetParam().answer};
  std::vector<uint16_t> lengths;
  uint8_t value[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(uac3::GetCur(Scripted(answers, lengths), 5, 2, 0, 0, 4, value), GetParam().expected);
  // One length in the list means one request: a short or refused answer is not tried again.
  EXPECT_EQ(lengths, std::vector<uint16_t>{4});
}

// Distinct from the general failure 0x80000000 that GetRange returns for a wrong length, so the
// two must not be swapped in the tables.
constexpr RETURN_CODE kInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);

INSTANTIATE_TEST_SUITE_P(
    Answers, GetCurTest,
    testing::Values(CurCase{"Whole", {4, Bytes{1, 2, 3, 4}}, 4}, CurCase{"NoData", {0, {}}, kInsufficientData},
                    CurCase{"OneByteShort", {3, Bytes{1, 2, 3}}, kInsufficientData},
                    CurCase{"Stalled", {uac3::kStall, {}}, uac3::kStall}),
    [](const testing::TestParamInfo<CurCase>& info) { return std::string(info.param.name); });

// ---- The range check of each value type ----

template <class T>
Bytes Block(std::initializer_list<std::array<T, 3>> triplets) {
  // Lays out a RANGE block as the device would send it: the subrange count in two bytes, then MIN,
  // MAX and RES of each triplet, low byte first. The cast to the unsigned type keeps the bit
  // pattern of a negative value, so -256 as a 16-bit value becomes 00 FF.
  Bytes b = Le16(static_cast<uint16_t>(triplets.size()));
  for (const auto& t : triplets)
    for (T v : t)
      for (size_t i = 0; i < sizeof(T); ++i)
        b.push_back(static_cast<uint8_t>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i)));
  return b;
}

// Collects what a check did to the outside: the rows it logged, the values it tried to set and the
// configurations it asked about.
struct CheckOutcome {
  RETURN_CODE rc = 0;
  std::vector<uint32_t> rows;
  std::vector<Bytes> setCur;  // the data of each SET CUR sent
  std::vector<uint8_t> aliveChecks;
};

// The limits hold the type's lower limit in the upper half and its upper limit in the lower half:
// 0x807F means -128 to 127 for a signed byte, and 0x05FF means 5 to 255 for an unsigned one. A
// setAnswer of 0 stands for a device that accepts everything and returns the number of bytes sent.
template <class T>
CheckOutcome RunCheck(const Bytes& block, uint64_t limits, RETURN_CODE setAnswer = 0) {
  CheckOutcome out;
  RecordingLog log;
  RequestServices s;
  s.perform = [&out, setAnswer](tagTS_CONTROL_REQUEST& r) {
    // The four expectations hold for every request the check sends: a SET CUR to selector 2 on
    // channel 3, and entity 7 on interface 0, matching the target built below.
    EXPECT_EQ(r.direction, 0);
    EXPECT_EQ(r.bRequest, 0x01);
    EXPECT_EQ(r.wValue, 0x0203);
    EXPECT_EQ(r.wIndex, 0x0700);
    const auto* data = static_cast<const uint8_t*>(r.pOutBuffer);
    // Copies the bytes now, as the buffer belongs to the check and need not survive the call.
    out.setCur.emplace_back(data, data + r.outLength);
    return setAnswer != 0 ? setAnswer : static_cast<RETURN_CODE>(r.outLength);
  };
  s.checkAlive = [&out](uint8_t index) {
    out.aliveChecks.push_back(index);
    return RETURN_CODE{0};
  };
  // In order: entity 7, selector 2, interface 0, channel 3 and configuration 4. The values differ
  // from each other so that a swapped field is noticed.
  uac3::RangeTarget target{7, 2, 0, 3, 4};
  out.rc = uac3::CheckRangeAndSetCur<T>(log, s, target, limits, block);
  for (const Row& row : log.rows) {
    // The status is checked here once, which lets the case tables list bare row numbers.
    EXPECT_EQ(row.status, TEST_STATUS_FAIL);
    out.rows.push_back(row.row);
  }
  return out;
}

// The run function hides the value type, so cases for signed and unsigned values of 1, 2 and 4
// bytes fit in one table.
struct RangeCheckCase {
  const char* name;
  std::function<CheckOutcome()> run;
  RETURN_CODE rc;
  std::vector<uint32_t> rows;
  std::vector<Bytes> setCur;
};

class RangeCheckTest : public testing::TestWithParam<RangeCheckCase> {};

// An overall MIN other than the lower limit leads to a SET CUR of MIN + 1, and an overall MAX
// other than the upper limit to one of MAX - 1. For -100 to 100 these are -99 (0x9D) and 99
// (0x63); a range that reaches both limits sends nothing. When something was sent, the result is
// that of the last SET CUR, even if rows were logged; faulty triplets with nothing sent give the
// general failure.
TEST_P(RangeCheckTest, LogsTheFaultyTripletsAndSetsInsideBothEnds) {
  const RangeCheckCase& c = GetParam();
  const CheckOutcome out = c.run();
  EXPECT_EQ(out.rc, c.rc);
  EXPECT_EQ(out.rows, c.rows);
  EXPECT_EQ(out.setCur, c.setCur);
  // The device is asked for only after a refused SET CUR, and here all of them are accepted.
  EXPECT_TRUE(out.aliveChecks.empty());
}

constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);

INSTANTIATE_TEST_SUITE_P(
    ValueTypes, RangeCheckTest,
    testing::Values(
        RangeCheckCase{"SingleValueWithResolution", [] { return RunCheck<uint8_t>(Block<uint8_t>({{5, 5, 1}}), 0x05FF); },
                       1, {304}, {{0x04}}},
        RangeCheckCase{"MinAboveMax", [] { return RunCheck<uint8_t>(Block<uint8_t>({{6, 5, 1}}), 0x0605); },
                       kFailed, {302}, {}},
        RangeCheckCase{"Overlapping",
                       [] { return RunCheck<uint8_t>(Block<uint8_t>({{0, 4, 1}, {4, 8, 1}}), 0x0008); }, kFailed,
                       {303}, {}},
        RangeCheckCase{"WholeSignedByte",
                       [] { return RunCheck<int8_t>(Block<int8_t>({{-128, 127, 1}}), 0x807F); }, 0, {}, {}},
        RangeCheckCase{"NarrowSignedByte",
                       [] { return RunCheck<int8_t>(Block<int8_t>({{-100, 100, 1}}), 0x807F); }, 1, {},
                       {{0x9D}, {0x63}}},
        RangeCheckCase{"SignedWordAtLimits",
                       [] { return RunCheck<int16_t>(Block<int16_t>({{-32767, 32767, 1}}), 0x80017FFF); }, 0, {}, {}},
        RangeCheckCase{"SignedWordInside",
                       [] { return RunCheck<int16_t>(Block<int16_t>({{-256, 0, 1}, {1, 256, 1}}), 0x80017FFF); }, 2,
                       {}, {{0x01, 0xFF}, {0xFF, 0x00}}},
        RangeCheckCase{"UnsignedWordOrderedBySign",
                       [] { return RunCheck<uint16_t>(Block<uint16_t>({{0x7F00, 0x8100, 1}}), 0x0000FFFF); }, 2, {},
                       {{0x01, 0x7F}, {0xFF, 0x80}}},
        RangeCheckCase{"UnsignedLong",
                       [] {
                         // The values sent are 1001 (0x03E9) and 47999 (0xBB7F), as neither end
                         // touches the limits 0 and 0xFFFFFFFF.
                         return RunCheck<uint32_t>(Block<uint32_t>({{1000, 48000, 1}}), 0x00000000FFFFFFFFull);
                       },
                       4, {}, {{0xE9, 0x03, 0, 0}, {0x7F, 0xBB, 0, 0}}},
        RangeCheckCase{"UnsignedLongLowerLimitOnly",
                       [] { return RunCheck<uint32_t>(Block<uint32_t>({{0, 48000, 0}}), 0x00000000FFFFFFFFull); }, 4,
                       {}, {{0x7F, 0xBB, 0, 0}}},
        RangeCheckCase{"RowsAndSetsTogether",
                       [] { return RunCheck<uint8_t>(Block<uint8_t>({{2, 2, 1}, {2, 9, 1}}), 0x00FF); }, 1,
                       {304, 303}, {{0x03}, {0x08}}},
        RangeCheckCase{"CutBlockReadsOnlyWhatItHolds",
                       [] {
                         // The block is 8 bytes long, while 40 subranges of 6 bytes would need
                         // 242.
                         Bytes b = Block<uint16_t>({{1, 5, 1}});
                         b[0] = 40;  // announces 40 subranges, holds one
                         // MAX 5 lies below the upper limit 65535 and would normally cause a SET
                         // CUR of 4. That none is expected shows the block is turned down before
                         // its values are used.
                         return RunCheck<uint16_t>(b, 0x0001FFFF);
                       },
                       kFailed, {}, {}}),
    [](const testing::TestParamInfo<RangeCheckCase>& info) { return std::string(info.param.name); });

// The count does not fit in one byte: a counter of 8 bits would see 300 as 44 and stop long before
// the faulty triplet.
TEST(RangeCheckScanTest, ThreeHundredSubrangesAreScannedToTheLast) {
  Bytes block = Le16(300);
  for (int i = 0; i < 300; ++i) {
    // The ranges are 1 to 5, 11 to 15 and so on up to 2991 to 2995, so they neither overlap nor
    // touch, and the triplet altered below is the sole fault.
    const uint16_t min = static_cast<uint16_t>(10 * i + 1);
    const uint16_t max = static_cast<uint16_t>(10 * i + 5);
    for (uint16_t v : {min, max, uint16_t{1}}) block.insert(block.end(), {uint8_t(v & 0xFF), uint8_t(v >> 8)});
  }
  // The last triplet has MIN above MAX: 2991 > 2990.
  block[2 + 299 * 6 + 2] = 0xAE;  // MAX 2990
  // The high byte of the same MAX; together they read 0x0BAE, which is 2990.
  block[2 + 299 * 6 + 3] = 0x0B;
  const CheckOutcome out = RunCheck<uint16_t>(block, 0x0000FFFF);
  EXPECT_EQ(out.rows, (std::vector<uint32_t>{302}));
  // The overall maximum is the largest MAX of all, the last one's 2990.
  ASSERT_EQ(out.setCur.size(), 2u);
  // The smallest MIN is 1, so the first value set is 2.
  EXPECT_EQ(out.setCur[0], (Bytes{0x02, 0x00}));
  // This is 2989. The next largest MAX is 2985, so a scan that left out the last triplet would
  // have sent 2984.
  EXPECT_EQ(out.setCur[1], (Bytes{0xAD, 0x0B}));
}

// MIN + 1 is 3 and its refusal ends the check, so MAX - 1, which is 7, is never sent. The stall is
// returned as it came, not replaced by the general failure.
TEST(RangeCheckFailureTest, AFailedSetCurAsksForTheDeviceInTheGivenConfigurationAndEnds) {
  const CheckOutcome out = RunCheck<uint8_t>(Block<uint8_t>({{2, 8, 1}}), 0x00FF, uac3::kStall);
  EXPECT_EQ(out.rc, uac3::kStall);
  EXPECT_EQ(out.setCur, (std::vector<Bytes>{{0x03}}));
  // This is the last field of the target, the configuration number.
  EXPECT_EQ(out.aliveChecks, (std::vector<uint8_t>{4}));
}

// ---- The same requests answered by the simulated device ----

class ModelRequestTest : public testing::Test {
 protected:
  // Runs before each test, so a value set in one test cannot leak into another.
  void SetUp() override {
    model = ConfiguredModel(FullTopology());
    device = ServedBy(*model);
  }
  // Reads a one-byte control on interface 0 and returns the byte count, so success is 1.
  RETURN_CODE GetByte(uint8_t entity, uint8_t selector, uint8_t channel, uint8_t& value) {
    return uac3::GetCur(device, entity, selector, 0, channel, 1, &value);
  }
  // Always addresses selector 1 on channel 0. The interface can be changed to provoke a refusal.
  RETURN_CODE SetByte(uint8_t entity, uint8_t value, uint8_t interfaceNumber = 0) {
    return uac3::SetCur(device, entity, 1, interfaceNumber, 0, 1, &value);
  }
  // Declared before the services that answer from it, so it is destroyed after them.
  std::unique_ptr<rigsim::Uac3Model> model;
  RequestServices device;
};

TEST_F(ModelRequestTest, SelectorTakesAValueOfItsInputsAndKeepsIt) {
  uint8_t value = 0;
  EXPECT_EQ(GetByte(3, 1, 0, value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(SetByte(3, 2), 1);
  EXPECT_EQ(GetByte(3, 1, 0, value), 1);
  EXPECT_EQ(value, 2);
  // Outside 1 to bNrInPins, another size, another interface: refused.
  EXPECT_EQ(SetByte(3, 3), uac3::kStall);
  EXPECT_EQ(SetByte(3, 0), uac3::kStall);
  // The value 1 would be accepted on interface 0, so the refusal can come only from the interface
  // number.
  EXPECT_EQ(SetByte(3, 1, 1), uac3::kStall);
  const uint8_t two[2] = {1, 0};
  // The first byte is a valid input, so it is the length of two that gets refused.
  EXPECT_EQ(uac3::SetCur(device, 3, 1, 0, 0, 2, two), uac3::kStall);
  // The refused requests must leave the stored value alone: it is still the 2 set earlier.
  EXPECT_EQ(GetByte(3, 1, 0, value), 1);
  EXPECT_EQ(value, 2);
}

// Mode Select has the CUR attribute only: RANGE is refused, and SET CUR
// takes a mode from 1 to bNrModes.
TEST_F(ModelRequestTest, ModeSelectIsCurOnly) {
  std::vector<uint8_t> block;
  // The block starts empty and must stay so, since the first stage already stalls.
  EXPECT_EQ(uac3::GetRange(device, 5, 1, 0, 0, 3, block), uac3::kStall);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(SetByte(5, 2), 1);
  EXPECT_EQ(SetByte(5, 3), uac3::kStall);
  uint8_t value = 0;
  // Shows that the refused mode 3 did not overwrite mode 2.
  EXPECT_EQ(GetByte(5, 1, 0, value), 1);
  EXPECT_EQ(value, 2);
}

// Each case holds the raw setup fields, because some of these requests, such as 0x03, have no
// helper in the tests above.
struct RefusedCase {
  const char* name;
  uint8_t bRequest;
  bool in;
  uint8_t entity;
  uint8_t selector;
  uint8_t channel;
};

// The fixture it extends is not parameterized, so the parameter comes in through the separate
// interface class.
class ModelRefusalTest : public ModelRequestTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ModelRefusalTest, Stalls) {
  const RefusedCase& c = GetParam();
  // The first five bytes form a proper block of one triplet, 1 to 2 with resolution 1, so SET
  // RANGE is not refused for malformed data.
  uint8_t data[8] = {1, 0, 1, 2, 1, 0, 0, 0};
  tagTS_CONTROL_REQUEST r{};
  r.recipient = 1;
  r.requestType = 0x20;
  r.direction = c.in ? 1 : 0;
  r.bRequest = c.bRequest;
  // Built by hand in the layout the record test checks: selector above channel here, and entity
  // above interface 0 in the index below.
  r.wValue = static_cast<uint16_t>(c.selector << 8 | c.channel);
  r.wIndex = static_cast<uint16_t>(c.entity << 8);
  (c.in ? r.pInBuffer : r.pOutBuffer) = data;
  (c.in ? r.inLength : r.outLength) = c.in ? 8 : 5;
  EXPECT_EQ(device.perform(r), uac3::kStall);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ModelRefusalTest,
    testing::Values(RefusedCase{"SetRange", 0x02, false, 5, 1, 0},
                    RefusedCase{"RangeOfACurOnlyControl", 0x02, true, 3, 1, 0},
                    RefusedCase{"UnknownEntity", 0x01, true, 7, 1, 0},
                    RefusedCase{"EntityZero", 0x01, true, 0, 1, 0},
                    RefusedCase{"UnknownSelector", 0x01, true, 3, 2, 0},
                    RefusedCase{"UnknownChannel", 0x01, true, 3, 1, 1},
                    RefusedCase{"MemRequest", 0x03, true, 3, 1, 0}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(ModelDeclarationTest, AReadOnlyPairAnswersGetButRefusesSetAndAnAbsentOneRefusesBoth) {
  std::vector<Bytes> entities = TopologyEntities();
  // The last argument holds the two control bits: 0x1 leaves the control readable but not
  // writable, and the 0x0 in the next line declares it absent.
  entities[2] = SelectorUnit(3, {1, 2}, 0x1);
  entities[4] = UpDownMixUnit(5, 4, {1, 2}, 0x0);
  const auto model = ConfiguredModel(FullTopology(entities));
  const RequestServices device = ServedBy(*model);
  uint8_t value = 0;
  EXPECT_EQ(uac3::GetCur(device, 3, 1, 0, 0, 1, &value), 1);
  const uint8_t two = 2;
  EXPECT_EQ(uac3::SetCur(device, 3, 1, 0, 0, 1, &two), uac3::kStall);
  EXPECT_EQ(uac3::GetCur(device, 5, 1, 0, 0, 1, &value), uac3::kStall);
}

TEST(ModelStateTest, AnUnconfiguredDeviceAnswersNoClassRequestAndAResetForgetsValues) {
  const auto model = ConfiguredModel(FullTopology());
  const RequestServices device = ServedBy(*model);
  const uint8_t two = 2;
  // Stores something other than the initial 1, so that forgetting it can be seen later.
  ASSERT_EQ(uac3::SetCur(device, 3, 1, 0, 0, 1, &two), 1);
  // The reset takes the configuration away, hence the stall. Address and configuration must be set
  // again, in that order, before a class request is answered.
  model->OnBusReset();
  uint8_t value = 0;
  EXPECT_EQ(uac3::GetCur(device, 3, 1, 0, 0, 1, &value), uac3::kStall);
  model->OnAddress(3);
  std::span<uint8_t> none;
  // This is SET_CONFIGURATION with value 1, a request without data.
  model->Control({0x00, 9, 1, 0, 0}, none);
  EXPECT_EQ(uac3::GetCur(device, 3, 1, 0, 0, 1, &value), 1);
  EXPECT_EQ(value, 1);
}

// ---- Clock sources and the AudioStreaming interface controls of the simulated device ----

constexpr uint8_t kStreamingInterface = 1;

// A clock source as the class lays it out: bmAttributes, then bmControls.
Bytes ClockSourceOf(uint8_t id, uint8_t attributes, uint8_t controls) {
  return {0x0C, 0x24, 0x0B, id, attributes, controls, 0, 0, 0, 0x00, 0x00, 0x00};
}

// Input terminal 1 (cluster 1: two channels) clocked by `clock`, clock
// sources 9 and 8, clock selector 14 (inputs 9 and 8, programmable) and
// multiplier 15 (of clock 9); AudioStreaming interface 1 with setting 1 on
// terminal 1: subslot 2, its OUT endpoint of `maxPacket` bytes every
// `interval`.
Bytes StreamingClockSet(uint16_t maxPacket, uint8_t interval, uint8_t clock = 9) {
  // Builds a complete configuration as one byte string, in the order a host reads it. Only the
  // packet size, the interval and the clock vary, which is what the bandwidth cases need.
  Bytes terminal = InputTerminal(1, 0x0101, 1);
  // Byte 7 of the input terminal names its clock source, so overwriting it puts the terminal on
  // clock 9, 8, selector 14 or multiplier 15.
  terminal[7] = clock;
  const std::vector<Bytes> entities = {terminal, ClockSourceOf(9, 0x01, 0x07), ClockSourceOf(8, 0x00, 0x07),
                                       {0x0D, 0x24, 0x0C, 14, 0x02, 9, 8, 0x03, 0, 0, 0, 0, 0},
                                       {0x0B, 0x24, 0x0D, 15, 9, 0x05, 0, 0, 0, 0, 0}};
  // Bytes 2 and 3 are the total length. They stay zero until everything has been added and are
  // filled in at the end.
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30));
  add(Interface(0, 0x01, 0x30));
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  add(Interface(kStreamingInterface, 0x02, 0x30));
  add({0x09, 0x04, kStreamingInterface, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00});
  //   bLength type sub link bmControls  cluster  bmFormats (8)            subslot bits aux    ctlSize
  add({0x17, 0x24, 0x01, 0x01, 0x05, 0, 0, 0, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 0x00});
  // The packet size goes in low byte first and may carry the count of additional transactions in
  // bits 11 and 12.
  add(Concat({{0x07, 0x05, 0x01, 0x0D}, Le16(maxPacket), {interval}}));
  // Must come after the last add, or the length would leave out descriptors appended later.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Splits the value into two halves, low half first: 48000 (0xBB80) becomes 80 BB 00 00.
Bytes Le32(uint32_t v) { return Concat({Le16(static_cast<uint16_t>(v)), Le16(static_cast<uint16_t>(v >> 16))}); }

// An accepted frequency returns 4, the number of bytes sent.
RETURN_CODE SetFrequency(const RequestServices& device, uint8_t clock, uint32_t hz) {
  const Bytes value = Le32(hz);
  return uac3::SetCur(device, clock, 0x01, 0, 0, 4, value.data());
}

// Sends the standard SET_INTERFACE request. The ASSERT leaves this helper alone on failure; the
// calling test goes on, though it is marked as failed.
void SelectSetting(rigsim::DeviceModel& model, uint8_t alternate) {
  std::span<uint8_t> none;
  ASSERT_EQ(model.Control({0x01, 0x0B, alternate, kStreamingInterface, 0}, none).kind, rigsim::DeviceReply::Kind::Ack);
}

// The Active Alternate Setting and the Valid Alternate Settings CUR.
Bytes StreamingCur(const RequestServices& device, uint8_t selector, uint8_t length) {
  // The filler 0xEE makes a byte that the device counted but did not write stand out in the
  // comparison.
  Bytes value(length, 0xEE);
  const RETURN_CODE rc = uac3::GetCur(device, 0, selector, kStreamingInterface, 0, length, value.data());
  // A refusal becomes an empty result, which callers tell apart from an answer because an answer
  // has at least one byte.
  if (rc < 0) return {};
  value.resize(static_cast<size_t>(rc));
  return value;
}

TEST(ModelClockSourceTest, SamplingFrequencyIsProgrammableInsideItsRangeAndValidityIsReadOnly) {
  const auto model = ConfiguredModel(StreamingClockSet(192, 4));
  const RequestServices device = ServedBy(*model);
  Bytes value(4, 0);
  ASSERT_EQ(uac3::GetCur(device, 9, 0x01, 0, 0, 4, value.data()), 4);
  EXPECT_EQ(value, Le32(48000));
  std::vector<uint8_t> block;
  ASSERT_GE(uac3::GetRange(device, 9, 0x01, 0, 0, 12, block), 0);
  // One subrange of 12 bytes after the count: 8000 to 768000 Hz in steps of 1 Hz.
  EXPECT_EQ(Bytes(block.begin(), block.end()), Concat({{1, 0}, Le32(8000), Le32(768000), Le32(1)}));
  // 0 Hz and anything outside the range are refused, by internal and external clocks alike.
  for (uint8_t clock : {9, 8}) {
    EXPECT_EQ(SetFrequency(device, clock, 0), uac3::kStall);
    EXPECT_EQ(SetFrequency(device, clock, 768001), uac3::kStall);
    // This and the next value lie 1 Hz inside the ends, just where the range check places its SET
    // CUR values.
    EXPECT_EQ(SetFrequency(device, clock, 8001), 4);
    EXPECT_EQ(SetFrequency(device, clock, 767999), 4);
  }
  // Clock 8 keeps the last accepted value, so the refusals in between changed nothing.
  ASSERT_EQ(uac3::GetCur(device, 8, 0x01, 0, 0, 4, value.data()), 4);
  EXPECT_EQ(value, Le32(767999));
  uint8_t validity = 0;
  EXPECT_EQ(uac3::GetCur(device, 9, 0x02, 0, 0, 1, &validity), 1);
  EXPECT_EQ(validity, 1);
  EXPECT_EQ(uac3::SetCur(device, 9, 0x02, 0, 0, 1, &validity), uac3::kStall);
  EXPECT_EQ(uac3::GetRange(device, 9, 0x02, 0, 0, 2, block), uac3::kStall);
}

// The carried flag says whether the frequency fits the endpoint. What the interface does then also
// depends on the two switches in the spec, which default to off in the cases that give none.
struct FallbackCase {
  const char* name;
  rigsim::UsbSpeed speed;
  uint16_t maxPacket;
  uint8_t interval;
  uint32_t frequency;
  bool carried;
  rigsim::Uac3Spec spec = TopologySpec();
};

class ModelFallbackTest : public testing::TestWithParam<FallbackCase> {};

// Setting 1 selected, its clock set: the interface keeps the setting while
// one service interval of samples (rounded up) fits the endpoint, and falls
// back to setting 0 otherwise; the bitmap marks setting 1 valid only while
// its clock's frequency is carried.
TEST_P(ModelFallbackTest, KeepsSettingOneOnlyWhileItCarriesTheClock) {
  // The rounding applies to bytes, not to whole samples: 255750 Hz at 4 bytes a sample is exactly
  // 1023 bytes a millisecond and fits, while 255751 Hz comes to 1023.004 and needs 1024.
  const FallbackCase& c = GetParam();
  const auto model = ConfiguredModel(StreamingClockSet(c.maxPacket, c.interval), c.spec, {}, c.speed);
  const RequestServices device = ServedBy(*model);
  EXPECT_EQ(StreamingCur(device, 0x01, 1), Bytes{0});
  // The first byte is the size of the bitmap, 1, and 0x03 marks settings 0 and 1 as valid.
  EXPECT_EQ(StreamingCur(device, 0x02, 2), (Bytes{1, 0x03}));
  SelectSetting(*model, 1);
  EXPECT_EQ(StreamingCur(device, 0x01, 1), Bytes{1});
  ASSERT_EQ(SetFrequency(device, 9, c.frequency), 4);
  // The two switches act independently: with noFallback the interface stays on setting 1 although
  // the bitmap drops it, and with validBitsKept it falls back although the bitmap still lists it.
  const bool fellBack = !c.carried && !c.spec.noFallback;
  EXPECT_EQ(StreamingCur(device, 0x01, 1), Bytes{static_cast<uint8_t>(fellBack ? 0 : 1)});
  // Compares the model's own state with what it reported over the control request, as the two
  // could drift apart.
  EXPECT_EQ(model->AlternateSetting(kStreamingInterface), fellBack ? 0 : 1);
  const bool markedValid = c.carried || c.spec.validBitsKept;
  EXPECT_EQ(StreamingCur(device, 0x02, 2), (Bytes{1, static_cast<uint8_t>(markedValid ? 0x03 : 0x01)}));
}

rigsim::Uac3Spec WithKnob(bool noFallback, bool validBitsKept) {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.noFallback = noFallback;
  spec.validBitsKept = validBitsKept;
  return spec;
}

// Bits 11 and 12 of the packet size count the additional transactions, so 2 there means three in
// all: with 192 bytes each they carry 576.
constexpr uint16_t kThreeTransactions = 2 << 11;

INSTANTIATE_TEST_SUITE_P(
    Bandwidth, ModelFallbackTest,
    testing::Values(
        // 2 bytes x 2 channels x 8 microframes: 32 bytes per 1000 Hz
        FallbackCase{"high_48000_fills_192", rigsim::UsbSpeed::High, 192, 4, 48000, true},
        FallbackCase{"high_48001_needs_a_byte_more", rigsim::UsbSpeed::High, 192, 4, 48001, false},
        // a high-bandwidth endpoint carries three transactions, but never
        // more than 1024 bytes an interval
        FallbackCase{"high_three_transactions_576", rigsim::UsbSpeed::High, kThreeTransactions | 192, 4, 144000, true},
        FallbackCase{"high_1024_is_the_most", rigsim::UsbSpeed::High, kThreeTransactions | 1024, 4, 256000, true},
        FallbackCase{"high_above_1024", rigsim::UsbSpeed::High, kThreeTransactions | 1024, 4, 256001, false},
        // 4 bytes a frame per 1000 Hz
        FallbackCase{"full_255750_fills_1023", rigsim::UsbSpeed::Full, 1023, 1, 255750, true},
        FallbackCase{"full_255751_above", rigsim::UsbSpeed::Full, 1023, 1, 255751, false},
        FallbackCase{"no_fallback_keeps_the_setting", rigsim::UsbSpeed::High, 192, 4, 96000, false,
                     WithKnob(true, false)},
        FallbackCase{"valid_bits_kept", rigsim::UsbSpeed::High, 192, 4, 96000, false, WithKnob(false, true)}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// A terminal clocked through a clock selector or a multiplier runs at the
// frequency of the clock source behind it.
TEST(ModelFallbackTest, FollowsTheClockThroughASelectorAndAMultiplier) {
  const auto selected = ConfiguredModel(StreamingClockSet(192, 4, 14));
  const RequestServices device = ServedBy(*selected);
  SelectSetting(*selected, 1);
  // Clock 8 is the selector's second input. At 96000 Hz a millisecond takes 384 bytes, twice what
  // the endpoint holds, yet nothing may change while it is not selected.
  ASSERT_EQ(SetFrequency(device, 8, 96000), 4);
  EXPECT_EQ(selected->AlternateSetting(kStreamingInterface), 1);  // the selector picks clock 9
  const uint8_t second = 2;
  // Switching the selector is enough to cause the fallback; no frequency is set at this moment.
  ASSERT_EQ(uac3::SetCur(device, 14, 0x01, 0, 0, 1, &second), 1);
  EXPECT_EQ(selected->AlternateSetting(kStreamingInterface), 0);

  const auto multiplied = ConfiguredModel(StreamingClockSet(192, 4, 15));
  const RequestServices through = ServedBy(*multiplied);
  SelectSetting(*multiplied, 1);
  // The request goes to clock 9 itself, and the terminal notices it through the multiplier.
  ASSERT_EQ(SetFrequency(through, 9, 96000), 4);
  EXPECT_EQ(multiplied->AlternateSetting(kStreamingInterface), 0);
}

TEST(ModelStreamingControlTest, BothAreReadOnlyCurOnlyAndAbsentWhenUndeclared) {
  const auto model = ConfiguredModel(StreamingClockSet(192, 4));
  const RequestServices device = ServedBy(*model);
  const uint8_t one = 1;
  std::vector<uint8_t> block;
  for (uint8_t selector : {0x01, 0x02}) {
    EXPECT_EQ(uac3::SetCur(device, 0, selector, kStreamingInterface, 0, 1, &one), uac3::kStall);
    EXPECT_EQ(uac3::GetRange(device, 0, selector, kStreamingInterface, 0, 2, block), uac3::kStall);
  }
  Bytes set = StreamingClockSet(192, 4);
  // The set ends with the 23 bytes of the streaming interface descriptor and the 7 of the
  // endpoint, so counting back from the end finds the former without knowing what precedes it.
  const size_t general = set.size() - 7 - 23;
  // Guards that offset: if the layout changes, the test stops here and does not patch some other
  // descriptor.
  ASSERT_EQ(set[general + 2], 0x01);
  set[general + 4] = 0x04;  // Valid Alternate Settings alone
  const auto undeclared = ConfiguredModel(set);
  const RequestServices other = ServedBy(*undeclared);
  // With its bits cleared the active setting control is refused, which the helper turns into an
  // empty result, while the other control still answers.
  EXPECT_EQ(StreamingCur(other, 0x01, 1), Bytes{});
  EXPECT_EQ(StreamingCur(other, 0x02, 2), (Bytes{1, 0x03}));
}

// The low byte of wIndex is the interface and the high byte an entity, which must be 0: 0x0300 is
// refused although interface 0 exists.
struct HighCapabilityCase {
  const char* name;
  uint8_t bmRequestType;
  uint16_t id;
  uint16_t wIndex;
  bool answers;
};

class ModelHighCapabilityTest : public testing::TestWithParam<HighCapabilityCase> {};

TEST_P(ModelHighCapabilityTest, AnswersKnownIdsOnTheirInterfacesOnly) {
  const HighCapabilityCase& c = GetParam();
  const auto model = ConfiguredModel(FullTopology());
  Bytes data(64, 0xEE);
  // Asks for 4 bytes of a longer descriptor, and the span is cut to the same size so the model
  // gets no more room than the request allows.
  const rigsim::DeviceReply reply = model->Control({c.bmRequestType, 0x06, c.id, c.wIndex, 4}, std::span(data).first(4));
  if (c.answers) {
    ASSERT_EQ(reply.kind, rigsim::DeviceReply::Kind::Ack);
    EXPECT_EQ(reply.length, 4u);  // the first wLength bytes
    // Rebuilds the expected descriptor: cluster 1 has two channels and cluster 2 has one.
    const Bytes cluster = Cluster(c.id, c.id == 1 ? 2 : 1);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), Bytes(cluster.begin(), cluster.begin() + 4));
  } else {
    EXPECT_EQ(reply.kind, rigsim::DeviceReply::Kind::Stall);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ModelHighCapabilityTest,
    testing::Values(HighCapabilityCase{"ClusterOnAudioControl", 0xA1, 1, 0x0000, true},
                    HighCapabilityCase{"OtherClusterOnAudioControl", 0xA1, 2, 0x0000, true},
                    HighCapabilityCase{"ClusterOnTheStreamingInterfaceNamingIt", 0xA1, 1, 0x0001, true},
                    HighCapabilityCase{"ClusterOnAStreamingInterfaceNamingAnother", 0xA1, 2, 0x0001, false},
                    HighCapabilityCase{"UnknownId", 0xA1, 0xFFFF, 0x0000, false},
                    HighCapabilityCase{"UnknownInterface", 0xA1, 1, 0x00FF, false},
                    HighCapabilityCase{"EntityInIndex", 0xA1, 1, 0x0300, false},
                    HighCapabilityCase{"EndpointRecipient", 0xA2, 1, 0x0001, false},
                    HighCapabilityCase{"HostToDevice", 0x21, 1, 0x0000, false}),
    [](const testing::TestParamInfo<HighCapabilityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac3test
