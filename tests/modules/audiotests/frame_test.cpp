// The module's frame as the engine meets it: rows of the UAC3 catalogue
// through the test's helper (a row past the catalogue is an error line,
// never read), UAC3_DoesSupport's null flags, and the tests on a context
// without a device under test, with and without a logger.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include <audiotests/exports.h>
#include <audiotests/standard_exports.h>
#include <desckit/assertions.h>
#include <benchcore/TextFormat.h>
#include <kxtest/capture_logger.h>
#include <platform/clock.h>

namespace {

// The context is zeroed but for the logger, so it holds no device under test; with a null logger
// it holds neither. It keeps the bare pointer, so the logger must outlive the context.
tagKX_IOPTRS ContextWith(KXLogger* logger) {
  tagKX_IOPTRS context{};
  context.pLogger = logger;
  return context;
}

// One call of the helper and the single line it must write: `status` and `row` go in, `logged` is
// the status the line must carry, which can differ from `status`, and `starts` is how its text
// must begin.
struct RowCase {
  TEST_STATUS status;
  uint32_t row;
  TEST_STATUS logged;
  const char* starts;
};

class Uac3RowThroughHelperTest : public testing::TestWithParam<RowCase> {};

TEST_P(Uac3RowThroughHelperTest, PrintsTheRowAtItsStatus) {
  const RowCase& c = GetParam();
  CaptureLogger logger;
  tagKX_IOPTRS context = ContextWith(&logger);
  CUAC3XhciHelper helper(&context);
  helper.LogUac3Assert(c.status, c.row);
  // An assertion that ends the test here, as the checks below read lines[0].
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, c.logged);
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with the prefix; find would also search the rest of the line.
  EXPECT_EQ(logger.lines[0].text.rfind(c.starts, 0), 0u) << logger.lines[0].text;
}

// Statuses 0 and INFO come out as FAIL, while WARNING, ABORT and FAIL are kept. Row 1062 is the
// last one read: 1063 and the largest 32-bit value both give an ERROR line that names the row,
// whatever status was asked for.
INSTANTIATE_TEST_SUITE_P(
    Rows, Uac3RowThroughHelperTest,
    testing::Values(RowCase{TEST_STATUS_FAIL, 70, TEST_STATUS_FAIL, "(UAC3: 4.1.1) All relevant fields"},
                    RowCase{TEST_STATUS_ABORT, 610, TEST_STATUS_ABORT, "(UAC3_BADD: 3.1) "},
                    RowCase{0, 35, TEST_STATUS_FAIL, "(UAC3: 3.14.1) "},
                    RowCase{TEST_STATUS_INFO, 1062, TEST_STATUS_FAIL, "(UAC3_TERM: 2.7.3) "},
                    RowCase{TEST_STATUS_WARNING, 1006, TEST_STATUS_WARNING, "(UAC3_FMT: 2.3.1.1.1) "},
                    RowCase{TEST_STATUS_FAIL, 1063, TEST_STATUS_ERROR, "UAC3 assertion row 1063 is outside"},
                    RowCase{TEST_STATUS_FAIL, 0xFFFFFFFFu, TEST_STATUS_ERROR, "UAC3 assertion row 4294967295 is outside"}));

// A logger that keeps the text format of each line.
class FormatLogger : public CaptureLogger {
 public:
  // One entry for each line written, empty when the line came without a format. The format is
  // copied, so it can be compared after the write has returned.
  std::vector<std::optional<CFormatInfo>> formats;

 protected:
  // The base is still called, as it is what records the text and status that the tests read from
  // `lines`.
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
    formats.push_back(format != nullptr ? std::optional<CFormatInfo>(*format) : std::nullopt);
    return CaptureLogger::InternalWrite(status, text, format);
  }
};

TEST(Uac3HelperLogTest, EachStyleHasItsFormat) {
  FormatLogger logger;
  tagKX_IOPTRS context = ContextWith(&logger);
  CUAC3XhciHelper helper(&context);
  HelperUac3Log log(helper);
  struct Case {
    uac3::Style style;
    CFormatInfo format;
  };
  const Case cases[] = {{uac3::Style::Support, CFormatInfo(KXColor{0, 0, 191, 255}, KX_TEXT_BOLD)},
                        {uac3::Style::NotFound, CFormatInfo(KXColor{255, 0, 0, 255})},
                        {uac3::Style::Kind, CFormatInfo(KXColor{0, 31, 31, 255}, KX_TEXT_BOLD)}};
  for (const Case& c : cases) {
    // Only the formats are cleared, so entry 0 belongs to this case while the base's `lines` goes
    // on growing over the loop.
    logger.formats.clear();
    log.Styled(TEST_STATUS_INFO, c.style, "line %d", 1);
    ASSERT_EQ(logger.formats.size(), 1u);
    ASSERT_TRUE(logger.formats[0].has_value());
    // Compares the whole format structure byte for byte, so a difference in a field that no case
    // sets here fails as well.
    EXPECT_EQ(std::memcmp(&logger.formats[0]->m_Format, &c.format.m_Format, sizeof c.format.m_Format), 0)
        << static_cast<int>(c.style);
  }
  EXPECT_EQ(logger.lines.back().text, "line 1");
}

