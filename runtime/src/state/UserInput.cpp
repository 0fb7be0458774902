// The shared part of every operator-input object.
#include <benchcore/UserInput.h>

#include <benchcore/AppState.h>

#include <platform/utf.h>

#include <optional>

namespace {

std::optional<std::u16string> Widen(const char* text) {
  if (text == nullptr) return std::nullopt;
  return kx::platform::Utf8ToUtf16(text);
}

const char16_t* PointerTo(const std::optional<std::u16string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

CUserInput::CUserInput() = default;

CUserInput::CUserInput(KXLogger* logger) : m_pLogger(logger) {}

CUserInput::CUserInput(KXLogger* logger, const char16_t* header) : m_pLogger(logger) { SetDialogHeader(header); }

CUserInput::CUserInput(KXLogger* logger, const char* header) : m_pLogger(logger) { SetDialogHeader(header); }

CUserInput::CUserInput(const CUserInput& other) = default;

CUserInput& CUserInput::operator=(const CUserInput& other) = default;

CUserInput::~CUserInput() {
  if (CAppState::UserInput() == this) CAppState::UserInput(nullptr);
}

RETURN_CODE CUserInput::DisplayInfoToUser(const char* text, uint32_t timeout, bool okEnabled, CTUGuiEvent* event,
                                          const char* buttonCaption, WINDOW_ARGS* placement) {
  const std::optional<std::u16string> wideText = Widen(text);
  const std::optional<std::u16string> wideCaption = Widen(buttonCaption);
  return DisplayInfoToUser(PointerTo(wideText), timeout, okEnabled, event, PointerTo(wideCaption), placement);
}

RETURN_CODE CUserInput::SetDialogHeader(const char* header) {
  m_DialogHeader = header != nullptr ? kx::platform::Utf8ToUtf16(header) : std::u16string();
  return 0;
}

RETURN_CODE CUserInput::SetDialogHeader(const char16_t* header) {
  m_DialogHeader = header != nullptr ? std::u16string(header) : std::u16string();
  return 0;
}

RETURN_CODE CUserInput::EnableInput() {
  m_InputEnabled = true;
  return 0;
}

RETURN_CODE CUserInput::DisableInput() {
  m_InputEnabled = false;
  return 0;
}
