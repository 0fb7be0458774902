// The base of the settings pages. A page is constructed with its member
// defaults and the editions it is shown for; its controls come into being
// the first time the sheet shows it (Create: the controls, LoadSettings, the
// exchange into the controls, InitControls, AddToolTips), and OK or Apply
// run SaveSettings only on pages that were created. Control IDs are the
// object names of the controls ("1006"), so tests find them.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace rigprefs {

class CSettingsPage;

// One run of a page's or dialog's data exchange: `save` copies controls
// into members. The first field that fails ends the run (later fields are
// not exchanged).
struct CDataExchange {
  QWidget& dialog;
  bool save;
  bool failed = false;

  template <class W>
  W* Control(int id) const {
    return dialog.findChild<W*>(QString::number(id));
  }
};

// How the program tells the operator something (a message box by default;
// tests record instead). `error` picks the error icon, otherwise a warning.
using MessageSink = std::function<void(QWidget* parent, const QString& caption, const QString& text, bool error)>;
void SetMessageSink(MessageSink sink);  // an empty sink restores the message box
void ShowMessage(QWidget* parent, const QString& caption, const QString& text, bool error);

// How a page asks for a file to open (Qt's own file dialog by default; tests
// answer instead). `filter` is in the file dialog's form; an empty result
// means the operator cancelled.
using FileChooser = std::function<QString(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                                          const QString& initialName)>;
void SetFileChooser(FileChooser chooser);  // an empty chooser restores the dialog
QString ChooseFileToOpen(QWidget* parent, const QString& filter, const QString& defaultSuffix,
                         const QString& initialName);
// The folder part of a chosen path, up to and including its last separator
// ('/' or '\'); empty when it has none.
QString FolderOf(const QString& path);

// Texts of the exchange, in the platform toolkit's own words.
inline constexpr const char* kNotAnIntegerText = "Please enter an integer.";
inline constexpr const char* kNotAPositiveIntegerText = "Please enter a positive integer.";

// Parsing rules of the number exchanges: blanks around, an optional sign,
// at least one digit, and the value within the 32-bit range.
bool ParseInt32(const QString& text, int32_t& value);
bool ParseUint32(const QString& text, uint32_t& value);

class CSettingsPage : public QWidget {
 public:
  CSettingsPage(int templateId, QString caption);
  ~CSettingsPage() override;
  CSettingsPage(const CSettingsPage&) = delete;
  CSettingsPage& operator=(const CSettingsPage&) = delete;

  int TemplateId() const { return m_TemplateId; }
  const QString& Caption() const { return m_Caption; }
  bool AlwaysShow() const { return m_bAlwaysShow; }
  // The page is shown only for the editions added (any one installed).
  void AddEdition(std::string name);
  const std::vector<std::string>& Editions() const { return m_Editions; }

  // Life cycle, driven by the sheet.
  bool IsCreated() const { return m_bCreated; }
  void Create();
  // Copies the controls into the members; false (after the message) when a field fails.
  bool UpdateData(bool save);
  // OK or Apply: writes the members.
  void OnApply() { SaveSettings(); }

  bool IsModified() const { return m_bModified; }
  void SetModified(bool modified);
  void SetModifiedListener(std::function<void()> listener) { m_ModifiedListener = std::move(listener); }

  // The control with this ID (null before Create or for an unknown ID).
  template <class W>
  W* Control(int id) const {
    return findChild<W*>(QString::number(id));
  }

 protected:
  // Page operations.
  virtual void BuildControls() = 0;  // the dialog template: creates the controls
  virtual void DoDataExchange(CDataExchange& dx) = 0;
  virtual void AddToolTips() = 0;
  virtual void SaveSettings() = 0;
  virtual void LoadSettings() = 0;
  virtual void InitControls() {}

  // Any change of the member's control marks the page modified; a change
  // that leaves the member as it was (a failed exchange included) marks the
  // whole page unmodified.
  void CheckModified(int32_t& member);
  void CheckModified(uint32_t& member);
  void CheckModified(QString& member);

  // Registry operations (keys below HKEY_LOCAL_MACHINE). Integer reads keep
  // the member when the key or value is missing; a string read that fails
  // leaves the member empty; failed writes are not reported.
  void ReadRegistry(std::string_view key, std::string_view valueName, int32_t& member);
  void ReadRegistry(std::string_view key, std::string_view valueName, uint32_t& member);
  void ReadRegistry(std::string_view key, std::string_view valueName, QString& member);
  void WriteRegistry(std::string_view key, std::string_view valueName, int32_t member);
  void WriteRegistry(std::string_view key, std::string_view valueName, uint32_t member);
  void WriteRegistry(std::string_view key, std::string_view valueName, const QString& member);

  // False while the page fills its controls: handlers then do nothing.
  bool Notifying() const { return !m_bQuiet; }

  // Controls tied to a member: a click or a text change runs CheckModified on it.
  QCheckBox* MakeCheck(QWidget* parent, int id, const QString& text, int32_t& member);
  QLineEdit* MakeNumberEdit(QWidget* parent, int id, bool digitsOnly, int32_t& member);
  QLineEdit* MakeTextEdit(QWidget* parent, int id, QString& member);

  void SetToolTip(int id, const QString& text);
  void EnableControl(int id, bool enable);
  void ShowControl(int id, bool show);
  // Sets an edit's text; its change notification runs as typing would.
  void SetControlText(int id, const QString& text);

 private:
  // What the three CheckModified overloads do, for any member type.
  template <typename Member>
  void CheckMemberModified(Member& member);

  int m_TemplateId;
  QString m_Caption;
  std::vector<std::string> m_Editions;
  bool m_bAlwaysShow = true;
  bool m_bCreated = false;
  bool m_bModified = false;
  bool m_bQuiet = false;  // while the page fills its controls, notifications do nothing
  std::function<void()> m_ModifiedListener;
};

// Adds the xHCI editions to the page, in order.
void AddXhciEditions(CSettingsPage& page);

// Controls of a template, named by their IDs. A digits-only edit accepts
// the characters 0 to 9 only (typed or pasted).
QLineEdit* MakeEdit(QWidget* parent, int id, bool digitsOnly);
template <class W, class... Args>
W* MakeControl(QWidget* parent, int id, Args&&... args) {
  W* w = new W(std::forward<Args>(args)..., parent);
  w->setObjectName(QString::number(id));
  return w;
}

// Exchanges ----------------------------------------------------------------
// A check box and a check state: loading shows 1 and 2 as checked and any
// other value as unchecked (0 becomes the member for values outside 0 to 2);
// saving gives 1 or 0.
void DDX_Check(CDataExchange& dx, int id, int32_t& value);
// An edit and a signed or unsigned 32-bit decimal number.
void DDX_Text(CDataExchange& dx, int id, int32_t& value);
void DDX_Text(CDataExchange& dx, int id, uint32_t& value);
void DDX_Text(CDataExchange& dx, int id, QString& value);
// A list box or a combo box and its selected index (-1: none).
void DDX_LBIndex(CDataExchange& dx, int id, int32_t& index);
void DDX_CBIndex(CDataExchange& dx, int id, int32_t& index);
// A radio group given by its buttons' IDs and the index of the checked one (-1: none).
void DDX_Radio(CDataExchange& dx, std::initializer_list<int> ids, int32_t& index);

}  // namespace rigprefs
