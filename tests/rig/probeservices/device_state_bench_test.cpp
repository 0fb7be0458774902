// Device states and recovery of the device under test on the default bench:
// after each change the state the rig recorded equals the simulated device's.
#include <probeservices/device_state.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>

#include "probe_fixture.h"

#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigsim/descriptor_device.h>
#include <rigsim/device_model.h>

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

namespace probetest {
namespace {

// Drives state changes, resets, searches and liveness checks on a simulated bench and compares two
// views of the result: the state recorded in context->pDevice and the state of the simulated
// device. ModelState translates the simulated state to the KX_DEVICE_STATE values so that both
// views can be held against one constant; a state outside the three named ones becomes
// KX_DEVICE_STATE_NONE. The fixtures start the bench before the suite and close the suite before
// the base fixture is torn down. Resets and searches replace the device object, so a device
// pointer taken before one must not be used after it.
uint8_t ModelState(rigsim::DeviceState state) {
  switch (state) {
    case rigsim::DeviceState::Default: return KX_DEVICE_STATE_DEFAULT;
    case rigsim::DeviceState::Address: return KX_DEVICE_STATE_ADDRESSED;
    case rigsim::DeviceState::Configured: return KX_DEVICE_STATE_CONFIGURED;
    default: return KX_DEVICE_STATE_NONE;
  }
}

class DeviceStateBenchTest : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    StartBench();
    // The call fills context through its address. Success is 1 here, unlike the helper calls
    // below, which return 0.
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display,
                                           KX_TEST_TYPE_USB3_DEVICE, 0, false, 0x7A5C, 0x5301, 0),
              1u);
    // The tests use context->pDevice without checking it, so a suite without a device has to stop
    // here: GoogleTest skips the test body after a fatal failure in SetUp.
    ASSERT_NE(context->pDevice, nullptr);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the suite was opened last, on top of the running bench, and
    // is closed first.
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  // Looks the device up by name, so it answers for "ss-good" alone. AliveCheckTest puts another
  // device on the port and passes that device's state to ModelState itself.
  uint8_t SimulatedState() { return ModelState(bench->Device("ss-good")->State()); }
  // Reads through the context at each call and so follows a replaced device. The pointer must not
  // be null, which is why tests that may lose the device assert it first.
  uint8_t RecordedState() { return context->pDevice->GetDeviceState(); }

  tagKX_IOPTRS* context = nullptr;
};

// Fixes the starting point other tests build on: the refused Chapter 9 start, for one, takes a
// still configured device as proof that nothing was sent.
TEST_F(DeviceStateBenchTest, TheEnumeratedDeviceIsConfigured) {
  EXPECT_EQ(RecordedState(), KX_DEVICE_STATE_CONFIGURED);
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED);
}

// The pair is (from, to). Deriving from the bench fixture gives each pair its own bench and suite,
// so no pair depends on the state another one left.
class StateChangeTest : public DeviceStateBenchTest,
                        public ::testing::WithParamInterface<std::pair<tagKX_DEVICE_STATE, tagKX_DEVICE_STATE>> {};

TEST_P(StateChangeTest, RecordedStateFollowsTheDevice) {
  const auto [from, to] = GetParam();
  CXhciHelper helper(context);
  // Brings the device to the first state explicitly, whatever the suite left. It is an ASSERT
  // because the second change proves nothing if the first did not happen. The last argument is the
  // configuration value, which must not be zero for the configured state.
  ASSERT_EQ(KXDevice_InitializeDeviceState(&helper, from, 1), 0);
  EXPECT_EQ(RecordedState(), from);
  EXPECT_EQ(SimulatedState(), from);
  ASSERT_EQ(KXDevice_InitializeDeviceState(&helper, to, 1), 0);
  EXPECT_EQ(RecordedState(), to);
  EXPECT_EQ(SimulatedState(), to);
}

// Three states give 3 x 3 = 9 ordered pairs. The pairs from a state to itself are included, so
// asking for the state the device already has must succeed too.
INSTANTIATE_TEST_SUITE_P(
    AllPairs, StateChangeTest,
    ::testing::Values(std::make_pair(KX_DEVICE_STATE_CONFIGURED, KX_DEVICE_STATE_DEFAULT),
                      std::make_pair(KX_DEVICE_STATE_CONFIGURED, KX_DEVICE_STATE_ADDRESSED),
                      std::make_pair(KX_DEVICE_STATE_CONFIGURED, KX_DEVICE_STATE_CONFIGURED),
                      std::make_pair(KX_DEVICE_STATE_ADDRESSED, KX_DEVICE_STATE_DEFAULT),
                      std::make_pair(KX_DEVICE_STATE_ADDRESSED, KX_DEVICE_STATE_CONFIGURED),
                      std::make_pair(KX_DEVICE_STATE_ADDRESSED, KX_DEVICE_STATE_ADDRESSED),
                      std::make_pair(KX_DEVICE_STATE_DEFAULT, KX_DEVICE_STATE_ADDRESSED),
                      std::make_pair(KX_DEVICE_STATE_DEFAULT, KX_DEVICE_STATE_CONFIGURED),
                      std::make_pair(KX_DEVICE_STATE_DEFAULT, KX_DEVICE_STATE_DEFAULT)));

