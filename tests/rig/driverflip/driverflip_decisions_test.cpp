// DriverFlip's own decisions, each case at the edge where a decision turns:
// which PCI functions the catalogue keeps (attribute lengths, prefixes,
// maxima, addresses), and how the switch objects answer at their limits.
#include "driverflip_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace driverflip;

namespace {

// A sysfs-shaped tree in a temporary folder: one folder per PCI function
// under bus/pci/devices, with the attributes a case writes.
class SysfsTree {
 public:
  SysfsTree() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("driverflip-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(Devices());
  }
  ~SysfsTree() { std::filesystem::remove_all(root_); }

  std::filesystem::path Devices() const { return root_ / "bus" / "pci" / "devices"; }
  const std::filesystem::path& Root() const { return root_; }

  // A function with the attributes given (a null one is left out).
  void Function(const std::string& address, const char* vendor, const char* device, const char* pciClass,
                const char* driver = nullptr) {
    const auto dir = Devices() / address;
    std::filesystem::create_directories(dir);
    if (vendor != nullptr) Write(dir / "vendor", vendor);
    if (device != nullptr) Write(dir / "device", device);
    if (pciClass != nullptr) Write(dir / "class", pciClass);
    if (driver != nullptr) {
      std::filesystem::create_directories(root_ / "bus" / "pci" / "drivers" / driver);
      std::filesystem::create_directory_symlink(root_ / "bus" / "pci" / "drivers" / driver, dir / "driver");
    }
  }

 private:
  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
  std::filesystem::path root_;
};

std::vector<std::string> Locations(const std::vector<CatalogueEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.location);
  return out;
}

const CatalogueEntry* At(const std::vector<CatalogueEntry>& entries, const std::string& location) {
  for (const auto& e : entries)
    if (e.location == location) return &e;
  return nullptr;
}

TEST(PciCatalogueDecisions, AFunctionNeedsItsVendorDeviceAndClass) {
  SysfsTree tree;
  tree.Function("0000:00:01.0", "0x8086\n", "0x1234\n", "0x0c0330\n");
  tree.Function("0000:00:02.0", nullptr, "0x1234\n", "0x0c0330\n");
  tree.Function("0000:00:03.0", "0x8086\n", nullptr, "0x0c0330\n");
  tree.Function("0000:00:04.0", "0x8086\n", "0x1234\n", nullptr);
  tree.Function("0000:00:05.0", "0x8086\n", nullptr, nullptr);
  tree.Function("0000:00:06.0", nullptr, nullptr, "0x0c0330\n");
  EXPECT_EQ(Locations(ReadPciCatalogue(tree.Root())), std::vector<std::string>{"0000:00:01.0"});
}

