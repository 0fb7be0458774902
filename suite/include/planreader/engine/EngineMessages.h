// What the engine tells the front end's main window, and how it asks the
// operator something, through the main window's message sink (the one the
// UI-update object holds). The engine never blocks on the GUI thread for
// these: notifications are posted, and a message box is posted with a
// request that the GUI thread completes while the run thread waits on the
// request's event together with the abandon event, so a GUI thread that is
// itself waiting for the run (or has gone) can never deadlock it.
//
//   32788 KX_WM_UI_UPDATE      refresh the output (BenchCore's CUIUpdate)
//   32791 KX_WM_GOTO_OUTPUT    posted by the tree view: wParam the suite
//                               tree's generation, lParam a CNodeInfo*; the
//                               GUI calls CNodeInfo::GotoOutput
//   32792 KX_WM_NODE_COUNTED   posted after each counted function: wParam the
//                               suite tree's generation, lParam the CNodeInfo*;
//                               drop it when the generation is not the tree's
//                               present one (the tree was cleared meanwhile)
//   32793 KX_WM_MESSAGE_BOX    posted: lParam owns one reference to a
//                               CMessageBoxRequest; take it with
//                               CMessageBoxRequest::Adopt and Complete it
#pragma once

#include <platform/event.h>
#include <platform/export.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

constexpr uint32_t KX_WM_GOTO_OUTPUT = 32791;
constexpr uint32_t KX_WM_NODE_COUNTED = 32792;
constexpr uint32_t KX_WM_MESSAGE_BOX = 32793;

enum class EMessageBoxIcon : int32_t { None = 0, Information = 1, Error = 2, Question = 3 };
enum class EMessageBoxButtons : int32_t { Ok = 0, YesNo = 1 };
// The answers, numbered as the platform's message box results.
enum class EMessageBoxAnswer : int32_t { None = 0, Ok = 1, Yes = 6, No = 7 };

class KX_EXPORT CMessageBoxRequest {
 public:
  CMessageBoxRequest(std::u16string text, std::u16string title, EMessageBoxIcon icon, EMessageBoxButtons buttons);
  ~CMessageBoxRequest();
  CMessageBoxRequest(const CMessageBoxRequest&) = delete;
  CMessageBoxRequest& operator=(const CMessageBoxRequest&) = delete;

  const std::u16string& Text() const noexcept { return m_Text; }
  const std::u16string& Title() const noexcept { return m_Title; }
  EMessageBoxIcon Icon() const noexcept { return m_Icon; }
  EMessageBoxButtons Buttons() const noexcept { return m_Buttons; }

  // The receiver's side: takes the reference that a posted lParam carries.
  static std::shared_ptr<CMessageBoxRequest> Adopt(int64_t lParam);
  // Records the operator's answer and wakes the waiting thread (once).
  void Complete(EMessageBoxAnswer answer);
  EMessageBoxAnswer Answer() const noexcept;
  bool Completed() const noexcept { return m_Done.IsSet(); }

 private:
  friend EMessageBoxAnswer EngineMessageBox(const std::u16string&, const std::u16string&, EMessageBoxIcon,
                                            EMessageBoxButtons);
  std::u16string m_Text;
  std::u16string m_Title;
  EMessageBoxIcon m_Icon;
  EMessageBoxButtons m_Buttons;
  std::atomic<int32_t> m_Answer{0};
  kx::platform::Event m_Done{kx::platform::ResetMode::Manual, false};
};

// Asks the operator through the main window and waits for the answer. With
// no main window, or when the window refuses the message, the text goes to
// the output window and the answer is Ok (for Ok) or No (for Yes/No). When
// the waits are abandoned (the front end closing) the
// answer is None: Ok boxes go on, yes/no boxes count as No.
KX_EXPORT EMessageBoxAnswer EngineMessageBox(const std::u16string& text, const std::u16string& title,
                                             EMessageBoxIcon icon, EMessageBoxButtons buttons);

// Ends every message-box wait now and until ResetMessageBoxWaits: the front
// end calls it before it waits for a run thread as it closes. A cancelled
// run leaves an open box to the operator.
KX_EXPORT void AbandonMessageBoxWaits();
KX_EXPORT void ResetMessageBoxWaits();
KX_EXPORT bool MessageBoxWaitsAbandoned();

// Posts 32792 for a counted node (nothing without a main window).
KX_EXPORT void PostNodeCounted(uint64_t treeGeneration, const void* node);
