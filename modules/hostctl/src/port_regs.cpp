/*
 * Keeps one object per USB port, under one interface for root ports and hub ports, and builds the
 * map that owns them. Root ports work through the controller's port registers and the events of
 * interrupter 0; hub ports send control requests to their hub and poll its status. GetPortRegsMap
 * builds the map on first use from the Supported Protocol capabilities, resets root ports that
 * hold a device, and probes the non-removable ones for hubs whose ports then join the map.
 * Transient hubs are added and removed in a separate pair of calls. The map hangs from the host
 * state, so ports taken from it last no longer than it does.
 */
#include "hostctl/port_regs.h"

#include "hostctl/commands.h"
#include "hostctl/device_setup.h"
#include "hostctl/extended_capabilities.h"
#include "hostctl/host_state.h"
#include "hostctl/hub_requests.h"
#include "hostctl/logging.h"
#include "hostctl/port_masks.h"
#include "hostctl/suite.h"
#include "register_layout.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>

#include <algorithm>
#include <atomic>


namespace {

// Port register sets start at 0x400 in operational space, one set of 0x10 bytes per port;
// RegisterOffset adds the port's place to these bases.
constexpr uint32_t kPortscBase = 0x400;
constexpr uint32_t kPortpmscBase = 0x404;
constexpr uint32_t kPortliBase = 0x408;
constexpr uint32_t kPortStride = 0x10;
// PP is part of both link writes because a 0 there would switch the port's power off. PED and the
// change bits stay 0, which leaves them as they are.
constexpr uint32_t kSuspendWrite = 0x00010260;  // LWS, PP, PLS = U3
constexpr uint32_t kResumeWrite = 0x00010200;   // LWS, PP, PLS = U0
constexpr uint32_t kPowerOnWrite = 0x00000200;
constexpr uint32_t kHubPortName = 0x00000020;
constexpr uint32_t kSupportedProtocolId = 2;
constexpr uint32_t kResetWaitMs = 1000;
constexpr uint32_t kPortSettleMs = 100;
constexpr uint32_t kDrainWaitMs = 100;
constexpr uint32_t kHubPollMs = 10;
constexpr RETURN_CODE kRunAborted = static_cast<RETURN_CODE>(0x90000000u);

// True until a build of the port map has run to its end. A build that fails leaves it set, so the
// next one logs the capabilities again.
std::atomic<bool> g_firstBuild{true};

// The port change and detach loops ask this between waits, so an aborted run ends there and not at
// the loop's time limit.
bool RunAborted() { return CUIUpdate::DoUpdate(false, true) == kRunAborted; }

[[noreturn]] void FailWithError(const char* line) {
  LogSuiteText(kLevelError, line);
  ThrowTestFailure();
}

// Root port waits need interrupter 0 to have its event ring already; without one the test fails
// here.
CXHCIEventRing& PrimaryEventRing() {
  CXHCIEventRing* ring = GetInterrupter(CurrentHostState(), 0).eventRing;
  ThrowUnless(ring != nullptr);
  return *ring;
}

// The Port ID of a Port Status Change Event is the top byte of its first dword: 0x05000000 is port
// 5. It names root ports only.
uint32_t PortIdOf(const CXHCITrb& event) { return event.words[0] >> 24; }

uint32_t ElapsedMs(uint64_t start) { return static_cast<uint32_t>(kx::platform::MonotonicMs() - start); }

// The hub mask the operator gave for a hub like this one (0 without one).
uint32_t OperatorHubMask(const EXTERNAL_HUB& hub) {
  const CXHCITestSuite* suite = CurrentSuite();
  if (suite == nullptr) return 0;
  // The first matching record decides; later records for the same kind of hub are not looked at.
  for (const HUB_MASK_RECORD& record : suite->hubMasks)
    if (IsSameHub(record, hub)) return record.nonRemovableMask;
  return 0;
}

// Gives the map one port object for each port of the hub, numbered from 1. A key already present
// fails the test, so a hub's ports must be gone from the map before they are added again.
void AddHubPorts(std::map<uint32_t, std::unique_ptr<CXHCIPortRegs>>& ports, EXTERNAL_HUB& hub, uint32_t mask) {
  for (uint32_t i = 1; i <= hub.portCount; ++i) {
    // The slot id sits above the 16-bit port number, which keeps hub ports apart from root ports,
    // whose keys are bare port numbers. Port 2 of the hub in slot 3 gets 0x30002.
    const uint32_t key = (uint32_t{hub.slotId} << 16) | i;
    if (ports.count(key) != 0) {
      LogSuiteFormatted(kLevelFail, "Duplicated port number %d SlotID %d\n", static_cast<int>(i), hub.slotId);
      ThrowTestFailure();
    }
    auto port = std::make_unique<CXHCIPortRegsHub>(hub, static_cast<uint8_t>(i));
    if (mask & PortMaskBit(i)) port->SetNonRemovable(true);
    ports.emplace(key, std::move(port));
  }
}

// Port Status Change Events waiting on the primary ring, taken until a wait
// of kDrainWaitMs gives none.
void DrainPortEvents(HOST_CONTROLLER_STATE& state) {
  // The loop ends only after a full quiet wait, so even an empty ring costs kDrainWaitMs.
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEventType(state, event, kDrainWaitMs, kTrbPortStatusChangeEvent);
    if (event.IsEmpty()) return;
  }
}

}  // namespace

