// The driver-switch objects: listing the host controllers, choosing one,
// binding the simulated test stack to it and putting it back.
#include <driverflip/driver_flip.h>

#include "dialogs.h"

#include <platform/simulated_stack.h>

#include <benchcore/IniArgs.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInputGUI.h>
#include <corekit/safe_string.h>
#include <desckit/status_text.h>
#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/gui_event.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace driverflip {

namespace {

// Lists PCI and simulated USB host controllers, lets the operator or the command line choose one,
// puts the test stack on a simulated one and takes it off again. GetDriverPath has to run first:
// it fills the directory from which Catalogue reads the simulated controllers and opens the
// registry key that WriteConfigFlag writes through. SelectAndSwitch then loops over listing,
// choosing, installing and confirming, and keeps the choice in m_Selected, which the later steps
// and Restore work from. The USB4 class brings its own matching of hardware ids, and the root
// class replaces the catalogue with one registry value.
constexpr const char* kDefaultPrompt = "Select host controller to load Compliance Driver Stack on.\n";
// SelectAndSwitch fills %lu with the confirmation time in seconds and prints into a 512-byte
// buffer, so a longer wording would be cut there.
constexpr const char* kConfirmText =
    "Do you want to continue with the host controller you have selected?\n\nClick 'Continue' if so. Click 'Abort' if "
    "you would like to exit KX or choose a different host.\n\nIf you don't click anything, KX will unload the "
    "compliance driver from this host controller in %lu seconds and return to the host selection window.";
constexpr const char* kRebootText =
    "You must reboot your system for the proper driver to be installed.\nPlease reboot your system and run the "
    "application again.";
// The one known system whose xHCI controller cannot carry USB 3 tunnelling:
// its USB4 host interface and its xHCI controller.
constexpr const char* kTunnelUsb4Id = "PCI\\VEN_7A5C&DEV_0E41&CC_0C0340";
// Compared for equality with a record's hardwareId, which is the first id the device reports. An
// id with further parts, or a matching id further down the device's list, does not count.
constexpr const char* kTunnelXhciId = "PCI\\VEN_7A5C&DEV_0E31&CC_0C0330";
constexpr const char* kComplianceContact = "compliance@korrin.example";

// The limit counts bytes, not characters; shorter text passes unchanged.
std::string Clip(std::string text) {
  if (text.size() > kRecordTextMax) text.resize(kRecordTextMax);
  return text;
}

// The sizes are compared first because this form of std::equal reads b without knowing where it
// ends. The casts are needed because tolower is undefined for negative char values.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The comparison ignores case, and the class alone decides; the driver service plays no part here.
bool IsTestClass(const std::string& setupClass) {
  return EqualNoCase(setupClass, "xHCI") || EqualNoCase(setupClass, "EHCI") || EqualNoCase(setupClass, "USB4_HI");
}

// Looks only at the one id it is given, so the same device can yield different kinds from
// different ids. An id ending in CC_0C0330 gives kKindXhci; one with no class code, or with
// CC_0C0310, gives kKindOther.
int32_t KindOf(const std::string& text) {
  if (text.find("CC_0C0320") != std::string::npos) return kKindEhci;
  if (text.find("CC_0C0330") != std::string::npos) return kKindXhci;
  if (text.find("CC_0C0340") != std::string::npos) return kKindUsb4;
  return kKindOther;
}

// The error_code form makes a missing or unreachable path come back as false instead of an
// exception.
bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Adds the slash only where it is lacking: "/opt/stack" and "/opt/stack/" both give
// "/opt/stack/a.inf" for "a.inf".
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The cast gives %08X the unsigned value it expects, so a negative code prints as eight hex
// digits. A long status text is cut to fit the buffer.
std::string ConfirmationFailedText(RETURN_CODE code) {
  char text[160];
  std::snprintf(text, sizeof text, "The confirmation of the host controller could not be shown: %s (0x%08X).",
                TsStatusText(code, "unknown error"), static_cast<uint32_t>(code));
  return text;
}

// The test comes before the subtraction because both values are unsigned: a deadline already past
// would wrap to a huge sleep.
void PaceUntil(uint64_t deadlineMs) {
  const uint64_t now = kx::platform::MonotonicMs();
  if (now < deadlineMs) kx::platform::SleepMs(static_cast<uint32_t>(deadlineMs - now));
}

}  // namespace

