// Ini arguments: the parse rules of each typed read, the command line over
// the ini file, the machine-wide certification mode, and the suite filters.
#include "registry_fixture.h"

#include <benchcore/IniArgs.h>
#include <benchcore/Registry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Ini values are kept as text and interpreted only when read, so one stored text can give
// different results by target type, and each row here holds the signed and the unsigned outcome of
// one text. Section and value names ignore case, and a failed typed read leaves the caller's
// variable alone. Command-line values are looked up before the section by GetCmdLineArg(), while
// ReloadRegistry() overwrites the certification mode from the machine settings. The suite filters
// at the end are independent of the parsing.
struct NumberCase {
  const char* text;
  bool signedOk;
  int64_t signedValue;
  bool unsignedOk;
  uint64_t unsignedValue;
};

TEST(IniArgsParseTest, NumbersFollowTheirOverloadsRules) {
  // Reading stops at the first character that does not fit. The unsigned read of "0x1F" therefore
  // takes the 0, stops at the x and still succeeds, and "-1" wraps round to the largest value.
  const NumberCase cases[] = {
      {"0x1F", true, 31, true, 0},  // the unsigned read is decimal only
      {"0X1f", true, 31, true, 0},
      {"010", true, 8, true, 10},  // a leading zero is octal for the signed reads
      {"  42xyz", true, 42, true, 42},
      {"-1", true, -1, true, UINT64_MAX},
      {"300", true, 300, true, 300},
      {"abc", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"   ", false, 0, false, 0},
      {"-", false, 0, false, 0},
  };
  for (const NumberCase& c : cases) {
    CIniArgs args;
    args.AddArg("Tarkel", "Value", c.text);
    // The odd starting value shows whether a failed read has written anything.
    int64_t signedValue = 12345;
    uint64_t unsignedValue = 12345;
    EXPECT_EQ(args.GetArg("TARKEL", "value", signedValue), c.signedOk) << c.text;
    EXPECT_EQ(signedValue, c.signedOk ? c.signedValue : 12345) << c.text;
    EXPECT_EQ(args.GetArg("tarkel", "VALUE", unsignedValue), c.unsignedOk) << c.text;
    EXPECT_EQ(unsignedValue, c.unsignedOk ? c.unsignedValue : 12345u) << c.text;
  }
}

TEST(IniArgsParseTest, NarrowReadsKeepTheLowBits) {
  CIniArgs args;
  args.AddArg("S", "minus", "-1");
  args.AddArg("S", "wide", "300");
  args.AddArg("S", "bad", "abc");
  uint32_t u32 = 0;
  EXPECT_TRUE(args.GetArg("S", "minus", u32));
  EXPECT_EQ(u32, 4294967295u);
  uint8_t u8 = 0;
  EXPECT_TRUE(args.GetArg("S", "wide", u8));
  // 300 is 256 + 44, and the low eight bits keep the 44.
  EXPECT_EQ(u8, 44);
  int8_t s8 = 0;
  EXPECT_TRUE(args.GetArg("S", "wide", s8));
  EXPECT_EQ(s8, 44);
  uint16_t u16 = 7;
  EXPECT_FALSE(args.GetArg("S", "bad", u16));
  EXPECT_EQ(u16, 7);
  int32_t missing = 5;
  // Fails on the name, and the next read fails on the section; neither touches the variable.
  EXPECT_FALSE(args.GetArg("S", "nothing", missing));
  EXPECT_FALSE(args.GetArg("Other", "wide", missing));
  EXPECT_EQ(missing, 5);
}

