// Every USB 2 row the hub tests log carries its requirement text instead of
// the neutral text naming its section: a table pins the texts, and a scan of
// the module's sources finds no row logged outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>

namespace {

// Pins rule numbers to their section and wording, and checks the pins from two sides. The
// parameterised test takes each table row in turn and looks its tag up in the assertion arrays,
// comparing prefix, section and description. The scan test reads the module's source text,
// collects the row numbers written there as literals and requires each to be in the same table. A
// newly logged row therefore needs an entry here, and the entry has to match the arrays.
struct CatalogueRow {
  // Used directly as the index into both assertion arrays, so it has to be a valid position in
  // each.
  uint32_t tag;
  const char* section;
  const char* text;
};

// The order of entries is free, since the scan looks tags up in a set. The tags have gaps: 425 and
// 442 have no entry, so logging either as a literal makes the scan fail. Texts split over two
// lines are joined by the compiler with nothing between them, hence the space that ends the first
// part.
const CatalogueRow kRows[] = {
    {131, "9.2.6.7.1", "After a successful port suspend, a hub/host port's status must show 'suspended'."},
    {415, "2.1.1", "Hubs must support Get_Port_Status requests on all ports."},
    {416, "2.1.2", "Hubs must support a Clear_Port_Feature(PORT_POWER) request."},
    {417, "2.1.3", "Hubs must support a Set_Port_Feature(PORT_POWER) request."},
    {418, "2.1.4", "Hubs must support a Set_Port_Feature(PORT_SUSPEND) request."},
    {419, "2.1.5", "Hubs must support a Clear_Port_Feature(PORT_ENABLE) request."},
    {420, "2.1.6", "Hubs must support a Set_Feature(DEVICE_REMOTE_WAKEUP) request."},
    {421, "2.1.7", "Hubs must support a Clear_Feature(DEVICE_REMOTE_WAKEUP) request."},
    {422, "2.1.8", "Hubs must support a Set_Port_Feature(PORT_RESET) request, which resets and enables the port."},
    {423, "2.1.9", "Hubs must support a Clear_Port_Feature(C_PORT_RESET) request."},
    {424, "2.1.10", "Hubs must support a Clear_Port_Feature(PORT_SUSPEND) request."},
    {426, "2.2.1", "An event on one port of a hub must not change the status of the hub's other ports."},
    {427, "2.2.2", "A port whose power is switched off must report every status and change bit as zero."},
    {428, "2.2.3", "A port whose power is switched on must report PORT_POWER."},
    {429, "2.2.4", "A port suspended by a Set_Port_Feature(PORT_SUSPEND) request must report PORT_SUSPEND."},
    {430, "2.2.5",
     "A port disabled by a Clear_Port_Feature(PORT_ENABLE) request must report itself connected and not enabled, "
     "with no change bit set."},
    {431, "2.2.6",
     "When a port reset completes, the port must report itself connected, enabled and powered, with only "
     "C_PORT_RESET set."},
    {432, "2.2.7",
     "When a host-initiated resume completes, the port must report itself connected, enabled and powered, with only "
     "C_PORT_SUSPEND set."},
    {433, "2.2.20",
     "After the device on an enabled port is disconnected, the port must report PORT_POWER and C_PORT_CONNECTION "
     "only."},
    {434, "2.2.21",
     "After the device on a suspended port is disconnected, the port must report PORT_POWER and C_PORT_CONNECTION "
     "only."},
    {435, "2.2.22",
     "After a device is connected, the port must report PORT_CONNECTION, PORT_POWER and C_PORT_CONNECTION only."},
    {436, "2.2.23",
     "After a remote wakeup from the device on a suspended port, the port must report itself connected, enabled and "
     "powered, with only C_PORT_SUSPEND set."},
    {437, "2.2.40",
     "A change bit set by a port event must be reported on the hub's status change endpoint at its next poll."},
    {438, "2.2.41", "The hub's status change bitmap must name exactly the ports that changed."},
    {439, "2.2.60",
     "A suspended hub whose remote wakeup is disabled must not wake the bus on a connect or a disconnect."},
    {440, "2.2.61", "A suspended hub whose remote wakeup is enabled must wake the bus on a connect or a disconnect."},
    {441, "2.2.62",
     "A suspended hub whose remote wakeup is enabled must pass a remote wakeup of a downstream device on to the bus."},
    {443, "2.2.90", "After a device is attached to a powered port, the port must report PORT_CONNECTION."},
    {444, "2.2.91",
     "After a device is attached, the port must report C_PORT_CONNECTION, also for a device seen when the port was "
     "powered on."},
};

class CatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

TEST_P(CatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  // Row 131 is the one entry with the prefix "USB"; the others, 415 to 444, expect "Hub". The
  // three checks are non-fatal, so one run shows every field of a row that differs.
  EXPECT_STREQ(AssertionNumbers_A[row.tag].Prefix, row.tag == 131 ? "USB" : "Hub");
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(AssertionDescriptionStrings[row.tag], row.text);
}

// Makes one test case per table entry, so a wrong text fails by itself and does not hide the
// others.
INSTANTIATE_TEST_SUITE_P(LoggedRows, CatalogueTextTest, testing::ValuesIn(kRows));

// The rows in the module's sources: `Assert(log, n)`, `AssertUsb2(n)`,
// `Row{n}` and the request rows of a waking request (`PortRequest::Reset, n,`).
TEST(LoggedRowsTest, EveryRowTheModuleLogsIsPinned) {
  std::set<uint32_t> pinned;
  for (const CatalogueRow& row : kRows) pinned.insert(row.tag);
  // The number must be a decimal literal right after the opening form and be followed by a comma,
  // parenthesis or brace. `Assert(log, 415)` yields 415 and `PortRequest::Reset, 422,` yields 422,
  // while a row passed through a variable or named constant is not seen.
  const std::regex call(R"((?:Assert\(log, |AssertUsb2\(|Row\{|PortRequest::\w+, )(\d+)[,)}])");
  std::set<uint32_t> logged;
  const std::filesystem::path folder = std::filesystem::path(KX_SOURCE_ROOT) / "modules/hshub/src";
  // Looks at the folder itself and not its subfolders, and throws if the folder does not exist,
  // which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The regex iterators point into this string, so it needs a name and must outlive the loop
    // below.
    const std::string code = text.str();
    for (std::sregex_iterator m(code.begin(), code.end(), call), end; m != end; ++m)
      logged.insert(static_cast<uint32_t>(std::stoul((*m)[1])));
  }
  // One row of each way the code names them.
  for (uint32_t row : {415u, 428u, 432u, 424u}) EXPECT_EQ(logged.count(row), 1u) << row;
  // Checks one direction only: a pinned row that the scan does not find is accepted here.
  for (uint32_t row : logged) EXPECT_EQ(pinned.count(row), 1u) << "row " << row << " is logged but not pinned";
}

}  // namespace
