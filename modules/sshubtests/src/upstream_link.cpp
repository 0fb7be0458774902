// TD 10.10: the upstream link of the hub under test enters U1 and U2 when the
// host enables them, returns to U0 for host traffic, a detach below, a remote
// wake from below and a rejected entry, and wakes from U3; its status change
// endpoint answers NRDY with nothing pending. Most verdicts are the
// operator's, read from an analyzer's trace of the link.
#include <array>
#include <string>

#include <corekit/exceptions.h>

#include "format.h"
#include "sshubtests/upstream_link.h"

namespace sshub {

namespace {

// The same numbers serve as the value sent with PORT_LINK_STATE, the result expected from
// GetParentPortLinkState and the target argument of DeviceDetach.
constexpr uint8_t kU1 = 1;
constexpr uint8_t kU2 = 2;
constexpr uint8_t kEveryTimeout = 0xFF;  // accept without initiating
// Written to the parent port before the rejection rounds, so that it turns down the LGO_U1 or
// LGO_U2 which the hub under test sends.
constexpr uint8_t kRejectTimeout = 0x00;
constexpr uint32_t kEntryWaitMs = 70;
// Negative once cast to the signed RETURN_CODE, so a caller that tests for < 0 sees a bad argument
// as a failure.
constexpr RETURN_CODE kInvalidArgument = static_cast<RETURN_CODE>(0x90000000u);

void Verbose(const ChainServices& s, const std::string& line) {
  if (s.verboseLine) s.verboseLine(line);
}

void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(false, false);
}

[[noreturn]] void ThrowLinkState(uint8_t state, RETURN_CODE result) {
  ThrowRunTime("SetPortFeature(PORT_LINK_STATE=U%u) failed : Error = 0x%08x.", static_cast<uint32_t>(state),
               static_cast<uint32_t>(result));
}

// A link move of the port under test that must be accepted.
void MovePortLink(const UpstreamLinkServices& s, uint8_t port, uint8_t state) {
  if (const RETURN_CODE moved = s.setLinkState(port, state); moved < 0) ThrowLinkState(state, moved);
}

// PORT_LINK_STATE sent to the port under test itself.
void SendPortLinkState(const UpstreamLinkServices& s, uint8_t port, uint8_t state) {
  if (const RETURN_CODE set = s.setPortFeature(port, feature::kPortLinkState, state); set < 0) {
    ThrowRunTime("pParentPort->SetPortFeature(FeatureSelector=%u,param1=%u,param2=%u) failed.  Exiting test:  Error = 0x%08x",
                 static_cast<uint32_t>(feature::kPortLinkState), static_cast<uint32_t>(state), 0u,
                 static_cast<uint32_t>(set));
  }
}

// The link state of the port under test (read for the traffic it makes).
void ReadPortLink(const UpstreamLinkServices& s, uint8_t port) {
  if (const RETURN_CODE read = s.linkState(port); read < 0) {
    ThrowRunTime("GetStatus call to port %u failed. Exiting test:  Error = 0x%08x", static_cast<uint32_t>(port),
                 static_cast<uint32_t>(read));
  }
}

// Walks the chain from the hub under test upwards and stops at the first refusal by throwing, so
// hubs already visited keep the new setting. An empty chain sends nothing and returns 0.
RETURN_CODE FeatureOnChain(checkkit::CheckLog& log, const ChainServices& s, uint8_t feature, bool set) {
  RETURN_CODE last = 0;
  for (const ChainHub& hub : s.chain()) {
    last = hub.deviceFeature(feature, set);
    if (last < 0) {
      ThrowRunTime(set ? "Hub SetFeature(FeatureSelector=%u) failed.  Exiting test:  Error = 0x%08x"
                       : "Hub ClearFeature(FeatureSelector=%u) failed.  Exiting test:  Error = 0x%08x",
                   static_cast<uint32_t>(feature), static_cast<uint32_t>(last));
    }
    Verbose(s, Printf(set ? "Just set feature %u (0x%02X) on hub(address=%d).\n"
                          : "Just cleared feature %u (0x%02X) on hub(address=%d).\n",
                      static_cast<uint32_t>(feature), static_cast<uint32_t>(feature), hub.address));
    // Checked after the request, so a hub without a node has already received the feature when the
    // throw comes.
    if (hub.nodeMissing) ThrowRunTime("Invalid device node (NULL)");
  }
  (void)log;
  return last;
}

// The reference points into the caller's optional and is good only as long as that optional lives.
const ParentPort& RequireParent(const std::optional<ParentPort>& parent) {
  if (!parent) ThrowRunTime("Unable to get the parent port for the device.");
  return *parent;
}

// The upstream link after an entry the host enabled: in the state within 70 ms.
bool ReachedAfterEntry(const UpstreamLinkServices& s, const ParentPort& parent, uint8_t state) {
  // One fixed wait and a single reading, no polling. The reading comes from the parent port
  // because a request to the hub under test would cross this very link and bring it back to U0.
  s.clock.sleepMs(kEntryWaitMs);
  return GetParentPortLinkState(parent) == state;
}

// One failed verdict can count against several rows, for instance 576 and 578 after a failed U1
// detach.
void TraceRows(checkkit::CheckLog& log, std::initializer_list<uint32_t> rows) {
  for (uint32_t row : rows) log.AssertUsb3(row);
}

const char* const kRemoteWakePrompt =
    "Initiate remote wake from the device.\nIn case of hub, attach another device to a DS port of the second "
    "hub.\n\nPress OK to continue.";

}  // namespace

