// The driver object through the device I/O layer, with the channel's record
// codecs: registration under the test driver's GUID, the rig's enumeration
// sequence on the default bench, the faulty profile, cancellation and bench
// actions as PORTSC shows them.
#include <rigsim/bench.h>
#include <rigsim/sim_driver.h>

#include <drvchannel/ioctl_codes.h>
#include <drvchannel/records.h>

#include <platform/clock.h>
#include <platform/devio.h>

#include <gtest/gtest.h>

#include "test_devices.h"

namespace rigsim {
namespace {

namespace dv = kx::platform::devio;
namespace dc = drvchannel;

constexpr uint8_t kSsPort = 5;

// The faulty device of the default bench: the good one's descriptor with its own product ID.
std::vector<uint8_t> FaultyDevice() {
  std::vector<uint8_t> d = testing::kSsDevice;
  d[10] = 0x03;
  return d;
}

// Speaks the driver protocol over raw device I/O, as the channel does.
class Wire {
 public:
  explicit Wire(const std::string& path)
      : sync_(dv::OpenDevice(path, false)), overlapped_(dv::OpenDevice(path, true)) {}
  ~Wire() {
    dv::CloseDevice(sync_);
    dv::CloseDevice(overlapped_);
  }
  bool Valid() const { return sync_ != dv::kInvalidHandle && overlapped_ != dv::kInvalidHandle; }
  dv::Handle Overlapped() const { return overlapped_; }

  bool Sync(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
    return dv::DeviceIoControl(sync_, code, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                               static_cast<uint32_t>(out.size()), nullptr, nullptr);
  }
  bool Enumerate(uint32_t code, dc::EnumerateRecord& rec) {
    auto bytes = dc::EncodeEnumerateRecord(rec);
    const bool ok = Sync(code, bytes, bytes);
    dc::DecodeEnumerateRecord(bytes, rec);
    return ok;
  }
  bool PortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t* result = nullptr) {
    auto bytes = dc::EncodePortFunctionRecord({port, function, parameter, 0});
    const bool ok = Sync(dc::kIoctlPortFunction, bytes, bytes);
    dc::PortFunctionRecord rec;
    dc::DecodePortFunctionRecord(bytes, rec);
    if (result) *result = rec.result;
    return ok;
  }
  uint32_t PortStatus(uint8_t port) {
    std::array<uint8_t, 4> out{};
    EXPECT_TRUE(Sync(dc::kIoctlGetPortStatus, dc::EncodeU32(port), out));
    return dc::le::Get32(out, 0);
  }
  uint32_t Register(uint32_t space, uint32_t offset) {
    auto bytes = dc::EncodeRegisterRecord32({space, offset, 0});
    EXPECT_TRUE(Sync(dc::kIoctlReadRegister, bytes, bytes));
    dc::RegisterRecord32 rec;
    dc::DecodeRegisterRecord32(bytes, rec);
    return rec.value;
  }
  uint64_t OpenEndpoint0(uint8_t slot, uint8_t port, uint16_t maxPacket) {
    dc::EndpointRecord rec;
    rec.slotId = slot;
    rec.port = port;
    rec.maxPacketSize = maxPacket;
    rec.errorCount = 3;
    std::array<uint8_t, 8> out{};
    EXPECT_TRUE(Sync(dc::kIoctlOpenEndpoint, dc::EncodeEndpointRecord(rec), out));
    return dc::le::Get64(out, 0);
  }

  // A control transfer as the channel sends it with the wait flag set.
  struct Result {
    bool ok = false;
    uint32_t error = 0;
    uint32_t statusWord = 0;
    std::vector<uint8_t> data;
  };
  Result Control(uint64_t ep0, dc::SetupPacket setup, uint32_t timeout = 5000) {
    Result r;
    r.data.resize(setup.wLength);
    r.statusWord = 0x12345678;
    kx::platform::Event event(kx::platform::ResetMode::Auto);
    dv::Overlapped ov(&event);
    dc::TransferRecord rec;
    rec.endpointHandle = ep0;
    rec.setup = setup;
    rec.timeoutMs = timeout;
    rec.dataLength = setup.wLength;
    rec.dataAddress = dc::AddressOf(r.data.data());
    rec.statusWordAddress = dc::AddressOf(&r.statusWord);
    rec.dataDirection = (setup.bmRequestType & 0x80) ? 1 : 0;
    rec.overlappedAddress = dc::AddressOf(&ov);
    rec.waitFlag = 1;
    auto wire = dc::EncodeTransferRecord(rec);
    dv::DeviceIoControl(overlapped_, dc::kIoctlControlTransfer, wire.data(), dc::kTransferRecordSize, wire.data(),
                        dc::kTransferRecordSize, nullptr, &ov);
    uint32_t bytes = 0;
    r.ok = dv::GetOverlappedResult(overlapped_, &ov, &bytes, true);
    r.error = r.ok ? 0 : dv::LastError();
    r.data.resize(std::min<size_t>(r.statusWord & 0xFFFFFF, r.data.size()));
    return r;
  }

