// The xHCI interface's controller access against the simulated bench:
// registers, host information, the supported-protocol list (and a looping
// one), slots, the reset of the device in a slot, and what destruction sends.
#include "bench_fixture.h"

#include <rigsim/device_model.h>

#include <cstring>

namespace rstest {
namespace {

using namespace rigservices;

// PORTSC bit 21, Port Reset Change: the controller sets it when a port reset completes, so it
// tells which ports were reset.
constexpr uint32_t kPrc = 1u << 21;

class XhciInterfaceTest : public BenchFixture {};

// Outputs start at values the checks would refuse, so a call that returns 0 without writing its
// output still fails here: flag starts true and must turn false, msi the other way round.
TEST_F(XhciInterfaceTest, ReadsTheControllersIdentityAndCapabilities) {
  char* id = iface->GetHostControllerID();
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "KX simulated xHCI controller");
  // The returned string belongs to the caller and is an array, hence delete[].
  delete[] id;
  uint32_t ports = 0, slots = 0, psa = 0, streams = 0, version = 0;
  EXPECT_EQ(iface->GetNumberOfHCPorts(ports), 0);
  EXPECT_EQ(ports, 8u);
  EXPECT_EQ(iface->GetNumberOfHCDeviceSlots(slots), 0);
  EXPECT_EQ(slots, 32u);
  EXPECT_EQ(iface->GetMaxPSA(psa), 0);
  EXPECT_EQ(psa, 3u);
  EXPECT_EQ(iface->GetMaxStreamsDriver(streams), 0);
  EXPECT_EQ(streams, 16u);
  EXPECT_EQ(iface->GetDriverVersion(version), 0);
  EXPECT_EQ(version, 0x01000400u);
  uint32_t value = 0;
  bool flag = true, msi = false;
  EXPECT_EQ(iface->GetControllerInfo(value, flag, msi), 0);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(msi);
  uint8_t config[4] = {};
  // Four bytes from offset 0x08 hold the revision ID, programming interface, subclass and base
  // class in that order, so config[3] is the base class: 0x0C, a serial bus controller.
  EXPECT_EQ(iface->ReadConfigSpace(0x08, 4, config), 0);
  EXPECT_EQ(config[3], 0x0C);
  uint32_t mfindex = 0xFFFFFFFF;
  EXPECT_EQ(iface->GetCurrentMFIndex(mfindex), 0);
  // The microframe index is a 14-bit counter that keeps running, so only its range can be checked:
  // 0 to 0x3FFF.
  EXPECT_LT(mfindex, 0x4000u);
  uint32_t bad = 0;
  // The result is a signed int whose top bit marks a failure; the cast lets it be compared with
  // the unsigned hex code.
  EXPECT_EQ(static_cast<uint32_t>(iface->ReadRegister({9, 0}, bad)), 0x80000000u) << "no such register space";
  EXPECT_EQ(iface->Write80(), 0);
}

TEST_F(XhciInterfaceTest, ReportsTheHostIdentityOfTheBench) {
  uint16_t v0 = 1, v1 = 1, version = 1;
  uint8_t v2 = 1;
  EXPECT_EQ(iface->GetHostInfoExt(v0, v1, v2, version), 0);
  EXPECT_EQ(version, 0x0120u) << "the register model's default HCIVERSION";
  EXPECT_EQ(v0, 0x7A5Cu) << "PCI vendor ID";
  EXPECT_EQ(v1, 0x0001u) << "PCI device ID";
  EXPECT_EQ(v2, 0x01u) << "PCI revision ID";
  // The four variables still hold the first bench's values, and each differs from what the second
  // bench gives (revision 1 against 0, for instance), so a stale answer can't pass.
  StartBench(R"({ "controllers": [ { "hostInfoVersion": "0x0110", "pciVendorId": "0x1B73", "pciDeviceId": "0x1100",
                                     "pciRevision": 0, "ports": [ { "protocol": "usb2" } ] } ] })");
  EXPECT_EQ(iface->GetHostInfoExt(v0, v1, v2, version), 0);
  EXPECT_EQ(version, 0x0110u);
  EXPECT_EQ(v0, 0x1B73u);
  EXPECT_EQ(v1, 0x1100u);
  EXPECT_EQ(v2, 0u);
}

