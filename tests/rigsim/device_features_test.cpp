// Device-level features of the descriptor-set device: U1/U2/LTM/LDM enables
// by device state and by what the BOS declares, the PTM status, what a bus
// reset does to them, and the Latency Tolerance Message the controller sends
// for a device after SET_FEATURE(LTM_ENABLE), with the record an analyzer
// would give of it.
#include <rigsim/bench_file.h>
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <atomic>

#include "pending_recorder.h"
#include "test_devices.h"

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

// The SuperSpeed test set, LTM declared or not, and on request a PTM capability.
DescriptorSet FeatureDescriptors(bool ltm, bool ptm) {
  DescriptorSet set = testing::SsDescriptors();
  // The header takes 5 bytes and the USB 2.0 extension 7, so the SuperSpeed capability starts at
  // 12 and its bmAttributes is at 12 + 3 = 15.
  set.bos[15] = ltm ? 0x02 : 0x00;  // SuperSpeed USB capability bmAttributes: LTM capable
  if (ptm) {
    // Three bytes: length, device capability type, and the PTM capability. Appending them at the
    // end leaves the offset used above valid.
    set.bos.insert(set.bos.end(), {0x03, 0x10, 0x0B});
    // The low byte of wTotalLength; the set grows from 22 to 25 bytes, so the high byte stays
    // zero. The count of capabilities at byte 4 has to rise with it, or the BOS would contradict
    // itself.
    set.bos[2] = static_cast<uint8_t>(set.bos.size());
    set.bos[4] = 3;
  }
  return set;
}

// The states DeviceIn can stop in. The unnamed namespace keeps this type and the helpers apart
// from those of the same name in descriptor_device_test.cpp.
enum class Stage { Default, Addressed, Configured };

// Brings a SuperSpeed device to the stage asked for. The link may be slower than the device, which
// is how a row tests a SuperSpeed device behind a USB 2 connection.
std::unique_ptr<DescriptorDevice> DeviceIn(Stage stage, bool ltm, bool ptm, FeatureKnobs knobs = {},
                                           UsbSpeed link = UsbSpeed::Super) {
  auto device = std::make_unique<DescriptorDevice>("dut", UsbSpeed::Super, FeatureDescriptors(ltm, ptm));
  // Set before the first request, so that SET_CONFIGURATION below is already handled under these
  // knobs.
  device->SetFeatureKnobs(knobs);
  device->OnAttach(link);
  device->OnBusReset();
  if (stage != Stage::Default) device->OnAddress(3);
  if (stage == Stage::Configured) {
    std::vector<uint8_t> none;
    EXPECT_EQ(device->Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack);
  }
  return device;
}

// Sends SET_FEATURE (3) or CLEAR_FEATURE (1) to the device and hands back the kind of reply, so
// that callers can expect a refusal as well. The cast is needed because braces do not allow
// narrowing a run-time int to uint8_t.
Kind SetFeature(DescriptorDevice& device, uint16_t selector, bool set = true) {
  std::vector<uint8_t> none;
  return device.Control({0x00, static_cast<uint8_t>(set ? 3 : 1), selector, 0, 0}, none).kind;
}

// One SET_FEATURE request with the state, knob, link and PTM capability it meets. The selectors
// are 48 for U1, 49 for U2, 50 for LTM and 53 for LDM.
struct FeatureCase {
  const char* name;
  Stage stage;
  uint16_t selector;
  bool ptm;
  bool knob;  // linkPowerFeaturesWhenAddressed
  UsbSpeed link;
  Kind kind;
};

std::ostream& operator<<(std::ostream& os, const FeatureCase& c) { return os << c.name; }

class DeviceFeatureRequestTest : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(DeviceFeatureRequestTest, TakesAFeatureOnlyWhereItMay) {
  const FeatureCase& c = GetParam();
  FeatureKnobs knobs;
  knobs.linkPowerFeaturesWhenAddressed = c.knob;
  // LTM is declared in every row, so the stall of LtmAddressedWithKnob comes from the device's
  // state and not from its BOS.
  auto device = DeviceIn(c.stage, true, c.ptm, knobs, c.link);
  EXPECT_EQ(SetFeature(*device, c.selector), c.kind);
}

