// End to end through the driver channel only: CDriverHandles finds the
// default bench's controller, and a CXHCIDevIOCTL drives it the way the rig
// services do (controller set-up, port scan, per-device enumeration, control
// requests, notification waits, cancellation).
#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <gtest/gtest.h>

#include <cstring>

#include "channel_bench.h"
#include "test_devices.h"

namespace rigsim {
namespace {

namespace dv = kx::platform::devio;

// Drives a simulated bench through the driver channel and checks what comes back, byte for byte
// and in exact logical milliseconds. The fixture builds bench, handles and channel in that order
// for each test and releases them in reverse. Tests that talk to a device first call
// EnumerateDevice for an endpoint 0 handle, then pass it to Request or fill in a transfer record
// themselves. Plugging and unplugging goes through bench_, while the effects are read back through
// channel_. Every test ends by comparing the elapsed time with the waits it asked for, so a wait
// added anywhere must also be added to that sum.
constexpr uint8_t kSsPort = 5;
// Set by an attach and by a detach alike, so it says only that the connection changed; bit 0 tells
// which way.
constexpr uint32_t kCsc = 1u << 17;
// Bits 17 to 23 of the port status word, kCsc among them.
constexpr uint32_t kChangeBits = 0x00FE0000u;

// Builds the word to write back so that the change bits, which clear when written as one, are
// acknowledged. The mask drops bit 1 (writing one would disable the port) and the reset bits 4 and
// 31. It drops bit 23 as well, which the second term puts back. Example: 0x00021203, a connected
// and enabled port with a connect change, gives 0x00021200.
uint32_t ClearChangesValue(uint32_t v) { return (v & 0x4E7FFFE8u) | (v & (1u << 23)); }

// The two results are independent: a stalled request has a nonzero channel and 0x40 in the status
// byte. Check both before relying on data, which is cut to the bytes moved only when the status
// byte is 0 and otherwise keeps the requested length.
struct Reply {
  int channel = 0;          // the channel call's result
  uint32_t statusWord = 0;  // what the driver wrote
  std::vector<uint8_t> data;
  // The top byte is the outcome and the low 24 bits are a byte count: 0x40000000 gives 0x40, while
  // 0x00000005 gives 0 with 5 bytes moved.
  uint8_t StatusByte() const { return static_cast<uint8_t>(statusWord >> 24); }
};

// The rig's requests against the simulated bench, in virtual time (unless
// KX_VIRTUAL_TIME=0 asks for real time): every fixed wait costs nothing, and
// the logical time a scenario takes is exactly the sum of its waits.
class ChannelTest : public ::testing::Test {
 protected:
  // A fatal assertion here skips the test body but not TearDown, so TearDown has to cope with
  // members that were never created.
  void SetUp() override {
    kx::platform::UseVirtualTimeForSimulatedRun();
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("channel test");
    // Taken before the bench is loaded, so logical time spent on set-up would count in
    // ExpectLogicalTime too.
    startMs_ = kx::platform::MonotonicMs();
    bench_ = Bench::Load(Bench::DefaultBenchFile());
    ASSERT_TRUE(bench_->Register());
    // Comes after Register, since the next line expects exactly one controller to be found.
    handles_ = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    ASSERT_EQ(handles_->GetNoOfControllers(), 1u);
    // The channel gets a bare pointer, so handles_ must stay alive as long as channel_ does.
    channel_ = std::make_unique<CXHCIDevIOCTL>(handles_.get());
    ASSERT_TRUE(channel_->InitCompleted());
    ASSERT_TRUE(channel_->HCInit());
  }
  // Goes from user to used: the channel before the handles it points to, and the bench after both.
  // Virtual time is switched off last, when nothing of the bench is left to run on it.
  void TearDown() override {
    channel_.reset();
    handles_.reset();
    bench_.reset();
    self_ = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // Checks the logical time since SetUp against the waits the scenario asked for.
  void ExpectLogicalTime(uint64_t sumOfWaitsMs) {
    // Under real time the machine adds its own delays, so an exact sum could not hold and the
    // check is skipped.
    if (kx::platform::IsVirtualTime()) {
      EXPECT_EQ(kx::platform::MonotonicMs() - startMs_, sumOfWaitsMs);
    }
  }

  uint32_t PortStatus(uint8_t port) {
    uint32_t v = 0;
    // A failed read marks the test as failed but lets it go on, with 0 returned unless the call
    // wrote something.
    EXPECT_TRUE(channel_->GetPortStatus(port, &v, 4));
    return v;
  }

  // A synchronous control request as the rig sends it: wait flag set, local
  // status word, its own auto-reset event.
  Reply Request(void* ep0, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t length,
                uint32_t timeout = 5000) {
    Reply r;
    // Sized before its address goes into the request; nothing may resize the vector until the
    // transfer has ended.
    r.data.resize(length);
    kx::platform::Event event(kx::platform::ResetMode::Auto);
    CDevIOCTL::Overlapped ov(&event);
    _XHCI_TRANSFER_REQUEST req;
    req.endpointHandle = drvchannel::AddressOf(ep0);
    req.setup = {bmRequestType, bRequest, wValue, wIndex, length};
    req.dataLength = length;
    req.dataAddress = drvchannel::AddressOf(r.data.data());
    // Bit 7 of the request type is the direction: 0x80, 0x81 and 0xC0 read from the device, 0x00
    // writes to it.
    req.dataDirection = (bmRequestType & 0x80) ? 1 : 0;
    req.optionByte = 1;
    req.overlappedAddress = drvchannel::AddressOf(&ov);
    // The event, the overlapped block and the reply are locals, so the call must not return while
    // the transfer is still pending.
    req.waitFlag = 1;
    req.statusWordAddress = drvchannel::AddressOf(&r.statusWord);
    req.timeoutMs = timeout;
    r.channel = channel_->DoControlTransfer(&req);
    // Trims data to the count in the low 24 bits, capped at the buffer: 22 bytes asked for and a
    // status word of 5 leave 5. If the channel call fails without writing the status word, it is
    // still 0 and data ends up empty.
    if (r.StatusByte() == 0) r.data.resize(std::min<size_t>(r.statusWord & 0xFFFFFF, length));
    return r;
  }

  // The rig's per-device sequence (slot, input context, endpoint context,
  // default-state address, endpoint 0, device descriptor, notification wait,
  // address). Returns endpoint 0.
  void* EnumerateDevice(uint8_t port, uint8_t speed, tagXHCI_ENUMERATE& rec, std::vector<uint8_t>& device) {
    rec = {};
    rec.rootPort = port;
    rec.speed = speed;
    // A starting guess by speed, needed before the descriptor can be read: 512 from SuperSpeed up,
    // 64 for high speed, 8 below that.
    rec.maxPacketSize0 = speed >= 3 ? 512 : speed == 2 ? 64 : 8;
    EXPECT_TRUE(channel_->EnumerateGetSlotID(&rec, 24));
    EXPECT_TRUE(channel_->EnumerateAllocInputContext(&rec, 24));
    EXPECT_TRUE(channel_->EnumerateInitEPContext(&rec, 24));
    // With SET_ADDRESS blocked the device stays at address 0, yet endpoint 0 becomes usable for
    // the descriptor read below.
    rec.blockSetAddress = 1;
    EXPECT_TRUE(channel_->EnumerateSetAddress(&rec, 24));
    EXPECT_EQ(rec.deviceAddress, 0) << "default state";
    void* ep0 = nullptr;
    EXPECT_TRUE(channel_->OpenEndpointXHCI(&ep0, rec.slotId, port, 0, 0, 0, rec.maxPacketSize0, 0, 0, 0, 0, 0, 0, 3));
    EXPECT_NE(ep0, nullptr);
    // At full speed the real packet size is still unknown, so only the first 8 bytes are read; the
    // last of them, byte 7, holds it.
    const Reply descriptor = Request(ep0, 0x80, 6, 0x0100, 0, speed == 1 ? 8 : 18);
    EXPECT_TRUE(descriptor.channel);
    EXPECT_EQ(descriptor.StatusByte(), 0);
    device = descriptor.data;
    // A value of 9 is an exponent, 2 to the 9th being 512; other values are taken as plain byte
    // counts, such as 64. A reply too short to hold byte 7 gives 0.
    const uint16_t mps0 = device.size() > 7 ? (device[7] == 9 ? 512 : device[7]) : 0;
    // Corrects the endpoint context when the guess was wrong, for example a full-speed device
    // guessed at 8 that reports 64. A separate record is used, so rec keeps its slot data.
    if (mps0 != rec.maxPacketSize0) {
      tagXHCI_ENUMERATE evaluate{};
      evaluate.endpoint0Handle = drvchannel::AddressOf(ep0);
      evaluate.maxPacketSize0 = mps0;
      EXPECT_TRUE(channel_->EvaluateContext(&evaluate, 24));
    }
    // From SuperSpeed up the rig waits for a sublink-speed notification around
    // the address step, and cancels the wait when nothing came.
    kx::platform::Event noticed(kx::platform::ResetMode::Auto);
    CDevIOCTL::Overlapped ov(&noticed);
    _DEV_NOTIFICATION_TYPE note;
    if (speed >= 3) {
      // Posted before the address step so that a notification raised during it is not missed.
      EXPECT_FALSE(channel_->GetDevNotification(&note, &ov)) << "stays pending";
    }
    // The raw descriptor byte goes in here, so a SuperSpeed record carries 9 and not 512.
    rec.maxPacketSize0 = device.size() > 7 ? device[7] : 0;
    rec.blockSetAddress = 0;
    // The second address step, now with SET_ADDRESS, moves the device from address 0 to the one
    // checked below.
    EXPECT_TRUE(channel_->EnumerateSetAddress(&rec, 24));
    EXPECT_EQ(rec.deviceAddress, rec.slotId);
    if (speed >= 3) {
      // Runs its full millisecond because nothing arrives. This is the 1 in the time sums of the
      // tests that enumerate a SuperSpeed device.
      EXPECT_FALSE(noticed.Wait(1));
      EXPECT_TRUE(channel_->CancelIo(&ov));
      // The record, block and event are about to go out of scope, so the cancelled wait must have
      // ended first. The cancel sets the event, so none of the 1000 ms is spent in logical time.
      EXPECT_TRUE(noticed.Wait(1000));
      EXPECT_EQ(ov.status.load(), dv::kErrorOperationAborted);
    }
    return ep0;
  }

  // Declared in order of dependence, so plain destruction would also release the channel first and
  // the bench last.
  std::unique_ptr<Bench> bench_;
  std::unique_ptr<CDriverHandles> handles_;
  std::unique_ptr<CXHCIDevIOCTL> channel_;
  kx::platform::ThreadRegistration self_;
  uint64_t startMs_ = 0;
};

TEST_F(ChannelTest, ControllerLooksLikeTheTestDriver) {
  uint32_t version = 0;
  ASSERT_TRUE(channel_->GetDriverVersion(version));
  EXPECT_EQ(version, 0x01000400u);
  tagHOST_CONTROLLER_INFO info;
  ASSERT_TRUE(channel_->GetHostControllerInfo(&info));
  EXPECT_EQ(info.Identification(), u"KX simulated xHCI controller");
  uint32_t hcs1 = 0;
  ASSERT_TRUE(channel_->ReadWriteRegister({0, 4}, hcs1, 1));
  // The top byte of this capability register is the number of ports, which is why the port scans
  // run from 1 to 8.
  EXPECT_EQ(hcs1 >> 24, 8u);
  uint8_t config[4] = {};
  // The four bytes from offset 8 are revision, programming interface, subclass and base class, so
  // config[3] is the broadest of them.
  ASSERT_TRUE(channel_->ReadWriteConfigSpace(0x08, 4, config, 1));
  EXPECT_EQ(config[3], 0x0C) << "serial bus controller";
  EXPECT_EQ(config[1], 0x30) << "xHCI";
  uint32_t value = 0;
  uint8_t flag = 0, msi = 0;
  ASSERT_TRUE(channel_->GetControllerInfo(value, flag, msi));
  EXPECT_EQ(msi, 1);
  EXPECT_TRUE(channel_->Write80());
  // Starts at a value that differs from the expected 16, so a call that writes nothing cannot
  // pass.
  uint32_t streams = 77;
  EXPECT_TRUE(channel_->GetMaxStreamsDriver(streams));
  EXPECT_EQ(streams, 16u);
  ExpectLogicalTime(0);  // no wait at all
}

TEST_F(ChannelTest, RigEnumerationReadsTheDefaultBenchByteExact) {
  // Controller initialisation and the port scan of the global enumeration.
  for (uint8_t port = 1; port <= 8; ++port) ASSERT_TRUE(channel_->PerformPortFunction(port, 1, 0, nullptr));
  std::vector<uint8_t> found;
  for (uint8_t port = 1; port <= 8; ++port) {
    uint32_t v = PortStatus(port);
    if (v & kChangeBits) {
      // Changes are acknowledged before the port is judged, and the status is read again so that
      // the test below sees the settled word.
      ASSERT_TRUE(channel_->PerformPortFunction(port, 4, ClearChangesValue(v), nullptr));
      v = PortStatus(port);
      EXPECT_EQ(v & kChangeBits, 0u);
    }
    // Bit 0 is connected and bit 1 enabled; a port counts as found only with both.
    if ((v & 3u) == 3u) found.push_back(port);
  }
  ASSERT_EQ(found, std::vector<uint8_t>{kSsPort});
  const uint32_t portsc = PortStatus(kSsPort);
  EXPECT_EQ((portsc >> 10) & 0xF, 4u) << "PORTSC.PortSpeed SuperSpeed";
  uint32_t portli = 0xFFFF;
  ASSERT_TRUE(channel_->GetPortLI(kSsPort, &portli));
  EXPECT_EQ((portli >> 16) & 0xF, 0u);
  uint32_t viaRegister = 0;
  // Port registers are 16 bytes apart: port 5 gives 0x3F0 + 0x50 = 0x440. The raw register must
  // agree with what GetPortStatus returned.
  ASSERT_TRUE(channel_->ReadWriteRegister({1, 0x3F0u + 16 * kSsPort}, viaRegister, 1));
  EXPECT_EQ(viaRegister, portsc);

  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  void* ep0 = EnumerateDevice(kSsPort, 3, rec, device);
  EXPECT_EQ(device, testing::kSsDevice);

  const Reply header = Request(ep0, 0x80, 6, 0x0200, 0, 9);
  ASSERT_EQ(header.data.size(), 9u);
  // The 9-byte header carries the length of the whole set in bytes 2 and 3, low byte first, and
  // the second read asks for exactly that. The BOS below is read the same way from a 5-byte
  // header.
  const Reply config = Request(ep0, 0x80, 6, 0x0200, 0, static_cast<uint16_t>(header.data[2] | header.data[3] << 8));
  EXPECT_EQ(config.data, testing::kSsConfig);
  const Reply bosHeader = Request(ep0, 0x80, 6, 0x0F00, 0, 5);
  ASSERT_EQ(bosHeader.data.size(), 5u);
  const Reply bos = Request(ep0, 0x80, 6, 0x0F00, 0, static_cast<uint16_t>(bosHeader.data[2] | bosHeader.data[3] << 8));
  EXPECT_EQ(bos.data, testing::kSsBos);
  // Asks for 255 bytes and relies on Request to cut the buffer to the 4 the device sends.
  EXPECT_EQ(Request(ep0, 0x80, 6, 0x0300, 0, 255).data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_EQ(Request(ep0, 0x80, 6, 0x0301, 0x0409, 255).data, testing::kManufacturer);
  const Reply product = Request(ep0, 0x80, 6, 0x0302, 0x0409, 255);
  ASSERT_FALSE(product.data.empty());
  // Two header bytes plus two per character: 22 characters make 46.
  EXPECT_EQ(product.data[0], 2 + 2 * std::string("SuperSpeed test device").size());
  EXPECT_EQ(Request(ep0, 0x80, 6, 0x0303, 0x0409, 255).data,
            (std::vector<uint8_t>{0x10, 3, 'S', 0, 'I', 0, 'M', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
  const Reply setConfig = Request(ep0, 0x00, 9, 1, 0, 0);
  EXPECT_TRUE(setConfig.channel);
  EXPECT_EQ(setConfig.statusWord, 0u);
  EXPECT_EQ(Request(ep0, 0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1}) << "GET_CONFIGURATION";
  const Reply unknown = Request(ep0, 0xC0, 0x33, 0, 0, 4);
  EXPECT_TRUE(unknown.channel) << "a stall is a completed transfer";
  EXPECT_EQ(unknown.statusWord, 0x40000000u);

  // The interface's destructor sends DeleteSlot(0): every slot goes.
  EXPECT_TRUE(channel_->DeleteSlot(0));
  // With the slot gone the old handle is refused by the channel call itself, unlike the stall
  // above, which completes with a status word.
  EXPECT_FALSE(Request(ep0, 0x80, 6, 0x0100, 0, 18).channel);
  ExpectLogicalTime(1);  // the sublink-speed notification wait of the one SuperSpeed device
}

TEST_F(ChannelTest, FaultyProfileStallsAnswersShortAndTimesOut) {
  // Detach and Attach return something false on success, hence ASSERT_FALSE. The port is emptied
  // before the faulty device takes it.
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, kSsPort, "ss-faulty"));
  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  void* ep0 = EnumerateDevice(kSsPort, 3, rec, device);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[10], 0x03) << "the faulty device's product ID";

  const Reply serial = Request(ep0, 0x80, 6, 0x0303, 0x0409, 255);
  EXPECT_TRUE(serial.channel);
  EXPECT_EQ(serial.statusWord, 0x40000000u) << "stall";

  const Reply bos = Request(ep0, 0x80, 6, 0x0F00, 0, 22);
  // A short answer is a success: the status byte is 0 and the count is 5.
  EXPECT_EQ(bos.statusWord, 5u) << "5 of 22 bytes";
  EXPECT_EQ(bos.data, std::vector<uint8_t>(testing::kSsBos.begin(), testing::kSsBos.begin() + 5));

  ASSERT_EQ(Request(ep0, 0x00, 9, 1, 0, 0).statusWord, 0u);
  const uint64_t start = kx::platform::MonotonicMs();
  const Reply silent = Request(ep0, 0x81, 0, 0, 0, 2, 2000);
  EXPECT_TRUE(silent.channel);
  EXPECT_EQ(silent.statusWord, 0xFF000000u) << "time-out";
  // At-least is used because it also holds in real time; the exact figure is left to the logical
  // time check.
  EXPECT_GE(kx::platform::MonotonicMs() - start, 2000u) << "not before the record's time-out";
  ExpectLogicalTime(1 + 2000);  // notification wait, the silent request's time-out
}

TEST_F(ChannelTest, CancelledControlTransferCompletesWithAbort) {
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, kSsPort, "ss-faulty"));
  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  void* ep0 = EnumerateDevice(kSsPort, 3, rec, device);
  ASSERT_EQ(Request(ep0, 0x00, 9, 1, 0, 0).statusWord, 0u);

