// The USB 3 function remote wake check on the default bench, through the
// driver channel: the operator at the prompt (wakes the device, presses OK,
// or lets the prompt time out), the simulated device with its wake knobs, and
// the verdict lines and catalogue rows the check ends with.
#include <probeservices/remote_wake_verdict.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInput.h>
#include <desckit/assertions.h>
#include <platform/utf.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigsim/descriptor_device.h>
#include <kxtest/recording_hub.h>
#include <rigsim/hub_model.h>

#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "probe_fixture.h"

namespace probetest {
namespace {

constexpr uint8_t kDevicePort = 5;  // the device under test's root port on the default bench

enum class Move { WakeThenTimeOut, PressOk, TimeOut };

// The person at the bench: at the remote wake prompt (shown with an event,
// so the call returns at once) does what the case says, then ends the prompt
// as pressed or timed out. A wake button press goes to the simulated bench.
class BenchOperator : public CUserInput {
 public:
  BenchOperator(rigsim::Bench& bench, Move move, std::vector<uint8_t> hubPorts = {})
      : bench_(bench), move_(move), hubPorts_(std::move(hubPorts)) {}
  std::vector<std::string> shown;
  int closed = 0;

  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent* event, const char16_t*,
                                WINDOW_ARGS*) override {
    shown.push_back(kx::platform::Utf16ToUtf8(text));
    if (move_ == Move::WakeThenTimeOut) {
      EXPECT_FALSE(bench_.RemoteWake(0, kDevicePort, hubPorts_));
    }
    if (event != nullptr) {
      if (move_ == Move::PressOk)
        event->UserInputReceived();
      else
        event->DialogTimedOut();
      event->SignalEvent();
    }
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++closed;
    return 0;
  }

 private:
  rigsim::Bench& bench_;
  Move move_;
  std::vector<uint8_t> hubPorts_;  // where the device hangs below the root port
};

// Every assertion row logged while it lives, by catalogue and tag.
class AssertionRows {
 public:
  AssertionRows() { SetAssertionObserver(&AssertionRows::Seen, this); }
  ~AssertionRows() { SetAssertionObserver(nullptr, nullptr); }
  std::vector<unsigned> usb3;
  std::vector<unsigned> usb2;

 private:
  static void Seen(void* user, TEST_STATUS, unsigned tag, const _USB_assertTypes* rows) {
    auto* self = static_cast<AssertionRows*>(user);
    (rows == USB3AssertionNumbers_A ? self->usb3 : self->usb2).push_back(tag);
  }
};

struct WakeCase {
  const char* name;
  const char* profile;
  bool enable;
  uint8_t interface;
  Move move;
  bool passed;
  TEST_STATUS status;  // of the line that tells the verdict
  const char* line;
  std::vector<unsigned> usb3;
};

class RemoteWakeTest : public ProbeFixture, public ::testing::WithParamInterface<WakeCase> {
 protected:
  // The profile on the default bench's root port 5, or the device `profile`
  // of the bench text at that port and route string.
  void StartWith(const char* profile, const char* benchText = nullptr, uint32_t routeString = 0) {
    StartBench(benchText);
    if (benchText == nullptr && std::string(profile) != "ss-good") {
      ASSERT_FALSE(bench->Detach(0, kDevicePort));
      ASSERT_FALSE(bench->Attach(0, kDevicePort, profile));
    }
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    CDevice* dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    if (routeString != 0) dut = services->FindDevice(kDevicePort, routeString);
    ASSERT_NE(dut, nullptr);
    ASSERT_GE(dut->SetConfiguration(1), 0);
    model = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench->Device(profile));
    ASSERT_TRUE(model);
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
  }
  void TearDown() override {
    services.reset();
    ProbeFixture::TearDown();
  }

  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
  std::shared_ptr<rigsim::DescriptorDevice> model;
  tagKX_IOPTRS context{};
};

