/*
 * Sends trace lines to the GUI output buffer, dropping them when there is no buffer; GuiTraceF
 * wraps its arguments for GuiTraceV, which checks the level, formats and hands over the text.
 */
#include "internal.h"

#include <rigservices/ts_types.h>

#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace rigservices {

void GuiTrace(std::string_view text, uint32_t level) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(text, level, kTraceColour);
}

void GuiTraceV(uint32_t level, const char* format, va_list args) {
  // A line the buffer's verbose gate would drop is not even formatted.
  if (level > COutputBuffer::VerbosityLevel() || (level != 0 && !COutputBuffer::VerboseDisplay())) return;
  COutputBuffer* buffer = CUIUpdate::GetBuffer();
  if (buffer == nullptr) return;
  char line[512];
  const int written = std::vsnprintf(line, sizeof line, format, args);
  if (written < 0) return;
  // vsnprintf returns the length the full text needed, not what it stored: a 600-character message
  // gives 600, and the view is held to the 511 characters present.
  buffer->AddVerbose(std::string_view(line, std::min<size_t>(static_cast<size_t>(written), sizeof line - 1)), level,
                     kTraceColour);
}

void GuiTraceF(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  GuiTraceV(level, format, args);
  va_end(args);
}

}  // namespace rigservices
