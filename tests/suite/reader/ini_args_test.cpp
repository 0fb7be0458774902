// Ini arguments and their builder: typed lookups, suite filters, ini files
// with includes (layering, repeated reads, cycles, missing files, wildcards),
// encodings, the registry's certification mode and the command line.
#include <planreader/reader/IniArgsBuilder.h>

#include <benchcore/IniArgs.h>
#include <platform/settings_store.h>
#include <platform/utf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using kx::platform::SettingsStore;

// Copies the value out, so the result stays valid after args is gone. An absent key gives
// "<missing>", which keeps it apart from a key that is present with an empty value.
std::string Value(const CIniArgs& args, const char* section, const char* key) {
  const std::string* value = nullptr;
  return args.GetArg(section, key, value) ? *value : std::string("<missing>");
}

// --- CIniArgs ----------------------------------------------------------------

class IniArgsLookup : public CIniArgs {
 public:
  using CIniArgs::m_CommandLineValues;
};

// The type of the variable passed in selects the overload, so the declared types below are part of
// what is tested: the same text can read differently through each. The first lookup also differs
// in case from the stored section and key.
TEST(IniArgsTest, NumbersReadPerOverload) {
  CIniArgs args;
  args.AddArg("S", "hex", "0x1F");
  args.AddArg("S", "oct", "010");
  args.AddArg("S", "minus", "-1");
  args.AddArg("S", "wide", "300");
  args.AddArg("S", "bad", "abc");
  args.AddArg("S", "trail", "  42abc");
  int64_t signed64 = 0;
  // Starts at a nonzero value, so that the 0 expected from "0x1F" shows that the overload really
  // wrote it.
  uint64_t unsigned64 = 7;
  uint32_t u32 = 0;
  uint8_t u8 = 9;
  EXPECT_TRUE(args.GetArg("s", "HEX", signed64));
  EXPECT_EQ(signed64, 31);
  // Decimal parsing stops at the x, so "0x1F" yields 0 and still counts as found, while the signed
  // overload above reads 31.
  EXPECT_TRUE(args.GetArg("S", "hex", unsigned64));
  EXPECT_EQ(unsigned64, 0u);  // the unsigned form reads decimal only
  // The signed overload honours the leading zero as octal, so "010" is 8; the unsigned one below
  // reads the same text as 10.
  EXPECT_TRUE(args.GetArg("S", "oct", signed64));
  EXPECT_EQ(signed64, 8);
  EXPECT_TRUE(args.GetArg("S", "oct", unsigned64));
  EXPECT_EQ(unsigned64, 10u);
  // A negative number is not refused by the unsigned form: -1 wraps to 2^32 - 1.
  EXPECT_TRUE(args.GetArg("S", "minus", u32));
  EXPECT_EQ(u32, 4294967295u);
  // Too wide a value is cut to its low eight bits and still reported as found: 300 - 256 = 44.
  EXPECT_TRUE(args.GetArg("S", "wide", u8));
  EXPECT_EQ(u8, 44);
  // Puts a known value back, since the read above left 44, so that the failed read can be shown to
  // leave its output alone.
  u8 = 9;
  EXPECT_FALSE(args.GetArg("S", "bad", u8));
  EXPECT_EQ(u8, 9);  // untouched
  // Leading blanks are skipped and text after the digits is ignored, so only a value with no
  // leading number, such as "abc", fails.
  EXPECT_TRUE(args.GetArg("S", "trail", signed64));
  EXPECT_EQ(signed64, 42);
  EXPECT_FALSE(args.GetArg("S", "missing", signed64));
  EXPECT_FALSE(args.GetArg("nosection", "hex", signed64));
}