// These ids carry no class code, so they are meant to be searched for inside a longer hardware id.
// The list is built on first use and shared from then on, which makes the returned reference valid
// for the rest of the run.
const std::vector<std::string>& Usb4HostControllerIds() {
  static const std::vector<std::string> ids = {
      "PCI\\VEN_7A5C&DEV_0E40", "PCI\\VEN_7A5C&DEV_0E41", "PCI\\VEN_7A5C&DEV_0E42", "PCI\\VEN_7A5C&DEV_0E43",
      "PCI\\VEN_7A5C&DEV_0E44", "PCI\\VEN_7A5C&DEV_0E45", "PCI\\VEN_7A5C&DEV_0E46", "PCI\\VEN_7A5C&DEV_0E47",
      "PCI\\VEN_7A5C&DEV_0E48", "PCI\\VEN_7A5C&DEV_0E49", "PCI\\VEN_7A5C&DEV_0E4A", "PCI\\VEN_7A5C&DEV_0E4B",
      "PCI\\VEN_7A5C&DEV_0E4C"};
  return ids;
}

// The article belongs to the label because the text starts a sentence, as in "An xHCI controller
// was not found".
const char* ControllerLabel(int32_t type) {
  switch (type) {
    case kKindEhci: return "An EHCI controller";
    case kKindXhci: return "An xHCI controller";
    case kKindUsb4: return "A USB4 Host Interface";
    default: return "A USB controller";
  }
}

// The result is also the argument name that CommandLineSelection looks up, so a change of format
// breaks existing command lines. A record named "Host A" at "bus 2" gives "Host A - [ bus 2 ]".
// Without a location the generic text stands alone, and several such controllers then look the
// same.
std::u16string ControllerDisplayText(const ControllerRecord& record, const std::string& genericText) {
  if (record.location.empty()) return kx::platform::Utf8ToUtf16(genericText);
  const std::string& name = record.friendlyName.empty() ? record.description : record.friendlyName;
  return kx::platform::Utf8ToUtf16(name + " - [ " + record.location + " ]");
}

// The count comes first, then one line per text: A and B give "2|  0 : A\n  1 : B\n". The numbers
// are positions in this filtered list, not in the controller table.
std::string ControllerListText(const std::vector<std::u16string>& texts) {
  std::string list = std::to_string(texts.size()) + "|";
  for (size_t i = 0; i < texts.size(); ++i)
    list += "  " + std::to_string(i) + " : " + kx::platform::Utf16ToUtf8(texts[i]) + "\n";
  return list;
}

// A controller is chosen by an argument in section CommandLineMode whose name is its display text;
// the value is not looked at. The loop does not stop at a hit, so the last match wins, also among
// equal texts. No match gives -1, which the caller treats as a refusal to go on.
int32_t CommandLineSelection(const CIniArgs& arguments, const std::vector<std::u16string>& texts) {
  int32_t selection = -1;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string* value = nullptr;
    if (arguments.GetArg("CommandLineMode", kx::platform::Utf16ToUtf8(texts[i]), value))
      selection = static_cast<int32_t>(i);
  }
  return selection;
}

// ---- CDriverFlip ----

CDriverFlip::CDriverFlip(int32_t type, const char* driverName, const char* infName)
    : m_DriverName(driverName != nullptr ? std::string(driverName).substr(0, 256) : "xhcidrv"),
      m_InfName(infName != nullptr ? std::string(infName).substr(0, 256) : "xhcidrv.inf"),
      m_Type(type) {}

// Only the registry key is released. A switched controller stays on the test stack unless Restore
// ran before.
CDriverFlip::~CDriverFlip() {
  if (m_shKeySwitch != nullptr) CloseRegistryKey(m_shKeySwitch);
}

// The plain switcher has no root device; CDriverFlipRoot has its own versions of this pair.
bool CDriverFlip::InstallRootDevice(CIniArgs*) { return false; }
bool CDriverFlip::FindRootDevice() { return false; }

// Besides counting, this stores the pattern that later enumerations filter by, so it has to come
// before ListControllers and FindSelectedAgain. A null pattern becomes the empty text, which is
// found in every id.
uint32_t CDriverFlip::CountControllers(const char* pattern) {
  m_Pattern = pattern != nullptr ? pattern : "";
  return EnumerateControllers(nullptr);
}

// Filters by the pattern of the last CountControllers call and clears the table before filling it.
uint32_t CDriverFlip::ListControllers(std::vector<ControllerRecord>& table) { return EnumerateControllers(&table); }

// Real controllers come first and the simulated ones after them; FillRecord's instance number
// rests on that order. Until a driver directory is known, only the real ones are listed.
std::vector<CatalogueEntry> CDriverFlip::Catalogue() {
  std::vector<CatalogueEntry> entries = ReadPciCatalogue(SysfsRoot());
  // Cleared on every read, even without a directory, so that the error and warnings describe the
  // latest read and not an earlier bench.
  m_BenchError.clear();
  m_BenchWarnings.clear();
  if (!m_DriverDirectory.empty()) {
    std::vector<CatalogueEntry> simulated =
        ReadBenchCatalogue(BenchFileIn(m_DriverDirectory, m_DriverName), m_DriverName, m_BenchError, &m_BenchWarnings);
    for (CatalogueEntry& entry : simulated) entries.push_back(std::move(entry));
  }
  return entries;
}