// A controller has one HCIVERSION: the host identity reports what the
// capability register reads, for every version a bench profile can give, by
// either of its names.
struct HciVersionCase {
  // JSON members pasted straight before ", "ports"", so the text must hold at least one member and
  // end without a comma.
  const char* controllerFields;
  uint16_t version;
};

class HciVersionTest : public BenchFixture, public testing::WithParamInterface<HciVersionCase> {};

TEST_P(HciVersionTest, TheHostIdentityReportsTheCapabilityRegistersVersion) {
  StartBench((std::string(R"({ "controllers": [ { )") + GetParam().controllerFields +
              R"(, "ports": [ { "protocol": "usb2" } ] } ] })")
                 .c_str());
  uint16_t vendor = 0, device = 0, identityVersion = 0;
  uint8_t revision = 0;
  ASSERT_EQ(iface->GetHostInfoExt(vendor, device, revision, identityVersion), 0);
  uint32_t capLengthAndVersion = 0;
  ASSERT_EQ(iface->ReadRegister({rigsim::xhci::kSpaceCapability, 0}, capLengthAndVersion), 0);
  // The first capability dword keeps CAPLENGTH in its low byte and HCIVERSION in its upper 16
  // bits, so for version 0x0110 the shift by 16 leaves 0x0110.
  EXPECT_EQ(capLengthAndVersion >> 16, GetParam().version) << "HCIVERSION";
  EXPECT_EQ(identityVersion, GetParam().version) << "the host identity";
}

// The sixth case gives both names with the same value; the last gives neither and so expects the
// default 0x0120.
INSTANTIATE_TEST_SUITE_P(
    Profiles, HciVersionTest,
    testing::Values(HciVersionCase{R"("xhci": { "hciVersion": "0x0096" })", 0x0096},
                    HciVersionCase{R"("xhci": { "hciVersion": "0x0100" })", 0x0100},
                    HciVersionCase{R"("xhci": { "hciVersion": "0x0110" })", 0x0110},
                    HciVersionCase{R"("xhci": { "hciVersion": "0x0120" })", 0x0120},
                    HciVersionCase{R"("hostInfoVersion": "0x0096")", 0x0096},
                    HciVersionCase{R"("hostInfoVersion": "0x0100", "xhci": { "hciVersion": "0x0100" })", 0x0100},
                    HciVersionCase{R"("pciRevision": 1)", 0x0120}));

// An entry reads as first port, port count, major revision, minor revision: {5, 3, 3, 0} covers
// ports 5 to 7. The counts 4 + 3 + 1 add up to the 8 ports the controller reports.
TEST_F(XhciInterfaceTest, ListsOneEntryPerSupportedProtocol) {
  std::vector<_PortListStruct> list;
  EXPECT_EQ(iface->Get20And30PortAssignments(list), 0);
  // The last USB 3 port runs up to Gen 2: a USB 3.1 protocol of its own.
  EXPECT_EQ(list, (std::vector<_PortListStruct>{{1, 4, 2, 0}, {5, 3, 3, 0}, {8, 1, 3, 0x10}}));
}

TEST_F(XhciInterfaceTest, ALoopingCapabilityListEndsAsAFailureInsteadOfRunningForEver) {
  StartBench(R"({ "controllers": [ { "loopProtocolCapabilities": true,
      "ports": [ { "protocol": "usb2" }, { "protocol": "usb2" }, { "protocol": "usb3" } ] } ] })");
  std::vector<_PortListStruct> list;
  EXPECT_EQ(static_cast<uint32_t>(iface->Get20And30PortAssignments(list)), 0x80000000u);
  // Entries gathered before the failure stay in the list. The assertion also guards the two
  // indexed reads below.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], (_PortListStruct{1, 2, 2, 0}));
  EXPECT_EQ(list[1], (_PortListStruct{3, 1, 3, 0}));
  EXPECT_LE(list.size(), 256u) << "the walk is bounded";
}