 private:
  dv::Handle sync_;
  dv::Handle overlapped_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.01);
    bench_ = Bench::Load(Bench::DefaultBenchFile());
    ASSERT_TRUE(bench_->Register());
    wire_ = std::make_unique<Wire>(bench_->InstancePaths().at(0));
    ASSERT_TRUE(wire_->Valid());
    ASSERT_TRUE(wire_->Sync(dc::kIoctlHCInit, {}, {}));
  }
  void TearDown() override {
    wire_.reset();
    bench_.reset();
  }

  // The rig's per-device sequence up to an addressed device with endpoint 0.
  uint64_t EnumerateSuperSpeed(uint8_t port, dc::EnumerateRecord& rec,
                               const std::vector<uint8_t>& expected = testing::kSsDevice) {
    rec = {};
    rec.rootPort = port;
    rec.speed = 3;
    rec.maxPacketSize0 = 512;
    EXPECT_TRUE(wire_->Enumerate(dc::kIoctlEnumerateGetSlotId, rec));
    EXPECT_NE(rec.slotId, 0);
    EXPECT_TRUE(wire_->Enumerate(dc::kIoctlEnumerateAllocInputContext, rec));
    EXPECT_TRUE(wire_->Enumerate(dc::kIoctlEnumerateInitEpContext, rec));
    rec.blockSetAddress = 1;
    EXPECT_TRUE(wire_->Enumerate(dc::kIoctlEnumerateSetAddress, rec));
    EXPECT_EQ(rec.deviceAddress, 0) << "default state";
    const uint64_t ep0 = wire_->OpenEndpoint0(rec.slotId, port, 512);
    EXPECT_NE(ep0, 0u);
    const auto device = wire_->Control(ep0, {0x80, 6, 0x0100, 0, 18});
    EXPECT_TRUE(device.ok);
    EXPECT_EQ(device.data, expected);
    rec.blockSetAddress = 0;
    rec.maxPacketSize0 = device.data.size() > 7 ? device.data[7] : 0;
    EXPECT_TRUE(wire_->Enumerate(dc::kIoctlEnumerateSetAddress, rec));
    EXPECT_EQ(rec.deviceAddress, rec.slotId);
    return ep0;
  }

  std::unique_ptr<Bench> bench_;
  std::unique_ptr<Wire> wire_;
};

TEST_F(DriverTest, RegistersUnderTheTestDriverGuid) {
  const auto found = dv::EnumerateDeviceInterfaces(*dv::ParseGuid("{aa5ccc6e-dcf2-43e7-afea-393bfd44acba}"));
  const auto mine = std::find_if(found.begin(), found.end(), [&](const dv::DeviceInterfaceInfo& i) {
    return i.path == bench_->InstancePaths().at(0);
  });
  ASSERT_NE(mine, found.end());
  EXPECT_EQ(mine->friendlyName, "Simulated xHCI test stack #0");
  std::array<uint8_t, 4> version{};
  ASSERT_TRUE(wire_->Sync(dc::kIoctlGetDriverVersion, {}, version));
  EXPECT_EQ(dc::le::Get32(version, 0), 0x00010000u);
  std::array<uint8_t, dc::kHostControllerInfoSize> info{};
  ASSERT_TRUE(wire_->Sync(dc::kIoctlGetHostControllerInfo, info, info));
  EXPECT_EQ(dc::DecodeHostControllerIdentification(info), u"KX simulated xHCI controller");
  bench_->Unregister();
  EXPECT_FALSE(wire_->Sync(dc::kIoctlHCInit, {}, {}));
  EXPECT_EQ(dv::LastError(), dv::kErrorDeviceNotConnected);
}

