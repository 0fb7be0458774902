// Machine-wide settings: the product's key paths, typed values, enumeration
// of a key's values, and why the last operation failed. Every deliverable
// reads and writes the settings that the settings program keeps through these
// functions; they stand over the platform settings store (<platform/
// settings_store.h>), which keeps the registry's key tree, value types and
// error codes.
//
// None of them throws. Each reports through its result and one process-wide
// last-error record (code and the system's text for it). Every function whose
// name begins with TS_ clears that record first, so a caller that reads an
// optional setting and gets false finds the reason there (2, not found, for a
// missing key or value) and keeps its default.
//
// Roots: pass HKEY_LOCAL_MACHINE (every caller in the system does) or a key
// that GetKey / TS_CreateRegistryKey opened; sub-keys are relative to it,
// separated by '\'. A null or empty sub-key names the root itself, a null or
// empty value name the key's default value. Wide forms convert their texts to
// UTF-8 and then behave as the narrow forms.
#pragma once

#include <corekit/safe_string.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A key handle: a predefined root or a key opened by GetKey or
// TS_CreateRegistryKey (closed with CloseRegistryKey).
struct KXRegistryKey;
using HKEY = KXRegistryKey*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u));
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u));

// Access masks (the settings store checks none; GetKey creates missing keys
// only when the mask holds KEY_CREATE_SUB_KEY).
constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;

// Value types.
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

// Disposition of TS_CreateRegistryKey.
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// ---- the last-error record ----
// Stores `code` and the system's text for it (ending in "\r\n"), or
// "error code: %d" when the system has none.
KX_EXPORT void SetRegistryErrMsgString(int32_t code);
// A copy of the record's message: safe to keep while other threads fail.
KX_EXPORT std::string GetLastRegErrMsg();
KX_EXPORT int32_t GetLastRegErrCode();

// ---- key paths ----
// "Software\Orvane\Tarkel": the product family key.
KX_EXPORT void GetKXKey(std::string& key);
KX_EXPORT void GetKXKey(std::u16string& key);
KX_EXPORT CSafeString GetKXKey();
// The family key + "\Debug": every REG_DWORD value there is a debug switch.
KX_EXPORT CSafeString GetDebugConfigKey();
// "Software\Orvane\" + product: the edition's key, a sibling of the family key.
KX_EXPORT void GetProductKey(std::string& key, const std::string& product);
KX_EXPORT void GetProductKey(std::u16string& key, const std::u16string& product);

// ---- keys ----
// Opens `subKey` of `parent`, creating it (and the keys above it) when the
// mask holds KEY_CREATE_SUB_KEY. Returns the platform status (0 on success)
// and records a failure; the caller closes the key. Does not clear the record.
KX_EXPORT int32_t GetKey(HKEY& key, HKEY parent, const char* subKey, uint32_t access);
KX_EXPORT int32_t GetKey(HKEY& key, HKEY parent, const char16_t* subKey, uint32_t access);
// Closes a key opened above; predefined roots and null are left alone.
KX_EXPORT void CloseRegistryKey(HKEY key);
// Creates or opens the sub-key; disposition 1 created, 2 opened, 0 failed.
KX_EXPORT bool TS_CreateRegistryKey(HKEY root, const char* subKey, HKEY& key, uint32_t& disposition);
// Deletes a key without sub-keys. True when deleted or missing (a missing key
// still leaves error 2 in the record).
KX_EXPORT bool TS_DeleteRegistryKey(HKEY root, const char* subKey);
KX_EXPORT bool TS_DeleteRegistryKey(HKEY root, const char16_t* subKey);

// ---- values ----
// A REG_DWORD value (shorter data zero-extended); false, result untouched,
// when the key or value is missing, the value is longer (234), or of another
// type (13, "The data is invalid.", and a line on the output window: a text
// or binary value is never read as a number).
KX_EXPORT bool TS_GetRegistryDword(HKEY root, const char* subKey, const char* valueName, uint32_t* result);
KX_EXPORT bool TS_GetRegistryDword(HKEY root, const char16_t* subKey, const char16_t* valueName,
                                   uint32_t* result);
// Creates missing keys on the way and stores REG_DWORD.
KX_EXPORT bool TS_SetRegistryDword(HKEY root, const char* subKey, const char* valueName, uint32_t value);
KX_EXPORT bool TS_SetRegistryDword(HKEY root, const char16_t* subKey, const char16_t* valueName,
                                   uint32_t value);
KX_EXPORT bool TS_DeleteRegistryVal(HKEY root, const char* subKey, const char* valueName);
KX_EXPORT bool TS_DeleteRegistryVal(HKEY root, const char16_t* subKey, const char16_t* valueName);
// The value's text up to its first NUL (the first string of a multi-string).
// False, output untouched, on any failure. The wide form converts from
// UTF-8; on failure it cuts the output's text at its first NUL.
KX_EXPORT bool TS_GetRegistryString(HKEY root, const char* subKey, const char* valueName, std::string& value);
KX_EXPORT bool TS_GetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName,
                                    std::u16string& value);
// Stores the text up to its first NUL as REG_SZ, without a terminating NUL
// (a null text stores an empty value); wide texts as their UTF-8 bytes.
KX_EXPORT bool TS_SetRegistryString(HKEY root, const char* subKey, const char* valueName, const char* value);
KX_EXPORT bool TS_SetRegistryString(HKEY root, const char* subKey, const char* valueName, const std::string& value);
KX_EXPORT bool TS_SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName,
                                    const char16_t* value);
KX_EXPORT bool TS_SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName,
                                    const std::u16string& value);
// Copies min(capacity, value size) bytes; a longer value is cut without
// error. Null output: false, nothing recorded. Failures are recorded as 1.
KX_EXPORT bool TS_GetRegistryBinary(HKEY root, const char* subKey, const char* valueName, uint32_t capacity,
                                    uint8_t* data);
// Null data or size 0: false, nothing recorded. Failures are recorded as 1.
KX_EXPORT bool TS_SetRegistryBinary(HKEY root, const char* subKey, const char* valueName, const uint8_t* data,
                                    uint32_t size);

// ---- listings ----
// Arrays that BenchCore allocates and also frees (the deleter runs inside it).
using KXStringArray = std::vector<CSafeString>;
struct KX_EXPORT KXStringArrayDeleter {
  void operator()(KXStringArray* array) const noexcept;
};
using KXStringArrayPtr = std::unique_ptr<KXStringArray, KXStringArrayDeleter>;

// The data of every REG_SZ value of the key, in enumeration order. `success`
// says whether the key could be opened; the array is then empty.
KX_EXPORT KXStringArrayPtr TS_GetAllStringValuesOfKey(HKEY root, const char* subKey, bool& success);
// The names of the key's values (not its sub-keys); only those of `type`
// unless it is 0.
KX_EXPORT KXStringArrayPtr TS_GetKeyNames(HKEY root, const char* subKey, uint32_t type, bool& success);
