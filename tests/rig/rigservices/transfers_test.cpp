// Bulk, interrupt, isochronous and stream transfers through the xHCI
// interface against the echo device: data comes back on the partner
// endpoint, each fault knob decodes to its code, time-outs and cancels end as
// the driver reports them.
#include "bench_fixture.h"

#include <platform/thread.h>

#include <memory>
#include <numeric>

namespace rstest {
namespace {

using namespace rigservices;
using rigsim::EchoFault;

constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
// A transfer nobody answers ends in the driver after its time-out; the
// channel gives up only after twice that. The margin between the two stays
// wide on a loaded machine.
constexpr uint32_t kNoAnswerTimeout = 5000;

// The transfer helpers over the echo device, on the scaled real clock
// (TransferTest) or on virtual time (VirtualTimeTransferTest).
template <typename Bench>
class TransferFixture : public Bench {
 protected:
  using Bench::iface;
  using Bench::bench;

  void SetUp() override {
    Bench::SetUp();
    echo = this->PlugEcho();
  }

  void* Open(uint8_t number, uint8_t direction, tagTS_USB_ENDPOINT_TYPE type, uint8_t interval = 0) {
    void* handle = iface->OpenEndPointHandleXHCI(echo.slot, kEchoPort, number, direction, static_cast<uint8_t>(type),
                                                 type == TS_USB_ENDPOINT_INTERRUPT ? 64 : 1024, 0, 0, interval, 0, 0,
                                                 0, 3);
    EXPECT_NE(handle, nullptr);
    return handle;
  }

  RETURN_CODE Write(void* handle, std::vector<uint8_t>& data, tagTS_USB_ENDPOINT_TYPE type = TS_USB_ENDPOINT_BULK,
                    uint32_t flags = 0, CTSEvent* event = nullptr, uint32_t timeout = 1000) {
    return iface->Write(handle, data.data(), static_cast<uint32_t>(data.size()), event, timeout, type, 0, 0, 0, 0,
                        flags);
  }
  RETURN_CODE Read(void* handle, std::vector<uint8_t>& data, tagTS_USB_ENDPOINT_TYPE type = TS_USB_ENDPOINT_BULK,
                   CTSEvent* event = nullptr, uint32_t timeout = 1000) {
    return iface->Read(handle, data.data(), static_cast<uint32_t>(data.size()), event, timeout, type, 0, 0, 0, 0,
                       kFlagDeviceToHost);
  }

  static std::vector<uint8_t> Pattern(size_t size, uint8_t first) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
  }

