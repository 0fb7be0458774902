// The parse trace on standard output, switched on for the whole process by
// the environment variable CONSOLE_DIAGNOSTICS.
#pragma once

#include <cstdint>
#include <string>

namespace certificates {

// Reads CONSOLE_DIAGNOSTICS once per process: on when present with a first
// character other than '0'.
bool TraceEnabled();
// The switch rule applied to one value of the variable (null: absent).
bool TraceSwitchValue(const char* value);
// Writes one line indented by that many spaces (none for a negative count).
void TraceLine(int32_t indent, const std::string& text);
// "Boolean (1)" and the like for the universal tag numbers 0 to 30.
std::string UniversalTagText(uint32_t tag);

}  // namespace certificates
