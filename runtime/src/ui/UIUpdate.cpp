// The UI-update object, the exception switch, the log refresher and the wait
// cursor.
#include <benchcore/UIUpdate.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>

#include "support/Errors.h"

#include <corekit/exceptions.h>

#include <chrono>
#include <utility>

namespace {

// The one shared instance, created by the first GetUIUpdate and deleted by FreeUIUpdate;
// g_createLock orders the two, while the atomic lets later readers skip the lock.
std::atomic<CUIUpdate*> g_theUIUpdate{nullptr};
std::mutex g_createLock;

// The pacing of refreshes is for the person watching: real time, not the
// run's clock, which may race ahead (virtual time) and could never pace.
uint64_t PlatformTicks() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
std::atomic<CUIUpdate::TickSource> g_tickSource{&PlatformTicks};

}  // namespace

std::atomic<uint64_t> CUIUpdate::m_dwLastMessageTime{0};

CUIUpdate::CUIUpdate() = default;

CUIUpdate::~CUIUpdate() = default;

// The atomics are loaded one by one, so copying an object that other threads are changing gives no
// single snapshot. The two texts go through their getters, which take the other object's lock. The
// output buffer is shared by pointer, not duplicated.
CUIUpdate::CUIUpdate(const CUIUpdate& other)
    : CCustomMessageHandler(other),
      m_AbortFunction(other.m_AbortFunction.load()),
      m_AbortFunctionOnly(other.m_AbortFunctionOnly.load()),
      m_AbortThrown(other.m_AbortThrown.load()),
      m_ProgressLabel(other.ProgressLabel()),
      m_ProgressTime(other.m_ProgressTime.load()),
      m_ProgressRange(other.m_ProgressRange.load()),
      m_ProgressPosition(other.m_ProgressPosition.load()),
      m_TestSuiteName(other.GetTestSuiteName()),
      m_DoSetName(other.m_DoSetName.load()),
      m_CursorPending(other.m_CursorPending.load()),
      m_NewCursor(other.m_NewCursor.load()),
      m_pOutputBuffer(other.m_pOutputBuffer.load()),
      m_ThrowExceptionOnAbort(other.m_ThrowExceptionOnAbort.load()),
      m_ThrowThread(other.m_ThrowThread.load()) {}

CUIUpdate::CUIUpdate(CUIUpdate&& other) noexcept : CUIUpdate() { *this = std::move(other); }

CUIUpdate& CUIUpdate::operator=(CUIUpdate&& other) noexcept {
  // Needed for more than speed: locking below with both objects the same would take one mutex
  // twice.
  if (this == &other) return *this;
  CCustomMessageHandler::operator=(other);
  m_AbortFunction = other.m_AbortFunction.load();
  m_AbortFunctionOnly = other.m_AbortFunctionOnly.load();
  m_AbortThrown = other.m_AbortThrown.load();
  {
    // scoped_lock takes both mutexes without a deadlock when two threads move in opposite
    // directions. Only the texts are emptied in the source; its flags, counters and buffer pointer
    // stay as they were.
    std::scoped_lock lock(m_TextLock, other.m_TextLock);
    m_ProgressLabel = std::exchange(other.m_ProgressLabel, {});
    m_TestSuiteName = std::exchange(other.m_TestSuiteName, {});
  }
  m_ProgressTime = other.m_ProgressTime.load();
  m_ProgressRange = other.m_ProgressRange.load();
  m_ProgressPosition = other.m_ProgressPosition.load();
  m_DoSetName = other.m_DoSetName.load();
  m_CursorPending = other.m_CursorPending.load();
  m_NewCursor = other.m_NewCursor.load();
  m_pOutputBuffer = other.m_pOutputBuffer.load();
  m_ThrowExceptionOnAbort = other.m_ThrowExceptionOnAbort.load();
  m_ThrowThread = other.m_ThrowThread.load();
  return *this;
}

CUIUpdate* CUIUpdate::GetUIUpdate() {
  CUIUpdate* ui = g_theUIUpdate.load(std::memory_order_acquire);
  if (ui != nullptr) return ui;
  std::lock_guard<std::mutex> lock(g_createLock);
  // Looked up again under the lock, because another thread may have created the object between the
  // first look and here.
  ui = g_theUIUpdate.load(std::memory_order_acquire);
  if (ui == nullptr) {
    ui = new CUIUpdate;
    g_theUIUpdate.store(ui, std::memory_order_release);
  }
  return ui;
}

