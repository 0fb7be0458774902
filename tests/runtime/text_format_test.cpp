// Text formats: constructors, setters, merging, equality and the defaults.
#include <benchcore/TextFormat.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A COLORREF keeps red in its lowest byte, so this colour reads 0x0000FF in the checks below and
// kBlue reads 0xFF0000.
constexpr KXColor kRed{255, 0, 0, 255};
constexpr KXColor kBlue{0, 0, 255, 255};

// One row holds a format built by one constructor and the structure fields it must end up with. A
// field the constructor does not set is expected to be 0.
struct ConstructorCase {
  const char* name;
  CFormatInfo format;
  uint32_t mask;
  uint32_t effects;
  COLORREF color;
  COLORREF back;
  uint16_t weight;
};

TEST(CFormatInfoTest, ConstructorsSetMaskEffectsAndValues) {
  // The two KX_TEXT_NORMAL rows expect CFE_BOLD at weight 400: a constructor that takes a weight
  // sets the bold effect whatever the weight is. A false italic argument still puts CFM_ITALIC in
  // the mask and leaves the effect out, which says "not italic" rather than "not stated".
  const ConstructorCase cases[] = {
      {"empty", CFormatInfo(), 0, 0, 0, 0, 0},
      {"colour", CFormatInfo(kRed), CFM_COLOR, 0, 0x0000FF, 0, 0},
      {"colour+weight", CFormatInfo(kBlue, KX_TEXT_MEDIUM), CFM_COLOR | CFM_WEIGHT | CFM_BOLD, CFE_BOLD, 0xFF0000, 0,
       500},
      {"colour+italic+weight", CFormatInfo(kRed, true, KX_TEXT_BOLD),
       CFM_COLOR | CFM_WEIGHT | CFM_BOLD | CFM_ITALIC, CFE_BOLD | CFE_ITALIC, 0x0000FF, 0, 700},
      {"colour+not italic", CFormatInfo(kRed, false, KX_TEXT_NORMAL),
       CFM_COLOR | CFM_WEIGHT | CFM_BOLD | CFM_ITALIC, CFE_BOLD, 0x0000FF, 0, 400},
      {"weight", CFormatInfo(KX_TEXT_NORMAL), CFM_WEIGHT | CFM_BOLD, CFE_BOLD, 0, 0, 400},
      {"italic+weight", CFormatInfo(true, KX_TEXT_BOLD), CFM_WEIGHT | CFM_BOLD | CFM_ITALIC, CFE_BOLD | CFE_ITALIC, 0,
       0, 700},
      {"fg+bg", CFormatInfo(kRed, CFormatInfo::SCARY_BACKGROUND, KX_TEXT_BOLD, true),
       CFM_COLOR | CFM_BACKCOLOR | CFM_WEIGHT | CFM_BOLD | CFM_ITALIC, CFE_BOLD | CFE_ITALIC, 0x0000FF, 0x00FFFF, 700},
  };
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CHARFORMAT2A& f = c.format.m_Format;
    EXPECT_EQ(f.cbSize, 84u);
    EXPECT_EQ(f.dwMask, c.mask);
    EXPECT_EQ(f.dwEffects, c.effects);
    EXPECT_EQ(f.crTextColor, c.color);
    EXPECT_EQ(f.crBackColor, c.back);
    EXPECT_EQ(f.wWeight, c.weight);
    // An empty range and m_ApplyAtEnd hold for every row, so they are checked here and not kept in
    // the table.
    EXPECT_EQ(c.format.m_Range.cpMin, 0);
    EXPECT_EQ(c.format.m_Range.cpMax, 0);
    EXPECT_TRUE(c.format.m_ApplyAtEnd);
  }
}

