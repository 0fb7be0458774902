// Pieces shared by the sources of the rig services; not exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rigservices {

// A verbose line in the rig's trace colour on the GUI output buffer, when
// the process has one; the rig's trace never goes to the test log.
void GuiTrace(std::string_view text, uint32_t level);

// printf-style formatting into a std::string (the formats are the rig's own).
std::string_view FormatLine(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace rigservices
