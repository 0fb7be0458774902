/*
 * Holds the three assertion catalogues to their exact shape and checks how a row is turned into
 * text, logged and passed to an observer. A tag is the index of a row, and the rows and texts of a
 * catalogue are parallel arrays, so an inserted or dropped row shifts every later tag; the counts,
 * block limits and quoted texts catch that. The helpers at the top give the tests one view of all
 * three catalogues. The logging tests use the shared application state and a single process-wide
 * observer, which has to be removed again.
 */
#include <gtest/gtest.h>

#include <benchcore/AppState.h>
#include <desckit/assertions.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <kxtest/capture_logger.h>

namespace {

enum class Catalogue { kUsb2, kUsb3, kUsb4 };

// One catalogue as two parallel arrays: rows[tag] and texts[tag] belong together, and tags run
// from 0 to count - 1.
struct CatalogueView {
  const _USB_assertTypes* rows;
  const char* const* texts;
  uint32_t count;
};

// The default branch serves USB4, so a new enumerator needs a case of its own or it gets the USB4
// tables.
CatalogueView View(Catalogue c) {
  switch (c) {
    case Catalogue::kUsb2: return {AssertionNumbers_A, AssertionDescriptionStrings, kUsb2AssertionRows};
    case Catalogue::kUsb3: return {USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, kUsb3AssertionRows};
    default: return {USB4AssertionNumbers_A, USB4AssertionDescriptionStrings, kUsb4AssertionRows};
  }
}

// Null parts are dropped wherever they stand, so a gap would not show in the result. The shape
// test therefore compares the raw members with the number of parts as well.
std::vector<const char*> Parts(const _USB_assertTypes& row) {
  const char* const all[] = {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5,
                             row.Part6, row.Part7, row.Part8, row.Part9};
  std::vector<const char*> parts;
  for (const char* p : all) {
    if (p) parts.push_back(p);
  }
  return parts;
}

// Joins the prefix and the parts in the form used by the expected values: "USB" with the parts 1,
// 1 and 19 becomes "USB 1.1.19".
std::string Key(const _USB_assertTypes& row) {
  std::string key = row.Prefix;
  const auto parts = Parts(row);
  for (size_t i = 0; i < parts.size(); ++i) key += (i ? "." : " ") + std::string(parts[i]);
  return key;
}

// One entry of the included list: the row is looked up by tag, then both its key, in the form Key
// builds, and its text must match.
struct QuotedText {
  Catalogue catalogue;
  unsigned tag;
  const char* key;
  const char* text;
};

// Every requirement text that the system's documents quote with its tag.
const QuotedText kQuoted[] = {
#include "quoted_assertion_texts.inc"
};

}  // namespace

