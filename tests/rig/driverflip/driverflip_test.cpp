// The driver installer: its small tables, the catalogue, and the hooks run
// against the fake sysfs tree and the shipped bench with a scripted operator.
#include "driverflip_fixture.h"

#include <drvchannel/driver_handles.h>
#include <platform/clock.h>
#include <rigsim/sim_driver.h>

#include <benchcore/DebugConfig.h>

#include <algorithm>
#include <cstring>
#include <fstream>

using namespace driverflip;
using namespace fliptest;
using promptkit::PromptKind;
using promptkit::ScriptStep;

namespace {

// Counts the controllers that a freshly opened set of driver handles finds under the test driver's
// interface GUID. The tests use it to see a binding as a client of the driver would, apart from
// what the registry or the binding list says about it. The handles live for this call alone, so
// none stay open across a later unbind.
uint32_t ControllersSeen() {
  CDriverHandles handles(rigsim::TestDriverInterfaceGuid(), true);
  return handles.GetNoOfControllers();
}

// ---- type codes ----

struct TypeCase {
  const char* value;  // null: no key
  int32_t code;
};

// The value is the expected code; 0 stands for a value the installer does not accept.
class HostControllerTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(HostControllerTypeTest, MapsTheIniValueExactly) {
  CIniArgs arguments;
  // A null value leaves the key out altogether, so an absent key and an empty value are tested as
  // two separate cases.
  if (GetParam().value != nullptr) arguments.AddArg("Tarkel", "HostControllerType", GetParam().value);
  EXPECT_EQ(GetHostControllerType(arguments), GetParam().code);
}

// The match is exact: "xhci" gives 2, but the upper-case "XHCI" and "xhci " with a trailing blank
// both give 0, as do an empty value and no key.
INSTANTIATE_TEST_SUITE_P(Values, HostControllerTypeTest,
                         ::testing::Values(TypeCase{"ehci", 1}, TypeCase{"xhci", 2}, TypeCase{"usb4_hi", 3},
                                           TypeCase{"qelm", 4}, TypeCase{"XHCI", 0}, TypeCase{"xhci ", 0},
                                           TypeCase{"", 0}, TypeCase{nullptr, 0}));

// ---- enables ----

struct EnableCase {
  int32_t type;
  const char* valueName;  // null: nothing written
  uint32_t value;
  bool enabled;
};

class EnableTest : public DriverFlipFixture, public ::testing::WithParamInterface<EnableCase> {};

// Writes at most one registry value and then asks about one type. Name and type are independent in
// the case, so a case can also write the switch of a different type.
TEST_P(EnableTest, ReadsTheSwitchOfTheType) {
  const EnableCase& c = GetParam();
  if (c.valueName != nullptr) {
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korrin\\TestServices", c.valueName, c.value));
  }
  EXPECT_EQ(IsDriverFlipEnabled(c.type), c.enabled);
}

// With nothing written type 2 is enabled, and a non-zero number such as 5 enables it as well as 1
// would; 0 turns it off. A zero in the EHCI switch leaves type 2 enabled, which shows that the
// switches do not affect one another. Type 0 is disabled even with no value written.
INSTANTIATE_TEST_SUITE_P(
    Values, EnableTest,
    ::testing::Values(EnableCase{2, nullptr, 0, true}, EnableCase{2, "EnableXhciDriverFlip", 0, false},
                      EnableCase{2, "EnableXhciDriverFlip", 5, true}, EnableCase{1, "EnableEhciDriverFlip", 0, false},
                      EnableCase{3, "EnableUsb4HiDriverFlip", 0, false}, EnableCase{4, "EnableQelmDriverFlip", 0, false},
                      EnableCase{2, "EnableEhciDriverFlip", 0, true}, EnableCase{0, nullptr, 0, false}));

// ---- the USB4 suite filter ----

struct FilterCase {
  // The number written to USB4_FILTER_OPTIONS; its two low bits decide the grouping.
  int32_t option;
  std::optional<int32_t> operatorChoice;  // when asked: the entry, or none (Esc)
  const char* defaultName;
  // The expected filter labels, compared in order and in full.
  std::vector<std::string> names;
};

const std::vector<std::string> kPortTypeNames = {"<All Setups>", "Exerciser Tests", "Analyzer or Direct Connect Tests",
                                                 "Host Tests", "Device UFP Tests", "Hub UFP Tests", "Hub DFP Tests",
                                                 "Summaries"};
// Chapters 4 to 9 carry two blanks before the number, lining up with the two-digit ones. The
// labels are compared as whole strings, so the padding counts.
const std::vector<std::string> kChapterNames = {
    "<All Chapters>",   "Chapter  4 Tests", "Chapter  5 Tests", "Chapter  6 Tests", "Chapter  7 Tests",
    "Chapter  8 Tests", "Chapter  9 Tests", "Chapter 10 Tests", "Chapter 11 Tests", "Chapter 12 Tests", "Summaries"};

class Usb4FilterTest : public DriverFlipFixture, public ::testing::WithParamInterface<FilterCase> {};

// Low bits 0 and 1 group by port type, 2 groups by chapter, and 3 asks the operator. Higher bits
// make no difference: 4 is binary 100 and behaves as 0, 6 is 110 and behaves as 2, 7 is 111 and
// behaves as 3.
TEST_P(Usb4FilterTest, GroupsByTheTwoLowBits) {
  const FilterCase& c = GetParam();
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, GetDebugConfigKey().c_str(), "USB4_FILTER_OPTIONS",
                                  static_cast<uint32_t>(c.option)));
  // A step is scripted just for the cases that should ask. A choice of 0 or more picks that entry,
  // and a negative one presses Esc.
  if (c.operatorChoice) {
    operator_->Push(*c.operatorChoice >= 0 ? ScriptStep::Choose(*c.operatorChoice) : ScriptStep::Escape());
  }
  KXCustomConfiguration* slot = new KXCustomConfiguration(true, "earlier");  // replaced and deleted
  // The slot is passed in filled, because the call must cope with an earlier configuration as well
  // as put a new one in its place. What it leaves there belongs to the caller, hence the delete at
  // the end.
  CreateUsb4SuiteFilter(slot);
  ASSERT_NE(slot, nullptr);
  std::vector<std::string> names;
  for (const CFilter& filter : slot->TestSuiteFilters().Filters()) names.push_back(filter.Label());
  EXPECT_EQ(names, c.names);
  // One selection prompt when the bits ask for it and none otherwise, so an unexpected question
  // fails the case too.
  EXPECT_EQ(Shown(PromptKind::SingleSelection).size(), c.operatorChoice ? 1u : 0u);
  // Every grouping filter keeps the summaries and hides what it does not name.
  for (const CFilter& filter : slot->TestSuiteFilters().Filters()) {
    // An empty filter is passed over before back() is called on its categories, which would be
    // undefined on an empty list.
    if (filter.Empty()) continue;
    EXPECT_EQ(filter.Categories().back(), "summary") << filter.Label();
    EXPECT_TRUE(filter.HideUnfiltered()) << filter.Label();
  }
  delete slot;
}

