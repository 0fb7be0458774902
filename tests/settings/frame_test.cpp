// The frame: the installed editions and the pages they bring, the start-up
// failure, the registry functions, and what OK, Apply and Cancel write.
#include "settings_fixture.h"

#include <rigprefs/DriversPage.h>
#include <rigprefs/GeneralPage.h>
#include <rigprefs/MausbPages.h>
#include <rigprefs/Registry.h>
#include <rigprefs/XhciPages.h>

#include <benchcore/Registry.h>
#include <platform/settings_store.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

namespace rptest {
namespace {

using rigprefs::CGeneralSettingsDlg;

// The order is the order of the tabs. The vectors are compared whole, so a page in the wrong place
// fails just like one that is absent.
const std::vector<std::string> kAllCaptions = {"General Settings",     "Drivers & Firmware",     "Waivers",
                                               "xHCI Settings",        "MAUSB Settings",         "MAUSB Media Settings",
                                               "MAUSB Protocol Settings", "MAUSB HUT Params"};

std::vector<std::string> Captions(const rigprefs::CSettingsSheet& sheet) {
  std::vector<std::string> out;
  // Standard strings let the test framework compare the lists and print them readably on a
  // failure.
  for (const QString& caption : sheet.TabCaptions()) out.push_back(caption.toStdString());
  return out;
}

// ---- installed editions and the pages they bring ---------------------------------------

struct EditionCase {
  // The name becomes part of the test's name, where the framework accepts letters, digits and
  // underscores.
  const char* name;
  std::vector<std::pair<std::string, uint32_t>> installed;
  std::vector<std::string> pages;
};

class PagesPerEditions : public ProgramFixture, public ::testing::WithParamInterface<EditionCase> {};

TEST_P(PagesPerEditions, TheSheetShowsThePagesOfTheInstalledEditions) {
  // The editions must be in the store before Start, which reads them and builds the pages from
  // them.
  Install(GetParam().installed);
  ASSERT_TRUE(Start());
  EXPECT_EQ(Captions(Sheet()), GetParam().pages);
  // The first tab, General Settings, is the one open at the start, whichever editions are
  // installed.
  EXPECT_EQ(Sheet().Tabs().currentIndex(), 0);
  EXPECT_TRUE(messages.empty());
}

// Any non-zero value counts as installed (HubTTKX has 7), 0 does not, and names must match in
// letter case. The general page needs no edition. Two editions asking for the same page bring it
// once: in "ThisBuild" both XHCIKX and Hub3KX are set, and the xHCI page appears a single time.
INSTANTIATE_TEST_SUITE_P(
    Frame, PagesPerEditions,
    ::testing::Values(
        EditionCase{"NoValues", {}, {"General Settings"}},
        EditionCase{"ValueZeroIsNotInstalled", {{"USB3KX", 0}}, {"General Settings"}},
        EditionCase{"LetterCaseMustMatch", {{"usb3kx", 1}, {"MausbKX", 1}}, {"General Settings"}},
        EditionCase{"UnknownNamesAreIgnored", {{"Tarkel", 1}}, {"General Settings"}},
        EditionCase{"OnlyMausb",
                    {{"MAUSBKX", 1}},
                    {"General Settings", "Drivers & Firmware", "MAUSB Settings", "MAUSB Media Settings",
                     "MAUSB Protocol Settings", "MAUSB HUT Params"}},
        EditionCase{"OnlyHubTT", {{"HubTTKX", 7}}, {"General Settings", "Drivers & Firmware"}},
        EditionCase{"OnlyHub3", {{"Hub3KX", 1}}, {"General Settings", "Drivers & Firmware", "xHCI Settings"}},
        EditionCase{"OnlyUsb2", {{"USB2KX", 1}}, {"General Settings", "Drivers & Firmware", "Waivers"}},
        EditionCase{"ThisBuild",
                    {{"USB3KX", 1}, {"XHCIKX", 1}, {"Hub3KX", 1}},
                    {"General Settings", "Drivers & Firmware", "Waivers", "xHCI Settings"}},
        EditionCase{"Everything",
                    {{"USB2KX", 1}, {"USB3KX", 1}, {"XHCIKX", 1}, {"MAUSBKX", 1}, {"USB4KX", 1}},
                    kAllCaptions}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  // When false, the key with the installed editions is not written at all, which is a different
  // failure from a bad value in it.
  bool writeKey;
  std::vector<uint8_t> extraValue;  // written as a string value named "Odd"
};

class StartFailure : public ProgramFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, EndsTheStartWithTheErrorMessage) {
  // The odd value is added next to two good ones, so the second case shows that a single
  // unreadable value fails the whole list.
  if (GetParam().writeKey) {
    Install({{"USB3KX", 1}, {"MAUSBKX", 1}});
    if (!GetParam().extraValue.empty()) {
      SetBytes("SOFTWARE\\Orvane\\Installed", "Odd", kx::platform::kRegSz, GetParam().extraValue);
    }
  }
  EXPECT_FALSE(Start());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].caption, QStringLiteral("RigPrefs Error"));
  EXPECT_TRUE(messages[0].error);
  EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("Unable to get Installed Product List.\n\n")));
  // The message must also name the store's root directory, so that the user can see where the list
  // was looked for.
  EXPECT_TRUE(messages[0].text.contains(QString::fromStdString(root.string()))) << messages[0].text.toStdString();
  // A failed start leaves no sheet behind, so code that runs after Start has to check its result
  // before using the sheet.
  EXPECT_EQ(app->Sheet(), nullptr);
}

