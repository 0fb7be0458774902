// The suite list on Qt.
#include <planreader/views/qt/ListBoxFilterable.h>

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QToolTip>

#include "ViewGuard.h"

using kx::views::Guarded;

namespace {

// Shows the suites as a sorted list, greys those that may not run and gives each a coloured
// tooltip. SetItemStatus stores an entry's record in the item's own data roles, so it travels with
// the item when sorting moves it and disappears with it. The delegate reads the status back for
// painting, and OnMouseMove reads the record to prepare the tip that ShowTip displays. Painting
// and mouse handling run inside Guarded, because Qt calls them and exceptions must not pass
// through its event code.
constexpr int kHasRecordRole = Qt::UserRole + 1;
constexpr int kStatusRole = Qt::UserRole + 2;
constexpr int kTooltipRole = Qt::UserRole + 3;

QColor ToQColor(COLORREF color) { return QColor(KX_GetRValue(color), KX_GetGValue(color), KX_GetBValue(color)); }

// Entries sort by name without regard to case, as the operator reads them.
class SuiteListItem final : public QListWidgetItem {
 public:
  explicit SuiteListItem(const QString& text) : QListWidgetItem(text) {}
  // The case-sensitive comparison breaks ties, so names differing just in case keep a fixed order:
  // "ABC" comes before "abc".
  bool operator<(const QListWidgetItem& other) const override {
    const int folded = QString::compare(text(), other.text(), Qt::CaseInsensitive);
    return folded != 0 ? folded < 0 : text() < other.text();
  }
};

// An entry whose status was never set is drawn as one that may run.
EFilterStatus StatusOf(const QModelIndex& index) {
  if (!index.data(kHasRecordRole).toBool()) return eAllowed;
  return static_cast<EFilterStatus>(index.data(kStatusRole).toLongLong());
}

// Greys the entries that may not run; only an entry that may run shows the
// selection colour.
class SuiteItemDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    Guarded("the suite list's painting", [&] { Paint(painter, option, index); });
  }

  void Paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // A copy, since the option is const and initStyleOption fills in the item's text and state.
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const bool selected = (opt.state & QStyle::State_Selected) != 0;
    const bool disabled = (opt.state & QStyle::State_Enabled) == 0;
    const CSuiteItemLook look = SuiteItemLookFor(StatusOf(index), selected, disabled);
    // Without the state bit the style draws the row as unselected, although it stays selected in
    // the list.
    if (!look.highlighted) opt.state &= ~QStyle::State_Selected;
    if (look.grayed) {
      const QColor gray = opt.palette.color(QPalette::Disabled, QPalette::Text);
      // Both roles are needed: an allowed, selected entry of a disabled list keeps its highlight,
      // and its text is then drawn with HighlightedText.
      opt.palette.setColor(QPalette::Text, gray);
      opt.palette.setColor(QPalette::HighlightedText, gray);
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }
};

// The static is filled once, on the first call. That call has to come before ShowTip changes the
// tooltip palette, or changed colours would be remembered as the system's.
const QPalette& SystemTipPalette() {
  static const QPalette palette = QToolTip::palette();
  return palette;
}

}  // namespace

