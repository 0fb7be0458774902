// The failure helpers log what the test reports and abandon the body with the
// fail status; the status rule decides whether a test may go on; the
// assertion table logs each id by its section and never reads past its end.
#include "suite_fixture.h"

#include <hostctl/assertions.h>
#include <hostctl/logging.h>
#include <hostctl/primitive_transfer.h>

#include <cstring>
#include <functional>
#include <vector>

namespace hostctltest {
namespace {

// Calls the status rule, the failure helpers and the logging functions, and compares what they
// return, throw and log with fixed expectations. The tests built on SuiteFixture make a call
// against the fixture's suite and then read the captured lines from its log, first the number of
// lines and then each one by index. The parameterized tests keep their inputs and expected lines
// in tables, and the helper table and the assertion table share the expected row texts. The
// remaining tests need no log: they check the status rule, walk the assertion table itself, or
// clear the current suite to see what the helpers do without one.
struct StatusCase {
  TEST_STATUS status;
  bool success;
};

class StatusRuleTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusRuleTest, LetsATestGoOnOnlyWithoutFailOrAbort) {
  EXPECT_EQ(IsTestStatusSuccess(GetParam().status), GetParam().success) << std::hex << GetParam().status;
}

// A fail or abort bit outweighs a bit that would pass alone: 0x04000000 lets the test go on,
// 0x84000000 does not, and 0x48000000 fails although 0x08000000 passes. Two more values stop a
// test without either bit: 0x20000000, and 0, although 1 passes.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusRuleTest,
                         testing::Values(StatusCase{0x08000000u, true}, StatusCase{0x08000001u, true},
                                         StatusCase{0x04000000u, true}, StatusCase{0x40000001u, false},
                                         StatusCase{0x80000001u, false}, StatusCase{0x20000000u, false},
                                         StatusCase{0x1u, true}, StatusCase{0u, false},
                                         StatusCase{0x84000000u, false}, StatusCase{0x48000000u, false}));

// The expected text is a plain pointer, but the captured text is a string object, so the
// comparison is by content, final newline included.
struct LoggedLine {
  TEST_STATUS status;
  const char* text;
};

struct FailureCase {
  // Used only in failure messages. It holds spaces, which googletest does not accept in test
  // names, so the names are made from the index instead, as in Case0.
  const char* name;
  std::function<void()> call;
  bool throws;
  std::vector<LoggedLine> lines;
};

// The fixture already brings googletest's Test base, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FailureHelperTest : public SuiteFixture, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailureHelperTest, LogsThenThrowsFail) {
  const FailureCase& c = GetParam();
  // Thrown makes the call, so it has to come before the log is read. A result of 0 stands for a
  // call that returned normally.
  EXPECT_EQ(Thrown(c.call), c.throws ? 0x80000000u : 0u) << c.name;
  // This has to be an ASSERT, because the loop indexes the log by the expected count and would run
  // past the end of a shorter log.
  ASSERT_EQ(log->lines.size(), c.lines.size()) << c.name << "\n" << log->All();
  for (size_t i = 0; i < c.lines.size(); ++i) {
    EXPECT_EQ(log->lines[i].status, c.lines[i].status) << c.name << " line " << i;
    EXPECT_EQ(log->lines[i].text, c.lines[i].text) << c.name << " line " << i;
  }
}

// The digits in these three names do not follow one scheme: k161 is the row of id 0 and k422 that
// of id 12, both named by section, while k423 is named by its id and belongs to section 5.3.
constexpr const char* k161 =
    "(XHCI: 1.6.1) The xHC shall set the default SOPC for an endpoint to (Max Burst Size + 1) x (Mult + 1) in the "
    "Endpoint Context.";
constexpr const char* k422 =
    "(XHCI: 4.2.2) The xHC shall meet requirement 2 of section 4.2 of the xHCI specification (Operational Model).";
constexpr const char* k423 = "(XHCI: 5.3) The xHC shall align the Runtime Regiter Space on a 32-byte boundary.";

