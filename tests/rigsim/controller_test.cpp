// The simulated controller through its own API: registers and the
// supported-protocol list, PCI configuration space, MFINDEX, the slot
// sequence, control transfers, pending requests and driver buffers.
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "pending_recorder.h"
#include "test_devices.h"

namespace rigsim {
namespace {

using testing::Ending;
using testing::Recorder;

// Ports are numbered from 1 in the order they are pushed, so 1 to 4 are USB 2 and 5 to 8 are USB
// 3. The tests hard-code those numbers: SuperSpeed devices go into 5, 6 or 7, high- and full-speed
// ones into 1 or 2.
ControllerConfig FourPlusFour() {
  ControllerConfig c;
  for (int i = 0; i < 4; ++i) c.ports.push_back({PortProtocol::Usb2, UsbSpeed::High, false});
  for (int i = 0; i < 4; ++i) c.ports.push_back({PortProtocol::Usb3, UsbSpeed::Super, false});
  c.maxSlots = 8;
  // The tests sleep 20 ms after starting a reset, so this has to stay below that.
  c.portResetMs = 10;
  return c;
}

// Each test gets its own controller. The controller is a member, so it is already built when SetUp
// changes the time scale.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::platform::SetTimeScaleForTesting(0.01); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // read the test carries on with whatever v holds.
  uint32_t Reg(uint32_t space, uint32_t offset) {
    uint32_t v = 0;
    EXPECT_EQ(hc_.ReadRegister(space, offset, v), IoStatus::Ok) << space << ":" << offset;
    return v;
  }

  // Attach returns something that tests false on success. The descriptors are the SuperSpeed set
  // whatever speed is passed, so a high-speed device made here differs only in its link speed.
  std::shared_ptr<DescriptorDevice> Plug(uint8_t port, UsbSpeed speed = UsbSpeed::Super) {
    auto device = std::make_shared<DescriptorDevice>("dut", speed, testing::SsDescriptors());
    EXPECT_FALSE(hc_.Attach(port, device));
    return device;
  }

  // The rig's slot sequence up to the default-state address and endpoint 0.
  uint64_t DefaultState(uint8_t port, EnumerationParams& p) {
    // Clears whatever the caller had set. Afterwards p carries the slot's fields, so the caller
    // can hand it to the later steps.
    p = {};
    p.rootPort = port;
    // SuperSpeed; elsewhere in the tests 1 goes with a full-speed device and 2 with a high-speed
    // one. No port reset is done here, so this sequence suits only the USB 3 ports, which are
    // enabled on attach.
    p.speed = 3;
    p.maxPacketSize = 512;
    EXPECT_EQ(hc_.EnableSlot(p), IoStatus::Ok);
    EXPECT_EQ(hc_.AllocInputContext(p), IoStatus::Ok);
    EXPECT_EQ(hc_.InitEndpointContext(p), IoStatus::Ok);
    // Holds back the device's address: it stays at address 0 in the default state. A test that
    // wants a real address clears this and calls AddressDevice again.
    p.blockSetAddress = 1;
    EXPECT_EQ(hc_.AddressDevice(p), IoStatus::Ok);
    EndpointParams ep;
    ep.slotId = p.slotId;
    ep.port = port;
    ep.maxPacketSize = 512;
    ep.errorCount = 3;
    uint64_t handle = 0;
    EXPECT_EQ(hc_.OpenEndpoint(ep, handle), IoStatus::Ok);
    return handle;
  }

  // The request object is passed as an lvalue unique_ptr so the controller can take it over if the
  // transfer stays pending. A transfer that finishes at once reports through the returned
  // Submission; a pending one reports later through kept_.
  Submission Control(uint64_t ep0, SetupPacket setup, std::vector<uint8_t>& data, uint32_t timeout = 5000) {
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&kept_);
    return hc_.SubmitControl(ep0, setup, data, timeout, io);
  }

  SimController hc_{FourPlusFour()};
  Ending kept_;
};