// The numbers are 32 bits wide, so five bytes cannot fit. Shorter values are accepted, as the next
// test shows.
INSTANTIATE_TEST_SUITE_P(Frame, StartFailure,
                         ::testing::Values(FailureCase{"NoInstalledKey", false, {}},
                                           FailureCase{"AStringLongerThanFourBytes", true, {'1', '2', '3', '4', '5'}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFixture, ShortValuesUnderInstalledReadAsTheirBytes) {
  Install({{"USB3KX", 1}});
  // Two bytes are read with the low one first and the upper half filled with zeros: 02 01 gives
  // 0x0102.
  SetBytes("SOFTWARE\\Orvane\\Installed", "XHCIKX", kx::platform::kRegBinary, {0x02, 0x01});
  // The value's type does not matter and the text is not parsed. The character '0' is the byte
  // 0x30, so this string gives 0x30 and not 0.
  SetBytes("SOFTWARE\\Orvane\\Installed", "Hub3KX", kx::platform::kRegSz, {'0', '\0'});
  ASSERT_TRUE(rigprefs::LoadInstalledProducts());
  EXPECT_EQ(rigprefs::InstalledProducts().at("XHCIKX"), 0x0102u);
  EXPECT_EQ(rigprefs::InstalledProducts().at("Hub3KX"), 0x30u);
  EXPECT_TRUE(rigprefs::IsProductInstalled("USB3KX"));
  EXPECT_FALSE(rigprefs::IsProductInstalled("usb3kx"));
  EXPECT_FALSE(rigprefs::IsProductInstalled("MAUSBKX"));
}

// ---- registry functions ------------------------------------------------------------------

TEST_F(StoreFixture, StringsAreReadUpToTheirFirstNulAndWrittenAsText) {
  // Reading stops at the zero, so the c behind it is dropped. The next value has no terminator and
  // is not of a string type, and it is still read as text.
  SetBytes("SOFTWARE\\A", "Nul", kx::platform::kRegSz, {'a', 'b', '\0', 'c'});
  SetBytes("SOFTWARE\\A", "Untyped", kx::platform::kRegBinary, {'x', 'y'});
  QString text = QStringLiteral("kept");
  EXPECT_TRUE(rigprefs::ReadRegistryString("SOFTWARE\\A", "Nul", text));
  EXPECT_EQ(text, QStringLiteral("ab"));
  EXPECT_TRUE(rigprefs::ReadRegistryString("SOFTWARE\\A", "Untyped", text));
  EXPECT_EQ(text, QStringLiteral("xy"));
  // The text is set again so that the two failed reads can be seen to leave the caller's value
  // alone; a default put in beforehand survives.
  text = QStringLiteral("kept");
  EXPECT_FALSE(rigprefs::ReadRegistryString("SOFTWARE\\A", "Missing", text));
  EXPECT_FALSE(rigprefs::ReadRegistryString("SOFTWARE\\Missing", "Nul", text));
  EXPECT_EQ(text, QStringLiteral("kept"));

  // Writes create the keys on the way; a null text is an empty one.
  EXPECT_TRUE(rigprefs::WriteRegistryString("SOFTWARE\\B\\C\\D", "Path", QStringLiteral("/stacks/é/")));
  // The text is stored as UTF-8, in which the é takes the two bytes C3 A9.
  EXPECT_EQ(Text("SOFTWARE\\B\\C\\D", "Path"), std::optional<std::string>("/stacks/\xC3\xA9/"));
  EXPECT_TRUE(rigprefs::WriteRegistryString("SOFTWARE\\B", "Null", nullptr));
  EXPECT_EQ(Text("SOFTWARE\\B", "Null"), std::optional<std::string>(""));
}

TEST_F(StoreFixture, BinaryReadsCopyNoMoreThanTheCapacity) {
  SetBytes("SOFTWARE\\A", "Long", kx::platform::kRegBinary, {1, 2, 3, 4, 5, 6});
  // The buffer is one byte larger than the capacity passed in. The fourth 9 is a guard that
  // changes if the read copies more than it may.
  uint8_t buffer[4] = {9, 9, 9, 9};
  rigprefs::ReadRegistryBinary("SOFTWARE\\A", "Long", 3, buffer);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 9}));
  // A missing value leaves the buffer as it was, and a null buffer is accepted without a crash, so
  // callers need no check of their own.
  rigprefs::ReadRegistryBinary("SOFTWARE\\A", "Missing", 4, buffer);
  rigprefs::ReadRegistryBinary("SOFTWARE\\A", "Long", 4, nullptr);
  EXPECT_EQ(buffer[3], 9);
  // A length of zero or a null source writes nothing, not even an empty value under that name.
  rigprefs::WriteRegistryBinary("SOFTWARE\\A", "Empty", 0, buffer);
  rigprefs::WriteRegistryBinary("SOFTWARE\\A", "Null", 4, nullptr);
  EXPECT_FALSE(Bytes("SOFTWARE\\A", "Empty"));
  EXPECT_FALSE(Bytes("SOFTWARE\\A", "Null"));
}

