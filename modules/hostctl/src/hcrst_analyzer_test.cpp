// TD 6.02: a Host Controller Reset with an enabled SuperSpeed device on a
// root port. The operator confirms from the analyzer trace that the reset
// drove a hot or warm reset on the bus; the test checks the core power
// well's registers right after the reset and the root ports once the
// controller runs again.
#include "hostctl/bus_analyzer_tests.h"

#include "command_steps.h"

#include "hostctl/access.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/ring.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <vector>

namespace hostctl {

namespace {

using namespace primitive;

constexpr uint32_t kUsbcmd = 0x00;
constexpr uint32_t kUsbsts = 0x04;
constexpr uint32_t kDnctrl = 0x14;
constexpr uint32_t kCrcr = 0x18;
constexpr uint32_t kDcbaap = 0x30;
constexpr uint32_t kConfig = 0x38;

constexpr uint32_t kUsbstsHalted = 0x01;
constexpr uint32_t kUsbstsHaltedPortChange = 0x11;

constexpr uint32_t kPortscPed = 1u << 1;
constexpr uint32_t kPortscOca = 1u << 3;
constexpr uint32_t kPlsShift = 5;
constexpr uint32_t kPlsMask = 0xF;
constexpr uint32_t kLinkStateU0 = 0;
constexpr uint32_t kLinkStateRxDetect = 5;
constexpr uint32_t kLinkStatePolling = 7;

constexpr uint32_t kAssertPortsDisconnected = 371;
constexpr uint32_t kAssertAuxDefaults = 410;
constexpr uint32_t kAssertCoreDefaults = 411;
constexpr uint32_t kAssertOcaCleared = 571;

TEST_STATUS StatusSoFar() {
  CXHCITestSuite* suite = CurrentSuite();
  return suite != nullptr ? suite->TestStatus() : kLevelFail;
}

HcrstSnapshot TakeSnapshot() {
  HcrstSnapshot s;
  s.usbcmd = CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbcmd);
  s.usbsts = CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbsts);
  s.dnctrl = CXHCITestSuite::ReadRegister32(kOperationalSpace, kDnctrl);
  s.crcr = CXHCITestSuite::ReadRegister64(kOperationalSpace, kCrcr);
  s.dcbaap = CXHCITestSuite::ReadRegister64(kOperationalSpace, kDcbaap);
  s.config = CXHCITestSuite::ReadRegister32(kOperationalSpace, kConfig);
  return s;
}

// The bring-up after the reset: the reset already happened, so only the
// rings, the slots and Run/Stop.
void BringUpWithoutReset(HOST_CONTROLLER_STATE& state) {
  HostSetUpPrimaryEventRing(state, {8}, true);
  CreateCommandRing(state, {4});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
}

// The removable root ports of the map built anew for the fresh host state.
std::vector<CXHCIPortRegs*> RemovableRootPorts(HOST_CONTROLLER_STATE& state) {
  std::vector<CXHCIPortRegs*> ports;
  for (auto& [key, port] : GetPortRegsMap(state).ports) {
    if (port && port->IsRootPort() && port->IsRemovable()) ports.push_back(port.get());
  }
  return ports;
}

void CheckSuperSpeedLinkStates(const std::vector<CXHCIPortRegs*>& ports) {
  std::vector<uint32_t> states;
  for (CXHCIPortRegs* port : ports) {
    if (port->GetMajorRevision() == 3) states.push_back((port->ReadPortSC() >> kPlsShift) & kPlsMask);
  }
  for (const uint32_t pls : states) FailUnlessAssert(LinkStateAllowedAfterHcrst(pls), kAssertPortsDisconnected);
}

void LogSnapshot(const HcrstSnapshot& s) {
  LogSuiteFormatted(kLevelInfo,
                    "Current register values:\n\tUSBCMD = %08x  should be 0\n\tUSBSTS = %08x  should be 0x01 or "
                    "0x11\n\tDNCTRL = %08x  should be 0\n\tCRCR64 = %08x  should be 0\n\tDCBAAP64 = %08x  should be "
                    "0\n\tCONFIG = %08x  should be 0\n\n",
                    s.usbcmd, s.usbsts, s.dnctrl, static_cast<uint32_t>(s.crcr), static_cast<uint32_t>(s.dcbaap),
                    s.config);
}

void CheckPortDefaults(const std::vector<CXHCIPortRegs*>& ports) {
  for (CXHCIPortRegs* port : ports) {
    FailUnlessAssert((port->ReadPortSC() & kPortscOca) == 0, kAssertOcaCleared);
    FailUnlessAssert(port->ReadPortPMSC() == 0, kAssertAuxDefaults);
  }
}

TEST_STATUS RunHcrstAnalyzerTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  ShowInstruction("Plug in a SS Device behind an analyzer and then press OK.");
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  ThrowUnless(chosen.port != nullptr);
  if ((chosen.port->ReadPortSC() & kPortscPed) == 0) {
    LogFailMessage(CurrentSuite(), "The xHC shall set the PED flag to 1 in the PORTSC register.");
    ThrowTestFailure();
  }
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbcmd, 0);
  ShowInstruction("Start analyzer trace and then press OK.");
  LogWriteHcrst();
  StopHC();
  HostResetState(state);
  ResetHC();
  const HcrstSnapshot snapshot = TakeSnapshot();
  BringUpWithoutReset(state);
  const std::vector<CXHCIPortRegs*> ports = RemovableRootPorts(state);
  CheckSuperSpeedLinkStates(ports);
  if (!AskYesNo("Stop the Trace.\n\nDoes the captured trace show hot or warm reset on the bus?")) {
    LogSuiteText(kLevelFail, "User Reported that a hot or warm reset was NOT SEEN on the bus.\n");
    return StatusSoFar();
  }
  LogSuiteText(kLevelInfo, "User Reported that a hot or warm reset WAS SEEN on the bus (correct behavior).\n");
  LogSnapshot(snapshot);
  FailUnlessAssert(HcrstSnapshotAtDefaults(snapshot), kAssertCoreDefaults);
  CheckPortDefaults(ports);
  return TEST_STATUS_SUCCESS;
}

}  // namespace

bool HcrstSnapshotAtDefaults(const HcrstSnapshot& s) {
  const bool usbstsDefault = s.usbsts == kUsbstsHalted || s.usbsts == kUsbstsHaltedPortChange;
  return s.usbcmd == 0 && usbstsDefault && s.dnctrl == 0 && s.crcr == 0 && s.dcbaap == 0 && s.config == 0;
}

bool LinkStateAllowedAfterHcrst(uint32_t pls) {
  return pls == kLinkStateU0 || pls == kLinkStateRxDetect || pls == kLinkStatePolling;
}

TEST_STATUS LogWriteHcrst() {
  return LogSuiteText(kLevelInfo, "Write 1 to USBCMD.HCRST.\n");
}

TEST_STATUS HcrstAnalyzerCallback(void* record) { return RunHcrstAnalyzerTest(SpeedTypeOf(record)); }

}  // namespace hostctl

TEST_STATUS TD_6_02_HCRSTAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  hostctl::primitive::SpeedRecord record{speedType};
  const TEST_STATUS status = RunXhciTest(suite, "TD.6.02 HCRST Analyzer Test", hostctl::HcrstAnalyzerCallback, &record);
  (void)SetUpNormalMode(suite);
  return status;
}
