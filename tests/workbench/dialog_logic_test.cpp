// The main dialog's rules without widgets: the enable table's special rows,
// the run-type and prompt truth table, the layout arithmetic, the summary
// window's text and place, the exception text and the About texts.
#include <workbench/DialogLogic.h>

#include <gtest/gtest.h>

#include <map>

namespace {

// Calls the decision functions behind the main dialog with plain input structs and compares what
// they return, so no QApplication, fixture or widget is needed. The functions hand back a list of
// control ids with flags, a set of flags, a rectangle or a text, and applying these to the real
// controls is left to the dialog. AsMap turns an enable list into a map so that a test can look a
// control up by its id. The tests share no state and can run in whatever order.
std::map<EControlId, bool> AsMap(const std::vector<std::pair<EControlId, bool>>& list) {
  std::map<EControlId, bool> out;
  for (const auto& [id, enabled] : list) {
    // emplace keeps the first value when the id is already there and reports false, so without
    // this check a second row with a different flag would go unnoticed.
    EXPECT_TRUE(out.emplace(id, enabled).second) << "listed twice: " << static_cast<int>(id);
  }
  return out;
}

// One input struct is changed a field at a time. The run type stays Debug throughout, so the label
// going from true to false comes from `running` alone.
TEST(RunningStateEnables, TheLiveReportAndTheDebugLabelFollowRunningNotIdle) {
  CRunningStateInputs in;
  in.reportExists = true;
  in.running = true;
  in.runType = RUN_TYPE_DEBUG;
  auto running = AsMap(RunningStateEnables(in));
  EXPECT_TRUE(running[EControlId::LaunchReportViewer]);  // an earlier run's report while this one runs
  EXPECT_TRUE(running[EControlId::SelectTestLabel]);
  EXPECT_FALSE(running[EControlId::OpenReportsDirectory]);
  EXPECT_FALSE(running[EControlId::SuiteList]);
  EXPECT_FALSE(running[EControlId::Exit]);

  in.running = false;
  auto idle = AsMap(RunningStateEnables(in));
  EXPECT_FALSE(idle[EControlId::LaunchReportViewer]);  // the end of a run enables it on its own
  EXPECT_FALSE(idle[EControlId::SelectTestLabel]);
  EXPECT_TRUE(idle[EControlId::OpenReportsDirectory]);
  EXPECT_TRUE(idle[EControlId::Description]);

  // Still idle, so the reports directory now depends on the report alone: true with a report,
  // false without.
  in.reportExists = false;
  EXPECT_FALSE(AsMap(RunningStateEnables(in))[EControlId::OpenReportsDirectory]);
}

// count() tells a missing row from a row that says false. A missing row means the table has no
// opinion on the control.
TEST(RunningStateEnables, ControlsThisEditionHidesAreLeftAlone) {
  CRunningStateInputs in;
  auto plain = AsMap(RunningStateEnables(in));
  EXPECT_EQ(plain.count(EControlId::FilterCombo), 0u);
  EXPECT_EQ(plain.count(EControlId::FiltersLabel), 0u);
  EXPECT_EQ(plain.count(EControlId::ValidateOnly), 0u);
  EXPECT_EQ(plain.count(EControlId::DeviceInfo), 0u);
  EXPECT_EQ(plain.count(EControlId::RefreshSuites), 1u);
  EXPECT_EQ(plain.count(EControlId::Run), 0u);            // Run turns into Abort instead
  EXPECT_EQ(plain.count(EControlId::UpdateDisplay), 0u);  // always available

  in.filtersVisible = in.developmentMode = in.certificationMode = true;
  in.running = true;
  auto all = AsMap(RunningStateEnables(in));
  // at() throws when the id isn't listed, so these lines demand that the row exists as well as
  // that it is false. operator[] would make up a false entry.
  EXPECT_FALSE(all.at(EControlId::FilterCombo));
  EXPECT_FALSE(all.at(EControlId::ValidateOnly));
  EXPECT_FALSE(all.at(EControlId::DeviceInfo));
}

// One row of the truth table: three inputs, then the two expected prompt results. The radio
// buttons and the prompt type are derived from these in the loop.
struct ModeCase {
  ERunType runType;
  bool supports;
  bool choice;
  bool promptEnabled;
  bool promptChecked;
};

// The eight rows cover two run types times two flags. Compliance never prompts; Debug without
// support shows a ticked, disabled box whatever the choice; Debug with support follows the choice,
// so {Debug, true, false} gives an enabled, unticked box and PROMPT_TYPE_NONE.
TEST(SyncModeControls, TruthTable) {
  const ModeCase cases[] = {
      {RUN_TYPE_COMPLIANCE, false, false, false, false}, {RUN_TYPE_COMPLIANCE, false, true, false, false},
      {RUN_TYPE_COMPLIANCE, true, false, false, false},  {RUN_TYPE_COMPLIANCE, true, true, false, false},
      {RUN_TYPE_DEBUG, false, false, false, true},       {RUN_TYPE_DEBUG, false, true, false, true},
      {RUN_TYPE_DEBUG, true, false, true, false},        {RUN_TYPE_DEBUG, true, true, true, true},
  };
  for (const ModeCase& c : cases) {
    // The rows fail on the same source lines, so the trace is what tells which row went wrong.
    SCOPED_TRACE(testing::Message() << c.runType << c.supports << c.choice);
    const CModeControls out = SyncModeControls(CModeInputs{c.runType, c.supports, c.choice});
    EXPECT_EQ(out.complianceChecked, c.runType == RUN_TYPE_COMPLIANCE);
    EXPECT_EQ(out.debugChecked, c.runType == RUN_TYPE_DEBUG);
    EXPECT_EQ(out.promptEnabled, c.promptEnabled);
    EXPECT_EQ(out.promptChecked, c.promptChecked);
    EXPECT_EQ(out.promptType, c.promptChecked ? PROMPT_TYPE_PROMPT : PROMPT_TYPE_NONE);
  }
}

// The first argument is the run type being left, the second the one being selected, the third the
// validate-only box.
TEST(SelectRunType, ComplianceTicksAllAndDebugFollowsValidateOnly) {
  CRunTypeSelection compliance = SelectRunTypeDecision(RUN_TYPE_DEBUG, RUN_TYPE_COMPLIANCE, false, false);
  EXPECT_TRUE(compliance.clearDirtyFlag);
  EXPECT_EQ(compliance.checkAll, 1);
  EXPECT_FALSE(compliance.treeWindowBackground);
  EXPECT_TRUE(compliance.treeReadOnly);
  // An optional holding false means "set it to false", while an empty optional means "leave it
  // alone". The EXPECT_FALSE lines on these two fields below therefore check for emptiness.
  EXPECT_EQ(compliance.onlyValidate, std::optional<bool>(false));
  EXPECT_EQ(compliance.selectTestEnabled, std::optional<bool>(false));

  EXPECT_FALSE(SelectRunTypeDecision(RUN_TYPE_COMPLIANCE, RUN_TYPE_COMPLIANCE, true, true).clearDirtyFlag);
  EXPECT_FALSE(SelectRunTypeDecision(RUN_TYPE_COMPLIANCE, RUN_TYPE_COMPLIANCE, true, true).treeReadOnly);
  EXPECT_EQ(SelectRunTypeDecision(RUN_TYPE_COMPLIANCE, RUN_TYPE_COMPLIANCE, true, false).onlyValidate,
            std::optional<bool>(true));

  CRunTypeSelection debug = SelectRunTypeDecision(RUN_TYPE_COMPLIANCE, RUN_TYPE_DEBUG, false, false);
  EXPECT_EQ(debug.checkAll, 0);
  EXPECT_TRUE(debug.treeWindowBackground);
  EXPECT_FALSE(debug.treeReadOnly);
  EXPECT_FALSE(debug.onlyValidate);  // Debug leaves the flag as the box set it
  EXPECT_EQ(debug.selectTestEnabled, std::optional<bool>(true));
  // In Debug the ticks follow validate-only: 0 above with the box off, 1 here with it on.
  EXPECT_EQ(SelectRunTypeDecision(RUN_TYPE_DEBUG, RUN_TYPE_DEBUG, true, false).checkAll, 1);
  EXPECT_FALSE(SelectRunTypeDecision(RUN_TYPE_DEBUG, RUN_TYPE_DEBUG, true, true).selectTestEnabled);
}

TEST(Layout, CuttingToTheWorkAreaMovesAndShrinksTheRightControls) {
  EXPECT_EQ(ClipToWorkArea(CSizeI{900, 800}, CSizeI{640, 480}), (CSizeI{640, 480}));
  EXPECT_EQ(ClipToWorkArea(CSizeI{600, 400}, CSizeI{640, 480}), (CSizeI{600, 400}));
  EXPECT_EQ(LayoutShortfall(CSizeI{900, 800}, CSizeI{640, 800}), (CSizeI{260, 0}));

  const CRectI r{100, 600, 50, 20};
  const CSizeI cut{260, 320};
  // The cut is taken off according to the anchor. Run only moves up, 600 - 320 = 280, while Exit
  // also moves left, 100 - 260 = -160, and a negative position is let through.
  EXPECT_EQ(ApplyShortfall(r, AnchorOf(EControlId::Run), cut), (CRectI{100, 280, 50, 20}));
  EXPECT_EQ(ApplyShortfall(r, AnchorOf(EControlId::Exit), cut), (CRectI{-160, 280, 50, 20}));
  EXPECT_EQ(ApplyShortfall(CRectI{10, 300, 400, 500}, AnchorOf(EControlId::Tree), cut), (CRectI{10, 300, 400, 180}));
  EXPECT_EQ(ApplyShortfall(CRectI{400, 30, 450, 600}, AnchorOf(EControlId::Output), cut),
            (CRectI{400, 30, 190, 280}));
  EXPECT_EQ(ApplyShortfall(r, AnchorOf(EControlId::SuiteList), cut), r);
  // Sizes stop at zero: 100 - 500 becomes 0, not -400, and the corner stays put.
  EXPECT_EQ(ApplyShortfall(CRectI{0, 0, 100, 100}, EAnchor::GrowDownRight, CSizeI{500, 500}), (CRectI{0, 0, 0, 0}));

  // Growth uses the same anchors with the sign turned round: Output becomes 50 + 40 = 90 wide and
  // 20 + 30 = 50 high.
  const CSizeI grow{40, 30};
  EXPECT_EQ(ApplyDynamicLayout(r, AnchorOf(EControlId::Description), grow), (CRectI{100, 630, 50, 20}));
  EXPECT_EQ(ApplyDynamicLayout(r, AnchorOf(EControlId::UpdateDisplay), grow), (CRectI{140, 630, 50, 20}));
  EXPECT_EQ(ApplyDynamicLayout(r, AnchorOf(EControlId::Tree), grow), (CRectI{100, 600, 50, 50}));
  EXPECT_EQ(ApplyDynamicLayout(r, AnchorOf(EControlId::Output), grow), (CRectI{100, 600, 90, 50}));
  EXPECT_EQ(ApplyDynamicLayout(r, AnchorOf(EControlId::TestModeGroup), grow), r);

  // Two thirds, rounded down: 1280 / 3 gives 426 and 962 / 3 gives 320.
  EXPECT_EQ(MinimumTrackSize(CSizeI{640, 481}), (CSizeI{426, 320}));
  // Dialog units: x by a quarter, y by an eighth of the base units, rounded.
  EXPECT_EQ(DialogUnitsToPixels(CRectI{10, 12, 55, 8}, 6, 13), (CRectI{15, 20, 83, 13}));
}

TEST(SummaryWindow, CountsTextAndPlace) {
  // The aborted count is passed before the failed one, but the text prints Failed first. The total
  // is 5 + 1 + 0 + 2 = 8.
  EXPECT_EQ(FormatSummaryCounts(5, 1, 0, 2),
            u"  Tests run: 8\n    Passed: 5\n    Passed (with warnings): 1\n    Failed: 2\n    Failed (Aborted): 0");
  const CSizeI size{300, 200};
  // The window stands on the given point: y is 500 - 200 = 300. Only the right edge is limited, so
  // 900 + 300 > 1024 moves x back to 1024 - 300 = 724. A remembered position is returned
  // untouched.
  EXPECT_EQ(PlaceSummaryWindow(std::nullopt, size, CPointI{100, 500}, 1024), (CPointI{100, 300}));
  EXPECT_EQ(PlaceSummaryWindow(std::nullopt, size, CPointI{900, 500}, 1024), (CPointI{724, 300}));  // flush right
  EXPECT_EQ(PlaceSummaryWindow(std::nullopt, size, CPointI{100, 50}, 1024), (CPointI{100, -150}));  // above the top
  EXPECT_EQ(PlaceSummaryWindow(CPointI{7, 8}, size, CPointI{900, 500}, 1024), (CPointI{7, 8}));
}

TEST(SmallTexts, ExceptionAndAbout) {
  EXPECT_EQ(ExceptionOutputText("what went wrong", u"TestSuiteException"),
            "\n\n----- \n\nTestSuiteException\nwhat went wrong\n");
  // Without an exception text the caption stands alone, with no empty line after it.
  EXPECT_EQ(ExceptionOutputText(nullptr, u"Unexpected exception caught."),
            "\n\n----- \n\nUnexpected exception caught.\n");
  const CFormatInfo format = ExceptionOutputFormat();
  EXPECT_EQ(format.m_Format.crTextColor, KX_RGB(255, 0, 0));
  EXPECT_EQ(format.m_Format.crBackColor, KX_RGB(255, 255, 0));
  EXPECT_EQ(format.m_Format.wWeight, 700);

  EXPECT_EQ(AboutMenuText(u""), u"&About Tarkel...");
  EXPECT_EQ(AboutMenuText(u"Orvane USB Suite"), u"About Orvane USB Suite...");
  EXPECT_EQ(AboutCaption(u""), u"About Tarkel");
  EXPECT_EQ(AboutCaption(u"Orvane USB Suite"), u"Orvane USB Suite");
}

}  // namespace
