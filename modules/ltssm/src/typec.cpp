// The Type-C source helpers: suspend and reset cycles on every attached port
// of the chosen scope, and GetDescriptor requests sent continuously until the
// operator presses OK.
#include <vector>

#include "ltssm/bodies.h"
#include "ltssm/frame.h"

namespace ltssm {

const char* FilterText(uint8_t filter) {
  switch (filter) {
    case 0: return "all port speeds";
    case 2: return "2.0 ports only";
    default: return "SS ports only";
  }
}

// A filter outside 0 to 2 takes no port, so the caller is left with an empty list.
bool FilterTakes(uint8_t filter, bool superSpeed) {
  switch (filter) {
    case 0: return true;
    case 1: return superSpeed;
    case 2: return !superSpeed;
    default: return false;
  }
}

// Runs one suspend and reset cycle per pass and rebuilds the scope each time. The result is the
// code of the latest Suspend, or 0 if no port was ever connected; reset failures are logged and do
// not alter it.
RETURN_CODE TypeC_SourceSuspendCycles(LinkRig& rig) {
  RETURN_CODE last = 0;
  for (;;) {
    // The scope first, with its line and question; then the controller.
    const ScopeSet scope = BuildScopeSet(rig);
    if (!rig.HasHostController()) {
      rig.Log(kError, "Cannot find host controller object\n");
      return kNoHostController;
    }
    rig.ShowInfo("Press OK to suspend the PUT link.");
    // Remembers which ports took the suspend, so that the reset step leaves the skipped ones
    // alone.
    std::vector<LinkPort*> suspended;
    for (LinkPort* port : scope.ports) {
      const char* speed = port->IsSuperSpeed() ? "SS" : "2.0";
      const int number = port->Number();
      if (!port->Holds(selector::kConnection)) {
        rig.Log(kInfo, Format("Skipping %s %s port#%d\n", scope.Name(), speed, number));
        continue;
      }
      rig.Log(kInfo, Format("Suspending %s %s port#%d\n", scope.Name(), speed, number));
      last = port->Suspend();
      // One failed suspend ends the whole run, before the reset prompt.
      if (last < 0) {
        rig.Log(kAbort, Format("Suspending the %s %s port#%d failed.\n", scope.Name(), speed, number));
        return last;
      }
      suspended.push_back(port);
    }
    rig.Log(kInfo, "\n");
    if (!suspended.empty()) {
      rig.ShowInfo("Press OK to send Reset to PUT.");
      for (LinkPort* port : suspended) {
        rig.Log(kInfo, Format("Resetting %s %s port#%d\n", scope.Name(), port->IsSuperSpeed() ? "SS" : "2.0",
                              static_cast<int>(port->Number())));
        const RETURN_CODE reset = port->Reset(false);
        if (reset < 0) rig.Log(kAbort, Format("Port reset fails 0x%08X\n", static_cast<uint32_t>(reset)));
      }
    }
    rig.Log(kInfo, "\n\n");
    if (!rig.AskYesNo("Do you want to do another Suspend/Resume cycle?", "yes", "no")) return last;
  }
}

namespace {

constexpr uint32_t kUsb2ResetMs = 200;
constexpr uint32_t kRequestPauseMs = 45;

// One port of a pass; true when a request was sent.
bool ContinuousPort(LinkRig& rig, const ScopeSet& scope, LinkPort& port) {
  const bool superSpeed = port.IsSuperSpeed();
  // This comes before the status reads below, so they see the port as this step left it.
  if (superSpeed) WarmResetInactivePort(rig, &port);
  ClearPortChangeBits(rig, &port);
  const char* speed = superSpeed ? "SS" : "2.0";
  const int number = port.Number();
  bool connected = port.Holds(selector::kConnection);
  if (!connected) return false;
  if (!superSpeed) {
    // A USB 2.0 port becomes enabled through a reset, so a connected but disabled one is reset
    // here before it is given up.
    if (!port.Holds(selector::kEnable)) {
      rig.Log(kInfo, Format("Resetting port#%d\n", number));
      (void)port.Reset(false);
      rig.Sleep(kUsb2ResetMs);
      ClearPortChangeBits(rig, &port);
      // Read again because the device may have gone during the reset; the check after this block
      // then drops the port.
      connected = port.Holds(selector::kConnection);
      (void)port.Holds(selector::kEnable);
    }
    if (port.Holds(selector::kSuspend)) {
      rig.Log(kInfo, Format("Not testing %s port #%d because port is suspended.\n", speed, number));
      rig.DoUpdate();
      return false;
    }
  }
  if (!connected) return false;
  if (superSpeed && !port.Holds(selector::kEnable)) {
    rig.Log(kInfo, Format("Not testing %s port #%d because port is not enabled, even though it is connected.\n",
                          scope.Name(), number));
    return false;
  }
  if (superSpeed && !port.Holds(selector::kLinkInU0)) {
    // The link state sits in bits 5 to 8 of the port status: 0x263 shifts to 0x13 and the mask
    // leaves 3, the U3 state.
    const auto state = static_cast<uint8_t>((port.Status() >> 5) & 0xF);
    rig.Log(kInfo, Format("Not testing SS port %d because link state is not U0 (%s).", number,
                          rig.LinkStateName(state).c_str()));
    return false;
  }
  rig.Log(kInfo, Format("Sending GetDescriptor on %s %s port #%d.\n", speed, scope.Name(), number));
  rig.DoUpdate();
  const RETURN_CODE code = port.GetLinkPartnerDescriptor();
  // A failed request is a warning, and the port still counts as one that sent.
  if (code < 0) LogDescriptorWarning(rig, code);
  // After a pass that sent something the caller waits 0 ms, so this pause is what spaces the
  // requests.
  rig.Sleep(kRequestPauseMs);
  rig.DoUpdate();
  return true;
}

}  // namespace

// Fixes the list of ports once, then goes over it until the operator answers. An empty list still
// shows the prompt and idles until then. Returns the code of the last wait.
RETURN_CODE TypeC_ContinuousGetDescriptor(LinkRig& rig, uint8_t filter) {
  rig.Log(kInfo, Format("Testing %s.\n", FilterText(filter)));
  const ScopeSet scope = BuildScopeSet(rig);
  if (!rig.HasHostController()) {
    rig.Log(kError, "Cannot find host controller object\n");
    return kNoHostController;
  }
  std::vector<LinkPort*> listed;
  for (LinkPort* port : scope.ports)
    if (FilterTakes(filter, port->IsSuperSpeed())) listed.push_back(port);
  if (scope.hub) {
    rig.Log(kInfo, Format("Iterating through %d %s ports on %d hubs.\n", static_cast<int>(listed.size()), "",
                          static_cast<int>(scope.hubs)));
  } else {
    rig.Log(kInfo, Format("Iterating through %d %s ports.\n", static_cast<int>(listed.size()), "host"));
  }
  if (listed.empty()) rig.Log(kInfo, "No ports found to test.\n");
  rig.ShowInfoWithEvent(
      "Sending GetDescriptor requests continuously.  \nHelper will print when a GetDescriptor is sent.\nPress OK stop.");
  RETURN_CODE waited = 0;
  for (;;) {
    bool sent = false;
    // The call must stand on the left of ||: with `sent` first, short-circuiting would skip the
    // remaining ports once one had sent.
    for (LinkPort* port : listed) sent = ContinuousPort(rig, scope, *port) || sent;
    // A pass that sent nothing waits for the OK as long as a request would
    // have taken, instead of spinning (time would never move on).
    waited = rig.WaitForAnswer(sent ? 0 : kIdlePassWaitMs);
    // Tested after the wait, so one pass runs even when the prompt could not be shown.
    if (rig.AnswerReceived()) break;
  }
  rig.EndEvent();
  return waited;
}

}  // namespace ltssm
