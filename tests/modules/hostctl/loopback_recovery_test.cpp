// The loop-back foundation on the simulated bench in normal mode, with the
// scripted operator: ReEnumerateAll's reset and power-cycle paths, the
// operator's ABORT, a device that comes back as another product or not at
// all, the full-speed pause; the return from primitive to normal mode; and
// the requirements that search the devices themselves.
#include <hostctl/bulk_loopback.h>
#include <hostctl/isoch_loopback.h>
#include <hostctl/loopback.h>
#include <hostctl/suite.h>

#include <benchcore/Registry.h>
#include <benchcore/UserInputGUI.h>
#include <drvchannel/driver_handles.h>
#include <kxtest/app_environment.h>
#include <kxtest/capture_logger.h>
#include <kxtest/dirs.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>
#include <rigservices/device.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/compliance_device.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("hostctl-loopback-rig"));

using promptkit::ScriptStep;

constexpr const char* kPowerCycleText =
    "Please disconnect device, power cycle and plug the device into the original port.\nPress OK when device is "
    "plugged back in.\n";

// A low-speed compliance test device (its test firmware runs from the start)
// on root port 1 with `knobs`, `controller` fields, and with `second` a
// second one on root port 2.
std::string BenchText(const std::string& knobs = "", const std::string& controller = "", bool second = false) {
  return R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )" +
         controller + R"("slots": 8, "ports": [ { "protocol": "usb2", "device": "ls" }, { "protocol": "usb2")" +
         (second ? R"(, "device": "ls2")" : "") + R"( }, { "protocol": "usb3" } ] } ], "devices": { )" +
         (second ? R"("ls2": { "speed": "LS", "model": "compliance" }, )" : "") +
         R"("ls": { "speed": "LS", "model": "compliance")" +
         (knobs.empty() ? std::string() : R"(, "knobs": { )" + knobs + " }") + " } } }";
}

// The operator's ABORT, pressed before the call looks at its prompt: the
// press is signalled as the prompt is shown.
class PressingAbortInput : public CUserInputGUI {
 public:
  PressingAbortInput() : CUserInputGUI(nullptr, u"Loopback") {}
  using CUserInputGUI::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                const char* caption, WINDOW_ARGS* placement) override {
    shown.push_back(text ? text : "");
    if (event == nullptr) return CUserInputGUI::DisplayInfoToUser(text, timeout, okEnabled, event, caption, placement);
    event->UserInputReceived();
    event->SignalEvent();
    return 0;
  }
  std::vector<std::string> shown;
};

class LoopbackRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("loopback rig test");
    host = std::make_shared<promptkit::CScriptedPromptHost>();
    ASSERT_EQ(InitHelperDialogs(host), 0);
  }
  void TearDown() override {
    SetCurrentSuite(nullptr);
    suite.reset();
    handles.reset();
    bench.reset();
    CleanupHelperDialogs();
    CUserInputGUI().ReleaseActiveDialog();
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The bench, the suite over its controller in normal mode (enumerated).
  void Start(const std::string& text, CUserInputGUI* input = nullptr) {
    bench = std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "loopback bench", "."));
    ASSERT_TRUE(bench->Register());
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    suite = std::make_unique<CXHCITestSuite>();
    log = new CaptureLogger;
    suite->LoggerSlot() = log;
    suite->UserInputSlot() = input ? input : new CUserInputGUI(nullptr, u"Loopback");
    suite->BindLoggerAndInput();
    auto* services = new CXhciTestServices;
    suite->AdoptTestServices(services);
    ASSERT_GE(services->SelectStack(static_cast<tagTS_STACK_NAME>(5), 1), 0);
    ASSERT_GE(services->SelectHostController(services->FindFirstHC(), true, false), 0);
    SetCurrentSuite(suite.get());
  }

  CXhciTestServices& Services() { return *suite->XhciServices(); }
  CDevice* LowSpeed() { return Services().FindFirstDevice(TS_LS_DEVICE); }
  rigsim::ComplianceDevice& Model() { return dynamic_cast<rigsim::ComplianceDevice&>(*bench->Device("ls")); }

  bool HasLine(const std::string& text, TEST_STATUS level) const {
    for (const auto& line : log->lines)
      if (line.text == text && (line.status & level) == level) return true;
    return false;
  }
  bool NoProblemLines() const {
    for (const auto& line : log->lines)
      if (line.status & 0xE0000000u) return false;
    return true;
  }

  std::shared_ptr<promptkit::CScriptedPromptHost> host;
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITestSuite> suite;
  CaptureLogger* log = nullptr;

 private:
  kx::platform::ThreadRegistration self_;
};

