/*
 * Edits the certification mode, the log verbosity and the minimum display update time, which are
 * stored together under the key that InitKXKey gives. LoadSettings reads them and limits the
 * verbosity to the levels on offer; InitControls then fills the list with just those levels and
 * shows the values. The constructor decides once, from an environment variable, whether the
 * diagnostic level is allowed, and both steps rely on that one answer. LoadSettings has to run
 * first, because InitControls shows what the members hold.
 */
#include <rigprefs/GeneralPage.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>

#include <cstdlib>

namespace rigprefs {
namespace {

constexpr const char* kCertificationMode = "CertificationMode";
constexpr const char* kLogVerbosity = "KXLogVerbosity";
constexpr const char* kMinimumDisplayUpdateTime = "KXMinimumDisplayUpdateTime";
// These are positions in the list that InitControls fills: Quiet is 0, Verbose 4 and Diagnostic 5.
// A change in the order of the entries changes the meaning of stored values.
constexpr int32_t kVerbose = 4;
constexpr int32_t kDiagnostic = 5;

}  // namespace

bool DiagnosticLoggingAllowed() {
  const char* value = std::getenv("KX_ALLOW_DIAGNOSTIC_LOGGING");
  // Just the first character counts: unset, empty, "0" and "01" mean no, while "1" and also
  // "false" mean yes.
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

CGeneralSettingsDlg::CGeneralSettingsDlg()
    : CSettingsPage(IDD, QStringLiteral("General Settings")), m_bDiagnosticAllowed(DiagnosticLoggingAllowed()) {}

void CGeneralSettingsDlg::BuildControls() {
  auto* grid = new QGridLayout(this);
  auto* certification = MakeControl<QCheckBox>(this, IDC_CERTIFICATION_MODE, QStringLiteral("Certification Mode"));
  grid->addWidget(certification, 0, 0, 1, 3);
  grid->addWidget(MakeControl<QLabel>(this, IDC_LOG_LEVEL_LABEL, QStringLiteral("Log Output Level")), 1, 0, 1, 3);
  auto* levels = MakeControl<QListWidget>(this, IDC_LOG_LEVEL);
  levels->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->addWidget(levels, 2, 0, 1, 3);
  grid->addWidget(MakeControl<QLabel>(this, IDC_UPDATE_TIME_LABEL, QStringLiteral("Minimum Display Update Time")), 3, 0);
  QLineEdit* updateTime = MakeEdit(this, IDC_UPDATE_TIME, true);
  grid->addWidget(updateTime, 3, 1);
  grid->addWidget(MakeControl<QLabel>(this, IDC_UPDATE_TIME_UNIT, QStringLiteral("(in milliseconds)")), 3, 2);
  grid->setRowStretch(4, 1);

  // The clicked signal comes from user action alone, whereas the selection and text signals below
  // can also fire while code fills the controls.
  connect(certification, &QCheckBox::clicked, this, [this] { CheckModified(m_CertificationMode); });
  connect(levels, &QListWidget::itemSelectionChanged, this, [this] { CheckModified(m_LogVerbosity); });
  connect(updateTime, &QLineEdit::textChanged, this, [this] { CheckModified(m_MinimumDisplayUpdateTime); });
}

void CGeneralSettingsDlg::DoDataExchange(CDataExchange& dx) {
  DDX_Check(dx, IDC_CERTIFICATION_MODE, m_CertificationMode);
  // The verbosity is exchanged as the index of the selected entry, so the stored number and the
  // list position are the same thing.
  DDX_LBIndex(dx, IDC_LOG_LEVEL, m_LogVerbosity);
  DDX_Text(dx, IDC_UPDATE_TIME, m_MinimumDisplayUpdateTime);
}

void CGeneralSettingsDlg::LoadSettings() {
  const std::string& key = InitKXKey();
  ReadRegistry(key, kCertificationMode, m_CertificationMode);
  ReadRegistry(key, kLogVerbosity, m_LogVerbosity);
  // Signed: a stored 0xFFFFFFFF is -1 and stays (no entry is selected).
  if (m_LogVerbosity > kDiagnostic) m_LogVerbosity = kDiagnostic;
  // Applied after the general limit: a stored 7 becomes 5, and then 4 if diagnostic logging is not
  // allowed. Without this step the index would point past the end of the five-entry list.
  if (!m_bDiagnosticAllowed && m_LogVerbosity > kVerbose) m_LogVerbosity = kVerbose;
  ReadRegistry(key, kMinimumDisplayUpdateTime, m_MinimumDisplayUpdateTime);
}

void CGeneralSettingsDlg::InitControls() {
  auto* levels = Control<QListWidget>(IDC_LOG_LEVEL);
  // The entries must be in place before the exchange below, since an index cannot be selected in
  // an empty list.
  levels->addItems({QStringLiteral("Quiet"), QStringLiteral("Minimal"), QStringLiteral("Low"),
                    QStringLiteral("Normal"), QStringLiteral("Verbose")});
  if (m_bDiagnosticAllowed) levels->addItem(QStringLiteral("Diagnostic"));
  UpdateData(false);
  // Reads the controls straight back, so that the members start out equal to what is shown.
  UpdateData(true);
}

void CGeneralSettingsDlg::AddToolTips() {
  SetToolTip(IDC_CERTIFICATION_MODE,
             QStringLiteral("Enable features that are useful when testing products for certification. (Must restart "
                            "KX to take effect.)"));
  SetToolTip(IDC_LOG_LEVEL,
             QStringLiteral("Select the amount of detail you would like Tarkel to record in its log files."));
  SetToolTip(IDC_UPDATE_TIME,
             QStringLiteral("Set the minimum amount of time you would like the log output to be updated in the "
                            "display window.  Increase the value if KX becomes unresponsive with large quantities of "
                            "output."));
}

void CGeneralSettingsDlg::SaveSettings() {
  const std::string& key = InitKXKey();
  WriteRegistry(key, kCertificationMode, m_CertificationMode);
  // Writes the limited level, so applying the page replaces a stored value that was above the
  // permitted maximum.
  WriteRegistry(key, kLogVerbosity, m_LogVerbosity);
  WriteRegistry(key, kMinimumDisplayUpdateTime, m_MinimumDisplayUpdateTime);
}

}  // namespace rigprefs