// ---- the port guard ----

bool PortMarked(uint16_t inaccessible, uint32_t port) {
  // Ports count from 1 and mask bits from 0: with inaccessible = 0x0004, port 3 reads bit 2 and is
  // marked, port 2 reads bit 1 and is not. Port 0 and ports beyond kMaskedPorts are never marked,
  // and the range test keeps port - 1 from wrapping.
  return port >= 1 && port <= kMaskedPorts && GetMaskBits(inaccessible, port - 1, 1) != 0;
}

// Throws for 0 as well as for a number above the hub's count: with 4 ports, 1 to 4 pass while 0
// and 5 abort the test.
void RequireSelectedPort(uint8_t port, uint8_t ports) {
  if (port == 0 || port > ports) {
    ThrowRunTime("No port of the hub under test to test (port %u, the hub has %u ports): test aborted.",
                 static_cast<uint32_t>(port), static_cast<uint32_t>(ports));
  }
}

// ---- the analyzer ----

void StartRecording(checkkit::CheckLog& log, const OperatorPrompts& prompts) {
  log.Info("+ Prompt user to start recording.");
  ShowMessage(prompts, "Start recording with the analyzer.\n\nPress OK to continue.");
}

// The answer to the question is the verdict. With quiet set only the log line is left out; the
// operator still gets the prompt.
bool AskAboutTrace(checkkit::CheckLog& log, const OperatorPrompts& prompts, const std::string& question, bool quiet) {
  if (!quiet) log.Info("+ Prompt user to stop recording.");
  // Starts as no, so a prompt that leaves the variable untouched counts against the hub.
  bool yes = false;
  AskYesNo(prompts, yes, "Stop recording.\n\n" + question);
  return yes;
}

// ---- the chain ----

