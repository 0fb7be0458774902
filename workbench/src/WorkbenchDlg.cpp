// The main dialog: controls, start-up, state rules, messages, and the tree
// and output interaction.
#include <workbench/WorkbenchDlg.h>

#include "QtHelpers.h"

#include <planreader/engine/CallTree.h>
#include <planreader/engine/EngineMessages.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/reader/DOMDocTestSuite.h>
#include <planreader/views/DocDisplay.h>
#include <planreader/views/DocOutput.h>
#include <planreader/views/MainWinState.h>
#include <planreader/views/qt/ListBoxFilterable.h>
#include <planreader/views/qt/QtOutputControl.h>

#include <benchcore/IniArgs.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/WindowsMessage.h>
#include <platform/utf.h>
#include <promptkit/qt_host.h>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>

#include <cstdlib>

using workbench::DluToPixels;
using workbench::ToQColor;
using workbench::ToQRect;
using workbench::ToRect;

namespace {

// The window's messages as the run's UI-update object sees them. A refresh
// (32788) from another thread, sent or posted, is merged into the next frame
// of the window's pacer: the run goes on at once instead of waiting, after
// every step, for the output window to be redrawn, and the window shows the
// latest output at the frame rate. A refresh from the window's own thread
// (the Update Display button) and every other message go through unchanged.
class CPacedRefreshSink final : public promptkit::IMessageSink {
 public:
  // The pacer and the owner are not owned and must outlive this sink. The owner serves only to
  // tell which thread the window belongs to.
  CPacedRefreshSink(std::shared_ptr<promptkit::IMessageSink> window, CFramePacer& pacer, const QObject* owner)
      : m_window(std::move(window)), m_pacer(pacer), m_owner(owner) {}

  // A paced refresh drops both parameters, which loses nothing because RefreshDisplay takes none.
  bool Post(uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) override {
    if (!Paced(message)) return m_window->Post(message, wParam, lParam);
    m_pacer.Request();
    return true;
  }

  // For a paced refresh, 0 is returned before anything is drawn. It is the same value
  // RefreshDisplay gives, but the caller must not take it to mean that the display is already up
  // to date.
  promptkit::MessageResult Send(uint32_t message, promptkit::MessageWParam wParam,
                                promptkit::MessageLParam lParam) override {
    if (!Paced(message)) return m_window->Send(message, wParam, lParam);
    m_pacer.Request();
    return 0;
  }

 private:
  // The thread is compared on every call, because the same sink serves the GUI thread and the
  // run's thread.
  bool Paced(uint32_t message) const {
    return message == KX_WM_UI_UPDATE && QThread::currentThread() != m_owner->thread();
  }

  std::shared_ptr<promptkit::IMessageSink> m_window;
  CFramePacer& m_pacer;
  const QObject* m_owner;
};

// The key-state flag of a left-button message (the left button is down).
constexpr uint64_t kMouseLeftButtonFlag = 0x0001;

// The template's client area in dialog units.
constexpr int32_t kTemplateWidth = 601;
// Dialog units become pixels through the dialog's font, so the pixel size of the template is
// worked out where it is needed and not stored.
constexpr int32_t kTemplateHeight = 462;

// Draws the icon in code, so no image file is needed: a green bar with a tick above a red bar with
// a cross. The bars cover rows 1 to 15 and 17 to 31 of the 32 pixels. Like any QPixmap, it needs a
// running GUI application.
QIcon ProgramIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 191, 0));
  painter.drawRoundedRect(QRectF(1, 1, 30, 14), 3, 3);
  painter.setBrush(QColor(191, 0, 0));
  painter.drawRoundedRect(QRectF(1, 17, 30, 14), 3, 3);
  painter.setPen(QPen(QColor(255, 255, 255), 3));
  painter.drawLine(QPointF(7, 8), QPointF(12, 12));
  painter.drawLine(QPointF(12, 12), QPointF(24, 3));
  painter.drawLine(QPointF(9, 20), QPointF(23, 28));
  painter.drawLine(QPointF(23, 20), QPointF(9, 28));
  return QIcon(pixmap);
}

// Gives each control a stable object name made from its number: an id with value 5 becomes "ctl5".
// Renumbering the enum therefore changes these names.
QString Id(EControlId id) {
  return id == EControlId::Hint ? QStringLiteral("ctlHint") : QStringLiteral("ctl%1").arg(static_cast<int>(id));
}

// Arrow, None and any value without a case of its own end at the plain arrow.
Qt::CursorShape ShapeOf(KXCursor cursor) {
  switch (cursor) {
    case KXCursor::Wait:
      return Qt::WaitCursor;
    case KXCursor::AppStarting:
      return Qt::BusyCursor;
    case KXCursor::Arrow:
    case KXCursor::None:
      break;
  }
  return Qt::ArrowCursor;
}

}  // namespace

// The default rule keeps the dialog open while a run is going on. done() asks it on every attempt
// to close.
bool CWorkbenchControllerBase::QueryClose(CWorkbenchDlg& dialog) { return !dialog.IsRunning(); }

// ---- construction ----

