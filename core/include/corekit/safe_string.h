// CSafeString: the narrow string value that crosses every export of the
// system. Its layout is one pointer to text held inside CoreKit, and every
// operation that allocates, grows or frees that text lives in CoreKit, so a
// string made in one library can be changed and destroyed in another.
//
// The text is a byte string (UTF-8 when built from wide text) that may hold
// embedded NULs. A moved-from string may only be destroyed or assigned to.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <corekit/sv_wrapper.h>
#include <platform/export.h>

class KX_EXPORT CSafeString {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  CSafeString() noexcept;
  CSafeString(const char* text);                     // up to the first NUL; null gives ""
  CSafeString(basic_sv_wrapper<char> text);          // exactly text.size() bytes
  CSafeString(basic_sv_wrapper<char16_t> text);      // UTF-16 converted to UTF-8
  CSafeString(const CSafeString& other);
  CSafeString(CSafeString&& other) noexcept;         // leaves `other` holding nothing
  CSafeString& operator=(const CSafeString& other);
  CSafeString& operator=(CSafeString&& other) noexcept;  // exchanges storage
  ~CSafeString();

  void set(basic_sv_wrapper<char> text);
  void set(basic_sv_wrapper<char16_t> text);

  const char* c_str() const noexcept;
  const char* get() const noexcept;
  const char* data() const noexcept;
  char* data();  // writable within size() bytes

  // A view up to the first NUL (counted, not size()).
  operator std::string_view() const noexcept;

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;  // keeps the storage

  // Unsigned byte order; a proper prefix sorts first (-1 / 1).
  int compare(basic_sv_wrapper<char> other) const noexcept;
  // The view converted to UTF-8, taken up to its first NUL.
  int compare(basic_sv_wrapper<char16_t> other) const;

  CSafeString& operator+=(const CSafeString& other);  // other's text up to its first NUL
  CSafeString& operator+=(const char* text);          // null appends nothing
  CSafeString& append(const char* text);              // null appends nothing
  CSafeString& append(basic_sv_wrapper<char> text);   // exactly text.size() bytes
  // Throws std::out_of_range when position > text.size().
  CSafeString& append(basic_sv_wrapper<char> text, std::size_t position, std::size_t count);
  CSafeString& append(const char* text, std::size_t count);
  CSafeString& append(std::initializer_list<char> characters);
  CSafeString& append(std::size_t count, char character);

  // No range check: index must not exceed size() (size() is the terminating NUL).
  char& operator[](std::size_t index);
  const char& operator[](std::size_t index) const;

  // Throws std::out_of_range when position > size().
  CSafeString substr(std::size_t position = 0, std::size_t count = npos) const;

 private:
  std::string& Text();  // creates the storage when there is none

  std::string* m_text;  // null: empty (fresh or moved-from)
};

// Equal when both lengths and all bytes are equal.
KX_EXPORT bool operator==(const CSafeString& left, const CSafeString& right) noexcept;
KX_EXPORT bool operator!=(const CSafeString& left, const CSafeString& right) noexcept;
// Throws std::length_error when the sum exceeds the largest string length.
KX_EXPORT CSafeString operator+(const CSafeString& left, const CSafeString& right);

// Lets CSafeString key ordered maps and sets (compare order, whole text).
template <>
struct std::less<CSafeString> {
  bool operator()(const CSafeString& left, const CSafeString& right) const noexcept {
    return left.compare(basic_sv_wrapper<char>(right.data(), right.size())) < 0;
  }
};
