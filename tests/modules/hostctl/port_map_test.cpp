// The port map on the simulated controller: the build from the Supported
// Protocol capabilities (and its refusals), the reset of connected root
// ports, the hubs behind ports without a connector with their own ports
// (hub class requests, their configuration), the non-hub device whose slot is
// given back, what the root port operations write, and which ports count as
// exposed for a test.
#include "device_fixture.h"

#include <hostctl/extended_capabilities.h>
#include <hostctl/hub_requests.h>
#include <hostctl/logging.h>

#include <rigsim/hub_model.h>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <promptkit/gui_event.h>

#include <variant>

namespace hostctltest {
namespace {

constexpr uint32_t kPortsc1 = 0x400;

class PortMap : public DeviceFixture {
 protected:
  PORT_REGS_MAP& Map() { return GetPortRegsMap(*state); }
  bool Logged(const std::string& part) const {
    for (const auto& line : log->lines)
      if (line.text.find(part) != std::string::npos) return true;
    return false;
  }
  // Setup Stage TRBs on a slot's default control ring: (bmRequestType, bRequest, wValue, wLength).
  static std::vector<std::array<uint32_t, 4>> Setups(const CXHCITransferRing& ring) {
    std::vector<std::array<uint32_t, 4>> out;
    for (uint32_t i = 0; i < ring.cursor->trbIndex; ++i) {
      const CXHCITrb trb = TrbAt(ring, 0, i);
      if (trb.Type() == kTrbSetupStage)
        out.push_back({trb.words[0] & 0xFF, (trb.words[0] >> 8) & 0xFF, trb.words[0] >> 16, trb.words[1] >> 16});
    }
    return out;
  }
  // Configure Endpoint commands placed on the command ring so far.
  uint32_t ConfigureEndpoints() const {
    const CXHCICommandRing& ring = *state->structures.commandRing;
    uint32_t n = 0;
    for (uint32_t s = 0; s < ring.SegmentCount(); ++s)
      for (uint32_t i = 0; i < ring.Segment(s).trbCount; ++i)
        n += TrbAt(ring, s, i).Type() == kTrbConfigureEndpointCommand;
    return n;
  }
  CXHCITransferRing& HubRing(const EXTERNAL_HUB& hub) {
    return *ContextBufferGetEndpointContext(*hub.inputContext, 1, state->csz)->GetTransferRing();
  }
};

// ---- builds that end in a failure, or in nothing ----

struct BuildCase {
  const char* name;
  std::string xhci;
  std::string controller;
  const char* line;
  TEST_STATUS level;
  bool fails;
  std::map<int, std::string> devices = {};
};

const BuildCase kBuilds[] = {
    {"NoSupportedProtocol", "\"faults\": [ \"noSupportedProtocol\" ]", "",
     "xHCI Supported Protocol Capability was not found.\n", kLevelWarning, false},
    {"PortZero", "\"faults\": [ \"protocolPortZero\" ]", "", "BuildPortRegsMap:  Invalid port number 0\n", kLevelFail,
     true},
    {"PortAboveMaxPorts", "\"faults\": [ \"protocolPortAboveMax\" ]", "",
     "BuildPortRegsMap:  Invalid port number 5\n", kLevelFail, true},
    {"DuplicatedPort", "\"faults\": [ \"overlappingPortRanges\" ]", "", "Duplicated port number 2\n", kLevelFail, true},
    // The integrated device that is no hub cannot give its slot back.
    {"DisableSlotRefused", "\"faults\": [ \"disableSlotRefused\" ]", "", "Disable Slot Command failed.\n", kLevelFail,
     true, {{2, "hs"}}},
};

class Builds : public PortMap, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(Builds, EndWithTheirLine) {
  const BuildCase& c = GetParam();
  StartBench(FourPortBench(c.devices, c.xhci, c.controller));
  Initialize();
  const TEST_STATUS thrown = Thrown([&] { Map(); });
  EXPECT_EQ(thrown, c.fails ? kLevelFail : 0u);
  EXPECT_TRUE(HasLine(c.line, c.level)) << c.line;
  if (c.fails) {
    EXPECT_EQ(state->structures.portMap, nullptr) << "a failed build keeps no map";
  } else {
    EXPECT_TRUE(Map().ports.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Builds, ::testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortMap, ALoopingCapabilityListFailsWithTheWalksReason) {
  StartBench(FourPortBench({}, "", "\"loopProtocolCapabilities\": true,"));
  Initialize();
  EXPECT_EQ(Thrown([&] { Map(); }), kLevelFail);
  EXPECT_TRUE(Logged("The extended capability list does not end"));
}

TEST_F(PortMap, RootPortsCarryTheirCapabilitysFacts) {
  StartWith({}, "\"usb3MinorRevision\": 16, \"usb2Ihi\": 1");
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.ports.size(), 4u);
  for (uint32_t n = 1; n <= 4; ++n) {
    CXHCIPortRegs& p = *map.ports.at(n);
    EXPECT_EQ(p.GetPortKey(), n);
    EXPECT_TRUE(p.IsRootPort());
    EXPECT_EQ(p.GetRootPortNumber(), n);
    EXPECT_EQ(p.ProtocolName(), 0x20425355u);
    EXPECT_EQ(p.GetMajorRevision(), n <= 2 ? 2 : 3);
    EXPECT_EQ(p.Gen1Support(), n > 2);
    EXPECT_EQ(p.Gen2Support(), n > 2) << "minor 1.0 with more than one speed ID";
    EXPECT_EQ(p.IsL1Capable(), n <= 2) << "the USB 2 capability announces L1";
    EXPECT_EQ(p.IsRemovable(), n % 2 == 1) << "ports 2 and 4 have no connector";
    EXPECT_EQ(p.HasIntegratedHub(), n <= 2) << "the USB 2 capability announces an integrated hub";
    EXPECT_FALSE(p.IsHighSpeedOnly());
  }
  EXPECT_EQ(GetPortRegs(map, 9, true), nullptr);
  EXPECT_EQ(Thrown([&] { GetPortRegs(map, 9, false); }), kLevelFail);
  EXPECT_TRUE(HasLine("GetPort:  Invalid port number 9\n", kLevelError));
}

TEST_F(PortMap, TheOperatorsMaskMarksRootPortsNonRemovable) {
  StartWith({});
  suite->inaccessibleRootPorts = 0x4;  // port 3
  Initialize();
  EXPECT_FALSE(Map().ports.at(3)->IsRemovable());
  EXPECT_TRUE(Map().ports.at(3)->IsMarkedNonRemovable());
  EXPECT_TRUE(HasLine("Marking host port 3 as non-removable\n", kLevelInfo));
}

TEST_F(PortMap, FirstBuildOfTheProcessAloneLogsTheCapabilities) {
  if (RanInOwnProcess()) return;
  StartWith({});
  Initialize();
  ASSERT_TRUE(PortMapFirstBuildLogging());
  Map();
  for (const char* line : {"MaxPorts: 4\n", "Protocol Rev 2.00\n", "Port offset=1  PortCount=2  \n",
                           "Protocol Rev 3.00\n", "Gen1Support: yes  Gen2Support: no\n", "Port offset=3  PortCount=2  \n"})
    EXPECT_TRUE(HasLine(line, kLevelInfo)) << line;
  EXPECT_FALSE(PortMapFirstBuildLogging());
  log->lines.clear();
  state->structures.portMap.reset();
  EXPECT_EQ(Map().ports.size(), 4u);
  EXPECT_TRUE(log->lines.empty()) << log->lines.front().text;
}

// ---- devices found while building ----

TEST_F(PortMap, ADeviceOnARemovablePortIsResetButNotEnumerated) {
  StartWith({{1, "hs"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_TRUE(map.ports.at(1)->IsEnabled()) << "reset";
  EXPECT_FALSE(map.ports.at(1)->IsConnectChanged()) << "its change bits cleared";
  EXPECT_TRUE(map.hubs.empty());
  EXPECT_EQ(ConfigureEndpoints(), 0u);
  EXPECT_EQ(Enumerate(1).slot, 1u) << "no slot was taken";
}

TEST_F(PortMap, ANonHubIntegratedDeviceGivesItsSlotBack) {
  StartWith({{2, "hs"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_EQ(map.ports.size(), 4u);
  EXPECT_TRUE(map.hubs.empty());
  EXPECT_EQ(DcbaaEntry(*state->structures.dcbaa, 1), 0u) << "its device context freed";
  CXHCIEventTrb event;
  HostEnableSlot(*state, event);
  EXPECT_EQ(EventField(event, event_fields::kSlotId), 1u) << "slot 1 was disabled again";
  EXPECT_FALSE(HasNonRemovableRootPorts(map)) << "no hub";
}

TEST_F(PortMap, AnIntegratedHighSpeedHubJoinsWithItsPorts) {
  StartWith({{2, "hs-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  const EXTERNAL_HUB& hub = *map.hubs[0];
  EXPECT_EQ(hub.slotId, 1);
  EXPECT_EQ(hub.portCount, 4);
  EXPECT_EQ(hub.speed, kSpeedHigh);
  EXPECT_EQ(hub.bcdUSB, 0x0200);
  EXPECT_EQ(hub.rootPortNumber, 2);
  EXPECT_FALSE(hub.multiTT);
  EXPECT_FALSE(hub.transient);
  EXPECT_EQ(hub.idProduct, 0x4810);
  EXPECT_EQ(hub.statusEndpoint, 3) << "endpoint 81h";
  EXPECT_EQ(hub.hubDescriptor[1], 0x29);
  EXPECT_EQ(map.ports.size(), 8u);
  // The hub's requests: its descriptor as a USB 2 hub, then power on every port.
  const auto setups = Setups(HubRing(hub));
  EXPECT_NE(std::find(setups.begin(), setups.end(), std::array<uint32_t, 4>{0xA0, 6, 0x2900, 71}), setups.end());
  uint32_t powered = 0;
  for (const auto& s : setups) powered += s[0] == 0x23 && s[1] == 3 && s[2] == kPortFeaturePower;
  EXPECT_EQ(powered, 4u);
  EXPECT_EQ(ConfigureEndpoints(), 1u);
  // The slot as the controller keeps it: a hub of 4 ports, TT think time from
  // wHubCharacteristics (0049h: bits 5-6 = 2), the status endpoint running.
  XHCI_CONTEXT_BUFFER& device = *hub.deviceContext;
  XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(device);
  SlotContextRead(*slot);
  EXPECT_EQ(slot->Get(context_fields::slot::kHub), 1u);
  EXPECT_EQ(slot->Get(context_fields::slot::kNumberOfPorts), 4u);
  EXPECT_EQ(slot->Get(TrbField{2, 16, 2}), 2u);
  EXPECT_NE(ContextBufferGetEndpointContext(device, 3, state->csz)->Get(context_fields::endpoint::kEpState), 0u);

  for (uint32_t i = 1; i <= 4; ++i) {
    CXHCIPortRegs& p = *map.ports.at((1u << 16) | i);
    EXPECT_FALSE(p.IsRootPort());
    EXPECT_EQ(p.GetPortKey(), (1u << 16) | i);
    EXPECT_EQ(p.GetHubSlotId(), 1);
    EXPECT_EQ(p.GetRouteString(), i);
    EXPECT_EQ(p.GetRootPortNumber(), 2);
    EXPECT_EQ(p.GetMajorRevision(), 2);
    EXPECT_TRUE(p.IsRemovable());
    EXPECT_EQ(Thrown([&] { p.WritePortSC(0); }), kLevelFail);
    EXPECT_EQ(Thrown([&] { p.ReadPortPMSC(); }), kLevelFail);
    EXPECT_EQ(Thrown([&] { p.IsLinkStateChanged(); }), kLevelFail) << "a USB 2 hub has no link state change";
  }
  log->lines.clear();
  EXPECT_TRUE(HasNonRemovableRootPorts(map));
  EXPECT_TRUE(HasLine("    Port 2 is non-removable", kLevelInfo));
  EXPECT_TRUE(HasLine("    Port 4 is non-removable", kLevelInfo));
  EXPECT_EQ(log->lines.size(), 2u) << "root ports without a connector only, no hub port";
}

struct HubPortCase {
  uint8_t port;
  uint32_t speed;  // after the port's reset
};

class HubPorts : public PortMap, public ::testing::WithParamInterface<HubPortCase> {};

TEST_P(HubPorts, ResetGiveTheirDevicesSpeedAndADeviceThereIsAddressedThroughTheHub) {
  const HubPortCase& c = GetParam();
  StartWith({{2, "hs-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  CXHCIPortRegs& port = *map.ports.at((1u << 16) | c.port);
  kx::platform::SleepMs(200);  // the devices below connect after their power-on time
  if (c.speed == 0) {
    EXPECT_FALSE(port.IsConnected());
    EXPECT_EQ(port.GetPortSpeed(), 0u);
    return;
  }
  ASSERT_TRUE(port.IsConnected());
  EXPECT_TRUE(port.WaitForPortStatusChange(100)) << "the connect is a change";
  port.ResetPort();
  EXPECT_TRUE(port.IsEnabled());
  EXPECT_FALSE(port.IsConnectChanged()) << "the changes were cleared";
  EXPECT_EQ(port.GetPortSpeed(), c.speed);
  const Enumerated e = Enumerate(port.GetPortKey());
  uint8_t descriptor[18] = {};
  ControlTransfer(*e.ring, 0x80, 6, 0x0100, 0, 18, descriptor);
  EXPECT_EQ(descriptor[0], 0x12) << "reached through the hub's route";
  // The slot as placed: route string, and for the low-speed device the hub's TT.
  XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(*e.input);
  SlotContextRead(*slot);
  EXPECT_EQ(slot->Get(context_fields::slot::kRouteString), c.port);
  EXPECT_EQ(slot->Get(context_fields::slot::kRootHubPortNumber), 2u);
  EXPECT_EQ(slot->Get(context_fields::slot::kSpeed), c.speed);
  EXPECT_EQ(slot->Get(context_fields::slot::kTtHubSlotId), c.speed == kSpeedLow ? 1u : 0u);
  EXPECT_EQ(slot->Get(context_fields::slot::kTtPortNumber), c.speed == kSpeedLow ? c.port : 0u);
  // Suspended through the hub and back.
  port.SuspendPort();
  EXPECT_TRUE(port.IsSuspended());
  port.ResumePort();
  kx::platform::SleepMs(50);
  EXPECT_FALSE(port.IsSuspended());
  // Power off loses the device; power on brings it back.
  port.SetPortPower(false);
  kx::platform::SleepMs(20);
  EXPECT_FALSE(port.IsConnected());
  port.SetPortPower(true);
  kx::platform::SleepMs(200);
  EXPECT_TRUE(port.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Table, HubPorts,
                         ::testing::Values(HubPortCase{1, kSpeedHigh}, HubPortCase{3, kSpeedLow},
                                           HubPortCase{2, 0}));

TEST_F(PortMap, AnIntegratedSuperSpeedHubIsAskedForItsDescriptorAndDepth) {
  StartWith({{4, "ss-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  const EXTERNAL_HUB& hub = *map.hubs[0];
  EXPECT_EQ(hub.portCount, 2);
  EXPECT_EQ(hub.hubDescriptor[1], 0x2A);
  EXPECT_GE(hub.speed, kSpeedSuper);
  const auto setups = Setups(HubRing(hub));
  EXPECT_NE(std::find(setups.begin(), setups.end(), std::array<uint32_t, 4>{0xA0, 6, 0x2A00, 12}), setups.end());
  EXPECT_NE(std::find(setups.begin(), setups.end(), std::array<uint32_t, 4>{0x20, 12, 0, 0}), setups.end())
      << "SET_HUB_DEPTH";
  for (uint32_t i = 1; i <= 2; ++i) {
    CXHCIPortRegs& p = *map.ports.at((uint32_t{hub.slotId} << 16) | i);
    EXPECT_EQ(p.GetPortSpeed(), kSpeedSuper);
    EXPECT_TRUE(p.Gen1Support());
    EXPECT_FALSE(p.Gen2Support()) << "a Gen 1 hub";
    EXPECT_EQ(p.GetMajorRevision(), 3);
    EXPECT_NO_THROW(p.IsLinkStateChanged());
  }
  // A SuperSpeed hub port is suspended when its link is in U3; it has no
  // suspend bit to read.
  CXHCIPortRegs& first = *map.ports.at((uint32_t{hub.slotId} << 16) | 1);
  EXPECT_TRUE(first.WaitForPortStatusChange(100)) << "the device below connected";
  EXPECT_FALSE(map.ports.at((uint32_t{hub.slotId} << 16) | 2)->WaitForPortStatusChange(50)) << "nothing there";
  first.ResetPort();
  ASSERT_TRUE(first.IsEnabled());
  constexpr uint8_t kSetFeature = 3;
  constexpr uint16_t kPortLinkState = 5;
  for (const auto& [link, suspended] : {std::pair<uint16_t, bool>{3, true}, {0, false}}) {
    ControlTransfer(HubRing(hub), 0x23, kSetFeature, kPortLinkState, static_cast<uint16_t>(link << 8 | 1), 0, {});
    kx::platform::SleepMs(20);
    EXPECT_EQ(first.IsSuspended(), suspended) << "link state " << link;
  }
  // The resume from U3 to U0 is a link state change (C_PORT_LINK_STATE), until cleared.
  EXPECT_TRUE(first.IsLinkStateChanged());
  first.ClearChangeBits();
  EXPECT_FALSE(first.IsLinkStateChanged());
}

// Clearing a hub port's changes clears every one it shows: the warm reset's
// C_BH_PORT_RESET on a SuperSpeed hub and the over-current's
// C_PORT_OVER_CURRENT on a hub with per-port protection too, or the hub
// would go on naming the port in its status change bitmap.
struct HubChangeCase {
  const char* name;
  int rootPort;
  const char* hub;
  bool warmReset;       // else an over-current on hub port 1
  uint32_t changeBit;   // in wPortChange
};

class HubPortChanges : public PortMap, public ::testing::WithParamInterface<HubChangeCase> {};

TEST_P(HubPortChanges, AreAllClearedByClearChangeBits) {
  const HubChangeCase& c = GetParam();
  StartWith({{c.rootPort, c.hub}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  const EXTERNAL_HUB& hub = *map.hubs[0];
  CXHCIPortRegs& first = *map.ports.at((uint32_t{hub.slotId} << 16) | 1);
  kx::platform::SleepMs(200);  // the device below connects after its power-on time
  ASSERT_TRUE(first.WaitForPortStatusChange(100)) << "the device below connected";
  first.ResetPort();
  if (c.warmReset) {
    constexpr uint8_t kSetFeature = 3;
    constexpr uint16_t kBhPortReset = 28;
    ControlTransfer(HubRing(hub), 0x23, kSetFeature, kBhPortReset, 1, 0, {});
  } else {
    const auto overCurrent = rigsim::ParseBenchAction("overcurrent 0:" + std::to_string(c.rootPort) + "/1");
    ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(overCurrent));
    ASSERT_EQ(bench->Perform(std::get<rigsim::BenchAction>(overCurrent)), std::nullopt);
  }
  kx::platform::SleepMs(20);
  ASSERT_NE((first.ReadPortSC() >> 16) & c.changeBit, 0u) << "the change to clear";
  first.ClearChangeBits();
  EXPECT_EQ(first.ReadPortSC() >> 16, 0u) << "every change cleared";
}

INSTANTIATE_TEST_SUITE_P(Table, HubPortChanges,
                         ::testing::Values(HubChangeCase{"WarmResetOfASuperSpeedHubPort", 4, "ss-hub", true, 1u << 5},
                                           HubChangeCase{"OverCurrentOfAPortProtectedAlone", 2, "hs-hub", false,
                                                         1u << 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortMap, HubConfigureLeavesAConfiguredEndpointAlone) {
  StartWith({{2, "hs-hub"}});
  Initialize();
  EXTERNAL_HUB& hub = *Map().hubs.at(0);
  ASSERT_EQ(ConfigureEndpoints(), 1u);
  EXPECT_EQ(HubConfigure(hub, kSpeedHigh), 1u);
  EXPECT_EQ(ConfigureEndpoints(), 1u) << "no second Configure Endpoint";
  EXPECT_TRUE(HubSetHubDepth(hub)) << "a USB 2 hub: true";
}

TEST_F(PortMap, AHubWhoseFirstEndpointIsOutIsNotKept) {
  StartWith({{2, "hs-hub-out"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_TRUE(map.hubs.empty());
  EXPECT_EQ(map.ports.size(), 4u);
  EXPECT_EQ(ConfigureEndpoints(), 0u);
  // Its slot stays: the configuration asked again says 0x80000000.
  EXTERNAL_HUB hub;
  hub.slotId = 1;
  hub.bcdUSB = 0x0200;
  hub.inputContext = state->inputContexts[1].get();
  hub.deviceContext = DcbaaFindDeviceContext(*state->structures.dcbaa, 1);
  ASSERT_NE(hub.deviceContext, nullptr);
  EXPECT_EQ(HubConfigure(hub, kSpeedHigh), 0x80000000u);
  EXPECT_EQ(ConfigureEndpoints(), 0u);
}

// A configuration set the walk cannot go through fails the map's build
// without reading past what was read: a descriptor of bLength 0, or a hub
// interface with no endpoint after it within the set.
class HubSets : public PortMap, public ::testing::WithParamInterface<const char*> {};

TEST_P(HubSets, ThatAreBrokenFailTheBuild) {
  StartWith({{2, GetParam()}});
  Initialize();
  EXPECT_EQ(Thrown([&] { Map(); }), kLevelFail);
  EXPECT_TRUE(HasLine("Internal error processing interface descriptors\n", kLevelFail));
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HubSets, ::testing::Values("hs-hub-zero-length", "hs-hub-no-endpoint"));

// USB 3.1 and 3.2 are the minor revisions a USB 3 protocol may name.
class ProtocolRevisions : public PortMap, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(ProtocolRevisions, OfAnotherMinorAreLoggedAsInvalid) {
  const auto [minor, invalid] = GetParam();
  if (!PortMapFirstBuildLogging()) GTEST_SKIP() << "only a process's first build logs the capabilities";
  StartWith({}, "\"usb3MinorRevision\": " + std::to_string(minor));
  Initialize();
  Map();
  EXPECT_EQ(HasLine("Invalid Protocol Rev 3." + std::to_string(minor / 16) + "0\n", kLevelError), invalid);
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolRevisions,
                         ::testing::Values(std::pair<int, bool>{0x10, false}, std::pair<int, bool>{0x20, false},
                                           std::pair<int, bool>{0x30, true}));

// The hub interface behind another interface, one of six bytes (the
// shortest that holds its class), a stray byte of bLength 1 before the
// endpoint (stepped over by its length) and an endpoint whose bLength runs
// past wTotalLength while its fields lie within it: the hub's status
// endpoint is configured.
class HubInterfaces : public PortMap, public ::testing::WithParamInterface<const char*> {};

TEST_P(HubInterfaces, AreFoundAndTheirEndpointConfigured) {
  StartWith({{2, GetParam()}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  EXPECT_EQ(map.hubs[0]->portCount, 4);
  EXPECT_EQ(ConfigureEndpoints(), 1u) << "configured through its own interface's IN endpoint";
}

INSTANTIATE_TEST_SUITE_P(Table, HubInterfaces,
                         ::testing::Values("hs-hub-second-interface", "hs-hub-short-interface", "hs-hub-one-byte",
                                           "hs-hub-overrun"));

// The walk reads a capability in the last dword of the register space and
// stops at a pointer that leads beyond it.
TEST(CapabilityWalk, EndsAtTheRegisterSpacesEdge) {
  struct Case {
    uint32_t next;  // dwords from the capability at FFF0h
    bool ended;
    uint32_t visited;
  };
  for (const Case& c : {Case{0, true, 1}, Case{3, true, 2}, Case{4, false, 1}}) {
    const auto read = [&](uint32_t offset) { return offset == 0xFFF0u ? (c.next << 8) | 2u : 0xC0u; };
    std::vector<uint32_t> offsets;
    const hostctl::ExtendedCapabilityWalk walk =
        hostctl::WalkExtendedCapabilities(read, 0xFFF0, [&](uint32_t at, uint32_t) { offsets.push_back(at); });
    EXPECT_EQ(walk.ended, c.ended) << c.next;
    EXPECT_EQ(walk.visited, c.visited) << c.next;
    EXPECT_EQ(offsets.size(), c.visited) << c.next;
    EXPECT_EQ(walk.problem.empty(), c.ended) << walk.problem;
  }
}

TEST_F(PortMap, AFullSpeedHubGetsItsControlPacketSizeFromItsDescriptor) {
  StartWith({{2, "fs-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  const EXTERNAL_HUB& hub = *map.hubs[0];
  EXPECT_EQ(ContextBufferGetEndpointContext(*hub.deviceContext, 1, state->csz)->Get(context_fields::endpoint::kMaxPacketSize),
            64u);
}

TEST(HubDepth, CountsTheTiersAfterTheFirstUpToAnEmptyOneOrFive) {
  struct Case {
    uint32_t route;
    uint8_t depth;
  };
  for (const Case& c : {Case{0, 0}, Case{0x1, 0}, Case{0xF, 0}, Case{0x12, 1}, Case{0x1F, 1}, Case{0x321, 2},
                        Case{0x301, 0}, Case{0x3021, 1}, Case{0x54321, 4}, Case{0x654321, 5}, Case{0xFFFFF, 4},
                        Case{0x7654321, 5}}) {
    EXPECT_EQ(HubDepthOfRoute(c.route), c.depth) << std::hex << c.route;
  }
}

TEST_F(PortMap, TransientHubsJoinForACountAndLeaveAgain) {
  StartWith({{1, "hs-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_TRUE(map.hubs.empty()) << "a hub on a removable port is not probed by the build";
  EXPECT_EQ(AddTransientHubs(map), 1u);
  ASSERT_EQ(map.hubs.size(), 1u);
  EXPECT_TRUE(map.hubs[0]->transient);
  EXPECT_EQ(map.ports.size(), 8u);
  EXPECT_TRUE(map.ports.at((1u << 16) | 1)->IsOnTransientHub());
  RemoveTransientHubs(map);
  EXPECT_TRUE(map.hubs.empty());
  EXPECT_EQ(map.ports.size(), 4u);
}

// ---- what root port operations write ----

TEST_F(PortMap, SuspendAndResumeWriteOnlyLwsPowerAndTheLinkState) {
  StartWith({{1, "hs"}});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(1);
  iface->writes.clear();
  EXPECT_FALSE(port.IsLinkStateChanged());
  port.SuspendPort();
  kx::platform::SleepMs(20);
  EXPECT_TRUE(port.IsSuspended());
  port.ResumePort();
  kx::platform::SleepMs(50);
  EXPECT_FALSE(port.IsSuspended());
  EXPECT_TRUE(port.IsLinkStateChanged()) << "the resume ended in U0";
  EXPECT_EQ(WritesIn(kOperationalSpace),
            (std::vector<RegisterWrite>{{kOperationalSpace, kPortsc1, 0x00010260, false},
                                        {kOperationalSpace, kPortsc1, 0x00010200, false}}));
}

struct RefusalCase {
  const char* name;
  const char* device;  // on port 1, or "" for none
  bool powerOff;
  bool warm;
  const char* line;
};

const RefusalCase kRefusals[] = {
    {"NoDevice", "", false, false, "Port is not connected. Port Reset is not performed.\n"},
    {"NoPower", "hs", true, false, "Port power is off. Port Reset is not performed.\n"},
    {"WarmWithoutPower", "hs", true, true, "Port power is off. Port Reset is not performed.\n"},
};

class Refusals : public PortMap, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, WriteNothing) {
  const RefusalCase& c = GetParam();
  if (*c.device) StartWith({{1, c.device}});
  else StartWith({});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(1);
  if (c.powerOff) port.SetPortPower(false);
  iface->writes.clear();
  EXPECT_EQ(Thrown([&] { c.warm ? port.WarmResetPort() : port.ResetPort(); }), kLevelFail);
  EXPECT_TRUE(HasLine(c.line, kLevelError));
  EXPECT_TRUE(WritesIn(kOperationalSpace).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortMap, ResetClearsPedInItsWriteAndTheChangesAfterwards) {
  StartWith({{1, "hs"}});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(1);
  ASSERT_TRUE(port.IsEnabled());
  iface->writes.clear();
  port.ResetPort();
  const auto writes = WritesIn(kOperationalSpace);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].value & (portsc_bits::kPed | portsc_bits::kPr | portsc_bits::kWpr), portsc_bits::kPr)
      << "a USB 2 port: PR, PED written as 0";
  EXPECT_EQ(writes.back().value & portsc_bits::kPed, 0u);
  EXPECT_EQ(port.ReadPortSC() & 0x00FE0000u, 0u) << "no change bit left";
  EXPECT_TRUE(port.IsEnabled());
}

TEST_F(PortMap, AnotherEventMetWhileWaitingForTheResetIsDiscardedWithAWarning) {
  StartWith({{1, "hs"}});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(1);
  IssueNoOps(*state->structures.commandRing, 1);  // its completion waits on the ring
  port.ResetPort();
  EXPECT_TRUE(HasLine("The following unexpected Event was discarded while waiting for the Port Status Change Event "
                      "about the port 1.\n",
                      kLevelWarning));
  EXPECT_TRUE(port.IsEnabled());
}

TEST_F(PortMap, DumpNamesEveryField) {
  StartWith({});
  Initialize();
  Map().ports.at(3)->DumpPortSC(0xC0FF13E3u, kLevelWarning);
  EXPECT_TRUE(HasLine("Port3  PORTSC = 0xC0FF13E3\n", kLevelWarning));
  EXPECT_TRUE(HasLine("  CCS=1, PED=1, OCA=0, PR=0, PLS=15, PP=1, PortSpeed=4, PIC=0, PWS=1, CSC=1\n", kLevelWarning));
  EXPECT_TRUE(HasLine("  PEC=1, WRC=1, OCC=1, PRC=1, PLC=1, CEC=1, WCE=0, WDE=0, WOE=0, DR=1, WPR=1\n", kLevelWarning));
}

TEST_F(PortMap, PortsOfAGen2HubHaveGen2Support) {
  std::string text = FourPortBench({{4, "ssp-hub"}});
  const std::string fixed4 = R"({ "protocol": "usb3", "nonRemovable": true)";
  text.replace(text.find(fixed4), fixed4.size(), fixed4 + R"(, "maxSpeed": "SSP")");
  StartBench(text);
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u);
  EXPECT_GT(map.hubs[0]->speed, kSpeedSuper);
  CXHCIPortRegs& p = *map.ports.at((uint32_t{map.hubs[0]->slotId} << 16) | 1);
  EXPECT_TRUE(p.Gen1Support());
  EXPECT_TRUE(p.Gen2Support());
}

// A hub on a non-removable port whose link runs at Gen1x2 (Port Speed 6)
// is probed with a 512-byte default control endpoint, as at any speed above
// high speed, and kept.
TEST_F(PortMap, AHubOfAnotherSuperSpeedIsProbedAt512Bytes) {
  std::string text = FourPortBench({{4, "g1x2-hub"}});
  const std::string fixed4 = R"({ "protocol": "usb3", "nonRemovable": true)";
  text.replace(text.find(fixed4), fixed4.size(), fixed4 + R"(, "maxSpeed": "1x2S")");
  StartBench(text);
  Initialize();
  PORT_REGS_MAP& map = Map();
  ASSERT_EQ(map.hubs.size(), 1u) << "kept";
  EXPECT_EQ(map.hubs[0]->speed, 6u);
  EXPECT_EQ(map.hubs[0]->portCount, 2);
  EXPECT_FALSE(HasLine("Invalid port speed (6)\n", kLevelError));
}

TEST_F(PortMap, TheOperatorsHubMaskMarksHubPorts) {
  StartWith({{2, "hs-hub"}});
  // The hub-mask step's record of this hub: 4 ports, high speed, USB 2.0,
  // root port 2, no hub above it, its identity; port 1 has no connector.
  suite->hubMasks.push_back(HUB_MASK_RECORD{4, 3, 0x0200, 2, 0, 0x7A5C, 0x4810, 0x1});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_FALSE(map.ports.at((1u << 16) | 1)->IsRemovable());
  EXPECT_TRUE(map.ports.at((1u << 16) | 2)->IsRemovable());
}

TEST_F(PortMap, RootPowerWritesOnlyPortPower) {
  StartWith({{1, "hs"}});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(1);
  iface->writes.clear();
  port.SetPortPower(false);
  port.SetPortPower(true);
  EXPECT_EQ(WritesIn(kOperationalSpace), (std::vector<RegisterWrite>{{kOperationalSpace, kPortsc1, 0, false},
                                                                      {kOperationalSpace, kPortsc1, 0x200, false}}));
  EXPECT_NE(port.ReadPortSC() & portsc_bits::kPp, 0u);
}

// Each port's power management and link registers follow its PORTSC.
TEST_F(PortMap, ThePortRegistersOfAPortAreItsOwn) {
  StartWith({});
  Initialize();
  PORT_REGS_MAP& map = Map();
  iface->writes.clear();
  map.ports.at(3)->WritePortPMSC(0);
  map.ports.at(3)->WritePortLI(0);
  EXPECT_EQ(WritesIn(kOperationalSpace), (std::vector<RegisterWrite>{{kOperationalSpace, kPortsc1 + 0x24, 0, false},
                                                                      {kOperationalSpace, kPortsc1 + 0x28, 0, false}}));
}

struct ResetKindCase {
  const char* name;
  uint8_t port;
  const char* device;
  bool warm;
  uint32_t bit;  // PR or WPR in the reset's write
  bool ends;      // the port reports the reset's end (a USB 2 port takes no WPR)
};

const ResetKindCase kResetKinds[] = {
    {"Usb2Reset", 1, "hs", false, portsc_bits::kPr, true},
    {"Usb2WarmReset", 1, "hs", true, portsc_bits::kWpr, false},
    {"SuperSpeedReset", 3, "ss", false, portsc_bits::kWpr, true},
};

class ResetKinds : public PortMap, public ::testing::WithParamInterface<ResetKindCase> {};

TEST_P(ResetKinds, WriteTheirResetBit) {
  const ResetKindCase& c = GetParam();
  StartWith({{c.port, c.device}});
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(c.port);
  iface->writes.clear();
  const uint64_t start = kx::platform::MonotonicMs();
  const TEST_STATUS thrown = Thrown([&] { c.warm ? port.WarmResetPort() : port.ResetPort(); });
  // A reset that does not end is given one second.
  if (!c.ends) {
    const uint64_t waited = kx::platform::MonotonicMs() - start;
    EXPECT_GE(waited, 1000u);
    EXPECT_LT(waited, 1010u);
  }
  const auto writes = WritesIn(kOperationalSpace);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].value & (portsc_bits::kPr | portsc_bits::kWpr), c.bit);
  EXPECT_EQ(thrown, c.ends ? 0u : kLevelFail);
  EXPECT_EQ(HasLine("Port Reset timeout.\n", kLevelError), !c.ends);
}

INSTANTIATE_TEST_SUITE_P(Table, ResetKinds, ::testing::ValuesIn(kResetKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- waits for a port change or a detach ----

// Answers the detach prompt with a bench action: the device pulled from the
// root port or from a hub port below it, or the prompt's Abort pressed.
class DetachingOperator : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent* event, const char16_t*,
                                WINDOW_ARGS*) override {
    ++shown;
    if (alsoPlug != 0) {
      EXPECT_EQ(bench->Attach(0, alsoPlug, "ss"), std::nullopt);
    }
    if (stopRun) {
      CUIUpdate::GetUIUpdate()->AbortFunction(true);
    } else if (abort) {
      event->SignalEvent();
    } else if (hubPorts.empty()) {
      EXPECT_EQ(bench->Detach(0, rootPort), std::nullopt);
    } else {
      EXPECT_EQ(bench->DetachBelow(0, rootPort, hubPorts), std::nullopt);
    }
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++terminated;
    return 0;
  }
  rigsim::Bench* bench = nullptr;
  uint8_t rootPort = 0;
  std::vector<uint8_t> hubPorts;
  bool abort = false;
  bool stopRun = false;  // the run is stopped while the prompt is up (no button pressed)
  uint8_t alsoPlug = 0;  // a root port that gets a device first
  int shown = 0;
  int terminated = 0;
};

struct DetachCase {
  const char* name;
  std::map<int, std::string> devices;
  uint32_t portKey;
  bool abort;
  uint8_t alsoPlug = 0;
  bool stopRun = false;
};

const DetachCase kDetaches[] = {
    {"RootPort", {{1, "hs"}}, 1, false},
    {"RootPortAborted", {{1, "hs"}}, 1, true},
    // Another port's change comes first: its change bits are cleared and the wait goes on.
    {"RootPortAfterAnotherPortsChange", {{1, "hs"}}, 1, false, 3},
    {"HubPort", {{2, "hs-hub"}}, (1u << 16) | 1, false},
    {"HubPortAborted", {{2, "hs-hub"}}, (1u << 16) | 1, true},
    // The run is stopped with the device still there: the wait ends, aborted.
    {"RootPortRunStopped", {{1, "hs"}}, 1, false, 0, true},
    {"HubPortRunStopped", {{2, "hs-hub"}}, (1u << 16) | 1, false, 0, true},
};

class Detaches : public PortMap, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(Detaches, EndWhenTheDeviceIsGoneOrAbortWhenAsked) {
  const DetachCase& c = GetParam();
  StartWith(c.devices);
  DetachingOperator op;
  op.bench = bench.get();
  op.rootPort = c.portKey > 0xFFFF ? 2 : 1;
  if (c.portKey > 0xFFFF) op.hubPorts = {static_cast<uint8_t>(c.portKey & 0xFF)};
  op.abort = c.abort;
  op.alsoPlug = c.alsoPlug;
  op.stopRun = c.stopRun;
  suite->UserInputSlot() = &op;
  suite->BindLoggerAndInput();
  Initialize();
  CXHCIPortRegs& port = *Map().ports.at(c.portKey);
  kx::platform::SleepMs(200);
  ASSERT_TRUE(port.IsConnected());
  const TEST_STATUS thrown = Thrown([&] { port.WaitForDetach(); });
  EXPECT_EQ(op.shown, 1);
  CUIUpdate::GetUIUpdate()->AbortFunction(false);
  EXPECT_EQ(HasLine("Aborted.\n", kLevelAbort), c.abort) << "the line of the prompt's Abort";
  if (c.abort || c.stopRun) {
    EXPECT_EQ(thrown, kLevelAbort);
    EXPECT_TRUE(port.IsConnected());
  } else {
    EXPECT_EQ(thrown, 0u);
    EXPECT_EQ(op.terminated, 1) << "the prompt is closed";
    EXPECT_FALSE(port.IsConnected());
  }
  if (c.alsoPlug != 0) {
    CXHCIPortRegs& other = *Map().ports.at(c.alsoPlug);
    EXPECT_TRUE(other.IsConnected());
    EXPECT_FALSE(other.IsConnectChanged()) << "the other port's change was cleared";
  }
  suite->UserInputSlot() = nullptr;
  suite->BindLoggerAndInput();
}

INSTANTIATE_TEST_SUITE_P(Table, Detaches, ::testing::ValuesIn(kDetaches),
                         [](const auto& info) { return std::string(info.param.name); });

// A run the operator aborted ends a wait for a port change that does not come.
class AbortedRun : public PortMap {
 protected:
  void TearDown() override {
    CUIUpdate::GetUIUpdate()->AbortFunction(false);
    PortMap::TearDown();
  }
};

TEST_F(AbortedRun, EndsRootAndHubPortWaits) {
  StartWith({{2, "hs-hub"}});
  Initialize();
  PORT_REGS_MAP& map = Map();
  EXPECT_FALSE(map.ports.at(1)->WaitForPortStatusChange(50)) << "a quiet root port";
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_FALSE(map.ports.at((1u << 16) | 2)->WaitForPortStatusChange(50)) << "a quiet hub port";
  // Polled every 10 ms, it ends at the first poll that finds its 50 ms gone.
  const uint64_t waited = kx::platform::MonotonicMs() - start;
  EXPECT_GE(waited, 50u);
  EXPECT_LT(waited, 60u);
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  EXPECT_EQ(Thrown([&] { map.ports.at(1)->WaitForPortStatusChange(5000); }), kLevelAbort);
  // An unexpected event ends the wait at once when the run was aborted,
  // though the port's own change follows it.
  IssueNoOps(*state->structures.commandRing, 1);
  ASSERT_EQ(bench->Attach(0, 1, "hs"), std::nullopt);
  kx::platform::SleepMs(300);
  EXPECT_EQ(Thrown([&] { map.ports.at(1)->WaitForPortStatusChange(5000); }), kLevelAbort);
  EXPECT_EQ(Thrown([&] { map.ports.at((1u << 16) | 2)->WaitForPortStatusChange(5000); }), kLevelAbort);
}

// ---- exposed ports by speed type ----

struct ExposedCase {
  const char* name;
  const char* xhci;
  uint32_t mask;  // the operator's inaccessible root ports
  uint32_t speedType;
  bool root;
  bool expected;
  const char* line;
};

const ExposedCase kExposed[] = {
    {"AnyDevice", "", 0xF, 0, true, true, ""},
    {"Usb2Exposed", "", 0, 1, true, true, ""},
    {"Usb2Hidden", "", 0x1, 5, true, false, "There are no 2.0 exposed root ports.\n"},
    {"Gen1Exposed", "", 0, 4, true, true, ""},
    {"Gen2NeedsAMinorRevision", "", 0, 9, true, false, "There are no Enhanced SuperSpeed exposed root ports.\n"},
    {"Gen2Exposed", "\"usb3MinorRevision\": 16", 0, 9, true, true, ""},
    {"EitherGenForType10", "", 0, 10, true, true, ""},
    {"EitherGenForType10Gen2", "\"usb3MinorRevision\": 16", 0, 10, true, true, ""},
    {"NeitherGenForType10", "", 0x4, 10, true, false, "There are no Enhanced SuperSpeed exposed root ports.\n"},
    {"UnknownType", "", 0, 11, true, false, ""},
    {"NoHubPorts", "", 0, 4, false, false, "There are no SuperSpeed exposed hub ports.\n"},
    {"NoUsb2HubPorts", "", 0, 2, false, false, "There are no 2.0 exposed hub ports.\n"},
};

class Exposed : public PortMap, public ::testing::WithParamInterface<ExposedCase> {};

TEST_P(Exposed, PortsForASpeedType) {
  const ExposedCase& c = GetParam();
  StartWith({}, c.xhci);
  suite->inaccessibleRootPorts = c.mask;
  Initialize();
  Map();
  log->lines.clear();
  EXPECT_EQ(c.root ? HostHasExposedRootPorts(*state, c.speedType) : HostHasExposedHubPorts(*state, c.speedType),
            c.expected);
  if (*c.line) {
    EXPECT_TRUE(HasLine(c.line, kLevelInfo)) << c.line;
  } else {
    EXPECT_TRUE(log->lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Exposed, ::testing::ValuesIn(kExposed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortMap, ExposedHubPortsOfAnIntegratedHub) {
  StartWith({{2, "hs-hub"}});
  Initialize();
  EXPECT_TRUE(HostHasExposedHubPorts(*state, 3));
  EXPECT_FALSE(HostHasExposedHubPorts(*state, 4));
  EXPECT_TRUE(HasExposedUsb2RootPort(Map()));
  EXPECT_TRUE(HasExposedGen1RootPort(Map()));
  EXPECT_FALSE(HasExposedGen2RootPort(Map()));
}

}  // namespace
}  // namespace hostctltest
