/*
 * Creates prompts for requesters in two ways: directly, or through a request object that is filled
 * now and carried out later by MakeDialog, which makes the same create call. Each create function
 * wraps its arguments in a factory for CreateOnLoop, which has the dispatcher's CreatePrompt run
 * on the loop thread and returns its code. Requests keep the pointers they are given, not copies,
 * so the strings, items and result slots must still exist when MakeDialog runs.
 */
#include <promptkit/requests.h>

#include "dispatcher_internal.h"

#include <promptkit/helper_dialog.h>

using promptkit::CurrentDispatcher;
using promptkit::DialogFactory;
using promptkit::kRcGeneralFailure;

CHelperDialogState::~CHelperDialogState() = default;

namespace {

// Create functions always run on the dispatcher's thread; a call from another
// thread is carried over there and waited for.
RETURN_CODE CreateOnLoop(CTUGuiEvent* event, const DialogFactory& make, bool multipleSelection = false,
                         PromptSelections** selections = nullptr) {
  auto dispatcher = CurrentDispatcher();
  // The lambda below writes this and reads the arguments by reference, so this frame must outlive
  // it: RunOnLoop has to be finished with the lambda before it returns.
  RETURN_CODE result = kRcGeneralFailure;
  if (!dispatcher ||
      !dispatcher->RunOnLoop([&] { result = dispatcher->CreatePrompt(event, make, multipleSelection, selections); })) {
    // The dispatcher is gone or stopping: no prompt, but the requester is woken.
    if (event != nullptr) event->SignalEvent();
    return kRcGeneralFailure;
  }
  return result;
}

template <class Request>
Request* NewRequest(const std::u16string* header, const std::u16string* text, uint32_t timeout, CTUGuiEvent* event,
                    const WINDOW_ARGS* placement) {
  // The request comes from new and goes out through the builders as a raw pointer, so the caller
  // has to take charge of its lifetime. Each builder adds the fields of its own prompt kind
  // afterwards.
  auto* request = new Request();
  request->m_InputEnabled = false;
  request->m_pHeader = header;
  request->m_pText = text;
  request->m_Timeout = timeout;
  request->m_pEvent = event;
  request->m_pPlacement = placement;
  return request;
}

}  // namespace

// ---- create functions ----

RETURN_CODE CreateDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text, bool okEnabled,
                                          uint32_t timeout, const std::u16string* okCaption, CTUGuiEvent* event,
                                          const WINDOW_ARGS* placement) {
  // The factory ignores its selections argument, which matters to the multiple selection list
  // alone. It captures the parameters by reference, so it must be used during this call and not
  // stored.
  return CreateOnLoop(event, [&](PromptSelections*) {
    // The constructor takes the event before the timeout, the reverse of this function's order.
    // Match arguments by name, not by position, when changing either list.
    return std::make_unique<CDisplayInfoToUserDialog>(header, text, okEnabled, event, timeout, okCaption, placement);
  });
}

RETURN_CODE CreateGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                                             const std::u16string* positiveCaption,
                                             const std::u16string* negativeCaption, bool* answer, uint32_t timeout,
                                             CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  return CreateOnLoop(event, [&](PromptSelections*) {
    // Both captions have the same type, so swapping them would compile and put each button's words
    // on the other one.
    return std::make_unique<CGetUserBooleanChoiceDialog>(header, text, positiveCaption, negativeCaption, answer, event,
                                                         timeout, placement);
  });
}

RETURN_CODE CreateGetUserItemDialog(const std::u16string* header, const std::u16string* text,
                                    const std::u16string* hint, bool numeric, bool hexadecimal, uint32_t timeout,
                                    uint32_t* number, std::u16string* textResult, CTUGuiEvent* event,
                                    const WINDOW_ARGS* placement) {
  return CreateOnLoop(event, [&](PromptSelections*) {
    // Both result pointers go in whatever the mode is. The numeric and hexadecimal flags are
    // neighbouring bools, so a swap would compile; with numeric false and hexadecimal true,
    // PromptDialog shows no 0x prefix.
    return std::make_unique<CGetUserItemDialog>(header, text, hint, numeric, hexadecimal, number, textResult, event,
                                                timeout, placement);
  });
}

