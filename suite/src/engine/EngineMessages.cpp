// Message boxes and notifications to the main window through its message
// sink, never blocking on the GUI thread.
#include <planreader/engine/EngineMessages.h>

#include <planreader/engine/OutputPane.h>

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <platform/event.h>

#include <array>

namespace {

// Set while message-box waits must end at once (a front end that is
// closing).
kx::platform::Event& AbandonEvent() {
  static kx::platform::Event event(kx::platform::ResetMode::Manual, false);
  return event;
}

EMessageBoxAnswer DefaultAnswer(EMessageBoxButtons buttons) {
  return buttons == EMessageBoxButtons::YesNo ? EMessageBoxAnswer::No : EMessageBoxAnswer::Ok;
}

// Without a window the operator still finds the message in the output.
void ShowInOutput(const std::u16string& text, const std::u16string& title) {
  std::u16string line = title.empty() ? text : title + u": " + text;
  AppendOutputLine(std::u16string_view(line), nullptr);
}

}  // namespace

CMessageBoxRequest::CMessageBoxRequest(std::u16string text, std::u16string title, EMessageBoxIcon icon,
                                       EMessageBoxButtons buttons)
    : m_Text(std::move(text)), m_Title(std::move(title)), m_Icon(icon), m_Buttons(buttons) {}

CMessageBoxRequest::~CMessageBoxRequest() = default;

std::shared_ptr<CMessageBoxRequest> CMessageBoxRequest::Adopt(int64_t lParam) {
  auto* holder = reinterpret_cast<std::shared_ptr<CMessageBoxRequest>*>(lParam);
  if (holder == nullptr) return nullptr;
  std::shared_ptr<CMessageBoxRequest> request = std::move(*holder);
  delete holder;
  return request;
}

void CMessageBoxRequest::Complete(EMessageBoxAnswer answer) {
  if (m_Done.IsSet()) return;
  m_Answer.store(static_cast<int32_t>(answer));
  m_Done.Set();
}

EMessageBoxAnswer CMessageBoxRequest::Answer() const noexcept {
  return static_cast<EMessageBoxAnswer>(m_Answer.load());
}

EMessageBoxAnswer EngineMessageBox(const std::u16string& text, const std::u16string& title, EMessageBoxIcon icon,
                                   EMessageBoxButtons buttons) {
  auto request = std::make_shared<CMessageBoxRequest>(text, title, icon, buttons);
  auto* holder = new std::shared_ptr<CMessageBoxRequest>(request);
  const int posted = CUIUpdate::GetUIUpdate()->CMHPostMessage(KX_WM_MESSAGE_BOX, 0, reinterpret_cast<int64_t>(holder));
  if (posted == 0) {
    delete holder;
    ShowInOutput(text, title);
    return DefaultAnswer(buttons);
  }
  // The box stays until the operator answers; only an abandoned wait ends
  // it early, so a GUI thread that waits for this thread is never waited for.
  std::array<kx::platform::Event*, 2> events{&request->m_Done, &AbandonEvent()};
  const uint32_t which = kx::platform::WaitForMultiple(events, false, kx::platform::kInfinite);
  if (which == kx::platform::kWaitObject0) return request->Answer();
  return EMessageBoxAnswer::None;
}

void AbandonMessageBoxWaits() { AbandonEvent().Set(); }
void ResetMessageBoxWaits() { AbandonEvent().Reset(); }
bool MessageBoxWaitsAbandoned() { return AbandonEvent().IsSet(); }

void PostNodeCounted(uint64_t treeGeneration, const void* node) {
  CUIUpdate::GetUIUpdate()->CMHPostMessage(KX_WM_NODE_COUNTED, treeGeneration, reinterpret_cast<int64_t>(node));
}
