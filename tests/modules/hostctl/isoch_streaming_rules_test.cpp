// The streaming isochronous runs without the rig: the sizes, time-outs and
// ranges as tables, and the request queue on stand-in endpoints (the order of
// a submission pass, the requests it skips, where it stops, the fill, the
// cancel); TD 5.19's worker records that run nothing.
#include "suite_fixture.h"

#include <hostctl/isoch_streaming.h>

#include <platform/thread.h>
#include <rigservices/endpoint.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using hostctltest::SuiteFixture;

// ---- sizes, time-outs, ranges ----

struct HsSizeCase {
  // In each row below, size equals maxPacketSize times (burst + 1), so burst counts the
  // transactions beyond the first. A request of 1025 at exponent 0 needs two transactions of 513,
  // which makes 1026; 2050 needs three of 684, which makes 2052.
  uint32_t requested;
  uint8_t interval;
  uint32_t size;
  uint32_t maxPacketSize;
  uint8_t burst;
};
class StreamingHighSpeedSizeTest : public testing::TestWithParam<HsSizeCase> {};
TEST_P(StreamingHighSpeedSizeTest, SplitsTheSizeOverTheTransactionsOfAMicroframe) {
  const HsSizeCase c = GetParam();
  const STREAMING_HS_SIZE s = StreamingHighSpeedSize(c.requested, c.interval);
  EXPECT_EQ(s.size, c.size);
  EXPECT_EQ(s.maxPacketSize, c.maxPacketSize);
  EXPECT_EQ(s.burst, c.burst);
}
INSTANTIATE_TEST_SUITE_P(
    Sizes, StreamingHighSpeedSizeTest,
    testing::Values(
        // Exponent 7 and above: only 1, 1023, 1024, 2048 and 3072 are run.
        HsSizeCase{1, 7, 1, 1, 0}, HsSizeCase{2, 7, 1023, 1023, 0}, HsSizeCase{1024, 7, 1024, 1024, 0},
        HsSizeCase{1025, 7, 2048, 1024, 1}, HsSizeCase{2049, 7, 3072, 1024, 2}, HsSizeCase{2, 15, 1023, 1023, 0},
        // Exponent 6 and below: every size, rounded up to whole transactions.
        HsSizeCase{2, 6, 2, 2, 0}, HsSizeCase{1025, 0, 1026, 513, 1}, HsSizeCase{1026, 0, 1026, 513, 1},
        HsSizeCase{2048, 0, 2048, 1024, 1}, HsSizeCase{2049, 6, 2049, 683, 2}, HsSizeCase{2050, 0, 2052, 684, 2},
        HsSizeCase{3072, 0, 3072, 1024, 2}));

TEST(StreamingSizeTest, HighSpeedSizesOfALongIntervalAreTheEdgesOfEachTransactionCount) {
  std::vector<uint32_t> sizes, packets;
  std::vector<uint8_t> bursts;
  // The run's walk: each size run, then the next one up.
  for (uint32_t p = 1; p <= 3072;) {
    const STREAMING_HS_SIZE s = StreamingHighSpeedSize(p, 7);
    sizes.push_back(s.size);
    packets.push_back(s.maxPacketSize);
    bursts.push_back(s.burst);
    // Stepping to one past the size just run makes p take 1, 2, 1024, 1025 and 2049, and 3073 ends
    // the loop. The walk relies on the returned size never being below p; a size rounded down
    // could keep it going round forever.
    p = s.size + 1;
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 1023, 1024, 2048, 3072}));
  EXPECT_EQ(packets, (std::vector<uint32_t>{1, 1023, 1024, 1024, 1024}));
  EXPECT_EQ(bursts, (std::vector<uint8_t>{0, 0, 0, 1, 2}));
}

// The size is 1024 x (burst + 1) x (mult + 1), as both arguments count from zero: 1 and 2 give
// 1024 x 2 x 3 = 6144, and the largest pair, 15 and 2, gives 1024 x 16 x 3 = 49152.
TEST(StreamingSizeTest, SuperSpeedRunsOneSizeOfItsBurstAndMult) {
  EXPECT_EQ(StreamingSuperSpeedSize(1, 2), 6144u);
  EXPECT_EQ(StreamingSuperSpeedSize(0, 0), 1024u);
  EXPECT_EQ(StreamingSuperSpeedSize(15, 2), 49152u);
}