RETURN_CODE PutPortsIntoU3(checkkit::CheckLog& log, const ChainServices& s, const ChainHub& hub, uint8_t ports,
                           uint16_t mask, uint8_t leaveOut) {
  // Works on the ports whose mask bit is set and skips the rest. A missing port or a refused move
  // ends the loop at once, whereas a port that accepts the move but is not in U3 afterwards is
  // only remembered as a failure and the remaining ports still get their turn.
  RETURN_CODE result = 0;
  for (uint32_t p = 1; p <= ports; ++p) {
    // Bit p - 1 belongs to port p: mask 0x0005 selects ports 1 and 3. A leaveOut of 0 excludes
    // nothing, because p starts at 1.
    if (GetMaskBits(mask, p - 1, 1) == 0 || p == leaveOut) continue;
    const auto n = static_cast<uint8_t>(p);
    if (!hub.hasPort(n)) {
      log.Error("    Couldn't get port %u.", p);
      return kFailure;
    }
    const auto read = [&] {
      const RETURN_CODE state = hub.linkState(n);
      if (state < 0) {
        ThrowRunTime("GetStatus call to port %u failed. Exiting test:  Error = 0x%08x", p, static_cast<uint32_t>(state));
      }
      // A negative result has already thrown, so the low 24 bits can be compared directly with the
      // link state numbers.
      return static_cast<uint32_t>(state) & 0xFFFFFFu;
    };
    const uint32_t state = read();
    Verbose(s, Printf("    Port %u is in Link State %u.\n", p, state));
    // States numbered above U3, such as a disabled link or one waiting for a device, need no move:
    // they do not hold the hub's upstream link in U0 either.
    if (state >= kU3) continue;
    Verbose(s, Printf("    Putting port %u into U3.\n", p));
    if (const RETURN_CODE moved = hub.setLinkState(n, kU3); moved < 0) {
      log.Error("    SetPortFeature(PORT_LINK_STATE=U3) failed : Error = 0x%08x.", static_cast<uint32_t>(moved));
      return kFailure;
    }
    // An accepted request does not prove the move, so the state is read again.
    if (const uint32_t now = read(); now != kU3) {
      log.Error("    Port %u Link is %u.  Should be U3.", p, now);
      result = kFailure;
    }
  }
  return result;
}

RETURN_CODE PrepareHubForU1U2(checkkit::CheckLog& log, const ChainServices& s, const ChainHub& hub, uint8_t ports,
                              uint16_t mask, uint8_t leaveOut) {
  // A port that would not go to U3 is reported; the time-outs are set all the same.
  if (PutPortsIntoU3(log, s, hub, ports, mask, leaveOut) < 0) {
    log.Error("Unable to put hub downstream ports into U3.");
  } else {
    log.Info("All ports in U3 or lower.");
  }
  // Both time-outs go to the port above this hub, not to the hub itself. With 0xFF that port
  // accepts U1 and U2 but does not start them, which leaves the hub as the side that initiates the
  // entry.
  SetParentPortFeature(hub.parent, kPortU1Timeout, kEveryTimeout);
  Verbose(s, Printf("Set PORT_U1_TIMEOUT=0xFF on parent port of hub(address=%u).\n", static_cast<uint32_t>(hub.address)));
  const RETURN_CODE last = SetParentPortFeature(hub.parent, kPortU2Timeout, kEveryTimeout);
  Verbose(s, Printf("Set PORT_U2_TIMEOUT=0xFF on parent port of hub(address=%u).\n", static_cast<uint32_t>(hub.address)));
  return last;
}

// Prepares every hub on the way up, since each has an upstream link of its own that can enter U1
// or U2 only when its downstream links are at least as deep. Index 0 is the hub under test, and
// each later entry is the hub above the one before it.
RETURN_CODE PrepareHubChainForU1U2(checkkit::CheckLog& log, const ChainServices& s, uint8_t ports,
                                   uint16_t inaccessible) {
  const std::vector<ChainHub> chain = s.chain();
  RETURN_CODE last = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    const ChainHub& hub = chain[i];
    if (i == 0) {
      // The hub under test takes its mask from the caller: the ports marked inaccessible go to U3,
      // and the others, among them the tested port, are left to the test.
      last = PrepareHubForU1U2(log, s, hub, ports, inaccessible, 0);
    } else {
      uint8_t upperPorts = 0;
      uint16_t removable = 0;
      if (const RETURN_CODE read = hub.descriptor(upperPorts, removable); read < 0) {
        ThrowRunTime("GetDescriptor(hub,address=%u) failed.  Status=0x%08X", static_cast<uint32_t>(hub.address),
                     static_cast<uint32_t>(read));
      }
      // Bit 0 of the descriptor's DeviceRemovable field is reserved and bit n stands for port n,
      // so the shift turns it into the port - 1 numbering used here: 0x0006 becomes 0x0003, ports
      // 1 and 2. The port that carries the next lower hub is left out, because suspending it would
      // cut off the hub under test.
      last = PrepareHubForU1U2(log, s, hub, upperPorts, static_cast<uint16_t>(removable >> 1),
                               chain[i - 1].portOnParent);
    }
    if (hub.nodeMissing) ThrowRunTime("Invalid device node (NULL)");
  }
  return last;
}