// A helper's own text gets a newline and comes before the assertion row, which is logged without
// one. An id of 0 means different things: FailUnlessAssert(false, 0) logs row 0, while a second id
// of 0 in FailUnlessAsserts means there is no second row, so 12 and 0 log only row 12.
INSTANTIATE_TEST_SUITE_P(
    Helpers, FailureHelperTest,
    testing::Values(
        FailureCase{"FailUnless true", [] { FailUnless(true, "never"); }, false, {}},
        FailureCase{"FailUnless no text", [] { FailUnless(false); }, true, {{0x80000000u, "Failed assertion\n"}}},
        FailureCase{"FailUnless text", [] { FailUnless(false, "Port did not settle"); }, true,
                    {{0x80000000u, "Port did not settle\n"}}},
        FailureCase{"FailUnlessAssert true", [] { FailUnlessAssert(true, 12, "never"); }, false, {}},
        FailureCase{"FailUnlessAssert id 0", [] { FailUnlessAssert(false, 0); }, true, {{0x80000000u, k161}}},
        FailureCase{"FailUnlessAssert text", [] { FailUnlessAssert(false, 423, "Bad RTSOFF"); }, true,
                    {{0x80000000u, "Bad RTSOFF\n"}, {0x80000000u, k423}}},
        FailureCase{"FailUnlessAsserts second 0", [] { FailUnlessAsserts(false, 12, 0); }, true,
                    {{0x80000000u, k422}}},
        FailureCase{"FailUnlessAsserts both", [] { FailUnlessAsserts(false, 12, 423); }, true,
                    {{0x80000000u, k422}, {0x80000000u, k423}}},
        FailureCase{"FailUnlessAsserts true", [] { FailUnlessAsserts(true, 12, 423); }, false, {}},
        FailureCase{"ThrowUnless false", [] { ThrowUnless(false); }, true, {}},  // its message is the runner's to log
        FailureCase{"ThrowUnless true", [] { ThrowUnless(true); }, false, {}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return "Case" + std::to_string(info.index); });

// Rows are logged by id, at the level reduced to its fail, abort and warning
// bits; the first and the last id are in the table, 946 is not and says so.
struct AssertionCase {
  uint32_t id;
  TEST_STATUS level;
  // A level with none of the kept bits is written as fail: 0x04000000 for id 945 comes out as
  // 0x80000000, while 0x08000000 for id 12 stays as it is.
  TEST_STATUS written;
  const char* text;
};

class AssertionLineTest : public SuiteFixture, public testing::WithParamInterface<AssertionCase> {};

TEST_P(AssertionLineTest, LogsTheRowOfTheId) {
  const AssertionCase& c = GetParam();
  suite->LogAssertXHCI(c.level, c.id);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].status, c.written);
  EXPECT_EQ(log->lines[0].text, c.text);
}

// Id 946 is the first one past the table and is tried at two levels, which shows that its
// replacement line follows the same level rule as a row. The largest 32-bit id must be compared
// and printed as unsigned; taken as signed it would be -1 and pass a plain upper bound check.
INSTANTIATE_TEST_SUITE_P(
    Ids, AssertionLineTest,
    testing::Values(
        AssertionCase{0, 0x80000000u, 0x80000000u, k161},
        AssertionCase{11, 0x80000000u, 0x80000000u,
                      "(XHCI: 4.2.1) The xHC shall ignore doorbell references while the RS flag is 0 in the USBCMD "
                      "register."},
        AssertionCase{12, 0x08000000u, 0x08000000u, k422},
        AssertionCase{945, 0x04000000u, 0x80000000u,
                      "(XHCI: A.1.2.1) The xHC shall meet requirement 1 of section A.1.2 of the xHCI specification."},
        AssertionCase{279, 0x80000000u, 0x80000000u,
                      "(XHCI: 4.11.2.5.3) Contiguous Frame ID Capabiltiy support (CFC = '1') is mandatory for all "
                      "xHC 1.1 and xHC 1.2 compliant xHCI implementations."},
        AssertionCase{946, 0x80000000u, 0x80000000u,
                      "xHCI assertion 946 is not in the assertion table (ids 0 to 945).\n"},
        AssertionCase{946, 0x04000000u, 0x80000000u,
                      "xHCI assertion 946 is not in the assertion table (ids 0 to 945).\n"},
        AssertionCase{0xFFFFFFFFu, 0x08000000u, 0x08000000u,
                      "xHCI assertion 4294967295 is not in the assertion table (ids 0 to 945).\n"}));

// Joins the parts of a row with dots, so parts 4, 9, 4 and 4 give 4.9.4.4. The id is not checked
// here and must be below kXhciAssertionRows.
std::string Section(uint32_t id) {
  const _USB_assertTypes& row = hostctl::kXhciAssertionNumbers[id];
  const char* const parts[] = {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5,
                               row.Part6, row.Part7, row.Part8, row.Part9};
  std::string section;
  for (const char* part : parts) {
    // Shorter sections leave their later parts null, and building a string from a null pointer is
    // undefined. A row whose first part is null gives an empty section, which the table test
    // rejects.
    if (part == nullptr) break;
    section += (section.empty() ? "" : ".") + std::string(part);
  }
  return section;
}

