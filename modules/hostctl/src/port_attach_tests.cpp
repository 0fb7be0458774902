// TD 3.01 and TD 3.02: the operator plugs a device into each exposed root
// port of the protocol in turn and pulls it again; each port's PORTSC, the
// write-1-to-clear rules of CSC, PRC and USBSTS.PCD and the Port Status
// Change Events are judged on the way. Also the PORTSC rule tables every port
// test checks against.
#include "hostctl/port_attach_tests.h"

#include "command_steps.h"
#include "port_events.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"
#include "register_layout.h"

#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>

#include <string>

namespace hostctl {

namespace {

namespace pev = port_events;
using namespace ::portsc_bits;

using completion_code::kSuccess;
constexpr uint32_t kPcd = 1u << 4;
constexpr uint32_t kNoTimeout = kx::platform::kInfinite;
constexpr uint16_t kSuperSpeedPlusVersion = 0x0110;
// The detach watch: a poll every 50 ms for 10 s; the wait for the reset's event.
constexpr uint32_t kDetachPollLimit = 200;
constexpr uint32_t kDetachPollMs = 50;
constexpr uint32_t kResetEventWaitMs = 200;

// PORTSC fields.
constexpr uint32_t Pls(uint32_t state) { return state << kPlsShift; }
// PLS codes as the field holds them; Pls() moves one into place for comparison with a masked
// PORTSC.
constexpr uint32_t kU0 = 0, kDisabled = 4, kRxDetect = 5, kPolling = 7;

constexpr const char* kPpOne = "The xHC shall set the PP flag to 1 in the PORTSC register.";
constexpr const char* kPpZero = "The xHC shall set the PP flag to 0 in the PORTSC register.";
constexpr const char* kPrZero = "The xHC shall set the PR flag to 0 in the PORTSC register.";
constexpr const char* kCcsOne = "The xHC shall set the CCS flag to 1 in the PORTSC register.";
constexpr const char* kCcsZero = "The xHC shall set the CCS flag to 0 in the PORTSC register.";
constexpr const char* kPedZero = "The xHC shall set the PED flag to 0 in the PORTSC register.";
constexpr const char* kPedOne = "The xHC shall set the PED flag to 1 in the PORTSC register.";
constexpr const char* kPlsDisabled = "The xHC shall set the PLS field to Disabled in the PORTSC register.";
constexpr const char* kPlsPolling = "The xHC shall set the PLS field to Polling in the PORTSC register.";
constexpr const char* kPlsU0 = "The xHC shall set the PLS field to U0 in the PORTSC register.";
constexpr const char* kPicZero = "The xHC shall set the PIC field to 0 in the PORTSC register.";
constexpr const char* kCscOne = "The xHC shall set the CSC flag to 1 in the PORTSC register.";
constexpr const char* kSpeedUndefined = "The xHC shall set the Port Speed field to Undefined in the PORTSC register.";
constexpr const char* kSpeedZeroUndefined =
    "The xHC shall set the Port Speed field to 0(Undefined) in the PORTSC register.";

// Each row is mask, expected value, assertion number and text: the masked PORTSC must equal the
// value. Number 0 means that the text is reported instead. Rows are tried in order and the first
// broken one is reported, so their order decides which failure is seen.
constexpr PortscRule kSuperSpeedAfterPowerWrite[] = {
    {kCcs, kCcs, 563, nullptr},
    {kPed, kPed, 567, nullptr},
    {kCsc, kCsc, 592, nullptr},
};
// CSC must be set here because the detach is itself a connect change; the attach's CSC has to be
// cleared beforehand or this row proves nothing.
constexpr PortscRule kSuperSpeedDetached[] = {
    {kPp, kPp, 0, kPpOne},      {kCcs, 0, 31, nullptr},          {kPed, 0, 566, nullptr},
    {kPr, 0, 0, kPrZero},       {kPls, Pls(kRxDetect), 372, nullptr}, {kCsc, kCsc, 32, nullptr},
    {kSpeed, 0, 0, kSpeedUndefined},
};
// A USB 2 port is not enabled by the attach: PED stays 0 and the link stays in Polling until
// software resets the port. Compare port_rules::Usb2AfterReset.
constexpr PortscRule kUsb2Attached[] = {
    {kPp, kPp, 0, kPpOne},  {kCcs, kCcs, 13, nullptr},          {kPed, 0, 19, nullptr},
    {kPr, 0, 0, kPrZero},   {kPls, Pls(kPolling), 20, nullptr}, {kCsc, kCsc, 14, nullptr},
};
constexpr PortscRule kUsb2Detached[] = {
    {kPp, kPp, 0, kPpOne},      {kCcs, 0, 31, nullptr},          {kPed, 0, 566, nullptr},
    {kPr, 0, 0, kPrZero},       {kPls, Pls(kRxDetect), 372, nullptr}, {kCsc, kCsc, 32, nullptr},
    {kSpeed, 0, 0, kSpeedZeroUndefined},
};
constexpr PortscRule kUnpoweredBeforeAttach[] = {
    {kPp, 0, 368, nullptr}, {kCcs, 0, 0, kCcsZero}, {kPed, 0, 0, kPedZero},
    {kPr, 0, 0, kPrZero},   {kPls, Pls(kDisabled), 0, kPlsDisabled}, {kPic, 0, 0, kPicZero},
};
// The device is plugged in, yet CCS and CSC must both read 0, since a port without power does not
// report a connection.
constexpr PortscRule kUnpoweredAfterAttach[] = {
    {kPp, 0, 0, kPpZero}, {kCcs, 0, 562, nullptr}, {kPed, 0, 565, nullptr},
    {kPr, 0, 0, kPrZero}, {kPls, Pls(kDisabled), 0, kPlsDisabled}, {kCsc, 0, 594, nullptr},
};
// PEC and PLC are judged as well: switching the power off must not show up as an enable change or
// a link state change.
constexpr PortscRule kPoweredOffWithDevice[] = {
    {kPp, 0, 0, kPpZero},   {kCcs, 0, 562, nullptr}, {kPed, 0, 565, nullptr}, {kPr, 0, 0, kPrZero},
    {kPls, Pls(kDisabled), 0, kPlsDisabled}, {kPec, 0, 598, nullptr}, {kPlc, 0, 609, nullptr},
};
constexpr PortscRule kUnpoweredAfterDetach[] = {
    {kPp, 0, 0, kPpZero}, {kCcs, 0, 0, kCcsZero}, {kPed, 0, 0, kPedZero},
    {kPr, 0, 0, kPrZero}, {kPls, Pls(kDisabled), 0, kPlsDisabled},
};

// The number wins over the text, so a rule with number 0 has to carry a text.
[[noreturn]] void FailWith(const PortscRule& rule) {
  if (rule.assertion != 0) FailUnlessAssert(false, rule.assertion);
  FailUnless(false, rule.text);
  ThrowTestFailure();  // not reached: FailUnless throws
}

uint32_t ReadUsbSts() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, layout::kUsbSts); }
void WriteUsbSts(uint32_t value) { CXHCITestSuite::WriteRegister32(kOperationalSpace, layout::kUsbSts, value); }

