// g++ 12 with the sanitizers warns about the matcher functions that <regex>
// builds internally (std::function members it sees as maybe uninitialised);
// the warning is about the library's code, not ours, so it is silenced for
// the one file that instantiates the regular-expression compiler and matcher.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "VifPattern.h"

namespace kx::xml {

std::regex CompileFieldPattern(const char* pattern) {
  return std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
}

bool MatchesWholeName(const std::regex& pattern, const char* name) { return std::regex_match(name, pattern); }

}  // namespace kx::xml