TEST_F(ControllerTest, CapabilityRegistersDescribePortsSlotsAndProtocols) {
  const uint32_t hcs1 = Reg(0, 4);
  EXPECT_EQ(hcs1 >> 24, 8u) << "ports";
  EXPECT_EQ(hcs1 & 0xFF, 8u) << "slots";
  const uint32_t hcc1 = Reg(0, 0x10);
  // The upper 16 bits point to the list. Zero there would make the walk below start at offset 0,
  // in the capability registers themselves, hence ASSERT.
  ASSERT_GE(hcc1, 0x10000u) << "has an extended capability list";
  EXPECT_EQ((hcc1 >> 12) & 0xF, 3u) << "MaxPSASize: 2^(3+1) = 16 streams, the driver's maximum";

  // The walk the rig does: supported-protocol capabilities and their port ranges.
  struct Entry { uint32_t first, count, major, minor; };
  std::vector<Entry> entries;
  // The pointer counts 32-bit words from the start of the space, so a value of 0x20 means byte
  // offset 0x80.
  uint32_t offset = (hcc1 >> 16) * 4;
  // The bound ends the walk even if the next pointers form a loop.
  for (int guard = 0; guard < 16; ++guard) {
    const uint32_t cap = Reg(0, offset);
    // Capability ID 2 is Supported Protocol. Other kinds are stepped over, since their later words
    // have a different layout.
    if ((cap & 0xFF) == 2) {
      const uint32_t ports = Reg(0, offset + 8);
      EXPECT_EQ(Reg(0, offset + 4), 0x20425355u) << "\"USB \"";
      // The port word holds the first port in its low byte and the count in the next: 0x0405 is
      // four ports starting at port 5. The revision is in the top half of the first word, major
      // above minor.
      entries.push_back({ports & 0xFF, (ports >> 8) & 0xFF, cap >> 24, (cap >> 16) & 0xFF});
    }
    // The next pointer is relative to the current capability, again in 32-bit words, and 0 marks
    // the last entry.
    if (((cap >> 8) & 0xFF) == 0) break;
    offset += ((cap >> 8) & 0xFF) * 4;
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, 1u);
  EXPECT_EQ(entries[0].count, 4u);
  EXPECT_EQ(entries[0].major, 2u);
  EXPECT_EQ(entries[1].first, 5u);
  EXPECT_EQ(entries[1].count, 4u);
  EXPECT_EQ(entries[1].major, 3u);
  EXPECT_EQ(entries[1].minor, 0u);
}

TEST_F(ControllerTest, PortRegistersSitAtTheirOffsetsAndMatchPortStatus) {
  Plug(6);
  uint32_t portsc = 0;
  ASSERT_EQ(hc_.PortStatus(6, portsc), IoStatus::Ok);
  EXPECT_EQ(Reg(1, xhci::PortscOffset(6)), portsc);
  // Each port has a 16-byte register set starting at 0x400, so port n begins at 0x400 + 16 * (n -
  // 1). PORTLI is 8 bytes into the set: 0x400 + 16 + 8 = 0x418 for port 2.
  EXPECT_EQ(xhci::PortscOffset(1), 0x400u);
  EXPECT_EQ(xhci::PortliOffset(2), 0x418u);
  EXPECT_TRUE(portsc & portsc::kCcs);
  EXPECT_EQ(Reg(1, 0x400) & portsc::kCcs, 0u) << "port 1 is empty";
  // Writing through the register view is the same port as the port function.
  // PED written back as 0: a 1 there disables the port.
  ASSERT_EQ(hc_.WriteRegister(1, xhci::PortscOffset(6), (portsc & ~portsc::kPed) | portsc::kCsc), IoStatus::Ok);
  // CSC is cleared by writing 1 to it, so the write above must make it read back as 0.
  ASSERT_EQ(hc_.PortStatus(6, portsc), IoStatus::Ok);
  EXPECT_FALSE(portsc & portsc::kCsc);
  // PORTPMSC keeps what software writes (U1/U2 time-outs of a USB 3 port).
  ASSERT_EQ(hc_.WriteRegister(1, xhci::PortpmscOffset(6), 0x00017F00), IoStatus::Ok);
  EXPECT_EQ(Reg(1, xhci::PortpmscOffset(6)), 0x00017F00u);
}