// The kind comes from the id that matched, while hardwareId is the device's first id, so the two
// can stem from different ids. The record is reset first, which leaves all three driver flags
// false until one is chosen below.
void CDriverFlip::FillRecord(const CatalogueEntry& entry, const std::string& matched, uint32_t instance, int32_t kind,
                             const std::string& driverName, ControllerRecord& record) {
  (void)matched;
  record = ControllerRecord{};
  record.deviceInstance = instance;
  record.kind = kind;
  record.hardwareId = Clip(entry.hardwareIds.empty() ? std::string() : entry.hardwareIds.front());
  record.instanceId = Clip(entry.instanceId);
  record.description = Clip(entry.description);
  record.friendlyName = Clip(entry.friendlyName);
  record.service = Clip(entry.service);
  record.location = Clip(entry.location);
  record.busNumber = entry.bus;
  record.deviceNumber = entry.device;
  record.functionNumber = entry.function;
  record.benchFile = entry.benchFile;
  record.benchController = entry.benchController;
  // At most one of the three driver states. A controller in a test class is
  // that, whichever driver it runs: the installation then compares the
  // installed test driver with the one at hand before it installs anything.
  const bool testKind = kind >= kKindEhci && kind <= kKindUsb4;
  // The range test relies on the EHCI, xHCI and USB4 kinds being numbered in sequence. With driver
  // "xhcidrv", an xHCI controller of class "USB" and service "other" fails this test and the next
  // and ends as hasOtherDriver; with an empty service it is caught here. A kind outside the range
  // that runs some other driver gets no flag.
  if (IsTestClass(entry.setupClass) || (testKind && (entry.service.empty() || entry.setupClass.empty()))) {
    record.inTestClassOrNoDriver = true;
  } else if (!entry.service.empty() && EqualNoCase(entry.service, driverName)) {
    record.hasTestDriver = true;
  } else if (!entry.service.empty() && testKind) {
    record.hasOtherDriver = true;
  }
}

// Returns how many controllers match, which can exceed the number stored. A null table asks for
// the count alone.
uint32_t CDriverFlip::EnumerateControllers(std::vector<ControllerRecord>* table) {
  if (table != nullptr) table->clear();
  const std::vector<CatalogueEntry> entries = Catalogue();
  uint32_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // One matching id is enough, and the first one found also decides the kind.
    const auto matched = std::find_if(entries[i].hardwareIds.begin(), entries[i].hardwareIds.end(),
                                      [&](const std::string& id) { return id.find(m_Pattern) != std::string::npos; });
    if (matched == entries[i].hardwareIds.end()) continue;
    ++count;
    // A full table stops the storing but not the counting.
    if (table == nullptr || table->size() >= kControllerTableSize) continue;
    table->emplace_back();
    // The instance is the one-based place in the whole catalogue, not in the table: matches at
    // indexes 0 and 3 get 1 and 4.
    FillRecord(entries[i], *matched, static_cast<uint32_t>(i + 1), KindOf(*matched), m_DriverName, table->back());
  }
  return count;
}

// Reads the catalogue afresh, so it also tells whether the selected controller still exists. On
// false the entry is left as it was.
bool CDriverFlip::OpenSelectedDevice(CatalogueEntry& entry) {
  for (CatalogueEntry& candidate : Catalogue()) {
    if (candidate.instanceId == m_Selected.instanceId) {
      entry = std::move(candidate);
      return true;
    }
  }
  return false;
}

// Builds the key from a base that depends on the type plus the RegistryKey argument, then reads
// "path" from it: "xhci_driver" on an xHCI run gives Software\Korrin\xhci_driver. On success the
// key stays open, because WriteConfigFlag uses the same handle later. A failure gives -3 and keeps
// the previous m_DriverDirectory.
int CDriverFlip::GetDriverPath(CIniArgs* arguments) {
  std::string key;
  if (m_Type == kKindEhci || m_Type == kKindXhci) {
    key = "Software\\Korrin\\";
  } else if (m_Type == kKindUsb4 || m_Type == kKindQelmRoot) {
    key = "SOFTWARE\\Orvane\\Drivers\\";
  } else {
    return -3;
  }
  const std::string* registryKey = nullptr;
  if (arguments != nullptr && arguments->GetArg("ComplianceDriver", "RegistryKey", registryKey) && registryKey != nullptr)
    key += *registryKey;
  // A handle from an earlier call must be closed before GetKey overwrites the field, or it would
  // leak.
  if (m_shKeySwitch != nullptr) CloseRegistryKey(m_shKeySwitch);
  m_shKeySwitch = nullptr;
  std::string path;
  // Write access is asked for as well as read, since SetConfigFlag is written through this handle.
  const bool opened = GetKey(m_shKeySwitch, HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_SET_VALUE) == 0;
  // The destructor and Restore close whatever is not null, so a failed open must not leave a value
  // behind.
  if (!opened) m_shKeySwitch = nullptr;
  // A path of more than 255 characters is refused like a missing one, not cut.
  if (!opened || !TS_GetRegistryString(m_shKeySwitch, nullptr, "path", path) || path.size() > 255) {
    ShowMessageBox("Unable to find path to the test stack driver");
    return -3;
  }
  m_DriverDirectory = path;
  return 0;
}