TEST(CFormatInfoTest, SettersFollowTheirMaskAndEffectRules) {
  CFormatInfo f;
  // The mask bit says that the colour is stated, the effect bit that it is the automatic one, so
  // clearing needs both.
  f.clearColor();
  EXPECT_EQ(f.m_Format.dwMask, CFM_COLOR);
  EXPECT_EQ(f.m_Format.dwEffects & CFE_AUTOCOLOR, CFE_AUTOCOLOR);
  // Setting a real colour must drop the automatic bit, because a rich edit control ignores
  // crTextColor while CFE_AUTOCOLOR is set.
  f.setColor(1, 2, 3);
  EXPECT_EQ(f.m_Format.dwEffects & CFE_AUTOCOLOR, 0u);
  EXPECT_EQ(f.m_Format.crTextColor, KX_RGB(1, 2, 3));

  f.setBold(KX_TEXT_MEDIUM, true);
  EXPECT_EQ(f.m_Format.wWeight, 500);
  f.setBold(KX_TEXT_BOLD, false);  // switching bold off stores normal weight
  EXPECT_EQ(f.m_Format.wWeight, 400);
  EXPECT_EQ(f.m_Format.dwEffects & CFE_BOLD, 0u);
  // Both mask bits stay after bold is switched off. The format now states "not bold", which
  // differs from leaving the weight open.
  EXPECT_EQ(f.m_Format.dwMask & (CFM_WEIGHT | CFM_BOLD), CFM_WEIGHT | CFM_BOLD);

  f.setUnderline(true);
  f.setItalic(false);
  EXPECT_EQ(f.m_Format.dwMask & (CFM_UNDERLINE | CFM_ITALIC), CFM_UNDERLINE | CFM_ITALIC);
  EXPECT_EQ(f.m_Format.dwEffects & (CFE_UNDERLINE | CFE_ITALIC), CFE_UNDERLINE);

  // The pitch setter stores its byte without marking a property as set, so the mask is saved first
  // and compared afterwards.
  const uint32_t maskBefore = f.m_Format.dwMask;
  f.setPitchAndFamily(0x31);
  EXPECT_EQ(f.m_Format.bPitchAndFamily, 0x31);
  EXPECT_EQ(f.m_Format.dwMask, maskBefore);

  f.ClearFormat();
  EXPECT_EQ(f.m_Format.dwMask, 0u);
  // A cleared format is not the same as a new one: it carries both automatic bits, while the
  // "empty" row above expects effects of 0.
  EXPECT_EQ(f.m_Format.dwEffects, CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR);
}

TEST(CFormatInfoTest, AddColorTwiceRestoresTheColour) {
  CFormatInfo f(KXColor{10, 20, 30, 255});
  const COLORREF original = f.m_Format.crTextColor;
  // The operation has to undo itself. The colour starts as 0x1E140A, and a plain sum applied twice
  // would not come back to it.
  f.addColor(0x00ABCDEF);
  EXPECT_NE(f.m_Format.crTextColor, original);
  f.addColor(0x00ABCDEF);
  EXPECT_EQ(f.m_Format.crTextColor, original);
}

