/*
 * Writes a descriptor range to a log as a code-form hex dump under an optional title, using the
 * helper's own logger first and the application's otherwise.
 */
#include "desckit/descriptor_log.h"

#include <string>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>

#include "desckit/descriptor_range.h"
#include "desckit/usb_helper.h"

KXLogger* GetLogger(tagKX_IOPTRS* context) {
  if (context != nullptr && context->pLogger != nullptr) return context->pLogger;
  return CAppState::Log();
}

void KXHelper_LogDescriptor(CUsbHelper& helper, const CDescriptorRange& range, const char* title) {
  const CDescriptorRange::OwnedString dump = range.OutputString(helper, true);
  std::string heading;
  // A null or empty title leaves the heading empty, so the message then starts with a line break.
  if (title != nullptr && *title != '\0') heading = std::string("\n// ") + title + ":";
  KXLogger* logger = helper.Log() ? helper.Log() : CAppState::Log();
  if (logger == nullptr) return;
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%s\n%s", heading.c_str(), dump->c_str());
}