// U1 and U2 need a configured device on a SuperSpeed link. The knob lets them through in the
// addressed state, but neither in the default state nor for LTM. LDM asks for a PTM capability
// instead and is taken from the addressed state on. No name generator is given, so gtest numbers
// these tests and shows the row's name as the printed parameter.
INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceFeatureRequestTest,
    ::testing::Values(
        FeatureCase{"U1Configured", Stage::Configured, 48, false, false, UsbSpeed::Super, Kind::Ack},
        FeatureCase{"U1Addressed", Stage::Addressed, 48, false, false, UsbSpeed::Super, Kind::Stall},
        FeatureCase{"U2Addressed", Stage::Addressed, 49, false, false, UsbSpeed::Super, Kind::Stall},
        FeatureCase{"U1AddressedWithKnob", Stage::Addressed, 48, false, true, UsbSpeed::Super, Kind::Ack},
        FeatureCase{"U2AddressedWithKnob", Stage::Addressed, 49, false, true, UsbSpeed::Super, Kind::Ack},
        FeatureCase{"U1DefaultWithKnob", Stage::Default, 48, false, true, UsbSpeed::Super, Kind::Stall},
        FeatureCase{"LtmAddressedWithKnob", Stage::Addressed, 50, false, true, UsbSpeed::Super, Kind::Stall},
        FeatureCase{"U1OverAUsb2Link", Stage::Configured, 48, false, false, UsbSpeed::High, Kind::Stall},
        FeatureCase{"LdmWithoutPtm", Stage::Configured, 53, false, false, UsbSpeed::Super, Kind::Stall},
        FeatureCase{"LdmAddressed", Stage::Addressed, 53, true, false, UsbSpeed::Super, Kind::Ack},
        FeatureCase{"LdmConfigured", Stage::Configured, 53, true, false, UsbSpeed::Super, Kind::Ack},
        FeatureCase{"LdmDefault", Stage::Default, 53, true, false, UsbSpeed::Super, Kind::Stall}));

// GET_STATUS with wValue 1 asks for the 4-byte PTM status instead of the standard 2 bytes. A
// refusal comes back as nullopt, which keeps it apart from a status of all zeros. The 0xEE fill
// shows up in the result if the device claims bytes it did not write.
std::optional<std::vector<uint8_t>> PtmStatus(DescriptorDevice& device, uint8_t requestType = 0x80) {
  std::vector<uint8_t> data(4, 0xEE);
  const DeviceReply reply = device.Control({requestType, 0, 1, 0, 4}, data);
  if (reply.kind != Kind::Ack) return std::nullopt;
  data.resize(reply.length);
  return data;
}

// The low byte of the device's GET_STATUS, which holds the enables of U1 (bit 2), U2 (bit 3) and
// LTM (bit 4).
uint8_t StandardStatus(DescriptorDevice& device) {
  std::vector<uint8_t> data(2);
  EXPECT_EQ(device.Control({0x80, 0, 0, 0, 2}, data).kind, Kind::Ack);
  return data[0];
}

TEST(DeviceFeatureStatusTest, PtmStatusCarriesLdmEnableAndOnlyAPtmDeviceHasOne) {
  auto ptm = DeviceIn(Stage::Configured, false, true);
  EXPECT_EQ(PtmStatus(*ptm), (std::vector<uint8_t>{0x01, 0, 0, 0})) << "LDM_ENABLE is on after a reset";
  ASSERT_EQ(SetFeature(*ptm, 53, false), Kind::Ack);
  EXPECT_EQ(PtmStatus(*ptm), (std::vector<uint8_t>{0, 0, 0, 0}));
  // The same device has just answered this request for itself, so the refusal comes from the
  // recipient alone.
  EXPECT_FALSE(PtmStatus(*ptm, 0x81)) << "to an interface";
  // Declares LTM but has no PTM capability, so there is no PTM status to give.
  auto plain = DeviceIn(Stage::Configured, true, false);
  EXPECT_FALSE(PtmStatus(*plain));
}

