/*
 * Throws KXRunTimeException with fixed texts; neither function returns, so a caller such as
 * CUIUpdate::UpdateUI can end on the call.
 */
#include "support/Errors.h"

#include <corekit/exceptions.h>

#include <string>

namespace kx::benchcore {

void ThrowDefaultFormatMissing() {
  throw KXRunTimeException(std::string("CFormatInfo::GetDefaultFormat") +
                           ": INTERNAL ERROR: Default format has not been set.");
}

void ThrowUserAbort() { throw KXRunTimeException("Test Aborted by user."); }

}  // namespace kx::benchcore