// In the asking cases, entry 0 gives the port types and entry 1 the chapters. Esc (-1) falls back
// to the port types, the same result as option 0.
INSTANTIATE_TEST_SUITE_P(
    Options, Usb4FilterTest,
    ::testing::Values(FilterCase{0, std::nullopt, "All Setups", kPortTypeNames},
                      FilterCase{1, std::nullopt, "All Setups", kPortTypeNames},
                      FilterCase{4, std::nullopt, "All Setups", kPortTypeNames},
                      FilterCase{2, std::nullopt, "All Chapters", kChapterNames},
                      FilterCase{6, std::nullopt, "All Chapters", kChapterNames},
                      FilterCase{3, 1, "All Chapters", kChapterNames},
                      FilterCase{7, 0, "All Setups", kPortTypeNames},
                      FilterCase{3, -1, "All Setups", kPortTypeNames}));

// ---- texts and command-line choice ----

TEST(ControllerTexts, DisplayListAndSelection) {
  // Three records for the three ways a text is made: the friendly name with the location, the
  // description when the friendly name is empty, and the generic text when there is no location.
  ControllerRecord located;
  located.friendlyName = "Friendly";
  located.description = "Described";
  located.location = "0000:00:14.0";
  ControllerRecord described = located;
  described.friendlyName.clear();
  ControllerRecord nowhere;
  nowhere.friendlyName = "Friendly";
  EXPECT_EQ(ControllerDisplayText(located, "Generic USB Host"), u"Friendly - [ 0000:00:14.0 ]");
  EXPECT_EQ(ControllerDisplayText(described, "Generic USB Host"), u"Described - [ 0000:00:14.0 ]");
  // Without a location the friendly name is not used, although it is set: the caller's generic
  // text is returned as it was passed in.
  EXPECT_EQ(ControllerDisplayText(nowhere, "Generic USB Host"), u"Generic USB Host");
  EXPECT_EQ(ControllerDisplayText(nowhere, "Generic usb4 Host"), u"Generic usb4 Host");

  const std::vector<std::u16string> texts = {u"A - [ 1 ]", u"B - [ 2 ]"};
  // The list text is the count, a bar, and then one line for each controller with its zero-based
  // index. The count comes first even for an empty list, which gives "0|" and no lines.
  EXPECT_EQ(ControllerListText(texts), "2|  0 : A - [ 1 ]\n  1 : B - [ 2 ]\n");
  EXPECT_EQ(ControllerListText({}), "0|");

  CIniArgs arguments;
  // -1 means that the command line names no entry; it cannot be confused with index 0.
  EXPECT_EQ(CommandLineSelection(arguments, texts), -1);
  arguments.AddArg("CommandLineMode", "SelectHostController", "");
  // The display text is the key of the argument, not its value, so the value may be "1" or empty.
  arguments.AddArg("CommandLineMode", "a - [ 1 ]", "1");  // keys compare without case
  EXPECT_EQ(CommandLineSelection(arguments, texts), 0);
  arguments.AddArg("CommandLineMode", "B - [ 2 ]", "");
  EXPECT_EQ(CommandLineSelection(arguments, texts), 1);  // the last one present wins
  EXPECT_STREQ(ControllerLabel(2), "An xHCI controller");
  // A type that has no label of its own gets the general wording.
  EXPECT_STREQ(ControllerLabel(0), "A USB controller");
}

// ---- the catalogue ----

TEST_F(DriverFlipFixture, CatalogueReadsTheFakeTreeAndTheBench) {
  // The checks by index below rely on address order: the USB4 interface at 0000:00:0d.2 comes
  // before the xHCI controller at 0000:00:14.0.
  const std::vector<CatalogueEntry> pci = ReadPciCatalogue(SysfsRoot());
  ASSERT_EQ(pci.size(), 3u);  // the entry whose name is no PCI address is skipped
  EXPECT_EQ(pci[2].location, "0000:00:14.0");
  // The ids run from the specific to the general: vendor, device and class first, then the class
  // alone, with the hexadecimal digits in upper case.
  EXPECT_EQ(pci[2].hardwareIds, (std::vector<std::string>{"PCI\\VEN_7A5D&DEV_0E31&CC_0C0330", "PCI\\CC_0C0330"}));
  EXPECT_EQ(pci[2].service, "xhci_hcd");
  // The device number is parsed as hexadecimal from the address: "14" in 0000:00:14.0 is 0x14, or
  // 20.
  EXPECT_EQ(pci[2].device, 0x14u);
  EXPECT_EQ(pci[1].hardwareIds.front(), "PCI\\VEN_7A5D&DEV_0E50&CC_0C0340");

  std::string error;
  const auto bench = ReadBenchCatalogue(BenchFileIn(DriverDir(), "xhcidrv"), "xhcidrv", error);
  EXPECT_TRUE(error.empty()) << error;
  // A bench entry takes the same form as a PCI one, but its location is a fixed text and its
  // service is empty.
  ASSERT_EQ(bench.size(), 1u);
  EXPECT_EQ(bench[0].instanceId, kSimulatedId);
  EXPECT_EQ(bench[0].location, "Simulated bench");
  EXPECT_TRUE(bench[0].service.empty());

  // An empty controller list is refused as an error, not read as a bench with nothing on it, and
  // the error names the field at fault.
  std::ofstream(Root() / "bad.json") << "{ \"controllers\": [] }";
  EXPECT_TRUE(ReadBenchCatalogue(Root() / "bad.json", "xhcidrv", error).empty());
  EXPECT_NE(error.find("controllers"), std::string::npos) << error;
}

// Only a name of the form dddd:bb:dd.f (hex digits, device up to 31,
// function up to 7) is a PCI function of the tree; any other is skipped.
struct PciNameCase {
  const char* name;
  bool listed;
};

class PciNameTest : public ::testing::TestWithParam<PciNameCase> {};