TEST(PciCatalogueDecisions, HexAttributesAtTheirEdges) {
  SysfsTree tree;
  // Kept: the shortest value, a capital X, ten characters, the maxima.
  tree.Function("0000:00:01.0", "0x1", "0x2", "0x3");
  tree.Function("0000:00:02.0", "0X8086", "0x00001234", "0x0c0330");
  tree.Function("0000:00:03.0", "0xFFFF", "0xffff", "0xFFFFFF");
  // Dropped: no digits, no 0x, another letter, eleven characters, beyond the maxima, trailing text.
  tree.Function("0000:00:04.0", "0x", "0x1234", "0x0c0330");
  tree.Function("0000:00:05.0", "8086", "0x1234", "0x0c0330");
  tree.Function("0000:00:06.0", "1x8086", "0x1234", "0x0c0330");
  tree.Function("0000:00:07.0", "0y8086", "0x1234", "0x0c0330");
  tree.Function("0000:00:08.0", "0x8086", "0x000001234", "0x0c0330");
  tree.Function("0000:00:09.0", "0x10000", "0x1234", "0x0c0330");
  tree.Function("0000:00:0a.0", "0x8086", "0x10000", "0x0c0330");
  tree.Function("0000:00:0b.0", "0x8086", "0x1234", "0x1000000");
  tree.Function("0000:00:0c.0", "0x80g6", "0x1234", "0x0c0330");
  const auto entries = ReadPciCatalogue(tree.Root());
  EXPECT_EQ(Locations(entries), (std::vector<std::string>{"0000:00:01.0", "0000:00:02.0", "0000:00:03.0"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].hardwareIds, (std::vector<std::string>{"PCI\\VEN_0001&DEV_0002&CC_000003", "PCI\\CC_000003"}));
  EXPECT_EQ(entries[1].instanceId, "PCI\\VEN_8086&DEV_1234\\0000:00:02.0");
  EXPECT_EQ(entries[2].hardwareIds[0], "PCI\\VEN_FFFF&DEV_FFFF&CC_FFFFFF");
}

TEST(PciCatalogueDecisions, AnAttributeIsOneShortLine) {
  SysfsTree tree;
  // 64 characters with the padding are read (the padding goes), 65 are not.
  tree.Function("0000:00:01.0", ("0x8086" + std::string(58, ' ')).c_str(), "0x1234", "0x0c0330");
  tree.Function("0000:00:02.0", ("0x8086" + std::string(59, ' ')).c_str(), "0x1234", "0x0c0330");
  tree.Function("0000:00:03.0", "", "0x1234", "0x0c0330");
  tree.Function("0000:00:04.0", "0x8086 \n\n", "0x1234", "0x0c0330");
  EXPECT_EQ(Locations(ReadPciCatalogue(tree.Root())), (std::vector<std::string>{"0000:00:01.0", "0000:00:04.0"}));
}

TEST(PciCatalogueDecisions, AddressesAreDomainBusDeviceFunctionWithinTheirRanges) {
  SysfsTree tree;
  for (const char* address : {"0000:00:1f.7", "0001:ff:00.0", "0000:00:20.0", "0000:00:00.8", "0000:00:01.0x",
                              "0000:00:01", "garbage"})
    tree.Function(address, "0x8086", "0x1234", "0x0c0330");
  const auto entries = ReadPciCatalogue(tree.Root());
  EXPECT_EQ(Locations(entries), (std::vector<std::string>{"0000:00:1f.7", "0001:ff:00.0"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].bus, 0u);
  EXPECT_EQ(entries[0].device, 31u);
  EXPECT_EQ(entries[0].function, 7u);
  EXPECT_EQ(entries[1].bus, 0xFFu);
  EXPECT_EQ(entries[1].device, 0u);
  EXPECT_EQ(entries[1].function, 0u);
}

TEST(PciCatalogueDecisions, OnlyUsbControllersAreOfTheUsbClassAndTheBoundDriverIsNamed) {
  SysfsTree tree;
  tree.Function("0000:00:01.0", "0x8086", "0x1234", "0x0c0330", "xhci_hcd");
  tree.Function("0000:00:02.0", "0x8086", "0x1235", "0x0c0320");
  tree.Function("0000:00:03.0", "0x8086", "0x1236", "0x0c0400");
  tree.Function("0000:00:04.0", "0x8086", "0x1237", "0x0b0330");
  const auto entries = ReadPciCatalogue(tree.Root());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(At(entries, "0000:00:01.0")->setupClass, "USB");
  EXPECT_EQ(At(entries, "0000:00:01.0")->service, "xhci_hcd");
  EXPECT_EQ(At(entries, "0000:00:02.0")->setupClass, "USB");
  EXPECT_EQ(At(entries, "0000:00:02.0")->service, "");
  EXPECT_EQ(At(entries, "0000:00:03.0")->setupClass, "");
  EXPECT_EQ(At(entries, "0000:00:04.0")->setupClass, "");
}

TEST(PciCatalogueDecisions, ABenchFileOfItsOwnNameWinsOverTheDefault) {
  SysfsTree tree;
  const auto dir = tree.Root() / "driver";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(BenchFileIn(dir, "xhcidrv"), dir / "default.json");
  std::ofstream(dir / "xhcidrv.json") << "{}";
  EXPECT_EQ(BenchFileIn(dir, "xhcidrv"), dir / "xhcidrv.json");
  EXPECT_EQ(BenchFileIn(dir, ""), dir / "default.json");
}

// The switch object over a catalogue of its own (KX_SYSFS_ROOT points at the
// tree for the case's length), with no driver directory: real functions only.
class ControllerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KX_SYSFS_ROOT");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("KX_SYSFS_ROOT", tree.Root().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      ::setenv("KX_SYSFS_ROOT", old_.c_str(), 1);
    else
      ::unsetenv("KX_SYSFS_ROOT");
  }
  SysfsTree tree;

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(ControllerTableTest, EveryMatchIsCountedButTheTableHoldsOneHundredRows) {
  char address[32];
  for (int i = 0; i < 101; ++i) {
    std::snprintf(address, sizeof address, "0000:%02x:00.0", i);
    tree.Function(address, "0x8086", "0x1234", "0x0c0330");
  }
  tree.Function("0000:ff:00.0", "0x8086", "0x1234", "0x0c0320");  // EHCI: not of the pattern
  CDriverFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  EXPECT_EQ(flip.CountControllers("CC_0C0330"), 101u);
  std::vector<ControllerRecord> table;
  EXPECT_EQ(flip.ListControllers(table), 101u);
  ASSERT_EQ(table.size(), kControllerTableSize);
  EXPECT_EQ(table.front().location, "0000:00:00.0");
  EXPECT_EQ(table.front().deviceInstance, 1u);
  EXPECT_EQ(table.back().location, "0000:63:00.0");
  EXPECT_EQ(table.back().deviceInstance, 100u);
  EXPECT_EQ(flip.CountControllers("CC_0C0320"), 1u);
  EXPECT_EQ(flip.CountControllers("CC_0C0340"), 0u);
}

TEST_F(ControllerTableTest, EachRowHasAtMostOneDriverStateAndItsKind) {
  tree.Function("0000:00:01.0", "0x8086", "0x0001", "0x0c0330", "XHCIDRV");   // the test driver, any case
  tree.Function("0000:00:02.0", "0x8086", "0x0002", "0x0c0330", "xhci_hcd");  // another driver
  tree.Function("0000:00:03.0", "0x8086", "0x0003", "0x0c0330");              // no driver
  tree.Function("0000:00:04.0", "0x8086", "0x0004", "0x0c0320", "ehci_hcd");  // EHCI with its driver
  tree.Function("0000:00:05.0", "0x8086", "0x0005", "0x0c0340", "thunderbolt");
  tree.Function("0000:00:06.0", "0x8086", "0x0006", "0x020000", "e1000e");     // no controller at all
  CDriverFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  flip.CountControllers("PCI\\VEN_8086");
  std::vector<ControllerRecord> table;
  ASSERT_EQ(flip.ListControllers(table), 6u);
  ASSERT_EQ(flip.ListControllers(table), 6u) << "listed again into the same table";
  ASSERT_EQ(table.size(), 6u);
  struct Row {
    int32_t kind;
    bool test, other, free;
  };
  const std::vector<Row> rows = {{kKindXhci, true, false, false}, {kKindXhci, false, true, false},
                                 {kKindXhci, false, false, true}, {kKindEhci, false, true, false},
                                 {kKindUsb4, false, true, false}, {kKindOther, false, false, false}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(table[i].location);
    EXPECT_EQ(table[i].kind, rows[i].kind);
    EXPECT_EQ(table[i].hasTestDriver, rows[i].test);
    EXPECT_EQ(table[i].hasOtherDriver, rows[i].other);
    EXPECT_EQ(table[i].inTestClassOrNoDriver, rows[i].free);
    EXPECT_EQ(table[i].hardwareId.substr(0, 8), "PCI\\VEN_");
  }
}

// The USB4 switch lists its own controllers and names each row's kind by the
// class code of the id that matched.
TEST_F(ControllerTableTest, TheUsb4SwitchNamesEachRowByItsClassCode) {
  tree.Function("0000:00:01.0", "0x7a5c", "0x0e40", "0x0c0340");  // a USB4 host interface by its id
  tree.Function("0000:00:02.0", "0x7a5c", "0x0e41", "0x0c0320");  // by its id, of the EHCI class
  tree.Function("0000:00:03.0", "0x7a5c", "0x0e42", "0x0c0330");  // by its id, of the xHCI class
  tree.Function("0000:00:04.0", "0x7a5c", "0x0e43", "0x0c0310");  // by its id, of the OHCI class
  tree.Function("0000:00:05.0", "0x8086", "0x1234", "0x0c0330");  // neither id nor pattern
  CDriverFlipUSB4 flip(kKindUsb4, "usb4drv", "usb4drv.inf");
  EXPECT_EQ(flip.CountControllers("CC_0C0340"), 4u);
  std::vector<ControllerRecord> table;
  ASSERT_EQ(flip.ListControllers(table), 4u);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].kind, kKindUsb4);
  EXPECT_EQ(table[1].kind, kKindEhci);
  EXPECT_EQ(table[2].kind, kKindXhci);
  EXPECT_EQ(table[3].kind, kKindOther);
}

