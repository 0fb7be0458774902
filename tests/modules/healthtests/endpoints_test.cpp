// The endpoint layer: the QoS bit a bulk endpoint uses, the search for its
// descriptor and QoS descriptor, and the transfer's 90-second wait with its
// count-down, cancel and operator abort.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <healthtests/endpoints.h>

#include "phdc_fixtures.h"

namespace {

using namespace phdctest;

// A capability bitmap paired with the single bit that must be picked from it; a chosen value of 0
// means the bitmap offers nothing usable for bulk.
struct BitCase {
  uint8_t bitmap;
  uint8_t chosen;
};

class PhdcLatencyBitTest : public testing::TestWithParam<BitCase> {};

TEST_P(PhdcLatencyBitTest, TakesTheFirstBulkBinInItsOrder) {
  EXPECT_EQ(phdc::ChooseBulkLatencyBit(GetParam().bitmap), GetParam().chosen);
}

// The pairs pin down a preference order that is not numeric: 0x3E holds 0x02 to 0x20 and yields
// 0x08, 0x06 yields the higher 0x04, but 0x30 yields the lower 0x10. 0x02 comes last, since 0x22
// gives 0x20. Bits 0x01, 0x40 and 0x80 are never chosen, so 0x01 and 0xC1 both give 0.
INSTANTIATE_TEST_SUITE_P(Bitmaps, PhdcLatencyBitTest,
                         testing::Values(BitCase{0x3E, 0x08}, BitCase{0x06, 0x04}, BitCase{0x30, 0x10},
                                         BitCase{0x22, 0x20}, BitCase{0x02, 0x02}, BitCase{0x01, 0x00},
                                         BitCase{0xC1, 0x00}, BitCase{0x00, 0x00}));

// One interface block with the endpoint direction to look for (0 for OUT, 1 for IN) and the
// expected outcome. The version and latency fields are compared only when rc is 0, and line only
// when it is not; rows is compared either way and stays empty on success.
struct QosCase {
  // Doubles as the gtest parameter name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  Bytes interface;
  uint8_t direction;
  RETURN_CODE rc;
  uint8_t version, latency;
  std::vector<uint32_t> rows;
  std::string line;
};

class PhdcBulkQosTest : public testing::TestWithParam<QosCase> {};

// Chains the two steps as a caller would: the search hands back the endpoint pointer and fills in
// at, and both go on to the QoS read.
TEST_P(PhdcBulkQosTest, FindsTheEndpointAndReadsItsQos) {
  const QosCase& c = GetParam();
  uint16_t at = 0;
  const uint8_t* endpoint =
      phdc::FindBulkEndpointDescriptor(c.interface.data(), static_cast<uint16_t>(c.interface.size()), c.direction, at);
  ASSERT_NE(endpoint, nullptr);
  // Bit 7 of the address byte is the USB direction flag, set for IN, so 0x81 matches direction 1
  // and 0x01 matches direction 0.
  EXPECT_EQ((endpoint[2] & 0x80) != 0, c.direction == 1);
  RecordingLog log;
  // No case expects 0xFF, so a successful read that left either output unwritten would fail the
  // comparisons below.
  uint8_t version = 0xFF, latency = 0xFF;
  EXPECT_EQ(phdc::ReadBulkQos(log, endpoint, at, c.direction, 0, version, latency), c.rc);
  EXPECT_EQ(log.phdc, c.rows);
  if (c.rc == 0) {
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(latency, c.latency);
    EXPECT_TRUE(log.lines.empty());
  } else {
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, c.line);
  }
}

// The failing blocks that search for OUT still carry a QoS descriptor after the IN endpoint.
// Expecting an error there shows that an endpoint may use only the descriptor directly behind it,
// not borrow its neighbour's. A missing descriptor records row 16, a bitmap without a bulk bit row
// 20.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, PhdcBulkQosTest,
    testing::Values(
        QosCase{"Out3E", Concat({Interface(0, 2), ClassFunction(), BulkOut(), Qos(0x3E), BulkIn(), Qos(0x06)}), 0, 0,
                1, 0x08, {}, ""},
        QosCase{"In06", Concat({Interface(0, 2), ClassFunction(), BulkOut(), Qos(0x3E), BulkIn(), Qos(0x06, 2)}), 1,
                0, 2, 0x04, {}, ""},
        QosCase{"InterruptBinOnly",
                Concat({Interface(0, 2), ClassFunction(), BulkOut(), Qos(0x01), BulkIn(), Qos()}), 0,
                static_cast<RETURN_CODE>(0x80000000u), 1, 0, {20},
                "Unable to create new Bulk-OUT endpoint. Invalid bmLatencyReliability value 0x1 for endpoint QoS "
                "descriptor\n"},
        QosCase{"NoQosAfterOut", Concat({Interface(0, 2), ClassFunction(), BulkOut(), BulkIn(), Qos()}), 0,
                static_cast<RETURN_CODE>(0x80000000u), 0, 0, {16},
                "QoS descriptor not found for bulk endpoint 0x1 of interface num 0x0\n"},
        QosCase{"NothingAfterIn", Concat({Interface(0, 2), ClassFunction(), BulkOut(), Qos(), BulkIn()}), 1,
                static_cast<RETURN_CODE>(0x80000000u), 0, 0, {16},
                "QoS descriptor not found for bulk endpoint 0x81 of interface num 0x0\n"}),
    [](const testing::TestParamInfo<QosCase>& info) { return std::string(info.param.name); });

