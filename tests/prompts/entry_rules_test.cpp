// The numeric entry field's rules: which keystrokes it takes and how it reads.
#include <gtest/gtest.h>

#include <promptkit/helper_dialog.h>

namespace {

using promptkit::FormatItemNumber;
using promptkit::IsPrintableChar;
using promptkit::IsRadixDigit;
using promptkit::ParseItemNumber;

// The radix sets the highest digit taken: '7' passes in radix 8 while '8' does not, and 'z', worth
// 35, passes in radix 36. Letters count in either case.
TEST(PromptEntryRules, DigitsOfTheRadix) {
  struct Case {
    char16_t c;
    uint8_t radix;
    bool digit;
  };
  const Case cases[] = {
      {u'0', 10, true}, {u'9', 10, true},  {u'a', 10, false}, {u'/', 10, false}, {u'7', 8, true},
      {u'8', 8, false}, {u'1', 2, true},   {u'2', 2, false},  {u'a', 16, true},  {u'F', 16, true},
      {u'g', 16, false}, {u'G', 16, false}, {u'z', 36, true}, {u'-', 16, false}, {u'\u00e9', 16, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRadixDigit(c.c, c.radix), c.digit) << int(c.c) << "/" << int(c.radix);
}

// A false result marks a control character, including 0x85 from the upper control range, so the
// digit filter has no say over keys such as backspace.
TEST(PromptEntryRules, ControlCharactersAlwaysPass) {
  EXPECT_FALSE(IsPrintableChar(u'\b'));
  EXPECT_FALSE(IsPrintableChar(0x7F));
  EXPECT_FALSE(IsPrintableChar(0x85));
  EXPECT_TRUE(IsPrintableChar(u' '));
  EXPECT_TRUE(IsPrintableChar(u'\u00e9'));  // non-ASCII letters are filtered too
}

TEST(PromptEntryRules, ReadingTheField) {
  struct Case {
    std::u16string text;
    bool hexadecimal;
    bool read;
    uint32_t expected;
  };
  // Reading stops at the first character that is no digit, so "12abc" gives 12. The two radixes
  // clamp differently: too large a hexadecimal value becomes 0xFFFFFFFF, too large a decimal one
  // the signed maximum 0x7FFFFFFF.
  const Case cases[] = {
      {u"1a", true, true, 26},
      {u"0x1A", true, true, 26},
      {u"  ff", true, true, 255},
      {u"FFFFFFFF", true, true, 0xFFFFFFFFu},
      {u"123456789ABCDEF", true, true, 0xFFFFFFFFu},  // saturates
      {u"007", false, true, 7},
      {u"12abc", false, true, 12},
      {u"-1", false, true, 0xFFFFFFFFu},              // a signed read, as the field always did
      {u"99999999999", false, true, 0x7FFFFFFFu},
      {u"", false, false, 555},
      {u"g", true, false, 555},
      {u"x", false, false, 555},
  };
  for (const Case& c : cases) {
    // The preset 555 shows whether the number was written: the rows that read nothing expect it to
    // survive.
    uint32_t number = 555;
    EXPECT_EQ(ParseItemNumber(c.text, c.hexadecimal, number), c.read) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(number, c.expected) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(PromptEntryRules, WritingTheNumber) {
  EXPECT_EQ(FormatItemNumber(0, true), u"0");
  // Hexadecimal is written in capitals without the "0x" that the reader accepts.
  EXPECT_EQ(FormatItemNumber(255, true), u"FF");
  EXPECT_EQ(FormatItemNumber(0xFFFFFFFFu, false), u"4294967295");
}

// Fractions are dropped, not rounded: 118 units times 13/8 is 191.75 and gives 191.
TEST(PromptEntryRules, TemplateSizes) {
  // 244 x 118 dialog units at 6/4 x 13/8 pixels.
  EXPECT_EQ(promptkit::TemplateSize(promptkit::PromptKind::Information), (promptkit::PromptSize{366, 191}));
  EXPECT_EQ(promptkit::TemplateSize(promptkit::PromptKind::Item), (promptkit::PromptSize{282, 154}));
}

}  // namespace
