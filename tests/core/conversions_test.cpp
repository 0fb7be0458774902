/*
 * Checks the conversions between UTF-8 and UTF-16 and the in-place case mapping of narrow and wide
 * text. A table of matching pairs is run in both directions, and separate tests cover malformed
 * input, a null pointer and letters outside ASCII.
 */
#include <corekit/conversions.h>

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

struct ConversionCase {
  std::string_view utf8;
  std::u16string_view utf16;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ConvertsBothWays) {
  const ConversionCase& c = GetParam();
  const KxU16StringPtr wide = Utf8ToUtf16(sv_wrapper(c.utf8));
  // Stops the test here on a null result, before the next line dereferences it.
  ASSERT_TRUE(wide);
  EXPECT_TRUE(*wide == c.utf16);
  const KxStringPtr narrow = Utf16ToUtf8(u16sv_wrapper(c.utf16));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(*narrow, c.utf8);
}

// The sv suffix keeps the embedded zero, where a plain literal would end at "a". The last pair is
// 9 bytes in UTF-8 and 4 units in UTF-16, with a surrogate pair at its end.
INSTANTIATE_TEST_SUITE_P(Table, ConversionTest,
                         ::testing::Values(ConversionCase{"", u""}, ConversionCase{"plain", u"plain"},
                                           ConversionCase{"a\0b"sv, u"a\0b"sv},
                                           ConversionCase{"\u00e4\u20ac\U0001F600", u"\u00e4\u20ac\U0001F600"}));

TEST(ConversionTest, BadInputBecomesReplacementCharacters) {
  EXPECT_EQ(*Utf16ToUtf8(u16sv_wrapper(u"x\xD800y"sv)), "x\xEF\xBF\xBDy");
  EXPECT_EQ(*Utf16ToUtf8(u16sv_wrapper(u"\xDC00"sv)), "\xEF\xBF\xBD");
  // The literal is split because \xFFb would be read as one hex escape.
  EXPECT_TRUE(*Utf8ToUtf16(sv_wrapper("a\xFF" "b")) == u"a\uFFFDb");
  EXPECT_TRUE(Utf8ToUtf16(sv_wrapper(static_cast<const char*>(nullptr)))->empty());
}

TEST(CaseMappingTest, NarrowTextChangesOnlyAsciiLettersInAnyLocale) {
  // Copied at once, since a later setlocale call may overwrite the returned buffer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    std::string text = "abc XYZ 09 \u00e4\u00c4 \xC3\xBF!";
    ToUpper(text);
    EXPECT_EQ(text, "ABC XYZ 09 \u00e4\u00c4 \xC3\xBF!") << locale;
    ToLower(text);
    EXPECT_EQ(text, "abc xyz 09 \u00e4\u00c4 \xC3\xBF!") << locale;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(CaseMappingTest, WideTextMapsEachUnitAndKeepsTheLength) {
  // U+00DF has no single-unit capital and stays, while U+00FF becomes U+0178. Surrogates, paired
  // or alone, pass unchanged.
  std::u16string text = u"abc \u00e4\u00df\u00ff \u03c9 \U0001F600 \xD800";
  const std::size_t length = text.size();
  ToUpper(text);
  EXPECT_TRUE(text == u"ABC \u00c4\u00df\u0178 \u03a9 \U0001F600 \xD800") << text.size();
  EXPECT_EQ(text.size(), length);
  ToLower(text);
  EXPECT_TRUE(text == u"abc \u00e4\u00df\u00ff \u03c9 \U0001F600 \xD800");
}

}  // namespace
