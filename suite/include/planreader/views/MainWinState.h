// The process-wide main-window state: the front end's main window, the suite
// tree display and the output pane, registered once by the front end and
// reached through static accessors; and the main window's base title.
#pragma once

#include <platform/export.h>

#include <string>

class QWidget;
class CDocDisplay;
class CDocOutput;

class KX_EXPORT CMainWinState {
 public:
  CMainWinState(const CMainWinState& other);
  CMainWinState& operator=(const CMainWinState&) = delete;
  // Destroying a state object ends the registration.
  virtual ~CMainWinState();

  // The first call in the process makes the one state object from its
  // arguments (later calls keep those objects) and registers the output pane
  // with the engine; every call points the registration at it.
  static void SetMainWnds(QWidget* mainWnd, CDocDisplay& display, CDocOutput& output);
  // Whether SetMainWnds has run (and the process is not exiting).
  static bool IsSet();

  // The registered objects. The reference forms throw std::logic_error
  // before SetMainWnds, rather than hand out a null reference.
  static QWidget* GetMainWnd();
  static CDocDisplay& GetDocDisplay();
  static CDocDisplay& GetDisplay() { return GetDocDisplay(); }
  static CDocOutput& GetOutput();
  static CDocOutput& GetDocOutput() { return GetOutput(); }

  // The main window may be rebuilt while the display and the pane live on
  // (they are process-wide): the front end points the state at its present
  // window, and clears it when that window goes.
  static void SetCurrentMainWnd(QWidget* mainWnd);

 private:
  CMainWinState(QWidget* mainWnd, CDocDisplay& display, CDocOutput& output);
  static CMainWinState& Registered();

  QWidget* m_MainWnd;
  CDocDisplay* m_DocDisplay;
  CDocOutput* m_DocOutput;
};

// The main window's base title (empty until the front end sets it).
KX_EXPORT std::u16string GetDialogTitle();
KX_EXPORT void SetDialogTitle(const std::u16string& title);
