// Small value types shared by every part of the prompt library. Qt-free.
#pragma once

#include <platform/export.h>

#include <cstdint>

// The 32-bit result of service calls and waits: non-negative is success,
// bit 31 marks a failure.
using RETURN_CODE = int32_t;

namespace promptkit {

// Results of the prompt protocol.
constexpr RETURN_CODE kRcSuccess = 0;
constexpr RETURN_CODE kRcUserInputTerminated = 0x1004;  // the operator answered (or cancelled)
constexpr RETURN_CODE kRcUserInputTimeout = 0x1005;     // the prompt's own time-out closed it
constexpr RETURN_CODE kRcGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kRcOutOfMemory = static_cast<RETURN_CODE>(0x80000001u);
constexpr RETURN_CODE kRcPromptExists = static_cast<RETURN_CODE>(0x80000002u);  // prompts never nest
constexpr RETURN_CODE kRcWaitAbandoned = static_cast<RETURN_CODE>(0x80005000u);
constexpr RETURN_CODE kRcWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);  // the waiter's own time-out

// Codes of the two requests the dispatcher handles (kept from the window
// messages they once were, so traces stay comparable).
constexpr uint32_t kMsgCreateHelperDialog = 32789;
constexpr uint32_t kMsgDestroyHelperDialog = 32790;

// The beep type of a rejected keystroke in a numeric entry field.
constexpr uint32_t kBeepSimple = 0xFFFFFFFFu;

// An opaque window of the host: a QWidget* with the Qt host, always null with
// the scripted host. Never dereferenced outside the host that made it.
using PromptWindow = void*;

// A window rectangle in screen coordinates (outer frame), pixels.
struct PromptRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const PromptRect&, const PromptRect&) = default;
};

struct PromptSize {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const PromptSize&, const PromptSize&) = default;
};

// The prompt kinds, numbered after the dialog templates they stand for.
enum class PromptKind : uint32_t {
  MultipleSelection = 1000,
  Information = 1001,
  YesNo = 1002,
  Item = 1003,
  SingleSelection = 1004,
  SingleSelectionAllowAbort = 1006,
};

// The size each kind of prompt opens with before placement, in pixels: the
// template's dialog units at the 8-point dialog font (x 6/4, y 13/8).
KX_EXPORT PromptSize TemplateSize(PromptKind kind);

}  // namespace promptkit