  // An asynchronous request: no wait flag, the caller waits on its event.
  uint8_t data[2] = {};
  uint32_t statusWord = 0;
  // Manual reset keeps the event set after completion. It, the block, the data and the status word
  // are all written by the channel, so the test must not leave before the request ends.
  kx::platform::Event event(kx::platform::ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&event);
  _XHCI_TRANSFER_REQUEST req;
  req.endpointHandle = drvchannel::AddressOf(ep0);
  req.setup = {0x81, 0, 0, 0, 2};
  req.dataLength = 2;
  req.dataAddress = drvchannel::AddressOf(data);
  req.dataDirection = 1;
  req.overlappedAddress = drvchannel::AddressOf(&ov);
  req.statusWordAddress = drvchannel::AddressOf(&statusWord);
  // The largest value the field takes, so that the cancel and not a time-out ends the request.
  req.timeoutMs = 0xFFFFFFFF;
  EXPECT_FALSE(channel_->DoControlTransfer(&req)) << "pending";
  EXPECT_FALSE(event.Wait(100));
  ASSERT_TRUE(channel_->CancelIo(&ov));
  ASSERT_TRUE(event.Wait(1000));
  EXPECT_EQ(ov.status.load(), dv::kErrorOperationAborted);
  // An abort is reported twice, in the overlapped status and in the top byte of the transfer's own
  // status word.
  EXPECT_EQ(statusWord, 0xFD000000u) << "status byte 0xFD: aborted";
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 0u);
  ExpectLogicalTime(1 + 100);  // notification wait, the wait before the cancel
}

TEST_F(ChannelTest, NotificationWaitCancelledByThreadCompletesWithAbort) {
  kx::platform::Event event(kx::platform::ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&event);
  _DEV_NOTIFICATION_TYPE note;
  EXPECT_FALSE(channel_->GetDevNotification(&note, &ov));
  EXPECT_FALSE(event.Wait(50));
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 1u);
  ASSERT_TRUE(channel_->CancelIo(nullptr));  // every request of this thread
  ASSERT_TRUE(event.Wait(1000));
  EXPECT_EQ(ov.status.load(), dv::kErrorOperationAborted);
  // Allows the controller up to 1000 rounds of 10 ms to drop the request. On virtual time no round
  // may run, or the sum below would exceed 50.
  for (int i = 0; i < 1000 && bench_->Controller(0).PendingCount() != 0; ++i) kx::platform::SleepMs(10);
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 0u) << "the controller dropped it too";
  ExpectLogicalTime(50);  // the wait before the cancel; the controller drops the request at once
}