// Every feature is first moved away from its value after a reset, the three link features on and
// LDM off, so that each check after the reset sees a change.
TEST(DeviceFeatureStatusTest, ABusResetClearsTheLinkFeaturesAndTurnsLdmBackOn) {
  auto device = DeviceIn(Stage::Configured, true, true);
  for (uint16_t selector : {48, 49, 50}) ASSERT_EQ(SetFeature(*device, selector), Kind::Ack);
  ASSERT_EQ(SetFeature(*device, 53, false), Kind::Ack);
  // 0x1C is 0x04 + 0x08 + 0x10, the bits of U1, U2 and LTM. The mask leaves the self-powered and
  // remote wakeup bits out of the comparison.
  EXPECT_EQ(StandardStatus(*device) & 0x1C, 0x1C);
  EXPECT_FALSE(device->LdmEnabled());

  device->OnBusReset();
  device->OnAddress(3);
  EXPECT_FALSE(device->U1Enabled());
  EXPECT_FALSE(device->U2Enabled());
  EXPECT_FALSE(device->LtmEnabled());
  EXPECT_TRUE(device->LdmEnabled());
  EXPECT_EQ(StandardStatus(*device) & 0x1C, 0);
}

// What the BOS declares, whether the device is silent, whether the enable is withdrawn at once,
// and whether a message is then expected.
struct LtmCase {
  const char* name;
  bool declared;
  bool silent;
  bool clearFirst;  // CLEAR_FEATURE(LTM_ENABLE) before the message went out
  bool message;
};

std::ostream& operator<<(std::ostream& os, const LtmCase& c) { return os << c.name; }

class LtmMessageTest : public ::testing::TestWithParam<LtmCase> {};

TEST_P(LtmMessageTest, OneMessageAfterTheEnableOfADeviceThatDeclaresLtm) {
  const LtmCase& c = GetParam();
  FeatureKnobs knobs;
  knobs.silentLtm = c.silent;
  // Differs from the default of 1, so the delay checked below must have come from the knob.
  knobs.ltmDelayMs = 3;
  auto device = DeviceIn(Stage::Configured, c.declared, false, knobs);
  // Acknowledged in every row, also when the BOS does not declare LTM. The acceptance therefore
  // says nothing about whether a message will follow.
  ASSERT_EQ(SetFeature(*device, 50), Kind::Ack);
  if (c.clearFirst) {
    ASSERT_EQ(SetFeature(*device, 50, false), Kind::Ack);
  }
  const auto packet = device->TakeScheduledNotification();
  ASSERT_EQ(packet.has_value(), c.message);
  if (packet) {
    // The low four bits, 6, are the subtype DEV_NOTIFICATION, and the next four, 2, are the
    // notification type.
    EXPECT_EQ(packet->word0 & 0xFF, 0x26u) << "DEV_NOTIFICATION, Latency Tolerance Message";
    EXPECT_EQ(packet->delayMs, 3u);
  }
  EXPECT_FALSE(device->TakeScheduledNotification()) << "each message is taken once";
  // In the row that cleared the feature earlier this is a second clear, and it is acknowledged
  // too.
  ASSERT_EQ(SetFeature(*device, 50, false), Kind::Ack);
  EXPECT_FALSE(device->TakeScheduledNotification()) << "none after CLEAR_FEATURE";
}

INSTANTIATE_TEST_SUITE_P(Devices, LtmMessageTest,
                         ::testing::Values(LtmCase{"Declared", true, false, false, true},
                                           LtmCase{"NotDeclared", false, false, false, false},
                                           LtmCase{"Silent", true, true, false, false},
                                           LtmCase{"ClearedBeforeItWentOut", true, false, true, false}));

// A device that does not stop its messages at CLEAR_FEATURE(LTM_ENABLE)
// sends a few more, spaced out; a good one sends none. Only a disable of an
// enabled LTM starts them, and a bus reset drops those not yet taken.
struct LtmAfterDisableCase {
  const char* name;
  bool knob;
  bool enabledFirst;
  bool resetBeforeTaking;
  std::vector<uint32_t> delaysMs;  // of the messages taken after the disable
};

std::ostream& operator<<(std::ostream& os, const LtmAfterDisableCase& c) { return os << c.name; }

class LtmAfterDisableTest : public ::testing::TestWithParam<LtmAfterDisableCase> {};