CWorkbenchDlg::CWorkbenchDlg(IMessageBoxService& messageBoxes, IWorkbenchController* controller,
                             CWorkbenchDlgSettings settings, QWidget* parent)
    : QDialog(parent), m_MessageBoxes(messageBoxes), m_pController(controller), m_Settings(std::move(settings)) {
  // Replaces the flags QDialog would choose, so that the dialog behaves as a top-level window that
  // can be minimised and maximised.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  // The font has to be set before BuildControls, because Place converts every position from dialog
  // units with font(). Changing it later would not move the controls.
  QFont dialogFont = font();
  dialogFont.setPointSize(8);
  setFont(dialogFont);

  // The engine and the suite document first: when either fails, nothing
  // process-wide points at this dialog yet.
  m_pEngine = std::make_unique<CCallTree>(m_Settings.iniArgs);
  // Without a document the dialog still opens, but InitDialog then reports the missing XML parser
  // and leaves the tree read-only.
  if (m_Settings.createSuiteDocument) m_pDocument = std::make_unique<CDOMDocTestSuite>(*m_pEngine);

  BuildControls();
  // Messages that arrive through this sink run inside Guarded. If the handler throws before it
  // sets a result, the sender gets 0.
  auto window = std::make_shared<promptkit::CQtMessageSink>(
      this, [this](uint32_t message, promptkit::MessageWParam wParam, promptkit::MessageLParam lParam) {
        promptkit::MessageResult result = 0;
        Guarded([&] { result = HandleMessage(message, wParam, lParam); });
        return result;
      });
  // Turns any number of merged refresh requests into one KX_WM_UI_UPDATE, which ends in
  // RefreshDisplay. It must exist before the sink created next, which keeps a reference to it.
  m_pRefreshPacer = new CFramePacer(this, [this] { HandleMessage(KX_WM_UI_UPDATE, 0, 0); });
  m_pSink = std::make_shared<CPacedRefreshSink>(std::move(window), *m_pRefreshPacer, this);

  // Not running: the tree is read-only and the buttons hand on scrolling keys.
  SetFocusFlags(true);
  m_pTree->ReadOnly(true);

  // The tree display and the output pane live for the process; this dialog
  // binds them to its controls for its lifetime.
  static CDocDisplay display;
  static CDocOutput output;
  m_pDisplay = &display;
  m_pOutput = &output;
  m_pOutputControl = std::make_unique<CQtOutputControl>(*m_pOutputEdit);
  // The tree control only points at the engine's tree, so the destructor has to detach it again
  // before the engine goes.
  m_pTree->SetSuiteTree(&m_pEngine->Tree());
  m_pTree->SetHandler(this);
  display.Bind(m_pTree);
  output.Bind(m_pOutputControl.get());
  CMainWinState::SetMainWnds(this, display, output);
  CMainWinState::SetCurrentMainWnd(this);

  // These settings are process-wide and could still hold what an earlier dialog left, so each new
  // dialog starts with a full compliance run.
  CAppState::SetOnlyValidate(false);
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);

  // Arguments given in the settings win over the process-wide ones. With neither, the host
  // controller type and the INI's certification mode are simply not touched.
  const CIniArgs* ini = m_Settings.iniArgs;
  if (ini == nullptr && CAppState::HasIniArgs()) ini = &CAppState::GetIniArgs();
  if (ini != nullptr) {
    const std::string* hostControllerType = nullptr;
    if (ini->GetArg("Tarkel", "HostControllerType", hostControllerType) && hostControllerType != nullptr) {
      m_HostControllerType = *hostControllerType;
      CAppState::HostControllerType(*hostControllerType);
    }
    bool certification = false;
    if (ini->GetArg("Tarkel", "CertificationMode", certification)) CAppState::InCertificationMode(certification);
  }
  // An explicit setting comes after the INI and so overrides it. The value is then read back, so
  // m_CertificationMode also picks up a mode set earlier when neither source names one.
  if (m_Settings.certificationMode) CAppState::InCertificationMode(*m_Settings.certificationMode);
  m_CertificationMode = CAppState::InCertificationMode();
  CAppState::ProductType("Tarkel");

  setWindowIcon(ProgramIcon());

  // An explicit setting decides alone. Otherwise any non-empty value of the environment variable
  // turns the mode on, even "0", and an unset variable leaves the current mode as it is.
  if (m_Settings.developmentMode) {
    CAppState::SetDevelopmentMode(*m_Settings.developmentMode);
  } else {
    const char* development = std::getenv("KX_DEVELOPMENT_MODE");
    if (development != nullptr && development[0] != '\0') CAppState::SetDevelopmentMode(true);
  }
  m_DevelopmentMode = CAppState::GetDevelopmentMode();  // the engine's pause between tests follows it

  // The About texts from the edition's product key, unless given.
  const std::string* edition = CAppState::ApplicationName();
  // The lookup depends on the full name being missing: when the settings supply that name, the
  // version number is not looked up either.
  if (m_Settings.productFullName.empty() && edition != nullptr) {
    std::string productKey;
    GetProductKey(productKey, *edition);
    std::string value;
    if (TS_GetRegistryString(HKEY_LOCAL_MACHINE, productKey.c_str(), "ProductFullName", value)) {
      m_Settings.productFullName = kx::platform::Utf8ToUtf16(value);
    }
    value.clear();
    if (m_Settings.versionNumber.empty() &&
        TS_GetRegistryString(HKEY_LOCAL_MACHINE, productKey.c_str(), "VersionNumber", value)) {
      m_Settings.versionNumber = kx::platform::Utf8ToUtf16(value);
    }
  }

  // Connected last, so that nothing done to the controls during construction reaches a handler or
  // the controller.
  ConnectControls();
  // A provisional size only. ApplyLayout ignores the resize because m_LayoutReady is not set yet,
  // and InitDialog later fits the window to the screen.
  resize(DluToPixels(font(), 0, 0, kTemplateWidth, kTemplateHeight).size());
}

// Undoes the bindings made by the constructor. It must not rely on the controller to close
// anything for it, only on members, which are still intact here.
CWorkbenchDlg::~CWorkbenchDlg() {
  CloseTestInfoWindow(false);
  if (m_OutputMenu) delete m_OutputMenu.data();
  m_pTree->SetHandler(nullptr);
  m_pTree->SetSuiteTree(nullptr);  // the engine's tree goes before the widget does
  // The display, the output pane and the current main window are shared by the process. Each is
  // let go only if it still belongs to this dialog, so a dialog created later keeps its own
  // bindings.
  if (m_pDisplay->Tree() == m_pTree) m_pDisplay->Bind(nullptr);
  if (m_pOutput->IsBoundTo(m_pOutputControl.get())) m_pOutput->Bind(nullptr);
  if (CMainWinState::GetMainWnd() == this) CMainWinState::SetCurrentMainWnd(nullptr);
}

// Every control of the template goes through here: it is positioned, named, and entered in
// m_Controls for Control() and in m_Layout for resizing. A widget created without it would stay
// put when the window changes size. The reference rectangle is empty until ArrangeInitialLayout
// fills it.
template <class W>
W* CWorkbenchDlg::Place(W* widget, EControlId id, int32_t x, int32_t y, int32_t w, int32_t h) {
  widget->setGeometry(DluToPixels(font(), x, y, w, h));
  widget->setObjectName(Id(id));
  m_Controls[id] = widget;
  m_Layout.push_back(LayoutEntry{widget, CRectI{}, AnchorOf(id)});
  return widget;
}

