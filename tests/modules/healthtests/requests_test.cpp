// The PHDC class requests: the setup packet each sends, and how a STALL, a
// time-out and another failure are told apart and logged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <healthtests/class_requests.h>

#include "phdc_fixtures.h"

namespace {

using namespace phdctest;

// Negative, without the warning bit, and different from the STALL and time-out codes, so it falls
// into the remaining kind of failure.
constexpr RETURN_CODE kOtherFailure = static_cast<RETURN_CODE>(0x80000005u);

// The eight bytes of the setup packet a request record makes.
struct SetupPacket {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
  // Lets whole packets, and vectors of them, be compared in one expectation.
  bool operator==(const SetupPacket&) const = default;
};

// The type and recipient are combined without a shift, so the record must hold them at their final
// bit positions. A class request to an interface gives 0x21, and an IN direction adds 0x80 for
// 0xA1. The length comes from the side that carries data.
SetupPacket SetupOf(const tagTS_CONTROL_REQUEST& r) {
  const uint8_t type = static_cast<uint8_t>(r.recipient | r.requestType | (r.direction != 0 ? 0x80 : 0));
  return {type, r.bRequest, r.wValue, r.wIndex, r.direction != 0 ? r.inLength : r.outLength};
}

// A device end: answers every request with `answer`, Get Data Status with `bitmap`.
struct FakeEndpointZero {
  RETURN_CODE answer = 0;
  // Low byte first: 0x02, 0x80 reads as 0x8002.
  uint8_t bitmap[2] = {0x02, 0x80};
  std::vector<SetupPacket> sent;

  // The returned function captures this object, so the device must outlive every sender taken from
  // it. The answer is read at call time and may be changed later.
  phdc::RequestSender Sender() {
    return [this](const tagTS_CONTROL_REQUEST& r) {
      // Recorded before the answer is chosen, so refused requests are listed as well.
      sent.push_back(SetupOf(r));
      // Data is written only for a non-negative answer and a buffer with room for both bytes. A
      // warning code such as 0xC0000000 is negative too, so it leaves the buffer untouched.
      if (answer >= 0 && r.direction != 0 && r.pInBuffer != nullptr && r.inLength >= 2) {
        static_cast<uint8_t*>(r.pInBuffer)[0] = bitmap[0];
        static_cast<uint8_t*>(r.pInBuffer)[1] = bitmap[1];
      }
      return answer;
    };
  }
};

TEST(PhdcClassRequestTest, SendsTheSetupPacketsOfTheClass) {
  FakeEndpointZero device;
  RecordingLog log;
  uint16_t bitmap = 0;
  EXPECT_EQ(phdc::SetPreambleFeature(log, device.Sender(), 3), 0);
  EXPECT_EQ(phdc::ClearPreambleFeature(log, device.Sender(), 3), 0);
  EXPECT_EQ(phdc::GetDataStatus(log, device.Sender(), 3, bitmap), 0);
  EXPECT_EQ(bitmap, 0x8002);
  // The fields are request type, request, wValue, wIndex and wLength. Index 3 is the interface
  // number passed above; only Get Data Status has a data stage, of two bytes.
  const std::vector<SetupPacket> expected = {{0x21, 0x03, 0x0101, 0x0003, 0},
                                       {0x21, 0x01, 0x0001, 0x0003, 0},
                                       {0xA1, 0x00, 0x0000, 0x0003, 2}};
  EXPECT_EQ(device.sent, expected);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(log.phdc.empty());
  // The general request puts the caller's bytes where they belong.
  const tagTS_CONTROL_REQUEST general = phdc::ClassRequestRecord(0x03, 0x02, 0x01, 0, false, nullptr, 0);
  // Different values for the two bytes show their order: 0x02 becomes the low byte of wValue and
  // 0x01 the high byte, giving 0x0102.
  EXPECT_EQ(SetupOf(general), (SetupPacket{0x21, 0x03, 0x0102, 0x0000, 0}));
  uint8_t in[4] = {};
  const tagTS_CONTROL_REQUEST read = phdc::ClassRequestRecord(0x00, 0, 0, 7, true, in, 4);
  EXPECT_EQ(SetupOf(read), (SetupPacket{0xA1, 0x00, 0x0000, 0x0007, 4}));
  // The record points at the caller's buffer rather than a copy, so the buffer must live until the
  // request is done.
  EXPECT_EQ(read.pInBuffer, in);
}

struct FailureCase {
  const char* name;
  RETURN_CODE answer;
  // What each request logs: Set Feature, Clear Feature, Get Data Status.
  std::string setLine, clearLine, statusLine;
  // Applies to the feature requests only; a failed Get Data Status is expected to be an error in
  // each case.
  TEST_STATUS featureSeverity;
  bool featureRows;  // rows 53 and 63/64
};

class PhdcClassRequestFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PhdcClassRequestFailureTest, IsLoggedByItsKind) {
  const FailureCase& c = GetParam();
  FakeEndpointZero device;
  device.answer = c.answer;
  // Separate logs keep the lines and rows of each request apart, so every one can be checked for
  // exactly one line.
  RecordingLog set, clear, status;
  // A recognisable start value, so that any write to the bitmap after a failure shows up.
  uint16_t bitmap = 0x1234;
  EXPECT_EQ(phdc::SetPreambleFeature(set, device.Sender(), 0), c.answer);
  EXPECT_EQ(phdc::ClearPreambleFeature(clear, device.Sender(), 0), c.answer);
  EXPECT_EQ(phdc::GetDataStatus(status, device.Sender(), 0, bitmap), c.answer);
  // Must stop the test if it fails, because the next lines index the first entry.
  ASSERT_EQ(set.lines.size(), 1u);
  EXPECT_EQ(set.lines[0].text, c.setLine);
  EXPECT_EQ(set.lines[0].status, c.featureSeverity);
  ASSERT_EQ(clear.lines.size(), 1u);
  EXPECT_EQ(clear.lines[0].text, c.clearLine);
  // Row 53 is common to both feature requests; 63 belongs to setting and 64 to clearing.
  EXPECT_EQ(set.phdc, c.featureRows ? (std::vector<uint32_t>{53, 63}) : std::vector<uint32_t>{});
  EXPECT_EQ(clear.phdc, c.featureRows ? (std::vector<uint32_t>{53, 64}) : std::vector<uint32_t>{});
  // Every PHDC device answers Get Data Status: any failure is one.
  ASSERT_EQ(status.lines.size(), 1u);
  EXPECT_EQ(status.lines[0].text, c.statusLine);
  EXPECT_EQ(status.lines[0].status, TEST_STATUS_ERROR);
  EXPECT_EQ(status.phdc, std::vector<uint32_t>{66});
  EXPECT_EQ(bitmap, 0x1234) << "a failed request leaves the bitmap alone";
}