// ---------------------------------------------------------------- root ports

CXHCIPortRegs::CXHCIPortRegs(uint32_t portKey, uint32_t protocolName, uint8_t major, uint8_t minor, bool l1c, bool hso,
                             bool ihi, bool gen1, bool gen2)
    : m_portKey(portKey),
      m_protocolName(protocolName),
      m_major(major),
      m_minor(minor),
      m_l1c(l1c),
      m_hso(hso),
      m_ihi(ihi),
      m_gen1(gen1),
      m_gen2(gen2) {}

CXHCIPortRegs::~CXHCIPortRegs() = default;

// Port numbers start at 1, so port 1 has PORTSC at 0x400 and port 3 at 0x420. Port 0 would wrap
// below the base; BuildPortRegsMap refuses to make one.
uint32_t CXHCIPortRegs::RegisterOffset(uint32_t base) const { return base + kPortStride * (GetPortNumber() - 1); }

// Drops the slot id of a hub port's key: 0x30002 gives 2. For a root port, key and number are the
// same.
uint32_t CXHCIPortRegs::GetPortNumber() const { return m_portKey & 0xFFFF; }
uint32_t CXHCIPortRegs::GetPortKey() const { return m_portKey; }
uint8_t CXHCIPortRegs::GetMajorRevision() const { return m_major; }
uint8_t CXHCIPortRegs::GetMinorRevision() const { return m_minor; }

uint32_t CXHCIPortRegs::ReadPortSC() {
  return CXHCITestSuite::ReadRegister32(kOperationalSpace, RegisterOffset(kPortscBase));
}
void CXHCIPortRegs::WritePortSC(uint32_t value) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, RegisterOffset(kPortscBase), value);
}
uint32_t CXHCIPortRegs::ReadPortPMSC() {
  return CXHCITestSuite::ReadRegister32(kOperationalSpace, RegisterOffset(kPortpmscBase));
}
void CXHCIPortRegs::WritePortPMSC(uint32_t value) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, RegisterOffset(kPortpmscBase), value);
}
uint32_t CXHCIPortRegs::ReadPortLI() {
  return CXHCITestSuite::ReadRegister32(kOperationalSpace, RegisterOffset(kPortliBase));
}
void CXHCIPortRegs::WritePortLI(uint32_t value) {
  CXHCITestSuite::WriteRegister32(kOperationalSpace, RegisterOffset(kPortliBase), value);
}

// Takes events off the primary ring until one reports a change on this port; false means the time
// ran out. Other events met on the way are logged and lost, so a caller must not count on finding
// them later. The wait does not tell which change happened: an older event for this port ends it
// just as well.
bool CXHCIPortRegs::WaitForPortStatusChange(uint32_t milliseconds) {
  CXHCIEventRing& ring = PrimaryEventRing();
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    const uint32_t elapsed = ElapsedMs(start);
    // Waits are cut into slices of at most 1000 ms so that an abort is noticed: a limit of 2500
    // gives 1000, 1000 and 500. Past the limit the wait is 0, which still picks up events already
    // queued.
    const uint32_t wait = elapsed >= milliseconds ? 0 : std::min<uint32_t>(milliseconds - elapsed, 1000);
    const CXHCIEventTrb event = ring.WaitForEvent(wait);
    if (event.IsEmpty()) {
      if (ElapsedMs(start) >= milliseconds) return false;
      if (RunAborted()) ThrowTestFailure(kLevelAbort);
      continue;
    }
    if (event.Type() == kTrbPortStatusChangeEvent && PortIdOf(event) == GetPortKey()) return true;
    LogSuiteFormatted(kLevelWarning,
                      "The following unexpected Event was discarded while waiting for the Port Status Change Event "
                      "about the port %d.\n",
                      static_cast<int>(GetPortKey()));
    event.DumpLine(kLevelWarning);
    if (RunAborted()) ThrowTestFailure(kLevelAbort);
  }
}

// Asks the operator to unplug the device and returns once an event for this port comes with CCS at
// 0. There is no time limit; only the detach, an abort or a failure ends it.
void CXHCIPortRegs::WaitForDetach() {
  CTUGuiEvent prompt;
  const DialogCloser closeOnExit;
  ShowUserMessageWithAbort("Please detach the device from the port.", 0xFFFFFFFFu, &prompt);
  CXHCIEventRing& ring = PrimaryEventRing();
  for (;;) {
    const CXHCIEventTrb event = ring.WaitForEvent(100);
    if (!event.IsEmpty() && event.Type() == kTrbPortStatusChangeEvent) {
      // Both are needed: the event alone may report another change, such as a new connection,
      // while the device is still there.
      if (PortIdOf(event) == GetPortNumber() && (ReadPortSC() & portsc_bits::kCcs) == 0) {
        CloseUserDialogs();
        return;
      }
      // Reached for other ports, and for this one while a device is still connected. The
      // controller raises a new event only after the change bits have been cleared, so leaving
      // them set could hide the detach. An event for a port the map does not know fails the test.
      GetPortRegs(GetPortRegsMap(CurrentHostState()), PortIdOf(event), false)->ClearChangeBits();
    }
    if (prompt.IsEventSet()) {
      LogSuiteText(kLevelAbort, "Aborted.\n");
      ThrowTestFailure(kLevelAbort);
    }
    if (RunAborted()) ThrowTestFailure(kLevelAbort);
  }
}

