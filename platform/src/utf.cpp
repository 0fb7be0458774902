#include <platform/utf.h>

#include "utf_internal.h"

#include <cstdint>

namespace kx::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Writers into a buffer sized for the worst case up front: the output is
// cut to its real length once, instead of growing byte by byte.
char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

char16_t* PutUtf16(char16_t* out, uint32_t cp) {
  if (cp < 0x10000) {
    *out++ = static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 | (cp >> 10));
    *out++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
  }
  return out;
}

// The shape of a well-formed sequence for one lead byte: how many
// continuation bytes follow and the allowed range of the first of them
// (the narrowed ranges are what rule out overlong forms, encoded surrogates
// and values above U+10FFFF). `length` 0 marks a byte that cannot lead.
struct LeadInfo {
  uint8_t length;
  uint8_t firstLow;
  uint8_t firstHigh;
};

LeadInfo InfoForLead(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// Number of leading bytes of a sequence for `info` that are valid, the lead
// byte included; equals info.length + 1 for a complete sequence.
size_t ValidPrefixLength(const uint8_t* p, size_t n, const LeadInfo& info) {
  size_t valid = 1;
  for (uint8_t k = 0; k < info.length; ++k) {
    const size_t at = 1 + k;
    const uint8_t low = k == 0 ? info.firstLow : 0x80;
    const uint8_t high = k == 0 ? info.firstHigh : 0xBF;
    if (at >= n || p[at] < low || p[at] > high) break;
    ++valid;
  }
  return valid;
}

}  // namespace

namespace internal {

size_t WellFormedUtf8Length(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  if (p[0] < 0x80) return 1;
  const LeadInfo info = InfoForLead(p[0]);
  if (info.length == 0) return 0;
  const size_t valid = ValidPrefixLength(p, n, info);
  return valid == size_t{info.length} + 1 ? valid : 0;
}

}  // namespace internal

std::string Utf16ToUtf8(std::u16string_view text) {
  // A UTF-16 unit never needs more than 3 bytes (a pair of 2 units takes 4).
  std::string out(text.size() * 3, '\0');
  char* put = out.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII dominates real text: copy runs of it without branching per shape.
    while (i < n && text[i] < 0x80) *put++ = static_cast<char>(text[i++]);
    if (i >= n) break;
    const char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
      const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(c - 0xD800) << 10) |
                                     static_cast<uint32_t>(text[i + 1] - 0xDC00));
      put = PutUtf8(put, cp);
      i += 2;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      put = PutUtf8(put, kReplacement);
      ++i;
    } else {
      put = PutUtf8(put, c);
      ++i;
    }
  }
  out.resize(static_cast<size_t>(put - out.data()));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // Never more UTF-16 units than input bytes: a 4-byte sequence gives 2 units,
  // every other sequence or bad byte at most 1.
  std::u16string out(text.size(), u'\0');
  char16_t* put = out.data();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && bytes[i] < 0x80) *put++ = static_cast<char16_t>(bytes[i++]);
    if (i >= n) break;
    const uint8_t lead = bytes[i];
    const LeadInfo info = InfoForLead(lead);
    if (info.length == 0) {
      *put++ = kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a bad or missing continuation ends the
    // sequence there (one U+FFFD) and that byte starts the next one.
    const size_t valid = ValidPrefixLength(bytes + i, n - i, info);
    if (valid == size_t{info.length} + 1) {
      uint32_t cp = lead & (0x3F >> info.length);
      for (size_t k = 1; k < valid; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      put = PutUtf16(put, cp);
    } else {
      *put++ = kReplacement;
    }
    i += valid;
  }
  out.resize(static_cast<size_t>(put - out.data()));
  return out;
}

}  // namespace kx::platform