// Builds a tree with a single function directory whose files are well formed, so the directory
// name alone decides whether it is listed.
TEST_P(PciNameTest, OnlyTheDomainBusDeviceFunctionFormIsAPciFunction) {
  // The process id keeps test processes that run side by side out of each other's tree. Cases
  // within one process share the path, so it is cleared before use.
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("driverflip-names-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const std::filesystem::path function = root / "bus" / "pci" / "devices" / GetParam().name;
  std::filesystem::create_directories(function);
  std::ofstream(function / "vendor") << "0x7a5d\n";
  std::ofstream(function / "device") << "0x0e31\n";
  std::ofstream(function / "class") << "0x0c0330\n";
  const std::vector<CatalogueEntry> entries = ReadPciCatalogue(root);
  // The tree is removed before the checks, because a failing ASSERT returns from the test at once
  // and would leave it behind.
  std::filesystem::remove_all(root);
  ASSERT_EQ(entries.size(), GetParam().listed ? 1u : 0u);
  if (GetParam().listed) { EXPECT_EQ(entries[0].location, GetParam().name); }
}

// 1f.7 is the upper limit, device 31 and function 7; 20.0 is device 32 and 14.8 is function 8, so
// both are out of range. The names with a sign, a blank, a newline or "0x" matter because C number
// parsing such as strtoul accepts a leading blank, a sign and a hexadecimal prefix, so each
// character has to be checked as a digit. The others have a wrong field length or swapped
// separators.
INSTANTIATE_TEST_SUITE_P(Names, PciNameTest,
                         testing::Values(PciNameCase{"0000:00:14.0", true}, PciNameCase{"00ab:Fe:1f.7", true},
                                         PciNameCase{"0000:00:14.0\n", false}, PciNameCase{"\n000:00:14.0", false},
                                         PciNameCase{"+000:00:14.0", false}, PciNameCase{"0000:-0:14.0", false},
                                         PciNameCase{"0x00:00:14.0", false}, PciNameCase{"0000:0x:14.0", false},
                                         PciNameCase{"0000: 0:14.0", false}, PciNameCase{"0000:00:20.0", false},
                                         PciNameCase{"0000:00:14.8", false}, PciNameCase{"000:00:14.0", false},
                                         PciNameCase{"0000:00:14.00", false}, PciNameCase{"0000.00:14:0", false}));

// List mode answers through the hook's message: result 0, the list text, no prompt and no binding.
// The real controller is listed along with the simulated one, though it could not be chosen for
// the test stack.
TEST_F(DriverFlipFixture, ListModeShowsEveryXhciControllerAndTouchesNothing) {
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "ListHostController", "");
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(std::string(message.c_str()), "2|  0 : " + kx::platform::Utf16ToUtf8(kRealText) + "\n  1 : " +
                                              kx::platform::Utf16ToUtf8(kSimulatedText) + "\n");
  // The xHCI switch hands over no suite filter, so the pointer stays null.
  EXPECT_EQ(configuration, nullptr);
  EXPECT_EQ(ControllersSeen(), 0u);
  EXPECT_TRUE(operator_->Transcript().empty());
  CleanupStackSwitch(&arguments, &message, &configuration);
}

// ---- the start-up hook, its results and messages ----

struct HookCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> drop;  // section/key removed from the xHCI arguments
  // Section, key and value, added after the dropping. Dropping a key and adding it again replaces
  // its value.
  std::vector<std::tuple<std::string, std::string, std::string>> add;
  // Deletes the driver folder setting, which the fixture has otherwise put in place.
  bool removePath = false;
  int result;
  const char* message;
  // The number of information boxes expected; some endings carry a message for the caller but show
  // no box.
  size_t messageBoxes;
};

class HookResultTest : public DriverFlipFixture, public ::testing::WithParamInterface<HookCase> {};

// Runs the start-up hook once and checks its result, message and boxes together. In none of the
// cases may a configuration be handed over or a controller be bound.
TEST_P(HookResultTest, ResultAndMessage) {
  const HookCase& c = GetParam();
  CIniArgs arguments;
  const CIniArgs xhci = XhciArguments();
  // The arguments are built up from the standard xHCI ones, leaving out what the case drops,
  // rather than by removing keys from a finished set.
  for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
           {"Tarkel", "HostControllerType"}, {"ComplianceDriver", "drvName"}, {"ComplianceDriver", "RegistryKey"}}) {
    if (std::find(c.drop.begin(), c.drop.end(), std::make_pair(section, key)) != c.drop.end()) continue;
    const std::string* value = nullptr;
    if (xhci.GetArg(section, key, value)) arguments.AddArg(section, key, *value);
  }
  for (const auto& [section, key, value] : c.add) arguments.AddArg(section, key, value);
  if (c.removePath) {
    ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path"));
  }
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), c.result);
  // The message may hold no text at all, in which case c_str() can be null; building a std::string
  // from null is undefined, so null is read as empty.
  EXPECT_EQ(std::string(message.c_str() != nullptr ? message.c_str() : ""), c.message);
  EXPECT_EQ(configuration, nullptr);
  EXPECT_EQ(Shown(PromptKind::Information).size(), c.messageBoxes);
  EXPECT_EQ(ControllersSeen(), 0u);
  // Clean-up must also succeed after a start-up hook that failed or did nothing.
  EXPECT_EQ(CleanupStackSwitch(&arguments, &message, &configuration), 0);
}

// The simulated controller's display text in the form the command line uses as a key.
const char* const kSelectKey = "Simulated xHCI test stack #0 - [ Simulated bench ]";

