/*
 * Shows the settings pages as tabs with OK, Cancel and Apply, and decides when pages are built and
 * written. A page's controls are created when its tab first becomes current, and OK and Apply pass
 * over pages that were never created. Pages are borrowed: each one reports changes through a
 * listener, and the sheet takes listener and parent away again before it goes. The page list and
 * the tabs are filled together, so an index in one is valid in the other.
 */
#include <rigprefs/SettingsSheet.h>

#include <rigprefs/SettingsPage.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace rigprefs {

CSettingsSheet::CSettingsSheet(const QString& title, QWidget* parent)
    : QDialog(parent),
      m_Tabs(new QTabWidget(this)),
      m_Buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply,
                                     this)) {
  setWindowTitle(title);
  // A sheet that can be minimised and maximised, and has no help button.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_Tabs);
  layout->addWidget(m_Buttons);
  ApplyButton()->setEnabled(false);
  connect(OkButton(), &QPushButton::clicked, this, [this] { PressOk(); });
  connect(CancelButton(), &QPushButton::clicked, this, [this] { PressCancel(); });
  connect(ApplyButton(), &QPushButton::clicked, this, [this] { PressApply(); });
  connect(m_Tabs, &QTabWidget::currentChanged, this, [this](int index) { PageShown(index); });
}

CSettingsSheet::~CSettingsSheet() {
  // The pages belong to the caller, which destroys them after the sheet.
  for (CSettingsPage* page : m_Pages) {
    // The listener captures this sheet, so it must not outlive it. Dropping the parent below keeps
    // Qt from deleting a page that its owner will delete too.
    page->SetModifiedListener({});
    page->setParent(nullptr);
  }
}

void CSettingsSheet::AddPage(CSettingsPage& page) {
  // Listed before the tab is added: the first tab becomes current at once, and PageShown then
  // looks the page up by index.
  m_Pages.push_back(&page);
  page.SetModifiedListener([this] { UpdateApplyButton(); });
  m_Tabs->addTab(&page, page.Caption());
}

void CSettingsSheet::SetActivePage(CSettingsPage& page) { m_Tabs->setCurrentWidget(&page); }

CSettingsPage* CSettingsSheet::ActivePage() const {
  const int index = m_Tabs->currentIndex();
  return index >= 0 && index < PageCount() ? m_Pages[static_cast<size_t>(index)] : nullptr;
}

std::vector<QString> CSettingsSheet::TabCaptions() const {
  std::vector<QString> captions;
  for (int i = 0; i < m_Tabs->count(); ++i) {
    QString text = m_Tabs->tabText(i);
    // A tab text uses "&" to mark a shortcut and "&&" for a plain ampersand: "A && B" is returned
    // as "A & B".
    text.replace(QStringLiteral("&&"), QStringLiteral("&"));
    captions.push_back(text);
  }
  return captions;
}

void CSettingsSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Makes sure the current page is built when the sheet appears; if it already is, Create does
  // nothing.
  PageShown(m_Tabs->currentIndex());
}

void CSettingsSheet::PageShown(int index) {
  if (index < 0 || index >= PageCount()) return;
  m_Pages[static_cast<size_t>(index)]->Create();
}

bool CSettingsSheet::ApplyNow() {
  // Every created page must hold valid values before any page writes.
  for (CSettingsPage* page : m_Pages) {
    // A page never shown has not loaded its members, so writing it would put its initial values
    // over the stored ones.
    if (!page->IsCreated()) continue;
    if (!page->UpdateData(true)) {
      // Brings up the page with the bad entry, so the operator sees the field. No page has been
      // written at this point.
      m_Tabs->setCurrentWidget(page);
      return false;
    }
  }
  for (CSettingsPage* page : m_Pages) {
    if (!page->IsCreated()) continue;
    // Runs for each created page, modified or not.
    page->OnApply();
    // Reaches UpdateApplyButton through the listener, so Apply turns grey once the last modified
    // page is written.
    page->SetModified(false);
  }
  return true;
}

void CSettingsSheet::PressOk() {
  // A refused value keeps the sheet open for correction.
  if (ApplyNow()) accept();
}

void CSettingsSheet::PressCancel() { reject(); }

void CSettingsSheet::PressApply() { ApplyNow(); }

QPushButton* CSettingsSheet::ApplyButton() const { return m_Buttons->button(QDialogButtonBox::Apply); }
QPushButton* CSettingsSheet::OkButton() const { return m_Buttons->button(QDialogButtonBox::Ok); }
QPushButton* CSettingsSheet::CancelButton() const { return m_Buttons->button(QDialogButtonBox::Cancel); }

void CSettingsSheet::UpdateApplyButton() {
  bool any = false;
  // Looks at all pages, as one page becoming unmodified must not disable Apply while another still
  // has changes.
  for (const CSettingsPage* page : m_Pages) any = any || page->IsModified();
  ApplyButton()->setEnabled(any);
}

void CSettingsSheet::BringToFront() {
  // Clears only the minimised bit, so a maximised sheet comes back maximised.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

}  // namespace rigprefs
