// printf-style formatting into a CSimpleBuffer, compiled into every
// deliverable. Two forms of each helper:
//  - a format given as `const char*` (a literal, usually): the compiler checks
//    the arguments against it (-Wformat);
//  - a format given as a view (std::string, std::string_view, sv_wrapper),
//    which need not be NUL-terminated: it is first copied into a per-thread
//    string of that instantiation.
// Text is UTF-8 throughout and formatting never depends on the process
// locale for %s: the bytes are copied as they are. Wide text is converted to
// UTF-8 by the caller and passed as char* with %s (never %ls).
//
// A formatting error (a result longer than INT_MAX, an invalid conversion)
// gives an empty, terminated text and reports the error: MakeFormattedText
// returns it, ThrowFormattedException says so in the thrown text.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include <corekit/safe_string.h>
#include <corekit/simple_buffer.h>
#include <corekit/sv_wrapper.h>

// Result of MakeFormattedText: error is 0, or the errno of a formatting
// failure (the text is then ""); text is the start of the buffer.
struct KxFormatResult {
  int error;
  char* text;
};

namespace corekit_detail {

inline KxFormatResult FormatFailure(CSimpleBuffer& buffer, int savedErrno) {
  const int error = errno != 0 ? errno : EINVAL;
  char* storage = buffer.Get(1);
  storage[0] = '\0';
  errno = savedErrno;
  return {error, storage};
}

// Once the buffer has storage, the text is printed straight into it and
// only measured when it does not fit (then the buffer grows and it is
// printed again): measuring first costs a second pass over every text,
// which for long texts is far slower than the printing itself. A buffer
// without storage is sized from a measurement, so it grows exactly once.
inline KxFormatResult VFormatInto(CSimpleBuffer& buffer, char fill, int indent,
                                  const char* format, va_list args) {
  const std::size_t indentSize = indent > 0 ? static_cast<std::size_t>(indent) : 0;
  if (format == nullptr) format = "";
  const int savedErrno = errno;
  errno = 0;
  int length;
  char* storage = buffer.Contents();
  if (storage != nullptr && buffer.Capacity() > indentSize) {
    const std::size_t room = buffer.Capacity() - indentSize;
    va_list attemptArgs;
    va_copy(attemptArgs, args);
    length = std::vsnprintf(storage + indentSize, room, format, attemptArgs);
    va_end(attemptArgs);
    if (length >= 0 && static_cast<std::size_t>(length) < room) {
      if (indentSize > 0) std::memset(storage, fill, indentSize);
      errno = savedErrno;
      return {0, storage};
    }
  } else {
    va_list measureArgs;
    va_copy(measureArgs, args);
    length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
  }
  if (length < 0) return FormatFailure(buffer, savedErrno);
  storage = buffer.Get(indentSize + static_cast<std::size_t>(length) + 1);
  if (indentSize > 0) std::memset(storage, fill, indentSize);
  if (std::vsnprintf(storage + indentSize, static_cast<std::size_t>(length) + 1, format, args) < 0)
    return FormatFailure(buffer, savedErrno);
  errno = savedErrno;
  return {0, storage};
}

inline KxFormatResult FormatInto(CSimpleBuffer& buffer, char fill, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const KxFormatResult result = VFormatInto(buffer, fill, indent, format, args);
  va_end(args);
  return result;
}

// What may travel through printf's variable arguments.
template <class Arg>
constexpr bool kPrintfArgument = std::is_arithmetic_v<std::decay_t<Arg>> ||
                                 std::is_enum_v<std::decay_t<Arg>> ||
                                 std::is_pointer_v<std::decay_t<Arg>> ||
                                 std::is_null_pointer_v<std::decay_t<Arg>>;

template <class Arg>
constexpr bool kWideTextArgument =
    std::is_pointer_v<std::decay_t<Arg>> &&
    (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<Arg>>>, char16_t> ||
     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<std::decay_t<Arg>>>, wchar_t>);

template <class... Args>
constexpr void CheckArguments() {
  static_assert((kPrintfArgument<Args> && ...),
                "printf-style formatting takes numbers, enums and pointers: pass text as c_str()");
  static_assert(!(kWideTextArgument<Args> || ...),
                "wide text goes to printf-style formatting as UTF-8 char* with %s");
}

// Formats with a view as the format: the view is made NUL-terminated in a
// per-thread string of this instantiation (one per list of argument types).
template <class CharT, class... Args>
KxFormatResult FormatViewInto(CSimpleBuffer& buffer, char fill, int indent,
                              basic_sv_wrapper<CharT> format, const Args&... args) {
  CheckArguments<Args...>();
  thread_local CSafeString formatCopy;
  formatCopy.set(format);
  return FormatInto(buffer, fill, indent, formatCopy.c_str(), args...);
}

}  // namespace corekit_detail

// A format that is not a plain char pointer but can be viewed as narrow text.
template <class FormatText, class CharT = char>
concept KxFormatView = !std::is_convertible_v<const FormatText&, const CharT*> &&
                       std::is_constructible_v<basic_sv_wrapper<CharT>, const FormatText&>;

