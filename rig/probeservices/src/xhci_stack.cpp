// The test stack and the host-controller choice of a suite start.
#include "probeservices/suite_start.h"

#include "log_lines.h"
#include "result_codes.h"

#include <benchcore/AppState.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>
#include <desckit/debug_caps.h>
#include <desckit/status_text.h>
#include <promptkit/window_args.h>
#include <rigservices/host_controller.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <memory>
#include <string>
#include <vector>

using namespace probeservices;
using namespace rigservices;

namespace {

constexpr RETURN_CODE kNoHosts = static_cast<RETURN_CODE>(0x80007007u);
constexpr uint32_t kNoChoice = 0xFFFFFFFFu;
constexpr uint32_t kNoTimeOut = 0xFFFFFFFFu;

struct HostIdentity {
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint8_t revisionId = 0;
  uint16_t xhciVersion = 0;
  bool known = false;
};

// Asks the interface the services hold at this moment, so the controller meant must be selected
// first; `known` is false when the query failed.
HostIdentity IdentityOfCurrent(CXhciTestServices& services) {
  HostIdentity id;
  const RETURN_CODE r = services.GetTSInterface()->GetHostInfoExt(id.vendorId, id.deviceId, id.revisionId,
                                                                  id.xhciVersion);
  id.known = ReturnCodeAcceptable(r);
  return id;
}

// "xHCI Host:  VID=0x7A5C, PID=0x0001 (identification)".
std::string EntryText(CXhciTestServices& services, CHostController& controller) {
  // The ids come from the services' current interface but the host text from `controller`, so the
  // two belong together only when the caller has just selected that controller, as ListControllers
  // does.
  const HostIdentity id = IdentityOfCurrent(services);
  std::string text = "xHCI Host";
  if (id.known) text += Format(":  VID=0x%04X, PID=0x%04X", id.vendorId, id.deviceId);
  const char* hostId = controller.GetHostID();
  text += Format(" (%s)", hostId != nullptr ? hostId : "<unknown host>");
  return text;
}

void AddReportEntry(const char* name, const std::string& content) {
  if (CTestSuiteLog* report = CAppState::TestSuiteLog()) report->AddMeta(name, content);
}

// The current controller's identity in the suite report and the log.
void RecordIdentity(CXhciTestServices& services, KXLogger* logger, const char* entryName, const char* logFormat) {
  const HostIdentity id = IdentityOfCurrent(services);
  AddReportEntry(entryName, Format("VID=%4X,PID=%04X", id.vendorId, id.deviceId));
  // High byte and low byte are printed as hex digits: 0x0110 gives "1.10" and 0x0100 gives "1.0".
  const std::string version = Format("%X.%x", id.xhciVersion >> 8, id.xhciVersion & 0xFF);
  LogLine(logger, TEST_STATUS_INFO, nullptr, logFormat, version.c_str());
}

// The operator's choice among the entries; false when none was made.
bool AskForController(CUserInput* input, const char* prompt, const PromptNarrowItems& entries, uint32_t& index) {
  if (input == nullptr) return false;
  index = kNoChoice;
  WINDOW_ARGS placement;
  placement.width = 600;
  placement.height = 400;
  placement.hasSize = true;
  const RETURN_CODE r = input->GetSelectionFromList(prompt, &entries, &index, kNoTimeOut, nullptr, &placement);
  // A non-negative code alone is not enough: the index must also fall inside the list, as it later
  // picks from controllers_ by position. An index still at kNoChoice fails here.
  return r >= 0 && index < entries.size();
}

// Runs one choice from listing to version check, for one controller or, when hostCount is not 0,
// for a pair. controllers_ and entries_ are filled in step, so one index serves both; first_ and
// second_ are such indexes, and second_ counts only when dual_ is set.
class HostChoice {
 public:
  HostChoice(CXhciTestServices& services, KXLogger* logger, CUserInput* input, TS_HOST_COUNT hostCount,
             bool noDeviceAccepted)
      : services_(services), logger_(logger), input_(input), dual_(hostCount != 0), flag_(noDeviceAccepted) {}

  // The first two steps must return exactly 0 to go on. The last step's code is handed back, and a
  // negative one leaves out the lines that name the selected hosts.
  RETURN_CODE Run() {
    if (RETURN_CODE r = ListControllers(); r != 0) return r;
    if (RETURN_CODE r = Choose(); r != 0) return r;
    const RETURN_CODE code = RecordAndCheck();
    if (code >= 0) LogChoice();
    return code;
  }

 private:
  RETURN_CODE ListControllers() {
    unsigned count = 0;
    if (RETURN_CODE r = services_.GetNumberOfHC(&count); !ReturnCodeAcceptable(r)) {
      if (count == 0) return r;
      LogLine(logger_, TEST_STATUS_ERROR, nullptr, "No xHCI Host Controllers Available\n");
      return kGeneralFailure;
    }
    for (unsigned i = 0; i < count; ++i) {
      // FindNextHC continues the walk FindFirstHC started, so the calls must keep this order; a
      // null before `count` is reached ends the listing as a failure.
      CHostController* controller = i == 0 ? services_.FindFirstHC() : services_.FindNextHC();
      if (controller == nullptr) return kGeneralFailure;
      // Selecting the controller enumerates it, so that its interface answers.
      services_.SelectHostController(controller, flag_, flag_);
      controllers_.push_back(controller);
      entries_.push_back(EntryText(services_, *controller));
    }
    return 0;
  }

