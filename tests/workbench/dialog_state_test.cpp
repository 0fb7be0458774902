// The main dialog's state on real widgets: the enable table in every
// combination, what this edition shows, the run-type and prompt truth table,
// validate-only, suite admission, cutting the window to a small screen and
// resizing it, and closing while a run is under way.
#include "dialog_fixture.h"

#include <planreader/views/qt/ListBoxFilterable.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace wbtest {
namespace {

// Works the real controls by clicks and by the dialog's own state calls, then reads back what is
// enabled, shown, ticked and where it lies, together with the run type, prompt type and
// validate-only flag in CAppState. Enabled and Shown are the probes used throughout. EnableTable
// runs one long test for four editions, and the DialogState tests take one rule at a time.
// Settings, filters and the controller's switches are set before Open, because the dialog takes
// them up while it starts.
bool Enabled(CWorkbenchDlg& dialog, EControlId id) { return dialog.Control(id)->isEnabled(); }
// isHidden() tells whether this control itself was hidden. isVisible() would also be false for a
// shown control whose window isn't on the screen.
bool Shown(CWorkbenchDlg& dialog, EControlId id) { return !dialog.Control(id)->isHidden(); }

struct Edition {
  bool certification;
  bool development;
};

// WithParamInterface adds GetParam() to the usual dialog fixture, so the edition can be read
// before the dialog is opened.
class EnableTable : public DialogTest, public testing::WithParamInterface<Edition> {};

// Two report states, two run types and two running states make eight combinations for each
// edition, 32 over the four.
TEST_P(EnableTable, EveryCombinationOfRunningRunTypeAndReport) {
  const Edition edition = GetParam();
  CWorkbenchDlgSettings settings;
  settings.certificationMode = edition.certification;
  settings.developmentMode = edition.development;
  CWorkbenchDlg& dlg = Open(settings);
  // The three device controls follow certification alone and validate-only follows development
  // alone, so the two flags can be combined freely.
  EXPECT_EQ(Shown(dlg, EControlId::DeviceInfo), edition.certification);
  EXPECT_EQ(Shown(dlg, EControlId::DeviceGroup), edition.certification);
  EXPECT_EQ(Shown(dlg, EControlId::DeviceInfoLabel), edition.certification);
  EXPECT_EQ(Shown(dlg, EControlId::ValidateOnly), edition.development);
  EXPECT_FALSE(Shown(dlg, EControlId::FilterCombo));  // no filters in this edition
  EXPECT_FALSE(Shown(dlg, EControlId::ReadTestSpecification));

  // One dialog goes through the combinations in turn, so a control left over from the state before
  // shows up as a failure in the next.
  for (bool report : {false, true}) {
    for (ERunType type : {RUN_TYPE_COMPLIANCE, RUN_TYPE_DEBUG}) {
      for (bool running : {false, true}) {
        SCOPED_TRACE(testing::Message() << "report " << report << " debug " << type << " running " << running);
        // The running state is set last, so the checks below see the table as it stands with the
        // new report flag and run type already in place.
        dlg.SetReportExists(report);
        dlg.SelectRunType(type);
        dlg.SetRunningState(running);
        const bool idle = !running;
        // These ten depend on nothing but idle or running. ReadTestSpecification is among them
        // although it is hidden here, since a hidden control still has an enabled state.
        for (EControlId id : {EControlId::Compliance, EControlId::Debug, EControlId::SuiteList, EControlId::Exit,
                              EControlId::ReadTestSpecification, EControlId::SelectSuiteLabel,
                              EControlId::DescriptionLabel, EControlId::TestModeGroup, EControlId::Description,
                              EControlId::RefreshSuites}) {
          EXPECT_EQ(Enabled(dlg, id), idle) << static_cast<int>(id);
        }
        // The suite allows no prompt choice: disabled in every state.
        EXPECT_FALSE(Enabled(dlg, EControlId::PromptForParameters));
        // The two report controls take turns: with a report, the viewer is enabled during a run
        // and the directory while idle. Without a report both stay disabled.
        EXPECT_EQ(Enabled(dlg, EControlId::LaunchReportViewer), running && report);
        EXPECT_EQ(Enabled(dlg, EControlId::SelectTestLabel), running && type == RUN_TYPE_DEBUG);
        EXPECT_EQ(Enabled(dlg, EControlId::OpenReportsDirectory), report && idle);
        // Checked only where the edition shows the control, since the enable table has no row for
        // it otherwise. The same goes for the device button below.
        if (edition.development) {
          EXPECT_EQ(Enabled(dlg, EControlId::ValidateOnly), idle);
        }
        if (edition.certification) {
          EXPECT_EQ(Enabled(dlg, EControlId::DeviceInfo), idle);
        }
        EXPECT_TRUE(Enabled(dlg, EControlId::Run));  // it is Abort while running
        EXPECT_TRUE(Enabled(dlg, EControlId::UpdateDisplay));
        auto* run = static_cast<QPushButton*>(dlg.Control(EControlId::Run));
        EXPECT_EQ(run->text(), running ? QStringLiteral("Abort") : QStringLiteral("Run"));
        if (type == RUN_TYPE_DEBUG) {
          EXPECT_EQ(dlg.Tree().ReadOnly(), idle);  // the read-only tree hands on its keys
        }
      }
      // The end of a run: idle, with the report of the run just ended.
      dlg.SetReportExists(true);
      dlg.SetRunningState(true);
      // Differs from SetRunningState(false), which leaves the report viewer disabled: the end of a
      // run also enables the viewer for the report just written.
      dlg.EndRunState();
      EXPECT_TRUE(Enabled(dlg, EControlId::LaunchReportViewer));
      EXPECT_TRUE(Enabled(dlg, EControlId::OpenReportsDirectory));
      EXPECT_TRUE(Enabled(dlg, EControlId::SuiteList));
    }
  }
  // Only certification mode refreshes the device label with each state change.
  EXPECT_EQ(controller.deviceLabelRefreshes > 0, edition.certification);
}

INSTANTIATE_TEST_SUITE_P(Editions, EnableTable,
                         testing::Values(Edition{false, false}, Edition{true, false}, Edition{false, true},
                                         Edition{true, true}),
                         [](const testing::TestParamInfo<Edition>& info) {
                           // GoogleTest needs a distinct name without spaces for each parameter.
                           // These come out as Plain, Certification, PlainDevelopment and
                           // CertificationDevelopment.
                           return std::string(info.param.certification ? "Certification" : "Plain") +
                                  (info.param.development ? "Development" : "");
                         });

class DialogState : public DialogTest {};

TEST_F(DialogState, CertificationModeComesFromTheIniFile) {
  CIniArgs ini;
  ini.AddArg("Tarkel", "CertificationMode", "1");
  ini.AddArg("Tarkel", "HostControllerType", "xhci");
  // certificationMode isn't set here, so the mode found below has to come from the "1" in the ini
  // arguments.
  CWorkbenchDlgSettings settings;
  settings.iniArgs = &ini;
  CWorkbenchDlg& dlg = Open(settings);
  EXPECT_TRUE(dlg.CertificationMode());
  EXPECT_EQ(dlg.HostControllerType(), "xhci");
  EXPECT_TRUE(Shown(dlg, EControlId::DeviceInfo));
}

TEST_F(DialogState, FiltersAreOfferedWhenTheStartUpHookLeftSome) {
  KXCustomConfiguration configuration(true, "All Test Suites");
  configuration.TestSuiteFilters().AddFilter("Video", {"Video"}, true);
  // Has to happen before Open, which decides whether to show the filter controls and fills the
  // combo box.
  CAppState::CustomConfiguration(&configuration);
  CWorkbenchDlg& dlg = Open();
  EXPECT_TRUE(Shown(dlg, EControlId::FilterCombo));
  EXPECT_TRUE(Shown(dlg, EControlId::FiltersLabel));
  // One filter was added and two entries are expected, so the combo box offers one more choice
  // than the added filters.
  ASSERT_EQ(dlg.FilterCombo().count(), 2);
  EXPECT_EQ(dlg.SelectedFilterIndex(), 0);
  // The one fill is the start-up fill. Selecting entry 0 while the combo box is set up must not
  // count as a second.
  EXPECT_EQ(controller.fills, 1);  // picking the first filter is not a change of filter

  dlg.FilterCombo().setCurrentIndex(1);  // the operator's choice rebuilds the list
  EXPECT_EQ(controller.fills, 2);
  // Refresh fills the list again although the filter stays the same.
  QTest::mouseClick(dlg.Control(EControlId::RefreshSuites), Qt::LeftButton);
  EXPECT_EQ(controller.fills, 3);
  dlg.SetRunningState(true);
  EXPECT_FALSE(Enabled(dlg, EControlId::FilterCombo));
  dlg.SetRunningState(false);
  EXPECT_TRUE(Enabled(dlg, EControlId::FilterCombo));
}

TEST_F(DialogState, RunTypeAndPromptTruthTable) {
  CWorkbenchDlg& dlg = Open();
  auto* compliance = static_cast<QRadioButton*>(dlg.Control(EControlId::Compliance));
  auto* debug = static_cast<QRadioButton*>(dlg.Control(EControlId::Debug));
  auto* prompt = static_cast<QCheckBox*>(dlg.Control(EControlId::PromptForParameters));
  EXPECT_TRUE(compliance->isChecked());
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);

