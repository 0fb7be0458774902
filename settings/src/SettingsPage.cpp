/*
 * Provides the base of the settings pages, with the exchange functions that move values between
 * controls and members. A page is built on first showing: controls are made, members loaded from
 * the store, then copied into the controls. After that an operator's change runs the exchange the
 * other way through CheckModified and UpdateData, and the page reports its state to a listener.
 * The m_bQuiet flag, held during building and each exchange, keeps the controls' own signals from
 * starting another exchange. Messages and file choices go through replaceable hooks, with Qt
 * dialogs as the fallback.
 */
#include <rigprefs/SettingsPage.h>

#include <rigprefs/Registry.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <limits>

namespace rigprefs {
namespace {

// A function-local static, so the hook exists whenever it is first asked for. It starts empty,
// which means "use the message box".
MessageSink& Sink() {
  static MessageSink sink;
  return sink;
}

FileChooser& Chooser() {
  static FileChooser chooser;
  return chooser;
}

// The framework's caption for its own messages.
const QString kFrameworkCaption = QStringLiteral("RigPrefs");

// Blanks, an optional sign, digits, blanks; the magnitude kept in 64 bits
// and bounded by `limit` (the sign applied afterwards).
bool ParseDecimal(const QString& text, bool allowMinus, int64_t low, int64_t high, int64_t& value) {
  const QString t = text.trimmed();
  qsizetype at = 0;
  bool negative = false;
  if (at < t.size() && (t[at] == u'+' || t[at] == u'-')) {
    negative = t[at] == u'-';
    if (negative && !allowMinus) return false;
    ++at;
  }
  // Refuses empty text, blanks alone and a lone sign; without this they would pass as 0.
  if (at == t.size()) return false;
  int64_t magnitude = 0;
  for (; at < t.size(); ++at) {
    const char16_t c = t[at].unicode();
    if (c < u'0' || c > u'9') return false;
    magnitude = magnitude * 10 + (c - u'0');
    // One above `high` is let through so that the lowest int32 can be read: for "-2147483648" the
    // magnitude is 2147483648, while `high` is 2147483647. Without the minus sign the same digits
    // fail the range test at the end. Testing after each digit keeps the next multiplication well
    // within 64 bits.
    if (magnitude > high + 1) return false;  // beyond any 32-bit value: stop before overflowing
  }
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

void FailWithMessage(CDataExchange& dx, QWidget* control, const char* text) {
  ShowMessage(&dx.dialog, kFrameworkCaption, QString::fromUtf8(text), false);
  if (control != nullptr) {
    // Puts the operator back in the field, its text selected, so that typing replaces the refused
    // entry.
    control->setFocus();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->selectAll();
  }
  // The exchange functions return at once when this is set, so one pass shows one message, for the
  // first bad field.
  dx.failed = true;
}

}  // namespace

void SetMessageSink(MessageSink sink) { Sink() = std::move(sink); }

void ShowMessage(QWidget* parent, const QString& caption, const QString& text, bool error) {
  // With a sink set no box appears and nothing waits for the operator. Setting an empty sink
  // brings the box back.
  if (Sink()) {
    Sink()(parent, caption, text, error);
    return;
  }
  QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

void SetFileChooser(FileChooser chooser) { Chooser() = std::move(chooser); }

QString ChooseFileToOpen(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& initialName) {
  if (Chooser()) return Chooser()(parent, filter, defaultSuffix, initialName);
  QFileDialog dialog(parent);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilter(filter);
  dialog.setDefaultSuffix(defaultSuffix);
  dialog.selectFile(initialName);
  // Cancelling gives an empty string, which callers must take as "no file chosen".
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

QString FolderOf(const QString& path) {
  // Accepts both separators and keeps the last one: "a\b/c.bin" gives "a\b/", so a file name can
  // be appended directly. A bare name gives an empty string.
  const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
  return slash < 0 ? QString() : path.left(slash + 1);
}

// `value` is written on success only; refused text leaves it as it was.
bool ParseInt32(const QString& text, int32_t& value) {
  int64_t v = 0;
  if (!ParseDecimal(text, true, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v)) {
    return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

bool ParseUint32(const QString& text, uint32_t& value) {
  int64_t v = 0;
  // A minus sign is refused even for "-0", while "+5" is accepted.
  if (!ParseDecimal(text, false, 0, std::numeric_limits<uint32_t>::max(), v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// ---- the page ----------------------------------------------------------------

CSettingsPage::CSettingsPage(int templateId, QString caption)
    : m_TemplateId(templateId), m_Caption(std::move(caption)) {}

CSettingsPage::~CSettingsPage() = default;

void CSettingsPage::AddEdition(std::string name) {
  // Naming one edition ends the page's unconditional showing; from then on it needs at least one
  // of its editions installed.
  m_bAlwaysShow = false;
  m_Editions.push_back(std::move(name));
}

void AddXhciEditions(CSettingsPage& page) {
  for (const char* edition : {"USB3KX", "DualHostUSB3KX", "XHCIKX", "Hub3KX", "XTRAVO"}) page.AddEdition(edition);
}

void CSettingsPage::Create() {
  // The sheet calls this each time a tab comes up, but the page is built once. The flag is set
  // before the work starts, so a nested call returns at once.
  if (m_bCreated) return;
  m_bCreated = true;
  // The controls' notifications stay quiet until the page stands: filling
  // them is not an operator's change.
  m_bQuiet = true;
  // The order matters: loading sets the members, UpdateData(false) copies them into controls that
  // must exist by then, and InitControls finds the controls already filled.
  BuildControls();
  LoadSettings();
  UpdateData(false);
  InitControls();
  AddToolTips();
  m_bQuiet = false;
}

bool CSettingsPage::UpdateData(bool save) {
  // The earlier state is put back rather than cleared, because Create calls this while the page
  // must remain quiet.
  const bool wasQuiet = m_bQuiet;
  m_bQuiet = true;
  CDataExchange dx{*this, save};
  DoDataExchange(dx);
  m_bQuiet = wasQuiet;
  // After a failed save, members exchanged before the bad field already hold their new values; the
  // bad field and those after it keep the old ones.
  return !dx.failed;
}

void CSettingsPage::SetModified(bool modified) {
  m_bModified = modified;
  // Called even when the flag did not change. The sheet uses it to refresh its Apply button.
  if (m_ModifiedListener) m_ModifiedListener();
}

template <typename Member>
void CSettingsPage::CheckMemberModified(Member& member) {
  if (m_bQuiet) return;
  // Copied first, because the save below overwrites `member`, which is a reference to the page's
  // own field.
  const Member before = member;
  UpdateData(true);
  SetModified(member != before);
}

void CSettingsPage::CheckModified(int32_t& member) { CheckMemberModified(member); }
void CSettingsPage::CheckModified(uint32_t& member) { CheckMemberModified(member); }
void CSettingsPage::CheckModified(QString& member) { CheckMemberModified(member); }

void CSettingsPage::ReadRegistry(std::string_view key, std::string_view valueName, int32_t& member) {
  // The member's present value goes in as the default for a missing entry. The casts keep negative
  // numbers: -1 travels as 0xFFFFFFFF and comes back as -1.
  uint32_t value = static_cast<uint32_t>(member);
  ReadRegistryDword(key, valueName, value);
  member = static_cast<int32_t>(value);
}

void CSettingsPage::ReadRegistry(std::string_view key, std::string_view valueName, uint32_t& member) {
  ReadRegistryDword(key, valueName, member);
}

void CSettingsPage::ReadRegistry(std::string_view key, std::string_view valueName, QString& member) {
  // Unlike the numbers, a text has no default here: a missing value leaves `member` empty,
  // whatever it held before.
  QString text;
  ReadRegistryString(key, valueName, text);
  member = text;
}

void CSettingsPage::WriteRegistry(std::string_view key, std::string_view valueName, int32_t member) {
  WriteRegistryDword(key, valueName, static_cast<uint32_t>(member));
}

void CSettingsPage::WriteRegistry(std::string_view key, std::string_view valueName, uint32_t member) {
  WriteRegistryDword(key, valueName, member);
}

void CSettingsPage::WriteRegistry(std::string_view key, std::string_view valueName, const QString& member) {
  WriteRegistryString(key, valueName, member);
}

QCheckBox* CSettingsPage::MakeCheck(QWidget* parent, int id, const QString& text, int32_t& member) {
  auto* box = MakeControl<QCheckBox>(parent, id, text);
  // `clicked` comes from the operator, not from setChecked. The lambda keeps a reference to the
  // member, so the member must live as long as the page; the edit boxes below rely on the same.
  connect(box, &QCheckBox::clicked, this, [this, &member] { CheckModified(member); });
  return box;
}

QLineEdit* CSettingsPage::MakeNumberEdit(QWidget* parent, int id, bool digitsOnly, int32_t& member) {
  QLineEdit* edit = MakeEdit(parent, id, digitsOnly);
  // textChanged also fires for setText, so filling the box from code relies on m_bQuiet to go
  // unnoticed.
  connect(edit, &QLineEdit::textChanged, this, [this, &member] { CheckModified(member); });
  return edit;
}

QLineEdit* CSettingsPage::MakeTextEdit(QWidget* parent, int id, QString& member) {
  QLineEdit* edit = MakeEdit(parent, id, false);
  connect(edit, &QLineEdit::textChanged, this, [this, &member] { CheckModified(member); });
  return edit;
}

void CSettingsPage::SetToolTip(int id, const QString& text) {
  if (auto* w = Control<QWidget>(id)) {
    w->setToolTip(text);
    // In milliseconds: the tip stays for 30 seconds.
    w->setToolTipDuration(30000);
  }
}

void CSettingsPage::EnableControl(int id, bool enable) {
  // An id without a control is passed over, so callers need not know whether the page built it.
  if (auto* w = Control<QWidget>(id)) w->setEnabled(enable);
}

void CSettingsPage::ShowControl(int id, bool show) {
  if (auto* w = Control<QWidget>(id)) w->setVisible(show);
}

void CSettingsPage::SetControlText(int id, const QString& text) {
  // Outside a quiet stretch this counts as an edit: a box made by MakeNumberEdit or MakeTextEdit
  // then runs CheckModified.
  if (auto* edit = Control<QLineEdit>(id)) edit->setText(text);
}

// ---- controls ------------------------------------------------------------------

QLineEdit* MakeEdit(QWidget* parent, int id, bool digitsOnly) {
  auto* edit = MakeControl<QLineEdit>(parent, id);
  if (digitsOnly) {
    // Owned by the edit, so it goes with it. The pattern allows an empty box and any number of
    // digits; emptiness and range are checked only when the text is parsed.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  }
  return edit;
}

// ---- exchanges -----------------------------------------------------------------

void DDX_Check(CDataExchange& dx, int id, int32_t& value) {
  if (dx.failed) return;
  auto* box = dx.Control<QCheckBox>(id);
  if (box == nullptr) return;
  if (dx.save) {
    value = box->isChecked() ? 1 : 0;
    return;
  }
  // A value outside 0 to 2 is reset in the member itself, not just on screen: 7 becomes 0 and
  // shows unchecked. A 2 shows as checked and becomes 1 at the next save.
  if (value < 0 || value > 2) value = 0;
  box->setChecked(value != 0);
}

namespace {

// A number in an edit box: shown on load; on save parsed by `parse`, the
// value kept as it was and `failText` shown when the text is no such number.
template <typename Number>
void ExchangeNumber(CDataExchange& dx, int id, Number& value, bool (*parse)(const QString&, Number&),
                    const char* failText) {
  if (dx.failed) return;
  auto* edit = dx.Control<QLineEdit>(id);
  if (edit == nullptr) return;
  if (!dx.save) {
    edit->setText(QString::number(value));
    return;
  }
  // Parsed into a local first, so a refused entry cannot disturb the member.
  Number parsed = 0;
  if (!parse(edit->text(), parsed)) {
    FailWithMessage(dx, edit, failText);
    return;
  }
  value = parsed;
}

}  // namespace

void DDX_Text(CDataExchange& dx, int id, int32_t& value) {
  ExchangeNumber(dx, id, value, ParseInt32, kNotAnIntegerText);
}

void DDX_Text(CDataExchange& dx, int id, uint32_t& value) {
  ExchangeNumber(dx, id, value, ParseUint32, kNotAPositiveIntegerText);
}

void DDX_Text(CDataExchange& dx, int id, QString& value) {
  if (dx.failed) return;
  auto* edit = dx.Control<QLineEdit>(id);
  if (edit == nullptr) return;
  if (dx.save) {
    value = edit->text();
  } else {
    edit->setText(value);
  }
}

void DDX_LBIndex(CDataExchange& dx, int id, int32_t& index) {
  if (dx.failed) return;
  auto* list = dx.Control<QListWidget>(id);
  if (list == nullptr) return;
  if (dx.save) {
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    // -1 stands for "nothing selected", and loading -1 or a row beyond the list clears the
    // selection again.
    index = rows.isEmpty() ? -1 : rows.first().row();
    return;
  }
  if (index >= 0 && index < list->count()) {
    list->setCurrentRow(index);
  } else {
    list->clearSelection();
    list->setCurrentItem(nullptr);
  }
}

void DDX_CBIndex(CDataExchange& dx, int id, int32_t& index) {
  if (dx.failed) return;
  auto* combo = dx.Control<QComboBox>(id);
  if (combo == nullptr) return;
  if (dx.save) {
    index = combo->currentIndex();
  } else {
    // An index outside the list shows no entry instead of a wrong one; the member keeps its value
    // until the next save.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
  }
}

void DDX_Radio(CDataExchange& dx, std::initializer_list<int> ids, int32_t& index) {
  if (dx.failed) return;
  int32_t position = 0;
  // Stays -1 if none of the buttons is checked.
  if (dx.save) index = -1;
  for (const int id : ids) {
    auto* radio = dx.Control<QRadioButton>(id);
    if (radio != nullptr) {
      if (dx.save && radio->isChecked()) index = position;
      if (!dx.save) radio->setChecked(position == index);
    }
    // Counted even when the button is missing, so the stored index follows the place in `ids`:
    // with the second of three absent, the third is still 2.
    ++position;
  }
}

}  // namespace rigprefs