// Starts a reset, waits for the port's change event and clears the change bits. Power is required
// for both kinds, a connected device only for the hot one, since a warm reset may be used on a
// link that shows no connection.
void CXHCIPortRegs::ResetWith(bool warm) {
  const uint32_t value = ReadPortSC();
  if ((value & portsc_bits::kPp) == 0) FailWithError("Port power is off. Port Reset is not performed.\n");
  if (!warm && (value & portsc_bits::kCcs) == 0) FailWithError("Port is not connected. Port Reset is not performed.\n");
  // Speed ids from kSpeedSuper up take WPR even when a plain reset was asked for; slower ports get
  // PR.
  const bool superSpeed = ((value >> 10) & 0xF) >= kSpeedSuper;
  // PED is cleared by writing 1, so writing back the value as read would disable the port. Change
  // bits that were set go back as ones and are thereby cleared, which lets the end of the reset
  // raise a fresh event.
  WritePortSC((value & ~portsc_bits::kPed) | (warm || superSpeed ? portsc_bits::kWpr : portsc_bits::kPr));
  if (!WaitForPortStatusChange(kResetWaitMs)) FailWithError("Port Reset timeout.\n");
  ClearChangeBits();
}

void CXHCIPortRegs::ResetPort() { ResetWith(false); }
void CXHCIPortRegs::WarmResetPort() { ResetWith(true); }

// The change bits are cleared by writing 1, so the value read is written back with its ones. PED
// works the same way and is masked out, or this write would disable the port.
void CXHCIPortRegs::ClearChangeBits() {
  const uint32_t value = ReadPortSC();
  if (value & portsc_bits::kChangeBits) WritePortSC(value & ~portsc_bits::kPed);
}

// Port Speed is bits 10 to 13: a PORTSC of 0x0E03 gives 3, high speed.
uint32_t CXHCIPortRegs::GetPortSpeed() { return (ReadPortSC() >> 10) & 0xF; }
// DR set means the attached device cannot be removed. The mark from the operator's mask comes
// first, and a marked port is answered without a register read.
bool CXHCIPortRegs::IsRemovable() { return !m_nonRemovable && (ReadPortSC() & portsc_bits::kDr) == 0; }

// Prints the value it is given and reads no register, so the dump shows the very reading the
// caller judged.
void CXHCIPortRegs::DumpPortSC(uint32_t value, TEST_STATUS status) const {
  const auto bit = [value](uint32_t n) { return static_cast<int>((value >> n) & 1u); };
  LogSuiteFormatted(status, "Port%d  PORTSC = 0x%08X\n", static_cast<int>(GetPortKey()), value);
  LogSuiteFormatted(status, "  CCS=%d, PED=%d, OCA=%d, PR=%d, PLS=%d, PP=%d, PortSpeed=%d, PIC=%d, PWS=%d, CSC=%d\n",
                    bit(0), bit(1), bit(3), bit(4), static_cast<int>((value >> 5) & 0xF), bit(9),
                    static_cast<int>((value >> 10) & 0xF), static_cast<int>((value >> 14) & 3), bit(16), bit(17));
  LogSuiteFormatted(status, "  PEC=%d, WRC=%d, OCC=%d, PRC=%d, PLC=%d, CEC=%d, WCE=%d, WDE=%d, WOE=%d, DR=%d, WPR=%d\n",
                    bit(18), bit(19), bit(20), bit(21), bit(22), bit(23), bit(25), bit(26), bit(27), bit(30),
                    bit(31));
}

bool CXHCIPortRegs::IsConnected() { return (ReadPortSC() & portsc_bits::kCcs) != 0; }
bool CXHCIPortRegs::IsEnabled() { return (ReadPortSC() & portsc_bits::kPed) != 0; }
bool CXHCIPortRegs::IsConnectChanged() { return (ReadPortSC() & portsc_bits::kCsc) != 0; }
uint8_t CXHCIPortRegs::GetHubSlotId() const { return 0; }
bool CXHCIPortRegs::IsRootPort() const { return m_rootPort; }
uint32_t CXHCIPortRegs::GetRouteString() const { return 0; }
uint8_t CXHCIPortRegs::GetRootPortNumber() const { return static_cast<uint8_t>(GetPortNumber()); }
void CXHCIPortRegs::SetPortPower(bool on) { WritePortSC(on ? kPowerOnWrite : 0); }
void CXHCIPortRegs::SuspendPort() { WritePortSC(kSuspendWrite); }
// Link state 3 is U3, the state SuspendPort asks for.
bool CXHCIPortRegs::IsSuspended() { return ((ReadPortSC() >> 5) & 0xF) == 3; }
void CXHCIPortRegs::ResumePort() { WritePortSC(kResumeWrite); }
bool CXHCIPortRegs::IsLinkStateChanged() { return (ReadPortSC() & portsc_bits::kPlc) != 0; }
void CXHCIPortRegs::AddToTestList() { m_inTestList = true; }
void CXHCIPortRegs::RemoveFromTestList() { m_inTestList = false; }
bool CXHCIPortRegs::IsInTestList() const { return m_inTestList; }
bool CXHCIPortRegs::IsOnTransientHub() const { return false; }
bool CXHCIPortRegs::IsL1Capable() const { return m_l1c; }
bool CXHCIPortRegs::IsHighSpeedOnly() const { return m_hso; }
bool CXHCIPortRegs::HasIntegratedHub() const { return m_ihi; }
void CXHCIPortRegs::SetNonRemovable(bool mark) { m_nonRemovable = mark; }
bool CXHCIPortRegs::IsMarkedNonRemovable() const { return m_nonRemovable; }

