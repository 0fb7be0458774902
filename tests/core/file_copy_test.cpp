/*
 * Runs KxCopyFile on real files and checks the path prefix functions as plain string rules. The
 * fixture gives a test its own temporary folder holding source.txt, and Path, Write and Read work
 * inside that folder. Successful copies are judged by the returned path and the bytes on disk,
 * refusals by the exact text that ThrownText catches and by the empty optional of the other fail
 * types. The LongPathTest table touches no files and feeds the same inputs in narrow and UTF-16
 * form.
 */
#include <corekit/exceptions.h>
#include <corekit/file_copy.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class KxCopyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corekit-copy-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable storage,
    // and pattern holds the real folder name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    Write("source.txt", "source bytes");
  }

  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports trouble without throwing, so a failed cleanup does not turn
    // into a test failure.
    fs::remove_all(m_root, ignored);
  }

  // Joins the text without normalizing it, which lets tests pass spellings such as
  // "sub/../source.txt" through unchanged.
  std::string Path(const std::string& name) const { return m_root + "/" + name; }

  void Write(const std::string& name, const std::string& contents) const {
    // The temporary stream truncates an existing file and closes at the end of this statement, so
    // the bytes are on file before the next call reads them.
    std::ofstream(Path(name), std::ios::binary) << contents;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The text KxCopyFile throws with fail type 1 (empty when it throws nothing).
  static std::string ThrownText(const std::string& source, const std::string& destination) {
    try {
      KxCopyFile(source, destination, eCopyFailThrow);
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return {};
  }

  std::string m_root;
};

TEST_F(KxCopyFileTest, CopiesToANewOrExistingFileAndReturnsItsPath) {
  for (const char* name : {"new.txt", "existing.txt"}) {
    // The old text has 23 characters and the source 12, so a copy that failed to truncate would
    // leave a visible tail.
    if (std::string(name) == "existing.txt") Write(name, "old and longer contents");
    const std::optional<CSafeString> result = KxCopyFile(Path("source.txt"), Path(name), eCopyFailThrow);
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_STREQ(result->c_str(), Path(name).c_str());
    EXPECT_EQ(Read(Path(name)), "source bytes") << name;
  }
}

TEST_F(KxCopyFileTest, CopiesIntoAFolderUnderTheSourceName) {
  fs::create_directory(Path("folder"));
  Write("folder/source.txt", "replaced");
  // With or without the trailing slash, the result must be the folder, one slash and the source's
  // name. The second pass also overwrites the file left by the first.
  for (const std::string& folder : {Path("folder"), Path("folder/")}) {
    const std::optional<CSafeString> result = KxCopyFile(Path("source.txt"), folder, eCopyFailThrow);
    ASSERT_TRUE(result.has_value()) << folder;
    EXPECT_STREQ(result->c_str(), Path("folder/source.txt").c_str());
    EXPECT_EQ(Read(Path("folder/source.txt")), "source bytes");
  }
}

TEST_F(KxCopyFileTest, CopyOntoItselfCopiesNothingAndReturnsTheTextAsPassed) {
  fs::create_directory(Path("sub"));
  fs::create_symlink(Path("source.txt"), Path("link.txt"));
  ASSERT_EQ(link(Path("source.txt").c_str(), Path("hard.txt").c_str()), 0);
  // These name one file by the same text, a dot-dot path, extra slashes, a symbolic link and a
  // hard link. The hard link has a path of its own, so comparing resolved paths would not detect
  // it; the file's identity has to be compared.
  for (const std::string& destination :
       {Path("source.txt"), Path("sub/../source.txt"), m_root + "//./source.txt", Path("link.txt"),
        Path("hard.txt")}) {
    const std::optional<CSafeString> result = KxCopyFile(Path("source.txt"), destination, eCopyFailThrow);
    ASSERT_TRUE(result.has_value()) << destination;
    EXPECT_STREQ(result->c_str(), destination.c_str());
  }
  // Opening the destination for writing would have truncated the source, as both are the same
  // file.
  EXPECT_EQ(Read(Path("source.txt")), "source bytes");
}

TEST_F(KxCopyFileTest, RefusalsNameTheirReasons) {
  fs::create_directory(Path("folder"));
  // Opening a FIFO for reading normally blocks until a writer appears, so the refusal has to come
  // before the open or this test would hang.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string destination;
    std::string reasons;
  };
  // Reasons add up: the first row has a missing source and a missing destination folder, so the
  // same line appears twice. In the last row the explicit length 3 keeps the NUL inside the
  // destination.
  const Case cases[] = {
      {Path("missing.txt"), Path("no-folder/x.txt"), "\n   does not exist.\n   does not exist."},
      {Path("missing.txt"), Path("copy.txt"), "\n   does not exist."},
      {Path("folder"), Path("copy.txt"), "\n   is a directory."},
      {Path("fifo"), Path("copy.txt"), "\n   is not a standard file type."},
      {Path("source.txt"), Path("no-folder/x.txt"), "\n   does not exist."},
      {Path("source.txt"), Path("source.txt/x.txt"), "\n   does not exist."},
      {Path("source.txt"), Path("fifo"), "\n   is not a regular file."},
      {Path("source.txt"), "corekit-no-such-file.bin", "\n   does not exist."},  // no folder part
      {Path("source.txt"), std::string("a\0b", 3), "\n   couldn't be accessed (unexpected error)."},
  };
  for (const Case& c : cases) {
    // The message shows the destination up to its first NUL, hence c_str(): the 3-byte name in the
    // last row appears as "a".
    const std::string expected =
        "Unable to copy file '" + c.source + "' to ." + std::string(c.destination.c_str()) + "'" + c.reasons + ".";
    EXPECT_EQ(ThrownText(c.source, c.destination), expected);
    EXPECT_FALSE(KxCopyFile(c.source, c.destination, eCopyFailReturnEmpty).has_value()) << expected;
    // The value 7 behaves like eCopyFailReturnEmpty: an empty optional and no exception.
    EXPECT_FALSE(KxCopyFile(c.source, c.destination, static_cast<ECopyFailType>(7)).has_value()) << expected;
  }
  EXPECT_FALSE(fs::exists(Path("copy.txt")));
}

