/*
 * Checks GetVendorName, which looks up a numeric vendor id in a JSON array of objects and copies
 * the matching name into the caller's buffer. Apart from the last test, which reads a ready-made
 * list if there is one, the tests write small files into a temporary folder and run the lookup on
 * them. They compare the return code, the logged lines and whether the buffer was touched.
 */
#include <gtest/gtest.h>

#include <benchcore/AppState.h>
#include <desckit/vendor_name.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <kxtest/capture_logger.h>

namespace fs = std::filesystem;

namespace {

const char* const kHintStart = "This test requires a local copy of the USB Vendor Name File.";

class VendorName : public ::testing::Test {
 protected:
  void SetUp() override {
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
    m_folder = fs::temp_directory_path() / ("desckit-vendors-" + std::to_string(::getpid()));
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
    // One test takes all rights from the folder; if it stops before giving them back, remove_all
    // could not look inside.
    fs::permissions(m_folder, fs::perms::owner_all);
    fs::remove_all(m_folder);
  }
  std::string Write(const std::string& name, const std::string& contents) {
    const fs::path path = m_folder / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }
  RETURN_CODE Lookup(int vid, const std::string& file, int length = 1000) {
    // Fills the buffer with '#' so that a lookup which writes nothing can be told from one that
    // writes an empty name. At least one character is kept, so there is a mark to check even for a
    // length below 1.
    m_buffer.assign(static_cast<size_t>(std::max(length, 1)), '#');
    return GetVendorName(vid, m_buffer.data(), length, &logger, file.c_str());
  }
  std::string Name() const { return m_buffer.c_str(); }

  CaptureLogger logger;
  fs::path m_folder;
  std::string m_buffer;
};

constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);

}  // namespace

TEST_F(VendorName, DecimalIdsFirstMatchAndMalformedEntriesSkipped) {
  // The lookup for 1234 has to pass twelve entries before it matches. Ids are read as decimal
  // digits: "01234" is 1234 despite the zero, while "0x04D2", the same number in hex, and " 1234"
  // with its blank are refused. 65536 is one more than a 16-bit id can hold. "Second" matches too
  // but comes after the first match.
  const std::string file = Write("vendors.json", R"([
    {"name": "Hex Corp", "field_vid": "4660"},
    "not an object",
    {"field_vid": "1"},
    {"name": 5, "field_vid": "1"},
    {"name": "", "field_vid": "1"},
    {"name": "No Vid"},
    {"name": "Number Vid", "field_vid": 1234},
    {"name": "Empty Vid", "field_vid": ""},
    {"name": "Too Big", "field_vid": "65536"},
    {"name": "Hex Text", "field_vid": "12ab"},
    {"name": "Prefixed", "field_vid": "0x04D2"},
    {"name": "Blank", "field_vid": " 1234"},
    {"name": "Decimal Inc", "field_vid": "01234", "extra": true},
    {"name": "Second", "field_vid": "1234"}
  ])");
  EXPECT_EQ(Lookup(1234, file), 0);
  EXPECT_EQ(Name(), "Decimal Inc");
  // 0x1234 is 4660 in decimal, the text of the first entry, so the match comes before the
  // malformed ones.
  EXPECT_EQ(Lookup(0x1234, file), 0);
  EXPECT_EQ(Name(), "Hex Corp");
  const std::string all = logger.All();
  for (const char* line : {"Looking for Vendor Name File: ", "JSON Array value is not an object.",
                           "Couldn't find object member: name.", "Member name is not a string.", "Member name is empty.",
                           "Couldn't find object member: field_vid for vendor No Vid.",
                           "Member field_vid for vendor Number Vid is not a string.",
                           "field_vid is empty for vendor Empty Vid.", "Invalid field_vid: 65536 for vendor Too Big.",
                           "Invalid field_vid: 12ab for vendor Hex Text.",
                           "Invalid field_vid: 0x04D2 for vendor Prefixed.",
                           "Invalid field_vid:  1234 for vendor Blank."}) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(all.find(kHintStart), std::string::npos);
  // Not there: failure without a message of its own, buffer untouched.
  logger.lines.clear();
  EXPECT_EQ(Lookup(4321, file), kFailure);
  EXPECT_EQ(m_buffer[0], '#');
  // The malformed-entry warnings are diagnostic: hidden at the normal level.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  logger.lines.clear();
  EXPECT_EQ(Lookup(1234, file), 0);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].text, "Looking for Vendor Name File: " + file);
}

