// Root ports of the simulated controller read through CXHCIHostPort over the
// driver channel: L1 status after the rig's L1 request, resume through link
// state 15, port test control and an over-current from the bench. Until the
// interface's port features exist, the tests write PORTSC and PORTPMSC with
// the values those features compute from the register read.
#include <rigservices/xhci_host_port.h>

#include <rigsim/bench.h>

#include "bench_fixture.h"

#include <variant>

namespace rstest {
namespace {

using namespace rigservices;

tagFW_HUB_PORT_FEATURE_SELECTOR Sel(int32_t v) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(v); }

// Port 1: a high-speed device with LPM; port 2: one without; port 3: empty.
constexpr const char* kRootBench = R"({
  "devices": {
    "lpm": { "speed": "HS", "descriptors": { "device": "12 01 01 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
                                             "configurations": ["09 02 09 00 00 01 00 80 32"],
                                             "bos": "05 0F 0C 00 01 07 10 02 02 00 00 00" } },
    "plain": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                               "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "lpm" }, { "protocol": "usb2", "device": "plain" },
                                { "protocol": "usb2" } ] } ] })";

constexpr int32_t kResumeState = 31;
constexpr int32_t kL1Status = 35;

class RootPortBenchTest : public BenchFixture {
 protected:
  void SetUp() override { StartBench(kRootBench); }

  static tagRegSelector Portsc(uint8_t port) { return {CXHCIHostPort::kOperationalSpace, 0x3F0u + 16u * port}; }
  static tagRegSelector Portpmsc(uint8_t port) { return {CXHCIHostPort::kOperationalSpace, 0x3F4u + 16u * port}; }

  // PORTSC = f(value read), as the interface's port feature requests write it.
  void WritePortsc(uint8_t port, uint32_t andMask, uint32_t orBits) {
    uint32_t v = 0;
    ASSERT_EQ(iface->ReadRegisterUL(Portsc(port), v), 0);
    ASSERT_EQ(iface->WriteRegister(Portsc(port), (v & andMask) | orBits), 0);
  }
  void ResetAndAwaitEnabled(CXHCIHostPort& host) {
    ASSERT_EQ(iface->ResetRootHubPort(host.GetPortNumber()), 0);
    ASSERT_TRUE(AwaitCondition([&] { return host.GetPortStatusBitState(Sel(portfeature::kEnable)) == kBitSet; }));
  }
};

struct L1Case {
  const char* name;
  uint8_t port;
  RETURN_CODE l1Status;  // selector 35: the PORTPMSC L1 status value
  RETURN_CODE inL1;      // selector 33
  RETURN_CODE inU0;
};

class RootPortL1BenchTest : public RootPortBenchTest, public ::testing::WithParamInterface<L1Case> {};

TEST_P(RootPortL1BenchTest, L1StatusAfterTheRigsL1Request) {
  const L1Case& c = GetParam();
  CXHCIHostPort host(iface.get(), nullptr, c.port);
  ResetAndAwaitEnabled(host);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(kL1Status)), 0) << "no request yet: L1S invalid";
  WritePortsc(c.port, 0xFFFFFE5Du, 0x10040u);  // feature 33: U2 with the strobe
  EXPECT_EQ(host.GetPortStatusBitState(Sel(kL1Status)), c.l1Status);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kUsb2L1)), c.inL1);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kLinkInU0)), c.inU0);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kEnable)), kBitSet);
}

INSTANTIATE_TEST_SUITE_P(Ports, RootPortL1BenchTest,
                         ::testing::Values(L1Case{"LpmDeviceAccepts", 1, 1, kBitSet, kBitClear},
                                           L1Case{"PlainDeviceTimesOut", 2, 4, kBitClear, kBitSet}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootPortBenchTest, SuspendAndResumeThroughLinkState15) {
  CXHCIHostPort host(iface.get(), nullptr, 2);
  ResetAndAwaitEnabled(host);
  WritePortsc(2, 0xFFFFFFFDu, 0x400000u);        // clear any link state change
  WritePortsc(2, 0xFFFFFE7Du, 0x10060u);         // feature 2: U3 with the strobe
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kSuspend)), kBitSet);
  WritePortsc(2, 0xFFFFFFFDu, 0x101E0u);         // feature 31: resume signalling
  EXPECT_EQ(host.GetPortStatusBitState(Sel(kResumeState)), kBitSet);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kLinkStateChange)), kBitClear);
  WritePortsc(2, 0xFFFFFE1Du, 0x10000u);         // clearing feature 31: U0 with the strobe
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kLinkInU0)), kBitSet);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(kResumeState)), kBitClear);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kLinkStateChange)), kBitSet) << "resume completed";
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kEnable)), kBitSet);
}

TEST_F(RootPortBenchTest, PortTestControlReadsBackAndEntersTheTestState) {
  CXHCIHostPort host(iface.get(), nullptr, 3);
  uint32_t pmsc = 0;
  ASSERT_EQ(iface->ReadRegisterUL(Portpmsc(3), pmsc), 0);
  ASSERT_EQ(iface->WriteRegister(Portpmsc(3), (pmsc & 0x0FFFFFFFu) | 4u << 28), 0);  // feature 21, Test_Packet
  ASSERT_EQ(host.GetPortPMStatus(&pmsc), 0);
  EXPECT_EQ(pmsc >> 28, 4u);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kRawLinkState)), 11) << "link state Test Mode";
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kEnable)), kBitClear);
}

TEST_F(RootPortBenchTest, OverCurrentFromTheBenchAndItsChangeCleared) {
  CXHCIHostPort host(iface.get(), nullptr, 2);
  ASSERT_EQ(host.GetPortStatusBitState(Sel(portfeature::kOverCurrent)), kBitClear);
  const auto action = rigsim::ParseBenchAction("overcurrent 0:2");
  ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(action));
  ASSERT_EQ(bench->Perform(std::get<rigsim::BenchAction>(action)), std::nullopt);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kOverCurrent)), kBitSet);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kCOverCurrent)), kBitSet);
  WritePortsc(2, 0xFFFFFFFDu, 0x100000u);  // clearing C_PORT_OVER_CURRENT
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kCOverCurrent)), kBitClear);
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kOverCurrent)), kBitSet) << "the condition stays";
  EXPECT_EQ(host.GetPortStatusBitState(Sel(portfeature::kConnection)), kBitSet) << "no other bit was touched";
  EXPECT_TRUE(bench->OverCurrent(0, 9)) << "no port 9";
}

}  // namespace
}  // namespace rstest