// The ids the tests use stay where they are, out of section order included,
// and every row has its prefix, a section and a sentence.
TEST(AssertionTableTest, KeepsTheIdsWhereTheTestsUseThem) {
  // Callers pick a row by its bare number, so a row inserted, removed or sorted into place would
  // make every later id log another requirement. These spot checks catch such a shift.
  EXPECT_EQ(Section(199), "4.9.4.4");
  EXPECT_EQ(Section(200), "4.9.4.2.1");
  EXPECT_EQ(Section(408), "4.15.5.1.1");
  EXPECT_EQ(Section(387), "4.19.1.2.4.3.2.1");
  EXPECT_EQ(Section(893), "7.6.8.6.23");
  EXPECT_EQ(Section(251), "4.10.3.1.2");
  for (uint32_t id = 0; id < hostctl::kXhciAssertionRows; ++id) {
    EXPECT_STREQ(hostctl::kXhciAssertionNumbers[id].Prefix, "XHCI") << id;
    EXPECT_FALSE(Section(id).empty()) << id;
    // Stops the test at a null text, since strlen on the next line must not be given one.
    ASSERT_NE(hostctl::kXhciAssertionTexts[id], nullptr) << id;
    EXPECT_GT(std::strlen(hostctl::kXhciAssertionTexts[id]), 20u) << id;
  }
}

class UnderrunTest : public SuiteFixture {};

