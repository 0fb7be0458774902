// Suite variables: the record, the literal syntax, the type checks and the
// one process-wide list.
#include <planreader/reader/Variables.h>

#include <planreader/engine/OutputPane.h>

#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

namespace {

// Keeps the suite's typed variables in one process-wide list, looked up by name, and turns suite
// text into numbers. Add builds a CVariable from XML-like attributes, which checks the type name
// and cuts the value to the type's width, and stores a copy under its name. The value getters try
// their text as a literal first and otherwise check and read a variable, while the reference
// getters hand out the address of the stored value. One recursive lock guards the list, because
// its methods call each other while holding it. A failed type or reference check throws, or only
// writes a line while validating.
struct TypeName {
  EDataType type;
  const char16_t* name;
};

// Serves both directions, from name to type and from type to name. The match is exact, so "long"
// is not a type name.
constexpr std::array<TypeName, 6> kTypeNames{{
    {ePVOID, u"PVOID"},
    {eBOOL, u"BOOL"},
    {eBYTE, u"BYTE"},
    {eSHORT, u"SHORT"},
    {eLONG, u"LONG"},
    {eLONGLONG, u"LONGLONG"},
}};

// Folds only A to Z and leaves other characters as they are, so the result does not depend on the
// locale.
char16_t LowerAscii(char16_t c) noexcept {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Only `text` is folded. The second argument must already be in lower case, or an equal word would
// not match.
bool EqualsNoCase(std::u16string_view text, std::u16string_view lowerWord) noexcept {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (LowerAscii(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

bool IsWhite(char16_t c) noexcept {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// "true" (1), "false" or "NULL" (0) in any case, the whole text untrimmed.
bool BooleanWord(std::u16string_view text, uint64_t& value) noexcept {
  if (EqualsNoCase(text, u"true")) {
    value = 1;
    return true;
  }
  if (EqualsNoCase(text, u"false") || EqualsNoCase(text, u"null")) {
    value = 0;
    return true;
  }
  return false;
}

// A literal: a boolean word or a number.
bool Literal(std::u16string_view text, uint64_t& value) {
  // The order matters for `value`: BooleanWord leaves it untouched on a miss, and StringToUInt64
  // then sets it, to 0 if the text is no number either.
  return BooleanWord(text, value) || StringToUInt64(text, value);
}

// Masks to the low bytes, so 0x1FF as BYTE becomes 0xFF. BOOL instead tests the whole value: 0x100
// becomes 1, where a mask would give 0. PVOID and LONGLONG pass unchanged.
uint64_t CutToWidth(uint64_t value, EDataType type) noexcept {
  switch (type) {
    case eBOOL: return value != 0 ? 1 : 0;
    case eBYTE: return value & 0xFFu;
    case eSHORT: return value & 0xFFFFu;
    case eLONG: return value & 0xFFFFFFFFu;
    default: return value;
  }
}

// A message of a failed check: thrown, or while only validating one line in
// the output window so that every problem of a suite shows in one pass.
void ReportCheck(const std::string& message) {
  // Returns normally while validating, so a caller must be ready to go on after a failed check.
  if (!CAppState::OnlyValidate()) throw CTestSuiteException(message);
  AppendOutputLine(std::string_view(message), nullptr);
}

}  // namespace

// --- types and literals -------------------------------------------------------

std::u16string GetDataTypeName(EDataType type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return std::u16string();
}

// On a miss `type` keeps the value it had.
bool DataTypeFromName(std::u16string_view text, EDataType& type) {
  for (const TypeName& entry : kTypeNames) {
    if (text == entry.name) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

// The number of bytes StoreTyped writes. It must never exceed the eight bytes that SetValue fills
// in m_Value.
uint32_t DataTypeWidth(EDataType type) {
  switch (type) {
    case eBOOL:
    case eBYTE: return 1;
    case eSHORT: return 2;
    case eLONG: return 4;
    default: return 8;
  }
}

// Accepts the whole trimmed text or nothing, and `value` is 0 on failure. Base 0 lets the prefix
// choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. A minus sign wraps, so "-1" gives all
// bits set.
bool StringToUInt64(std::u16string_view text, uint64_t& value) {
  value = 0;
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  std::string narrow;
  narrow.reserve(text.size());
  for (const char16_t c : text) {
    if (c == 0 || c > 0x7F) return false;  // no digit outside ASCII; NUL would end the scan early
    narrow.push_back(static_cast<char>(c));
  }
  if (narrow.empty()) return false;
  const char* start = narrow.c_str();
  char* end = nullptr;
  // The caller's errno is put back after the scan, so parsing a literal does not disturb an error
  // code still to be read.
  const int savedErrno = errno;
  errno = 0;
  const unsigned long long parsed = std::strtoull(start, &end, 0);
  errno = savedErrno;
  // The first test catches text without digits, the second catches leftovers: "12ab" stops at "a",
  // and "0x" stops at "x" after the zero.
  if (end == start || *end != '\0') return false;
  value = static_cast<uint64_t>(parsed);
  return true;
}

// --- CVariable -------------------------------------------------------------------

CVariable::CVariable(const std::u16string& typeText, const std::u16string& valueText, bool isDefine)
    : m_Type(ePVOID), m_IsDefine(isDefine), m_Value{} {
  // An unknown or empty type name is an error, since no width could be chosen for the value.
  if (!DataTypeFromName(typeText, m_Type)) {
    throw CTestSuiteException("Unrecognized Variable Type: " + Utf16ToUtf8(typeText));
  }
  uint64_t value = 0;
  // Text that is no literal, empty text included, is no error here: the variable starts at 0.
  if (!Literal(valueText, value)) value = 0;
  // Cutting first and then writing all eight bytes leaves the bytes above the type's width at
  // zero.
  SetValue(CutToWidth(value, m_Type));
}

CVariable::CVariable(const CVariable& other)
    : m_Type(other.m_Type),
      m_IsDefine(other.m_IsDefine),
      m_ConfigType(other.m_ConfigType),
      m_DiagnosticText(other.m_DiagnosticText) {
  std::memcpy(m_Value, other.m_Value, sizeof(m_Value));
}

CVariable& CVariable::operator=(const CVariable& other) {
  if (this != &other) {
    m_Type = other.m_Type;
    m_IsDefine = other.m_IsDefine;
    m_ConfigType = other.m_ConfigType;
    std::memcpy(m_Value, other.m_Value, sizeof(m_Value));
    m_DiagnosticText = other.m_DiagnosticText;
  }
  return *this;
}

CVariable::~CVariable() = default;

// Reads all eight bytes whatever the type is. After a narrow write the upper ones may hold older
// data, so readers cut the result to the width they need.
uint64_t CVariable::Value() const noexcept {
  uint64_t value = 0;
  std::memcpy(&value, m_Value, sizeof(value));
  return value;
}

void CVariable::SetValue(uint64_t value) noexcept { std::memcpy(m_Value, &value, sizeof(value)); }

// Overwrites just the bytes of the type's width and keeps the rest: a SHORT changes two bytes and
// leaves six. SetValue, by contrast, replaces all eight.
void CVariable::StoreTyped(uint64_t value) noexcept {
  std::memcpy(m_Value, &value, DataTypeWidth(m_Type));
}

// Builds text such as "BYTE: 0x0A (10)" in m_DiagnosticText and returns a pointer into it. That
// pointer lasts only until the next call on this variable, an assignment to it or its destruction.
// `out` may be null, in which case only the stored text is refreshed.
void CVariable::GetDiagnosticString(const char16_t** out, bool withAddress) {
  if (out != nullptr) *out = nullptr;
  const uint64_t value = Value();
  CSimpleBuffer buffer;
  std::string valueText;
  bool known = true;
  switch (m_Type) {
    // Pointers print as the platform's 16 upper-case hexadecimal digits, the
    // same on every system, so that output and reports compare across runs.
    case ePVOID: valueText = MakeFormattedText(buffer, "%016" PRIX64, value).text; break;
    // Only the lowest byte counts, because a write through a bool reference changes just one byte.
    case eBOOL: valueText = (value & 0xFFu) != 0 ? "TRUE" : "FALSE"; break;
    case eBYTE: {
      const unsigned byte = static_cast<unsigned>(value & 0xFFu);
      valueText = MakeFormattedText(buffer, "0x%02X (%u)", byte, byte).text;
      break;
    }
    case eSHORT: {
      const unsigned word = static_cast<unsigned>(value & 0xFFFFu);
      valueText = MakeFormattedText(buffer, "0x%04X (%u)", word, word).text;
      break;
    }
    case eLONG: {
      const uint32_t dword = static_cast<uint32_t>(value);
      valueText = MakeFormattedText(buffer, "0x%08" PRIX32 " (%" PRIu32 ")", dword, dword).text;
      break;
    }
    case eLONGLONG: valueText = MakeFormattedText(buffer, "0x%016" PRIX64 " (%" PRIu64 ")", value, value).text; break;
    default:
      valueText = "<NONE>";
      known = false;
      break;
  }
  std::string addressText;
  if (withAddress) {
    // A variable of unknown type prints address 0 next to "<NONE>".
    const uint64_t address = known ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_Value)) : 0;
    addressText = MakeFormattedText(buffer, ", addr=%016" PRIX64, address).text;
  }
  const std::string typeText = Utf16ToUtf8(GetDataTypeName(m_Type));
  m_DiagnosticText = Utf8ToUtf16(typeText + ": " + valueText + addressText);
  if (out != nullptr) *out = m_DiagnosticText.c_str();
}

// --- CVariableList ------------------------------------------------------------------

namespace {

// The list and its lock live for the whole process; VarListFin only empties
// and destroys the list object, so no reference to a destroyed mutex exists.
std::recursive_mutex& ListMutex() {
  // Created on first use, so it is ready even when a static initialiser elsewhere calls in. It is
  // recursive because a method such as ReferenceTo calls GetVariable, which locks again on the
  // same thread.
  static std::recursive_mutex mutex;
  return mutex;
}

// Null until the first GetList and again after VarListFin. Read and change it only under
// ListMutex.
CVariableList* g_pList = nullptr;

}  // namespace

CVariableList::CVariableList() = default;
CVariableList::CVariableList(const CVariableList& other) = default;

CVariableList& CVariableList::operator=(const CVariableList& other) {
  if (this != &other) {
    m_Variables.clear();
    m_Variables = other.m_Variables;
  }
  return *this;
}

CVariableList::~CVariableList() = default;

// The caller must keep the returned object in a named variable. If it is discarded, the mutex is
// released at once.
std::unique_lock<std::recursive_mutex> CVariableList::Lock() {
  return std::unique_lock<std::recursive_mutex>(ListMutex());
}

// Takes no lock itself, so the caller must hold one: otherwise two threads could both see null and
// each create a list.
CVariableList& CVariableList::GetList() {
  if (g_pList == nullptr) g_pList = new CVariableList;
  return *g_pList;
}

// Calling this again keeps the existing list and its variables.
void CVariableList::VarListInit() {
  const auto lock = Lock();
  GetList();
}

// Addresses and references into the list dangle after this. A second call does nothing, and any
// later access starts a new, empty list.
void CVariableList::VarListFin() {
  const auto lock = Lock();
  delete g_pList;
  g_pList = nullptr;
}

void CVariableList::Clear() {
  const auto lock = Lock();
  GetList().m_Variables.clear();
}

bool CVariableList::VariableExists(const std::u16string& name) {
  const auto lock = Lock();
  return GetList().m_Variables.count(name) != 0;
}

void CVariableList::AddVariable(const std::u16string& name, const CVariable& variable) {
  const auto lock = Lock();
  VariableMap& variables = GetList().m_Variables;
  // emplace would quietly keep the old entry for a name already present, so the duplicate is
  // turned into an error first.
  if (variables.count(name) != 0) throw CTestSuiteException("Variable already exists:  " + Utf16ToUtf8(name));
  variables.emplace(name, variable);
}

// The lock ends on return while the reference lives on. A caller that needs the variable to stay
// put must hold Lock() around its use.
CVariable& CVariableList::GetVariable(const std::u16string& name) {
  const auto lock = Lock();
  VariableMap& variables = GetList().m_Variables;
  const auto found = variables.find(name);
  if (found == variables.end()) throw CTestSuiteException("Variable does not exist:  " + Utf16ToUtf8(name));
  return found->second;
}

// Returns the first match in the map's own order. A miss is an ordinary answer here, nullptr,
// whereas GetVariable throws.
CVariable* CVariableList::GetConfig(const std::u16string& configType) {
  const auto lock = Lock();
  for (auto& [name, variable] : GetList().m_Variables) {
    if (variable.m_ConfigType == configType) return &variable;
  }
  return nullptr;
}

// LONGLONG accepts every type, and a BOOL variable fits everywhere. PVOID and LONG accept all but
// LONGLONG, and therefore each other. SHORT also takes BYTE, while BYTE and BOOL take no wider
// type. Accepted does not mean lossless: a PVOID of 0x100000002 read as LONG gives 2.
bool CVariableList::TypeAccepts(EDataType expected, EDataType actual) noexcept {
  return actual == expected || expected == eLONGLONG || actual == eBOOL ||
         ((expected == ePVOID || expected == eLONG) && actual != eLONGLONG) ||
         (expected == eSHORT && actual == eBYTE);
}

// Gives nullptr only while validating, since ReportCheck throws otherwise. It takes no lock, so
// the caller must hold it for as long as the returned pointer is used.
const CVariable* CVariableList::CheckedVariable(const std::u16string& name, EDataType expected,
                                               const char* typeLineEnd) {
  const VariableMap& variables = GetList().m_Variables;
  const auto found = variables.find(name);
  if (found == variables.end()) {
    ReportCheck("No such variable: " + Utf16ToUtf8(name));
    return nullptr;
  }
  if (!TypeAccepts(expected, found->second.m_Type)) {
    ReportCheck("Variable '" + Utf16ToUtf8(name) + "' not of type '" + Utf16ToUtf8(GetDataTypeName(expected)) + "'" +
                typeLineEnd);
    return nullptr;
  }
  return &found->second;
}

void CVariableList::CheckValue(const std::u16string& name, EDataType expected) { CheckedVariable(name, expected, "."); }

void CVariableList::CheckReference(const std::u16string& name, EDataType expected) {
  // The reference check's type line has never had a full stop.
  const CVariable* variable = CheckedVariable(name, expected, "");
  // The pointer is null after a problem that was only logged. A DEFINE is refused because its
  // address would let the holder change a constant.
  if (variable != nullptr && variable->m_IsDefine) {
    ReportCheck("Can't take a reference to a DEFINE variable: " + Utf16ToUtf8(name));
  }
}

// A literal wins and needs no lock: GetByte on "300" gives 44, which is 0x12C cut to 0x2C. Other
// text is taken as a variable name, and one lock spans both check and read, so the variable cannot
// vanish in between.
template <class T>
T CVariableList::ReadValue(const std::u16string& text, EDataType expected) {
  uint64_t literal = 0;
  if (Literal(text, literal)) return static_cast<T>(CutToWidth(literal, expected));
  const auto lock = Lock();
  CheckValue(text, expected);
  // A type mismatch that was only logged while validating still yields the value, cut to the
  // expected width.
  const uint64_t stored = GetVariable(text).Value();
  // Tests the low byte alone, unlike CutToWidth, because a write through GetBoolRef leaves the
  // seven bytes above it as they were.
  if (expected == eBOOL) return static_cast<T>((stored & 0xFFu) != 0);
  return static_cast<T>(CutToWidth(stored, expected));
}

void* CVariableList::GetPVoid(const std::u16string& text) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(ReadValue<uint64_t>(text, ePVOID)));
}
bool CVariableList::GetBool(const std::u16string& text) { return ReadValue<bool>(text, eBOOL); }
uint8_t CVariableList::GetByte(const std::u16string& text) { return ReadValue<uint8_t>(text, eBYTE); }
uint16_t CVariableList::GetShort(const std::u16string& text) { return ReadValue<uint16_t>(text, eSHORT); }
uint32_t CVariableList::GetLong(const std::u16string& text) { return ReadValue<uint32_t>(text, eLONG); }
uint64_t CVariableList::GetLonglong(const std::u16string& text) { return ReadValue<uint64_t>(text, eLONGLONG); }

// Accepts names only, never literals. The address points into the stored record, so writes through
// it change the variable directly, without the lock and without any cut to width. It must not be
// used after the variable is removed.
void* CVariableList::ReferenceTo(const std::u16string& name, EDataType expected) {
  const auto lock = Lock();
  CheckReference(name, expected);
  return GetVariable(name).ValueAddress();
}

void** CVariableList::GetPVoidRef(const std::u16string& name) {
  return static_cast<void**>(ReferenceTo(name, ePVOID));
}
bool* CVariableList::GetBoolRef(const std::u16string& name) { return static_cast<bool*>(ReferenceTo(name, eBOOL)); }
uint8_t* CVariableList::GetByteRef(const std::u16string& name) {
  return static_cast<uint8_t*>(ReferenceTo(name, eBYTE));
}
uint16_t* CVariableList::GetShortRef(const std::u16string& name) {
  return static_cast<uint16_t*>(ReferenceTo(name, eSHORT));
}
// The variable may be narrower, say a BYTE, yet a four-byte write stays inside its eight-byte
// storage.
uint32_t* CVariableList::GetLongRef(const std::u16string& name) {
  return static_cast<uint32_t*>(ReferenceTo(name, eLONG));
}
uint64_t* CVariableList::GetLonglongRef(const std::u16string& name) {
  return static_cast<uint64_t*>(ReferenceTo(name, eLONGLONG));
}

// Supplies the operands of arithmetic trees. Text that is neither a variable nor a literal gives 0
// and no error.
uint32_t CVariableList::ExtractValue(const std::u16string& text) {
  {
    const auto lock = Lock();
    // GetLong brings its type check along, so a LONGLONG variable is reported as not of type LONG.
    // The lock already held is simply taken again.
    if (GetList().m_Variables.count(text) != 0) return GetLong(text);
  }
  uint64_t literal = 0;
  if (!Literal(text, literal)) return 0;
  return static_cast<uint32_t>(CutToWidth(literal, eLONG));
}

void CVariableList::Add(const AttributeMap& attributes, bool isDefine) {
  // A missing attribute reads as empty text: without a type the CVariable constructor throws, and
  // without a value the variable starts at 0.
  const auto attribute = [&attributes](const char16_t* name) {
    const auto found = attributes.find(name);
    return found != attributes.end() ? found->second : std::u16string();
  };
  const std::u16string value = attribute(u"value");
  const std::u16string type = attribute(u"type");
  // Built before the list is touched, so a bad type name leaves the list unchanged and is reported
  // ahead of a duplicate name.
  const CVariable variable(type, value, isDefine);
  AddVariable(attribute(u"name"), variable);
}

void CVariableList::AddLocal(const AttributeMap& attributes) { Add(attributes, false); }
// Differs from AddLocal only in the flag, which makes CheckReference refuse the variable. Reading
// its value works the same way.
void CVariableList::AddDefine(const AttributeMap& attributes) { Add(attributes, true); }