// Result 0 also covers runs where there is nothing to switch: no type, an unaccepted type or no
// driver name. A lost driver path gives -3. A selection that names no entry gives -1 in silence,
// while a controller type that is not found gives -1 with a box. A real controller named on the
// command line ends with -1 instead of leading to a new list.
INSTANTIATE_TEST_SUITE_P(
    Paths, HookResultTest,
    ::testing::Values(
        HookCase{"NoType", {{"Tarkel", "HostControllerType"}}, {}, false, 0, "", 0},
        HookCase{"UpperCase", {{"Tarkel", "HostControllerType"}}, {{"Tarkel", "HostControllerType", "XHCI"}}, false, 0, "", 0},
        HookCase{"NoDriverName", {{"ComplianceDriver", "drvName"}}, {}, false, 0, "No compliance driver specified.", 0},
        HookCase{"NoPath", {}, {}, true, -3, "Unable to find path to the test stack driver.", 1},
        HookCase{"NoMatchingKey", {}, {{"CommandLineMode", "SelectHostController", ""}}, false, -1, "", 0},
        HookCase{"NoEhciController", {{"Tarkel", "HostControllerType"}}, {{"Tarkel", "HostControllerType", "ehci"}},
                 false, -1, "An EHCI controller was not found", 1},
        HookCase{"RealControllerRefused", {},
                 {{"CommandLineMode", "SelectHostController", ""},
                  {"CommandLineMode", "PCI function 7A5D:0E31 (class 0C0330) - [ 0000:00:14.0 ]", ""}},
                 false, -1,
                 "PCI function 7A5D:0E31 (class 0C0330) - [ 0000:00:14.0 ] is a real host controller: the test stack "
                 "runs only on a simulated controller of the bench. Choose a simulated controller.",
                 1}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

TEST_F(DriverFlipFixture, NoUsbInteractionSkipsTheSwitchUnlessTravo) {
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("Debug", "NoUsbInteraction", "1");
  // List mode makes the skip visible: if the switch ran, the message would hold the list, so an
  // empty message with result 0 proves that it did not.
  arguments.AddArg("CommandLineMode", "ListHostController", "");
  CAppState::SetIniArgs(arguments);
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_TRUE(message.empty());
  arguments.AddArg("TRAVO", "TRAVO", "1");
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(std::string(message.c_str()).substr(0, 2), "2|");  // the switch ran: list mode
  CleanupStackSwitch(&arguments, &message, &configuration);
}

// ---- end to end through the hooks ----

TEST_F(DriverFlipFixture, OperatorPicksTheSimulatedControllerAndExitUnbindsIt) {
  // The first list holds the texts to pick from the selection lists, in order; the second holds
  // the answers to the yes/no confirmations.
  Answer({{kSimulatedText}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(std::string(message.c_str()), "Unable to switch to compliance driver.  Error code: 0.");
  // The binding is checked from three sides: a client can open the controller, the registry holds
  // a record of it, and the list of live bindings has exactly this one.
  EXPECT_EQ(ControllersSeen(), 1u);
  EXPECT_TRUE(IsBindingRecorded(kSimulatedId));
  EXPECT_EQ(LiveBindings(), std::vector<std::string>{kSimulatedId});
  const auto lists = operator_->Transcript();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.front().caption, u"Tarkel test");
  // Both controllers are offered, the real one first; choosing the real one is dealt with after
  // the choice, not by hiding it.
  EXPECT_EQ(lists.front().items, (std::vector<std::u16string>{kRealText, kSimulatedText}));
  const auto confirmations = Shown(PromptKind::YesNo);
  ASSERT_EQ(confirmations.size(), 1u);
  EXPECT_NE(confirmations[0].find("in 15 seconds and return"), std::string::npos);

  // Clean-up must undo all three: the served controller, the record and the live binding. A record
  // left behind would look like the trace of a process that has gone.
  EXPECT_EQ(CleanupStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(ControllersSeen(), 0u);
  EXPECT_FALSE(IsBindingRecorded(kSimulatedId));
  EXPECT_TRUE(LiveBindings().empty());
}

// A confirmation that times out counts as a refusal: the controller is put back, the list is shown
// again, and the second round is confirmed. Hence two lists and two confirmations, but one
// controller bound at the end.
TEST_F(DriverFlipFixture, UnansweredConfirmationSwitchesBackAndListsAgain) {
  Answer({{kSimulatedText}, {ScriptStep::LetTimeOut(), ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  // Taken before the hook runs, so the difference covers the whole first confirmation.
  const uint64_t started = kx::platform::MonotonicMs();
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_GE(kx::platform::MonotonicMs() - started, kConfirmTimeoutMs);  // logical time: the full 15 s
  EXPECT_EQ(Shown(PromptKind::SingleSelectionAllowAbort).size(), 2u);
  EXPECT_EQ(Shown(PromptKind::YesNo).size(), 2u);
  EXPECT_EQ(ControllersSeen(), 1u);
  CleanupStackSwitch(&arguments, &message, &configuration);
  EXPECT_EQ(ControllersSeen(), 0u);
}

// The first pick is bound and then refused at the confirmation, which brings the list back. The
// second text matches no entry, so the list is left with Exit, and the hook returns -1 with no
// message. Both the controller and its record must be gone before the hook returns, as no clean-up
// is called here.
TEST_F(DriverFlipFixture, AbortSwitchesBackAndExitEndsWithNothingBound) {
  Answer({{kSimulatedText, u"no such entry"}, {ScriptStep::No()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), -1);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(ControllersSeen(), 0u);
  EXPECT_FALSE(IsBindingRecorded(kSimulatedId));
}

// The one known system whose USB4 host interface and xHCI controller cannot
// tunnel USB 3 is told by both hardware ids together: the xHCI switch stops
// with its box before anything is listed; either id alone is no such system.
struct TunnelSystemCase {
  const char* name;
  bool usb4, xhci;
  // True when the hook must return -2 and show the tunnelling box.
  bool stops;
  bool ehci = false;                  // the EHCI switch instead of the xHCI one
  const char* usb4Device = "0x0e41";  // the USB4 host interface's PCI device id
};
class TunnelCheckTest : public DriverFlipFixture, public ::testing::WithParamInterface<TunnelSystemCase> {};

// Replaces the fixture's tree with one that holds at most two functions, so the two ids can be
// present or absent independently.
TEST_P(TunnelCheckTest, OnlyBothKnownIdsTogetherStopTheSwitch) {
  const TunnelSystemCase& c = GetParam();
  const std::filesystem::path tree = Root() / "sysfs";
  // Writes the three files that describe a PCI function. The vendor is the same for both
  // functions; device and class vary.
  auto function = [&](const char* address, const char* device, const char* pciClass) {
    const std::filesystem::path at = tree / "bus" / "pci" / "devices" / address;
    std::filesystem::create_directories(at);
    std::ofstream(at / "vendor") << "0x7a5c\n";
    std::ofstream(at / "device") << device << "\n";
    std::ofstream(at / "class") << pciClass << "\n";
  };
  // Made first, so the devices directory exists whichever of the two functions the case asks for.
  std::filesystem::create_directories(tree / "bus" / "pci" / "devices");
  if (c.usb4) function("0000:00:0d.2", c.usb4Device, "0x0c0340");
  if (c.xhci) function("0000:00:14.0", "0x0e31", "0x0c0330");
  ::setenv("KX_SYSFS_ROOT", tree.c_str(), 1);
  Answer({{u"no such entry"}, {}});  // a list shown is left with Exit
  CIniArgs arguments = XhciArguments();
  if (c.ehci) {
    SetDriverPath("Software\\Korrin\\ehci_driver", DriverDir());
    // Starts from an empty set, so that nothing of the xHCI arguments is left in the EHCI switch.
    arguments = CIniArgs();
    arguments.AddArg("Tarkel", "HostControllerType", "ehci");
    arguments.AddArg("ComplianceDriver", "drvName", "hcdriver");
    arguments.AddArg("ComplianceDriver", "RegistryKey", "ehci_driver");
  }
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  // Only -2 means stopped by this check. A case that passes it may still end with another result,
  // here because the operator leaves the list or no EHCI controller is found.
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration) == -2, c.stops);
  const auto infos = Shown(PromptKind::Information);
  // rfind with position 0 can match only at the start, so this tests that the box begins with the
  // text.
  const bool boxed = !infos.empty() && infos.front().rfind("USB3 tunneling not supported on this system.", 0) == 0;
  EXPECT_EQ(boxed, c.stops);
  // The EHCI case is left out: neither the tree nor the bench has an EHCI controller, so no list
  // appears even though the check did not stop the switch.
  if (!c.ehci) {
    EXPECT_EQ(Shown(PromptKind::SingleSelectionAllowAbort).empty(), c.stops) << "nothing listed before the box";
  }
  CleanupStackSwitch(&arguments, &message, &configuration);
}

INSTANTIATE_TEST_SUITE_P(Systems, TunnelCheckTest,
                         ::testing::Values(TunnelSystemCase{"Both", true, true, true},
                                           TunnelSystemCase{"Usb4Only", true, false, false},
                                           TunnelSystemCase{"XhciOnly", false, true, false},
                                           TunnelSystemCase{"AnotherUsb4", true, true, false, false, "0x0e42"},
                                           // The check is the xHCI switch's only.
                                           TunnelSystemCase{"BothForAnEhciSwitch", true, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// At a list, picking a real controller is not the end: a box explains the refusal and the list
// comes back. The second pick is the simulated controller, which is bound and confirmed, so there
// are two lists and one binding.
TEST_F(DriverFlipFixture, ChoosingARealControllerShowsWhyAndListsAgain) {
  Answer({{kRealText, kSimulatedText}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  const auto infos = Shown(PromptKind::Information);
  ASSERT_FALSE(infos.empty());
  EXPECT_NE(infos.front().find("is a real host controller"), std::string::npos);
  EXPECT_EQ(Shown(PromptKind::SingleSelectionAllowAbort).size(), 2u);
  EXPECT_EQ(ControllersSeen(), 1u);
  CleanupStackSwitch(&arguments, &message, &configuration);
}

TEST_F(DriverFlipFixture, CommandLineModeSelectsByDisplayText) {
  // No picks are scripted, because a controller named on the command line must be found without
  // showing a list.
  Answer({{}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "SelectHostController", "");
  arguments.AddArg("CommandLineMode", kSelectKey, "");
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_TRUE(Shown(PromptKind::SingleSelectionAllowAbort).empty());
  EXPECT_EQ(ControllersSeen(), 1u);
  CleanupStackSwitch(&arguments, &message, &configuration);
}

TEST_F(DriverFlipFixture, CommandLineModeAsksTheConfirmationAgainOnEveryPass) {
  // Kept as it is: nobody answers in command-line mode, so every 15 s the
  // controller is put back and the same entry chosen again.
  Answer({{}, {ScriptStep::LetTimeOut(), ScriptStep::LetTimeOut(), ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "SelectHostController", "");
  arguments.AddArg("CommandLineMode", kSelectKey, "");
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  // Two time-outs and one yes make three confirmations, each after binding the same entry anew;
  // the list is not shown on any pass.
  EXPECT_EQ(Shown(PromptKind::YesNo).size(), 3u);
  EXPECT_TRUE(Shown(PromptKind::SingleSelectionAllowAbort).empty());
  EXPECT_EQ(ControllersSeen(), 1u);
  CleanupStackSwitch(&arguments, &message, &configuration);
}

// The EHCI switch sets SetConfigFlag to 0 under its driver key before it looks for controllers, so
// the value is there even when the search ends with -1. List mode does not turn the empty search
// into a success either.
TEST_F(DriverFlipFixture, EhciSwitchWritesTheConfigFlagBeforeListing) {
  SetDriverPath("Software\\Korrin\\ehci_driver", DriverDir());
  CIniArgs arguments;
  arguments.AddArg("Tarkel", "HostControllerType", "ehci");
  arguments.AddArg("ComplianceDriver", "drvName", "hcdriver");
  arguments.AddArg("ComplianceDriver", "RegistryKey", "ehci_driver");
  arguments.AddArg("CommandLineMode", "ListHostController", "");
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  // Preset to a value other than the expected 0, so the check cannot pass on a variable that was
  // never written.
  uint32_t flag = 7;
  // The fake tree and the bench hold no EHCI controller: the flag is written first all the same.
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), -1);
  EXPECT_EQ(std::string(message.c_str()), "An EHCI controller was not found");
  ASSERT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\ehci_driver", "SetConfigFlag", &flag));
  EXPECT_EQ(flag, 0u);
}

TEST_F(DriverFlipFixture, DialogHeaderFallsBackToDriverFlip) {
  // An empty application title forces the fallback; in the other tests the caption is the title
  // "Tarkel test".
  CAppState::AppTitle("");
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "SelectHostController", "");  // no entry named: ends at once
  // Without the path, the hook ends with -3 after a single box, which gives exactly one prompt
  // whose caption can be checked.
  ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path"));
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), -3);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].caption, u"DriverFlip");
  // The box text has no full stop, whereas the message handed back by the hook for the same ending
  // has one.
  EXPECT_EQ(transcript[0].text, u"Unable to find path to the test stack driver");
}

// A bench the reader refuses, or none at all: the operator reads the
// reader's own words (the file, line and column) in the message box and in
// the hook's message, instead of a bare "not found".
struct BrokenBenchCase {
  const char* name;
  const char* replace;  // a text of the shipped bench and what takes its place; null: no bench file
  // Null together with replace when the bench file is removed instead of edited.
  const char* with;
  // A part of the reader's own error text, looked for in both the hook's message and the boxes.
  const char* says;
};

class BrokenBenchTest : public DriverFlipFixture, public ::testing::WithParamInterface<BrokenBenchCase> {
 protected:
  // Edits or deletes the test's own copy of the bench, which lies under the fixture's root. Its
  // ASSERT leaves only this helper, so a caller has to wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void BreakBench(const BrokenBenchCase& c) {
    const std::filesystem::path file = Root() / "driver" / "default.json";
    if (c.replace == nullptr) {
      std::filesystem::remove(file);
      return;
    }
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Closed before the same file is opened again for writing.
    in.close();
    const size_t at = text.find(c.replace);
    // If the shipped bench no longer holds the text, the case fails here instead of running
    // against an unbroken bench.
    ASSERT_NE(at, std::string::npos) << c.replace;
    text.replace(at, std::strlen(c.replace), c.with);
    std::ofstream(file, std::ios::trunc) << text;
  }
};

TEST_P(BrokenBenchTest, TheReadersMessageReachesTheOperator) {
  ASSERT_NO_FATAL_FAILURE(BreakBench(GetParam()));
  // With a real xHCI controller in the tree the list would not be empty, and the hook would not
  // reach its "not found" ending.
  std::filesystem::create_directories(Root() / "no-sysfs");  // a machine with no real xHCI controller
  ::setenv("KX_SYSFS_ROOT", (Root() / "no-sysfs").c_str(), 1);
  Answer({{kSimulatedText}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), -1);
  const std::string text = message.c_str() != nullptr ? message.c_str() : "";
  // A result of 0 from rfind means that the text starts with these two lines; the reader's own
  // words follow them.
  EXPECT_EQ(text.rfind("An xHCI controller was not found\nThe test stack's bench cannot be read:\n", 0), 0u) << text;
  EXPECT_NE(text.find("default.json"), std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
  const std::vector<std::string> boxes = Shown(PromptKind::Information);
  // Some box must carry the reader's words; which one is left open, so a further box would not
  // break the test.
  EXPECT_TRUE(std::any_of(boxes.begin(), boxes.end(), [&](const std::string& box) {
    return box.find(GetParam().says) != std::string::npos;
  })) << "no message box names it";
  EXPECT_EQ(ControllersSeen(), 0u);
  CleanupStackSwitch(&arguments, &message, &configuration);
}

// Changing "maxSpeed" to "maxspeed" shows that field names are compared with case and that an
// unknown one is refused, not ignored.
INSTANTIATE_TEST_SUITE_P(
    Benches, BrokenBenchTest,
    ::testing::Values(BrokenBenchCase{"FieldTypo", "\"maxSpeed\"", "\"maxspeed\"", "unknown field \"maxspeed\""},
                      BrokenBenchCase{"NoBenchFile", nullptr, nullptr, "cannot open"}),
    [](const ::testing::TestParamInfo<BrokenBenchCase>& info) { return std::string(info.param.name); });

// A confirmation answered Abort sends a command-line switch round again, but
// never faster than the time the operator had to confirm.
TEST_F(DriverFlipFixture, ACommandLineSwitchIsPacedByTheConfirmationTime) {
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "SelectHostController", "");
  arguments.AddArg("CommandLineMode", kx::platform::Utf16ToUtf8(kSimulatedText), "");
  // Shared with the responder, which holds its own reference, so the vector stays alive as long as
  // the responder does.
  auto confirmations = std::make_shared<std::vector<uint64_t>>();
  operator_->SetResponder([confirmations](const promptkit::PromptRecord& prompt) {
    if (prompt.kind != PromptKind::YesNo) return ScriptStep::Ok();
    confirmations->push_back(kx::platform::MonotonicMs());
    // Two refusals and then a yes make three confirmations, which leaves two gaps to measure.
    if (confirmations->size() < 3) return ScriptStep::No();  // answered at once: round again
    return ScriptStep::Yes();
  });
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  ASSERT_EQ(confirmations->size(), 3u);
  // Starts at 1 because each time is compared with the one before it. Every gap has to last the
  // full confirmation time, although the answers came at once.
  for (size_t i = 1; i < confirmations->size(); ++i)
    EXPECT_GE((*confirmations)[i] - (*confirmations)[i - 1], kConfirmTimeoutMs) << "pass " << i;
  CleanupStackSwitch(&arguments, &message, &configuration);
}

// An operator who answers Abort at once is asked again at once: only a
// command-line switch is paced by the confirmation time.
TEST_F(DriverFlipFixture, AnOperatorsSwitchIsNotPacedByTheConfirmationTime) {
  CIniArgs arguments = XhciArguments();
  auto confirmations = std::make_shared<std::vector<uint64_t>>();
  operator_->SetResponder([confirmations](const promptkit::PromptRecord& prompt) {
    if (prompt.kind == PromptKind::SingleSelectionAllowAbort) {
      // The list prompt is answered by index, so the simulated controller's place is looked up in
      // the items shown instead of being assumed.
      for (size_t i = 0; i < prompt.items.size(); ++i)
        if (prompt.items[i] == kSimulatedText) return ScriptStep::Choose(static_cast<int32_t>(i));
      // If the controller is not offered, the list is aborted, so the hook can end instead of
      // asking for ever.
      return ScriptStep::Abort();
    }
    if (prompt.kind != PromptKind::YesNo) return ScriptStep::Ok();
    confirmations->push_back(kx::platform::MonotonicMs());
    if (confirmations->size() < 3) return ScriptStep::No();
    return ScriptStep::Yes();
  });
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  ASSERT_EQ(confirmations->size(), 3u);
  // Paced, the two rounds would take two confirmation times at least.
  EXPECT_LT(confirmations->back() - confirmations->front(), 2 * kConfirmTimeoutMs);
  CleanupStackSwitch(&arguments, &message, &configuration);
}

TEST_F(DriverFlipFixture, BindingLeftByAGoneProcessIsMadeAgainAndErasedAtExit) {
  // Writes the record without making a binding, which is the state left when a process ends before
  // its clean-up. The record maps the instance id to the bench file.
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kBindingsKey, kSimulatedId.c_str(),
                                   (Root() / "driver" / "default.json").string()));
  Answer({{kSimulatedText}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  ASSERT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(ControllersSeen(), 1u);  // the stale record alone would serve nothing
  CleanupStackSwitch(&arguments, &message, &configuration);
  EXPECT_EQ(ControllersSeen(), 0u);
  // The record existed before this run, yet clean-up erases it, because the run has made the
  // binding again and so owns it.
  EXPECT_FALSE(IsBindingRecorded(kSimulatedId));
}

TEST_F(DriverFlipFixture, BadBenchFileListsNoSimulatedControllerAndBindsNothing) {
  // A bench the reader refuses is no error as long as another xHCI controller is found: the list
  // then holds the real one alone, and the result is 0. With no real controller the same fault
  // would end the hook with -1.
  std::ofstream(Root() / "driver" / "default.json", std::ios::trunc) << "{ \"controllers\": [ { \"slots\": 900 } ] }";
  Answer({{kRealText}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  arguments.AddArg("CommandLineMode", "ListHostController", "");
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(std::string(message.c_str()), "1|  0 : " + kx::platform::Utf16ToUtf8(kRealText) + "\n");
  EXPECT_EQ(ControllersSeen(), 0u);
}

TEST_F(DriverFlipFixture, RestoreUsesOnlyTheLiteralInstanceForm) {
  // A binding whose id holds a wildcard is still addressed literally: the
  // other binding stays.
  std::string error;
  ASSERT_TRUE(BindSimulatedController(kSimulatedId, Root() / "driver" / "default.json", 0, error)) << error;
  // A record with no live binding behind it. If the asterisk were treated as a pattern, it would
  // match the simulated controller's id as well.
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kBindingsKey, "PCI\\*", "x"));
  // Removing the record alone counts as success; the checks that follow show that the other
  // binding kept both its live state and its record.
  EXPECT_TRUE(UnbindSimulatedController("PCI\\*"));
  EXPECT_TRUE(IsBindingLive(kSimulatedId));
  EXPECT_TRUE(IsBindingRecorded(kSimulatedId));
  EXPECT_TRUE(UnbindSimulatedController(kSimulatedId));
  // The second call finds neither a binding nor a record and reports that with false.
  EXPECT_FALSE(UnbindSimulatedController(kSimulatedId));
  EXPECT_EQ(ControllersSeen(), 0u);
}

TEST_F(DriverFlipFixture, TwoControllerHookLeavesTheFirstBoundWhenTheSecondIsAbandoned) {
  // A second simulated controller, so the first choice and the second differ.
  std::string bench;
  {
    std::ifstream in(Root() / "driver" / "default.json");
    bench.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The text closes a complete new controller and then reopens the original one up to its name, so
  // putting it in place of the original's opening leaves the JSON well formed, with the new
  // controller first.
  const std::string second =
      "{ \"name\": \"Simulated xHCI test stack #1\", \"pciDeviceId\": 2, \"ports\": [ { \"protocol\": \"usb2\" } ] },\n"
      "    {\n      \"name\": \"Simulated xHCI test stack #0\"";
  bench.replace(bench.find("{\n      \"name\": \"Simulated xHCI test stack #0\""),
                std::string("{\n      \"name\": \"Simulated xHCI test stack #0\"").size(), second);
  std::ofstream(Root() / "driver" / "default.json", std::ios::trunc) << bench;
  // The first list picks the added controller, which is confirmed; the second text matches no
  // entry, so the second choice is abandoned.
  Answer({{u"Simulated xHCI test stack #1 - [ Simulated bench ]", u"none"}, {ScriptStep::Yes()}});
  CIniArgs arguments = XhciArguments();
  CSafeString message;
  EXPECT_EQ(InitStackSwitchOnTwoControllers(&arguments, &message, nullptr), -1);
  EXPECT_EQ(ControllersSeen(), 1u);  // kept: the first controller stays on the test stack
  const auto lists = Shown(PromptKind::SingleSelectionAllowAbort);
  ASSERT_EQ(lists.size(), 2u);
  // The two lists carry different prompts, which shows that the hook asked for each controller in
  // turn and did not repeat the first question.
  EXPECT_NE(lists[0].find("only exposes Enhanced SuperSpeed ports"), std::string::npos);
  EXPECT_NE(lists[1].find("Select the second host controller"), std::string::npos);
  EXPECT_EQ(CleanupStackSwitchOnTwoControllers(&arguments, &message, nullptr), 0);  // nothing recorded to undo
  // The clean-up above leaves the binding in place, so the test undoes it by id. DEV_0002 in the
  // id comes from "pciDeviceId": 2 in the added controller.
  EXPECT_TRUE(UnbindSimulatedController("PCI\\VEN_7A5C&DEV_0002\\KXSIM_0"));
}

// ---- USB4 and the QELM root device ----

class Usb4HookTest : public DriverFlipFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the directories and settings below build on what it
    // prepares.
    DriverFlipFixture::SetUp();
    std::filesystem::create_directories(Root() / "usb4");
    // The directory is left empty; a test that wants the installation to succeed puts the driver
    // file there itself.
    std::filesystem::create_directories(Root() / "qelm");
    SetDriverPath("SOFTWARE\\Orvane\\Drivers\\usb4_hi_driver", (Root() / "usb4").string());
    SetDriverPath("SOFTWARE\\Orvane\\Drivers\\qelm", (Root() / "qelm").string());
  }
  static CIniArgs Usb4Arguments() {
    CIniArgs arguments;
    arguments.AddArg("Tarkel", "HostControllerType", "usb4_hi");
    arguments.AddArg("ComplianceDriver", "drvName", "USB4_HI");
    arguments.AddArg("ComplianceDriver", "RegistryKey", "usb4_hi_driver");
    // List mode ends the hook after the listing, so the tests see the QELM handling and the filter
    // without choosing a controller.
    arguments.AddArg("CommandLineMode", "ListHostController", "");
    return arguments;
  }
  // The record of the root device in the registry stands for its presence; the value itself is not
  // looked at.
  static bool QelmPresent() {
    std::string value;
    return TS_GetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, value);
  }
};

TEST_F(Usb4HookTest, QelmAbsentIsInstalledAndRemovedAtExit) {
  // The file holds nothing but a comment line: for the installation here it is enough that it
  // exists under this name.
  std::ofstream(Root() / "qelm" / "QELMUsb4Driver.inf") << "; the QELM driver\n";
  CIniArgs arguments = Usb4Arguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  // The USB4 type lists just the USB4 host interface; the xHCI controllers of the tree and the
  // bench are left out.
  EXPECT_EQ(std::string(message.c_str()), "1|  0 : PCI function 7A5D:0E50 (class 0C0340) - [ 0000:00:0d.2 ]\n");
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->TestSuiteFilters().Filters().front().Label(), "<All Setups>");
  EXPECT_TRUE(QelmPresent());
  // Clean-up does two things here: it removes the QELM device that this run installed, and it
  // takes back the configuration and sets the pointer to null.
  EXPECT_EQ(CleanupStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_EQ(configuration, nullptr);
  EXPECT_FALSE(QelmPresent());
}

TEST_F(Usb4HookTest, QelmPresentIsFoundAndLeftInPlace) {
  // The device is recorded before the hook runs, so it belongs to someone else and the run must
  // not remove it at exit.
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, "QELMUSB4"));
  CIniArgs arguments = Usb4Arguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), 0);
  EXPECT_TRUE(Shown(PromptKind::Information).empty());  // nothing installed
  CleanupStackSwitch(&arguments, &message, &configuration);
  EXPECT_TRUE(QelmPresent());
}