TEST_P(RemoteWakeTest, TheVerdictFollowsWhatTheDeviceAndTheOperatorDid) {
  const WakeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWith(c.profile));
  BenchOperator person(*bench, c.move);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  AssertionRows rows;

  EXPECT_EQ(helper.PerformRemoteWakeTestUSB3(c.enable, true, c.interface, 10000, nullptr), c.passed);
  EXPECT_TRUE(logger.Has(c.status, c.line)) << c.line;
  EXPECT_EQ(rows.usb3, c.usb3);
  EXPECT_TRUE(rows.usb2.empty());
  if (c.interface != 0) return;  // refused before the port was touched

  ASSERT_EQ(person.shown.size(), 1u);
  EXPECT_EQ(person.shown[0], c.enable ? "Please initiate Remote Wakeup from device"
                                      : "Please initiate Remote Wakeup from device\rPress OK when done");
  EXPECT_EQ(person.closed, 1) << "the prompt is closed once";
  EXPECT_EQ(model->FunctionSuspendOptions(0), c.enable ? 0x03 : 0x01) << "still in function suspend";
  CTSEvent event;
  const auto [bridge, disable] = helper.CleanupRemoteWakeUSB3(false, event, 0);
  EXPECT_EQ(bridge, 0);
  EXPECT_GE(disable, 0);
  EXPECT_EQ(model->FunctionSuspendOptions(0), 0) << "the clean-up resumes the function, remote wake off";
}

constexpr TEST_STATUS kInfo = TEST_STATUS_INFO;
constexpr TEST_STATUS kError = TEST_STATUS_ERROR;
const std::vector<unsigned> kNoWakeRows = {37, 111, 145};

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteWakeTest,
    ::testing::Values(
        WakeCase{"WakesWhenEnabled", "ss-good", true, 0, Move::WakeThenTimeOut, true, kInfo,
                 "Received a remote wake up event\n", {}},
        WakeCase{"OperatorPressesOkFirst", "ss-good", true, 0, Move::PressOk, false, kError,
                 "User exited test before receiving port link state change.", kNoWakeRows},
        WakeCase{"PromptTimesOutFirst", "ss-good", true, 0, Move::TimeOut, false, kError,
                 "Timeout waiting for port link state change.", kNoWakeRows},
        WakeCase{"StaysAsleepWhenDisabled", "ss-good", false, 0, Move::WakeThenTimeOut, true, kInfo,
                 "Did not receive a wakeup event on the test device with remote wakeup disabled (correct "
                 "behavior)\n",
                 {}},
        WakeCase{"NoFunctionWakeNotification", "ss-no-function-wake", true, 0, Move::WakeThenTimeOut, false, kError,
                 "Did not receive a wakeup event or the event was incorrect\n", kNoWakeRows},
        WakeCase{"WakesAlthoughDisabled", "ss-wake-when-disabled", false, 0, Move::WakeThenTimeOut, false, kError,
                 "Remote wakeup detected on the test device with remote wakeup disabled\n", {110, 144}},
        WakeCase{"NoSuchInterface", "ss-good", true, 5, Move::WakeThenTimeOut, false, kError,
                 "Enable Function Function Wake for the device failed\n", {28, 140}}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteWakeTest, AMissingWakeIsExplainedWithTheWaiverText) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-no-function-wake"));
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, "now"));
  ASSERT_EQ(person.shown.size(), 1u);
  EXPECT_EQ(person.shown[0], "Please initiate Remote Wakeup from device now");
  EXPECT_TRUE(logger.Has(kInfo, "Port link state change detected\n")) << "the link did resume";
  EXPECT_TRUE(logger.HasText(
      "\nA failure to generate Function Remote Wake may be waived if the Device Under Test meets these "
      "requirements:\n\t* Device requires the client driver to be loaded to generate the wake event.\n\t* Device "
      "demonstrates remote wake from S3 during Interoperability testing.\n"));
}

// A SuperSpeed hub on root port 5 with the device under test on its port 2.
constexpr const char* kHubBench = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" },
    { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3", "device": "hub" } ] } ],
  "devices": {
    "hub": { "speed": "SS", "model": "hub", "hub": { "ports": 4, "downstream": { "2": "dut" } },
      "descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 0C  06 30 00 00 02 00"] } },
    "dut": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
        "configurations": ["09 02 2C 00 01 01 00 A0 32  09 04 00 00 02 FF 00 00 00  07 05 01 02 00 04 00  06 30 0F 00 00 00  07 05 81 02 00 04 00  06 30 0F 00 00 00"] } } } })";

