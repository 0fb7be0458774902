// Writing into fixed-width character columns: every text is cut to the
// column, and the column always ends with a NUL.
#pragma once

#include <cstdarg>
#include <cstddef>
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
  // Whether `size` more characters fit whole.
  bool Fits(std::size_t size) const { return m_width > 0 && size <= m_width - 1 - m_used; }
  std::string_view Text() const { return std::string_view(m_cell, m_used); }

 private:
  char* m_cell;
  std::size_t m_width;
  std::size_t m_used = 0;
};

// Formats into a std::string-free buffer and returns the text (cut at 127).
class FormattedText {
 public:
  __attribute__((format(printf, 2, 3))) explicit FormattedText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(m_text, sizeof(m_text), format, args);
    va_end(args);
    m_size = written <= 0 ? 0 : (static_cast<std::size_t>(written) < sizeof(m_text) ? written : sizeof(m_text) - 1);
  }
  std::string_view View() const { return std::string_view(m_text, m_size); }

 private:
  char m_text[128];
  std::size_t m_size = 0;
};

}  // namespace reportdef