RETURN_CODE SetHubFeatureOnChain(checkkit::CheckLog& log, const ChainServices& s, uint8_t feature) {
  return FeatureOnChain(log, s, feature, true);
}

RETURN_CODE ClearHubFeatureOnChain(checkkit::CheckLog& log, const ChainServices& s, uint8_t feature) {
  return FeatureOnChain(log, s, feature, false);
}

// ---- the detach cycle ----

RETURN_CODE DeviceDetach(checkkit::CheckLog& log, const UpstreamLinkServices* s, std::optional<DeviceBelowPort>* below,
                         uint8_t port, uint16_t inaccessible, uint8_t target) {
  // The arguments are checked in the order target, services, result pointer. A bad one is logged
  // and returned as kInvalidArgument before any request is sent, while failures on the rig throw.
  // The cycle then enables U1 or U2, has the operator detach the device, judges the resume, and
  // gets a device attached and enumerated again.
  if (target != kU1 && target != kU2) {
    log.Error("Device Detach: Invalid Link State %u", static_cast<uint32_t>(target));
    return kInvalidArgument;
  }
  if (s == nullptr) {
    log.Error("Device Detach: Invalid hub (NULL)");
    return kInvalidArgument;
  }
  if (below == nullptr) {
    log.Error("Device Detach: Invalid DS device ptr (NULL)");
    return kInvalidArgument;
  }
  if (!s->hasPort(port)) ThrowRunTime("Device Detach: Couldn't get port object for port %u", static_cast<uint32_t>(port));
  const uint8_t feature = target == kU1 ? kU1Enable : kU2Enable;
  // Enabled while the port is still to be moved, so the upstream entry follows from the port move
  // and falls inside the recording.
  SetHubFeatureOnChain(log, s->chain, feature);
  StartRecording(log, s->prompts);
  MovePortLink(*s, port, target);
  log.Info("+ Prompt user to detach device from DS port %d.", static_cast<int>(port));
  ShowMessage(s->prompts, Printf("Detach Enhanced SS device from DS port %d.\n\nPress OK to continue.", static_cast<int>(port)));
  // The detach leaves change bits on the hub. They are cleared only after the operator has
  // confirmed it, so the wake they cause has had its chance to appear in the trace.
  s->clearAllChangeBits();
  Refresh(s->prompts);
  if (AskAboutTrace(log, s->prompts, Printf("Did US port resume from U%u to U0?", static_cast<uint32_t>(target)))) {
    log.Info("US port resumed from U%u to U0 after DS device detached.", static_cast<uint32_t>(target));
  } else {
    log.Error("Hub US port did not resume to U0 from U%u after DS device detached.", static_cast<uint32_t>(target));
    if (target == kU1) {
      TraceRows(log, {576, 578});
    } else {
      TraceRows(log, {577, 579});
    }
  }
  // Cleared after either verdict, so the cycle does not leave its own enable behind for the next
  // one.
  ClearHubFeatureOnChain(log, s->chain, feature);
  s->cancelIo();
  if (target == kU2) s->clearAllChangeBits();
  uint16_t wanted = 0;
  SetMaskBit(wanted, port);
  // Only the U2 cycle asks for a device capable of remote wake, because the device attached here
  // is the one the remote wake stage goes on to use.
  if (s->deviceConfiguration(wanted, inaccessible, target == kU2 ? "remote wake capable" : "") < 0) {
    ThrowRunTime("Unable to get required device configuration.");
  }
  // A negative status throws, so the caller sees only non-negative ones. The device may still be
  // empty at that point, which is why RunUpstreamLinkTest tests it separately.
  RETURN_CODE status = 0;
  *below = s->reEnumerate(port, target == kU1, status);
  if (status < 0) ThrowRunTime("Failed to enumerate and configure device DS of hub.");
  return status;
}

