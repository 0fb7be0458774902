// TD 1.10, the extended property test: on an xHCI 1.2 controller the Get
// Extended Property command succeeds when HCCPARAMS2.GSC says it is
// supported and ends in TRB Error otherwise, and the capability bitmap it
// returns keeps its reserved bits clear. Earlier controllers skip the test.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

namespace hostctl {

namespace {

constexpr uint16_t kVersion12 = 0x0120;
constexpr uint32_t kHccParams2 = 0x1C;
constexpr uint32_t kGetExtendedPropertyCommand = 24;
constexpr uint32_t kCommandCompletionEvent = 33;
using completion_code::kSuccess;
using completion_code::kTrbError;
constexpr uint32_t kReservedBitmapBits = 0xFFE;  // bits 11:1

}  // namespace

uint32_t ExtendedPropertyCodeFault(bool gsc, uint32_t completionCode) {
  if (completionCode != kSuccess && completionCode != kTrbError) return 165;
  if (completionCode != (gsc ? kSuccess : kTrbError)) return 163;
  return 0;
}

bool ExtendedPropertyBitmapHolds(uint32_t bitmap) { return (bitmap & kReservedBitmapBits) == 0; }

}  // namespace hostctl

namespace {

using namespace hostctl;

TEST_STATUS ExtendedPropertyBody(void* /*argument*/) {
  const uint16_t version = static_cast<uint16_t>(CXHCITestSuite::ReadRegister32(kCapabilitySpace, 0) >> 16);
  LogSuiteFormatted(kLevelInfo, "HCI version = %x", version);
  if (version < kVersion12) {
    LogSuiteText(kLevelInfo, "This test only applies to xHC version 1.2.  Exiting test.\n");
    return TEST_STATUS_SUCCESS;
  }
  const uint32_t hcc2 = CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams2);
  LogSuiteFormatted(kLevelInfo, "HCCPARAMS2 = 0x%x\n", hcc2);
  const bool gsc = ExtractBits(hcc2, 8, 1) != 0;
  LogSuiteFormatted(kLevelInfo, "GSC = %d  VTC = %d\n", static_cast<int>(gsc), static_cast<int>(ExtractBits(hcc2, 9, 1)));

  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  LogSuiteText(kLevelInfo, "Sending Get Extended Property Capability\n");
  // Extended Capability Identifier, Command Sub Type, Endpoint ID and Slot ID all 0.
  const CXHCICommandTrb command(kGetExtendedPropertyCommand);
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, command, kCommandTimeoutMs);
  event.Dump(kLevelInfo);

  const uint32_t codeFault = ExtendedPropertyCodeFault(gsc, event.CompletionCode());
  FailUnlessAssert(codeFault == 0, codeFault);
  ThrowUnless(event.Type() == kCommandCompletionEvent);
  const uint32_t bitmap = event.words[2] & 0xFFFFFF;
  LogSuiteFormatted(kLevelInfo, "Extended Property Capability bitmap:  0x%x\n", bitmap);
  if (event.CompletionCode() == kSuccess) FailUnlessAssert(ExtendedPropertyBitmapHolds(bitmap), 170);

  if (!SetRunStop(0)) {
    LogSuiteText(kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  ResetHC();
  return TEST_STATUS_SUCCESS;
}

}  // namespace

TEST_STATUS TD_1_10_ExtendedPropertyTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.10 Extended Property Test", ExtendedPropertyBody, nullptr);
}