TEST_F(DriverTest, RigEnumerationReadsEveryDescriptorByteExact) {
  // Scan as the rig does: power, read, clear changes, find the enabled port.
  for (uint8_t port = 1; port <= 8; ++port) ASSERT_TRUE(wire_->PortFunction(port, 1, 0));
  const uint32_t portsc = wire_->PortStatus(kSsPort);
  EXPECT_EQ(portsc, wire_->Register(1, 0x3F0 + 16 * kSsPort)) << "the register view is the same PORTSC";
  ASSERT_TRUE(portsc & (1u << 17));
  ASSERT_TRUE(wire_->PortFunction(kSsPort, 4, (portsc & 0x4E7FFFE8u) | (portsc & (1u << 23))));
  const uint32_t cleared = wire_->PortStatus(kSsPort);
  EXPECT_EQ(cleared & 0x00FE0000u, 0u);
  EXPECT_EQ(cleared & 3u, 3u) << "connected and enabled";
  EXPECT_EQ((cleared >> 10) & 0xF, 4u) << "SuperSpeed";
  EXPECT_EQ(wire_->Register(1, 0x3F8 + 16 * kSsPort), 0u) << "PORTLI: one lane each way";

  dc::EnumerateRecord rec;
  const uint64_t ep0 = EnumerateSuperSpeed(kSsPort, rec);
  const auto header = wire_->Control(ep0, {0x80, 6, 0x0200, 0, 9});
  EXPECT_EQ(header.data, std::vector<uint8_t>(testing::kSsConfig.begin(), testing::kSsConfig.begin() + 9));
  const uint16_t total = static_cast<uint16_t>(header.data[2] | header.data[3] << 8);
  const auto config = wire_->Control(ep0, {0x80, 6, 0x0200, 0, total});
  EXPECT_EQ(config.data, testing::kSsConfig);
  EXPECT_EQ(config.statusWord, total) << "status byte 0, byte count";
  const auto bosHeader = wire_->Control(ep0, {0x80, 6, 0x0F00, 0, 5});
  const auto bos = wire_->Control(ep0, {0x80, 6, 0x0F00, 0, static_cast<uint16_t>(bosHeader.data[2])});
  EXPECT_EQ(bos.data, testing::kSsBos);
  EXPECT_EQ(wire_->Control(ep0, {0x80, 6, 0x0300, 0, 255}).data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_EQ(wire_->Control(ep0, {0x80, 6, 0x0301, 0x0409, 255}).data, testing::kManufacturer);
  const auto serial = wire_->Control(ep0, {0x80, 6, 0x0303, 0x0409, 255});
  EXPECT_EQ(serial.data, (std::vector<uint8_t>{0x10, 3, 'S', 0, 'I', 0, 'M', 0, '0', 0, '0', 0, '0', 0, '1', 0}));
  const auto setConfig = wire_->Control(ep0, {0x00, 9, 1, 0, 0});
  EXPECT_TRUE(setConfig.ok);
  EXPECT_EQ(setConfig.statusWord, 0u);
  EXPECT_EQ(wire_->Control(ep0, {0x80, 8, 0, 0, 1}).data, std::vector<uint8_t>{1});
  const auto unknown = wire_->Control(ep0, {0xC0, 0x33, 0, 0, 4});
  EXPECT_TRUE(unknown.ok) << "a stall is a completed transfer";
  EXPECT_EQ(unknown.statusWord, 0x40000000u);

  ASSERT_TRUE(wire_->Sync(dc::kIoctlDeleteSlot, std::array<uint8_t, 1>{0}, {}));
  EXPECT_FALSE(wire_->Control(ep0, {0x80, 6, 0x0100, 0, 18}).ok) << "endpoint 0 went with its slot";
}

TEST_F(DriverTest, FaultyProfileStallsAnswersShortAndTimesOut) {
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, kSsPort, "ss-faulty"));
  dc::EnumerateRecord rec;
  const uint64_t ep0 = EnumerateSuperSpeed(kSsPort, rec, FaultyDevice());

  const auto serial = wire_->Control(ep0, {0x80, 6, 0x0303, 0x0409, 255});
  EXPECT_TRUE(serial.ok);
  EXPECT_EQ(serial.statusWord, 0x40000000u) << "stall";

  const auto bos = wire_->Control(ep0, {0x80, 6, 0x0F00, 0, 22});
  EXPECT_EQ(bos.statusWord, 5u) << "short data";
  EXPECT_EQ(bos.data, std::vector<uint8_t>(testing::kSsBos.begin(), testing::kSsBos.begin() + 5));

  ASSERT_TRUE(wire_->Control(ep0, {0x00, 9, 1, 0, 0}).ok);
  const uint64_t start = kx::platform::MonotonicMs();
  const auto silent = wire_->Control(ep0, {0x81, 0, 0, 0, 2}, 1500);
  const uint64_t took = kx::platform::MonotonicMs() - start;
  EXPECT_TRUE(silent.ok);
  EXPECT_EQ(silent.statusWord, 0xFF000000u) << "time-out";
  EXPECT_GE(took, 1500u) << "not before the record's time-out";
}