// The delays are compared as a whole list, which checks the number of messages, their order and
// their spacing in one step.
TEST_P(LtmAfterDisableTest, MessagesAfterTheDisableComeOnlyFromTheFaultyDevice) {
  const LtmAfterDisableCase& c = GetParam();
  FeatureKnobs knobs;
  knobs.ltmAfterDisable = c.knob;
  auto device = DeviceIn(Stage::Configured, true, false, knobs);
  if (c.enabledFirst) {
    ASSERT_EQ(SetFeature(*device, 50), Kind::Ack);
    // Takes the enable's own message out first; otherwise it would be counted among those that
    // follow the disable.
    ASSERT_TRUE(device->TakeScheduledNotification()) << "the message of the enable";
  }
  ASSERT_EQ(SetFeature(*device, 50, false), Kind::Ack);
  if (c.resetBeforeTaking) device->OnBusReset();
  std::vector<uint32_t> delays;
  // Drains the device until it has nothing more to give.
  while (const auto packet = device->TakeScheduledNotification()) {
    EXPECT_EQ(packet->word0 & 0xFF, 0x26u);
    delays.push_back(packet->delayMs);
  }
  EXPECT_EQ(delays, c.delaysMs);
}

// The faulty device leaves five messages, 100 ms apart. NeverEnabled has the same knob but clears
// a feature that was not on, and ResetStopsThem runs the same steps as KeepsSending with a bus
// reset before the messages are taken.
INSTANTIATE_TEST_SUITE_P(
    Devices, LtmAfterDisableTest,
    ::testing::Values(LtmAfterDisableCase{"Good", false, true, false, {}},
                      LtmAfterDisableCase{"KeepsSending", true, true, false, {100, 200, 300, 400, 500}},
                      LtmAfterDisableCase{"NeverEnabled", true, false, false, {}},
                      LtmAfterDisableCase{"ResetStopsThem", true, true, true, {}}));

// ---------------------------------------------------------------- SET_SEL and SET_ISOCH_DELAY values

Kind SendSel(DescriptorDevice& device, std::array<uint8_t, 6> data) {
  return device.Control({0x00, 48, 0, 0, 6}, data).kind;
}

// SET_ISOCH_DELAY carries its value in wValue and has no data stage.
Kind SendIsochDelay(DescriptorDevice& device, uint16_t ns) {
  std::vector<uint8_t> none;
  return device.Control({0x00, 49, ns, 0, 0}, none).kind;
}

// The six bytes are U1 SEL and U1 PEL with one byte each, then U2 SEL and U2 PEL with two bytes
// each, low byte first.
struct SelCase {
  const char* name;
  std::array<uint8_t, 6> data;
  bool inRange;
};

std::ostream& operator<<(std::ostream& os, const SelCase& c) { return os << c.name; }

class SelValueTest : public ::testing::TestWithParam<SelCase> {};

// A strict device refuses what lies outside USB 3.2's limits and keeps its
// last values; a lenient one takes anything. Either records what it took.
TEST_P(SelValueTest, TheDeviceRecordsWhatItTookAndAStrictOneRefusesTheRest) {
  const SelCase& c = GetParam();
  EXPECT_EQ(SelValuesInRange(c.data), c.inRange) << c.name;
  for (bool strict : {false, true}) {
    FeatureKnobs knobs;
    knobs.refusesSelOutOfRange = strict;
    // A new device for each pass, so a value taken by the lenient one cannot be mistaken for one
    // the strict one took.
    auto device = DeviceIn(Stage::Addressed, true, false, knobs);
    // The lenient device takes everything; the strict one takes exactly what SelValuesInRange
    // accepts.
    const bool taken = !strict || c.inRange;
    EXPECT_EQ(SendSel(*device, c.data), taken ? Kind::Ack : Kind::Stall) << c.name << " strict " << strict;
    ASSERT_EQ(device->ValuesTaken().sel.has_value(), taken) << c.name;
    if (taken) {
      EXPECT_EQ(*device->ValuesTaken().sel, c.data) << c.name;
    }
  }
}

