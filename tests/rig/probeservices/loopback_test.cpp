// The loop-back kit and the two tunnelling runs: the data pattern on bytes in
// memory, then the runs end to end on a SuperSpeedPlus compliance device that
// the rig services enumerate through the driver channel: a good device, one
// whose looped-back data comes back altered, and one that never takes a write
// (whose buffers the controller owns until the run has cancelled the write).
#include <probeservices/loopback.h>
#include <probeservices/xhci_helper.h>

#include <rigservices/endpoint.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <rigsim/controller.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace probetest {
namespace {

// RETURN_CODE is signed: a value of zero or more is a success, for transfers the number of bytes
// moved, and a failure has the top bit set and is negative. The cast lets a failure be compared
// with its hexadecimal form, such as 0x80000000.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// ---------------------------------------------------------------- pattern

struct PatternCase {
  const char* name;
  uint32_t total;
  uint32_t block;
  uint32_t value;
  // Added to the 32-bit value for each further block; a sum past 32 bits wraps.
  uint32_t increment;
  std::vector<uint8_t> head;  // the first bytes written
  // Counted from the start of the buffer. With an empty tail nothing is compared, so those cases
  // leave it at 0.
  size_t tailAt;              // where `tail` starts
  std::vector<uint8_t> tail;
};

class LoopbackPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(LoopbackPattern, FillsBlockByBlockAndLeavesTheRestAlone) {
  const PatternCase& c = GetParam();
  // The eight extra bytes of 0xEE are guard bytes that must survive the fill. They also keep the
  // buffer from being empty when the length is 0, so that case still has a byte to compare.
  std::vector<uint8_t> buffer(c.total + 8, 0xEE);
  LoopbackSetBuffer(buffer.data(), c.total, c.block, c.value, c.increment);
  // std::equal below reads as many buffer bytes as the head has, so the buffer must be at least
  // that long.
  ASSERT_GE(buffer.size(), c.head.size());
  EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), buffer.begin()));
  EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), buffer.begin() + static_cast<long>(c.tailAt)));
  for (size_t at = c.total; at < buffer.size(); ++at) ASSERT_EQ(buffer[at], 0xEE) << "written past the length at " << at;
}

// The value is stored low byte first and cut off where the block or the length ends. In the
// wrapping case 0xFFFFFFFF + 0x01010101 leaves 0x01010100, so the second block starts at 1024 with
// 00 01 01 01; the tail starts at 1020 to show the last word before the change. With length 10 and
// block 4, two full blocks are followed by two bytes of 0x33333333.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackPattern,
    ::testing::Values(
        PatternCase{"SixBytesRepeatTheFirstTwo", 6, 1024, 0x04030201, 0, {1, 2, 3, 4, 1, 2}, 0, {}},
        PatternCase{"ThreeBytesAreTheLowOnes", 3, 1024, 0x04030201, 0, {1, 2, 3}, 0, {}},
        PatternCase{"TheValueWrapsForTheSecondBlock", 2040, 1024, 0xFFFFFFFF, 0x01010101, {0xFF, 0xFF, 0xFF, 0xFF},
                    1020, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01}},
        PatternCase{"TheLastPartialBlockTakesTheNextValue", 10, 4, 0x11111111, 0x11111111,
                    {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33}, 0, {}},
        PatternCase{"ABlockSizeOfZeroWritesNothing", 8, 0, 0x01020304, 1, {0xEE, 0xEE}, 0, {}},
        PatternCase{"ALengthOfZeroWritesNothing", 0, 4, 0x01020304, 1, {0xEE}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the runs

constexpr const char* kBenchHead = R"({
  "controllers": [ { "name": "Tunnel", "slots": 8, "portResetMs": 10,
                     "ports": [ { "protocol": "usb3", "maxSpeed": "SSP", "device": "dut" } ] } ],
  "devices": { "dut": )";

// The head stops right after the key "dut", so the device text must be one complete JSON object;
// the two braces close the device list and the bench.
std::string BenchWith(const std::string& device) { return kBenchHead + device + " } }"; }

const std::string kGoodDevice = R"({ "speed": "SSP", "model": "compliance", "identity": "superMutt" })";
// Transfers succeed on this device, so a run can notice the fault only by comparing what it read
// with what it wrote.
const std::string kAlteringDevice =
    R"({ "speed": "SSP", "model": "compliance", "identity": "superMutt", "knobs": { "alterLoopBackData": true } })";
const std::string kHoldingDevice =
    R"({ "speed": "SSP", "model": "compliance", "identity": "superMutt", "knobs": { "writesNeverComplete": true } })";
// It has no compliance model and so enumerates as an ordinary device, which lets the runs get as
// far as looking for the compliance device and fail there.
const std::string kPlainDevice = R"({ "speed": "SSP", "descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 44 00 00 01 00 00 00 01",
    "configurations": [ "09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00" ] } })";