// Only EHCI has this flag; for the other types the call does nothing and succeeds. It is set to 0
// before a switch and back to 1 by Restore. The message may be null.
int CDriverFlip::WriteConfigFlag(uint32_t value, CSafeString* message) {
  if (m_Type != kKindEhci) return 0;
  if (m_shKeySwitch == nullptr) {
    if (message != nullptr) message->set("Unable to set Config Flag (m_shKeySwitch == 0).");
    return -4;
  }
  if (TS_SetRegistryDword(m_shKeySwitch, static_cast<const char*>(nullptr), "SetConfigFlag", value)) return 0;
  ShowMessageBox("Unable to set the Config Flag");
  if (message != nullptr) message->set("Unable to set Config Flag.");
  return -4;
}

// The three record flags choose the way: a test class or no driver goes through the version check,
// another driver is replaced directly, and a controller already on the test driver is left alone,
// which returns false because nothing was installed.
bool CDriverFlip::InstallDriver(bool& rebootNeeded, const std::string& directory) {
  rebootNeeded = false;
  if (m_Selected.inTestClassOrNoDriver) return !directory.empty() && InstallBestDriver(rebootNeeded, directory);
  if (m_Selected.hasTestDriver) return false;
  return !directory.empty() && InstallFromDriverDir(directory);
}

// The file handed on as the INF path is the bench file of the directory, which is what InstallInf
// binds from.
bool CDriverFlip::InstallFromDriverDir(const std::string& directory) {
  return !directory.empty() && InstallInf(BenchFileIn(directory, m_DriverName).string(), m_Selected.hardwareId) == 0;
}

// Binds only the selected controller's instance, never every device with its
// hardware id.
int CDriverFlip::InstallInf(const std::string& infPath, const std::string& hardwareId) {
  // Returns 3 for missing input, 2 for a refused or failed binding and 0 for success. The hardware
  // id is only checked for being present; the binding goes by instance id.
  if (infPath.empty() || hardwareId.empty()) return 3;
  if (m_Selected.benchFile.empty()) return 2;  // a real controller is never taken over
  std::string error;
  if (!BindSimulatedController(m_Selected.instanceId, infPath, m_Selected.benchController, error)) {
    ShowMessageBox("Unable to bind the test stack to " + m_Selected.instanceId + ":\n" + error);
    return 2;
  }
  return 0;
}

// Handles a controller that may already run the test driver. If it does, the versions decide
// whether it stays as it is; if it does not, or its stack is older, it is bound from the
// directory's bench.
bool CDriverFlip::InstallBestDriver(bool& rebootNeeded, const std::string& directory) {
  rebootNeeded = false;
  if (EqualNoCase(m_Selected.service, m_DriverName)) {
    const uint32_t compared = CompareDriverFiles(directory);
    // An unreadable candidate must not cost the working binding, so this returns before anything
    // is unbound.
    if (compared == 0x80000000u) return false;
    // The bound stack is at least as new, which counts as success without touching it.
    if (compared == 0) return true;
    UnbindSimulatedController(m_Selected.instanceId);  // an older stack: bound again below
  }
  const std::filesystem::path benchFile = BenchFileIn(directory, m_DriverName);
  // Needs both a bench file in the directory and a selected controller that is simulated.
  if (!FileExists(benchFile.string()) || m_Selected.benchFile.empty()) return false;
  CatalogueEntry present;
  if (!OpenSelectedDevice(present)) return false;  // gone since it was listed
  return InstallInf(benchFile.string(), m_Selected.hardwareId) == 0;
}

// 1 when the bench file of the directory is newer than the bound one, 0 when
// it is not, 0x80000000 when the candidate cannot be read.
uint32_t CDriverFlip::CompareDriverFiles(const std::string& directory) {
  std::string candidate;
  std::string error;
  const kx::platform::devio::SimulatedStackProvider* stack = kx::platform::devio::SimulatedStack(error);
  // Without a stack provider no bench can be read, so the result is the same as for an unreadable
  // candidate.
  if (stack == nullptr) return 0x80000000u;
  // ReadBench reports a bad bench by throwing; the caller expects a code, so the exception ends
  // here.
  try {
    candidate = stack->ReadBench(BenchFileIn(directory, m_DriverName), false).version;
  } catch (const std::exception&) {
    return 0x80000000u;
  }
  // A binding that is no longer live counts as older, which makes InstallBestDriver bind again.
  if (!IsBindingLive(m_Selected.instanceId)) return 1;
  return candidate > LiveBindingVersion(m_Selected.instanceId) ? 1 : 0;
}