// 2^i x 1.25 ms, truncated; the endpoint raises what is under 100 ms to 90.
TEST(StreamingTimeoutTest, IsTheServicePeriodTimesTenInWholeMilliseconds) {
  // Exponent 0 is 1.25 ms cut to 1, and exponent 1 is 2.5 ms cut to 2. From 15 up the result stays
  // at 40960, so an exponent as large as 255 can't shift out of range.
  for (const auto& [exponent, ms] : std::vector<std::pair<uint8_t, uint32_t>>{
           {0, 1}, {1, 2}, {2, 5}, {3, 10}, {6, 80}, {10, 1280}, {15, 40960}, {16, 40960}, {255, 40960}}) {
    EXPECT_EQ(IsochStreamTimeoutMs(exponent), ms) << int(exponent);
  }
}

// The braces in the table fill STREAMING_RANGE by position, so reordering its fields would change
// the meaning of the rows. Index 5, past the two rows that allow mult and burst, gets the same
// range as index 2.
struct RangeCase {
  uint8_t speedIndex;
  STREAMING_RANGE range;
};
class StreamingRangeTest : public testing::TestWithParam<RangeCase> {};
TEST_P(StreamingRangeTest, GivesTheIntervalsMultsAndBurstsOfTheSpeed) {
  const RangeCase c = GetParam();
  const STREAMING_RANGE r = StreamingRangeOf(c.speedIndex);
  EXPECT_EQ(r.firstInterval, c.range.firstInterval);
  EXPECT_EQ(r.lastInterval, c.range.lastInterval);
  EXPECT_EQ(r.lastMult, c.range.lastMult);
  EXPECT_EQ(r.lastBurst, c.range.lastBurst);
}
INSTANTIATE_TEST_SUITE_P(Speeds, StreamingRangeTest,
                         testing::Values(RangeCase{0, {3, 10, 0, 0}}, RangeCase{1, {3, 10, 0, 0}},
                                         RangeCase{2, {0, 15, 0, 0}}, RangeCase{3, {0, 15, 2, 15}},
                                         RangeCase{4, {0, 15, 2, 15}}, RangeCase{5, {0, 15, 0, 0}}));

// ---- the request queue ----

// Notes each transfer: which request (by its event) and what it carried.
class RecordingEndpoint : public CEndPoint {
 public:
  // The endpoint has no interface behind it; the override below answers the transfers itself. The
  // order list is held by reference, so it has to outlive this object.
  explicit RecordingEndpoint(std::vector<const CTSEvent*>& order) : CEndPoint(static_cast<CTSInterface*>(nullptr)), order_(order) {}
  RETURN_CODE DoTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout, unsigned char option,
                         uint32_t flags) override {
    // The event goes in before the result is picked, which is why the index below is the list's
    // size less one.
    order_.push_back(event);
    lastBuffer = buffer;
    lastLength = length;
    lastTimeout = timeout;
    lastOption = option;
    lastFlags = flags;
    // A request without a buffer is still recorded but returns 0 whatever results holds, since
    // there is no first byte to read.
    if (!buffer) return 0;
    firstByte = *static_cast<uint8_t*>(buffer);
    // With two results, submissions 1, 3 and 5 get the first and 2, 4 and 6 the second. An empty
    // list means that every transfer succeeds.
    return results.empty() ? 0 : results[(order_.size() - 1) % results.size()];
  }
  std::vector<RETURN_CODE> results;  // by submission, repeating
  void* lastBuffer = nullptr;
  uint32_t lastLength = 0, lastTimeout = 0, lastFlags = 0;
  unsigned char lastOption = 0;
  // Copied at the time of the transfer, because the requests of the fixture share one buffer and a
  // later fill would overwrite what this one carried.
  uint8_t firstByte = 0;

 private:
  std::vector<const CTSEvent*>& order_;
};

// Eight requests share one endpoint and one 16-byte buffer, so only the address of its event tells
// one request from another. Tests that don't set queue.next or a request's state rely on the
// defaults: the first slot, and idle.
class IsochQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < requests.size(); ++i) {
      requests[i].endpoint = &endpoint;
      requests[i].buffer = buffer.data();
      requests[i].length = static_cast<uint32_t>(buffer.size());
      requests[i].timeout = 90;
      requests[i].transferOptions = 0x10;
      pointers[i] = &requests[i];
    }
    queue.count = 8;
    queue.requests = pointers.data();
    // Far more than the eight slots, so a single pass ends at the end of the ring unless a test
    // lowers this number.
    queue.toSubmit = 96;
  }
  // The submitted requests by index, in order.
  std::vector<int> Order() const {
    // Events are matched by address against the fixture's own requests. One from elsewhere is
    // silently left out, so a test with its own requests has to look at order itself.
    std::vector<int> at;
    for (const CTSEvent* e : order)
      for (size_t i = 0; i < requests.size(); ++i)
        if (&requests[i].event == e) at.push_back(static_cast<int>(i));
    return at;
  }

  // Declared ahead of endpoint, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  std::vector<const CTSEvent*> order;
  RecordingEndpoint endpoint{order};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16, 0x11);
  std::array<ISOCH_REQUEST, 8> requests;
  std::array<ISOCH_REQUEST*, 8> pointers{};
  ISOCH_REQUEST_QUEUE queue;
};

