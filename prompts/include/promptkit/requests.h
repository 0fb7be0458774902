// Prompt requests: what a requesting thread hands to the prompt dispatcher.
// A request never owns what its pointers point to: the caller keeps strings,
// items, result locations, event and placement alive until the prompt has been
// destroyed. Qt-free.
#pragma once

#include <platform/export.h>
#include <promptkit/gui_event.h>
#include <promptkit/types.h>
#include <promptkit/window_args.h>

#include <cstdint>
#include <string>
#include <vector>

using PromptItems = std::vector<std::u16string>;
using PromptSelections = std::vector<uint32_t>;

class KX_EXPORT CHelperDialogState {
 public:
  CHelperDialogState() = default;
  CHelperDialogState(const CHelperDialogState&) = default;
  CHelperDialogState& operator=(const CHelperDialogState&) = default;
  virtual ~CHelperDialogState();

  // Runs the create function of the kind with this request's fields. Called on
  // the dispatcher's thread.
  virtual RETURN_CODE MakeDialog() = 0;
  CTUGuiEvent* GetEvent() const { return m_pEvent; }

  bool m_InputEnabled = false;  // false: nothing is shown, the event is signalled at once
  CTUGuiEvent* m_pEvent = nullptr;
  uint32_t m_Timeout = 0;  // ms; 0: the prompt never times out by itself
  const WINDOW_ARGS* m_pPlacement = nullptr;
};

class KX_EXPORT CHelperDialogStateCommon : public CHelperDialogState {
 public:
  const std::u16string* m_pHeader = nullptr;  // the caption
  const std::u16string* m_pText = nullptr;    // the prompt text
};

class KX_EXPORT CMFCInfoToUserState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  bool m_OkEnabled = false;
  const std::u16string* m_pOkCaption = nullptr;
};

class KX_EXPORT CMFCGetBooleanState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  const std::u16string* m_pPositiveCaption = nullptr;
  const std::u16string* m_pNegativeCaption = nullptr;
  bool* m_pAnswer = nullptr;
};

class KX_EXPORT CMFCGetUserItemState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  const std::u16string* m_pHint = nullptr;
  bool m_Numeric = false;
  bool m_Hexadecimal = false;
  uint32_t* m_pNumber = nullptr;
  std::u16string* m_pTextResult = nullptr;
};

class KX_EXPORT CMFCGetListSelectionsState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  const PromptItems* m_pItems = nullptr;
  // Pointed at the library's selection array when the prompt is made.
  PromptSelections** m_ppSelections = nullptr;
};

class KX_EXPORT CMFCGetSingleListSelectionState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  const PromptItems* m_pItems = nullptr;
  uint32_t* m_pIndex = nullptr;
};

class KX_EXPORT CMFCGetSingleListSelectionAllowAbortState final : public CHelperDialogStateCommon {
 public:
  RETURN_CODE MakeDialog() override;
  const PromptItems* m_pItems = nullptr;
  const std::u16string* m_pOkCaption = nullptr;
  const std::u16string* m_pAbortCaption = nullptr;
  uint32_t* m_pIndex = nullptr;
  bool* m_pConfirmed = nullptr;
};

// Builders: a heap request with input disabled; the caller deletes it through
// the virtual destructor.
KX_EXPORT CHelperDialogState* InitDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text,
                                                          bool okEnabled, uint32_t timeout,
                                                          const std::u16string* okCaption, CTUGuiEvent* event,
                                                          const WINDOW_ARGS* placement);
KX_EXPORT CHelperDialogState* InitGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                                                             const std::u16string* positiveCaption,
                                                             const std::u16string* negativeCaption, bool* answer,
                                                             uint32_t timeout, CTUGuiEvent* event,
                                                             const WINDOW_ARGS* placement);
KX_EXPORT CHelperDialogState* InitGetUserItemDialog(const std::u16string* header, const std::u16string* text,
                                                    const std::u16string* hint, bool numeric, bool hexadecimal,
                                                    uint32_t timeout, uint32_t* number, std::u16string* textResult,
                                                    CTUGuiEvent* event, const WINDOW_ARGS* placement);
KX_EXPORT CHelperDialogState* InitGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text,
                                                              const PromptItems* items, uint32_t timeout,
                                                              PromptSelections** selections, CTUGuiEvent* event,
                                                              const WINDOW_ARGS* placement);
KX_EXPORT CHelperDialogState* InitGetUserListSingleSelectionDialog(const std::u16string* header,
                                                                   const std::u16string* text,
                                                                   const PromptItems* items, uint32_t timeout,
                                                                   uint32_t* index, CTUGuiEvent* event,
                                                                   const WINDOW_ARGS* placement);
KX_EXPORT CHelperDialogState* InitGetUserListSingleSelectionAllowAbortDialog(
    const std::u16string* header, const std::u16string* text, const std::u16string* okCaption,
    const std::u16string* abortCaption, const PromptItems* items, uint32_t timeout, uint32_t* index, bool* confirmed,
    CTUGuiEvent* event, const WINDOW_ARGS* placement);

// Create functions: make and show the prompt on the dispatcher's thread (a
// call from another thread is carried over there and waited for).
// 0 shown; 0x80000000 no event or no dispatcher; 0x80000002 a prompt already
// exists (the event is signalled); 0x80000001 the prompt could not be made
// (the event is signalled).
KX_EXPORT RETURN_CODE CreateDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text,
                                                   bool okEnabled, uint32_t timeout, const std::u16string* okCaption,
                                                   CTUGuiEvent* event, const WINDOW_ARGS* placement);
KX_EXPORT RETURN_CODE CreateGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                                                      const std::u16string* positiveCaption,
                                                      const std::u16string* negativeCaption, bool* answer,
                                                      uint32_t timeout, CTUGuiEvent* event,
                                                      const WINDOW_ARGS* placement);
KX_EXPORT RETURN_CODE CreateGetUserItemDialog(const std::u16string* header, const std::u16string* text,
                                             const std::u16string* hint, bool numeric, bool hexadecimal,
                                             uint32_t timeout, uint32_t* number, std::u16string* textResult,
                                             CTUGuiEvent* event, const WINDOW_ARGS* placement);
KX_EXPORT RETURN_CODE CreateGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text,
                                                       const PromptItems* items, uint32_t timeout,
                                                       PromptSelections** selections, CTUGuiEvent* event,
                                                       const WINDOW_ARGS* placement);
KX_EXPORT RETURN_CODE CreateGetUserListSingleSelectionDialog(const std::u16string* header, const std::u16string* text,
                                                            const PromptItems* items, uint32_t timeout,
                                                            uint32_t* index, CTUGuiEvent* event,
                                                            const WINDOW_ARGS* placement);
KX_EXPORT RETURN_CODE CreateGetUserListSingleSelectionAllowAbortDialog(
    const std::u16string* header, const std::u16string* text, const std::u16string* okCaption,
    const std::u16string* abortCaption, const PromptItems* items, bool* confirmed, uint32_t timeout, uint32_t* index,
    CTUGuiEvent* event, const WINDOW_ARGS* placement);