// Without a device the header cannot be read: the value is left as it was.
TEST(Uac3HelperTest, AFailedConfigurationValueLeavesTheValue) {
  CaptureLogger logger;
  tagKX_IOPTRS context = ContextWith(&logger);
  CUAC3XhciHelper helper(&context);
  // A value unlike 0, so that a helper which cleared the output on failure would be noticed.
  uint8_t value = 0x5A;
  EXPECT_EQ(helper.GetConfigValueForConfigIndex(1, &value), static_cast<RETURN_CODE>(0x80008008u));
  EXPECT_EQ(value, 0x5A);
  EXPECT_NE(logger.All().find("Get configuration descriptor failed for Configuration Descriptor index : 0x1."),
            std::string::npos)
      << logger.All();
}

TEST(Uac3DoesSupportExportTest, NullFlagsThrowNamingTheMissingOnes) {
  tagKX_IOPTRS context = ContextWith(nullptr);
  // Starts true, so the false checked after the exception can only come from the call: the flag is
  // cleared before the throw.
  bool uac3 = true;
  try {
    UAC3_DoesSupport(&context, 0, &uac3, nullptr, nullptr);
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    // The text lists just the two flags passed as null; the one that was given is not named.
    EXPECT_STREQ(e.what(), "UAC3_DoesSupport: Internal Error: NULL UAC Support Flags: Supports BADD Flag, Supports Full UAC 3");
  }
  EXPECT_FALSE(uac3) << "a flag given is cleared first";
  EXPECT_THROW(UAC3_DoesSupport(&context, 0, nullptr, nullptr, nullptr), KXRunTimeException);
}

TEST(Uac3DoesSupportExportTest, AContextWithoutADeviceFailsValidation) {
  CaptureLogger logger;
  tagKX_IOPTRS context = ContextWith(&logger);
  // All three start true, so that finding them false shows the call cleared them although
  // validation failed.
  bool uac3 = true, badd = true, full = true;
  const TEST_STATUS status = UAC3_DoesSupport(&context, 0, &uac3, &badd, &full);
  // Tests the abort bit alone, as the status may carry other bits beside it.
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u);
  EXPECT_FALSE(uac3 || badd || full);
  EXPECT_NE(logger.All().find("Internal error: Initial validation failed."), std::string::npos) << logger.All();
}

using TestExport = TEST_STATUS (*)(tagKX_IOPTRS*);

// The exports take different arguments after the context, so these wrappers fix them and give each
// test the one signature that the parameter list can hold.
TEST_STATUS Td401(tagKX_IOPTRS* context) { return UAC30_4_01_DeviceDescriptorTest(context); }
TEST_STATUS Td402(tagKX_IOPTRS* context) { return UAC30_4_02_IADDescriptorTest(context, 2, 0); }

// Starting a test rests a second after its header: on logical time, so that
// the cases cost no real time.
class NoDeviceTest : public testing::TestWithParam<TestExport> {
 protected:
  // The switch is not tied to this object, so TearDown has to turn it back; otherwise later tests
  // in the same process would run on logical time too.
  void SetUp() override { kx::platform::SetVirtualTimeForTesting(true); }
  void TearDown() override { kx::platform::SetVirtualTimeForTesting(false); }
};

// With no logger there is nowhere to report to, so the return value is the whole result and must
// be exactly ABORT.
TEST_P(NoDeviceTest, WithoutALoggerReturnsAbortAtOnce) {
  tagKX_IOPTRS context = ContextWith(nullptr);
  EXPECT_EQ(GetParam()(&context), TEST_STATUS_ABORT);
}

// Here the status need only count as not passed; the two log lines show that the pointer check was
// the reason and that the test was reported as aborted.
TEST_P(NoDeviceTest, WithALoggerSaysSoAndStopsWithTheAbortBit) {
  CaptureLogger logger;
  tagKX_IOPTRS context = ContextWith(&logger);
  EXPECT_FALSE(TestStatusPassed(GetParam()(&context)));
  EXPECT_NE(logger.All().find("INTERNAL ERROR - pointer validation failed."), std::string::npos) << logger.All();
  EXPECT_NE(logger.All().find("' aborted."), std::string::npos) << logger.All();
}

TEST_STATUS Td403(tagKX_IOPTRS* context) { return UAC30_4_03_StandardDescriptorTest(context, 2, 1); }
TEST_STATUS Td404(tagKX_IOPTRS* context) { return UAC30_4_04_EndPointDescriptorTest(context, 2, 1); }
TEST_STATUS Td405(tagKX_IOPTRS* context) { return UAC30_4_05_ConfigurationSummaryDescriptorTest(context); }
TEST_STATUS Td427(tagKX_IOPTRS* context) { return UAC30_4_27_BackwardCompatibilityTest(context); }
TEST_STATUS Td428(tagKX_IOPTRS* context) { return UAC30_4_28_BADD_StandardInterfaceDescriptorTest(context, 2, 1); }
TEST_STATUS Td429(tagKX_IOPTRS* context) { return UAC30_4_29_BADD_StandardEndpointDescriptorTest(context, 2, 1); }

// Each export in the list runs through both NoDeviceTest cases, so a new wrapper is covered once
// it is added here.
INSTANTIATE_TEST_SUITE_P(Tests, NoDeviceTest,
                         testing::Values(Td401, Td402, Td403, Td404, Td405, Td427, Td428, Td429));

}  // namespace