TEST_F(ChannelTest, AttachAndDetachChangePortsc) {
  const uint8_t port = 7;
  testing::NotificationWait wait(*channel_);
  // Posted before any port changes, so that the first change can complete it.
  wait.Post();

  // Port 7 must start empty and without a connect change, or the bits checked after the attach
  // would prove nothing.
  EXPECT_EQ(PortStatus(port) & (kCsc | 1u), 0u);
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, port, "ss-good"));
  ASSERT_TRUE(wait.WaitMs(1000));
  EXPECT_EQ(wait.Record().Decoded().kind, drvchannel::kNotificationKindPortStatusChange);
  uint32_t v = PortStatus(port);
  EXPECT_EQ(v & (kCsc | 3u), kCsc | 3u);
  ASSERT_TRUE(channel_->PerformPortFunction(port, 4, ClearChangesValue(v), nullptr));
  EXPECT_EQ(PortStatus(port) & kChangeBits, 0u);

  ASSERT_FALSE(bench_->Detach(0, port));
  v = PortStatus(port);
  // The change bit with bits 0 and 1 clear means the device has gone.
  EXPECT_EQ(v & (kCsc | 3u), kCsc);
  EXPECT_EQ((v >> 10) & 0xF, 0u) << "no speed without a device";

  // Power cycle: the device drops off and comes back.
  ASSERT_FALSE(bench_->Attach(0, port, "ss-good"));
  // Clears the attach's own change first, so that the connect change seen after the power cycle
  // can only come from the cycle.
  ASSERT_TRUE(channel_->PerformPortFunction(port, 4, ClearChangesValue(PortStatus(port)), nullptr));
  ASSERT_FALSE(bench_->PowerCycle(0, port, 20));
  EXPECT_EQ(PortStatus(port) & (kCsc | 3u), kCsc | 3u);
  ASSERT_FALSE(bench_->Detach(0, port));

  // A high-speed device on a USB 2 port waits for the rig's reset.
  ASSERT_FALSE(bench_->Attach(0, 2, "hs-good"));
  v = PortStatus(2);
  // Connected but not enabled: unlike the SuperSpeed port above, this one needs a reset before it
  // can be enumerated.
  EXPECT_EQ(v & 3u, 1u);
  ASSERT_TRUE(channel_->ResetRootHubPort(2));
  kx::platform::SleepMs(100);
  v = PortStatus(2);
  EXPECT_EQ(v & ((1u << 21) | 3u), (1u << 21) | 3u) << "enabled, reset change";
  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  // Speed 2 skips the notification wait, so this enumeration adds nothing to the time sum.
  EnumerateDevice(2, 2, rec, device);
  ASSERT_EQ(device.size(), 18u);
  EXPECT_EQ(device[7], 64);
  ExpectLogicalTime(20 + 100);  // the power cycle's off time, the wait after the port reset
}

