#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>

#include "desckit/status_text.h"

bool PrintErrorDetail(KXLogger& logger, RETURN_CODE code, TEST_STATUS status) {
  const char* detail = GetStatusDetail(code, nullptr);
  KXLogger::LogFormatted(&logger, status, "%s.", detail);
  (void)CUIUpdate::DoUpdate(true, false);
  return true;  // every code has a detail text, so a line was always written
}