TEST_F(Usb4HookTest, QelmFailingEndsWithMinusOneAndTheFilterStillHandedOver) {
  // No driver file in the QELM directory: the installation fails.
  CIniArgs arguments = Usb4Arguments();
  CSafeString message;
  KXCustomConfiguration* configuration = nullptr;
  EXPECT_EQ(InitStackSwitch(&arguments, &message, &configuration), -1);
  // The filter is handed over even though the hook fails, so the caller has a configuration to
  // release after -1 too. No clean-up hook runs in this test, which is why it deletes the object
  // itself.
  EXPECT_NE(configuration, nullptr);
  const auto infos = Shown(PromptKind::Information);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Failure installing QELM driver.  Exiting application."), infos.end());
  EXPECT_FALSE(QelmPresent());
  delete configuration;
}

// ---- tunnelled runs ----

TEST_F(DriverFlipFixture, TunneledKindsOutsideOneToThreeDoNothing) {
  // Clean-up without an earlier start-up is allowed and returns 0.
  EXPECT_EQ(CleanupStackSwitchTunneled(), 0);
  EXPECT_EQ(InitStackSwitchTunneled(0), 0);
  // Kinds below and above the range are ignored without a prompt and with result 0, not reported
  // as errors.
  EXPECT_EQ(InitStackSwitchTunneled(7), 0);
  EXPECT_TRUE(operator_->Transcript().empty());
}