// Positions are in dialog units, given as x, y, width and height. All widgets are children of the
// dialog, so Qt deletes them and the member pointers own nothing.
void CWorkbenchDlg::BuildControls() {
  auto button = [this](const char* text, EControlId id, int32_t x, int32_t y, int32_t w, int32_t h) {
    auto* b = Place(new CNoArrowButton(QString::fromUtf8(text), this), id, x, y, w, h);
    // In a QDialog, an auto-default button takes over the Enter key while it has the focus.
    // Switching that off leaves Enter to Run, the default button.
    b->setAutoDefault(false);
    return b;
  };

  Place(new QLabel(QStringLiteral("Select Test Suite"), this), EControlId::SelectSuiteLabel, 10, 12, 55, 8);
  m_pSuiteList = Place(new CListBoxFilterable(this), EControlId::SuiteList, 9, 24, 270, 73);
  m_pFiltersLabel = Place(new QLabel(QStringLiteral("Filters:"), this), EControlId::FiltersLabel, 15, 105, 22, 8);
  m_pFilterCombo = Place(new QComboBox(this), EControlId::FilterCombo, 36, 103, 167, 12);
  // Shown only if InitDialog finds filters in the custom configuration. SetRunningState later uses
  // the hidden state to tell whether there are filters.
  m_pFiltersLabel->hide();
  m_pFilterCombo->hide();
  m_pRefresh = Place(new QPushButton(QStringLiteral("Refresh Test Suites"), this), EControlId::RefreshSuites, 211,
                     102, 68, 14);
  m_pRefresh->setAutoDefault(false);
  Place(new QGroupBox(QStringLiteral("Select Test Mode"), this), EControlId::TestModeGroup, 9, 121, 270, 36);
  m_pCompliance = Place(new QRadioButton(QStringLiteral("Compliance Test"), this), EControlId::Compliance, 15, 131,
                        68, 10);
  m_pDebug = Place(new QRadioButton(QStringLiteral("Debug"), this), EControlId::Debug, 15, 143, 37, 10);
  m_pPrompt = Place(new QCheckBox(QStringLiteral("Prompt for Test Parameters"), this),
                    EControlId::PromptForParameters, 145, 129, 100, 10);
  m_pValidateOnly = Place(new QCheckBox(QStringLiteral("Validate Test Suite only"), this), EControlId::ValidateOnly,
                          145, 141, 91, 10);
  Place(new CResultLabel(QColor(0, 191, 0), QStringLiteral("Test Passed"), QColor(31, 31, 31), this),
        EControlId::PassedLabel, 76, 166, 59, 9);
  Place(new CResultLabel(QColor(191, 0, 0), QStringLiteral("Test Failed"), QColor(223, 223, 223), this),
        EControlId::FailedLabel, 143, 166, 59, 9);
  Place(new QLabel(QStringLiteral("Select Test"), this), EControlId::SelectTestLabel, 10, 181, 46, 8);
  Place(new QLabel(QStringLiteral("Right-click on tests for more information"), this), EControlId::Hint, 152, 181,
        127, 8);
  m_pTree = Place(new CTreeWithDataCtrl(false, true, this), EControlId::Tree, 9, 190, 270, 188);
  Place(new QGroupBox(QStringLiteral("Device Under Test"), this), EControlId::DeviceGroup, 14, 381, 266, 31);
  m_pDeviceInfo = button("Device Info", EControlId::DeviceInfo, 25, 391, 68, 16);
  // A text edit serves as the label because SetDeviceInfoLabel inserts text with a character
  // format. The settings below remove what would make it look or act like an editor.
  m_pDeviceInfoLabel = Place(new QTextEdit(this), EControlId::DeviceInfoLabel, 101, 393, 170, 11);
  m_pDeviceInfoLabel->setReadOnly(true);
  m_pDeviceInfoLabel->setFrameShape(QFrame::NoFrame);
  m_pDeviceInfoLabel->setLineWrapMode(QTextEdit::NoWrap);
  m_pDeviceInfoLabel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_pDeviceInfoLabel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_pDeviceInfoLabel->setContextMenuPolicy(Qt::NoContextMenu);
  // The usual document margin would take up room that a field only 11 dialog units high needs for
  // its single line.
  m_pDeviceInfoLabel->document()->setDocumentMargin(0);
  Place(new QLabel(QStringLiteral("Optional Test Description"), this), EControlId::DescriptionLabel, 17, 421, 84, 8);
  m_pDescription = Place(new QLineEdit(this), EControlId::Description, 101, 419, 178, 13);
  m_pOutputEdit = Place(new QTextEdit(this), EControlId::Output, 286, 24, 301, 409);
  m_pOutputEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_pOutputEdit->setContextMenuPolicy(Qt::NoContextMenu);  // the dialog offers Copy and Select All
  m_pRun = button("Run", EControlId::Run, 10, 440, 70, 16);
  m_pRun->setDefault(true);
  m_pLaunchReportViewer = button("Launch Report Viewer", EControlId::LaunchReportViewer, 108, 440, 80, 16);
  m_pOpenReports = button("Open Reports Directory", EControlId::OpenReportsDirectory, 194, 440, 82, 16);
  m_pReadSpecification = button("Read Test Specification", EControlId::ReadTestSpecification, 286, 440, 83, 16);
  m_pReadSpecification->hide();  // present, as the template has it, but not shown
  // No system menu on this platform: About is a button of its own.
  m_pAbout = Place(new QPushButton(QString::fromStdU16String(AboutMenuText(u"")), this), EControlId::About, 408, 440,
                   58, 16);
  m_pAbout->setAutoDefault(false);
  m_pUpdateDisplay = button("Update Display", EControlId::UpdateDisplay, 472, 440, 58, 16);
  m_pExit = button("Exit", EControlId::Exit, 537, 440, 50, 16);
}