// The rows mark out the rule: U1 PEL at most 10, U2 PEL at most 2047, and neither SEL below its
// PEL. The first row reads 32, 10, 2069 and 2047. Equal values pass, as in the second row, while 9
// against 10 and 2046 against 2047 fail. Swapping the U2 pair gives a PEL of 2069, which is above
// its limit.
INSTANTIATE_TEST_SUITE_P(
    Values, SelValueTest,
    ::testing::Values(SelCase{"TheTestsValues", {0x20, 0x0A, 0x15, 0x08, 0xFF, 0x07}, true},
                      SelCase{"ExitLatenciesAtTheirLimits", {0x0A, 0x0A, 0xFF, 0x07, 0xFF, 0x07}, true},
                      SelCase{"U2SelAndU2PelSwapped", {0x20, 0x0A, 0xFF, 0x07, 0x15, 0x08}, false},
                      SelCase{"U1SelAndU1PelSwapped", {0x0A, 0x20, 0x15, 0x08, 0xFF, 0x07}, false},
                      SelCase{"U1PelOneAboveItsLimit", {0x20, 0x0B, 0x15, 0x08, 0xFF, 0x07}, false},
                      SelCase{"U2PelOneAboveItsLimit", {0x20, 0x0A, 0x15, 0x08, 0x00, 0x08}, false},
                      SelCase{"U1SelBelowU1Pel", {0x09, 0x0A, 0x15, 0x08, 0xFF, 0x07}, false},
                      SelCase{"U2SelBelowU2Pel", {0x20, 0x0A, 0xFE, 0x07, 0xFF, 0x07}, false},
                      SelCase{"AllZero", {0, 0, 0, 0, 0, 0}, true}));

struct IsochDelayCase {
  const char* name;
  uint16_t ns;
};

std::ostream& operator<<(std::ostream& os, const IsochDelayCase& c) { return os << c.name; }

class IsochDelayValueTest : public ::testing::TestWithParam<IsochDelayCase> {};

// Two things are kept apart: IsochDelay is the setting in force, which a reset returns to 0, and
// ValuesTaken is a record of what was accepted, which outlives the reset.
TEST_P(IsochDelayValueTest, TheDeviceRecordsTheDelayItTookAcrossAReset) {
  auto device = DeviceIn(Stage::Addressed, true, false);
  EXPECT_FALSE(device->ValuesTaken().isochDelayNs);
  ASSERT_EQ(SendIsochDelay(*device, GetParam().ns), Kind::Ack);
  EXPECT_EQ(device->IsochDelay(), GetParam().ns);
  device->OnBusReset();
  EXPECT_EQ(device->IsochDelay(), 0u) << "the setting goes with the reset";
  ASSERT_TRUE(device->ValuesTaken().isochDelayNs) << "the record stays";
  EXPECT_EQ(*device->ValuesTaken().isochDelayNs, GetParam().ns);
}

// Zero must count as a value taken, which is why the test checks that the record is present before
// it compares. The largest 16-bit value is accepted as well.
INSTANTIATE_TEST_SUITE_P(Values, IsochDelayValueTest,
                         ::testing::Values(IsochDelayCase{"Zero", 0}, IsochDelayCase{"TheTestsForty", 40},
                                           IsochDelayCase{"Largest", 0xFFFF}));

// After one good request, a swapped U2 pair is refused. Both the values in force and the record
// must still be the good ones.
TEST(SelRecordTest, ARefusedRequestLeavesTheLastValuesTaken) {
  FeatureKnobs knobs;
  knobs.refusesSelOutOfRange = true;
  auto device = DeviceIn(Stage::Configured, true, false, knobs);
  const std::array<uint8_t, 6> good{0x20, 0x0A, 0x15, 0x08, 0xFF, 0x07};
  ASSERT_EQ(SendSel(*device, good), Kind::Ack);
  ASSERT_EQ(SendSel(*device, {0x20, 0x0A, 0xFF, 0x07, 0x15, 0x08}), Kind::Stall);
  EXPECT_EQ(device->ExitLatencies(), good);
  EXPECT_EQ(*device->ValuesTaken().sel, good);
}

// ---------------------------------------------------------------- through the controller

using testing::Ending;
using testing::Recorder;