// ---------------------------------------------------------------- hub ports

CXHCIPortRegsHub::CXHCIPortRegsHub(EXTERNAL_HUB& hub, uint8_t port)
    : CXHCIPortRegs((uint32_t{hub.slotId} << 16) | port, kHubPortName, static_cast<uint8_t>(hub.bcdUSB >> 8),
                    static_cast<uint8_t>(hub.bcdUSB), false, false, false, hub.SuperSpeed(),
                    hub.SuperSpeed() && hub.speed > kSpeedSuper),
      hub(hub) {
  // IsRootPort reads this flag, and AnyExposed and NonRemovableRootPorts sort ports by it.
  m_rootPort = false;
}

// Status and ResetPort call this before they send a request, so a port whose hub has no device
// context in the current DCBAA fails here and no transfer is tried on that slot.
void CXHCIPortRegsHub::RequireDeviceContext() const {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ThrowUnless(state.structures.dcbaa != nullptr);
  DcbaaFindDeviceContext(*state.structures.dcbaa, hub.slotId);  // fails without one
}

// The low half holds the port status and the high half the change bits, so connection is bit 0 and
// its change bit 16.
uint32_t CXHCIPortRegsHub::Status() {
  RequireDeviceContext();
  return HubGetPortStatus(hub, static_cast<uint8_t>(GetPortNumber()));
}

uint32_t CXHCIPortRegsHub::GetPortKey() const { return (uint32_t{hub.slotId} << 16) | m_portKey; }
// Returns the hub's port status, whose layout is not that of PORTSC: bit 16 is the connection
// change here and LWS there. Decode it with the methods of this class, not with the portsc_bits
// masks.
uint32_t CXHCIPortRegsHub::ReadPortSC() { return Status(); }
// A hub port has no registers in the controller, so this write and the PORTPMSC and PORTLI
// accesses below fail the test.
void CXHCIPortRegsHub::WritePortSC(uint32_t) { ThrowUnless(false); }
uint32_t CXHCIPortRegsHub::ReadPortPMSC() { ThrowUnless(false); return 0; }
void CXHCIPortRegsHub::WritePortPMSC(uint32_t) { ThrowUnless(false); }
uint32_t CXHCIPortRegsHub::ReadPortLI() { ThrowUnless(false); return 0; }
void CXHCIPortRegsHub::WritePortLI(uint32_t) { ThrowUnless(false); }

// Changes on a hub port raise no Port Status Change Event in the controller, so the hub is asked
// every kHubPollMs. The status is read before the time is checked: a limit of 0 still gets one
// look, and a change found at the last moment counts.
bool CXHCIPortRegsHub::WaitForPortStatusChange(uint32_t milliseconds) {
  // C_PORT_CONNECTION, C_PORT_RESET, C_BH_PORT_RESET, C_PORT_LINK_STATE on a
  // SuperSpeed hub; C_PORT_CONNECTION, C_PORT_ENABLE, C_PORT_SUSPEND,
  // C_PORT_RESET on others.
  const uint32_t wanted = hub.SuperSpeed() ? 0x71u : 0x17u;
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    if (((Status() >> 16) & wanted) != 0) return true;
    if (RunAborted()) ThrowTestFailure(kLevelAbort);
    if (ElapsedMs(start) >= milliseconds) return false;
    kx::platform::SleepMs(kHubPollMs);
  }
}

void CXHCIPortRegsHub::WaitForDetach() {
  CTUGuiEvent prompt;
  const DialogCloser closeOnExit;
  ShowUserMessageWithAbort("Please detach the device from the port.", 0xFFFFFFFFu, &prompt);
  for (;;) {
    kx::platform::SleepMs(100);
    const uint32_t status = Status();
    // A detach counts only when the connection change bit is set and the connection bit is 0. If
    // the device was unplugged and put back between two polls, the change is cleared and the wait
    // goes on.
    if (status & (1u << 16)) {
      ClearChangeBits();
      if ((status & 1u) == 0) {
        CloseUserDialogs();
        return;
      }
    }
    if (prompt.IsEventSet()) {
      LogSuiteText(kLevelAbort, "Aborted.\n");
      ThrowTestFailure(kLevelAbort);
    }
    if (RunAborted()) ThrowTestFailure(kLevelAbort);
  }
}

void CXHCIPortRegsHub::ResetPort() {
  RequireDeviceContext();
  HubSetPortFeature(hub, kPortFeatureReset, static_cast<uint8_t>(GetPortNumber()));
  kx::platform::SleepMs(kPortSettleMs);
  if (!WaitForPortStatusChange(kResetWaitMs)) FailWithError("Port Reset timeout.\n");
  // WaitForPortStatusChange accepts a bit that is already set, so a reset bit left behind would
  // end the next wait at once.
  ClearChangeBits();
}

