// The output buffer: items, the format stack and the verbose gate.
#include <benchcore/OutputBuffer.h>

#include <corekit/formatting.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Feeds texts, formats and verbose lines to a COutputBuffer and checks the items that GetText
// hands over. Two kinds of state are followed: the table of pending items, which leaves the buffer
// with each take, and the format stack, which stays behind. Popping the last format falls back on
// a static default format, so both fixtures install one first. The verbose gate is static as well
// and follows KX_VERBOSITY_LEVEL, so tests that set the variable reset the gate afterwards.
constexpr KXColor kRed{255, 0, 0, 255};

class OutputBufferTest : public ::testing::Test {
 protected:
  // The mask of colour and size differs from the masks of the formats pushed below, so an item
  // that restores the default can be told apart by its mask.
  static void SetUpTestSuite() {
    CHARFORMAT2A def{};
    def.cbSize = 84;
    def.dwMask = CFM_COLOR | CFM_SIZE;
    def.yHeight = 200;
    CFormatInfo::InitializeDefaultFormat(def);
  }

  void SetUp() override { buffer.Clear(); }

  // Ownership of the table moves to the test; the result is null when nothing was added since the
  // last take.
  std::unique_ptr<COutputItemTable> Take() { return buffer.GetText(); }

  COutputBuffer buffer;
};

TEST_F(OutputBufferTest, PlainTextsJoinInOneItemWithOneInsertionBlank) {
  buffer.AddText(std::string_view("a"));
  // The second text goes in before the closing blank: "a " becomes "ab ", not "a b ".
  buffer.AddText(std::u16string_view(u"b"));
  buffer.AddItem(std::string_view(""), nullptr);  // empty without a format adds nothing
  auto items = Take();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(*(*items)[0].m_pText, u"ab ");
  EXPECT_EQ((*items)[0].m_Format.m_Format.dwMask, 0u);
}

TEST_F(OutputBufferTest, TextWithAFormatPushesItAndStartsItsOwnItem) {
  buffer.AddText(std::string_view("x"));
  const CFormatInfo red(kRed);
  buffer.AddItem(std::string_view(""), &red);  // an empty text with a format: one blank, format pushed
  auto items = Take();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(*(*items)[1].m_pText, u" ");
  EXPECT_EQ((*items)[1].m_Format.m_Format.dwMask, CFM_COLOR);
  // The range covers the single blank that stands in for the empty text.
  EXPECT_EQ((*items)[1].m_Format.m_Range.cpMax, 1);
  // Taking the items did not pop the format; the stack outlives the table.
  EXPECT_EQ(buffer.FormatDepth(), 1u);
}

TEST_F(OutputBufferTest, UnicodeTextArrivesAsUtf16) {
  // The bytes C3 A9 are one UTF-8 character, so five bytes become three UTF-16 units plus the
  // blank. The hex escape ends before 't' because that is no hex digit.
  buffer.AddText(std::string_view("\xC3\xA9t\xC3\xA9"));
  auto items = Take();
  EXPECT_EQ(*(*items)[0].m_pText, u"\u00e9t\u00e9 ");
}

TEST_F(OutputBufferTest, PushedFormatIsStoredMergedWhileTheItemCarriesItUnmerged) {
  buffer.AddFormat(CFormatInfo(kRed));
  buffer.AddFormat(CFormatInfo(KX_TEXT_BOLD));
  CFormatInfo current;
  buffer.GetCurrentFormat(current, 0);
  EXPECT_EQ(current.m_Format.dwMask, CFM_COLOR | CFM_WEIGHT | CFM_BOLD);
  // A COLORREF keeps red in its lowest byte, so {255, 0, 0} reads 0x0000FF. It comes from the
  // first push and survives the bold one through the merge.
  EXPECT_EQ(current.m_Format.crTextColor, 0x0000FFu);
  auto items = Take();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_FALSE((*items)[1].HasText());
  EXPECT_EQ((*items)[1].m_Format.m_Format.dwMask, CFM_WEIGHT | CFM_BOLD);
}

TEST_F(OutputBufferTest, RemovingFormatsPutsBackWhatThePoppedOneHadSet) {
  buffer.AddFormat(CFormatInfo(kRed));
  buffer.AddFormat(CFormatInfo(KX_TEXT_BOLD));
  // Drops the two items made by the pushes, so that the next take holds just those made by the
  // pops.
  Take();
  buffer.RemoveFormat(3);  // two on the stack: two items, then the loop stops
  EXPECT_EQ(buffer.FormatDepth(), 0u);
  auto items = Take();
  ASSERT_EQ(items->size(), 2u);
  // First pop: the red format back, with the mask of the popped (merged) format.
  EXPECT_EQ((*items)[0].m_Format.m_Format.dwMask, CFM_COLOR | CFM_WEIGHT | CFM_BOLD);
  // The mask names bold while the effect bit is clear, which switches bold off instead of leaving
  // it as it was.
  EXPECT_EQ((*items)[0].m_Format.m_Format.dwEffects & CFE_BOLD, 0u);
  EXPECT_EQ((*items)[0].m_Format.m_Format.crTextColor, 0x0000FFu);
  // Last pop: the default format with its own mask.
  const CHARFORMAT2A& def = CFormatInfo::GetDefaultFormat();
  EXPECT_EQ((*items)[1].m_Format.m_Format.dwMask, def.dwMask);
  EXPECT_TRUE(CFormatInfo::FormatEqual((*items)[1].m_Format.m_Format, def, 0));

  buffer.RemoveFormat(1);  // empty stack: nothing
  EXPECT_EQ(Take(), nullptr);
}