TEST_F(DeviceStateBenchTest, ConfiguredWithValueZeroIsRefusedAndNothingIsRecorded) {
  CXhciHelper helper(context);
  // Starts from the addressed state so that a refusal can be told from a change: had the device
  // been configured already, a wrongly accepted request would look the same.
  ASSERT_EQ(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_ADDRESSED, 1), 0);
  // Failure codes have the top bit set; the cast lets them be compared as unsigned bit patterns.
  EXPECT_EQ(static_cast<uint32_t>(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_CONFIGURED, 0)),
            0x80000000u);
  EXPECT_EQ(RecordedState(), KX_DEVICE_STATE_ADDRESSED);
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_ADDRESSED);
  EXPECT_TRUE(WasShown("Invalid configuration value to set device into configured state : 0"));
}

TEST_F(DeviceStateBenchTest, RecoveryFindsTheDeviceAgainConfigured) {
  CXhciHelper helper(context);
  // Leaves the device unconfigured first, so the configured state checked at the end can only come
  // from the recovery.
  ASSERT_EQ(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_DEFAULT, 1), 0);
  ASSERT_EQ(helper.RecoverDevice(0), 0);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(helper.GetDevice(), context->pDevice) << "the helper and the suite share the new device";
  // Root port 5 is where the bench has its device; the recovered object must stand for the same
  // place.
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), 5);
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED);
  EXPECT_EQ(RecordedState(), KX_DEVICE_STATE_CONFIGURED);
}

TEST_F(DeviceStateBenchTest, AResetFindsTheDeviceBelowItsPortAndConfiguresIt) {
  CXhciHelper helper(context);
  ASSERT_EQ(helper.ResetAndFindDeviceAtRouteStringWithConfig(1, false), 0);
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED);
  EXPECT_EQ(RecordedState(), KX_DEVICE_STATE_CONFIGURED);
}

// The reset replaced the device object the lists held: the walks never meet
// the old one, and an enumeration of the controller finds the device again.
TEST_F(DeviceStateBenchTest, AfterAResetTheServicesWalkNoFreedDevice) {
  CXhciHelper helper(context);
  // Only a negative code counts as failure here, while the variant with a configuration is
  // required to return exactly 0.
  ASSERT_GE(helper.ResetAndFindDeviceAtRouteString(false), 0);
  CDevice* found = helper.GetDevice();
  ASSERT_NE(found, nullptr);
  CXhciTestServices* services = helper.GetTestServices();
  // The device found by the reset is held by the helper but not by the service lists, so both the
  // walk and the look-up by place answer null until the next enumeration.
  EXPECT_EQ(services->FindFirstDevice(CXhciTestServices::kAnyDevice), nullptr);
  EXPECT_EQ(services->FindDevice(static_cast<unsigned char>(5), 0u), nullptr);
  // The enumeration makes the tree anew and frees the device the context
  // held: the context takes the one found again, as a helper's reset does.
  context->pDevice = nullptr;
  ASSERT_EQ(services->Enumerate(), 0);
  CDevice* again = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
  ASSERT_NE(again, nullptr);
  context->pDevice = again;
  // FindNextDevice goes on from where FindFirstDevice stopped. Null here means the new tree holds
  // one device, with no duplicate, and the look-up by root port 5 and route string 0 must return
  // that same object.
  EXPECT_EQ(services->FindNextDevice(), nullptr);
  EXPECT_EQ(services->FindDevice(static_cast<unsigned char>(5), 0u), again);
}

TEST_F(DeviceStateBenchTest, ALiveDeviceAnswersStatusAndDescriptor) {
  CXhciHelper helper(context);
  EXPECT_EQ(helper.CheckIfDeviceIsAlive(0), 0);
  EXPECT_TRUE(WasShown("Device Under Test is functioning correctly."));
}