// Interface 0 has only a bulk OUT endpoint, and the bulk IN sits behind the next interface
// descriptor, so a search for IN must stop there and return null. A direction of 2, neither OUT
// nor IN, finds nothing either.
TEST(PhdcBulkEndpointSearchTest, StaysInsideItsInterface) {
  const Bytes block = Concat({Interface(0, 1), ClassFunction(), BulkOut(), Qos(), Interface(1, 1), BulkIn(), Qos()});
  // Starts nonzero so that the check for 0 proves a failed search resets it.
  uint16_t at = 7;
  EXPECT_EQ(phdc::FindBulkEndpointDescriptor(block.data(), static_cast<uint16_t>(block.size()), 1, at), nullptr);
  EXPECT_EQ(at, 0);
  EXPECT_EQ(phdc::FindBulkEndpointDescriptor(block.data(), static_cast<uint16_t>(block.size()), 2, at), nullptr);
}

// An endpoint descriptor too short for its fields, or cut off by the end of
// the block, is not taken.
TEST(PhdcBulkEndpointSearchTest, TakesOnlyWholeEndpointDescriptors) {
  uint16_t at = 0;
  // The first IN endpoint claims a length of 4 and so lacks its later fields; the search must step
  // over it and take 0x82.
  const Bytes shortFirst = Concat({Interface(0, 2), ClassFunction(), Bytes{4, 0x05, 0x81, 0x02}, BulkIn(0x82), Qos()});
  const uint8_t* found =
      phdc::FindBulkEndpointDescriptor(shortFirst.data(), static_cast<uint16_t>(shortFirst.size()), 1, at);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found[2], 0x82);
  // The descriptor claims 7 bytes but only 5 remain in the block.
  const Bytes cutOff = Concat({Interface(0, 2), ClassFunction(), Bytes{7, 0x05, 0x81, 0x02, 0x40}});
  EXPECT_EQ(phdc::FindBulkEndpointDescriptor(cutOff.data(), static_cast<uint16_t>(cutOff.size()), 1, at), nullptr);
}

// A transfer that completes after `completesAfter` one-second waits (never
// when 0), with a window that keeps its lines and an operator who aborts at
// a given line.
struct FakeTransfer {
  uint32_t completesAfter = 0;
  RETURN_CODE startResult = 0;
  RETURN_CODE statusResult = 0;
  uint32_t moved = 13;
  // Zero-based: 1 makes the abort show once two lines exist, and -1 turns it off.
  int abortAtLine = -1;
  uint32_t waits = 0, cancels = 0, refreshes = 0;
  std::vector<std::string> lines;

  phdc::TransferInFlight Transfer() {
    phdc::TransferInFlight t;
    t.start = [this] { return startResult; };
    // Each call stands for one elapsed second without sleeping, so waits is the simulated clock.
    t.completed = [this](uint32_t ms) {
      EXPECT_EQ(ms, 1000u);
      ++waits;
      return completesAfter != 0 && waits >= completesAfter;
    };
    t.status = [this] { return statusResult; };
    t.transferred = [this] { return moved; };
    t.cancel = [this] { ++cancels; };
    return t;
  }
  phdc::CountDownWindow Window() {
    phdc::CountDownWindow w;
    w.show = [this](const char* line) { lines.emplace_back(line); };
    w.refresh = [this] { ++refreshes; };
    w.aborted = [this] { return abortAtLine >= 0 && static_cast<int>(lines.size()) > abortAtLine; };
    return w;
  }
};

std::vector<std::string> CountDown(std::initializer_list<int> seconds) {
  std::vector<std::string> lines;
  for (int s : seconds) lines.push_back("Waiting...\n  Timeout in " + std::to_string(s) + " seconds.\n");
  return lines;
}