TEST_F(VendorName, LongNamesAreCutAndTerminated) {
  const std::string file = Write("long.json", R"([{"name": "Abcdefghij", "field_vid": "7"}])");
  // The length includes the terminating zero: 5 leaves room for four characters, and 1 only for
  // the zero, which gives an empty name and still counts as success.
  EXPECT_EQ(Lookup(7, file, 5), 0);
  EXPECT_EQ(Name(), "Abcd");
  EXPECT_EQ(Lookup(7, file, 1), 0);
  EXPECT_EQ(Name(), "");
}

TEST_F(VendorName, FileProblems) {
  struct Case {
    std::string file;
    RETURN_CODE result;
    std::vector<std::string> lines;  // in order; "HINT" for the download hint
  };
  const std::string missing = (m_folder / "missing.json").string();
  const std::string object = Write("object.json", R"({"name": "x", "field_vid": "1"})");
  const std::string broken = Write("broken.json", "[{\"name\": ");
  // The download hint follows when no file could be opened, not when a file was read and its
  // contents are wrong. The broken text is 10 characters long and the parser reports offset 10,
  // the point where the input ends.
  const Case cases[] = {
      {"", static_cast<RETURN_CODE>(0x80008008u), {"Vendor Name File: NULL file name.", "HINT"}},
      {missing, kFailure, {"Looking for Vendor Name File: " + missing, "The Vendor Name File does not exist.", "HINT"}},
      {object, kFailure, {"Looking for Vendor Name File: " + object, "JSON document is not an array."}},
      {broken, kFailure,
       {"Looking for Vendor Name File: " + broken, "Couldn't parse vendor name file " + broken + ".",
        "JSON parse error: 3 (offset: 10)\n"}},
      {m_folder.string(), kFailure,
       {"Looking for Vendor Name File: " + m_folder.string(), "Couldn't open vendor name file " + m_folder.string() + ".",
        "HINT"}},
  };
  for (const auto& c : cases) {
    logger.lines.clear();
    EXPECT_EQ(Lookup(1, c.file), c.result) << c.file;
    ASSERT_EQ(logger.lines.size(), c.lines.size()) << logger.All();
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i] == "HINT") {
        EXPECT_EQ(logger.lines[i].text.rfind(kHintStart, 0), 0u);
      } else {
        EXPECT_EQ(logger.lines[i].text, c.lines[i]);
      }
      // The first line is the "Looking for" notice at info level, unless the file name is empty:
      // then no search starts and the first line is a warning like the rest.
      EXPECT_EQ(logger.lines[i].status, i == 0 && c.file.size() ? TEST_STATUS_INFO : TEST_STATUS_WARNING) << i;
    }
    EXPECT_EQ(m_buffer[0], '#');
  }
  // A null file name is the same as an empty one.
  logger.lines.clear();
  char buffer[8] = "#";
  EXPECT_EQ(GetVendorName(1, buffer, 8, &logger, nullptr), static_cast<RETURN_CODE>(0x80008008u));
  EXPECT_EQ(buffer[0], '#');
}

