// Suite variables: the named, typed values that a suite definition declares
// in its Variables element. They live in one process-wide list from the
// moment a suite is read until the next suite is read or the program ends.
// Test functions get them by value or by reference, expressions and
// conditions read them, Set and BooleanPopup nodes and group iterators write
// them, and the runner fills the configuration variables.
//
// Threads: the list is filled on the thread that reads a suite and used by
// the run's worker thread while the GUI thread may show values. Every
// operation of CVariableList takes the list's lock; a caller that keeps a
// reference from GetVariable over several steps holds Lock() meanwhile.
// Addresses handed out by the reference getters stay valid until the list is
// cleared: a test function may write through them at any time.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// The type of a variable or of an expected argument; the texts in suite files
// are "PVOID", "BOOL", "BYTE", "SHORT", "LONG" and "LONGLONG".
enum EDataType : int32_t {
  ePVOID = 0,     // 64 bits, read as a pointer
  eBOOL = 1,      // 8 bits, 0 is false
  eBYTE = 2,      // unsigned 8 bits
  eSHORT = 3,     // unsigned 16 bits
  eLONG = 4,      // unsigned 32 bits
  eLONGLONG = 5,  // unsigned 64 bits
};

// The text of a type; empty for a value outside the six.
KX_EXPORT std::u16string GetDataTypeName(EDataType type);
// The type named by a text (exact, case-sensitive); false when it names none.
KX_EXPORT bool DataTypeFromName(std::u16string_view text, EDataType& type);
// The width of a type's value in bytes (8 for a value outside the six).
KX_EXPORT uint32_t DataTypeWidth(EDataType type);

// A number literal: trimmed, then decimal, "0x" hexadecimal or leading-0
// octal with an optional sign (a minus wraps, an overflow gives all 64 bits
// set). True only when the whole trimmed text is one number; `value` is the
// number then, else 0.
KX_EXPORT bool StringToUInt64(std::u16string_view text, uint64_t& value);

// One variable. Its name is not part of the record: the list keys it.
class KX_EXPORT CVariable {
 public:
  // Builds a variable from a type text and a value text. "true" (any case)
  // gives 1, "false" and "NULL" (any case) give 0, a number literal is cut
  // to the type's width, anything else gives 0. A type text outside the six
  // throws CTestSuiteException "Unrecognized Variable Type: <type>".
  CVariable(const std::u16string& typeText, const std::u16string& valueText, bool isDefine);
  CVariable(const CVariable& other);
  CVariable& operator=(const CVariable& other);
  ~CVariable();

  // The whole 64-bit storage, and all of it replaced.
  uint64_t Value() const noexcept;
  void SetValue(uint64_t value) noexcept;
  // Writes the low bytes of `value` in the width of the variable's type;
  // the bytes above keep what they held.
  void StoreTyped(uint64_t value) noexcept;
  // The address of the storage (what a by-reference argument passes).
  void* ValueAddress() noexcept { return m_Value; }

  // "<TYPE>: <value>[, addr=<address>]"; *out points into the variable and
  // stays valid until the next call or the variable's destruction.
  void GetDiagnosticString(const char16_t** out, bool withAddress);

  EDataType m_Type;
  bool m_IsDefine;             // made by Define: no reference may be taken
  std::u16string m_ConfigType; // "LOG_TYPE", "DEBUG_MODE", "PROMPT_FOR_PARAMS", "RT_DISPLAY_TEXT" or empty
  alignas(8) uint8_t m_Value[8];  // little-endian; a narrower value sits in the low bytes
  std::u16string m_DiagnosticText;
};

class KX_EXPORT CVariableList {
 public:
  using VariableMap = std::map<std::u16string, CVariable>;
  using AttributeMap = std::map<std::u16string, std::u16string>;

  // Creation and end of the one list (every other operation creates it too).
  static void VarListInit();
  static void VarListFin();
  static void Clear();

  // The list's lock, for callers that keep a reference over several steps.
  static std::unique_lock<std::recursive_mutex> Lock();

  static bool VariableExists(const std::u16string& name);
  // "Variable already exists:  <name>" when the name is taken.
  static void AddVariable(const std::u16string& name, const CVariable& variable);
  // "Variable does not exist:  <name>" when there is none (validate-only too).
  static CVariable& GetVariable(const std::u16string& name);
  // The first variable in name order whose configuration kind is `configType`.
  static CVariable* GetConfig(const std::u16string& configType);

  // Value getters: the text is a literal ("true", "false", "NULL", a number)
  // or the name of a variable whose type the expected type accepts.
  static void* GetPVoid(const std::u16string& text);
  static bool GetBool(const std::u16string& text);
  static uint8_t GetByte(const std::u16string& text);
  static uint16_t GetShort(const std::u16string& text);
  static uint32_t GetLong(const std::u16string& text);
  static uint64_t GetLonglong(const std::u16string& text);

  // Reference getters: the address of a variable's value, after checking the
  // type and that it was not made by Define.
  static void** GetPVoidRef(const std::u16string& name);
  static bool* GetBoolRef(const std::u16string& name);
  static uint8_t* GetByteRef(const std::u16string& name);
  static uint16_t* GetShortRef(const std::u16string& name);
  static uint32_t* GetLongRef(const std::u16string& name);
  static uint64_t* GetLonglongRef(const std::u16string& name);

  // The value of an arithmetic leaf: a variable read as LONG, else the text
  // read as a LONG literal, else 0.
  static uint32_t ExtractValue(const std::u16string& text);

  // A variable from an element's attributes "name", "type" and "value".
  static void AddLocal(const AttributeMap& attributes);
  static void AddDefine(const AttributeMap& attributes);

  // Whether the expected type accepts a variable of type `actual`.
  static bool TypeAccepts(EDataType expected, EDataType actual) noexcept;

  CVariableList(const CVariableList& other);
  CVariableList& operator=(const CVariableList& other);
  ~CVariableList();

 private:
  CVariableList();
  static CVariableList& GetList();
  // Report a failed check (thrown, or one output line while only validating).
  static void CheckValue(const std::u16string& name, EDataType expected);
  static void CheckReference(const std::u16string& name, EDataType expected);
  // The variable `name` when it exists and `expected` accepts its type; else
  // null once the failed check is reported (`typeLineEnd` ends the type line).
  static const CVariable* CheckedVariable(const std::u16string& name, EDataType expected, const char* typeLineEnd);
  template <class T>
  static T ReadValue(const std::u16string& text, EDataType expected);
  static void* ReferenceTo(const std::u16string& name, EDataType expected);
  static void Add(const AttributeMap& attributes, bool isDefine);

  VariableMap m_Variables;
};
