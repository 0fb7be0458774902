/*
 * Logs one block for each port in the host's port map, root ports and hub ports alike. The host is
 * initialized first and the map fetched from it afterwards. Nothing is judged here: the body
 * returns 1 with or without a logger.
 */
#include "hostctl/port_summary.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"

TEST_STATUS HostPortSummaryBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  // Without a logger the blocks, their reads included, are skipped.
  if (SuiteLogger() == nullptr) return 1;
  for (auto& [key, port] : map.ports) {
    // Read once, so that bit 30 and the full PORTSC value printed in one block come from the same
    // snapshot.
    const uint32_t portsc = port->ReadPortSC();
    LogSuiteFormatted(kLevelInfo,
                      "%s Port #%d:  \n\tProtocol:  %d\n\tGen1 support:  %d\n\tGen2 support:  %d\n\tRoot port "
                      "number:  %d\n\tRoute String: %05x\n\tPORTSC non-removable bit:  %d\n\tExposed:  %d\n\t"
                      "PORTSC=%08x\n\n",
                      port->IsRootPort() ? "xHCI" : "Hub", static_cast<int>(port->GetPortNumber()),
                      port->GetMajorRevision(), port->Gen1Support() ? 1 : 0, port->Gen2Support() ? 1 : 0,
                      port->GetRootPortNumber(), port->GetRouteString(), static_cast<int>((portsc >> 30) & 1u),
                      port->IsRemovable() ? 1 : 0, portsc);
  }
  return 1;
}

TEST_STATUS HostPortSummary(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "HostPortSummary", HostPortSummaryBody, nullptr);
}