// Wires the controls to the controller or to the dialog's own handlers. The helper copies each
// small lambda into a slot that runs it inside Guarded, and a null controller makes the forwarding
// slots do nothing.
void CWorkbenchDlg::ConnectControls() {
  auto guarded = [this](auto work) {
    return [this, work] { Guarded(work); };
  };
  // This signal also fires when code changes the current row, and it passes -1 when no row is
  // current, so SuiteSelected has to cope with that value.
  connect(m_pSuiteList, &QListWidget::currentRowChanged, this, [this](int row) {
    Guarded([&] {
      if (m_pController != nullptr) m_pController->SuiteSelected(*this, row);
    });
  });
  // During a run the Run button reads "Abort", so a double click on a suite must not be passed on
  // as a press of that button.
  connect(m_pSuiteList, &QListWidget::itemDoubleClicked, this, guarded([this] {
            if (!IsRunning() && m_pController != nullptr) m_pController->RunButton(*this);
          }));
  // Fires for changes made by code as well, which is why InitDialog blocks the combo's signals
  // while it adds the filters.
  connect(m_pFilterCombo, &QComboBox::currentIndexChanged, this, guarded([this] {
            if (m_pController != nullptr) m_pController->FillSuiteList(*this);
          }));
  connect(m_pRefresh, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->FillSuiteList(*this);
          }));
  // clicked is used here, not toggled: ApplyModeControls calls setChecked on these buttons, and
  // toggled would lead from there back into SelectRunType.
  connect(m_pCompliance, &QRadioButton::clicked, this, guarded([this] { OnRunTypeRadio(RUN_TYPE_COMPLIANCE); }));
  connect(m_pDebug, &QRadioButton::clicked, this, guarded([this] { OnRunTypeRadio(RUN_TYPE_DEBUG); }));
  connect(m_pPrompt, &QCheckBox::clicked, this, [this](bool checked) { Guarded([&] { OnPromptClicked(checked); }); });
  connect(m_pValidateOnly, &QCheckBox::clicked, this,
          [this](bool checked) { Guarded([&] { OnValidateOnlyClicked(checked); }); });
  // Reported when Enter is pressed or the field loses the focus, not for every character typed.
  connect(m_pDescription, &QLineEdit::editingFinished, this, guarded([this] {
            if (m_pController != nullptr) m_pController->DescriptionChanged(*this, DescriptionText());
          }));
  connect(m_pRun, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->RunButton(*this);
          }));
  connect(m_pLaunchReportViewer, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->LaunchReportViewer(*this);
          }));
  connect(m_pOpenReports, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->OpenReportsDirectory(*this);
          }));
  connect(m_pReadSpecification, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->ReadTestSpecification(*this);
          }));
  connect(m_pDeviceInfo, &QPushButton::clicked, this, guarded([this] {
            if (m_pController != nullptr) m_pController->DeviceInfo(*this);
          }));
  // Takes the same sink as the run, but from the window's own thread, so the refresh is not paced
  // and is done before Send returns.
  connect(m_pUpdateDisplay, &QPushButton::clicked, this,
          guarded([this] { m_pSink->Send(KX_WM_UI_UPDATE, 0, 0); }));
  connect(m_pAbout, &QPushButton::clicked, this, guarded([this] { ShowAbout(); }));
  // accept() ends in done(), so the Exit button is subject to the same QueryClose check as the
  // other ways of closing.
  connect(m_pExit, &QPushButton::clicked, this, guarded([this] { accept(); }));
}

// Returns null for an id that was never placed. SetRunningState checks for that, while the places
// that use the result directly name ids that BuildControls always creates.
QWidget* CWorkbenchDlg::Control(EControlId id) const {
  auto found = m_Controls.find(id);
  return found != m_Controls.end() ? found->second : nullptr;
}

// ---- initialisation ----

void CWorkbenchDlg::InitDialog() {
  // showEvent calls this each time the dialog is shown. The flag is set before the work starts, so
  // the set-up is not repeated even if a later step throws.
  if (m_Initialized) return;
  m_Initialized = true;

  if (m_Settings.appTitle.empty()) m_Settings.appTitle = kx::platform::Utf8ToUtf16(CAppState::AppTitle());
  setWindowTitle(QString::fromStdU16String(m_Settings.appTitle));
  SetDialogTitle(m_Settings.appTitle);
  m_pAbout->setText(QString::fromStdU16String(AboutMenuText(m_Settings.productFullName)));

  const KXCustomConfiguration* configuration = CAppState::CustomConfiguration();
  // The filters are in place before the first FillSuiteList below, so SelectedFilterIndex already
  // answers 0 for that call; without filters it answers -1.
  if (configuration != nullptr && !configuration->TestSuiteFilters().Empty()) {
    m_pFiltersLabel->show();
    m_pFilterCombo->show();
    const QSignalBlocker quiet(m_pFilterCombo);  // picking the first filter is not the operator's choice
    for (const CFilter& filter : configuration->TestSuiteFilters().Filters()) {
      m_pFilterCombo->addItem(QString::fromStdString(filter.Label()));
    }
    m_pFilterCombo->setCurrentIndex(0);
  }

  ArrangeInitialLayout();
  m_pCompliance->setChecked(true);
  UpdateDocObjectDefaultColors(palette());
  ApplyOutputBackgrounds();
  // Must be set before SelectRunType, which ends in SyncModeControls and reads this choice.
  m_PromptChoice = true;
  m_pValidateOnly->setVisible(m_DevelopmentMode);
  if (!m_CertificationMode) {
    m_pDeviceInfoLabel->hide();
    m_pDeviceInfo->hide();
    Control(EControlId::DeviceGroup)->hide();
  }
  SelectRunType(RUN_TYPE_COMPLIANCE);

  // Connects the run's UI-update object to this window's sink and to the buffer behind the output
  // pane. Later calls in this file fetch that object without naming a sink.
  CUIUpdate::GetUIUpdate(m_pSink)->SetOutputBuffer(m_pOutput->GetOutputBuffer());
  COutputBuffer::InitializeDefaultFormatInfo(m_pOutputControl->GetDefaultFormat());
  m_pSuiteList->SetToolTipCtrl(true);

  // Guarded on its own, so that a failure to fill the list does not keep the rest of the set-up
  // from being done.
  Guarded([this] {
    if (m_pController != nullptr) m_pController->FillSuiteList(*this);
  });

  if (!m_pDocument) {
    m_MessageBoxes.Show(CMessageBoxSpec{
        u"Cannot find XML parser.\n\nPlease make sure that MSXML is installed on your computer.", u"",
        EMessageBoxIcon::None, EMessageBoxButtons::Ok, EMessageBoxAnswer::None});
    m_pDisplay->AddToDisplay(u"<<XML parser not found.>>", 1, nullptr);
    m_pTree->ReadOnly(true);
    SetFocusFlags(true);
    SetTreeBackground(false);
  }

  m_pRun->setFocus();
  raise();
  activateWindow();
  CMainWinState::SetCurrentMainWnd(this);
  CAppState::MainWindowHandle(this);
}

// A function in the settings takes precedence over the real screen. The fixed rectangle is used
// only if Qt reports no screen at all, so the layout always has a size to work with.
QRect CWorkbenchDlg::WorkArea() const {
  if (m_Settings.workArea) return m_Settings.workArea();
  const QScreen* where = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  return where != nullptr ? where->availableGeometry() : QRect(0, 0, 1920, 1080);
}