  Enumerated echo;
};

using TransferTest = TransferFixture<BenchFixture>;
// Where only what the devices and the controller do decides, not how fast
// the machine is: a loaded machine cannot stretch a time-out there.
using VirtualTimeTransferTest = TransferFixture<VirtualTimeBenchFixture>;

TEST_F(VirtualTimeTransferTest, BulkAndInterruptDataComesBackOnThePartnerEndpoint) {
  for (auto [number, type] : {std::pair{uint8_t{1}, TS_USB_ENDPOINT_BULK}, std::pair{uint8_t{2}, TS_USB_ENDPOINT_INTERRUPT}}) {
    void* out = Open(number, kOut, type);
    void* in = Open(number, kIn, type);
    std::vector<uint8_t> sent = Pattern(48, number);
    EXPECT_EQ(Write(out, sent, type), 48) << "endpoint " << int(number);
    std::vector<uint8_t> back(64);
    EXPECT_EQ(Read(in, back, type), 48);
    back.resize(48);
    EXPECT_EQ(back, sent);
  }
}

// The controller's service thread can wake long after an interrupt
// transfer's service interval and its deadline have both passed (a loaded
// machine; here a clock 10,000 times faster than real time, so nearly every
// wake comes hundreds of logical ms late). The interval came first: the
// transfer is served then, never timed out untried. Waited for through its
// event, so only the controller's order decides, not how long a wait lasts.
TEST_F(TransferTest, AnInterruptTransferIsServedAtItsIntervalHoweverLateTheControllerWakes) {
  void* out = Open(2, kOut, TS_USB_ENDPOINT_INTERRUPT);
  void* in = Open(2, kIn, TS_USB_ENDPOINT_INTERRUPT);
  kx::platform::SetTimeScaleForTesting(0.0001);
  constexpr uint32_t kUntilDone = 0xFFFFFFFEu;  // the event always comes: the transfer ends or times out
  for (uint8_t round = 0; round < 40; ++round) {
    CTSEvent written(iface.get()), read(iface.get());
    std::vector<uint8_t> sent = Pattern(48, round);
    std::vector<uint8_t> back(64);
    ASSERT_EQ(Write(out, sent, TS_USB_ENDPOINT_INTERRUPT, 0, &written, 1000), 0);
    ASSERT_EQ(written.WaitOnEvent(kUntilDone), 0);
    EXPECT_EQ(written.GetStatus(false), 48) << "round " << int{round};
    ASSERT_EQ(Read(in, back, TS_USB_ENDPOINT_INTERRUPT, &read, 1000), 0);
    ASSERT_EQ(read.WaitOnEvent(kUntilDone), 0);
    EXPECT_EQ(read.GetStatus(true), 48) << "round " << int{round};
    back.resize(48);
    EXPECT_EQ(back, sent) << "round " << int{round};
  }
}

TEST_F(TransferTest, AsynchronousWriteAndReadCompleteInTheirEvents) {
  void* out = Open(1, kOut, TS_USB_ENDPOINT_BULK);
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  CTSEvent written(iface.get()), read(iface.get());
  std::vector<uint8_t> sent = Pattern(512, 3);
  std::vector<uint8_t> back(1024);
  EXPECT_EQ(Write(out, sent, TS_USB_ENDPOINT_BULK, 0, &written), 0) << "returns at once";
  ASSERT_EQ(written.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(written.GetStatus(false), 512);
  EXPECT_EQ(Read(in, back, TS_USB_ENDPOINT_BULK, &read), 0);
  ASSERT_EQ(read.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(read.GetStatus(true), 512);
  back.resize(512);
  EXPECT_EQ(back, sent);
}

TEST_F(TransferTest, AReadOnAControlEndpointSendsNothingAndDecodesThePreset) {
  std::vector<uint8_t> back(8);
  EXPECT_EQ(static_cast<uint32_t>(Read(echo.ep0, back, TS_USB_ENDPOINT_CONTROL)), 0x80004009u) << "Transfer active";
}

struct FaultCase {
  const char* name;
  EchoFault fault;
  uint8_t faultyEndpoint;  // the knob's endpoint: 0x01 (the write) or 0x81 (the read)
  uint32_t expected;
};

class EchoFaults : public TransferTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EchoFaults, EachFaultDecodesToItsCode) {
  const FaultCase& c = GetParam();
  void* out = Open(1, kOut, TS_USB_ENDPOINT_BULK);
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  Echo().SetEndpointFault(c.faultyEndpoint, c.fault);
  std::vector<uint8_t> sent = Pattern(16, 0);
  const RETURN_CODE written = Write(out, sent);
  if (c.faultyEndpoint == 0x01) {
    EXPECT_EQ(static_cast<uint32_t>(written), c.expected) << c.name;
    return;
  }
  EXPECT_EQ(written, 16);
  std::vector<uint8_t> back(16);
  EXPECT_EQ(static_cast<uint32_t>(Read(in, back, TS_USB_ENDPOINT_BULK, nullptr, kNoAnswerTimeout)), c.expected)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, EchoFaults,
    ::testing::Values(
        FaultCase{"short packet IN: the count", {EchoFault::Kind::ShortPacket, 5, 0}, 0x81, 5},
        FaultCase{"short packet OUT: the warning", {EchoFault::Kind::ShortPacket, 5, 0}, 0x01, 0x4000400E},
        FaultCase{"stall", {EchoFault::Kind::Stall, 0, 0}, 0x81, 0x80004008},
        FaultCase{"babble", {EchoFault::Kind::Babble, 0, 0}, 0x81, 0x80004005},
        FaultCase{"missed microframe", {EchoFault::Kind::MissedMicroframe, 0, 0}, 0x81, 0x80004002},
        FaultCase{"transaction error", {EchoFault::Kind::TransactionError, 0, 0}, 0x01, 0x80004004},
        FaultCase{"data buffer error byte", {EchoFault::Kind::StatusByte, 0, 0x20}, 0x81, 0x80004007},
        FaultCase{"insufficient resources byte", {EchoFault::Kind::StatusByte, 0, 0xFE}, 0x81, 0x8000400A},
        FaultCase{"never answers", {EchoFault::Kind::NoAnswer, 0, 0}, 0x81, 0x80004000}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(TransferTest, AStallHaltsTheEndpointUntilItIsReset) {
  void* out = Open(1, kOut, TS_USB_ENDPOINT_BULK);
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  Echo().SetEndpointFault(0x81, {EchoFault::Kind::Stall, 0, 0});
  std::vector<uint8_t> back(16);
  EXPECT_EQ(static_cast<uint32_t>(Read(in, back)), 0x80004008u);
  uint8_t state = 0;
  EXPECT_EQ(iface->GetEndpointState(in, &state), 0);
  EXPECT_EQ(state, 2) << "halted";
  Echo().ClearEndpointFaults();
  EXPECT_EQ(static_cast<uint32_t>(Read(in, back)), 0x80004008u) << "still halted";
  EXPECT_EQ(iface->ResetEndPoint(echo.slot, 1, kIn, false), 0);
  EXPECT_EQ(iface->GetEndpointState(in, &state), 0);
  EXPECT_EQ(state, 1) << "running";
  std::vector<uint8_t> sent = Pattern(16, 9);
  EXPECT_EQ(Write(out, sent), 16);
  EXPECT_EQ(Read(in, back), 16);
}

TEST_F(TransferTest, AReadThatNeverAnswersEndsAsATimeOutAfterTheRecordsTimeOut) {
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  std::vector<uint8_t> back(16);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(Read(in, back, TS_USB_ENDPOINT_BULK, nullptr, kNoAnswerTimeout)), 0x80004000u)
      << "Transfer timeout: nothing to echo";
  EXPECT_GE(kx::platform::MonotonicMs() - start, kNoAnswerTimeout);
}

// The controller's service thread may be late to a kept transfer's deadline
// (a loaded machine) until the driver's own wait, twice the time-out, gives
// up and cancels. The read timed out at its deadline all the same; a cancel
// before the deadline still aborts it. Held, the service thread comes last
// every time, so these do not depend on which thread the machine runs first.
TEST_F(VirtualTimeTransferTest, AReadTheControllerIsLateToTimeOutEndsAsATimeOutNotAsCancelled) {
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  Echo().SetEndpointFault(0x81, {EchoFault::Kind::NoAnswer, 0, 0});
  bench->Controller(0).HoldServiceThread(true);
  std::vector<uint8_t> back(16);
  const RETURN_CODE result = Read(in, back, TS_USB_ENDPOINT_BULK, nullptr, kNoAnswerTimeout);
  bench->Controller(0).HoldServiceThread(false);
  EXPECT_EQ(static_cast<uint32_t>(result), 0x80004000u) << "Transfer timeout";
}

TEST_F(VirtualTimeTransferTest, AReadCancelledBeforeItsDeadlineIsAbortedThoughTheControllerIsLate) {
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  Echo().SetEndpointFault(0x81, {EchoFault::Kind::NoAnswer, 0, 0});
  bench->Controller(0).HoldServiceThread(true);
  std::vector<uint8_t> back(16);
  CTSEvent event(iface.get());
  EXPECT_EQ(Read(in, back, TS_USB_ENDPOINT_BULK, &event, kNoAnswerTimeout), 0);
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(kNoAnswerTimeout - 1)), 0x80005001u) << "still pending";
  EXPECT_NE(iface->CancelIo(event.GetOverlapped()), 0);
  ASSERT_EQ(event.WaitOnEvent(kPatience), 0);
  bench->Controller(0).HoldServiceThread(false);
  EXPECT_EQ(static_cast<uint32_t>(event.GetStatus(true)), 0x90000000u) << "aborted";
}

TEST_F(TransferTest, AReadWithoutTimeLimitStaysPendingUntilCancelled) {
  void* in = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  std::vector<uint8_t> back(16);
  CTSEvent event(iface.get());
  EXPECT_EQ(Read(in, back, TS_USB_ENDPOINT_BULK, &event, 0xFFFFFFFF), 0);
  EXPECT_EQ(static_cast<uint32_t>(event.WaitOnEvent(2000)), 0x80005001u) << "still pending";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 1u);
  EXPECT_NE(iface->CancelIo(event.GetOverlapped()), 0);
  ASSERT_EQ(event.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(*event.GetStatusBuffer() >> 24, 0xFDu);
  EXPECT_EQ(static_cast<uint32_t>(event.GetStatus(true)), 0x90000000u);
}

TEST_F(TransferTest, EachStreamEchoesOnItsOwn) {
  uint32_t maxStreams = 0;
  ASSERT_EQ(iface->GetMaxStreamsDriver(maxStreams), 0);
  void* outHandles[5] = {};
  void* inHandles[5] = {};
  ASSERT_EQ(iface->OpenStreamsHandles(echo.slot, kEchoPort, 4, kOut, 2, 1024, 0, 0, 0, 0, 0, 0, 4, 4, outHandles), 0);
  ASSERT_EQ(iface->OpenStreamsHandles(echo.slot, kEchoPort, 4, kIn, 2, 1024, 0, 0, 0, 0, 0, 0, 4, 4, inHandles), 0);
  for (void* h : inHandles) EXPECT_NE(h, nullptr);
  std::vector<uint8_t> sent = Pattern(32, 0x40);
  EXPECT_EQ(Write(outHandles[2], sent), 32) << "stream 2";
  std::vector<uint8_t> back(32);
  EXPECT_EQ(static_cast<uint32_t>(Read(inHandles[1], back, TS_USB_ENDPOINT_BULK, nullptr, kNoAnswerTimeout)),
            0x80004000u)
      << "stream 1 has nothing";
  EXPECT_EQ(Read(inHandles[2], back), 32);
  EXPECT_EQ(back, sent);
  EXPECT_EQ(static_cast<uint32_t>(Write(outHandles[0], sent)), 0x80004009u)
      << "the endpoint's own handle moves no data (nothing sent: the preset decodes)";
  EXPECT_EQ(iface->CloseStreamsHandles(inHandles[0]), 0);
  EXPECT_EQ(static_cast<uint32_t>(iface->CloseStreamsHandles(inHandles[0])), 0x80000000u) << "closed already";
  void* tooMany[20] = {};
  EXPECT_EQ(static_cast<uint32_t>(iface->OpenStreamsHandles(echo.slot, kEchoPort, 4, kIn, 2, 1024, 0, 0, 0, 0, 0, 0,
                                                            17, static_cast<uint16_t>(maxStreams + 1), tooMany)),
            0x80000000u)
      << "more streams than the driver offers";
}

TEST_F(TransferTest, IsochronousTransfersCountMissedServiceIntervals) {
  kx::platform::SetTimeScaleForTesting(0.05);
  // Interval 16: one service opportunity every 2^15 microframes (4.096 s).
  void* out = Open(3, kOut, TS_USB_ENDPOINT_ISOCHRONOUS, 16);
  void* in = Open(3, kIn, TS_USB_ENDPOINT_ISOCHRONOUS, 16);
  EXPECT_EQ(iface->ClearIsochCounters(out), 0);
  std::vector<uint8_t> sent = Pattern(100, 0);
  std::vector<uint8_t> back(1024);
  EXPECT_EQ(Read(in, back, TS_USB_ENDPOINT_ISOCHRONOUS), 0) << "an isochronous IN with nothing to send: no data";
  EXPECT_EQ(Write(out, sent, TS_USB_ENDPOINT_ISOCHRONOUS), 100);
  EXPECT_EQ(Write(out, sent, TS_USB_ENDPOINT_ISOCHRONOUS), 100);
  tagCHECK_OVERRUN_UNDERRUN counters{};
  EXPECT_EQ(iface->CheckIsochUnderrun(out, &counters), 0);
  EXPECT_EQ(counters.detected, 0u) << "back to back: no interval missed";
  kx::platform::SleepMs(5000);
  EXPECT_EQ(Write(out, sent, TS_USB_ENDPOINT_ISOCHRONOUS), 100);
  EXPECT_EQ(iface->CheckIsochUnderrun(out, &counters), 0);
  EXPECT_NE(counters.detected, 0u) << "an OUT transfer after a missed interval is an underrun";
  EXPECT_LT(counters.microframeIndex, 0x4000u);
  EXPECT_EQ(iface->CheckIsochOverrun(out, &counters), 0);
  EXPECT_EQ(counters.detected, 0u) << "an OUT endpoint has no overruns";
  EXPECT_EQ(iface->ClearIsochCounters(out), 0);
  EXPECT_EQ(iface->CheckIsochUnderrun(out, &counters), 0);
  EXPECT_EQ(counters.detected, 0u);
  void* bulk = Open(1, kOut, TS_USB_ENDPOINT_BULK);
  EXPECT_EQ(static_cast<uint32_t>(iface->ClearIsochCounters(bulk)), 0x80000000u) << "not isochronous";
}

// The streaming runs keep eight isochronous writes posted on one endpoint:
// each ends with its own event, the whole length moved, one service interval
// after the one posted before it.
TEST_F(TransferTest, EightIsochronousWritesPostedOnOneEndpointEndInOrderAnIntervalApart) {
  constexpr uint32_t kIntervalUs = 1000;  // exponent 3: one frame
  void* out = Open(3, kOut, TS_USB_ENDPOINT_ISOCHRONOUS, 4);
  std::vector<uint8_t> sent = Pattern(200, 0);
  std::vector<std::unique_ptr<CTSEvent>> events;
  std::vector<uint64_t> postedUs;
  for (int i = 0; i < 8; ++i) {
    events.push_back(std::make_unique<CTSEvent>());
    events.back()->InitializeManualReset(iface.get());
    postedUs.push_back(kx::platform::MonotonicUs());
    EXPECT_EQ(Write(out, sent, TS_USB_ENDPOINT_ISOCHRONOUS, 0, events.back().get(), 1000), 0) << i;
  }
  const uint64_t endUs = kx::platform::MonotonicUs();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(events[i]->WaitOnEvent(kPatience), 0) << i;
    EXPECT_EQ(events[i]->GetStatus(false), 200) << i;
  }
  for (int i = 1; i < 8; ++i) EXPECT_GE(postedUs[i] - postedUs[i - 1], kIntervalUs) << "served in turn: " << i;
  EXPECT_GE(endUs - postedUs[0], 8 * kIntervalUs);
}