// In virtual time, with the test's thread taking part: the controller's
// service thread sends a message at its due time before a sleep that ends
// later wakes, on any machine under any load. (In scaled real time a loaded
// machine could run the service thread after the test's sleep had ended.)
class ControllerLtmTest : public ::testing::Test {
 protected:
  // The fixture's members, the controller among them, are constructed before this runs. The
  // registration is what makes this thread take part in virtual time.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("controller LTM test");
  }
  void TearDown() override {
    // Gives up the registration before virtual time is switched off, the reverse of SetUp.
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // One SuperSpeed port and a controller that declares the LTM capability. It is called while hc_
  // is being initialized, so it must not use the members declared after hc_.
  ControllerConfig Config() {
    ControllerConfig c;
    c.ports.push_back({PortProtocol::Usb3, UsbSpeed::Super, false});
    c.maxSlots = 4;
    c.xhci.ltc = true;
    return c;
  }

  // A configured device on port 1; its endpoint 0.
  uint64_t Configured(uint32_t ltmDelayMs) {
    device_ = std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, FeatureDescriptors(true, false));
    FeatureKnobs knobs;
    knobs.ltmDelayMs = ltmDelayMs;
    device_->SetFeatureKnobs(knobs);
    EXPECT_FALSE(hc_.Attach(1, device_));
    EnumerationParams p;
    p.rootPort = 1;
    p.speed = 3;
    // SuperSpeed gives the packet size of endpoint 0 as an exponent, and 2^9 = 512. The endpoint
    // parameters further down want the same size in bytes.
    p.maxPacketSize = 9;
    // The calls follow the order of an xHCI enumeration: slot, input context, endpoint 0 context,
    // address. All share p, whose slotId is then needed to open the endpoint.
    EXPECT_EQ(hc_.EnableSlot(p), IoStatus::Ok);
    EXPECT_EQ(hc_.AllocInputContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_.InitEndpointContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_.AddressDevice(p), IoStatus::Ok);
    EndpointParams ep;
    ep.slotId = p.slotId;
    ep.port = 1;
    ep.maxPacketSize = 512;
    ep.errorCount = 3;
    uint64_t handle = 0;
    EXPECT_EQ(hc_.OpenEndpoint(ep, handle), IoStatus::Ok);
    // SET_CONFIGURATION(1), needed because the device takes LTM_ENABLE only when configured.
    EXPECT_EQ(Request(handle, {0x00, 9, 1, 0, 0}), 0u);
    return handle;
  }

  // Sends a request without data and returns the status word of the submission itself, without
  // waiting for the recorder. The tests take 0 as success.
  uint32_t Request(uint64_t ep0, SetupPacket setup) {
    std::vector<uint8_t> none;
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&unused_);
    return hc_.SubmitControl(ep0, setup, none, 1000, io).statusWord;
  }

  // Waits in steps of 10 ms of the platform clock, which runs in virtual time here, and stops
  // early once the ending is done. The flag is read once more after the last sleep, so an ending
  // in the final step still counts. The acquire order matters because callers read the outcome
  // right after a true result.
  bool WaitFor(const Ending& ending, uint32_t ms) {
    for (uint32_t waited = 0; waited < ms && !ending.done.load(std::memory_order_acquire); waited += 10)
      kx::platform::SleepMs(10);
    return ending.done.load(std::memory_order_acquire);
  }

  SimController hc_{Config()};
  // Shared with the controller, which gets a copy of the pointer in Attach.
  std::shared_ptr<DescriptorDevice> device_;
  Ending unused_;
  kx::platform::ThreadRegistration self_;
};

// HCCPARAMS1 is at offset 0x10 of the capability registers, and bit 6 (0x40) is the LTM
// capability, which Config switches on.
TEST_F(ControllerLtmTest, TheHostDeclaresLtmSupportInHccParams1) {
  uint32_t hcc1 = 0;
  ASSERT_EQ(hc_.ReadRegister(0, 0x10, hcc1), IoStatus::Ok);
  EXPECT_EQ(hcc1 & 0x40, 0x40u);
}