// A STALL is how a device declines the optional feature, so it is logged as information without
// rows, while a time-out or other failure is an error with rows. Texts are compared whole,
// including the line break.
INSTANTIATE_TEST_SUITE_P(
    Answers, PhdcClassRequestFailureTest,
    testing::Values(
        FailureCase{"Stall", kStall, "Set Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n",
                    "Clear Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n",
                    "Get Data Status request not supported by device (resulted in a STALL)\n", TEST_STATUS_INFO, false},
        FailureCase{"TimeOut", kTimeOut, "Set Feature Control Request for Meta-Data Preamble timed out!\n",
                    "Clear Feature Control Request timed out!\n", "Get Data Status Control Request timed out!\n",
                    TEST_STATUS_ERROR, true},
        FailureCase{"Other", kOtherFailure, "Set Feature Control Request for Meta-Data Preamble failed\n",
                    "Clear Feature Control Request failed\n", "Get Data Status  Control Request failed\n",
                    TEST_STATUS_ERROR, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A result with the warning bit is a success of the rig.
TEST(PhdcClassRequestTest, AWarningResultIsNoFailure) {
  FakeEndpointZero device;
  // The code must come back unchanged, not turned into 0, and without a log line.
  device.answer = static_cast<RETURN_CODE>(0xC0000000u);
  RecordingLog log;
  uint16_t bitmap = 0;
  EXPECT_EQ(phdc::SetPreambleFeature(log, device.Sender(), 0), device.answer);
  EXPECT_EQ(phdc::GetDataStatus(log, device.Sender(), 0, bitmap), device.answer);
  EXPECT_TRUE(log.lines.empty());
}

// With no context there is nothing to send through, so each exported helper must return the
// invalid-argument code instead of using the pointer.
TEST(PhdcClassRequestTest, NoContextNoRequest) {
  uint16_t bitmap = 0;
  EXPECT_EQ(PhdcHelper_SetMetaDataPreambleFeature(nullptr, 0), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(PhdcHelper_ClearMetaDataPreambleFeature(nullptr, 0), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(PhdcHelper_GetDataStatus(nullptr, 0, &bitmap), static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(PhdcHelper_ClassRequest(nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0), static_cast<RETURN_CODE>(0x90000000u));
}

}  // namespace
