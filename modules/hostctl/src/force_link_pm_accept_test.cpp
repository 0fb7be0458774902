// TD 5.30: setting and clearing FLA in a SuperSpeed root port's PORTPMSC
// makes the controller send a Set Link Function LMP with Force_LinkPM_Accept
// 1, then 0; the operator reads each LMP in the analyzer trace.
#include "hostctl/bus_analyzer_tests.h"

#include "command_steps.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

namespace hostctl {

namespace {

using namespace primitive;

constexpr uint32_t kPortpmscFla = 1u << 16;
constexpr uint16_t kFirstVersionWithFla = 0x0100;  // the test needs a later one

// "Begin trace", the FLA write, and the operator's reading of the LMP it
// sent; a No is logged at fail level, which fails the test through the
// logger.
void ChangeFlaAndAsk(CXHCIPortRegs& port, bool set) {
  ShowInstruction("Begin trace and then press OK.");
  const uint32_t pmsc = port.ReadPortPMSC();
  port.WritePortPMSC(set ? (pmsc | kPortpmscFla) : (pmsc & ~kPortpmscFla));
  const char* question =
      set ? "Stop the Trace.\n\n\n\nLook at the Set Link Function LMP in the captured trace:\n\nIs "
            "Force_LinkPM_Accept(bit 1) 1?"
          : "Stop the Trace.\n\n\n\nLook at the Set Link Function LMP in the captured trace:\n\nIs "
            "Force_LinkPM_Accept(bit 1) 0?";
  if (!AskYesNo(question)) {
    LogSuiteFormatted(kLevelFail, "User Reported that Force_LinkPM_Accept was not %d in the Set Link Function LMP.\n",
                      set ? 1 : 0);
  }
}

// True (after its info line) when the controller has no exposed root port
// of the SuperSpeed generation the speed type asks for.
bool NoExposedGenerationFor(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType) {
  if (speedType == kSpeedTypeSuper && !HasExposedGen1RootPort(GetPortRegsMap(state))) {
    LogSuiteText(kLevelInfo, "This host controller doesn't have any exposed gen1 ports.  Skipping test.\n");
    return true;
  }
  if (speedType == kSpeedTypeSuperPlus && !HasExposedGen2RootPort(GetPortRegsMap(state))) {
    LogSuiteText(kLevelInfo, "This host controller doesn't have any exposed gen2 ports.  Skipping test.\n");
    return true;
  }
  return false;
}

}  // namespace

TEST_STATUS RunForceLinkPmAcceptTest(SPEED_TYPE speedType) {
  if (GetHciVersion() <= kFirstVersionWithFla) {
    LogSuiteText(kLevelInfo, "Test not applicable to this xHC version\n");
    return TEST_STATUS_SUCCESS;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  if (NoExposedGenerationFor(state, speedType)) return TEST_STATUS_SUCCESS;
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  ThrowUnless(chosen.port != nullptr);
  if (!chosen.port->IsRootPort()) {
    LogSuiteText(kLevelAbort, "Device not found at root port.  Aborting test.");
    return kLevelAbort;
  }
  ChangeFlaAndAsk(*chosen.port, true);
  ChangeFlaAndAsk(*chosen.port, false);
  return chosen.status | TEST_STATUS_SUCCESS;
}

TEST_STATUS ForceLinkPmAcceptCallback(void* record) { return RunForceLinkPmAcceptTest(SpeedTypeOf(record)); }

}  // namespace hostctl

TEST_STATUS TD_5_30_ForceLinkPMAcceptAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  hostctl::primitive::SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.30 Force Link PM Accept Analyzer Test", hostctl::ForceLinkPmAcceptCallback, &record);
}
