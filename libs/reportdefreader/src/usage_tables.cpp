// The usage-page tables: the index file, the usage page files and the lookup.
#include "usage_tables.h"

#include "line_reader.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string_view>

namespace reportdef {
namespace {

// Turns the operator's index file and the page files it lists into an in-memory list of usage
// pages, and answers name lookups from that list. A load runs in two steps: the index gives each
// page its id, name and file, then each file is read to fill in the page's type and entries,
// dropping pages whose file cannot be used. A lookup triggers the load when the list is empty, and
// a tried flag keeps a failed load from repeating until the tables are freed. Faults are queued as
// messages for the caller to take, not shown here.
std::string g_indexFile = "./vell.ini";
// "vell.ini not found" is shown once per process.
bool g_indexMessageShown = false;

// Index lines longer than this are cut (a value keeps 119 characters anyway).
constexpr std::size_t kIndexLineChars = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result points into the caller's characters, so it must not outlive them.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string Cut(std::string_view text, std::size_t chars) {
  return std::string(text.substr(0, chars));
}

// The keys of the first [UsagePages] section, lower-cased, each with its
// first value, as a private-profile reader sees them (names without case,
// blanks around keys and values dropped, one pair of enclosing quotes too).
bool ReadIndexSection(const std::string& path, std::map<std::string, std::string>& keys) {
  LineReader reader(kIndexLineChars);
  if (!reader.Open(path)) return false;
  std::string line;
  bool first = true;
  bool inSection = false;
  bool sectionSeen = false;
  while (reader.Next(line)) {
    std::string_view text(line);
    // A UTF-8 byte order mark can only stand at the start of the file; left in place it would hide
    // a section header on the first line.
    if (first && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    first = false;
    text = Trim(text);
    if (text.empty() || text.front() == ';') continue;
    if (text.front() == '[') {
      const std::size_t close = text.find(']');
      // Without a closing bracket the rest of the line is the name. For "[UsagePages]" the bracket
      // is at 11, so the 10 characters from position 1 are taken.
      const std::string name = Lower(Trim(text.substr(1, close == std::string_view::npos ? text.npos : close - 1)));
      if (inSection) break;  // only the first such section counts
      inSection = !sectionSeen && name == "usagepages";
      sectionSeen = sectionSeen || inSection;
      continue;
    }
    const std::size_t equals = text.find('=');
    if (!inSection || equals == std::string_view::npos) continue;
    std::string_view value = Trim(text.substr(equals + 1));
    // The size check keeps a lone quote from counting as both ends of a pair. Blanks inside the
    // quotes survive, since trimming came first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // emplace leaves an existing key alone, which is what makes the first of duplicate keys win.
    keys.emplace(Lower(Trim(text.substr(0, equals))), std::string(value));
  }
  return true;
}

// "Count" as a private-profile integer: 2 when missing, the leading decimal
// number otherwise (0 when there is none).
long PageCount(const std::map<std::string, std::string>& keys) {
  const auto count = keys.find("count");
  if (count == keys.end()) return 2;
  return std::strtol(count->second.c_str(), nullptr, 10);
}

// One "id,name,file" value.
USAGE_PAGE_TABLE PageFromIndexValue(std::string_view value) {
  // Splits at the first two commas: "1, Desktop ,desk.txt" gives id 1, "Desktop" and "desk.txt".
  // Missing fields come out empty, and anything after a third comma is ignored. The id is decimal,
  // and text without a leading number gives 0.
  value = value.substr(0, kIndexValueChars);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const std::size_t comma = value.find(',');
    field = Trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  USAGE_PAGE_TABLE page;
  const std::string id(fields[0]);
  page.pageId = static_cast<uint32_t>(std::strtol(id.c_str(), nullptr, 10));
  page.name = Cut(fields[1], kIndexFieldChars);
  page.fileName = Cut(fields[2], kIndexFieldChars);
  return page;
}

bool ParseTypeFlag(const std::string& line, UsagePageType& type) {
  if (line == "NORMAL") {
    type = UsagePageType::Normal;
  } else if (line == "REPEATING") {
    type = UsagePageType::Repeating;
  } else if (line == "REPEATING0") {
    type = UsagePageType::Repeating0;
  } else {
    return false;
  }
  return true;
}

// An entry line "hex id<TAB>name"; false for a line that is not one.
bool ParseEntry(const std::string& line, USAGE_ENTRY& entry) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  // At most 19 characters of the id are parsed. Base 16 takes an optional 0x prefix, so "30" and
  // "0x30" both give 48.
  const std::string idText = line.substr(0, tab < 19 ? tab : 19);
  char* end = nullptr;
  const unsigned long long id = std::strtoull(idText.c_str(), &end, 16);
  // No hex digit was consumed, so this is not an entry.
  if (end == idText.c_str()) return false;
  entry.id = static_cast<uint32_t>(id);
  entry.name = line.substr(tab + 1);
  return true;
}

// The entries after the type line. A repeating page keeps its first three.
void ReadEntries(LineReader& reader, USAGE_PAGE_TABLE& page) {
  std::string line;
  while (reader.Next(line)) {
    if (line.front() == ';') continue;
    USAGE_ENTRY entry;
    // Reserved entries are skipped before the limit below is applied, so they do not use up one of
    // a repeating page's places.
    if (!ParseEntry(line, entry) || entry.name == "Reserved" || entry.name == "reserved") continue;
    if (page.type != UsagePageType::Normal && page.entries.size() == kRepeatingEntries) continue;
    page.entries.push_back(std::move(entry));
  }
  // A page without the entries its lookup needs names nothing.
  const std::size_t needed = page.type == UsagePageType::Normal ? 1 : 2;
  // The lookup relies on this flag: it takes the front entry of a normal page and entries 0 and 1
  // of a repeating one without checking the size again.
  page.entriesRead = page.entries.size() >= needed;
}

}  // namespace

