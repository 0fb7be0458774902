// The suite tree view on Qt.
#include <planreader/views/qt/TreeWithDataCtrl.h>

#include <planreader/engine/NodeInfo.h>
#include <planreader/views/MainWinState.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "ViewGuard.h"

using kx::views::Guarded;

namespace {

constexpr int kItemRole = Qt::UserRole + 1;  // the CSuiteTreeItem behind a row

QColor ToQColor(COLORREF color) { return QColor(KX_GetRValue(color), KX_GetGValue(color), KX_GetBValue(color)); }

COLORREF ToColorRef(const QColor& color) {
  return KX_RGB(static_cast<uint8_t>(color.red()), static_cast<uint8_t>(color.green()),
                static_cast<uint8_t>(color.blue()));
}

// What decides how a row is painted besides its text and box: the colour
// rule's answer, the selection and the two colours.
uint64_t Look(uint64_t drawing, bool selected, COLORREF text, COLORREF back) {
  // The fields do not overlap: bit 63 is the colour rule's answer, bit 62 the selection, bits 24
  // to 47 the text colour and bits 0 to 23 the background. An unselected KX_CDRF_NEWFONT row with
  // text 0x0000FF on 0xFFFFFF gives 0x80000000FFFFFFFF.
  return (static_cast<uint64_t>(drawing == KX_CDRF_NEWFONT) << 63) | (static_cast<uint64_t>(selected) << 62) |
         (static_cast<uint64_t>(text & 0xFFFFFFu) << 24) | (back & 0xFFFFFFu);
}

// Gives null for an index without the role, because an empty QVariant converts to 0.
const CSuiteTreeItem* ItemOf(const QModelIndex& index) {
  return reinterpret_cast<const CSuiteTreeItem*>(index.data(kItemRole).value<quintptr>());
}

}  // namespace

// Paints each row in the colours GetDocNodeColor decides, and knows where a
// row's check box is.
class CTreeItemDelegate final : public QStyledItemDelegate {
 public:
  explicit CTreeItemDelegate(CTreeWithDataCtrl& tree) : QStyledItemDelegate(&tree), m_tree(tree) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    Guarded("the suite tree's painting", [&] { Paint(painter, option, index); });
  }

  void Paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Works on a copy, since the option passed in is const and initStyleOption fills in the row's
    // text, check state and brushes. The colour changes must come after that call or it could
    // overwrite them.
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    COLORREF text = 0;
    COLORREF back = 0;
    const CSuiteTreeItem* item = ItemOf(index);
    const bool selected = (opt.state & QStyle::State_Selected) != 0;
    if (item != nullptr) {
      const uint64_t drawing = m_tree.ItemColors(item, selected, text, back);
      if (drawing == KX_CDRF_NEWFONT) {
        // With the selected state left on, the style would paint its own highlight instead of the
        // rule's background. The rule has already been told about the selection through the
        // selected argument.
        opt.state &= ~QStyle::State_Selected;
        opt.backgroundBrush = QBrush(ToQColor(back));
        // Both roles are set so that the colour holds whichever of the two the style reads for the
        // text.
        opt.palette.setColor(QPalette::Text, ToQColor(text));
        opt.palette.setColor(QPalette::WindowText, ToQColor(text));
      }
      // Remembers what is now on screen, so that RepaintChangedRows can tell whether the row has
      // changed since.
      m_tree.m_PaintedLooks[item] = Look(drawing, selected, text, back);
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }

  // Asks the style with the same kind of option that painting uses, so the box that is hit is the
  // box that is drawn. The caller must have set option.rect to the row's rectangle. A row without
  // a box gives an empty rectangle, which contains no point.
  QRect CheckRect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    if (!opt.features.testFlag(QStyleOptionViewItem::HasCheckIndicator)) return QRect();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    return style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
  }

 private:
  CTreeWithDataCtrl& m_tree;
};

ITreeCtrlHandler::~ITreeCtrlHandler() = default;

// Left and Right are not in the list: OnKeyPressEvent swallows those two itself.
bool IsForwardedNavigationKey(int key) {
  switch (key) {
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_End:
    case Qt::Key_Home:
    case Qt::Key_Up:
    case Qt::Key_Down:
      return true;
    default:
      return false;
  }
}

