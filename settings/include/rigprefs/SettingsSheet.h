// The settings sheet: a tabbed dialog with OK, Cancel and Apply (no Help).
// It creates a page the first time its tab is shown; OK and Apply copy every
// created page's controls into its members and, when all of them hold valid
// values, write every created page; Cancel writes nothing. Apply is enabled
// while any page is modified. The pages stay owned by the caller.
#pragma once

#include <QDialog>
#include <QString>

#include <vector>

class QDialogButtonBox;
class QPushButton;
class QTabWidget;

namespace rigprefs {

class CSettingsPage;

class CSettingsSheet : public QDialog {
 public:
  explicit CSettingsSheet(const QString& title, QWidget* parent = nullptr);
  ~CSettingsSheet() override;

  void AddPage(CSettingsPage& page);
  void SetActivePage(CSettingsPage& page);
  CSettingsPage* ActivePage() const;
  int PageCount() const { return static_cast<int>(m_Pages.size()); }
  CSettingsPage& Page(int index) const { return *m_Pages.at(static_cast<size_t>(index)); }
  // The tab captions as shown (one ampersand for a doubled one).
  std::vector<QString> TabCaptions() const;

  // The buttons' actions; OK ends the dialog only when the apply succeeded.
  bool ApplyNow();
  void PressOk();
  void PressCancel();
  void PressApply();

  QTabWidget& Tabs() const { return *m_Tabs; }
  QPushButton* ApplyButton() const;
  QPushButton* OkButton() const;
  QPushButton* CancelButton() const;

  // Brings the window to the front (asked by a second start of the program).
  void BringToFront();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void PageShown(int index);
  void UpdateApplyButton();

  QTabWidget* m_Tabs;
  QDialogButtonBox* m_Buttons;
  std::vector<CSettingsPage*> m_Pages;
};

}  // namespace rigprefs