// USBSTS.PCD must be set by the change just reported (else `notSetAssertion`,
// or the text when it is 0), and cleared by writing back what was read.
void CheckPcdSetThenCleared(uint32_t notSetAssertion, const char* notSetText) {
  // PCD must have been cleared since the previous change, or a leftover bit would pass for the new
  // one. That is why both port checks clear it after the attach and look again after the detach.
  const uint32_t status = ReadUsbSts();
  if (notSetAssertion != 0) {
    FailUnlessAssert((status & kPcd) != 0, notSetAssertion);
  } else {
    FailUnless((status & kPcd) != 0, notSetText);
  }
  // PCD is 1 in the value read, and writing that 1 clears it. Other write-1-to-clear bits that
  // were set in the read go with it.
  WriteUsbSts(status);
  FailUnlessAssert((ReadUsbSts() & kPcd) == 0, 514);
}

// PP is an ordinary read/write bit, so it is written as 1 to keep the port powered. PED is left
// out because writing 1 to it would disable the port, and the other change bits are written as 0
// and so stay as they are.
void ClearCscChecked(CXHCIPortRegs& port, bool logValue) {
  port.WritePortSC(kPp | kCsc);
  const uint32_t portsc = port.ReadPortSC();
  if (logValue) LogSuiteFormatted(kLevelInfo, "PORTSC = %08x\n", portsc);
  FailUnlessAssert((portsc & kCsc) == 0, 593);
}