TEST(CFormatInfoTest, MergeTakesOnlyWhatThisFormatDoesNotSet) {
  CFormatInfo bold(KX_TEXT_BOLD);
  CFormatInfo red(kRed);
  red.m_Format.yHeight = 240;
  // The fields are written straight into the structure, so their mask bits are set by hand. The
  // merge goes by the mask to tell which properties a format states.
  red.m_Format.dwMask |= CFM_SIZE;
  std::strcpy(red.m_Format.szFaceName, "Mono");
  red.m_Format.dwMask |= CFM_FACE;

  bold.MergeFormat(red.m_Format);
  EXPECT_EQ(bold.m_Format.dwMask, CFM_WEIGHT | CFM_BOLD | CFM_COLOR | CFM_SIZE | CFM_FACE);
  EXPECT_EQ(bold.m_Format.crTextColor, 0x0000FFu);
  EXPECT_EQ(bold.m_Format.wWeight, 700);
  EXPECT_EQ(bold.m_Format.yHeight, 240);
  EXPECT_STREQ(bold.m_Format.szFaceName, "Mono");
  // The red format has no bold effect, and taking over its colour must not wipe the one already
  // here.
  EXPECT_EQ(bold.m_Format.dwEffects & CFE_BOLD, CFE_BOLD);

  // A property this format sets keeps its own value and automatic bit.
  CFormatInfo blue(kBlue);
  CFormatInfo autoColour;
  autoColour.clearColor();
  blue.MergeFormat(autoColour.m_Format);
  EXPECT_EQ(blue.m_Format.crTextColor, 0xFF0000u);
  // The blue format states its colour, so neither the other's colour value nor its automatic bit
  // may come in. Taking the bit alone would hide the blue.
  EXPECT_EQ(blue.m_Format.dwEffects & CFE_AUTOCOLOR, 0u);

  // A property it lacks takes the other's automatic bit as well.
  CFormatInfo weightOnly(KX_TEXT_BOLD);
  weightOnly.MergeFormat(autoColour.m_Format);
  EXPECT_EQ(weightOnly.m_Format.dwEffects & CFE_AUTOCOLOR, CFE_AUTOCOLOR);
}

TEST(CFormatInfoTest, FormatEqualComparesMasksOnlyWhenNothingElseDiffers) {
  CFormatInfo a;
  a.m_Format.dwMask = CFM_BOLD | CFM_ITALIC;
  CFormatInfo b;
  b.m_Format.dwMask = CFM_BOLD;
  // The masks differ in CFM_ITALIC. With 0 as the third argument that difference does not count;
  // naming the bit in the next call makes it count.
  EXPECT_TRUE(CFormatInfo::FormatEqual(a.m_Format, b.m_Format, 0));
  EXPECT_FALSE(CFormatInfo::FormatEqual(a.m_Format, b.m_Format, CFM_ITALIC));
  EXPECT_TRUE(CFormatInfo::FormatEqual(a.m_Format, a.m_Format, 0));
  // Neither mask has CFM_WEIGHT and the third argument is 0, yet a differing weight value alone
  // makes the formats unequal.
  b.m_Format.wWeight = 1;
  EXPECT_FALSE(CFormatInfo::FormatEqual(a.m_Format, b.m_Format, 0));
}

TEST(CFormatInfoTest, DefaultFormatsBySeverity) {
  EXPECT_EQ(DefaultInfoFormat().m_Format.dwMask, 0u);
  EXPECT_EQ(DefaultWarningFormat().m_Format.dwMask, CFM_COLOR);
  EXPECT_EQ(DefaultWarningFormat().m_Format.crTextColor, 0x0000FFu);
  // Comparing addresses shows that error, fail, abort and unknown share one object, so the value
  // checks on the error format hold for all four.
  EXPECT_EQ(&DefaultErrorFormat(), &DefaultFailFormat());
  EXPECT_EQ(&DefaultErrorFormat(), &DefaultAbortFormat());
  EXPECT_EQ(&DefaultErrorFormat(), &DefaultUnknownFormat());
  EXPECT_EQ(DefaultErrorFormat().m_Format.dwMask, CFM_COLOR | CFM_WEIGHT | CFM_BOLD);
  EXPECT_EQ(DefaultErrorFormat().m_Format.wWeight, 700);
  const CHARFORMAT2A& diagnostic = DefaultDiagnosticFormat().m_Format;
  EXPECT_EQ(diagnostic.dwMask, CFM_COLOR | CFM_BACKCOLOR | CFM_WEIGHT | CFM_BOLD | CFM_ITALIC);
  EXPECT_EQ(diagnostic.dwEffects, CFE_BOLD | CFE_ITALIC);
  EXPECT_EQ(diagnostic.crBackColor, 0x00FFFFu);

  // Statuses without a known severity bit, 0 and 3, fall to the diagnostic format. Where INFO is
  // combined with ERROR or WARNING, the more severe bit decides.
  const struct {
    TEST_STATUS status;
    const CFormatInfo* expected;
  } byStatus[] = {
      {0, &DefaultDiagnosticFormat()},          {0x00000003, &DefaultDiagnosticFormat()},
      {TEST_STATUS_FAIL, &DefaultErrorFormat()}, {TEST_STATUS_ERROR | TEST_STATUS_INFO, &DefaultErrorFormat()},
      {TEST_STATUS_WARNING | TEST_STATUS_INFO, &DefaultWarningFormat()}, {TEST_STATUS_INFO, &DefaultInfoFormat()},
  };
  for (const auto& c : byStatus) EXPECT_EQ(&DefaultLogFormat(c.status), c.expected) << std::hex << c.status;
}