TEST_F(RemoteWakeTest, ADeviceBelowAHubWakesThroughItsHubPort) {
  ASSERT_NO_FATAL_FAILURE(StartWith("dut", kHubBench, 2));
  BenchOperator person(*bench, Move::WakeThenTimeOut, {2});
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  AssertionRows rows;
  EXPECT_TRUE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(kInfo, "Port link state change detected\n"));
  EXPECT_TRUE(logger.Has(kInfo, "Received a remote wake up event\n"));
  EXPECT_TRUE(rows.usb3.empty());
}

TEST_F(RemoteWakeTest, WithoutAPromptTheWatchEndsAtItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  CXhciHelper helper(&context);  // no operator input: nothing can end a prompt
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 3000, nullptr));
  EXPECT_TRUE(logger.Has(kError, "No port link stage detected."));
  EXPECT_LT(kx::platform::MonotonicMs() - start, 30000u) << "bounded by the prompt's time-out and the search";
}

TEST_F(RemoteWakeTest, TheBridgeCleanUpReportsAMissingNotification) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  CXhciHelper helper(&context);
  CTSEvent event;
  event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  const auto [bridge, disable] = helper.CleanupRemoteWakeUSB3(true, event, 0);
  EXPECT_EQ(static_cast<uint32_t>(bridge), 0x80005001u) << "nothing signalled the event within 15 s";
  EXPECT_GE(disable, 0);
  EXPECT_TRUE(logger.Has(kInfo,
                         "An asynchronous notification event was not received from the USB Type-C\u2122 Bridge. "
                         "(status = 0x80005001)"));
  event.SetEvent();
  EXPECT_EQ(std::get<0>(helper.CleanupRemoteWakeUSB3(true, event, 0)), 0);
  EXPECT_TRUE(logger.Has(kInfo,
                         "An asynchronous notification was received from the USB Type-C\u2122 Bridge. (status = "
                         "0x00000000)"));
}

// The remote wake verdict over every combination of what
// the wake sequence saw: a wake counts only with the link's own resume and
// U0 after the port's resume; with remote wake disabled a resume alone fails
// with tag 108; the device's answer decides only a passing verdict.
TEST_F(ProbeFixture, RemoteWakeVerdictOverEverythingTheSequenceCanSee) {
  const std::string waiver =
      "\nA failure to generate Function Remote Wake may be waived if the Device Under Test meets these "
      "requirements:\n\t* Device requires the client driver to be loaded to generate the wake event.\n\t* Device "
      "demonstrates remote wake from S3 during Interoperability testing.\n";
  for (int bits = 0; bits < 32; ++bits) {
    const bool enable = bits & 16;
    const probeservices::RemoteWakeSeen seen{(bits & 8) != 0, (bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
    SCOPED_TRACE(::testing::Message() << "enable " << enable << " wake " << seen.wake << " resume " << seen.resume
                                      << " U0 " << seen.linkInU0 << " answers " << seen.deviceAnswers);
    CapturingLogger logger;
    tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0x0320};
    CXhciHelper helper(&context);
    AssertionRows rows;
    const bool passed = probeservices::JudgeRemoteWake(helper, enable, seen);

    bool expected = false;
    std::vector<unsigned> expectedRows;
    std::vector<std::pair<TEST_STATUS, std::string>> lines;
    if (enable) {
      if (seen.wake && seen.resume && seen.linkInU0) {
        expected = seen.deviceAnswers;
        lines = {{kInfo, "Received a remote wake up event\n"}};
      } else {
        expectedRows = kNoWakeRows;
        if (!seen.wake)
          lines = {{kError, "Did not receive a wakeup event or the event was incorrect\n"}, {kInfo, waiver}};
      }
    } else if (seen.wake) {
      expectedRows = {110, 144};
      lines = {{kError, "Remote wakeup detected on the test device with remote wakeup disabled\n"}};
    } else if (seen.resume) {
      expectedRows = {108};
      lines = {{kError, "Device initiated resume signalling\n"}};
    } else {
      expected = seen.deviceAnswers;
      lines = {{kInfo,
                "Did not receive a wakeup event on the test device with remote wakeup disabled (correct behavior)\n"}};
    }
    EXPECT_EQ(passed, expected);
    EXPECT_EQ(rows.usb3, expectedRows);
    EXPECT_TRUE(rows.usb2.empty());
    std::vector<std::pair<TEST_STATUS, std::string>> logged;
    for (const auto& line : logger.lines)
      if (line.status == kInfo || line.status == kError) logged.emplace_back(line.status, line.text);  // not the rows
    EXPECT_EQ(logged, lines);
  }
}

// Without a prompt on screen the link watch runs the prompt's whole time-out
// (the prompt waits for its time-out), not less.
TEST_F(RemoteWakeTest, WithoutAPromptTheWatchRunsThePromptsWholeTimeOut) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  CXhciHelper helper(&context);  // no operator input
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 3000, nullptr));
  EXPECT_GE(kx::platform::MonotonicMs() - start, 3000u);
}