// The lookup never stops a test: a pipe, a device or a file far too large is
// a file that could not be opened, and nesting of any depth is parsed without
// the stack (the deepest a file nests could otherwise end the process).
TEST_F(VendorName, HostileFilesNeverStopTheTest) {
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a lookup that
  // simply opened it would hang.
  const std::string pipe = (m_folder / "pipe.json").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = Write("huge.json", "[]");
  // One byte over 64 MiB, 67,108,865 in all, is already refused.
  fs::resize_file(huge, (64u << 20) + 1);  // sparse: nothing is written
  for (const std::string& file : {pipe, std::string("/dev/zero"), huge}) {
    logger.lines.clear();
    EXPECT_EQ(Lookup(1, file), kFailure) << file;
    ASSERT_GE(logger.lines.size(), 2u) << logger.All();
    EXPECT_EQ(logger.lines[1].text, "Couldn't open vendor name file " + file + ".");
  }

  constexpr size_t kDepth = 200000;
  const std::string unclosed = Write("unclosed.json", std::string(kDepth, '['));
  const std::string closed = Write("closed.json", std::string(kDepth, '[') + std::string(kDepth, ']'));
  // The only entry of closed.json is an array, not an object, so there is no vendor to find in it.
  // Here a deep array comes first and a usable entry after it, which must still be reached.
  const std::string deepEntry =
      Write("deep_entry.json", "[" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                                   R"(, {"name": "After", "field_vid": "1"}])");
  logger.lines.clear();
  EXPECT_EQ(Lookup(1, unclosed), kFailure);
  ASSERT_GE(logger.lines.size(), 2u) << logger.All();
  EXPECT_EQ(logger.lines[1].text, "Couldn't parse vendor name file " + unclosed + ".");
  EXPECT_EQ(Lookup(1, closed), kFailure);
  EXPECT_EQ(Lookup(1, deepEntry), 0);
  EXPECT_EQ(Name(), "After");
}

TEST_F(VendorName, UnusableBuffersAreRefusedAndFailedStatusQueriesAreRaised) {
  const std::string file = Write("one.json", R"([{"name": "One", "field_vid": "1"}])");
  char buffer[4] = "###";
  // A length of 0 or below gives 0x80008009 and a null buffer 0x80008008. The calls bypass Lookup,
  // which would pass a buffer of its own, and the '#' marks must survive them.
  EXPECT_EQ(GetVendorName(1, buffer, 0, &logger, file.c_str()), static_cast<RETURN_CODE>(0x80008009u));
  EXPECT_EQ(GetVendorName(1, buffer, -5, &logger, file.c_str()), static_cast<RETURN_CODE>(0x80008009u));
  EXPECT_EQ(GetVendorName(1, nullptr, 4, &logger, file.c_str()), static_cast<RETURN_CODE>(0x80008008u));
  EXPECT_STREQ(buffer, "###");
  // A status query that fails for another reason than a missing file (a
  // folder that may not be searched) is raised to the caller.
  if (::geteuid() != 0) {
    // With no rights on the folder, asking for the file's status is denied, which differs from the
    // file being absent. The superuser is let through regardless, hence the condition above.
    fs::permissions(m_folder, fs::perms::none);
    EXPECT_THROW(Lookup(1, file), fs::filesystem_error);
    fs::permissions(m_folder, fs::perms::owner_all);
  }
  // A path that is longer than the system allows fails the query the same way.
  EXPECT_THROW(Lookup(1, std::string(5000, 'a')), fs::filesystem_error);
}

TEST_F(VendorName, TheShippedListNamesRealVendors) {
  // Without the variable the list is looked for in the current directory; if it is not there, the
  // test is skipped and does not fail.
  const char* binDir = std::getenv("KX_TEST_BIN_DIR");
  const fs::path list = fs::path(binDir ? binDir : ".") / "orvane.json";
  if (!fs::exists(list)) GTEST_SKIP() << "no vendor list was made (usb.ids missing)";
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  EXPECT_EQ(Lookup(0x1D6B, list.string()), 0);  // the Linux Foundation's root hubs
  EXPECT_EQ(Name(), "Linux Foundation");
  EXPECT_EQ(logger.lines.size(), 1u);
}