// Fits the dialog to the screen once and records the geometry that every later resize starts from.
// ClipToWorkArea deals in outer sizes, so the frame is added before it and taken off after it:
// with a frame of 4 by 30, an outer size cut to 904 by 700 leaves a client area of 900 by 670.
void CWorkbenchDlg::ArrangeInitialLayout() {
  const QSize frame = frameGeometry().size() - size();  // the decoration around the client area
  const QSize window = size() + frame;
  const QRect work = WorkArea();
  const CSizeI cut = ClipToWorkArea(CSizeI{window.width(), window.height()}, CSizeI{work.width(), work.height()});
  const QSize client(cut.w - frame.width(), cut.h - frame.height());
  resize(client);

  // The controls were placed for the full template size. The shortfall is measured against what
  // the client area really got, and each control absorbs it according to its anchor.
  const QSize templateClient = DluToPixels(font(), 0, 0, kTemplateWidth, kTemplateHeight).size();
  const CSizeI shortfall = LayoutShortfall(CSizeI{templateClient.width(), templateClient.height()},
                                           CSizeI{client.width(), client.height()});
  for (LayoutEntry& entry : m_Layout) {
    const CRectI moved = ApplyShortfall(ToRect(entry.widget->geometry()), entry.anchor, shortfall);
    entry.widget->setGeometry(ToQRect(moved));
    entry.reference = moved;
  }
  m_LayoutReference = client;
  // Set only when every reference rectangle is filled. The resize above may already call
  // ApplyLayout, which would otherwise work from empty rectangles.
  m_LayoutReady = true;
  // The minimum is worked out for the outer window, but setMinimumSize expects the client area.
  // The lower bound of 0 covers a frame larger than the minimum.
  const CSizeI minimum = MinimumTrackSize(cut);
  setMinimumSize(std::max(0, minimum.w - frame.width()), std::max(0, minimum.h - frame.height()));
}

// Works from the recorded reference and not from the current geometry, so rounding does not add up
// over many resizes. With a reference of 900 by 700 and a window of 1000 by 650, the delta is 100
// and -50.
void CWorkbenchDlg::ApplyLayout() {
  if (!m_LayoutReady) return;
  const CSizeI delta{width() - m_LayoutReference.width(), height() - m_LayoutReference.height()};
  for (const LayoutEntry& entry : m_Layout) {
    entry.widget->setGeometry(ToQRect(ApplyDynamicLayout(entry.reference, entry.anchor, delta)));
  }
}

// ---- state ----

void CWorkbenchDlg::SetFocusFlags(bool on) {
  for (CNoArrowButton* button : {m_pExit, m_pRun, m_pLaunchReportViewer, m_pReadSpecification}) {
    button->SetFocusFlag(on);
  }
}

// Remembers the choice as well as applying it, because the colour is copied from the dialog's
// palette and changeEvent has to copy it anew when that palette changes.
void CWorkbenchDlg::SetTreeBackground(bool windowColor) {
  m_TreeWindowBackground = windowColor;
  QPalette treePalette = m_pTree->palette();
  treePalette.setColor(QPalette::Base, palette().color(windowColor ? QPalette::Base : QPalette::Button));
  m_pTree->setPalette(treePalette);
}

void CWorkbenchDlg::ApplyOutputBackgrounds() {
  const QColor buttonFace = palette().color(QPalette::Button);
  for (QTextEdit* edit : {m_pOutputEdit, m_pDeviceInfoLabel}) {
    QPalette editPalette = edit->palette();
    editPalette.setColor(QPalette::Base, buttonFace);
    edit->setPalette(editPalette);
  }
}

// Brings all controls in line with the start or end of a run. m_Running is changed first. In Debug
// mode the tree is opened for input during the run and closed after it; in Compliance mode it only
// needs repainting.
void CWorkbenchDlg::SetRunningState(bool running) {
  m_Running = running;
  if (m_RunType == RUN_TYPE_DEBUG) {
    m_pTree->setEnabled(true);
    m_pTree->ReadOnly(!running);
    SetFocusFlags(!running);
    SetTreeBackground(m_pTree->isEnabled());
  } else {
    m_pTree->viewport()->update();
  }

  CRunningStateInputs inputs;
  inputs.running = running;
  inputs.runType = m_RunType;
  inputs.reportExists = m_ReportExists.load();
  inputs.certificationMode = m_CertificationMode;
  inputs.developmentMode = m_DevelopmentMode;
  // isHidden tells whether the combo itself was hidden. isVisible would also be false whenever the
  // dialog is not on the screen.
  inputs.filtersVisible = !m_pFilterCombo->isHidden();
  // The rules yield pairs of id and state, and ids without a control are passed over.
  for (const auto& [id, enabled] : RunningStateEnables(inputs)) {
    if (QWidget* control = Control(id)) control->setEnabled(enabled);
  }

  m_pRun->setText(running ? QStringLiteral("Abort") : QStringLiteral("Run"));
  if (m_CertificationMode && m_pController != nullptr) m_pController->RefreshDeviceInfoLabel(*this);
  // After a run the title loses the suite name that RefreshDisplay added. The mode controls are
  // synchronised after the enables above, so their rule has the last word on the prompt box.
  if (!running) {
    setWindowTitle(QString::fromStdU16String(GetDialogTitle()));
    SyncModeControls();
  }
}

void CWorkbenchDlg::EndRunState() {
  // What the run changed last is drawn now, not a frame later.
  m_pRefreshPacer->Flush();
  m_pTree->FlushRepaint();
  // Comes after the flushes, because a refresh still pending could put the suite name back into
  // the title that this call has just reset.
  SetRunningState(false);
  m_pLaunchReportViewer->setEnabled(true);  // the report of the run just ended
}

// Switches between Compliance and Debug. The decision depends on the old m_RunType, so it is taken
// before any state changes. CAppState gets the new type before SyncModeControls runs, since that
// function reads it from there.
void CWorkbenchDlg::SelectRunType(ERunType runType) {
  const CRunTypeSelection decision = SelectRunTypeDecision(m_RunType, runType, ValidateOnlyChecked(), IsRunning());
  if (decision.clearDirtyFlag) m_pTree->SetDirtyFlag(false);
  m_pTree->ResetDisplay();
  CAppState::SetRunType(runType);
  m_RunType = runType;
  m_pTree->UpdateChecks(m_pEngine->Tree().GetRootItem(), decision.checkAll, 1);
  SetTreeBackground(decision.treeWindowBackground);
  m_pTree->ReadOnly(decision.treeReadOnly);
  SetFocusFlags(decision.treeReadOnly);
  // These two decisions are optional: without a value, the present setting stays as it is.
  if (decision.onlyValidate) CAppState::SetOnlyValidate(*decision.onlyValidate);
  if (decision.selectTestEnabled) Control(EControlId::SelectTestLabel)->setEnabled(*decision.selectTestEnabled);
  SyncModeControls();
}