TEST(IniArgsTest, BooleansReadNumbersThenWords) {
  struct Case {
    const char* text;
    bool found;
    bool value;
  };
  // A leading decimal number decides first: "1abc" is true, but "0x1" stops after its 0 and is
  // false. Without a number the words are tried. An empty value counts as found and leaves true,
  // while an unknown word is reported as not found.
  const Case cases[] = {{"0", true, false},  {"2", true, true},   {"1abc", true, true}, {"0x1", true, false},
                        {"Yes", true, true}, {"F", true, false},  {"", true, true},     {"TRUE", true, true},
                        {"n", true, false},  {"maybe", false, true}};
  for (const Case& c : cases) {
    CIniArgs args;
    args.AddArg("Tarkel", "LoadAll", c.text);
    // Starts true, so each row expecting false proves a write, and "maybe" shows that a failed
    // lookup keeps the caller's value.
    bool value = true;
    EXPECT_EQ(args.GetArg("TARKEL", "loadall", value), c.found) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(IniArgsTest, CommandLineValuesComeFirst) {
  IniArgsLookup args;
  args.AddArg("Tarkel", "Key", "from ini");
  args.AddArg("Tarkel", "Other", "ini only");
  // Fills the map directly, with a lower-case key and no section; the lookup of "KEY" below must
  // still reach it.
  args.m_CommandLineValues["key"] = "from command line";
  const std::string* value = nullptr;
  ASSERT_TRUE(args.GetCmdLineArg("Tarkel", "KEY", value));
  EXPECT_EQ(*value, "from command line");
  // With a section given, a key missing from the command line falls back to the ini entries.
  ASSERT_TRUE(args.GetCmdLineArg("Tarkel", "other", value));
  EXPECT_EQ(*value, "ini only");
  // The form without a section has no such fallback. The pointer still holds "ini only" from the
  // lookup above, so the null check shows that a miss resets it.
  EXPECT_FALSE(args.GetCmdLineArg("other", value));
  EXPECT_EQ(value, nullptr);
}

TEST(IniArgsTest, SuiteFilters) {
  // By default the list already holds one unrestricted filter at index 0, so added filters start
  // at index 1. Passing false leaves it out, and an index past the end gives null instead of
  // failing.
  const CTestSuiteFilters defaults;
  ASSERT_EQ(defaults.Filters().size(), 1u);
  EXPECT_EQ(defaults.Filter(0)->Label(), "<All Test Suites>");
  EXPECT_TRUE(defaults.Filter(0)->Unrestricted());
  EXPECT_TRUE(defaults.Filter(0)->HideUnfiltered());
  EXPECT_EQ(defaults.Filter(1), nullptr);
  EXPECT_TRUE(CTestSuiteFilters(false).Empty());
  // The name given here labels the built-in filter and is put in angle brackets, which tells
  // "<Video>" at index 0 from the added "Video" at index 1.
  CTestSuiteFilters named(true, "Video");
  named.AddFilter("Video", {"video", "uvc"}, false);
  EXPECT_EQ(named.Filter(0)->Label(), "<Video>");
  EXPECT_EQ(named.Filter(1)->Categories().size(), 2u);
  // The cast drops const so that the move constructor is chosen; a const source would be copied
  // and would keep its label and categories.
  CFilter moved(std::move(const_cast<CFilter&>(*named.Filter(1))));
  EXPECT_TRUE(named.Filter(1)->Label().empty());
  EXPECT_TRUE(named.Filter(1)->Categories().empty());
  EXPECT_EQ(moved.Label(), "Video");
}

// --- the builder -------------------------------------------------------------

class IniBuilderTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kx-ini-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_folder = pattern;
    fs::create_directories(m_folder / "registry");
    ::setenv("KX_REGISTRY_ROOT", (m_folder / "registry").c_str(), 1);
    // Remembered because a test may change the current folder, which belongs to the whole process
    // and would carry over into later tests.
    m_previousFolder = fs::current_path();
  }
  void TearDown() override {
    // Must come before the removal: otherwise the process could be left in a deleted folder, and
    // the next current_path() call would fail.
    fs::current_path(m_previousFolder);
    ::unsetenv("KX_REGISTRY_ROOT");
    std::error_code error;
    fs::remove_all(m_folder, error);
  }

  // Binary mode keeps line ends and byte order marks exactly as given. The temporary stream closes
  // at the end of its statement, so the file is complete before its path is returned and can be
  // handed straight to a builder. A subfolder in the name must already exist.
  std::string Write(const std::string& name, const std::string& content) {
    const fs::path path = m_folder / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The ASSERT macros need a function returning void, and a failure leaves only this helper, not
  // the calling test. A result of 0 means success.
  static void SetRegistryCertificationMode(uint32_t mode) {
    ASSERT_EQ(SettingsStore::CreateKey("HKLM\\Software\\Orvane\\Tarkel"), 0u);
    ASSERT_EQ(SettingsStore::SetValue("HKLM\\Software\\Orvane\\Tarkel", "CertificationMode", kx::platform::kRegDword,
                                      &mode, sizeof(mode)),
              0u);
  }

  fs::path m_folder;
  fs::path m_previousFolder;
};

TEST_F(IniBuilderTest, EmptyPathReadsNothing) {
  const CIniArgsBuilder builder("");
  EXPECT_FALSE(builder.IniFileLoaded());
  // With nothing opened, the name reported is the literal text "(null)", not an empty string.
  EXPECT_EQ(builder.LastIniFileOpened(), u"(null)");
  EXPECT_TRUE(builder.Sections().empty());
}

TEST_F(IniBuilderTest, EntriesKeepEverythingAfterTheFirstEquals) {
  // Title is split at its first equals sign and trimmed, blank and carriage return included, which
  // leaves "A=B=C". The entry above the first section has nowhere to go and is dropped.
  const std::string path = Write("a.ini",
                                 "; comment\n"
                                 "ignored=before any section\n"
                                 "[Tarkel]\r\n"
                                 "Title = A=B=C \r\n"
                                 "Empty=\n"
                                 "no equals sign\n"
                                 "# another comment\n"
                                 "[Other Section]\n"
                                 "KEY=Value With Case\n");
  const CIniArgsBuilder builder(path);
  EXPECT_TRUE(builder.IniFileLoaded());
  EXPECT_EQ(Value(builder, "tarkel", "title"), "A=B=C");
  EXPECT_EQ(Value(builder, "Tarkel", "Empty"), "");
  EXPECT_EQ(Value(builder, "other section", "key"), "Value With Case");
  // This looks into the map itself, without the case-blind lookup, so it shows that section names
  // are stored in lower case.
  EXPECT_EQ(builder.Sections().count("tarkel"), 1u);
  // Two entries, Title and Empty: comments and the line without an equals sign add nothing.
  EXPECT_EQ(builder.Sections().at("tarkel").size(), 2u);
}

TEST_F(IniBuilderTest, IncludeFirstIsABaseIncludeLastReplacesEverything) {
  const std::string base = Write("base.ini", "[Tarkel]\nShared=from base\nBaseOnly=yes\n");
  // The include comes first, so base.ini fills the section and the later Shared entry replaces
  // just that one key.
  const CIniArgsBuilder first(Write("first.ini", "[Include]\nfile=" + base + "\n[Tarkel]\nShared=from first\n"));
  EXPECT_TRUE(first.IniFileLoaded());
  EXPECT_EQ(Value(first, "Tarkel", "Shared"), "from first");
  EXPECT_EQ(Value(first, "Tarkel", "BaseOnly"), "yes");

  // Here the include comes last and discards what was collected before it, so LastOnly vanishes
  // and is not merged. The key FILE also shows that the include entry ignores case.
  const CIniArgsBuilder last(Write("last.ini", "[Tarkel]\nShared=from last\nLastOnly=1\n[Include]\nFILE=" + base + "\n"));
  EXPECT_EQ(Value(last, "Tarkel", "Shared"), "from base");
  EXPECT_EQ(Value(last, "Tarkel", "LastOnly"), "<missing>");
  EXPECT_EQ(last.LastIniFileOpened(), kx::platform::Utf8ToUtf16(base));
}

TEST_F(IniBuilderTest, TwoIncludesKeepOnlyTheSecond) {
  const std::string b = Write("b.ini", "[Tarkel]\nFromB=1\n");
  const std::string c = Write("c.ini", "[Tarkel]\nFromC=1\n");
  // The second include throws away what the first brought in, so includes side by side do not add
  // up.
  const CIniArgsBuilder builder(Write("a.ini", "[Include]\nfile=" + b + "\nfile=" + c + "\n"));
  EXPECT_EQ(Value(builder, "Tarkel", "FromB"), "<missing>");
  EXPECT_EQ(Value(builder, "Tarkel", "FromC"), "1");
}

// A new build reads its files again: a second builder, or a second Reload,
// of a file read before loses nothing.
TEST_F(IniBuilderTest, ANewBuildReadsItsFilesAgain) {
  const std::string common = Write("common.ini", "[Tarkel]\nCommon=1\n");
  const std::string path = Write("main.ini", "[Include]\nfile=" + common + "\n[Tarkel]\nOwn=2\n");
  // Built only so that both files have already been read once when the next builder opens them.
  const CIniArgsBuilder once(path);
  CIniArgsBuilder twice(path);
  EXPECT_TRUE(twice.IniFileLoaded());
  EXPECT_EQ(Value(twice, "Tarkel", "Common"), "1");
  EXPECT_EQ(Value(twice, "Tarkel", "Own"), "2");

  // Reload on the same object must start afresh too; if it remembered the files read by the
  // constructor, it would skip them and lose both keys.
  twice.Reload(kx::platform::Utf8ToUtf16(path));
  EXPECT_TRUE(twice.IniFileLoaded());
  EXPECT_EQ(Value(twice, "Tarkel", "Common"), "1");
  EXPECT_EQ(Value(twice, "Tarkel", "Own"), "2");
}

// Within one build a file is read once: a second include of it discards what
// was collected, as every include does, and reads nothing.
TEST_F(IniBuilderTest, AFileIncludedTwiceIsReadOnce) {
  const std::string common = Write("common.ini", "[Tarkel]\nCommon=1\n");
  const std::string left = Write("left.ini", "[Include]\nfile=" + common + "\n[Tarkel]\nLeft=1\n");
  const std::string right = Write("right.ini", "[Include]\nfile=" + common + "\n[Tarkel]\nRight=1\n");
  // Traced: left.ini reads common.ini, giving Common and Left; the include of right.ini clears
  // both; its own include of common.ini clears again but reads nothing, so only Right remains.
  const CIniArgsBuilder builder(Write("top.ini", "[Include]\nfile=" + left + "\nfile=" + right + "\n"));
  EXPECT_TRUE(builder.IniFileLoaded());
  EXPECT_TRUE(builder.LastError().empty());
  EXPECT_EQ(Value(builder, "Tarkel", "Common"), "<missing>");
  EXPECT_EQ(Value(builder, "Tarkel", "Left"), "<missing>");
  EXPECT_EQ(Value(builder, "Tarkel", "Right"), "1");
}

// A includes B and B includes A: each is read once, and the result holds what
// B and then A define after their include entries.
TEST_F(IniBuilderTest, AnIncludeCycleReadsEachFileOnce) {
  // The path is put together by hand because b.ini must name a.ini before that file is written.
  const std::string a = (m_folder / "a.ini").string();
  const std::string b = Write("b.ini", "[Tarkel]\nBeforeB=1\n[Include]\nfile=" + a + "\n[Tarkel]\nFromB=1\n");
  Write("a.ini", "[Tarkel]\nBeforeA=1\n[Include]\nfile=" + b + "\n[Tarkel]\nFromA=1\n");
  // Traced: BeforeA is dropped when b.ini is included, and BeforeB when b.ini includes a.ini,
  // which is not read again. FromB is then added, and FromA once control is back in a.ini.
  const CIniArgsBuilder builder(a);
  EXPECT_TRUE(builder.IniFileLoaded());
  EXPECT_TRUE(builder.LastError().empty());
  EXPECT_EQ(Value(builder, "Tarkel", "FromA"), "1");
  EXPECT_EQ(Value(builder, "Tarkel", "FromB"), "1");
  EXPECT_EQ(Value(builder, "Tarkel", "BeforeA"), "<missing>");
  EXPECT_EQ(Value(builder, "Tarkel", "BeforeB"), "<missing>");

  const std::string self = Write("self.ini", "[Include]\nfile=" + (m_folder / "self.ini").string() + "\n[Tarkel]\nSelf=1\n");
  const CIniArgsBuilder selfBuilder(self);
  EXPECT_TRUE(selfBuilder.IniFileLoaded());
  EXPECT_EQ(Value(selfBuilder, "Tarkel", "Self"), "1");
}

// Forty files, each including the next twice, once took time doubling with
// every level; read once each, the build is linear in the files.
TEST_F(IniBuilderTest, RepeatedIncludesDoNotMultiplyTheWork) {
  // Stays below the nesting limit of 64, so that the depth error cannot end the build early. If
  // each include were read, the last file alone would be read 2^39 times.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    const std::string next = (m_folder / ("n" + std::to_string(i + 1) + ".ini")).string();
    std::string text = "[Tarkel]\nLevel" + std::to_string(i) + "=1\n";
    // The includes go before the file's own entry, since they would otherwise discard it; this is
    // why Level0 survives. The last file has none, which ends the chain.
    if (i + 1 < kFiles) text = "[Include]\nfile=" + next + "\nfile=" + next + "\n" + text;
    Write("n" + std::to_string(i) + ".ini", text);
  }
  const CIniArgsBuilder builder((m_folder / "n0.ini").string());
  EXPECT_TRUE(builder.IniFileLoaded()) << builder.LastError();
  EXPECT_EQ(Value(builder, "Tarkel", "Level0"), "1");
}