TEST_F(KxCopyFileTest, AFailedCopyReportsTheSystemError) {
  fs::create_directories(Path("folder/source.txt"));  // the copy's place is taken by a folder
  const std::string text = ThrownText(Path("source.txt"), Path("folder"));
  const std::string expectedStart =
      "Unable to copy file '" + Path("source.txt") + "' to ." + Path("folder") + "':\n   status = ";
  // The status number and the system's wording vary by platform, so the fixed start is compared
  // exactly and the rest only for its parentheses.
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(text.find(" ("), std::string::npos);
  EXPECT_EQ(text.back(), ')');
  EXPECT_FALSE(KxCopyFile(Path("source.txt"), Path("folder"), eCopyFailReturnEmpty).has_value());
}

struct PathCase {
  const char* input;
  const char* longPath;
  const char* shortPath;
};

class LongPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LongPathTest, PrefixRulesAreStringRules) {
  const PathCase& c = GetParam();
  EXPECT_STREQ(MakeLongPath(sv_wrapper(c.input)).c_str(), c.longPath);
  EXPECT_STREQ(MakeShortPath(sv_wrapper(c.input)).c_str(), c.shortPath);
  // Widening one char at a time is correct here because the table's inputs are plain ASCII.
  const std::u16string wide(c.input, c.input + std::char_traits<char>::length(c.input));
  EXPECT_STREQ(MakeLongPath(u16sv_wrapper(wide)).c_str(), c.longPath);
  EXPECT_STREQ(MakeShortPath(u16sv_wrapper(wide)).c_str(), c.shortPath);
}

// The prefix goes in front of a drive letter with colon and slash, and in front of the rows that
// start with two backslashes and a name or dot. Drive-relative, rooted, relative and empty paths
// stay as they are. A path that already has the prefix is not given a second one, and the short
// form removes it.
INSTANTIATE_TEST_SUITE_P(
    Table, LongPathTest,
    ::testing::Values(PathCase{R"(C:\data\x.bin)", R"(\\?\C:\data\x.bin)", R"(C:\data\x.bin)"},
                      PathCase{"c:/data/x.bin", R"(\\?\c:/data/x.bin)", "c:/data/x.bin"},
                      PathCase{R"(\\?\C:\data\x.bin)", R"(\\?\C:\data\x.bin)", R"(C:\data\x.bin)"},
                      PathCase{R"(C:x.bin)", R"(C:x.bin)", R"(C:x.bin)"},
                      PathCase{R"(\x.bin)", R"(\x.bin)", R"(\x.bin)"},
                      PathCase{"x.bin", "x.bin", "x.bin"},
                      PathCase{"/usr/x.bin", "/usr/x.bin", "/usr/x.bin"},
                      PathCase{R"(\\server\share\x.bin)", R"(\\?\\\server\share\x.bin)", R"(\\server\share\x.bin)"},
                      PathCase{R"(\\.\COM1)", R"(\\?\\\.\COM1)", R"(\\.\COM1)"},
                      PathCase{R"(\??\C:\x)", R"(\\?\\??\C:\x)", R"(\??\C:\x)"},
                      PathCase{R"(\\\x)", R"(\\\x)", R"(\\\x)"},
                      PathCase{"", "", ""}));

}  // namespace
