/*
 * Turns a prompt object into a Qt dialog and reports what the user does back to that object.
 * PromptDialog builds its widgets once, by the prompt's kind, and keeps a pointer to the prompt
 * that its handlers check before calling it. Buttons, Esc and the window's close do not end the
 * dialog themselves: it goes when the view's Close clears that pointer and hides it. QtPromptView
 * owns the dialog through a guarded pointer and falls back to empty answers once the dialog is
 * gone.
 */
#include "qt_dialogs.h"

#include <QCloseEvent>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMoveEvent>
#include <QPalette>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

namespace promptkit {

namespace {

QString ToQt(const std::u16string& text) { return QString::fromStdU16String(text); }

// 0x00BBGGRR
QColor ColorOf(uint32_t value) { return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF); }

// The prompt text in the placement's format: bold when a weight is given, in
// the given colour; otherwise plain.
void SetFormattedText(QTextEdit& edit, const WINDOW_ARGS& placement, const QString& text) {
  edit.clear();
  edit.setPlainText(text);
  QTextCharFormat format;
  if (placement.hasWeight) format.setFontWeight(QFont::Bold);
  if (placement.hasColor) format.setForeground(ColorOf(placement.color));
  QTextCursor cursor(edit.document());
  // The format is merged into the selected text, so the whole document is selected first; a weight
  // or colour that is not given stays at its default.
  cursor.select(QTextCursor::Document);
  cursor.mergeCharFormat(format);
}

void SetFormattedLine(QLineEdit& line, const WINDOW_ARGS& placement, const QString& text) {
  line.setText(text);
  QFont font = line.font();
  font.setBold(placement.hasWeight);
  line.setFont(font);
  if (placement.hasColor) {
    QPalette palette = line.palette();
    palette.setColor(QPalette::Text, ColorOf(placement.color));
    line.setPalette(palette);
  }
}

QPushButton* AddButton(QHBoxLayout* row, const QString& caption, const char* name, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  // A stretch goes before each button and the callers add one after the last, so the free width is
  // shared evenly: two buttons get three equal gaps.
  row->addStretch(1);
  row->addWidget(button);
  return button;
}

}  // namespace

// ---- SuperEdit ----

SuperEdit::SuperEdit(PromptDialog& owner, QWidget* parent) : QLineEdit(parent), m_owner(owner) {}