// The number is read as decimal, so "0x1" gives 0 and thus false, while "1abc" gives 1. An empty
// text counts as true, and a word with a space before it is not recognised.
TEST(IniArgsParseTest, BooleansReadANumberThenAWord) {
  const struct {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"0", true, false},    {"2", true, true},     {"1abc", true, true},  {"0x1", true, false},
      {"Yes", true, true},   {"TRUE", true, true},  {"y", true, true},     {"T", true, true},
      {"", true, true},      {"no", true, false},   {"False", true, false}, {"N", true, false},
      {"F", true, false},    {"maybe", false, true}, {" yes", false, true},
  };
  for (const auto& c : cases) {
    CIniArgs args;
    args.AddArg("Tarkel", "LoadAll", c.text);
    // For the two failing rows the expected true is this starting value, not a result.
    bool value = true;  // a failed read leaves it alone
    EXPECT_EQ(args.GetArg("TARKEL", "loadall", value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
}

// The builder of the suite reader fills the command-line map directly.
class CommandLineArgs : public CIniArgs {
 public:
  void AddCommandLine(std::string key, const std::string& value) {
    // Keys go into the map in lower case, which lets the lookup of "title" below find "TITLE".
    toLower(key);
    m_CommandLineValues[key] = value;
  }
};

TEST(IniArgsCommandLineTest, TheCommandLineComesBeforeTheSection) {
  CommandLineArgs args;
  args.AddArg("Tarkel", "Title", "from ini");
  args.AddArg("Tarkel", "AppName", "USB3KX");
  args.AddCommandLine("TITLE", "from command line");
  const std::string* value = nullptr;
  EXPECT_TRUE(args.GetCmdLineArg("Tarkel", "title", value));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "from command line");
  // Not on the command line, so the answer comes from the section.
  EXPECT_TRUE(args.GetCmdLineArg("tarkel", "APPNAME", value));
  EXPECT_EQ(*value, "USB3KX");
  // The form without a section looks at the command line alone. A miss also sets the pointer to
  // null, so the value found before cannot be mistaken for a new one.
  EXPECT_FALSE(args.GetCmdLineArg("appname", value));
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(args.GetCmdLineArg("Tarkel", "absent", value));
  EXPECT_EQ(value, nullptr);

  // Copies are deep: changing the copy leaves the original.
  CIniArgs copy(args);
  copy.AddArg("Tarkel", "Title", "changed");
  // GetArg() does not consult the command line: it gives the ini text although a command-line
  // title exists.
  EXPECT_TRUE(args.GetArg("Tarkel", "Title", value));
  EXPECT_EQ(*value, "from ini");
  copy = copy;  // self-assignment keeps everything
  EXPECT_TRUE(copy.GetArg("Tarkel", "Title", value));
  EXPECT_EQ(*value, "changed");
}

class IniArgsRegistryTest : public bctest::RegistryFixture {};

TEST_F(IniArgsRegistryTest, CertificationModeOfTheMachineReplacesTheIniValue) {
  CIniArgs args;
  args.AddArg("Tarkel", "CertificationMode", "yes");
  // The failure is told by the return value, and also leaves an error code and a text behind.
  EXPECT_FALSE(args.ReloadRegistry());  // no value on this machine: the ini's stays
  EXPECT_EQ(GetLastRegErrCode(), 2);
  EXPECT_FALSE(args.LastRegistryError().empty());
  const std::string* value = nullptr;
  ASSERT_TRUE(args.GetArg("Tarkel", "CertificationMode", value));
  EXPECT_EQ(*value, "yes");

  // The stored number becomes a flag and is not copied: 5 is read back as "1".
  const std::pair<uint32_t, const char*> machine[] = {{0, "0"}, {5, "1"}};
  for (const auto& [stored, expected] : machine) {
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Tarkel", "CertificationMode", stored));
    EXPECT_TRUE(args.ReloadRegistry());
    // A successful reload also clears the text left by the failed one.
    EXPECT_TRUE(args.LastRegistryError().empty());
    ASSERT_TRUE(args.GetArg("tarkel", "certificationmode", value));
    EXPECT_EQ(*value, expected);
  }
}

TEST(SuiteFiltersTest, DefaultFilterAndIndexes) {
  const CTestSuiteFilters defaults;
  ASSERT_EQ(defaults.Filters().size(), 1u);
  // The angle brackets are added around the name, as they are for "Hubs only" below.
  EXPECT_EQ(defaults.Filter(0)->Label(), "<All Test Suites>");
  EXPECT_TRUE(defaults.Filter(0)->Unrestricted());
  EXPECT_TRUE(defaults.Filter(0)->HideUnfiltered());
  // The index one past the end gives null and does not throw.
  EXPECT_EQ(defaults.Filter(defaults.Filters().size()), nullptr);
  EXPECT_FALSE(defaults.DefaultFilter());

  EXPECT_TRUE(CTestSuiteFilters(false).Empty());
  CTestSuiteFilters named(true, basic_sv_wrapper<char>("Hubs only"));
  named.AddFilter("Devices", {"USB2", "USB3"}, false);
  ASSERT_EQ(named.Filters().size(), 2u);
  EXPECT_EQ(named.Filter(0)->Label(), "<Hubs only>");
  EXPECT_EQ(named.Filter(1)->Categories(), (std::vector<std::string>{"USB2", "USB3"}));
  EXPECT_FALSE(named.Filter(1)->Empty());

  CFilter moved("label", {"a"}, true);
  CFilter target(std::move(moved));
  // The language does not promise that a moved-from string is empty, so this is a rule of CFilter
  // itself.
  EXPECT_TRUE(moved.Label().empty());
  EXPECT_TRUE(moved.Categories().empty());
  EXPECT_EQ(target.Label(), "label");

  KXCustomConfiguration configuration;
  EXPECT_EQ(configuration.TestSuiteFilters().Filter(0)->Label(), "<All Test Suites>");
}

}  // namespace