TEST_F(OutputBufferTest, GetTextHandsOverTheTableOnlyWhenItHoldsItems) {
  EXPECT_EQ(Take(), nullptr);
  buffer.AddText(std::string_view("one"));
  auto first = Take();
  ASSERT_TRUE(first);
  buffer.AddText(std::string_view("two"));
  auto second = Take();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(*(*second)[0].m_pText, u"two ");
  // The pointer is taken by reference and is null afterwards.
  COutputBuffer::DeleteDataTable(second);
  EXPECT_EQ(second, nullptr);
}

TEST_F(OutputBufferTest, SetDefaultFormatEmptiesTheStackAndAddsOneDefaultItem) {
  buffer.AddFormat(CFormatInfo(kRed));
  Take();
  buffer.SetDefaultFormatInfo();
  EXPECT_EQ(buffer.FormatDepth(), 0u);
  auto items = Take();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].m_Format.m_Range.cpMin, -1);
  EXPECT_TRUE(CFormatInfo::FormatEqual((*items)[0].m_Format.m_Format, CFormatInfo::GetDefaultFormat(), 0));
}

struct VerbosityCase {
  const char* env;  // null: unset
  bool display;
  uint32_t level;
  uint32_t shownUpTo;  // highest level shown; -1u: none but 0
};

class VerboseGateTest : public ::testing::TestWithParam<VerbosityCase> {
 protected:
  void SetUp() override {
    CHARFORMAT2A def{};
    def.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(def);  // popping a verbose line's format restores it
  }
  // The variable and the gate belong to the whole process; left alone, this case's level would
  // reach later tests.
  void TearDown() override {
    ::unsetenv("KX_VERBOSITY_LEVEL");
    COutputBuffer::ResetVerboseGateForTesting();
  }
};

TEST_P(VerboseGateTest, EnvironmentDecidesWhichVerboseLinesAreShown) {
  const VerbosityCase& c = GetParam();
  COutputBuffer::ResetVerboseGateForTesting();
  if (c.env != nullptr) {
    ::setenv("KX_VERBOSITY_LEVEL", c.env, 1);
  } else {
    ::unsetenv("KX_VERBOSITY_LEVEL");
  }
  // Built after the environment is set up, so that the gate checked below reflects this case.
  COutputBuffer buffer;
  EXPECT_EQ(COutputBuffer::VerboseDisplay(), c.display);
  EXPECT_EQ(COutputBuffer::VerbosityLevel(), c.level);
  for (uint32_t level = 0; level <= 5; ++level) {
    buffer.AddVerbose(std::string_view("line"), level, COLORREF{0x7F007F});
    // GetText also empties the buffer, so each level starts without the previous line. With "3",
    // levels 0 to 3 give a table and 4 and 5 give null.
    const bool shown = buffer.GetText() != nullptr;
    EXPECT_EQ(shown, level <= c.shownUpTo) << "level " << level;
    EXPECT_EQ(COutputBuffer::ShowsVerbose(level), shown) << "level " << level;
  }
}

// Leading blanks are skipped and digits count up to the first other character, so "  2abc" gives
// 2. "x1" has no leading number and gives level 0, yet still turns the display on; an empty or
// unset variable does not. Level 0 lines are shown in all five cases.
INSTANTIATE_TEST_SUITE_P(Levels, VerboseGateTest,
                         ::testing::Values(VerbosityCase{"3", true, 3, 3}, VerbosityCase{"  2abc", true, 2, 2},
                                           VerbosityCase{"x1", true, 0, 0}, VerbosityCase{"", false, 0, 0},
                                           VerbosityCase{nullptr, false, 0, 0}));

TEST_F(OutputBufferTest, VerboseLineWithAFormatIsPushedAndPopped) {
  ::setenv("KX_VERBOSITY_LEVEL", "4", 1);
  // The variable is unset again before AddVerbose, so the level must have been read by the time
  // the constructor returns.
  COutputBuffer verbose;
  ::unsetenv("KX_VERBOSITY_LEVEL");
  CFormattedString text;
  text.Format("value %d", 7);
  verbose.AddVerbose(text, 4, CFormatInfo(COutputBuffer::VERBOSE_TEXT_COLOR));
  EXPECT_EQ(verbose.FormatDepth(), 0u);
  auto items = verbose.GetText();
  // The first item carries the text in its colour, the second puts the earlier format back.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(*(*items)[0].m_pText, u"value 7 ");
  EXPECT_EQ((*items)[0].m_Format.m_Format.crTextColor, KX_RGB(127, 0, 127));
  COutputBuffer::ResetVerboseGateForTesting();
}

}  // namespace