class HookDecisionTest : public fliptest::DriverFlipFixture {};

// Without a driver name the two-controller start switches nothing and shows
// nothing: the message says why.
TEST_F(HookDecisionTest, TheTwoControllerStartWithoutADriverNameSwitchesNothing) {
  CIniArgs arguments;
  arguments.AddArg("Tarkel", "HostControllerType", "xhci");
  CSafeString message;
  EXPECT_EQ(InitStackSwitchOnTwoControllers(&arguments, &message, nullptr), 0);
  EXPECT_EQ(std::string(message.c_str() != nullptr ? message.c_str() : ""), "No compliance driver specified.");
  EXPECT_TRUE(operator_->Transcript().empty()) << "no controller list was shown";
  EXPECT_EQ(CleanupStackSwitchOnTwoControllers(&arguments, &message, nullptr), 0);
}

// The protected steps of the switch, opened for the cases below.
class OpenFlip : public CDriverFlip {
 public:
  using CDriverFlip::CDriverFlip;
  using CDriverFlip::ApplyToDevices;
  using CDriverFlip::FindSelectedAgain;
  using CDriverFlip::GetDriverPath;
  using CDriverFlip::InstallBestDriver;
  using CDriverFlip::InstallDriver;
  using CDriverFlip::InstallFromDriverDir;
  using CDriverFlip::WriteConfigFlag;
  ControllerRecord& Selection() { return m_Selected; }
};

