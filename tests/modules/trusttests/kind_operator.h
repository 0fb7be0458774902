// An operator for the authentication checks' prompts: answers the
// product-kind list with the indexes given (or hands back no list), and
// presses OK at a message after running `onMessage`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <benchcore/UserInput.h>
#include <promptkit/requests.h>

namespace authtest {

class KindOperator : public CUserInput {
 public:
  std::optional<PromptSelections> answer;
  std::string prompt;
  PromptNarrowItems items;
  int asked = 0;
  std::vector<std::u16string> messages;
  std::function<void()> onMessage;

  RETURN_CODE GetMultipleSelectionsFromList(const char* text, const PromptNarrowItems* list,
                                            PromptSelections** selections, uint32_t, CTUGuiEvent*,
                                            WINDOW_ARGS*) override {
    ++asked;
    prompt = text;
    items = *list;
    if (!answer) return 0x80000000u;
    kept = *answer;
    *selections = &kept;
    return 0;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    messages.emplace_back(text != nullptr ? text : u"");
    if (onMessage) onMessage();
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }

 private:
  PromptSelections kept;
};

}  // namespace authtest
