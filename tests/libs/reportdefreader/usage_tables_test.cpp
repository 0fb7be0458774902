// Usage names from the operator's usage-table files, and the messages of
// their faults.
#include "descriptors.h"
#include "parse_helpers.h"

#include <gtest/gtest.h>

#include <platform/clock.h>
#include <promptkit/dispatcher.h>
#include <promptkit/scripted_host.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace reportdef_test {
namespace {

using reportdef::UsageTables;

// ---- names through the value column ----

struct NameCase {
  const char* name;
  Bytes bytes;
  // Index of the item in parse order, from 0: in the bytes 05 01 09 30, the Usage Page is item 0
  // and the Usage item 1.
  std::size_t item;
  std::string value;
};

class UsageNames : public UsageTableFolder, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UsageNames, ValueColumnNamesTheUsage) {
  const Parsed parsed = Parse(GetParam().bytes);
  EXPECT_EQ(parsed.ValueOf(GetParam().item), GetParam().value);
  EXPECT_TRUE(warnings.Texts().empty());
}

// Page 9 counts from 1, so usage 3 is Button 3 and Usage Maximum 0x10 is Button 16; page 0x0A
// counts from 0, so usage 1 is Instance 0. In both, usage 0 has a name of its own. The extended
// Usage 0B 02 00 09 00 is 0x00090002 in little-endian order: its high word, page 9, overrides the
// page 1 in force, and the text names both page and usage.
INSTANTIATE_TEST_SUITE_P(
    FixtureTables, UsageNames,
    ::testing::Values(
        NameCase{"NormalPageName", {0x05, 0x01}, 0, "Generic Desktop"},
        NameCase{"NormalUsage", {0x05, 0x01, 0x09, 0x30}, 1, "X"},
        NameCase{"NormalUsageAbsentTakesTheFirstEntry", {0x05, 0x01, 0x09, 0x99}, 1, "Undefined"},
        NameCase{"ReservedEntryIsLeftOut", {0x05, 0x01, 0x09, 0x3F}, 1, "Undefined"},
        NameCase{"LastCommentWithoutLineEndIsAComment", {0x05, 0x01, 0x09, 0x38}, 1, "Wheel"},
        NameCase{"RepeatingUsage0", {0x05, 0x09, 0x09, 0x00}, 1, "No Button Pressed"},
        NameCase{"RepeatingUsage3", {0x05, 0x09, 0x09, 0x03}, 1, "Button 3"},
        NameCase{"RepeatingUsageMaximum", {0x05, 0x09, 0x29, 0x10}, 1, "Button 16"},
        NameCase{"Repeating0Usage1", {0x05, 0x0A, 0x09, 0x01}, 1, "Instance 0"},
        NameCase{"Repeating0Usage0", {0x05, 0x0A, 0x09, 0x00}, 1, "Unused"},
        // A page the index lacks reads as the index's first page.
        NameCase{"AbsentPageTakesTheFirstPage", {0x05, 0x07}, 0, "Generic Desktop"},
        NameCase{"ExtendedUsageNamesPageAndUsage", {0x05, 0x01, 0x0B, 0x02, 0x00, 0x09, 0x00}, 1, "Button : Button 2"},
        NameCase{"UsageBeforeAnyUsagePage", {0x09, 0x30}, 0, ""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- faults of the files ----

TEST_F(UsageTableFolder, MissingIndexIsReportedOncePerProcess) {
  std::filesystem::remove("vell.ini");
  const Parsed first = Parse({0x05, 0x01, 0x09, 0x30});
  const Parsed second = Parse({0x05, 0x01});
  // Without tables the page name is empty and the usage reads (Reserved), followed by the number
  // in hexadecimal and decimal: 30h is 48. The parse itself still succeeds.
  EXPECT_EQ(first.ValueOf(0), " -- 1h (1d)");
  EXPECT_EQ(first.ValueOf(1), "(Reserved) -- 30h (48d)");
  EXPECT_EQ(second.ValueOf(0), " -- 1h (1d)");
  EXPECT_EQ(warnings.Texts(), std::vector<std::string>{"vell.ini not found"});
  EXPECT_EQ(first.result, 0);
}

TEST_F(UsageTableFolder, PageFileThatCannotBeOpenedIsDropped) {
  // Section and key names are matched without regard to case, as up0 next to UP1 shows.
  WriteIndex("[usagepages]\ncount=2\nup0=1,Generic Desktop,missing.txt\nUP1=9,Button,button.txt\n");
  const Parsed parsed = Parse({0x05, 0x01, 0x09, 0x30, 0x05, 0x09, 0x09, 0x02});
  EXPECT_EQ(warnings.Texts(), std::vector<std::string>{"Unable to open missing.txt."});
  // Generic Desktop is gone: its id falls back to the first page left.
  EXPECT_EQ(parsed.ValueOf(0), "Button");
  EXPECT_EQ(parsed.ValueOf(3), "Button 2");
}

TEST_F(UsageTableFolder, PageNameMismatchStopsTheLoading) {
  // The faulty page stands between two good ones to tell apart what loads before it and after it:
  // Button keeps its names, while the names of Generic Desktop are not read.
  WriteIndex("[UsagePages]\nCount=3\nUP0=9,Button,button.txt\nUP1=7,Keyboard,keyboard_mismatch.txt\n"
             "UP2=1,Generic Desktop,generic_desktop.txt\n");
  const Parsed parsed = Parse({0x05, 0x09, 0x09, 0x01, 0x05, 0x01, 0x09, 0x30});
  EXPECT_EQ(warnings.Texts(), std::vector<std::string>{
                                  "keyboard_mismatch.txt is not a Usage Page file: Usage Page Name does not match"});
  EXPECT_EQ(parsed.ValueOf(1), "Button 1");
  // The page after it stays, without names.
  EXPECT_EQ(parsed.ValueOf(2), " -- 1h (1d)");
  EXPECT_EQ(parsed.ValueOf(3), "(Reserved) -- 30h (48d)");
}

TEST_F(UsageTableFolder, BadTypeFlagDropsThePageAndLoadingGoesOn) {
  // Unlike a name mismatch, an unknown type flag does not end the loading, so Generic Desktop,
  // listed after LED, still names usage 0x31.
  WriteIndex("[UsagePages]\nCount=2\nUP0=8,LED,led_bad_flag.txt\nUP1=1,Generic Desktop,generic_desktop.txt\n");
  const Parsed parsed = Parse({0x05, 0x01, 0x09, 0x31});
  EXPECT_EQ(warnings.Texts(),
            std::vector<std::string>{"led_bad_flag.txt not a valid Usage Page file: File Type Flag not defined"});
  EXPECT_EQ(parsed.ValueOf(1), "Y");
}

struct TooFewEntriesCase {
  const char* name;
  const char* file;
  const char* pageName;
};

class PagesWithoutUsableEntries : public UsageTableFolder, public ::testing::WithParamInterface<TooFewEntriesCase> {};

TEST_P(PagesWithoutUsableEntries, GiveTheDefaultNames) {
  // The page name varies with the file because the two have to match; a mismatch would give a
  // warning instead of the silent default names.
  WriteIndex(std::string("[UsagePages]\nCount=1\nUP0=1,") + GetParam().pageName + "," + GetParam().file + "\n");
  const Parsed parsed = Parse({0x05, 0x01, 0x09, 0x01});
  // The page name from the index is lost as well: the values read as if no table were there.
  EXPECT_EQ(parsed.ValueOf(0), " -- 1h (1d)");
  EXPECT_EQ(parsed.ValueOf(1), "(Reserved) -- 1h (1d)");
  EXPECT_TRUE(warnings.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, PagesWithoutUsableEntries,
                         ::testing::Values(TooFewEntriesCase{"NormalWithoutEntries", "empty_normal.txt", "Empty"},
                                           TooFewEntriesCase{"RepeatingWithOneEntry", "single_repeating.txt",
                                                             "Single"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsageTableFolder, RepeatingPageKeepsItsFirstThreeEntries) {
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Many,many_repeating.txt\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  ASSERT_EQ(tables.Pages().size(), 1u);
  EXPECT_EQ(tables.Pages()[0].entries.size(), 3u);
  // Usage 4 lies past the three stored entries. Its name is built from the number, so it needs no
  // entry of its own.
  EXPECT_EQ(tables.LookupUsageNames(1, 4).usageName, "Item 4");
}

TEST_F(UsageTableFolder, IndexKeysStopAtTheFirstMissingOrEmptyOne) {
  // Count is an upper bound: UP1 without a value ends the list, so UP2 is not read although it
  // names a usable file.
  WriteIndex("[UsagePages]\nCount=5\nUP0=9,Button,button.txt\nUP1=\nUP2=1,Generic Desktop,generic_desktop.txt\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  ASSERT_EQ(tables.Pages().size(), 1u);
  EXPECT_EQ(tables.Pages()[0].name, "Button");
}

TEST_F(UsageTableFolder, MissingCountMeansTwoPages) {
  // UP2 is present and complete, yet stays out, because without Count the reading ends after UP0
  // and UP1.
  WriteIndex("[UsagePages]\nUP0=9,Button,button.txt\nUP1=10,Ordinal,ordinal.txt\n"
             "UP2=1,Generic Desktop,generic_desktop.txt\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  ASSERT_EQ(tables.Pages().size(), 2u);
  EXPECT_EQ(tables.Pages()[1].name, "Ordinal");
}

TEST_F(UsageTableFolder, OverlongFieldsAndLinesAreCut) {
  const std::string longName(100, 'N');
  WriteIndex("[UsagePages]\nCount=1\nUP0=1," + longName + ",long.txt\n");
  // The index name is cut to 79 characters, and the file's first line holds that cut name, so the
  // two match.
  const std::string cutName(79, 'N');
  // The usage number and the tab take 3 of the line's 120 characters, which leaves 117 for the
  // name; the other 83 are dropped.
  WriteFile("long.txt", cutName + "\nNORMAL\n30\t" + std::string(200, 'x') + "\n31\tAfter\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  ASSERT_EQ(tables.Pages().size(), 1u);
  EXPECT_EQ(tables.Pages()[0].name, cutName);
  // The name keeps what fits in a 120-character line; the rest of that line
  // does not become an entry of its own.
  EXPECT_EQ(tables.LookupUsageNames(1, 0x30).usageName, std::string(117, 'x'));
  EXPECT_EQ(tables.LookupUsageNames(1, 0x31).usageName, "After");
  EXPECT_EQ(tables.Pages()[0].entries.size(), 2u);
}

// The rest of a cut line is dropped whole, even when it reads like an entry.
TEST_F(UsageTableFolder, TheRestOfACutLineIsNoEntryOfItsOwn) {
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Cut,cut.txt\n");
  // Here 3 + 117 characters fill the line exactly, so the cut falls right before 32. Read as a new
  // line, the rest would add usage 0x32 as Tail and make three entries.
  WriteFile("cut.txt", "Cut\nNORMAL\n30\t" + std::string(117, 'x') + "32\tTail\n31\tAfter\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  ASSERT_EQ(tables.Pages().size(), 1u);
  EXPECT_EQ(tables.LookupUsageNames(1, 0x30).usageName, std::string(117, 'x'));
  EXPECT_EQ(tables.LookupUsageNames(1, 0x31).usageName, "After");
  EXPECT_EQ(tables.Pages()[0].entries.size(), 2u);
}

// Loading and freeing the tables leaves no file open.
TEST_F(UsageTableFolder, LoadingLeavesNoFileOpen) {
  auto openFiles = [] {
    std::size_t count = 0;
    // The walk opens a descriptor of its own, which is listed too; it adds the same one to both
    // counts.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  const std::size_t before = openFiles();
  {
    // The tables live in an inner block so that their destructor has run before the second count.
    UsageTables tables;
    tables.LoadUsagePageTables();
    ASSERT_FALSE(tables.Pages().empty());
  }
  EXPECT_EQ(openFiles(), before);
}

// An index written with a byte-order mark, or with its values in quotes,
// reads as the plain one.
TEST_F(UsageTableFolder, AByteOrderMarkAndQuotedValuesAreReadThrough) {
  struct Case {
    const char* name;
    std::string index;
  };
  // The three mark bytes stand before the first section line and must be skipped for the section
  // to be found. The quotes enclose the whole value, commas included, and must come off before the
  // ID and the file name are used.
  for (const Case& c : {Case{"byte-order mark", "\xEF\xBB\xBF[UsagePages]\nCount=1\nUP0=9,Button,button.txt\n"},
                        Case{"quoted", "[UsagePages]\nCount=\"1\"\nUP0=\"9,Button,button.txt\"\n"}}) {
    WriteIndex(c.index);
    UsageTables tables;
    tables.LoadUsagePageTables();
    ASSERT_EQ(tables.Pages().size(), 1u) << c.name;
    EXPECT_EQ(tables.Pages()[0].name, "Button") << c.name;
  }
}

TEST_F(UsageTableFolder, NulInsideALineEndsItWithoutStoppingTheReading) {
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Nul,nul.txt\n");
  // The length is given because the text holds a NUL: 4 + 7 + 10 + 5 = 26 characters. Built from
  // the pointer alone, the string would end after X, and the line for usage 31 would not reach the
  // file.
  WriteFile("nul.txt", std::string("Nul\nNORMAL\n30\tX\0junk\n31\tY\n", 26));
  UsageTables tables;
  tables.LoadUsagePageTables();
  EXPECT_EQ(tables.LookupUsageNames(1, 0x30).usageName, "X");
  EXPECT_EQ(tables.LookupUsageNames(1, 0x31).usageName, "Y");
}

TEST_F(UsageTableFolder, FifoAsPageFileIsRefusedWithoutBlocking) {
  // Nobody writes to the FIFO, so a plain blocking open for reading would wait forever and hang
  // the test.
  ASSERT_EQ(::mkfifo("fifo.txt", 0600), 0);
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Fifo,fifo.txt\n");
  UsageTables tables;
  tables.LoadUsagePageTables();
  EXPECT_TRUE(tables.Pages().empty());
  EXPECT_EQ(tables.TakeMessages(), std::vector<std::string>{"Unable to open fifo.txt."});
}

TEST_F(UsageTableFolder, TablesAreReadOncePerParseAndFreedAtItsEnd) {
  std::filesystem::remove("vell.ini");
  UsageTables tables;
  // The first lookup reads the index by itself and leaves the message; the second finds the
  // attempt already made and adds none.
  tables.LookupUsageNames(1, 0);
  tables.LookupUsageNames(1, 1);
  EXPECT_EQ(tables.TakeMessages(), std::vector<std::string>{"vell.ini not found"});
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Generic Desktop,generic_desktop.txt\n");
  EXPECT_TRUE(tables.LookupUsageNames(1, 0x30).unknown);  // no second read within the same parse
  // Freeing also forgets the failed attempt, so the next lookup reads the index that exists by
  // now.
  tables.FreeUsagePageTables();
  EXPECT_EQ(tables.LookupUsageNames(1, 0x30).usageName, "X");
}

// ---- where the messages go ----

TEST_F(UsageTableFolder, MessagesOfAParseComeInFileOrder) {
  WriteIndex("[UsagePages]\nCount=3\nUP0=1,Generic Desktop,missing.txt\nUP1=8,LED,led_bad_flag.txt\n"
             "UP2=9,Button,button.txt\n");
  Parse({0x05, 0x09});
  EXPECT_EQ(warnings.Texts(),
            (std::vector<std::string>{"Unable to open missing.txt.",
                                      "led_bad_flag.txt not a valid Usage Page file: File Type Flag not defined"}));
}

TEST_F(UsageTableFolder, WithoutPromptHostMessagesGoToStderr) {
  std::filesystem::remove("vell.ini");
  // With the dialogs running, the message would go to a box and stderr would stay empty, as the
  // next test shows.
  ASSERT_FALSE(HelperDialogsRunning());
  ::testing::internal::CaptureStderr();
  Parse({0x05, 0x01});
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("vell.ini not found"), std::string::npos);
}

TEST_F(UsageTableFolder, WithPromptHostTheOperatorAnswersAWarningBox) {
  // The box waits for the operator without holding the library: another
  // thread's query goes through meanwhile.
  kx::platform::SetTimeScaleForTesting(0.01);
  auto host = std::make_shared<promptkit::CScriptedPromptHost>();
  ASSERT_EQ(InitHelperDialogs(host), 0);
  // The start value is neither 0 nor -1, the results iGetFieldInfo gives in these tests, so a
  // query that did not run would show.
  std::atomic<int32_t> queried{-2};
  host->Push(promptkit::ScriptStep::Ok()
                 .After(200)
                 .Expect(promptkit::PromptKind::Information)
                 .First([&](const promptkit::PromptRecord&) {
                   std::thread other([&] {
                     FIELD_QUERY query{};
                     queried = iGetFieldInfo(&query);
                   });
                   // Joining inside the step keeps the box open until the query returns. If the
                   // parse held the library's lock while the box waits, the query could not finish
                   // and neither would the test.
                   other.join();
                 }));
  WriteIndex("[UsagePages]\nCount=1\nUP0=1,Generic Desktop,missing.txt\n");
  ::testing::internal::CaptureStderr();
  Parse({0x05, 0x01});
  const std::string written = ::testing::internal::GetCapturedStderr();
  // Dialogs and time scale are put back before the transcript is checked, since a failing ASSERT
  // leaves the test at once and later tests would inherit them.
  CleanupHelperDialogs();
  kx::platform::SetTimeScaleForTesting(1.0);
  const auto transcript = host->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].text, u"Unable to open missing.txt.");
  EXPECT_TRUE(transcript[0].userInputReceived);
  EXPECT_TRUE(written.empty()) << written;
  EXPECT_TRUE(host->Mismatches().empty());
  EXPECT_EQ(queried.load(), 0);
}

}  // namespace
}  // namespace reportdef_test