TEST_F(ChannelTest, StageByStageControlTransfer) {
  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  void* ep0 = EnumerateDevice(kSsPort, 3, rec, device);
  const uint8_t setup[8] = {0x80, 6, 0x00, 0x01, 0, 0, 18, 0};
  std::array<uint8_t, 18> data{};
  // The status words start at 1, so the zeros expected for stages 0 and 2 must have been written
  // by the driver.
  uint32_t start[3] = {}, end[3] = {}, status[3] = {1, 1, 1};
  for (uint32_t stage = 0; stage < 3; ++stage) {
    _XHCI_TRANSFER_REQUEST req;
    req.endpointHandle = drvchannel::AddressOf(ep0);
    req.setup = {setup[0], setup[1], static_cast<uint16_t>(setup[2] | setup[3] << 8),
                 static_cast<uint16_t>(setup[4] | setup[5] << 8), static_cast<uint16_t>(setup[6] | setup[7] << 8)};
    // Stage 0 is setup, 1 data and 2 status; only the data stage has a buffer.
    if (stage == 1) {
      req.dataLength = 18;
      req.dataAddress = drvchannel::AddressOf(data.data());
    }
    req.dataDirection = 1;
    req.statusWordAddress = drvchannel::AddressOf(&status[stage]);
    req.timeoutMs = 5000;
    req.waitFlag = 1;
    req.singleStepMarker = 1;
    req.singleStepStage = stage;
    req.startMicroframeAddress = drvchannel::AddressOf(&start[stage]);
    req.endMicroframeAddress = drvchannel::AddressOf(&end[stage]);
    ASSERT_TRUE(channel_->DoSingleStepTransfer(&req)) << "stage " << stage;
    // Two milliseconds are 16 microframes of 125 microseconds, enough to tell the start of stage 1
    // from that of stage 0.
    if (stage == 0) kx::platform::SleepMs(2);
  }
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], 18u);
  EXPECT_EQ(status[2], 0u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), testing::kSsDevice);
  // Tests for a difference and not for a larger value, because the 14-bit counter wraps to 0 at
  // 0x4000.
  EXPECT_NE(start[1], start[0]) << "MFINDEX moved between the stages";
  EXPECT_LT(end[2], 0x4000u);
  ExpectLogicalTime(1 + 2);  // notification wait, the pause after the setup stage
}

