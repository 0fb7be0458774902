/*
 * Exercises printf-style formatting into a CSimpleBuffer, into the owning formatted string classes
 * and into exception texts. FormatIndented and MakeFormattedText return a pointer into the buffer
 * they are handed, so a result is valid only until that buffer is reused or destroyed. The tests
 * pin down indents, error results, exact growth sizes, locale independence and the split between a
 * message with arguments and one without. Broken formats go through RuntimeFormat, and one test
 * formats in four threads at once to show that their texts do not mix.
 */
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/throw_text.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::string_view_literals;

namespace {

// Formats arrive at run time here so that the compiler's format checks do
// not reject the deliberately broken ones.
std::string RuntimeFormat(const char* text) { return text; }

struct IndentCase {
  char fill;
  int indent;
  const char* format;
  int argument;
  const char* expected;
};

class FormatIndentedTest : public ::testing::TestWithParam<IndentCase> {};

TEST_P(FormatIndentedTest, WritesTheIndentThenTheText) {
  const IndentCase& c = GetParam();
  CSimpleBuffer buffer;
  EXPECT_STREQ(FormatIndented(buffer, c.fill, c.indent, RuntimeFormat(c.format), c.argument), c.expected);
  // Repeats the case with the format as a plain pointer, as the call above passes a std::string.
  CSimpleBuffer literalBuffer;
  EXPECT_STREQ(FormatIndented(literalBuffer, c.fill, c.indent, c.format, c.argument), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatIndentedTest,
                         ::testing::Values(IndentCase{' ', 0, "x=%d", 5, "x=5"},
                                           IndentCase{' ', 3, "x=%d", 5, "   x=5"},
                                           IndentCase{'\t', 2, "%04d|", 42, "\t\t0042|"},
                                           IndentCase{'-', -4, "%d", 7, "7"},  // a negative indent writes none
                                           IndentCase{'*', 2, "", 0, "**"}));

TEST(FormattingTest, AViewFormatNeedNotBeTerminated) {
  CSimpleBuffer buffer;
  // The view covers only the 4 characters "x=%d". Reading on to the literal's terminator would put
  // the rest of the sentence into the result.
  const std::string_view format("x=%d|this part is not the format", 4);
  EXPECT_STREQ(FormatIndented(buffer, ' ', 1, format, 5), " x=5");
  EXPECT_STREQ(FormatIndented(buffer, ' ', 0, sv_wrapper("[%s]"), "y"), "[y]");
}

TEST(FormattingTest, FormattingErrorGivesATerminatedEmptyTextAndReportsTheError) {
  CSimpleBuffer buffer;
  // Old text in the buffer makes the empty result meaningful: the error path has to write a
  // terminator itself.
  std::strcpy(buffer.Get(100), "previous text");
  const int savedErrno = errno = ENOENT;

  // The width 2147483648 is one above the largest 32-bit int, so the printf family fails with
  // EOVERFLOW instead of producing text.
  const KxFormatResult result = MakeFormattedText(buffer, RuntimeFormat("%2147483648d"), 1);
  EXPECT_EQ(result.error, EOVERFLOW);
  EXPECT_EQ(result.text, buffer.Contents());
  EXPECT_STREQ(result.text, "");
  EXPECT_EQ(errno, savedErrno);  // the caller's errno survives

  // On an error the 4 indent characters are dropped too, so the caller sees an empty text and not
  // "####".
  EXPECT_STREQ(FormatIndented(buffer, '#', 4, RuntimeFormat("%2147483648d"), 1), "");

  CFormattedString owned(2);
  // Here the precision is too large, not the width, and the indent of 2 is dropped in the same
  // way.
  EXPECT_STREQ(owned.Format(RuntimeFormat("%.2147483648d"), 3), "");
}

TEST(FormattingTest, SuccessfulFormattingReportsNoError) {
  CSimpleBuffer buffer;
  const KxFormatResult result = MakeFormattedText(buffer, "%s-%u", "a", 7u);
  EXPECT_EQ(result.error, 0);
  EXPECT_STREQ(result.text, "a-7");
  EXPECT_EQ(result.text, buffer.Contents());
}

TEST(FormattingTest, LongTextGrowsTheBufferOnceToTheTextPlusMargin) {
  const std::string text(5000, 'k');
  CSimpleBuffer buffer;
  char* first = FormatIndented(buffer, ' ', 0, "%s", text.c_str());
  // 5000 characters and the terminator need 5001 bytes, and the margin of 1024 brings the capacity
  // to 6025.
  EXPECT_EQ(buffer.Capacity(), 6025u);
  EXPECT_EQ(std::strlen(first), 5000u);
  char* second = FormatIndented(buffer, ' ', 0, "%s!", text.c_str());
  EXPECT_EQ(second, first);  // 5002 bytes still fit
  EXPECT_EQ(buffer.Capacity(), 6025u);
}

// A buffer that already has storage is printed into directly; it grows by
// the buffer's rule exactly when the indent, text and terminator overflow it.
TEST(FormattingTest, GrowthFollowsTheBufferRuleAtTheEdges) {
  struct Case {
    int indent;
    std::size_t textLength;
    std::size_t capacity;
  };
  // 2047 + 1 bytes just fill 2048, while 2048 + 1 = 2049 do not fit and give 2049 + 1024 = 3073.
  // With an indent of 4 the same edge lies between 2043 and 2044 characters.
  const Case cases[] = {{0, 2047, 2048}, {0, 2048, 3073}, {4, 2043, 2048}, {4, 2044, 3073}, {0, 0, 2048}};
  for (const Case& c : cases) {
    CSimpleBuffer buffer;
    // Creates the 2048 bytes of storage beforehand, so that the cases start from a known capacity.
    buffer.Get(1);
    const std::string text(c.textLength, 'x');
    const char* result = FormatIndented(buffer, '>', c.indent, "%s", text.c_str());
    EXPECT_EQ(buffer.Capacity(), c.capacity) << c.indent << "/" << c.textLength;
    EXPECT_EQ(std::string(result), std::string(static_cast<std::size_t>(c.indent), '>') + text);
  }
}

// UTF-8 arguments are copied byte for byte, whatever the process locale.
TEST(FormattingTest, NonAsciiArgumentsFormatTheSameInEveryLocale) {
  const char* const text = "Gr\u00fc\u00dfe \u65e5\u672c \U0001F600";
  const std::string expected = std::string("<") + text + "> 5";
  // The returned pointer may refer to storage that a later setlocale call overwrites, so the name
  // is copied at once.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8", "POSIX"}) {
    // A locale that is not installed is skipped, not counted as a failure.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    CSimpleBuffer buffer;
    const KxFormatResult result = MakeFormattedText(buffer, "<%s> %d", text, 5);
    EXPECT_EQ(result.error, 0) << locale;
    EXPECT_EQ(std::string(result.text), expected) << locale;
    CU16FormattedString wide;
    EXPECT_EQ(std::string(wide.Format(u"<%s> %d", text, 5)), expected) << locale;
  }
  // The locale belongs to the whole process and would otherwise leak into later tests.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(FormattingTest, ThrowFormattedExceptionTexts) {
  struct Case {
    std::string format;
    const char* expected;
  };
  // An empty format yields the class's own constructed text, although an argument is passed.
  const Case cases[] = {{"", "Run time exception thrown"}, {"x=%d", "x=5"}};
  for (const Case& c : cases) {
    try {
      ThrowFormattedException<KXRunTimeException>(c.format, 5);
      ADD_FAILURE() << "no exception";
    } catch (const KXRunTimeException& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
  try {
    ThrowFormattedException<KXAppException>("%s=%d", "name", 5);
  } catch (const KXAppException& e) {
    EXPECT_STREQ(e.what(), "name=5");
  }
  try {
    ThrowFormattedException<KXRunTimeException>(RuntimeFormat("%2147483648d"), 1);
  } catch (const KXRunTimeException& e) {
    // 75 is the value of EOVERFLOW on Linux. The message quotes the format itself, since no
    // formatted text exists.
    EXPECT_STREQ(e.what(), "Unable to format the text \"%2147483648d\" (error 75)");
  }
}

// A check's message with no arguments is shown as written: a device's text
// or a "100%" in it is never read as a conversion.
TEST(FormattingTest, ThrowRunTimeExceptionTakesAnArgumentlessMessageAsText) {
  // The generic lambda forwards any number of arguments and turns the exception into a string. Its
  // "no exception" fallback matches none of the expected texts, so a missing throw fails the
  // comparison.
  const auto thrownText = [](auto&&... args) -> std::string {
    try {
      ThrowRunTimeException(args...);
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return "no exception";
  };
  // Treating this as a format would make %s and %d read arguments that were not passed.
  EXPECT_EQ(thrownText("Load at 100%s%d"), "Load at 100%s%d");
  EXPECT_EQ(thrownText(""), "Run time exception thrown");
  EXPECT_EQ(thrownText("Index %u of %s", 3u, "four"), "Index 3 of four");
}

TEST(FormattingTest, ThreadsFormatIntoTheirOwnBuffers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // One counter per thread: a thread writes only its own element, so no lock is needed, and the
  // totals are read after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      // The lengths are 100, 800, 1500 and 2200, so the last thread's text exceeds a 2048-byte
      // buffer while the others fit. The letter differs per thread, which exposes mixed texts.
      const std::string filler(static_cast<std::size_t>(100 + 700 * t), static_cast<char>('a' + t));
      for (int round = 0; round < kRounds; ++round) {
        const std::string expected = std::to_string(t) + ":" + std::to_string(round) + filler;
        try {
          // A view format goes through the per-thread format copy too.
          ThrowFormattedException<KXRunTimeException>(std::string_view("%d:%d%s"), t, round, filler.c_str());
        } catch (const KXRunTimeException& e) {
          if (expected != e.what()) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(CBasicFormattedStringTest, OwnsItsTextAndCopiesPointAtTheirOwnBuffer) {
  CFormattedString text(2, '.');
  // Before the first Format call the text is empty, not null, and a copy made in that state
  // behaves the same.
  EXPECT_STREQ(text.c_str(), "");
  CFormattedString emptyCopy(text);
  EXPECT_STREQ(emptyCopy.c_str(), "");

  EXPECT_STREQ(text.Format("v=%d", 1), "..v=1");
  CFormattedString copy(text);
  EXPECT_NE(copy.c_str(), text.c_str());
  // Reformatting the original must not change the copy, which would happen if the copy still
  // pointed at the original's buffer.
  text.Format("v=%d", 2);
  EXPECT_STREQ(copy.c_str(), "..v=1");
  EXPECT_STREQ(text.c_str(), "..v=2");

  CFormattedString assigned;
  assigned = text;
  text.Format("gone");
  EXPECT_STREQ(assigned.c_str(), "..v=2");
  // Assignment carries over the indent and fill as well: assigned was default constructed, yet it
  // now writes two dots.
  EXPECT_EQ(assigned.Format("%s", "same indent"), std::string("..same indent"));
}

TEST(CBasicFormattedStringTest, WideFormatBecomesUtf8Text) {
  CU16FormattedString text;
  // The lone surrogate D800 has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_STREQ(text.Format(u"\u00c4rger %d \xD800!"sv, 3), "\u00c4rger 3 \xEF\xBF\xBD!");
}

}  // namespace