  RETURN_CODE Choose() {
    // The prompt is skipped only for a lone controller in a single-host run; a pair is asked for
    // even when the list has one entry.
    if (controllers_.size() == 1 && !dual_) {
      first_ = 0;
      return SelectChosen();
    }
    const char* prompt = dual_ ? "Select host controller that has only SS/SSP ports"
                               : "Select host controller for use in testing";
    if (!AskForController(input_, prompt, entries_, first_)) {
      LogLine(logger_, TEST_STATUS_ABORT, nullptr, "No host controller selected.  Aborting test suite...");
      return kAborted;
    }
    if (dual_ &&
        !AskForController(input_, "Select host controller that 2.0 ports paired with previous controller's SS/SSP ports",
                          entries_, second_)) {
      LogLine(logger_, TEST_STATUS_ABORT, nullptr, "Second host controller not selected.  Aborting test suite...");
      return kAborted;
    }
    return SelectChosen();
  }

  // The selection's own result does not end the choice: a bus without the
  // device a suite needs is told by the device list that follows.
  RETURN_CODE SelectChosen() {
    // The listing loop selected each controller in turn and ended on the last, so the chosen one
    // must be selected again here.
    if (dual_) {
      (void)services_.SelectDualHostControllers(controllers_[first_], controllers_[second_], flag_, flag_);
    } else {
      (void)services_.SelectHostController(controllers_[first_], flag_, flag_);
    }
    return 0;
  }

  // Recording and checking both read the current interface, so for a pair it is switched between
  // the steps: HS for the second record, then SS-only and HS for the two checks, and SS-only again
  // at the end.
  RETURN_CODE RecordAndCheck() {
    RecordIdentity(services_, logger_, dual_ ? "Host - Controller 2" : "Host-Controller", "XHCISpecVersion: %s.");
    if (!dual_) return KXHelper_CheckDriverVersion(logger_, services_.GetTSInterface());
    services_.SetHSDualTSInterface();
    RecordIdentity(services_, logger_, "Host-Controller 2", "XHCISpecVersion (Host-Controller 2): %s.");
    services_.SetSSOnlyDualTSInterface();
    const RETURN_CODE superSpeed = KXHelper_CheckDriverVersion(logger_, services_.GetTSInterface());
    services_.SetHSDualTSInterface();
    const RETURN_CODE highSpeed = KXHelper_CheckDriverVersion(logger_, services_.GetTSInterface());
    services_.SetSSOnlyDualTSInterface();
    // Both checks have run even if the first failed. The OR keeps the sign bit of either, so 0
    // with 0x80000000 gives 0x80000000, and only two zeros give 0.
    return superSpeed | highSpeed;
  }

  void LogChoice() {
    CFormatInfo format = BoldFormat(kDarkBlue);
    LogLine(logger_, TEST_STATUS_INFO, &format, "Host%s selected: %s", dual_ ? " 1" : "", entries_[first_].c_str());
    if (dual_) LogLine(logger_, TEST_STATUS_INFO, &format, "Host 2 selected: %s", entries_[second_].c_str());
  }

  CXhciTestServices& services_;
  KXLogger* logger_;
  CUserInput* input_;
  bool dual_;
  bool flag_;  // a controller without device, and a tolerant enumeration, are accepted
  std::vector<CHostController*> controllers_;
  PromptNarrowItems entries_;
  uint32_t first_ = 0;
  uint32_t second_ = 0;
};

}  // namespace

RETURN_CODE KXHelper_InitializeXhciStack(tagKX_IOPTRS* context, TS_HOST_COUNT hostCount, bool deviceNeeded,
                                         tagTS_STACK_NAME stackName) {
  if (context == nullptr) return kNullPointer;
  // Cleared first so each failure below leaves no services in the context; an object already held
  // here is not deleted, so KXHelper_CleanupXhciStack must run before a second start.
  context->pTestServices = nullptr;
  KXLogger* logger = context->pLogger;
  auto services = std::make_unique<CXhciTestServices>();
  if (RETURN_CODE r = services->SelectStack(stackName, hostCount != 0 ? 2 : 1); !ReturnCodeAcceptable(r)) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Could not select Test Stack. (Status = 0x%08X)", r);
    return r;
  }
  unsigned count = 0;
  if (RETURN_CODE r = services->GetNumberOfHC(&count); !ReturnCodeAcceptable(r)) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Couldn't get number of xHCI Host Controllers. (Status = 0x%08X)", r);
    return r;
  }
  if (count == 0) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "No xHCI Hosts found.");
    return kNoHosts;
  }
  services->GetTSInterface()->SetUserInput(context->pUserInput);
  const RETURN_CODE code =
      HostChoice(*services, logger, context->pUserInput, hostCount, !deviceNeeded).Run();
  if (ReturnCodeAcceptable(code)) {
    // Ownership passes to the context only now; on the failure paths the unique pointer destroys
    // the services. The caller gets 0 even when the accepted code was another value.
    context->pTestServices = services.release();
    return 0;
  }
  // The null test comes first because the logger is dereferenced for PrintErrorDetail; the general
  // line follows only when that call returns false.
  if (logger == nullptr || !PrintErrorDetail(*logger, code, TEST_STATUS_ABORT))
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Could not select a Host Controller. (Status = 0x%08X)", code);
  return code;
}

void KXHelper_CleanupXhciStack(tagKX_IOPTRS* context) {
  if (context == nullptr || DebugCapNoUsb()) return;
  // Endpoints are closed while the services still exist, as those are deleted below; a null device
  // or one of another kind yields null from the cast and is skipped.
  if (auto* testDevice = dynamic_cast<CTestDevice*>(context->pDevice)) testDevice->CloseAllEndPoints();
  context->pDevice = nullptr;
  delete context->pTestServices;
  context->pTestServices = nullptr;
}
