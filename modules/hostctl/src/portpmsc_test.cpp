// TD 1.06, the PORTPMSC register test. On the USB 2 root ports: the
// reserved bits read 0 (phase A), a software L1 request to an attached
// high-speed device takes the link to L1 (phase B), an HCRST clears
// PORTPMSC and L1S ignores software's writes (phase C), and a Light HC
// Reset leaves PORTPMSC alone (phase D). On the USB 3 root ports: FLA
// cleared by a connect, U1 Timeout and FLA by a hot reset, all three fields
// by an HCRST. The rules that judge a value are functions of their own, so
// each runs on a table of values without the rig.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"
#include "register_layout.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>

#include <iterator>
#include <utility>

namespace hostctl {

namespace {

constexpr uint8_t kSpeedSuper = 4;
constexpr uint8_t kSpeedSuperPlus = 9;
constexpr uint32_t kMaxUsb32Gen2x1 = 2;

constexpr uint16_t kVersion096 = 0x0096;
constexpr uint16_t kVersion100 = 0x0100;

// USB 2 PORTPMSC fields.
constexpr uint32_t kL1StatusMask = 0x7;
constexpr uint32_t kL1Success = 1;
constexpr uint32_t kRwe = 1u << 3;
constexpr uint32_t kHirdMask = 0xF0;
constexpr uint32_t kL1DeviceSlotMask = 0xFF00;
constexpr uint32_t kL1DeviceSlotShift = 8;
constexpr uint32_t kTestControlMask = 0xF0000000u;

// USB 3 PORTPMSC fields.
constexpr uint32_t kU1TimeoutMask = 0xFF;
constexpr uint32_t kU2TimeoutMask = 0xFF00;
constexpr uint32_t kFla = 1u << 16;

// PORTSC fields the L1 entry reads.
constexpr uint32_t kPlsMask = 0x1E0;
constexpr uint32_t kPlsShift = 5;
constexpr uint32_t kPlsL1 = 2;

constexpr uint32_t kAssertL1Ack = 414;
constexpr uint32_t kAssertLhcrstCleared = 493;
constexpr uint32_t kAssertLwsReadsZero = 589;
constexpr uint32_t kAssertL1Success = 652;
constexpr uint32_t kAssertL1StatusReadOnly = 653;
constexpr uint32_t kAssertUsb2Reserved = 660;
constexpr uint32_t kAssertU1TimeoutByReset = 643;
constexpr uint32_t kAssertFlaByReset = 647;
constexpr uint32_t kAssertFlaByConnect = 648;
// A hot reset that never completes: the port reset rows of section 4.19.2.
constexpr uint32_t kAssertPortResetCompletes = 398;

constexpr uint32_t kHcrstFaults[] = {654, 655, 656, 657, 658};
constexpr uint32_t kUsb3HcrstFaults[] = {644, 645, 646};

}  // namespace

uint32_t EndpointAddressToDci(uint8_t endpointAddress) {
  return 2u * (endpointAddress & 0x0Fu) + (endpointAddress >> 7);
}

std::vector<uint8_t> Usb3PhaseSpeeds(uint8_t speed, bool exposedGen1, bool exposedGen2, uint32_t maxUsb32Speed) {
  if (speed == kSpeedSuper && exposedGen1) return {kSpeedSuper};
  if (speed != kSpeedSuperPlus || !exposedGen2) return {};
  if (maxUsb32Speed >= kMaxUsb32Gen2x1) return {kSpeedSuper, kSpeedSuperPlus};
  return {kSpeedSuper};
}

ReservedPortpmscBits Usb2PortpmscReservedBits(uint16_t hciVersion) {
  if (hciVersion == kVersion096) return {0x0FFF0000u, 0x0FFF0000u};
  // Bit 25 is written 0: a 1.0 controller may use it.
  if (hciVersion >= kVersion100) return {0x0FFE0000u, 0x0DFE0000u};
  return {0, 0};
}

L1EntryCheck JudgeL1Entry(uint32_t portsc, uint32_t portpmsc) {
  if ((portsc & portsc_bits::kPp) == 0) return L1EntryCheck::PortPower;
  if ((portsc & portsc_bits::kCcs) == 0) return L1EntryCheck::Connect;
  if ((portsc & portsc_bits::kPed) == 0) return L1EntryCheck::Enable;
  if ((portsc & portsc_bits::kPr) != 0) return L1EntryCheck::Reset;
  if (((portsc & kPlsMask) >> kPlsShift) != kPlsL1) return L1EntryCheck::LinkState;
  if ((portsc & portsc_bits::kLws) != 0) return L1EntryCheck::Lws;
  if ((portpmsc & kL1StatusMask) != kL1Success) return L1EntryCheck::L1Status;
  return L1EntryCheck::Holds;
}

uint32_t HcrstPortpmscFault(uint32_t portpmsc) {
  const uint32_t fields[] = {kL1StatusMask, kRwe, kHirdMask, kL1DeviceSlotMask, kTestControlMask};
  for (size_t i = 0; i < std::size(fields); ++i)
    if ((portpmsc & fields[i]) != 0) return kHcrstFaults[i];
  return 0;
}

const char* LhcrstPortpmscChange(uint32_t before, uint32_t after) {
  static constexpr std::pair<uint32_t, const char*> kFields[] = {
      {kL1StatusMask, "L1S shall not be affected by LHCRST"},
      {kRwe, "RWE shall not be affected by LHCRST"},
      {kHirdMask, "HIRD shall not be affected by LHCRST"},
      {kL1DeviceSlotMask, "L1 Device Slot shall not be affected by LHCRST"},
      {kTestControlMask, "Port test control shall not be affected by LHCRST"},
  };
  for (const auto& [mask, message] : kFields)
    if ((before & mask) != (after & mask)) return message;
  return nullptr;
}

uint32_t PortResetPortpmscFault(uint32_t portpmsc) {
  if ((portpmsc & kU1TimeoutMask) != 0) return kAssertU1TimeoutByReset;
  if ((portpmsc & kFla) != 0) return kAssertFlaByReset;
  return 0;
}

uint32_t Usb3HcrstPortpmscFault(uint32_t portpmsc) {
  const uint32_t fields[] = {kU1TimeoutMask, kU2TimeoutMask, kFla};
  for (size_t i = 0; i < std::size(fields); ++i)
    if ((portpmsc & fields[i]) != 0) return kUsb3HcrstFaults[i];
  return 0;
}

namespace {

constexpr uint32_t kL1WaitMs = 300;
constexpr uint32_t kAfterPortResetMs = 100;
constexpr uint32_t kLightResetWaitMs = 100;
constexpr uint32_t kHotResetWaitMs = 300;
constexpr uint32_t kRegisterPollMs = 1;
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kLhrc = 1u << 5;
using layout::kUsbCmd;
constexpr uint32_t kLhcrst = 1u << 7;
// LHCRST with INTE, HSEE, EWE, EU3S and the other upper bits; R/S, HCRST,
// CSS and CRS 0.
constexpr uint32_t kLightResetCommand = 0xFFFFFCFCu;
constexpr uint32_t kL1RequestPortsc = 0x10240u;  // LWS, PP, PLS 2 (U2/L1)
constexpr uint32_t kSpeedHigh = 3;
constexpr uint32_t kBulkOut = 2;
constexpr uint32_t kBulkPacketBytes = 512;
constexpr uint32_t kTransferRingTrbs = 256;
constexpr uint8_t kFirstConfiguration = 1;
constexpr const char* kBelowHubLine =
    "Device is connected below embedded hub. Cannot test L1C capability of host\n";

[[noreturn]] void FailAssertion(uint32_t id) {
  if (CXHCITestSuite* suite = CurrentSuite()) suite->LogAssertXHCI(kLevelFail, id);
  ThrowTestFailure();
}

[[noreturn]] void FailWithMessage(const char* text) {
  LogFailMessage(CurrentSuite(), text);
  ThrowTestFailure();
}

void AssertNoFault(uint32_t id) {
  if (id != 0) FailAssertion(id);
}

void UpdateUi() { CUIUpdate::DoUpdate(false, false); }

// Stop, forget the host's structures, new rings of the given sizes (with
// an HCRST between when asked), every slot, run.
void ReinitialiseController(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs,
                            bool resetController) {
  if (!SetRunStop(0)) {
    LogText(CurrentSuite(), kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  if (resetController) ResetHC();
  HostSetUpPrimaryEventRing(state, {eventTrbs}, true);
  CreateCommandRing(state, {commandTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  if (!SetRunStop(1)) {
    LogSuiteText(kLevelError, "StartHC timeout.\n");
    ThrowTestFailure();
  }
}

CXHCIPortRegs& PortOf(HOST_CONTROLLER_STATE& state, uint32_t portKey) {
  return *GetPortRegs(GetPortRegsMap(state), portKey, false);
}

// A root port with a connector, of the major revision.
bool IsExposedRootPort(CXHCIPortRegs& port, uint8_t major) {
  return port.IsRootPort() && port.IsRemovable() && port.GetMajorRevision() == major;
}

// Phase A.
void CheckUsb2ReservedBits(HOST_CONTROLLER_STATE& state, uint16_t version) {
  const ReservedPortpmscBits bits = Usb2PortpmscReservedBits(version);
  if (bits.mask == 0) return;
  for (auto& [key, port] : GetPortRegsMap(state).ports) {
    if (!IsExposedRootPort(*port, 2)) continue;
    if ((port->ReadPortPMSC() & bits.mask) != 0) FailAssertion(kAssertUsb2Reserved);
    port->WritePortPMSC(bits.written);
    if ((port->ReadPortPMSC() & bits.mask) != 0) FailAssertion(kAssertUsb2Reserved);
  }
}

// The port reset a high-speed device needs before it is addressed.
void ResetHighSpeedPort(CXHCIPortRegs& port) {
  if ((port.GetPortSpeed() & 0xFF) != kSpeedHigh) return;
  port.ResetPort();
  kx::platform::SleepMs(kAfterPortResetMs);
}

// The SuperMUTT's first bulk OUT loop-back endpoint configured on the slot.
void ConfigureLoopbackEndpoint(HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input, uint8_t slotId,
                               CXHCITransferRing& control) {
  namespace ep = context_fields::endpoint;
  const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
  const uint32_t index = FindLoopbackEndpoint(table, kTransferBulk, 0, nullptr);
  const uint32_t dci = EndpointAddressToDci(table.at(index).EpAddress());
  // A table naming an endpoint the device context has no room for is the device's fault.
  FailUnless(dci >= 2 && dci < kDeviceContextIndexCount,
             "The loop-back endpoint of the endpoint table names no endpoint context.");
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(context_fields::slot::kContextEntries, dci);
  SlotContextWrite(*slot);
  InputContextClearAddFlags(input);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dci, state.csz);
  out->Set(ep::kEpType, kBulkOut);
  out->Set(ep::kMaxPacketSize, kBulkPacketBytes);
  out->Set(ep::kCErr, 3);
  out->Set(ep::kAverageTrbLength, kBulkPacketBytes);
  out->CreateTransferRing({kTransferRingTrbs});
  out->Write();
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Configure Endpoint Command failed.");
  VenReconnect(control);
  // Asked of a SuperMUTT only, as everywhere the module pings one.
  PingComplianceDevice(control, true);
}

// Phase B step 5 (phase D step 3 with `again`): the device enumerated and
// configured; the slot id. `shown` is the port an Address Device failure
// reports.
uint8_t EnumerateDevice(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, CXHCIPortRegs& shown, bool again) {
  CXHCIEventTrb event;
  HostEnableSlot(state, event);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Enable Slot Command failed.");
  const auto slotId = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  const uint32_t speed = port.GetPortSpeed() & 0xFF;
  InputContextSetUpSlot(input, port, speed);
  InputContextSetUpControlEndpoint(input, speed);
  HostAddressDevice(state, event, slotId, input, 0);
  if (event.CompletionCode() != kCompletionSuccess) {
    event.Dump(kLevelInfo);
    LogPortStatus(shown.GetPortNumber(), shown.ReadPortSC());
    FailWithMessage("Address Device (BSR=0) Command failed.");
  }
  CXHCIEndpointContext& ep0 = *ContextBufferGetEndpointContext(input, 1, state.csz);
  // The default control endpoint's copy read again from the input context
  // before its ring is used.
  ep0.Read();
  CXHCITransferRing* control = ep0.GetTransferRing();
  ThrowUnless(control != nullptr);
  SetConfiguration(*control, kFirstConfiguration);
  if (!again && IsSuperMuttDevice(*control)) ConfigureLoopbackEndpoint(state, input, slotId, *control);
  return slotId;
}

// Phase B step 6 (phase D's with `again`: a wrong link state is logged, not
// ended on).
void RequestL1(CXHCIPortRegs& port, uint8_t slotId, bool again) {
  port.WritePortPMSC(uint32_t{slotId} << kL1DeviceSlotShift);
  port.WritePortSC(kL1RequestPortsc);
  kx::platform::SleepMs(kL1WaitMs);
  const uint32_t portsc = port.ReadPortSC();
  const uint32_t pmsc = port.ReadPortPMSC();
  L1EntryCheck check = JudgeL1Entry(portsc, pmsc);
  if (check == L1EntryCheck::LinkState) {
    LogFailMessage(CurrentSuite(), "The xHC shall set the PLS field to 2 in the PORTSC register.");
    if (!again) FailAssertion(kAssertL1Ack);
    // The fields after the link state are judged as ever.
    check = JudgeL1Entry((portsc & ~kPlsMask) | (kPlsL1 << kPlsShift), pmsc);
  }
  switch (check) {
    case L1EntryCheck::Holds:
    case L1EntryCheck::LinkState: return;
    case L1EntryCheck::PortPower: FailWithMessage("The xHC shall set the PP flag to 1 in the PORTSC register.");
    case L1EntryCheck::Connect: FailWithMessage("The xHC shall set the CCS flag to 1 in the PORTSC register.");
    case L1EntryCheck::Enable: FailWithMessage("The xHC shall set the PED flag to 1 in the PORTSC register.");
    case L1EntryCheck::Reset: FailWithMessage("The xHC shall set the PR flag to 0 in the PORTSC register.");
    case L1EntryCheck::Lws: FailAssertion(kAssertLwsReadsZero);
    case L1EntryCheck::L1Status: FailAssertion(kAssertL1Success);
  }
}

// Phase C.
void CheckHcrstDefaults(HOST_CONTROLLER_STATE& state, uint32_t portKey) {
  ResetHC();
  CXHCIPortRegs& port = PortOf(state, portKey);
  const uint32_t pmsc = port.ReadPortPMSC();
  AssertNoFault(HcrstPortpmscFault(pmsc));
  LogSuiteText(kLevelInfo, "Setting L1S field in PORTPMSC register\n");
  UpdateUi();
  port.WritePortPMSC((pmsc & ~kL1StatusMask) | kL1Success);
  kx::platform::SleepMs(kL1WaitMs);
  if ((port.ReadPortPMSC() & kL1StatusMask) != 0) FailAssertion(kAssertL1StatusReadOnly);
  ReinitialiseController(state, 8, 4, false);
}

// Polls a register until `done` holds, reading without a pause but for a
// 1 ms sleep, so that virtual time moves on; false after `limitMs`.
template <typename Read, typename Done>
bool PollRegister(Read read, Done done, uint32_t limitMs) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    const bool late = kx::platform::MonotonicMs() - start >= limitMs;
    if (done(read())) return true;
    if (late) return false;
    kx::platform::SleepMs(kRegisterPollMs);
  }
}

// Phase D.
TEST_STATUS CheckLightReset(HOST_CONTROLLER_STATE& state, uint16_t version, uint32_t phaseBKey, bool phaseBL1c) {
  LogSuiteText(kLevelInfo, "Testing LightHCResetCapability\n");
  UpdateUi();
  uint32_t portKey = 0;
  TEST_STATUS status = ConnectCheck(kSpeedTypeHigh, false, &portKey, 0, "a L1 capable USB 2.0");
  if (version >= kVersion100 || phaseBL1c) {
    // A port of a hub has no PORTPMSC: its L1 request fails the test.
    CXHCIPortRegs& port = PortOf(state, portKey);
    ResetHighSpeedPort(port);
    const uint8_t slotId = EnumerateDevice(state, port, PortOf(state, phaseBKey), true);
    RequestL1(port, slotId, true);
  }
  CXHCIPortRegs& phaseBPort = PortOf(state, phaseBKey);
  const uint32_t before = phaseBPort.ReadPortPMSC();
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmd, kLightResetCommand);
  const bool cleared = PollRegister([] { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmd); },
                                    [](uint32_t usbcmd) { return (usbcmd & kLhcrst) == 0; }, kLightResetWaitMs);
  if (!cleared) FailAssertion(kAssertLhcrstCleared);
  if (const char* change = LhcrstPortpmscChange(before, phaseBPort.ReadPortPMSC())) FailWithMessage(change);
  ReinitialiseController(state, 8, 4, false);
  return status;
}

// Phases B to D; the status the connect checks leave.
TEST_STATUS TestUsb2Ports(HOST_CONTROLLER_STATE& state, uint16_t version) {
  ReinitialiseController(state, 256, 8, true);
  uint32_t portKey = 0;
  TEST_STATUS status = ConnectCheck(kSpeedTypeHigh, false, &portKey, 0, "a L1 capable") | 1u;
  CXHCIPortRegs* port = &PortOf(state, portKey);
  ResetHighSpeedPort(*port);
  const bool l1c = port->IsL1Capable();
  if (version < kVersion100 && !l1c) {
    LogSuiteFormatted(kLevelInfo, "Not testing L1.  HCI = %x  L1C for this device port = %d", version,
                      static_cast<int>(l1c));
    UpdateUi();
  } else if (!port->IsRootPort()) {
    LogSuiteText(kLevelFail, kBelowHubLine);
    status |= kLevelFail;
    port = &PortOf(state, port->GetRootPortNumber());
  } else {
    const uint8_t slotId = EnumerateDevice(state, *port, *port, false);
    RequestL1(*port, slotId, false);
  }
  const uint32_t phaseBKey = port->GetPortKey();
  CheckHcrstDefaults(state, phaseBKey);
  if ((CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) & kLhrc) != 0)
    status |= CheckLightReset(state, version, phaseBKey, l1c);
  return status;
}