// The operator's count of external ports: the answer, the count shown first.
uint32_t AskPortCount(const char* header, uint32_t count) {
  // Starts as the hardware's count, which is also the answer when the suite has no user input
  // object.
  uint32_t value = count;
  if (CUserInput* input = CurrentSuite()->UserInput())
    input->GetInteger(header, "", &value, false, kNoTimeout, nullptr, 0xFFFFFFFFu, 0, nullptr);
  return value;
}

// Stale Port Status Change Events, dropped until a 100 ms wait brings none.
void DropStalePortEvents(HOST_CONTROLLER_STATE& state) {
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEventType(state, event, pev::kEventPollMs, kTrbPortStatusChangeEvent);
    if (event.IsEmpty()) return;
  }
}

// The counted exposed root ports of a protocol (and, for a SuperSpeed test,
// its generation), their change bits cleared.
struct PortCount {
  // `count` stays fixed while the callers erase keys from `keys` as ports are tested;
  // OperatorPortsDone compares the two.
  uint32_t count = 0;
  std::set<uint32_t> keys;
};

// `wanted` is the caller's extra filter, asked last and just for ports that already passed the
// protocol, removable and root port tests.
template <typename Wanted>
PortCount CountExposedRootPorts(PORT_REGS_MAP& map, uint8_t major, Wanted wanted) {
  PortCount counted;
  for (auto& [key, port] : map.ports) {
    if (port->GetMajorRevision() != major || !port->IsRemovable() || !port->IsRootPort() || !wanted(*port)) continue;
    ++counted.count;
    // A Port Status Change Event follows a change bit going from 0 to 1, so one left set could
    // keep the operator's attach from being reported. Ports that were skipped above keep their
    // bits.
    port->ClearChangeBits();
    counted.keys.insert(port->GetPortKey());
  }
  return counted;
}

// Whether the operator's ports have all been tested: as many ports are left
// as the operator could not reach (a 32-bit difference: a count above the
// hardware's never matches).
bool OperatorPortsDone(const std::set<uint32_t>& toTest, uint32_t count, uint32_t reported) {
  // Hardware 4, operator 3: the difference is 1, reached once three ports are tested. With 0
  // reported, 4 == 4 holds before the first prompt. With 5 reported, 4 - 5 wraps to 0xFFFFFFFF and
  // the loop runs until no port is left.
  return static_cast<uint32_t>(toTest.size()) == count - reported;
}

// ---------------------------------------------------------------- TD 3.01