// Hub change bits are cleared by request, one feature at a time, and the status is read once at
// the start. Change bits 0x11, for example, lead to two requests, for the connection and for the
// reset.
void CXHCIPortRegsHub::ClearChangeBits() {
  const uint32_t change = Status() >> 16;
  const uint8_t port = static_cast<uint8_t>(GetPortNumber());
  if (change & (1u << 0)) HubClearPortFeature(hub, kPortFeatureCConnection, port);
  if (change & (1u << 4)) HubClearPortFeature(hub, kPortFeatureCReset, port);
  if (change & (1u << 3)) HubClearPortFeature(hub, kPortFeatureCOverCurrent, port);
  if (change & (1u << 5)) {
    HubClearPortFeature(hub, kPortFeatureCBhReset, port);
    HubClearPortFeature(hub, kPortFeatureCBhReset, port);
  }
  if (change & (1u << 6)) HubClearPortFeature(hub, kPortFeatureCLinkState, port);
}

// A SuperSpeed hub's port gives kSpeedSuper whether or not a device is there. On other hubs an
// empty port gives 0, bit 9 means low speed, bit 10 high speed, and neither of them full speed.
uint32_t CXHCIPortRegsHub::GetPortSpeed() {
  const uint32_t status = Status();
  if (hub.SuperSpeed()) return kSpeedSuper;
  if ((status & 1u) == 0) return 0;
  if (status & (1u << 9)) return kSpeedLow;
  if (status & (1u << 10)) return kSpeedHigh;
  return kSpeedFull;
}

// Only the operator's mark counts here; the port status carries no counterpart of DR.
bool CXHCIPortRegsHub::IsRemovable() { return !m_nonRemovable; }
bool CXHCIPortRegsHub::IsConnected() { return (Status() & 1u) != 0; }
bool CXHCIPortRegsHub::IsEnabled() { return (Status() & 2u) != 0; }
bool CXHCIPortRegsHub::IsConnectChanged() { return (Status() & (1u << 16)) != 0; }
uint8_t CXHCIPortRegsHub::GetHubSlotId() const { return hub.slotId; }
uint32_t CXHCIPortRegsHub::GetRouteString() const { return GetPortNumber(); }
uint8_t CXHCIPortRegsHub::GetRootPortNumber() const { return hub.rootPortNumber; }

void CXHCIPortRegsHub::SetPortPower(bool on) {
  const uint8_t port = static_cast<uint8_t>(GetPortNumber());
  if (on) HubSetPortFeature(hub, kPortFeaturePower, port);
  else HubClearPortFeature(hub, kPortFeaturePower, port);
}

void CXHCIPortRegsHub::SuspendPort() {
  HubSetPortFeature(hub, kPortFeatureSuspend, static_cast<uint8_t>(GetPortNumber()));
}

bool CXHCIPortRegsHub::IsSuspended() {
  const uint32_t status = Status();
  // A SuperSpeed hub reports the link state in bits 5 to 8, where 3 is U3; other hubs have a
  // suspend bit of their own.
  if (hub.SuperSpeed()) return ((status >> 5) & 0xF) == 3;
  return (status & (1u << 2)) != 0;
}

void CXHCIPortRegsHub::ResumePort() {
  HubClearPortFeature(hub, kPortFeatureSuspend, static_cast<uint8_t>(GetPortNumber()));
}

bool CXHCIPortRegsHub::IsLinkStateChanged() {
  const uint32_t status = Status();
  // The link state change, change bit 6 and so bit 22 of the status, exists only on SuperSpeed
  // hubs; asking on another hub fails the test.
  ThrowUnless(hub.SuperSpeed());
  return (status & (1u << 22)) != 0;
}

bool CXHCIPortRegsHub::IsOnTransientHub() const { return hub.transient; }
bool CXHCIPortRegsHub::IsL1Capable() const { return false; }
bool CXHCIPortRegsHub::IsHighSpeedOnly() const { return false; }
bool CXHCIPortRegsHub::HasIntegratedHub() const { return false; }

// ---------------------------------------------------------------- the map

PORT_REGS_MAP::PORT_REGS_MAP() = default;
PORT_REGS_MAP::~PORT_REGS_MAP() = default;

bool PortMapFirstBuildLogging() { return g_firstBuild.load(); }

// Builds the map when the host state has none. That first call is not a plain lookup: it resets
// root ports that hold a device and may enable slots. The map is stored only after the build
// succeeds, so code reached from BuildPortRegsMap must not call this, or a second build would
// start inside the first.
PORT_REGS_MAP& GetPortRegsMap(HOST_CONTROLLER_STATE& state) {
  if (state.structures.portMap == nullptr) {
    auto map = std::make_unique<PORT_REGS_MAP>();
    BuildPortRegsMap(*map);
    state.structures.portMap = std::move(map);
  }
  return *state.structures.portMap;
}

