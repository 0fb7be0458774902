// The warning box of the usage-table loader.
#include "warning_box.h"

#include <platform/clock.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/gui_event.h>
#include <promptkit/requests.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace reportdef {
namespace {

std::mutex g_observerLock;
std::function<void(const std::string&)> g_observer;

// A platform message box without a caption of its own shows this one.
const std::u16string kDefaultCaption = u"Error";

void WriteToStderr(const std::string& text) {
  std::fprintf(stderr, "ReportDefReader: %s\n", text.c_str());
  std::fflush(stderr);
}

// The prompt protocol of one OK box; false when nothing was shown.
bool ShowThroughPromptHost(const std::string& text) {
  // On the prompt thread the wait below would stop the very loop that has to
  // answer it.
  if (!HelperDialogsRunning() || IsHelperDialogThread()) return false;
  const std::u16string wide = kx::platform::Utf8ToUtf16(text);
  CTUGuiEvent event(0);
  std::unique_ptr<CHelperDialogState> request(
      InitDisplayInfoToUserDialog(&kDefaultCaption, &wide, true, 0, nullptr, &event, nullptr));
  if (!request) return false;
  request->m_InputEnabled = true;
  event.ClearEvent();
  if (PostHelperDialogCreateMessage(AppMainWnd(), request.get()) == 0) return false;
  // Not shown (another prompt is up, the dispatcher stopped): nothing of ours
  // to destroy, and a destroy would end the other prompt.
  if (WaitForHelperDialogCreationToComplete() < 0) return false;
  event.WaitOnEvent(kx::platform::kInfinite);
  PostHelperDialogDestroyMessage(AppMainWnd());
  WaitForHelperDialogDestructionToComplete();
  return true;
}

}  // namespace

void ShowWarningBox(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_observerLock);
    if (g_observer) g_observer(text);
  }
  if (!ShowThroughPromptHost(text)) WriteToStderr(text);
}

void SetWarningObserverForTesting(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(g_observerLock);
  g_observer = std::move(observer);
}

}  // namespace reportdef