// Writes `indent` copies of `fill`, then the formatted text, into `buffer`;
// returns the start of the buffer (always a terminated text).
[[gnu::format(printf, 4, 5)]] inline char* FormatIndented(CSimpleBuffer& buffer, char fill, int indent,
                                                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = corekit_detail::VFormatInto(buffer, fill, indent, format, args).text;
  va_end(args);
  return text;
}

template <KxFormatView FormatText, class... Args>
char* FormatIndented(CSimpleBuffer& buffer, char fill, int indent, const FormatText& format, const Args&... args) {
  return corekit_detail::FormatViewInto<char>(buffer, fill, indent, basic_sv_wrapper<char>(format), args...).text;
}

// FormatIndented with fill blank and indent 0 into a caller's buffer.
[[gnu::format(printf, 2, 3)]] inline KxFormatResult MakeFormattedText(CSimpleBuffer& buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const KxFormatResult result = corekit_detail::VFormatInto(buffer, ' ', 0, format, args);
  va_end(args);
  return result;
}

template <KxFormatView FormatText, class... Args>
KxFormatResult MakeFormattedText(CSimpleBuffer& buffer, const FormatText& format, const Args&... args) {
  return corekit_detail::FormatViewInto<char>(buffer, ' ', 0, basic_sv_wrapper<char>(format), args...);
}

namespace corekit_detail {

template <class E>
[[noreturn]] void ThrowFormatted(const KxFormatResult& result, const char* format) {
  if (result.error == 0) throw E(result.text);
  const std::string message =
      "Unable to format the text \"" + std::string(format) + "\" (error " + std::to_string(result.error) + ")";
  throw E(message.c_str());
}

}  // namespace corekit_detail

// Throws E with the formatted text (E copies it); an empty format throws a
// default-constructed E. The text is formatted into a per-thread buffer of
// this instantiation.
template <class E>
[[noreturn, gnu::format(printf, 1, 2)]] void ThrowFormattedException(const char* format, ...) {
  if (format == nullptr || format[0] == '\0') throw E();
  thread_local CSimpleBuffer buffer;
  va_list args;
  va_start(args, format);
  const KxFormatResult result = corekit_detail::VFormatInto(buffer, ' ', 0, format, args);
  va_end(args);
  corekit_detail::ThrowFormatted<E>(result, format);
}

template <class E, KxFormatView FormatText, class... Args>
[[noreturn]] void ThrowFormattedException(const FormatText& format, const Args&... args) {
  const basic_sv_wrapper<char> formatView(format);
  if (formatView.size() == 0) throw E();
  thread_local CSimpleBuffer buffer;
  const KxFormatResult result = corekit_detail::FormatViewInto<char>(buffer, ' ', 0, formatView, args...);
  corekit_detail::ThrowFormatted<E>(result, std::string(formatView.view()).c_str());
}

// A formatted text owned by an object: its own buffer, written after
// `indent` fill characters. The wide form takes a UTF-16 format, converts it
// to UTF-8 and produces narrow (UTF-8) text as well.
template <class CharT>
class CBasicFormattedString {
 public:
  explicit CBasicFormattedString(int indent = 0, char fill = ' ') noexcept : m_fill(fill), m_indent(indent) {}

  CBasicFormattedString(const CBasicFormattedString& other)
      : m_buffer(other.m_buffer), m_fill(other.m_fill), m_indent(other.m_indent) {
    m_text = other.HasText() ? m_buffer.Contents() : "";
  }

  CBasicFormattedString& operator=(const CBasicFormattedString& other) {
    if (this != &other) {
      m_buffer = other.m_buffer;
      m_fill = other.m_fill;
      m_indent = other.m_indent;
      m_text = other.HasText() ? m_buffer.Contents() : "";
    }
    return *this;
  }

  [[gnu::format(printf, 2, 3)]] const char* Format(const char* format, ...)
    requires std::same_as<CharT, char>
  {
    va_list args;
    va_start(args, format);
    m_text = corekit_detail::VFormatInto(m_buffer, m_fill, m_indent, format, args).text;
    va_end(args);
    return m_text;
  }

  template <KxFormatView FormatText, class... Args>
    requires std::same_as<CharT, char>
  const char* Format(const FormatText& format, const Args&... args) {
    m_text = corekit_detail::FormatViewInto<char>(m_buffer, m_fill, m_indent, basic_sv_wrapper<char>(format),
                                                  args...).text;
    return m_text;
  }

  template <class... Args>
    requires std::same_as<CharT, char16_t>
  const char* Format(basic_sv_wrapper<char16_t> format, const Args&... args) {
    m_text = corekit_detail::FormatViewInto<char16_t>(m_buffer, m_fill, m_indent, format, args...).text;
    return m_text;
  }

  const char* c_str() const noexcept { return m_text; }

 private:
  bool HasText() const noexcept { return m_text != nullptr && m_text == m_buffer.Contents(); }

  CSimpleBuffer m_buffer;
  const char* m_text = "";
  char m_fill;
  int m_indent;
};

using CFormattedString = CBasicFormattedString<char>;
using CU16FormattedString = CBasicFormattedString<char16_t>;