TEST_F(ControllerLtmTest, TheMessageReachesAWaitAfterItsDelayAndIsRecorded) {
  const uint64_t ep0 = Configured(4);
  Ending wait;
  std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&wait);
  // The wait is queued before the feature is enabled, so it is already there when the message goes
  // out.
  ASSERT_TRUE(hc_.WaitNotification(io).pending);
  EXPECT_FALSE(hc_.LatencyToleranceRecord().enabledAtMs);

  ASSERT_EQ(Request(ep0, {0x00, 3, 50, 0, 0}), 0u);
  ASSERT_TRUE(WaitFor(wait, 5000));
  EXPECT_EQ(wait.outcome.notification.kind, 0u);
  EXPECT_EQ(wait.outcome.notification.packetWord0 & 0xFF, 0x26u);
  const SimController::LtmRecord record = hc_.LatencyToleranceRecord();
  // There is a delay only once a message has followed the enable, so its presence is checked
  // before its value.
  ASSERT_TRUE(record.DelayMs());
  EXPECT_GE(*record.DelayMs(), 4u);

  // Disabled: no message, and the record keeps the last enable's answer.
  ASSERT_EQ(Request(ep0, {0x00, 1, 50, 0, 0}), 0u);
  Ending after;
  std::unique_ptr<PendingIo> second = std::make_unique<Recorder>(&after);
  const Submission s = hc_.WaitNotification(second);
  ASSERT_TRUE(s.pending);
  // 200 ms is far beyond the 4 ms delay, so a message that was still to come would have ended the
  // wait.
  EXPECT_FALSE(WaitFor(after, 200));
  // The wait is still open and its recorder points at a local variable, so it is withdrawn before
  // the test returns. The true result also confirms that it had not ended.
  EXPECT_TRUE(hc_.Cancel(s.id));
  EXPECT_EQ(hc_.LatencyToleranceRecord().DelayMs(), record.DelayMs());
}

TEST_F(ControllerLtmTest, ANewEnableStartsTheRecordAfresh) {
  // Long enough in logical time that the second message cannot be out yet.
  const uint64_t ep0 = Configured(5000);
  ASSERT_EQ(Request(ep0, {0x00, 3, 50, 0, 0}), 0u);
  // 100 ms past the delay of 5000, so the first message is out and recorded before the feature is
  // switched off and on.
  kx::platform::SleepMs(5100);
  ASSERT_TRUE(hc_.LatencyToleranceRecord().DelayMs());
  ASSERT_EQ(Request(ep0, {0x00, 1, 50, 0, 0}), 0u);
  ASSERT_EQ(Request(ep0, {0x00, 3, 50, 0, 0}), 0u);
  const SimController::LtmRecord fresh = hc_.LatencyToleranceRecord();
  // The new enable has its own time, and the first message recorded for the earlier one is gone.
  EXPECT_TRUE(fresh.enabledAtMs);
  EXPECT_FALSE(fresh.firstMessageAtMs) << "its message is not out yet";
}

TEST_F(ControllerLtmTest, AMessageOfAnEarlierEnableIsNotTheNewEnablesFirst) {
  const uint64_t ep0 = Configured(5000);
  ASSERT_EQ(Request(ep0, {0x00, 3, 50, 0, 0}), 0u);
  kx::platform::SleepMs(3000);
  // Disabled and enabled again before the first message was due: that
  // message never goes out, and the new one is due 5000 ms from now.
  ASSERT_EQ(Request(ep0, {0x00, 1, 50, 0, 0}), 0u);
  ASSERT_EQ(Request(ep0, {0x00, 3, 50, 0, 0}), 0u);
  // Now 5500 ms after the first enable, past the 5000 at which its message was due, but only 2500
  // ms after the second.
  kx::platform::SleepMs(2500);
  EXPECT_FALSE(hc_.LatencyToleranceRecord().firstMessageAtMs) << "the first enable's message was counted";
  // 5100 ms after the second enable, so its message is out. Had the first enable's message been
  // counted, the delay would be about 5000 - 3000 = 2000 ms and the last check would fail.
  kx::platform::SleepMs(2600);
  const SimController::LtmRecord record = hc_.LatencyToleranceRecord();
  ASSERT_TRUE(record.DelayMs());
  EXPECT_GE(*record.DelayMs(), 5000u);
}

// ---------------------------------------------------------------- bench file

