// Writing into fixed-width character columns: every text is cut to the
// column, and the column always ends with a NUL.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace reportdef {

// A view of one column of `width` bytes (text plus NUL).
class TextCell {
 public:
  TextCell(char* cell, std::size_t width) : m_cell(cell), m_width(width) { Clear(); }

  void Clear() {
    m_used = 0;
    if (m_width > 0) m_cell[0] = '\0';
  }
  // Appends as much of `text` as fits.
  void Append(std::string_view text) {
    if (m_width == 0) return;
    const std::size_t room = m_width - 1 - m_used;
    const std::size_t take = text.size() < room ? text.size() : room;
    std::memcpy(m_cell + m_used, text.data(), take);
    m_used += take;
    m_cell[m_used] = '\0';
  }
  // Appends formatted text, cut to what fits.
  __attribute__((format(printf, 2, 3))) void Format(const char* format, ...) {
    char scratch[128];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(scratch, sizeof(scratch), format, args);
    va_end(args);
    if (written <= 0) return;
    const std::size_t size = static_cast<std::size_t>(written) < sizeof(scratch) ? static_cast<std::size_t>(written)
                                                                                 : sizeof(scratch) - 1;
    Append(std::string_view(scratch, size));
  }
  // Hexadecimal digits (upper case), right-aligned in `width` with `pad`.
  void AppendHex(uint32_t value, std::size_t width = 0, char pad = ' ') {
    char digits[8];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[value & 0xFu];
      value >>= 4;
    } while (value != 0);
    AppendDigits(digits, count, width, pad);
  }
  // Decimal digits, right-aligned in `width` with blanks.
  void AppendUnsigned(uint64_t value, std::size_t width = 0) {
    char digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    AppendDigits(digits, count, width, ' ');
  }
  void AppendSigned(int64_t value) {
    if (value < 0) {
      Append("-");
      AppendUnsigned(0 - static_cast<uint64_t>(value));
    } else {
      AppendUnsigned(static_cast<uint64_t>(value));
    }
  }
  // Whether `size` more characters fit whole.
  bool Fits(std::size_t size) const { return m_width > 0 && size <= m_width - 1 - m_used; }
  std::string_view Text() const { return std::string_view(m_cell, m_used); }

 private:
  // `digits` holds the least significant digit first.
  void AppendDigits(const char* digits, std::size_t count, std::size_t width, char pad) {
    char text[24];
    std::size_t size = 0;
    for (std::size_t n = count; n < width && size < sizeof(text) - count; ++n) text[size++] = pad;
    while (count > 0) text[size++] = digits[--count];
    Append(std::string_view(text, size));
  }

  char* m_cell;
  std::size_t m_width;
  std::size_t m_used = 0;
};

}  // namespace reportdef