// Only the literal instance-id form "@'<id>" is accepted: no text can widen
// it to a pattern.
int CDriverFlip::ApplyToDevices(const std::string& selector, bool /*rollBack*/) {
  // Three characters are the least that leave one for the id. "@'X" addresses X, while a bare "@'"
  // is refused with 2.
  if (selector.size() < 3 || selector.compare(0, 2, "@'") != 0) return 2;
  const std::string instanceId = selector.substr(2);
  UnbindSimulatedController(instanceId);  // nothing matched is no failure
  return 0;
}

// No closing quote is added, because ApplyToDevices takes everything after the first two
// characters as the id. A record without an instance id therefore fails instead of matching
// something.
bool CDriverFlip::RestoreDevice(const ControllerRecord& record, bool rollBack) {
  return ApplyToDevices("@'" + record.instanceId, rollBack) == 0;
}

// Lists again with the stored pattern and wants both location and instance id to agree, so a
// different device at the same place is not taken for the selected one. On false the record is
// untouched.
bool CDriverFlip::FindSelectedAgain(ControllerRecord& record) {
  std::vector<ControllerRecord> table;
  EnumerateControllers(&table);
  for (const ControllerRecord& candidate : table) {
    if (candidate.location == m_Selected.location && candidate.instanceId == m_Selected.instanceId) {
      record = candidate;
      return true;
    }
  }
  return false;
}

// The entries are dropped; what remains of the read is the refreshed bench error and warnings.
bool CDriverFlip::ReenumerateDevices() {
  Catalogue();
  return true;
}

// Restores once, then looks whether the controller still runs the test driver and if so restores a
// second time without rollback. If it is gone or has another driver, the result of the first
// attempt stands.
bool CDriverFlip::SwitchBack() {
  const bool rolledBack = RestoreDevice(m_Selected, true);
  // The root device is not in the catalogue, so there is nothing to look up again.
  if (m_Selected.kind == kKindQelmRoot) return rolledBack;
  ControllerRecord again;
  if (!FindSelectedAgain(again) || !EqualNoCase(again.service, m_DriverName)) return rolledBack;
  if (!RestoreDevice(m_Selected, false)) return false;
  return ReenumerateDevices();
}

// The config flag goes back first, while the key is still open, then the QELM device and the
// switched controller are undone. Failures do not stop the later steps and the result is always 0.
// The two flags stay set, so the object should be dropped after this call, as EndSwitch does.
int CDriverFlip::Restore() {
  const CTUWaitCursor wait;
  CUserInputGUI input(nullptr, DialogHeader().c_str());
  CTUGuiEvent event;
  if (m_shKeySwitch != nullptr) {
    CSafeString scratch;
    WriteConfigFlag(1, &scratch);
    CloseRegistryKey(m_shKeySwitch);
    m_shKeySwitch = nullptr;
  }
  if (m_QelmInstalled) {
    input.DisplayInfoToUser("Please wait while QELM driver is removed...\n", 0, true, &event, nullptr, nullptr);
    SwitchBack();
    input.TerminateDialog();
  }
  if (m_Switched) {
    input.DisplayInfoToUser(
        "Please wait for stack switch back to original driver.  This may take several seconds.\n", 0, false, &event,
        nullptr, nullptr);
    SwitchBack();
    input.TerminateDialog();
  }
  return 0;
}

// Finding the path comes before the selection, since the simulated controllers are listed from
// that directory. This version asks for the tunnelling check, which takes effect on xHCI runs
// only. The message must not be null.
int CDriverFlip::SwitchToTestStack(CIniArgs* arguments, CSafeString* message, const char16_t* prompt) {
  if (m_shKeySwitch != nullptr) CloseRegistryKey(m_shKeySwitch);
  m_shKeySwitch = nullptr;
  if (const int result = GetDriverPath(arguments); result != 0) {
    message->set("Unable to find path to the test stack driver.");
    return result;
  }
  return SelectAndSwitch(arguments, message, prompt, "Generic USB Host", m_DriverDirectory, true);
}

// A bench that loads with a warning runs, but some suite will stop on what
// it warns of: the operator reads it before the stack is bound.
void CDriverFlip::ShowBenchWarnings() {
  // The warnings are those of the last catalogue read, which in SelectAndSwitch is the listing the
  // choice was made from.
  if (m_BenchWarnings.empty()) return;
  std::string text = "The test stack's bench loads, but:";
  for (const std::string& warning : m_BenchWarnings) text += "\n" + warning;
  ShowMessageBox(text);
}