TEST(AssertionCatalogue, RowCountsPrefixBlocksAndPartsPerRow) {
  // A run of rows with the same prefix; first and last are both inclusive.
  struct Block {
    Catalogue catalogue;
    uint32_t first, last;
    const char* prefix;
    const char* firstKey;
    const char* lastKey;
  };
  // The blocks of a catalogue adjoin without gaps and end at its last row, for example 0 to 414,
  // then 415 to 452, and so on up to 1260 for USB 2. A new row moves the limits of its own block
  // and of all blocks after it.
  const Block blocks[] = {
      {Catalogue::kUsb2, 0, 414, "USB", "USB 1.1.1", "USB 9.6.8.7"},
      {Catalogue::kUsb2, 415, 452, "Hub", "Hub 2.1.1", "Hub 2.3.20"},
      {Catalogue::kUsb2, 453, 475, "HID", "HID 1.1.9", "HID 3.2.80"},
      {Catalogue::kUsb2, 476, 490, "OTG", "OTG 4.2.1", "OTG 4.2.46"},
      {Catalogue::kUsb2, 491, 538, "MSC", "MSC 5.1.1", "MSC 5.8.2"},
      {Catalogue::kUsb2, 539, 1192, "UVC", "UVC 6.1.1", "UVC 6.24.286"},
      {Catalogue::kUsb2, 1193, 1260, "UASP", "UASP 4.1", "UASP 4.68"},
      {Catalogue::kUsb3, 0, 378, "USB3", "USB3 4.4.7.1.1", "USB3 10.2"},
      {Catalogue::kUsb3, 379, 1033, "HUB3", "HUB3 8.4.2.2", "HUB3 11.4.3.1"},
      {Catalogue::kUsb4, 0, 2224, "USB4", "USB4 1.7.1", "USB4 12.6.3.4.1.2"},
  };
  EXPECT_EQ(kUsb2AssertionRows, 1261u);
  EXPECT_EQ(kUsb3AssertionRows, 1034u);
  EXPECT_EQ(kUsb4AssertionRows, 2225u);
  // The highest tag constant plus one must equal the row count, so the constants and the tables
  // have to grow together.
  EXPECT_EQ(USBKX_ASSERTION_LAST + 1u, kUsb2AssertionRows);
  EXPECT_EQ(USB3_ASSERTION_LAST + 1u, kUsb3AssertionRows);
  for (const auto& b : blocks) {
    const auto view = View(b.catalogue);
    for (uint32_t r = b.first; r <= b.last; ++r) ASSERT_STREQ(view.rows[r].Prefix, b.prefix) << r;
    EXPECT_EQ(Key(view.rows[b.first]), b.firstKey);
    EXPECT_EQ(Key(view.rows[b.last]), b.lastKey);
  }

  // Number of parts mapped to number of rows, in the same order as the catalogue array below. Each
  // map adds up to its catalogue's row count: 68 + 845 + 248 + 67 + 33 = 1261 for USB 2.
  const std::map<size_t, uint32_t> expectedParts[] = {
      {{2, 68}, {3, 845}, {4, 248}, {5, 67}, {6, 33}},
      {{2, 2}, {3, 59}, {4, 432}, {5, 453}, {6, 88}},
      {{2, 30}, {3, 54}, {4, 428}, {5, 853}, {6, 724}, {7, 136}},
  };
  const Catalogue all[] = {Catalogue::kUsb2, Catalogue::kUsb3, Catalogue::kUsb4};
  for (int c = 0; c < 3; ++c) {
    const auto view = View(all[c]);
    // The count is found from the table pointer alone, which is how a tag can be checked without
    // passing a length.
    EXPECT_EQ(AssertionRowCount(view.rows), view.count);
    std::map<size_t, uint32_t> parts;
    for (uint32_t r = 0; r < view.count; ++r) {
      const _USB_assertTypes& row = view.rows[r];
      const auto p = Parts(row);
      // A missing key starts at 0, and a part count that is not expected adds a key, so the
      // comparison of the maps fails on it too.
      ++parts[p.size()];
      // Filled from the first: no null part before a non-null one.
      const char* const members[] = {row.Part1, row.Part2, row.Part3, row.Part4, row.Part5,
                                     row.Part6, row.Part7, row.Part8, row.Part9};
      for (size_t i = 0; i < 9; ++i) ASSERT_EQ(members[i] != nullptr, i < p.size()) << Key(row);
      for (const char* part : p) {
        ASSERT_LE(std::strlen(part), 4u);
        // strspn gives the length of the leading run of digits, which equals the whole length only
        // when no other character occurs; "x" is the one exception.
        ASSERT_TRUE(std::strspn(part, "0123456789") == std::strlen(part) || std::strcmp(part, "x") == 0) << part;
      }
      ASSERT_NE(view.texts[r], nullptr);
      ASSERT_LE(std::strlen(view.texts[r]), 551u);
    }
    EXPECT_EQ(parts, expectedParts[c]) << c;
  }
  // USB4 has the one part "x".
  EXPECT_EQ(Key(USB4AssertionNumbers_A[1229]), "USB4 8.2.2.6.x");
  EXPECT_EQ(AssertionRowCount(nullptr), 0u);
}