TEST_F(IniBuilderTest, IncludesNestedTooDeepAreAClearError) {
  // With a limit of 64 this makes 66 files, d0 to d65: the starting file and 65 nested includes,
  // one too many.
  const std::size_t files = CIniArgsBuilder::MAX_INCLUDE_DEPTH + 2;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string next = (m_folder / ("d" + std::to_string(i + 1) + ".ini")).string();
    Write("d" + std::to_string(i) + ".ini", i + 1 < files ? "[Include]\nfile=" + next + "\n" : "[Tarkel]\nDeep=1\n");
  }
  const CIniArgsBuilder builder((m_folder / "d0.ini").string());
  EXPECT_FALSE(builder.IniFileLoaded());
  EXPECT_THAT(builder.LastError(), HasSubstr("nest more than 64 deep"));
}

TEST_F(IniBuilderTest, AMissingIncludeFailsTheBuildAndStaysFailed) {
  const std::string good = Write("good.ini", "[Tarkel]\nGood=1\n");
  const std::string missing = (m_folder / "missing.ini").string();
  // The missing file does not stop the build: good.ini is still read, but its success clears
  // neither the failure nor the error text, and the last file name stays that of the missing one.
  const CIniArgsBuilder builder(Write("a.ini", "[Include]\nfile=" + missing + "\nfile=" + good + "\n"));
  EXPECT_FALSE(builder.IniFileLoaded());
  EXPECT_EQ(builder.LastIniFileOpened(), kx::platform::Utf8ToUtf16(missing));
  EXPECT_THAT(builder.LastError(), HasSubstr("not found"));
  EXPECT_EQ(Value(builder, "Tarkel", "Good"), "1");  // what could be read is there

  const CIniArgsBuilder absent((m_folder / "absent.ini").string());
  EXPECT_FALSE(absent.IniFileLoaded());
  EXPECT_FALSE(CIniArgsBuilder(m_folder.string()).IniFileLoaded());  // a folder is no ini file
}