  for (bool supports : {false, true}) {
    // This changes only the application state. The click that follows makes the dialog work out
    // the prompt box again with the new value.
    CAppState::SupportsPromptStateChange(supports);
    QTest::mouseClick(compliance, Qt::LeftButton);
    EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);
    EXPECT_FALSE(prompt->isEnabled());
    EXPECT_FALSE(prompt->isChecked());
    EXPECT_EQ(CAppState::GetPromptType(), PROMPT_TYPE_NONE);

    // The second pass starts with Debug still selected from the first, so its click on Compliance
    // is a real change back and the prompt box is seen being switched off.
    QTest::mouseClick(debug, Qt::LeftButton);
    EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_DEBUG);
    EXPECT_EQ(dlg.RunType(), RUN_TYPE_DEBUG);
    EXPECT_TRUE(debug->isChecked());
    EXPECT_FALSE(compliance->isChecked());
    EXPECT_EQ(prompt->isEnabled(), supports);
    EXPECT_TRUE(prompt->isChecked());  // the choice starts ticked, and a fixed Debug run prompts
    EXPECT_EQ(CAppState::GetPromptType(), PROMPT_TYPE_PROMPT);
    // Without support the box is disabled and would ignore a click. The second click below ticks
    // it again, which leaves the choice as it was found.
    if (supports) {
      QTest::mouseClick(prompt, Qt::LeftButton);
      EXPECT_FALSE(dlg.PromptChoice());
      EXPECT_FALSE(prompt->isChecked());
      EXPECT_EQ(CAppState::GetPromptType(), PROMPT_TYPE_NONE);
      QTest::mouseClick(prompt, Qt::LeftButton);
      EXPECT_EQ(CAppState::GetPromptType(), PROMPT_TYPE_PROMPT);
    }
  }
}

