// The debug-mode choice of a port number.
#include <probeservices/xhci_helper.h>

#include <benchcore/AppState.h>
#include <benchcore/UserInput.h>

#include <cstdio>

#include "probe_internal.h"

using namespace probe;

uint8_t CXhciHelper::SelectPortNumber(uint8_t port, uint8_t portCount) const {
  KXLogger* logger = Log();
  auto valid = [portCount](uint32_t value) { return value != 0 && value <= portCount; };
  CUserInput* input = UserInput();
  // Only a Debug run asks; elsewhere the value never changes, so an invalid
  // one would be asked about for ever.
  if (portCount == 0 || input == nullptr || CAppState::GetRunType() != RUN_TYPE_DEBUG) {
    if (valid(port)) return port;
    LogLine(logger, kError, "Port number %u is not a valid port: the valid range is [1,%u].", port, portCount);
    return 0;
  }
  char hint[32];
  std::snprintf(hint, sizeof hint, "Valid Range [1,%d]", portCount);
  uint32_t value = port;
  do {
    const RETURN_CODE answer = input->DebugGetInteger("Debug Mode: Please Enter Port Number", hint, &value, false,
                                                      20000, nullptr, 0xFFFFFFFFu, 0, nullptr);
    if (Failed(answer)) LogLine(logger, kInfo, "User dialog timed out when asking for port number in Debug Mode");
  } while (!valid(value));
  return static_cast<uint8_t>(value);
}