RETURN_CODE CreateGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text,
                                              const PromptItems* items, uint32_t timeout,
                                              PromptSelections** selections, CTUGuiEvent* event,
                                              const WINDOW_ARGS* placement) {
  return CreateOnLoop(
      event,
      [&](PromptSelections* reported) {
        // The dialog gets the list that CreatePrompt hands to the factory, not the caller's
        // selections pointer, which goes to the dispatcher through CreateOnLoop. The other create
        // functions leave the flag false and that pointer null.
        return std::make_unique<CGetUserListSelectionsDialog>(header, text, items, timeout, reported, event,
                                                              placement);
      },
      /*multipleSelection=*/true, selections);
}

RETURN_CODE CreateGetUserListSingleSelectionDialog(const std::u16string* header, const std::u16string* text,
                                                   const PromptItems* items, uint32_t timeout, uint32_t* index,
                                                   CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  return CreateOnLoop(event, [&](PromptSelections*) {
    // Here the timeout comes before the index and the event, unlike in the Boolean and item
    // prompts, where the event comes before the timeout.
    return std::make_unique<CGetUserListSingleSelectionDialog>(header, text, items, timeout, index, event, placement);
  });
}

RETURN_CODE CreateGetUserListSingleSelectionAllowAbortDialog(const std::u16string* header, const std::u16string* text,
                                                             const std::u16string* okCaption,
                                                             const std::u16string* abortCaption,
                                                             const PromptItems* items, bool* confirmed,
                                                             uint32_t timeout, uint32_t* index, CTUGuiEvent* event,
                                                             const WINDOW_ARGS* placement) {
  return CreateOnLoop(event, [&](PromptSelections*) {
    // This constructor takes confirmed after index, while the create function takes it before the
    // timeout. A bool pointer and an index pointer do not convert into each other, so mixing those
    // up fails to compile; swapped captions would compile.
    return std::make_unique<CGetUserListSingleSelectionAllowAbortDialog>(header, text, okCaption, abortCaption, items,
                                                                         timeout, index, confirmed, event, placement);
  });
}

// ---- MakeDialog ----

RETURN_CODE CMFCInfoToUserState::MakeDialog() {
  // The fields are read at this moment, so changes made to the request after the builder returned
  // still count.
  return CreateDisplayInfoToUserDialog(m_pHeader, m_pText, m_OkEnabled, m_Timeout, m_pOkCaption, m_pEvent,
                                       m_pPlacement);
}

RETURN_CODE CMFCGetBooleanState::MakeDialog() {
  // Goes through the public create function rather than straight to CreateOnLoop, so a request and
  // a direct call behave alike.
  return CreateGetUserBooleanChoiceDialog(m_pHeader, m_pText, m_pPositiveCaption, m_pNegativeCaption, m_pAnswer,
                                          m_Timeout, m_pEvent, m_pPlacement);
}

RETURN_CODE CMFCGetUserItemState::MakeDialog() {
  return CreateGetUserItemDialog(m_pHeader, m_pText, m_pHint, m_Numeric, m_Hexadecimal, m_Timeout, m_pNumber,
                                 m_pTextResult, m_pEvent, m_pPlacement);
}

RETURN_CODE CMFCGetListSelectionsState::MakeDialog() {
  return CreateGetUserListSelectionsDialog(m_pHeader, m_pText, m_pItems, m_Timeout, m_ppSelections, m_pEvent,
                                           m_pPlacement);
}

RETURN_CODE CMFCGetSingleListSelectionState::MakeDialog() {
  return CreateGetUserListSingleSelectionDialog(m_pHeader, m_pText, m_pItems, m_Timeout, m_pIndex, m_pEvent,
                                                m_pPlacement);
}