UsageTables::PageFileResult UsageTables::ReadPageFile(USAGE_PAGE_TABLE& page) {
  try {
    LineReader reader(kUsageLineChars);
    if (!reader.Open(page.fileName)) {
      Warn("Unable to open " + page.fileName + ".");
      return PageFileResult::Dropped;
    }
    std::string line;
    // The comparison is exact, including case, against the name from the index. A mismatch ends
    // the whole load, while the other faults cost only this page.
    if (!reader.Next(line) || line != page.name) {
      Warn(page.fileName + " is not a Usage Page file: Usage Page Name does not match");
      return PageFileResult::StopLoading;
    }
    if (!reader.Next(line) || !ParseTypeFlag(line, page.type)) {
      Warn(page.fileName + " not a valid Usage Page file: File Type Flag not defined");
      return PageFileResult::Dropped;
    }
    ReadEntries(reader, page);
    return PageFileResult::Read;
  } catch (const std::bad_alloc&) {
    // Gives up the entries first, because building the message needs memory too.
    page.entries.clear();
    page.entries.shrink_to_fit();
    Warn("Unable to allocate memory for " + page.fileName);
    return PageFileResult::Dropped;
  }
}

void UsageTables::SetIndexFileForTesting(const std::string& path) { g_indexFile = path; }
void UsageTables::ForgetIndexMessageForTesting() { g_indexMessageShown = false; }

void UsageTables::LoadUsagePageTables() {
  if (m_loadTried) return;
  // Set before reading, so a load that finds nothing also counts as tried.
  m_loadTried = true;
  ReadIndex();
  ReadPageFiles();
}

void UsageTables::ReadIndex() {
  std::map<std::string, std::string> keys;
  if (!ReadIndexSection(g_indexFile, keys)) {
    if (!g_indexMessageShown) {
      g_indexMessageShown = true;
      Warn("vell.ini not found");
    }
    return;
  }
  const long count = PageCount(keys);
  for (long n = 0; n < count; ++n) {
    const auto value = keys.find("up" + std::to_string(n));
    // Numbering must have no gaps: with UP0 and UP2 but no UP1, only UP0 is loaded. A count of
    // zero or less loads nothing.
    if (value == keys.end() || value->second.empty()) break;
    m_pages.push_back(PageFromIndexValue(value->second));
  }
}

void UsageTables::ReadPageFiles() {
  // The index advances only past a page that was read; erasing one moves the next page into the
  // same position.
  for (std::size_t index = 0; index < m_pages.size();) {
    switch (ReadPageFile(m_pages[index])) {
      case PageFileResult::Read:
        ++index;
        break;
      case PageFileResult::Dropped:
        m_pages.erase(m_pages.begin() + static_cast<std::ptrdiff_t>(index));
        break;
      case PageFileResult::StopLoading:
        // Pages behind this one stay listed but unread, so a lookup gives their page name and
        // leaves the usage unknown.
        m_pages.erase(m_pages.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
  }
}

UsageNames UsageTables::LookupUsageNames(uint32_t page, uint32_t usage) {
  UsageNames names;
  if (m_pages.empty()) LoadUsagePageTables();
  if (m_pages.empty()) return names;
  // A page id that is not listed falls back to the first page, as an unlisted usage does to the
  // first entry of a normal page.
  const USAGE_PAGE_TABLE* table = &m_pages.front();
  for (const USAGE_PAGE_TABLE& candidate : m_pages) {
    if (candidate.pageId == page) {
      table = &candidate;
      break;
    }
  }
  names.pageName = table->name;
  if (!table->entriesRead) return names;
  if (table->type == UsagePageType::Normal) {
    const USAGE_ENTRY* found = &table->entries.front();
    for (const USAGE_ENTRY& entry : table->entries) {
      if (entry.id == usage) {
        found = &entry;
        break;
      }
    }
    names.usageName = found->name;
  } else if (usage == 0) {
    names.usageName = table->entries[0].name;
  } else {
    // With a second entry "Button", usage 3 becomes "Button 3" on a Repeating page and "Button 2"
    // on a Repeating0 page. Usage 0 was handled above, so the subtraction cannot wrap.
    const uint32_t number = table->type == UsagePageType::Repeating0 ? usage - 1 : usage;
    names.usageName = table->entries[1].name + " " + std::to_string(number);
  }
  // Fallback names count as known too; only an empty list or a page without usable entries leaves
  // this true.
  names.unknown = false;
  return names;
}

std::vector<std::string> UsageTables::TakeMessages() {
  std::vector<std::string> messages;
  messages.swap(m_messages);
  return messages;
}

void UsageTables::FreeUsagePageTables() {
  m_pages.clear();
  // Without this reset the next lookup would find the list empty and not reload. Messages not yet
  // taken are kept.
  m_loadTried = false;
}

}  // namespace reportdef
