/*
 * Pins down CSafeString as an owning byte string that can hold NUL bytes and also take UTF-16
 * input, which it stores as UTF-8. The central distinction is between operations that use the full
 * stored length, such as size, copies and compare, and those that stop at the first NUL, such as
 * the string_view conversion and appending another CSafeString. Tables cover ordering and substr
 * limits, and the remaining tests cover appending, moving, clearing and use as a map key.
 */
#include <corekit/safe_string.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Built from data() and size(), so bytes after an embedded NUL take part in the comparisons; going
// through c_str() would hide them.
std::string Bytes(const CSafeString& text) { return std::string(text.data(), text.size()); }

TEST(CSafeStringTest, ConstructionKeepsExactlyTheBytesItWasGiven) {
  EXPECT_EQ(Bytes(CSafeString()), "");
  EXPECT_EQ(Bytes(CSafeString(static_cast<const char*>(nullptr))), "");
  // A bare pointer carries no length, so the text ends at the first NUL with 2 bytes. The view in
  // the next check knows its length and keeps 5.
  EXPECT_EQ(Bytes(CSafeString("ab\0cd")), "ab");
  EXPECT_EQ(Bytes(CSafeString(sv_wrapper("ab\0cd"sv))), "ab\0cd"s);
  EXPECT_EQ(Bytes(CSafeString(sv_wrapper(static_cast<const char*>(nullptr)))), "");
  EXPECT_EQ(Bytes(CSafeString(u16sv_wrapper(u"Gr\u00fc\u00dfe \U0001F600"))), "Gr\u00fc\u00dfe \U0001F600");
  // A lone high surrogate becomes U+FFFD (3 bytes).
  EXPECT_EQ(Bytes(CSafeString(u16sv_wrapper(u"a\xD800z"sv))), "a\xEF\xBF\xBDz");
  EXPECT_EQ(Bytes(CSafeString(u16sv_wrapper(u"a\0b"sv))), "a\0b"s);
}

TEST(CSafeStringTest, EmbeddedNulCountsInSizeButNotInViewsOrAppendsOfTheString) {
  const CSafeString text(sv_wrapper("ab\0cd"sv));
  EXPECT_EQ(text.size(), 5u);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(static_cast<std::string_view>(text), "ab");
  EXPECT_EQ(text[2], '\0');
  EXPECT_EQ(text[5], '\0');  // the terminator at size()

  CSafeString other("x");
  other += text;
  // Appending goes by the text up to the NUL, so 2 of the 5 stored bytes arrive after the "x".
  EXPECT_EQ(Bytes(other), "xab");

  CSafeString copy(text);
  EXPECT_EQ(Bytes(copy), "ab\0cd"s);  // copies take the full length
  EXPECT_TRUE(copy == text);
  EXPECT_FALSE(copy != text);
  EXPECT_TRUE(text != CSafeString(sv_wrapper("ab\0ce"sv)));  // equal up to the NUL, not equal
}

struct CompareCase {
  std::string_view left;
  std::string_view right;
  int expectedSign;
  // Exact values are fixed where one side is a prefix of the other (-1 or 1) or both are equal
  // (0). For a differing byte only the sign matters, which the table marks with 2.
  int expectedExact;  // checked when not 2
};

class CSafeStringCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CSafeStringCompareTest, ComparesUnsignedBytesAndPutsPrefixesFirst) {
  const CompareCase& c = GetParam();
  const CSafeString left{sv_wrapper(c.left)};
  const int result = left.compare(sv_wrapper(c.right));
  // Reduces the result to -1, 0 or 1, since its size is not fixed when bytes differ: a result of 5
  // gives 1 - 0 = 1.
  EXPECT_EQ((result > 0) - (result < 0), c.expectedSign);
  if (c.expectedExact != 2) {
    EXPECT_EQ(result, c.expectedExact);
  }
  // std::less has to agree with compare, or ordered containers would sort differently from direct
  // comparisons.
  const bool less = std::less<CSafeString>()(left, CSafeString{sv_wrapper(c.right)});
  EXPECT_EQ(less, c.expectedSign < 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CSafeStringCompareTest,
                         ::testing::Values(CompareCase{"abc", "abd", -1, 2}, CompareCase{"ab", "abc", -1, -1},
                                           CompareCase{"abc", "ab", 1, 1}, CompareCase{"abc", "abc", 0, 0},
                                           CompareCase{"", "", 0, 0}, CompareCase{"", "a", -1, -1},
                                           CompareCase{"\x80", "a", 1, 2},  // unsigned, not signed char
                                           CompareCase{"a\0b"sv, "a\0c"sv, -1, 2},
                                           CompareCase{"a\0"sv, "a"sv, 1, 1}));

TEST(CSafeStringTest, WideCompareConvertsAndStopsAtTheFirstNul) {
  EXPECT_EQ(CSafeString("\u00e9t\u00e9").compare(u16sv_wrapper(u"\u00e9t\u00e9")), 0);
  // Unlike the narrow form, the wide form ignores what follows the NUL, so "ab" equals a view of 5
  // units here.
  EXPECT_EQ(CSafeString("ab").compare(u16sv_wrapper(u"ab\0zz"sv)), 0);
  EXPECT_LT(CSafeString("ab").compare(u16sv_wrapper(u"abc")), 0);
  // The lone low surrogate is converted to U+FFFD before comparing, so it matches those three
  // bytes.
  EXPECT_EQ(CSafeString("a\xEF\xBF\xBD").compare(u16sv_wrapper(u"a\xDC00"sv)), 0);
}

struct SubstrCase {
  std::size_t position;
  std::size_t count;
  const char* expected;  // null: out of range
};

class CSafeStringSubstrTest : public ::testing::TestWithParam<SubstrCase> {};

TEST_P(CSafeStringSubstrTest, ClampsTheCountAndRefusesPositionsPastTheEnd) {
  const CSafeString text("hello");
  const SubstrCase& c = GetParam();
  // "hello" has 5 bytes: position 5 is valid and gives an empty text, while position 6 throws even
  // with a count of 0. From position 3 a count of 100 is cut to 2, giving "lo".
  if (c.expected == nullptr) {
    EXPECT_THROW(text.substr(c.position, c.count), std::out_of_range);
  } else {
    EXPECT_EQ(Bytes(text.substr(c.position, c.count)), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CSafeStringSubstrTest,
                         ::testing::Values(SubstrCase{5, 10, ""}, SubstrCase{6, 0, nullptr}, SubstrCase{0, 2, "he"},
                                           SubstrCase{1, CSafeString::npos, "ello"}, SubstrCase{3, 100, "lo"},
                                           SubstrCase{0, 0, ""}));

TEST(CSafeStringTest, AppendFormsAddExactlyWhatTheyAreGiven) {
  CSafeString text;
  // The pieces are "ab", "cd" (2 of 4 characters), "x", NUL, "y", then "12" and "---", which makes
  // 2 + 2 + 3 + 2 + 3 = 12 bytes.
  text.append("ab").append("cdef", 2).append(sv_wrapper("x\0y"sv)).append({'1', '2'}).append(3, '-');
  EXPECT_EQ(Bytes(text), "abcdx\0y12---"s);
  // Appending a null pointer adds nothing, so the size stays 12.
  text.append(static_cast<const char*>(nullptr));
  text += static_cast<const char*>(nullptr);
  EXPECT_EQ(text.size(), 12u);

  CSafeString positioned;
  // Position 7 of 10 leaves three bytes, so the count of 100 is cut to "789".
  positioned.append(sv_wrapper("0123456789"), 7, 100);
  positioned.append(sv_wrapper("abc"), 3, 5);  // position == length appends nothing
  positioned.append(sv_wrapper("abc"), 1, 1);
  EXPECT_EQ(Bytes(positioned), "789b");
  // Position 4 lies past the 3 bytes and throws although the count is 0. The target has to stay
  // unchanged, as the next check shows.
  EXPECT_THROW(positioned.append(sv_wrapper("abc"), 4, 0), std::out_of_range);
  EXPECT_EQ(Bytes(positioned), "789b");

  CSafeString self("ab");
  // The source lies in the string's own storage, so growing must not invalidate it before it is
  // copied. The text goes from "ab" to "abab" here and doubles again in the next line through a
  // view.
  self += self;
  self.append(sv_wrapper(self.data(), self.size()));
  EXPECT_EQ(Bytes(self), "abababab");
}

TEST(CSafeStringTest, CopyMoveAndSelfAssignment) {
  CSafeString a("first");
  CSafeString b("second");
  a = a;
  EXPECT_EQ(Bytes(a), "first");

  CSafeString moved(std::move(a));
  EXPECT_EQ(Bytes(moved), "first");
  a = CSafeString("again");  // a moved-from string may be assigned to
  EXPECT_EQ(Bytes(a), "again");

  moved = std::move(b);  // exchanges storage
  // Moving into a string that has text hands its old text to the source, so b ends up with
  // "first".
  EXPECT_EQ(Bytes(moved), "second");
  EXPECT_EQ(Bytes(b), "first");

  CSafeString copy;
  copy = moved;
  // Writing through data() changes one string only, which shows that the assigned copy has storage
  // of its own.
  moved.data()[0] = 'S';
  EXPECT_EQ(Bytes(copy), "second");
  EXPECT_EQ(Bytes(moved), "Second");

  const char* storage = moved.c_str();
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.c_str(), storage);  // clear keeps the storage
}

TEST(CSafeStringTest, SetReplacesTheText) {
  CSafeString text("old text");
  text.set(sv_wrapper("n\0w"sv));
  EXPECT_EQ(Bytes(text), "n\0w"s);
  text.set(u16sv_wrapper(u"\u00fc"));
  EXPECT_EQ(Bytes(text), "\u00fc");
  text.set(sv_wrapper(""));
  EXPECT_TRUE(text.empty());
}

TEST(CSafeStringTest, ConcatenationAndOrderedKeys) {
  // The left side keeps its full 2 bytes, NUL included, so the "b" lands after the NUL.
  EXPECT_EQ(Bytes(CSafeString(sv_wrapper("a\0"sv)) + CSafeString("b")), "a\0b"s);

  std::map<CSafeString, int> byName;
  byName[CSafeString("b")] = 2;
  byName[CSafeString("ab")] = 1;
  byName[CSafeString("a")] = 0;
  // The first byte is C3, or 195, and sorts after "b" at 98 only because bytes compare as
  // unsigned.
  byName[CSafeString("\xC3\xA9")] = 3;
  int expected = 0;
  // Map iteration follows key order, so the values count up from 0 although the keys were inserted
  // out of order.
  for (const auto& [name, value] : byName) EXPECT_EQ(value, expected++) << name.c_str();
}

}  // namespace