TEST_F(DeviceStateBenchTest, Chapter9StartInTheConfiguredState) {
  CXhciHelper helper(context);
  uint8_t index = 0, value = 0;
  // Index and value are both outputs. The value starts at 0, so the 1 expected below must have
  // been written by the call: index 0 names the first configuration, whose configuration value is
  // 1.
  ASSERT_EQ(helper.InitializeChapter9Tests(&index, &value, KX_DEVICE_STATE_CONFIGURED, "TD 9.1",
                                           static_cast<_USB_DEVICE_SPEED>(3), nullptr),
            0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(WasShown("Configuration Index 0x00 has a Configuration Value of 1."));
  EXPECT_TRUE(WasShown("Initialized the device to the Configured state with Configuration Value 1."));
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED);
}

TEST_F(DeviceStateBenchTest, Chapter9StartRefusesTheWrongSpeed) {
  CXhciHelper helper(context);
  uint8_t index = 0, value = 0;
  // Asks for the addressed state while the device is configured, so a speed check made too late
  // would show as a state change. The expected speed 2 is High Speed; the test before passes with
  // 3.
  EXPECT_EQ(static_cast<uint32_t>(helper.InitializeChapter9Tests(&index, &value, KX_DEVICE_STATE_ADDRESSED, "TD 9.2",
                                                                 static_cast<_USB_DEVICE_SPEED>(2), nullptr)),
            0x90000000u);
  EXPECT_TRUE(WasShown("Device Speed mis-match!"));
  EXPECT_TRUE(WasShown("Device is not operating at expected speed (High Speed expected)."));
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED) << "nothing was sent";
}

}  // namespace
}  // namespace probetest

namespace probetest {
namespace {

TEST_F(DeviceStateBenchTest, ADeviceIsFoundAgainBelowItsPort) {
  CXhciHelper helper(context);
  auto* services = helper.GetTestServices();
  ASSERT_NE(services, nullptr);
  CPort* port = services->GetParentPortForDevice(context->pDevice);
  ASSERT_NE(port, nullptr);
  RETURN_CODE status = 0;
  // The result comes back in two ways: the device as return value and the outcome in status, which
  // is passed by reference.
  CDevice* found = helper.FindNewDeviceBelowPort(status, port, 5, 0, false);
  EXPECT_GE(status, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetRhubPortNumber(), 5);
  EXPECT_EQ(SimulatedState(), KX_DEVICE_STATE_CONFIGURED);
  // Elsewhere on the bus nothing is found, and the status stays the re-enumeration's.
  // Each search re-enumerates the port and so replaces the device found
  // before; the root port itself stays.
  ASSERT_EQ(services->GetParentPortForDevice(found), port);
  // Cleared before each search so that the outcome of an earlier one is not read as this one's.
  status = 0;
  EXPECT_EQ(helper.FindNewDeviceBelowPort(status, port, 6, 0, false), nullptr);
  EXPECT_GE(status, 0);
  EXPECT_TRUE(WasShown("Couldn't find device at specified location: Root Port: 6, Route String: 0x00000."));
  status = 0;
  // A device is at this place but is no hub, and that is an error in status. A place with nothing
  // on it gives null with no error, so callers must test the pointer as well as the status.
  EXPECT_EQ(helper.FindNewHubBelowPort(status, port, 5, 0, false), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(status), 0x80007009u);
  EXPECT_TRUE(WasShown("Device at specified location is not a hub: Root Port: 5, Route String: 0x00000."));
  // Every search replaced the device under test: the context holds the one
  // now at its place, never a freed one.
  ASSERT_NE(context->pDevice, nullptr);
  EXPECT_EQ(context->pDevice->GetRhubPortNumber(), 5);
  EXPECT_EQ(services->GetParentPortForDevice(context->pDevice), port);
}

// Without a device under test the state changes say so and send nothing.
TEST_F(ProbeFixture, StateChangesWithoutDeviceUnderTest) {
  // Uses the base fixture directly, because DeviceStateBenchTest insists on a device under test in
  // its SetUp.
  StartBench();
  tagKX_IOPTRS* context = nullptr;
  ASSERT_EQ(KXCommon_InitializeTestSuite_NoDevice(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display,
                                                  KX_TEST_TYPE_USB3_DEVICE),
            1u);
  CXhciHelper helper(context);
  EXPECT_EQ(static_cast<uint32_t>(helper.SetDeviceToDefaultState()), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(helper.SetDeviceAddressedState()), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(helper.ResetRootHubPort()), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(helper.ResetAndFindDeviceAtRouteString(false)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_DEFAULT, 1)), 0x80000000u);
  EXPECT_TRUE(WasShown("SetDeviceToDefaultState:  no device found"));
  EXPECT_TRUE(WasShown("SetDeviceAddressedState:  NULL device."));
  EXPECT_TRUE(WasShown("ResetRootHubPort:  no device found"));
  EXPECT_TRUE(WasShown("Internal error: Device Under Test is NULL."));
  // A link or Type-C functional test starts without touching the bus.
  EXPECT_EQ(helper.InitializeLinkOrTypeCFunctionalTests("Link test"), 0);
  // No derived TearDown closes this suite, so the test does it.
  KXCommon_CloseTestSuite(&context);
}

// A good device whose default pipe reports the Halt feature in its first
// GET_STATUS(endpoint 0) answers, and that counts its bus resets.
class HaltedPipeDevice : public rigsim::DescriptorDevice {
 public:
  using rigsim::DescriptorDevice::DescriptorDevice;
  // Zero by default, so the device answers normally while it is enumerated, until a test arms it.
  int haltedAnswers = 0;
  // Also counts the resets made while the suite starts; tests therefore compare with a value taken
  // beforehand.
  int busResets = 0;

