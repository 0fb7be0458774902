// The suite list and suite loading behind the main dialog, offscreen: which
// files the edition lists (product name, LoadAll, the schema, several dots),
// suite filters and a suite the filter excludes, validation failures and
// where a relative name is looked for.
#include "program_fixture.h"

#include <planreader/engine/CallTree.h>
#include <planreader/views/DocDisplay.h>
#include <planreader/views/qt/ListBoxFilterable.h>
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>

#include <QComboBox>
#include <QTest>

namespace wbprog {
namespace {

// One group with one runnable function, for suites that are to differ only in their name and
// attributes.
const std::string kGroups = R"(  <Group name="Checks">
    <Function name="Fix_NoArgs" label="Only check" type="PassFailTest"/>
  </Group>)";

class SuiteList : public ControllerTest {
 protected:
  void WriteEditionSuites() {
    // The products are split at the semicolon and matched without regard to case or outer blanks,
    // so the product name GADGET with a blank before it finds this entry.
    WriteSuite("alpha.kxtests", FixtureSuite("Alpha", kGroups, R"(products="Widget; Gadget ")"));
    WriteSuite("beta.kxtests", FixtureSuite("Beta", kGroups, R"(products="other")"));
    // Listed for every product because of alwaysload, whose value counts in capitals too, although
    // products names another one.
    WriteSuite("common.kxtests", FixtureSuite("Common", kGroups, R"(alwaysload="TRUE" products="other")"));
    // An empty products list restricts nothing, so this suite also appears for the product thing.
    WriteSuite("open.kxtests", FixtureSuite("Open", kGroups, R"(products="")"));
    // Only the last extension is removed, leaving v1.2 as the listed name.
    WriteSuite("v1.2.kxtests", FixtureSuite("Versioned", kGroups, R"(products="other")"));
    // Has the right extension but content the schema does not allow, so no case lists it;
    // notes.txt drops out by its extension.
    WriteSuite("broken.kxtests", "<TestSuite xmlns=\"urn:orvane:tarkel:KXTestSuite\"><Nonsense/></TestSuite>");
    WriteSuite("notes.txt", "not a suite");
  }
};

struct ListingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> commandLine;
  std::vector<std::pair<std::string, std::string>> ini;
  std::vector<std::u16string> listed;
};

// SuiteList already brings in testing::Test, so only the parameter interface is added.
// TestWithParam would add a second testing::Test base and make its members ambiguous.
class Listing : public SuiteList, public testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, TheEditionAdmitsItsSuites) {
  WriteEditionSuites();
  // Product name and LoadAll go in before Open, because the list is already built when Open
  // returns.
  for (const auto& [key, value] : GetParam().commandLine) CommandLineArg(key, value);
  for (const auto& [key, value] : GetParam().ini) IniArg(key, value);
  Open();
  EXPECT_EQ(ListedSuites(), GetParam().listed);
  // The first entry is selected and loaded.
  EXPECT_EQ(dialog->SuiteList().GetCurSel(), 0);
  EXPECT_TRUE(Enabled(EControlId::Run));
  EXPECT_NE(Output().find("Validating \"" + U8(GetParam().listed.front()) + ".kxtests\""), std::string::npos);
}

// With the product thing, alpha, beta and v1.2 name other products and drop out; common stays
// through alwaysload and open through its empty list. LoadAll brings the three back. An empty
// product name acts like none at all and does not narrow the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    testing::Values(ListingCase{"NoProductName", {}, {}, {u"alpha", u"beta", u"common", u"open", u"v1.2"}},
                    ListingCase{"ProductNameAnyCase", {{"productname", " GADGET"}}, {}, {u"alpha", u"common", u"open"}},
                    ListingCase{"ProductNameNotNamed", {{"productname", "thing"}}, {}, {u"common", u"open"}},
                    ListingCase{"LoadAllOverridesTheProduct",
                                {{"productname", "thing"}},
                                {{"LoadAll", "true"}},
                                {u"alpha", u"beta", u"common", u"open", u"v1.2"}},
                    ListingCase{"EmptyProductNameIsNone", {{"productname", ""}}, {}, {u"alpha", u"beta", u"common", u"open", u"v1.2"}}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