// Works in three passes: read the protocol capabilities, create the root ports and probe the
// built-in ones for hubs, then add the ports of the hubs in the list. Hub ports come last because
// probing is what fills that list.
void BuildPortRegsMap(PORT_REGS_MAP& map) {
  const bool logging = g_firstBuild.load();
  const uint32_t maxPorts = GetMaxPorts();
  if (logging) LogSuiteFormatted(kLevelInfo, "MaxPorts: %d\n", static_cast<int>(maxPorts));
  struct Protocol {
    uint8_t major, minor;
    uint32_t name, offset, count;
    bool l1c, hso, ihi, gen1, gen2;
  };
  std::vector<Protocol> protocols;
  // In a Supported Protocol capability dword 0 holds the minor revision in bits 16 to 23 and the
  // major above it, the next dword the name, and dword 2 the first port, the port count, three
  // flags from bit 16 and PSIC in the top four bits.
  hostctl::WalkControllerExtendedCapabilities([&](uint32_t at, uint32_t dword0) {
    if ((dword0 & 0xFF) != kSupportedProtocolId) return;
    const uint32_t name = CXHCITestSuite::ReadRegister32(kCapabilitySpace, at + 4);
    const uint32_t dword2 = CXHCITestSuite::ReadRegister32(kCapabilitySpace, at + 8);
    Protocol p{static_cast<uint8_t>(dword0 >> 24), static_cast<uint8_t>(dword0 >> 16), name, dword2 & 0xFF,
               (dword2 >> 8) & 0xFF, ((dword2 >> 16) & 1u) != 0, ((dword2 >> 17) & 1u) != 0,
               ((dword2 >> 18) & 1u) != 0, false, false};
    const uint32_t psic = dword2 >> 28;
    if (name == hostctl::layout::kProtocolNameUsb && p.major == 3) {
      p.gen1 = true;
      if (p.minor != 0) {
        if (p.minor != 0x10 && p.minor != 0x20 && logging)
          LogSuiteFormatted(kLevelError, "Invalid Protocol Rev %x.%x\n", 3, p.minor);
        // With a minor revision other than 0, Gen2 is taken as supported unless exactly one speed
        // id is declared. Revision 3.10 with PSIC 0 or 2 gives Gen1 and Gen2, with PSIC 1 only
        // Gen1.
        p.gen2 = psic != 1;
      }
    }
    if (logging) {
      LogSuiteFormatted(kLevelInfo, "Protocol Rev %x.%02x\n", p.major, p.minor);
      if (p.gen1 || p.gen2)
        LogSuiteFormatted(kLevelInfo, "Gen1Support: %s  Gen2Support: %s\n", p.gen1 ? "yes" : "no",
                          p.gen2 ? "yes" : "no");
      LogSuiteFormatted(kLevelInfo, "Port offset=%d  PortCount=%d  \n", static_cast<int>(p.offset),
                        static_cast<int>(p.count));
    }
    protocols.push_back(p);
  });

  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const CXHCITestSuite* suite = CurrentSuite();
  const uint32_t rootMask = suite ? suite->inaccessibleRootPorts : 0;
  // The root ports are rebuilt (the hub list stays and grows).
  map.ports.clear();
  for (const Protocol& p : protocols) {
    // An offset of 5 and a count of 4 cover ports 5 to 8.
    for (uint32_t n = p.offset; n < p.offset + p.count; ++n) {
      // Register offsets and event port ids count from 1 up to MaxPorts, so a capability that
      // names a port outside that range ends the build.
      if (n == 0 || n > maxPorts) {
        LogSuiteFormatted(kLevelFail, "BuildPortRegsMap:  Invalid port number %d\n", static_cast<int>(n));
        ThrowTestFailure();
      }
      // Two capabilities must not claim the same port, or its protocol would be ambiguous.
      if (map.ports.count(n) != 0) {
        LogSuiteFormatted(kLevelFail, "Duplicated port number %d\n", static_cast<int>(n));
        ThrowTestFailure();
      }
      auto port = std::make_unique<CXHCIPortRegs>(n, p.name, p.major, p.minor, p.l1c, p.hso, p.ihi, p.gen1, p.gen2);
      if (rootMask & PortMaskBit(n)) {
        port->SetNonRemovable(true);
        LogSuiteFormatted(kLevelInfo, "Marking host port %d as non-removable\n", static_cast<int>(n));
      }
      // The reference stays good after the move because the map takes over the pointer, not the
      // object.
      CXHCIPortRegs& added = *port;
      map.ports.emplace(n, std::move(port));
      const uint32_t portsc = added.ReadPortSC();
      if ((portsc & portsc_bits::kCcs) == 0) continue;
      // The wait inside ResetPort takes the first event for this port as the end of the reset. A
      // connect event still queued would be mistaken for it, so the ring is emptied first.
      DrainPortEvents(state);
      added.ResetPort();
      kx::platform::SleepMs(kPortSettleMs);
      // Only devices that cannot be unplugged are probed here, so these hubs are recorded as not
      // transient. Hubs on exposed ports are left to AddTransientHubs.
      if (!added.IsRemovable())
        ProbeHubOnPort(map, static_cast<uint8_t>(n), (added.ReadPortSC() >> 10) & 0xF, 0, false);
    }
  }
  // Finding no root port is only a warning, and the map then stays empty, hub ports included.
  if (map.ports.empty()) {
    LogSuiteText(kLevelWarning, "xHCI Supported Protocol Capability was not found.\n");
  } else {
    // The list may hold hubs from an earlier build of the same map; their port objects went with
    // the clear above, so they are made again here.
    for (auto& hub : map.hubs) AddHubPorts(map.ports, *hub, OperatorHubMask(*hub));
  }
  g_firstBuild.store(false);
}

