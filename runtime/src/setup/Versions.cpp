// The banner lines of a run: the operating system and the version of each
// file of the engine.
#include <benchcore/SuiteSetup.h>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr COLORREF kVersionColor = 0x005F0000;
constexpr size_t kMaxOsReleaseBytes = 64 * 1024;  // the file is a few hundred bytes; more is not an os-release

std::mutex g_osReleaseLock;
std::string g_osReleasePath = "/etc/os-release";

std::string OsReleasePath() {
  std::lock_guard<std::mutex> lock(g_osReleaseLock);
  return g_osReleasePath;
}

// ---- versions ---------------------------------------------------------------------

// "CoreKit.dll", "dir/Workbench.exe", "libPlanReader.so" -> "CoreKit", "Workbench", "PlanReader".
std::string ModuleStem(std::string_view fileName) {
  const size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const size_t dot = fileName.find('.');
  if (dot != std::string_view::npos) fileName = fileName.substr(0, dot);
  if (fileName.substr(0, 3) == "lib") fileName.remove_prefix(3);
  return std::string(fileName);
}

bool IsIdentifier(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

using VersionFunction = const char* (*)();

VersionFunction LookUpIn(void* handle, const std::string& symbol) {
  return reinterpret_cast<VersionFunction>(::dlsym(handle, symbol.c_str()));
}

// The files of the loaded objects whose name has the stem wanted. A plug-in
// is loaded with its symbols kept local, so the global look-up does not see
// it: each such object is then asked by its own handle (outside the walk,
// which holds the loader's lock).
struct LoadedObjectSearch {
  const std::string* stem;
  std::vector<std::string> files;
};

int NoteLoadedObject(struct dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* search = static_cast<LoadedObjectSearch*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' && ModuleStem(info->dlpi_name) == *search->stem) {
    search->files.emplace_back(info->dlpi_name);
  }
  return 0;
}

VersionFunction LookUpInLoadedObjects(const std::string& stem, const std::string& symbol) {
  LoadedObjectSearch search{&stem, {}};
  ::dl_iterate_phdr(NoteLoadedObject, &search);
  for (const std::string& file : search.files) {
    void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    VersionFunction function = LookUpIn(handle, symbol);
    ::dlclose(handle);  // only drops the count NOLOAD added
    if (function != nullptr) return function;
  }
  return nullptr;
}

// The version a loaded library compiled in, if it exports one. Only files
// already in the process are asked: nothing is loaded to read a version.
std::optional<std::string> CompiledInVersion(const char* fileName) {
  const std::string stem = ModuleStem(fileName);
  if (!IsIdentifier(stem)) return std::nullopt;
  const std::string symbol = "KxVersion_" + stem;
  VersionFunction function = LookUpIn(RTLD_DEFAULT, symbol);
  if (function == nullptr) function = LookUpInLoadedObjects(stem, symbol);
  if (function == nullptr) return std::nullopt;
  const char* version = function();
  if (version == nullptr) return std::nullopt;
  return std::string(version);
}

// "1,2,3,4" (at least two numbers) or "1.2.3.4" (at least one) -> "1.2.3.4",
// numbers not given being 0.
std::optional<std::string> VersionText(const std::string& raw) {
  int part[4] = {0, 0, 0, 0};
  if (std::sscanf(raw.c_str(), "%d,%d,%d,%d", &part[0], &part[1], &part[2], &part[3]) < 2) {
    part[0] = part[1] = part[2] = part[3] = 0;
    if (std::sscanf(raw.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]) < 1) return std::nullopt;
  }
  return std::string(CFormattedString().Format("%d.%d.%d.%d", part[0], part[1], part[2], part[3]));
}

// ---- the operating system ---------------------------------------------------------

// One value of an os-release file: KEY=value, the value maybe quoted, with
// backslash escapes inside double quotes.
std::optional<std::string> OsReleaseValue(const std::string& contents, const std::string& key) {
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string_view line(contents.data() + start, end - start);
    start = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string value;
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    return value;
  }
  return std::nullopt;
}

// Reads the file (bounded); false with errno's text in `error` when it cannot.
bool ReadOsRelease(const std::string& path, std::string& contents, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  contents.resize(kMaxOsReleaseBytes);
  contents.resize(std::fread(contents.data(), 1, contents.size(), file));
  std::fclose(file);
  return true;
}

// The line that says which part of the operating-system line is unknown.
void ReadFailure(KXLogger* logger, const std::string& reason, const std::string& key) {
  logger->DoWrite(TEST_STATUS_ERROR, KX_VERBOSITY_QUIET, nullptr,
                  CFormattedString().Format("OS Release Read Error: %s  key = %s.\n", reason.c_str(), key.c_str()));
}

}  // namespace

void Common_DisplayOSVersionInfo(KXLogger* logger) {
  if (logger == nullptr) throw KXRunTimeException("INTERNAL ERROR: null KXLogger ptr.");
  const std::string path = OsReleasePath();
  std::string contents;
  std::string error;
  const bool read = ReadOsRelease(path, contents, error);
  const std::optional<std::string> name = read ? OsReleaseValue(contents, "NAME") : std::nullopt;
  std::optional<std::string> version = read ? OsReleaseValue(contents, "VERSION_ID") : std::nullopt;
  if (!version) {
    ReadFailure(logger, read ? std::string("value not present") : error, path + " VERSION_ID");
    version = "<Unknown OS>";
  }
  std::string build = "<Unknown Build>";
  struct utsname system {};
  if (::uname(&system) == 0) {
    build = system.release;
  } else {
    ReadFailure(logger, std::strerror(errno), "uname release");
  }
  CFormattedString line;
  line.Format("%s Version %s (OS Build %s)", name ? name->c_str() : "Linux", version->c_str(), build.c_str());
  logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, line.c_str());
}

void Common_DisplayEngineFileVersions(KXLogger* logger) {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem("\n", nullptr);
  for (const char* file : {"Workbench.exe", "CoreKit.dll", "PromptKit.dll", "BenchCore.dll", "PlanReader.dll"}) {
    Common_DisplayFileVersion(file, logger);
  }
}

void Common_DisplayFileVersion(const char* fileName, KXLogger* logger) {
  if (fileName == nullptr) fileName = "";
  const std::optional<std::string> raw = CompiledInVersion(fileName);
  const std::optional<std::string> version = raw ? VersionText(*raw) : std::nullopt;
  if (!version) {
    if (logger != nullptr) {
      logger->DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_QUIET, nullptr,
                      CFormattedString().Format("Could not get version information for %s\n", fileName));
    }
    CUIUpdate::DoUpdate(false, false);
    return;
  }
  CFormattedString line;
  line.Format("%s ver %s", fileName, version->c_str());
  if (logger != nullptr) {
    CFormatInfo format;
    format.setColor(kVersionColor);
    logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_QUIET, &format, line.c_str());
  }
  if (CTestSuiteLog* report = CAppState::TestSuiteLog()) report->AddMeta("Test-Version", line.c_str());
  CUIUpdate::DoUpdate(false, false);
}

void Common_DisplayFileVersion(const std::string& fileName, KXLogger* logger) {
  Common_DisplayFileVersion(fileName.c_str(), logger);
}

void SetOsReleasePathForTesting(const char* path) {
  std::lock_guard<std::mutex> lock(g_osReleaseLock);
  g_osReleasePath = path != nullptr ? path : "/etc/os-release";
}