CUIUpdate* CUIUpdate::GetUIUpdate(const promptkit::MessageSinkHandle& mainWindow) {
  CUIUpdate* ui = GetUIUpdate();
  ui->SetHWnd(mainWindow);
  return ui;
}

// Pointers obtained earlier are invalid after this. With no instance the delete does nothing, and
// the next GetUIUpdate builds a fresh object with default state.
void CUIUpdate::FreeUIUpdate() {
  std::lock_guard<std::mutex> lock(g_createLock);
  delete g_theUIUpdate.exchange(nullptr);
}

uint64_t CUIUpdate::Now() { return g_tickSource.load(std::memory_order_relaxed)(); }

void CUIUpdate::SetTickSourceForTesting(TickSource source) {
  // Null goes back to the real clock. The last message time is cleared as well, since a time from
  // one source means nothing when compared with another.
  g_tickSource = source != nullptr ? source : &PlatformTicks;
  m_dwLastMessageTime = 0;
}

uint64_t CUIUpdate::LastMessageTime() { return m_dwLastMessageTime.load(); }

void CUIUpdate::SendUpdate(bool force) {
  const uint32_t minimum = CAppState::KXMinimumDisplayUpdateTime();
  CUIUpdate* ui = GetUIUpdate();
  // A forced update, or a minimum of 0, is sent at once and leaves the last message time alone, so
  // it does not delay the next paced one.
  if (minimum == 0 || force) {
    ui->CMHSendMessage(KX_WM_UI_UPDATE, 0, 0);
    return;
  }
  const uint64_t now = Now();
  uint64_t last = m_dwLastMessageTime.load(std::memory_order_relaxed);
  // The gap must exceed the minimum: with a minimum of 200 and a last post at 1000, a call at 1200
  // does nothing and one at 1201 posts.
  if (now - last <= minimum) return;
  // Only the caller that moves the time forward posts, so two threads polling
  // at once still post one message.
  if (m_dwLastMessageTime.compare_exchange_strong(last, now)) ui->CMHPostMessage(KX_WM_UI_UPDATE, 0, 0);
}

// Refreshes first, then reports an abort in one of two ways: as an exception when throwing is
// armed on this thread and noThrow is off, otherwise as KX_RC_USER_ABORT.
RETURN_CODE CUIUpdate::UpdateUI(bool force, bool noThrow) {
  SendUpdate(force);
  if (!m_AbortFunction.load()) return KX_RC_SUCCESS;
  if (noThrow || !ThrowsHere()) return KX_RC_USER_ABORT;
  // The exchange lets one caller throw per arming; later calls, such as those made by clean-up
  // code during unwinding, get the return code instead.
  if (m_AbortThrown.exchange(true)) return KX_RC_USER_ABORT;
  kx::benchcore::ThrowUserAbort();
}

RETURN_CODE CUIUpdate::DoUpdate(bool force, bool noThrow) { return GetUIUpdate()->UpdateUI(force, noThrow); }

// Armed, and on the thread that armed it: thrown elsewhere (the front end's
// thread, which closes an open prompt right after it raises the abort) the
// exception would end that thread and the run would never see it.
bool CUIUpdate::ThrowsHere() const {
  return m_ThrowExceptionOnAbort.load() && m_ThrowThread.load() == std::this_thread::get_id();
}

// The variant for callers without a return code: it throws under the same conditions as UpdateUI,
// and otherwise the abort goes unreported here.
void CUIUpdate::CheckAbort() {
  if (!m_AbortFunction.load() || !ThrowsHere()) return;
  if (m_AbortThrown.exchange(true)) return;
  kx::benchcore::ThrowUserAbort();
}

// Unlike CheckAbort this throws on whatever thread calls it, without looking at the abort flag or
// at whether throwing is armed.
void CUIUpdate::DoAbort(bool force) {
  SendUpdate(force);
  throw KXRunTimeException("Test aborted by Tarkel.");
}

COutputBuffer* CUIUpdate::GetBuffer() { return GetUIUpdate()->GetOutputBuffer(); }

void CUIUpdate::SetOutputBuffer(COutputBuffer* buffer) { m_pOutputBuffer = buffer; }

COutputBuffer* CUIUpdate::GetOutputBuffer() const { return m_pOutputBuffer.load(); }