// The tunnelled start-up takes only the kind, so what its clean-up undoes has to be remembered
// between the two calls.
TEST_F(DriverFlipFixture, TunneledXhciBindsAndCleanUpUnbinds) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path", DriverDir()));
  Answer({{kSimulatedText}, {ScriptStep::Yes()}});
  EXPECT_EQ(InitStackSwitchTunneled(2), 0);
  EXPECT_EQ(ControllersSeen(), 1u);
  EXPECT_EQ(operator_->Transcript().front().caption, u"Tarkel test");
  EXPECT_EQ(CleanupStackSwitchTunneled(), 0);
  EXPECT_EQ(ControllersSeen(), 0u);
}

struct TunnelCase {
  int kind;
  const char* driverKey;  // the one driver folder setting the kind reads
  const char* firstPrompt;
  size_t listsShown;
};

class TunnelKindTest : public DriverFlipFixture, public ::testing::WithParamInterface<TunnelCase> {};

// Calls the start-up twice: first without the kind's folder setting, then with it. Setting that
// one key is enough to get past -3, which proves which key the kind reads.
TEST_P(TunnelKindTest, EachKindReadsItsOwnDriverKeyAndListsItsControllers) {
  const TunnelCase& c = GetParam();
  ASSERT_TRUE(TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\xhci_driver", "path"));
  // Without its folder setting, the kind ends at once with -3.
  EXPECT_EQ(InitStackSwitchTunneled(c.kind), -3);
  // Compared as a whole list, so exactly one box is allowed.
  ASSERT_EQ(Shown(PromptKind::Information), std::vector<std::string>{"Unable to find path to the test stack driver"});
  SetDriverPath(c.driverKey, DriverDir());
  Answer({{u"no such entry"}, {}});  // the operator leaves every list with "Exit"
  EXPECT_EQ(InitStackSwitchTunneled(c.kind), -1);
  const auto transcript = operator_->Transcript();
  ASSERT_GE(transcript.size(), 2u);
  // Entry 0 is the box of the first call, so entry 1 is the first thing the second call shows.
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[1].text), c.firstPrompt);
  EXPECT_EQ(Shown(PromptKind::SingleSelectionAllowAbort).size(), c.listsShown);
  EXPECT_EQ(CleanupStackSwitchTunneled(), 0);  // nothing was left to undo
  EXPECT_EQ(ControllersSeen(), 0u);
}

