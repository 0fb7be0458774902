// The general, drivers and firmware, xHCI and waivers pages: what each
// loads, shows and writes back.
#include "settings_fixture.h"

#include <rigprefs/DriversPage.h>
#include <rigprefs/GeneralPage.h>
#include <rigprefs/XhciPages.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

namespace rptest {
namespace {

using rigprefs::CDriversAndFirmwareDlg;
using rigprefs::CGeneralSettingsDlg;
using rigprefs::CWaiversDlg;
using rigprefs::CXHCISettingsDlg;

// Of the values the xHCI tests read back, IMODInterval is the one kept under this key; the others
// lie under kTestServices.
constexpr const char* kXhciPort = "System\\CurrentControlSet\\SERVICES\\xHCIPort\\Parameters";

// ---- general page ------------------------------------------------------------------------

struct VerbosityCase {
  // Becomes the last part of the test's name, so it may hold only letters and digits and must
  // differ from case to case.
  const char* name;
  // An empty optional leaves the value out of the store, which is not the same as storing 0.
  std::optional<uint32_t> stored;
  const char* allowDiagnostic;  // null: the variable is not set
  // Number of rows the list must offer: 5 without the diagnostic level, 6 with it.
  int entries;
  int shownRow;  // -1: nothing selected
  // What OK must leave in the store, even though the test itself changes nothing on the page.
  uint32_t written;
};

class GeneralVerbosity : public ProgramFixture, public ::testing::WithParamInterface<VerbosityCase> {};

// Variable, stored value and editions are all put in place before Start, so the page is judged on
// what it loads. Pressing OK with no edit then shows that the clamped value, not the raw one, goes
// back to the store.
TEST_P(GeneralVerbosity, IsShownAndWrittenBackClamped) {
  const VerbosityCase& c = GetParam();
  // The fixture's SetUp and TearDown both unset this variable, so a null case runs without it and
  // no case inherits the value of the one before.
  if (c.allowDiagnostic != nullptr) ::setenv("KX_ALLOW_DIAGNOSTIC_LOGGING", c.allowDiagnostic, 1);
  if (c.stored) SetDword(kSettingsKey, "KXLogVerbosity", *c.stored);
  // An empty list still creates the key for the installed editions, only without values in it; the
  // general page has to come up all the same.
  InstallOnly({});
  ASSERT_TRUE(Start());
  auto& page = Page<CGeneralSettingsDlg>();
  auto* list = Find<QListWidget>(page, CGeneralSettingsDlg::IDC_LOG_LEVEL);
  EXPECT_EQ(list->count(), c.entries);
  // The selection is asked for rather than the current row, since Qt keeps the two apart and a
  // list can have a current row with nothing selected.
  const QList<QListWidgetItem*> selected = list->selectedItems();
  if (c.shownRow < 0) {
    EXPECT_TRUE(selected.isEmpty());
  } else {
    // This must stop the test on failure, because first() on an empty list is not allowed.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(list->row(selected.first()), c.shownRow);
  }
  Sheet().PressOk();
  // Dword gives an empty optional for a missing value, which is unequal to every number, so this
  // also fails when nothing was written.
  EXPECT_EQ(Dword(kSettingsKey, "KXLogVerbosity"), c.written);
}

// Only the upper end is clamped. With 5 entries the last row is 4, so a stored 5 or 255 shows and
// writes 4; with 6 entries both give 5. The variable counts as set unless it is empty or begins
// with 0, hence "0yes" does not allow the sixth entry. 0xFFFFFFFF is -1 as a signed number: it
// lies below the first row, selects nothing and is written back unchanged.
INSTANTIATE_TEST_SUITE_P(
    General, GeneralVerbosity,
    ::testing::Values(VerbosityCase{"NothingStored", std::nullopt, nullptr, 5, 3, 3},
                      VerbosityCase{"DiagnosticWithoutVariable", 5u, nullptr, 5, 4, 4},
                      VerbosityCase{"DiagnosticAllowed", 5u, "1", 6, 5, 5},
                      VerbosityCase{"VariableZero", 5u, "0", 5, 4, 4},
                      VerbosityCase{"VariableBeginningWithZero", 5u, "0yes", 5, 4, 4},
                      VerbosityCase{"VariableEmpty", 5u, "", 5, 4, 4},
                      VerbosityCase{"AnyOtherText", 5u, "yes", 6, 5, 5},
                      VerbosityCase{"TooHighAllowed", 255u, "1", 6, 5, 5},
                      VerbosityCase{"TooHighNotAllowed", 255u, nullptr, 5, 4, 4},
                      VerbosityCase{"Quiet", 0u, nullptr, 5, 0, 0},
                      VerbosityCase{"MinusOneSelectsNothing", 0xFFFFFFFFu, nullptr, 5, -1, 0xFFFFFFFFu}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramFixture, GeneralPageShowsDefaultsAndTheCheckExchangeRules) {
  // A check box value other than 0 and 1: it must show as unchecked and be written back as 0, not
  // kept as 7.
  SetDword(kSettingsKey, "CertificationMode", 7);
  SetDword(kSettingsKey, "KXMinimumDisplayUpdateTime", 120);
  InstallOnly({});
  ASSERT_TRUE(Start());
  auto& page = Page<CGeneralSettingsDlg>();
  EXPECT_FALSE(Find<QCheckBox>(page, CGeneralSettingsDlg::IDC_CERTIFICATION_MODE)->isChecked());
  EXPECT_EQ(Find<QLineEdit>(page, CGeneralSettingsDlg::IDC_UPDATE_TIME)->text(), QStringLiteral("120"));
  // Filling the controls from the store must not count as a change by the operator.
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  // The two spaces after the full stop are part of the expected text.
  EXPECT_TRUE(Find<QLineEdit>(page, CGeneralSettingsDlg::IDC_UPDATE_TIME)
                  ->toolTip()
                  .contains(QStringLiteral("display window.  Increase")));
  Sheet().PressOk();
  EXPECT_EQ(Dword(kSettingsKey, "CertificationMode"), 0u);
  EXPECT_EQ(Dword(kSettingsKey, "KXMinimumDisplayUpdateTime"), 120u);
}

TEST_F(ProgramFixture, GeneralPageWritesTheOperatorsChoices) {
  InstallOnly({});
  ASSERT_TRUE(Start());
  auto& page = Page<CGeneralSettingsDlg>();
  // click() acts as the operator does and sends the clicked signal, which setChecked() would not.
  Find<QCheckBox>(page, CGeneralSettingsDlg::IDC_CERTIFICATION_MODE)->click();
  auto* list = Find<QListWidget>(page, CGeneralSettingsDlg::IDC_LOG_LEVEL);
  // An item view takes its mouse events on the viewport, and visualItemRect() answers in viewport
  // coordinates, so both have to be used together.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
  // The member follows the click at once, before Apply or OK is pressed.
  EXPECT_EQ(page.m_LogVerbosity, 1);
  // The old text is selected first and replaced key by key, so the field passes through 1, 10 and
  // 100 on its way to 1000.
  Type(page, CGeneralSettingsDlg::IDC_UPDATE_TIME, QStringLiteral("1000"));
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  Sheet().PressOk();
  EXPECT_EQ(Dword(kSettingsKey, "CertificationMode"), 1u);
  EXPECT_EQ(Dword(kSettingsKey, "KXLogVerbosity"), 1u);
  EXPECT_EQ(Dword(kSettingsKey, "KXMinimumDisplayUpdateTime"), 1000u);
}

// ---- drivers and firmware -------------------------------------------------------------------

struct DriverGroupCase {
  const char* name;
  // Edition names, each installed with the value 1.
  std::vector<const char*> installed;
  // The driver groups that these editions must make active.
  bool ehci, xhci, usb4;
};

class DriverGroups : public ProgramFixture, public ::testing::WithParamInterface<DriverGroupCase> {};

// Gives all three groups a stored 0 and a path, then checks each group twice: as loaded, and after
// its check box is clicked if it is active. After OK an active group must have changed to 1 while
// an inactive one still has its stored 0.
TEST_P(DriverGroups, OnlyActiveGroupsAreEnabledReadAndWritten) {
  const DriverGroupCase& c = GetParam();
  std::vector<std::pair<std::string, uint32_t>> installed;
  // InstallOnly takes an initializer list and cannot be given a vector, so the pairs for Install
  // are built here.
  for (const char* e : c.installed) installed.emplace_back(e, 1);
  Install(installed);
  // Stored values: an inactive group's must neither show nor change.
  SetDword(kTestServices, "EnableEhciDriverFlip", 0);
  // The path has a key of its own for each driver, while the enable values sit side by side under
  // kTestServices.
  SetText("SOFTWARE\\Korrin\\ehci_driver", "Path", "/stacks/ehci/");
  SetDword(kTestServices, "EnableXhciDriverFlip", 0);
  SetText("SOFTWARE\\Korrin\\xhci_driver", "Path", "/stacks/xhci/");
  SetDword(kTestServices, "EnableUsb4HiDriverFlip", 0);
  SetText("SOFTWARE\\Orvane\\Drivers\\usb4hi", "Path", "/stacks/usb4/");
  ASSERT_TRUE(Start());
  auto& page = Page<CDriversAndFirmwareDlg>();
  using D = CDriversAndFirmwareDlg;
  // One row for each group, so that the same checks run over all three; the path and value names
  // repeat what was stored above.
  struct Group {
    bool active;
    int check, edit, button;
    const char* path;
    const char* enableValue;
  };
  const Group groups[] = {{c.ehci, D::IDC_EHCI_ENABLE, D::IDC_EHCI_PATH, D::IDC_EHCI_BROWSE, "/stacks/ehci/",
                           "EnableEhciDriverFlip"},
                          {c.xhci, D::IDC_XHCI_ENABLE, D::IDC_XHCI_PATH, D::IDC_XHCI_BROWSE, "/stacks/xhci/",
                           "EnableXhciDriverFlip"},
                          {c.usb4, D::IDC_USB4HI_ENABLE, D::IDC_USB4HI_PATH, D::IDC_USB4HI_BROWSE, "/stacks/usb4/",
                           "EnableUsb4HiDriverFlip"}};
  for (const Group& g : groups) {
    // Names the group in every failure reported from this round of the loop.
    SCOPED_TRACE(g.enableValue);
    auto* check = Find<QCheckBox>(page, g.check);
    EXPECT_EQ(check->isEnabled(), g.active);
    // With nothing stored, the xHCI and USB4 boxes come up checked, as the defaults test further
    // down shows, so for those groups this proves that the stored 0 was read.
    EXPECT_FALSE(check->isChecked()) << "stored 0, or inactive";
    // An active group shows its stored path even while the edit is disabled; an inactive one shows
    // an empty edit although a path is stored.
    EXPECT_EQ(Find<QLineEdit>(page, g.edit)->text(), QString::fromUtf8(g.active ? g.path : ""));
    EXPECT_FALSE(Find<QLineEdit>(page, g.edit)->isEnabled()) << "unchecked or inactive";
    // Qt ignores click() on a disabled button, so an inactive group has nothing to click.
    if (g.active) check->click();  // enable DriverFlip: the group's edit and button come alive
    EXPECT_EQ(Find<QLineEdit>(page, g.edit)->isEnabled(), g.active);
    EXPECT_EQ(Find<QPushButton>(page, g.button)->isEnabled(), g.active);
  }
  // The compliance device groups are always active.
  EXPECT_TRUE(Find<QLineEdit>(page, D::IDC_FIRMWARE_PATH)->isEnabled());
  EXPECT_TRUE(Find<QLineEdit>(page, D::IDC_HS_DRIVER_PATH)->isEnabled());
  Sheet().PressOk();
  // The 1 comes from the click above, the 0 from the value stored before Start.
  for (const Group& g : groups) EXPECT_EQ(Dword(kTestServices, g.enableValue), g.active ? 1u : 0u) << g.enableValue;
  // The firmware folder is written under two names, this one and "fw". An empty path is stored as
  // an empty string, not left out.
  EXPECT_EQ(Text(kTestServices, "FsLsComplianceDeviceFirmware"), std::optional<std::string>(""));
  EXPECT_EQ(Text(kTestServices, "fw"), std::optional<std::string>(""));
  EXPECT_EQ(Text(kTestServices, "HSComplianceDeviceDriverPath"), std::optional<std::string>(""));
  // Nothing was stored for this value, so its mere presence tells whether the page wrote the
  // group. It has to go with the USB4 group.
  EXPECT_EQ(Dword(kTestServices, "EnableQelmDriverFlip").has_value(), c.usb4);
}

// The cases show which groups an edition brings in: USB2KX and HubTTKX the EHCI one, MAUSBKX the
// xHCI one, and USB4KX both xHCI and USB4. XTRAVO and ETRAVO are installed together, so that case
// speaks for the pair and not for either alone.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverGroups,
                         ::testing::Values(DriverGroupCase{"OnlyUsb2", {"USB2KX"}, true, false, false},
                                           DriverGroupCase{"OnlyMausb", {"MAUSBKX"}, false, true, false},
                                           DriverGroupCase{"OnlyHubTT", {"HubTTKX"}, true, false, false},
                                           DriverGroupCase{"Usb4", {"USB4KX"}, false, true, true},
                                           DriverGroupCase{"Xtravo", {"XTRAVO", "ETRAVO"}, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramFixture, DriversPageDefaultsWithUsb4WriteEnabledGroupsAndEmptyPaths) {
  // Nothing else is stored, so all that the page shows and writes here is its own default.
  InstallOnly({"USB4KX"});
  ASSERT_TRUE(Start());
  auto& page = Page<CDriversAndFirmwareDlg>();
  for (const int id : {CDriversAndFirmwareDlg::IDC_XHCI_ENABLE, CDriversAndFirmwareDlg::IDC_USB4HI_ENABLE,
                       CDriversAndFirmwareDlg::IDC_QELM_ENABLE}) {
    EXPECT_TRUE(Find<QCheckBox>(page, id)->isChecked()) << id;
  }
  Sheet().PressOk();
  // The defaults have to reach the store on OK, though no box was touched.
  for (const char* name : {"EnableXhciDriverFlip", "EnableUsb4HiDriverFlip", "EnableQelmDriverFlip"}) {
    EXPECT_EQ(Dword(kTestServices, name), 1u) << name;
  }
  for (const char* key : {"SOFTWARE\\Korrin\\xhci_driver", "SOFTWARE\\Orvane\\Drivers\\usb4hi",
                          "SOFTWARE\\Orvane\\Drivers\\qelm"}) {
    EXPECT_EQ(Text(key, "Path"), std::optional<std::string>("")) << key;
  }
  // The optional itself is tested: the value must be absent, and a stored 0 would fail.
  EXPECT_FALSE(Dword(kTestServices, "EnableEhciDriverFlip"));
  // For the inactive group not even an empty key may be left behind.
  EXPECT_FALSE(KeyExists("SOFTWARE\\Korrin\\ehci_driver"));
}

TEST_F(ProgramFixture, BrowseTakesTheFolderOfTheChosenFileWithoutMarkingThePage) {
  InstallOnly({"USB2KX"});
  ASSERT_TRUE(Start());
  auto& page = Page<CDriversAndFirmwareDlg>();
  // The box is set and the edit and button are enabled by hand, without a clicked signal from the
  // box. That keeps Apply disabled up to the browse, so the check of the Apply button below speaks
  // for the browse alone.
  Find<QCheckBox>(page, CDriversAndFirmwareDlg::IDC_EHCI_ENABLE)->setChecked(true);
  page.Control<QLineEdit>(CDriversAndFirmwareDlg::IDC_EHCI_PATH)->setEnabled(true);
  auto* browse = Find<QPushButton>(page, CDriversAndFirmwareDlg::IDC_EHCI_BROWSE);
  // A disabled button would ignore the click() calls below.
  browse->setEnabled(true);

  // The fixture's chooser returns chosenFile afresh on each call, so setting it decides what the
  // next click gets; an empty name stands for a cancelled choice.
  chosenFile.clear();  // cancelled: nothing changes
  browse->click();
  EXPECT_EQ(Find<QLineEdit>(page, CDriversAndFirmwareDlg::IDC_EHCI_PATH)->text(), QString());
  chosenFile = QStringLiteral("/stacks/ehci/hcd.inf");
  browse->click();
  EXPECT_EQ(Find<QLineEdit>(page, CDriversAndFirmwareDlg::IDC_EHCI_PATH)->text(), QStringLiteral("/stacks/ehci/"));
  // A path with backslashes must be cut at its last one, whatever platform the test runs on.
  chosenFile = QStringLiteral("D:\\stacks\\fw\\device.hex");
  Find<QPushButton>(page, CDriversAndFirmwareDlg::IDC_FIRMWARE_BROWSE)->click();
  // The browse also updates the page's member, not just the text in the edit.
  EXPECT_EQ(page.m_FirmwarePath, QStringLiteral("D:\\stacks\\fw\\"));
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled()) << "a browse does not mark the page";
  Sheet().PressOk();
  // OK stores the browsed folders even though the page was never marked as changed.
  EXPECT_EQ(Text("SOFTWARE\\Korrin\\ehci_driver", "Path"), std::optional<std::string>("/stacks/ehci/"));
  EXPECT_EQ(Text(kTestServices, "FsLsComplianceDeviceFirmware"), std::optional<std::string>("D:\\stacks\\fw\\"));
  EXPECT_EQ(Text(kTestServices, "fw"), std::optional<std::string>("D:\\stacks\\fw\\"));
}

// The separator itself is kept: in "/a/b/c.inf" the last one is the fifth character, so the first
// five, "/a/b/", remain. Both kinds of slash count, and a bare file name has no folder, which
// gives an empty string.
TEST(FolderOf, KeepsThePathUpToItsLastSeparator) {
  EXPECT_EQ(rigprefs::FolderOf(QStringLiteral("/a/b/c.inf")), QStringLiteral("/a/b/"));
  EXPECT_EQ(rigprefs::FolderOf(QStringLiteral("D:\\stacks\\ehci\\hcd.inf")), QStringLiteral("D:\\stacks\\ehci\\"));
  EXPECT_EQ(rigprefs::FolderOf(QStringLiteral("hcd.inf")), QString());
}

// ---- xHCI and waivers --------------------------------------------------------------------------

TEST_F(ProgramFixture, XhciPageWithNothingStoredShowsAndWritesItsDefaults) {
  // Hub3KX alone must be enough for the xHCI page to be there.
  InstallOnly({"Hub3KX"});
  ASSERT_TRUE(Start());
  auto& page = Page<CXHCISettingsDlg>();
  using X = CXHCISettingsDlg;
  // Each edit with the text it must show when the store holds no value for it.
  const std::pair<int, const char*> edits[] = {{X::IDC_IMOD_INTERVAL, "160"},       {X::IDC_INT_MAX_PACKET_START, "0"},
                                               {X::IDC_INT_MAX_BURST_START, "0"},   {X::IDC_ISOCH_MAX_BURST_START, "0"},
                                               {X::IDC_ISOCH_DELAY_HS_READ, "750"}};
  for (const auto& [id, text] : edits) EXPECT_EQ(Find<QLineEdit>(page, id)->text(), QString::fromUtf8(text)) << id;
  // Goes through the boxes by type rather than by id, so a box added to the page later is held to
  // the same default.
  for (QCheckBox* box : page.findChildren<QCheckBox*>()) EXPECT_FALSE(box->isChecked());
  Sheet().PressOk();
  // The interval goes to the port driver's key, unlike the values checked after it.
  EXPECT_EQ(Dword(kXhciPort, "IMODInterval"), 160u);
  EXPECT_EQ(Dword(kTestServices, "IsochDelayBeforeHSRead"), 750u);
  // These must be present with the value 0; a missing value would fail the comparison.
  for (const char* name : {"IntMaxPacketStart", "IntMaxBurstStart", "IsochMaxBurstStart", "IsochSkipRead",
                           "IsochSkipWrite", "PromptDuringConnect", "StopOnError", "InterruptSkipSG",
                           "InterruptSkipContiguousBuffer", "InterruptSkipIOC", "InterruptSkipEventData"}) {
    EXPECT_EQ(Dword(kTestServices, name), 0u) << name;
  }
}

TEST_F(ProgramFixture, XhciPageStoresANegativeDelayAsItsTwosComplement) {
  InstallOnly({"XHCIKX"});
  // An ordinary stored 1, which has to come through loading and saving unchanged.
  SetDword(kTestServices, "StopOnError", 1);
  SetDword(kTestServices, "PromptDuringConnect", 9);  // outside 0 to 2: unchecked, written 0
  ASSERT_TRUE(Start());
  auto& page = Page<CXHCISettingsDlg>();
  EXPECT_TRUE(Find<QCheckBox>(page, CXHCISettingsDlg::IDC_STOP_ON_ERROR)->isChecked());
  // Typed key by key, the lone minus sign is no number yet: the exchange
  // fails with its message and selects the field's text.
  Type(page, CXHCISettingsDlg::IDC_ISOCH_DELAY_HS_READ, QStringLiteral("-"));
  // The fixture's message sink catches the message, so no box opens to hold up the test.
  EXPECT_EQ(messages.size(), 1u);
  // The failed exchange leaves the member at 750, the default, since no delay was stored.
  EXPECT_EQ(page.m_IsochDelayBeforeHSRead, 750);
  // Pasted whole, the negative number is taken.
  Find<QLineEdit>(page, CXHCISettingsDlg::IDC_ISOCH_DELAY_HS_READ)->setText(QStringLiteral("-5"));
  // setText() changes the text in one step, so the exchange sees "-5" at once and never the lone
  // minus sign.
  EXPECT_EQ(page.m_IsochDelayBeforeHSRead, -5);
  Find<QCheckBox>(page, CXHCISettingsDlg::IDC_INT_SKIP_IOC)->click();
  Sheet().PressOk();
  // The value is stored as an unsigned 32-bit number: 2^32 - 5 = 4294967291, which is 0xFFFFFFFB.
  EXPECT_EQ(Dword(kTestServices, "IsochDelayBeforeHSRead"), 0xFFFFFFFBu);
  EXPECT_EQ(Dword(kTestServices, "StopOnError"), 1u);
  EXPECT_EQ(Dword(kTestServices, "PromptDuringConnect"), 0u);
  EXPECT_EQ(Dword(kTestServices, "InterruptSkipIOC"), 1u);
}

// A set of editions, and whether the port number waiver must be available with them.
struct WaiverCase {
  const char* name;
  std::vector<const char*> installed;
  bool portWaiver;
};

class Waivers : public ProgramFixture, public ::testing::WithParamInterface<WaiverCase> {};

// Both waivers are stored as 1 and then clicked off where possible. The remote wake waiver must
// work with every set of editions tried here, the port number waiver only where the case says so.
TEST_P(Waivers, ThePortNumberWaiverNeedsTheXhciEdition) {
  std::vector<std::pair<std::string, uint32_t>> installed;
  for (const char* e : GetParam().installed) installed.emplace_back(e, 1);
  Install(installed);
  SetDword(kTestServices, "WaiverPortNum", 1);
  SetDword(kTestServices, "BT_RemoteWake_Waiver", 1);
  ASSERT_TRUE(Start());
  auto& page = Page<CWaiversDlg>();
  auto* port = Find<QCheckBox>(page, CWaiversDlg::IDC_PORT_NUMBER_WAIVER);
  auto* wake = Find<QCheckBox>(page, CWaiversDlg::IDC_BT_REMOTE_WAKE_WAIVER);
  EXPECT_EQ(port->isEnabled(), GetParam().portWaiver);
  // Without the edition the box stays unchecked although a 1 is stored.
  EXPECT_EQ(port->isChecked(), GetParam().portWaiver);
  EXPECT_TRUE(wake->isChecked());
  wake->click();
  if (GetParam().portWaiver) port->click();
  Sheet().PressOk();
  EXPECT_EQ(Dword(kTestServices, "BT_RemoteWake_Waiver"), 0u);
  // The unchecked look of an unavailable box must not be saved as 0; the stored 1 has to survive.
  EXPECT_EQ(Dword(kTestServices, "WaiverPortNum"), GetParam().portWaiver ? 0u : 1u) << "kept when not shown";
}

// USB3KX is listed to show that it does not bring the port number waiver with it; of the three
// editions only XHCIKX does.
INSTANTIATE_TEST_SUITE_P(Waivers, Waivers,
                         ::testing::Values(WaiverCase{"Usb2WithoutXhci", {"USB2KX"}, false},
                                           WaiverCase{"Xhci", {"XHCIKX"}, true},
                                           WaiverCase{"Usb3", {"USB3KX"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rptest