TEST_F(DialogState, ValidateOnlyTicksTheWholeTreeUntilTheOperatorTicksByHand) {
  // Both switches are needed before Open: the first puts the fixture suites into the list, the
  // second loads the selected one, so that there is a tree to tick.
  controller.listFixtures = true;
  controller.loadOnSelection = true;
  CWorkbenchDlgSettings settings;
  settings.developmentMode = true;
  CWorkbenchDlg& dlg = Open(settings);
  EXPECT_TRUE(CAppState::GetDevelopmentMode());
  auto* validateOnly = static_cast<QCheckBox*>(dlg.Control(EControlId::ValidateOnly));
  // Compliance ticks the whole tree by itself, so the effect of validate-only can only be seen in
  // Debug.
  QTest::mouseClick(dlg.Control(EControlId::Debug), Qt::LeftButton);
  // The same item is read after every click below. The test relies on the clicks changing ticks
  // without loading the suite again.
  CSuiteTreeItem* root = dlg.Engine().Tree().GetRootItem();
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->IsChecked());  // Debug starts with nothing ticked

  QTest::mouseClick(validateOnly, Qt::LeftButton);
  EXPECT_TRUE(CAppState::OnlyValidate());
  EXPECT_TRUE(root->IsChecked());
  // Compared with the total instead of a fixed number, so the fixture suite may gain or lose
  // tests.
  EXPECT_EQ(root->Node()->GetCheckedDescendents(), root->Node()->GetTotalDescendents());
  QTest::mouseClick(validateOnly, Qt::LeftButton);
  EXPECT_FALSE(CAppState::OnlyValidate());
  EXPECT_EQ(root->Node()->GetCheckedDescendents(), 0u);

  // Sets the flag without ticking a box, so the count is 0 beforehand. If the click still ticked
  // the tree, the count would jump to the total.
  dlg.Tree().SetDirtyFlag(true);  // the operator ticked something
  QTest::mouseClick(validateOnly, Qt::LeftButton);
  EXPECT_TRUE(CAppState::OnlyValidate());
  EXPECT_EQ(root->Node()->GetCheckedDescendents(), 0u);  // left as they are

  // Compliance passes the box on and ticks everything.
  QTest::mouseClick(dlg.Control(EControlId::Compliance), Qt::LeftButton);
  EXPECT_TRUE(CAppState::OnlyValidate());
  // The tree is ticked although the dirty flag was set, because a change of run type clears the
  // flag and sets the ticks anew.
  EXPECT_TRUE(root->IsChecked());
  EXPECT_FALSE(dlg.Tree().IsDirtyFlag());  // another run type
}

