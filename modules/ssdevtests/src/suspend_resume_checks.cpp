// TD 9.14's link and function-suspend checks and TD 9.15's per-function step,
// over their services.
#include "ssdevtests/suspend_resume.h"

#include "ssdevtests/frame.h"

namespace ssdev {

namespace {

// Runs the suspend and resume steps for a link and for single functions, and reaches the device
// and its parent port only through callbacks in the service structs. TestLinkU3 takes the link to
// U3 and back and proves the result with a descriptor read. TestFunctionSuspends cycles each
// interface alone and then, if it has link services, all of them together with a U2 attempt. Both
// take a status word and return it with any fail or abort bits added, while
// CheckFunctionRemoteWake reports through the log alone.
constexpr TEST_STATUS kFailBit = TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbortBit = TEST_STATUS_ABORT;
constexpr uint32_t kU3WaitMs = 20;
constexpr uint32_t kU2WaitMs = 20;
constexpr uint8_t kU2AcceptOnly = 255;  // the port accepts U2 without initiating it

// The device did not answer after the resume: the catalogue rows of what it
// should have kept (its address, its configuration), then its recovery.
TEST_STATUS NoAnswerAfterResume(CheckLog& log, const SuspendResumeServices& s, TEST_STATUS word) {
  log.Error("The device responded incorrectly to the valid GetDescriptor request\n");
  log.Error("Couldn't read Device Descriptor\n");
  for (uint32_t tag : {27u, 46u, 65u, 112u}) log.AssertUsb3(tag);
  // The extra rows build on each other: a configured device gets 39 and 40, an addressed one only
  // 39, and any other state stops at the four rows above.
  if (s.state == kStateAddressed || s.state == kStateConfigured) log.AssertUsb3(39);
  if (s.state == kStateConfigured) log.AssertUsb3(40);
  // Comes last, so the findings are logged before the device is disturbed again.
  s.recoverDevice();
  return word | kFailBit;
}

// Anything but a configured hub succeeds without a request being sent. TestLinkU3 suspends these
// ports before the hub's own link and resumes them after it, because a hub whose link is in U3
// cannot take requests.
bool DownstreamPortsU3(CheckLog& log, const SuspendResumeServices& s, bool suspend) {
  if (!s.configuredHub || !RequestFailed(s.downstreamPortsU3(suspend))) return true;
  log.Error(suspend ? "Failed to suspend ports DS of hub\n" : "Failed to resume ports DS of hub\n");
  return false;
}

// SET_FEATURE(FUNCTION_SUSPEND) to one interface, into low-power suspend or
// back to normal operation; a failure logs row 133 and that direction's row.
RETURN_CODE SetFunctionState(CheckLog& log, const FunctionSuspendServices& s, uint8_t interface, bool suspend) {
  const char* state = suspend ? "Low power suspend" : "Normal operation";
  // Both format strings take the number and the state in the same order, so one argument list
  // serves either direction.
  log.Info(suspend ? "Setting Interface number %d to %s state\n" : "Restoring Interface number %d to %s state\n",
           interface, state);
  const RETURN_CODE result = suspend ? s.suspendFunction(interface) : s.resumeFunction(interface);
  if (RequestFailed(result)) {
    log.Error("Interface number %d failed to be set to %s state\n", interface, state);
    log.AssertUsb3(133);
    log.AssertUsb3(suspend ? 143 : 142);
  } else {
    log.Info("Interface number %d successfully set to %s state\n", interface, state);
  }
  // The code is handed back so that callers can stop their loop; the logging is already done here.
  return result;
}

RETURN_CODE SuspendFunction(CheckLog& log, const FunctionSuspendServices& s, uint8_t interface) {
  return SetFunctionState(log, s, interface, true);
}

RETURN_CODE ResumeFunction(CheckLog& log, const FunctionSuspendServices& s, uint8_t interface) {
  return SetFunctionState(log, s, interface, false);
}

// Informational: every function suspended at once and the link offered U2;
// nothing here is judged.
void TryU2WithAllFunctionsSuspended(CheckLog& log, const LinkPowerServices& link) {
  log.Info("    Attempting to put the link into U2:\n");
  log.Info("Enabling the parent port to accept U2\n");
  // The port has to accept U2 before the device is told to initiate it, otherwise it would turn
  // the device's attempts down.
  link.setPortFeature(kPortU2Timeout, kU2AcceptOnly, false);
  log.Info("Enabling U2 initiation from device side\n");
  link.setDeviceFeature(kU2Enable);
  link.sleep(500);
  // The outcome is not looked at, in keeping with the informational purpose; the undo steps below
  // run either way.
  link.waitForPort(kQueryLinkInU2, kU2WaitMs);
  log.Info("Setting the parent port of the device to reject Link State U2\n");
  if (RequestFailed(link.setPortFeature(kPortU2Timeout, 0, false))) log.AbortLine("Failed to resume the port\n");
  link.clearDeviceFeature(kU2Enable);
  link.sleep(10);
}

void TestAllFunctionsSuspendAndU2(CheckLog& log, const FunctionSuspendServices& s,
                                  std::span<const uint8_t> interfaces) {
  log.Info("\n");
  log.Info("Testing suspend/resume of all functions and ability to go to U2 - informational only:\n");
  log.Info("    Suspending all functions:\n");
  // Needs a non-null link, which TestFunctionSuspends checks before calling.
  s.link->refresh();
  // Counts the interfaces suspended so far, stopping at the first failure. With interfaces 0, 1
  // and 2 and a failure on 2, the count is 2: U2 is not tried, and only 0 and 1 are resumed.
  // Nothing from here reaches the returned status word.
  size_t suspended = 0;
  while (suspended < interfaces.size() && SuspendFunction(log, s, interfaces[suspended]) >= 0) ++suspended;
  if (suspended == interfaces.size()) TryU2WithAllFunctionsSuspended(log, *s.link);
  log.Info("    Resuming all functions:\n");
  for (size_t i = 0; i < suspended; ++i) ResumeFunction(log, s, interfaces[i]);
}

}  // namespace

TEST_STATUS TestLinkU3(CheckLog& log, const SuspendResumeServices& s, TEST_STATUS word) {
  const LinkPowerServices& link = s.link;
  log.Info("Testing the Link State U3\n");
  link.refresh();
  // Each early return leaves the link and ports as they are at that point; putting them back is
  // left to the caller.
  if (!DownstreamPortsU3(log, s, true)) return word | kFailBit;
  log.Info("Setting the parent port of the device to the Link State U3 (Suspend)\n");
  if (RequestFailed(link.suspendPort())) {
    log.Error("Setting the parent port of the device to the Link State U3 (Suspend) failed\n");
    return word | kFailBit;
  }
  // Only gives the link time to settle. The verdict comes from portHolds below, after the state
  // has been printed.
  link.waitForPort(kPortSuspend, kU3WaitMs);
  link.printLinkState();
  // The device decides: a link that stayed out of U3 shows it here.
  if (!link.portHolds(kPortSuspend)) {
    log.Info("The Link is not in U3 (Suspend) \n");
    log.AssertUsb3(26);
    return word | kFailBit;
  }
  log.Info("The Link State is U3 (Suspend)\n");
  link.refresh();
  link.sleep(200);
  log.Info("Setting the parent port of the device to the Link State U0 (Resume)\n");
  link.refresh();
  if (RequestFailed(link.resumePort())) {
    log.AbortLine("Setting the parent port of the device to the Link State U0 (Resume) failed\n");
    // A port that cannot be resumed sets the abort bit rather than the fail bit, since the device
    // then had no chance to answer.
    return word | kAbortBit;
  }
  link.sleep(200);
  if (!DownstreamPortsU3(log, s, false)) return word | kFailBit;
  log.Info("Sending a GetDescriptor request with the valid Descriptor type %d\n", 1);
  link.refresh();
  // The read is the real proof of the resume: a device that lost its address in U3 would not
  // answer it.
  if (RequestFailed(s.readDeviceDescriptor())) return NoAnswerAfterResume(log, s, word);
  log.Info("Port resumed to U0.\n");
  link.refresh();
  return word;
}

TEST_STATUS TestFunctionSuspends(CheckLog& log, const FunctionSuspendServices& s, std::span<const uint8_t> interfaces,
                                 TEST_STATUS word) {
  log.Info("\n");
  log.Info("Testing suspend/resume of functions individually:\n");
  if (s.refresh) s.refresh();
  for (uint8_t interface : interfaces) {
    // Each function is resumed before the next is suspended, so at most one is suspended at a time
    // here. A failed suspend skips its resume, and the first failure in either direction ends the
    // loop.
    if (SuspendFunction(log, s, interface) < 0 || ResumeFunction(log, s, interface) < 0) {
      word |= kFailBit;
      break;
    }
  }
  // Runs even after a failure above, and is left out when the caller has no parent port to offer.
  if (s.link != nullptr) TestAllFunctionsSuspendAndU2(log, s, interfaces);
  return word;
}

bool IsSuperSpeedHubType(uint32_t type) { return type == 15 || type == 19 || type == 25 || type == 26; }

void CheckFunctionRemoteWake(CheckLog& log, const FunctionWakeServices& s, uint8_t interface) {
  uint16_t status = 0;
  if (RequestFailed(s.interfaceStatus(interface, status))) {
    log.Error("GetStatus for the Interface Number %d failed\n", interface);
    // The rows the test names for this request (USB3 9.4.5.1, 9.4.5.25).
    log.AssertUsb3(79);
    log.AssertUsb3(103);
    return;
  }
  log.Info("GetStatus for Interface #%d returned 0x%x\n", interface, status);
  constexpr uint16_t kRemoteWakeCapable = 1;
  // Only bit 0 decides. A status of 0x0003, capable and enabled, runs the wake check; 0x0000 skips
  // it.
  if ((status & kRemoteWakeCapable) != 0) {
    log.Info("GetStatus returned 0x%02x. Function Remote Wake Capable bit is set\n", status);
    s.runWakeCheck(interface);
    return;
  }
  log.Info("GetStatus returned 0x%02x. Function Remote Wake Capable bit is not set\n", status);
  log.Info("This function does not support remote wake up.\n");
  log.Info("Test skipped for this function.\n\n");
  // The type matters only for a function without the capability: a SuperSpeed hub gets a fail line
  // for that, other devices are merely skipped.
  uint32_t type = 0;
  if (RequestFailed(s.deviceType(type))) {
    log.AbortLine("Error getting device type\n");
    return;
  }
  if (IsSuperSpeedHubType(type)) log.Line(kFailBit, "SuperSpeed hubs must support function remote wake\n");
}

}  // namespace ssdev
