// Loading test and hook modules by their suite names, and looking up their
// exports.
#include <planreader/engine/DLLWrapper.h>

#include <planreader/engine/EngineMessages.h>

#include <benchcore/UIUpdate.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <utility>

#include "EngineText.h"

using kx::engine::Format;
using kx::engine::U16;
using kx::engine::U8;

namespace {

// Guards g_folderForTesting, which tests may set while other threads resolve names.
std::mutex g_folderLock;
// The first load gets 1, so a serial of 0 means that no module is loaded.
std::atomic<uint64_t> g_lastLoadSerial{0};
std::string g_folderForTesting;

bool EndsWithDll(std::u16string_view name) {
  // A bare ".dll" has no name before the extension and does not count.
  if (name.size() <= 4) return false;
  const std::u16string_view extension = name.substr(name.size() - 4);
  const char16_t* expected = u".dll";
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = extension[i];
    // Only ASCII letters are folded, so ".DLL" and ".Dll" match regardless of locale.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != expected[i]) return false;
  }
  return true;
}

// Compares device and inode, so two spellings of a path, or a symbolic link and its target, count
// as one file. A null or a path that cannot be read is never equal to anything.
bool SameFile(const char* a, const char* b) {
  struct stat first {};
  struct stat second {};
  return a != nullptr && b != nullptr && ::stat(a, &first) == 0 && ::stat(b, &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// "/opt/a.so" gives "/opt", "/a.so" gives "/" and "a.so" gives ".".
std::string FolderOf(const char* file) {
  const std::string path(file);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The file of the loaded object `handle` stands for.
const char* ModuleFile(void* handle) {
  // The returned name belongs to the loader and is valid only while the module stays loaded. A
  // null result makes SameFile answer false.
  struct link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return map->l_name;
}

}  // namespace

std::string CDLLWrapper::ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_folderLock);
    if (!g_folderForTesting.empty()) return g_folderForTesting;
  }
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : exe.substr(0, slash));
}

void CDLLWrapper::SetProgramFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderLock);
  g_folderForTesting = folder;
}

bool CDLLWrapper::ResolveModulePath(std::u16string_view name, std::string& path, uint32_t& errorCode,
                                    std::string& diagnostic) {
  path.clear();
  // A NUL would cut the name short once it is passed on as a C string, and a different file could
  // be loaded. The path stays empty on this failure.
  if (name.find(u'\0') != std::u16string_view::npos) {
    errorCode = KX_ERROR_INVALID_NAME;
    diagnostic = "The module name '" + U8(name) + "' holds a NUL character.\n";
    return false;
  }
  // The name goes to the loader as the suite gives it, in this system's
  // form: a backslash separates folders, a file name without an extension
  // takes ".dll", and a ".dll" is the ".so" built from it. A plain name is
  // found in the program folder, a relative path from the current folder.
  std::string file = U8(name);
  std::replace(file.begin(), file.end(), '\\', '/');
  const size_t slash = file.rfind('/');
  // Only the part after the last slash is searched, so a dot in a folder does not pass for an
  // extension: "v1.2\mod" becomes "v1.2/mod.dll" here and "v1.2/mod.so" below. A name like "mod.x"
  // is kept as it is.
  if (file.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos) file += ".dll";
  if (EndsWithDll(U16(file))) file.replace(file.size() - 4, 4, ".so");
  // The slash position found earlier still holds, because the steps since then changed only the
  // end of the name.
  if (slash == std::string::npos) {
    path = ProgramFolder() + "/" + file;
  } else if (file.front() == '/') {
    path = file;
  } else {
    // If the current folder cannot be read, its path is empty and the name stays relative.
    std::error_code ignored;
    path = (std::filesystem::current_path(ignored) / file).string();
  }
  errorCode = 0;
  diagnostic.clear();
  return true;
}

CDLLWrapper::CDLLWrapper(const char16_t* name, bool showError) {
  if (name != nullptr) Load(name, showError);
}

CDLLWrapper::CDLLWrapper(const std::u16string& name, bool showError) { Load(name, showError); }

// The cached addresses belong to the module and move with its handle. The source keeps a null
// handle, so its destructor does not close the module a second time.
CDLLWrapper::CDLLWrapper(CDLLWrapper&& other) noexcept
    : m_hModule(std::exchange(other.m_hModule, nullptr)),
      m_LoadSerial(std::exchange(other.m_LoadSerial, 0)),
      m_WideExports(std::exchange(other.m_WideExports, {})),
      m_Exports(std::exchange(other.m_Exports, {})),
      m_Diagnostic(std::move(other.m_Diagnostic)),
      m_ErrorCode(std::exchange(other.m_ErrorCode, 0)),
      m_Path(std::move(other.m_Path)) {}

CDLLWrapper& CDLLWrapper::operator=(CDLLWrapper&& other) noexcept {
  // Release would otherwise close the very module that is to be kept.
  if (this == &other) return *this;
  Release();
  m_hModule = std::exchange(other.m_hModule, nullptr);
  m_LoadSerial = std::exchange(other.m_LoadSerial, 0);
  {
    // Takes both locks together, so two opposite assignments cannot deadlock. Release has to come
    // before this, as it takes m_ExportsLock itself.
    std::scoped_lock lock(m_ExportsLock, other.m_ExportsLock);
    m_WideExports = std::exchange(other.m_WideExports, {});
    m_Exports = std::exchange(other.m_Exports, {});
  }
  m_Diagnostic = std::move(other.m_Diagnostic);
  m_ErrorCode = std::exchange(other.m_ErrorCode, 0);
  m_Path = std::move(other.m_Path);
  return *this;
}

