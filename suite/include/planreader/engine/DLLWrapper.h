// One module loaded at run time: the test module a suite names, or a hook
// module the front end names. A name "X.dll" (a plain file name, the
// extension in any case) stands for X.so in the program's folder; any other
// name is refused with a clear error and nothing is loaded. The module is
// loaded with RTLD_NOW | RTLD_LOCAL, so its missing symbols show at load
// time and its exports do not leak into other modules; functions are looked
// up on the module's own handle, which also finds what the libraries it
// links export. A name counts only when it is defined in the module itself or
// in one of the product's libraries in the program folder (that is how a
// module re-exports the suite start of a service library): the C library and
// every other system library stay out of a suite's reach.
#pragma once

#include <corekit/safe_string.h>
#include <platform/export.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The platform's error codes a failed load reports.
constexpr uint32_t KX_ERROR_INVALID_NAME = 123;    // the name is not "X.dll"
constexpr uint32_t KX_ERROR_MOD_NOT_FOUND = 126;   // no such module file
constexpr uint32_t KX_ERROR_BAD_EXE_FORMAT = 193;  // the file exists but does not load

class KX_EXPORT CDLLWrapper {
 public:
  // Loads `name` (null or empty: nothing is tried). With `showError`, a
  // failure is also shown to the operator ("DLL Load Error").
  CDLLWrapper(const char16_t* name, bool showError);
  explicit CDLLWrapper(const std::u16string& name, bool showError = false);
  CDLLWrapper(CDLLWrapper&& other) noexcept;
  // Releases what this wrapper held, then takes the other's module.
  CDLLWrapper& operator=(CDLLWrapper&& other) noexcept;
  CDLLWrapper(const CDLLWrapper&) = delete;
  CDLLWrapper& operator=(const CDLLWrapper&) = delete;
  virtual ~CDLLWrapper();

  bool IsValid() const noexcept { return m_hModule != nullptr; }
  void* GetModule() const noexcept { return m_hModule; }
  uint32_t GetErrorCode() const noexcept { return m_ErrorCode; }
  // The loader's text for the failure (UTF-8, ends with a line break);
  // empty when there was none.
  const CSafeString& GetDiagnostic() const noexcept { return m_Diagnostic; }
  // The full path that was loaded or tried; empty for a refused name.
  const std::string& GetPath() const noexcept { return m_Path; }
  // Tells one load apart from every other load of the process (0: nothing
  // held). A module released and loaded again may come back at the same
  // handle but another address, so an address looked up once is only good
  // while this number stays.
  uint64_t LoadSerial() const noexcept { return m_LoadSerial; }

  // The address of an export, null when the module lacks it or none is held.
  // Each name is looked up once per load (FindExport) and remembered: a
  // suite calls the same few exports thousands of times. Safe from any thread.
  void* GetFunction(const std::u16string& name) const;
  void* GetFunction(const char* name) const;

  // The lookup behind GetFunction, on any module handle: the address of
  // `name` when the module or a library of the program folder defines it,
  // null otherwise (a name only a system library defines included).
  static void* FindExport(void* module, const char* name);

  // Maps a module name to the file to load: "X.dll" (or "X") -> <program
  // folder>/X.so; a name with a folder ("sub\\X.dll") from the current folder,
  // or as it stands when absolute. False (with the error code and text) for a
  // name holding a NUL.
  static bool ResolveModulePath(std::u16string_view name, std::string& path, uint32_t& errorCode,
                                std::string& diagnostic);
  // The folder of the running program (where every binary of the product lies).
  static std::string ProgramFolder();
  static void SetProgramFolderForTesting(const std::string& folder);  // empty restores

 private:
  void Load(std::u16string_view name, bool showError);
  void Release() noexcept;

  void* m_hModule = nullptr;
  uint64_t m_LoadSerial = 0;
  // What GetFunction found for this load, by name (null for a name the
  // module does not export).
  mutable std::mutex m_ExportsLock;
  mutable std::unordered_map<std::u16string, void*> m_WideExports;
  mutable std::unordered_map<std::string, void*> m_Exports;
  CSafeString m_Diagnostic;
  uint32_t m_ErrorCode = 0;
  std::string m_Path;
};

// A modal message to the operator, through the main window (see
// EngineMessages.h): kind 0 no icon, 1 information, 2 error.
KX_EXPORT void ShowMessageDialog(const std::u16string& text, const std::u16string& title, int32_t kind);