// ---- ReEnumerateAll ----

TEST_F(LoopbackRigTest, AResetBringsTheSameDeviceBack) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  CDevice* before = LowSpeed();
  ASSERT_NE(before, nullptr);
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(before);
  EXPECT_EQ(identity.RootPortNumber, 1u);
  EXPECT_EQ(identity.RouteString, 0u);
  EXPECT_EQ(identity.idVendor, 0x0547u);
  EXPECT_EQ(identity.idProduct, 0x1002u);
  host->Push(ScriptStep::LetTimeOut());
  CDevice* after = ReEnumerateAll(suite.get(), 0, 1, identity);
  ASSERT_NE(after, nullptr) << log->All();
  const TEST_DEVICE_IDENTITY again = TestDeviceIdentityOf(after);
  EXPECT_EQ(again.idVendor, identity.idVendor);
  EXPECT_EQ(again.idProduct, identity.idProduct);
  EXPECT_EQ(again.iSerialNumber, identity.iSerialNumber);
  EXPECT_EQ(again.RootPortNumber, 1u);
  unsigned char address = 0;
  after->GetAddress(&address);
  EXPECT_NE(address, 0u);
  EXPECT_TRUE(HasLine("Resetting attached device\n", 0x04000000u)) << log->All();
  EXPECT_FALSE(HasLine("Reset device failed.\n", 0));
  EXPECT_TRUE(NoProblemLines()) << log->All();
  // The operator saw the reset prompt only, and the call closed it.
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, u"Attempting to reset device.");
  ASSERT_FALSE(transcript[0].buttons.empty());
  EXPECT_EQ(transcript[0].buttons.back(), u"ABORT");
  EXPECT_TRUE(transcript[0].ended);
  EXPECT_FALSE(transcript[0].userInputReceived);
}

TEST_F(LoopbackRigTest, WithoutADeviceOfTheKindTheOperatorPowerCycles) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  host->Push(ScriptStep::Ok().First([this](const promptkit::PromptRecord&) {
    EXPECT_FALSE(bench->PowerCycle(0, 1).has_value());
  }));
  // A high-speed device is asked for although the reset was wanted: there is none.
  CDevice* after = ReEnumerateAll(suite.get(), 2, 1, identity);
  ASSERT_NE(after, nullptr) << log->All();
  EXPECT_EQ(TestDeviceIdentityOf(after).idProduct, 0x1002u);
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, kx::platform::Utf8ToUtf16(kPowerCycleText));
  ASSERT_FALSE(transcript[0].buttons.empty());
  EXPECT_EQ(transcript[0].buttons.back(), u"OK");
  EXPECT_FALSE(HasLine("Resetting attached device\n", 0));
}

TEST_F(LoopbackRigTest, WithoutAResetWantedTheOperatorPowerCycles) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  host->Push(ScriptStep::Ok());
  EXPECT_NE(ReEnumerateAll(suite.get(), 0, 0, identity), nullptr) << log->All();
  ASSERT_EQ(host->Transcript().size(), 1u);
  EXPECT_EQ(host->Transcript()[0].text, kx::platform::Utf8ToUtf16(kPowerCycleText));
}

