// The module's own assertion catalogue: the numbered requirements of the xHCI
// specification its tests log, by assertion id 0 to 945. Two parallel tables:
// the section of each row (in the shape of the descriptor kit's rows) and its
// sentence.
#pragma once

#include <desckit/assertions.h>
#include <platform/export.h>

#include <cstdint>

namespace hostctl {

inline constexpr uint32_t kXhciAssertionRows = 946;

extern KX_EXPORT const _USB_assertTypes kXhciAssertionNumbers[kXhciAssertionRows];
extern KX_EXPORT const char* const kXhciAssertionTexts[kXhciAssertionRows];

}  // namespace hostctl
