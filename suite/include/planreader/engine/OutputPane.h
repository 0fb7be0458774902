// What the engine needs of the output window: where its text ends now (a
// node remembers it when its run begins) and showing a remembered place
// again. The output window of the views implements it and registers itself;
// without one (a headless run) positions read as 0..0 and nothing is shown.
#pragma once

#include <benchcore/TextFormat.h>
#include <platform/export.h>

#include <string_view>
#include <vector>

class KX_EXPORT IOutputPane {
 public:
  virtual ~IOutputPane();
  // The end of the text as the last refresh left it (takes the pane's lock).
  virtual CHARRANGE GetTextEnd() = 0;
  // Selects the first location after the present selection, or the first one
  // (takes the pane's lock); false for an empty list.
  virtual bool GotoNext(const std::vector<CHARRANGE>& locations) = 0;
};

// The registered pane (not owned); null when there is none.
KX_EXPORT void SetOutputPane(IOutputPane* pane);
KX_EXPORT IOutputPane* GetOutputPane();

// Lines the engine writes into the output window: queued into the UI-update
// object's output buffer with "\r\n" added; nothing when there is no buffer.
KX_EXPORT void AppendOutputLine(std::u16string_view text, const CFormatInfo* format);
KX_EXPORT void AppendOutputLine(std::string_view text, const CFormatInfo* format);  // UTF-8