TEST_STATUS SuperSpeedAttachDetachTestBody(void* argument) {
  // Relies on the pointer being the SpeedArgument that TD_3_01_SuperSpeedDeviceAttachAndDetachTest
  // passes in; null is not accepted.
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  ReadSuiteRegistrySettings(*CurrentSuite());
  // Controllers before version 1.1 are not tested at SuperSpeedPlus. This returns success before
  // the host is initialized.
  if (GetHciVersion() < kSuperSpeedPlusVersion && speed == kSpeedTypeSuperPlus) {
    LogSuiteText(kLevelInfo, "Device speed not applicable to this xHC version");
    return TEST_STATUS_SUCCESS;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  // A speed type other than Super or SuperPlus matches no port, which leaves the set empty and the
  // loop below without a pass.
  PortCount counted = CountExposedRootPorts(map, 3, [speed](const CXHCIPortRegs& port) {
    return speed == kSpeedTypeSuperPlus ? port.Gen2Support() : speed == kSpeedTypeSuper && port.Gen1Support();
  });
  LogSuiteFormatted(kLevelInfo, "Hardware reports %d SS exposed ports at root\n", static_cast<int>(counted.count));
  LogSuiteText(kLevelInfo, "Will only test root ports, not ports below an integrated hub\n");
  const uint32_t reported = AskPortCount(speed == kSpeedTypeSuperPlus
                                             ? "Enter the number of external 3.1 gen2 ports for this xHCI host"
                                             : "Enter the number of external 3.1 gen1 or gen2 ports for this xHCI host",
                                         counted.count);
  LogSuiteFormatted(kLevelInfo, "Tester reported %d ports\n", static_cast<int>(reported));
  // Runs after the change bits were cleared, so that an old event is not taken for the first
  // attach. With 0 ports reported nobody will be prompted and there is nothing to protect.
  if (reported != 0) DropStalePortEvents(state);

  std::set<uint32_t>& toTest = counted.keys;
  std::set<uint32_t> tested;
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  // One port per pass, in whatever order the operator picks: the event, not the prompt, says which
  // port it was. The loop ends when the set is empty, when the operator's ports are done or on an
  // abort.
  while (!toTest.empty()) {
    // Asked before the prompt, so the operator is not told to use a port he has said is out of
    // reach.
    if (OperatorPortsDone(toTest, counted.count, reported)) {
      LogInaccessiblePortsWarning(toTest);
      break;
    }
    // Copied into a std::string that lives for the whole pass, because the formatting temporary is
    // gone before the dialog is shown. The ordinal counts finished ports: after two, it asks for
    // the third.
    const std::string text(CFormattedString().Format(
        "Please attach a %s device to the %s SuperSpeed port.", GetSpeedTypeName(speed),
        GetOrdinalNumberString(static_cast<uint32_t>(tested.size()) + 1)));
    CTUGuiEvent prompt;
    // Declared after `prompt`, so it is destroyed first, also when a check throws, and the event
    // still exists at that point.
    const DialogCloser closeOnExit;
    ShowUserMessageWithAbort(text.c_str(), kNoTimeout, &prompt);
    CXHCIEventTrb event;
    // An abort while waiting for an attach is not a failure: the loop ends and the results
    // gathered so far are returned.
    if (!WaitForPortEvent(state, prompt, event)) {
      CloseUserDialogs();
      LogSuiteText(kLevelAbort, "Test Aborted.\n");
      break;
    }
    CloseUserDialogs();
    const uint32_t id = pev::PortIdOf(event);
    LogSuiteFormatted(kLevelInfo, "Port Status Change PortID = %d\n", static_cast<int>(id));
    // Fails for a port already tested as well as for one of another protocol or generation, since
    // neither is in the set. It also guards the register lookup below, whose result is
    // dereferenced.
    FailUnlessAssert(toTest.count(id) != 0, 401);
    FailUnlessAssert(event.CompletionCode() == kSuccess, 402);
    result |= SuperSpeedPortAttachDetachCheck(state, *GetPortRegs(map, id, false), speed);
    // Reached when the check has returned; a failed assertion throws and leaves the loop with the
    // port still in the set.
    toTest.erase(id);
    tested.insert(id);
  }
  return result;
}

// ---------------------------------------------------------------- TD 3.02

TEST_STATUS Usb20AttachDetachTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  // Counted here just to offer a default answer. Each speed round counts again, because it uses up
  // its own set of ports.
  uint32_t count = 0;
  for (auto& [key, port] : GetPortRegsMap(state).ports)
    if (port->GetMajorRevision() == 2 && port->IsRemovable() && port->IsRootPort()) ++count;
  const uint32_t reported = AskPortCount("Enter the number of external 2.0 ports for this xHCI host", count);
  LogSuiteFormatted(kLevelInfo, "Tester reported %d ports\n", static_cast<int>(reported));
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  // Every round goes through the ports anew with a device of that speed, so the operator's count
  // is asked once and reused three times.
  for (const uint32_t speedId : {kSpeedHigh, kSpeedFull, kSpeedLow})
    result |= Usb20AttachDetachSpeedRound(state, speedId, reported);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- the rules

const PortscRule* FirstBrokenPortscRule(uint32_t portsc, std::span<const PortscRule> rules) {
  // Returns a pointer into the caller's table, or nullptr when every rule holds, as it does for an
  // empty table. For example {kCcs, 0, 31} is broken as soon as CCS reads 1.
  for (const PortscRule& rule : rules)
    if ((portsc & rule.mask) != rule.value) return &rule;
  return nullptr;
}

// Callers may pass a temporary vector: it lives until the full call expression ends, and the
// broken rule is used within that time.
void CheckPortscRules(uint32_t portsc, std::span<const PortscRule> rules) {
  if (const PortscRule* broken = FirstBrokenPortscRule(portsc, rules)) FailWith(*broken);
}

namespace port_rules {

// Returned by value because the Port Speed row depends on the argument; the fixed tables below are
// handed out as spans over static arrays.
std::vector<PortscRule> SuperSpeedAttached(uint32_t speedType) {
  // Port Speed ID 4 is SuperSpeed and 5 is SuperSpeedPlus. Every type other than kSpeedTypeSuper
  // gets 5, so callers must pass one of the two.
  const uint32_t speedId = speedType == kSpeedTypeSuper ? 4 : 5;
  return {{kPp, kPp, 0, kPpOne},   {kCcs, kCcs, 13, nullptr}, {kPed, kPed, 16, nullptr},
          {kPr, 0, 0, kPrZero},    {kPls, Pls(kU0), 18, nullptr}, {kCsc, kCsc, 14, nullptr},
          {kSpeed, speedId << kSpeedShift, 27, nullptr}};
}
std::span<const PortscRule> SuperSpeedAfterPowerWrite() { return kSuperSpeedAfterPowerWrite; }
std::span<const PortscRule> SuperSpeedDetached() { return kSuperSpeedDetached; }
std::span<const PortscRule> Usb2Attached() { return kUsb2Attached; }

// The reset is what enables a USB 2 port, hence PED 1, U0 and a valid speed only now. PRC must
// still be set, so judge these rules before clearing it. CSC has no row.
std::vector<PortscRule> Usb2AfterReset(uint32_t speedId) {
  return {{kPp, kPp, 0, kPpOne},    {kCcs, kCcs, 0, kCcsOne},        {kPed, kPed, 22, nullptr},
          {kPr, 0, 24, nullptr},    {kPls, Pls(kU0), 23, nullptr},   {kPrc, kPrc, 21, nullptr},
          {kSpeed, (speedId << kSpeedShift) & kSpeed, 27, nullptr}};
}

std::span<const PortscRule> Usb2Detached() { return kUsb2Detached; }
std::span<const PortscRule> UnpoweredBeforeAttach() { return kUnpoweredBeforeAttach; }
std::span<const PortscRule> UnpoweredAfterAttach() { return kUnpoweredAfterAttach; }

std::vector<PortscRule> PoweredWithDevice(uint32_t major) {
  std::vector<PortscRule> rules{{kPp, kPp, 0, kPpOne}, {kCcs, kCcs, 641, nullptr}, {kPr, 0, 0, kPrZero},
                                {kCsc, kCsc, 0, kCscOne}};
  // A USB 3 port trains to U0 and enables itself, while a USB 2 port waits in Polling for a reset.
  // Any other major revision is held to the four common rules.
  if (major == 2) {
    rules.push_back({kPed, 0, 0, kPedZero});
    rules.push_back({kPls, Pls(kPolling), 0, kPlsPolling});
  } else if (major == 3) {
    rules.push_back({kPed, kPed, 0, kPedOne});
    rules.push_back({kPls, Pls(kU0), 0, kPlsU0});
  }
  return rules;
}

std::span<const PortscRule> PoweredOffWithDevice() { return kPoweredOffWithDevice; }
std::span<const PortscRule> UnpoweredAfterDetach() { return kUnpoweredAfterDetach; }

std::vector<PortscRule> PoweredOnEmpty(uint32_t major) {
  // The expected link state is RxDetect for both protocols; just the assertion number differs, 369
  // for USB 2 and 380 otherwise.
  return {{kPp, kPp, 0, kPpOne},   {kCcs, 0, 0, kCcsZero}, {kPed, 0, 0, kPedZero}, {kPr, 0, 0, kPrZero},
          {kPls, Pls(kRxDetect), major == 2 ? 369u : 380u, nullptr}, {kCsc, kCsc, 0, kCscOne}};
}

}  // namespace port_rules

// ---------------------------------------------------------------- shared steps

bool WaitForPortEvent(HOST_CONTROLLER_STATE& state, CTUGuiEvent& prompt, CXHCIEventTrb& event) {
  // Polls in short waits so that the operator's abort and the run's abort are noticed between
  // them. There is no overall time limit, as a person has to act. Returns true with the port event
  // in `event`, false when the prompt was aborted.
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (;;) {
    event = ring.WaitForEvent(pev::kEventPollMs);
    // Tested before the prompt, so a port event that arrives together with an abort still counts.
    // Events of other types are overwritten by the next wait and thus dropped.
    if (event.Type() == kTrbPortStatusChangeEvent && !event.IsEmpty()) return true;
    if (prompt.IsEventSet()) return false;
    // An abort of the whole run throws instead of returning false, so callers handle just the
    // operator's own abort.
    if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
  }
}

// Takes keys and logs port numbers, looked up in the current host's map, so each key must belong
// to a port there.
void LogInaccessiblePortsWarning(std::set<uint32_t> ports) {
  LogSuiteText(kLevelError,
               "Warning:  \n\tThe following port(s) are marked non-removable.\n\tTester reported that these ports are "
               "not accesible,\n\tso they should be marked non-removable\n");
  PORT_REGS_MAP& map = GetPortRegsMap(CurrentHostState());
  for (const uint32_t key : ports)
    LogSuiteFormatted(kLevelInfo, "\t\tPort %d\n", static_cast<int>(GetPortRegs(map, key, false)->GetPortNumber()));
}

TEST_STATUS SuperSpeedPortAttachDetachCheck(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, SPEED_TYPE speed) {
  LogSuiteFormatted(kLevelInfo, "Testing Port ID = %d\n", static_cast<int>(port.GetPortNumber()));
  // Judged before anything is written, because the rules want CSC still set from the attach.
  CheckPortscRules(port.ReadPortSC(), port_rules::SuperSpeedAttached(speed));

  // PCD: set by the attach, kept by a write of 0, cleared by a write of 1.
  uint32_t status = ReadUsbSts();
  FailUnlessAssert((status & kPcd) != 0, 512);
  // The write of 0 has to leave PCD alone. The register is then read again, so the value written
  // back next carries PCD as 1 and does clear it.
  WriteUsbSts(status & ~kPcd);
  status = ReadUsbSts();
  FailUnlessAssert((status & kPcd) != 0, 513);
  WriteUsbSts(status);
  FailUnlessAssert((ReadUsbSts() & kPcd) == 0, 514);

  // PP alone means CSC and PED are written as 0. Both are write-1-to-clear, so the rules that
  // follow expect them, and CCS, to be unchanged.
  port.WritePortSC(kPp);
  CheckPortscRules(port.ReadPortSC(), port_rules::SuperSpeedAfterPowerWrite());
  // CSC has to be 0 before the detach, or the detach would bring no new transition and so no event
  // to wait for.
  ClearCscChecked(port, false);

  {
    CTUGuiEvent prompt;
    const DialogCloser closeOnExit;
    ShowUserMessageWithAbort("Please detach the device from the port.", kNoTimeout, &prompt);
    CXHCIEventTrb event;
    // Unlike an abort at the attach prompt, giving up here fails the test, with assertion 15: the
    // port is halfway through its check.
    if (!WaitForPortEvent(state, prompt, event)) {
      LogSuiteText(kLevelAbort, "Aborted.");
      FailUnlessAssert(false, 15);
    }
    CloseUserDialogs();
    const uint32_t id = pev::PortIdOf(event);
    LogSuiteFormatted(kLevelInfo, "Port change Event PortID = %d expect port %d\n", static_cast<int>(id),
                      static_cast<int>(port.GetPortNumber()));
    FailUnlessAssert(id == port.GetPortNumber(), 401);
    FailUnlessAssert(event.CompletionCode() == kSuccess, 402);
  }

  // The link settles in RxDetect with nothing connected (or the last value read is judged).
  uint32_t portsc = 0;
  // Up to 200 polls of 50 ms. If RxDetect without a connection is never seen, the last value goes
  // to the rules, which then name the failure; a CCS still at 1 gives assertion 31.
  for (uint32_t poll = 0; poll < kDetachPollLimit; ++poll) {
    kx::platform::SleepMs(kDetachPollMs);
    portsc = port.ReadPortSC();
    const uint32_t pls = (portsc & kPls) >> kPlsShift;
    LogSuiteFormatted(kLevelInfo, "\nCCS = %d\nPED = %d\nPR = %d\nPLS = %d\n\n", static_cast<int>(portsc & kCcs),
                      static_cast<int>((portsc & kPed) >> 1), static_cast<int>((portsc & kPr) >> 4),
                      static_cast<int>(pls));
    if (pls == kRxDetect && (portsc & kCcs) == 0) break;
  }
  CheckPortscRules(portsc, port_rules::SuperSpeedDetached());
  // The attach's PCD was cleared above, so a set bit now stems from the detach.
  CheckPcdSetThenCleared(512, nullptr);
  // Last, since the detached rules need CSC set; it also leaves the port ready to report the next
  // attach.
  ClearCscChecked(port, false);
  return TEST_STATUS_SUCCESS;
}

// One speed's pass over the USB 2 root ports. `reported` is the operator's count from the test
// body, and the set of ports is built afresh, so a port tested at high speed is tested again at
// full and low speed.
TEST_STATUS Usb20AttachDetachSpeedRound(HOST_CONTROLLER_STATE& state, uint32_t speedId, uint32_t reported) {
  ReadSuiteRegistrySettings(*CurrentSuite());
  LogSuiteFormatted(kLevelInfo, "Testing device speed = %s\n", GetPortSpeedName(speedId));
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  PortCount counted = CountExposedRootPorts(map, 2, [](const CXHCIPortRegs&) { return true; });
  LogSuiteFormatted(kLevelInfo, "Hardware reports %d 2.0 exposed ports at root\n", static_cast<int>(counted.count));
  LogSuiteText(kLevelInfo, "Will only test root ports, not ports below an integrated hub\n");
  // The change bits were cleared by the count above, so what is still queued belongs to the time
  // before this round.
  if (reported != 0) DropStalePortEvents(state);

  std::set<uint32_t>& toTest = counted.keys;
  std::set<uint32_t> tested;
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  while (!toTest.empty()) {
    if (OperatorPortsDone(toTest, counted.count, reported)) {
      LogInaccessiblePortsWarning(toTest);
      break;
    }
    const std::string text(CFormattedString().Format(
        "Please attach a %s device to the %s USB 2.0 port.", GetPortSpeedName(speedId),
        GetOrdinalNumberString(static_cast<uint32_t>(tested.size()) + 1)));
    CTUGuiEvent prompt;
    const DialogCloser closeOnExit;
    ShowUserMessageWithAbort(text.c_str(), kNoTimeout, &prompt);
    // An abort seen straight after the dialog is shown wins over a port event already queued;
    // WaitForPortEvent would prefer the event.
    if (prompt.IsEventSet()) {
      CloseUserDialogs();
      LogSuiteText(kLevelAbort, "Test Aborted.\n");
      break;
    }
    CXHCIEventTrb event;
    if (!WaitForPortEvent(state, prompt, event)) {
      CloseUserDialogs();
      LogSuiteText(kLevelAbort, "Test Aborted.\n");
      break;
    }
    CloseUserDialogs();
    const uint32_t id = pev::PortIdOf(event);
    // The same test as in TD 3.01, but the port ID is logged first, since a second event from a
    // finished port looks just like one from a port of the wrong kind.
    if (toTest.count(id) == 0) {
      LogSuiteFormatted(kLevelError, "PortID = %d for port status change event\n", static_cast<int>(id));
      LogSuiteText(kLevelError,
                   "Either this port has already been tested, or the xHC has not listed it as a port for this speed\n");
      FailUnlessAssert(false, 401);
    }
    FailUnlessAssert(event.CompletionCode() == kSuccess, 402);
    result |= Usb20PortAttachDetachCheck(state, speedId, *GetPortRegs(map, id, false));
    toTest.erase(id);
    tested.insert(id);
  }
  return result;
}

TEST_STATUS Usb20PortAttachDetachCheck(HOST_CONTROLLER_STATE& state, uint32_t speedId, CXHCIPortRegs& port) {
  LogSuiteFormatted(kLevelInfo, "Testing port %d\n", static_cast<int>(port.GetPortKey()));
  // Gives the connection time to settle, so that PORTSC is not judged while the attach is still
  // under way.
  kx::platform::SleepMs(pev::kPortSettleMs);
  uint32_t portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "PORTSC = %08x\n", portsc);
  CheckPortscRules(portsc, port_rules::Usb2Attached());
  CheckPcdSetThenCleared(512, nullptr);
  LogSuiteText(kLevelInfo, "Clearing PORTSC.CSC\n");
  // Also a precondition for the reset step: with CSC gone, the next event should stem from PRC.
  ClearCscChecked(port, true);

  // Software resets a USB 2 port; the reset's end is reported within 200 ms.
  LogSuiteText(kLevelInfo, "Setting PORTSC.PR\n");
  // PP goes along with PR so that the write does not switch the port off. PED is written as 0,
  // which leaves it to the controller to enable the port.
  port.WritePortSC(kPp | kPr);
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kResetEventWaitMs, kTrbPortStatusChangeEvent);
  // An empty event means that the wait of 200 ms ran out without the reset being reported.
  FailUnlessAssert(!event.IsEmpty(), 25);
  const uint32_t id = pev::PortIdOf(event);
  if (id != port.GetPortNumber()) {
    LogSuiteFormatted(kLevelError,
                      "PortID = %d for port status change event\nPort Under Test = %d.  These should be the same.",
                      static_cast<int>(id), static_cast<int>(port.GetPortNumber()));
    FailUnlessAssert(false, 401);
  }
  FailUnlessAssert(event.CompletionCode() == kSuccess, 402);
  portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "PORTSC = %08x\n", portsc);
  CheckPortscRules(portsc, port_rules::Usb2AfterReset(speedId));
  // Clears PRC without touching PED: writing back the value just read would carry PED as 1 and
  // disable the port that the reset has enabled.
  port.WritePortSC(kPp | kPrc);
  FailUnlessAssert((port.ReadPortSC() & kPrc) == 0, 632);

  {
    CTUGuiEvent prompt;
    const DialogCloser closeOnExit;
    ShowUserMessageWithAbort("Please detach the device from the port.", kNoTimeout, &prompt);
    LogSuiteText(kLevelInfo, "Removing device from port\n");
    CXHCIEventTrb detached;
    // An abort counts as a failure here and is reported as the missing Port Status Change Event
    // for the detach.
    if (!WaitForPortEvent(state, prompt, detached)) {
      LogSuiteText(kLevelAbort, "Aborted.\n");
      FailUnless(false,
                 "The xHC shall generate a Port Status Change Event when the CSC flag transitions to 1 in the "
                 "PORTSC register.");
    }
    CloseUserDialogs();
  }
  portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "PORTSC = %08x\n\n", portsc);
  // Judged on a single read after the event; the SuperSpeed check polls for RxDetect first.
  CheckPortscRules(portsc, port_rules::Usb2Detached());
  // Number 0 selects the text, so a PCD that is not set is reported in words here, while the
  // attach step uses assertion 512.
  CheckPcdSetThenCleared(0, "The xHC shall set the PCD flag in the USBSTS register to 1.");
  ClearCscChecked(port, false);

  // Nothing may follow the detach: what comes is logged as a warning and dropped.
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  // Ends with the first wait that brings nothing, so a late event is not taken for the next port's
  // attach.
  for (CXHCIEventTrb stray = ring.WaitForEvent(pev::kEventPollMs); !stray.IsEmpty();
       stray = ring.WaitForEvent(pev::kEventPollMs)) {
    LogSuiteText(kLevelWarning, "The following unexpected Event was discarded.\n");
    stray.DumpLine(kLevelWarning);
    if (stray.Type() == kTrbPortStatusChangeEvent) {
      portsc = port.ReadPortSC();
      LogSuiteFormatted(kLevelWarning, "PORTSC = %08x\n\n", portsc);
      // Writes the bits back as read, which clears every change bit that was set and keeps PP. PED
      // is masked out because a 1 there would disable the port.
      port.WritePortSC(portsc & ~kPed);
    }
  }
  // A port that works at high speed only must not pass a full or low speed round, even though the
  // attach, reset and detach above succeeded. The high speed round is not affected.
  FailUnlessAssert(!((speedId == kSpeedFull || speedId == kSpeedLow) && port.IsHighSpeedOnly()), 787);
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl

TEST_STATUS TD_3_01_SuperSpeedDeviceAttachAndDetachTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  // Lives in this frame and is passed by address, so the body must be done with it before
  // RunXhciTest returns.
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.3.01 SuperSpeed Device Attach and Detach Test",
                     hostctl::SuperSpeedAttachDetachTestBody, &argument);
}

TEST_STATUS TD_3_02_Usb20DeviceAttachAndDetachTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.3.02 USB 2.0 Device Attach And Detach Test", hostctl::Usb20AttachDetachTestBody,
                     nullptr);
}
