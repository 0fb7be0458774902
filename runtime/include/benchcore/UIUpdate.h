// The link between the worker thread that runs the tests and the front end's
// main window: the process-wide UI-update object asks the window, with message
// 32788, to pull the output buffer into the output window, retitle itself and
// change the cursor; it carries the operator's abort to the worker thread and
// decides whether a test learns of the abort as 0x90000000 or as one
// "Test Aborted by user." exception.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <promptkit/message_handler.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

class COutputBuffer;

// The private message that asks the main window to refresh (wParam, lParam 0).
constexpr uint32_t KX_WM_UI_UPDATE = 32788;

// Cursors the front end is asked to show.
enum class KXCursor : int32_t {
  None = 0,
  Arrow = 1,
  Wait = 2,
  AppStarting = 3,  // shown while a run starts
};

class KX_EXPORT CUIUpdate : public CCustomMessageHandler {
 public:
  CUIUpdate();
  ~CUIUpdate() override;
  CUIUpdate(const CUIUpdate& other);
  CUIUpdate(CUIUpdate&& other) noexcept;
  CUIUpdate& operator=(CUIUpdate&& other) noexcept;

  // The process-wide object, created on first use (safe from any thread).
  static CUIUpdate* GetUIUpdate();
  static CUIUpdate* GetUIUpdate(const promptkit::MessageSinkHandle& mainWindow);
  static void FreeUIUpdate();

  // Asks the window for a refresh: forced (or with a minimum display update
  // time of 0) it is sent and waits for the window; otherwise it is posted at
  // most once per minimum display update time.
  static void SendUpdate(bool force);
  // A refresh, then the abort check: 0, or 0x90000000 after an abort, or the
  // abort exception once while exception-on-abort is armed (unless noThrow).
  // The exception is the run's: it is thrown only on the thread that armed
  // the mode; any other thread (the front end closing a prompt after the
  // abort) gets 0x90000000 and leaves the exception to the run.
  RETURN_CODE UpdateUI(bool force, bool noThrow);
  static RETURN_CODE DoUpdate(bool force, bool noThrow);
  // The abort check alone (steps after the refresh), result ignored.
  void CheckAbort();
  [[noreturn]] void DoAbort(bool force);

  static COutputBuffer* GetBuffer();
  void SetOutputBuffer(COutputBuffer* buffer);
  COutputBuffer* GetOutputBuffer() const;

  void AbortFunction(bool abort);
  bool AbortFunction() const;
  void AbortTestSuite(bool abort);
  bool AbortTestSuite() const;
  void AbortFunctionOnly(bool only);
  bool AbortFunctionOnly() const;
  void ThrowExceptionOnAbort(bool on);
  bool ThrowExceptionOnAbort() const;
  bool AbortThrown() const;

  void ProgressLabel(const std::string& label);
  std::string ProgressLabel() const;
  void ProgressTime(uint32_t time);
  uint32_t ProgressTime() const;
  void ProgressRange(int32_t range);
  int32_t ProgressRange() const;
  void ProgressPosition(int32_t position);
  int32_t ProgressPosition() const;

  void SetTestSuiteName(const std::u16string& name);
  std::u16string GetTestSuiteName() const;
  void DoSetName(bool rename);
  bool DoSetName() const;

  // Requests a cursor, then a forced refresh and the abort check (may throw).
  void SetCursor(KXCursor cursor);
  // Only when a cursor is pending: withdraws it, refreshes, checks for abort.
  void ResetCursor();
  bool SetCursor() const;  // a cursor change is pending
  KXCursor GetNewCursor() const;

  // Test hook: the tick source of the refresh pacing (logical ms); null
  // restores the platform clock. Also resets the time of the last post to 0.
  using TickSource = uint64_t (*)();
  static void SetTickSourceForTesting(TickSource source);
  static uint64_t LastMessageTime();

 private:
  static uint64_t Now();
  bool ThrowsHere() const;

  std::atomic<bool> m_AbortFunction{false};
  std::atomic<bool> m_AbortFunctionOnly{false};
  std::atomic<bool> m_AbortThrown{false};
  mutable std::mutex m_TextLock;  // the texts are set on one thread and read on another
  std::string m_ProgressLabel;
  std::atomic<uint32_t> m_ProgressTime{0};
  std::atomic<int32_t> m_ProgressRange{0};
  std::atomic<int32_t> m_ProgressPosition{0};
  std::u16string m_TestSuiteName;
  std::atomic<bool> m_DoSetName{false};
  std::atomic<bool> m_CursorPending{false};
  std::atomic<KXCursor> m_NewCursor{KXCursor::None};
  std::atomic<COutputBuffer*> m_pOutputBuffer{nullptr};
  std::atomic<bool> m_ThrowExceptionOnAbort{false};
  std::atomic<std::thread::id> m_ThrowThread{};  // the thread that armed exception-on-abort

  static std::atomic<uint64_t> m_dwLastMessageTime;
};

// Scoped, counted exception-on-abort: the first switch alive arms it; when
// the last one ends the display is refreshed and the mode disarmed.
class KX_EXPORT CExceptionSwitch {
 public:
  CExceptionSwitch();
  virtual ~CExceptionSwitch();
  CExceptionSwitch(const CExceptionSwitch&) = delete;
  CExceptionSwitch& operator=(const CExceptionSwitch&) = delete;

  static void Reset();  // the engine calls it when a run starts
  static int32_t ActiveCount();

 private:
  static std::atomic<int32_t> m_sSwitchActive;
};

// Brackets a piece of work with display refreshes: a refresh and the abort
// check at the start, a forced refresh without the check at the end. An
// action is a text logged as an info line (written as it is, never used as a
// format) or a callable.
using KXLogAction = std::variant<std::string_view, std::function<void()>>;

class KX_EXPORT CLogRefresher {
 public:
  static const KXLogAction NO_ACTION;

  explicit CLogRefresher(const KXLogAction& entry = NO_ACTION, const KXLogAction& exit = NO_ACTION);
  virtual ~CLogRefresher();
  CLogRefresher(const CLogRefresher& other);
  CLogRefresher& operator=(const CLogRefresher&) = delete;

 private:
  using OwnedAction = std::variant<std::string, std::function<void()>>;
  static OwnedAction Own(const KXLogAction& action);
  static void ExecuteAction(const OwnedAction& action);

  OwnedAction m_ExitAction;
};

// Where the wait cursor is shown; the front end registers its own, and
// without one the cursor calls do nothing.
class KX_EXPORT IKXCursorHost {
 public:
  virtual ~IKXCursorHost();
  // Shows `cursor` and returns the one it replaced.
  virtual KXCursor SetCursor(KXCursor cursor) = 0;
};

// Shows the wait cursor for its lifetime. Nested wait cursors keep the cursor
// from before the outermost one and put exactly that one back at the end.
class KX_EXPORT CTUWaitCursor {
 public:
  CTUWaitCursor();
  virtual ~CTUWaitCursor();
  CTUWaitCursor(const CTUWaitCursor&) = delete;
  CTUWaitCursor& operator=(const CTUWaitCursor&) = delete;

  // Ends this wait cursor early (once); returns the cursor it replaced.
  KXCursor RestoreCursor();
  // Shows `cursor`; returns the replaced one.
  static KXCursor SetCursor(KXCursor cursor);

  static void SetCursorHost(IKXCursorHost* host);
  static IKXCursorHost* GetCursorHost();

 private:
  bool m_Active;
};