TEST_F(ControllerTest, RefusesOffsetsOutsideTheSpaces) {
  uint32_t v = 0;
  EXPECT_EQ(hc_.ReadRegister(1, 0x402, v), IoStatus::InvalidParameter) << "unaligned";
  // 0x400 + 128 = 0x480 is where a ninth port's PORTSC would be, the first offset past the last
  // port.
  EXPECT_EQ(hc_.ReadRegister(1, 0x400 + 16 * 8, v), IoStatus::InvalidParameter) << "port 9 of 8";
  EXPECT_EQ(hc_.ReadRegister(7, 0, v), IoStatus::InvalidParameter);
  uint32_t result = 0;
  EXPECT_EQ(hc_.PortFunction(9, 1, 0, result), IoStatus::InvalidParameter);
  EXPECT_EQ(hc_.PortFunction(1, 7, 0, result), IoStatus::InvalidParameter) << "unknown function";
}

// Virtual time on before the controller's threads start, and the test's own
// thread registered, so that its sleep is exactly the time between its two
// readings. In scaled real time a loaded machine could hold the test thread
// past MFINDEX's 2048 ms wrap between them and the count would alias.
class VirtualTimeOn {
 protected:
  VirtualTimeOn() {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("controller test");
  }
  // The registration is dropped by hand while virtual time is still on. Left to the member's own
  // destructor, it would go only after this body had switched virtual time off.
  ~VirtualTimeOn() {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

// The order of the bases matters. VirtualTimeOn is built first, so virtual time is on before the
// controller exists, and it is destroyed last, so the controller is gone before virtual time ends.
class ControllerOnVirtualTime : protected VirtualTimeOn, public ControllerTest {};

TEST_F(ControllerOnVirtualTime, MfindexAdvancesWithThePlatformClock) {
  const uint32_t before = Reg(2, 0);
  kx::platform::SleepMs(20);  // 160 microframes
  const uint32_t after = Reg(2, 0);
  // A microframe is 125 us, so 20 ms is 20 * 8 = 160. The mask keeps the difference right across
  // the 14-bit wrap: from 16380 the count reaches 156, and (156 - 16380) & 0x3FFF is 160.
  EXPECT_EQ((after - before) & 0x3FFF, 160u);
  EXPECT_LT(after, 0x4000u);
}

TEST_F(ControllerTest, ConfigSpaceKeepsIdentityReadOnly) {
  std::array<uint8_t, 12> head{};
  ASSERT_EQ(hc_.ReadConfigSpace(0, head), IoStatus::Ok);
  EXPECT_EQ(head[0] | head[1] << 8, 0x7A5C);
  // Bytes 9 to 11 are the class code, lowest part first: xHCI interface 0x30, USB subclass 0x03,
  // serial bus class 0x0C.
  EXPECT_EQ(head[9], 0x30);
  EXPECT_EQ(head[10], 0x03);
  EXPECT_EQ(head[11], 0x0C);
  const std::array<uint8_t, 4> junk = {0xFF, 0xFF, 0x00, 0x00};
  ASSERT_EQ(hc_.WriteConfigSpace(0, junk), IoStatus::Ok);
  ASSERT_EQ(hc_.WriteConfigSpace(4, std::array<uint8_t, 2>{0x02, 0x00}), IoStatus::Ok);
  ASSERT_EQ(hc_.ReadConfigSpace(0, head), IoStatus::Ok);
  EXPECT_EQ(head[0] | head[1] << 8, 0x7A5C) << "vendor ID is read-only";
  EXPECT_EQ(head[4], 0x02) << "command register is writable";
  std::array<uint8_t, 8> tail{};
  EXPECT_EQ(hc_.ReadConfigSpace(252, tail), IoStatus::InvalidParameter) << "past 256 bytes";
  // One byte at the highest 32-bit offset: offset plus length wraps to 0 in 32 bits, so a bounds
  // check done that way would let it through.
  EXPECT_EQ(hc_.ReadConfigSpace(0xFFFFFFFF, std::span<uint8_t>(tail).first(1)), IoStatus::InvalidParameter);
}

TEST_F(ControllerTest, EnumerationSequenceAddressesTheDevice) {
  auto device = Plug(5);
  EnumerationParams p;
  const uint64_t ep0 = DefaultState(5, p);
  EXPECT_EQ(p.address, 0) << "default state";
  EXPECT_EQ(device->State(), DeviceState::Default);

  std::vector<uint8_t> descriptor(18);
  Submission s = Control(ep0, {0x80, 6, 0x0100, 0, 18}, descriptor);
  ASSERT_EQ(s.status, IoStatus::Ok);
  EXPECT_FALSE(s.pending);
  // On success the status word is the number of bytes transferred.
  EXPECT_EQ(s.statusWord, 18u);
  EXPECT_EQ(descriptor, testing::kSsDevice);

  p.blockSetAddress = 0;
  // SuperSpeed gives this size as an exponent: 2^9 = 512, the size DefaultState passed in bytes.
  // The step has to accept the raw form too.
  p.maxPacketSize = 9;  // the raw bMaxPacketSize0 of a SuperSpeed device
  ASSERT_EQ(hc_.AddressDevice(p), IoStatus::Ok);
  EXPECT_EQ(p.address, p.slotId);
  EXPECT_EQ(device->Address(), p.slotId);
  EXPECT_EQ(hc_.AddressDevice(p), IoStatus::Failed) << "an addressed slot cannot be addressed again";

  // Only the endpoint handle is filled in and the slot number is left at its default, so the
  // lookup has to go through the handle.
  EnumerationParams evaluate;
  evaluate.endpoint0 = ep0;
  evaluate.maxPacketSize = 9;
  EXPECT_EQ(hc_.EvaluateContext(evaluate), IoStatus::Ok) << "slot found through its endpoint 0";
  p.isHub = 1;
  p.hubPorts = 4;
  EXPECT_EQ(hc_.SetHubParameters(p), IoStatus::Ok);

  // The assignment resizes the buffer to 22 bytes and yields the vector itself, so the transfer
  // fills the one compared below.
  s = Control(ep0, {0x80, 6, 0x0F00, 0, 22}, descriptor = std::vector<uint8_t>(22));
  EXPECT_EQ(s.statusWord, 22u);
  EXPECT_EQ(descriptor, testing::kSsBos);
}

// What an analyzer shows of a control transfer: the SETUP names the
// request it carries, a refused one ends in a stall of its data stage.
TEST_F(ControllerTest, TheTraceShowsEachControlRequestOnItsSetup) {
  Plug(5);
  EnumerationParams p;
  const uint64_t ep0 = DefaultState(5, p);
  hc_.Trace().Mark("requests");
  std::vector<uint8_t> descriptor(18);
  ASSERT_EQ(Control(ep0, {0x80, 6, 0x0100, 0, 18}, descriptor).status, IoStatus::Ok);
  std::vector<uint8_t> lun(1);
  (void)Control(ep0, {0xA1, 0xFE, 0, 0, 1}, lun);  // a class request the plain device does not know
  const TraceWindow window = hc_.Trace().Window();
  const std::vector<TraceEvent> setups = window.OfKind(TraceKind::Setup);
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0].bmRequestType, 0x80);
  EXPECT_EQ(setups[0].bRequest, 6);
  EXPECT_EQ(setups[1].bmRequestType, 0xA1);
  EXPECT_EQ(setups[1].bRequest, 0xFE);
  const std::vector<TraceEvent> stalls = window.OfKind(TraceKind::Stall);
  // Only the class request may stall; the descriptor read before it succeeds.
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_GT(stalls[0].order, setups[1].order);
}