TEST_F(LoopbackRigTest, APowerCycledDeviceTakesItsFirmwareAgainAndKeepsItsIdentity) {
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "FsLsComplianceDeviceFirmware",
                       (kxtest::BinDir() / "firmware").string());
  std::string text = BenchText();
  text.replace(text.find(R"("ls": { "speed": "LS")"), 21, R"("ls": { "speed": "FS")");
  ASSERT_NO_FATAL_FAILURE(Start(text));
  CDevice* before = Services().FindFirstDevice(TS_FS_DEVICE);
  ASSERT_NE(before, nullptr);
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(before);
  EXPECT_EQ(identity.idProduct, 0x1000u) << "the test firmware's";
  const uint32_t reattaches = Model().Reattaches();
  host->Push(ScriptStep::Ok().First([this](const promptkit::PromptRecord&) {
    EXPECT_FALSE(bench->PowerCycle(0, 1).has_value());
  }));
  CDevice* after = ReEnumerateAll(suite.get(), 1, 0, identity);
  ASSERT_NE(after, nullptr) << log->All();
  EXPECT_EQ(TestDeviceIdentityOf(after).idProduct, 0x1000u);
  EXPECT_GT(Model().Reattaches(), reattaches) << "the boot loader took the firmware again";
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "FsLsComplianceDeviceFirmware");
}

TEST_F(LoopbackRigTest, TheOperatorsAbortEndsTheCall) {
  auto* input = new PressingAbortInput;  // the suite owns it
  ASSERT_NO_FATAL_FAILURE(Start(BenchText(), input));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  EXPECT_EQ(ReEnumerateAll(suite.get(), 0, 1, identity), nullptr);
  EXPECT_EQ(input->shown, std::vector<std::string>{"Attempting to reset device."});
  EXPECT_TRUE(HasLine("User aborted while device not ready.\n", 0x20000000u)) << log->All();
  EXPECT_FALSE(HasLine("Resetting attached device\n", 0));
}

TEST_F(LoopbackRigTest, AnotherProductInThePlaceIsNoneWithoutAMessage) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText(R"("productIdAfterReset": 4660)")));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  ASSERT_EQ(identity.idProduct, 0x1002u);
  host->Push(ScriptStep::LetTimeOut());
  EXPECT_EQ(ReEnumerateAll(suite.get(), 0, 1, identity), nullptr);
  EXPECT_EQ(Model().ProductId(), 4660u);
  EXPECT_TRUE(NoProblemLines()) << log->All();
  ASSERT_EQ(host->Transcript().size(), 1u);
  EXPECT_TRUE(host->Transcript()[0].ended);
}

TEST_F(LoopbackRigTest, ADeviceThatDoesNotComeBackIsNone) {
  // A second device keeps the bus from being empty.
  ASSERT_NO_FATAL_FAILURE(Start(BenchText("", "", true)));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  ASSERT_EQ(identity.RootPortNumber, 1u);
  host->Push(ScriptStep::Ok().First([this](const promptkit::PromptRecord&) { (void)bench->Detach(0, 1); }));
  EXPECT_EQ(ReEnumerateAll(suite.get(), 0, 0, identity), nullptr);
  EXPECT_TRUE(HasLine("ReEnumerateAll::Could not find device under test after enumeration\n", 0x20000000u))
      << log->All();
}

// The device left the bus before the reset: the reset fails, and the call
// gives back the device it found, with no enumeration that would have
// replaced the device objects.
TEST_F(LoopbackRigTest, AFailedResetGivesTheDeviceBackUnchanged) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText("", "", true)));
  CDevice* before = LowSpeed();
  ASSERT_NE(before, nullptr);
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(before);
  ASSERT_EQ(identity.RootPortNumber, 1u);
  ASSERT_FALSE(bench->Detach(0, 1).has_value());
  host->Push(ScriptStep::LetTimeOut());
  EXPECT_EQ(ReEnumerateAll(suite.get(), 0, 1, identity), before) << log->All();
  EXPECT_EQ(LowSpeed(), before) << "no new enumeration";
  EXPECT_TRUE(HasLine("Resetting attached device\n", 0x04000000u)) << log->All();
  EXPECT_TRUE(HasLine("Reset device failed.\n", 0x04000000u)) << log->All();
  EXPECT_TRUE(NoProblemLines()) << log->All();
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, u"Attempting to reset device.");
  EXPECT_TRUE(transcript[0].ended);
}