TEST_F(ChannelTest, BulkTransferToADeviceWithoutEndpointsStalls) {
  tagXHCI_ENUMERATE rec;
  std::vector<uint8_t> device;
  void* ep0 = EnumerateDevice(kSsPort, 3, rec, device);
  ASSERT_EQ(Request(ep0, 0x00, 9, 1, 0, 0).statusWord, 0u);
  void* bulkIn = nullptr;
  // Opening succeeds although the device serves no such endpoint; the lack shows only when a
  // transfer is tried.
  ASSERT_TRUE(channel_->OpenEndpointXHCI(&bulkIn, rec.slotId, kSsPort, 1, 1, 2, 1024, 15, 0, 0, 0, 0, 0, 3));
  std::array<uint8_t, 64> data{};
  uint32_t status = 0x80000000;
  kx::platform::Event event(kx::platform::ResetMode::Auto);
  CDevIOCTL::Overlapped ov(&event);
  _XHCI_TRANSFER_REQUEST req;
  req.endpointHandle = drvchannel::AddressOf(bulkIn);
  req.dataLength = 64;
  req.dataAddress = drvchannel::AddressOf(data.data());
  req.statusWordAddress = drvchannel::AddressOf(&status);
  req.overlappedAddress = drvchannel::AddressOf(&ov);
  req.timeoutMs = 1000;
  req.waitFlag = 1;
  req.readFlag = 1;
  // The call's result is not looked at; the status word carries the outcome.
  channel_->DoBulkTransfer(&req);
  EXPECT_EQ(status, 0x40000000u) << "the descriptor-set model has no data endpoints to serve";
  uint8_t state = 0;
  ASSERT_TRUE(channel_->GetEndpointState(bulkIn, &state));
  EXPECT_EQ(state, 2) << "halted";
  // The stall left the endpoint halted, and the reset takes it from state 2 back to 1.
  ASSERT_TRUE(channel_->ResetEndPoint(rec.slotId, 1, 1, false));
  ASSERT_TRUE(channel_->GetEndpointState(bulkIn, &state));
  EXPECT_EQ(state, 1);
  EXPECT_TRUE(channel_->CloseEndpoint(bulkIn));
  // The first close ends the handle's life, so a second one must be refused.
  EXPECT_FALSE(channel_->CloseEndpoint(bulkIn));
  ExpectLogicalTime(1);  // notification wait
}

TEST_F(ChannelTest, DriverBuffers) {
  void* handle = nullptr;
  void* address = nullptr;
  uint64_t address64 = 0;
  ASSERT_TRUE(channel_->AllocateBuffer(256, 64, handle, address, address64));
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address64 % 64, 0u);
  uint8_t in[4] = {9, 8, 7, 6};
  ASSERT_TRUE(channel_->WriteBuffer(handle, 100, 4, in));
  uint8_t out[4] = {};
  ASSERT_TRUE(channel_->ReadBuffer(handle, 100, 4, out));
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  // The mapped address and the handle reach the same memory: offset 101 holds the second byte
  // written at 100, which is 8.
  EXPECT_EQ(static_cast<uint8_t*>(address)[101], 8);
  // 254 + 4 = 258 runs past the 256 bytes allocated, so the whole read is refused.
  EXPECT_FALSE(channel_->ReadBuffer(handle, 254, 4, out)) << "past the end";
  EXPECT_TRUE(channel_->FreeBuffer(handle));
  EXPECT_FALSE(channel_->FreeBuffer(handle));
  ExpectLogicalTime(0);
}

}  // namespace
}  // namespace rigsim