TEST(RegistryKeys, KeysAreTheOnesTheReadersUse) {
  EXPECT_EQ(rigprefs::InitKXKey(), "SOFTWARE\\Orvane\\Tarkel");
  std::string benchCoreKey;
  // This function belongs to the other library, which builds the path on its own. The two must
  // agree, or the suite would not find the settings written here.
  GetKXKey(benchCoreKey);
  // Key paths compare without case in the store.
  EXPECT_EQ(QString::fromStdString(rigprefs::InitKXKey()).compare(QString::fromStdString(benchCoreKey),
                                                                   Qt::CaseInsensitive),
            0);
  std::string product;
  // The key comes back through the first argument; the product's name is simply added behind the
  // common prefix.
  rigprefs::MakeProductKey(product, "MAUSBKX");
  EXPECT_EQ(product, "SOFTWARE\\Orvane\\MAUSBKX");
  EXPECT_EQ(rigprefs::InstalledKey(), "SOFTWARE\\Orvane\\Installed");
}

// One text goes through both the signed and the unsigned parser. A value column counts just where
// the flag before it is true; the zeros beside a false flag are fillers.
struct NumberCase {
  const char* text;
  bool signedOk;
  int32_t signedValue;
  bool unsignedOk;
  uint32_t unsignedValue;
};

class NumberExchange : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberExchange, ParsesWholeNumbersWithinThirtyTwoBits) {
  const NumberCase& c = GetParam();
  // The start value 77 appears in no row, so a parser that reports success without storing a
  // number is caught.
  int32_t s = 77;
  uint32_t u = 77;
  EXPECT_EQ(rigprefs::ParseInt32(QString::fromUtf8(c.text), s), c.signedOk);
  EXPECT_EQ(rigprefs::ParseUint32(QString::fromUtf8(c.text), u), c.unsignedOk);
  if (c.signedOk) {
    EXPECT_EQ(s, c.signedValue);
  }
  if (c.unsignedOk) {
    EXPECT_EQ(u, c.unsignedValue);
  }
}