TEST_F(SuiteList, AFolderWithoutSuitesSaysSoAndOffersNothingToRun) {
  WriteSuite("broken.kxtests", "<TestSuite/>");
  Open();
  // The placeholder stands for no file, so the list is disabled as well as Run.
  EXPECT_EQ(ListedSuites(), std::vector<std::u16string>{u"<<No Test Suites found>>"});
  EXPECT_FALSE(Enabled(EControlId::Run));
  EXPECT_FALSE(Enabled(EControlId::SuiteList));
}

TEST_F(SuiteList, RefreshFindsANewSuite) {
  WriteSuite("open.kxtests", FixtureSuite("Open", kGroups));
  Open();
  ASSERT_EQ(ListedSuites(), std::vector<std::u16string>{u"open"});
  WriteSuite("added.kxtests", FixtureSuite("Added", kGroups));
  Click(EControlId::RefreshSuites);
  // The new file sorts before open, so entry 0 is now another suite, and the log name Added below
  // shows that the refresh loaded it too.
  EXPECT_EQ(ListedSuites(), (std::vector<std::u16string>{u"added", u"open"}));
  EXPECT_EQ(dialog->SuiteList().GetCurSel(), 0);
  EXPECT_EQ(controller->SuiteLogFileName(), u"Added");
}

// Filters from the start-up hook: a restricted filter that hides the suites
// it does not name lists only those; one that does not hide them lists every
// suite and marks the excluded ones, which stay selectable but cannot run.
TEST_F(SuiteList, AFilterHidesOrMarksTheSuitesItExcludes) {
  WriteSuite("a_usb4.kxtests", FixtureSuite("USB4 suite", kGroups, R"(configurations="usb4")"));
  WriteSuite("b_xhci.kxtests", FixtureSuite("xHCI suite", kGroups, R"(configurations="xhci")"));
  WriteSuite("c_any.kxtests", FixtureSuite("Any suite", kGroups));
  KXCustomConfiguration configuration(true, std::string("All Test Suites"));
  // The last argument decides whether excluded suites are hidden (true) or only marked (false).
  // Both filters name the same configuration, so nothing else separates their results. c_any names
  // no configuration and passes either filter.
  configuration.TestSuiteFilters().AddFilter("USB4 only", {"usb4"}, true);
  configuration.TestSuiteFilters().AddFilter("USB4 marked", {"usb4"}, false);
  // Has to be in place before Open, after which the filter box is expected to be filled. The state
  // receives an address, so configuration must live as long as the dialog uses it.
  CAppState::CustomConfiguration(&configuration);

  CWorkbenchDlg& dlg = Open();
  QComboBox& filters = dlg.FilterCombo();
  ASSERT_EQ(filters.count(), 3);
  EXPECT_EQ(filters.itemText(0).toStdString(), "<All Test Suites>");
  EXPECT_EQ(ListedSuites(), (std::vector<std::u16string>{u"a_usb4", u"b_xhci", u"c_any"}));

  filters.setCurrentIndex(1);  // rebuilds the list and selects its first entry
  EXPECT_EQ(ListedSuites(), (std::vector<std::u16string>{u"a_usb4", u"c_any"}));
  EXPECT_TRUE(Enabled(EControlId::Run));

  filters.setCurrentIndex(2);
  EXPECT_EQ(ListedSuites(), (std::vector<std::u16string>{u"a_usb4", u"b_xhci", u"c_any"}));
  Select(u"b_xhci");
  EXPECT_NE(dlg.SuiteList().GetItemFilterStatus(IndexOf(u"b_xhci")), 0);
  EXPECT_FALSE(dlg.SuiteAdmitted());
  EXPECT_FALSE(Enabled(EControlId::Run));
  EXPECT_FALSE(Enabled(EControlId::Compliance));
  EXPECT_FALSE(Enabled(EControlId::Debug));
  Click(EControlId::Run);  // does nothing: the suite may not run under this filter
  EXPECT_FALSE(dlg.IsRunning());
  EXPECT_FALSE(controller->RunThreadActive());
  dlg.SuiteList().setCurrentRow(IndexOf(u"c_any"));
  EXPECT_TRUE(dlg.SuiteAdmitted());
  EXPECT_TRUE(Enabled(EControlId::Run));
}