TEST_F(LoopbackRigTest, AnEmptyBusFailsTheEnumeration) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  host->Push(ScriptStep::Ok().First([this](const promptkit::PromptRecord&) { (void)bench->Detach(0, 1); }));
  EXPECT_EQ(ReEnumerateAll(suite.get(), 0, 0, identity), nullptr);
  EXPECT_TRUE(HasLine("ReEnumerateAll::Enumeration failed\n", 0x20000000u)) << log->All();
}

TEST_F(LoopbackRigTest, AFullSpeedCallWaitsASecondFirst) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  const TEST_DEVICE_IDENTITY identity = TestDeviceIdentityOf(LowSpeed());
  const auto timed = [&](uint32_t speed) {
    host->Push(ScriptStep::Ok());
    const uint64_t start = kx::platform::MonotonicMs();
    EXPECT_NE(ReEnumerateAll(suite.get(), speed, 0, identity), nullptr);
    return kx::platform::MonotonicMs() - start;
  };
  const uint64_t low = timed(0);
  const uint64_t full = timed(1);
  EXPECT_GE(full, low + 1000) << low << " " << full;
  EXPECT_LT(full, low + 1100) << low << " " << full;
}

// ---- normal mode ----

TEST_F(LoopbackRigTest, NormalModeFindsTheDevicesAgain) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  auto* iface = dynamic_cast<CXHCITSInterface*>(Services().GetTSInterface());
  ASSERT_NE(iface, nullptr);
  iface->SetPrimitiveMode(true);
  Services().SelectHostController(Services().GetCurrentHostController(), true, false);
  EXPECT_EQ(LowSpeed(), nullptr) << "primitive mode has no device tree";
  EXPECT_EQ(SetUpNormalMode(suite.get()), 0);
  EXPECT_FALSE(iface->PrimitiveMode());
  EXPECT_NE(LowSpeed(), nullptr);
  EXPECT_TRUE(NoProblemLines()) << log->All();
}

TEST_F(LoopbackRigTest, AnEmptyBusHasNoDeviceAndNoNormalMode) {
  std::string text = BenchText();
  text.replace(text.find(R"(, "device": "ls")"), 16, "");
  ASSERT_NO_FATAL_FAILURE(Start(text));
  host->Push(ScriptStep::No());
  EXPECT_EQ(RequireMixedTrafficDevices(suite.get()), 0x80000000u);
  EXPECT_TRUE(HasLine("No Orvane Compliance device not found\n", 0x04000000u)) << log->All();
  // Selecting the controller finds no device: normal mode is not ready.
  EXPECT_LT(SetUpNormalMode(suite.get()), 0);
  EXPECT_TRUE(HasLine("Failed to select host controller.\n", 0x20000000u)) << log->All();
}

TEST_F(LoopbackRigTest, AnotherDriverVersionIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText("", R"("driverVersion": 16778241, )")));
  EXPECT_EQ(SetUpNormalMode(suite.get()), static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(HasLine("Incorrect driver version 01.00.04.01.  Expecting 01.00.04.00.  Please update compliance "
                      "driver.\n",
                      0x40000000u))
      << log->All();
}

// Nothing to switch is no reason to stop: without services or a selected
// interface the device requirement that follows finds nothing and says so.
TEST_F(LoopbackRigTest, NormalModeIsReadyWithoutAnInterfaceToSwitch) {
  CXHCITestSuite bare;
  EXPECT_TRUE(NormalModeReady(&bare)) << "no services";
  bare.AdoptTestServices(new CXhciTestServices);
  EXPECT_TRUE(NormalModeReady(&bare)) << "no interface selected";
}

