// The report model a parse leaves behind and the queries that label and
// decode raw reports.
#include "descriptors.h"
#include "parse_helpers.h"

#include <kxtest/processor_time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace reportdef_test {
namespace {

// Text cells of a query, pre-filled so that untouched cells show.
struct Cells {
  // One flat block holds the cells, and cell k starts at k * kReportTextCellBytes.
  explicit Cells(std::size_t count) : bytes(count * kReportTextCellBytes, '#') {}
  std::string At(std::size_t k) const {
    const char* cell = bytes.data() + k * kReportTextCellBytes;
    // strnlen stops at the cell's end, so an untouched cell, which holds no NUL, comes back as one
    // full cell of '#' instead of running into the next.
    return std::string(cell, strnlen(cell, kReportTextCellBytes));
  }
  std::vector<char> bytes;
};

// The query borrows the cells' memory, so they must outlive it. A null Cells leaves its pointer
// null, which iGetFieldInfo accepts. The report index is the type times 256 plus the report ID:
// feature report 2 is 1 * 256 + 2 = 258.
FIELD_QUERY QueryFor(uint32_t reportIndex, Cells* raw, Cells* header) {
  FIELD_QUERY query{};
  query.ReportIndex = reportIndex;
  query.RawText = raw ? raw->bytes.data() : nullptr;
  query.HeaderText = header ? header->bytes.data() : nullptr;
  return query;
}

// ---- field layout and names ----

struct ReportTypeCase {
  const char* name;
  uint8_t mainPrefix;
  uint32_t type;
};

class ReportWithId2 : public WithoutUsageTables, public ::testing::WithParamInterface<ReportTypeCase> {};

// The field is one byte in a report with ID 2. The ID takes bits 7:0, which moves the field to
// bits 15:8 and makes the report 2 bytes long; the two columns are the raw data and that field.
TEST_P(ReportWithId2, ByteFieldFollowsTheIdByte) {
  Parse({0x05, 0x01, 0x09, 0x30, 0x85, 0x02, 0x15, 0x00, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, GetParam().mainPrefix,
         0x02});
  Cells header(3);
  FIELD_QUERY query = QueryFor(GetParam().type * 256 + 2, nullptr, &header);
  ASSERT_EQ(iGetFieldInfo(&query), 0);
  EXPECT_EQ(query.Used, 1);
  EXPECT_EQ(query.ReportLength, 2);
  EXPECT_EQ(query.Columns, 2);
  ASSERT_EQ(iGetHeaderInfo(&query), 0);
  EXPECT_EQ(header.At(0), "Raw Data");
  EXPECT_EQ(header.At(1), "Field 1 | Bits -- 15:8");
  EXPECT_EQ(header.bytes[2 * kReportTextCellBytes], '#');  // nothing past the columns
}

INSTANTIATE_TEST_SUITE_P(Types, ReportWithId2,
                         ::testing::Values(ReportTypeCase{"Input", 0x81, 0}, ReportTypeCase{"Feature", 0xB1, 1},
                                           ReportTypeCase{"Output", 0x91, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WithoutUsageTables, ReportWithoutFieldsHasOnlyTheRawDataHeader) {
  Parse(kBootMouse);
  Cells header(2);
  FIELD_QUERY query = QueryFor(2 * 256, nullptr, &header);  // no output report
  ASSERT_EQ(iGetFieldInfo(&query), 0);
  // A report the descriptor does not declare still has a valid index: the query succeeds, and Used
  // tells that the entry is empty.
  EXPECT_EQ(query.Used, 0);
  EXPECT_EQ(query.Columns, 0);
  EXPECT_EQ(query.ReportLength, 0);
  ASSERT_EQ(iGetHeaderInfo(&query), 0);
  EXPECT_EQ(header.At(0), "Raw Data");
  EXPECT_EQ(header.bytes[kReportTextCellBytes], '#');
}

TEST_F(WithoutUsageTables, BootKeyboardFieldsAndNames) {
  Parse(kBootKeyboard);
  Cells header(16);
  FIELD_QUERY input = QueryFor(0, nullptr, &header);
  ASSERT_EQ(iGetFieldInfo(&input), 0);
  EXPECT_EQ(input.ReportLength, 8);
  EXPECT_EQ(input.Columns, 16);  // 8 modifiers, the reserved byte, 6 keys, and the raw data
  ASSERT_EQ(iGetHeaderInfo(&input), 0);
  EXPECT_EQ(header.At(1), "Field 1 | Bits -- 0:0");
  EXPECT_EQ(header.At(9), "Constant | Bits -- 15:8");
  // Column 0 is the raw data, so column k is field k. The constant byte at column 9 takes up a
  // number too, which makes the last key field 15: byte 7 of the report, bits 63:56.
  EXPECT_EQ(header.At(15), "Field 15 | Bits -- 63:56");
  FIELD_QUERY output = QueryFor(2 * 256, nullptr, nullptr);
  ASSERT_EQ(iGetFieldInfo(&output), 0);
  EXPECT_EQ(output.ReportLength, 1);
  EXPECT_EQ(output.Columns, 7);
}

TEST_F(WithoutUsageTables, CompositeReportsKeepTheirIds) {
  Parse(kCompositeWithReportIds);
  // The last row asks for the input report without an ID. This descriptor leaves it empty, so
  // length and columns are 0 while the call still returns 0.
  const struct {
    uint32_t index;
    uint8_t length;
    uint8_t columns;
  } expected[] = {{1, 8, 15}, {2, 4, 7}, {3, 3, 2}, {0, 0, 0}};
  for (const auto& report : expected) {
    FIELD_QUERY query = QueryFor(report.index, nullptr, nullptr);
    ASSERT_EQ(iGetFieldInfo(&query), 0);
    EXPECT_EQ(query.ReportLength, report.length) << "report " << report.index;
    EXPECT_EQ(query.Columns, report.columns) << "report " << report.index;
  }
  EXPECT_EQ(iGetReportId(2), 2);
}

TEST_F(WithoutUsageTables, FieldsBeyondTheColumnLimitOnlyLengthenTheReport) {
  // 300 one-bit values: 254 fields keep the columns within a byte.
  Parse({0x05, 0x09, 0x19, 0x01, 0x29, 0xFF, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x96, 0x2C, 0x01, 0x81, 0x02});
  FIELD_QUERY query = QueryFor(0, nullptr, nullptr);
  ASSERT_EQ(iGetFieldInfo(&query), 0);
  EXPECT_EQ(query.Columns, 255);
  // Values without a column still count towards the length: 300 bits are 37.5 bytes, rounded up to
  // 38.
  EXPECT_EQ(query.ReportLength, 38);
}

TEST_F(WithoutUsageTables, HugeReportCountFinishesAndSaturates) {
  const auto start = kxtest::ProcessorTime();
  // Report Size and Report Count are both 0xFFFFFFFF. Their product just fits in 64 bits, and the
  // second Input item inherits both, so a plain running total would pass 2^64. The length has to
  // stay at 255 instead of wrapping, and the work must not grow with the count.
  Parse({0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x25, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF,
         0x81, 0x02, 0x09, 0x31, 0x81, 0x02});
  EXPECT_LT(kxtest::ProcessorTime() - start, std::chrono::seconds(5)) << "no walk over the count's items";
  FIELD_QUERY query = QueryFor(0, nullptr, nullptr);
  ASSERT_EQ(iGetFieldInfo(&query), 0);
  EXPECT_EQ(query.Columns, 255);
  EXPECT_EQ(query.ReportLength, 255);
}

TEST_F(WithoutUsageTables, ReportIndexOutsideTheModelIsRefused) {
  Parse(kBootMouse);
  Cells raw(2);
  // kReportIndexCount is the first index past the model. Both text buffers are given, so the -1
  // comes from the index and not from a missing buffer.
  FIELD_QUERY query = QueryFor(kReportIndexCount, &raw, &raw);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(iGetFieldInfo(&query), -1);
  EXPECT_EQ(iGetHeaderInfo(&query), -1);
  EXPECT_EQ(iCookRawData(data, 3, 0, &query), -1);
  EXPECT_EQ(raw.bytes[0], '#');
  EXPECT_EQ(iGetFieldInfo(nullptr), -1);
  EXPECT_EQ(iCookRawData(data, 3, 0, nullptr), -1);
}

// ---- raw reports ----

struct RawCase {
  const char* name;
  Bytes descriptor;
  uint32_t reportIndex;
  Bytes data;
  // Nonzero when the first data byte is the report ID; it becomes the query's ReportIdPresent.
  uint8_t reportIdPresent;
  // Decides whether the raw dump shows the ID byte. The field reads the same either way: data 02
  // 07 dumps as "07 " or "02 07 ", and the field is 7 in both.
  uint8_t showReportId;
  // Cell 0 is the raw dump and cell k the text of field k. Trailing spaces count, since the
  // comparison is exact.
  std::vector<std::string> cells;
};

class RawReports : public WithoutUsageTables, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawReports, CellsOfTheReport) {
  Parse(GetParam().descriptor);
  const std::size_t count = GetParam().cells.size();
  Cells raw(count + 1);
  FIELD_QUERY query = QueryFor(GetParam().reportIndex, &raw, nullptr);
  query.ReportIdPresent = GetParam().reportIdPresent;
  // The data lies in a block of its own size: a read past it is caught.
  const std::unique_ptr<uint8_t[]> data(new uint8_t[GetParam().data.size() + 1]);
  std::copy(GetParam().data.begin(), GetParam().data.end(), data.get());
  // No iGetFieldInfo comes first: iCookRawData finds the report through ReportIndex itself.
  ASSERT_EQ(iCookRawData(data.get(), static_cast<uint32_t>(GetParam().data.size()), GetParam().showReportId, &query),
            0);
  for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(raw.At(k), GetParam().cells[k]) << "cell " << k;
  EXPECT_EQ(raw.bytes[count * kReportTextCellBytes], '#');
}

// Usage Page, Usage, logical 0 to 1, Report Size 1, Report Count 1.
#define ONE_BIT 0x05, 0x09, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01
// Usage Page, Usage, Report Size 8, Report Count 1.
#define ONE_BYTE 0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01

// Logical Minimum 0x81 is -127, so 0x80, read as -128, is out of range. Physical 0 to 1000 over
// logical 0 to 255 gives 1000 / 255 = 3 in whole numbers, and 10 * 3 = 30, not 39. A variable
// field without physical extents gets no C: part. Texts are cut at 29 characters, which ends the
// long dump after 0A and 4294967295 after its 42. A field of size 0, or one the data does not
// reach, reads "---".
INSTANTIATE_TEST_SUITE_P(
    Fields, RawReports,
    ::testing::Values(
        RawCase{"ArrayBitWithItsIndex", {ONE_BIT, 0x81, 0x00}, 0, {0x01}, 0, 0, {"01 ", "R: 1  C: 1 "}},
        RawCase{"VariableBitWithoutPhysicalExtents", {ONE_BIT, 0x81, 0x02}, 0, {0x01}, 0, 0, {"01 ", "R: 1 "}},
        RawCase{"OutOfRange", {ONE_BYTE, 0x15, 0x81, 0x25, 0x7F, 0x81, 0x02}, 0, {0x80}, 0, 0,
                {"80 ", "*OUT OF RANGE* R: 80h (-128d)"}},
        RawCase{"OutOfRangeWithNullState", {ONE_BYTE, 0x15, 0x81, 0x25, 0x7F, 0x81, 0x42}, 0, {0x80}, 0, 0,
                {"80 ", "(NULL State) R: 80h (-128d) "}},
        RawCase{"SignedInRange", {ONE_BYTE, 0x15, 0x81, 0x25, 0x7F, 0x81, 0x02}, 0, {0xFE}, 0, 0,
                {"FE ", "R: FEh (-2d) "}},
        RawCase{"PhysicalResolution3",
                {ONE_BYTE, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x35, 0x00, 0x46, 0xE8, 0x03, 0x81, 0x02}, 0, {0x0A}, 0, 0,
                {"0A ", "R: Ah (10d)  C: 30 "}},
        RawCase{"ConstantFieldHasNoConvertedPart", {ONE_BYTE, 0x15, 0x00, 0x25, 0x7F, 0x81, 0x01}, 0, {0x05}, 0, 0,
                {"05 ", "R: 5h (5d) "}},
        RawCase{"FieldWithoutSize", {0x05, 0x01, 0x09, 0x30, 0x95, 0x01, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02}, 0,
                {0x01}, 0, 0, {"01 ", "---"}},
        RawCase{"FieldBeyondTheDataGiven", {ONE_BYTE, 0x15, 0x00, 0x25, 0x7F, 0x95, 0x02, 0x81, 0x02}, 0, {0x01}, 0, 0,
                {"01 ", "R: 1h (1d) ", "---"}},
        RawCase{"ReportIdByteHidden",
                {0x85, 0x02, ONE_BYTE, 0x15, 0x00, 0x25, 0x7F, 0x81, 0x02}, 2, {0x02, 0x07}, 1, 0,
                {"07 ", "R: 7h (7d) "}},
        RawCase{"ReportIdByteShown",
                {0x85, 0x02, ONE_BYTE, 0x15, 0x00, 0x25, 0x7F, 0x81, 0x02}, 2, {0x02, 0x07}, 1, 1,
                {"02 07 ", "R: 7h (7d) "}},
        RawCase{"RawDumpCutToTheCell", {ONE_BYTE, 0x15, 0x00, 0x25, 0x7F, 0x81, 0x01}, 0,
                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, 0, {"01 02 03 04 05 06 07 08 09 0A", "R: 1h (1d) "}},
        RawCase{"NoDataAtAll", {ONE_BIT, 0x81, 0x02}, 0, {}, 0, 0, {"", "---"}},
        // A field wider than 32 bits shows its low 32: bit 32 set alone reads 0.
        RawCase{"FortyBitFieldShowsItsLow32Bits",
                {0x05, 0x01, 0x09, 0x30, 0x75, 0x28, 0x95, 0x01, 0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x02},
                0, {0x00, 0x00, 0x00, 0x00, 0x01}, 0, 0, {"00 00 00 00 01 ", "R: 0h (0d) "}},
        RawCase{"ThirtyTwoBitUnsignedField",
                {0x05, 0x01, 0x09, 0x30, 0x75, 0x20, 0x95, 0x01, 0x15, 0x00, 0x27, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x42},
                0, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, {"FF FF FF FF ", "(NULL State) R: FFFFFFFFh (42"}}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Index and data are valid here, so the missing raw buffer alone causes the refusal.
TEST_F(WithoutUsageTables, CookWithoutRawBufferWritesNothing) {
  Parse(kBootMouse);
  FIELD_QUERY query = QueryFor(0, nullptr, nullptr);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(iCookRawData(data, 3, 0, &query), -1);
}

TEST_F(WithoutUsageTables, FreeCookieTwiceAndForeignCookies) {
  Parsed parsed = Parse(kCompositeWithReportIds);
  // Close to the real cookie, but not the value the parse returned: FreeCookie must leave both
  // this variable and the parsed model as they are.
  uint64_t foreign = parsed.cookie + 8;
  FreeCookie(&foreign);
  EXPECT_EQ(foreign, parsed.cookie + 8);
  FIELD_QUERY query = QueryFor(1, nullptr, nullptr);
  iGetFieldInfo(&query);
  EXPECT_EQ(query.Used, 1);  // a foreign cookie frees nothing

  // The matching cookie empties the model and is set to 0 through the pointer, which turns a
  // second call with the same variable into a call on null.
  FreeCookie(&parsed.cookie);
  EXPECT_EQ(parsed.cookie, 0u);
  iGetFieldInfo(&query);
  EXPECT_EQ(query.Used, 0);
  // The entries are empty; that the last parse declared report IDs stays known.
  EXPECT_EQ(iGetReportId(5), 5);
  FreeCookie(&parsed.cookie);  // null now: nothing happens
  EXPECT_EQ(parsed.cookie, 0u);
  FreeCookie(nullptr);
}

}  // namespace
}  // namespace reportdef_test