// Only "@'<id>" with an id of one character or more is a selector.
TEST(SwitchStepDecisions, OnlyALiteralInstanceIdIsASelector) {
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  EXPECT_EQ(flip.ApplyToDevices("@'x", false), 0);
  EXPECT_EQ(flip.ApplyToDevices("@'", false), 2);
  EXPECT_EQ(flip.ApplyToDevices("x'y", false), 2);
  EXPECT_EQ(flip.ApplyToDevices("@xy", false), 2);
}

// The EHCI switch's config flag without a settings key: -4 and the message
// that says so; another kind writes nothing and succeeds.
TEST(SwitchStepDecisions, TheConfigFlagNeedsTheSwitchKey) {
  OpenFlip ehci(kKindEhci, "ehcidrv", "ehcidrv.inf");
  CSafeString message;
  EXPECT_EQ(ehci.WriteConfigFlag(1, &message), -4);
  EXPECT_EQ(std::string(message.c_str() != nullptr ? message.c_str() : ""),
            "Unable to set Config Flag (m_shKeySwitch == 0).");
  EXPECT_EQ(ehci.WriteConfigFlag(1, nullptr), -4);
  OpenFlip xhci(kKindXhci, "xhcidrv", "xhcidrv.inf");
  CSafeString untouched;
  EXPECT_EQ(xhci.WriteConfigFlag(1, &untouched), 0);
  EXPECT_TRUE(untouched.empty());
}

class ConfigFlagTest : public fliptest::DriverFlipFixture {
 protected:
  // The EHCI switch with its settings key open, as the start leaves it.
  void OpenSwitchKey() {
    SetDriverPath("Software\\Korrin\\ehci_driver", DriverDir());
    CIniArgs arguments;
    arguments.AddArg("ComplianceDriver", "RegistryKey", "ehci_driver");
    ASSERT_EQ(ehci.GetDriverPath(&arguments), 0);
  }

  OpenFlip ehci{kKindEhci, "ehcidrv", "ehcidrv.inf"};
  // Spoils the stored file of the key whose last folder is `name`, so that
  // the store refuses every later write to it.
  void SpoilKeyFile(const std::string& name) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(Root() / "registry")) {
      if (item.path().filename() == ".key" && item.path().parent_path().filename() == name) {
        std::ofstream(item.path(), std::ios::trunc) << "not a key file\n";
        return;
      }
    }
    FAIL() << "no stored key " << name;
  }
};