TEST_F(IsochQueueTest, APassStartsAtTheNextIndexWrapsAndSkipsRequestsNotIdle) {
  queue.next = 5;
  requests[6].state = kIsochRequestSubmitted;
  requests[1].state = kIsochRequestCompleted;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(Order(), (std::vector<int>{5, 7, 0, 2, 3, 4}));
  // Only submissions are counted: eight slots are visited, 6 and 1 are skipped, and 96 - 6 leaves
  // 90.
  EXPECT_EQ(queue.toSubmit, 90u);
  for (int i : {0, 2, 3, 4, 5, 7}) EXPECT_EQ(requests[i].state, kIsochRequestSubmitted) << i;
  EXPECT_EQ(requests[1].state, kIsochRequestCompleted);
  // What each transfer carries: the request's own settings, option byte 255.
  EXPECT_EQ(endpoint.lastBuffer, buffer.data());
  EXPECT_EQ(endpoint.lastLength, 16u);
  EXPECT_EQ(endpoint.lastTimeout, 90u);
  EXPECT_EQ(endpoint.lastOption, 255);
  EXPECT_EQ(endpoint.lastFlags, 0x10u);
}

TEST_F(IsochQueueTest, APassEndsWhenNoTransferRemains) {
  queue.toSubmit = 3;
  queue.next = 7;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(Order(), (std::vector<int>{7, 0, 1}));
  EXPECT_EQ(queue.toSubmit, 0u);
  EXPECT_EQ(requests[2].state, kIsochRequestIdle);
  // Requests 2 to 6 are still idle here, but with no transfers left the pass returns 0 and doesn't
  // treat it as a failure.
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(order.size(), 3u) << "nothing more to submit";
}

// The top bit of a result marks a failure. 0x40000001 has it clear, so the pass goes on;
// 0x80004000 has it set and stops the pass after request 1. The return value keeps the bits of
// both: 0xC0004001. The failed submission also uses up a transfer, so 96 becomes 94.
TEST_F(IsochQueueTest, AFailedSubmissionStopsThePassWithTheResultsOred) {
  endpoint.results = {0x40000001, static_cast<RETURN_CODE>(0x80004000u)};
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(&queue)), 0xC0004001u);
  EXPECT_EQ(Order(), (std::vector<int>{0, 1}));
  EXPECT_EQ(queue.toSubmit, 94u);
  EXPECT_EQ(requests[1].state, kIsochRequestSubmitted) << "it was submitted; its event ends it";
}

// Starting at 6, the first two submissions succeed and the third, which fails, is request 0. The
// stop has to hold after the index wraps too, or requests 1 to 5 would follow.
TEST_F(IsochQueueTest, AFailureInTheWrappedPartAlsoStopsIt) {
  endpoint.results = {0, 0, static_cast<RETURN_CODE>(0x80000000u)};
  queue.next = 6;
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(&queue)), 0x80000000u);
  EXPECT_EQ(Order(), (std::vector<int>{6, 7, 0}));
}

TEST_F(IsochQueueTest, AWarningResultGoesOn) {
  endpoint.results = {0x40000000};
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(&queue)), 0x40000000u);
  EXPECT_EQ(order.size(), 8u);
}

// With one transfer allowed per pass, the first pass takes request 0 and the second takes request
// 1, as request 0 is no longer idle. The unfilled request has to go first, because the fill
// changes the buffer they share. Its fillByte of 0xCD must have no effect while its flag is clear.
TEST_F(IsochQueueTest, TheFillFlagFillsTheBufferBeforeEachSubmission) {
  requests[0].fillByte = 0xCD;
  requests[1].fill = 1;
  requests[1].fillByte = 0x1AB;  // the low byte is the fill
  queue.toSubmit = 1;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(endpoint.firstByte, 0x11) << "the fill flag clear: the buffer as it was";
  queue.toSubmit = 1;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(endpoint.firstByte, 0xAB);
  EXPECT_EQ(buffer.back(), 0xAB) << "over the whole length";
}