TEST_F(LoopbackRigTest, NormalModeReadySwitchesAPrimitiveStackOrSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  auto* iface = dynamic_cast<CXHCITSInterface*>(Services().GetTSInterface());
  ASSERT_NE(iface, nullptr);
  iface->SetPrimitiveMode(true);
  EXPECT_TRUE(NormalModeReady(suite.get()));
  EXPECT_FALSE(iface->PrimitiveMode());
  EXPECT_NE(LowSpeed(), nullptr);
}

// A primitive test that ends asking for every device to be removed (TD
// 4.15's last case at SuperSpeed) leaves an empty bus: the stack is switched
// all the same and the requirement that follows asks for its device, where
// the next loop-back test aborted with "Failed to select host controller.".
// SetUpNormalMode itself (TD 5.10's and the analyzer tests') still fails there.
TEST_F(LoopbackRigTest, NormalModeIsReadyOnAnEmptyBus) {
  std::string text = BenchText();
  text.replace(text.find(R"(, "device": "ls")"), 16, "");
  ASSERT_NO_FATAL_FAILURE(Start(text));
  auto* iface = dynamic_cast<CXHCITSInterface*>(Services().GetTSInterface());
  ASSERT_NE(iface, nullptr);
  iface->SetPrimitiveMode(true);
  EXPECT_TRUE(NormalModeReady(suite.get()));
  EXPECT_FALSE(iface->PrimitiveMode());
  EXPECT_FALSE(HasLine("Failed to select host controller.\n", 0x20000000u)) << log->All();
  iface->SetPrimitiveMode(true);
  EXPECT_LT(SetUpNormalMode(suite.get()), 0) << "no device";
  EXPECT_TRUE(HasLine("Failed to select host controller.\n", 0x20000000u)) << log->All();
}

// The loop-back device search: the speed's kind, nothing for an empty place
// or missing services.
TEST_F(LoopbackRigTest, FindLoopbackDeviceFindsOnlyATestDeviceOfTheSpeed) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  TEST_DEVICE_IDENTITY identity{};
  const LOOPBACK_DEVICE low = FindLoopbackDevice(&Services(), 0, identity);
  EXPECT_TRUE(low.found);
  EXPECT_TRUE(low.complianceDevice);
  EXPECT_FALSE(low.mutt);
  EXPECT_EQ(identity.idVendor, TestDeviceIdentityOf(LowSpeed()).idVendor);
  const LOOPBACK_DEVICE high = FindLoopbackDevice(&Services(), 2, identity);
  EXPECT_FALSE(high.found);
  EXPECT_FALSE(high.complianceDevice);
  EXPECT_FALSE(FindLoopbackDevice(nullptr, 0, identity).found);
}

// A device of the speed that is no test device (a keyboard) on an earlier
// port: the device requirement walks past it to the compliance device, and
// so does the loop-back run's own search.
TEST_F(LoopbackRigTest, FindLoopbackDeviceWalksPastAPlainDeviceOfTheSpeed) {
  const std::string plain = R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", )"
                            R"("hostId": "KX simulated xHCI controller", "slots": 8, "ports": [ )"
                            R"({ "protocol": "usb2", "device": "plain" }, { "protocol": "usb2", "device": "ls" } ] } ], )"
                            R"("devices": { "ls": { "speed": "LS", "model": "compliance" }, )"
                            R"("plain": { "speed": "LS", "descriptors": { )"
                            R"("device": "12 01 00 02 00 00 00 08 5C 7A 01 00 00 01 00 00 00 01", )"
                            R"("configurations": ["09 02 12 00 01 01 00 80 32  09 04 00 00 00 FF 00 00 00"] } } } })";
  ASSERT_NO_FATAL_FAILURE(Start(plain));
  ASSERT_EQ(dynamic_cast<CTestDevice*>(LowSpeed()), nullptr) << "the plain device comes first";
  TEST_DEVICE_IDENTITY identity{};
  const LOOPBACK_DEVICE found = FindLoopbackDevice(&Services(), 0, identity);
  EXPECT_TRUE(found.found);
  EXPECT_TRUE(found.complianceDevice);
  EXPECT_EQ(identity.RootPortNumber, 2u);
}