// Cancelling without a particular request reaches only the requests the
// calling thread issued: a stream on another thread keeps its transfers.
TEST_F(TransferTest, ACancelWithoutARequestEndsOnlyTheCallingThreadsTransfers) {
  void* bulkIn = Open(1, kIn, TS_USB_ENDPOINT_BULK);
  void* interruptIn = Open(2, kIn, TS_USB_ENDPOINT_INTERRUPT);
  std::vector<uint8_t> mine(16), theirs(16);
  CTSEvent myRead(iface.get()), theirRead(iface.get());
  kx::platform::Thread other("other stream", [&] {
    EXPECT_EQ(Read(interruptIn, theirs, TS_USB_ENDPOINT_INTERRUPT, &theirRead, 0xFFFFFFFF), 0);
  });
  other.Join();
  EXPECT_EQ(Read(bulkIn, mine, TS_USB_ENDPOINT_BULK, &myRead, 0xFFFFFFFF), 0);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 2u);
  EXPECT_NE(iface->CancelIo(nullptr), 0);
  ASSERT_EQ(myRead.WaitOnEvent(kPatience), 0);
  EXPECT_EQ(static_cast<uint32_t>(myRead.GetStatus(true)), 0x90000000u);
  EXPECT_EQ(static_cast<uint32_t>(theirRead.WaitOnEvent(2000)), 0x80005001u) << "the other thread's read stays";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 1u);
  EXPECT_NE(iface->CancelIo(theirRead.GetOverlapped()), 0);
  ASSERT_EQ(theirRead.WaitOnEvent(kPatience), 0);
}

}  // namespace
}  // namespace rstest