void UpdateDocObjectDefaultColors(const QPalette& palette) {
  CDocDefaultColors colors;
  // The Active group is read throughout, so the defaults do not depend on whether a window has the
  // focus at that moment.
  colors.windowText = ToColorRef(palette.color(QPalette::Active, QPalette::Text));
  colors.window = ToColorRef(palette.color(QPalette::Active, QPalette::Base));
  colors.buttonText = ToColorRef(palette.color(QPalette::Active, QPalette::ButtonText));
  colors.buttonFace = ToColorRef(palette.color(QPalette::Active, QPalette::Button));
  UpdateDocObjectDefaultColors(colors);
}

void UpdateDocObjectDefaultColors() { UpdateDocObjectDefaultColors(QApplication::palette()); }

CTreeWithDataCtrl::CTreeWithDataCtrl(bool keyForwarding, bool /*unused*/, QWidget* parent)
    : QTreeWidget(parent), m_KeyForwarding(keyForwarding) {
  setColumnCount(1);
  setHeaderHidden(true);
  setItemsExpandable(false);  // items stay expanded: no buttons, no keys, no double click
  setExpandsOnDoubleClick(false);
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setDragDropMode(QAbstractItemView::NoDragDrop);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets the view measure one row and use its height for the others, so the rows must all be
  // equally high.
  setUniformRowHeights(true);
  m_pDelegate = new CTreeItemDelegate(*this);
  // The view does not take ownership of a delegate; this one is freed as a child of the tree
  // widget.
  setItemDelegate(m_pDelegate);
  m_pRepaintPacer = new CFramePacer(this, [this] { RepaintChangedRows(); });
}

CTreeWithDataCtrl::~CTreeWithDataCtrl() {
  // Detaches only while this view is still the observer, so that another view which has taken over
  // the suite tree keeps its place. The suite tree is read here, so it must outlive this view or
  // be released earlier with SetSuiteTree(nullptr).
  if (m_pSuiteTree != nullptr && m_pSuiteTree->Observer() == this) m_pSuiteTree->SetObserver(nullptr);
}

// The old tree is let go before the pointer changes, otherwise it would keep reporting to this
// view. A null tree leaves the view empty.
void CTreeWithDataCtrl::SetSuiteTree(CSuiteTree* tree) {
  if (m_pSuiteTree != nullptr && m_pSuiteTree->Observer() == this) m_pSuiteTree->SetObserver(nullptr);
  m_pSuiteTree = tree;
  if (m_pSuiteTree != nullptr) m_pSuiteTree->SetObserver(this);
  Rebuild();
}

// The rows, m_Items and m_PaintedLooks are emptied together, because the last two are keyed by the
// addresses of items that belong to the previous content.
void CTreeWithDataCtrl::Rebuild() {
  clear();
  m_Items.clear();
  m_PaintedLooks.clear();
  if (m_pSuiteTree == nullptr) return;
  // A parent has to come before its children in this walk, as AddWidgetItem looks the parent's row
  // up in m_Items.
  for (CSuiteTreeItem* item = m_pSuiteTree->GetRootItem(); item != nullptr; item = CSuiteTree::NextOne(item, nullptr)) {
    AddWidgetItem(item);
  }
}

// Adds the row under its parent's row, or at the top level when the item has no parent or the
// parent has no row yet.
void CTreeWithDataCtrl::AddWidgetItem(CSuiteTreeItem* item) {
  auto* row = new QTreeWidgetItem();
  row->setText(0, QString::fromStdU16String(item->Text()));
  // Not user-checkable: the box changes only through the suite tree, as the
  // owner decides.
  row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  row->setData(0, Qt::CheckStateRole, item->IsChecked() ? Qt::Checked : Qt::Unchecked);
  // The address is kept as a plain integer, which SuiteItem and ItemOf cast back. The row does not
  // own the item, so it must be removed before the item is freed.
  row->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
  QTreeWidgetItem* parentRow = nullptr;
  if (item->Parent() != nullptr) {
    auto found = m_Items.find(item->Parent());
    if (found != m_Items.end()) parentRow = found->second;
  }
  if (parentRow != nullptr) {
    parentRow->addChild(row);
    parentRow->setExpanded(true);
  } else {
    addTopLevelItem(row);
  }
  // Expanding works only once the row belongs to the tree widget, so this has to follow the
  // insertion above.
  row->setExpanded(true);
  m_Items[item] = row;
}

