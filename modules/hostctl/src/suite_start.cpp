/*
 * Takes a suite from creation to readiness for tests, and later destroys it.
 * XHCI_InitializeTestSuite creates the object, then InitializeSuiteServices gives it logger,
 * services, stack and primitive mode and has SelectHostControllerForTesting pick a controller and
 * check its driver version. Only then does the suite become current and, on request, the operator
 * get asked about root ports. A failed start deletes the suite and leaves the caller's pointer
 * null; a successful one hands ownership to the caller until XHCI_CloseTestSuite.
 */
#include "hostctl/suite_start.h"
#include "settings_key.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_masks.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/Registry.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <rigservices/host_controller.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <string>
#include <vector>

namespace {

constexpr TEST_STATUS kStartFailed = 0x80000000u;
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAborted = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kWarningBit = 0x40000000;
// Bit 30 has two meanings here: in a TEST_STATUS it marks an abort, in a RETURN_CODE it is the
// warning bit. The two types must not be tested with each other's masks.
constexpr TEST_STATUS kFailOrAbort = 0xC0000000u;
constexpr const char* kSuiteName = "xHCI Compliance Test";
constexpr const char* kStackLibraries[] = {"DrvChannel.dll", "RigServices.dll", "DescKit.dll", "ProbeServices.dll",
                                           "HostCtlTests.dll"};
using hostctl::kSettingsKey;

// A failure is negative without the warning bit.
bool FailedWithoutWarning(RETURN_CODE code) { return code < 0 && (code & kWarningBit) == 0; }

void Log(CXHCITestSuite& suite, TEST_STATUS level, const char* text) { LogText(&suite, level, text); }

std::string HostName(CHostController* controller, uint32_t position) {
  // A null or empty id falls back to the 1-based position, so an unnamed second controller is
  // listed as Unknown Host #2.
  const char* id = controller->GetHostID();
  if (id != nullptr && *id != '\0') return id;
  return std::string(CFormattedString().Format("<Unknown Host #%u>", position));
}

// The controllers in rig order with their display names; the second and
// later are selected before they are asked for theirs.
std::vector<CHostController*> ListControllers(CXhciTestServices& services, std::vector<std::string>& names) {
  std::vector<CHostController*> controllers;
  // The walk ends before the first selection, so SelectHostController is not called between two
  // FindNextHC calls.
  for (CHostController* c = services.FindFirstHC(); c != nullptr; c = services.FindNextHC()) controllers.push_back(c);
  for (size_t i = 0; i < controllers.size(); ++i) {
    if (i > 0) services.SelectHostController(controllers[i], false, false);
    names.push_back(HostName(controllers[i], static_cast<uint32_t>(i + 1)));
  }
  return controllers;
}

// The operator's choice among several controllers; -1 when nothing was chosen.
int32_t ChooseController(CXHCITestSuite& suite, const std::vector<std::string>& names) {
  // A single controller is taken without a prompt.
  if (names.size() == 1) return 0;
  CUserInput* input = suite.UserInput();
  uint32_t index = 0;
  const PromptNarrowItems items(names.begin(), names.end());
  const RETURN_CODE asked =
      input ? input->GetSelectionFromList("Select host controller for use in testing", &items, &index, 0, nullptr,
                                          nullptr)
            : kGeneralFailure;
  if (asked < 0) return 0;  // the prompt itself failed: the first controller
  // The index is checked against the list: with three names 0 to 2 are returned, while 3 or more
  // counts as no choice and gives -1.
  return index < names.size() ? static_cast<int32_t>(index) : -1;
}

void AddHostControllerMeta(CXHCITSInterface& iface) {
  uint16_t vendor = 0, product = 0, hciVersion = 0;
  uint8_t revision = 0;
  iface.GetHostInfoExt(vendor, product, revision, hciVersion);
  if (CTestSuiteLog* report = CAppState::TestSuiteLog())
    report->AddMeta("Host-Controller", std::string(CFormattedString().Format("VID=%4X,PID=%04X", vendor, product)));
}

// The operator's inaccessible root ports, guarded as a test body is; the
// answer goes to `mask`, which a suite that asks must give.
TEST_STATUS AskInaccessibleRootPorts(CXHCITestSuite& suite, uint32_t* mask) {
  // A missing mask yields a status with bit 31 set, which makes XHCI_InitializeTestSuite delete
  // the suite again.
  if (mask == nullptr) {
    Log(suite, kLevelFail,
        "The inaccessible root ports cannot be asked for: the suite passes no mask variable to the suite start.\n");
    return kStartFailed | TEST_STATUS_SUCCESS;
  }
  return RunTestBodyGuarded(&suite, AskUserInaccessibleRootPorts, mask) | TEST_STATUS_SUCCESS;
}

}  // namespace