TEST_F(ControllerTest, SlotStepsOutOfOrderFail) {
  Plug(5);
  EnumerationParams p;
  p.rootPort = 5;
  // Within the controller's eight slots but not enabled yet, so the refusal is about the slot's
  // state and not its range.
  p.slotId = 3;
  EXPECT_EQ(hc_.AllocInputContext(p), IoStatus::InvalidParameter) << "no such slot yet";
  ASSERT_EQ(hc_.EnableSlot(p), IoStatus::Ok);
  EXPECT_EQ(hc_.InitEndpointContext(p), IoStatus::InvalidParameter) << "input context first";
  EXPECT_EQ(hc_.EvaluateContext(p), IoStatus::InvalidParameter) << "not addressed yet";
  EndpointParams ep;
  ep.slotId = p.slotId;
  uint64_t handle = 0;
  EXPECT_EQ(hc_.OpenEndpoint(ep, handle), IoStatus::InvalidParameter) << "no endpoint before the address step";
  EnumerationParams wrongPort;
  wrongPort.rootPort = 9;
  EXPECT_EQ(hc_.EnableSlot(wrongPort), IoStatus::InvalidParameter);
}

TEST_F(ControllerTest, Usb2DeviceNeedsAPortResetBeforeItsAddress) {
  Plug(1, UsbSpeed::High);
  EnumerationParams p;
  p.rootPort = 1;
  p.speed = 2;
  ASSERT_EQ(hc_.EnableSlot(p), IoStatus::Ok);
  ASSERT_EQ(hc_.AllocInputContext(p), IoStatus::Ok);
  ASSERT_EQ(hc_.InitEndpointContext(p), IoStatus::Ok);
  p.blockSetAddress = 1;
  // The refusal must leave the slot usable: the same p is addressed again below, without repeating
  // the earlier steps, and succeeds.
  EXPECT_EQ(hc_.AddressDevice(p), IoStatus::Failed) << "port not enabled";
  uint32_t portsc = 0;
  // Function 0 starts the port reset and returns before it is done, so the test waits longer than
  // the configured 10 ms before reading the port.
  ASSERT_EQ(hc_.PortFunction(1, 0, 0, portsc), IoStatus::Ok);
  kx::platform::SleepMs(20);
  ASSERT_EQ(hc_.PortStatus(1, portsc), IoStatus::Ok);
  EXPECT_EQ(portsc & (portsc::kPed | portsc::kPrc), portsc::kPed | portsc::kPrc);
  EXPECT_EQ(hc_.AddressDevice(p), IoStatus::Ok);
}

