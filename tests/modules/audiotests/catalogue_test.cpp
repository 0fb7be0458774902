// The UAC3 catalogue: 1063 rows in four blocks, each section printed as
// listed (also rows 369 and 457, which break their neighbours' order), the
// quoted sentences verbatim, and a sentence for every row.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <audiotests/catalogue.h>
#include <desckit/assertions.h>

namespace {

// Joins the part fields into the dotted section number, so that a row can be compared with one
// string: parts "4", "1", "1" give "4.1.1". The row indexes the table directly and must therefore
// be below kUac3AssertionRows.
std::string Section(uint32_t row) {
  const _USB_assertTypes& r = UAC3AssertionNumbers_A[row];
  std::string text;
  for (const char* part : {r.Part1, r.Part2, r.Part3, r.Part4, r.Part5, r.Part6, r.Part7, r.Part8, r.Part9}) {
    // The first null part ends the number. Appending a null pointer to a std::string is undefined,
    // so the test has to come before the append.
    if (part == nullptr) break;
    // The dot goes in front of every part but the first, which leaves none at either end.
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

// One sampled row with the tag expected in Prefix and the dotted number expected from Section.
struct SectionCase {
  uint32_t row;
  const char* tag;
  const char* section;
};

class Uac3CatalogueSectionTest : public testing::TestWithParam<SectionCase> {};

// Prefix is a C string and needs EXPECT_STREQ to compare characters. Section returns a
// std::string, so EXPECT_EQ already compares by content.
TEST_P(Uac3CatalogueSectionTest, RowHasItsTagAndSection) {
  const SectionCase& c = GetParam();
  EXPECT_STREQ(UAC3AssertionNumbers_A[c.row].Prefix, c.tag);
  EXPECT_EQ(Section(c.row), c.section);
}

// The sample holds both sides of each block edge (609 and 610, 1005 and 1006, 1049 and 1050), the
// first and last rows, and the neighbours of rows 369 and 457. A row inserted or dropped anywhere
// before an edge shifts the rows after it and shows up here.
INSTANTIATE_TEST_SUITE_P(
    Rows, Uac3CatalogueSectionTest,
    testing::Values(SectionCase{0, "UAC3", "3.3.1"}, SectionCase{1, "UAC3", "3.3.2"}, SectionCase{3, "UAC3", "3.3.4"},
                    SectionCase{7, "UAC3", "3.4.2.1"}, SectionCase{9, "UAC3", "3.4.3.2"},
                    SectionCase{35, "UAC3", "3.14.1"}, SectionCase{70, "UAC3", "4.1.1"},
                    SectionCase{73, "UAC3", "4.1.4"}, SectionCase{87, "UAC3", "4.2.1.1.1.4"},
                    SectionCase{147, "UAC3", "4.5.2.7"}, SectionCase{176, "UAC3", "4.5.2.3.3.3.5.1"},
                    SectionCase{368, "UAC3", "5.2.1.6.2.5"}, SectionCase{369, "UAC3", "5.1.2.7.1"},
                    SectionCase{370, "UAC3", "5.2.1.7.1.1"}, SectionCase{456, "UAC3", "5.2.1.10.2.3.2"},
                    SectionCase{457, "UAC3", "5.2.1.20.2.3.3"}, SectionCase{458, "UAC3", "5.2.1.10.2.4.1"},
                    SectionCase{586, "UAC3", "5.2.3.3.3"}, SectionCase{609, "UAC3", "6.1.21"},
                    SectionCase{610, "UAC3_BADD", "3.1"}, SectionCase{786, "UAC3_BADD", "6.2.2.15.7"},
                    SectionCase{789, "UAC3_BADD", "6.2.2.15.10"}, SectionCase{869, "UAC3_BADD", "8.1.34"},
                    SectionCase{870, "UAC3_BADD", "8.1.36"}, SectionCase{1005, "UAC3_BADD", "8.7.25"},
                    SectionCase{1006, "UAC3_FMT", "2.3.1.1.1"}, SectionCase{1049, "UAC3_FMT", "3.1.3"},
                    SectionCase{1050, "UAC3_TERM", "2.1.1"}, SectionCase{1052, "UAC3_TERM", "2.3.2"},
                    SectionCase{1062, "UAC3_TERM", "2.7.3"}));

// Walks the table block by block and checks the tag, the number of parts and the sentence of each
// row. The row number is streamed into the checks so that a failure names its row.
TEST(Uac3CatalogueTest, FourBlocksOfTwoToEightPartsCoverEveryRow) {
  const char* tags[] = {"UAC3", "UAC3_BADD", "UAC3_FMT", "UAC3_TERM"};
  // Five bounds delimit four blocks: the total closes the last one, so firsts[block + 1] is valid
  // for block 3 too. With the edges sampled above, the blocks hold 610, 396, 44 and 13 rows, which
  // add up to 1063.
  const uint32_t firsts[] = {0, kUac3BaddFirstRow, kUac3FmtFirstRow, kUac3TermFirstRow, kUac3AssertionRows};
  EXPECT_EQ(kUac3AssertionRows, 1063u);
  for (int block = 0; block < 4; ++block) {
    for (uint32_t row = firsts[block]; row < firsts[block + 1]; ++row) {
      const _USB_assertTypes& r = UAC3AssertionNumbers_A[row];
      ASSERT_NE(r.Prefix, nullptr) << row;
      EXPECT_STREQ(r.Prefix, tags[block]) << row;
      const char* parts[] = {r.Part1, r.Part2, r.Part3, r.Part4, r.Part5, r.Part6, r.Part7, r.Part8, r.Part9};
      // Counts the parts before the first null. The bound is tested before the element, so a row
      // with all nine parts filled would stop at 9 without reading past the array.
      size_t count = 0;
      while (count < 9 && parts[count] != nullptr) ++count;
      // No part may follow a gap, because Section stops at the first null and would silently drop
      // the rest. For a row of two parts, indices 2 to 8 must be null.
      for (size_t after = count; after < 9; ++after) EXPECT_EQ(parts[after], nullptr) << row;
      EXPECT_GE(count, 2u) << row;
      EXPECT_LE(count, 8u) << row;
      // An assertion rather than an expectation, because the next line builds a std::string from
      // the pointer, which must not be null.
      ASSERT_NE(UAC3AssertionDescriptionStrings[row], nullptr) << row;
      // Counts bytes, so at least 21 are needed. The neutral sentence for a row without its own
      // text is longer than that and passes.
      EXPECT_GT(std::string(UAC3AssertionDescriptionStrings[row]).size(), 20u) << row;
    }
  }
}

// The key is the tag, a space and the section, so the same number may appear under two tags but
// not twice under one. insert() reports false in second when the key is already in the set, and
// the streamed row is then the later of the two.
TEST(Uac3CatalogueTest, RowsOfOneTagNameDifferentSectionsExceptAsListed) {
  std::set<std::string> seen;
  for (uint32_t row = 0; row < kUac3AssertionRows; ++row) {
    EXPECT_TRUE(seen.insert(std::string(UAC3AssertionNumbers_A[row].Prefix) + " " + Section(row)).second) << row;
  }
}

// rfind with position 0 can match only at the start, so a result of 0 means the text begins with
// the prefix. The closing parenthesis belongs to the prefix, so "3.1" cannot pass for a longer
// number such as "3.1.2".
TEST(Uac3CatalogueTest, PrintsTwoAndEightPartRows) {
  EXPECT_EQ(FormatAssertion(610, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true).rfind("(UAC3_BADD: 3.1) ", 0),
            0u);
  EXPECT_EQ(FormatAssertion(171, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true)
                .rfind("(UAC3: 4.5.2.3.3.2.1.1) ", 0),
            0u);
  // The whole output is compared here: tag and section in parentheses, one space, then the table's
  // sentence unchanged.
  EXPECT_EQ(FormatAssertion(70, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true),
            "(UAC3: 4.1.1) All relevant fields in the standard descriptors of an ADC 3.0 device shall indicate that "
            "class information is to be found at the interface level.");
}

// Row 176 names its segment with the Greek capitals theta and phi (UTF-8).
TEST(Uac3CatalogueTest, ThePositionRowKeepsItsGreekCapitals) {
  // Searches the formatted text rather than the table, so the formatter has to pass bytes above
  // 0x7F through as they are. The hyphen also ends the hex escape before it, which would otherwise
  // take in any hex digit that followed.
  EXPECT_NE(FormatAssertion(176, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true)
                .find("R-\xCE\x98-\xCE\xA6"),
            std::string::npos);
}

TEST(Uac3CatalogueTest, TerminalRowsKeepTheirEnDash) {
  // Both ends are included. Row 1050, the first of the UAC3_TERM block, is not part of this check.
  for (uint32_t row = 1051; row <= 1062; ++row) {
    // The table is checked before the formatted text, so a failure tells whether the sentence or
    // the formatter lost the three bytes.
    EXPECT_NE(std::string(UAC3AssertionDescriptionStrings[row]).find("\xE2\x80\x93"), std::string::npos) << row;
    EXPECT_NE(FormatAssertion(row, UAC3AssertionNumbers_A, UAC3AssertionDescriptionStrings, true).find("\xE2\x80\x93"),
              std::string::npos)
        << row;
  }
}

// A row and the exact sentence that the table must hold for it.
struct Quoted {
  uint32_t row;
  const char* text;
};

class Uac3QuotedSentenceTest : public testing::TestWithParam<Quoted> {};

// The comparison is byte for byte, so spelling and spacing count, as with the two spaces after
// "values:" in row 575. Tidying a sentence in the table alone makes its case fail.
TEST_P(Uac3QuotedSentenceTest, IsVerbatim) {
  EXPECT_STREQ(UAC3AssertionDescriptionStrings[GetParam().row], GetParam().text);
}

// Adjacent literals are joined without a separator, so each piece carries its own trailing space.
// The order of the cases is free, as row 582 after row 586 shows, but the cases are named by index
// and an insertion renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(
    Quoted, Uac3QuotedSentenceTest,
    testing::Values(
        Quoted{1, "If the Audio Function contains at least one USB Audio Streaming Interface, the Device shall have "
                  "another Configuration descriptor that exposes an AIA which is BADD 3.0 compliant."},
        Quoted{70, "All relevant fields in the standard descriptors of an ADC 3.0 device shall indicate that class "
                   "information is to be found at the interface level."},
        Quoted{73, "The minimum bDeviceProtocol for a ADC 3.0 device is 0x0201."},
        Quoted{147, "The ID value 0x00 is reserved and must not be used in the ID (bClockID, bUnitID, bTermanlID, "
                    "bPowerDomainID) of an entity included in the class-specific AC Interface Descriptor."},
        Quoted{297, "If an Audio Function does not support a certain request, it shall indicate this by stalling the "
                    "control pipe when that request is issued to the function."},
        Quoted{302, "The Control Attributes subranges shall be ordered in ascending order (from lower values to higher "
                    "values)."},
        Quoted{303, "Individual subranges of Control Attributes cannot overlap."},
        Quoted{304, "If a subrange of Control Attributes consists of only a single value, the corresponding triplet "
                    "shall contain that value for both its MIN and MAX sub-attribute and the RES sub-attribute shall "
                    "be set to zero."},
        Quoted{572, "If the Memory Request specifies an unknown or non-Entity ID or an unknown interface or endpoint "
                    "number, the control pipe shall indicate a STALL."},
        Quoted{575, "The Interrupt Enable attribute can take only two values:  (0 or 1)."},
        Quoted{576, "All Interrupt Enable attribute shall have a default value of 1."},
        Quoted{581, "If the Class-Specific String Request specifies an unknown wStrDescrID or iLangID value or an "
                    "unknown AudioControl interface number, the control pipe shall indicate a STALL."},
        Quoted{584, "The Get High Capability Descriptor request shall be supported whenever the Audio Function uses at "
                    "least one High Capability descriptor."},
        Quoted{585, "A High Capability descriptor is uniquely identified within an interface or endpoint by the "
                    "wDescriptorID value."},
        Quoted{586, "If the Get High Capability Descriptor Request specifies an unknown wDescriptorID value or an "
                    "unknown interfaceor endpoint number, the control pipe shall indicate a STALL."},
        Quoted{582, "If the Class-Specific String descriptor is longer than what is indicated in the wLength request "
                    "field, only the initial bytes of the descriptor are returned."},
        Quoted{591, "If the Host directly modifies a memory location within an Entity, that change shall not generate "
                    "an interrupt."}));

// The rows the tests log state their section's rule, not the neutral text.
TEST(Uac3CatalogueTest, LoggedRowsStateTheirRule) {
  // The u suffix gives all elements one type, which the braced list needs to be deduced. A row
  // listed here must keep a sentence of its own.
  for (uint32_t row : {0u,   1u,   2u,   3u,   7u,   8u,   9u,   10u,  11u,  15u,  35u,  36u,  41u,  45u,  46u,
                       47u,  70u,  71u,  72u,  73u,  74u,  75u,  76u,  77u,  78u,  88u,  135u, 136u, 137u, 138u,
                       139u, 140u, 267u, 268u, 270u, 271u, 272u, 276u, 277u, 278u, 284u, 286u, 287u, 610u, 611u,
                       615u, 616u, 617u, 618u, 619u, 620u, 621u, 654u, 655u, 657u, 790u, 792u, 793u, 795u, 796u,
                       798u, 800u, 803u, 804u, 806u, 807u, 809u, 810u, 812u, 819u, 833u, 1006u}) {
    // Looks for the neutral wording anywhere in the sentence, not just at its start.
    EXPECT_EQ(std::string(UAC3AssertionDescriptionStrings[row]).find("The requirement that"), std::string::npos)
        << row;
  }
  // The rows of the class-specific string request test.
  for (uint32_t row : {577u, 578u, 580u, 581u, 582u}) {
    EXPECT_EQ(std::string(UAC3AssertionDescriptionStrings[row]).find("The requirement that"), std::string::npos)
        << row;
  }
  // The rows of the AudioControl, entity, terminal type, format and audio
  // capture tests.
  for (uint32_t row : {13u, 80u, 93u, 141u, 194u, 210u, 244u, 255u, 263u, 1007u, 1011u, 1020u, 1022u, 1023u, 1024u,
                       1025u, 1027u, 1028u, 1040u, 1047u, 1048u, 1049u, 1050u}) {
    EXPECT_EQ(std::string(UAC3AssertionDescriptionStrings[row]).find("The requirement that"), std::string::npos)
        << row;
  }
  // Rows 4 and 1029 pin the neutral wording exactly. The searches above depend on it: if the
  // wording changed, they would find nothing and pass for any row, while these two lines would
  // fail.
  EXPECT_STREQ(UAC3AssertionDescriptionStrings[4], "The requirement that UAC3 section 3.4.1 states.");
  EXPECT_STREQ(UAC3AssertionDescriptionStrings[1029], "The requirement that UAC3_FMT section 2.4.1.2 states.");
}

}  // namespace