TEST_F(UnderrunTest, ReportsOnlyWhenThereWereTooMany) {
  EXPECT_EQ(ReportTooManyUnderruns(suite.get(), false), 0u);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_EQ(ReportTooManyUnderruns(suite.get(), true), 0x80000000u);
  // The log was still empty after the first call, so both lines come from the second: a plain
  // message at 0x20000000, then the assertion row at fail.
  ASSERT_EQ(log->lines.size(), 2u);
  EXPECT_EQ(log->lines[0].status, 0x20000000u);
  EXPECT_EQ(log->lines[0].text, "Too many underruns were generated");
  EXPECT_EQ(log->lines[1].status, 0x80000000u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // section and leaves the sentence open.
  EXPECT_EQ(log->lines[1].text.rfind("(XHCI: 4.10.3.1.2) ", 0), 0u) << log->lines[1].text;
}

// A failure caught where a test goes on or ends brings its status and
// nothing to log: what it had to say was logged before the throw.
class CaughtFailureTest : public SuiteFixture {};

TEST_F(CaughtFailureTest, KeepsItsStatusAndLogsNothing) {
  EXPECT_EQ(StatusOfCaughtFailure(suite.get(), CXHCITestException(0x80000000u)), 0x80000000u);
  EXPECT_EQ(StatusOfCaughtFailure(suite.get(), CXHCITestException(0x40000000u)), 0x40000000u);
  EXPECT_EQ(StatusOfCaughtFailure(nullptr, CXHCITestException(0x80000000u)), 0x80000000u);  // no logger
  EXPECT_TRUE(log->lines.empty()) << log->All();
  const CXHCITestException copied(CXHCITestException(0x40000000u));
  EXPECT_EQ(copied.Status(), 0x40000000u);
  EXPECT_TRUE(copied.Message().empty());
  EXPECT_EQ(copied.Number(), 0u);
  EXPECT_TRUE(CaughtFailureText(copied).empty()) << "a failure without a number has no text of its own";
}

TEST_F(CaughtFailureTest, AnUnmetCheckThrowsFailWithoutALine) {
  EXPECT_NO_THROW(ThrowUnless(true));
  // Caught by hand rather than with EXPECT_THROW because the exception's fields are checked too.
  // The ADD_FAILURE line is reached only if nothing was thrown.
  try {
    ThrowUnless(false);
    ADD_FAILURE() << "no throw";
  } catch (const CXHCITestException& e) {
    EXPECT_EQ(e.Status(), 0x80000000u);
    EXPECT_TRUE(e.Message().empty()) << e.Message();
    EXPECT_EQ(e.Number(), 0u);
  }
  EXPECT_TRUE(log->lines.empty()) << "nothing logged before the throw";
}

// A test endpoint the device's table does not give (address 0 or the
// default endpoint's) ends the test with a line that says so.
TEST_F(CaughtFailureTest, AnEndpointTableEntryWithoutAnEndpointIsNamed) {
  // The first argument is the table entry, used in the message, and not the source of the result.
  // The dci comes from the address: 0x81 is endpoint 1 IN, and 2 x 1 + 1 = 3.
  EXPECT_EQ(hostctl::primitive::TestEndpointAt(3, 0x81).dci, 3u);
  // Both addresses carry endpoint number 0 and differ only in the direction bit. The loop order
  // fixes which log line is checked against which address below.
  for (const uint8_t address : {uint8_t{0x00}, uint8_t{0x80}}) {
    try {
      hostctl::primitive::TestEndpointAt(3, address);
      ADD_FAILURE() << "no throw for address " << int{address};
    } catch (const CXHCITestException& e) {
      EXPECT_EQ(e.Status(), 0x80000000u);
    }
  }
  ASSERT_EQ(log->lines.size(), 2u) << log->All();
  EXPECT_EQ(log->lines[0].status, 0x80000000u) << "logged at fail before the throw";
  EXPECT_EQ(log->lines[0].text, "The device's endpoint table gives no test endpoint at entry 3 (address 0x00).\n");
  EXPECT_EQ(log->lines[1].text, "The device's endpoint table gives no test endpoint at entry 3 (address 0x80).\n");
}

// Without a current suite the helpers write nothing, say so with 2, and the
// failure helpers still throw.
TEST(NoSuiteTest, HelpersWriteNothingAndStillThrow) {
  // This test has no fixture, so it clears the shared current suite itself; a suite still set
  // would receive the lines and change the results.
  SetCurrentSuite(nullptr);
  EXPECT_EQ(LogSuiteText(0x04000000u, "x"), 2u);
  EXPECT_EQ(LogInfoText("x"), 2u);
  EXPECT_EQ(LogSuiteFormatted(0x04000000u, "%d", 1), 2u);
  EXPECT_EQ(LogFailMessage(nullptr, "x"), 2u);
  EXPECT_THROW(FailUnlessAssert(false, 3), CXHCITestException);
  EXPECT_THROW(FailUnlessAsserts(false, 3, 4), CXHCITestException);
  EXPECT_THROW(FailUnless(false), CXHCITestException);
}

class FixedMessageTest : public SuiteFixture {};

// A text logged as a format without arguments: "%%" is one percent sign,
// a lone percent sign stays as it is written.
TEST_F(FixedMessageTest, APlainTextKeepsItsPercentSigns) {
  // Passed to printf as it stands, this text would ask for arguments that are not there: %d is a
  // conversion, and so is the "% a" in "50% asked". Only the doubled signs may shrink, so "100%%"
  // becomes "100%" and "%%s" becomes "%s".
  LogSuiteText(0x04000000u, "100%% of the 50% asked, %d and %%s as written");
  LogInfoText("%%");
  LogText(suite.get(), 0x20000000u, "a helper's line: 100%% of %d");
  ASSERT_EQ(log->lines.size(), 3u) << log->All();
  EXPECT_EQ(log->lines[0].text, "100% of the 50% asked, %d and %s as written");
  EXPECT_EQ(log->lines[1].text, "%");
  EXPECT_EQ(log->lines[2].text, "a helper's line: 100% of %d");
  EXPECT_EQ(log->lines[2].status, 0x20000000u);
}

TEST_F(FixedMessageTest, WritesTheTextsAtTheirLevels) {
  LogPortStatus(3, 0x2A0);
  LogProcessingPciCaps();
  LogMsiXCapFound(0x10, 16, 1);
  LogWriteBufferFailed();
  // The code does not fit a positive int32_t, so the cast makes it negative with the same bits,
  // and the log must show those bits in hex as 0x80005001.
  LogDisplayInfoFailed(static_cast<int32_t>(0x80005001u));
  LogDisplayInfoFailedStatus(static_cast<int32_t>(0x80001007u));
  // One line for each call above, in call order, so a new call needs its row at the same place.
  // The port status is padded to eight lower-case hex digits, 0x2A0 becoming 000002a0, and its
  // line is the one without a final newline.
  const std::vector<LoggedLine> expected = {
      {0x04000000u, "Port#3 PORTSC=000002a0"},
      {0x04000000u, "Processing PCI Caps:\n"},
      {0x04000000u, "MSI-X Cap found:  TableSize=0x10 (16)  MultipleInterrupters=1\n"},
      {0x20000000u, "CXHCITestSuite::WriteBuffer failed.\n"},
      {0x20000000u, "CTUUserInput::DisplayInfoToUser failed. (RETURN_CODE = 0x80005001)\n"},
      {0x20000000u, "CTUUserInput::DisplayInfoToUser failed. (TS_STAUTS = 0x80001007)\n"}};
  ASSERT_EQ(log->lines.size(), expected.size()) << log->All();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log->lines[i].status, expected[i].status) << i;
    EXPECT_EQ(log->lines[i].text, expected[i].text) << i;
  }
}

}  // namespace
}  // namespace hostctltest