// setChecked does not emit clicked, so none of this comes back as an operator's action. The
// process-wide prompt type is set together with the boxes, so the two cannot drift apart.
void CWorkbenchDlg::ApplyModeControls(const CModeControls& controls) {
  m_pCompliance->setChecked(controls.complianceChecked);
  m_pDebug->setChecked(controls.debugChecked);
  m_pPrompt->setEnabled(controls.promptEnabled);
  m_pPrompt->setChecked(controls.promptChecked);
  CAppState::SetPromptType(controls.promptType);
}

// Gathers the inputs, lets the global function of the same name decide, and applies the answer.
// The leading :: is needed, because the plain name would find this member instead.
void CWorkbenchDlg::SyncModeControls() {
  CModeInputs inputs;
  inputs.runType = CAppState::GetRunType();
  inputs.supportsPromptStateChange = CAppState::SupportsPromptStateChange();
  inputs.promptChoice = m_PromptChoice;
  ApplyModeControls(::SyncModeControls(inputs));
}

// Called with false when there is nothing to run: Run and the list are disabled, and the tree gets
// its grey background even in Debug mode.
void CWorkbenchDlg::EnableSuiteControls(bool suitesPresent) {
  m_pRun->setEnabled(suitesPresent);
  m_pSuiteList->setEnabled(suitesPresent);
  const bool idle = !IsRunning();
  m_pTree->ReadOnly(idle);
  SetFocusFlags(idle);
  SetTreeBackground(m_RunType == RUN_TYPE_DEBUG && suitesPresent);
}

// Locks the run controls when the selected suite is not admitted. The prompt box needs more than
// admission: the mode must be Debug and the application must support changing the prompt state.
void CWorkbenchDlg::ApplySuiteAdmission(bool admitted) {
  m_SuiteAdmitted = admitted;
  m_pRun->setEnabled(admitted);
  m_pCompliance->setEnabled(admitted);
  m_pDebug->setEnabled(admitted);
  if (!m_pValidateOnly->isHidden()) m_pValidateOnly->setEnabled(m_DevelopmentMode && admitted);
  m_pPrompt->setEnabled(CAppState::SupportsPromptStateChange() && m_RunType == RUN_TYPE_DEBUG && admitted);
}

void CWorkbenchDlg::SetRunEnabled(bool enabled) { m_pRun->setEnabled(enabled); }

// Returns -1 when the configuration brought no filters, so callers must not use the result as an
// index unchecked.
int32_t CWorkbenchDlg::SelectedFilterIndex() const {
  if (m_pFilterCombo->count() == 0) return -1;
  return static_cast<int32_t>(m_pFilterCombo->currentIndex());
}

std::u16string CWorkbenchDlg::DescriptionText() const { return m_pDescription->text().toStdU16String(); }

// A click on a mode button also reaches the engine. SelectRunType alone does not do that, which
// matters for code that calls it directly.
void CWorkbenchDlg::OnRunTypeRadio(ERunType runType) {
  SelectRunType(runType);
  m_pEngine->SetDebugMode(runType);
}

void CWorkbenchDlg::OnPromptClicked(bool checked) {
  // Recorded before the sync, which would otherwise set the box back to the previous choice.
  m_PromptChoice = checked;
  SyncModeControls();
}

void CWorkbenchDlg::OnValidateOnlyClicked(bool checked) {
  m_ValidateOnlyCheck = checked ? 1 : 0;
  CAppState::SetOnlyValidate(checked);
  // Until the operator ticks tests by hand, the box ticks (or clears) them all.
  if (!m_pTree->IsDirtyFlag() && m_RunType == RUN_TYPE_DEBUG) {
    m_pTree->UpdateChecks(m_pEngine->Tree().GetRootItem(), checked ? 1 : 0, 1);
  }
}

// ---- output ----

void CWorkbenchDlg::ShowExceptionText(const std::exception* error, std::u16string_view caption) {
  // Prefers the buffer of the run's UI-update object and falls back to the pane's own, so an error
  // can be shown even when the first is not available.
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  if (buffer == nullptr) buffer = m_pOutput->GetOutputBuffer();
  const std::string text = ExceptionOutputText(error != nullptr ? error->what() : nullptr, caption);
  buffer->AddVerbose(std::string_view(text), 0, ExceptionOutputFormat());
}

// Updates the pane at once and does not wait for the next refresh. Being noexcept, it must swallow
// its own failures, since an exception leaving it would end the process.
void CWorkbenchDlg::ReportGuardedException(const std::exception* error, std::u16string_view caption) noexcept {
  try {
    ShowExceptionText(error, caption);
    m_pOutput->Update();
  } catch (...) {
    // Nothing more can be shown; the handler still returns normally.
  }
}

void CWorkbenchDlg::ApplyCursor() {
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (ui->SetCursor()) {
    setCursor(ShapeOf(ui->GetNewCursor()));
  } else {
    setCursor(Qt::ArrowCursor);
  }
}

// Does the drawing for KX_WM_UI_UPDATE: the title if a new suite name is waiting, then the cursor,
// then the output. The mutex is recursive, so a nested call on the same thread does not block
// itself.
int64_t CWorkbenchDlg::RefreshDisplay() {
  std::lock_guard<std::recursive_mutex> lock(m_DialogLock);
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  if (ui->DoSetName()) {
    // Always starts from the plain dialog title, so names do not pile up: "Tarkel" and "Suite A"
    // give "Tarkel - Suite A". Clearing the flag afterwards keeps later refreshes from setting the
    // title again.
    std::u16string title = GetDialogTitle();
    const std::u16string name = ui->GetTestSuiteName();
    if (!name.empty()) title += u" - " + name;
    setWindowTitle(QString::fromStdU16String(title));
    ui->DoSetName(false);
  }
  ApplyCursor();
  m_pOutput->Update();
  return 0;
}

// Replaces the whole text. The label's own text colour is passed along as the colour to fall back
// on when the format is converted.
void CWorkbenchDlg::SetDeviceInfoLabel(const std::u16string& text, const CFormatInfo& format) {
  m_pDeviceInfoLabel->clear();
  QTextCursor cursor(m_pDeviceInfoLabel->document());
  cursor.insertText(OutputTextToQt(text),
                    CharFormatToQt(format.m_Format, m_pDeviceInfoLabel->palette().color(QPalette::Text)));
}

// ---- messages ----

void CWorkbenchDlg::RunOnGuiThread(std::function<void()> work) {
  // Always queued, even when called from the GUI thread, so the work runs after the caller has
  // gone on and must not refer to the caller's locals. Qt drops the call if the dialog is
  // destroyed first.
  QMetaObject::invokeMethod(
      this, [this, work = std::move(work)] { Guarded(work); }, Qt::QueuedConnection);
}