TEST_F(ControllerTest, DeleteSlotZeroDeletesEverySlotAndItsEndpoints) {
  Plug(5);
  Plug(6);
  EnumerationParams a, b;
  const uint64_t ep0a = DefaultState(5, a);
  DefaultState(6, b);
  EXPECT_NE(a.slotId, b.slotId);
  // Slot 0 stands for all slots. It succeeds even when none is left, while naming a deleted slot
  // is an error.
  ASSERT_EQ(hc_.DeleteSlot(0), IoStatus::Ok);
  std::vector<uint8_t> data(18);
  EXPECT_EQ(Control(ep0a, {0x80, 6, 0x0100, 0, 18}, data).status, IoStatus::InvalidParameter);
  EXPECT_EQ(hc_.DeleteSlot(a.slotId), IoStatus::InvalidParameter);
  EXPECT_EQ(hc_.DeleteSlot(0), IoStatus::Ok) << "nothing left is fine";
}

TEST_F(ControllerTest, DetachedDeviceEndsTransfersWithATransactionError) {
  Plug(5);
  EnumerationParams p;
  const uint64_t ep0 = DefaultState(5, p);
  ASSERT_TRUE(hc_.Detach(5));
  std::vector<uint8_t> data(18);
  const Submission s = Control(ep0, {0x80, 6, 0x0100, 0, 18}, data);
  // The top byte of the status word is the completion code, here 0x08 for the transaction error.
  EXPECT_EQ(s.statusWord >> 24, 0x08u);
  // Plugging something else in does not revive the old slot.
  Plug(5);
  EXPECT_EQ(Control(ep0, {0x80, 6, 0x0100, 0, 18}, data).statusWord >> 24, 0x08u);
}