void CUIUpdate::AbortFunction(bool abort) { m_AbortFunction = abort; }
bool CUIUpdate::AbortFunction() const { return m_AbortFunction.load(); }
// Shares its flag with AbortFunction, so setting or clearing either one changes both.
void CUIUpdate::AbortTestSuite(bool abort) { m_AbortFunction = abort; }
bool CUIUpdate::AbortTestSuite() const { return m_AbortFunction.load(); }
void CUIUpdate::AbortFunctionOnly(bool only) { m_AbortFunctionOnly = only; }
// An abort of the whole run outranks this one: while m_AbortFunction is set the answer is false,
// even if the function-only flag is set too.
bool CUIUpdate::AbortFunctionOnly() const { return m_AbortFunctionOnly.load() && !m_AbortFunction.load(); }

void CUIUpdate::ThrowExceptionOnAbort(bool on) {
  // The thread is stored before the flag, so that ThrowsHere cannot see throwing armed and still
  // compare against the thread of an earlier arming.
  if (on) m_ThrowThread = std::this_thread::get_id();
  m_ThrowExceptionOnAbort = on;
  // Forgetting the earlier throw here lets the next arming throw again.
  if (!on) m_AbortThrown = false;
}

bool CUIUpdate::ThrowExceptionOnAbort() const { return m_ThrowExceptionOnAbort.load(); }
bool CUIUpdate::AbortThrown() const { return m_AbortThrown.load(); }

void CUIUpdate::ProgressLabel(const std::string& label) {
  std::lock_guard<std::mutex> lock(m_TextLock);
  m_ProgressLabel = label;
}

std::string CUIUpdate::ProgressLabel() const {
  std::lock_guard<std::mutex> lock(m_TextLock);
  return m_ProgressLabel;
}

void CUIUpdate::ProgressTime(uint32_t time) { m_ProgressTime = time; }
uint32_t CUIUpdate::ProgressTime() const { return m_ProgressTime.load(); }
void CUIUpdate::ProgressRange(int32_t range) { m_ProgressRange = range; }
int32_t CUIUpdate::ProgressRange() const { return m_ProgressRange.load(); }
void CUIUpdate::ProgressPosition(int32_t position) { m_ProgressPosition = position; }
int32_t CUIUpdate::ProgressPosition() const { return m_ProgressPosition.load(); }

void CUIUpdate::SetTestSuiteName(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(m_TextLock);
  m_TestSuiteName = name;
}

std::u16string CUIUpdate::GetTestSuiteName() const {
  std::lock_guard<std::mutex> lock(m_TextLock);
  return m_TestSuiteName;
}

void CUIUpdate::DoSetName(bool rename) { m_DoSetName = rename; }
bool CUIUpdate::DoSetName() const { return m_DoSetName.load(); }

void CUIUpdate::SetCursor(KXCursor cursor) {
  // The cursor is stored before the pending flag, so a reader that finds the flag set also finds
  // the new cursor.
  m_NewCursor = cursor;
  m_CursorPending = true;
  SendUpdate(true);
  CheckAbort();
}

void CUIUpdate::ResetCursor() {
  // Without a pending cursor there is nothing to undo, so neither a refresh nor an abort check
  // takes place.
  if (!m_CursorPending.exchange(false)) return;
  SendUpdate(true);
  CheckAbort();
}

bool CUIUpdate::SetCursor() const { return m_CursorPending.load(); }
KXCursor CUIUpdate::GetNewCursor() const { return m_NewCursor.load(); }

// ---- CExceptionSwitch ----

std::atomic<int32_t> CExceptionSwitch::m_sSwitchActive{0};

CExceptionSwitch::CExceptionSwitch() {
  // Switches nest, and only the step from 0 to 1 arms throwing. The thread of the outermost switch
  // is therefore the one where an abort throws; an inner switch on another thread does not change
  // that.
  if (m_sSwitchActive.fetch_add(1) == 0) CUIUpdate::GetUIUpdate()->ThrowExceptionOnAbort(true);
}

CExceptionSwitch::~CExceptionSwitch() {
  // Only the switch that brings the count from 1 to 0 goes on to disarm; inner ones leave throwing
  // armed for the outer scope.
  if (m_sSwitchActive.fetch_sub(1) != 1) return;
  try {
    CUIUpdate::SendUpdate(false);
  } catch (...) {
    // A refresh that fails must not stop the unwinding this switch may be part of.
  }
  CUIUpdate::GetUIUpdate()->ThrowExceptionOnAbort(false);  // clears the abort-thrown flag too
}

void CExceptionSwitch::Reset() { m_sSwitchActive = 0; }

int32_t CExceptionSwitch::ActiveCount() { return m_sSwitchActive.load(); }

// ---- CLogRefresher ----

const KXLogAction CLogRefresher::NO_ACTION{std::string_view()};

