// Message boxes shown with QMessageBox, parented to the main window.
#pragma once

#include <workbench/MessageBoxService.h>

#include <QPointer>
#include <QWidget>

class CQtMessageBoxService final : public IMessageBoxService {
 public:
  explicit CQtMessageBoxService(QWidget* parent = nullptr) : m_parent(parent) {}
  void SetParent(QWidget* parent) { m_parent = parent; }
  EMessageBoxAnswer Show(const CMessageBoxSpec& box) override;

 private:
  QPointer<QWidget> m_parent;
};
