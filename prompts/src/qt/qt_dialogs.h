// The Qt dialogs of the prompts. Each shows what its prompt holds and hands
// every button, key and move to the prompt's handlers; the prompt decides.
#pragma once

#include <promptkit/helper_dialog.h>

#include <QDialog>
#include <QLineEdit>
#include <QPointer>

class QListWidget;
class QVBoxLayout;
class QTextEdit;

namespace promptkit {

class PromptDialog;

// The numeric entry field: typed characters that are no digit of the radix
// are dropped with a beep.
class SuperEdit final : public QLineEdit {
 public:
  SuperEdit(PromptDialog& owner, QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  PromptDialog& m_owner;
};

class PromptDialog final : public QDialog {
 public:
  PromptDialog(CHelperDialog& model, QWidget* parent);
  ~PromptDialog() override;

  // After this no handler of the prompt is called.
  void Detach() { m_model = nullptr; }
  CHelperDialog* Model() const { return m_model; }

  std::u16string EditText() const;
  std::vector<uint32_t> SelectedIndexes() const;
  int32_t CurrentSelection() const;
  QWidget* FirstFocus() const { return m_firstFocus; }

 protected:
  void reject() override;  // Esc
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  QTextEdit* AddPromptText(QVBoxLayout* layout);
  void BuildInformation(CDisplayInfoToUserDialog& model);
  void BuildYesNo(CGetUserBooleanChoiceDialog& model);
  void BuildItem(CGetUserItemDialog& model);
  void BuildList(CHelperDialog& model, const PromptItems& items, bool multiple);

  CHelperDialog* m_model;
  QListWidget* m_list = nullptr;
  SuperEdit* m_edit = nullptr;
  QWidget* m_firstFocus = nullptr;
};

class QtPromptView final : public IPromptView {
 public:
  QtPromptView(CHelperDialog& model, QWidget* parent);
  ~QtPromptView() override;
  PromptDialog* Dialog() const { return m_dialog; }

  PromptRect InitialRect() const override;
  void PlaceAndShow(const PromptRect& rect, PromptSize minimumSize) override;
  void Close() override;
  std::u16string EditText() const override;
  std::vector<uint32_t> SelectedIndexes() const override;
  int32_t CurrentSelection() const override;

 private:
  PromptKind m_kind;
  QPointer<PromptDialog> m_dialog;  // the parent window may delete it first
};

}  // namespace promptkit