// The USB 3 phase, for one speed type.
TEST_STATUS TestUsb3Speed(HOST_CONTROLLER_STATE& state, uint8_t speed) {
  ReinitialiseController(state, 8, 4, false);
  LogSuiteFormatted(kLevelInfo, "\nTesting %s\n", speed == kSpeedSuper ? "Super" : "SSPlus");
  uint32_t portKey = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &portKey, 0, nullptr);
  CXHCIPortRegs& port = PortOf(state, portKey);
  uint32_t pmsc = port.ReadPortPMSC();
  if ((pmsc & kFla) != 0) FailAssertion(kAssertFlaByConnect);
  port.WritePortPMSC((pmsc & ~kU1TimeoutMask) | 1u | kFla);
  kx::platform::SleepMs(kL1WaitMs);
  LogSuiteFormatted(kLevelInfo, "Issuing hot reset on port %d\n", static_cast<int>(port.GetPortNumber()));
  UpdateUi();
  port.WritePortSC((port.ReadPortSC() & ~portsc_bits::kPed) | portsc_bits::kPr);
  const bool reset = PollRegister([&port] { return port.ReadPortSC(); },
                                  [](uint32_t portsc) { return (portsc & portsc_bits::kPr) == 0; }, kHotResetWaitMs);
  if (!reset) FailAssertion(kAssertPortResetCompletes);
  LogSuiteText(kLevelInfo, "checking PORTSC fields after hot reset\n");
  pmsc = port.ReadPortPMSC();
  AssertNoFault(PortResetPortpmscFault(pmsc));
  port.WritePortPMSC((pmsc & ~(kU1TimeoutMask | kU2TimeoutMask | kFla)) | 1u);
  ResetHC();
  AssertNoFault(Usb3HcrstPortpmscFault(port.ReadPortPMSC()));
  return status;
}

