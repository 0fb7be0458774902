// What an isochronous loop-back run keeps from start to end: its device and
// pair, its buffers, its counters and budgets; the restart of the device
// after a failed loop-back; the closing grade of the late Ring Underrun and
// Ring Overrun events; the clean-up that runs on every way out of a run.
#include "hostctl/isoch_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

namespace {

// The top bit makes the code negative, which is what the tests for less than zero rely on. It also
// survives when codes are merged with OR.
constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kRetryLimit = 10;
// Copied into each state as errorLimit; a run that stops at errors >= errorLimit ends on its 50th
// failure.
constexpr uint32_t kErrorLimit = 50;
constexpr uint32_t kLoopbackRequirement = 32;  // the rig services' high-bandwidth pair
constexpr auto kIsoch = static_cast<tagTS_USB_ENDPOINT_TYPE>(1);

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

CXhciTestServices* ServicesOf(CXHCITestSuite* suite) { return suite ? suite->XhciServices() : nullptr; }

// Accepts null because a restart clears the pointers and may then fail before new ones are found.
void CloseEndpoint(CTestDeviceEndPoint* endpoint) {
  if (endpoint != nullptr) (void)endpoint->Close();
}

}  // namespace

// Turns the event counts of a run into 0 or kFailure. Missing notifications are logged but do not
// change the result; the percentage of late events decides it.
RETURN_CODE GradeIsochEvents(CXHCITestSuite* suite, uint32_t lateEvents, uint32_t transfers, uint32_t missingEvents,
                             uint32_t assertionId) {
  // A run without a single transfer proved nothing.
  if (transfers == 0) return kFailure;
  KXLogger* logger = LoggerOf(suite);
  const uint32_t percentage = LateEventPercentage(lateEvents, transfers);
  LogFormatted(logger, kLevelInfo, "Total underrun or overrun errors:  %ld/%ld  %ld percentage error\n",
               static_cast<long>(lateEvents), static_cast<long>(transfers), static_cast<long>(percentage));
  if (missingEvents != 0)
    LogFormatted(logger, kLevelFail, "%ld underrun/overrun notifications missing\n", static_cast<long>(missingEvents));
  // Late events that LateEventPercentage rounds or computes to 0 still pass; one percent is enough
  // to fail and to log the assertion.
  if (percentage == 0) return 0;
  LogFormatted(logger, kLevelError, "Too many underruns were generated");
  if (suite != nullptr) suite->LogAssertXHCI(kLevelFail, assertionId);
  return kFailure;
}

void LoopbackStateInit(LOOPBACK_TEST_STATE& state, CXHCITestSuite* suite, int32_t speed) {
  // Resets every field, so a state that still holds buffers or open endpoints must go through
  // LoopbackStateClose first, or they are lost.
  state = LOOPBACK_TEST_STATE{};
  state.suite = suite;
  state.speed = speed;
  state.intervalExponent = 1;
  state.retryLimit = kRetryLimit;
  state.errorLimit = kErrorLimit;
  // The first high-speed device, whatever the run's speed: the runs that
  // restart from this state are the high-speed ones.
  CXhciTestServices* services = ServicesOf(suite);
  CDevice* device = services ? services->FindFirstDevice(TS_HS_DEVICE) : nullptr;
  state.identity = TestDeviceIdentityOf(device);
}