// ---- TD 10.10 ----

std::string UpstreamLinkTitle(uint8_t port) {
  return Printf("TD 10.10 US Ports State Transition to U0 Test (Port %u)", static_cast<uint32_t>(port));
}

// Runs the stages in a fixed order on one port: NRDY, U1/U2 entry with resume by traffic, detach
// below, remote wake, rejection by the link partner, and U3. Wrong verdicts are logged and the run
// goes on; a condition that later stages depend on throws. The stages share the parent port and
// the device below, and each relies on the link state and enables left by the one before.
void RunUpstreamLinkTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const UpstreamLinkServices& s,
                         uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  uint8_t descriptorPorts = 0;
  uint16_t removable = 0;
  if (s.hubDescriptor(descriptorPorts, removable) < 0) {
    // Set before the throw, which leaves this function at once.
    status.Abort();
    ThrowRunTime("Couldn't get Hub descriptor.");
  }
  const uint8_t port = s.selectPort(portArgument, ports);
  log.Info("Testing port %d.", static_cast<int>(port));
  // Tested before the range check, so a port the user marked is skipped without an error and with
  // status untouched. An unusable 0 is never marked and goes on to the throw in
  // RequireSelectedPort.
  if (PortMarked(inaccessible, port)) {
    log.Info("User reports that port %u is non-removable.  Skipping...", static_cast<uint32_t>(port));
    return;
  }
  RequireSelectedPort(port, ports);
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
  const OperatorPrompts& prompts = s.prompts;

  // NRDY with nothing pending.
  log.Info("\nTesting NRDY response when there are no status changes pending in the hub\n");
  Refresh(prompts);
  log.Info("+ Prompt user to insert a protocol analyzer directly US of Hub under Test.");
  ShowMessage(prompts, "This test requires an analyzer directly US of Hub Under Test.\n\nPress OK to continue.");
  // Works on a copy, because later configuration requests need the caller's mask without the
  // tested port in it.
  uint16_t others = inaccessible;
  SetMaskBit(others, port - 1u);
  if (s.deviceConfiguration(0, others, "") < 0) ThrowRunTime("Unable to get required device configuration.");
  std::optional<DeviceBelowPort> below;
  // A device already connected is used as it is, and may come back empty if the tree holds none.
  // Any other answer, including a failed read, takes the path that asks for a device and insists
  // on getting one.
  if (s.connection(port) == kBitSet) {
    below = s.deviceOn(port);
  } else {
    uint16_t wanted = 0;
    SetMaskBit(wanted, port);
    if (s.deviceConfiguration(wanted, inaccessible, "") < 0) ThrowRunTime("Unable to get required device configuration.");
    RETURN_CODE enumerated = 0;
    below = s.reEnumerate(port, false, enumerated);
    if (enumerated < 0 || !below) {
      ThrowRunTime("Failed to enumerate and configure device DS of hub (Status = 0x%08X, DS device = %s.",
                   static_cast<uint32_t>(enumerated), below ? "non-NULL" : "NULL");
    }
  }
  if (below && below->isHub) {
    // A hub below could report changes from its own ports. It is emptied and its change bits are
    // cleared first, then those of the hub under test, so that nothing is pending when the
    // endpoint is read.
    below->removeAll(false);
    below->clearChangeBits();
  }
  // Held by value: RequireParent returns a reference into the temporary optional, which is gone
  // after this statement, so a reference here would dangle.
  const ParentPort parent = RequireParent(s.parent());
  s.clearAllChangeBits();
  StartRecording(log, prompts);
  // Issued for the bus transaction alone. The operator reads the answer from the trace, so the
  // recording must already be running.
  s.readStatusChange();
  if (AskAboutTrace(log, prompts, "Did hub's interrupt IN endpoint return NRDY?")) {
    log.Info("Interrupt IN endpoint returned NRDY.");
  } else {
    log.Error("Interrupt IN endpoint did not return NRDY.");
    log.AssertUsb3(746);
  }

  // U1 and U2 on the host's request, U0 for its traffic.
  log.Info("\nTesting US entry into U1/U2 and resume to U0\n");
  Refresh(prompts);
  StartRecording(log, prompts);
  // Without this the time-outs might refuse the entry, and an idle port still in U0 would keep the
  // hub's upstream link awake.
  PrepareHubChainForU1U2(log, s.chain, descriptorPorts, inaccessible);
  log.Info("Issue SetFeature(U1_ENABLE) to hub.");
  SetHubFeatureOnChain(log, s.chain, kU1Enable);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U1) on hub DS port %d.", static_cast<int>(port));
  // With the other ports at U3 or deeper, this is the last downstream link to leave U0. The hub
  // may now take its own upstream link to U1.
  SendPortLinkState(s, port, kU1);
  if (ReachedAfterEntry(s, parent, kU1)) {
    log.Info("Hub US port transitioned to U1.");
  } else {
    log.Error("Hub US port did not transition to U1.");
    status.Fail();
  }
  // The request has to cross the sleeping link, which forces the resume the operator is asked
  // about. It must follow the state check above, or it would end U1 before that check could see
  // it.
  ReadPortLink(s, port);
  if (AskAboutTrace(log, prompts, "Did US port resume from U1 to U0 before sending GetStatus()?")) {
    log.Info("US port resumed to U0.");
  } else {
    log.Error("US port did not resume to U0.");
    log.AssertUsb3(574);
  }
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U0).");
  // Brings the port back to U0 before the enables are swapped, so the U2 entry starts from an
  // active link.
  MovePortLink(s, port, kU0);
  log.Info("Issue ClearFeature(U1_ENABLE) and SetFeature(U2_ENABLE).");
  ClearHubFeatureOnChain(log, s.chain, kU1Enable);
  SetHubFeatureOnChain(log, s.chain, kU2Enable);
  StartRecording(log, prompts);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U2).");
  SendPortLinkState(s, port, kU2);
  if (ReachedAfterEntry(s, parent, kU2)) {
    log.Info("Hub US port transitioned to U2.");
  } else {
    log.Error("Hub US port did not transition to U2.");
    status.Fail();
  }
  ReadPortLink(s, port);
  if (AskAboutTrace(log, prompts, "Did US port resume from U2 to U0 before sending GetStatus()?", true)) {
    log.Info("Hub US port resumed to U0.");
  } else {
    log.Error("Hub US port did not resume from U2 to U0.");
    log.AssertUsb3(575);
  }
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U0) on port %d.", static_cast<int>(port));
  SendPortLinkState(s, port, kU0);
  log.Info("Issue ClearFeature(U2_ENABLE) and SetFeature(U1_ENABLE).");
  // Only U2 is cleared here; DeviceDetach enables U1 itself when it is called with that target.
  ClearHubFeatureOnChain(log, s.chain, kU2Enable);

  // A status change below.
  log.Info("\nTesting US resume to U0 after DS port status change\n");
  Refresh(prompts);
  std::optional<DeviceBelowPort> detached;
  // The device attached after this round goes into a throwaway variable, since the U2 round has it
  // detached again. The result of that second round replaces the one in below.
  DeviceDetach(log, &s, &detached, port, inaccessible, kU1);
  log.Info("Issue ClearFeature(U1_ENABLE) and SetFeature(U2_ENABLE).");
  s.clearAllChangeBits();
  DeviceDetach(log, &s, &below, port, inaccessible, kU2);

  // A remote wake from below.
  if (!below) ThrowRunTime("Failed to get device DS of hub.");
  // Taken from the newly enumerated device, which need not be of the same kind as the one used at
  // the start.
  const bool secondHub = below->isHub;
  log.Info("Enabling function remote wake on DS device\n");
  if (below->enableWake() < 0) ThrowRunTime("Failed to enable function remote wake on DS device\n");
  log.Info("Set U1_TIMEOUT = U2_TIMEOUT = 0xFF on root hub.");
  PrepareHubChainForU1U2(log, s.chain, descriptorPorts, inaccessible);
  // The order differs from the first U1 stage: the port sleeps first and the enable is sent while
  // recording, so the trace shows SetFeature, U1 and then the resume, as the prompt describes.
  MovePortLink(s, port, kU1);
  StartRecording(log, prompts);
  log.Info("Issue SetFeature(U1_ENABLE).");
  SetHubFeatureOnChain(log, s.chain, kU1Enable);
  // Throws where the earlier stage only failed the status: without a sleeping link there is
  // nothing for a remote wake to resume.
  if (!ReachedAfterEntry(s, parent, kU1)) ThrowRunTime("Hub US port did not go to U1\n");
  // With a second hub the wake comes from attaching a device to it. That device is removed after
  // each round, so the U2 round can again be started by an attach. For other devices this does
  // nothing.
  const auto emptySecondHub = [&] {
    if (!secondHub) return;
    below->removeAll(true);
    below->clearChangeBits();
  };
  log.Info("+ Prompt user to initiate remote wake from the device.");
  ShowMessage(prompts, kRemoteWakePrompt);
  if (!AskAboutTrace(log, prompts,
                     "Did US port resume from U1 to U0?\n\nTrace should show SetFeature(ENABLE_U1), U1, then resume.")) {
    log.Error("US port did not resume from U1 to U0.");
    log.AssertUsb3(578);
  }
  emptySecondHub();
  log.Info("Issue ClearFeature(U1_ENABLE)\n");
  ClearHubFeatureOnChain(log, s.chain, kU1Enable);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U2).");
  MovePortLink(s, port, kU2);
  StartRecording(log, prompts);
  log.Info("Issue SetFeature(U2_ENABLE to) HUT\n");
  SetHubFeatureOnChain(log, s.chain, kU2Enable);
  if (!ReachedAfterEntry(s, parent, kU2)) ThrowRunTime("Hub US port did not go to U2\n");
  log.Info("+ Prompt user to initiate remote wake from the device.");
  ShowMessage(prompts, kRemoteWakePrompt);
  if (!AskAboutTrace(log, prompts,
                     "Did US port resume from U2 to U0?\n\nTrace should show SetFeature(ENABLE_U2), U2, then resume.")) {
    log.Error("Hub US port did not resume to from U2 to U0.");
    log.AssertUsb3(579);
  }
  emptySecondHub();

  // The link partner rejects U1 and U2.
  if (s.accessibleUpstream()) {
    log.Info("\nTesting US port remaining in U0 after link partner LMP rejection\n");
    // Replaces the 0xFF written by PrepareHubChainForU1U2. The U2 time-out keeps its accepting
    // value until its own round below.
    SetParentPortFeature(parent, kPortU1Timeout, kRejectTimeout);
    Verbose(s.chain, Printf("Set PORT_U1_TIMEOUT=0x00 on parent port of hub(address=%u).\n",
                            static_cast<uint32_t>(s.chain.chain().front().address)));
    log.Info("Issue SetFeature(U1_ENABLE).");
    SetHubFeatureOnChain(log, s.chain, kU1Enable);
    StartRecording(log, prompts);
    // The enable is already set, so this move is what prompts the hub to send LGO_U1, after the
    // recording has begun.
    MovePortLink(s, port, kU1);
    if (AskAboutTrace(log, prompts,
                      "Hub US port should have initiated U1 entry by sending LGO_U1.  Link partner should reject.\n\n"
                      "Did this show correctly in the trace?")) {
      log.Info("Hub US port initiated U1 entry and was rejected by link partner (correct behavior).");
    } else {
      log.Error("Hub US port was supposed to initiate U1 entry and link partner was supposed to reject.");
      TraceRows(log, {580, 585});
    }
    // A second check that does not rest on the operator: after a rejection the link must still be
    // in U0. It can raise the same rows again.
    if (GetParentPortLinkState(parent) != kU0) {
      log.Error("US port did not remain in U0.");
      TraceRows(log, {580, 585});
    }
    log.Info("Issue ClearFeature(U1_ENABLE) and SetFeature(U2_ENABLE).");
    ClearHubFeatureOnChain(log, s.chain, kU1Enable);
    MovePortLink(s, port, kU0);
    SetHubFeatureOnChain(log, s.chain, kU2Enable);
    // Must precede the port's move to U2, or the parent port would still accept the entry. With
    // the port back in U0, the U2 enable just sent does not yet start one.
    SetParentPortFeature(parent, kPortU2Timeout, kRejectTimeout);
    Verbose(s.chain, Printf("Set PORT_U2_TIMEOUT=0x00 on parent port of hub(address=%u).\n",
                            static_cast<uint32_t>(s.chain.chain().front().address)));
    StartRecording(log, prompts);
    MovePortLink(s, port, kU2);
    if (AskAboutTrace(log, prompts,
                      "Hub US port should have initiated U2 entry by sending LGO_U2.  Link partner should reject.\n\n"
                      "Did this show correctly in the trace?")) {
      log.Info("Hub US port initiated U2 entry and was rejected by link partner (correct behavior).");
    } else {
      log.Error("Hub US port was supposed to initiate U2 entry and link partner was supposed to reject.");
      TraceRows(log, {581, 586});
    }
    if (GetParentPortLinkState(parent) != kU0) {
      log.Error("Hub US port did not remain in U0.");
      TraceRows(log, {581, 586});
    } else {
      log.Info("US port remains in U0.");
    }
  }

  // U3 and back.
  log.Info("Issue ClearFeature(U2_ENABLE).");
  // Runs whether or not the rejection stage did, as the remote wake stage also leaves U2 enabled.
  ClearHubFeatureOnChain(log, s.chain, kU2Enable);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U0) on DS port\n");
  MovePortLink(s, port, kU0);
  log.Info("\nTesting U3 resume\n");
  Refresh(prompts);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U3) for port %d of the Hub Under Test.", static_cast<int>(port));
  // Suspends from the bottom up: the downstream link first, then the hub's own link through its
  // parent port.
  MovePortLink(s, port, kU3);
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U3) for parent port of the Hub Under Test.");
  SetParentPortFeature(parent, feature::kPortLinkState, kU3);
  // A link that never reached U3 cannot show a resume, so this ends the test.
  if (const uint32_t state = GetParentPortLinkState(parent); state != kU3) {
    ThrowRunTime("US port did not transition to U3 (Status = 0x%08X).", state);
  }
  log.Info("US port transitioned to U3.");
  log.Info("Issue SetPortFeature(PORT_LINK_STATE=U0) to parent port of Hub Under Test.");
  SetParentPortFeature(parent, feature::kPortLinkState, kU0);
  // A wait that fails is reported with U3 as the status, the state the link was last seen in. A
  // wait that succeeds only shows a change, so the state is read once more and must be U0.
  if (WaitForLinkStateChange(log, parent, s.clock) < 0) {
    log.Error("Hub US port did not resume from U3 to U0 (Status = 0x%08X).", static_cast<uint32_t>(kU3));
    log.AssertUsb3(582);
  } else if (const uint32_t state = GetParentPortLinkState(parent); state != kU0) {
    log.Error("Hub US port did not resume from U3 to U0 (Status = 0x%08X).", state);
    log.AssertUsb3(582);
  } else {
    log.Info("US port resumed to U0.");
  }
}

}  // namespace sshub