// The switch key opens but the store refuses the write: -4, the message
// that says so, and the operator is told, with or without a message to fill.
TEST_F(ConfigFlagTest, AConfigFlagTheStoreRefusesIsReported) {
  ASSERT_NO_FATAL_FAILURE(OpenSwitchKey());
  SpoilKeyFile("ehci_driver");
  CSafeString message;
  EXPECT_EQ(ehci.WriteConfigFlag(1, &message), -4);
  EXPECT_EQ(std::string(message.c_str() != nullptr ? message.c_str() : ""), "Unable to set Config Flag.");
  EXPECT_EQ(ehci.WriteConfigFlag(1, nullptr), -4);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].text, u"Unable to set the Config Flag");
}

// The restore sets the config flag back to 1 through the switch key it holds.
TEST_F(ConfigFlagTest, TheRestoreSetsTheConfigFlagBack) {
  ASSERT_NO_FATAL_FAILURE(OpenSwitchKey());
  ASSERT_EQ(ehci.WriteConfigFlag(0, nullptr), 0);
  ehci.Restore();
  uint32_t flag = 7;
  ASSERT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\ehci_driver", "SetConfigFlag", &flag));
  EXPECT_EQ(flag, 1u);
}

// The selected controller is found again only where both its place and its
// instance id match.
TEST_F(ControllerTableTest, TheSelectionIsFoundAgainOnlyByPlaceAndId) {
  tree.Function("0000:00:01.0", "0x8086", "0x0001", "0x0c0330");
  tree.Function("0000:00:02.0", "0x8086", "0x0002", "0x0c0330");
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  flip.CountControllers("CC_0C0330");
  ControllerRecord found;
  flip.Selection().location = "0000:00:01.0";
  flip.Selection().instanceId = "PCI\\VEN_8086&DEV_0002\\0000:00:02.0";  // the other one's id
  EXPECT_FALSE(flip.FindSelectedAgain(found));
  flip.Selection().instanceId = "PCI\\VEN_8086&DEV_0001\\0000:00:01.0";
  ASSERT_TRUE(flip.FindSelectedAgain(found));
  EXPECT_EQ(found.location, "0000:00:01.0");
}

// A real controller (no bench behind it) is never taken over from the driver folder.
TEST_F(ControllerTableTest, ARealControllerIsNeverInstalledFromTheDriverFolder) {
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  flip.Selection().hardwareId = "PCI\\VEN_8086&DEV_0001&CC_0C0330";
  flip.Selection().instanceId = "PCI\\VEN_8086&DEV_0001\\0000:00:01.0";
  EXPECT_FALSE(flip.InstallFromDriverDir(tree.Root().string()));
  EXPECT_FALSE(flip.InstallFromDriverDir(""));
}

class BindingDecisionTest : public fliptest::DriverFlipFixture {};

// A controller already bound to the same bench version is kept as it is, not
// bound anew.
TEST_F(BindingDecisionTest, AStackOfTheSameVersionIsKeptNotBoundAgain) {
  const std::filesystem::path benchFile = std::filesystem::path(DriverDir()) / "default.json";
  std::string error;
  ASSERT_TRUE(BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error)) << error;
  void* before = LiveBindingOperatorHandle(fliptest::kSimulatedId);
  ASSERT_NE(before, nullptr);
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  flip.Selection().service = "xhcidrv";
  flip.Selection().instanceId = fliptest::kSimulatedId;
  flip.Selection().hardwareId = "PCI\\VEN_7A5C&DEV_0001&CC_0C0330";
  flip.Selection().benchFile = benchFile.string();
  bool reboot = true;
  EXPECT_TRUE(flip.InstallBestDriver(reboot, DriverDir()));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(LiveBindingOperatorHandle(fliptest::kSimulatedId), before) << "the same binding";
  EXPECT_TRUE(UnbindSimulatedController(fliptest::kSimulatedId));
}

