// The ini-argument builder: ini files with includes, the registry's
// certification mode and the command line.
#include <planreader/reader/IniArgsBuilder.h>

#include <platform/utf.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

namespace {

namespace fs = std::filesystem;

struct IniEntry {
  std::string key;
  std::string value;
};

struct IniSection {
  std::string name;
  std::vector<IniEntry> entries;
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view text, std::string_view lowerWord) noexcept {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Reads a whole regular file of at most `limit` bytes. A pipe or device is
// never opened for blocking reads, so a hostile path cannot hang start-up.
bool ReadWholeFile(const std::string& path, uint64_t limit, std::string& content, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    why = "not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(status.st_size) > limit) {
    ::close(fd);
    why = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  content.clear();
  char chunk[8192];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
    if (content.size() > limit) {
      ::close(fd);
      why = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
  ::close(fd);
  return true;
}

// The file's text as UTF-8: a UTF-16 file (with its byte-order mark) is
// converted, a UTF-8 byte-order mark is dropped.
std::string DecodeText(const std::string& bytes) {
  const auto byteAt = [&bytes](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) return bytes.substr(3);
  if (bytes.size() >= 2 && ((byteAt(0) == 0xFF && byteAt(1) == 0xFE) || (byteAt(0) == 0xFE && byteAt(1) == 0xFF))) {
    const bool littleEndian = byteAt(0) == 0xFF;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const uint16_t unit = littleEndian ? static_cast<uint16_t>(byteAt(i) | (byteAt(i + 1) << 8))
                                         : static_cast<uint16_t>((byteAt(i) << 8) | byteAt(i + 1));
      wide.push_back(static_cast<char16_t>(unit));
    }
    return Utf16ToUtf8(wide);
  }
  return bytes;
}

// Sections in file order, each occurrence with its own entries. Lines before
// the first section, comment lines and lines without "=" are skipped.
std::vector<IniSection> ParseIniText(std::string_view text) {
  std::vector<IniSection> sections;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      sections.push_back(IniSection{std::string(Trim(name)), {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (sections.empty() || equals == std::string_view::npos) continue;
    sections.back().entries.push_back(
        IniEntry{std::string(Trim(line.substr(0, equals))), std::string(Trim(line.substr(equals + 1)))});
  }
  return sections;
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The file a path names: the path itself, or with "*" or "?" in its last
// component the first matching regular file in name order (matched without
// regard to case). Empty when nothing matches.
std::string FindFirstFile(const std::string& path) {
  const fs::path asGiven(path);
  const std::string pattern = asGiven.filename().string();
  if (!HasWildcard(pattern)) {
    std::error_code error;
    return fs::is_regular_file(asGiven, error) ? path : std::string();
  }
  const fs::path folder = asGiven.has_parent_path() ? asGiven.parent_path() : fs::path(".");
  std::vector<std::string> matches;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0 && it->is_regular_file(typeError)) {
      matches.push_back(name);
    }
  }
  if (matches.empty()) return std::string();
  return (folder / *std::min_element(matches.begin(), matches.end())).string();
}

std::string FullPath(const std::string& path) {
  std::error_code error;
  fs::path full = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) full = fs::absolute(path, error);
  return full.string();
}

}  // namespace

CIniArgsBuilder::CIniArgsBuilder(const std::string& path) {
  Reload(Utf8ToUtf16(path));
  ReloadRegistry();
}

CIniArgsBuilder::CIniArgsBuilder(const CIniArgsBuilder& other) = default;

CIniArgsBuilder& CIniArgsBuilder::operator=(const CIniArgsBuilder& other) {
  if (this != &other) {
    CIniArgs::operator=(other);
    m_LastIniFile = other.m_LastIniFile;
    m_Loaded = other.m_Loaded;
    m_LastError = other.m_LastError;
    m_ReadFiles = other.m_ReadFiles;
    m_Depth = other.m_Depth;
  }
  return *this;
}

CIniArgsBuilder::~CIniArgsBuilder() = default;

void CIniArgsBuilder::AddCommandLineArg(const std::string& key, const std::string& value) {
  std::string lowerKey(key);
  toLower(lowerKey);
  m_CommandLineValues[lowerKey] = value;
}

void CIniArgsBuilder::AddCommandLineArg(const std::string& section, const std::string& key, const std::string& value) {
  AddCommandLineArg(key, value);
  AddArg(section, key, value);
}

void CIniArgsBuilder::MakeVector(const char16_t* list, uint64_t count, std::vector<std::u16string>& out, bool lower) {
  if (list == nullptr || count == 0) return;
  for (const char16_t* entry = list; *entry != u'\0';) {
    std::u16string text(entry);
    entry += text.size() + 1;
    if (lower) toLower(text);
    out.push_back(std::move(text));
  }
}

void CIniArgsBuilder::Reload(const std::u16string& path) {
  m_ReadFiles.clear();
  m_Depth = 0;
  m_LastError.clear();
  m_Loaded = false;
  ReadFile(path);
}

void CIniArgsBuilder::Fail(const std::u16string& path, std::string reason) {
  m_Loaded = false;
  m_LastIniFile = path.empty() ? std::u16string(u"(null)") : path;
  m_LastError = std::move(reason);
}

void CIniArgsBuilder::ReadFile(const std::u16string& path) {
  // Every read discards what was collected before it: an Include section
  // placed first thus gives a base that the including file overrides.
  m_SectionValues.clear();
  // Once a file of this build failed, the flag and the path keep naming it,
  // so that a later include that succeeds cannot hide the failure.
  const bool failedBefore = !m_LastError.empty();
  if (!failedBefore) m_LastIniFile = path.empty() ? std::u16string(u"(null)") : path;
  if (path.empty()) {
    if (!failedBefore) Fail(path, "No ini file was named.");
    return;
  }
  const std::string named = Utf16ToUtf8(path);
  const std::string found = FindFirstFile(named);
  if (found.empty()) {
    if (!failedBefore) Fail(path, "Ini file \"" + named + "\" not found.");
    return;
  }
  const std::string full = FullPath(found);
  // A file this build has read already is not read again: a repeated or a
  // circular include only discards, as every read does.
  if (std::find(m_ReadFiles.begin(), m_ReadFiles.end(), full) != m_ReadFiles.end()) return;
  if (m_Depth >= MAX_INCLUDE_DEPTH) {
    if (!failedBefore) Fail(path, "Ini file includes nest more than " + std::to_string(MAX_INCLUDE_DEPTH) + " deep.");
    return;
  }
  std::string bytes;
  std::string why;
  if (!ReadWholeFile(full, MAX_INI_FILE_BYTES, bytes, why)) {
    if (!failedBefore) Fail(path, "Ini file \"" + named + "\" cannot be read: " + why);
    return;
  }
  if (!failedBefore) m_Loaded = true;
  m_ReadFiles.push_back(full);

  ++m_Depth;
  for (const IniSection& section : ParseIniText(DecodeText(bytes))) {
    const bool include = EqualsNoCase(section.name, "include");
    for (const IniEntry& entry : section.entries) {
      AddArg(section.name, entry.key, entry.value);
      if (include && EqualsNoCase(entry.key, "file") && !entry.value.empty()) ReadFile(Utf8ToUtf16(entry.value));
    }
  }
  --m_Depth;
}