CListBoxFilterable::CListBoxFilterable(QWidget* parent) : QListWidget(parent) {
  setSortingEnabled(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setMouseTracking(true);
  // setItemDelegate takes no ownership; the list deletes the delegate as its parent.
  setItemDelegate(new SuiteItemDelegate(this));
  m_CurrentTip = SuiteTipFor(-1, nullptr, std::u16string());
  (void)SystemTipPalette();  // remember the platform's colours before any change
}

CListBoxFilterable::~CListBoxFilterable() = default;

// Returns the sorted position, which a later insertion can shift: adding "B" gives 0, then adding
// "A" also gives 0 and moves "B" to 1.
int32_t CListBoxFilterable::AddString(const std::u16string& text) {
  auto* item = new SuiteListItem(QString::fromStdU16String(text));
  addItem(item);  // sorted into place
  return static_cast<int32_t>(row(item));
}

void CListBoxFilterable::ResetContent() {
  clear();
  // Otherwise a new entry under the old index would pass for the one already hovered and keep its
  // tip.
  m_HoveredItem = -1;
}

std::u16string CListBoxFilterable::GetText(int32_t index) const {
  const QListWidgetItem* entry = index >= 0 ? item(index) : nullptr;
  return entry != nullptr ? entry->text().toStdU16String() : std::u16string();
}

void CListBoxFilterable::SetCurSel(int32_t index) {
  const QSignalBlocker quiet(this);  // as a list box does, a selection made by the program is not announced
  setCurrentRow(index);
  viewport()->update();
}

void CListBoxFilterable::SetToolTipCtrl(bool enabled) {
  m_ToolTips = enabled;
  m_CurrentTip = SuiteTipFor(-1, nullptr, std::u16string());
}

std::pair<std::u16string, bool> CListBoxFilterable::GetFileName(int32_t index) const {
  return SuiteFileNameOf(GetText(index));
}

void CListBoxFilterable::SetItemStatus(CDOMDocTestSuite* document, int32_t itemIndex, int32_t filter) {
  QListWidgetItem* entry = itemIndex >= 0 ? item(itemIndex) : nullptr;
  if (entry == nullptr) return;
  std::optional<CSuiteItemInfo> info = MakeSuiteItemInfo(document, GetText(itemIndex), filter);
  // When no record can be made, whatever the item already holds stays.
  if (!info) return;
  // An unset role reads as 0 through toLongLong, so this flag is what tells a missing record from
  // a stored status.
  entry->setData(kHasRecordRole, true);
  entry->setData(kStatusRole, static_cast<qlonglong>(info->status));
  entry->setData(kTooltipRole, QString::fromStdU16String(info->tooltip));
}

// -1 means there is no such row; a row without a record reports eAllowed, matching how it is
// painted.
int64_t CListBoxFilterable::GetItemFilterStatus(int32_t index) const {
  const QListWidgetItem* entry = index >= 0 ? item(index) : nullptr;
  if (entry == nullptr) return -1;
  if (!entry->data(kHasRecordRole).toBool()) return eAllowed;
  return entry->data(kStatusRole).toLongLong();
}

bool CListBoxFilterable::FilterAllows(CDOMDocTestSuite* document, const std::u16string& fileName,
                                      int32_t filter) const {
  return SuiteFilterAllows(document, fileName, filter);
}

std::optional<CSuiteItemInfo> CListBoxFilterable::ItemRecord(int32_t index) const {
  const QListWidgetItem* entry = index >= 0 ? item(index) : nullptr;
  if (entry == nullptr || !entry->data(kHasRecordRole).toBool()) return std::nullopt;
  CSuiteItemInfo info;
  info.status = static_cast<EFilterStatus>(entry->data(kStatusRole).toLongLong());
  info.tooltip = entry->data(kTooltipRole).toString().toStdU16String();
  return info;
}

// Empty space counts as index -1, so moving off the entries also changes the tip, to the
// nothing-selected hint.
void CListBoxFilterable::OnMouseMove(const QPoint& viewportPos) {
  const QListWidgetItem* entry = itemAt(viewportPos);
  const int32_t index = entry != nullptr ? static_cast<int32_t>(row(entry)) : -1;
  if (index == m_HoveredItem) return;  // the same entry: the tip stays as it is
  m_HoveredItem = index;
  // An entry without a record reads as one that may run, with no tooltip.
  const CSuiteItemInfo record = ItemRecord(index).value_or(CSuiteItemInfo{});
  // A real entry always passes a record, if only a default one; a null pointer would give it the
  // warning colours.
  m_CurrentTip = SuiteTipFor(index, index >= 0 ? &record : nullptr, GetText(index));
  // Refreshes a tip that is already on screen; the first showing is left to the tooltip event.
  if (m_ToolTips && QToolTip::isVisible()) ShowTip(QCursor::pos());
}

void CListBoxFilterable::ShowTip(const QPoint& globalPos) {
  if (!m_ToolTips) return;
  // Starts from the remembered system colours each time, because the tooltip palette is shared by
  // the application and the last entry's colours would otherwise stay.
  QPalette palette = SystemTipPalette();
  if (!m_CurrentTip.systemColors) {
    // Both pairs of roles are set, so the colours apply whichever pair the style paints with.
    palette.setColor(QPalette::ToolTipText, ToQColor(m_CurrentTip.textColor));
    palette.setColor(QPalette::ToolTipBase, ToQColor(m_CurrentTip.backColor));
    palette.setColor(QPalette::WindowText, ToQColor(m_CurrentTip.textColor));
    palette.setColor(QPalette::Window, ToQColor(m_CurrentTip.backColor));
  }
  QToolTip::setPalette(palette);
  QToolTip::showText(globalPos, QString::fromStdU16String(m_CurrentTip.text), this, QRect(), TOOLTIP_SHOW_MS);
}

void CListBoxFilterable::mouseMoveEvent(QMouseEvent* event) {
  Guarded("the suite list", [&] { OnMouseMove(event->position().toPoint()); });
  QListWidget::mouseMoveEvent(event);
}

void CListBoxFilterable::leaveEvent(QEvent* event) {
  // (-1, -1) lies outside the viewport and hits no entry, which resets the hover to -1.
  Guarded("the suite list", [&] { OnMouseMove(QPoint(-1, -1)); });
  QListWidget::leaveEvent(event);
}

bool CListBoxFilterable::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    Guarded("the suite list's tooltip", [&] {
      // Brings the tip up to date for the event's position before it is shown.
      OnMouseMove(help->pos());
      ShowTip(help->globalPos());
    });
    // Reported as handled, so the base class does not go on to its own tooltip handling.
    return true;
  }
  return QListWidget::viewportEvent(event);
}