TEST_F(ControllerTest, UnansweredRequestTimesOutAfterItsTimeout) {
  FaultRule silent;
  silent.action = FaultRule::Action::NoAnswer;
  // Limits the silence to request 0, the one sent below.
  silent.bRequest = 0;
  auto device = std::make_shared<DescriptorDevice>("silent", UsbSpeed::Super, testing::SsDescriptors(),
                                                   std::vector<FaultRule>{silent});
  ASSERT_FALSE(hc_.Attach(5, device));
  EnumerationParams p;
  const uint64_t ep0 = DefaultState(5, p);
  std::vector<uint8_t> data(2);
  const uint64_t start = kx::platform::MonotonicMs();
  const Submission s = Control(ep0, {0x80, 0, 0, 0, 2}, data, 300);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(hc_.PendingCount(), 1u);
  // Waits in steps for the recorder to be called, with a limit so that a lost completion fails the
  // test instead of hanging it.
  for (int i = 0; i < 1000 && !kept_; ++i) kx::platform::SleepMs(100);
  ASSERT_TRUE(kept_);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 300u);
  EXPECT_EQ(kept_->statusWord, 0xFF000000u);
  // A time-out has its own status word and counts as a completion, not as an abort.
  EXPECT_FALSE(kept_->aborted);
  EXPECT_FALSE(hc_.Cancel(s.id)) << "already finished";
}

TEST_F(ControllerTest, ResetAbortsWhatIsPendingAndForgetsSlots) {
  Plug(5);
  Ending wait;
  std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&wait);
  const Submission s = hc_.WaitNotification(io);
  // The device was plugged in before the wait was posted, and the wait must still be pending: an
  // earlier port change is not kept for it, unlike a device notification.
  ASSERT_TRUE(s.pending);
  EnumerationParams p;
  DefaultState(5, p);
  hc_.HcInit();
  // Checked with no sleep in between, so the abort must have been delivered by the time HcInit
  // returns.
  ASSERT_TRUE(wait);
  EXPECT_TRUE(wait->aborted);
  EXPECT_EQ(hc_.AllocInputContext(p), IoStatus::InvalidParameter) << "slots are gone";
  uint32_t portsc = 0;
  ASSERT_EQ(hc_.PortStatus(5, portsc), IoStatus::Ok);
  EXPECT_EQ(portsc & (portsc::kCcs | portsc::kPed | portsc::kCsc), portsc::kCcs | portsc::kPed | portsc::kCsc)
      << "the device is found afresh";
}

TEST_F(ControllerTest, PortChangesReachAPendingNotificationWait) {
  Ending wait;
  std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&wait);
  ASSERT_TRUE(hc_.WaitNotification(io).pending);
  Plug(7);
  ASSERT_TRUE(wait);
  EXPECT_FALSE(wait->aborted);
  // Kind 1 is a port change with the port number as its source; kind 0, further down, is a device
  // notification.
  EXPECT_EQ(wait->notification.kind, 1u);
  EXPECT_EQ(wait->notification.source, 7u);
  EXPECT_TRUE(wait->notification.portStatus & portsc::kCsc);
  // A device notification waits for the next request when none is posted.
  hc_.PostDeviceNotification(1, 0x16, 0);
  std::unique_ptr<PendingIo> second = std::make_unique<Recorder>(&wait);
  const Submission s = hc_.WaitNotification(second);
  // The stored notification is returned in the Submission itself, so the second recorder is not
  // needed.
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.notification.kind, 0u);
  EXPECT_EQ(s.notification.packetWord0, 0x16u);
}