// The isochronous loop-back state remembers the first high-speed device for
// its restarts, whatever the run's speed (the high-speed runs restart).
TEST_F(LoopbackRigTest, TheLoopbackStateRemembersTheFirstHighSpeedDevice) {
  const std::string twoSpeeds = R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", )"
                                R"("hostId": "KX simulated xHCI controller", "slots": 8, "ports": [ )"
                                R"({ "protocol": "usb2" }, { "protocol": "usb2", "device": "hs" }, )"
                                R"({ "protocol": "usb3", "device": "ss" } ] } ], "devices": { )"
                                R"("hs": { "speed": "HS", "model": "compliance" }, )"
                                R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" } } })";
  ASSERT_NO_FATAL_FAILURE(Start(twoSpeeds));
  for (int32_t speed : {2, 3}) {
    LOOPBACK_TEST_STATE state;
    LoopbackStateInit(state, suite.get(), speed);
    EXPECT_EQ(state.identity.RootPortNumber, 2u) << speed;
    LoopbackStateClose(state);
  }
}

// Full speed settles a second before it looks; no other speed waits.
TEST_F(LoopbackRigTest, FindLoopbackDeviceSettlesASecondAtFullSpeedOnly) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  TEST_DEVICE_IDENTITY identity{};
  const auto timed = [&](int32_t speed) {
    const uint64_t start = kx::platform::MonotonicMs();
    (void)FindLoopbackDevice(&Services(), speed, identity);
    return kx::platform::MonotonicMs() - start;
  };
  EXPECT_EQ(timed(0), 0u);
  EXPECT_EQ(timed(1), 1000u);
  EXPECT_EQ(timed(2), 0u);
}

// ---- the requirements that search the devices themselves ----

TEST_F(LoopbackRigTest, RequireTestDeviceFindsTheDeviceOfTheSpeed) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  EXPECT_NE(RequireTestDevice(suite.get(), 0), nullptr);
  EXPECT_TRUE(host->Transcript().empty());
  EXPECT_TRUE(HasLine("Found Low speed Orvane Compliance device \n", 0x04000000u)) << log->All();
  // High speed: none; the operator has none to plug and aborts.
  host->Push(ScriptStep::No());
  EXPECT_EQ(RequireTestDevice(suite.get(), 2), nullptr);
  ASSERT_EQ(host->Transcript().size(), 1u);
  EXPECT_EQ(host->Transcript()[0].text, u"Test requires High Speed Test Device");
  EXPECT_TRUE(HasLine("High speed Orvane Compliance device not found\n", 0x04000000u));
}

TEST_F(LoopbackRigTest, RequireTestDeviceSwitchesTheFirstMuttWherever) {
  ASSERT_NO_FATAL_FAILURE(Start(
      R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
      R"("slots": 8, "ports": [ { "protocol": "usb2" }, { "protocol": "usb3", "usb2Pair": 1, "device": "mutt" } ] } ], )"
      R"("devices": { "mutt": { "speed": "SS", "model": "compliance", "identity": "superMutt" } } })"));
  CTestDevice* device = RequireTestDevice(suite.get(), 2);
  ASSERT_NE(device, nullptr) << log->All();
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  device->GetDeviceSpeed(&speed);
  EXPECT_EQ(speed, UsbHighSpeed);
  EXPECT_EQ(device->GetRhubPortNumber(), 1u) << "back on the connector's USB 2 half";
  EXPECT_TRUE(host->Transcript().empty());
  EXPECT_TRUE(HasLine("Changing SuperMUTT device speed to High\n", 0x04000000u)) << log->All();
}