RETURN_CODE SelectHostControllerForTesting(CXHCITestSuite& suite) {
  CXhciTestServices* services = suite.XhciServices();
  unsigned count = 0;
  if (services == nullptr || services->GetNumberOfHC(&count) < 0 || count == 0) {
    Log(suite, kLevelError, "No XHCI Host Controllers Available\n");
    return kGeneralFailure;
  }
  std::vector<std::string> names;
  const std::vector<CHostController*> controllers = ListControllers(*services, names);
  if (controllers.empty()) return kGeneralFailure;
  const int32_t chosen = ChooseController(suite, names);
  if (chosen < 0) {
    Log(suite, kLevelAbort, "No host controller selected.  Aborting test suite...");
    return kOperatorAborted;
  }
  // Needed for the first controller too: with several, ListControllers leaves the last one
  // selected after collecting the names.
  services->SelectHostController(controllers[static_cast<size_t>(chosen)], false, false);
  try {
    // A CXHCITestException from the interface lookup or the two calls after it is turned into a
    // return code, so the caller can treat it like other selection failures.
    CXHCITSInterface& iface = *GetXhciTSInterface(&suite);
    AddHostControllerMeta(iface);
    return CheckDriverVersion(suite, iface,
                              "Incorrect driver version %d.%d.%d.%d.  Expecting %d.%d.%d.%d.  Please update "
                              "compliance driver.\n");
  } catch (const CXHCITestException&) {
    return kGeneralFailure;
  }
}

RETURN_CODE InitializeSuiteServices(CXHCITestSuite& suite, tagTS_STACK_NAME stack, tagTS_LOG_TYPE logType,
                                    COutputBuffer* outputBuffer, bool primitiveMode) {
  const RETURN_CODE made = Common_InitTestSuite(suite.LoggerSlot(), logType, suite.UserInputSlot(), kSuiteName,
                                                outputBuffer, true, nullptr, true);
  // Runs before the result is looked at, so the context matches the suite's slots even when the
  // common start failed.
  suite.BindLoggerAndInput();
  if (made < 0) return made;
  for (const char* library : kStackLibraries) Common_DisplayFileVersion(library, suite.GetLogger());
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem(std::string_view("\n"), nullptr);

  auto* services = new CXhciTestServices;
  // From here the suite owns the services: its destructor deletes them, so the failure returns
  // below need no cleanup of their own.
  suite.AdoptTestServices(services);
  // A code that carries the warning bit does not stop the start here: 0xC0000000 goes on,
  // 0x80000000 ends it.
  if (FailedWithoutWarning(services->SelectStack(stack, 1))) {
    Log(suite, kLevelError, "Could not select Test Stack\n");
    return kGeneralFailure;
  }
  CXHCITSInterface* iface = nullptr;
  try {
    iface = GetXhciTSInterface(&suite);
  } catch (const CXHCITestException&) {
    return kGeneralFailure;
  }
  if (FailedWithoutWarning(iface->SetPrimitiveMode(primitiveMode))) {
    Log(suite, kLevelError, "Could not select a Primitive Mode\n");
    return kGeneralFailure;
  }
  iface->SetUserInput(suite.UserInput());

  const RETURN_CODE selected = SelectHostControllerForTesting(suite);
  // An operator abort, 0x90000000, has no warning bit and so ends the start as well.
  if (FailedWithoutWarning(selected)) {
    // The general line is written only when PrintErrorDetail returns false.
    if (!suite.PrintErrorDetail(selected, kLevelError)) Log(suite, kLevelError, "Could not select a Host Controller.");
    return selected;
  }
  uint16_t vendor = 0, product = 0, hciVersion = 0;
  uint8_t revision = 0;
  iface = GetXhciTSInterface(&suite);
  iface->GetHostInfoExt(vendor, product, revision, hciVersion);
  // The high byte is the major part and the low byte the rest, both in hexadecimal: 0x0110 gives
  // 1.10 and 0x0100 gives 1.0.
  const std::string version(CFormattedString().Format("%x.%x", hciVersion >> 8, hciVersion & 0xFF));
  LogFormatted(suite.GetLogger(), kLevelInfo, "XHCISpecVersion: %s.", version.c_str());
  return selected;
}