// Each pass lists the controllers anew, takes a choice, installs and asks for confirmation; Abort
// or a timeout undoes the switch and starts another pass. The result is 0 after a confirmed switch
// or a mere listing, -1 when nothing was found or chosen, a command-line choice was refused or the
// question failed, -2 for the tunnelling refusal and -4 when the config flag could not be written.
int CDriverFlip::SelectAndSwitch(CIniArgs* arguments, CSafeString* message, const char16_t* prompt,
                                 const char* genericText, const std::string& directory, bool tunnelCheck) {
  const CTUWaitCursor wait;
  CUserInputGUI input(nullptr, DialogHeader().c_str());
  CTUGuiEvent event;
  m_Switched = false;
  bool carryOn = true;
  // A failure here keeps the loop from starting, so no controller is touched, and the message
  // already holds the reason.
  int result = WriteConfigFlag(0, message);
  // Only the presence of the argument counts, not its value.
  const bool commandLine = [&] {
    const std::string* value = nullptr;
    return arguments != nullptr && arguments->GetArg("CommandLineMode", "SelectHostController", value);
  }();
  while (result == 0) {
    std::vector<ControllerRecord> table;
    // Called for the pattern it stores, which ListControllers then filters by; the count itself is
    // not used. The pattern is the common start of the USB class codes, so all kinds are listed
    // and narrowed down below.
    CountControllers("CC_0C03");
    ListControllers(table);
    if (tunnelCheck && m_Type == kKindXhci) {
      // Searches the whole table, not just the kind being switched, because the refusal depends on
      // both controllers being present.
      const bool usb4 = std::any_of(table.begin(), table.end(), [](const ControllerRecord& r) {
        return r.kind == kKindUsb4 && r.hardwareId == kTunnelUsb4Id;
      });
      const bool xhci = std::any_of(table.begin(), table.end(), [](const ControllerRecord& r) {
        return r.kind == kKindXhci && r.hardwareId == kTunnelXhciId;
      });
      if (usb4 && xhci) {
        ShowMessageBox(std::string("USB3 tunneling not supported on this system.  Contact ") + kComplianceContact +
                       " for additional info.");
        return -2;
      }
    }
    std::vector<std::u16string> texts;
    std::vector<size_t> numbers;
    // numbers links the list shown to the table. With kinds EHCI, xHCI, USB4, xHCI and an xHCI run
    // it holds 1 and 3, so choosing the second text leads to table[3].
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].kind != m_Type) continue;
      numbers.push_back(i);
      texts.push_back(ControllerDisplayText(table[i], genericText));
    }
    if (texts.empty()) {
      char text[128];
      std::snprintf(text, sizeof text, "%s was not found", ControllerLabel(m_Type));
      // A bench the reader refused is the likeliest cause: its own words
      // (file:line:column) tell the operator what to mend.
      const std::string shown =
          m_BenchError.empty() ? std::string(text) : std::string(text) + "\nThe test stack's bench cannot be read:\n" + m_BenchError;
      ShowMessageBox(shown);
      message->set(shown);
      result = -1;
      break;
    }
    const std::u16string promptText = prompt != nullptr ? std::u16string(prompt) : kx::platform::Utf8ToUtf16(kDefaultPrompt);
    int32_t selection = -1;
    const std::string* listKey = nullptr;
    if (commandLine) {
      selection = CommandLineSelection(*arguments, texts);
    } else if (arguments != nullptr && arguments->GetArg("CommandLineMode", "ListHostController", listKey)) {
      // Listing only: the message carries the controllers, nothing is bound and m_Switched is
      // still false.
      message->set(ControllerListText(texts));
      return 0;
    } else {
      // Starts out of range so that a dialog closed without a choice fails the size test below and
      // leaves the selection at -1.
      uint32_t index = 0xFFFFFFFFu;
      bool confirmed = true;
      WINDOW_ARGS wider;
      wider.SetSizeIncrease(275, 0);
      input.GetSelectionFromListAllowAbort(promptText.c_str(), u"Continue", u"Exit", &texts, &index, &confirmed, 0,
                                           nullptr, &wider);
      if (!confirmed) carryOn = false;
      if (index < texts.size()) selection = static_cast<int32_t>(index);
    }
    if (selection < 0) carryOn = false;
    // Leaving the selection is no error to report: the message is emptied, and with carryOn false
    // the closing text is not added either.
    if (!carryOn) {
      result = -1;
      message->clear();
      break;
    }
    const ControllerRecord& chosen = table[numbers[static_cast<size_t>(selection)]];
    // An empty benchFile marks a real controller. An operator gets the list again after the
    // refusal.
    if (chosen.benchFile.empty()) {
      const std::string refusal = kx::platform::Utf16ToUtf8(texts[static_cast<size_t>(selection)]) +
                                  " is a real host controller: the test stack runs only on a simulated controller "
                                  "of the bench. Choose a simulated controller.";
      ShowMessageBox(refusal);
      if (commandLine) {  // the same choice would come back on every pass
        message->set(refusal);
        result = -1;
        carryOn = false;
        break;
      }
      continue;
    }
    // A copy is needed because the table ends with this pass, while SwitchBack and Restore use the
    // record later.
    m_Selected = chosen;
    ShowBenchWarnings();
    input.DisplayInfoToUser("Please wait for stack switch...\n", 0, true, &event, nullptr, nullptr);
    bool rebootNeeded = false;
    if (m_Selected.hasOtherDriver || m_Selected.inTestClassOrNoDriver) {
      // Set before the installation, so that Restore also undoes one that stopped halfway.
      m_Switched = true;
      InstallDriver(rebootNeeded, directory);
    } else if (m_Selected.hasTestDriver) {
      m_Switched = true;
      // A binding recorded by a process that has gone serves nothing: its
      // instance is made again here, and erased at clean-up.
      if (!IsBindingLive(m_Selected.instanceId)) {
        UnbindSimulatedController(m_Selected.instanceId);
        InstallInf(BenchFileIn(directory, m_DriverName).string(), m_Selected.hardwareId);
      }
    }
    input.TerminateDialog();
    if (rebootNeeded) {
      ShowMessageBox(kRebootText);
      result = 1;
      m_Switched = false;
    }
    char confirm[512];
    std::snprintf(confirm, sizeof confirm, kConfirmText, static_cast<unsigned long>(kConfirmTimeoutMs / 1000));
    bool answer = false;
    // Taken before the question, so the time the operator spent on it counts towards the pause at
    // the end of the pass.
    const uint64_t askedAtMs = kx::platform::MonotonicMs();
    const RETURN_CODE asked =
        input.GetBooleanDecision(confirm, "Continue", "Abort", &answer, kConfirmTimeoutMs, nullptr, nullptr);
    // Only a shown question answered with Continue keeps the switch.
    if (asked == 0 && answer) break;
    // Undone at once; clearing the flag and the record keeps Restore from undoing it a second
    // time.
    SwitchBack();
    m_Switched = false;
    m_Selected = ControllerRecord{};
    if (asked != 0 && asked != KX_RC_INPUT_WAIT_TIMEOUT) {
      // The question was never shown: asking again would fail the same way.
      message->set(ConfirmationFailedText(asked));
      result = -1;
      break;
    }
    // A choice made from the command line comes back at once: each pass
    // takes at least the time the operator had to confirm.
    if (commandLine) PaceUntil(askedAtMs + kConfirmTimeoutMs);
  }
  if (carryOn && message->empty()) {
    char text[96];
    std::snprintf(text, sizeof text, "Unable to switch to compliance driver.  Error code: %d.", result);
    message->set(text);
  }
  return result;
}

