// The registered output pane and the engine's output lines.
#include <planreader/engine/OutputPane.h>

#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include <atomic>
#include <string>

namespace {

std::atomic<IOutputPane*> g_pane{nullptr};

}  // namespace

IOutputPane::~IOutputPane() = default;

void SetOutputPane(IOutputPane* pane) { g_pane.store(pane); }
IOutputPane* GetOutputPane() { return g_pane.load(); }

void AppendOutputLine(std::u16string_view text, const CFormatInfo* format) {
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  if (buffer == nullptr) return;  // no output window: nothing to show it in
  std::u16string line(text);
  line += u"\r\n";
  buffer->AddItem(std::u16string_view(line), format);
}

void AppendOutputLine(std::string_view text, const CFormatInfo* format) {
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  if (buffer == nullptr) return;
  std::string line(text);
  line += "\r\n";
  buffer->AddItem(std::string_view(line), format);
}
