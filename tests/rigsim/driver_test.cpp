// The driver object through the device I/O layer, with the channel's record
// codecs: registration under the test driver's GUID, the port functions and
// records the channel never sends malformed. The rig's enumeration, the
// faulty profile, cancellation and bench actions run once, end to end through
// the channel (channel_test.cpp).
#include <rigsim/bench.h>
#include <rigsim/sim_driver.h>

#include <drvchannel/ioctl_codes.h>
#include <drvchannel/records.h>

#include <platform/clock.h>
#include <platform/devio.h>

#include <gtest/gtest.h>


namespace rigsim {
namespace {

namespace dv = kx::platform::devio;
namespace dc = drvchannel;

constexpr uint8_t kSsPort = 5;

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

  bool Sync(uint32_t code, std::span<const uint8_t> in, std::span<uint8_t> out) {
    return dv::DeviceIoControl(sync_, code, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                               static_cast<uint32_t>(out.size()), nullptr, nullptr);
  }
  bool PortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t* result = nullptr) {
    // One buffer serves as input and output: the driver's answer overwrites the request, and the
    // decode below reads it from the same bytes.
    auto bytes = dc::EncodePortFunctionRecord({port, function, parameter, 0});
    const bool ok = Sync(dc::kIoctlPortFunction, bytes, bytes);
    dc::PortFunctionRecord rec;
    dc::DecodePortFunctionRecord(bytes, rec);
    // Written even when the call failed, so a caller must check the returned bool before trusting
    // the value.
    if (result) *result = rec.result;
    return ok;
  }
  uint32_t PortStatus(uint8_t port) {
    std::array<uint8_t, 4> out{};
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void. The zeroed buffer makes a call that writes nothing read as status 0.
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
 private:
  dv::Handle sync_;
  dv::Handle overlapped_;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(0.01);
    bench_ = Bench::Load(Bench::DefaultBenchFile());
    // Has to come before the Wire is built, which opens the path of the first registered instance.
    ASSERT_TRUE(bench_->Register());
    wire_ = std::make_unique<Wire>(bench_->InstancePaths().at(0));
    ASSERT_TRUE(wire_->Valid());
    ASSERT_TRUE(wire_->Sync(dc::kIoctlHCInit, {}, {}));
  }
  void TearDown() override {
    // Closes the handles before the bench that owns the driver instance goes away.
    wire_.reset();
    bench_.reset();
  }

  std::unique_ptr<Bench> bench_;
  std::unique_ptr<Wire> wire_;
};

TEST_F(DriverTest, RegistersUnderTheTestDriverGuid) {
  const auto found = dv::EnumerateDeviceInterfaces(*dv::ParseGuid("{aa5ccc6e-dcf2-43e7-afea-393bfd44acba}"));
  // Searches by path, because the enumeration may list other instances under the same GUID.
  const auto mine = std::find_if(found.begin(), found.end(), [&](const dv::DeviceInterfaceInfo& i) {
    return i.path == bench_->InstancePaths().at(0);
  });
  // Fatal, since the next line dereferences the iterator.
  ASSERT_NE(mine, found.end());
  EXPECT_EQ(mine->friendlyName, "Simulated xHCI test stack #0");
  std::array<uint8_t, 4> version{};
  ASSERT_TRUE(wire_->Sync(dc::kIoctlGetDriverVersion, {}, version));
  // Read as little-endian: the bytes 00 04 00 01 give 0x01000400.
  EXPECT_EQ(dc::le::Get32(version, 0), 0x01000400u);
  std::array<uint8_t, dc::kHostControllerInfoSize> info{};
  ASSERT_TRUE(wire_->Sync(dc::kIoctlGetHostControllerInfo, info, info));
  EXPECT_EQ(dc::DecodeHostControllerIdentification(info), u"KX simulated xHCI controller");
  // Pulls the instance while the wire still holds its handles. HCInit, which succeeded in SetUp,
  // must now fail as not connected. This comes last because the checks above need a live driver.
  bench_->Unregister();
  EXPECT_FALSE(wire_->Sync(dc::kIoctlHCInit, {}, {}));
  EXPECT_EQ(dv::LastError(), dv::kErrorDeviceNotConnected);
}

