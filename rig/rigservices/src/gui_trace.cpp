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

std::string_view FormatLine(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  if (written < 0) return {};
  return std::string_view(buffer, std::min<size_t>(static_cast<size_t>(written), size - 1));
}

}  // namespace rigservices
