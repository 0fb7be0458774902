// TD 5.16's export and its services over the rig: the interrupt endpoints of
// the test device, the iteration's events, the first MUTT's interval
// counters and the operator.
#include "hostctl/interval_tests.h"

#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <promptkit/window_args.h>
#include <rigservices/test_device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <exception>
#include <memory>

namespace {

constexpr uint8_t kHighSpeed = 2;
constexpr uint32_t kHighSpeedRequirements = 0x20;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr uint16_t kInterruptValidation = 5;
constexpr int32_t kQuestionWidth = 750;
constexpr int32_t kQuestionHeight = 350;
constexpr TEST_STATUS kAbortStatus = 0x40000000u;
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);

// What the services share over one run: the endpoint last obtained and the
// four events of an iteration.
struct IntervalRunState {
  CXHCITestSuite* suite = nullptr;
  CXhciTestServices* services = nullptr;
  // Null until GetIntervalEndpoint succeeds. Posting and clearing the respond mode return kFailed
  // as long as it is.
  CTestDeviceEndPoint* endpoint = nullptr;
  CTSEvent events[4];
};

// Gives null both for a missing suite and for a suite without user input, so callers need a single
// check.
CUserInput* InputOf(CXHCITestSuite* suite) { return suite != nullptr ? suite->UserInput() : nullptr; }

// Looks up an interrupt endpoint for the speed and direction, remembers it in the shared state for
// later posts and fills in the caller's endpoint services. Both are left untouched on every
// failing way out, so an endpoint obtained earlier stays the current one.
RETURN_CODE GetIntervalEndpoint(IntervalRunState& state, uint8_t speed, uint8_t direction,
                                INTERVAL_ENDPOINT_SERVICES& endpoint) {
  if (state.services == nullptr) return kFailed;
  CEndPoint* found = nullptr;
  const RETURN_CODE result =
      state.services->GetEndPoint(TS_USB_ENDPOINT_INTERRUPT, static_cast<_USB_DEVICE_SPEED>(speed), direction,
                                  speed == kHighSpeed ? kHighSpeedRequirements : 0, &found, false, 0, 0);
  auto* testEndpoint = dynamic_cast<CTestDeviceEndPoint*>(found);
  // Only a code with bit 31 set and bit 30 clear ends the lookup: 0x80000000 returns here, while
  // 0xC0000000 goes on as a warning and is handed back at the end if the endpoint is usable.
  if (result < 0 && (static_cast<uint32_t>(result) & 0x40000000u) == 0) return result;
  if (testEndpoint == nullptr) {
    // Not one of the test device's configurable endpoints: nothing to set up.
    if (found != nullptr) (void)found->Close();
    return kFailed;
  }
  // Recorded only after the type check, because post and clearRespondMode act on whatever endpoint
  // was stored last.
  state.endpoint = testEndpoint;
  endpoint = IntervalEndpointServices(state.suite, testEndpoint);
  return result;
}

void ReadCounters(CXhciTestServices* services, MUTT_INTERVAL_COUNTERS& counters) {
  // Cleared first, so that without a MUTT the caller gets zeros and not the values of an earlier
  // iteration. JudgeMuttIntervalCounters takes a sum of 0 as too little data and fails it.
  counters = {};
  CTestDevice* mutt = services != nullptr ? services->FindFirstMUTT() : nullptr;
  if (mutt == nullptr) return;
  (void)mutt->GetVENIsochInterruptIntValidation(counters.counter.data(),
                                                static_cast<unsigned short>(counters.counter.size()));
}

// A missing input object counts as No, like a question that could not be shown. The fixed window
// size is handed over only when placed is set, otherwise a null placement goes in.
bool AskYesNo(CXHCITestSuite* suite, const std::string& question, bool placed) {
  CUserInput* input = InputOf(suite);
  if (input == nullptr) return false;
  WINDOW_ARGS placement;
  placement.width = kQuestionWidth;
  placement.height = kQuestionHeight;
  placement.hasSize = true;
  // Preset to No: a question that cannot be shown counts as No.
  bool yes = false;
  (void)input->GetBooleanDecision(question.c_str(), "Yes", "No", &yes, kNoTimeout, nullptr,
                                  placed ? &placement : nullptr);
  return yes;
}

// Returns without waiting when there is no user input, and the caller is not told that nothing was
// shown.
void ShowStartPrompt(CXHCITestSuite* suite, const std::string& text) {
  CUserInput* input = InputOf(suite);
  if (input == nullptr) return;
  (void)input->DisplayInfoToUser(text.c_str(), 0, true, nullptr, "OK", nullptr);
  (void)input->TerminateDialog();
}

}  // namespace