// A candidate bench that cannot be read is no newer stack: the install fails
// and the controller keeps the stack it is bound to.
TEST_F(BindingDecisionTest, AnUnreadableCandidateLeavesTheBoundStackAlone) {
  const std::filesystem::path benchFile = std::filesystem::path(DriverDir()) / "default.json";
  std::string error;
  ASSERT_TRUE(BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error)) << error;
  const std::filesystem::path candidate = Root() / "candidate";
  std::filesystem::create_directories(candidate);
  std::ofstream(candidate / "xhcidrv.json") << "{ not a bench";
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  flip.Selection().service = "xhcidrv";
  flip.Selection().instanceId = fliptest::kSimulatedId;
  flip.Selection().hardwareId = "PCI\\VEN_7A5C&DEV_0001&CC_0C0330";
  flip.Selection().benchFile = benchFile.string();
  bool reboot = true;
  EXPECT_FALSE(flip.InstallBestDriver(reboot, candidate.string()));
  EXPECT_TRUE(IsBindingLive(fliptest::kSimulatedId)) << "the bound stack stays";
  EXPECT_TRUE(UnbindSimulatedController(fliptest::kSimulatedId));
}

// A controller bound to the test stack is listed in the test class, whichever
// driver it names: its installation compares the bench at hand with the bound
// one (here the same version, kept as it is) rather than refusing it.
TEST_F(BindingDecisionTest, ABoundControllerIsInTheTestClassAndItsStackIsCompared) {
  const std::filesystem::path benchFile = std::filesystem::path(DriverDir()) / "default.json";
  std::string error;
  ASSERT_TRUE(BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error)) << error;
  void* before = LiveBindingOperatorHandle(fliptest::kSimulatedId);
  OpenFlip flip(kKindXhci, "xhcidrv", "xhcidrv.inf");
  CIniArgs arguments = XhciArguments();
  ASSERT_EQ(flip.GetDriverPath(&arguments), 0);
  flip.CountControllers("CC_0C03");
  std::vector<ControllerRecord> table;
  flip.ListControllers(table);
  const auto bound = std::find_if(table.begin(), table.end(),
                                  [](const ControllerRecord& r) { return r.instanceId == fliptest::kSimulatedId; });
  ASSERT_NE(bound, table.end());
  EXPECT_TRUE(bound->inTestClassOrNoDriver);
  EXPECT_FALSE(bound->hasTestDriver);
  flip.Selection() = *bound;
  bool reboot = true;
  EXPECT_TRUE(flip.InstallDriver(reboot, DriverDir()));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(LiveBindingOperatorHandle(fliptest::kSimulatedId), before) << "the same binding";
  EXPECT_TRUE(UnbindSimulatedController(fliptest::kSimulatedId));
}

// A binding that cannot be recorded in the settings store is no binding.
TEST_F(BindingDecisionTest, ABindingThatCannotBeRecordedFails) {
  const std::filesystem::path benchFile = std::filesystem::path(DriverDir()) / "default.json";
  const std::string root = std::getenv("KX_REGISTRY_ROOT");
  ::setenv("KX_REGISTRY_ROOT", "/proc/kx-no-such-store", 1);  // nothing can be written there
  std::string error;
  const bool bound = BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error);
  ::setenv("KX_REGISTRY_ROOT", root.c_str(), 1);
  EXPECT_FALSE(bound);
  EXPECT_NE(error.find("could not be recorded"), std::string::npos) << error;
  EXPECT_FALSE(IsBindingLive(fliptest::kSimulatedId));
}

// The QELM root device is restored only when it is the selection: a recorded
// root device stays when this switch selected nothing.
TEST_F(BindingDecisionTest, TheRootDeviceIsRestoredOnlyWhenSelected) {
  ASSERT_TRUE(TS_SetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, "QELM USB4 root"));
  CDriverFlipRoot flip(kKindQelmRoot, "qelmusb4", "qelmusb4.inf");
  EXPECT_FALSE(flip.RestoreDevice(ControllerRecord{}, false));
  std::string description;
  EXPECT_TRUE(TS_GetRegistryString(HKEY_LOCAL_MACHINE, kRootDevicesKey, kQelmInstanceId, description));
  EXPECT_EQ(description, "QELM USB4 root");
}

// An instance already bound is not bound a second time.
TEST_F(BindingDecisionTest, AnInstanceIsBoundOnce) {
  const std::filesystem::path benchFile = std::filesystem::path(DriverDir()) / "default.json";
  std::string error;
  ASSERT_TRUE(BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error)) << error;
  EXPECT_FALSE(BindSimulatedController(fliptest::kSimulatedId, benchFile, 0, error));
  EXPECT_EQ(error, fliptest::kSimulatedId + " is bound already");
  EXPECT_TRUE(UnbindSimulatedController(fliptest::kSimulatedId));
}

}  // namespace