// Central entry for window messages, whether they come from the sink, the pacer or a mouse click.
// The four known messages return their own result; the rest are offered to the controller, and 0
// is the answer if it declines.
int64_t CWorkbenchDlg::HandleMessage(uint32_t message, uint64_t wParam, int64_t lParam) {
  // The message a test waits for is queued for it (and handed to the
  // controller) first, then handled as usual.
  const bool watched = QueueWindowMessageIfFiltered(this, message, wParam, lParam);
  std::optional<int64_t> filteredResult;
  if (watched && m_pController != nullptr) {
    filteredResult = m_pController->OtherMessage(*this, message, wParam, lParam);
  }
  switch (message) {
    case KX_WM_UI_UPDATE:
      return RefreshDisplay();
    case KX_WM_GOTO_OUTPUT:
      OnGotoOutput(wParam, lParam);
      return 0;
    case KX_WM_NODE_COUNTED:
      OnNodeCounted(wParam, lParam);
      return 0;
    case KX_WM_MESSAGE_BOX:
      OnMessageBox(lParam);
      return 0;
    default:
      break;
  }
  // A watched message has already been given to the controller above. Returning here keeps it from
  // being delivered a second time.
  if (watched) return filteredResult.value_or(0);
  if (m_pController != nullptr) {
    if (std::optional<int64_t> result = m_pController->OtherMessage(*this, message, wParam, lParam)) return *result;
  }
  return 0;
}

// The node arrives as a number and may be stale. It is not dereferenced until the generation
// matches and the tree confirms that it holds the node; the generation also rules out a new node
// that happens to have the old address.
void CWorkbenchDlg::OnGotoOutput(uint64_t generation, int64_t node) {
  std::lock_guard<std::recursive_mutex> lock(m_DialogLock);
  auto* target = reinterpret_cast<CNodeInfo*>(node);
  const CSuiteTree& tree = m_pEngine->Tree();
  // A double click queued before the suite was replaced names a node that is gone.
  if (generation != tree.Generation() || !tree.ContainsNode(target)) return;
  target->GotoOutput();
}

// Refreshes the open test information window when a result was counted. Nothing happens without a
// window, or if the message or the window belongs to an earlier tree.
void CWorkbenchDlg::OnNodeCounted(uint64_t generation, int64_t node) {
  CTreeNodeInfoDlg* window = m_TestInfo.data();
  if (window == nullptr) return;
  const CSuiteTree& tree = m_pEngine->Tree();
  if (generation != tree.Generation() || m_TestInfoGeneration != generation) return;
  auto* counted = reinterpret_cast<const CNodeInfo*>(node);
  if (!tree.ContainsNode(counted)) return;
  const CNodeInfo* shown = window->Item() != nullptr ? window->Item()->Node() : nullptr;
  // Walks from the counted node up through its parents. If the window shows group G and test T
  // inside it was counted, the walk goes from T to G and updates the window; a result from another
  // branch reaches the root without a match.
  for (const CNodeInfo* walk = counted; walk != nullptr && shown != nullptr; walk = walk->ParentNode()) {
    if (walk != shown) continue;
    // Held while the counts are replaced and the summary is rebuilt, so that both belong to the
    // same state.
    std::lock_guard<std::mutex> lock(CTreeNodeInfoDlg::SummaryLock());
    window->SetCounts(CNodeCounts{shown->PassCount(), shown->WarningCount(), shown->AbortCount(), shown->FailCount()});
    window->UpdateSummary();
    return;
  }
}

void CWorkbenchDlg::OnMessageBox(int64_t request) {
  // The message carries the request as a number, and Adopt turns it back into a shared object.
  // From here on every path must call Complete, because the sender is waiting for the answer.
  std::shared_ptr<CMessageBoxRequest> box = CMessageBoxRequest::Adopt(request);
  if (!box) return;
  CMessageBoxSpec spec;
  spec.text = box->Text();
  spec.caption = box->Title();
  spec.icon = box->Icon();
  spec.buttons = box->Buttons();
  EMessageBoxAnswer answer = EMessageBoxAnswer::None;
  try {
    answer = m_MessageBoxes.Show(spec);
  } catch (...) {
    box->Complete(EMessageBoxAnswer::None);  // the run thread must not wait for ever
    throw;
  }
  box->Complete(answer);
}

// ---- tree ----

bool CWorkbenchDlg::TreeIsDebug() { return m_RunType == RUN_TYPE_DEBUG; }

bool CWorkbenchDlg::TreeRunning() { return IsRunning(); }

// The same rule decides about clicks and the space key, so selecting and ticking are allowed or
// refused together.
bool CWorkbenchDlg::TreeSelectionMayChange() { return TreeTakesInput(m_RunType, IsRunning()); }

void CWorkbenchDlg::ToggleFromTree(CSuiteTreeItem* item) {
  // The new state is settled before any box changes, so the updates below cannot influence it.
  const int32_t check = item->IsChecked() ? 0 : 1;
  m_pTree->UpdateChecks(item, check, 0);  // the subtree and the ancestors
  if (check == 1) {
    m_pTree->CheckItem(item);  // and the item's own box
  } else {
    m_pTree->UncheckItem(item);
  }
}

// The return value tells the tree whether it may act on the click. It is true for any click in a
// state that takes input, also beside a box, and false when input is refused.
bool CWorkbenchDlg::TreeClick(CSuiteTreeItem* item, bool onCheckBox) {
  bool accepted = false;
  Guarded([&] {
    if (!TreeTakesInput(m_RunType, IsRunning())) return;
    accepted = true;
    if (!onCheckBox || item == nullptr) return;
    // Marks the ticks as made by hand. From then on the Validate Only box no longer ticks or
    // clears the whole tree.
    m_pTree->SetDirtyFlag(true);
    m_pTree->SelectItem(item);
    ToggleFromTree(item);
  });
  return accepted;
}

void CWorkbenchDlg::TreeSpace(CSuiteTreeItem* selected) {
  Guarded([&] {
    // In Compliance mode and during a run the boxes stay as they are.
    if (selected == nullptr || !TreeTakesInput(m_RunType, IsRunning())) return;
    ToggleFromTree(selected);
    m_pTree->SetDirtyFlag(true);
  });
}