TEST(FeatureKnobsBenchFileTest, ACopyTakesItsOwnKnobsAndBadOnesAreRefused) {
  const char* text = R"({
    "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],
    "devices": {
      "good": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 00" } },
      "late": { "base": "good", "features": { "ltmDelayMs": 20, "silentLtm": false } },
      "addressed": { "base": "good", "features": { "linkPowerFeaturesWhenAddressed": true } },
      "values": { "base": "good", "features": { "ltmAfterDisable": true, "refusesSelOutOfRange": true } }
    } })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  ASSERT_EQ(spec.devices.size(), 4u);
  // The devices keep the order of the file, so index 0 is "good" and index 3 is "values". The base
  // must stay at its defaults although three copies of it change knobs.
  EXPECT_FALSE(spec.devices[0].featureKnobs.ltmAfterDisable);
  EXPECT_FALSE(spec.devices[0].featureKnobs.refusesSelOutOfRange);
  EXPECT_TRUE(spec.devices[3].featureKnobs.ltmAfterDisable);
  EXPECT_TRUE(spec.devices[3].featureKnobs.refusesSelOutOfRange);
  EXPECT_EQ(spec.devices[0].featureKnobs.ltmDelayMs, 1u);
  EXPECT_EQ(spec.devices[1].featureKnobs.ltmDelayMs, 20u);
  EXPECT_TRUE(spec.devices[2].featureKnobs.linkPowerFeaturesWhenAddressed);

  // A feature name that is not known makes parsing fail instead of being ignored, so a misspelt
  // knob cannot pass for a well-behaved device.
  const char* unknown = R"({
    "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],
    "devices": { "good": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 00" },
                           "features": { "ltmNever": true } } } })";
  EXPECT_THROW(ParseBenchText(unknown, "bench.json", "."), BenchFileError);
}

// The OTG features: a device whose configuration's first OTG descriptor
// declares HNP takes them in every state; an SRP-only device, one without an
// OTG descriptor and one whose OTG descriptor ends before bmAttributes stall them.
struct OtgCase {
  const char* name;
  std::vector<uint8_t> otg;  // the OTG descriptor(s) before the interface
  Kind kind;
};

std::ostream& operator<<(std::ostream& os, const OtgCase& c) { return os << c.name; }

class OtgFeatureRequestTest : public ::testing::TestWithParam<OtgCase> {};

TEST_P(OtgFeatureRequestTest, TakesTheFeaturesOnlyWithHnp) {
  DescriptorSet set;
  set.device = {18, 1, 0, 2, 0, 0, 0, 64, 0x5C, 0x7A, 0x20, 0x48, 0, 1, 0, 0, 0, 1};
  std::vector<uint8_t> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  config.insert(config.end(), GetParam().otg.begin(), GetParam().otg.end());
  config.insert(config.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
  // The low byte of wTotalLength, known only once all parts are in place: 9 + 3 + 9 = 21 with one
  // OTG descriptor. The high byte stays 0.
  config[2] = static_cast<uint8_t>(config.size());
  set.configurations = {config};
  for (Stage stage : {Stage::Default, Stage::Addressed, Stage::Configured}) {
    // A new device for each stage, so nothing set in one stage carries over into the next.
    DescriptorDevice device("otg", UsbSpeed::Full, set);
    device.OnAttach(UsbSpeed::Full);
    device.OnBusReset();
    if (stage != Stage::Default) device.OnAddress(3);
    std::vector<uint8_t> none;
    if (stage == Stage::Configured) { ASSERT_EQ(device.Control({0x00, 9, 1, 0, 0}, none).kind, Kind::Ack); }
    for (uint16_t selector : {3, 4, 5}) EXPECT_EQ(SetFeature(device, selector), GetParam().kind) << selector;
    // One selector past the three OTG features, refused whatever the descriptor declares.
    EXPECT_EQ(SetFeature(device, 6), Kind::Stall);
    EXPECT_EQ(SetFeature(device, 3, false), Kind::Stall) << "the OTG features are never cleared";
  }
}

// The third byte is bmAttributes, with SRP in bit 0 and HNP in bit 1, so 0x03 declares both. In
// SecondDeclaresHnp the first descriptor offers only SRP and decides the result.
INSTANTIATE_TEST_SUITE_P(Profiles, OtgFeatureRequestTest,
                         ::testing::Values(OtgCase{"Hnp", {3, 9, 0x03}, Kind::Ack},
                                           OtgCase{"SrpOnly", {3, 9, 0x01}, Kind::Stall},
                                           OtgCase{"NoOtgDescriptor", {}, Kind::Stall},
                                           OtgCase{"SecondDeclaresHnp", {3, 9, 0x01, 3, 9, 0x03}, Kind::Stall},
                                           OtgCase{"TwoBytes", {2, 9}, Kind::Stall}));

}  // namespace
}  // namespace rigsim
