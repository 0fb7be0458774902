// Ini arguments, suite filters and the custom configuration.
#include <benchcore/IniArgs.h>

#include <benchcore/Registry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Keeps text arguments under section and key names and converts them to numbers, booleans or
// strings when asked; it also builds the filter lists of a configuration. Names are lowered both
// when stored and when looked up, so case does not matter, while values keep theirs. The typed
// getters read through Find and then parse the text. Command-line values sit in a separate map
// without sections and win over section values. ReloadRegistry feeds one registry setting into the
// same section map, where the getters find it.
char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(const std::string& text) {
  std::string copy(text);
  for (char& c : copy) c = LowerAscii(c);
  return copy;
}

// Written out instead of calling isspace, so the result does not depend on the locale and a
// negative char is a valid input.
bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The formatted-input scan of one number: leading blanks, then what strtoull
// or strtoll takes in `base`; text after the number is ignored. False when no
// digit was read (an empty text, a sign alone, letters).
template <class T>
bool ScanNumber(const std::string& text, int base, T& out) {
  const char* start = text.c_str();
  while (IsBlank(*start)) ++start;
  if (*start == '\0') return false;
  char* end = nullptr;
  // The caller's errno is restored after the scan. ERANGE is not looked at: a number too large for
  // the type counts as read and yields the limit that the library returns.
  const int savedErrno = errno;
  errno = 0;
  T value;
  if constexpr (std::is_signed_v<T>) {
    value = static_cast<T>(std::strtoll(start, &end, base));
  } else {
    // strtoull accepts a minus sign and wraps, so "-1" becomes 18446744073709551615 here.
    value = static_cast<T>(std::strtoull(start, &end, base));
  }
  errno = savedErrno;
  // The library leaves end at start when it took no digit. Returning before the assignment keeps
  // the caller's value untouched.
  if (end == start) return false;
  out = value;
  return true;
}

// The signed reading: "0x" hexadecimal, a leading "0" octal, else decimal.
bool ScanSigned(const std::string& text, int64_t& out) {
  // The prefix counts only at the very first character. "-010" therefore goes to the decimal scan
  // and gives -10, not -8.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Scanned unsigned so that all 64 bits can be written: "0xFFFFFFFFFFFFFFFF" passes and becomes
    // -1, where a signed scan would stop at the positive limit.
    uint64_t hex = 0;
    if (!ScanNumber(text, 16, hex)) return false;
    out = static_cast<int64_t>(hex);
    return true;
  }
  // "010" gives 8. A lone "0" also comes this way and gives 0, and "09" gives 0 because the scan
  // stops at the 9.
  if (!text.empty() && text[0] == '0') {
    uint64_t octal = 0;
    if (!ScanNumber(text, 8, octal)) return false;
    out = static_cast<int64_t>(octal);
    return true;
  }
  long long decimal = 0;
  if (!ScanNumber(text, 10, decimal)) return false;
  out = static_cast<int64_t>(decimal);
  return true;
}