RETURN_CODE CMFCGetSingleListSelectionAllowAbortState::MakeDialog() {
  // Confirmed stands before the timeout in this call but after the index in the builder's own
  // parameter list.
  return CreateGetUserListSingleSelectionAllowAbortDialog(m_pHeader, m_pText, m_pOkCaption, m_pAbortCaption, m_pItems,
                                                          m_pConfirmed, m_Timeout, m_pIndex, m_pEvent, m_pPlacement);
}

// ---- builders ----

CHelperDialogState* InitDisplayInfoToUserDialog(const std::u16string* header, const std::u16string* text,
                                                bool okEnabled, uint32_t timeout, const std::u16string* okCaption,
                                                CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  // No prompt is made yet and no dispatcher is needed: the builder just fills the request, and
  // MakeDialog does the rest.
  auto* request = NewRequest<CMFCInfoToUserState>(header, text, timeout, event, placement);
  request->m_OkEnabled = okEnabled;
  request->m_pOkCaption = okCaption;
  return request;
}

CHelperDialogState* InitGetUserBooleanChoiceDialog(const std::u16string* header, const std::u16string* text,
                                                   const std::u16string* positiveCaption,
                                                   const std::u16string* negativeCaption, bool* answer,
                                                   uint32_t timeout, CTUGuiEvent* event,
                                                   const WINDOW_ARGS* placement) {
  // Header and text share a type, so the compiler cannot catch a swap; keep their order.
  auto* request = NewRequest<CMFCGetBooleanState>(header, text, timeout, event, placement);
  request->m_pPositiveCaption = positiveCaption;
  request->m_pNegativeCaption = negativeCaption;
  request->m_pAnswer = answer;
  return request;
}

CHelperDialogState* InitGetUserItemDialog(const std::u16string* header, const std::u16string* text,
                                          const std::u16string* hint, bool numeric, bool hexadecimal,
                                          uint32_t timeout, uint32_t* number, std::u16string* textResult,
                                          CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  auto* request = NewRequest<CMFCGetUserItemState>(header, text, timeout, event, placement);
  request->m_pHint = hint;
  request->m_Numeric = numeric;
  // Stored as given, even when numeric is false; the builder does not check the combination.
  request->m_Hexadecimal = hexadecimal;
  request->m_pNumber = number;
  request->m_pTextResult = textResult;
  return request;
}

CHelperDialogState* InitGetUserListSelectionsDialog(const std::u16string* header, const std::u16string* text,
                                                    const PromptItems* items, uint32_t timeout,
                                                    PromptSelections** selections, CTUGuiEvent* event,
                                                    const WINDOW_ARGS* placement) {
  auto* request = NewRequest<CMFCGetListSelectionsState>(header, text, timeout, event, placement);
  // The list is not copied: entries changed before MakeDialog runs change what the prompt is built
  // from.
  request->m_pItems = items;
  request->m_ppSelections = selections;
  return request;
}

CHelperDialogState* InitGetUserListSingleSelectionDialog(const std::u16string* header, const std::u16string* text,
                                                         const PromptItems* items, uint32_t timeout, uint32_t* index,
                                                         CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  auto* request = NewRequest<CMFCGetSingleListSelectionState>(header, text, timeout, event, placement);
  request->m_pItems = items;
  request->m_pIndex = index;
  return request;
}

CHelperDialogState* InitGetUserListSingleSelectionAllowAbortDialog(
    const std::u16string* header, const std::u16string* text, const std::u16string* okCaption,
    const std::u16string* abortCaption, const PromptItems* items, uint32_t timeout, uint32_t* index, bool* confirmed,
    CTUGuiEvent* event, const WINDOW_ARGS* placement) {
  auto* request = NewRequest<CMFCGetSingleListSelectionAllowAbortState>(header, text, timeout, event, placement);
  request->m_pOkCaption = okCaption;
  request->m_pAbortCaption = abortCaption;
  request->m_pItems = items;
  request->m_pIndex = index;
  // Set by name, so the different positions of confirmed in the builder's and the create
  // function's parameter lists do not matter here.
  request->m_pConfirmed = confirmed;
  return request;
}
