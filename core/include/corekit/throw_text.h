// Throwing a KXRunTimeException with a formatted message, for the test
// modules whose checks end a test by throwing.
#pragma once

#include <corekit/exceptions.h>
#include <corekit/formatting.h>

// The message is formatted in the calling thread's scratch buffer. A message
// without arguments is text, not a format (a '%' in it stays as it is); an
// empty one throws the default message.
template <class... Args>
[[noreturn]] void ThrowRunTimeException(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    if (format == nullptr || format[0] == '\0') throw KXRunTimeException();
    ThrowFormattedException<KXRunTimeException>("%s", format);
  } else {
    ThrowFormattedException<KXRunTimeException>(format, args...);
  }
}
