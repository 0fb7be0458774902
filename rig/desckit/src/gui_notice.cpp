/*
 * Forwards a notice to the GUI output buffer, or drops it without one.
 */
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>

#include "internal.h"

namespace desckit {

void PostGuiNotice(std::string_view text, uint32_t level) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(text, level, kTraceColour);
}

}  // namespace desckit