// The number of transfers in one run, with sizes from 1 to 2048 bytes. The failing devices are
// held to the same count, so a run must go on after a failed transfer.
constexpr size_t kTransfers = 513;

// Pairs the log of a run with the simulated controller's own view of it. The log tells what the
// run reported; the controller's counters tell whether a transfer was left pending or a buffer
// changed while it was in use.
class TunnelingRunTest : public ProbeFixture {
 protected:
  void TearDown() override {
    helper.reset();
    services.reset();
    ProbeFixture::TearDown();
  }

  void Start(const std::string& device) {
    // The string made by BenchWith lives until the end of this statement, so the pointer is good
    // for the call and must not be kept in a variable.
    StartBench(BenchWith(device).c_str());
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    // The bench has one port with one device, so the first device found is the one under test. It
    // has to be found before context is filled, because the runs take it from there.
    dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    ASSERT_NE(dut, nullptr);
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
    helper = std::make_unique<CXhciHelper>(&context);
    suite->AddTestLog("Tunnelling").IsActualTest(true);  // failures log as failures inside a pass/fail test
  }

  rigsim::SimController& Controller() { return bench->Controller(0); }

  size_t Count(TEST_STATUS status, const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(), [&](const auto& l) {
      // rfind with position 0 can match only at the start of the text, which makes this a "starts
      // with" test that does not scan the rest of the line.
      return l.status == status && l.text.rfind(prefix, 0) == 0;
    }));
  }
  // Counts failures whatever their text. When it equals the count for one prefix, no failure of
  // another kind was logged.
  size_t Failures() const {
    return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(),
                                              [](const auto& l) { return l.status == TEST_STATUS_FAIL; }));
  }

  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
  std::unique_ptr<CXhciHelper> helper;
  CDevice* dut = nullptr;
  tagKX_IOPTRS context{};
};

TEST_F(TunnelingRunTest, BulkLoopbackOnAGoodDevicePassesEveryTransfer) {
  Start(kGoodDevice);
  // The runs need the device to be enumerated as this class; the plain device at the end of this
  // suite shows how they stop otherwise.
  ASSERT_NE(dynamic_cast<CTestDevice*>(dut), nullptr);
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  dut->GetDeviceSpeed(&speed);
  EXPECT_EQ(speed, UsbSuperSpeedPlus);
  const RETURN_CODE result = BulkLoopbackForUSB3Tunneling(helper.get(), services.get());
  EXPECT_EQ(U(result), 2048u) << "the last transfer moved its 2048 bytes";
  EXPECT_EQ(Failures(), 0u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Starting USB 3.2 Bulk data transfers."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Bytes per burst for this test = 1024\n"));
  EXPECT_EQ(Count(TEST_STATUS_INFO, "Sending "), kTransfers);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Sending 0001 byte write"));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Sending 2048 byte write"));
  // Nothing may be left with the controller once the run has returned, because its buffers are
  // released by then.
  EXPECT_EQ(Controller().PendingCount(), 0u);
  EXPECT_EQ(Controller().HostBufferChangesInFlight(), 0u);
}