// The rows sit on the limits. 2147483648 is one too large for signed but fits unsigned,
// -2147483648 is the other way round, and 4294967296 fits neither. The last text would overflow 64
// bits too, so a wider intermediate type must not wrap unnoticed. Blanks around a number and a
// plus sign are accepted.
INSTANTIATE_TEST_SUITE_P(Frame, NumberExchange,
                         ::testing::Values(NumberCase{"300", true, 300, true, 300},
                                           NumberCase{" 42 ", true, 42, true, 42},
                                           NumberCase{"-5", true, -5, false, 0},
                                           NumberCase{"+7", true, 7, true, 7},
                                           NumberCase{"", false, 0, false, 0},
                                           NumberCase{"-", false, 0, false, 0},
                                           NumberCase{"12a", false, 0, false, 0},
                                           NumberCase{"2147483647", true, 2147483647, true, 2147483647u},
                                           NumberCase{"2147483648", false, 0, true, 2147483648u},
                                           NumberCase{"-2147483648", true, INT32_MIN, false, 0},
                                           NumberCase{"4294967296", false, 0, false, 0},
                                           NumberCase{"99999999999999999999999", false, 0, false, 0}));

// ---- OK, Apply and Cancel --------------------------------------------------------------------

TEST_F(ProgramFixture, OkWithOnlyTheGeneralPageOpenWritesItsThreeValues) {
  InstallOnly({"USB3KX", "XHCIKX", "MAUSBKX"});
  ASSERT_TRUE(Start());
  // The list is taken after the start, so anything the start itself stored is not counted as
  // written by OK.
  const std::vector<std::string> before = AllValues();
  Sheet().PressOk();
  EXPECT_FALSE(Sheet().isVisible());
  std::vector<std::string> written = AllValues();
  std::vector<std::string> expected = before;
  // Adding exactly three names to the old list also shows that pages which were not opened created
  // no values, although their editions are installed.
  for (const char* name : {"CertificationMode", "KXLogVerbosity", "KXMinimumDisplayUpdateTime"}) {
    expected.push_back(std::string(kSettingsKey) + "|" + name);
  }
  // The new names were put at the end, so the list is sorted again to match the order AllValues
  // returns.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  // Nothing was changed on the page, so these are its defaults: certification off, verbosity 3 and
  // an update time of 300.
  EXPECT_EQ(Dword(kSettingsKey, "CertificationMode"), 0u);
  EXPECT_EQ(Dword(kSettingsKey, "KXLogVerbosity"), 3u);
  EXPECT_EQ(Dword(kSettingsKey, "KXMinimumDisplayUpdateTime"), 300u);
}

TEST_F(ProgramFixture, CancelWritesNothingEvenAfterChangesOnOpenedPages) {
  InstallOnly({"USB3KX", "XHCIKX"});
  ASSERT_TRUE(Start());
  // Page opens the page as a user would. An opened page takes part in OK and Apply, which makes it
  // the interesting case for Cancel.
  auto& xhci = Page<rigprefs::CXHCISettingsDlg>();
  Find<QCheckBox>(xhci, rigprefs::CXHCISettingsDlg::IDC_STOP_ON_ERROR)->click();
  auto& general = Page<CGeneralSettingsDlg>();
  Find<QCheckBox>(general, CGeneralSettingsDlg::IDC_CERTIFICATION_MODE)->click();
  // The enabled button shows that the clicks registered. Without this check the test would also
  // pass if nothing had changed in the first place.
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  const std::vector<std::string> before = AllValues();
  Sheet().PressCancel();
  EXPECT_EQ(AllValues(), before);
}

