// The bodies of the link tests: GetDescriptor passes for the link exerciser,
// the downstream-port commands from one skeleton and a member table, and the
// Type-C source helpers. None judges the link: they act on ports at the
// operator's moments and log what they did and what it returned.
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <optional>
#include <span>

#include "ltssm/link_rig.h"

namespace ltssm {

// ---- GetDescriptor passes ----

// How the framing test's passes differ from the other helpers'.
struct PassStyle {
  bool framing = false;              // TD 7.06: SuperSpeed ports only, enable checked, numbered question
  const char* firstLine;             // "%s": the set's name
  const char* startMessage;
  const char* noDeviceLine;          // framing: (set, n); else (speed, set, n)
  const char* sendLine;              // framing: (set, n); else (speed, set, n)
  const char* question;              // framing: "%d", the number of the coming pass
  const char* failureLine;           // framing's own; null: the shared warning
};
extern KX_EXPORT const PassStyle kGetDescriptorStyle;
extern KX_EXPORT const PassStyle kFramingStyle;

// The last request's code (0 when none was sent); 0x80000000 without a
// controller, or (framing) a KXRunTimeException.
KX_EXPORT RETURN_CODE GetDescriptorPasses(LinkRig& rig, const PassStyle& style);
inline RETURN_CODE Link_GetDescriptorPasses(LinkRig& rig) { return GetDescriptorPasses(rig, kGetDescriptorStyle); }
inline void Link_DataPacketFramingPasses(LinkRig& rig) { (void)GetDescriptorPasses(rig, kFramingStyle); }

// ---- Downstream-port commands ----

enum class Command : uint8_t { SetU1Timeout, SetU2Timeout, ComplianceMode, HotReset, WarmReset, Suspend };
enum class OnFailure : uint8_t {
  GoOn,  // the next port is still commanded
  Stop,  // no further port, no further step: the body returns the failing code
};

struct CommandStep {
  const char* prompt = nullptr;       // shown first (step 1 of the compliance test: its question instead)
  const char* line = nullptr;         // logged once; may take the time-out ("%d")
  const char* perPortLine = nullptr;  // "%d": the port
  Command command = Command::HotReset;
  uint8_t value = 0;                  // the time-out or link state sent
  const char* failureLine = nullptr;  // null: nothing; with two values: the port and the rig's text
  bool failureNamesPort = false;
  OnFailure onFailure = OnFailure::GoOn;
};

struct CommandMember {
  const char* body;
  const char* question = nullptr;  // asked before anything: "Yes" runs step 1, "No" skips it
  CommandStep first;
  std::optional<CommandStep> second;
};

// The member table: U1, U2, PM_LC timer, hot reset, compliance mode exit,
// U3 exit by reset, warm reset.
KX_EXPORT std::span<const CommandMember> CommandMembers();
KX_EXPORT const CommandMember& MemberOf(const char* body);

// The skeleton: controller, downstream-port set, question or prompt 1 with
// its commands on every SuperSpeed port, prompt 2 with its commands; the
// code of the last command (or of the hub descriptor read).
KX_EXPORT RETURN_CODE RunCommandBody(LinkRig& rig, const CommandMember& member);
KX_EXPORT RETURN_CODE ApplyCommand(LinkPort& port, Command command, uint8_t value);

// ---- Type-C source helpers ----

// The port-speed filter: 0 every port, 1 SuperSpeed only, 2 USB 2 only,
// anything else no port ("SS ports only").
KX_EXPORT const char* FilterText(uint8_t filter);
KX_EXPORT bool FilterTakes(uint8_t filter, bool superSpeed);

// A pass that sent no request waits this long for the operator's OK, the
// time a request would have cost, instead of polling at once.
inline constexpr uint32_t kIdlePassWaitMs = 45;

KX_EXPORT RETURN_CODE TypeC_SourceSuspendCycles(LinkRig& rig);
KX_EXPORT RETURN_CODE TypeC_ContinuousGetDescriptor(LinkRig& rig, uint8_t filter);

}  // namespace ltssm