// The first line comes after 2 waits (90 - 2 = 88), then one at every multiple of 5 down to 5.
// There is none for 0, which makes 18 lines.
TEST(PhdcTransferWaitTest, ATransferThatNeverEndsCountsDownAndIsCancelled) {
  FakeTransfer transfer;
  uint32_t length = 64;
  EXPECT_EQ(phdc::WaitWithCountDown(transfer.Transfer(), transfer.Window(), "Waiting", length, true),
            static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(transfer.waits, 90u);
  EXPECT_EQ(transfer.cancels, 1u);
  EXPECT_EQ(transfer.lines, CountDown({88, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40, 35, 30, 25, 20, 15, 10, 5}));
  EXPECT_EQ(transfer.refreshes, transfer.lines.size());
}

struct CompletionCase {
  uint32_t completesAfter;
  size_t lines;
};

class PhdcTransferCompletionTest : public testing::TestWithParam<CompletionCase> {};

// The nonzero status must come back unchanged, and length must become the 13 bytes moved instead
// of the 64 asked for.
TEST_P(PhdcTransferCompletionTest, ReturnsTheTransfersStatusAndLength) {
  FakeTransfer transfer;
  transfer.completesAfter = GetParam().completesAfter;
  transfer.statusResult = static_cast<RETURN_CODE>(0x40000002);
  uint32_t length = 64;
  EXPECT_EQ(phdc::WaitWithCountDown(transfer.Transfer(), transfer.Window(), "Waiting", length, true),
            static_cast<RETURN_CODE>(0x40000002));
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(transfer.cancels, 0u);
  EXPECT_EQ(transfer.lines.size(), GetParam().lines);
}

// None within the quiet 2 seconds; the first line at once after them.
INSTANTIATE_TEST_SUITE_P(Completions, PhdcTransferCompletionTest,
                         testing::Values(CompletionCase{1, 0}, CompletionCase{2, 0}, CompletionCase{3, 1},
                                         CompletionCase{5, 1}, CompletionCase{6, 2}, CompletionCase{90, 18}));

// The last argument decides whether the window is refreshed and its abort honoured. With false,
// the same abort setting is ignored and the wait runs to its timeout.
TEST(PhdcTransferWaitTest, AnOperatorAbortCancelsAtTheNextLine) {
  FakeTransfer transfer;
  transfer.abortAtLine = 1;  // after the second line
  uint32_t length = 64;
  EXPECT_EQ(phdc::WaitWithCountDown(transfer.Transfer(), transfer.Window(), "Waiting", length, true),
            static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(transfer.cancels, 1u);
  EXPECT_EQ(transfer.lines, CountDown({88, 85}));
  // The interrupt wait shows its lines without watching the operator.
  FakeTransfer interrupt;
  interrupt.abortAtLine = 0;
  length = 8;
  EXPECT_EQ(phdc::WaitWithCountDown(interrupt.Transfer(), interrupt.Window(), "Waiting", length, false),
            static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(interrupt.lines.size(), 18u);
  EXPECT_EQ(interrupt.refreshes, 0u);
}

// A start error is returned as it is, with length zeroed and no wait made.
TEST(PhdcTransferWaitTest, ATransferThatDoesNotStartIsNotWaitedOn) {
  FakeTransfer transfer;
  transfer.startResult = static_cast<RETURN_CODE>(0x80000003u);
  uint32_t length = 64;
  EXPECT_EQ(phdc::WaitWithCountDown(transfer.Transfer(), transfer.Window(), "Waiting", length, true),
            static_cast<RETURN_CODE>(0x80000003u));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(transfer.waits, 0u);
  // One started with the warning bit is waited on.
  FakeTransfer warned;
  // The error bit is set here too, yet the added 0x40000000 bit lets the wait go ahead, and the
  // result is the transfer's own status, 0.
  warned.startResult = static_cast<RETURN_CODE>(0xC0000000u);
  warned.completesAfter = 1;
  length = 64;
  EXPECT_EQ(phdc::WaitWithCountDown(warned.Transfer(), warned.Window(), "Waiting", length, true), 0);
  EXPECT_EQ(warned.waits, 1u);
}

// The refusal code equals the one for an operator abort, so callers can't tell the two apart by
// value. The release returns nothing and passes by not crashing.
TEST(PhdcTransferWaitTest, NullArgumentsAreRefused) {
  uint32_t length = 4;
  EXPECT_EQ(PhdcHelper_TransferWithTimeout(nullptr, nullptr, nullptr, &length, nullptr),
            static_cast<RETURN_CODE>(0x90000000u));
  EXPECT_EQ(PhdcHelper_ClearEndPointHalt(nullptr, nullptr), static_cast<RETURN_CODE>(0x90000000u));
  PhdcHelper_ReleaseEndPoint(nullptr);
}

}  // namespace