TEST_F(ControllerTest, DriverBuffersAreBounded) {
  uint64_t handle = 0, address = 0, address64 = 0;
  ASSERT_EQ(hc_.AllocateBuffer(64, 64, handle, address, address64), IoStatus::Ok);
  EXPECT_EQ(address % 64, 0u);
  EXPECT_EQ(address64 % 64, 0u);
  const std::array<uint8_t, 4> bytes = {1, 2, 3, 4};
  // 60 + 4 = 64 just reaches the end of the buffer; starting at 61 would run one byte past it.
  ASSERT_EQ(hc_.WriteBuffer(handle, 60, bytes), IoStatus::Ok);
  EXPECT_EQ(hc_.WriteBuffer(handle, 61, bytes), IoStatus::InvalidParameter);
  std::array<uint8_t, 4> back{};
  ASSERT_EQ(hc_.ReadBuffer(handle, 60, back), IoStatus::Ok);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(address)[61], 2) << "the address is the buffer";
  // Offset plus length wraps to 3 in 32 bits, so the check has to hold without that overflow.
  EXPECT_EQ(hc_.ReadBuffer(handle, 0xFFFFFFFF, back), IoStatus::InvalidParameter);
  // 3 is not a power of two. The refused allocations must leave handle alone, since the first
  // buffer is freed through it below.
  EXPECT_EQ(hc_.AllocateBuffer(64, 3, handle, address, address64), IoStatus::InvalidParameter);
  EXPECT_EQ(hc_.AllocateBuffer(0xFFFFFFFF, 1, handle, address, address64), IoStatus::InvalidParameter);
  ASSERT_EQ(hc_.FreeBuffer(handle), IoStatus::Ok);
  EXPECT_EQ(hc_.FreeBuffer(handle), IoStatus::InvalidParameter);
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// The stack's Evaluate Context of a full-speed slot: it changes the default
// endpoint's maximum packet size; with the controller's fault it refuses a
// change (the same size is still taken), and other speeds are not touched.
class ControllerEvaluateFaultTest : protected VirtualTimeOn, public ::testing::Test {};

TEST_F(ControllerEvaluateFaultTest, AFullSpeedSizeChangeIsRefused) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault);
    ControllerConfig config = FourPlusFour();
    config.xhci.faults.stackEvaluateRefusedAtFullSpeed = fault;
    // A new controller for each pass, built after the fault is set in its configuration, so ports
    // 1 and 2 are empty again.
    SimController hc{config};
    // Takes a USB 2 device from attach to an addressed slot and returns its parameters, so the
    // caller can change only the packet size before evaluating.
    const auto address = [&hc](uint8_t port, uint8_t speed, uint16_t packet) {
      auto device = std::make_shared<DescriptorDevice>("dut", speed == 1 ? UsbSpeed::Full : UsbSpeed::High,
                                                       testing::SsDescriptors());
      EXPECT_FALSE(hc.Attach(port, device));
      uint32_t portsc = 0;
      EXPECT_EQ(hc.PortFunction(port, 0, 0, portsc), IoStatus::Ok);  // a USB 2 device is reset first
      kx::platform::SleepMs(20);
      EnumerationParams p;
      p.rootPort = port;
      p.speed = speed;
      p.maxPacketSize = packet;
      EXPECT_EQ(hc.EnableSlot(p), IoStatus::Ok);
      EXPECT_EQ(hc.AllocInputContext(p), IoStatus::Ok);
      EXPECT_EQ(hc.InitEndpointContext(p), IoStatus::Ok);
      p.blockSetAddress = 1;  // the default state is enough for Evaluate Context
      EXPECT_EQ(hc.AddressDevice(p), IoStatus::Ok);
      return p;
    };
    EnumerationParams full = address(1, 1, 8);
    full.maxPacketSize = 8;
    EXPECT_EQ(hc.EvaluateContext(full), IoStatus::Ok) << "the size it has";
    full.maxPacketSize = 64;
    // Going from 8 to 64 is a real change, so this is the one call whose result depends on the
    // fault.
    EXPECT_EQ(hc.EvaluateContext(full), fault ? IoStatus::Failed : IoStatus::Ok);
    EnumerationParams high = address(2, 2, 64);
    high.maxPacketSize = 32;
    // This size changes too, from 64 to 32, yet it is accepted in both passes because the slot is
    // high speed.
    EXPECT_EQ(hc.EvaluateContext(high), IoStatus::Ok);
  }
}

}  // namespace
}  // namespace rigsim