struct PortpmscArgument {
  uint8_t speed;
};

TEST_STATUS PortpmscTestBody(void* argument) {
  const uint8_t speed = static_cast<const PortpmscArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ResetHC();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  const bool gen1 = HasExposedGen1RootPort(map);
  const bool gen2 = HasExposedGen2RootPort(map);
  const bool usb2 = HasExposedUsb2RootPort(map);
  const uint16_t version = GetHciVersion();
  LogSuiteFormatted(kLevelInfo, "HCI version = %x\n", version);
  UpdateUi();
  TEST_STATUS status = 1;
  if (usb2) {
    CheckUsb2ReservedBits(state, version);
    status = TestUsb2Ports(state, version);
  }
  for (auto& [key, port] : GetPortRegsMap(state).ports)
    if (IsExposedRootPort(*port, 3)) port->WritePortPMSC(port->ReadPortPMSC() | kFla);
  for (const uint8_t s : Usb3PhaseSpeeds(speed, gen1, gen2, GetMaxUsb32Speed())) status |= TestUsb3Speed(state, s);
  return status;
}

}  // namespace

}  // namespace hostctl

TEST_STATUS TD_1_06_PORTPMSCRegisterTest(CXHCITestSuite* suite, uint8_t speed) {
  hostctl::PortpmscArgument argument{speed};
  return RunXhciTest(suite, "TD.1.06 PORTPMSC Register Test", hostctl::PortpmscTestBody, &argument);
}