RETURN_CODE CheckDriverVersion(CXHCITestSuite& suite, CXHCITSInterface& iface, const char* format) {
  uint32_t version = 0;
  const RETURN_CODE query = iface.GetDriverVersion(version);
  // Only an exact match passes, so a newer driver is refused just like an older one. The four
  // parts logged below are the bytes from the top down: 0x01020304 shows as 1.2.3.4.
  if (query >= 0 && version == kXhciDriverVersion) return 0;
  if (query < 0) version = 0;  // nothing read: shown as zeros
  LogFormatted(suite.GetLogger(), kLevelAbort, format, version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
               version & 0xFF, kXhciDriverVersion >> 24, (kXhciDriverVersion >> 16) & 0xFF,
               (kXhciDriverVersion >> 8) & 0xFF, kXhciDriverVersion & 0xFF);
  // A failed query keeps its own code; a version that was read but does not match becomes the
  // general failure.
  return query >= 0 ? kGeneralFailure : query;
}

void ReadSuiteRegistrySettings(CXHCITestSuite& suite) {
  uint32_t value = 0;
  // When the value cannot be read, stopOnError keeps what it had.
  if (TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "StopOnError", &value)) suite.stopOnError = value;
}

TEST_STATUS XHCI_InitializeTestSuite(CXHCITestSuite** suitePointer, tagTS_STACK_NAME stack, tagTS_LOG_TYPE logType,
                                     COutputBuffer* outputBuffer, uint8_t /*unused*/, bool askPorts,
                                     uint32_t* inaccessibleMask) {
  if (suitePointer == nullptr) return kStartFailed;
  *suitePointer = nullptr;
  ForgetCapabilityRegisters();
  auto* suite = new CXHCITestSuite;
  // askPorts is passed on as primitiveMode, so a suite that asks for ports also has its interface
  // set to primitive mode.
  if (InitializeSuiteServices(*suite, stack, logType, outputBuffer, askPorts) < 0) {
    delete suite;
    return kStartFailed;
  }
  // Done before the port question, so CurrentSuite() already answers while that guarded step runs.
  SetCurrentSuite(suite);
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  try {
    if (askPorts) status = AskInaccessibleRootPorts(*suite, inaccessibleMask);
  } catch (...) {
    // What leaves the step (the controller does not halt after it) goes on
    // to the engine; the suite goes first, since the suite variable stays
    // null and nothing else could free it and its logger.
    SetCurrentSuite(nullptr);
    delete suite;
    throw;
  }
  // Either bit ends the start: an abort of 0x40000000 deletes the suite just as a failure of
  // 0x80000000 does. Other bits go back to the caller together with a usable suite.
  if (status & kFailOrAbort) {
    SetCurrentSuite(nullptr);
    delete suite;
    return status;
  }
  *suitePointer = suite;
  return status;
}

TEST_STATUS XHCI_CloseTestSuite(CXHCITestSuite* suite) {
  // Cleared before the delete, so CurrentSuite() does not return a suite that is being destroyed.
  // It is cleared whichever suite is passed, and a null suite is accepted because deleting null
  // does nothing.
  SetCurrentSuite(nullptr);
  delete suite;
  return TEST_STATUS_SUCCESS;
}