TEST_F(DriverTest, CancelledControlTransferCompletesAborted) {
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, kSsPort, "ss-faulty"));
  dc::EnumerateRecord rec;
  const uint64_t ep0 = EnumerateSuperSpeed(kSsPort, rec, FaultyDevice());
  ASSERT_TRUE(wire_->Control(ep0, {0x00, 9, 1, 0, 0}).ok);

  std::array<uint8_t, 2> data{};
  uint32_t statusWord = 0;
  kx::platform::Event event(kx::platform::ResetMode::Manual);
  dv::Overlapped ov(&event);
  dc::TransferRecord tr;
  tr.endpointHandle = ep0;
  tr.setup = {0x81, 0, 0, 0, 2};
  tr.timeoutMs = 0xFFFFFFFF;  // would wait for ever
  tr.dataLength = 2;
  tr.dataAddress = dc::AddressOf(data.data());
  tr.statusWordAddress = dc::AddressOf(&statusWord);
  tr.dataDirection = 1;
  auto wire = dc::EncodeTransferRecord(tr);
  ASSERT_FALSE(dv::DeviceIoControl(wire_->Overlapped(), dc::kIoctlControlTransfer, wire.data(), dc::kTransferRecordSize,
                                   wire.data(), dc::kTransferRecordSize, nullptr, &ov));
  ASSERT_EQ(dv::LastError(), dv::kErrorIoPending);
  EXPECT_FALSE(event.Wait(50));
  ASSERT_TRUE(dv::CancelIoEx(wire_->Overlapped(), &ov));
  ASSERT_TRUE(event.Wait(1000));
  EXPECT_EQ(ov.status.load(), dv::kErrorOperationAborted);
  EXPECT_EQ(statusWord, 0xFD000000u);
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 0u);
}

TEST_F(DriverTest, CancelledNotificationWaitCompletesAborted) {
  std::array<uint8_t, dc::kDeviceNotificationSize> note{};
  kx::platform::Event event(kx::platform::ResetMode::Manual);
  dv::Overlapped ov(&event);
  ASSERT_FALSE(dv::DeviceIoControl(wire_->Overlapped(), dc::kIoctlGetDevNotification, nullptr, 0, note.data(),
                                   dc::kDeviceNotificationSize, nullptr, &ov));
  ASSERT_EQ(dv::LastError(), dv::kErrorIoPending);
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 1u);
  ASSERT_TRUE(dv::CancelIo(wire_->Overlapped()));  // this thread's requests
  ASSERT_TRUE(event.Wait(1000));
  EXPECT_EQ(ov.status.load(), dv::kErrorOperationAborted);
  for (int i = 0; i < 1000 && bench_->Controller(0).PendingCount() != 0; ++i) kx::platform::SleepMs(10);
  EXPECT_EQ(bench_->Controller(0).PendingCount(), 0u) << "the controller dropped it too";
}

