// The suite list: the suites of the working directory by name, sorted, each
// entry with a record (CSuiteItemInfo) that says whether the suite may run
// under the suite filter the operator picked and what its tooltip reads.
// Entries that may not run are drawn greyed (and without the selection
// colour) but stay selectable. The decisions are SuiteList.h's; the widget
// keeps the records and shows the tips.
#pragma once

#include <planreader/views/SuiteList.h>
#include <platform/export.h>

#include <QListWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class CDOMDocTestSuite;

class KX_EXPORT CListBoxFilterable : public QListWidget {
  Q_OBJECT

 public:
  explicit CListBoxFilterable(QWidget* parent = nullptr);
  ~CListBoxFilterable() override;

  // Adds an entry in sorted place (case-insensitive, as the operator reads
  // names); returns its index.
  int32_t AddString(const std::u16string& text);
  void ResetContent();
  std::u16string GetText(int32_t index) const;
  int32_t GetCount() const { return static_cast<int32_t>(count()); }
  int32_t GetCurSel() const { return static_cast<int32_t>(currentRow()); }
  // Selects an entry without announcing it (currentRowChanged is for the
  // operator's selections).
  void SetCurSel(int32_t index);

  // Turns the entries' tips on; the list's own tip is then "Select a test
  // suite to run.". Without it the list computes tips but shows none.
  void SetToolTipCtrl(bool enabled);
  bool HasToolTipCtrl() const { return m_ToolTips; }

  // Computes and stores the record of entry `item` for the filter at
  // `filter`; nothing without a custom configuration, for a filter index
  // that names no filter or an entry index the list does not have. The new
  // record is made before the old one is replaced, so an exception of the
  // filter check or the tooltip read leaves the entry's old record intact.
  void SetItemStatus(CDOMDocTestSuite* document, int32_t item, int32_t filter);
  // -1 for an index the list does not have, 0 for an entry without a record,
  // else the record's status.
  int64_t GetItemFilterStatus(int32_t index) const;
  bool FilterAllows(CDOMDocTestSuite* document, const std::u16string& fileName, int32_t filter) const;
  // The entry's record, if it has one.
  std::optional<CSuiteItemInfo> ItemRecord(int32_t index) const;

  // The entry under the mouse at the last move (-1: none) and the tip for it.
  int32_t HoveredItem() const { return m_HoveredItem; }
  const CSuiteTip& CurrentTip() const { return m_CurrentTip; }

  // The tips are shown this long (ms).
  static constexpr int TOOLTIP_SHOW_MS = 30000;

 protected:
  // The entry's text with ".kxtests" and true; empty and false for no text.
  std::pair<std::u16string, bool> GetFileName(int32_t index) const;
  void OnMouseMove(const QPoint& viewportPos);

  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void ShowTip(const QPoint& globalPos);

  bool m_ToolTips = false;
  int32_t m_HoveredItem = -1;
  CSuiteTip m_CurrentTip;
};
