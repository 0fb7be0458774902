/*
 * Tests the conversions between UTF-8 and UTF-16, malformed input included. Two tables pin exact
 * results, one for each direction, at the edges of the encoded lengths and for broken sequences.
 * Two round trips then cover what tables cannot: every scalar value in one long string, and random
 * bytes, where only the decoded text has to stay stable.
 */
#include <platform/utf.h>

#include <gtest/gtest.h>

#include <random>

namespace kx::platform {
namespace {

using namespace std::string_literals;

// `what` labels the case in a failure message. The texts are string objects, not pointers, so an
// embedded NUL counts as content.
struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

// Each malformed sequence gives one U+FFFD per maximal bad subpart, so the
// text after a bad byte survives.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", u""},
    {"ascii", "abc", u"abc"},
    {"embedded NUL", "a\0b"s, u"a\0b"s},
    {"two bytes", "\xC3\xA9", u"\u00E9"},
    {"last two-byte", "\xDF\xBF", u"\u07FF"},
    {"first three-byte", "\xE0\xA0\x80", u"\u0800"},
    {"euro", "\xE2\x82\xAC", u"\u20AC"},
    {"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"lone continuation", "\x80", u"\uFFFD"},
    {"byte FF", "a\xFF" "b", u"a\uFFFDb"},
    {"overlong slash (C0 AF)", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead F5", "\xF5\x80", u"\uFFFD\uFFFD"},
    {"truncated at end", "ok\xE2\x82", u"ok\uFFFD"},
    {"truncated before ASCII", "\xE2\x82" "A", u"\uFFFDA"},
    {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
    {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    {"mixed", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80!", u"Gr\u00FC\u00DFe \u20AC \U0001F600!"},
};

TEST(Utf8ToUtf16, DecodesAndReplacesBadSequences) {
  for (const Utf8Case& c : kUtf8Cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
  }
}

struct Utf16Case {
  const char* what;
  std::u16string utf16;
  std::string utf8;
};

const Utf16Case kUtf16Cases[] = {
    {"empty", u"", ""},
    {"embedded NUL", u"x\0y"s, "x\0y"s},
    {"U+007F", u"\u007F", "\x7F"},
    {"U+0080", u"\u0080", "\xC2\x80"},
    {"U+07FF", u"\u07FF", "\xDF\xBF"},
    {"U+0800", u"\u0800", "\xE0\xA0\x80"},
    {"U+FFFF", u"\uFFFF", "\xEF\xBF\xBF"},
    {"pair U+10000", u"\xD800\xDC00", "\xF0\x90\x80\x80"},
    {"pair U+10FFFF", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
    {"lone high at end", u"a\xD800", "a\xEF\xBF\xBD"},
    {"lone low", u"\xDC00" "b", "\xEF\xBF\xBD" "b"},
    {"high then high then low", u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    {"low then high", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"high before ASCII", u"\xD83D" "x", "\xEF\xBF\xBD" "x"},
};

TEST(Utf16ToUtf8, EncodesAndReplacesLoneSurrogates) {
  for (const Utf16Case& c : kUtf16Cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
  }
}

// Each bound is the first code point that needs one byte more: 0x7FF takes 2, 0x800 takes 3.
size_t Utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Every scalar value survives UTF-16 -> UTF-8 -> UTF-16, with the UTF-8
// form of the expected length.
TEST(UtfRoundTrip, EveryScalarValue) {
  std::u16string all;
  size_t expectedUtf8 = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are no scalar values. Left in, DBFF followed by DC00 would also read as a pair.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all.push_back(static_cast<char16_t>(cp));
    } else {
      // For U+1F600 the offset is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200
      // give DE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    expectedUtf8 += Utf8Length(cp);
  }
  const std::string utf8 = Utf16ToUtf8(all);
  EXPECT_EQ(utf8.size(), expectedUtf8);
  EXPECT_EQ(Utf8ToUtf16(utf8), all);
}

bool HasLoneSurrogate(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must have a low one right after it; the pair is then skipped whole, so
      // its low half is not taken for a lone one.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Whatever the bytes, decoding yields well-formed UTF-16 whose UTF-8 form
// decodes back to the same text.
TEST(UtfRoundTrip, ArbitraryBytesDecodeToStableText) {
  // The fixed seed repeats the same inputs on each run with the same library, so a reported round
  // can be reproduced.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  // Length 0 puts empty input among the rounds.
  std::uniform_int_distribution<int> length(0, 64);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(static_cast<size_t>(length(random)), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    const std::u16string decoded = Utf8ToUtf16(bytes);
    ASSERT_FALSE(HasLoneSurrogate(decoded)) << "round " << round;
    // Compares texts, not bytes, since replacement loses the bad bytes: 80 decodes to U+FFFD,
    // which encodes as EF BF BD and decodes to U+FFFD again.
    ASSERT_EQ(Utf8ToUtf16(Utf16ToUtf8(decoded)), decoded) << "round " << round;
  }
}

}  // namespace
}  // namespace kx::platform