CDLLWrapper::~CDLLWrapper() { Release(); }

void CDLLWrapper::Release() noexcept {
  if (m_hModule != nullptr) dlclose(m_hModule);
  m_hModule = nullptr;
  m_LoadSerial = 0;
  // The cached addresses point into the closed module and must not be handed out again. Path,
  // error code and diagnostic remain readable.
  std::lock_guard<std::mutex> lock(m_ExportsLock);
  m_WideExports.clear();
  m_Exports.clear();
}

void CDLLWrapper::Load(std::u16string_view name, bool showError) {
  // An empty name loads nothing and is not reported as an error.
  if (name.empty()) return;
  std::string diagnostic;
  if (ResolveModulePath(name, m_Path, m_ErrorCode, diagnostic)) {
    struct stat info {};
    // Checked before dlopen so that a missing file and a file that will not load get different
    // error codes. A folder counts as missing too.
    if (stat(m_Path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      m_ErrorCode = KX_ERROR_MOD_NOT_FOUND;
      diagnostic = "The specified module could not be found: " + m_Path + "\n";
    } else {
      // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a test; RTLD_LOCAL
      // keeps the module's symbols from satisfying references in modules loaded later.
      m_hModule = dlopen(m_Path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (m_hModule != nullptr) {
        // fetch_add returns the old value, hence the 1 added. Each successful load gets its own
        // serial, even if the loader hands back a handle it used before; relaxed order is enough
        // for a plain counter.
        m_LoadSerial = g_lastLoadSerial.fetch_add(1, std::memory_order_relaxed) + 1;
        return;
      }
      // Read straight after the failed dlopen, because a later loader call can replace the
      // message.
      const char* reason = dlerror();
      m_ErrorCode = KX_ERROR_BAD_EXE_FORMAT;
      diagnostic = std::string("The module could not be loaded: ") + (reason != nullptr ? reason : m_Path.c_str()) +
                   "\n";
    }
  }
  // Reached only when the load failed; the text is kept even if no dialog is wanted.
  m_Diagnostic = CSafeString(diagnostic.c_str());
  if (!showError) return;
  const std::string text =
      Format("Couldn't load %s.\n\nLoad failed with error %u: %s", U8(name).c_str(), m_ErrorCode, diagnostic.c_str());
  CUIUpdate::GetUIUpdate()->UpdateUI(true, false);
  ShowMessageDialog(U16(text), u"DLL Load Error", 2);
}

void* CDLLWrapper::GetFunction(const std::u16string& name) const {
  if (m_hModule == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(m_ExportsLock);
  if (auto found = m_WideExports.find(name); found != m_WideExports.end()) return found->second;
  void* address = FindExport(m_hModule, U8(name).c_str());
  // Null is stored as well, so a missing export is searched for only once per loaded module.
  m_WideExports.emplace(name, address);
  return address;
}

void* CDLLWrapper::GetFunction(const char* name) const {
  if (m_hModule == nullptr || name == nullptr) return nullptr;
  // Narrow names have a cache of their own, under the same lock as the wide ones; a name asked for
  // in both forms is searched twice.
  std::lock_guard<std::mutex> lock(m_ExportsLock);
  if (auto found = m_Exports.find(name); found != m_Exports.end()) return found->second;
  void* address = FindExport(m_hModule, name);
  m_Exports.emplace(name, address);
  return address;
}

void* CDLLWrapper::FindExport(void* module, const char* name) {
  // A null handle would search every loaded object.
  if (module == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  ::dlerror();
  void* address = ::dlsym(module, name);
  if (address == nullptr) return nullptr;
  // The handle's search also reaches every library the module links, the C
  // library included: where the name is defined decides.
  Dl_info where{};
  // dladdr names the file that really contains the address; if it cannot, the export counts as
  // missing.
  if (::dladdr(address, &where) == 0 || where.dli_fname == nullptr) return nullptr;
  if (SameFile(where.dli_fname, ModuleFile(module))) return address;
  // A library beside the program may supply the export too, so a module can take it from a shared
  // helper there. A name such as "printf", found in the system's C library, is refused unless that
  // library lies in the program folder.
  if (SameFile(FolderOf(where.dli_fname).c_str(), ProgramFolder().c_str())) return address;
  return nullptr;
}

void ShowMessageDialog(const std::u16string& text, const std::u16string& title, int32_t kind) {
  // 1 shows the information icon and 2 the error icon, as Load uses for its failures; another
  // value shows no icon.
  const EMessageBoxIcon icon =
      kind == 1 ? EMessageBoxIcon::Information : (kind == 2 ? EMessageBoxIcon::Error : EMessageBoxIcon::None);
  EngineMessageBox(text, title, icon, EMessageBoxButtons::Ok);
}