TEST_F(DriverTest, AttachAndDetachShowInPortscAndNotify) {
  const uint8_t port = 6;
  EXPECT_EQ(wire_->PortStatus(port) & 1u, 0u);
  std::array<uint8_t, dc::kDeviceNotificationSize> note{};
  kx::platform::Event event(kx::platform::ResetMode::Manual);
  dv::Overlapped ov(&event);
  dv::DeviceIoControl(wire_->Overlapped(), dc::kIoctlGetDevNotification, nullptr, 0, note.data(),
                      dc::kDeviceNotificationSize, nullptr, &ov);
  ASSERT_FALSE(bench_->Detach(0, kSsPort));
  ASSERT_FALSE(bench_->Attach(0, port, "ss-good"));
  ASSERT_TRUE(event.Wait(1000));
  dc::DeviceNotification n;
  ASSERT_TRUE(dc::DecodeDeviceNotification(note, n));
  EXPECT_EQ(n.kind, dc::kNotificationKindPortStatusChange);

  uint32_t v = wire_->PortStatus(port);
  EXPECT_EQ(v & ((1u << 17) | 3u), (1u << 17) | 3u) << "connected, enabled, connect change";
  ASSERT_TRUE(wire_->PortFunction(port, 4, (v & 0x4E7FFFE8u)));
  EXPECT_EQ(wire_->PortStatus(port) & (1u << 17), 0u) << "written 1 clears it";
  ASSERT_FALSE(bench_->Detach(0, port));
  v = wire_->PortStatus(port);
  EXPECT_EQ(v & ((1u << 17) | 3u), 1u << 17) << "gone, connect change again";
  EXPECT_EQ((wire_->PortStatus(kSsPort) & 1u), 0u);

  // Power cycle: the device drops off and comes back.
  ASSERT_FALSE(bench_->Attach(0, port, "ss-good"));
  ASSERT_TRUE(wire_->PortFunction(port, 4, wire_->PortStatus(port) & 0x4E7FFFE8u));
  ASSERT_FALSE(bench_->PowerCycle(0, port, 20));
  EXPECT_EQ(wire_->PortStatus(port) & ((1u << 17) | 3u), (1u << 17) | 3u);
}

TEST_F(DriverTest, ResetAndWarmResetThroughPortFunctions) {
  ASSERT_FALSE(bench_->Attach(0, 1, "hs-good"));
  uint32_t v = wire_->PortStatus(1);
  EXPECT_EQ(v & 3u, 1u) << "USB 2: connected, not enabled";
  uint32_t result = 0;
  ASSERT_TRUE(wire_->PortFunction(1, 0, 0, &result));
  EXPECT_TRUE(result & (1u << 4)) << "the result is PORTSC, reset running";
  kx::platform::SleepMs(50);
  v = wire_->PortStatus(1);
  EXPECT_EQ(v & ((1u << 21) | (1u << 4) | 3u), (1u << 21) | 3u) << "enabled with PRC";
  EXPECT_EQ((v >> 10) & 0xF, 3u) << "high speed";

  ASSERT_TRUE(wire_->PortFunction(kSsPort, 9, 0));
  kx::platform::SleepMs(50);
  v = wire_->PortStatus(kSsPort);
  EXPECT_EQ(v & ((1u << 19) | (1u << 21) | (1u << 31) | 3u), (1u << 19) | (1u << 21) | 3u);
  EXPECT_FALSE(wire_->PortFunction(1, 5, 0)) << "unknown function";
  EXPECT_FALSE(wire_->PortFunction(42, 1, 0)) << "no such port";
}

TEST_F(DriverTest, MalformedRecordsAreRefused) {
  std::array<uint8_t, 3> shortRecord{};
  EXPECT_FALSE(wire_->Sync(dc::kIoctlEnumerateGetSlotId, shortRecord, shortRecord));
  EXPECT_EQ(dv::LastError(), dv::kErrorInvalidParameter);
  dc::ConfigSpaceRecord cfg;
  cfg.direction = dc::kConfigSpaceRead;
  cfg.length = 300;
  auto bytes = dc::EncodeConfigSpaceRecord(cfg);
  EXPECT_FALSE(wire_->Sync(dc::kIoctlConfigSpace, bytes, bytes));
  EXPECT_FALSE(wire_->Sync(0x222FFC, {}, {}));
  EXPECT_EQ(dv::LastError(), dv::kErrorInvalidFunction);
  cfg.length = 4;
  cfg.offset = 0;
  bytes = dc::EncodeConfigSpaceRecord(cfg);
  ASSERT_TRUE(wire_->Sync(dc::kIoctlConfigSpace, bytes, bytes));
  ASSERT_TRUE(dc::DecodeConfigSpaceRecord(bytes, cfg));
  EXPECT_EQ(cfg.data[0] | cfg.data[1] << 8, 0x7A5C);
  EXPECT_EQ(cfg.data[4], 0) << "only the asked bytes come back";
}

}  // namespace
}  // namespace rigsim
