// The process-wide main-window state and the dialog title.
#include <planreader/views/MainWinState.h>

#include <planreader/engine/OutputPane.h>
#include <planreader/views/DocOutput.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace {

// Keeps the process's main window, display and output pane reachable from anywhere, along with the
// dialog title. SetMainWnds has to run before GetDocDisplay or GetOutput, which throw
// std::logic_error without it; GetMainWnd returns null instead. A window given to
// SetCurrentMainWnd takes precedence over the registered one. The title is independent of all this
// and has its own lock.
std::atomic<CMainWinState*> g_mainWin{nullptr};
std::atomic<QWidget*> g_currentMainWnd{nullptr};
// Kept apart from the pointer so that a null window set on purpose still overrides the registered
// one.
std::atomic<bool> g_currentMainWndSet{false};

// Built on first use, so the title also works during static initialisation.
std::mutex& TitleLock() {
  static std::mutex lock;
  return lock;
}

std::u16string& Title() {
  static std::u16string title;
  return title;
}

}  // namespace

CMainWinState::CMainWinState(QWidget* mainWnd, CDocDisplay& display, CDocOutput& output)
    : m_MainWnd(mainWnd), m_DocDisplay(&display), m_DocOutput(&output) {}

CMainWinState::CMainWinState(const CMainWinState& other) = default;

CMainWinState::~CMainWinState() { g_mainWin.store(nullptr); }

void CMainWinState::SetMainWnds(QWidget* mainWnd, CDocDisplay& display, CDocOutput& output) {
  // Only the first call's arguments build the state; a later call publishes the same object again.
  static CMainWinState state(mainWnd, display, output);  // one per process, destroyed at exit
  g_mainWin.store(&state);
  SetOutputPane(state.m_DocOutput);
}

bool CMainWinState::IsSet() { return g_mainWin.load() != nullptr; }

CMainWinState& CMainWinState::Registered() {
  CMainWinState* state = g_mainWin.load();
  if (state == nullptr) throw std::logic_error("The main window state is not registered.");
  return *state;
}

QWidget* CMainWinState::GetMainWnd() {
  if (g_currentMainWndSet) return g_currentMainWnd.load();
  CMainWinState* state = g_mainWin.load();
  return state != nullptr ? state->m_MainWnd : nullptr;
}

CDocDisplay& CMainWinState::GetDocDisplay() { return *Registered().m_DocDisplay; }

CDocOutput& CMainWinState::GetOutput() { return *Registered().m_DocOutput; }

void CMainWinState::SetCurrentMainWnd(QWidget* mainWnd) {
  // The pointer is stored before the flag, so a thread that sees the flag also sees the window.
  g_currentMainWnd.store(mainWnd);
  g_currentMainWndSet = true;
}

std::u16string GetDialogTitle() {
  std::lock_guard<std::mutex> lock(TitleLock());
  return Title();
}

void SetDialogTitle(const std::u16string& title) {
  std::lock_guard<std::mutex> lock(TitleLock());
  Title() = title;
}