// The bridge's notification is awaited for 15 s: not a millisecond less or more.
TEST_F(RemoteWakeTest, TheBridgeNotificationIsAwaitedFifteenSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  CXhciHelper helper(&context);
  CTSEvent event;
  event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(static_cast<uint32_t>(helper.CleanupRemoteWakeTypeCBridge(event)), 0x80005001u);
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  EXPECT_GE(spent, 15000u);
  EXPECT_LT(spent, 15001u);
}

// A Function Wake notification of the right sub-type and type is judged
// without any "Incorrect" line.
TEST_F(RemoteWakeTest, AGoodWakeNotificationGivesNoIncorrectLines) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_TRUE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(kInfo, "Parent port saw remote wakeup\n"));
  EXPECT_FALSE(logger.HasText("Incorrect SubType\n"));
  EXPECT_FALSE(logger.HasText("Incorrect Type\n"));
}

// A device under test that is no hub gets no hub wake mask (no "device !=
// hub" line); a successful clean-up logs no abort line.
TEST_F(RemoteWakeTest, ANonHubDeviceGetsNoHubWakeMaskAndACleanUpThatWorksLogsNoAbort) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_TRUE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_FALSE(logger.HasText("Internal error - device != hub\n"));
  CTSEvent event;
  const auto [bridge, disable] = helper.CleanupRemoteWakeUSB3(false, event, 0);
  EXPECT_GE(disable, 0);
  for (const auto& line : logger.lines) EXPECT_NE(line.status, TEST_STATUS_ABORT) << line.text;
}

// With remote wake disabled the operator's OK ends the watch without an
// error line: only an enabled wake explains why the watch stopped.
TEST_F(RemoteWakeTest, WithRemoteWakeDisabledTheOperatorsOkIsNoError) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  BenchOperator person(*bench, Move::PressOk);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_TRUE(helper.PerformRemoteWakeTestUSB3(false, true, 0, 10000, nullptr));
  EXPECT_FALSE(logger.HasText("User exited test before receiving port link state change."));
}

// A prompt time-out of 0xFFFFFFFF (none) with no prompt on screen cannot end
// by itself: the watch ends at once instead of waiting for ever.
TEST_F(RemoteWakeTest, WithoutAPromptAnEndlessTimeOutEndsTheWatchAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  CXhciHelper helper(&context);
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 0xFFFFFFFFu, nullptr));
  EXPECT_LT(kx::platform::MonotonicMs() - start, 30000u);
}

// ss-good with its interface status bent: GET_STATUS(interface) stalls, or
// shows function remote wake enabled or disabled whatever was set.
class BentStatusDevice : public rigsim::DescriptorDevice {
 public:
  using rigsim::DescriptorDevice::DescriptorDevice;
  bool stall = false;
  std::optional<bool> wakeBit;

  rigsim::DeviceReply Control(const rigsim::SetupPacket& setup, std::span<uint8_t> data) override {
    if (setup.bmRequestType == 0x81 && setup.bRequest == 0) {
      if (stall) return rigsim::DeviceReply::Stall();
      const rigsim::DeviceReply reply = rigsim::DescriptorDevice::Control(setup, data);
      if (wakeBit && !data.empty()) data[0] = static_cast<uint8_t>((data[0] & ~2) | (*wakeBit ? 2 : 0));
      return reply;
    }
    return rigsim::DescriptorDevice::Control(setup, data);
  }
};

