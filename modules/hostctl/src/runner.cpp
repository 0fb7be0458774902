#include "hostctl/runner.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <benchcore/UserInput.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <exception>
#include <memory>

namespace {

constexpr TEST_STATUS kTestCannotGoOn = 0xC0000000u;
constexpr TEST_STATUS kCannotRun = 0x40000000u | TEST_STATUS_SUCCESS;

void LogHostInfo(CXHCITestSuite& suite, CXHCITSInterface& iface) {
  uint16_t vendor = 0, product = 0, hciVersion = 0;
  uint8_t revision = 0;
  if (iface.GetHostInfoExt(vendor, product, revision, hciVersion) < 0) return;
  LogFormatted(suite.GetLogger(), kLevelInfo, "Host VID=0x%x PID=0x%x Revision=0x%x HCI=0x%x\n", vendor, product,
               revision, hciVersion);
}

// The body's status; whatever leaves the body becomes a status and a line.
TEST_STATUS RunBody(CXHCITestSuite& suite, XhciTestBody body, void* argument) {
  try {
    return body(argument) | TEST_STATUS_SUCCESS;
  } catch (const CXHCITestException& e) {
    // The failing check logged its own line; this one carries the status
    // (and the failure's text when it has a number).
    const TEST_STATUS status = e.Status() | TEST_STATUS_SUCCESS;
    LogFormatted(suite.GetLogger(), status, "%s\n", CaughtFailureText(e).c_str());
    return status;
  } catch (const std::exception& e) {
    LogFormatted(suite.GetLogger(), kLevelFail, "std::exception - %s\n", e.what());
    return kLevelFail | TEST_STATUS_SUCCESS;
  } catch (...) {
    LogText(&suite, kLevelError, "UNKNOWN EXCEPTION.\n");
    return kLevelFail | TEST_STATUS_SUCCESS;
  }
}

}  // namespace

TEST_STATUS RunTestBodyGuarded(CXHCITestSuite* suite, XhciTestBody body, void* argument) {
  ThrowUnless(suite != nullptr && body != nullptr);
  CXHCITSInterface* iface = GetXhciTSInterface(suite);
  if (iface->SetPrimitiveMode(true) < 0) {
    LogText(suite, kLevelError, "Failed to set primitive mode.\n");
    return TEST_STATUS_SUCCESS;
  }
  CXhciTestServices* services = suite->XhciServices();
  if (services->SelectHostController(services->GetCurrentHostController(), false, false) < 0) {
    LogText(suite, kLevelError, "Failed to select host controller.\n");
    return suite->TestStatus() | TEST_STATUS_SUCCESS;
  }
  // A test runs on whatever driver it finds; the suite start refused another version.
  CheckDriverVersion(*suite, *iface,
                     "Incorrect driver version %02x.%02x.%02x.%02x.  Expecting %02x.%02x.%02x.%02x.  Please update "
                     "compliance driver.\n");
  LogHostInfo(*suite, *iface);

  auto state = std::make_unique<HOST_CONTROLLER_STATE>();
  ReadHostStateFlags(*state);
  suite->hostState = state.get();
  const TEST_STATUS status = RunBody(*suite, body, argument);
  suite->hostState = nullptr;
  // A controller that does not halt fails here, before anything is freed;
  // the memory goes with the state on the way out all the same.
  HostTeardown(*state);
  return status;
}

TEST_STATUS RunXhciTest(CXHCITestSuite* suite, const char* title, XhciTestBody body, void* argument) {
  if (suite == nullptr) return kCannotRun;
  TEST_STATUS start = suite->ValidatePointers() | TEST_STATUS_SUCCESS;
  if (start & kTestCannotGoOn) return start;
  start |= suite->StartTest(title);
  if (start & kTestCannotGoOn) return start | kLevelFail;
  CUserInput* input = suite->UserInput();
  if (input != nullptr) input->SetDialogHeader(title);
  TEST_STATUS status = 0;
  try {
    status = RunTestBodyGuarded(suite, body, argument);
  } catch (...) {
    // What leaves the guarded body goes on to the caller of the export, but
    // not with a prompt left up: it would hold the one prompt the process
    // may show, and every later test's prompt would fail.
    if (input != nullptr) input->TerminateDialog();
    throw;
  }
  if (input != nullptr) input->TerminateDialog();
  return suite->StopTest(status | start);
}