// Binds the service callbacks to the rig. Those that need the endpoint, the events or the test
// services hold the same shared state, which lives as long as any copy of them. The suite is held
// as a plain pointer and has to outlive the returned object.
INTERVAL_TEST_SERVICES IntervalTestServices(CXHCITestSuite* suite, uint8_t speed) {
  auto state = std::make_shared<IntervalRunState>();
  state->suite = suite;
  state->services = suite != nullptr ? suite->XhciServices() : nullptr;
  INTERVAL_TEST_SERVICES s;
  // The speed is fixed when the services are made, so a caller that wants another speed needs a
  // new set.
  s.getEndpoint = [state, speed](uint8_t direction, INTERVAL_ENDPOINT_SERVICES& endpoint) {
    return GetIntervalEndpoint(*state, speed, direction, endpoint);
  };
  // Prepares all four events for the next round of transfers. Without test services they are
  // initialized with a null interface.
  s.initEvents = [state] {
    CTSInterface* iface = state->services != nullptr ? state->services->GetTSInterface() : nullptr;
    for (CTSEvent& event : state->events) event.Initialize(iface);
  };
  // Needs a getEndpoint that succeeded before it, and an index from 0 to 3. Otherwise it returns
  // kFailed and starts no transfer.
  s.post = [state](uint32_t index, uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t options) {
    if (state->endpoint == nullptr || index >= std::size(state->events)) return kFailed;
    return state->endpoint->DoTransfer(buffer, length, &state->events[index], timeoutMs, 255, options);
  };
  // The result of the wait is dropped and an index out of range is ignored, so a caller cannot
  // learn from this call whether the transfer completed.
  s.wait = [state](uint32_t index, uint32_t milliseconds) {
    if (index < std::size(state->events)) (void)state->events[index].WaitOnEvent(milliseconds);
  };
  s.clearRespondMode = [state] {
    return state->endpoint != nullptr ? state->endpoint->ClearRespondMode() : kFailed;
  };
  // False means only that no MUTT was found. The result of the request itself is not passed on.
  s.armMutt = [state] {
    CTestDevice* mutt = state->services != nullptr ? state->services->FindFirstMUTT() : nullptr;
    if (mutt == nullptr) return false;
    (void)mutt->SetVENIsochInterruptIntValidation(kInterruptValidation);
    return true;
  };
  s.readMuttCounters = [state](MUTT_INTERVAL_COUNTERS& counters) { ReadCounters(state->services, counters); };
  s.ask = [suite](const std::string& question, bool placed) { return AskYesNo(suite, question, placed); };
  s.prompt = [suite](const std::string& text) { ShowStartPrompt(suite, text); };
  // GetInteger takes the upper bound before the lower one, so last and first are handed over in
  // the reverse of this callback's order. The variable carries the preset in and the answer out.
  s.pickInterval = [suite](uint32_t& interval, uint32_t first, uint32_t last) {
    CUserInput* input = InputOf(suite);
    if (input == nullptr) return kFailed;
    return input->GetInteger("Pick Interval for test", "", &interval, false, kNoTimeout, nullptr, last, first,
                             nullptr);
  };
  // Hands back the code that the loop compares with the operator's abort.
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  s.logAssertFail = [suite](uint32_t assertion) {
    if (suite != nullptr) suite->LogAssertXHCI(kLevelFail, assertion);
  };
  s.errorText = [suite](RETURN_CODE code) { return GetErrorText(suite, code); };
  s.logger = suite != nullptr ? suite->GetLogger() : nullptr;
  return s;
}

// The overloads taking a suite build fresh services for each call, so a single iteration starts
// with its own events and no endpoint.
RETURN_CODE RunMuttIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval) {
  return RunMuttIntervalIteration(IntervalTestServices(suite, speed), speed, interval);
}
RETURN_CODE RunAnalyzerIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval, bool* stop) {
  return RunAnalyzerIntervalIteration(IntervalTestServices(suite, speed), speed, interval, stop);
}
RETURN_CODE RunNrdyIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval) {
  return RunNrdyIntervalIteration(IntervalTestServices(suite, speed), speed, interval);
}
RETURN_CODE RunTimeoutIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval) {
  return RunTimeoutIntervalIteration(IntervalTestServices(suite, speed), speed, interval);
}
// One set of services serves the whole run here, so the iterations share the events and the
// endpoint last obtained.
TEST_STATUS RunInterruptIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t pick, uint8_t automated) {
  return RunInterruptIntervalTest(IntervalTestServices(suite, speed), speed, pick, automated);
}

// Checks everything the test needs before StartTest. Each of those early returns leaves without
// StopTest, which is reached only once the test has been started.
TEST_STATUS TD_5_16_InterruptIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t /*unused*/, uint8_t pick,
                                          uint8_t automated) {
  if (suite == nullptr) return kAbortStatus;
  // The status of the pointer check is the base on which the later results are OR-ed.
  TEST_STATUS status = suite->ValidatePointers();
  if (!IsTestStatusSuccess(status)) return status;
  if (!NormalModeReady(suite)) return kAbortStatus;
  CTestDevice* device = RequireTestDevice(suite, speed);
  if (device == nullptr) return kAbortStatus;
  // The automated run reads its verdict from the MUTT's interval counters, so a device of another
  // type is turned away before anything starts.
  if (automated != 0 && !device->IsMuttType()) {
    LogFormatted(suite->GetLogger(), kLevelError, "Automated MUTT tests can only be run on a MUTT\n");
    return kAbortStatus;
  }
  status |= suite->StartTest("TD 5.16 Interrupt Interval Test\n");
  try {
    status |= RunInterruptIntervalTest(suite, speed, pick, automated);
  } catch (const CXHCITestException& e) {
    // The failure is added to the status gathered so far and the success bit is kept set beside
    // it. Catching it here lets StopTest still close the test.
    status |= StatusOfCaughtFailure(suite, e) | TEST_STATUS_SUCCESS;
  }
  return suite->StopTest(status);
}
