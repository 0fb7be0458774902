// The prompt dispatcher: the one place where every prompt of the process is
// made and destroyed, on the host's loop thread. Requesting threads post a
// create request, wait until it has been handled, then wait on the request's
// CTUGuiEvent with a time-out of their own:
//
//   request->m_InputEnabled = true; event.ClearEvent();
//   PostHelperDialogCreateMessage(AppMainWnd(), request);
//   WaitForHelperDialogCreationToComplete();   // 0, or why nothing is shown
//   event.WaitOnEvent(ms);                      // 0x1004 / 0x1005 / 0 / 0x80005001
//   ... read the answer from the request's result locations ...
//   PostHelperDialogDestroyMessage(AppMainWnd());
//   WaitForHelperDialogDestructionToComplete();
//   delete request;
//
// Qt-free: a headless program starts it with a CScriptedPromptHost.
#pragma once

#include <platform/export.h>
#include <promptkit/prompt_host.h>
#include <promptkit/requests.h>
#include <promptkit/types.h>

#include <memory>

// Starts the dispatcher on the host's loop. 0 when it runs (also when it
// already ran: the first host stays); 0x80000000 without a host or when the
// loop could not start (nothing is kept then). With the Qt host call it on the
// GUI thread after the QApplication exists.
KX_EXPORT RETURN_CODE InitHelperDialogs(std::shared_ptr<promptkit::IPromptHost> host);
// Closes any prompt, wakes every requester still waiting (their events are
// signalled, their waits return 0x80000000), stops the loop and frees the
// dispatcher. Not from the loop thread of a CThreadPromptLoop.
KX_EXPORT void CleanupHelperDialogs();
// Between prompts: frees the selection and file-name arrays, ends a prompt
// still registered (signalling its event), and makes the next prompt centred.
KX_EXPORT void ResetHelperDialogs();
// Kept for the front end's start-up; a prompt that ends itself always leaves
// the current-dialog slot, armed or not.
KX_EXPORT void GuiInterfaceSetWinApp();
KX_EXPORT bool HelperDialogsRunning();
// True on the dispatcher's own thread (the GUI thread with the Qt host): a
// caller there must never block on something a requester holds while it
// waits for this thread.
KX_EXPORT bool IsHelperDialogThread();

// The parent of the prompts (a QWidget* with the Qt host), null without one.
KX_EXPORT promptkit::PromptWindow AppMainWnd();
KX_EXPORT promptkit::PromptWindow AppMainHWnd();

// Post a request; 1 when queued, 0 when no dispatcher runs (do not wait then).
// The completion belongs to the posting thread, so concurrent requesters never
// consume each other's.
KX_EXPORT int PostHelperDialogCreateMessage(promptkit::PromptWindow window, CHelperDialogState* request);
KX_EXPORT int PostHelperDialogDestroyMessage(promptkit::PromptWindow window);
// Wait for this thread's last posted request to be handled. Create: 0 when
// shown or suppressed, 0x80000002 when another prompt exists, 0x80000000 for a
// null request, a request without an event or a stopped dispatcher, or when
// this thread posted nothing. Destroy: 0 (0x80000000 when nothing was posted).
KX_EXPORT RETURN_CODE WaitForHelperDialogCreationToComplete();
KX_EXPORT RETURN_CODE WaitForHelperDialogDestructionToComplete();

// Destroys the current prompt (its event is signalled). Always 0.
KX_EXPORT int DestroyHelperDialog();
// True when the most recent prompt was not answered through an answer handler.
KX_EXPORT bool DialogTimedOut();

namespace promptkit {
// Whether the library still holds the arrays it handed out (tests).
struct HeldResults {
  bool selections = false;
  bool fileNames = false;
};
KX_EXPORT HeldResults HeldResultsForTesting();
}  // namespace promptkit