TEST_F(IsochQueueTest, ANextIndexOutsideTheRingStartsAtTheFirstRequest) {
  queue.next = 9;
  queue.toSubmit = 2;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(Order(), (std::vector<int>{0, 1}));
}

TEST_F(IsochQueueTest, AQueueWithoutRequestsOrTooManySubmitsNothing) {
  // One above the limit of 64. The pointer table has just eight entries, so the count has to be
  // refused before the table is read.
  queue.count = 65;
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(&queue)), 0x80000000u);
  // Back to a valid count, so that the null table alone causes the next failure.
  queue.count = 8;
  queue.requests = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(&queue)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(IsochQueueSubmitIdle(nullptr)), 0x80000000u);
  EXPECT_TRUE(order.empty());
}

TEST_F(IsochQueueTest, AQueueMayHoldSixtyFourRequests) {
  // Sized once up front, so the addresses stored in the table stay valid.
  std::vector<ISOCH_REQUEST> many(64);
  std::vector<ISOCH_REQUEST*> table;
  for (ISOCH_REQUEST& r : many) {
    r.endpoint = &endpoint;
    table.push_back(&r);
  }
  queue.count = 64;
  queue.requests = table.data();
  queue.toSubmit = 100;
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_EQ(order.size(), 64u);
  EXPECT_EQ(queue.toSubmit, 36u);
}

// Cancelling works by setting the remaining transfers to zero. The requests stay idle, and a later
// pass finds nothing to submit and returns 0 as an ordinary end.
TEST_F(IsochQueueTest, ACancelEndsTheSubmissions) {
  IsochQueueCancel(&queue);
  EXPECT_EQ(queue.toSubmit, 0u);
  EXPECT_EQ(IsochQueueSubmitIdle(&queue), 0);
  EXPECT_TRUE(order.empty());
  IsochQueueCancel(nullptr);  // nothing to cancel
}

// ---- the report and the worker records ----

class StreamingLogTest : public SuiteFixture {};

TEST_F(StreamingLogTest, ASetBurstFailureIsAFailLine) {
  LogSetBurstFailed(suite.get());
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].text, "Failed to set burst\n");
  EXPECT_EQ(log->lines[0].status, 0x80000000u);
  // Without a suite there is nowhere to write the line, and the call still returns a status.
  EXPECT_EQ(LogSetBurstFailed(nullptr), 2u);
}

TEST_F(StreamingLogTest, AWorkerOfAnotherKindRunsNothing) {
  for (uint8_t kind : {0, 1, 5, 255}) {
    MIXED_TRAFFIC_WORKER_ARGS args;
    args.suite = suite.get();
    args.speedIndex = 3;
    args.kind = kind;
    EXPECT_EQ(MixedTrafficWorker(&args), 255u) << int(kind);
  }
  // The exit value can't show that nothing ran, since workers that do run a stream also return 255
  // in the next test. The empty log is the real check.
  EXPECT_TRUE(log->lines.empty()) << Text(0);
  EXPECT_EQ(MixedTrafficWorker(nullptr), 255u);
}

// A worker of the isochronous streaming kind runs the full-speed run at
// speed index 1 and the high-speed run otherwise (here without a rig: each
// ends at its first search).
TEST_F(StreamingLogTest, AnIsochronousWorkerRunsTheStreamOfItsSpeed) {
  MIXED_TRAFFIC_WORKER_ARGS args;
  args.suite = suite.get();
  args.kind = kMixedIsochStreaming;
  args.speedIndex = 1;
  EXPECT_EQ(MixedTrafficWorker(&args), 255u);
  args.speedIndex = 2;
  EXPECT_EQ(MixedTrafficWorker(&args), 255u);
  std::vector<std::string> texts;
  for (const auto& line : log->lines) texts.push_back(line.text);
  // An assertion that stops the test, because the entries up to index 5 are read below. Both
  // workers write to the same log, so the high-speed lines start at index 3.
  ASSERT_GE(texts.size(), 6u) << log->All();
  EXPECT_EQ(texts[0], "Begin Isoch Streaming Full speed\n");
  EXPECT_EQ(texts[1], "Failed to find compliance device\n");
  EXPECT_EQ(texts[2], "End Isoch Streaming Full speed\n");
  EXPECT_EQ(texts[3], "Begin Isoch Streaming High speed\n");
  EXPECT_EQ(texts[4], "Streaming Isochronous write \n");
  // Only the start of the line is compared, as the text after the bracket varies. The closing line
  // is taken from the back, so more lines may come between.
  EXPECT_EQ(texts[5].rfind("Failed to find required device endpoints (", 0), 0u) << texts[5];
  EXPECT_EQ(texts.back(), "End Isoch Streaming High speed\n");
}