void SuperEdit::keyPressEvent(QKeyEvent* event) {
  // After Detach the model is null, the cast gives null and the key goes straight to QLineEdit.
  const auto* item = dynamic_cast<const CGetUserItemDialog*>(m_owner.Model());
  const QString typed = event->text();
  // Keys without text, such as the arrows, skip the digit check, so moving the cursor still works.
  if (item != nullptr && typed.size() == 1 && item->RejectsTyped(typed.at(0).unicode())) {
    item->Beep(kBeepSimple);
    event->accept();  // dropped
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// ---- PromptDialog ----

PromptDialog::PromptDialog(CHelperDialog& model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), m_model(&model) {
  setObjectName(QStringLiteral("promptDialog"));
  setModal(false);
  setWindowTitle(ToQt(model.Caption()));
  // The static_casts rely on Kind matching the concrete class; a class that reports another's kind
  // would be read as the wrong type. A new kind needs a case here, or its dialog has no widgets.
  switch (model.Kind()) {
    case PromptKind::Information:
      BuildInformation(static_cast<CDisplayInfoToUserDialog&>(model));
      break;
    case PromptKind::YesNo:
      BuildYesNo(static_cast<CGetUserBooleanChoiceDialog&>(model));
      break;
    case PromptKind::Item:
      BuildItem(static_cast<CGetUserItemDialog&>(model));
      break;
    case PromptKind::MultipleSelection:
      BuildList(model, static_cast<CGetUserListSelectionsDialog&>(model).Items(), /*multiple=*/true);
      break;
    case PromptKind::SingleSelection:
      BuildList(model, static_cast<CGetUserListSingleSelectionDialog&>(model).Items(), /*multiple=*/false);
      break;
    case PromptKind::SingleSelectionAllowAbort:
      BuildList(model, static_cast<CGetUserListSingleSelectionAllowAbortDialog&>(model).Items(), false);
      break;
  }
}

PromptDialog::~PromptDialog() = default;

QTextEdit* PromptDialog::AddPromptText(QVBoxLayout* layout) {
  auto* text = new QTextEdit(this);
  text->setObjectName(QStringLiteral("promptText"));
  text->setReadOnly(true);
  // Without focus the text cannot take the keyboard from the button, field or list set as first
  // focus.
  text->setFocusPolicy(Qt::NoFocus);
  text->setFrameShape(QFrame::NoFrame);
  text->viewport()->setAutoFillBackground(false);  // transparent, as the prompt text always was
  SetFormattedText(*text, m_model->Placement(), ToQt(m_model->Text()));
  layout->addWidget(text, 1);
  return text;
}

void PromptDialog::BuildInformation(CDisplayInfoToUserDialog& model) {
  auto* layout = new QVBoxLayout(this);
  AddPromptText(layout);
  auto* row = new QHBoxLayout();
  QPushButton* ok = AddButton(row, ToQt(model.OkCaption()), "okButton", this);
  row->addStretch(1);
  layout->addLayout(row);
  ok->setDefault(true);
  ok->setEnabled(model.OkEnabled());
  connect(ok, &QPushButton::clicked, this, [this] {
    // The model is looked up at the click, not captured when the button is built, so a click after
    // Detach finds null and does nothing. The other buttons work the same way.
    if (auto* info = dynamic_cast<CDisplayInfoToUserDialog*>(m_model)) info->OnOkButton();
  });
  m_firstFocus = ok;
}

void PromptDialog::BuildYesNo(CGetUserBooleanChoiceDialog& model) {
  auto* layout = new QVBoxLayout(this);
  AddPromptText(layout);
  auto* row = new QHBoxLayout();
  QPushButton* positive = AddButton(row, ToQt(model.PositiveCaption()), "positiveButton", this);
  QPushButton* negative = AddButton(row, ToQt(model.NegativeCaption()), "negativeButton", this);
  row->addStretch(1);
  layout->addLayout(row);
  positive->setDefault(true);
  connect(positive, &QPushButton::clicked, this, [this] {
    if (auto* yesNo = dynamic_cast<CGetUserBooleanChoiceDialog*>(m_model)) yesNo->OnPositiveBooleanButton();
  });
  connect(negative, &QPushButton::clicked, this, [this] {
    if (auto* yesNo = dynamic_cast<CGetUserBooleanChoiceDialog*>(m_model)) yesNo->OnNegativeBooleanButton();
  });
  m_firstFocus = positive;
}

void PromptDialog::BuildItem(CGetUserItemDialog& model) {
  auto* layout = new QVBoxLayout(this);
  AddPromptText(layout);

  auto* hint = new QLineEdit(this);
  hint->setObjectName(QStringLiteral("hintText"));
  hint->setReadOnly(true);
  hint->setFocusPolicy(Qt::NoFocus);
  hint->setFrame(false);
  SetFormattedLine(*hint, model.Placement(), ToQt(model.Hint()));

  auto* prefix = new QLabel(QStringLiteral("0x"), this);
  prefix->setObjectName(QStringLiteral("prefixText"));
  QFont bold = prefix->font();
  bold.setBold(true);
  prefix->setFont(bold);
  QPalette palette = prefix->palette();
  palette.setColor(QPalette::WindowText, QColor(0, 159, 159));
  prefix->setPalette(palette);
  const bool showPrefix = model.IsNumeric() && model.IsHexadecimal();
  prefix->setVisible(showPrefix);

  m_edit = new SuperEdit(*this, this);
  m_edit->setObjectName(QStringLiteral("itemEdit"));
  // Text set from code does not pass through keyPressEvent, so the digit check does not apply to
  // it.
  m_edit->setText(ToQt(model.InitialEditText()));

  auto* hintRow = new QHBoxLayout();
  // The hint is indented by the prefix's width so that it stands over the entry field.
  hintRow->addSpacing(prefix->sizeHint().width());
  hintRow->addWidget(hint, 1);
  auto* editRow = new QHBoxLayout();
  editRow->addWidget(prefix);
  editRow->addWidget(m_edit, 1);
  // A hidden widget takes no room in a layout, so a gap of the same width stands in for the prefix
  // and keeps the field under the hint.
  if (!showPrefix) editRow->insertSpacing(0, prefix->sizeHint().width());
  layout->addLayout(hintRow);
  layout->addLayout(editRow);

  auto* row = new QHBoxLayout();
  QPushButton* done = AddButton(row, QStringLiteral("DONE"), "doneButton", this);
  row->addStretch(1);
  layout->addLayout(row);
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, [this] {
    if (auto* item = dynamic_cast<CGetUserItemDialog*>(m_model)) item->OnDoneButton();
  });
  m_firstFocus = m_edit;
}

void PromptDialog::BuildList(CHelperDialog& model, const PromptItems& items, bool multiple) {
  auto* layout = new QVBoxLayout(this);
  AddPromptText(layout);
  m_list = new QListWidget(this);
  m_list->setObjectName(QStringLiteral("itemList"));
  m_list->setSortingEnabled(false);  // the caller's order
  m_list->setSelectionMode(multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  for (const std::u16string& item : items) m_list->addItem(ToQt(item));
  if (!multiple && m_list->count() > 0) m_list->setCurrentRow(0);  // item 0 is preselected
  if (multiple) m_list->clearSelection();
  layout->addWidget(m_list, 1);

  auto* row = new QHBoxLayout();
  auto* abortable = dynamic_cast<CGetUserListSingleSelectionAllowAbortDialog*>(&model);
  QPushButton* ok = AddButton(row, abortable ? ToQt(abortable->OkCaption()) : QStringLiteral("OK"), "okButton", this);
  if (abortable != nullptr) {
    QPushButton* abort = AddButton(row, ToQt(abortable->AbortCaption()), "abortButton", this);
    connect(abort, &QPushButton::clicked, this, [this] {
      if (auto* prompt = dynamic_cast<CGetUserListSingleSelectionAllowAbortDialog*>(m_model)) prompt->OnAbortButton();
    });
  }
  row->addStretch(1);
  layout->addLayout(row);
  ok->setDefault(true);

  auto pressOk = [this] {
    if (auto* prompt = dynamic_cast<CGetUserListSelectionsDialog*>(m_model)) prompt->OnOkButton();
    if (auto* prompt = dynamic_cast<CGetUserListSingleSelectionDialog*>(m_model)) prompt->OnOkButton();
    if (auto* prompt = dynamic_cast<CGetUserListSingleSelectionAllowAbortDialog*>(m_model)) prompt->OnOkButton();
  };
  connect(ok, &QPushButton::clicked, this, pressOk);
  if (!multiple) {
    // Only a double-click that lands on an item answers.
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this, pressOk](QListWidgetItem* item) {
      if (item == nullptr) return;
      // The row is made current first because pressOk passes no row: the prompt can then get it
      // from CurrentSelection.
      m_list->setCurrentItem(item);
      pressOk();
    });
  }
  m_firstFocus = m_list;
}