void CWorkbenchDlg::TreeDoubleClick(CSuiteTreeItem* item) {
  Guarded([&] {
    if (item == nullptr || item->Node() == nullptr) return;
    // Posted, so the jump happens after the mouse event has been dealt with. The generation goes
    // along for OnGotoOutput to check, since the suite may be replaced in between.
    m_pSink->Post(KX_WM_GOTO_OUTPUT, m_pEngine->Tree().Generation(), reinterpret_cast<int64_t>(item->Node()));
  });
}

void CWorkbenchDlg::TreeRightClick(CSuiteTreeItem* item, const QPoint& /*globalPos*/) {
  Guarded([&] {
    if (item == nullptr || item->Node() == nullptr) return;
    // Only one information window is open at a time, so the previous one is closed before
    // m_TestInfo is set to its successor.
    CloseTestInfoWindow(false);
    const CNodeInfo* node = item->Node();
    const CNodeCounts counts{node->PassCount(), node->WarningCount(), node->AbortCount(), node->FailCount()};
    // Tells the context menu event that follows the right click to stay quiet; contextMenuEvent
    // clears the flag.
    m_RightClickPending = true;
    auto* window = new CTreeNodeInfoDlg(this, item->Text() + u"\r\n", counts, item, m_Settings.cursorPos,
                                        m_Settings.desktopRect);
    m_TestInfo = window;
    // Kept with the window, so that OnNodeCounted can tell when the item it shows belongs to a
    // tree that has been replaced.
    m_TestInfoGeneration = m_pEngine->Tree().Generation();
    window->show();
  });
}

void CWorkbenchDlg::CloseTestInfoWindow(bool forgetPosition) {
  if (forgetPosition) CTreeNodeInfoDlg::ForgetPosition();
  if (CTreeNodeInfoDlg* window = m_TestInfo.data()) {
    // Cleared before close(), so nothing that runs during closing can find the window through this
    // pointer.
    m_TestInfo = nullptr;
    window->close();  // deletes itself
  }
}

// ---- events ----

void CWorkbenchDlg::ShowOutputMenu(const QPoint& globalPos) {
  if (m_OutputMenu) delete m_OutputMenu.data();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction(QStringLiteral("Copy"));
  // The state is fixed when the menu opens: Copy is available only if some output is selected at
  // that moment.
  copy->setEnabled(m_pOutputEdit->textCursor().hasSelection());
  connect(copy, &QAction::triggered, this, [this] { Guarded([this] { m_pOutputEdit->copy(); }); });
  QAction* selectAll = menu->addAction(QStringLiteral("Select All"));
  connect(selectAll, &QAction::triggered, this, [this] { Guarded([this] { m_pOutputEdit->selectAll(); }); });
  m_OutputMenu = menu;
  // popup returns at once, so the menu outlives this call. It deletes itself on closing, and an
  // open one is deleted when a new menu is asked for.
  menu->popup(globalPos);
}

void CWorkbenchDlg::contextMenuEvent(QContextMenuEvent* event) {
  Guarded([&] {
    const bool rightClickPending = m_RightClickPending;
    m_RightClickPending = false;  // a right click on the tree asked for its summary, not this menu
    // The output pane leaves its context menu to its parent, so the event arrives here, and the
    // position is compared in global coordinates to see whether it was meant for the pane.
    const QRect output(m_pOutputEdit->mapToGlobal(QPoint(0, 0)), m_pOutputEdit->size());
    if (!rightClickPending && output.contains(event->globalPos())) ShowOutputMenu(event->globalPos());
  });
  event->accept();
}

void CWorkbenchDlg::ShowAbout() {
  CAboutDlg about(this, m_Settings.productFullName, m_Settings.versionNumber);
  about.exec();
}

// QDialog leads accept, reject and the window's close button through this method, which makes it
// the one place where closing can be refused. Without a controller, a run in progress is enough to
// refuse.
void CWorkbenchDlg::done(int result) {
  Guarded([&] {
    const bool mayClose = m_pController != nullptr ? m_pController->QueryClose(*this) : !IsRunning();
    if (mayClose) QDialog::done(result);
  });
}

void CWorkbenchDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Runs after the base class has handled the event, and does its work only the first time the
  // dialog is shown.
  Guarded([this] { InitDialog(); });
}

void CWorkbenchDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Guarded([this] { ApplyLayout(); });
}

void CWorkbenchDlg::keyPressEvent(QKeyEvent* event) {
  bool handled = false;
  Guarded([&] {
    // During a run no key is forwarded or swallowed here; it goes to QDialog unchanged.
    if (IsRunning()) return;
    if (IsForwardedNavigationKey(event->key())) {
      // The list gets a copy, so that the original event stays with the dialog, which accepts it
      // below. This lets the operator move through the suites while another control has the focus.
      QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                     static_cast<quint16>(event->count()));
      QCoreApplication::sendEvent(m_pSuiteList, &copy);
      handled = true;
    } else if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
      handled = true;  // swallowed
    }
  });
  if (handled) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CWorkbenchDlg::mousePressEvent(QMouseEvent* event) {
  Guarded([&] {
    // A test may wait for a click into the main window.
    const bool waitedFor = CAppState::MessageToFilter() == KX_WM_LBUTTONDOWN;
    if (event->button() == Qt::LeftButton && waitedFor) {
      const QPoint at = event->position().toPoint();
      // Packs the position the way a Windows mouse message does, with y in the upper and x in the
      // lower 16 bits: x 100 and y 50 give 50 * 65536 + 100 = 3276900. The masks keep a negative
      // coordinate from spilling into the other half.
      const auto lParam = static_cast<int64_t>((static_cast<uint32_t>(at.y() & 0xFFFF) << 16) |
                                               static_cast<uint32_t>(at.x() & 0xFFFF));
      HandleMessage(KX_WM_LBUTTONDOWN, kMouseLeftButtonFlag, lParam);
    }
  });
  QDialog::mousePressEvent(event);
}

void CWorkbenchDlg::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Before InitDialog has run there are no derived colours to renew, and it sets them itself.
  if (event->type() != QEvent::PaletteChange || !m_Initialized) return;
  Guarded([this] {
    SetFocusFlags(!IsRunning());
    // The tree and the text panes hold colours copied from the dialog's palette, which do not
    // follow a change of theme by themselves. The remembered background choice is applied again
    // with the new colours.
    SetTreeBackground(m_TreeWindowBackground);
    ApplyOutputBackgrounds();
    UpdateDocObjectDefaultColors(palette());
  });
}

// Puts a guard around everything QDialog dispatches, including the event handlers above. If the
// dispatch throws, the event counts as not handled.
bool CWorkbenchDlg::event(QEvent* event) {
  bool result = false;
  Guarded([&] { result = QDialog::event(event); });
  return result;
}
