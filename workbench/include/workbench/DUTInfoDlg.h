// The "Device Under Test" dialog: the operator edits the identity of the
// device a certification run is made for (test ID number, test bed, room
// number, comments). The record belongs to the caller; the dialog writes it
// only when the operator presses OK. Nothing is validated here: whether the
// record is complete is decided when a run starts.
#pragma once

#include <QDialog>

class CDUTInfo;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class CDUTInfoDlg final : public QDialog {
  Q_OBJECT

 public:
  // `info` must outlive the dialog.
  CDUTInfoDlg(CDUTInfo& info, QWidget* parent = nullptr);
  ~CDUTInfoDlg() override;

  QLineEdit& TestIdField() { return *m_pTid; }
  QLineEdit& TestBedField() { return *m_pTestBed; }
  QLineEdit& RoomNumberField() { return *m_pRoomNumber; }
  QPlainTextEdit& CommentsField() { return *m_pComments; }
  QPushButton& OkButton() { return *m_pOk; }
  QPushButton& CancelButton() { return *m_pCancel; }
  // The two red markers beside the fields a certification run needs.
  QLabel& TestIdMarker() { return *m_pTidMarker; }
  QLabel& RoomNumberMarker() { return *m_pRoomMarker; }

 public Q_SLOTS:
  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CDUTInfo& m_Info;
  QLineEdit* m_pTid = nullptr;
  QLineEdit* m_pTestBed = nullptr;
  QLineEdit* m_pRoomNumber = nullptr;
  QPlainTextEdit* m_pComments = nullptr;
  QPushButton* m_pOk = nullptr;
  QPushButton* m_pCancel = nullptr;
  QLabel* m_pTidMarker = nullptr;
  QLabel* m_pRoomMarker = nullptr;
};