// The map keeps ownership of the port returned. With allowMissing an unknown key gives nullptr;
// otherwise it is logged and fails the test, so such callers need no null check.
CXHCIPortRegs* GetPortRegs(PORT_REGS_MAP& map, uint32_t portKey, bool allowMissing) {
  const auto found = map.ports.find(portKey);
  if (found != map.ports.end()) return found->second.get();
  if (allowMissing) return nullptr;
  LogSuiteFormatted(kLevelError, "GetPort:  Invalid port number %d\n", static_cast<int>(portKey));
  ThrowTestFailure();
}

std::vector<int32_t> NonRemovableRootPorts(PORT_REGS_MAP& map) {
  std::vector<int32_t> numbers;
  for (auto& [key, port] : map.ports) {
    if (!port->IsRootPort() || port->IsRemovable()) continue;
    LogSuiteFormatted(kLevelInfo, "    Port %d is non-removable", static_cast<int>(port->GetPortNumber()));
    numbers.push_back(static_cast<int32_t>(port->GetPortNumber()));
  }
  return numbers;
}

// True only with both a non-removable root port and a known hub. The ports are gone through first,
// so their log lines appear even when there is no hub.
bool HasNonRemovableRootPorts(PORT_REGS_MAP& map) { return !NonRemovableRootPorts(map).empty() && !map.hubs.empty(); }

namespace {

// A port counts as exposed when it is removable. The test for root or hub comes first, which
// spares ports of the other kind a register read.
template <typename Wanted>
bool AnyExposed(PORT_REGS_MAP& map, bool root, Wanted wanted) {
  for (auto& [key, port] : map.ports)
    if (port->IsRootPort() == root && port->IsRemovable() && wanted(*port)) return true;
  return false;
}

bool Usb2(const CXHCIPortRegs& p) { return p.GetMajorRevision() == 2; }
bool Gen1(const CXHCIPortRegs& p) { return p.Gen1Support(); }
bool Gen2(const CXHCIPortRegs& p) { return p.Gen2Support(); }
bool Gen1Or2(const CXHCIPortRegs& p) { return p.Gen1Support() || p.Gen2Support(); }

// Types 0, 7 and 8 are accepted without looking at a port, and unknown types are refused without a
// log line. The map is fetched before the switch, so even those answers can trigger a build.
bool HasExposedPorts(HOST_CONTROLLER_STATE& state, uint32_t speedType, bool root) {
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  const char* kind = root ? "root" : "hub";
  bool (*wanted)(const CXHCIPortRegs&) = nullptr;
  const char* name = nullptr;
  switch (speedType) {
    case 0: case 7: case 8: return true;
    case 1: case 2: case 3: case 5: case 6: wanted = Usb2; name = "2.0"; break;
    case 4: wanted = Gen1; name = "SuperSpeed"; break;
    case 9: wanted = Gen2; name = "Enhanced SuperSpeed"; break;
    case 10: wanted = Gen1Or2; name = "Enhanced SuperSpeed"; break;
    default: return false;
  }
  if (AnyExposed(map, root, wanted)) return true;
  LogSuiteFormatted(kLevelInfo, "There are no %s exposed %s ports.\n", name, kind);
  return false;
}

}  // namespace

bool HasExposedGen1RootPort(PORT_REGS_MAP& map) { return AnyExposed(map, true, Gen1); }
bool HasExposedGen2RootPort(PORT_REGS_MAP& map) { return AnyExposed(map, true, Gen2); }
bool HasExposedUsb2RootPort(PORT_REGS_MAP& map) { return AnyExposed(map, true, Usb2); }

bool HostHasExposedRootPorts(HOST_CONTROLLER_STATE& state, uint32_t speedType) {
  return HasExposedPorts(state, speedType, true);
}
bool HostHasExposedHubPorts(HOST_CONTROLLER_STATE& state, uint32_t speedType) {
  return HasExposedPorts(state, speedType, false);
}

// Counts the nonzero nibbles above the lowest one, stopping at the first zero and at 5 at most.
// For 0x321 the loop sees 2 and then 3 and returns 2; for 0x1 it returns 0.
uint8_t HubDepthOfRoute(uint32_t routeString) {
  uint8_t depth = 0;
  for (uint32_t route = routeString >> 4; (route & 0xF) != 0 && depth < 5; route >>= 4) ++depth;
  return depth;
}

namespace {

// The probe's default control endpoint: 8 bytes at full and low speed, 64
// at high speed, 512 at any other speed (Gen1x2 and Gen2x2 too).
uint16_t ProbedControlPacketSize(uint32_t speed) {
  if (speed == kSpeedFull || speed == kSpeedLow) return 8;
  return speed == kSpeedHigh ? 64 : 512;
}

}  // namespace

