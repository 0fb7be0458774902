// The usage-page tables: page and usage names read from the operator's files.
//
// Index file "./vell.ini", section "UsagePages": "Count" (2 when missing) and
// keys UP0, UP1, ... each "page id,page name,usage page file". Usage page
// file: line 1 the page name, line 2 "NORMAL", "REPEATING" or "REPEATING0",
// then comments (";...") and entries "hex id<TAB>name". A NORMAL page names
// usages by id (the first entry is the fallback); a REPEATING page names
// usage 0 by its first entry and usage n by "<second entry> n" (n - 1 for
// REPEATING0).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reportdef {

enum class UsagePageType { Normal, Repeating, Repeating0 };

struct USAGE_ENTRY {
  uint32_t id = 0;
  std::string name;
};

struct USAGE_PAGE_TABLE {
  uint32_t pageId = 0;
  std::string name;      // at most 79 characters
  std::string fileName;  // at most 79 characters
  UsagePageType type = UsagePageType::Normal;
  bool entriesRead = false;  // the page's file was read and gave usable entries
  std::vector<USAGE_ENTRY> entries;
};

struct UsageNames {
  std::string pageName = "UNKNOWN";
  std::string usageName = "(Reserved)";
  bool unknown = true;
};

// Limits of the file formats.
constexpr std::size_t kIndexValueChars = 119;
constexpr std::size_t kIndexFieldChars = 79;
constexpr std::size_t kUsageLineChars = 120;
constexpr std::size_t kRepeatingEntries = 3;

class UsageTables {
 public:
  // Reads the index file and every page file of it (once per parse: a
  // second call before Free does nothing).
  void LoadUsagePageTables();
  // Names of (page, usage); loads the tables on first use.
  UsageNames LookupUsageNames(uint32_t page, uint32_t usage);
  // Empties the list; the next lookup reads the files again.
  void FreeUsagePageTables();

  const std::vector<USAGE_PAGE_TABLE>& Pages() const { return m_pages; }
  // The fault messages of the loads so far, oldest first; the list empties.
  // They are shown by the caller once it holds no lock of the library, since
  // a warning box waits for a person.
  std::vector<std::string> TakeMessages();

  // The index file's name (tests point it elsewhere); "./vell.ini".
  static void SetIndexFileForTesting(const std::string& path);
  // Lets "vell.ini not found" be shown again, as in a new process.
  static void ForgetIndexMessageForTesting();

 private:
  void ReadIndex();
  void ReadPageFiles();
  enum class PageFileResult { Read, Dropped, StopLoading };
  PageFileResult ReadPageFile(USAGE_PAGE_TABLE& page);
  void Warn(std::string text) { m_messages.push_back(std::move(text)); }

  std::vector<USAGE_PAGE_TABLE> m_pages;
  bool m_loadTried = false;
  std::vector<std::string> m_messages;
};

}  // namespace reportdef