// The reverse of WidgetItem. Null goes in and comes out, so a click on empty space ends up as a
// null item.
CSuiteTreeItem* CTreeWithDataCtrl::SuiteItem(const QTreeWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  return reinterpret_cast<CSuiteTreeItem*>(item->data(0, kItemRole).value<quintptr>());
}

QTreeWidgetItem* CTreeWithDataCtrl::WidgetItem(const CSuiteTreeItem* item) const {
  auto found = m_Items.find(item);
  return found != m_Items.end() ? found->second : nullptr;
}

CSuiteTreeItem* CTreeWithDataCtrl::ItemAt(const QPoint& viewportPos) const { return SuiteItem(itemAt(viewportPos)); }

// Rebuilds the option the view would paint this row with and places it at the row's rectangle, so
// the result is in viewport coordinates. An item without a row gives an empty rectangle.
QRect CTreeWithDataCtrl::CheckBoxRect(const CSuiteTreeItem* item) const {
  QTreeWidgetItem* row = WidgetItem(item);
  if (row == nullptr) return QRect();
  const QModelIndex index = indexFromItem(row);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  return m_pDelegate->CheckRect(option, index);
}

bool CTreeWithDataCtrl::HitsCheckBox(const CSuiteTreeItem* item, const QPoint& viewportPos) const {
  return item != nullptr && CheckBoxRect(item).contains(viewportPos);
}

// Reads the current row, not the selection; SelectItem sets both in one call.
CSuiteTreeItem* CTreeWithDataCtrl::SelectedItem() const { return SuiteItem(currentItem()); }

void CTreeWithDataCtrl::SelectItem(CSuiteTreeItem* item) {
  QTreeWidgetItem* row = WidgetItem(item);
  if (row == nullptr) return;
  // Straight to the selection model: the view's own rule refuses selection
  // changes the operator may not make, but the owner may.
  selectionModel()->setCurrentIndex(indexFromItem(row), QItemSelectionModel::ClearAndSelect);
}

// Without a handler the rule is asked as if neither debugging nor running. A null item gets the
// default drawing and leaves both colours as the caller set them.
uint64_t CTreeWithDataCtrl::ItemColors(const CSuiteTreeItem* item, bool selected, COLORREF& text,
                                       COLORREF& back) const {
  if (item == nullptr) return KX_CDRF_DODEFAULT;
  const bool isDebug = m_pHandler != nullptr && m_pHandler->TreeIsDebug();
  const bool running = m_pHandler != nullptr && m_pHandler->TreeRunning();
  return GetDocNodeColor(text, back, isDebug, running, item->Node(), CTreeItemDrawState{item->IsChecked(), selected});
}

// Changes the suite tree only. The row's box is updated in CheckChanged, not here.
void CTreeWithDataCtrl::CheckItem(CSuiteTreeItem* item) {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->CheckItem(item);
}

void CTreeWithDataCtrl::UncheckItem(CSuiteTreeItem* item) {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->UncheckItem(item);
}

void CTreeWithDataCtrl::UpdateChecks(CSuiteTreeItem* item, int32_t check, int32_t inclusive) {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->UpdateChecks(item, check, inclusive);
}

void CTreeWithDataCtrl::ClearAllItemData() {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->ClearAllItemData();
}

void CTreeWithDataCtrl::ResetRunCount(CSuiteTreeItem* item) {
  if (item != nullptr && item->Node() != nullptr) item->Node()->ResetRunCount();
}

void CTreeWithDataCtrl::ResetNodeRunCounts() {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->ResetNodeRunCounts();
}

void CTreeWithDataCtrl::ResetDisplay() {
  if (m_pSuiteTree != nullptr) m_pSuiteTree->ResetDisplay();
  // Repaints the whole viewport, without the pacer and without comparing looks.
  viewport()->update();
}