TEST_F(TunnelingRunTest, BulkOutOnAGoodDevicePassesEveryTransfer) {
  Start(kGoodDevice);
  EXPECT_EQ(U(BulkOutForUSB3Tunneling(helper.get(), services.get())), 2048u);
  EXPECT_EQ(Failures(), 0u);
  EXPECT_EQ(Count(TEST_STATUS_INFO, "Sending "), kTransfers);
  EXPECT_EQ(Controller().PendingCount(), 0u);
  // The endpoint went back: the run can be made again.
  EXPECT_EQ(U(BulkOutForUSB3Tunneling(helper.get(), services.get())), 2048u);
}

TEST_F(TunnelingRunTest, AlteredLoopbackDataFailsEveryCompare) {
  Start(kAlteringDevice);
  const RETURN_CODE result = BulkLoopbackForUSB3Tunneling(helper.get(), services.get());
  // The compare failure is the result, although the last transfer itself moved its bytes. The
  // value is negative as a RETURN_CODE.
  EXPECT_EQ(U(result), 0x80000000u);
  EXPECT_EQ(Count(TEST_STATUS_FAIL, "Loopback write/read buffer compare failure\n"), kTransfers);
  EXPECT_EQ(Failures(), kTransfers) << "the transfers themselves went through";
}

// The device never takes a write: each write is still in flight when the run
// stops waiting for it. The run cancels it and waits for its end before the
// buffer is filled for the next transfer or released, so the controller never
// sees its memory change under a write (and, under the sanitizer, never reads
// freed memory).
TEST_F(TunnelingRunTest, AWriteThatNeverCompletesIsCancelledBeforeItsBufferIsTouched) {
  Start(kHoldingDevice);
  RETURN_CODE result = BulkOutForUSB3Tunneling(helper.get(), services.get());
  EXPECT_LT(result, 0);
  EXPECT_EQ(Count(TEST_STATUS_FAIL, "Write to compliance device failed for size "), kTransfers);
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& l) {
    // The first transfer is one byte long, hence 0x0001. The whole text is compared, so the name
    // of the time-out, its status and the line break are all pinned.
    return l.text == "Write to compliance device failed for size (0x0001) (Transfer timeout)[0x80004000]\n";
  }));
  EXPECT_EQ(Controller().HostBufferChangesInFlight(), 0u);
  EXPECT_EQ(Controller().PendingCount(), 0u);

  // The second run is counted on its own, so the lines of the first one have to go.
  logger.lines.clear();
  result = BulkLoopbackForUSB3Tunneling(helper.get(), services.get());
  EXPECT_LT(result, 0);
  // The same stuck write shows up under another message here: the loop-back run reports the
  // failure at the read.
  EXPECT_EQ(Count(TEST_STATUS_FAIL, "Read Loopback Failed for size "), kTransfers);
  EXPECT_EQ(Controller().HostBufferChangesInFlight(), 0u);
  EXPECT_EQ(Controller().PendingCount(), 0u);
}

// What the runs guard against, done on purpose: a buffer refilled while its
// write is in flight is what the controller counts.
TEST_F(TunnelingRunTest, TheControllerSeesABufferChangedUnderAWrite) {
  Start(kHoldingDevice);
  CEndPoint* endpoint = nullptr;
  ASSERT_GE(CommonGetEndpoint(helper.get(), services.get(), &endpoint, TS_USB_ENDPOINT_BULK, 0, UsbSuperSpeedPlus,
                              1024, 0),
            0);
  std::array<uint8_t, 64> buffer{};
  // The pattern has no zero byte, so the later fill with zeros really changes the memory.
  LoopbackSetPattern(buffer.data(), 0x01010101, buffer.size());
  CTSEvent event(services->GetTSInterface());
  // With an event the call returns while the write is still in flight; the loop-back pair test
  // passes null and gets the byte count back instead. Buffer and event must then outlive the
  // request.
  const RETURN_CODE posted = endpoint->DoTransfer(buffer.data(), buffer.size(), &event, 3000, 255, 0);
  EXPECT_NE(event.WaitOnEvent(500), 0) << "the write is still in flight " << std::hex << posted << " " << event.GetStatus(false);
  buffer.fill(0);
  // Ends the request while the local buffer and event still exist; leaving the test earlier would
  // let the controller use memory that is gone.
  event.EndPendingRequest();
  // All 64 bytes were changed, but the count is 1: it goes by write and not by byte.
  EXPECT_EQ(Controller().HostBufferChangesInFlight(), 1u);
  endpoint->Close();
}

