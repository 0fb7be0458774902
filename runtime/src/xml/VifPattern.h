// Name patterns of vendor info file fields: ECMAScript, case ignored,
// matched against a whole name. Compiled and run in one place.
#pragma once

#include <regex>

namespace kx::xml {

// Throws std::regex_error for an invalid pattern.
std::regex CompileFieldPattern(const char* pattern);

bool MatchesWholeName(const std::regex& pattern, const char* name);

}  // namespace kx::xml