TEST_F(SuiteList, AFileChangedAfterListingFailsWithItsReasonAndLine) {
  WriteSuite("first.kxtests", FixtureSuite("First", kGroups));
  WriteSuite("second.kxtests", FixtureSuite("Second", kGroups));
  Open();
  ASSERT_EQ(ListedSuites(), (std::vector<std::u16string>{u"first", u"second"}));
  WriteSuite("second.kxtests", "<?xml version=\"1.0\"?>\n"
                               "<TestSuite xmlns=\"urn:orvane:tarkel:KXTestSuite\" name=\"Second\">\n"
                               "  <Unknown/>\n"
                               "</TestSuite>\n");
  Select(u"second");
  const std::string output = Output();
  EXPECT_NE(output.find("Validating \"second.kxtests\" with MSXML Version 6..."), std::string::npos) << output;
  // The position is kept so that Source and Line are searched for behind it and belong to this
  // report.
  const size_t failure = output.find("Validation failed on second.kxtests\nMSXML Version 6\n=====================\nReason: ");
  ASSERT_NE(failure, std::string::npos) << output;
  EXPECT_NE(output.find("\nSource: ", failure), std::string::npos);
  EXPECT_NE(output.find("\nLine: ", failure), std::string::npos);
  // Open had already loaded first.kxtests, so this also requires that selecting another suite does
  // not leave an earlier success message in the output.
  EXPECT_EQ(output.find("Validation succeeded!"), std::string::npos);
  EXPECT_FALSE(Enabled(EControlId::Run));
  EXPECT_EQ(dialog->Engine().Tree().GetRootItem(), nullptr);  // the tree stays empty
}

TEST_F(SuiteList, ASuiteTheReaderRefusesLeavesTheTreeEmpty) {
  // Valid by the schema, but its iteration can never end: refused while read.
  std::string text = FixtureSuite("Endless", R"(  <Group name="Forever" from="0" to="300" iterator="b">
    <Function name="Fix_NoArgs"/>
  </Group>)");
  const std::string context = "<Local name=\"Context\" type=\"PVOID\"/>";
  // A BYTE holds 0 to 255, so b can never reach the 300 at which the group would stop. The
  // declaration goes in directly behind the Context element, which the fixture's text has to
  // contain in exactly this spelling.
  text.insert(text.find(context) + context.size(), "\n    <Local name=\"b\" type=\"BYTE\" value=\"0\"/>");
  WriteSuite("endless.kxtests", text);
  Open();
  const std::string output = Output();
  EXPECT_NE(output.find("Validation succeeded!"), std::string::npos) << output;
  EXPECT_NE(output.find("can never end its iteration"), std::string::npos) << output;
  EXPECT_FALSE(Enabled(EControlId::Run));
  EXPECT_EQ(dialog->Engine().Tree().GetRootItem(), nullptr);
}

// The suite is validated from the folder the program started in, even when
// the working folder has changed since.
TEST_F(SuiteList, ARelativeNameIsTakenFromTheStartFolder) {
  WriteSuite("home.kxtests", FixtureSuite("Home", kGroups));
  Open();
  const std::filesystem::path elsewhere = Suites() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::current_path(elsewhere);
  // The new working folder holds no home.kxtests, so the bare name can be found only through the
  // start folder.
  controller->LoadSuite(*dialog, u"home.kxtests");
  EXPECT_NE(Output().find("Validation succeeded!"), std::string::npos);
  EXPECT_TRUE(Enabled(EControlId::Run));
  EXPECT_EQ(controller->SuiteLogFileName(), u"Home");
}

TEST_F(SuiteList, SelectingASuiteClosesTheSummaryWindowAndClearsTheDirtyFlag) {
  WriteSuite("one.kxtests", FixtureSuite("One", kGroups));
  WriteSuite("two.kxtests", FixtureSuite("Two", kGroups));
  Open();
  CSuiteTreeItem* root = dialog->Engine().Tree().GetRootItem();
  ASSERT_NE(root, nullptr);
  const QRect row = dialog->Tree().visualItemRect(dialog->Tree().WidgetItem(root));
  // The click falls 3 pixels inside the right edge of the root's row, at half its height; a right
  // click there opens the summary window.
  QTest::mouseClick(dialog->Tree().viewport(), Qt::RightButton, {}, QPoint(row.right() - 3, row.center().y()));
  ASSERT_NE(dialog->TestInfoWindow(), nullptr);
  // Set by hand, so that the check after the selection has a raised flag to find cleared.
  dialog->Tree().SetDirtyFlag(true);
  Select(u"two");
  EXPECT_EQ(dialog->TestInfoWindow(), nullptr);
  EXPECT_FALSE(dialog->Tree().IsDirtyFlag());
  EXPECT_EQ(controller->SuiteLogFileName(), u"Two");
}

}  // namespace
}  // namespace wbprog