// Returns true when the pair is open again. False means that retry and errors have already been
// raised here and another attempt may follow. If the device or its pair cannot be found, kFailure
// is thrown as a RETURN_CODE.
bool LoopbackStateRestartDevice(LOOPBACK_TEST_STATE& state, uint32_t& retry, uint8_t direction) {
  CXHCITestSuite* suite = state.suite;
  LogFormatted(LoggerOf(suite), kLevelWarning, "Restart device retry #%d\n", static_cast<int>(retry));
  // Closing must come before the enumeration, while the endpoint objects still exist.
  CloseEndpoint(state.readEndpoint);
  CloseEndpoint(state.writeEndpoint);
  // The enumeration below ends every endpoint object from before: none is
  // kept, so no later clean-up closes one that is gone.
  state.readEndpoint = nullptr;
  state.writeEndpoint = nullptr;
  if (ReEnumerateAll(suite, static_cast<uint32_t>(state.speed), retry == 1 ? 1 : 0, state.identity) == nullptr)
    throw kFailure;
  CXhciTestServices* services = ServicesOf(suite);
  CEndPoint* write = nullptr;
  CEndPoint* read = nullptr;
  state.lastStatus = services ? services->GetLoopBackPair(kIsoch, static_cast<_USB_DEVICE_SPEED>(state.speed),
                                                          kLoopbackRequirement, &write, &read, 0, 0)
                              : kFailure;
  state.writeEndpoint = dynamic_cast<CTestDeviceEndPoint*>(write);
  state.readEndpoint = dynamic_cast<CTestDeviceEndPoint*>(read);
  if (state.writeEndpoint == nullptr || state.readEndpoint == nullptr) {
    LogReopenEndpointsError(suite, kLevelAbort, GetErrorText(suite, state.lastStatus), state.lastStatus);
    // Set before the throw so that the specific code stays in the state; the exception itself
    // carries just kFailure.
    state.lastStatus = kLoopbackPairMissing;
    throw kFailure;
  }
  // Direction 0 is the OUT run. The choice also picks which endpoint gets the packet size below:
  // the isochronous one, write for OUT and read for IN.
  const bool out = direction == 0;
  state.lastStatus = out ? ConfigureIsochOutLoopback(suite, state.writeEndpoint, state.readEndpoint, state.speed,
                                                     state.burst, 0, 1, 0)
                         : ConfigureIsochInLoopback(suite, state.writeEndpoint, state.readEndpoint, state.speed,
                                                    state.burst, 0, 1, 1);
  if (state.lastStatus < 0) {
    ++retry;
    ++state.errors;
    return false;
  }
  (void)(out ? state.writeEndpoint : state.readEndpoint)->SetMaxPacketSize(state.maxPacketSize);
  state.lastStatus = OpenLoopbackEndpoints(suite, state.readEndpoint, state.writeEndpoint);
  // A negative code with the warning bit set is accepted: 0xC0000001 goes on, while 0x80000001
  // costs a retry.
  if (state.lastStatus < 0 && (static_cast<uint32_t>(state.lastStatus) & kWarningBit) == 0) {
    ++retry;
    ++state.errors;
    return false;
  }
  LogFormatted(LoggerOf(suite), kLevelInfo, "Continuing test\n");
  return true;
}

// Call it before LoopbackStateClose, which copies checkStatus into lastStatus; a later grade would
// not get there.
void LoopbackStateReportErrors(LOOPBACK_TEST_STATE& state) {
  state.checkStatus |= GradeIsochEvents(state.suite, state.lateEvents, state.transfers, state.missingEvents, 251);
}

void LoopbackStateClose(LOOPBACK_TEST_STATE& state) {
  if (state.patternBuffer != nullptr) KXHelper::ReleaseMemory(state.patternBuffer);
  if (state.readBuffer != nullptr) KXHelper::ReleaseMemory(state.readBuffer);
  // Cleared so that a second call does not release the buffers twice. The endpoint pointers are
  // kept, so a second call closes those again.
  state.patternBuffer = nullptr;
  state.readBuffer = nullptr;
  CloseEndpoint(state.readEndpoint);
  CloseEndpoint(state.writeEndpoint);
  state.lastStatus |= state.checkStatus;
}

TEST_STATUS LogEndpointStateError(CXHCITestSuite* suite, TEST_STATUS level, uint8_t state, uint8_t running) {
  return LogFormatted(LoggerOf(suite), level, "EP State = %d.  Should be Running (%d)\n", state, running);
}

// A null text is replaced, because passing null for %s is undefined in printf-style formatting.
TEST_STATUS LogReopenEndpointsError(CXHCITestSuite* suite, TEST_STATUS level, const char* errorText,
                                    RETURN_CODE code) {
  return LogFormatted(LoggerOf(suite), level, "Error trying to re-open endpoints(%s)[0x%08x]\n",
                      errorText ? errorText : "", static_cast<uint32_t>(code));
}

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands.
TEST_STATUS LogErrorText(CXHCITestSuite* suite, const char* text) {
  return LogFormatted(LoggerOf(suite), kLevelError, "%s", text ? text : "");
}

TEST_STATUS LogMaxRetriesReached(CXHCITestSuite* suite) {
  return LogFormatted(LoggerOf(suite), kLevelFail, "Max retries reached.  Aborting test.\n");
}

// Writes the message and nothing more; ending the run is up to the caller, as CountFailure does
// with its throw.
TEST_STATUS LogTooManyErrors(CXHCITestSuite* suite) {
  return LogFormatted(LoggerOf(suite), kLevelFail, "Too many errors.  Aborting test\n");
}