TEST_F(LoopbackRigTest, MixedTrafficWantsOneOfEachSpeedBehindAHub) {
  ASSERT_NO_FATAL_FAILURE(Start(BenchText()));
  host->Push(ScriptStep::Yes());
  host->Push(ScriptStep::No());
  EXPECT_EQ(RequireMixedTrafficDevices(suite.get()), 0x80000000u);
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].text,
            u"Test requires Hub Depth 1 \n\t1 LS device\n\t1 FS device\n\t1 HS device\n\t1 SS device\n");
  EXPECT_TRUE(HasLine("Found Low speed Orvane Compliance device HubDepth 0\n", 0x04000000u)) << log->All();
  EXPECT_TRUE(HasLine("Low Compliance device must be plugged in behind 1 HS hub(s)\n", 0x04000000u));
}

// The mixed-traffic benches: a compliance device of each USB 2 speed behind
// a high-speed hub (MUTTs at full and high speed, which carry their
// firmware) and the SuperSpeed one behind a SuperSpeed hub.
struct MixedLayout {
  bool extraLowSpeed = false;       // a second low-speed device beside the first
  std::string superSpeed = "ss";    // what the SuperSpeed hub holds: "ss", "ssp" (at Gen 2) or "" (nothing)
  bool builtInHub = false;          // the hub sits behind a high-speed hub built into the system, and the
                                    // SuperSpeed device behind a second SuperSpeed hub, all one tier lower
};

std::string MixedBench(const MixedLayout& layout) {
  const std::string hub = R"("descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01", )"
                          R"("configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] })";
  const std::string ss1Hub =
      R"("descriptors": { "device": "12 01 00 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01", )"
      R"("configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"], )"
      R"("bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" })";
  const bool gen2 = layout.superSpeed == "ssp";
  // At Gen 2 the hub names its sublink speeds, which its ports report.
  const std::string ssHub = !gen2 ? ss1Hub
                                  : R"("descriptors": { "device": "12 01 20 03 09 00 03 09 5C 7A 30 48 00 01 00 00 00 01", )"
                                    R"("configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 02 00 08  06 30 00 00 02 00"], )"
                                    R"("bos": "05 0F 20 00 02  07 10 02 02 00 00 00  14 10 0A 00 01 00 00 00 01 00 00 00 31 40 0A 00 B1 40 0A 00" })";
  const std::string ssSpeed = gen2 ? "SSP" : "SS";
  const std::string ssDownstream = layout.superSpeed.empty() ? "" : R"("1": ")" + layout.superSpeed + R"(")";
  std::string devices =
      R"("hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": )"
      R"({ "1": "ls", "2": "fs", "3": "hs")" + std::string(layout.extraLowSpeed ? R"(, "4": "ls2")" : "") + R"( } }, )" +
      hub + " }, " + R"("ss-hub": { "speed": ")" + ssSpeed + R"(", "model": "hub", "hub": { "ports": 2, "downstream": { )" +
      (layout.builtInHub ? R"("1": "ss-hub2")" : ssDownstream) + " } }, " + ssHub + " }, ";
  if (layout.builtInHub)
    devices += R"("built-in-hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": { "1": "hub" } }, )" +
               hub + " }, " + R"("ss-hub2": { "speed": ")" + ssSpeed +
               R"(", "model": "hub", "hub": { "ports": 2, "downstream": { )" + ssDownstream + " } }, " + ssHub + " }, ";
  const std::string usb2Port = layout.builtInHub ? R"({ "protocol": "usb2", "nonRemovable": true, "device": "built-in-hub" })"
                                                 : R"({ "protocol": "usb2", "device": "hub" })";
  const std::string usb3Port =
      std::string(R"({ "protocol": "usb3", )") + (gen2 ? R"("maxSpeed": "SSP", )" : "") + R"("device": "ss-hub" })";
  return R"({ "controllers": [ { "name": "Simulated xHCI test stack #0", "hostId": "KX simulated xHCI controller", )"
         R"("slots": 16, "ports": [ )" + usb2Port + ", " + usb3Port + R"( ] } ], "devices": { )" + devices +
         R"("ls": { "speed": "LS", "model": "compliance" }, "ls2": { "speed": "LS", "model": "compliance" }, )"
         R"("fs": { "speed": "FS", "model": "compliance", "identity": "mutt" }, )"
         R"("hs": { "speed": "HS", "model": "compliance", "identity": "mutt" }, )"
         R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" }, )"
         R"("ssp": { "speed": "SSP", "model": "compliance", "identity": "superMutt" } } })";
}