// ---- CDriverFlipUSB4 ----

uint32_t CDriverFlipUSB4::EnumerateControllers(std::vector<ControllerRecord>* table) {
  if (table != nullptr) table->clear();
  const std::vector<CatalogueEntry> entries = Catalogue();
  // Accepts controllers by known device id as well as by the pattern, since a USB4 host interface
  // may be recognised by an id without a class code.
  const std::vector<std::string>& usb4Ids = Usb4HostControllerIds();
  uint32_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto matched = std::find_if(entries[i].hardwareIds.begin(), entries[i].hardwareIds.end(), [&](const std::string& id) {
      if (id.find(m_Pattern) != std::string::npos) return true;
      return std::any_of(usb4Ids.begin(), usb4Ids.end(), [&](const std::string& u) { return id.find(u) != std::string::npos; });
    });
    if (matched == entries[i].hardwareIds.end()) continue;
    ++count;
    if (table == nullptr || table->size() >= kControllerTableSize) continue;
    // Unlike KindOf, the default is USB4: an id found only through the device list, such as
    // PCI\VEN_7A5C&DEV_0E42, has no class code to go by. A class code for EHCI, xHCI or CC_0C0310
    // in the matched id overrides it.
    int32_t kind = kKindUsb4;
    if (matched->find("CC_0C0320") != std::string::npos) kind = kKindEhci;
    else if (matched->find("CC_0C0330") != std::string::npos) kind = kKindXhci;
    else if (matched->find("CC_0C0310") != std::string::npos) kind = kKindOther;
    table->emplace_back();
    FillRecord(entries[i], *matched, static_cast<uint32_t>(i + 1), kind, m_DriverName, table->back());
  }
  return count;
}

