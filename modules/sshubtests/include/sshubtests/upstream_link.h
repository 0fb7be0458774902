// The upstream link of the hub under test (TD 10.10) and what the link tests
// that follow it share: the port guard, the analyzer's start and stop
// prompts, the hubs of the chain towards the host with their features and
// their parent ports' U1/U2 time-outs, and the detach cycle of a device below
// the port under test.
//
// Conventions of these tests: they run in the hub test frame (checks.h) with
// a running status that starts at 1; a failed check sets the fail bit and
// goes on; a step that cannot go on throws KXRunTimeException, which the
// frame turns into an abort; an operator's "No" to a question about the
// trace is an error line and the rows named, never an abort.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/frame.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

// ---- the port guard ----

// The highest port a 16-bit port mask has a bit for.
inline constexpr uint32_t kMaskedPorts = 16;
// Whether the inaccessible-port mask (bit n-1 for port n) names the port; a
// port outside 1 to 16 has no bit and is never named.
KX_EXPORT bool PortMarked(uint16_t inaccessible, uint32_t port);
// The port the selection left: 0 (or one above the hub's ports) ends the test
// with KXRunTimeException before any port object is taken.
KX_EXPORT void RequireSelectedPort(uint8_t port, uint8_t ports);

// ---- the analyzer ----

// "+ Prompt user to start recording." and its message.
KX_EXPORT void StartRecording(checkkit::CheckLog& log, const OperatorPrompts& prompts);
// The question that stops a recording ("Stop recording.\n\n" and the text),
// after its info line unless `quiet`: true for Yes.
KX_EXPORT bool AskAboutTrace(checkkit::CheckLog& log, const OperatorPrompts& prompts, const std::string& question,
                             bool quiet = false);

// ---- the hubs between the hub under test and the host ----

inline constexpr uint8_t kU1Enable = 48;
inline constexpr uint8_t kU2Enable = 49;
inline constexpr uint8_t kPortU1Timeout = 23;
inline constexpr uint8_t kPortU2Timeout = 24;

// One hub of the chain, the hub under test first.
struct ChainHub {
  uint8_t address = 0;
  // Its device node is gone: the walk cannot go on above it.
  bool nodeMissing = false;
  // The port of the next hub up it hangs on (0 on a root port).
  uint8_t portOnParent = 0;
  // SET_FEATURE (true) or CLEAR_FEATURE of a device feature.
  std::function<RETURN_CODE(uint8_t feature, bool set)> deviceFeature;
  // bNbrPorts and DeviceRemovable of its hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports, uint16_t& removable)> descriptor;
  std::function<bool(uint8_t port)> hasPort;
  // A downstream port's link state (negative: the read failed).
  std::function<RETURN_CODE(uint8_t port)> linkState;
  std::function<RETURN_CODE(uint8_t port, uint8_t state)> setLinkState;
  // The port it hangs on.
  ParentPort parent;
};

struct ChainServices {
  // The hubs from the hub under test towards the host, while they are hubs.
  std::function<std::vector<ChainHub>()> chain;
  // An info line at verbose verbosity (may be empty).
  std::function<void(const std::string& line)> verboseLine;
};

// The ports of `mask` (bit n-1 for port n) but `leaveOut` into U3: non-negative,
// or 0x80000000 when a port is missing, refused or did not get there.
KX_EXPORT RETURN_CODE PutPortsIntoU3(checkkit::CheckLog& log, const ChainServices& s, const ChainHub& hub, uint8_t ports,
                                     uint16_t mask, uint8_t leaveOut);
// The hub's ports into U3, then its parent port's U1 and U2 time-outs at
// 0xFF: the result of the last parent-port request.
KX_EXPORT RETURN_CODE PrepareHubForU1U2(checkkit::CheckLog& log, const ChainServices& s, const ChainHub& hub,
                                        uint8_t ports, uint16_t mask, uint8_t leaveOut);
// The same for every hub of the chain: the hub under test with its ports
// and the inaccessible mask, every hub above with its DeviceRemovable
// shifted right by one, leaving out the port of the hub below it.
KX_EXPORT RETURN_CODE PrepareHubChainForU1U2(checkkit::CheckLog& log, const ChainServices& s, uint8_t ports,
                                             uint16_t inaccessible);
// SET_FEATURE (CLEAR_FEATURE) of a device feature on every hub of the chain.
KX_EXPORT RETURN_CODE SetHubFeatureOnChain(checkkit::CheckLog& log, const ChainServices& s, uint8_t feature);
KX_EXPORT RETURN_CODE ClearHubFeatureOnChain(checkkit::CheckLog& log, const ChainServices& s, uint8_t feature);

// ---- the device on the port under test ----

struct DeviceBelowPort {
  // An Enhanced SuperSpeed hub ("the second hub").
  bool isHub = false;
  // Its downstream devices removed by the operator, leaving out the ports its
  // descriptor marks non-removable when `useDescriptor`; its change bits cleared.
  std::function<RETURN_CODE(bool useDescriptor)> removeAll;
  std::function<void()> clearChangeBits;
  std::function<RETURN_CODE()> enableWake;
};

struct UpstreamLinkServices {
  ChainServices chain;
  bool isHub = true;
  // bNbrPorts and DeviceRemovable of the hub under test's descriptor.
  std::function<RETURN_CODE(uint8_t& ports, uint16_t& removable)> hubDescriptor;
  // CXhciHelper::SelectPortNumber.
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  std::function<bool(uint8_t port)> hasPort;
  // PORT_CONNECTION of the port (kBitSet, kBitClear or a failure).
  std::function<RETURN_CODE(uint8_t port)> connection;
  // SetPortFeature of the port itself, and the link moves of SSHub_SetPortLinkState.
  std::function<RETURN_CODE(uint8_t port, uint8_t selector, uint8_t value)> setPortFeature;
  std::function<RETURN_CODE(uint8_t port, uint8_t state)> setLinkState;
  std::function<RETURN_CODE(uint8_t port)> linkState;
  std::function<void()> clearAllChangeBits;
  // The downstream device prompts: `wanted` with bit n for port n.
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible, const char* label)> deviceConfiguration;
  std::function<std::optional<DeviceBelowPort>(uint8_t port)> deviceOn;
  // The port enumerated again (configured), with a hot reset first unless
  // `skipReset`: the device there, if any.
  std::function<std::optional<DeviceBelowPort>(uint8_t port, bool skipReset, RETURN_CODE& status)> reEnumerate;
  // One read of the status change endpoint (its result is not judged).
  std::function<void()> readStatusChange;
  // The port above the hub under test; none when it has none.
  std::function<std::optional<ParentPort>()> parent;
  // The hub under test hangs on a port the operator can reach.
  std::function<bool()> accessibleUpstream;
  // Cancels every outstanding request of the test stack.
  std::function<void()> cancelIo;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

// The detach cycle: 0x90000000 at once for a target other than 1 or 2, a
// null hub (no port services) or no place for the device; else the status
// of the port's re-enumeration, the device there in `below`.
KX_EXPORT RETURN_CODE DeviceDetach(checkkit::CheckLog& log, const UpstreamLinkServices* s,
                                   std::optional<DeviceBelowPort>* below, uint8_t port, uint16_t inaccessible,
                                   uint8_t target);

// TD 10.10 after the frame's start: the running status's bits.
KX_EXPORT void RunUpstreamLinkTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const UpstreamLinkServices& s,
                                   uint8_t port, uint8_t ports, uint16_t inaccessible);
// Its title, with the port as passed.
KX_EXPORT std::string UpstreamLinkTitle(uint8_t port);

}  // namespace sshub
