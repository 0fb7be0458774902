// Every USB 3 row the hub tests log carries its requirement text instead of
// the neutral text naming its section: the rows quoted for these tests are
// pinned word for word, and every row the module's sources and tables log
// (found by a scan of the sources and from the tables themselves) has a
// text of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>
#include <sshubtests/checks.h>

namespace {

struct CatalogueRow {
  uint32_t tag;
  const char* section;
  const char* text;
};

const CatalogueRow kQuotedRows[] = {
    {52, "9.3.1",
     "In response to a read control transfer, devices must return up to the length of data as specified in the "
     "wLength field of the Setup request"},
    {53, "9.4.1",
     "Devices must respond by returning a STALL Transaction Packet in the Data or status stage of the request in "
     "response to an unsupported or invalid request."},
    {65, "9.4.3.2", "Devices must support a valid GetDescriptor(Device) request."},
    {71, "9.4.3.9", "Devices must support a valid GetDescriptor(BOS) request."},
    {160, "9.6.1.8",
     "The descriptor returned in response to a GetDescriptor(Device) request must have a length of 0x12 (or "
     "appropriate length if fewer bytes are requested)."},
    {165, "9.6.2.1", "All Enhanced SuperSpeed devices must have a BOS descriptor."},
    {883, "10.16.1.7", "A hub shall accept all standard requests without error."},
    {1012, "10.16.2.10.17",
     "When a port transitions to powered on state or when the hub is reset, the hub shall set the remote wake mask "
     "to zero."},
};

class QuotedRowTest : public testing::TestWithParam<CatalogueRow> {};

TEST_P(QuotedRowTest, CarriesItsTextWordForWord) {
  const CatalogueRow& row = GetParam();
  ASSERT_LT(row.tag, kUsb3AssertionRows);
  EXPECT_EQ(kxtest::SectionOf(USB3AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(USB3AssertionDescriptionStrings[row.tag], row.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, QuotedRowTest, testing::ValuesIn(kQuotedRows));

// The decimal literal that opens `code` at `at`, if any.
std::optional<uint32_t> LiteralAt(const std::string& code, size_t at) {
  uint32_t value = 0;
  bool any = false;
  while (at < code.size() && std::isdigit(static_cast<unsigned char>(code[at]))) {
    value = value * 10 + static_cast<uint32_t>(code[at++] - '0');
    any = true;
  }
  if (!any || (at < code.size() && (code[at] == 'x' || code[at] == '.'))) return std::nullopt;
  return value;
}

// The rows named in calls `AssertUsb3(n)` and `AssertUsb3(status, n)`, in a
// loop over a list (`uint32_t tag : {71u, ...}`), and the last number of
// each table row `{..., n}` / `{..., n, m}` of the module's constant tables.
std::set<uint32_t> RowsInSource(const std::string& code) {
  std::set<uint32_t> rows;
  for (size_t at = code.find("AssertUsb3("); at != std::string::npos; at = code.find("AssertUsb3(", at + 1)) {
    size_t arg = at + 11;
    const size_t comma = code.find(',', arg);
    const size_t close = code.find(')', arg);
    if (comma != std::string::npos && comma < close) arg = comma + 1;
    while (arg < code.size() && code[arg] == ' ') ++arg;
    if (auto row = LiteralAt(code, arg)) rows.insert(*row);
  }
  for (size_t at = code.find("uint32_t tag : {"); at != std::string::npos; at = code.find("uint32_t tag : {", at + 1)) {
    const size_t end = code.find('}', at);
    for (size_t i = at + 16; i < end; ++i) {
      if (std::isdigit(static_cast<unsigned char>(code[i])) && !std::isdigit(static_cast<unsigned char>(code[i - 1]))) {
        if (auto row = LiteralAt(code, i)) rows.insert(*row);
      }
    }
  }
  return rows;
}

std::set<uint32_t> RowsOfTables() {
  std::set<uint32_t> rows;
  for (auto table : {sshub::DeviceDescriptorRows(), sshub::ConfigurationRows(), sshub::InterfaceRows(),
                     sshub::EndpointRows(), sshub::CompanionRows()}) {
    for (const sshub::FieldRow& row : table) {
      rows.insert(row.tag);
      if (row.highTag != 0) rows.insert(row.highTag);
    }
  }
  for (const sshub::InvalidRequestRow& row : sshub::InvalidRequestRows()) rows.insert(row.tag);
  rows.insert(sshub::kTagHubRequestRefused);
  rows.insert(sshub::kTagNotStalled);
  // The BOS rows live in the test's own tables: 800 to 852 but the rows of
  // capabilities the test does not check.
  for (uint32_t row = 800; row <= 852; ++row) {
    if ((row >= 816 && row <= 844)) continue;
    rows.insert(row);
  }
  return rows;
}

TEST(LoggedRowsTest, EveryRowTheModuleLogsHasItsText) {
  std::set<uint32_t> logged = RowsOfTables();
  const std::filesystem::path folder = std::filesystem::path(KX_SOURCE_ROOT) / "modules/sshubtests/src";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (uint32_t row : RowsInSource(text.str())) logged.insert(row);
  }
  // One row of each way the code names them.
  for (uint32_t row : {388u, 883u, 790u, 791u, 993u, 850u}) EXPECT_EQ(logged.count(row), 1u) << row;
  for (uint32_t row : logged) {
    ASSERT_LT(row, kUsb3AssertionRows);
    EXPECT_FALSE(std::string_view(USB3AssertionDescriptionStrings[row]).starts_with("Requirement of")) << row;
  }
}

}  // namespace