TEST_F(IniBuilderTest, RelativeIncludesAndWildcardsResolveAgainstTheCurrentFolder) {
  fs::create_directories(m_folder / "sub");
  Write("sub/zeta.ini", "[Tarkel]\nPicked=zeta\n");
  Write("sub/Alpha.ini", "[Tarkel]\nPicked=alpha\n");
  Write("sub/readme.txt", "[Tarkel]\nPicked=text\n");
  fs::current_path(m_folder);
  // The pattern matches .ini files whatever the case of the extension and skips readme.txt.
  // Alpha.ini wins over zeta.ini although it was created later, so creation order does not decide.
  const CIniArgsBuilder wildcard(Write("w.ini", "[Include]\nfile=sub/*.INI\n"));
  EXPECT_TRUE(wildcard.IniFileLoaded());
  EXPECT_EQ(Value(wildcard, "Tarkel", "Picked"), "alpha");
  const CIniArgsBuilder relative("w.ini");
  EXPECT_TRUE(relative.IniFileLoaded());
}

TEST_F(IniBuilderTest, Utf16FilesAndLongSectionsAreReadWhole) {
  std::u16string text = u"[Tarkel]\r\nName=Gr\u00FC\u00DFe\r\n";
  std::string longValue(2000, 'x');
  text += u"Long=" + kx::platform::Utf8ToUtf16(longValue) + u"\r\n";
  // The bytes FF FE mark little-endian UTF-16, so the loop must write the low byte of each unit
  // before the high one.
  std::string bytes = "\xFF\xFE";
  for (const char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  const CIniArgsBuilder builder(Write("wide.ini", bytes));
  // The literal is split before the e because a hex escape takes in every hex digit that follows,
  // and would read 9Fe as one number.
  EXPECT_EQ(Value(builder, "Tarkel", "Name"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(Value(builder, "Tarkel", "Long"), longValue);
  // The UTF-8 mark has to be skipped, or the first line would not be recognised as a section and
  // Key would be lost.
  const CIniArgsBuilder bom(Write("bom.ini", "\xEF\xBB\xBF[Tarkel]\nKey=1\n"));
  EXPECT_EQ(Value(bom, "Tarkel", "Key"), "1");
}

TEST_F(IniBuilderTest, RegistryOverridesTheIniAndTheCommandLineOverridesBoth) {
  const std::string path = Write("c.ini", "[Tarkel]\nCertificationMode=0\n");
  const CIniArgsBuilder withoutRegistry(path);
  EXPECT_EQ(Value(withoutRegistry, "Tarkel", "CertificationMode"), "0");

  SetRegistryCertificationMode(1);
  // Built after the registry value is set, from the same unchanged file, so the registry alone
  // accounts for the change from 0 to 1.
  CIniArgsBuilder builder(path);
  EXPECT_EQ(Value(builder, "Tarkel", "CertificationMode"), "1");
  // An argument given with a section overrides the plain lookup as well as the command-line one,
  // again whatever the case of the key.
  builder.AddCommandLineArg("Tarkel", "CERTIFICATIONMODE", "0");
  EXPECT_EQ(Value(builder, "Tarkel", "CertificationMode"), "0");
  const std::string* value = nullptr;
  ASSERT_TRUE(builder.GetCmdLineArg("certificationmode", value));
  EXPECT_EQ(*value, "0");

  // Without a section the argument is visible to the command-line lookup only; it does not turn up
  // as an entry of Tarkel.
  builder.AddCommandLineArg("productname", "usb2kx");
  EXPECT_EQ(Value(builder, "Tarkel", "productname"), "<missing>");
  ASSERT_TRUE(builder.GetCmdLineArg("ProductName", value));
  EXPECT_EQ(*value, "usb2kx");
}

// The using declaration makes the inherited function callable from the test, without building from
// any file.
class VectorProbe : public CIniArgsBuilder {
 public:
  using CIniArgsBuilder::MakeVector;
};

TEST(IniMakeVectorTest, SplitsADoubleZeroTerminatedList) {
  // The written final zero and the one the compiler appends to a literal together form the double
  // zero that ends the list.
  const char16_t list[] = u"Tarkel\0INCLUDE\0x\0";
  std::vector<std::u16string> lowered;
  VectorProbe::MakeVector(list, 3, lowered, true);
  EXPECT_EQ(lowered, (std::vector<std::u16string>{u"tarkel", u"include", u"x"}));
  std::vector<std::u16string> none;
  // A count of 0 yields nothing even though the list has text, so the count is respected and not
  // just the terminator.
  VectorProbe::MakeVector(list, 0, none, false);
  EXPECT_TRUE(none.empty());
}

}  // namespace