// Does the same as the base version, but turns every path failure into -3, derives the generic
// text from the registry key and leaves out the tunnelling check.
int CDriverFlipUSB4::SwitchToTestStack(CIniArgs* arguments, CSafeString* message, const char16_t* prompt) {
  m_Switched = false;
  if (m_shKeySwitch != nullptr) CloseRegistryKey(m_shKeySwitch);
  m_shKeySwitch = nullptr;
  const std::string* registryKey = nullptr;
  std::string keyText;
  if (arguments != nullptr && arguments->GetArg("ComplianceDriver", "RegistryKey", registryKey) && registryKey != nullptr)
    keyText = *registryKey;
  if (GetDriverPath(arguments) != 0) {
    message->set("Unable to find path to the test stack driver.");
    return -3;
  }
  // Its own copy of the directory (the object's field keeps it too: the
  // catalogue reads the test stack's bench from there).
  const std::string directory = m_DriverDirectory.substr(0, 255);
  // Uses the first four characters of the key: "usb4hi" gives "Generic usb4 Host".
  const std::string generic = "Generic " + keyText.substr(0, 4) + " Host";
  return SelectAndSwitch(arguments, message, prompt, generic.c_str(), directory, false);
}

// ---- CDriverFlipRoot ----

CDriverFlipRoot::CDriverFlipRoot(int32_t type, const char* driverName, const char* infName)
    : CDriverFlip(type, driverName != nullptr ? driverName : "QELMUsb4Driver",
                  infName != nullptr ? infName : "QelmUsb4Driver.inf") {
  // SwitchBack tests this kind to stop after its first restore.
  m_Selected.kind = kKindQelmRoot;
}

uint32_t CDriverFlipRoot::CountControllers(const char*) { return 0; }
// The root device is looked up by FindRootDevice instead, so the table is emptied and nothing is
// counted.
uint32_t CDriverFlipRoot::EnumerateControllers(std::vector<ControllerRecord>* table) {
  if (table != nullptr) table->clear();
  return 0;
}

// The device counts as installed when its registry value exists. Finding it fills m_Selected but
// does not set m_QelmInstalled, the flag Restore goes by when it removes the driver.
bool CDriverFlipRoot::FindRootDevice() {
  std::string description;
  if (!TS_GetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, description)) return false;
  m_Selected.deviceInstance = 1;
  m_Selected.instanceId = kQelmInstanceId;
  m_Selected.description = description;
  return true;
}

// The instance id is tested before FindRootDevice runs, because that call writes the id into
// m_Selected and the test would then pass for any selection. The entry is put together by hand, as
// no catalogue lists this device.
bool CDriverFlipRoot::OpenSelectedDevice(CatalogueEntry& entry) {
  if (m_Selected.instanceId != kQelmInstanceId || !FindRootDevice()) return false;
  entry = CatalogueEntry{};
  entry.instanceId = kQelmInstanceId;
  entry.hardwareIds = {kQelmEnumerator};
  entry.description = m_Selected.description;
  return true;
}

// Installing means recording the device in the registry; the driver file only has to exist.
// Returns 3 for missing input, 2 for a missing file or a failed write and 0 on success. m_Selected
// is filled so that RestoreDevice can find the device later.
int CDriverFlipRoot::InstallInf(const std::string& infPath, const std::string& hardwareId) {
  if (infPath.empty() || hardwareId.empty()) return 3;
  if (!FileExists(infPath)) return 2;  // the driver's file must be in its directory
  if (!TS_SetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, "QELMUSB4")) return 2;
  m_Selected.deviceInstance = 1;
  m_Selected.instanceId = kQelmInstanceId;
  return 0;
}

bool CDriverFlipRoot::InstallRootDevice(CIniArgs* arguments) {
  const CTUWaitCursor wait;
  CUserInputGUI input(nullptr, DialogHeader().c_str());
  CTUGuiEvent event;
  input.DisplayInfoToUser("Please wait while QELM driver is installed...\n", 0, true, &event, nullptr, nullptr);
  // The order matters: GetDriverPath supplies the directory the file name is joined to.
  // m_QelmInstalled is set only after both steps succeed, so Restore does not remove what was
  // never installed.
  if (GetDriverPath(arguments) == 0 &&
      InstallInf(JoinPath(m_DriverDirectory, m_DriverName + ".inf"), kQelmEnumerator) == 0) {
    m_QelmInstalled = true;
    input.TerminateDialog();
    return true;
  }
  input.TerminateDialog();
  input.DisplayInfoToUser("Failure installing QELM driver.  Exiting application.", 0, true, nullptr, nullptr, nullptr);
  return false;
}

// Works from m_Selected, not from the record passed in. If the value is already gone, the lookup
// fails and the result is false.
bool CDriverFlipRoot::RestoreDevice(const ControllerRecord&, bool) {
  CatalogueEntry entry;
  if (!OpenSelectedDevice(entry)) return false;
  return TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId);
}

}  // namespace driverflip
