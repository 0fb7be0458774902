// The host under the dispatcher: what shows the prompts and answers the file
// pickers. CQtPromptHost shows real dialogs; CScriptedPromptHost answers from
// a script. Both go through the same prompts, events and time-outs. Qt-free.
#pragma once

#include <platform/export.h>
#include <promptkit/helper_dialog.h>
#include <promptkit/prompt_loop.h>
#include <promptkit/types.h>

#include <memory>
#include <string>
#include <vector>

namespace promptkit {

struct FilePickRequest {
  std::u16string filter;  // "desc|*.a;*.b|desc2|*.c||"
  std::u16string title;
  bool hasTitle = false;
  bool multiple = false;
  PromptWindow parent = nullptr;
};

struct FilePickResult {
  bool accepted = false;               // OK with at least one file
  std::vector<std::u16string> paths;   // full paths, in the dialog's order
};

// What the operator saw, and how the prompt ended.
struct PromptRecord {
  PromptKind kind = PromptKind::Information;
  std::u16string caption;
  std::u16string text;
  std::u16string hint;                     // item prompt
  std::vector<std::u16string> items;       // list prompts
  std::vector<std::u16string> buttons;     // captions in button order
  bool okEnabled = true;                   // information prompt
  bool numeric = false;                    // item prompt
  bool hexadecimal = false;
  std::u16string initialEditText;          // item prompt
  uint32_t timeout = 0;
  PromptRect placed;                       // where it opened
  PromptSize minimumSize;
  bool unscripted = false;
  // Filled when it ended.
  bool ended = false;
  uint32_t elapsedMs = 0;                  // by 100 ms ticks
  bool userInputReceived = false;
  bool timedOut = false;
};

// The record of a prompt as shown (the "ended" part is filled when it ends).
KX_EXPORT PromptRecord DescribePrompt(const CHelperDialog& dialog);

class KX_EXPORT IPromptHost {
 public:
  virtual ~IPromptHost();
  // The loop the dispatcher runs on; the dispatcher starts and stops it.
  virtual std::unique_ptr<IPromptLoop> CreateLoop() = 0;
  // The view of one prompt, made on the loop thread with the prompts' parent;
  // null when it cannot be made.
  virtual std::unique_ptr<IPromptView> CreateView(CHelperDialog& dialog, PromptWindow parent) = 0;
  // The parent of the prompts: `messageWindow` when the host still knows it
  // and has a main window, else the main window; null without one.
  virtual PromptWindow ParentWindow(PromptWindow messageWindow) = 0;
  // The rectangle the first prompt is centred over: the parent, else the screen.
  virtual PromptRect ReferenceRect(PromptWindow parent) = 0;
  virtual void Beep(uint32_t type) = 0;
  // Runs a file picker on the loop thread (it may run a modal loop).
  virtual FilePickResult PickFiles(const FilePickRequest& request) = 0;
  // Just before a prompt object goes away (its window is already closed).
  virtual void OnPromptEnded(const CHelperDialog& dialog);
};

}  // namespace promptkit