void CTreeWithDataCtrl::RequestRepaint() { m_pRepaintPacer->Request(); }

void CTreeWithDataCtrl::FlushRepaint() { m_pRepaintPacer->Flush(); }

uint64_t CTreeWithDataCtrl::RowLook(const CSuiteTreeItem* item, bool selected) const {
  // Both colours start at 0 just as in Paint. If the rule leaves them unset, the two looks still
  // come out equal.
  COLORREF text = 0;
  COLORREF back = 0;
  const uint64_t drawing = ItemColors(item, selected, text, back);
  return Look(drawing, selected, text, back);
}

// Compares each visible row's present look with the one last painted and updates only those that
// differ. Text and check box are not part of a look; setData makes the view repaint those by
// itself.
void CTreeWithDataCtrl::RepaintChangedRows() {
  // Only the rows on screen can need it; a row scrolled into view is painted afresh anyway.
  const QRect visible = viewport()->rect();
  // Starts at the row under the top left corner and goes down. In an empty tree the first index is
  // invalid and nothing happens.
  for (QModelIndex index = indexAt(visible.topLeft()); index.isValid(); index = indexBelow(index)) {
    const QRect row = visualRect(index);
    if (row.top() > visible.bottom()) break;
    const CSuiteTreeItem* item = ItemOf(index);
    if (item == nullptr) continue;
    const auto painted = m_PaintedLooks.find(item);
    const bool selected = selectionModel()->isSelected(index);
    // A row with no recorded look has not been painted since the last clearing, so it is repainted
    // too.
    if (painted != m_PaintedLooks.end() && painted->second == RowLook(item, selected)) continue;
    // Covers the full width, because visualRect leaves out the indentation to the left of the row.
    viewport()->update(QRect(visible.left(), row.top(), visible.width(), row.height()));
  }
}

void CTreeWithDataCtrl::ItemInserted(CSuiteTreeItem* item) {
  if (item != nullptr) AddWidgetItem(item);
}

void CTreeWithDataCtrl::TreeCleared() {
  clear();
  m_Items.clear();
  // A later item may be created at the address of an old one; a look left behind would then make
  // it seem painted already.
  m_PaintedLooks.clear();
}

void CTreeWithDataCtrl::CheckChanged(CSuiteTreeItem* item) {
  QTreeWidgetItem* row = WidgetItem(item);
  if (row != nullptr) row->setData(0, Qt::CheckStateRole, item->IsChecked() ? Qt::Checked : Qt::Unchecked);
}

void CTreeWithDataCtrl::RepaintRequested() { RequestRepaint(); }

// With no handler the selection is free. Mouse selection, cursor keys and typed search all ask
// here, while SelectItem goes past it.
bool CTreeWithDataCtrl::SelectionMayChange() const {
  return m_pHandler == nullptr || m_pHandler->TreeSelectionMayChange();
}

void CTreeWithDataCtrl::mousePressEvent(QMouseEvent* event) {
  Guarded("the suite tree", [&] { OnMousePressEvent(event); });
}

void CTreeWithDataCtrl::OnMousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  CSuiteTreeItem* item = ItemAt(pos);
  // Reset on each press and then read by the move and release handlers, so that the base view sees
  // either the whole gesture or none of it.
  m_PressIgnored = false;
  if (event->button() == Qt::RightButton) {
    // The right button only asks for the item's summary; it never selects.
    m_PressIgnored = true;
    // The item is null when the click lands below the last row, so the handler has to expect that.
    if (m_pHandler != nullptr) m_pHandler->TreeRightClick(item, event->globalPosition().toPoint());
    event->accept();
    return;
  }
  // The handler learns whether the check box was hit and decides: false swallows the press, true
  // lets the base view go on to select the row.
  if (event->button() == Qt::LeftButton && m_pHandler != nullptr &&
      !m_pHandler->TreeClick(item, HitsCheckBox(item, pos))) {
    m_PressIgnored = true;
    event->accept();
    return;
  }
  QTreeWidget::mousePressEvent(event);
}

