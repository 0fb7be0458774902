// A non-owning view of text (pointer, length, has-value flag), the parameter
// type of most functions that take text. Unlike std::string_view it tells a
// null pointer (no value) apart from an empty text, and it may hold embedded
// NULs when it was built from a standard string or an explicit length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

template <class CharT>
class basic_sv_wrapper {
 public:
  using value_type = CharT;

  constexpr basic_sv_wrapper() noexcept = default;

  // A zero-terminated text up to its first NUL; a null pointer gives no value.
  constexpr basic_sv_wrapper(const CharT* text) noexcept
      : m_data(text),
        m_length(text != nullptr ? std::char_traits<CharT>::length(text) : 0),
        m_hasValue(text != nullptr) {}

  // Exactly `length` characters (embedded NULs kept); a null pointer gives no value.
  constexpr basic_sv_wrapper(const CharT* text, std::size_t length) noexcept
      : m_data(text), m_length(text != nullptr ? length : 0), m_hasValue(text != nullptr) {}

  template <class Traits, class Alloc>
  basic_sv_wrapper(const std::basic_string<CharT, Traits, Alloc>& text) noexcept
      : m_data(text.data()), m_length(text.size()), m_hasValue(true) {}

  constexpr basic_sv_wrapper(std::basic_string_view<CharT> text) noexcept
      : m_data(text.data()), m_length(text.size()), m_hasValue(true) {}

  constexpr const CharT* data() const noexcept { return m_data; }
  constexpr std::size_t size() const noexcept { return m_length; }
  constexpr std::size_t length() const noexcept { return m_length; }
  constexpr bool empty() const noexcept { return m_length == 0; }
  constexpr bool has_value() const noexcept { return m_hasValue; }

  constexpr std::basic_string_view<CharT> view() const noexcept {
    return m_length != 0 ? std::basic_string_view<CharT>(m_data, m_length)
                         : std::basic_string_view<CharT>();
  }
  constexpr operator std::basic_string_view<CharT>() const noexcept { return view(); }

 private:
  const CharT* m_data = nullptr;
  std::size_t m_length = 0;
  bool m_hasValue = false;
};

using sv_wrapper = basic_sv_wrapper<char>;
using u16sv_wrapper = basic_sv_wrapper<char16_t>;