TEST_F(DialogState, ASuiteTheFilterExcludesCannotRun) {
  CWorkbenchDlgSettings settings;
  settings.developmentMode = true;
  CWorkbenchDlg& dlg = Open(settings);
  // Prompt support, Debug and development mode together make all five controls below available, so
  // admission is the only thing that can disable them.
  CAppState::SupportsPromptStateChange(true);
  dlg.SelectRunType(RUN_TYPE_DEBUG);
  dlg.ApplySuiteAdmission(false);
  for (EControlId id : {EControlId::Run, EControlId::Compliance, EControlId::Debug, EControlId::ValidateOnly,
                        EControlId::PromptForParameters}) {
    EXPECT_FALSE(Enabled(dlg, id)) << static_cast<int>(id);
  }
  EXPECT_FALSE(dlg.SuiteAdmitted());
  // Admission is reversible: the same five controls come back without selecting the run type
  // again.
  dlg.ApplySuiteAdmission(true);
  for (EControlId id : {EControlId::Run, EControlId::Compliance, EControlId::Debug, EControlId::ValidateOnly,
                        EControlId::PromptForParameters}) {
    EXPECT_TRUE(Enabled(dlg, id)) << static_cast<int>(id);
  }
  // Goes further than a refused suite in this test: the suite list itself is disabled too.
  dlg.EnableSuiteControls(false);  // "<<No Test Suites found>>"
  EXPECT_FALSE(Enabled(dlg, EControlId::Run));
  EXPECT_FALSE(Enabled(dlg, EControlId::SuiteList));
}