  rigsim::DeviceReply Control(const rigsim::SetupPacket& setup, std::span<uint8_t> data) override {
    // Matches a standard GET_STATUS to endpoint 0 with room for the two status bytes. With
    // haltedAnswers at 1 the first such request reports Halt and the second goes to the base
    // class, like other requests.
    if (setup.bmRequestType == 0x82 && setup.bRequest == 0 && setup.wIndex == 0 && haltedAnswers > 0 &&
        data.size() >= 2) {
      --haltedAnswers;
      // The status is a 16-bit little-endian word with Halt in bit 0, hence the bytes 01 00.
      data[0] = 1;  // ENDPOINT_HALT
      data[1] = 0;
      return rigsim::DeviceReply::Ack(2);
    }
    return rigsim::DescriptorDevice::Control(setup, data);
  }
  void OnBusReset() override {
    ++busResets;
    rigsim::DescriptorDevice::OnBusReset();
  }
};

// CheckIfDeviceIsAlive on a device whose endpoint 0 reports
// Halt: the line, and the device recovered (a bus reset); a device whose
// endpoint 0 is not halted is left alone.
class AliveCheckTest : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    StartBench();
    auto good = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench->Device("ss-good"));
    ASSERT_TRUE(good);
    // Takes over the speed and descriptors of "ss-good", so the suite can be started with the same
    // arguments as in DeviceStateBenchTest.
    device = std::make_shared<HaltedPipeDevice>("ss-halted-pipe", good->Speed(), good->Descriptors());
    ASSERT_TRUE(bench->AddDevice(device));
    // Port 5 is emptied before the replacement is attached by the name AddDevice made known. The
    // swap comes before the suite starts, so the suite enumerates the replacement. A false result
    // is success for both calls.
    ASSERT_FALSE(bench->Detach(0, 5));
    ASSERT_FALSE(bench->Attach(0, 5, "ss-halted-pipe"));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display,
                                           KX_TEST_TYPE_USB3_DEVICE, 0, false, 0x7A5C, 0x5301, 0),
              1u);
    ASSERT_NE(context->pDevice, nullptr);
  }
  void TearDown() override {
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  std::shared_ptr<HaltedPipeDevice> device;
  tagKX_IOPTRS* context = nullptr;
};

TEST_F(AliveCheckTest, AHaltedDefaultPipeIsReportedAndTheDeviceRecovered) {
  CXhciHelper helper(context);
  // Armed only after the suite has started, so that enumeration cannot use up the single halted
  // answer.
  device->haltedAnswers = 1;
  const int resetsBefore = device->busResets;
  EXPECT_EQ(helper.CheckIfDeviceIsAlive(0), 0);
  EXPECT_EQ(device->haltedAnswers, 0) << "the check asked endpoint 0's status";
  EXPECT_TRUE(WasShown("GetStatus returned that Endpoint 0 has the Halt feature set."));
  // Asks for more resets than before, not for an exact number, which leaves open how many a
  // recovery takes.
  EXPECT_GT(device->busResets, resetsBefore) << "the device was recovered";
  EXPECT_EQ(ModelState(device->State()), KX_DEVICE_STATE_CONFIGURED);
  EXPECT_TRUE(WasShown("Device Under Test is functioning correctly."));
}

// The counterpart runs on the same kind of device with haltedAnswers left at 0, so the halted
// answer is the one difference between the two tests.
TEST_F(AliveCheckTest, ADefaultPipeWithoutHaltLeavesTheDeviceAlone) {
  CXhciHelper helper(context);
  const int resetsBefore = device->busResets;
  EXPECT_EQ(helper.CheckIfDeviceIsAlive(0), 0);
  EXPECT_FALSE(WasShown("GetStatus returned that Endpoint 0 has the Halt feature set."));
  EXPECT_FALSE(WasShown("did not succeed"));
  EXPECT_EQ(device->busResets, resetsBefore) << "no recovery";
  EXPECT_TRUE(WasShown("Device Under Test is functioning correctly."));
}

}  // namespace
}  // namespace probetest