// A logger that throws once, at the first line of a worker's stream, as a
// failing step inside a worker would.
class ThrowingOnceLogger : public CaptureLogger {
 public:
  explicit ThrowingOnceLogger(std::function<void()> raise) : raise_(std::move(raise)) {}

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* info) override {
    if (raise_ && text != nullptr && std::string(text).rfind("Begin ", 0) == 0) {
      // The member is emptied before the throw, so the fail line written afterwards gets through
      // and doesn't throw again. The explicit null is needed because a moved-from std::function
      // isn't guaranteed to be empty. The line that triggers the throw is never captured, which
      // leaves exactly one line in the log.
      auto raise = std::move(raise_);
      raise_ = nullptr;
      raise();
    }
    return CaptureLogger::InternalWrite(status, text, info);
  }

 private:
  std::function<void()> raise_;
};

// Whatever leaves a worker ends as a fail line naming it, on the worker's
// thread, instead of ending the program there.
TEST(MixedTrafficTest, AnExceptionLeavingAWorkerIsAFailLineNotAnEndOfTheProgram) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const char* line;
  };
  // Each kind of exception gives its own wording: the what() text, the status in hex, or a fixed
  // phrase for a type such as int that carries neither.
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("ring full"); }, "Mixed traffic worker 2 stopped: ring full\n"},
      {"module exception", [] { throw CXHCITestException(0x80000000u); },
       "Mixed traffic worker 2 stopped with status 0x80000000\n"},
      {"anything else", [] { throw 7; }, "Mixed traffic worker 2 stopped by an unknown exception\n"},
  };
  for (const Case& c : cases) {
    auto suite = std::make_unique<CXHCITestSuite>();
    auto* log = new ThrowingOnceLogger(c.raise);  // the suite releases it
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    MIXED_TRAFFIC_WORKER_ARGS args;
    args.suite = suite.get();
    args.speedIndex = 1;
    // The kind has to be one whose stream writes a line starting with "Begin ", or the logger
    // would never throw.
    args.kind = kMixedInterruptLoopback;
    uint32_t exit = 0;
    // The 2 is the worker number that appears in the expected lines. The worker thread writes
    // exit, and it is read only after Join, so the two threads never touch it at once.
    kx::platform::Thread worker("worker", [&] { exit = GuardedMixedTrafficWorker(&args, 2); });
    worker.Join();
    EXPECT_EQ(exit, 255u) << c.what;
    ASSERT_EQ(log->lines.size(), 1u) << c.what << "\n" << log->All();
    EXPECT_EQ(log->lines[0].text, c.line) << c.what;
    EXPECT_EQ(log->lines[0].status, 0x80000000u) << c.what;
  }
}

TEST(MixedTrafficTest, AWorkersPacketSizeFollowsItsSpeed) {
  EXPECT_EQ(MixedTrafficMaxPacket(0), 8);
  EXPECT_EQ(MixedTrafficMaxPacket(1), 64);
  for (uint32_t speed : {2u, 3u, 4u}) EXPECT_EQ(MixedTrafficMaxPacket(speed), 1024) << speed;
}

// Without a suite object nothing runs: the runs fail, the exports abort.
TEST(StreamingWithoutASuiteTest, RunsFailAndExportsAbort) {
  EXPECT_EQ(static_cast<uint32_t>(StreamIsochSuperSpeed(nullptr, 0, 0, 0, 0, 0x10, 0, 0)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(StreamIsochHighSpeed(nullptr, 2, 0, 0, 0x10, 0, 0)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(StreamIsochFullSpeed(nullptr, 1, 0, 0, 0x10, 3)), 0x80000000u);
  EXPECT_EQ(StreamingIsochTestBody(nullptr, 2, 0, 0, 0), 0x80000001u);
  EXPECT_EQ(TD_5_04_StreamingIsochLoopbackTest(nullptr, 2, 0, 0, 0, 0), 0x40000000u);
  EXPECT_EQ(TD_5_19_MixedTrafficTest(nullptr), 0x40000000u);
  MIXED_TRAFFIC_WORKER_ARGS args;
  // A kind that exists, so the absent suite is what keeps the worker from running.
  args.kind = kMixedBulkLoopback;
  EXPECT_EQ(MixedTrafficWorker(&args), 255u) << "a record without a suite runs nothing";
}

}  // namespace