// Kind 1 finds no EHCI controller and shows a box in place of a list, hence 0 lists. Kinds 2 and 3
// each show one list, which the operator leaves. Kind 3 reads the key "usb4hi", not the
// "usb4_hi_driver" key that the start-up hook uses for USB4.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TunnelKindTest,
    ::testing::Values(TunnelCase{1, "Software\\Korrin\\ehci_driver", "An EHCI controller was not found", 0},
                      TunnelCase{2, "Software\\Korrin\\xhci_driver",
                                 "Select host controller to load Compliance Driver Stack on.\n", 1},
                      TunnelCase{3, "SOFTWARE\\Orvane\\Drivers\\usb4hi",
                                 "Select host controller to load Compliance Driver Stack on.\n", 1}));

TEST_F(DriverFlipFixture, TunneledUsb4WithItsSwitchOffShowsNothing) {
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korrin\\TestServices", "EnableUsb4HiDriverFlip", 0));
  // The folder setting is not made here, and the result is still 0 rather than -3: the switch is
  // looked at before the folder.
  EXPECT_EQ(InitStackSwitchTunneled(3), 0);
  EXPECT_TRUE(operator_->Transcript().empty());
}

TEST_F(DriverFlipFixture, TunneledUsb4WithoutLocationIsAGenericUsb4Host) {
  std::filesystem::create_directories(Root() / "usb4");
  SetDriverPath("SOFTWARE\\Orvane\\Drivers\\usb4hi", (Root() / "usb4").string());
  // A record with nothing filled in, so the text can come only from the generic name.
  ControllerRecord record;
  EXPECT_EQ(ControllerDisplayText(record, "Generic usb4 Host"), u"Generic usb4 Host");
  // The fake tree's USB4 host interface is real: refused, nothing bound.
  Answer({{u"PCI function 7A5D:0E50 (class 0C0340) - [ 0000:00:0d.2 ]", u"none"}, {ScriptStep::Yes()}});
  // The real interface is refused after the pick and the list comes back; the second text matches
  // no entry, so the run ends with -1. The scripted yes is not needed, as nothing is bound that
  // could be confirmed.
  EXPECT_EQ(InitStackSwitchTunneled(3), -1);
  EXPECT_EQ(ControllersSeen(), 0u);
}

}  // namespace