TEST_F(DriverTest, ResetAndWarmResetThroughPortFunctions) {
  ASSERT_FALSE(bench_->Attach(0, 1, "hs-good"));
  uint32_t v = wire_->PortStatus(1);
  // The mask keeps bit 0 (connected) and bit 1 (enabled). A USB 2 port becomes enabled only
  // through a reset, so 1 is expected here and 3 after it.
  EXPECT_EQ(v & 3u, 1u) << "USB 2: connected, not enabled";
  uint32_t result = 0;
  ASSERT_TRUE(wire_->PortFunction(1, 0, 0, &result));
  EXPECT_TRUE(result & (1u << 4)) << "the result is PORTSC, reset running";
  // The port function returns while the reset is still running, so the test waits before reading
  // the final state.
  kx::platform::SleepMs(50);
  v = wire_->PortStatus(1);
  // Bit 4 is in the mask but not in the expected value, so the check also demands that the reset
  // has ended. The masked result must be 0x200003.
  EXPECT_EQ(v & ((1u << 21) | (1u << 4) | 3u), (1u << 21) | 3u) << "enabled with PRC";
  // The port speed sits in bits 10 to 13, so a value of 3 appears in the register as 0xC00.
  EXPECT_EQ((v >> 10) & 0xF, 3u) << "high speed";

  ASSERT_TRUE(wire_->PortFunction(kSsPort, 9, 0));
  kx::platform::SleepMs(50);
  v = wire_->PortStatus(kSsPort);
  // A warm reset must raise its own change bit, 19, along with the ordinary reset change, bit 21:
  // masked, 0x280003.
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
  // Only the length is at fault: the same record with length 4 is accepted at the end of this
  // test.
  cfg.length = 300;
  auto bytes = dc::EncodeConfigSpaceRecord(cfg);
  EXPECT_FALSE(wire_->Sync(dc::kIoctlConfigSpace, bytes, bytes));
  // An endpoint record cut short: no endpoint is opened, evaluated or configured.
  std::array<uint8_t, 12> shortEndpoint{};
  // The code is streamed into each message so that a failure tells which of the three requests was
  // let through.
  for (const uint32_t code : {dc::kIoctlOpenEndpoint, dc::kIoctlEvaluateEndpoint, dc::kIoctlConfigureEndpoint}) {
    std::array<uint8_t, 8> handle{};
    EXPECT_FALSE(wire_->Sync(code, shortEndpoint, handle)) << code;
    EXPECT_EQ(dv::LastError(), dv::kErrorInvalidParameter) << code;
  }
  // An unknown control code must be told apart from a bad record: invalid function here, invalid
  // parameter above.
  EXPECT_FALSE(wire_->Sync(0x222FFC, {}, {}));
  EXPECT_EQ(dv::LastError(), dv::kErrorInvalidFunction);
  cfg.length = 4;
  cfg.offset = 0;
  bytes = dc::EncodeConfigSpaceRecord(cfg);
  // A valid read after all the refusals shows that they left the driver working.
  ASSERT_TRUE(wire_->Sync(dc::kIoctlConfigSpace, bytes, bytes));
  ASSERT_TRUE(dc::DecodeConfigSpaceRecord(bytes, cfg));
  // The shift binds tighter than the OR, so this joins two little-endian bytes: 0x5C first, then
  // 0x7A.
  EXPECT_EQ(cfg.data[0] | cfg.data[1] << 8, 0x7A5C);
  EXPECT_EQ(cfg.data[4], 0) << "only the asked bytes come back";
}

}  // namespace
}  // namespace rigsim