TEST_F(LoopbackRigTest, MixedTrafficFindsOneOfEachSpeed) {
  ASSERT_NO_FATAL_FAILURE(Start(MixedBench({})));
  EXPECT_EQ(RequireMixedTrafficDevices(suite.get()), 1u) << log->All();
  EXPECT_TRUE(host->Transcript().empty());
  for (const char* speed : {"Low", "Full", "High", "Super"})
    EXPECT_TRUE(HasLine(std::string("Found ") + speed + " speed Orvane Compliance device HubDepth 1\n", 0x04000000u))
        << speed << "\n" << log->All();
  EXPECT_FALSE(HasLine("Allowing for embedded HS hub\n", 0));
}

// A device of each speed one tier further down: the built-in hub is the
// first tier of every device the requirement counts.
TEST_F(LoopbackRigTest, MixedTrafficAllowsForABuiltInHub) {
  ASSERT_NO_FATAL_FAILURE(Start(MixedBench({.builtInHub = true})));
  EXPECT_EQ(RequireMixedTrafficDevices(suite.get()), 1u) << log->All();
  EXPECT_TRUE(host->Transcript().empty()) << kx::platform::Utf16ToUtf8(host->Transcript().front().text);
  EXPECT_TRUE(HasLine("Allowing for embedded HS hub\n", 0x04000000u)) << log->All();
  for (const char* speed : {"Low", "Full", "High", "Super"})
    EXPECT_TRUE(HasLine(std::string("Found ") + speed + " speed Orvane Compliance device HubDepth 2\n", 0x04000000u))
        << speed << "\n" << log->All();
}

// Not one of each speed at the hub depth: the operator is asked, answers
// Abort Test, and the requirement is not met.
struct MixedShortCase {
  const char* name;
  MixedLayout layout;
  const char* found;  // the line of the device that makes the difference, if any
};

class MixedTrafficShortTest : public LoopbackRigTest, public testing::WithParamInterface<MixedShortCase> {};

TEST_P(MixedTrafficShortTest, AsksTheOperatorAndFails) {
  ASSERT_NO_FATAL_FAILURE(Start(MixedBench(GetParam().layout)));
  host->Push(ScriptStep::No());
  EXPECT_EQ(RequireMixedTrafficDevices(suite.get()), 0x80000000u) << log->All();
  if (GetParam().found != nullptr) { EXPECT_TRUE(HasLine(GetParam().found, 0x04000000u)) << log->All(); }
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text,
            u"Test requires Hub Depth 1 \n\t1 LS device\n\t1 FS device\n\t1 HS device\n\t1 SS device\n");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MixedTrafficShortTest,
    testing::Values(MixedShortCase{"TwoLowSpeed", {.extraLowSpeed = true},
                                   "Found Low speed Orvane Compliance device HubDepth 1\n"},
                    MixedShortCase{"NoSuperSpeed", {.superSpeed = ""}, nullptr},
                    // A SuperSpeed Plus device is not the SuperSpeed one the test wants.
                    MixedShortCase{"SuperSpeedPlusInstead", {.superSpeed = "ssp"},
                                   "Found SSPlus speed Orvane Compliance device HubDepth 1\n"}),
    [](const testing::TestParamInfo<MixedShortCase>& info) { return std::string(info.param.name); });

}  // namespace
