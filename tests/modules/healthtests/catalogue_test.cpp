// The PHDC catalogue: every row has its prefix, section and text, a row is
// logged as "(PHDC: section) text" through the descriptor kit's assertion
// logger (so an observer of the run sees its table and tag), and a row past
// the catalogue is refused with a line that says so.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <desckit/assertions.h>
#include <healthtests/catalogue.h>
#include <healthtests/frame.h>
#include <kxtest/capture_logger.h>
#include <kxtest/catalogue_rows.h>

namespace {

struct RowCase {
  uint32_t row;
  const char* line;
};

class PhdcCatalogueLineTest : public testing::TestWithParam<RowCase> {};

TEST_P(PhdcCatalogueLineTest, ReadsAsPrefixSectionAndText) {
  EXPECT_EQ(FormatAssertion(GetParam().row, PHDCAssertionNumbers_A, PHDCAssertionDescriptionStrings, true),
            GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PhdcCatalogueLineTest,
    testing::Values(
        RowCase{0, "(PHDC: 4.4.1.1) All PHDC devices shall contain a bulk IN endpoint to be used for all reliable data "
                   "transfers."},
        // A chapter without further parts still gets its number.
        RowCase{26, "(PHDC: 6.1) The Meta-Data Message Preamble feature is optional for a device manufacturer to "
                    "implement"},
        RowCase{48, "(PHDC: 6.3.10) After CLEAR_FEATURE(ENDPOINT_HALT) the host's first data transfer shall be a "
                    "preamble."},
        RowCase{77, "(PHDC: A.4.4) If the bLength value is not an even number, greater than or equal to 4, then it is "
                    "invalid."},
        RowCase{82, "(PHDC: 99.1) PHDC device association failed."},
        RowCase{89, "(PHDC: 99.8) Failure in handling the unsolicited data messages receveied on Bulk-IN endpoints."}));

// Rows are distinct sections of one prefix, each with a requirement.
TEST(PhdcCatalogueTest, EveryRowHasItsOwnSectionAndAText) {
  std::set<std::string> sections;
  for (uint32_t row = 0; row < kPhdcAssertionRows; ++row) {
    EXPECT_STREQ(PHDCAssertionNumbers_A[row].Prefix, "PHDC") << row;
    const std::string section = kxtest::SectionOf(PHDCAssertionNumbers_A[row]);
    EXPECT_TRUE(sections.insert(section).second) << "row " << row << " repeats " << section;
    ASSERT_NE(PHDCAssertionDescriptionStrings[row], nullptr) << row;
    EXPECT_GT(std::string(PHDCAssertionDescriptionStrings[row]).size(), 20u) << row;
  }
  EXPECT_EQ(kxtest::SectionOf(PHDCAssertionNumbers_A[69]), "7.1.2.4");
  EXPECT_EQ(kxtest::SectionOf(PHDCAssertionNumbers_A[70]), "8.1");
  EXPECT_EQ(kxtest::SectionOf(PHDCAssertionNumbers_A[81]), "A.5.1");
}

struct Observed {
  TEST_STATUS status = 0;
  unsigned tag = 0;
  const _USB_assertTypes* rows = nullptr;
  int calls = 0;
};

void Observe(void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
  auto* seen = static_cast<Observed*>(user);
  seen->status = status;
  seen->tag = tag;
  seen->rows = rows;
  ++seen->calls;
}

TEST(PhdcCatalogueTest, ALoggedRowIsAFailureTheObserverSees) {
  CaptureLogger logger;
  Observed seen;
  SetAssertionObserver(Observe, &seen);
  phdc::LoggerPhdcLog log(&logger);
  log.AssertPhdc(13);
  log.AssertPhdc(90);  // past the catalogue
  SetAssertionObserver(nullptr, nullptr);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_FAIL);
  EXPECT_EQ(logger.lines[0].text.rfind("(PHDC: 5.2.1.2) ", 0), 0u) << logger.lines[0].text;
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.tag, 13u);
  EXPECT_EQ(seen.rows, PHDCAssertionNumbers_A);
  EXPECT_EQ(seen.status, TEST_STATUS_FAIL);
  EXPECT_EQ(logger.lines[1].status, TEST_STATUS_ERROR);
  EXPECT_NE(logger.lines[1].text.find("90 is not a row of the PHDC assertion catalogue"), std::string::npos);
}

}  // namespace