TEST_F(DialogState, AWindowLargerThanTheScreenIsCutAndItsLowerControlsMoveUp) {
  CWorkbenchDlgSettings settings;
  settings.workArea = [] { return QRect(0, 0, 640, 480); };
  CWorkbenchDlg& dlg = Open(settings);

  CWorkbenchDlgSettings roomy;
  // The reference dialog has its own services, so its boxes and calls don't mix with the fixture's
  // records. They are declared before it and therefore outlive it.
  CRecordingMessageBoxService otherBoxes;
  CWorkbenchControllerBase otherController;
  // Large enough that nothing is cut, which makes this dialog the measure of the full layout.
  roomy.workArea = [] { return QRect(0, 0, 4000, 4000); };
  roomy.developmentMode = false;
  CWorkbenchDlg reference(otherBoxes, &otherController, roomy);
  // The reference dialog is never shown, so the test calls the set-up that lays out its controls.
  reference.InitDialog();
  dialog->InitDialog();

  const QSize full = reference.size();
  // If the full dialog fitted into 640 by 480 nothing would be cut, and the comparisons below
  // would prove nothing.
  ASSERT_GT(full.width(), 640);
  ASSERT_GT(full.height(), 480);
  // The work area limits the outer frame, while size() and minimumSize() leave the decoration out.
  const QSize frame = dlg.frameGeometry().size() - dlg.size();  // the window's decoration
  EXPECT_EQ(dlg.frameGeometry().width(), 640);
  EXPECT_EQ(dlg.frameGeometry().height(), 480);
  // Measured without the frame, so the decoration adds to the cut. With a frame 10 wide, the
  // dialog is 630 wide, and a full width of 900 gives 270, not 260.
  const int shortX = full.width() - dlg.width();
  const int shortY = full.height() - dlg.height();

  auto geometry = [](CWorkbenchDlg& d, EControlId id) { return d.Control(id)->geometry(); };
  // From here each anchor shows on a real control: Run moves up, Exit up and left, the tree loses
  // height, the output loses both, and the suite list stays.
  EXPECT_EQ(geometry(dlg, EControlId::Run).topLeft(), geometry(reference, EControlId::Run).topLeft() - QPoint(0, shortY));
  EXPECT_EQ(geometry(dlg, EControlId::Exit).topLeft(),
            geometry(reference, EControlId::Exit).topLeft() - QPoint(shortX, shortY));
  EXPECT_EQ(geometry(dlg, EControlId::Tree).height(), geometry(reference, EControlId::Tree).height() - shortY);
  EXPECT_EQ(geometry(dlg, EControlId::Output).size(),
            geometry(reference, EControlId::Output).size() - QSize(shortX, shortY));
  EXPECT_EQ(geometry(dlg, EControlId::SuiteList), geometry(reference, EControlId::SuiteList));
  // Two thirds of the outer size, 426 by 320 in whole pixels, so the frame is added back before
  // comparing.
  EXPECT_EQ(dlg.minimumSize() + frame, QSize(640 * 2 / 3, 480 * 2 / 3));

  // Growing the window moves and grows the same controls by the growth.
  const QRect exitBefore = geometry(dlg, EControlId::Exit);
  const QRect outputBefore = geometry(dlg, EControlId::Output);
  // The growth counts from the cut size, so the dialog's current geometry is the base, not the
  // reference's.
  dlg.resize(dlg.width() + 50, dlg.height() + 30);
  EXPECT_EQ(geometry(dlg, EControlId::Exit).topLeft(), exitBefore.topLeft() + QPoint(50, 30));
  EXPECT_EQ(geometry(dlg, EControlId::Output).size(), outputBefore.size() + QSize(50, 30));
  dlg.resize(10, 10);
  EXPECT_EQ(dlg.size(), dlg.minimumSize());  // never below two thirds
}

TEST_F(DialogState, ItDoesNotCloseWhileARunIsUnderWay) {
  CWorkbenchDlg& dlg = Open();
  dlg.SetRunningState(true);
  // Exit is disabled during a run, so reject() is the way of closing that has to be refused. Once
  // idle, Exit closes the same dialog.
  dlg.reject();  // Escape or the close box
  EXPECT_TRUE(dlg.isVisible());
  dlg.SetRunningState(false);
  QTest::mouseClick(dlg.Control(EControlId::Exit), Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
}

TEST_F(DialogState, TheDescriptionIsHandedOnWhenItLosesTheFocus) {
  CWorkbenchDlg& dlg = Open();
  auto* description = dlg.Control(EControlId::Description);
  description->setFocus();
  QTest::keyClicks(description, QStringLiteral("Board 7 "));
  // Moving the focus away is what hands the text on; typing alone isn't relied on here.
  dlg.Control(EControlId::Run)->setFocus();
  ASSERT_FALSE(controller.descriptions.empty());
  // The trailing space is kept, so the text is passed on untrimmed. Only the last entry is
  // compared, so earlier ones are allowed.
  EXPECT_EQ(controller.descriptions.back(), u"Board 7 ");
  EXPECT_EQ(dlg.DescriptionText(), u"Board 7 ");
}

}  // namespace
}  // namespace wbtest