// Turns a text view into a string of its own, because the exit action runs in the destructor, when
// the caller's characters may be gone.
CLogRefresher::OwnedAction CLogRefresher::Own(const KXLogAction& action) {
  if (const auto* text = std::get_if<std::string_view>(&action)) return std::string(*text);
  return std::get<std::function<void()>>(action);
}

void CLogRefresher::ExecuteAction(const OwnedAction& action) {
  if (const auto* text = std::get_if<std::string>(&action)) {
    // Empty text means no action, which is how NO_ACTION works.
    if (text->empty()) return;
    // The text is written as it is: it may come from anywhere and is never a format.
    if (KXLogger* logger = CAppState::Log()) {
      logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, text->c_str());
    }
    return;
  }
  std::get<std::function<void()>>(action)();
}

// Runs the entry action, forces a refresh and then checks for an abort. If any of these throws,
// the object was never constructed, so its destructor does not run and the exit action is skipped.
CLogRefresher::CLogRefresher(const KXLogAction& entry, const KXLogAction& exit) : m_ExitAction(Own(exit)) {
  ExecuteAction(Own(entry));
  CUIUpdate* ui = CUIUpdate::GetUIUpdate();
  CUIUpdate::SendUpdate(true);
  ui->CheckAbort();
}

// Copies only the exit action: the entry action is not run again, but the original and the copy
// each run the exit action when destroyed.
CLogRefresher::CLogRefresher(const CLogRefresher& other) : m_ExitAction(other.m_ExitAction) {}

CLogRefresher::~CLogRefresher() {
  try {
    ExecuteAction(m_ExitAction);
    CUIUpdate::SendUpdate(true);
  } catch (...) {
    // Destructors run during unwinding too; nothing may escape here.
  }
}

// ---- CTUWaitCursor ----

namespace {

// Shared by all wait cursors. The lock is held while the host is called, so a host must not call
// back into CTUWaitCursor from its SetCursor: the mutex is not recursive.
struct WaitCursorState {
  std::mutex lock;
  // Not owned: nothing here deletes it, so whoever sets a host must clear it before the host goes
  // away.
  IKXCursorHost* host = nullptr;
  int32_t depth = 0;
  KXCursor saved = KXCursor::None;  // the cursor from before the outermost wait cursor
};

WaitCursorState& CursorState() {
  static WaitCursorState state;
  return state;
}

}  // namespace

IKXCursorHost::~IKXCursorHost() = default;

void CTUWaitCursor::SetCursorHost(IKXCursorHost* host) {
  WaitCursorState& state = CursorState();
  std::lock_guard<std::mutex> lock(state.lock);
  state.host = host;
}

IKXCursorHost* CTUWaitCursor::GetCursorHost() {
  WaitCursorState& state = CursorState();
  std::lock_guard<std::mutex> lock(state.lock);
  return state.host;
}

CTUWaitCursor::CTUWaitCursor() : m_Active(true) {
  WaitCursorState& state = CursorState();
  std::lock_guard<std::mutex> lock(state.lock);
  const KXCursor replaced = state.host != nullptr ? state.host->SetCursor(KXCursor::Wait) : KXCursor::None;
  // Only the outermost wait cursor saves what it replaced. If cursor A is showing, the first saves
  // A and makes the depth 1; a second replaces Wait, makes the depth 2 and leaves A saved.
  if (state.depth++ == 0) state.saved = replaced;
}

CTUWaitCursor::~CTUWaitCursor() { RestoreCursor(); }

KXCursor CTUWaitCursor::RestoreCursor() {
  // Makes a second call harmless: after an explicit restore the destructor does not lower the
  // depth again.
  if (!m_Active) return KXCursor::None;
  m_Active = false;
  WaitCursorState& state = CursorState();
  std::lock_guard<std::mutex> lock(state.lock);
  if (--state.depth > 0) return KXCursor::Wait;  // an outer wait cursor still holds the display
  return state.host != nullptr ? state.host->SetCursor(state.saved) : KXCursor::None;
}

KXCursor CTUWaitCursor::SetCursor(KXCursor cursor) {
  WaitCursorState& state = CursorState();
  std::lock_guard<std::mutex> lock(state.lock);
  const KXCursor replaced = state.host != nullptr ? state.host->SetCursor(cursor) : KXCursor::None;
  // Outside any wait cursor the saved value follows the display. Inside one it is left alone, so
  // the outermost restore still brings back the cursor from before the wait.
  if (state.depth == 0) state.saved = replaced;
  return replaced;
}
