// The suite tree view: the engine's suite tree (CSuiteTree) shown as a tree
// with a check box in front of every item. The view holds no state of its
// own beyond two flags: items, nodes and check boxes belong to the suite
// tree, which the view observes. Its owner (the main dialog) decides what a
// click, a key or a double click does, through ITreeCtrlHandler; the colours
// come from GetDocNodeColor.
//
// Keys: Left and Right are always swallowed (items never expand or collapse
// by keyboard); with the key-forwarding and the read-only flag both set, the
// navigation keys go to the main window instead.
#pragma once

#include <planreader/engine/SuiteTree.h>
#include <planreader/views/NodeColor.h>
#include <planreader/views/qt/FramePacer.h>
#include <platform/export.h>

#include <QPoint>
#include <QTreeWidget>

#include <atomic>
#include <cstdint>
#include <unordered_map>

class QPalette;
class CTreeItemDelegate;

// What the owner of the view decides. Every call comes from the GUI thread.
class KX_EXPORT ITreeCtrlHandler {
 public:
  virtual ~ITreeCtrlHandler();
  // The colouring inputs.
  virtual bool TreeIsDebug() = 0;
  virtual bool TreeRunning() = 0;
  // Whether the selection may move (a click, a key).
  virtual bool TreeSelectionMayChange() = 0;
  // A left click on an item (null: on no item); false ignores the click.
  virtual bool TreeClick(CSuiteTreeItem* item, bool onCheckBox) = 0;
  // The space key with `selected` the selected item (may be null).
  virtual void TreeSpace(CSuiteTreeItem* selected) = 0;
  virtual void TreeDoubleClick(CSuiteTreeItem* item) = 0;
  virtual void TreeRightClick(CSuiteTreeItem* item, const QPoint& globalPos) = 0;
};

class KX_EXPORT CTreeWithDataCtrl : public QTreeWidget, public ISuiteTreeObserver {
  Q_OBJECT

 public:
  // `keyForwarding` lets the read-only view hand navigation keys to the main
  // window; the second flag has no effect.
  explicit CTreeWithDataCtrl(bool keyForwarding = false, bool unused = true, QWidget* parent = nullptr);
  ~CTreeWithDataCtrl() override;

  // Shows `tree` (null shows nothing) and observes it.
  void SetSuiteTree(CSuiteTree* tree);
  CSuiteTree* SuiteTree() const { return m_pSuiteTree; }
  void SetHandler(ITreeCtrlHandler* handler) { m_pHandler = handler; }

  void SetDirtyFlag(bool dirty) { m_DirtyFlag = dirty; }
  bool IsDirtyFlag() const { return m_DirtyFlag; }
  void ReadOnly(bool readOnly) { m_ReadOnly = readOnly; }
  bool ReadOnly() const { return m_ReadOnly; }
  bool KeyForwarding() const { return m_KeyForwarding; }

  // ---- items ----
  CSuiteTreeItem* SuiteItem(const QTreeWidgetItem* item) const;
  QTreeWidgetItem* WidgetItem(const CSuiteTreeItem* item) const;
  // The item at a point of the viewport, or null.
  CSuiteTreeItem* ItemAt(const QPoint& viewportPos) const;
  // Where the item's check box is drawn (viewport coordinates).
  QRect CheckBoxRect(const CSuiteTreeItem* item) const;
  bool HitsCheckBox(const CSuiteTreeItem* item, const QPoint& viewportPos) const;
  CSuiteTreeItem* SelectedItem() const;
  void SelectItem(CSuiteTreeItem* item);
  // The colours the item is drawn with now: KX_CDRF_NEWFONT with the two
  // colours, or KX_CDRF_DODEFAULT.
  uint64_t ItemColors(const CSuiteTreeItem* item, bool selected, COLORREF& text, COLORREF& back) const;

  // ---- checks and run state (on the suite tree) ----
  void CheckItem(CSuiteTreeItem* item);
  void UncheckItem(CSuiteTreeItem* item);
  bool IsChecked(const CSuiteTreeItem* item) const { return CSuiteTree::IsChecked(item); }
  void UpdateChecks(CSuiteTreeItem* item, int32_t check, int32_t inclusive);
  void ClearAllItemData();
  void ResetRunCount(CSuiteTreeItem* item);
  void ResetNodeRunCounts();
  void ResetDisplay();
  // Repaints the rows whose look changed, at the next frame (CFramePacer);
  // safe from any thread, never waits (requests are merged).
  void RequestRepaint();
  // The GUI thread: repaints a requested change now (a run has ended).
  void FlushRepaint();
  bool RepaintPending() const { return m_pRepaintPacer->Pending(); }
  // A row's look as the colour rule decides it now: drawn again only when it changed.
  uint64_t RowLook(const CSuiteTreeItem* item, bool selected) const;

  // ---- ISuiteTreeObserver ----
  void ItemInserted(CSuiteTreeItem* item) override;
  void TreeCleared() override;
  void CheckChanged(CSuiteTreeItem* item) override;
  void RepaintRequested() override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  // No expand or collapse marks: the items are always expanded.
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;

 private:
  void OnMousePressEvent(QMouseEvent* event);
  void OnMouseReleaseEvent(QMouseEvent* event);
  void OnMouseMoveEvent(QMouseEvent* event);
  void OnMouseDoubleClickEvent(QMouseEvent* event);
  void OnKeyPressEvent(QKeyEvent* event);
  void Rebuild();
  void AddWidgetItem(CSuiteTreeItem* item);
  bool SelectionMayChange() const;
  bool ForwardNavigationKey(QKeyEvent* event);
  // The visible rows whose look differs from the one last painted.
  void RepaintChangedRows();
  friend class CTreeItemDelegate;  // notes the look it paints

  CSuiteTree* m_pSuiteTree = nullptr;
  ITreeCtrlHandler* m_pHandler = nullptr;
  CTreeItemDelegate* m_pDelegate = nullptr;
  std::unordered_map<const CSuiteTreeItem*, QTreeWidgetItem*> m_Items;
  CFramePacer* m_pRepaintPacer = nullptr;
  // The look each row was last painted with (painting happens on the GUI thread only).
  mutable std::unordered_map<const CSuiteTreeItem*, uint64_t> m_PaintedLooks;
  bool m_DirtyFlag = false;
  bool m_ReadOnly = false;
  bool m_KeyForwarding;
  bool m_PressIgnored = false;
};

// The four default colours of the tree from a palette (text and base, button
// text and button).
KX_EXPORT void UpdateDocObjectDefaultColors(const QPalette& palette);
// The same from the application's palette (the platform's colours).
KX_EXPORT void UpdateDocObjectDefaultColors();
// Whether a key is one of the navigation keys a read-only view or a push
// button hands on (Page Up, Page Down, End, Home, Up, Down).
KX_EXPORT bool IsForwardedNavigationKey(int key);