TEST_F(TunnelingRunTest, ADeviceUnderTestThatIsNoComplianceDeviceStopsTheRunsAtOnce) {
  Start(kPlainDevice);
  // The two runs have the same signature, so one loop can hold both to the same refusal. The log
  // is cleared for each, so that the second cannot pass on the first one's abort line.
  for (auto run : {&BulkOutForUSB3Tunneling, &BulkLoopbackForUSB3Tunneling}) {
    logger.lines.clear();
    EXPECT_EQ(U(run(helper.get(), services.get())), 0x90000000u);
    EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "Failed to find compliance device\n"));
    EXPECT_EQ(Count(TEST_STATUS_INFO, "Sending "), 0u);
  }
  EXPECT_EQ(Controller().OpenEndpointCount(), 1u) << "endpoint 0 only: no endpoint was opened";
}

TEST_F(TunnelingRunTest, ASuperSpeedPairAsksForTheLargerBurst) {
  Start(R"({ "speed": "SS", "model": "compliance", "identity": "superMutt" })");
  CEndPoint* read = nullptr;
  CEndPoint* write = nullptr;
  // The read side asks for a burst of 3 and the write side for 7. The refusal names 7, the larger
  // of the two.
  const RETURN_CODE result = CommonGetLoopbackPair(helper.get(), services.get(), &read, TS_USB_ENDPOINT_BULK, 3,
                                                   &write, TS_USB_ENDPOINT_BULK, 7, UsbSuperSpeed, 1024);
  EXPECT_EQ(U(result), 0x8000300Au);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "This Device doesn't support Max Burst size (7)\n"));
  // Without a burst the same device gives its pair, open and looping back.
  ASSERT_GE(CommonGetLoopbackPair(helper.get(), services.get(), &read, TS_USB_ENDPOINT_BULK, 0, &write,
                                  TS_USB_ENDPOINT_BULK, 0, UsbSuperSpeed, 1024),
            0);
  std::array<uint8_t, 1024> sent{};
  std::array<uint8_t, 1024> back{};
  LoopbackSetPattern(sent.data(), 0x5AA55AA5, sent.size());
  // The write has to come first, since the read returns what the device took in. Without an event
  // both calls return the number of bytes moved, so 1024 also shows that nothing was cut short.
  EXPECT_EQ(U(write->DoTransfer(sent.data(), sent.size(), nullptr, 3000, 255, 0)), 1024u);
  EXPECT_EQ(U(read->DoTransfer(back.data(), back.size(), nullptr, 3000, 255, 0)), 1024u);
  EXPECT_EQ(back, sent);
  // The pair is handed over open, so closing both endpoints falls to the caller.
  read->Close();
  write->Close();
}

TEST_F(TunnelingRunTest, APairAtAnotherSpeedIsNotFound) {
  Start(kGoodDevice);
  CEndPoint* read = nullptr;
  CEndPoint* write = nullptr;
  const RETURN_CODE result = CommonGetLoopbackPair(helper.get(), services.get(), &read, TS_USB_ENDPOINT_BULK, 0,
                                                   &write, TS_USB_ENDPOINT_BULK, 0, UsbHighSpeed, 512);
  EXPECT_EQ(U(result), 0x80003005u);
  // A failed search leaves both pointers null, so there is no endpoint for the caller to close.
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(write, nullptr);
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& l) {
    return l.status == TEST_STATUS_ABORT && l.text.rfind("Could not Find Loopback Pair EndPoints (", 0) == 0;
  }));
}

}  // namespace
}  // namespace probetest
