#include <corekit/conversions.h>

#include <locale.h>
#include <wctype.h>

#include <platform/utf.h>

void KxStringDeleter::operator()(std::string* text) const noexcept { delete text; }
void KxStringDeleter::operator()(std::u16string* text) const noexcept { delete text; }

KxU16StringPtr Utf8ToUtf16(basic_sv_wrapper<char> text) {
  return KxU16StringPtr(new std::u16string(kx::platform::Utf8ToUtf16(text.view())));
}

KxStringPtr Utf16ToUtf8(basic_sv_wrapper<char16_t> text) {
  return KxStringPtr(new std::string(kx::platform::Utf16ToUtf8(text.view())));
}

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A fixed UTF-8 locale for the wide case tables, so that the result does not
// follow whatever locale the process (or a GUI toolkit) has set. When it is
// not installed only ASCII letters change.
locale_t UnicodeCaseLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// Maps every unit that is not a surrogate; a mapping that would not fit one
// UTF-16 unit leaves the unit as it is.
template <class Map>
void MapUnits(std::u16string& text, locale_t locale, Map map) {
  for (char16_t& unit : text) {
    if (IsSurrogate(unit)) continue;
    const wint_t mapped = map(static_cast<wint_t>(unit), locale);
    if (mapped <= 0xFFFF && !IsSurrogate(static_cast<char16_t>(mapped))) unit = static_cast<char16_t>(mapped);
  }
}

}  // namespace

void ToUpper(std::string& text) {
  for (char& c : text) c = AsciiUpper(c);
}

void ToLower(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

void ToUpper(std::u16string& text) {
  const locale_t locale = UnicodeCaseLocale();
  if (locale == static_cast<locale_t>(nullptr)) {
    for (char16_t& unit : text)
      if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
    return;
  }
  MapUnits(text, locale, [](wint_t unit, locale_t l) { return towupper_l(unit, l); });
}

void ToLower(std::u16string& text) {
  const locale_t locale = UnicodeCaseLocale();
  if (locale == static_cast<locale_t>(nullptr)) {
    for (char16_t& unit : text)
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    return;
  }
  MapUnits(text, locale, [](wint_t unit, locale_t l) { return towlower_l(unit, l); });
}
