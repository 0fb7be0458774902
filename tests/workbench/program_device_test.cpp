// The device-under-test dialog and the buttons around reports: Device Info
// in and out of certification mode, the device label, Open Reports
// Directory before any run, and Read Test Specification (the picker leaves
// the working folder alone; a file that cannot be opened is reported).
#include "program_fixture.h"

#include <workbench/DUTInfoDlg.h>

#include <benchcore/AppState.h>
#include <benchcore/DUTInfo.h>
#include <benchcore/TestSuiteLog.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

namespace wbprog {
namespace {

// Suite body shared by the controller tests below: one group holding a single PassFailTest.
// FixtureSuite combines it with a suite name, and WriteSuite puts the result where the program
// lists suites.
const std::string kGroups = R"(  <Group name="Checks">
    <Function name="Fix_NoArgs" label="Only check" type="PassFailTest"/>
  </Group>)";

// ---- the dialog itself ----

class DeviceDialog : public testing::Test {};

// Runs three dialogs over one record: one only inspected, one cancelled, one accepted. None is
// shown or executed; a button's click() runs its handler before returning, so result() and the
// record can be checked on the next line.
TEST_F(DeviceDialog, OpensWithTheRecordAndWritesItOnlyOnOk) {
  CDUTInfo record;
  CDUTInfoDlg empty(record);
  EXPECT_TRUE(empty.TestIdField().text().isEmpty());
  EXPECT_TRUE(empty.CommentsField().toPlainText().isEmpty());
  EXPECT_EQ(empty.TestIdMarker().text().toStdString(), "*");
  EXPECT_EQ(empty.RoomNumberMarker().palette().color(QPalette::WindowText), QColor(255, 0, 0));
  EXPECT_EQ(empty.windowTitle().toStdString(), "Device Under Test");

  record.TID(u"1");
  record.Comments(u"first line");
  {
    // The block destroys the cancelled dialog before the next one is built, so the second starts
    // from the record alone and not from the text typed here.
    CDUTInfoDlg edit(record);
    EXPECT_EQ(edit.TestIdField().text().toStdString(), "1");
    edit.TestIdField().setText(QStringLiteral("2"));
    edit.RoomNumberField().setText(QStringLiteral("R"));
    edit.CancelButton().click();
    EXPECT_EQ(edit.result(), QDialog::Rejected);
  }
  EXPECT_EQ(record.TID(), u"1");  // cancel leaves the record as it was
  EXPECT_TRUE(record.RoomNumber().empty());

  CDUTInfoDlg edit(record);
  // The identifier goes from "1" to empty while the comments stay untouched, which separates a
  // field cleared on purpose from one merely carried through.
  edit.TestIdField().setText(QString());
  edit.TestBedField().setText(QStringLiteral("Bench"));
  edit.OkButton().click();
  EXPECT_EQ(edit.result(), QDialog::Accepted);
  EXPECT_TRUE(record.TID().empty());  // empty fields are handed back as they are
  EXPECT_EQ(record.TestBed(), u"Bench");
  EXPECT_EQ(record.Comments(), u"first line");
}

// Sends real key events, so the dialog has to be exposed and the comments field focused first. The
// visibility check between the two Enter presses shows that Ctrl+Enter did not accept the dialog,
// and the stored "one\ntwo" shows that the plain Enter added no line of its own.
TEST_F(DeviceDialog, EnterInTheCommentsPressesOkAndCtrlEnterStartsALine) {
  CDUTInfo record;
  CDUTInfoDlg edit(record);
  edit.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
  edit.CommentsField().setFocus();
  QTest::keyClicks(&edit.CommentsField(), "one");
  QTest::keyClick(&edit.CommentsField(), Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClicks(&edit.CommentsField(), "two");
  EXPECT_TRUE(edit.isVisible());
  QTest::keyClick(&edit.CommentsField(), Qt::Key_Return);
  EXPECT_FALSE(edit.isVisible());
  EXPECT_EQ(edit.result(), QDialog::Accepted);
  EXPECT_EQ(record.Comments(), u"one\ntwo");
}

// ---- the Device Info button and the label ----

class DeviceInfoButton : public ControllerTest {
 protected:
  // Answers the next device dialog: fills the fields, then OK or Cancel.
  void AnswerDeviceDialog(const QString& tid, const QString& room, bool ok) {
    // Must be queued before the click that opens the dialog: a modal dialog holds the caller in
    // its own event loop, and the zero timer fires there. The values are captured by copy because
    // the parameters are gone by then.
    QTimer::singleShot(0, [tid, room, ok] {
      auto* dialog = qobject_cast<CDUTInfoDlg*>(QApplication::activeModalWidget());
      // The cast also gives null when another kind of window is modal; the timer fires once, so
      // nothing is retried.
      if (dialog == nullptr) return;
      dialog->TestIdField().setText(tid);
      dialog->RoomNumberField().setText(room);
      (ok ? dialog->OkButton() : dialog->CancelButton()).click();
    });
  }
  std::string Label() { return dialog->DeviceInfoLabel().toPlainText().toStdString(); }
  bool LabelBold() {
    QTextCursor cursor(dialog->DeviceInfoLabel().document());
    // At position 1, charFormat() describes the character before the cursor, so only the label's
    // first character decides the result.
    cursor.movePosition(QTextCursor::NextCharacter);
    return cursor.charFormat().fontWeight() >= QFont::Bold;
  }
};

TEST_F(DeviceInfoButton, OkSavesTheDeviceAndTheLabelShowsIt) {
  WriteSuite("one.kxtests", FixtureSuite("One", kGroups));
  CWorkbenchDlgSettings settings;
  settings.certificationMode = true;
  Open(settings);
  EXPECT_EQ(Label(), "<enter device info>");

  AnswerDeviceDialog(QStringLiteral("4711"), QStringLiteral("12"), true);
  Click(EControlId::DeviceInfo);
  EXPECT_EQ(Label(), "TID: 4711 (Room: 12)");
  EXPECT_TRUE(LabelBold());
  CDUTInfo stored;
  // Loading into a fresh record checks what was stored, separately from the shared record that
  // CAppState hands out below.
  stored.Load();
  EXPECT_EQ(stored.TID(), u"4711");
  EXPECT_TRUE(stored.DUTExists());
  ASSERT_NE(CAppState::DUTInfo(), nullptr);
  EXPECT_EQ(CAppState::DUTInfo()->RoomNumber(), u"12");

  // Cancel changes nothing stored, and the label is drawn from the registry again.
  AnswerDeviceDialog(QStringLiteral("9999"), QString(), false);
  // "9999" is typed before Cancel is clicked, so a label still reading 4711 shows that the edit
  // was discarded.
  Click(EControlId::DeviceInfo);
  EXPECT_EQ(Label(), "TID: 4711 (Room: 12)");
}

TEST_F(DeviceInfoButton, OutsideCertificationModeOnlyAWarningIsWritten) {
  WriteSuite("one.kxtests", FixtureSuite("One", kGroups));
  CWorkbenchDlg& dlg = Open();
  // isVisibleTo asks whether the button would show along with the dialog, so the answer does not
  // depend on the dialog itself being visible.
  EXPECT_FALSE(dlg.Control(EControlId::DeviceInfo)->isVisibleTo(&dlg));
  // The hidden button cannot be clicked by an operator, so the handler is called directly. No
  // answer is queued, as no dialog is expected.
  controller->DeviceInfo(dlg);
  EXPECT_NE(Output().find("Warning:  Clicked on Device Info button, but we're not in Certification Mode."),
            std::string::npos);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// ---- reports folder and documents ----

TEST_F(DeviceInfoButton, OpenReportsDirectoryBeforeAnyRunExplainsWhy) {
  WriteSuite("one.kxtests", FixtureSuite("One", kGroups));
  CWorkbenchDlg& dlg = Open();
  // Clears the suite log's static state first, so that the handler finds no reports directory name
  // and takes the <NULL> branch of the message.
  CTestSuiteLog::TestSuiteLogCleanup();
  controller->OpenReportsDirectory(dlg);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(U8(boxes.Shown()[0].text),
            "ERROR: Unable to open Reports Directory. (<NULL> Reports Directory name)\n\nNo test suite has "
            "completed. You must run at least one test suite before opening the Reports Directory.");
  EXPECT_EQ(boxes.Shown()[0].icon, EMessageBoxIcon::Error);
  EXPECT_TRUE(desktop.Opened().empty());
}

TEST_F(DeviceInfoButton, SpecificationFilesOpenAndTheSuiteFolderStays) {
  WriteSuite("one.kxtests", FixtureSuite("One", kGroups));
  CWorkbenchDlg& dlg = Open();
  const std::filesystem::path documents = ProgramEnvironment::Root() / "specs";
  std::filesystem::create_directories(documents);
  WriteFile(documents / "chapter9.pdf", "%PDF");
  // This path is only named, never created, so one pick covers both a file that opens and one that
  // fails.
  const std::filesystem::path missing = documents / "gone.pdf";
  ProgramEnvironment::Operator().PushFilePick(
      promptkit::FilePickStep::Pick({(documents / "chapter9.pdf").string(), missing.string()}));
  const std::filesystem::path before = std::filesystem::current_path();

  controller->ReadTestSpecification(dlg);

  EXPECT_EQ(std::filesystem::current_path(), before);
  // Comparing the whole list shows that the existing file was opened exactly once and the missing
  // one was not recorded as opened.
  EXPECT_EQ(desktop.Opened(), std::vector<std::string>{(documents / "chapter9.pdf").string()});
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(U8(boxes.Shown()[0].text), "Unable to open document");
  EXPECT_EQ(U8(boxes.Shown()[0].caption), "Document Open Error");
  const std::vector<promptkit::FilePickRequest> picks = ProgramEnvironment::Operator().FilePicks();
  ASSERT_FALSE(picks.empty());
  EXPECT_TRUE(picks.back().multiple);
  EXPECT_EQ(U8(picks.back().title), "Open one or more files");
  // Refreshing still lists the suites of the start folder.
  Click(EControlId::RefreshSuites);
  EXPECT_EQ(ListedSuites(), std::vector<std::u16string>{u"one"});
}

}  // namespace
}  // namespace wbprog
