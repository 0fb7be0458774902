// The main dialog's small windows and controls: the about box, the test
// summary window of a tree item, the coloured legend labels and the push
// button that hands scrolling keys to the main window.
#pragma once

#include <workbench/DialogLogic.h>

#include <QColor>
#include <QDialog>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class QTextEdit;
class CSuiteTreeItem;

// ---- about box ----

class CAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  // The full name and version of the edition's product key; an empty name
  // keeps the caption "About Tarkel".
  CAboutDlg(QWidget* parent, const std::u16string& productFullName, const std::u16string& versionNumber);
  ~CAboutDlg() override;

  QTextEdit* TextControl() const { return m_text; }

 private:
  QTextEdit* m_text = nullptr;
};

// ---- test summary window ----

struct CNodeCounts {
  uint32_t passed = 0;
  uint32_t warnings = 0;  // passed with warnings
  uint32_t aborted = 0;   // failed (aborted)
  uint32_t failed = 0;
};

// A modeless window with an item's name and result counts; it deletes
// itself when closed. The position the operator last moved one to is
// remembered for the process, until the main dialog forgets it.
class CTreeNodeInfoDlg final : public QDialog {
  Q_OBJECT

 public:
  // `title` is the item's text followed by "\r\n"; `cursorPos` and
  // `desktopRect` place the window (the cursor, the desktop).
  CTreeNodeInfoDlg(QWidget* parent, std::u16string title, const CNodeCounts& counts, const CSuiteTreeItem* item,
                   std::function<QPoint()> cursorPos, std::function<QRect()> desktopRect);
  ~CTreeNodeInfoDlg() override;

  const CSuiteTreeItem* Item() const { return m_Item; }
  // New counts; the caller holds SummaryLock(). They are shown only while
  // the window is ready (from its first showing until it starts to close).
  void SetCounts(const CNodeCounts& counts) { m_Counts = counts; }
  CNodeCounts Counts() const { return m_Counts; }
  void UpdateSummary();
  bool IsReady() const { return m_Ready; }
  QTextEdit* TextControl() const { return m_text; }

  // Guards the ready flag and the counts of every summary window.
  static std::mutex& SummaryLock();
  static void ForgetPosition();
  static std::optional<CPointI> RememberedPosition();

 public Q_SLOTS:
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void InitDialog();
  void Place();

  QTextEdit* m_text = nullptr;
  std::u16string m_Title;
  CNodeCounts m_Counts;
  const CSuiteTreeItem* m_Item;
  std::function<QPoint()> m_cursorPos;
  std::function<QRect()> m_desktopRect;
  bool m_Ready = false;
  bool m_Placed = false;
  bool m_Initialized = false;
  QPoint m_PlacedAt;
  int32_t m_TitleEnd = 0;
};

// ---- legend label ----

class CResultLabel final : public QWidget {
  Q_OBJECT

 public:
  CResultLabel(QColor background, QString text, QColor textColor, QWidget* parent = nullptr);
  ~CResultLabel() override;

  QColor Background() const { return m_Background; }
  QString Text() const { return m_Text; }
  QColor TextColor() const { return m_TextColor; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  virtual void PaintLabel(QPainter& painter);

 private:
  QColor m_Background;
  QString m_Text;
  QColor m_TextColor;
};

// ---- push button that keeps the scrolling keys for the main window ----

class CNoArrowButton final : public QPushButton {
  Q_OBJECT

 public:
  explicit CNoArrowButton(const QString& text, QWidget* parent = nullptr);
  ~CNoArrowButton() override;

  // While set, Page Up, Page Down, End, Home, Up and Down go to the main
  // window; the button has it while it has the focus, and the main dialog
  // sets it by its running state.
  void SetFocusFlag(bool on) { m_Focus = on; }
  bool FocusFlag() const { return m_Focus; }

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnKeyPress(QKeyEvent* event);

  bool m_Focus = false;
};