TEST_F(XhciInterfaceTest, ResetAttachedDeviceResetsTheDeviceInThatSlotAndNoOtherPort) {
  // Enumeration order decides the slots: the good device takes slot 1, the echo device slot 2. The
  // checks below depend on that.
  const Enumerated good = Enumerate(kGoodPort);
  ASSERT_EQ(good.slot, 1);
  ASSERT_EQ(bench->Attach(0, kEchoPort, "echo"), std::nullopt);
  const Enumerated echo = Enumerate(kEchoPort);
  ASSERT_EQ(echo.slot, 2);
  std::shared_ptr<rigsim::DeviceModel> goodDevice = bench->Device("ss-good");
  std::shared_ptr<rigsim::DeviceModel> echoDevice = bench->Device("echo");
  ASSERT_EQ(echoDevice->State(), rigsim::DeviceState::Address);

  EXPECT_EQ(iface->ResetAttachedDevice(echo.slot), 0);
  // The device's state is waited for instead of being assumed to have changed by the time the call
  // returns.
  AwaitCondition([&] { return echoDevice->State() == rigsim::DeviceState::Default; });
  EXPECT_EQ(echoDevice->State(), rigsim::DeviceState::Default) << "the device in slot 2 was reset";
  EXPECT_EQ(goodDevice->State(), rigsim::DeviceState::Address) << "the other device keeps its address";
  uint32_t portsc = 0;
  for (uint8_t port : {uint8_t{2}, kGoodPort}) {
    ASSERT_TRUE(iface->GetXHCIDevIOCTL()->GetPortStatus(port, &portsc, 4));
    // The cast to int prints the port as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(portsc & kPrc, 0u) << "port " << int(port) << " was not reset";
  }
  ASSERT_TRUE(iface->GetXHCIDevIOCTL()->GetPortStatus(kEchoPort, &portsc, 4));
  EXPECT_NE(portsc & kPrc, 0u) << "the echo device's own port was reset";
  uint8_t address = 0;
  // Addressing the slot a second time succeeds only because the reset took it out of the addressed
  // state.
  EXPECT_EQ(iface->EnumerateSetAddress(echo.slot, &address), 0) << "the slot is back in the default state";
  EXPECT_EQ(address, echo.slot);
  EXPECT_EQ(static_cast<uint32_t>(iface->ResetAttachedDevice(9)), 0x80000000u) << "no device in slot 9";
}

TEST_F(XhciInterfaceTest, SetAddressOfAnUnusedSlotFails) {
  // The 0x55 marker shows that a failed call leaves the caller's address untouched.
  uint8_t address = 0x55;
  EXPECT_EQ(static_cast<uint32_t>(iface->EnumerateSetAddress(7, &address)), 0x80007003u);
  EXPECT_EQ(address, 0x55);
  EXPECT_EQ(static_cast<uint32_t>(iface->EvaluateContext(nullptr, 64)), 0x8000700Au);
}

TEST_F(XhciInterfaceTest, DestructionDeletesEverySlotUnlessInPrimitiveMode) {
  const Enumerated good = Enumerate(kGoodPort);
  // make_unique builds the new interface before the assignment destroys the old one, so the old
  // destructor's slot deletion runs while the new interface already exists.
  iface = std::make_unique<CXHCITSInterface>(handles.get());  // the old one sends DeleteSlot(0) as it goes
  uint8_t buffer[18] = {};
  tagTS_CONTROL_REQUEST request = GetDescriptor(0x0100, buffer, sizeof buffer);
  EXPECT_EQ(static_cast<uint32_t>(iface->DoRequest(request, good.ep0, nullptr, 1000)), 0x80000000u)
      << "endpoint 0 went with its slot";

  ASSERT_EQ(bench->Attach(0, kEchoPort, "echo"), std::nullopt);
  const Enumerated echo = Enumerate(kEchoPort);
  {
    // The inner block ends this interface's life before the request below, which then shows
    // whether the echo device's slot outlived it.
    CXHCITSInterface primitive(handles.get());
    primitive.SetPrimitiveMode(true);
  }
  // 18 is the byte count of a whole device descriptor, so endpoint 0 of the slot still transfers
  // data.
  EXPECT_EQ(iface->DoRequest(request, echo.ep0, nullptr, 1000), 18) << "a primitive-mode interface deleted no slot";
}

}  // namespace
}  // namespace rstest