class BentStatusTest : public RemoteWakeTest {
 protected:
  void StartWithBent() {
    StartBench(nullptr);
    auto good = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench->Device("ss-good"));
    ASSERT_TRUE(good);
    bent = std::make_shared<BentStatusDevice>("ss-bent-status", good->Speed(), good->Descriptors());
    ASSERT_TRUE(bench->AddDevice(bent));
    ASSERT_FALSE(bench->Detach(0, kDevicePort));
    ASSERT_FALSE(bench->Attach(0, kDevicePort, "ss-bent-status"));
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    CDevice* dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    ASSERT_NE(dut, nullptr);
    ASSERT_GE(dut->SetConfiguration(1), 0);
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
  }
  std::shared_ptr<BentStatusDevice> bent;
};

// GET_STATUS(interface) failing ends the check with rows 79 and 103.
TEST_F(BentStatusTest, AFailingInterfaceStatusEndsTheCheck) {
  ASSERT_NO_FATAL_FAILURE(StartWithBent());
  bent->stall = true;
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  AssertionRows rows;
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(kError, "GetStatus for the Interface Number 0 failed\n"));
  EXPECT_EQ(rows.usb3, (std::vector<unsigned>{79, 103}));
  EXPECT_TRUE(person.shown.empty()) << "no prompt";
}

// The interface status must show function remote wake as it was set: enabled
// but not shown, or disabled but shown, ends the check with row 140.
TEST_F(BentStatusTest, TheWakeBitMustFollowWhatWasSet) {
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enabled" : "disabled");
    ASSERT_NO_FATAL_FAILURE(StartWithBent());
    bent->wakeBit = !enable;
    BenchOperator person(*bench, Move::WakeThenTimeOut);
    context.pUserInput = &person;
    CXhciHelper helper(&context);
    AssertionRows rows;
    EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(enable, true, 0, 10000, nullptr));
    EXPECT_TRUE(logger.HasText(enable ? "GetStatus returned 0x01. Function Remote wake bit is not set\n"
                                      : "GetStatus returned 0x03. Function Remote wake bit is set\n"));
    EXPECT_EQ(rows.usb3, std::vector<unsigned>{140});
    EXPECT_TRUE(person.shown.empty()) << "no prompt";
    services.reset();
    logger.lines.clear();
  }
}

using kxtest::RecordingHub;

// A hub under test gets wake on connect and disconnect on every one of its
// downstream ports, the last one included.
TEST_F(RemoteWakeTest, AHubUnderTestIsArmedToWakeOnEachOfItsPorts) {
  StartBench(nullptr);
  auto hub = kxtest::MakeFourPortRecordingHub("recording-hub", rigsim::UsbSpeed::Super);
  ASSERT_TRUE(bench->AddDevice(hub));
  ASSERT_FALSE(bench->Detach(0, kDevicePort));
  ASSERT_FALSE(bench->Attach(0, kDevicePort, "recording-hub"));
  services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
  CDevice* dut = services->FindFirstHub();
  ASSERT_NE(dut, nullptr);
  context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
  BenchOperator person(*bench, Move::PressOk);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr);
  EXPECT_TRUE(logger.HasText("Enabling downstream ports for function remote wake on connect or disconnect\n"));
  EXPECT_EQ(hub->WakeMasks(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 3}, {2, 3}, {3, 3}, {4, 3}}));
}

// ss-good whose wake notification carries another type than Function Wake.
class WrongTypeWakeDevice : public rigsim::DescriptorDevice {
 public:
  using rigsim::DescriptorDevice::DescriptorDevice;
  std::optional<uint32_t> TakeDeviceNotification() override {
    std::optional<uint32_t> n = rigsim::DescriptorDevice::TakeDeviceNotification();
    if (n) *n = (*n & ~0xF0u) | (0x2u << 4);  // type 2 (Latency Tolerance Message), sub-type kept
    return n;
  }
};

class DeviceSwapTest : public RemoteWakeTest {
 protected:
  template <typename Model>
  std::shared_ptr<Model> StartWithModel(const char* name) {
    StartBench(nullptr);
    auto good = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench->Device("ss-good"));
    auto made = std::make_shared<Model>(name, good->Speed(), good->Descriptors());
    EXPECT_TRUE(bench->AddDevice(made));
    EXPECT_FALSE(bench->Detach(0, kDevicePort));
    EXPECT_FALSE(bench->Attach(0, kDevicePort, name));
    services = std::make_unique<CXhciTestServices>();
    EXPECT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    EXPECT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    CDevice* dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    EXPECT_NE(dut, nullptr);
    if (dut != nullptr) { EXPECT_GE(dut->SetConfiguration(1), 0); }
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
    return made;
  }
};