// Enables a slot for the device on the port, addresses it and reads its device descriptor. A
// device that is no hub gives its slot back; a hub is configured, its ports are powered and it
// joins map.hubs. The port objects are left to the caller. The port must already be reset and
// enabled, since addressing talks to the device.
void ProbeHubOnPort(PORT_REGS_MAP& map, uint8_t rootPort, uint32_t speed, uint32_t routeString, bool transient) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEventTrb event;
  HostEnableSlot(state, event);
  FailUnless(event.CompletionCode() == 1, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  const uint8_t slotId = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));

  XHCI_CONTEXT_BUFFER* device = DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  {
    using namespace context_fields::slot;
    XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);
    // Only the default control endpoint is in use so far, and it is context entry 1.
    slot->Set(kContextEntries, 1);
    slot->Set(kSpeed, speed);
    slot->Set(kRootHubPortNumber, rootPort);
    slot->Set(kRouteString, 0);
    SlotContextWrite(*slot);
  }
  InputContextSetUpControlEndpointOfSize(*input, ProbedControlPacketSize(speed));

  HostAddressDevice(state, event, slotId, *input, 0);
  if (event.CompletionCode() != 1) {
    event.Dump(kLevelInfo);
    FailUnless(false, "Address Device Command with the BSR bit set to 0 failed.");
  }
  // A full speed device may use 8, 16, 32 or 64 bytes on endpoint 0 and says which in byte 7 of
  // its descriptor. The first read therefore runs with 8, and a different answer is put into the
  // endpoint context before the whole descriptor is read.
  if (speed == kSpeedFull) {
    const USB_DEVICE_DESCRIPTOR_BYTES prefix = GetDeviceDescriptorPrefix(*input);
    if (prefix.bMaxPacketSize0() != 8) {
      CXHCIEndpointContext* ep0 = InputContextAddEndpoint(*input, 1, state.csz);
      ep0->Set(context_fields::endpoint::kMaxPacketSize, prefix.bMaxPacketSize0());
      ep0->Write();
      HostEvaluateContext(state, event, slotId, *input);
    }
  }
  const USB_DEVICE_DESCRIPTOR_BYTES descriptor = GetSlotDeviceDescriptor(*input, 18);
  // Class 9 is the USB hub class.
  if (descriptor.bDeviceClass() != 9) {
    // The slot is disabled before its device context is freed, because the controller may use that
    // memory as long as the slot is enabled.
    HostDisableSlot(state, event, slotId);
    FailUnless(event.CompletionCode() == 1, "Disable Slot Command failed.");
    DcbaaFreeDeviceContext(*GetDcbaa(state), slotId);
    return;
  }
  auto hub = std::make_unique<EXTERNAL_HUB>();
  hub->slotId = slotId;
  hub->speed = speed;
  // Protocol 2 marks a high speed hub with one transaction translator per port.
  hub->multiTT = descriptor.bDeviceProtocol() == 2;
  hub->bcdUSB = descriptor.bcdUSB();
  hub->rootPortNumber = rootPort;
  hub->transient = transient;
  hub->idVendor = descriptor.idVendor();
  hub->idProduct = descriptor.idProduct();
  hub->inputContext = input;
  hub->deviceContext = device;
  hub->hubDepth = HubDepthOfRoute(routeString);
  // Must come before the slot context update and the power loop, which both use portCount.
  HubGetHubDescriptor(*hub);
  {
    using namespace context_fields::slot;
    XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);
    slot->Set(kHub, 1);
    slot->Set(kNumberOfPorts, hub->portCount);
    SlotContextWrite(*slot);
  }
  const TEST_STATUS configured = HubConfigure(*hub, speed);
  if (hub->SuperSpeed()) HubSetHubDepth(*hub);
  // Hub ports are powered by request once the hub is configured; an unpowered port would not
  // report a device.
  for (uint32_t i = 1; i <= hub->portCount; ++i) HubSetPortFeature(*hub, kPortFeaturePower, static_cast<uint8_t>(i));
  // The slot stays enabled either way; only a configured hub with ports is kept.
  if (configured == 1 && hub->portCount != 0) map.hubs.push_back(std::move(hub));
}

// Probes the devices on exposed ports for hubs, adds the ports of those found and returns how many
// transient hubs the map holds. Their ports are added after the last probe, so a hub behind a
// newly found one is not found in the same call. Call RemoveTransientHubs before calling this
// again: hubs still listed would have their ports added twice, which fails as a duplicate.
uint32_t AddTransientHubs(PORT_REGS_MAP& map) {
  std::vector<uint32_t> keys;
  for (auto& [key, port] : map.ports)
    if (port->IsRemovable() && port->IsConnected()) keys.push_back(key);
  for (uint32_t key : keys) {
    CXHCIPortRegs* port = GetPortRegs(map, key, false);
    if (!port->IsEnabled()) {
      port->ResetPort();
      kx::platform::SleepMs(kPortSettleMs);
    }
    // The port may already have been enabled and so not reset here; clearing the changes either
    // way keeps old ones from ending a later wait.
    port->ClearChangeBits();
    ProbeHubOnPort(map, port->GetRootPortNumber(), port->GetPortSpeed(), port->GetRouteString(), true);
  }
  uint32_t count = 0;
  for (auto& hub : map.hubs) {
    if (!hub->transient) continue;
    ++count;
    // The mask is 0 because the operator's marks are not applied to hubs plugged in for the test.
    AddHubPorts(map.ports, *hub, 0);
  }
  return count;
}

void RemoveTransientHubs(PORT_REGS_MAP& map) {
  // The ports go before the hub records, so IsOnTransientHub still asks about a hub that is in the
  // list. Pointers to the removed ports are dead after this.
  std::erase_if(map.ports, [](const auto& entry) { return entry.second->IsOnTransientHub(); });
  std::erase_if(map.hubs, [](const std::unique_ptr<EXTERNAL_HUB>& hub) { return hub->transient; });
}
