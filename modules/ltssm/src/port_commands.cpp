// The downstream-port command tests: one skeleton, and a table that says
// for each body its prompts, lines, commands and what a failed command does.
#include <array>
#include <cstring>
#include <stdexcept>

#include "ltssm/bodies.h"
#include "ltssm/frame.h"

namespace ltssm {

namespace {

// Drives the port command tests from a table in which each row holds an optional question, a first
// step and perhaps a second. RunCommandBody collects the ports, prompts the operator, and has
// RunStep apply the step's command to each SuperSpeed port through ApplyCommand. One return code
// is threaded by reference through both steps, so it ends as the result of the last command
// issued. A step marked Stop ends the body at its first failing port, while GoOn carries on with
// the next one.
constexpr const char* kTimeoutsPrompt = "Press OK to set U1/U2 timeouts on all host port registers.";
constexpr const char* kClearPrompt = "Press OK to clear U1/U2 registers.";
constexpr const char* kResetPrompt = "Press OK to send Reset to PUT.";
constexpr const char* kResetLine = "Setting the parent port of the device to initiate PORT_RESET.\n";
constexpr const char* kU1Line = "Setting the parent port of the device to initiate the Link State U1 with %dus timeout.\n";
constexpr const char* kU1Failed = "Setting the parent port of the device to initiate the Link State U1 failed\n";
constexpr const char* kResetFailed = "Resetting the parent port of the device failed.\n";
constexpr const char* kSending = "Sending SetPortFeature() to port#%d\n";

// Fills the fields by name, so the order of the struct's members doesn't matter here. When
// namesPort is true the failure text must take a number and then a string; when false it is logged
// as it stands, without formatting.
constexpr CommandStep Step(const char* prompt, const char* line, const char* perPort, Command command, uint8_t value,
                           const char* failure, bool namesPort, OnFailure onFailure) {
  CommandStep s;
  s.prompt = prompt;
  s.line = line;
  s.perPortLine = perPort;
  s.command = command;
  s.value = value;
  s.failureLine = failure;
  s.failureNamesPort = namesPort;
  s.onFailure = onFailure;
  return s;
}

// Each row gives the lookup name, the question, the first step and the second. A row with a
// question leaves the first prompt null, as the question takes its place; std::nullopt means the
// body ends after one step. The U1 and U2 rows program 127 and later write 0 to clear it.
const std::array<CommandMember, 7> kMembers = {{
    {"Link_U1InitiationBody", nullptr,
     Step(kTimeoutsPrompt, kU1Line, kSending, Command::SetU1Timeout, kLinkTimeout,
          "Setting port#%d to initiate the Link State U1 failed:  %s\n", true, OnFailure::GoOn),
     Step(kClearPrompt, nullptr, kSending, Command::SetU1Timeout, 0, "Clearing U1 timer on port#%d failed:  %s\n", true,
          OnFailure::GoOn)},
    {"Link_U2InitiationBody", nullptr,
     Step(kTimeoutsPrompt, "Setting the parent port of the device to initiate the Link State U2 with %dus timeout.\n",
          kSending, Command::SetU2Timeout, kLinkTimeout, "Setting port#%d to initiate the Link State U2 failed:  %s\n",
          true, OnFailure::GoOn),
     Step(kClearPrompt, nullptr, kSending, Command::SetU2Timeout, 0, "Clearing U2 timer on port#%d failed:  %s\n", true,
          OnFailure::GoOn)},
    {"Link_PmLcTimerBody", nullptr,
     Step(kTimeoutsPrompt, kU1Line, nullptr, Command::SetU1Timeout, kLinkTimeout, kU1Failed, false, OnFailure::Stop),
     Step(kClearPrompt, nullptr, nullptr, Command::SetU1Timeout, 0, kU1Failed, false, OnFailure::Stop)},
    {"Link_HotResetBody", nullptr,
     Step("Press OK to send Hot Reset to PUT.", kResetLine, nullptr, Command::HotReset, 0, nullptr, false,
          OnFailure::GoOn),
     std::nullopt},
    {"Link_ExitComplianceModeBody", "Does this DUT implement the Compliance Mode errata?",
     Step(nullptr, nullptr, "SetPortFeature() to turn on compliance mode for port %d\n", Command::ComplianceMode,
          kComplianceModeState, "SetPortFeature(COMPLIANCE_MODE) failed.\n", false, OnFailure::Stop),
     Step(kResetPrompt, kResetLine, nullptr, Command::WarmReset, 0, kResetFailed, false, OnFailure::Stop)},
    {"Link_ExitU3ByResetBody", nullptr,
     Step("Press OK to send the PUT link to U3.", "Setting the parent port of the device to initiate U3.\n", nullptr,
          Command::Suspend, 0, "Suspending the parent port of the device failed.\n", false, OnFailure::Stop),
     Step(kResetPrompt, kResetLine, nullptr, Command::HotReset, 0, kResetFailed, false, OnFailure::Stop)},
    {"Link_WarmResetBody", nullptr,
     Step("Press OK to send Warm Reset to PUT.", kResetLine, nullptr, Command::WarmReset, 0, nullptr, false,
          OnFailure::GoOn),
     std::nullopt},
}};

// One step on every SuperSpeed port of the set; false when a failure ends the body.
bool RunStep(LinkRig& rig, const DownstreamSet& set, const CommandStep& step, RETURN_CODE& code) {
  // The time-out is passed for each line, whatever the command: the U1 text prints "127us", and
  // texts without a conversion ignore the extra argument.
  if (step.line != nullptr) rig.Log(kInfo, Format(step.line, static_cast<int>(kLinkTimeout)));
  for (LinkPort* port : set.ports) {
    // Ports of other speeds are passed over without a log line and leave the code as it was.
    if (!port->IsSuperSpeed()) continue;
    const int number = port->Number();
    if (step.perPortLine != nullptr) rig.Log(kInfo, Format(step.perPortLine, number));
    // Overwritten for each port: under GoOn, codes of -5 and then 0 leave 0 as the step's result.
    code = ApplyCommand(*port, step.command, step.value);
    if (code >= 0) continue;
    // Logging at abort severity doesn't set the status bits itself; those come from the returned
    // code in BodyStatus. The reset rows with a null text report a failure through the code alone.
    if (step.failureLine != nullptr) {
      rig.Log(kAbort, step.failureNamesPort ? Format(step.failureLine, number, rig.ErrorText(code).c_str())
                                            : std::string(step.failureLine));
    }
    if (step.onFailure == OnFailure::Stop) return false;
  }
  return true;
}

}  // namespace

std::span<const CommandMember> CommandMembers() { return kMembers; }

// Compares the text, not the pointer, so a caller may pass its own literal. The reference points
// into the static table and needs no lifetime care.
const CommandMember& MemberOf(const char* body) {
  for (const CommandMember& m : kMembers)
    if (std::strcmp(m.body, body) == 0) return m;
  throw std::invalid_argument(std::string("no such command body: ") + body);
}

// The value matters only to the three SetFeature commands; resets and suspend ignore it.
// Compliance mode is requested as a link state, with the table supplying 10.
RETURN_CODE ApplyCommand(LinkPort& port, Command command, uint8_t value) {
  switch (command) {
    case Command::SetU1Timeout: return port.SetFeature(selector::kU1Timeout, value);
    case Command::SetU2Timeout: return port.SetFeature(selector::kU2Timeout, value);
    case Command::ComplianceMode: return port.SetFeature(selector::kLinkState, value);
    case Command::HotReset: return port.Reset(false);
    case Command::WarmReset: return port.Reset(true);
    case Command::Suspend: return port.Suspend();
  }
  // Reached only by a value outside the enumerators; the code is negative, so RunStep treats it as
  // a failed command.
  return kNoHostController;
}

RETURN_CODE RunCommandBody(LinkRig& rig, const CommandMember& member) {
  if (!rig.HasHostController()) {
    rig.Log(kError, "Cannot find host controller object\n");
    // In BodyStatus this code is negative with neither abort bit set, so a starting status of 1
    // becomes 0x80000001, a fail and not an abort.
    return kNoHostController;
  }
  const DownstreamSet set = BuildDownstreamSet(rig);
  // Starts from the descriptor read, so when no SuperSpeed port is commanded a failed read is
  // still what the body returns.
  RETURN_CODE code = set.code;
  bool firstStep = true;
  if (member.question != nullptr) {
    // Answering "No" skips just the first step; the second step's prompt and command still follow.
    firstStep = rig.AskYesNo(member.question, "Yes", "No");
  } else {
    rig.ShowInfo(member.first.prompt);
  }
  // A Stop failure returns before the second prompt, so the operator isn't asked to go on from a
  // state that was not reached.
  if (firstStep && !RunStep(rig, set, member.first, code)) return code;
  if (!member.second) return code;
  rig.ShowInfo(member.second->prompt);
  // The returned flag isn't needed, as nothing follows this step; its outcome is already in the
  // code.
  RunStep(rig, set, *member.second, code);
  return code;
}

}  // namespace ltssm