TEST_F(ProgramFixture, ApplyFollowsTheModifiedPagesAndWritesEveryOpenedPage) {
  InstallOnly({"USB3KX", "XHCIKX"});
  ASSERT_TRUE(Start());
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  auto& general = Page<CGeneralSettingsDlg>();
  auto* certification = Find<QCheckBox>(general, CGeneralSettingsDlg::IDC_CERTIFICATION_MODE);
  certification->click();
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  // A notification that leaves its member as it was (here a failed exchange)
  // marks the whole page unmodified.
  Type(general, CGeneralSettingsDlg::IDC_UPDATE_TIME, QString());
  EXPECT_EQ(messages.size(), 1u);
  // The click on the check box is still unsaved, yet Apply goes off: a page has a single modified
  // state and not one for each field.
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  Type(general, CGeneralSettingsDlg::IDC_UPDATE_TIME, QStringLiteral("300"));
  EXPECT_TRUE(Sheet().ApplyButton()->isEnabled());
  Page<rigprefs::CWaiversDlg>();  // opened, unchanged: written all the same
  Sheet().ApplyButton()->click();
  EXPECT_FALSE(Sheet().ApplyButton()->isEnabled());
  EXPECT_TRUE(Sheet().isVisible());
  // The click made before the failed exchange is written all the same, because saving takes the
  // page's current values and not its modified state.
  EXPECT_EQ(Dword(kSettingsKey, "CertificationMode"), 1u);
  EXPECT_EQ(Dword(kTestServices, "BT_RemoteWake_Waiver"), 0u);
  EXPECT_EQ(Dword(kTestServices, "WaiverPortNum"), 0u);
  // Dword returns an empty optional for a value that does not exist, so this checks for absence
  // and not for zero.
  EXPECT_FALSE(Dword(kTestServices, "StopOnError")) << "the xHCI page was never opened";
}

TEST_F(ProgramFixture, AFieldWithoutANumberStopsOkWithAMessageAndWritesNothing) {
  InstallOnly({"USB3KX"});
  ASSERT_TRUE(Start());
  auto& xhci = Page<rigprefs::CXHCISettingsDlg>();
  // The general page is opened last and so is the active one when OK is pressed. The check on
  // ActivePage below then shows that OK went back to the page with the bad field.
  Page<CGeneralSettingsDlg>();
  Type(xhci, rigprefs::CXHCISettingsDlg::IDC_IMOD_INTERVAL, QString());
  ASSERT_EQ(messages.size(), 1u) << "every text change runs the exchange";
  EXPECT_EQ(messages[0].text, QString::fromUtf8(rigprefs::kNotAnIntegerText));
  EXPECT_EQ(xhci.m_ImodInterval, 160) << "the member keeps its value";
  Sheet().PressOk();
  // OK runs the exchange once more, which brings the second message and keeps the sheet open.
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(Sheet().isVisible());
  EXPECT_EQ(Sheet().ActivePage(), &xhci);
  // All opened pages are checked before the first one writes. Checking and writing page by page
  // would leave half of the settings stored.
  EXPECT_FALSE(Dword(kSettingsKey, "CertificationMode")) << "no page writes while one holds a bad value";
  Type(xhci, rigprefs::CXHCISettingsDlg::IDC_IMOD_INTERVAL, QStringLiteral("80"));
  Sheet().PressOk();
  EXPECT_FALSE(Sheet().isVisible());
  // After the correction the same sheet can be closed with OK; the earlier failure leaves nothing
  // behind that blocks it.
  EXPECT_EQ(Dword("System\\CurrentControlSet\\SERVICES\\xHCIPort\\Parameters", "IMODInterval"), 80u);
}

// The readers of the suite find what the program wrote.
TEST_F(ProgramFixture, BenchCoreReadsTheGeneralValuesWritten) {
  InstallOnly({"USB3KX"});
  ASSERT_TRUE(Start());
  auto& general = Page<CGeneralSettingsDlg>();
  Find<QCheckBox>(general, CGeneralSettingsDlg::IDC_CERTIFICATION_MODE)->click();
  Type(general, CGeneralSettingsDlg::IDC_UPDATE_TIME, QStringLiteral("450"));
  Sheet().PressOk();
  uint32_t value = 0;
  // Reading through the other library's function and its own key checks path, value name and
  // number type together, which the fixture's helpers alone could not show.
  ASSERT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), "CertificationMode", &value));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), "KXMinimumDisplayUpdateTime", &value));
  EXPECT_EQ(value, 450u);
  // This value was not touched on the page; it is written with the others, so a reader finds the
  // default 3 and not an absent value.
  ASSERT_TRUE(TS_GetRegistryDword(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), "KXLogVerbosity", &value));
  EXPECT_EQ(value, 3u);
}

}  // namespace
}  // namespace rptest
