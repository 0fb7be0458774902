/*
 * Manages the life of a test suite object. The constructor allocates an I/O context, and the
 * destructor frees it together with the test services and ends the logger and input slots. The
 * context holds its own pointers to services, logger and input, so AdoptTestServices and
 * BindLoggerAndInput store them there and then call Reinitialize. A global pointer lets code
 * without a suite argument find the current one.
 */
#include "hostctl/suite.h"

#include "hostctl/assertions.h"
#include "hostctl/logging.h"

#include <benchcore/Logger.h>
#include <benchcore/SuiteSetup.h>
#include <rigservices/test_services.h>

namespace {

CXHCITestSuite* g_currentSuite = nullptr;

constexpr TEST_STATUS kLoggedBits = kLevelFail | kLevelAbort | kLevelWarning;
constexpr TEST_STATUS kSuiteCannotRun = 0x40000000u;

}  // namespace

CXHCITestSuite* CurrentSuite() { return g_currentSuite; }
void SetCurrentSuite(CXHCITestSuite* suite) { g_currentSuite = suite; }

CXHCITestSuite::CXHCITestSuite() : CUsbHelper(new tagKX_IOPTRS{}) {}

CXHCITestSuite::~CXHCITestSuite() {
  // A cancel from another thread must not reach a suite whose parts are going.
  Unregister();
  // Both pointers are fetched before anything is cleared or freed. The context then drops its
  // services pointer, so it does not dangle while the services are deleted.
  tagKX_IOPTRS* context = GetPIO();
  CXhciTestServices* services = XhciServices();
  if (context != nullptr) context->pTestServices = nullptr;
  delete services;
  delete context;
  Common_EndTestSuite(m_pLoggerSlot, m_pUserInputSlot);
  hubMasks.clear();
}

CTestServices* CXHCITestSuite::GetTestServices() { return XhciServices(); }

CXhciTestServices* CXHCITestSuite::XhciServices() {
  return dynamic_cast<CXhciTestServices*>(CUsbHelper::GetTestServices());
}

TEST_STATUS CXHCITestSuite::ValidatePointers() {
  if (!IsTestStatusSuccess(ValidatePointersDUTOptional())) return kSuiteCannotRun;
  if (XhciServices() != nullptr) return TEST_STATUS_SUCCESS;
  if (KXLogger* logger = GetLogger()) {
    logger->Clear();
    LogFormatted(logger, kLevelError, "Invalid arguments received\n");
  }
  return kSuiteCannotRun;
}

void CXHCITestSuite::LogAssertXHCI(TEST_STATUS level, uint32_t id) {
  if (id < hostctl::kXhciAssertionRows) {
    DoLogAssert(level, id, hostctl::kXhciAssertionNumbers, hostctl::kXhciAssertionTexts, true);
    return;
  }
  // An id beyond the table keeps just the fail, abort and warning bits of its level; a level with
  // none of these is logged as a failure.
  TEST_STATUS kept = level & kLoggedBits;
  if (kept == 0) kept = kLevelFail;
  LogFormatted(GetLogger(), kept, "xHCI assertion %u is not in the assertion table (ids 0 to %u).\n", id,
               hostctl::kXhciAssertionRows - 1);
}

void CXHCITestSuite::AdoptTestServices(CXhciTestServices* services) {
  if (tagKX_IOPTRS* context = GetPIO()) context->pTestServices = services;
  Reinitialize();
}

void CXHCITestSuite::BindLoggerAndInput() {
  if (tagKX_IOPTRS* context = GetPIO()) {
    context->pLogger = m_pLoggerSlot;
    context->pUserInput = m_pUserInputSlot;
  }
  Reinitialize();
}