std::u16string PromptDialog::EditText() const { return m_edit ? m_edit->text().toStdU16String() : std::u16string(); }

std::vector<uint32_t> PromptDialog::SelectedIndexes() const {
  // Rows are read from top to bottom, so the result ascends whatever the click order: picking row
  // 2 and then row 0 gives {0, 2}. With sorting off, the rows are the indexes in the caller's
  // items.
  std::vector<uint32_t> rows;
  if (m_list == nullptr) return rows;
  for (int row = 0; row < m_list->count(); ++row) {
    if (m_list->item(row)->isSelected()) rows.push_back(static_cast<uint32_t>(row));
  }
  return rows;
}

// Asks which row is selected rather than which is current, since Qt can keep a current row with
// nothing selected; that case gives -1.
int32_t PromptDialog::CurrentSelection() const {
  if (m_list == nullptr) return -1;
  for (int row = 0; row < m_list->count(); ++row) {
    if (m_list->item(row)->isSelected()) return row;
  }
  return -1;
}

void PromptDialog::reject() {
  // QDialog::reject is not called, so Esc leaves the dialog open until the prompt closes the view.
  if (m_model != nullptr) m_model->OnCancel();
}

void PromptDialog::closeEvent(QCloseEvent* event) {
  // The window system's close acts as Esc; the prompt decides when it goes.
  event->ignore();
  if (m_model != nullptr) m_model->OnCancel();
}

void PromptDialog::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // x and y include the window frame, width and height do not. PlaceAndShow uses move and resize,
  // which count the same way, so a reported rectangle can be handed back unchanged.
  if (m_model != nullptr) m_model->OnMoved({x(), y(), width(), height()});
}

// ---- QtPromptView ----

QtPromptView::QtPromptView(CHelperDialog& model, QWidget* parent)
    : m_kind(model.Kind()), m_dialog(new PromptDialog(model, parent)) {}

// The QPointer turns null if the parent window deleted the dialog first, and deleting null does
// nothing.
QtPromptView::~QtPromptView() { delete m_dialog.data(); }

PromptRect QtPromptView::InitialRect() const {
  const PromptSize size = TemplateSize(m_kind);
  return {0, 0, size.width, size.height};
}

void QtPromptView::PlaceAndShow(const PromptRect& rect, PromptSize minimumSize) {
  if (!m_dialog) return;
  // The minimum goes first, and resize respects it: a rectangle 200 wide with a minimum of 300
  // gives a dialog 300 wide.
  m_dialog->setMinimumSize(minimumSize.width, minimumSize.height);
  m_dialog->resize(rect.width, rect.height);
  m_dialog->move(rect.left, rect.top);
  m_dialog->show();
  if (QWidget* focus = m_dialog->FirstFocus()) focus->setFocus();
}

void QtPromptView::Close() {
  if (!m_dialog) return;
  // Detaching comes before hiding so that events set off by the hide cannot reach the prompt. The
  // dialog is kept until the destructor, so entered text and selections can still be read after
  // Close.
  m_dialog->Detach();
  m_dialog->hide();
}

std::u16string QtPromptView::EditText() const { return m_dialog ? m_dialog->EditText() : std::u16string(); }

std::vector<uint32_t> QtPromptView::SelectedIndexes() const {
  return m_dialog ? m_dialog->SelectedIndexes() : std::vector<uint32_t>{};
}

int32_t QtPromptView::CurrentSelection() const { return m_dialog ? m_dialog->CurrentSelection() : -1; }

}  // namespace promptkit