// Only text is lowered, so word must already be in lower case or it can never match.
bool EqualsNoCase(const std::string& text, const char* word) {
  const std::size_t length = std::strlen(word);
  if (text.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (LowerAscii(text[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

// --- CIniArgs ----------------------------------------------------------------

CIniArgs::CIniArgs() = default;
CIniArgs::CIniArgs(const CIniArgs& other) = default;

CIniArgs& CIniArgs::operator=(const CIniArgs& other) {
  if (this != &other) {
    m_SectionValues = other.m_SectionValues;
    m_CommandLineValues = other.m_CommandLineValues;
    m_LastRegistryError = other.m_LastRegistryError;
  }
  return *this;
}

CIniArgs::~CIniArgs() = default;

void CIniArgs::toLower(std::string& text) {
  for (char& c : text) c = LowerAscii(c);
}

// Changes A to Z and nothing else, so surrogates and accented letters stay as they are and the
// length is kept.
void CIniArgs::toLower(std::u16string& text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
}

void CIniArgs::toLower(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) *text = LowerAscii(*text);
}

void CIniArgs::toLower(char16_t* text) {
  if (text == nullptr) return;
  for (; *text != u'\0'; ++text) {
    if (*text >= u'A' && *text <= u'Z') *text = static_cast<char16_t>(*text - u'A' + u'a');
  }
}

// Creates the section and the key when they are new and overwrites the value otherwise, so the
// last call for a name wins.
void CIniArgs::AddArg(const std::string& section, const std::string& key, const std::string& value) {
  m_SectionValues[Lowered(section)][Lowered(key)] = value;
}

// Null means that the name is absent, which keeps it apart from a stored empty value. The result
// points into the map and is not a copy.
const std::string* CIniArgs::Find(const std::string& section, const std::string& key) const {
  const auto foundSection = m_SectionValues.find(Lowered(section));
  if (foundSection == m_SectionValues.end()) return nullptr;
  const auto foundKey = foundSection->second.find(Lowered(key));
  return foundKey == foundSection->second.end() ? nullptr : &foundKey->second;
}

bool CIniArgs::GetArg(const std::string& section, const std::string& key, const std::string*& value) const {
  value = Find(section, key);
  return value != nullptr;
}

// Text that holds no number gives false just like a missing key, and value then keeps what the
// caller put there as a default.
bool CIniArgs::GetArg(const std::string& section, const std::string& key, int64_t& value) const {
  const std::string* text = Find(section, key);
  return text != nullptr && ScanSigned(*text, value);
}

namespace {

template <class Narrow>
bool GetNarrow(const CIniArgs& args, const std::string& section, const std::string& key, Narrow& value) {
  // The 64-bit type selects the parsing overload; a narrower one would lead back into this helper.
  int64_t wide = 0;
  if (!args.GetArg(section, key, wide)) return false;
  // Keeps the low bits without a range check: "-1" read as uint32_t gives 4294967295, and "300"
  // read as uint8_t gives 44.
  value = static_cast<Narrow>(static_cast<uint64_t>(wide));
  return true;
}

}  // namespace

bool CIniArgs::GetArg(const std::string& section, const std::string& key, int32_t& value) const {
  return GetNarrow(*this, section, key, value);
}
bool CIniArgs::GetArg(const std::string& section, const std::string& key, uint32_t& value) const {
  return GetNarrow(*this, section, key, value);
}
bool CIniArgs::GetArg(const std::string& section, const std::string& key, int16_t& value) const {
  return GetNarrow(*this, section, key, value);
}
bool CIniArgs::GetArg(const std::string& section, const std::string& key, uint16_t& value) const {
  return GetNarrow(*this, section, key, value);
}
bool CIniArgs::GetArg(const std::string& section, const std::string& key, int8_t& value) const {
  return GetNarrow(*this, section, key, value);
}
bool CIniArgs::GetArg(const std::string& section, const std::string& key, uint8_t& value) const {
  return GetNarrow(*this, section, key, value);
}

// Decimal only, unlike the signed getters: "010" gives 10 here but 8 through int64_t.
bool CIniArgs::GetArg(const std::string& section, const std::string& key, uint64_t& value) const {
  const std::string* text = Find(section, key);
  return text != nullptr && ScanNumber(*text, 10, value);
}

bool CIniArgs::GetArg(const std::string& section, const std::string& key, bool& value) const {
  const std::string* text = Find(section, key);
  if (text == nullptr) return false;
  uint64_t number = 0;
  // Numbers are tried before words, so "2" is true, "0" is false and "1abc" is true. The word
  // lists matter only when no number can be read.
  if (ScanNumber(*text, 10, number)) {
    value = number != 0;
    return true;
  }
  for (const char* word : {"yes", "true", "y", "t", ""}) {
    if (EqualsNoCase(*text, word)) {
      value = true;
      return true;
    }
  }
  for (const char* word : {"no", "false", "n", "f"}) {
    if (EqualsNoCase(*text, word)) {
      value = false;
      return true;
    }
  }
  // Any other word, such as "maybe", is reported like a missing key and leaves value unchanged.
  return false;
}

bool CIniArgs::GetCmdLineArg(const std::string& key, const std::string*& value) const {
  value = nullptr;
  const auto found = m_CommandLineValues.find(Lowered(key));
  if (found == m_CommandLineValues.end()) return false;
  value = &found->second;
  return true;
}

// The section matters only for the fallback; a command-line value of that name applies to every
// section.
bool CIniArgs::GetCmdLineArg(const std::string& section, const std::string& key, const std::string*& value) const {
  if (GetCmdLineArg(key, value)) return true;
  return GetArg(section, key, value);
}

bool CIniArgs::ReloadRegistry() {
  m_LastRegistryError.clear();
  uint32_t mode = 0;
  // Clears the last registry error first and records why the read failed.
  if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), "CertificationMode", &mode)) {
    // On failure a mode stored by an earlier reload stays in the map.
    m_LastRegistryError = GetLastRegErrMsg();
    return false;
  }
  // Any nonzero registry value is stored as "1", so both the numeric and the boolean getters can
  // read it.
  AddArg("Tarkel", "CertificationMode", mode != 0 ? "1" : "0");
  return true;
}

// --- filters -------------------------------------------------------------------

CFilter::CFilter(std::string label, std::vector<std::string> categories, bool hideUnfiltered)
    : m_Label(std::move(label)), m_Categories(std::move(categories)), m_HideUnfiltered(hideUnfiltered) {}

CFilter::CFilter(std::string label, bool hideUnfiltered) : CFilter(std::move(label), {}, hideUnfiltered) {}

CFilter::CFilter(const CFilter& other) = default;

CFilter::CFilter(CFilter&& other) noexcept
    : m_Label(std::move(other.m_Label)),
      m_Categories(std::move(other.m_Categories)),
      m_HideUnfiltered(other.m_HideUnfiltered) {
  // A moved-from string or vector has an unspecified content, so both are cleared to leave the
  // source predictably empty.
  other.m_Label.clear();
  other.m_Categories.clear();
}

CFilter& CFilter::operator=(const CFilter& other) = default;

CFilter& CFilter::operator=(CFilter&& other) noexcept {
  // Without this test a self-move would run into the clear calls below and lose the object's own
  // content.
  if (this != &other) {
    m_Label = std::move(other.m_Label);
    m_Categories = std::move(other.m_Categories);
    m_HideUnfiltered = other.m_HideUnfiltered;
    other.m_Label.clear();
    other.m_Categories.clear();
  }
  return *this;
}

CFilter::~CFilter() = default;

CTestSuiteFilters::CTestSuiteFilters(bool withDefault, basic_sv_wrapper<char> name) {
  if (!withDefault) return;
  const std::string shown = name.has_value() ? std::string(name.view()) : std::string("All Test Suites");
  // The name is put in angle brackets, so "USB" gives the label "<USB>". The entry has no
  // categories and is the first in the list.
  AddFilter("<" + shown + ">", {}, true);
}

CTestSuiteFilters::CTestSuiteFilters() : CTestSuiteFilters(true) {}

CTestSuiteFilters::~CTestSuiteFilters() = default;

void CTestSuiteFilters::AddFilter(const std::string& label, const std::vector<std::string>& categories,
                                  bool hideUnfiltered) {
  m_Filters.emplace_back(label, categories, hideUnfiltered);
}

const CFilter* CTestSuiteFilters::Filter(uint64_t index) const noexcept {
  // Compared in 64 bits before the cast, so a huge index cannot be cut down to a valid one where
  // size_t is narrower.
  return index < m_Filters.size() ? &m_Filters[static_cast<std::size_t>(index)] : nullptr;
}

KXCustomConfiguration::KXCustomConfiguration(bool withDefault, basic_sv_wrapper<char> name)
    : m_Filters(withDefault, name) {}

KXCustomConfiguration::KXCustomConfiguration() : KXCustomConfiguration(true) {}

KXCustomConfiguration::~KXCustomConfiguration() = default;