void CTreeWithDataCtrl::mouseReleaseEvent(QMouseEvent* event) {
  Guarded("the suite tree", [&] { OnMouseReleaseEvent(event); });
}

void CTreeWithDataCtrl::OnMouseReleaseEvent(QMouseEvent* event) {
  // The base view never saw this press, so it must not see the release either. The flag stays set
  // until the next press.
  if (m_PressIgnored) {
    event->accept();
    return;
  }
  QTreeWidget::mouseReleaseEvent(event);
}

void CTreeWithDataCtrl::mouseMoveEvent(QMouseEvent* event) {
  Guarded("the suite tree", [&] { OnMouseMoveEvent(event); });
}

void CTreeWithDataCtrl::OnMouseMoveEvent(QMouseEvent* event) {
  // Because the flag outlives the release, the button test is needed: plain hovering still reaches
  // the base view.
  if (m_PressIgnored && event->buttons() != Qt::NoButton) {
    event->accept();
    return;
  }
  QTreeWidget::mouseMoveEvent(event);
}

void CTreeWithDataCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  Guarded("the suite tree", [&] { OnMouseDoubleClickEvent(event); });
}

// Qt sends this event in place of the second press, so TreeClick is not called for the second
// click.
void CTreeWithDataCtrl::OnMouseDoubleClickEvent(QMouseEvent* event) {
  // Never expands or collapses; an item with a node shows its output.
  CSuiteTreeItem* item = ItemAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && item != nullptr && item->Node() != nullptr && m_pHandler != nullptr) {
    m_pHandler->TreeDoubleClick(item);
  }
  event->accept();
}

// Returns true when the key has been dealt with. All three conditions must hold: forwarding on,
// the view read-only and a key from the list.
bool CTreeWithDataCtrl::ForwardNavigationKey(QKeyEvent* event) {
  if (!m_KeyForwarding || !m_ReadOnly || !IsForwardedNavigationKey(event->key())) return false;
  QWidget* target = CMainWinState::GetMainWnd();
  if (target == nullptr) target = window();
  // If the tree is itself the top-level window, sending the key there would lead straight back
  // into this handler without end.
  if (target == nullptr || target == this) return false;
  // The target gets its own copy, so whether it accepts or ignores the key does not affect the
  // original, which counts as handled in either case.
  QKeyEvent copy(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat(),
                 static_cast<quint16>(event->count()));
  QCoreApplication::sendEvent(target, &copy);
  event->accept();
  return true;
}

void CTreeWithDataCtrl::keyPressEvent(QKeyEvent* event) {
  Guarded("the suite tree", [&] { OnKeyPressEvent(event); });
}

void CTreeWithDataCtrl::OnKeyPressEvent(QKeyEvent* event) {
  if (ForwardNavigationKey(event)) return;
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
      event->accept();  // never reaches the base view
      return;
    case Qt::Key_Space:
      // SelectedItem may be null here, when there is no current row.
      if (m_pHandler != nullptr) m_pHandler->TreeSpace(SelectedItem());
      event->accept();
      return;
    default:
      break;
  }
  const QString typed = event->text();
  // Ctrl combinations yield control characters or no text, so they are not held back here.
  if (!SelectionMayChange() && typed.size() == 1 && typed.front().isPrint()) {
    event->accept();  // no search by typing while the selection is frozen
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

QItemSelectionModel::SelectionFlags CTreeWithDataCtrl::selectionCommand(const QModelIndex& index,
                                                                        const QEvent* event) const {
  // NoUpdate leaves the selection as it is, whatever the mouse or keyboard asked for.
  if (!SelectionMayChange()) return QItemSelectionModel::NoUpdate;
  return QTreeWidget::selectionCommand(index, event);
}

QModelIndex CTreeWithDataCtrl::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  // Answering with the present index makes a cursor key a move to the same row, so the current row
  // stays put as well.
  if (!SelectionMayChange()) return currentIndex();
  return QTreeWidget::moveCursor(cursorAction, modifiers);
}

// Drawing nothing leaves the indentation blank, without branch lines.
void CTreeWithDataCtrl::drawBranches(QPainter* /*painter*/, const QRect& /*rect*/, const QModelIndex& /*index*/) const {}
