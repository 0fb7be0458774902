// Runs of the isochronous loop-back tests this build does not carry yet:
// each says so and fails, never passes.
#include "hostctl/isoch_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

namespace {

constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);

RETURN_CODE NotAvailable(CXHCITestSuite* suite, const char* run) {
  LogFormatted(suite ? suite->GetLogger() : nullptr, kLevelFail, "%s is not available in this build\n", run);
  return kFailure;
}

}  // namespace

RETURN_CODE RunIsochOutLoopbackHSMutt(CXHCITestSuite* suite, uint8_t, uint8_t, uint32_t) {
  return NotAvailable(suite, "The SuperMUTT isochronous OUT loopback");
}
RETURN_CODE RunIsochInLoopbackHSMutt(CXHCITestSuite* suite, uint8_t, uint8_t, uint32_t) {
  return NotAvailable(suite, "The SuperMUTT isochronous IN loopback");
}