TEST(AssertionCatalogue, QuotedTextsAreTheRowsTexts) {
  // Without a minimum, an emptied include file would let the loop below pass with little or
  // nothing checked.
  ASSERT_GE(std::size(kQuoted), 11u);
  for (const auto& q : kQuoted) {
    const auto view = View(q.catalogue);
    // This must be a fatal check: the lines after it index both arrays with the tag.
    ASSERT_LT(q.tag, view.count);
    EXPECT_EQ(Key(view.rows[q.tag]), q.key) << q.tag;
    EXPECT_STREQ(view.texts[q.tag], q.text) << q.key;
  }
  // A row without a supplied text names its section.
  EXPECT_STREQ(AssertionDescriptionStrings[8], "Requirement of USB 1.1.19.");
}

TEST(AssertionCatalogue, FormatsEveryPartCountWithEitherSeparator) {
  struct Case {
    Catalogue catalogue;
    unsigned tag;
    // True separates prefix and parts with a colon and a space, "(USB: 1.1.1)"; false uses a dot,
    // "(USB.1.1.1)".
    bool colon;
    const char* expected;
  };
  const Case cases[] = {
      {Catalogue::kUsb2, 0, true,
       "(USB: 1.1.1) Devices must have a corresponding configuration value for a valid configuration index."},
      {Catalogue::kUsb2, 0, false,
       "(USB.1.1.1) Devices must have a corresponding configuration value for a valid configuration index."},
      {Catalogue::kUsb2, 1193, true, "(UASP: 4.1) Device Descriptor shall report Class=0, Subclass=0, and Protocol=0."},
      {Catalogue::kUsb3, 0, true,
       "(USB3: 4.4.7.1.1) An Enhanced SuperSpeed default interface cannot contain an Interrupt endpoint with a "
       "maximum packet size greater than 64."},
      {Catalogue::kUsb4, 24, true,
       "(USB4: 4.1.1.2.3.1.1) A Broadcast RT Transaction shall have the format shown in Table 4-5."},
  };
  for (const auto& c : cases) {
    const auto view = View(c.catalogue);
    EXPECT_EQ(FormatAssertion(c.tag, view.rows, view.texts, c.colon), c.expected);
  }
  // A table of a test module with eight and nine parts, and a row without parts.
  _USB_assertTypes rows[] = {
      {"A", "1", "2", "3", "4", "5", "6", "7", "8", nullptr},
      {"B", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
      {"C", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const char* texts[] = {"eight", "nine", "none"};
  // A table that is none of the three catalogues is formatted as well, with no check of the tag
  // against a known count, so its caller must keep the tag in range.
  EXPECT_EQ(FormatAssertion(0, rows, texts, true), "(A: 1.2.3.4.5.6.7.8) eight");
  EXPECT_EQ(FormatAssertion(1, rows, texts, false), "(B.1.2.3.4.5.6.7.8.9) nine");
  // With no parts the separator goes too, even though the colon is asked for.
  EXPECT_EQ(FormatAssertion(2, rows, texts, true), "(C) none");
}

TEST(AssertionCatalogue, TagsBeyondAKnownCatalogueAreReportedNotRead) {
  // 1261 is the row count and so the first tag past the end; the last valid one is 1260. The
  // message replaces the assertion text and no row is read.
  EXPECT_EQ(FormatAssertion(1261, AssertionNumbers_A, AssertionDescriptionStrings, true),
            "Assertion tag 1261 is not a row of the USB 2 assertion catalogue (1261 rows).");
  EXPECT_EQ(FormatAssertion(5000, USB4AssertionNumbers_A, USB4AssertionDescriptionStrings, true),
            "Assertion tag 5000 is not a row of the USB4 assertion catalogue (2225 rows).");
  // A null table has no catalogue to name, so only the tag is reported.
  EXPECT_EQ(FormatAssertion(3, nullptr, nullptr, true), "Assertion tag 3: no assertion table.");
}

TEST(AssertionCatalogue, LogAssertKeepsOnlyFailAbortAndWarning) {
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_NORMAL);
  struct Case {
    TEST_STATUS given;
    TEST_STATUS written;
  };
  // Statuses with none of the three kept bits, such as the success bit 0x00000001, are written as
  // a failure: logging an assertion never counts as a pass here.
  const Case cases[] = {
      {0x80000000u, 0x80000000u}, {0x04000000u, 0x80000000u}, {0x00000001u, 0x80000000u},
      {0x08000000u, 0x08000000u}, {0x20000000u, 0x80000000u}, {0x40000000u, 0x40000000u},
  };
  for (const auto& c : cases) {
    // A new logger for each case keeps the line count at one and the status free of bits from the
    // case before.
    CaptureLogger logger;
    LogAssert(logger, c.given, 0, AssertionNumbers_A, AssertionDescriptionStrings, true);
    ASSERT_EQ(logger.lines.size(), 1u);
    EXPECT_EQ(logger.lines[0].status, c.written) << std::hex << c.given;
    EXPECT_EQ(logger.lines[0].text,
              "(USB: 1.1.1) Devices must have a corresponding configuration value for a valid configuration index.");
    // Only the written bits are compared, since the logger's overall status may hold others.
    EXPECT_EQ(logger.TestStatus() & c.written, c.written);
  }
  // A long text is measured first, so it is written whole.
  std::string longText(5000, 'x');
  _USB_assertTypes rows[] = {{"L", "1", "2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
  const char* texts[] = {longText.c_str()};
  CaptureLogger logger;
  LogAssert(logger, TEST_STATUS_FAIL, 0, rows, texts, true);
  ASSERT_EQ(logger.lines.size(), 1u);
  // The prefix part is 9 characters, so the whole line is 5009 long.
  EXPECT_EQ(logger.lines[0].text, "(L: 1.2) " + longText);
}

// The observer sees every row with the bits that were logged and the table it
// came from, and nothing once it is taken away.
TEST(AssertionCatalogue, ObserverSeesEachLoggedRowUntilRemoved) {
  CAppState::InitAppState(APP_FAMILY_TARKEL);
  struct Seen {
    TEST_STATUS status;
    unsigned tag;
    const _USB_assertTypes* rows;
  };
  std::vector<Seen> seen;
  // The lambda captures nothing; the vector reaches it through the user pointer, which must stay
  // valid as long as the observer is set.
  SetAssertionObserver(
      [](void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
        static_cast<std::vector<Seen>*>(user)->push_back({status, tag, rows});
      },
      &seen);
  CaptureLogger logger;
  LogAssert(logger, TEST_STATUS_WARNING, 153, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, false);
  LogAssert(logger, 0x00000001u, 7, AssertionNumbers_A, AssertionDescriptionStrings, true);
  // The observer holds the address of a local vector, so it has to go before the test returns. No
  // fatal check stands between setting and removing it, so an early return cannot leave it behind.
  SetAssertionObserver(nullptr, nullptr);
  LogAssert(logger, TEST_STATUS_FAIL, 8, AssertionNumbers_A, AssertionDescriptionStrings, true);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, TEST_STATUS_WARNING);
  EXPECT_EQ(seen[0].tag, 153u);
  EXPECT_EQ(seen[0].rows, USB3AssertionNumbers_A);
  EXPECT_EQ(seen[1].status, TEST_STATUS_FAIL);  // a status without a kept bit is logged as a failure
  EXPECT_EQ(seen[1].tag, 7u);
  EXPECT_EQ(seen[1].rows, AssertionNumbers_A);
  // The third row is still logged: removing the observer changes only who is told, not what is
  // written.
  EXPECT_EQ(logger.lines.size(), 3u);
}
