// The run-time choices of the program: named sections of keys with text
// values (filled from the edition's ini file and its includes, overridden by
// the registry's certification mode and the command line) and the raw
// command-line pairs. Everything reads its ini keys through the typed GetArg
// overloads; sections and keys compare without regard to ASCII case.
//
// The named suite filters that an edition offers (CTestSuiteFilters, CFilter)
// live here as well: the start-up hook fills them, the front end lists them
// and the suite reader compares their categories with a suite's.
//
// None of these classes locks: a list is built on one thread and only read
// afterwards.
#pragma once

#include <corekit/sv_wrapper.h>
#include <platform/export.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class KX_EXPORT CIniArgs {
 public:
  using KeyMap = std::map<std::string, std::string>;
  using SectionMap = std::map<std::string, KeyMap>;

  CIniArgs();
  CIniArgs(const CIniArgs& other);
  CIniArgs& operator=(const CIniArgs& other);
  virtual ~CIniArgs();

  // Stores `value` under the lower-cased section and key, replacing an
  // earlier value.
  void AddArg(const std::string& section, const std::string& key, const std::string& value);

  // The stored text; `value` is null when the section or key is missing.
  // The pointer stays valid until the key changes or the list goes.
  bool GetArg(const std::string& section, const std::string& key, const std::string*& value) const;
  // Signed: "0x" hexadecimal, leading "0" octal, else decimal (leading blanks
  // and a sign accepted, text after the number ignored). Narrower outs take
  // the low bits. The out value is written only on success.
  bool GetArg(const std::string& section, const std::string& key, int64_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, int32_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, uint32_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, int16_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, uint16_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, int8_t& value) const;
  bool GetArg(const std::string& section, const std::string& key, uint8_t& value) const;
  // Unsigned decimal only ("0x10" reads as 0).
  bool GetArg(const std::string& section, const std::string& key, uint64_t& value) const;
  // A decimal number (not 0 is true), else yes/true/y/t/empty or no/false/n/f
  // in any case.
  bool GetArg(const std::string& section, const std::string& key, bool& value) const;

  // The command-line value of `key`; null when there is none.
  bool GetCmdLineArg(const std::string& key, const std::string*& value) const;
  // The command-line value, else the section's value.
  bool GetCmdLineArg(const std::string& section, const std::string& key, const std::string*& value) const;

  // Lets the machine-wide certification mode (DWORD "CertificationMode"
  // under HKLM\Software\Orvane\Tarkel) replace the ini value of key
  // CertificationMode in section Tarkel: "1" or "0". False, with nothing
  // stored, when the key or value cannot be read; the last registry error
  // (GetLastRegErrCode / GetLastRegErrMsg) says why.
  bool ReloadRegistry();
  // The last registry error's message of the last ReloadRegistry that failed;
  // empty after a success.
  const std::string& LastRegistryError() const noexcept { return m_LastRegistryError; }

  const SectionMap& Sections() const noexcept { return m_SectionValues; }
  const KeyMap& CommandLineArgs() const noexcept { return m_CommandLineValues; }

 protected:
  // ASCII letters A-Z become a-z; everything else stays. Null is left alone.
  static void toLower(std::string& text);
  static void toLower(std::u16string& text);
  static void toLower(char* text);
  static void toLower(char16_t* text);

  SectionMap m_SectionValues;
  KeyMap m_CommandLineValues;

 private:
  const std::string* Find(const std::string& section, const std::string& key) const;

  std::string m_LastRegistryError;
};

class KX_EXPORT CFilter {
 public:
  CFilter(std::string label, std::vector<std::string> categories, bool hideUnfiltered);
  CFilter(std::string label, bool hideUnfiltered);
  CFilter(const CFilter& other);
  CFilter(CFilter&& other) noexcept;
  CFilter& operator=(const CFilter& other);
  CFilter& operator=(CFilter&& other) noexcept;
  ~CFilter();

  const std::string& Label() const noexcept { return m_Label; }
  const std::vector<std::string>& Categories() const noexcept { return m_Categories; }
  // Both true when the filter has no categories (it admits every suite).
  bool Empty() const noexcept { return m_Categories.empty(); }
  bool Unrestricted() const noexcept { return m_Categories.empty(); }
  bool HideUnfiltered() const noexcept { return m_HideUnfiltered; }

 private:
  std::string m_Label;
  std::vector<std::string> m_Categories;
  bool m_HideUnfiltered;
};

class KX_EXPORT CTestSuiteFilters {
 public:
  // With `withDefault`, the list starts with the default filter "<name>"
  // ("<All Test Suites>" when `name` holds no value): no categories, hides
  // unfiltered suites.
  CTestSuiteFilters(bool withDefault, basic_sv_wrapper<char> name = basic_sv_wrapper<char>());
  CTestSuiteFilters();
  virtual ~CTestSuiteFilters();

  void AddFilter(const std::string& label, const std::vector<std::string>& categories, bool hideUnfiltered);
  bool Empty() const noexcept { return m_Filters.empty(); }
  // Null when the index is not below the number of filters.
  const CFilter* Filter(uint64_t index) const noexcept;
  const std::vector<CFilter>& Filters() const noexcept { return m_Filters; }
  bool DefaultFilter() const noexcept { return m_DefaultFilter != 0; }

 private:
  std::vector<CFilter> m_Filters;
  int32_t m_DefaultFilter = 0;
};

// What the start-up hook hands back: the edition's suite filters. The hook
// creates it and the clean-up hook frees it; the application state borrows it.
class KX_EXPORT KXCustomConfiguration {
 public:
  explicit KXCustomConfiguration(bool withDefault, basic_sv_wrapper<char> name = basic_sv_wrapper<char>());
  KXCustomConfiguration();
  virtual ~KXCustomConfiguration();

  CTestSuiteFilters& TestSuiteFilters() noexcept { return m_Filters; }
  const CTestSuiteFilters& TestSuiteFilters() const noexcept { return m_Filters; }

 private:
  CTestSuiteFilters m_Filters;
};
