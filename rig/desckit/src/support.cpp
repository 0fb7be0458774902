/*
 * Raises a KXRunTimeException that carries the caller's text.
 */
#include <corekit/exceptions.h>

#include "internal.h"

namespace desckit {

void ThrowRunTime(const std::string& text) { throw KXRunTimeException(text); }

}  // namespace desckit
