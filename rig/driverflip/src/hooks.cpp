// The hook exports: the start and clean-up steps around the driver-switch
// objects, the per-type enables, the USB4 suite filter and the tunnelled pair.
#include <driverflip/driver_flip.h>

#include "dialogs.h"

#include <benchcore/AppState.h>
#include <benchcore/DebugConfig.h>
#include <benchcore/IniArgs.h>
#include <benchcore/Registry.h>
#include <benchcore/UserInputGUI.h>
#include <corekit/safe_string.h>
#include <desckit/debug_caps.h>

#include <exception>

namespace driverflip {

// Runs the start and clean-up hooks around the driver switch. A start hook reads controller type
// and driver names from the arguments, builds the matching switcher in a global HookState and runs
// it; the clean-up hook of the same pair finds it there, restores and deletes it. Starting again
// without cleaning up drops the earlier switcher without switching back. A USB4 run also builds a
// suite filter and installs the QELM driver, and its clean-up releases both.
std::string DialogHeader() {
  if (CAppState::AppStateSet() && !CAppState::AppTitle().empty()) return CAppState::AppTitle();
  return "DriverFlip";
}

void ShowMessageBox(const std::string& text) {
  CUserInputGUI input(nullptr, DialogHeader().c_str());
  input.DisplayInfoToUser(text.c_str(), 0, true, nullptr, nullptr, nullptr);
}

// The comparison is exact, so "XHCI" is unknown. A missing or unknown type gives 0.
int32_t GetHostControllerType(const CIniArgs& arguments) {
  const std::string* type = nullptr;
  if (!arguments.GetArg("Tarkel", "HostControllerType", type) || type == nullptr) return 0;
  if (*type == "ehci") return kKindEhci;
  if (*type == "xhci") return kKindXhci;
  if (*type == "usb4_hi") return kKindUsb4;
  if (*type == "qelm") return kKindQelmRoot;
  return 0;
}

// Switching is on unless the registry says otherwise: a missing value means enabled, and only a
// stored 0 disables it. An unknown type is never enabled.
bool IsDriverFlipEnabled(int32_t type) {
  const char* name = nullptr;
  switch (type) {
    case kKindEhci: name = "EnableEhciDriverFlip"; break;
    case kKindXhci: name = "EnableXhciDriverFlip"; break;
    case kKindUsb4: name = "EnableUsb4HiDriverFlip"; break;
    case kKindQelmRoot: name = "EnableQelmDriverFlip"; break;
    default: return false;
  }
  uint32_t value = 0;
  if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korrin\\TestServices", name, &value)) return true;
  return value != 0;
}

void CreateUsb4SuiteFilter(KXCustomConfiguration*& slot) {
  CDebugConfigMgr& debug = CAppState::DebugConfigMgr();
  // Refreshed first so that the setting is read as it stands now.
  debug.RefreshDebugConfigSettings();
  // Only the two lowest bits count: 2 groups by chapter, 3 asks the operator, 0 and 1 group by
  // port type. A stored 6 therefore acts like 2.
  const uint32_t bits = static_cast<uint32_t>(debug.DoSetting("USB4_FILTER_OPTIONS", 0)) & 3u;
  bool byChapter = bits == 2;
  if (bits == 3) {
    const std::string title = CAppState::AppTitle().empty() ? std::string("Tarkel") : CAppState::AppTitle();
    CUserInputGUI input(nullptr, title.c_str());
    const PromptNarrowItems choices = {"Group Tests by Port Type (default)", "Group Tests by Chapter"};
    // Starts at a value that is no choice, so closing the list without choosing falls back to
    // grouping by port type.
    uint32_t index = 0xFFFFFFFFu;
    input.GetSelectionFromList("Choose a configuration.  KX will use this to initialize a test suite filter.",
                               &choices, &index, 0, nullptr, nullptr);
    byChapter = index == 1;
  }
  // The new object is made before the old one is deleted, so a throwing constructor leaves the
  // slot intact. It goes into the slot before the filters are added, so that InitStackSwitch can
  // still delete it if one of them throws.
  auto* configuration = new KXCustomConfiguration(true, byChapter ? "All Chapters" : "All Setups");
  delete slot;
  slot = configuration;
  CTestSuiteFilters& filters = configuration->TestSuiteFilters();
  if (byChapter) {
    // Chapters below 10 get a leading space in the title only: 4 gives "Chapter  4 Tests" with the
    // tag "ch4".
    for (int chapter = 4; chapter <= 12; ++chapter) {
      const std::string number = (chapter < 10 ? " " : "") + std::to_string(chapter);
      filters.AddFilter("Chapter " + number + " Tests", {"ch" + std::to_string(chapter), "summary"}, true);
    }
  } else {
    filters.AddFilter("Exerciser Tests", {"exerciser", "summary"}, true);
    filters.AddFilter("Analyzer or Direct Connect Tests", {"analyzer", "summary"}, true);
    filters.AddFilter("Host Tests", {"host", "summary"}, true);
    filters.AddFilter("Device UFP Tests", {"deviceUFP", "summary"}, true);
    filters.AddFilter("Hub UFP Tests", {"hubUFP", "summary"}, true);
    filters.AddFilter("Hub DFP Tests", {"hubDFP", "summary"}, true);
  }
  filters.AddFilter("Summaries", {"summary"}, true);
}

namespace {

// What a start hook leaves behind for its clean-up.
struct HookState {
  std::unique_ptr<CDriverFlip> switcher;
  int32_t type = 0;
  bool enabled = false;
  bool travo = false;
};

// One state per use, so that a tunnelled or QELM switch does not replace the main one.
HookState g_main;
HookState g_second;
HookState g_tunneled;
HookState g_qelm;

constexpr const char16_t* kFirstOfTwoPrompt =
    u"This suite is for systems that use xHCI ports from 2 different controllers on the same connector.  \nSelect "
    u"the host controller that only exposes Enhanced SuperSpeed ports.  \nThe Korrin Test Stack will be loaded on "
    u"this port.\n";
constexpr const char16_t* kSecondOfTwoPrompt =
    u"Select the second host controller, that has 2.0 ports paired with ESS ports on the first controller.  \nThe "
    u"Korrin Test Stack will be loaded on this port.\n";

bool TravoMode(const CIniArgs& arguments) {
  bool travo = false;
  if (!arguments.GetArg("TRAVO", "TRAVO", travo)) return false;
  return travo;
}

// The driver name and INF name of section ComplianceDriver; false when the
// driver name is missing (the message then says so).
bool DriverNames(const CIniArgs& arguments, CSafeString& message, std::string& driverName, std::string& infName) {
  // Without an INF name the driver name supplies it: "xhcidrv" gives "xhcidrv.inf".
  const std::string* name = nullptr;
  if (!arguments.GetArg("ComplianceDriver", "drvName", name) || name == nullptr) {
    message.set("No compliance driver specified.");
    return false;
  }
  driverName = *name;
  const std::string* inf = nullptr;
  infName = (arguments.GetArg("ComplianceDriver", "drvInfName", inf) && inf != nullptr) ? *inf : driverName + ".inf";
  return true;
}

// EHCI and xHCI share the plain switcher.
std::unique_ptr<CDriverFlip> MakeSwitcher(int32_t type, const std::string& driverName, const std::string& infName) {
  switch (type) {
    case kKindUsb4: return std::make_unique<CDriverFlipUSB4>(type, driverName.c_str(), infName.c_str());
    case kKindQelmRoot: return std::make_unique<CDriverFlipRoot>(type, driverName.c_str(), infName.c_str());
    default: return std::make_unique<CDriverFlip>(type, driverName.c_str(), infName.c_str());
  }
}

// Returns 0 both when the switch succeeded and when there was nothing to do: USB debug capability
// reported absent, type disabled or driver name missing. The last case is told only through the
// message.
int StartSwitch(HookState& state, CIniArgs& arguments, CSafeString& message) {
  const bool travo = TravoMode(arguments);
  CUSBDebugCapabilitiesJanitor janitor(!travo);
  // Returns before the state is touched. EndSwitch makes the same test, so start and clean-up skip
  // together when the conditions are unchanged.
  if (!travo && DebugCapNoUsb()) return 0;
  state.switcher.reset();
  state.travo = travo;
  state.type = GetHostControllerType(arguments);
  state.enabled = IsDriverFlipEnabled(state.type);
  if (!state.enabled) return 0;
  std::string driverName;
  std::string infName;
  if (!DriverNames(arguments, message, driverName, infName)) return 0;
  state.switcher = MakeSwitcher(state.type, driverName, infName);
  int result = 0;
  if (state.type == kKindQelmRoot) {
    // An installed root device is used as it is, and clean-up then leaves it in place.
    if (!state.switcher->FindRootDevice()) result = state.switcher->InstallRootDevice(&arguments) ? 0 : -1;
  } else {
    result = state.switcher->SwitchToTestStack(&arguments, &message, nullptr);
  }
  if (result != 0) state.switcher.reset();  // deleting never switches back
  return result;
}

// Restore has to come before the reset, because the destructor does not switch back. A start that
// failed left no switcher, so there is nothing to undo.
int EndSwitch(HookState& state, CIniArgs& arguments) {
  const bool travo = TravoMode(arguments);
  CUSBDebugCapabilitiesJanitor janitor(!travo);
  if (!travo && DebugCapNoUsb()) return 0;
  if (state.enabled && state.switcher) {
    state.switcher->Restore();
    state.switcher.reset();
  }
  return 0;
}

}  // namespace

}  // namespace driverflip