// A wake notification of another type is no Function Wake: "Incorrect Type"
// and the check fails.
TEST_F(DeviceSwapTest, ANotificationOfAnotherTypeIsNoFunctionWake) {
  StartWithModel<WrongTypeWakeDevice>("ss-wrong-type");
  ASSERT_NE(context.pDevice, nullptr);
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(kError, "Incorrect Type\n"));
  EXPECT_FALSE(logger.HasText("Incorrect SubType\n"));
  EXPECT_TRUE(logger.Has(kError, "Did not receive a wakeup event or the event was incorrect\n"));
}

// The check leaves the parent port's link state change cleared.
TEST_F(RemoteWakeTest, TheParentPortsLinkStateChangeIsLeftCleared) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_TRUE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  CPort* port = services->GetParentPortForDevice(context.pDevice);
  ASSERT_NE(port, nullptr);
  EXPECT_NE(port->GetPortStatusBitState(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(25)), rigservices::kBitSet);
}

// Without the test services there is no parent port: the check ends with the
// abort line instead of going on.
TEST_F(RemoteWakeTest, WithoutTheTestServicesThereIsNoParentPort) {
  ASSERT_NO_FATAL_FAILURE(StartWith("ss-good"));
  context.pTestServices = nullptr;
  BenchOperator person(*bench, Move::WakeThenTimeOut);
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "Unable to get the parent port for the device\n"));
  EXPECT_TRUE(person.shown.empty());
}

// A SuperSpeed hub that acknowledges SET_FEATURE(PORT_LINK_STATE, U3) on its
// ports but leaves the link where it is: the device below never suspends.
class NoSuspendHub : public rigsim::HubModel {
 public:
  using rigsim::HubModel::HubModel;
  rigsim::DeviceReply Control(const rigsim::SetupPacket& setup, std::span<uint8_t> data) override {
    if (setup.bmRequestType == 0x23 && setup.bRequest == 3 && setup.wValue == 5 && (setup.wIndex >> 8) == 3)
      return rigsim::DeviceReply::Ack();
    return rigsim::HubModel::Control(setup, data);
  }
};

// A parent port that does not reach suspend within a second ends the check
// with row 131 after that second, before any prompt.
TEST_F(RemoteWakeTest, AParentPortThatNeverSuspendsEndsTheCheckAfterOneSecond) {
  StartBench(kHubBench);
  auto original = std::dynamic_pointer_cast<rigsim::HubModel>(bench->Device("hub"));
  ASSERT_TRUE(original);
  auto dut = original->PluggedDevice(2);
  ASSERT_TRUE(dut);
  ASSERT_TRUE(original->Plug(2, nullptr));
  auto hub = std::make_shared<NoSuspendHub>("no-suspend-hub", original->Speed(), original->Descriptors(),
                                            original->Spec());
  ASSERT_TRUE(hub->Plug(2, dut));
  ASSERT_TRUE(bench->AddDevice(hub));
  ASSERT_FALSE(bench->Detach(0, kDevicePort));
  ASSERT_FALSE(bench->Attach(0, kDevicePort, "no-suspend-hub"));
  services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
  CDevice* device = services->FindDevice(kDevicePort, 2);
  ASSERT_NE(device, nullptr);
  ASSERT_GE(device->SetConfiguration(1), 0);
  context = tagKX_IOPTRS{services.get(), device, &logger, nullptr, 0x0320};
  BenchOperator person(*bench, Move::WakeThenTimeOut, {2});
  context.pUserInput = &person;
  CXhciHelper helper(&context);
  AssertionRows rows;
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_FALSE(helper.PerformRemoteWakeTestUSB3(true, true, 0, 10000, nullptr));
  const uint64_t spent = kx::platform::MonotonicMs() - start;
  EXPECT_TRUE(logger.Has(kError, "Could not suspend the parent port for testing\n"));
  EXPECT_EQ(rows.usb2, std::vector<unsigned>{131});
  EXPECT_TRUE(person.shown.empty()) << "no prompt";
  // The settle (100 ms) and then polls of 100 ms until a second has passed.
  EXPECT_GE(spent, 1100u);
  EXPECT_LT(spent, 1200u);
}

}  // namespace
}  // namespace probetest