TEST(CFormatInfoTest, WideAndNarrowConversionsKeepFieldsAndCutTheFaceName) {
  CHARFORMAT2A narrow{};
  narrow.cbSize = 84;
  narrow.dwMask = CFM_FACE | CFM_COLOR;
  narrow.crTextColor = 0x123456;
  narrow.wWeight = 600;
  // The hex escape ends at the j because that is no hex digit; a letter from a to f there would be
  // read into the escape.
  std::strcpy(narrow.szFaceName, "D\xC3\xA9jaVu");  // é in UTF-8
  const CHARFORMAT2W wide = CFormatInfo::NarrowToWide(narrow);
  // The wide structure is 32 bytes longer than the narrow 84, since each of the 32 face name
  // characters takes two bytes instead of one.
  EXPECT_EQ(wide.cbSize, 116u);
  EXPECT_EQ(wide.crTextColor, 0x123456u);
  EXPECT_EQ(wide.wWeight, 600);
  EXPECT_EQ(std::u16string(wide.szFaceName), u"D\u00e9jaVu");

  const CHARFORMAT2A back = CFormatInfo::WideToNarrow(wide);
  EXPECT_EQ(back.cbSize, 84u);
  EXPECT_STREQ(back.szFaceName, "D\xC3\xA9jaVu");

  // A face of 31 two-byte letters does not fit 31 narrow bytes: it is cut at
  // a whole letter and stays terminated.
  CHARFORMAT2W longFace{};
  // Filling 31 of the 32 units leaves the last one zero from the initializer, so the source name
  // is terminated.
  for (int i = 0; i < 31; ++i) longFace.szFaceName[i] = u'\u00e9';
  const CHARFORMAT2A cut = CFormatInfo::WideToNarrow(longFace);
  // The name needs 62 bytes in UTF-8. Fifteen letters take 30 bytes, and a 31st byte would hold
  // half a letter.
  EXPECT_EQ(std::strlen(cut.szFaceName), 30u);
  // longFace.cbSize is still 0, so the 84 comes from the conversion and not from the input.
  EXPECT_EQ(CFormatInfo(longFace).m_Format.cbSize, 84u);
}

TEST(CFormatInfoTest, DefaultFormatIsSetOnceAndMissingOneIsAnInternalError) {
  // The default is shared by the whole process. The missing case can be checked just as long as
  // nothing run earlier has set it.
  if (!CFormatInfo::HasDefaultFormat()) {
    try {
      CFormatInfo::GetDefaultFormat();
      FAIL() << "expected the internal error";
    } catch (const KXRunTimeException& e) {
      EXPECT_STREQ(e.what(), "CFormatInfo::GetDefaultFormat: INTERNAL ERROR: Default format has not been set.");
    }
  }
  CHARFORMAT2A first{};
  first.cbSize = 84;
  first.yHeight = 200;
  CFormatInfo::InitializeDefaultFormat(first);
  CHARFORMAT2A second = first;
  second.yHeight = 999;
  CFormatInfo::InitializeDefaultFormat(second);
  // The check is "not 999" rather than "equal to 200", because a default set before this test
  // would have won over both values.
  EXPECT_NE(CFormatInfo::GetDefaultFormat().yHeight, 999);
}

}  // namespace