using namespace driverflip;

extern "C" {

// For types other than USB4 this is just StartSwitch, and the configuration stays null. A USB4 run
// then builds the suite filter and installs the QELM driver, even if the first switch failed,
// whose result is kept. If QELM fails, the main switch is undone and its code is returned instead.
// The caller owns the configuration until CleanupStackSwitch deletes it.
int InitStackSwitch(CIniArgs* arguments, CSafeString* message, KXCustomConfiguration** configuration) {
  *configuration = nullptr;
  // Declared outside the try block so that the handler can delete a half-built filter.
  KXCustomConfiguration* made = nullptr;
  try {
    const int32_t type = GetHostControllerType(*arguments);
    int result = StartSwitch(g_main, *arguments, *message);
    if (type != kKindUsb4) return result;
    CreateUsb4SuiteFilter(made);
    // QELM gets arguments of its own because StartSwitch reads type, names and key from them, and
    // the caller's describe the USB4 controller.
    CIniArgs qelmArguments;
    CSafeString qelmMessage;
    qelmArguments.AddArg("Tarkel", "title", "QELM Driver");
    qelmArguments.AddArg("ComplianceDriver", "drvName", "QELMUsb4Driver");
    qelmArguments.AddArg("ComplianceDriver", "drvInfName", "QelmUsb4Driver.inf");
    qelmArguments.AddArg("ComplianceDriver", "RegistryKey", "qelm");
    qelmArguments.AddArg("Tarkel", "HostControllerType", "qelm");
    const int second = StartSwitch(g_qelm, qelmArguments, qelmMessage);
    if (second != 0) {
      g_qelm.switcher.reset();
      EndSwitch(g_main, *arguments);
      result = second;
    }
    *configuration = made;
    return result;
  } catch (const std::exception& error) {
    // No exception may leave through the C interface, so it becomes a message and -1.
    message->set(error.what() != nullptr ? error.what() : "");
    delete made;
    *configuration = nullptr;
    return -1;
  }
}

int InitStackSwitchOnTwoControllers(CIniArgs* arguments, CSafeString* message, void* /*unused*/) {
  const bool travo = TravoMode(*arguments);
  CUSBDebugCapabilitiesJanitor janitor(!travo);
  if (!travo && DebugCapNoUsb()) return 0;
  // Both are dropped before anything else is decided, so a disabled type leaves no switcher of an
  // earlier run.
  g_main.switcher.reset();
  g_second.switcher.reset();
  const int32_t type = GetHostControllerType(*arguments);
  const bool enabled = IsDriverFlipEnabled(type);
  // Both states get the same values, since EndSwitch checks each one separately.
  for (HookState* state : {&g_main, &g_second}) {
    state->travo = travo;
    state->type = type;
    state->enabled = enabled;
  }
  if (!enabled) return 0;
  std::string driverName;
  std::string infName;
  if (!DriverNames(*arguments, *message, driverName, infName)) return 0;
  g_main.switcher = std::make_unique<CDriverFlip>(type, driverName.c_str(), infName.c_str());
  int result = g_main.switcher->SwitchToTestStack(arguments, message, kFirstOfTwoPrompt);
  if (result == 0) {
    // The second selection starts only after the first was confirmed, with the same driver and its
    // own prompt.
    g_second.switcher = std::make_unique<CDriverFlip>(type, driverName.c_str(), infName.c_str());
    result = g_second.switcher->SwitchToTestStack(arguments, message, kSecondOfTwoPrompt);
    if (result == 0) return 0;
  }
  // Neither is switched back: a first controller already switched stays on
  // the test stack.
  g_main.switcher.reset();
  g_second.switcher.reset();
  return result;
}

// Whether QELM has to go is taken from the type recorded at the start, not from the arguments.
// Deleting a null configuration is harmless, and clearing the pointer afterwards prevents a second
// delete.
int CleanupStackSwitch(CIniArgs* arguments, CSafeString* /*message*/, KXCustomConfiguration** configuration) {
  int result = EndSwitch(g_main, *arguments);
  if (g_main.type == kKindUsb4) result = EndSwitch(g_qelm, *arguments);
  delete *configuration;
  *configuration = nullptr;
  return result;
}

int CleanupStackSwitchOnTwoControllers(CIniArgs* arguments, CSafeString* /*message*/, void* /*unused*/) {
  EndSwitch(g_main, *arguments);
  EndSwitch(g_second, *arguments);
  return 0;
}

// Takes 1 to 3 as a one-based place in the table, so 2 loads xhcidrv; any other number does
// nothing and returns 0. The arguments are built here in the form StartSwitch reads.
int InitStackSwitchTunneled(int kind) {
  struct Tunnel {
    const char* driverName;
    const char* infName;
    const char* registryKey;
    const char* type;
  };
  static constexpr Tunnel kTunnels[] = {
      {"hcdriver", "hcdriver.inf", "ehci_driver", "ehci"},
      {"xhcidrv", "xhcidrv.inf", "xhci_driver", "xhci"},
      // The settings program keeps the USB4 driver folder under "usb4hi"; a
      // tunnelled run reads it from there (its generic display text, from the
      // key's first four characters, is "usb4" either way).
      {"USB4_HI", "USB4_HI.inf", "usb4hi", "usb4_hi"},
  };
  if (kind < 1 || kind > 3) return 0;
  const Tunnel& tunnel = kTunnels[kind - 1];
  CIniArgs arguments;
  arguments.AddArg("Tarkel", "title", "USB4KX Tunneled Host");
  arguments.AddArg("ComplianceDriver", "drvName", tunnel.driverName);
  arguments.AddArg("ComplianceDriver", "drvInfName", tunnel.infName);
  arguments.AddArg("ComplianceDriver", "RegistryKey", tunnel.registryKey);
  arguments.AddArg("Tarkel", "HostControllerType", tunnel.type);
  // The text stays here; the caller learns the outcome from the result alone.
  CSafeString message;
  return StartSwitch(g_tunneled, arguments, message);
}

int CleanupStackSwitchTunneled() {
  // Empty arguments are enough: the start passed no TRAVO entry either, so both sides take the
  // same branch.
  CIniArgs arguments;
  EndSwitch(g_tunneled, arguments);
  return 0;
}

}  // extern "C"
